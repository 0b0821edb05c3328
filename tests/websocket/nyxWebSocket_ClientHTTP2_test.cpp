// The WebSocket client over HTTP/2 (RFC 8441): its HTTP/2 session alone
// against frames built by the engine's server side (the request's timing,
// flow control, server faults), then the client component against a
// scripted python3-h2 server over TLS with ALPN h2 (rfc8441_server.py beside
// this file) with the refusals it can meet, and the fall-back to the
// HTTP/1.1 upgrade with our own server, which does not take h2.
// Certificates come from toolkit/TlsTestCerts.h.
#include "websocket/nyxWebSocket_ClientHTTP2.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/websocket/ws_test_util.h"
#include "toolkit/TlsTestCerts.h"
#include "websocket/nyxWebSocket_ClientComponent.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

std::string Cert(const std::string& aName) { return test::TlsTestCerts().Path(aName); }

using wstest::WaitFor;

// The scripted server of one scenario: its port, then what it printed.
class TScriptedServer {
 public:
  // Starts the script and blocks until its first output line, which has to be "port N". With any
  // other first line, or no line at all, Port stays 0, which is why every test asserts on it
  // before connecting.
  explicit TScriptedServer(const std::string& aScenario) {
    const auto script = std::filesystem::path(NYX_TESTS_DIR) / "websocket" / "rfc8441_server.py";
    // The paths are quoted for the shell but the scenario is not, so it must be a single plain
    // word. Standard error joins the pipe, so a Python traceback also ends up in the text that
    // Finish returns.
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + Cert("server.pem") + "' '" +
                            Cert("server.key") + "' " + aScenario + " 2>&1";
    FPipe = popen(cmd.c_str(), "r");
    char line[256];
    // Only the first line is consumed here. "port 45123\n" gives 45123, because stoi starts after
    // the five characters of "port " and stops at the newline. The rest of the output stays in the
    // pipe for Finish.
    if (FPipe && std::fgets(line, sizeof line, FPipe) && std::string(line).starts_with("port "))
      Port = uint16_t(std::stoi(line + 5));
  }
  ~TScriptedServer() { Finish(); }
  // Everything it printed, once it has ended (it ends when the client goes).
  std::string Finish() {
    // Reads to the end of the pipe, which comes only when the script has closed its output, so the
    // client has to be gone before this is called. The cleared pipe makes a second call, such as
    // the destructor's, return the kept text at once.
    if (FPipe) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, FPipe)) > 0) FOut.append(buf, n);
      pclose(FPipe);
      FPipe = nullptr;
    }
    return FOut;
  }
  uint16_t Port = 0;

 private:
  FILE* FPipe = nullptr;
  std::string FOut;
};

// What the client reported, read under the lock.
struct TLog {
  // The events write on the client's read thread while the test thread polls, so each access to
  // the fields below goes through this lock.
  std::mutex Lock;
  // Exceptions collects the texts of both OnException and OnError, so a test need not know which
  // of the two events reports a failure.
  std::vector<std::string> Texts, Binaries, Exceptions;
  int Disconnects = 0;

  // The handlers capture this object by pointer, so the log must outlive the client's events. The
  // tests declare the log before the client and free the client before the log leaves scope.
  void Attach(TnyxWSClient* aClient) {
    aClient->OnMessage = [this](TnyxWSConnection*, const String& t) { Add([&] { Texts.push_back(t); }); };
    aClient->OnBinary = [this](TnyxWSConnection*, TMemoryStream* s) {
      Add([&] { Binaries.emplace_back(reinterpret_cast<const char*>(s->Memory()), size_t(s->Size())); });
    };
    aClient->OnException = [this](TnyxWSConnection*, const Exception& e) {
      Add([&] { Exceptions.push_back(e.Message()); });
    };
    aClient->OnError = [this](TnyxWSConnection*, const String& e) { Add([&] { Exceptions.push_back(e); }); };
    aClient->OnDisconnect = [this](TnyxWSConnection*, int32_t) { Add([&] { ++Disconnects; }); };
  }
  // The mutex is not recursive: f runs with it held and must not call another locking method of
  // this log.
  void Add(const std::function<void()>& f) {
    std::lock_guard g(Lock);
    f();
  }
  // The lambdas passed in return by value, so the copy is made while the lock is held and the
  // caller can use the result without it.
  template <class F>
  auto Get(F f) -> decltype(f()) {
    std::lock_guard g(Lock);
    return f();
  }
  size_t TextCount() {
    return Get([&] { return Texts.size(); });
  }
  size_t BinaryCount() {
    return Get([&] { return Binaries.size(); });
  }
  size_t ExceptionCount() {
    return Get([&] { return Exceptions.size(); });
  }
  std::vector<std::string> TextsNow() {
    return Get([&] { return Texts; });
  }
  std::vector<std::string> BinariesNow() {
    return Get([&] { return Binaries; });
  }
  // One line per entry, so an empty result means that nothing was reported. The tests of a clean
  // run compare with "" for that reason.
  std::string AllExceptions() {
    std::lock_guard g(Lock);
    std::string all;
    for (const auto& e : Exceptions) all += e + "\n";
    return all;
  }
};

