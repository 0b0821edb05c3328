/*
 * Runs a TCP client against a small line server in the same process, over loopback. The server's
 * handlers answer on its side while the test body drives the client through connecting, commands,
 * headers, timeouts and disconnecting. A connected test usually takes the 220 greeting first,
 * because replies are read in order and the greeting would otherwise be taken for the answer to
 * the next command. The last two tests use a bare connection without any peer.
 */
#include "framework/nyxIdTCPClient.h"

#include <gtest/gtest.h>

#include "framework/nyxIdTCPServer.h"

namespace nyx {
namespace {

// A line-protocol peer: greets with 220, answers HELO with a two-line 250,
// FAIL with 550, HEAD by echoing the header lines it got, and stays silent
// for WAIT.
struct TReplyServer {
  TIdTCPServer* Server = new TIdTCPServer(nullptr);
  TReplyServer() {
    TIdSocketHandle* b = Server->Bindings()->Add();
    b->SetIP("127.0.0.1");
    // Port 0 lets the system choose a free port, so Port() is useful only once the server is
    // active.
    b->SetPort(0);
    Server->OnConnect = [](TIdContext* c) { c->Connection()->IOHandler()->WriteLn("220 Welcome"); };
    // Each call handles one command and is then called again for the next. A command with no
    // branch, such as WAIT, simply gets no answer.
    Server->OnExecute = [](TIdContext* c) {
      TIdIOHandler* io = c->Connection()->IOHandler();
      String cmd = io->ReadLn();
      if (cmd == "HELO") {
        io->WriteLn("250-first");
        io->WriteLn("250 last");
      } else if (cmd == "FAIL") {
        io->WriteLn("550 No such user");
      } else if (cmd == "HEAD") {
        TStringList lines;
        // The empty line that closes a header block ends the loop.
        for (String l = io->ReadLn(); !l.empty(); l = io->ReadLn()) lines.Add(l);
        io->WriteLn("200 " + lines.CommaText());
      }
    };
    Server->SetActive(true);
  }
  ~TReplyServer() { Server->Free(); }
  uint16_t Port() const { return Server->Bindings()->Items(0)->Port(); }
};

// The peer is built before SetUp runs, so its port is known there, and it is destroyed after
// TearDown has freed the client.
struct TClientFixture : ::testing::Test {
  TReplyServer Peer;
  TIdTCPClient* Client = new TIdTCPClient(nullptr);
  void SetUp() override {
    Client->SetHost("127.0.0.1");
    Client->SetPort(Peer.Port());
    Client->SetReadTimeout(5000);
  }
  void TearDown() override { Client->Free(); }
};

TEST_F(TClientFixture, ExchangesReplyLines) {
  Client->Connect();
  EXPECT_EQ(Client->GetResponse(220), 220);
  EXPECT_EQ(Client->LastCmdResult()->Text().Get(0), "Welcome");
  // "250-" announces more lines and "250 " marks the last, so both lines form one reply whose text
  // leaves out the codes.
  EXPECT_EQ(Client->SendCmd("HELO", 250), 250);
  EXPECT_EQ(Client->LastCmdResult()->Text().ToVector(), (std::vector<String>{"first", "last"}));
  EXPECT_EQ(Client->SendCmd("FAIL", -1), 550) << "-1 accepts every code";
  try {
    Client->SendCmd("FAIL", 200);
    FAIL();
  } catch (const EIdReplyRFCError& e) {
    EXPECT_EQ(e.ErrorCode(), 550);
    EXPECT_EQ(e.Message(), "No such user\r\n");
  }
  // The string overload compares and returns the code as text.
  EXPECT_EQ(Client->SendCmd("HELO", String("250")), "250");
}

TEST_F(TClientFixture, WriteHeaderSendsNameValueLines) {
  Client->Connect();
  Client->GetResponse(220);
  Client->IOHandler()->WriteLn("HEAD");
  // Only the first "=" separates name from value, so X-A=b=c is sent as "X-A: b=c". The quotes in
  // the result come from CommaText, as the items contain spaces.
  TStringList header{"Host=example", "X-A=b=c"};
  Client->WriteHeader(header);
  Client->GetResponse(200);
  EXPECT_EQ(Client->LastCmdResult()->Text().Get(0), "\"Host: example\",\"X-A: b=c\"");
}

TEST_F(TClientFixture, ReadsWithATimeOut) {
  Client->Connect();
  Client->GetResponse(220);
  Client->SetReadTimeout(100);
  EXPECT_EQ(Client->IOHandler()->ReadTimeout, 100) << "passed on to the connected handler at once";
  Client->IOHandler()->WriteLn("WAIT");
  uint64_t t0 = GetTickCount64();
  EXPECT_EQ(Client->IOHandler()->ReadLn(), "");
  EXPECT_TRUE(Client->IOHandler()->ReadLnTimedout());
  // Asking for 90 rather than the full 100 ms leaves room for a coarse tick count.
  EXPECT_GE(GetTickCount64() - t0, 90u);
  TIdBytes bytes;
  // ReadLn reports a timeout through an empty line and a flag, while ReadBytes raises. Neither
  // closes the connection.
  EXPECT_THROW(Client->IOHandler()->ReadBytes(bytes, 1), EIdReadTimeout);
  EXPECT_TRUE(Client->Connected());
}

TEST_F(TClientFixture, ConnectPreconditions) {
  struct Case {
    String host;
    uint16_t port;
    const char* message;
  } cases[] = {{"", 1, "A Host is required"}, {"127.0.0.1", 0, "A Port is required"}};
  for (const auto& c : cases) {
    // A fresh client per case, since the fixture's already has a valid host and port.
    auto* cl = new TIdTCPClient(nullptr);
    cl->SetHost(c.host);
    cl->SetPort(c.port);
    try {
      cl->Connect();
      ADD_FAILURE() << c.message;
    } catch (const EIdException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    cl->Free();
  }
  Client->Connect();
  try {
    Client->Connect();
    FAIL();
  } catch (const EIdAlreadyConnected& e) {
    EXPECT_STREQ(e.what(), "Already connected.");
  }
}

TEST_F(TClientFixture, FailedConnectReleasesTheImplicitHandler) {
  Peer.Server->SetActive(false);  // nobody listens on the port now
  EXPECT_THROW(Client->Connect(), Exception);
  EXPECT_EQ(Client->IOHandler(), nullptr);
  // The client still has the port read in SetUp, so the restarted server must listen on that same
  // port again.
  Peer.Server->SetActive(true);
  Client->Connect();  // and a later connect works
  EXPECT_EQ(Client->GetResponse(220), 220);
}

TEST_F(TClientFixture, DisconnectFiresOnDisconnectedOnlyForAnOpenHandler) {
  int fired = 0;
  Client->OnDisconnected = [&](TObject*) { ++fired; };
  Client->Disconnect();  // no handler at all
  // A handler that exists but was never opened must not count as a connection, so the event stays
  // silent.
  Client->CreateIOHandler();
  Client->Disconnect();  // a handler never opened
  EXPECT_EQ(fired, 0);
  Client->Connect();
  // Take the greeting first: bytes still buffered keep a closed handler
  // "connected" until they are read.
  EXPECT_EQ(Client->GetResponse(220), 220);
  Client->Disconnect();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(Client->Connected());
}

TEST(TIdTCPConnectionCommands, NeedAHandler) {
  auto* c = new TIdTCPConnection(nullptr);
  try {
    c->SendCmd("NOOP");
    FAIL();
  } catch (const EIdNotConnected& e) {
    EXPECT_STREQ(e.what(), "Not Connected");
  }
  // The argument decides whether a missing handler raises or is passed over quietly.
  EXPECT_THROW(c->CheckForGracefulDisconnect(true), EIdException);
  EXPECT_NO_THROW(c->CheckForGracefulDisconnect(false));
  c->Free();
}

TEST(TIdTCPConnectionCommands, InterceptMustMatchTheHandlers) {
  auto* c = new TIdTCPConnection(nullptr);
  auto* mine = new TIdConnectionIntercept(nullptr);
  auto* other = new TIdConnectionIntercept(nullptr);
  c->SetIntercept(mine);
  c->CreateIOHandler();
  EXPECT_EQ(c->IOHandler()->Intercept(), mine) << "the handler gets the connection's intercept";
  try {
    c->SetIntercept(other);
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "The IOHandler already has a different Intercept assigned");
  }
  other->Free();  // free notification: nothing dangles
  // The connection goes before the intercept it still refers to; the refused SetIntercept left
  // that one in place.
  c->Free();
  mine->Free();
}

}  // namespace
}  // namespace nyx
