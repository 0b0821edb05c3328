/*
 * Tests the server side of a WebSocket connection, from the bytes of a request head up to the
 * answer the peer receives. Table rows first drive the head reader on its own, with no socket. The
 * socket tests then have a scripted peer on loopback send a request, run the handshake on the
 * test's own thread and compare the raised text, the exact bytes sent back and the enabled state.
 * Tests about waiting use a test clock moved by hand, and a second thread plays the peer because
 * the reader blocks the first. Settings such as time outs, protocols and size limits have to be on
 * the connection before the handshake or head read starts.
 */
#include "websocket/nyxWebSocket_Classes_Server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdTCPClient.h"
#include "platform/Owned.h"
#include "platform/Resources.h"
#include "support/Eventually.h"
#include "support/TestClock.h"
#include "tests/websocket/ws_test_util.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Server.h"

using namespace nyx;
using namespace nyx::wstest;

namespace {

using Lines = std::vector<std::string>;

// ---- head reader ---------------------------------------------------------------------

struct THeadCase {
  const char* Rule;
  // A std::string and not a C string, because one row carries a NUL inside a line and passes its
  // length, 29, explicitly; built from a plain literal it would end at the NUL.
  std::string Input;
  size_t MaxSize;
  TnyxWSHeadStatus Status;
  // Counts from the first input byte through the blank line that ends the head, so skipped leading
  // empty lines are included: 4 for two CR LF pairs, 16 for "GET / HTTP/1.1" with its line end and
  // 2 for the blank line give 22. It is 0 for any status other than hsComplete.
  size_t Consumed;
  Lines Lines_;
};

// It is 31 bytes long: 20 for the request line, 9 for the Host line and 2 for the blank line. It
// has to be defined above cHeadCases, since both are built at start-up in the order they appear
// and the table copies it and reads its size.
const std::string cHead = "GET /chat HTTP/1.1\r\nHost: a\r\n\r\n";

// The limit is inclusive: a head of 31 bytes passes with a MaxSize of 31 and is too large with 30.
// The eight bytes after the head in the first row check that Consumed stops at the blank line and
// not at the end of the input.
const std::vector<THeadCase> cHeadCases = {
    {"CR LF lines", cHead + "12345678", 1000, hsComplete, cHead.size(), {"GET /chat HTTP/1.1", "Host: a"}},
    {"bare LF lines", "GET / HTTP/1.1\nHost: a\n\nrest", 1000, hsComplete, 24, {"GET / HTTP/1.1", "Host: a"}},
    {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 1000, hsComplete, 22,
     {"GET / HTTP/1.1"}},
    {"no end yet", "GET / HTTP/1.1\r\nHost: a\r\n", 1000, hsNeedMore, 0, {}},
    {"head exactly at the limit", cHead, cHead.size(), hsComplete, cHead.size(), {"GET /chat HTTP/1.1", "Host: a"}},
    {"head one past the limit", cHead, cHead.size() - 1, hsTooLarge, 0, {}},
    {"endless line", std::string(5000, 'a'), 4096, hsTooLarge, 0, {}},
    {"NUL in a line", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), 1000, hsMalformed, 0, {}},
    {"CR alone in a line", "GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", 1000, hsMalformed, 0, {}},
    {"folded line", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 1000, hsMalformed, 0, {}},
    {"header line without a colon", "GET / HTTP/1.1\r\nHost: a\r\nX-Forged\r\n\r\n", 1000, hsMalformed, 0, {}},
    {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 1000, hsMalformed, 0, {}},
    {"empty field name", "GET / HTTP/1.1\r\n: a\r\n\r\n", 1000, hsMalformed, 0, {}},
    {"empty value is a field line", "GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", 1000, hsComplete, 28,
     {"GET / HTTP/1.1", "X-Empty:"}},
};

TEST(RequestHeadReader, WholeInputTable) {
  for (const auto& c : cHeadCases) {
    SCOPED_TRACE(c.Rule);
    TnyxWSRequestHeadReader reader(c.MaxSize);
    const auto r = reader.Feed(Bytes(c.Input));
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Consumed, c.Consumed);
    // Lines are compared for complete heads alone; the other rows leave Lines_ empty and make no
    // promise about what the reader holds.
    if (c.Status == hsComplete) {
      EXPECT_EQ(Lines(reader.Lines().begin(), reader.Lines().end()), c.Lines_);
    }
  }
}