// A client of wss://localhost:aPort/echo with RFC 8441 on, verifying the
// test CA; its events run on its read thread.
TnyxWSClient* NewClient(uint16_t aPort, TLog& aLog) {
  // The caller owns the client and ends it with Free.
  auto* client = new TnyxWSClient();
  client->SetNotifyEvents(neNoSync);
  client->SetURL("wss://localhost:" + std::to_string(aPort) + "/echo");
  client->Specifications()->RFC8441 = true;
  client->TLSOptions()->VerifyCertificate = true;
  client->TLSOptions()->RootCertFile = Cert("ca.pem");
  client->Options()->CleanDisconnect = true;
  aLog.Attach(client);
  return client;
}

// ---- the session alone, against frames built by the engine's server side ----

struct TWireFrame {
  uint8_t Type, Flags;
  uint32_t Stream;
  TIdBytes Payload;
};

// The frames of aBytes (after the client preface when aPreface).
std::vector<TWireFrame> SplitFrames(const TIdBytes& aBytes, bool aPreface = true) {
  // A frame header is 9 octets: a 24-bit length, type, flags, then the stream number, whose
  // reserved top bit is masked off. The bytes must hold whole frames, since the payload is cut by
  // the stated length alone.
  std::vector<TWireFrame> frames;
  // The preface precedes the first frame of a connection only. A test that has cleared Sent passes
  // false, or the count would start in the middle of a later frame.
  size_t at = aPreface ? std::string_view(h2ClientPreface).size() : 0;
  while (at + 9 <= aBytes.size()) {
    const uint32_t length = H2ReadUInt24(&aBytes[at]);
    TWireFrame f{aBytes[at + 3], aBytes[at + 4], H2ReadUInt32(&aBytes[at + 5]) & 0x7FFFFFFF, {}};
    f.Payload.assign(aBytes.begin() + long(at + 9), aBytes.begin() + long(at + 9 + length));
    frames.push_back(std::move(f));
    at += 9 + length;
  }
  return frames;
}

// A session whose output is kept, and a server-side writer for its input.
struct TSessionRig {
  TnyxWSClientHTTP2Session Session;
  TIdBytes Sent;
  TnyxHTTP2_Frame Server{h2frServerWrite};
  TIdBytes ToClient;

  // Both writers are hooked up before Start, so whatever the session writes from its first octet
  // on is kept in Sent.
  TSessionRig() {
    Session.OnWrite = [this](TnyxHTTP2WriteParts aParts) {
      const TIdBytes b = H2JoinParts(aParts);
      Sent.insert(Sent.end(), b.begin(), b.end());
    };
    Server.OnWriteBytes = [this](TnyxHTTP2_Frame_Base&, TnyxHTTP2WriteParts aParts) {
      const TIdBytes b = H2JoinParts(aParts);
      ToClient.insert(ToClient.end(), b.begin(), b.end());
    };
    Session.Start();
  }
  // Queues the frame in ToClient without feeding it; the session sees nothing until Deliver. The
  // frame object is reused, so Clear drops the values of an earlier call.
  void Settings(bool aConnect, uint32_t aInitialWindow = 65535) {
    auto& s = Server.Frame_Settings();
    s.Clear();
    s.EnableConnectProtocol = aConnect;
    s.InitialWindowSize = aInitialWindow;
    s.WriteBytes();
  }
  // Stream 1 is the one the client's request uses. Another number lets a case answer on a stream
  // that the client did not open.
  void Answer(const char* aStatus, uint32_t aStream = 1) {
    auto& h = Server.Frame_Headers();
    h.Clear();
    h.ClearFlags();
    h.StreamIdentifier = aStream;
    h.Fields = {{":status", aStatus, false}};
    h.WriteBytes();
  }
  // Goes round the engine's frame writer, so a test can send what that writer might not produce,
  // such as a SETTINGS payload of 3 octets. The length field still matches the payload.
  void Raw(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TIdBytes& aPayload) {
    uint8_t head[9];
    H2WriteFrameHeader(head, uint32_t(aPayload.size()), aType, aFlags, aStream);
    ToClient.insert(ToClient.end(), head, head + 9);
    ToClient.insert(ToClient.end(), aPayload.begin(), aPayload.end());
  }
  // Feeds what the server wrote in pieces of aPiece octets; the request
  // goes out as soon as it is allowed.
  void Deliver(size_t aPiece = 7) {
    // Taking the queue over empties it, so the next Deliver feeds only frames written after this
    // one.
    TIdBytes input;
    input.swap(ToClient);
    for (size_t at = 0; at < input.size();) {
      // Feed reports how many octets it took, and the loop moves on by that number, not by the
      // size offered. Checking the state after each call lets the request go out between a
      // SETTINGS and an answer that were queued together, as Open does.
      const size_t n = Session.Feed(TIdByteSpan(input).subspan(at, std::min(aPiece, input.size() - at)));
      at += n;
      if (Session.State() == h2wsConnectAllowed) Request();
    }
  }
  void Request() {
    TStringList lines;
    lines.Add(":method = CONNECT");
    lines.Add(":protocol = websocket");
    lines.Add(":scheme = https");
    lines.Add(":path = /chat");
    lines.Add(":authority = h:8443");
    // The mixed case is deliberate input: HTTP/2 field names must be lower case, and the handshake
    // test expects "sec-websocket-version" on the wire.
    lines.Add("sec-webSocket-version = 13");
    Session.WriteRequest(lines);
  }
  void Open(uint32_t aInitialWindow = 65535) {
    Settings(true, aInitialWindow);
    Answer("200");
    Deliver();
  }
};