// The bytes arrive cut at every position into two and byte by byte: the
// same answer, and the bytes after the head are never consumed.
TEST(RequestHeadReader, SplitAtEveryByteGivesTheSameAnswer) {
  for (const auto& c : cHeadCases) {
    SCOPED_TRACE(c.Rule);
    const TIdBytes all = Bytes(c.Input);
    // Both ends are included on purpose: a cut of 0 feeds an empty span first, which has to ask
    // for more, and a cut at the full size is the whole input in one go.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
      TnyxWSRequestHeadReader reader(c.MaxSize);
      TnyxWSHeadResult r = reader.Feed(std::span(all).first(cut));
      // The second call passes the whole input again from its first byte, not just the remainder:
      // Feed expects everything gathered so far. A reader that already gave a final answer on the
      // first part is not fed again, so an early refusal must match the one for the whole input.
      if (r.Status == hsNeedMore) r = reader.Feed(all);
      ASSERT_EQ(r.Status, c.Status) << "cut " << cut;
      ASSERT_EQ(r.Consumed, c.Consumed) << "cut " << cut;
    }
    TnyxWSRequestHeadReader reader(c.MaxSize);
    // The loop below tests this result before the first Feed, so it relies on a default result
    // having the status hsNeedMore.
    TnyxWSHeadResult r;
    // Stops at the first final answer, so for a complete head with bytes behind it the reader
    // never sees those bytes: with the first row it ends at n = 31.
    for (size_t n = 1; n <= all.size() && r.Status == hsNeedMore; ++n) r = reader.Feed(std::span(all).first(n));
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Consumed, c.Consumed);
    if (c.Status == hsComplete) {
      EXPECT_EQ(Lines(reader.Lines().begin(), reader.Lines().end()), c.Lines_);
    }
  }
}

// ---- answers from embedded resources ----------------------------------------------

// Records the answer; like every writer it owns the stream it is handed.
class TRecordingConnection : public TnyxWSConnectionServer {
 public:
  using TnyxWSConnectionServer::WriteHTTPResponse;
  void WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t, const TStrings*) override {
    // Takes over the stream before anything else, so it is freed on every way out, including an
    // exception from the reads below.
    TOwned<TStream> owned(aStream);
    TIdBytes bytes;
    // Rewinds first, so the copy covers the whole stream wherever its position was left.
    aStream->SetPosition(0);
    aStream->ReadBytes(bytes, int32_t(aStream->Size()));
    Body.assign(bytes.begin(), bytes.end());
    ContentType = aContentType;
  }
  std::string Body;
  String ContentType;
};

TEST(ServerConnection, ResourceAnswerHandsItsWriterAStreamToFree) {
  auto* c = new TRecordingConnection;
  EXPECT_TRUE(c->DoResourceResponse("NYX_TEST_BINARY", "application/octet-stream", 0));
  const TResourceEntry* entry = FindResourceEntry("NYX_TEST_BINARY");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(c->Body, std::string(reinterpret_cast<const char*>(entry->Data), entry->Size));
  EXPECT_EQ(c->ContentType, "application/octet-stream");
  // A marker value: the next call names a resource that is not found, and the marker surviving
  // shows that the writer was not called at all, not even with an empty body.
  c->Body = "untouched";
  EXPECT_FALSE(c->DoResourceResponse("NYX_WEBSOCKETMAIN_SWF", "application/x-shockwave-flash", 0));
  EXPECT_EQ(c->Body, "untouched");
  c->Free();
}

// ---- handshake over a socket ---------------------------------------------------------

// Our server connection over a framework TCP client; the peer is a plain
// socket the test scripts, on 127.0.0.1 at a port the system picks.
class ServerHandshakeTest : public LoopbackConnectionTest<TnyxWSConnectionServer> {
 protected:
  // The time out is set before the client is attached and bounds the tests that do not choose
  // their own. A negative Peer means the loopback pair could not be made, and the assertion then
  // leaves before Conn is built.
  void SetUp() override {
    Peer = ConnectLoopback(Client);
    ASSERT_GE(Peer, 0);
    Conn = new TnyxWSConnectionServer;
    Conn->HandshakeTimeOut = 2000;
    Conn->SetTCPConnection(Client);
  }

  // A failed assertion here returns from this helper alone; the test goes on and fails at its
  // later checks as well.
  void PeerSend(std::string_view s) { ASSERT_TRUE(SendAll(Peer, s)); }
  // Everything the connection has sent so far.
  std::string PeerRead() { return PeerReadSent(); }
  // Runs the handshake; the exception text, or "" when it passed.
  std::string Handshake() { return ExceptionText([&] { Conn->ReadData(true); }); }
};

// Adds the line ends and the closing blank line but does not check the lines, so malformed ones
// reach the server as written. An empty list would give just the blank line.
std::string Request(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s + "\r\n";
}

// The sample key of RFC 6455, which decodes to the 16 bytes the handshake asks for. The accept
// value depends on the key alone, so all requests with this key can share cAccept.
const std::string cKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
// The answer is kept in pieces because optional lines go in between: a chosen sub-protocol comes
// before the accept line, while extensions and lines added by a handler follow the banner. The
// closing blank line is added where the pieces are joined.
const std::string cAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
const std::string cAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
const std::string cBanner = "Server: nyxWebSockets 4.6.1\r\n";
const std::string cBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

struct THandshakeCase {
  const char* Rule;
  // The type is spelled out because the member takes the name of the Lines alias, and a name may
  // not change its meaning inside a class.
  std::vector<std::string> Lines;
  String ServerProtocols;
  String Origins;
  bool Deflate;
  // Empty means the handshake has to pass; the test derives the expected enabled state and
  // transport check from it too.
  std::string Raised;
  // The exact bytes the peer must receive. Refusals leave it empty, as nothing is sent for them,
  // except for malformed heads, which are answered with cBadRequest before the exception.
  std::string Answer;
};