TEST(ClientHTTP2Session, HandshakeByteByByteWithTheRequestAfterTheServersSettings) {
  TSessionRig rig;
  rig.Settings(true);
  rig.Deliver(1);
  ASSERT_EQ(rig.Session.State(), h2wsWaitAnswer);
  const auto sent = SplitFrames(rig.Sent);
  // Our SETTINGS (push off), the ACK of the server's, then the request.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Type, h2ftSETTINGS);
  // One setting of 6 octets: the 16-bit identifier 2 (ENABLE_PUSH) and the 32-bit value 0.
  EXPECT_EQ(sent[0].Payload, (TIdBytes{0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(sent[1].Type, h2ftSETTINGS);
  EXPECT_EQ(sent[1].Flags, h2flACK);
  EXPECT_EQ(sent[2].Type, h2ftHEADERS);
  EXPECT_EQ(sent[2].Flags, h2flEND_HEADERS);  // no END_STREAM: the stream carries the tunnel
  EXPECT_EQ(sent[2].Stream, 1u);
  // A fresh decoder is enough because this is the first header block of the connection, so the
  // HPACK dynamic table is still empty on both sides.
  TnyxHTTP2_HPACK decoder;
  TnyxHTTP2_HeaderFields fields;
  decoder.Decode(sent[2].Payload, fields);
  std::string request;
  for (const auto& f : fields) request += f.Name + "=" + f.Value + " ";
  EXPECT_EQ(request,
            ":method=CONNECT :protocol=websocket :scheme=https :path=/chat :authority=h:8443 "
            "sec-websocket-version=13 ");

  rig.Answer("200");
  // An unmasked WebSocket text frame of length 2, as a server sends it. Tunnel must return these
  // four octets unchanged: the session strips the HTTP/2 framing and leaves the WebSocket frame to
  // its user.
  rig.Raw(h2ftDATA, 0, 1, {0x81, 0x02, 'h', 'i'});
  rig.Deliver(1);
  EXPECT_EQ(rig.Session.State(), h2wsOpen);
  EXPECT_EQ(rig.Session.Tunnel(), (TIdBytes{0x81, 0x02, 'h', 'i'}));
}

TEST(ClientHTTP2Session, NeverSendsPastTheServersWindowAndCreditsWhatItReads) {
  TSessionRig rig;
  // The 100 limits the stream only. SETTINGS does not alter the connection's window, which stays
  // at its default of 65535.
  rig.Open(100);
  rig.Sent.clear();
  // Length code 0x7E announces a 16-bit length, here 0x00FA = 250. With its 4 header octets the
  // message takes 254 octets of window, so 154 must wait after the first 100.
  const TIdBytes header{0x82, 0x7E, 0x00, 0xFA}, payload(250, 0x5A);
  rig.Session.WriteData(header, payload, false);
  auto dataSent = [&] {
    size_t n = 0;
    for (const auto& f : SplitFrames(rig.Sent, false))
      if (f.Type == h2ftDATA) n += f.Payload.size();
    return n;
  };
  EXPECT_EQ(dataSent(), 100u);
  // The connection's window is wide; the stream's gets 120 more, then the rest.
  rig.Raw(h2ftWINDOW_UPDATE, 0, 1, {0, 0, 0, 120});
  rig.Deliver();
  EXPECT_EQ(dataSent(), 220u);
  // Grants 256 octets although only 34 are left, so the total must stop at 254.
  rig.Raw(h2ftWINDOW_UPDATE, 0, 1, {0, 0, 1, 0});
  rig.Deliver();
  EXPECT_EQ(dataSent(), 254u);

  // 40000 octets read: past half of the connection window a WINDOW_UPDATE
  // gives them back (the stream's too).
  rig.Sent.clear();
  // Three frames make 30000 octets, still below half of 65535; the fourth passes it. The
  // connection must get back exactly 40000, while the check on the stream accepts 30000 or more.
  for (int i = 0; i < 4; ++i) rig.Raw(h2ftDATA, 0, 1, TIdBytes(10000, 0));
  rig.Deliver(4096);
  uint64_t credited[2] = {0, 0};
  for (const auto& f : SplitFrames(rig.Sent, false))
    if (f.Type == h2ftWINDOW_UPDATE) credited[f.Stream == 0 ? 0 : 1] += H2ReadUInt32(f.Payload.data());
  EXPECT_EQ(credited[0], 40000u);
  EXPECT_GE(credited[1], 30000u);
}

TEST(ClientHTTP2Session, ServerFaultsAreRefusedWithTheirAnswer) {
  struct Case {
    const char* Rule;
    // Queues the server's frames, and may deliver some itself to bring the session to the state
    // the fault needs. The loop's own Deliver feeds what is still queued.
    std::function<void(TSessionRig&)> Server;
    const char* Error;
    int GoAwayCode;  // -1: no GOAWAY from us
  } cases[] = {
      {"a first frame that is not SETTINGS", [](TSessionRig& r) { r.Raw(h2ftPING, 0, 0, TIdBytes(8, 0)); },
       "Invalid Frame Type.", h2erPROTOCOL_ERROR},
      {"SETTINGS without the extended CONNECT", [](TSessionRig& r) { r.Settings(false); },
       "Error reading Frame Settings: connect is not enabled.", -1},
      {"DATA before the answer",
       [](TSessionRig& r) {
         r.Settings(true);
         r.Deliver();
         r.Raw(h2ftDATA, 0, 1, {1, 2, 3});
       },
       "Invalid Frame Type.", h2erPROTOCOL_ERROR},
      {"a 404 answer",
       [](TSessionRig& r) {
         r.Settings(true);
         r.Answer("404");
       },
       "Error reading Frame Headers: status <> 200 [404]", -1},
      {"an answer on a stream we did not open",
       [](TSessionRig& r) {
         r.Settings(true);
         r.Deliver();
         r.Answer("200", 3);
       },
       "HTTP/2 error PROTOCOL_ERROR", h2erPROTOCOL_ERROR},
      {"a push although push is off",
       [](TSessionRig& r) {
         r.Open();
         // Promises stream 2 with a one-octet header block. The stream is already open, so the
         // push itself is what must be refused.
         r.Raw(h2ftPUSH_PROMISE, h2flEND_HEADERS, 1, {0, 0, 0, 2, 0x82});
       },
       "HTTP/2 error PROTOCOL_ERROR", h2erPROTOCOL_ERROR},
      {"a SETTINGS frame cut short",
       [](TSessionRig& r) {
         r.Open();
         // A SETTINGS payload must be a multiple of 6 octets; this one has 3.
         r.Raw(h2ftSETTINGS, 0, 0, {0, 1, 0});
       },
       "HTTP/2 error FRAME_SIZE_ERROR", h2erFRAME_SIZE_ERROR},
      {"RST_STREAM on our stream",
       [](TSessionRig& r) {
         r.Open();
         r.Raw(h2ftRST_STREAM, 0, 1, {0, 0, 0, 7});
       },
       "RST_STREAM REFUSED_STREAM", -1},
      {"GOAWAY that leaves our stream out",
       [](TSessionRig& r) {
         r.Open();
         // Last stream 0 with code 0: stream 1 lies above it, so the server will not handle it and
         // the tunnel is lost even though the code is NO_ERROR.
         r.Raw(h2ftGOAWAY, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0});
       },
       "GOAWAY NO_ERROR.", -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Rule);
    TSessionRig rig;
    std::string error;
    // The case's own steps belong inside the try as well, since they may feed the session. If
    // nothing is thrown, error stays empty and the search below fails the case.
    try {
      k.Server(rig);
      rig.Deliver();
    } catch (const TnyxWSException& e) {
      error = e.Message();
    }
    EXPECT_NE(error.find(k.Error), std::string::npos) << error;
    int goAway = -1;
    // A GOAWAY payload starts with 4 octets for the last stream, so the error code is read at
    // offset 4. Without such a frame goAway keeps -1, the value the table uses for none.
    for (const auto& f : SplitFrames(rig.Sent))
      if (f.Type == h2ftGOAWAY) goAway = int(H2ReadUInt32(f.Payload.data() + 4));
    EXPECT_EQ(goAway, k.GoAwayCode);
  }
}

class ClientRFC8441 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. The fall-back test below is outside this
    // fixture because it needs no Python.
    if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0) GTEST_SKIP() << "python3-h2 missing";
  }
};