TEST_F(ServerHandshakeTest, RequestTable) {
  // Shared header lines, so a row shows where it departs from a good request. The key of 20
  // letters A has no padding and decodes to 15 bytes, one short of the required 16.
  const std::string get = "GET /chat HTTP/1.1", host = "Host: server.example.com", up = "Upgrade: websocket",
                    conn = "Connection: Upgrade", ver = "Sec-WebSocket-Version: 13";
  const std::string ok = cAnswer + cAccept + cBanner + "\r\n";
  const std::vector<THandshakeCase> cases = {
      {"RFC 6455 example", {get, host, up, conn, cKey, "Origin: http://example.com", ver}, "", "", false, "", ok},
      {"header names in other case", {get, "HOST: a", "upgrade: WebSocket", "connection: upgrade",
                                      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ=="}, "", "", false, "", ok},
      {"HTTP/1.0 is refused", {"GET /chat HTTP/1.0", host, up, conn, cKey, ver}, "", "", false, RSWSErrorGET, ""},
      {"HTTP/0.9 is refused", {"GET /chat HTTP/0.9", host, up, conn, cKey}, "", "", false, RSWSErrorGET, ""},
      {"no version on the GET line", {"GET /chat", host, up, conn, cKey}, "", "", false, RSWSErrorGET, ""},
      {"not a GET", {"POST /chat HTTP/1.1", host, up, conn, cKey}, "", "", false, RSWSErrorGET, ""},
      {"no Upgrade line", {get, host, conn, cKey, ver}, "", "", false, RSWSErrorUpgrade, ""},
      {"Upgrade not ending in websocket", {get, host, "Upgrade: websocket, h2c", conn, cKey}, "", "", false,
       RSWSErrorUpgrade, ""},
      {"Connection with keep-alive first", {get, host, up, "Connection: keep-alive, Upgrade", cKey}, "", "", false,
       "", ok},
      {"Connection without the Upgrade token", {get, host, up, "Connection: close", cKey}, "", "", false,
       RSWSErrorConnection, ""},
      {"Connection with Upgrade only inside a token", {get, host, up, "Connection: NoUpgrade", cKey}, "", "",
       false, RSWSErrorConnection, ""},
      {"no Connection line is let through", {get, host, up, cKey}, "", "", false, "", ok},
      {"no Host line is let through", {get, up, conn, cKey, ver}, "", "", false, "", ok},
      {"no version line is let through", {get, host, up, conn, cKey}, "", "", false, "", ok},
      {"no key", {get, host, up, conn, ver}, "", "", false, RSWSErrorKey, ""},
      {"empty key", {get, host, up, conn, "Sec-WebSocket-Key: ", ver}, "", "", false, RSWSErrorKey, ""},
      {"key of 15 bytes", {get, host, up, conn, "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA", ver}, "", "", false,
       RSWSErrorKey, ""},
      {"key not Base64", {get, host, up, conn, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ!==", ver}, "", "", false,
       RSWSErrorKey, ""},
      {"offered sub-protocol unknown", {get, host, up, conn, cKey, "Sec-WebSocket-Protocol: chat"}, "news,sample",
       "", false, "Error Protocol: chat\r\n not supported.", ""},
      {"a server without sub-protocols refuses an offered one without an answer",
       {get, host, up, conn, cKey, "Sec-WebSocket-Protocol: chat"}, "", "", false,
       "Error Protocol: chat\r\n not supported.", ""},
      {"the version number is not checked", {get, host, up, conn, cKey, "Sec-WebSocket-Version: 12"}, "", "", false,
       "", ok},
      {"the peer's order picks the sub-protocol", {get, host, up, conn, cKey, "Sec-WebSocket-Protocol: b, a"},
       "a,b", "", false, "", cAnswer + "Sec-WebSocket-Protocol: b\r\n" + cAccept + cBanner + "\r\n"},
      {"origin not allowed", {get, host, up, conn, cKey, "Origin: http://evil.example"}, "", "http://*.example.com",
       false, "Origin http://evil.example not allowed", ""},
      {"origin allowed by mask", {get, host, up, conn, cKey, "Origin: http://www.example.com"}, "",
       "http://x.org, http://*.example.com", false, "", ok},
      {"no origin with a list", {get, host, up, conn, cKey}, "", "http://x.org", false, "", ok},
      {"python websockets 10.4 deflate offer",
       {get, host, up, conn, cKey, ver, "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"}, "",
       "", true, "",
       cAnswer + cAccept + cBanner + "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15\r\n\r\n"},
      {"a header line without a colon", {get, host, up, conn, cKey, "X-No-Colon"}, "", "", false,
       RSWSErrorHeadMalformed, cBadRequest},
      {"a blank before a colon", {get, host, up, conn, cKey, "Origin : http://example.com"}, "", "", false,
       RSWSErrorHeadMalformed, cBadRequest},
      {"a folded line", {get, host, up, conn, cKey, " continued"}, "", "", false, RSWSErrorHeadMalformed,
       cBadRequest},
      {"deflate offer declined when not enabled",
       {get, host, up, conn, cKey, "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"}, "", "",
       false, "", ok},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    // A connection that was upgraded or refused cannot take another handshake. The settings are
    // assigned after this and for each row, so no row depends on what an earlier one left behind.
    if (!first) Restart();
    first = false;
    Conn->Protocol = c.ServerProtocols;
    Conn->ServerOriginsAllowed = c.Origins;
    Conn->Extensions()->PerMessage_Deflate()->Enabled = c.Deflate;
    // The whole request is sent before the handshake starts, so one thread can play both sides
    // without blocking.
    PeerSend(Request(c.Lines));
    EXPECT_EQ(Handshake(), c.Raised);
    EXPECT_EQ(PeerRead(), c.Answer);
    EXPECT_EQ(Conn->Enabled(), c.Raised.empty());
    if (c.Raised.empty()) {
      EXPECT_EQ(Conn->Transport(), trpRFC6455);
    }
  }
}

TEST_F(ServerHandshakeTest, FramesRightAfterTheHeadAreKeptForTheReadLoop) {
  String got;
  Conn->OnMessage = [&](TnyxWSConnection*, const String& t) { got = t; };
  // A masked "Hi" in the same segment as the head.
  PeerSend(Request({"GET / HTTP/1.1", "Upgrade: websocket", cKey}) + std::string("\x81\x82\x01\x02\x03\x04Ik", 8));
  EXPECT_EQ(Handshake(), "");
  EXPECT_EQ(Conn->URL(), "/");
  // Nothing more was sent since the handshake, so this message can only come from bytes that were
  // read along with the head. The frame is 81 82, the mask 01 02 03 04 and two payload bytes: 'I'
  // (49) xor 01 is 48, 'H', and 'k' (6B) xor 02 is 69, 'i'.
  Conn->ReadData(true);
  EXPECT_EQ(got, "Hi");
}

// After the upgrade the heads and the record are kept compact; handlers
// read them all the same, from several threads at once.
TEST_F(ServerHandshakeTest, HeadsAndRecordStayReadableAfterTheUpgrade) {
  const std::vector<std::string> request = {"GET /chat?room=a HTTP/1.1", "Host: server.example.com",
                                            "Upgrade: websocket", "Connection: Upgrade", cKey,
                                            "Origin: http://example.com", "X-Long: " + std::string(300, 'v')};
  // A line added here lands behind the server's own lines, the banner included, and has to show up
  // both on the wire and in the kept response head.
  Conn->OnHandshake = [](TnyxWSConnection*, TStringList*& aLines) { aLines->Add("X-Extra: 1"); };
  PeerSend(Request(request));
  ASSERT_EQ(Handshake(), "");
  EXPECT_EQ(PeerRead(), cAnswer + cAccept + cBanner + "X-Extra: 1\r\n\r\n");
  const Lines answer = {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "Server: nyxWebSockets 4.6.1",
                        "X-Extra: 1"};
  constexpr int kReaders = 4;
  // A start barrier: each thread counts itself in and spins until all four are there, so that
  // their first reads overlap as far as possible.
  std::atomic<int> ready{0};
  struct TSeen {
    TIdHeaderList* Request = nullptr;
    TStringList* Answer = nullptr;
    TnyxWSHandShakeServer* Record = nullptr;
  };
  // Sized before the threads start. Each one writes its own element and nothing reallocates, so no
  // lock is needed; the results are read after the joins.
  std::vector<TSeen> seen(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kReaders) std::this_thread::yield();
      seen[size_t(i)] = {Conn->HeadersRequest(), Conn->HeadersResponse(), Conn->Handshake()};
    });
  for (auto& t : readers) t.join();
  for (const TSeen& s : seen) {
    // Pointers are compared, not contents: racing first readers must all end up with the same
    // object, not with a copy each.
    EXPECT_EQ(s.Request, seen[0].Request);
    EXPECT_EQ(s.Answer, seen[0].Answer);
    EXPECT_EQ(s.Record, seen[0].Record);
  }
  ASSERT_NE(seen[0].Record, nullptr);
  EXPECT_EQ(seen[0].Request->ToVector(), request);
  // The name is given in another case than in the request, so the lookup has to ignore case.
  EXPECT_EQ(seen[0].Request->GetValue("x-long"), std::string(300, 'v'));
  EXPECT_EQ(seen[0].Answer->ToVector(), answer);
  EXPECT_EQ(seen[0].Record->Key(), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(seen[0].Record->Host(), "server.example.com");
  EXPECT_EQ(seen[0].Record->Origin(), "http://example.com");
  EXPECT_EQ(seen[0].Record->Get(), "/chat?room=a");
  EXPECT_EQ(Conn->URL(), "/chat?room=a");
}

// Handlers on several threads may ask for the URL at once, the first time
// too: each gets it whole.
TEST_F(ServerHandshakeTest, TheURLIsAskedForFromSeveralThreadsAtOnce) {
  PeerSend(Request({"GET /chat?room=a HTTP/1.1", "Upgrade: websocket", cKey}));
  // Reads the head without the rest of the handshake, and the test itself does not ask for the URL
  // here, so the first request for it comes from the racing threads.
  Conn->ReadRequestHead();
  constexpr int kThreads = 8, kAsks = 200;
  nyx::testing::TLatch start;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.Wait();
      for (int n = 0; n < kAsks; ++n)
        if (Conn->URL() == "/chat?room=a") ++right;
    });
  start.CountDown();
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), kThreads * kAsks);
}