TEST_F(ClientRFC8441, ExchangesMessagesPingsAndClosesOverAnExtendedConnect) {
  TScriptedServer server("echo");
  ASSERT_NE(server.Port, 0);
  TLog log;
  TnyxWSClient* client = NewClient(server.Port, log);
  client->DoRegisterProtocol("chat");
  ASSERT_TRUE(client->Connect(10000)) << log.AllExceptions();
  TnyxWSConnectionClient* c = client->Connection().Get();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Transport(), trpRFC8441);
  EXPECT_EQ(c->Protocol, "chat");
  ASSERT_NE(c->HTTP2Session(), nullptr);

  // The request's fields, as the server decoded them, come first; then the
  // server's HTTP/2 PING was answered.
  ASSERT_TRUE(WaitFor([&] { return log.TextCount() >= 2; })) << log.AllExceptions();
  // The added newline lets the last field be matched with its line end too, so ":path=/echo"
  // cannot pass on a longer path.
  const std::string request = log.TextsNow()[0] + "\n";
  for (const std::string& field :
       std::vector<std::string>{":method=CONNECT", ":protocol=websocket", ":scheme=https", ":path=/echo",
                                ":authority=localhost:" + std::to_string(server.Port), "origin=localhost",
                                "sec-websocket-protocol=chat", "sec-websocket-version=13"})
    EXPECT_NE(request.find(field + "\n"), std::string::npos) << field << " in\n" << request;
  EXPECT_EQ(log.TextsNow()[1], "h2 ping acked");

  // Larger than the server's initial window (16384) and the connection's
  // (65535): the rest waits for its WINDOW_UPDATEs, and the echo for ours.
  std::string big(200000, '\0');
  // i * 7 alone repeats every 256 octets, so swapped blocks of 16384 would look alike. The slow i
  // / 251 term tells them apart: octet 0 is 0, octet 16384 is 65.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  const std::string utf8 = "gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac";
  client->WriteData("hello");
  client->WriteData(utf8);
  {
    TMemoryStream small, large;
    small.Write("\x00\x01\xff", 3);
    large.Write(big.data(), int64_t(big.size()));
    client->WriteData(&small);
    client->WriteData(&large);
  }
  EXPECT_TRUE(client->Ping(5000, "are you there"));
  // Four texts are the request listing and the ping notice checked above, then the two echoes.
  ASSERT_TRUE(WaitFor([&] { return log.TextCount() >= 4 && log.BinaryCount() >= 2; })) << log.AllExceptions();
  const auto texts = log.TextsNow();
  const auto binaries = log.BinariesNow();
  EXPECT_EQ(texts[2], "hello");
  EXPECT_EQ(texts[3], utf8);
  EXPECT_EQ(binaries[0], std::string("\x00\x01\xff", 3));
  // Compared as a bool so that a failure prints the size instead of 200000 octets.
  EXPECT_TRUE(binaries[1] == big) << "binary of " << binaries[1].size() << " bytes differs";

  // The order matters: the client has to be disconnected and freed before Finish, which waits for
  // the script to end.
  EXPECT_TRUE(client->Disconnect(10000));
  client->Free();
  const std::string seen = server.Finish();
  // Every frame arrived masked and in order, and our close ended the stream.
  EXPECT_NE(seen.find("alpn h2\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("binary 200000\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("ws ping are you there\n"), std::string::npos) << seen;
  // Searching for both lines as one string also checks that the stream's end directly follows the
  // close.
  EXPECT_NE(seen.find("ws close 1000\nstream ended 1\n"), std::string::npos) << seen;
  for (const char* fault : {"refused", "bad frame", "stream reset"})
    EXPECT_EQ(seen.find(fault), std::string::npos) << seen;
  EXPECT_EQ(log.AllExceptions(), "");
}