TEST_F(ServerHandshakeTest, HeadAboveTheLimitIsRefused) {
  Conn->MaxHeadSize = 1024;
  // The padding value alone is 2000 bytes, well above the limit of 1024, so the exact size of the
  // other lines does not matter.
  PeerSend(Request({"GET / HTTP/1.1", "Upgrade: websocket", cKey, "X-Pad: " + std::string(2000, 'x')}));
  EXPECT_EQ(Handshake(), RSWSErrorHeadTooLarge);
  // Answered as the HTTP/1.1 server answers it, never upgraded.
  EXPECT_EQ(PeerRead(), "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(Conn->Enabled());
}

// A peer that trickles its head (slow loris) is dropped when the time is up:
// each byte comes 20 ms of the test clock after the last, once the one before
// was read.
TEST_F(ServerHandshakeTest, SlowHeadEndsAtTheTimeOut) {
  // Made before the handshake starts, so the deadline is taken from this clock and real delays on
  // a busy machine do not count.
  nyx::testing::TnyxTestClock clock;
  Conn->HandshakeTimeOut = 300;
  std::atomic<bool> stop{false};
  // 292 bytes long, which at 20 ms a byte would take 5840 ms. The limit of 300 ms is reached after
  // about 15 bytes, long before the head could be complete.
  const std::string head = Request({"GET / HTTP/1.1", "Upgrade: websocket", cKey, "X-Pad: " + std::string(200, 'x')});
  // Fetched before the thread starts, so the thread needs just the number and does not touch
  // Client while the handshake uses it.
  const int ours = Client->Socket()->Binding()->Handle();
  std::thread slow([&] {
    for (size_t i = 0; i < head.size() && !stop; ++i) {
      clock.Advance(20);
      ::send(Peer, &head[i], 1, MSG_NOSIGNAL);
      // The byte was read: nothing of it waits in our socket.
      nyx::testing::Eventually(
          [&] {
            // A failing ioctl also ends the wait, since the socket may be gone once the handshake
            // has given up; otherwise the sender would sit out its full waiting time.
            int unread = 0;
            return stop || ::ioctl(ours, FIONREAD, &unread) != 0 || unread == 0;
          },
          nyx::testing::kFailAfterMs, false);
    }
  });
  EXPECT_EQ(Handshake(), RSWSErrorHeadTimeOut);
  // Has to come before the join: the last byte sent may never be read, and without the flag the
  // sender would keep waiting for that.
  stop = true;
  slow.join();
  EXPECT_FALSE(Conn->Enabled());
}

// The server's reader of a fall-back post's body.
class TPostBodyServer : public TnyxWSHTTPServer {
 public:
  using TnyxWSServer_Fw_Base::ReadPostBody;
};

// A fall-back post's body may come after its head, within the head time;
// the time is far beyond the test's real time, so only the moved clock
// ends a body that never comes whole.
TEST_F(ServerHandshakeTest, APostBodyIsWaitedForWithinTheHeadTime) {
  struct TCase {
    const char* Rule;
    std::string Length;
    std::string WithHead;
    const char* Late;  // sent once the reader waits; nullptr: the clock moves instead
    std::string Body;
    std::string Raised;
  } cases[] = {
      {"with the head", "5", "hello", "", "hello", ""},
      {"in a later segment", "5", "hel", "lo", "hello", ""},
      {"never whole", "5", "hel", nullptr, "", "Request body timed out."},
      {"more than the handler buffers", std::to_string(IdInputBufferLimitDefault + 1), "", "", "",
       "Invalid Content-Length: " + std::to_string(IdInputBufferLimitDefault + 1)},
  };
  bool first = true;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Rule);
    if (!first) Restart();
    first = false;
    nyx::testing::TnyxTestClock clock;
    Conn->HandshakeTimeOut = 60000;
    TOwned<TPostBodyServer> server(new TPostBodyServer);
    // Twice the handler's own limit, so the last row's length, one above that limit, is not
    // refused on account of this setting.
    server->MaxReadBufferSize = int64_t(IdInputBufferLimitDefault) * 2;
    PeerSend("POST /nyx/xhr/g HTTP/1.1\r\nContent-Length: " + c.Length + "\r\n\r\n" + c.WithHead);
    Conn->ReadRequestHead();
    // The id of the test's own thread, which does the reading. It is taken here because inside the
    // helper thread the same call would name the helper.
    const std::atomic<pid_t> reader{nyx::testing::CurrentThreadId()};
    std::atomic<bool> read{false};
    std::thread later([&] {
      // The reader waits for the rest, its deadline taken (or did not wait).
      if (!nyx::testing::EventuallyWaiting(reader, [&] { return read.load(); }) || read) return;
      // Reached once the reader is blocked with its deadline already taken. Moving the clock by
      // exactly the 60000 ms of the time out then ends the wait; moved earlier, the deadline would
      // be counted from the later time and not be reached.
      if (c.Late)
        PeerSend(c.Late);
      else
        clock.Advance(60000);
    });
    String body;
    EXPECT_EQ(ExceptionText([&] { body = server->ReadPostBody(Conn); }), c.Raised);
    // Tells the helper that reading is over, so in rows where the reader never waits, such as a
    // body that came with the head, it returns instead of waiting for a block that will not
    // happen.
    read = true;
    EXPECT_EQ(body, c.Body);
    later.join();
  }
}