TEST_F(ClientRFC8441, RefusalsAndEndsByTheServerGiveClearErrors) {
  struct Case {
    const char* Scenario;
    // Whether Connect succeeds. In "reset" the tunnel opens and fails afterwards, so the error
    // arrives through an event and not from Connect's result.
    bool Connects;
    const char* Error;
    const char* ServerSaw;  // a line the server printed, or one it must not
    bool SawIt;
  } cases[] = {
      {"no_connect", false, "Error reading Frame Settings: connect is not enabled.", "request", false},
      {"status403", false, "Error reading Frame Headers: status <> 200 [403]", "request 1 :method=CONNECT", true},
      {"goaway", false,
       "The server closed the HTTP/2 connection: GOAWAY ENHANCE_YOUR_CALM "
       "\"maintenance\".",
       "request 1", true},
      {"reset", true, "The server reset the WebSocket stream: RST_STREAM CANCEL.", "request 1", true},
      // The HTTP/1.1 answer's sub-protocol check holds here too.
      {"wrong_protocol", false, "Protocol not supported other.", "request 1", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Scenario);
    TScriptedServer server(k.Scenario);
    ASSERT_NE(server.Port, 0);
    TLog log;
    TnyxWSClient* client = NewClient(server.Port, log);
    // Offers "chat", so the "other" that the server picks in "wrong_protocol" is one the client
    // did not ask for.
    client->DoRegisterProtocol("chat");
    EXPECT_EQ(client->Connect(10000), k.Connects) << log.AllExceptions();
    EXPECT_TRUE(WaitFor([&] { return log.ExceptionCount() > 0; }));
    EXPECT_NE(log.AllExceptions().find(k.Error), std::string::npos) << log.AllExceptions();
    EXPECT_TRUE(WaitFor([&] { return client->Connection().Get() == nullptr; }));
    // The text sent ahead of the reset must still reach the client.
    if (k.Connects) {
      EXPECT_EQ(log.TextsNow(), std::vector<std::string>{"bye"});
    }
    client->Free();
    const std::string seen = server.Finish();
    // Compares presence with the expected value, so "no_connect" passes only if the script saw no
    // request at all.
    EXPECT_EQ(seen.find(k.ServerSaw) != std::string::npos, k.SawIt) << seen;
  }
}

TEST(ClientRFC8441Fallback, OurServerTakesNoH2SoTheUpgradeIsHTTP11) {
  auto* server = new TnyxWSHTTPServer();
  server->SetNotifyEvents(neNoSync);
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  // Port 0 lets the system choose a free port; the real number is read from the binding once the
  // server is active.
  binding->SetPort(0);
  server->SSLOptions()->CertFile = Cert("server.pem");
  server->SSLOptions()->KeyFile = Cert("server.key");
  server->SetSSL(true);
  // The prefix proves that the text came back from the server's handler.
  server->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData("echo:" + t); };
  server->SetActive(true);
  TLog log;
  TnyxWSClient* client = NewClient(uint16_t(binding->Port()), log);
  ASSERT_TRUE(client->Connect(10000)) << log.AllExceptions();
  EXPECT_EQ(client->Connection()->Transport(), trpRFC6455);
  EXPECT_EQ(client->Connection()->HTTP2Session(), nullptr);
  client->WriteData("over http/1.1");
  EXPECT_TRUE(WaitFor([&] { return log.TextCount() == 1; }));
  EXPECT_EQ(log.TextsNow().at(0), "echo:over http/1.1");
  EXPECT_TRUE(client->Disconnect(10000));
  client->Free();
  server->SetActive(false);
  server->Free();
  EXPECT_EQ(log.AllExceptions(), "");
}

}  // namespace
}  // namespace nyx