TEST_F(ServerHandshakeTest, PeerLeavingMidHeadEndsTheHandshake) {
  PeerSend("GET / HTTP/1.1\r\nUpgrade: websocket\r\n");
  ::shutdown(Peer, SHUT_WR);
  // The peer closed its sending side before the blank line, so the end of the stream has to
  // surface as a graceful close and not as a time out.
  EXPECT_THROW(Conn->ReadData(true), EIdConnClosedGracefully);
}

// draft-hixie-thewebsocketprotocol-76 section 1.3's example: the answer
// bytes are "fQJ,fN/4F4!~K~MH"; key 3 arrives with the head or after it.
TEST_F(ServerHandshakeTest, Hixie76DraftExample) {
  // The fields come in mixed order, key 2 ahead of key 1, so they have to be found by name. Key 3
  // is not a header field: it is the eight bytes right after the blank line.
  const std::string head = Request({"GET /demo HTTP/1.1", "Host: example.com", "Connection: Upgrade",
                                    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00", "Sec-WebSocket-Protocol: sample",
                                    "Upgrade: WebSocket", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                                    "Origin: http://example.com"});
  for (bool together : {true, false}) {
    SCOPED_TRACE(together);
    if (!together) Restart();
    Conn->Protocol = "sample";
    if (together) {
      PeerSend(head + "^n:ds[4U");
    } else {
      PeerSend(head);
      // The clock stands still: the head time cannot run out while key 3 is
      // awaited.
      nyx::testing::TnyxTestClock clock;
      const std::atomic<pid_t> reader{nyx::testing::CurrentThreadId()};
      std::thread later([&] {
        nyx::testing::EventuallyBlocked(reader);  // the handshake waits for key 3
        PeerSend("^n:ds[4U");
      });
      EXPECT_EQ(Handshake(), "");
      later.join();
      EXPECT_EQ(PeerRead(),
                "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/demo\r\n"
                "Sec-WebSocket-Protocol: sample\r\nServer: nyxWebSockets 4.6.1\r\n\r\n8jKS'y:G*Co,Wxa-");
      // This round has compared its answer already; the checks below run for the round where key 3
      // came with the head.
      continue;
    }
    EXPECT_EQ(Handshake(), "");
    EXPECT_EQ(Conn->Specification, spHixie76);
    EXPECT_EQ(Conn->Transport(), trpHixie76);
    // Key 3 is kept as hex of its eight bytes: '^' is 5E, 'n' is 6E, and so on to 'U', 55.
    EXPECT_EQ(Conn->Handshake()->Key3(), "5E6E3A64735B3455");
    EXPECT_EQ(PeerRead(),
              "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/demo\r\n"
              "Sec-WebSocket-Protocol: sample\r\nServer: nyxWebSockets 4.6.1\r\n\r\n8jKS'y:G*Co,Wxa-");
  }
}

TEST_F(ServerHandshakeTest, Hixie76KeyProblems) {
  struct TCase {
    const char* Rule;
    std::vector<std::string> Lines;
    // What follows the blank line. Eight bytes make a whole key 3, so the first two rows can fail
    // on the missing key alone; the four bytes of the last row leave the reader waiting.
    std::string After;
    std::string Raised;
  };
  const std::vector<TCase> cases = {
      {"only key 1", {"GET / HTTP/1.1", "Upgrade: WebSocket", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5"},
       "12345678", RSWSErrorKey2},
      {"only key 2", {"GET / HTTP/1.1", "Upgrade: WebSocket", "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"},
       "12345678", RSWSErrorKey1},
      {"key 3 never comes",
       {"GET / HTTP/1.1", "Upgrade: WebSocket", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"},
       "1234", RSWSErrorKey3},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    if (!first) Restart();
    first = false;
    Conn->HandshakeTimeOut = 300;
    PeerSend(Request(c.Lines) + c.After);
    // A key 3 that never comes waits for the head time, which the clock ends.
    nyx::testing::TnyxTestClock clock;
    // Has to be running before the handshake, because this thread then blocks and could not move
    // the clock itself.
    nyx::testing::TnyxClockMover mover(clock, 100);
    EXPECT_EQ(Handshake(), c.Raised);
    EXPECT_EQ(PeerRead(), "");
  }
}

TEST_F(ServerHandshakeTest, OnHandshakeEditsTheAnswerAndOnUpdateFollows) {
  std::vector<std::string> events;
  Conn->OnHandshake = [&](TnyxWSConnection*, TStringList*& h) {
    h->Delete(h->IndexOf(RSWSServerBanner));
    // Each of the two line-end characters must reach the wire as a blank, giving "a  Set-Cookie:
    // b" with two blanks, so a handler's value cannot start a header line of its own.
    h->Add("X-Evil: a\r\nSet-Cookie: b");
    events.push_back("handshake");
  };
  Conn->OnUpdate = [&](TnyxWSConnection* c, int32_t n) {
    // Records the state at the moment of the call, which proves that the connection is already
    // enabled when the handler runs.
    events.push_back("update " + std::to_string(n) + (c->Enabled() ? " enabled" : ""));
  };
  PeerSend(Request({"GET / HTTP/1.1", "Upgrade: websocket", cKey}));
  EXPECT_EQ(Handshake(), "");
  EXPECT_EQ(PeerRead(), cAnswer + cAccept + "X-Evil: a  Set-Cookie: b\r\n\r\n");
  EXPECT_EQ(events, Lines({"handshake", "update 1 enabled"}));
}

TEST_F(ServerHandshakeTest, AuthenticationCloseCodeClosesAfterTheAnswer) {
  Conn->SetAuthenticationCloseCode(4000);
  PeerSend(Request({"GET / HTTP/1.1", "Upgrade: websocket", cKey}));
  EXPECT_EQ(Handshake(), "");
  const std::string got = PeerRead();
  const std::string head = cAnswer + cAccept + cBanner + "\r\n";
  // Guards the substr calls below: a start position beyond the end of the string throws instead of
  // giving an empty rest.
  ASSERT_GE(got.size(), head.size());
  EXPECT_EQ(got.substr(0, head.size()), head);
  // A close frame follows the complete answer: 88 is a final frame with the close opcode, 02 an
  // unmasked length of two, and 0fa0 is 4000, as 15 * 256 + 160.
  EXPECT_EQ(ToHex(Bytes(got.substr(head.size()))), "8802" "0fa0");
}

TEST_F(ServerHandshakeTest, URLAndProtocolFromURL) {
  Conn->Protocol = "chat,news";
  PeerSend(Request({"GET /app/news/feed HTTP/1.1", "Upgrade: websocket", cKey}));
  Conn->ReadRequestHead();
  EXPECT_EQ(Conn->URL(), "/app/news/feed");
  // Narrows the protocol list to the entry that appears as a part of the path, here "news" in
  // "/app/news/feed". Repeating the call changes nothing, and a list without a match, like "chat"
  // further down, ends up empty.
  Conn->DoProtocolFromURL();
  EXPECT_EQ(Conn->Protocol, "news");
  Conn->DoProtocolFromURL();
  EXPECT_EQ(Conn->Protocol, "news");
  Conn->Protocol = "chat";
  Conn->DoProtocolFromURL();
  EXPECT_EQ(Conn->Protocol, "");
}

}  // namespace
