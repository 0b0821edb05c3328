// The server's HTTP/2 session over a loopback socket, with a thread per
// connection and with the event engine, against a small client made of the
// engine's frame writer and HPACK coder: the preface and SETTINGS exchange,
// requests answered on their streams, PING, and the connection errors and
// flood limits that end a session with GOAWAY.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../framework/io_engine_test_support.h"
#include "http/nyxHTTP2_Frame.h"
#include "platform/Owned.h"
#include "platform/Sanitizers.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Server.h"
#include "ws_http2_server.h"

using namespace nyx;

namespace {

struct TWireFrame {
  uint8_t Type = 0, Flags = 0;
  uint32_t Stream = 0;
  TIdBytes Payload;
  uint32_t Word(size_t aAt) const { return H2ReadUInt32(&Payload[aAt]); }
};

// One client connection: frames built by the engine's writer and HPACK
// encoder, what comes back cut into frames.
class TH2Client {
 public:
  explicit TH2Client(uint16_t aPort) : FFd(engtest::Connect(aPort)) {
    FWriter.OnWriteBytes = [this](TnyxHTTP2_Frame_Base&, TnyxHTTP2WriteParts aParts) {
      const TIdBytes b = H2JoinParts(aParts);
      FOut.insert(FOut.end(), b.begin(), b.end());
    };
  }
  ~TH2Client() {
    if (FFd >= 0) ::close(FFd);
  }
  bool Connected() const { return FFd >= 0; }
  int Fd() const { return FFd; }

  // ---- building (into the pending output) ----
  TH2Client& Preface() {
    const char* p = h2ClientPreface;
    FOut.insert(FOut.end(), p, p + std::strlen(p));
    return *this;
  }
  // aWindow: our SETTINGS_INITIAL_WINDOW_SIZE.
  TH2Client& Settings(uint32_t aWindow = 65535) {
    auto& s = FWriter.Frame_Settings();
    s.ACK = false;
    s.EnablePush = false;
    s.InitialWindowSize = aWindow;
    s.WriteBytes();
    return *this;
  }
  TH2Client& WindowUpdate(uint32_t aStream, uint32_t aIncrement) {
    uint8_t b[4];
    H2PutUInt32(b, aIncrement);
    return Raw(h2ftWINDOW_UPDATE, 0, aStream, TIdBytes(b, b + 4));
  }
  TH2Client& SettingsAck() {
    auto& s = FWriter.Frame_Settings();
    s.ACK = true;
    s.WriteBytes();
    s.ACK = false;
    return *this;
  }
  TH2Client& Ping(const char (&aPayload)[9]) {
    auto& p = FWriter.Frame_Ping();
    p.ACK = false;
    std::memcpy(p.PayLoad.data(), aPayload, 8);
    p.WriteBytes();
    return *this;
  }
  TH2Client& Reset(uint32_t aStream, Th2ErrorCodes aCode) {
    auto& r = FWriter.Frame_RSTStream();
    r.StreamIdentifier = aStream;
    r.ErrorCode = uint32_t(aCode);
    r.WriteBytes();
    return *this;
  }
  // A request's HEADERS (END_HEADERS; END_STREAM with aEndStream).
  TH2Client& Request(uint32_t aStream, const String& aMethod, const String& aPath, bool aEndStream = true,
                     const TnyxHTTP2_HeaderFields& aMore = {}) {
    TIdBytes block;
    TnyxHTTP2_HeaderFields fields = {{":method", aMethod, false},
                                     {":scheme", "http", false},
                                     {":authority", "localhost", false},
                                     {":path", aPath, false}};
    fields.insert(fields.end(), aMore.begin(), aMore.end());
    FEncoder.Encode(fields, block);
    return Raw(h2ftHEADERS, uint8_t(h2flEND_HEADERS | (aEndStream ? h2flEND_STREAM : 0)), aStream, block);
  }
  TH2Client& Data(uint32_t aStream, const String& aText, bool aEndStream) {
    return Raw(h2ftDATA, aEndStream ? h2flEND_STREAM : 0, aStream, TIdBytes(aText.begin(), aText.end()));
  }
  TH2Client& Raw(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TIdBytes& aPayload = {}) {
    uint8_t head[h2FrameHeaderLength];
    H2WriteFrameHeader(head, uint32_t(aPayload.size()), aType, aFlags, aStream);
    FOut.insert(FOut.end(), head, head + sizeof head);
    FOut.insert(FOut.end(), aPayload.begin(), aPayload.end());
    return *this;
  }
  // Sends what was built; false once the server stopped taking it.
  bool Send() {
    const std::string bytes(FOut.begin(), FOut.end());
    FOut.clear();
    return engtest::SendAll(FFd, bytes);
  }
  // The built octets, taken out (to send them in another way).
  TIdBytes Take() {
    TIdBytes out;
    out.swap(FOut);
    return out;
  }

  // ---- reading ----
  // The next frame, or nothing at the close (or after aMs, which only fails).
  std::optional<TWireFrame> Next(int aMs = nyx::testing::kFailAfterMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (FIn.size() < h2FrameHeaderLength || FIn.size() < h2FrameHeaderLength + H2ReadUInt24(FIn.data())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{FFd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      uint8_t buf[65536];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) {
        Closed = true;
        ResetByPeer = n < 0 && errno == ECONNRESET;
        return std::nullopt;
      }
      FIn.insert(FIn.end(), buf, buf + n);
    }
    const uint32_t length = H2ReadUInt24(FIn.data());
    TWireFrame f{FIn[3], FIn[4], H2ReadUInt32(&FIn[5]) & 0x7FFFFFFF, {}};
    f.Payload.assign(FIn.begin() + h2FrameHeaderLength, FIn.begin() + h2FrameHeaderLength + length);
    FIn.erase(FIn.begin(), FIn.begin() + h2FrameHeaderLength + length);
    if (f.Type == h2ftHEADERS) FDecoder.Decode(f.Payload, LastFields);
    return f;
  }
  // Frames until one that aPred accepts (returned) or the close.
  std::optional<TWireFrame> Until(const std::function<bool(const TWireFrame&)>& aPred, int aMs = 10000) {
    while (auto f = Next(aMs))
      if (aPred(*f)) return f;
    return std::nullopt;
  }
  std::optional<TWireFrame> GoAway(int aMs = 10000) {
    return Until([](const TWireFrame& f) { return f.Type == h2ftGOAWAY; }, aMs);
  }
  // The field of the last HEADERS read.
  String Field(const String& aName) const {
    for (const auto& f : LastFields)
      if (f.Name == aName) return f.Value;
    return String();
  }

  bool Closed = false;
  bool ResetByPeer = false;
  TnyxHTTP2_HeaderFields LastFields;

 private:
  int FFd;
  TnyxHTTP2_Frame FWriter{h2frClientWrite};
  TnyxHTTP2_HPACK FEncoder, FDecoder;
  TIdBytes FOut, FIn;
};

class TH2Server {
 public:
  explicit TH2Server(TwsIOHandler aType) : S(wstest::NewLoopbackHTTP2Server(aType)) {
    S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      r->SetContentType("text/plain");
      String body;
      if (q->PostStream && q->PostStream->Size() > 0) {
        body.resize(size_t(q->PostStream->Size()));
        q->PostStream->SetPosition(0);
        q->PostStream->ReadBuffer(body.data(), int64_t(body.size()));
      }
      r->ContentText = q->Command + " " + q->Document + (body.empty() ? "" : " " + body);
    };
  }
  ~TH2Server() {
    S->SetActive(false);
    S->Free();
  }
  uint16_t Start() {
    S->SetActive(true);
    return S->Bindings()->Items(0)->Port();
  }
  TnyxWSHTTPServer* S;
};

class ServerHTTP2 : public ::testing::TestWithParam<TwsIOHandler> {};

// The test clock (CurrentTicks), moved by the tests that decide on time.
std::atomic<uint64_t> gTicks{1000000};
uint64_t TestTicks() { return gTicks.load(); }

bool IsSettings(const TWireFrame& f) { return f.Type == h2ftSETTINGS && !(f.Flags & h2flACK); }
bool IsSettingsAck(const TWireFrame& f) { return f.Type == h2ftSETTINGS && (f.Flags & h2flACK); }

// The server's SETTINGS come first, carrying what it holds the client to;
// our SETTINGS are acknowledged, and our ACK of theirs is taken.
TEST_P(ServerHTTP2, ExchangesSettingsAfterThePreface) {
  TH2Server server(GetParam());
  server.S->HTTP2Options()->Settings()->MaxConcurrentStreams = 7;
  TH2Client client(server.Start());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Preface().Settings().Send());
  const auto first = client.Next();
  ASSERT_TRUE(first && IsSettings(*first));
  bool streams = false;
  for (size_t at = 0; at + 6 <= first->Payload.size(); at += 6)
    if (first->Payload[at] == 0 && first->Payload[at + 1] == 3) streams = H2ReadUInt32(&first->Payload[at + 2]) == 7;
  EXPECT_TRUE(streams) << "SETTINGS_MAX_CONCURRENT_STREAMS 7 announced";
  EXPECT_TRUE(client.Until(IsSettingsAck));
  // The session goes on after our ACK: a PING still gets its answer.
  ASSERT_TRUE(client.SettingsAck().Ping("pingpong").Send());
  const auto ack = client.Until([](const TWireFrame& f) { return f.Type == h2ftPING; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Flags, h2flACK);
  EXPECT_EQ(std::string(ack->Payload.begin(), ack->Payload.end()), "pingpong");
}

// Requests answered each on its own stream, as they complete: with a body
// that comes after the next request's HEADERS, and a HEAD without DATA.
TEST_P(ServerHTTP2, AnswersEachRequestOnItsStream) {
  TH2Server server(GetParam());
  TH2Client client(server.Start());
  ASSERT_TRUE(client.Preface().Settings().Send());
  ASSERT_TRUE(client.Until(IsSettingsAck));
  struct TCase {
    const char* Name;
    std::function<void(TH2Client&)> Send;
    uint32_t Stream;
    String Body;
    bool Head = false;  // HEADERS with END_STREAM, the length of the body not sent
  };
  const TCase cases[] = {
      {"GET", [](TH2Client& c) { c.Request(1, "GET", "/one"); }, 1, "GET /one"},
      // A GET opened while a POST's body comes is answered first.
      {"a GET between the DATA frames of a POST",
       [](TH2Client& c) {
         c.Request(3, "POST", "/post", false).Data(3, "ab", false).Request(5, "GET", "/two").Data(3, "cd", true);
       },
       5, "GET /two"},
      {"the POST, once its body is whole", [](TH2Client&) {}, 3, "POST /post abcd"},
      {"HEAD", [](TH2Client& c) { c.Request(7, "HEAD", "/three"); }, 7, "HEAD /three", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Send(client);
    ASSERT_TRUE(client.Send());
    const auto headers = client.Until([](const TWireFrame& f) { return f.Type == h2ftHEADERS; });
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->Stream, c.Stream);
    EXPECT_EQ(client.Field(":status"), "200");
    EXPECT_EQ(client.Field("content-length"), std::to_string(c.Body.size()));
    if (c.Head) {
      EXPECT_EQ(headers->Flags & h2flEND_STREAM, h2flEND_STREAM);
      continue;
    }
    const auto data = client.Until([](const TWireFrame& f) { return f.Type == h2ftDATA; });
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Stream, c.Stream);
    EXPECT_EQ(data->Flags & h2flEND_STREAM, h2flEND_STREAM);
    EXPECT_EQ(std::string(data->Payload.begin(), data->Payload.end()), c.Body);
  }
}

// A fall-back post on a stream goes to the connection it names, answered
// on its stream; one that names none there is answered 404 on its stream.
TEST_P(ServerHTTP2, FallBackPostsAreAnsweredOnTheirStream) {
  TH2Server server(GetParam());
  std::mutex lock;
  std::vector<std::string> messages;
  server.S->OnMessage = [&](TnyxWSConnection*, const String& t) {
    std::lock_guard g(lock);
    messages.push_back(t);
  };
  TH2Client client(server.Start());
  ASSERT_TRUE(client.Preface().Settings().Send());
  ASSERT_TRUE(client.Until(IsSettingsAck));
  // The session's own connection is the one there is.
  const auto session = server.S->GetConnectionByIndex(0);
  ASSERT_TRUE(session);
  const String guid = session->Guid();
  const struct {
    String Path;
    uint32_t Stream;
    const char* Status;
  } cases[] = {
      {"/nyx/xhr/" + guid, 1, "200"},
      {"/nyx/xhr/00000000000000000000000000000000", 3, "404"},
      {"/nyx/xhr/", 5, "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    ASSERT_TRUE(client.Request(c.Stream, "POST", c.Path, false).Data(c.Stream, "hello", true).Send());
    const auto headers = client.Until([](const TWireFrame& f) { return f.Type == h2ftHEADERS; });
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->Stream, c.Stream);
    EXPECT_EQ(client.Field(":status"), c.Status);
  }
  std::lock_guard g(lock);
  EXPECT_EQ(messages, std::vector<std::string>{"hello"});
}

// What a handler reads of an HTTP/2 request: the decoded document and the
// query apart, form fields merged with the query's, and a method outside
// HEAD/GET/POST (CommandType 0) going to OnCommandOther.
TEST_P(ServerHTTP2, RequestsFillTheRequestRecord) {
  TH2Server server(GetParam());
  const auto echo = [](const char* aEvent) {
    return [aEvent](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      r->SetContentType("text/plain");
      r->ContentText = String(aEvent) + "|" + q->Command + "|" + std::to_string(int(q->CommandType)) + "|" +
                       q->Document + "|" + q->QueryParams + "|" + q->UnparsedParams + "|" +
                       q->Params().Values("a") + "|" + q->Params().Values("x") + "|" + q->Host + "|" + q->Version;
    };
  };
  server.S->OnCommandGet = echo("get");
  server.S->OnCommandOther = echo("other");
  const TnyxHTTP2_HeaderFields form = {{"content-type", "application/x-www-form-urlencoded", false}};
  struct TCase {
    const char* Name;
    std::function<void(TH2Client&)> Send;
    String Body;
  };
  const TCase cases[] = {
      {"an encoded path with a query", [](TH2Client& c) { c.Request(1, "GET", "/a%20b?x=1"); },
       "get|GET|2|/a b|x=1|x=1||1|localhost|HTTP/2"},
      {"a form post with a query",
       [&](TH2Client& c) { c.Request(3, "POST", "/f?x=2", false, form).Data(3, "a=1+2", true); },
       "get|POST|3|/f|x=2|a=1+2&x=2|1 2|2|localhost|HTTP/2"},
      {"PATCH", [](TH2Client& c) { c.Request(5, "PATCH", "/p"); }, "other|PATCH|0|/p|||||localhost|HTTP/2"},
      {"a plain path", [](TH2Client& c) { c.Request(7, "GET", "/s/t.txt"); }, "get|GET|2|/s/t.txt|||||localhost|HTTP/2"},
      {"a backslash", [](TH2Client& c) { c.Request(9, "GET", "/s\\t"); }, "get|GET|2|/s/t|||||localhost|HTTP/2"},
  };
  TH2Client client(server.Start());
  ASSERT_TRUE(client.Preface().Settings().Send());
  ASSERT_TRUE(client.Until(IsSettingsAck));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Send(client);
    ASSERT_TRUE(client.Send());
    const auto data = client.Until([](const TWireFrame& f) { return f.Type == h2ftDATA; });
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->Payload.begin(), data->Payload.end()), c.Body);
  }
}

// What curl prints for its requests, one "-w" line each.
std::string Curl(const std::string& aArgs) {
  std::string out;
  if (FILE* p = ::popen(("curl -s -o /dev/null " + aArgs + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A method outside the known ones reaches the handler as sent and gets the
// status HTTP/1.1 gives it, and the session goes on; an empty or non-token
// one resets its stream alone.
TEST_P(ServerHTTP2, AnyTokenIsAMethodAndABadOneResetsOnlyItsStream) {
  TH2Server server(GetParam());
  server.S->OnCommandOther = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    r->SetResponseNo(q->Command == "PURGE" ? 202 : 418);
    r->ContentText = q->Command;
  };
  const uint16_t port = server.Start();
  if (std::system("curl --version >/dev/null 2>&1") == 0) {
    const std::string url = " http://127.0.0.1:" + std::to_string(port) + "/a";
    EXPECT_EQ(Curl("--http2-prior-knowledge -X PURGE -w '%{http_code} %{http_version}'" + url), "202 2");
    EXPECT_EQ(Curl("--http1.1 -X PURGE -w '%{http_code} %{http_version}'" + url), "202 1.1");
  }
  TH2Client client(port);
  ASSERT_TRUE(client.Preface().Settings().Send());
  ASSERT_TRUE(client.Until(IsSettingsAck));
  struct TCase {
    String Method;
    String Answer;  // empty: the stream is reset
  };
  const TCase cases[] = {{"PURGE", "PURGE"}, {"FOO-BAR", "FOO-BAR"}, {"", ""}, {"GE T", ""},
                         {String("G\x01T", 3), ""}};
  uint32_t stream = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE("method \"" + c.Method + "\"");
    // A GET follows on the same session: it is answered whatever came before.
    ASSERT_TRUE(client.Request(stream, c.Method, "/x").Request(stream + 2, "GET", "/y").Send());
    const auto first = client.Until([](const TWireFrame& f) {
      return f.Type == h2ftRST_STREAM || f.Type == h2ftGOAWAY || f.Type == h2ftDATA;
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Stream, stream);
    if (c.Answer.empty()) {
      EXPECT_EQ(first->Type, h2ftRST_STREAM);
      if (first->Type == h2ftRST_STREAM) {
        EXPECT_EQ(first->Word(0), uint32_t(h2erPROTOCOL_ERROR));
      }
    } else {
      EXPECT_EQ(first->Type, h2ftDATA);
      EXPECT_EQ(std::string(first->Payload.begin(), first->Payload.end()), c.Answer);
    }
    const auto data = client.Until([](const TWireFrame& f) { return f.Type == h2ftDATA; });
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Stream, stream + 2);
    EXPECT_EQ(std::string(data->Payload.begin(), data->Payload.end()), "GET /y");
    stream += 4;
  }
}

// Multipart uploads go through the decoder as their DATA frames come: the
// files are stored and reported before the handler answers; a body reset
// halfway leaves nothing behind and the session goes on; a body that is not
// multipart is a 400; one past MaxBodySize is reset.
TEST_P(ServerHTTP2, UploadsAreDecodedAsTheyArrive) {
  TH2Server server(GetParam());
  server.S->SetMaxBodySize(10000);
  char folder[] = "/tmp/nyx_h2_upload_XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const auto cleanup = [&] { std::filesystem::remove_all(folder); };
  std::shared_ptr<void> remove(nullptr, [&](void*) { cleanup(); });
  server.S->HTTPUploadFiles()->StreamType = pstFileStream;
  server.S->HTTPUploadFiles()->SaveDirectory = String(folder) + "/";
  std::mutex lock;
  String reports;
  server.S->OnHTTPUploadAfterSaveFile = [&](TObject*, const String& aName, const String&) {
    std::lock_guard guard(lock);
    reports += "stored " + aName + ";";
  };
  server.S->OnHTTPUploadReadInput = [&](TObject*, const String& aName, const String& aValue) {
    std::lock_guard guard(lock);
    reports += "field " + aName + "=" + aValue + ";";
  };
  server.S->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    std::lock_guard guard(lock);
    r->SetContentType("text/plain");
    r->ContentText = q->Command + " " + reports;
    reports.clear();
  };
  const TnyxHTTP2_HeaderFields multipart = {{"content-type", "multipart/form-data; boundary=XyZ", false}};
  const String whole =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"one.txt\"\r\n\r\nfirst file\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--XyZ--\r\n";
  const String partial =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"two.txt\"\r\n\r\n" + String(3000, 'p');
  struct TCase {
    const char* Name;
    std::function<void(TH2Client&)> Send;
    uint32_t Stream;
    const char* Status;
    String Body;
    std::set<std::string> Files;
  };
  const TCase cases[] = {
      {"a body in two DATA frames",
       [&](TH2Client& c) {
         c.Request(1, "POST", "/up", false, multipart).Data(1, whole.substr(0, 50), false).Data(1, whole.substr(50), true);
       },
       1, "200", "POST stored one.txt;field n=v;", {"one.txt"}},
      {"a body reset halfway, then a GET",
       [&](TH2Client& c) {
         c.Request(3, "POST", "/up", false, multipart).Data(3, partial, false).Reset(3, h2erCANCEL);
         c.Request(5, "GET", "/after");
       },
       5, "200", "GET ", {"one.txt"}},
      {"a body that is not multipart",
       [&](TH2Client& c) { c.Request(7, "POST", "/up", false, multipart).Data(7, "no parts here", true); }, 7, "400",
       "", {"one.txt"}},
      {"a body past MaxBodySize",
       [&](TH2Client& c) {
         const String big = partial + String(6000, 'q');
         c.Request(9, "POST", "/up", false, multipart).Data(9, big, false).Data(9, big, true);
       },
       9, nullptr, "", {"one.txt"}},
  };
  TH2Client client(server.Start());
  ASSERT_TRUE(client.Preface().Settings().Send());
  ASSERT_TRUE(client.Until(IsSettingsAck));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Send(client);
    ASSERT_TRUE(client.Send());
    const auto headers =
        client.Until([](const TWireFrame& f) { return f.Type == h2ftHEADERS || f.Type == h2ftRST_STREAM; });
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->Stream, c.Stream);
    if (!c.Status) {
      ASSERT_EQ(headers->Type, h2ftRST_STREAM);
      EXPECT_EQ(headers->Word(0), uint32_t(h2erENHANCE_YOUR_CALM));
    } else {
      ASSERT_EQ(headers->Type, h2ftHEADERS);
      EXPECT_EQ(client.Field(":status"), c.Status);
    }
    if (!c.Body.empty()) {
      const auto data = client.Until([](const TWireFrame& f) { return f.Type == h2ftDATA; });
      ASSERT_TRUE(data);
      EXPECT_EQ(std::string(data->Payload.begin(), data->Payload.end()), c.Body);
    }
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.insert(e.path().filename().string());
    EXPECT_EQ(files, c.Files);
  }
}

// A request of an HTTP/2 session forwarded to an HTTP/1.1 server comes back
// on its stream with the target's status, header lines and body; the target
// sees the X-Forwarded lines.
TEST_P(ServerHTTP2, ForwardsARequestToAnotherServer) {
  TH2Server target(GetParam());
  std::mutex lock;
  String seen;
  target.S->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    {
      std::lock_guard guard(lock);
      seen = q->RawHeaders().GetValue("X-Forwarded-For") + " " + q->RawHeaders().GetValue("X-Forwarded-Host");
    }
    r->SetResponseNo(201);
    r->SetContentType("text/plain");
    r->CustomHeaders().AddValue("X-Target", "yes");
    r->ContentText = "target " + q->Command + " " + q->Document + "?" + q->QueryParams;
  };
  const String url = "http://127.0.0.1:" + std::to_string(target.Start());
  TH2Server proxy(GetParam());
  proxy.S->OnBeforeForwardHTTP = [&](TnyxWSConnection*, TIdHTTPRequestInfo*, TnyxWSServerForwardHTTP* f) {
    f->URL = url;
    f->Enabled = true;
  };
  TH2Client client(proxy.Start());
  ASSERT_TRUE(client.Preface().Settings().Send());
  ASSERT_TRUE(client.Until(IsSettingsAck));
  ASSERT_TRUE(client.Request(1, "GET", "/doc?a=1").Send());
  const auto headers = client.Until([](const TWireFrame& f) { return f.Type == h2ftHEADERS; });
  ASSERT_TRUE(headers);
  EXPECT_EQ(client.Field(":status"), "201");
  EXPECT_EQ(client.Field("x-target"), "yes");
  const auto data = client.Until([](const TWireFrame& f) { return f.Type == h2ftDATA; });
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->Payload.begin(), data->Payload.end()), "target GET /doc?a=1");
  std::lock_guard guard(lock);
  EXPECT_EQ(seen, "127.0.0.1 localhost");
}

// Each row: what the client sends after the preface, and the GOAWAY that
// must end the session (its code and last stream id), with the close.
TEST_P(ServerHTTP2, ConnectionErrorsAndFloodsEndWithGoAway) {
  // Where the count runs out (or the first-frame check fires) decides the
  // last stream: not checked.
  constexpr uint32_t kAny = UINT32_MAX;
  struct TCase {
    const char* Name;
    std::function<void(TH2Client&)> Send;
    Th2ErrorCodes Code;
    uint32_t LastStream;
  };
  const TCase cases[] = {
      {"a PING before SETTINGS", [](TH2Client& c) { c.Ping("12345678"); }, h2erPROTOCOL_ERROR, 0},
      {"HEADERS before SETTINGS", [](TH2Client& c) { c.Request(1, "GET", "/"); }, h2erPROTOCOL_ERROR, kAny},
      // Two streams kept open (bodies to come), the limit being two: the
      // streams beyond it are refused until the reset budget is spent.
      {"streams beyond the concurrent-stream limit without end",
       [](TH2Client& c) {
         c.Settings();
         for (uint32_t id = 1; id < 400; id += 2) c.Request(id, "POST", "/", false);
       },
       h2erENHANCE_YOUR_CALM, kAny},
      {"rapid reset",
       [](TH2Client& c) {
         c.Settings();
         for (uint32_t id = 1; id < 400; id += 2) c.Request(id, "POST", "/", false).Reset(id, h2erCANCEL);
       },
       h2erENHANCE_YOUR_CALM, kAny},
      {"a WINDOW_UPDATE lifting the connection window past 2^31-1",
       [](TH2Client& c) { c.Settings().WindowUpdate(0, 0x7FFFFFFF); }, h2erFLOW_CONTROL_ERROR, 0},
      {"empty DATA frames",
       [](TH2Client& c) {
         c.Settings().Request(1, "POST", "/", false);
         for (int i = 0; i < 200; ++i) c.Data(1, "", false);
       },
       h2erENHANCE_YOUR_CALM, 1},
  };
  TH2Server server(GetParam());
  server.S->HTTP2Options()->Settings()->MaxConcurrentStreams = 2;
  const uint16_t port = server.Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TH2Client client(port);
    client.Preface();
    c.Send(client);
    client.Send();
    const auto goAway = client.GoAway();
    ASSERT_TRUE(goAway) << (client.ResetByPeer ? "reset by the server" : "closed without GOAWAY");
    ASSERT_GE(goAway->Payload.size(), 8u);
    EXPECT_EQ(goAway->Word(4), uint32_t(c.Code));
    if (c.LastStream != kAny) {
      EXPECT_EQ(goAway->Word(0), c.LastStream);
    }
    EXPECT_FALSE(client.Next());
    EXPECT_TRUE(client.Closed);
  }
}

// A stream beyond the concurrent-stream limit is refused on its own (RFC
// 9113 section 5.1.2; REFUSED_STREAM lets the client retry it): its late
// body is ignored and the open streams and the connection go on.
TEST_P(ServerHTTP2, AStreamBeyondTheLimitIsRefusedAndTheOthersGoOn) {
  TH2Server server(GetParam());
  server.S->HTTP2Options()->Settings()->MaxConcurrentStreams = 2;
  TH2Client client(server.Start());
  const auto answer = [](const TWireFrame& f) {
    return f.Type == h2ftHEADERS || f.Type == h2ftGOAWAY || f.Type == h2ftRST_STREAM;
  };
  client.Preface().Settings().Request(1, "POST", "/a", false).Request(3, "POST", "/b", false);
  client.Request(5, "POST", "/c", false);
  ASSERT_TRUE(client.Send());
  const auto reset = client.Until(answer);
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->Type, h2ftRST_STREAM);
  EXPECT_EQ(reset->Stream, 5u);
  EXPECT_EQ(reset->Word(0), uint32_t(h2erREFUSED_STREAM));
  client.Data(5, "late", true).Data(1, "x", true).Data(3, "y", true);
  ASSERT_TRUE(client.Send());
  for (uint32_t id : {1u, 3u}) {
    const auto headers = client.Until(answer);
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->Type, h2ftHEADERS) << "stream " << id;
    EXPECT_EQ(headers->Stream, id);
  }
  // The refused request, retried on a new stream, is served.
  client.Request(7, "GET", "/c");
  ASSERT_TRUE(client.Send());
  const auto retried = client.Until(answer);
  ASSERT_TRUE(retried);
  ASSERT_EQ(retried->Type, h2ftHEADERS);
  EXPECT_EQ(retried->Stream, 7u);
}

// The concurrent-stream limit counts streams open now: finished ones make
// room for new ones.
TEST_P(ServerHTTP2, FinishedStreamsMakeRoomUnderTheConcurrentStreamLimit) {
  TH2Server server(GetParam());
  server.S->HTTP2Options()->Settings()->MaxConcurrentStreams = 2;
  TH2Client client(server.Start());
  client.Preface().Settings().Request(1, "POST", "/a", false).Request(3, "POST", "/b", false);
  ASSERT_TRUE(client.Send());
  ASSERT_TRUE(client.Until(IsSettingsAck));
  for (uint32_t id = 5; id < 25; id += 2) {
    // The oldest open stream ends; a new one opens in its place.
    client.Data(id - 4, "x", true).Request(id, "POST", "/c", false);
    ASSERT_TRUE(client.Send());
    const auto answer = client.Until([](const TWireFrame& f) {
      return f.Type == h2ftHEADERS || f.Type == h2ftGOAWAY || f.Type == h2ftRST_STREAM;
    });
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->Type, h2ftHEADERS) << "stream " << id;
    EXPECT_EQ(answer->Stream, id - 4);
  }
}

// A flood the server stops reading at its limit, more than one read takes:
// the peer reads the GOAWAY and the end of our side, and is not reset, as
// what it sent is read away before the close. A
// socket closed with input unread is reset, and a peer's stack may drop
// the GOAWAY it has not read yet with it.
TEST_P(ServerHTTP2, APeerStillFloodingReadsTheGoAwayAndIsNotReset) {
  TnyxScopedTicksSource clock(TestTicks);
  TH2Server server(GetParam());
  TH2Client client(server.Start());
  client.Preface().Settings().Request(1, "POST", "/", false);
  for (int i = 0; i < 20000; ++i) client.Data(1, "", false);
  const TIdBytes flood = client.Take();
  std::thread sender([&] { engtest::SendAll(client.Fd(), std::string(flood.begin(), flood.end())); });
  // All of it sent (or refused) before the first read.
  sender.join();
  const auto goAway = client.GoAway();
  ASSERT_TRUE(goAway) << (client.ResetByPeer ? "reset by the server" : "closed without GOAWAY");
  EXPECT_EQ(goAway->Word(4), uint32_t(h2erENHANCE_YOUR_CALM));
  EXPECT_FALSE(client.Next());
  EXPECT_TRUE(client.Closed);
  // The engine does not wait for the peer either: its passes read the rest
  // away until the drain is over, which the moved clock ends; then the
  // socket closes. A reset after the end of the server's side is left as
  // the socket's pending error (EPIPE on Linux) once the peer has read that end.
  EXPECT_TRUE(nyx::testing::Eventually(
      [&] {
        if (server.S->Count() == 0) return true;
        gTicks += 100;
        return false;
      },
      nyx::testing::kFailAfterMs, false))
      << "the drain never ended";
  int error = 0;
  socklen_t length = sizeof error;
  ASSERT_EQ(::getsockopt(client.Fd(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
  EXPECT_EQ(error, 0) << "the server reset the connection: " << std::strerror(error);
}

// A peer that opens no window for what it asked is let go once its DATA
// made no progress for HTTP2StallTimeOut by the server's clock, not before.
TEST_P(ServerHTTP2, AStalledWindowEndsTheSessionAfterItsTimeOut) {
  TnyxScopedTicksSource clock(TestTicks);
  TH2Server server(GetParam());
  server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
    r->ContentText = String(100000, 'x');
  };
  TH2Client client(server.Start());
  ASSERT_TRUE(client.Preface().Settings(0).Request(1, "GET", "/").Send());
  ASSERT_TRUE(client.Until([](const TWireFrame& f) { return f.Type == h2ftHEADERS; }));
  // The passes between reads watch the queue; the clock moves a second at
  // a time until the session ends.
  const uint64_t start = gTicks.load();
  std::optional<TWireFrame> goAway;
  for (int i = 0; i < 1000 && !goAway && !client.Closed; ++i) {
    gTicks += 1000;
    goAway = client.Until([](const TWireFrame& f) { return f.Type == h2ftGOAWAY; }, 20);
  }
  ASSERT_TRUE(goAway);
  EXPECT_EQ(goAway->Word(4), uint32_t(h2erENHANCE_YOUR_CALM));
  EXPECT_GE(gTicks.load() - start, 30000u) << "ended before its time-out";
}

// A server stopped with sessions open ends each gracefully: GOAWAY
// NO_ERROR naming the last stream it took (a request still open on it
// included), then the close.
TEST_P(ServerHTTP2, DeactivationSendsGoAwayBeforeTheClose) {
  TH2Server server(GetParam());
  TH2Client client(server.Start());
  client.Preface().Settings().Request(1, "GET", "/a").Request(3, "POST", "/b", false);
  ASSERT_TRUE(client.Send());
  ASSERT_TRUE(client.Until([](const TWireFrame& f) { return f.Type == h2ftDATA && f.Stream == 1; }));
  server.S->SetActive(false);
  const auto goAway = client.GoAway();
  ASSERT_TRUE(goAway) << (client.ResetByPeer ? "reset by the server" : "closed without GOAWAY");
  ASSERT_GE(goAway->Payload.size(), 8u);
  EXPECT_EQ(goAway->Word(0), 3u);
  EXPECT_EQ(goAway->Word(4), uint32_t(h2erNO_ERROR));
  EXPECT_FALSE(client.Next());
  EXPECT_TRUE(client.Closed);
}

// A WINDOW_UPDATE that lifts a stream's window past 2^31-1 resets that
// stream alone (RFC 9113 section 6.9.1); the connection goes on.
TEST_P(ServerHTTP2, AStreamWindowPastTheLimitResetsThatStream) {
  TH2Server server(GetParam());
  TH2Client client(server.Start());
  ASSERT_TRUE(client.Preface().Settings().Request(1, "POST", "/", false).WindowUpdate(1, 0x7FFFFFFF).Send());
  const auto rst = client.Until([](const TWireFrame& f) { return f.Type == h2ftRST_STREAM || f.Type == h2ftGOAWAY; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->Type, h2ftRST_STREAM);
  EXPECT_EQ(rst->Stream, 1u);
  EXPECT_EQ(rst->Word(0), uint32_t(h2erFLOW_CONTROL_ERROR));
  ASSERT_TRUE(client.Request(3, "GET", "/next").Send());
  const auto data = client.Until([](const TWireFrame& f) { return f.Type == h2ftDATA && f.Stream == 3; });
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->Payload.begin(), data->Payload.end()), "GET /next");
}

int64_t RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

struct TTempRoot {
  TTempRoot() {
    char dir[] = "/tmp/nyx_h2_rootXXXXXX";
    Path = ::mkdtemp(dir);
  }
  ~TTempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  void Write(const std::string& aName, size_t aSize) {
    std::ofstream(Path + "/" + aName, std::ios::binary) << std::string(aSize, 'b');
  }
  std::string Path;
};

// The client's side of a download: every DATA frame credited back on the
// stream and the connection; the octets of aStream until its end.
size_t Download(TH2Client& aClient, uint32_t aStream) {
  size_t got = 0;
  while (auto f = aClient.Next()) {
    if (f->Type == h2ftRST_STREAM && f->Stream == aStream) return got;
    if (f->Type != h2ftDATA || f->Stream != aStream) continue;
    got += f->Payload.size();
    if (f->Flags & h2flEND_STREAM) return got;
    if (!f->Payload.empty() &&
        !aClient.WindowUpdate(aStream, uint32_t(f->Payload.size())).WindowUpdate(0, uint32_t(f->Payload.size())).Send())
      return got;
  }
  return got;
}

// Peers that ask for much and read nothing cost the server no memory for
// the bodies they asked for: 30 connections at window 0, each with 99
// streams on a 1 MiB file, and a normal client is served meanwhile.
TEST_P(ServerHTTP2, PeersThatNeverReadCostNoMemoryForTheirBodies) {
  constexpr size_t kFile = size_t(1) << 20;
  TTempRoot root;
  root.Write("big.bin", kFile);
  TH2Server server(GetParam());
  server.S->SetDocumentRoot(root.Path);
  const uint16_t port = server.Start();
  {
    // Threads, buffers and the file's pages are there before the count.
    TH2Client warm(port);
    ASSERT_TRUE(warm.Preface().Settings().Request(1, "GET", "/big.bin").Send());
    ASSERT_EQ(Download(warm, 1), kFile);
  }
  const int64_t before = RssKiB();
  std::vector<std::unique_ptr<TH2Client>> hostile;
  for (int i = 0; i < 30; ++i) {
    auto c = std::make_unique<TH2Client>(port);
    ASSERT_TRUE(c->Connected());
    c->Preface().Settings(0);
    for (uint32_t id = 1; id < 199; id += 2) c->Request(id, "GET", "/big.bin");
    ASSERT_TRUE(c->Send());
    hostile.push_back(std::move(c));
  }
  // Every stream answered with its HEADERS; its body waits for a window.
  for (auto& c : hostile) {
    int answered = 0;
    ASSERT_TRUE(c->Until([&](const TWireFrame& f) { return f.Type == h2ftHEADERS && ++answered == 99; }));
  }
  TH2Client normal(port);
  ASSERT_TRUE(normal.Preface().Settings().Request(1, "GET", "/big.bin").Send());
  EXPECT_EQ(Download(normal, 1), kFile);
  const int64_t grown = RssKiB() - before;
  // The bodies asked for would be 30 x 99 MiB. Under a sanitizer each of the
  // 30 connection threads of thread mode brings ~2 MiB of its own state.
#if NYX_SANITIZED
  constexpr int64_t kBoundKiB = 256 * 1024;
#else
  constexpr int64_t kBoundKiB = 64 * 1024;
#endif
  EXPECT_LT(grown, kBoundKiB) << "KiB the server grew by";
}

// A stream's answer as the client reads it, its windows credited as DATA
// comes: the HEADERS' status and length, the body, and how it ended.
struct TStreamAnswer {
  String Status, Length, Body;
  bool Ended = false;
  int64_t Reset = -1;  // the RST_STREAM code, when reset
  bool GoAway = false;
};

TStreamAnswer ReadAnswer(TH2Client& aClient, uint32_t aStream) {
  TStreamAnswer a;
  while (auto f = aClient.Next(10000)) {
    if (f->Type == h2ftGOAWAY) {
      a.GoAway = true;
      return a;
    }
    if (f->Stream != aStream) continue;
    if (f->Type == h2ftRST_STREAM) {
      a.Reset = f->Word(0);
      return a;
    }
    if (f->Type == h2ftHEADERS) {
      a.Status = aClient.Field(":status");
      a.Length = aClient.Field("content-length");
    } else if (f->Type == h2ftDATA) {
      a.Body.append(f->Payload.begin(), f->Payload.end());
      if (!f->Payload.empty() && !(f->Flags & h2flEND_STREAM)) {
        const uint32_t n = uint32_t(f->Payload.size());
        if (!aClient.WindowUpdate(aStream, n).WindowUpdate(0, n).Send()) return a;
      }
    } else {
      continue;
    }
    if (f->Flags & h2flEND_STREAM) {
      a.Ended = true;
      return a;
    }
  }
  return a;
}

// The ways a handler writes its own answer, by the request's document.
void WriteOwnAnswer(TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
  const String& doc = q->Document;
  r->SetContentType("text/plain");
  if (doc == "/text") {
    r->ContentText = "written by the handler";
    r->WriteContent();
  } else if (doc == "/head-then-text") {
    r->ContentText = "head first";
    r->WriteHeader();
    r->WriteContent();
  } else if (doc == "/stream" || doc == "/head-then-stream") {
    // Larger than a window: it goes as the client credits it.
    String body;
    for (int i = 0; i < 200000; ++i) body.push_back(char('a' + i % 26));
    r->SetContentStream(new TStringStream(body));
    if (doc == "/head-then-stream") r->WriteHeader();
    r->WriteContent();
  } else if (doc == "/pieces") {
    r->SetContentLength(10);
    r->WriteHeader();
    r->ContentText = "01234";
    r->WriteContent();
    r->ContentText = "56789";
    r->WriteContent();
  } else if (doc == "/head-only") {
    // The text the record still holds goes after the handler, as over HTTP/1.1.
    r->ContentText = "left in the record";
    r->WriteHeader();
  } else if (doc == "/fails-after-head") {
    r->SetContentLength(100);
    r->WriteHeader();
    throw Exception("failed after the head");
  } else {
    r->ContentText = q->Command + " " + doc;
  }
}

// A handler that writes its answer itself (WriteContent, WriteHeader then
// WriteContent, a content stream, a body in pieces) is answered on its
// stream as the same handler is over HTTP/1.1; every answer leaves the
// session going: the next stream is served. One that fails after its head
// resets its stream alone.
TEST_P(ServerHTTP2, HandlersThatWriteTheirOwnAnswerAnswerOnTheirStream) {
  TH2Server server(GetParam());
  server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) { WriteOwnAnswer(q, r); };
  String alphabet;
  for (int i = 0; i < 200000; ++i) alphabet.push_back(char('a' + i % 26));
  struct TCase {
    const char* Path;
    const char* Method;
    String Body;
    int64_t Reset = -1;
  };
  const TCase cases[] = {
      {"/text", "GET", "written by the handler"},
      {"/head-then-text", "GET", "head first"},
      {"/stream", "GET", alphabet},
      {"/head-then-stream", "GET", alphabet},
      {"/pieces", "GET", "0123456789"},
      {"/head-only", "GET", "left in the record"},
      {"/text", "HEAD", ""},
      {"/fails-after-head", "GET", "", h2erINTERNAL_ERROR},
  };
  const uint16_t port = server.Start();
  TH2Client client(port);
  ASSERT_TRUE(client.Preface().Settings().Send());
  uint32_t id = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(String(c.Method) + " " + c.Path);
    ASSERT_TRUE(client.Request(id, c.Method, c.Path).Send());
    const TStreamAnswer a = ReadAnswer(client, id);
    ASSERT_FALSE(a.GoAway);
    EXPECT_EQ(a.Reset, c.Reset);
    if (c.Reset < 0) {
      EXPECT_TRUE(a.Ended);
      EXPECT_EQ(a.Status, "200");
      EXPECT_EQ(a.Body, c.Body);
      if (String(c.Method) == "GET") {
        EXPECT_EQ(a.Length, std::to_string(c.Body.size()));
      }
    }
    // The session goes on.
    ASSERT_TRUE(client.Request(id + 2, "GET", "/after").Send());
    const TStreamAnswer after = ReadAnswer(client, id + 2);
    EXPECT_EQ(after.Body, "GET /after");
    id += 4;
  }
  // The same handler over HTTP/1.1, as it always was.
  if (std::system("curl --version >/dev/null 2>&1") == 0) {
    for (const TCase& c : cases) {
      if (c.Reset >= 0 || String(c.Method) != "GET") continue;
      SCOPED_TRACE(String("HTTP/1.1 ") + c.Path);
      std::string body;
      if (FILE* p = ::popen(("curl -s --http1.1 http://127.0.0.1:" + std::to_string(port) + c.Path).c_str(), "r")) {
        char buf[65536];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) body.append(buf, n);
        ::pclose(p);
      }
      EXPECT_EQ(body, c.Body);
    }
  }
}

// Malformed requests (RFC 9113 sections 8.1.1, 8.2, 8.3) reset their own
// stream with PROTOCOL_ERROR; the session and its next stream go on.
TEST_P(ServerHTTP2, AMalformedRequestResetsOnlyItsStream) {
  TH2Server server(GetParam());
  TH2Client client(server.Start());
  ASSERT_TRUE(client.Preface().Settings().Send());
  const TnyxHTTP2_HeaderFields none;
  struct TCase {
    const char* Name;
    String Method, Path;
    TnyxHTTP2_HeaderFields More;
  };
  const TCase cases[] = {
      {"CONNECT with :path", "CONNECT", "/x", none},
      {"connection", "GET", "/", {{"connection", "keep-alive", false}}},
      {"transfer-encoding", "POST", "/", {{"transfer-encoding", "chunked", false}}},
      {"an upper-case name", "GET", "/", {{"X-Upper", "1", false}}},
      {"a duplicated pseudo-header", "GET", "/", {{":path", "/again", false}}},
      {"a pseudo-header after the fields", "GET", "/", {{"x-a", "1", false}, {":protocol", "websocket", false}}},
      {"a line break in a value", "GET", "/", {{"x-a", "1\r\nx-b: 2", false}}},
      {"an empty :path", "GET", "", none},
  };
  uint32_t id = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(client.Request(id, c.Method, c.Path, true, c.More).Request(id + 2, "GET", "/next").Send());
    const TStreamAnswer bad = ReadAnswer(client, id);
    ASSERT_FALSE(bad.GoAway);
    EXPECT_EQ(bad.Reset, int64_t(h2erPROTOCOL_ERROR));
    const TStreamAnswer next = ReadAnswer(client, id + 2);
    ASSERT_FALSE(next.GoAway);
    EXPECT_EQ(next.Body, "GET /next");
    id += 4;
  }
  // A request without :method, coded by hand (the client adds one).
  TIdBytes block;
  TnyxHTTP2_HPACK encoder;
  encoder.Encode({{":scheme", "http", false}, {":authority", "localhost", false}, {":path", "/", false}}, block);
  ASSERT_TRUE(client.Raw(h2ftHEADERS, h2flEND_HEADERS | h2flEND_STREAM, id, block).Send());
  const TStreamAnswer missing = ReadAnswer(client, id);
  ASSERT_FALSE(missing.GoAway);
  EXPECT_EQ(missing.Reset, int64_t(h2erPROTOCOL_ERROR));
}

// Requests stay inside the document root, however their path is spelt:
// encoded dots are decoded before the check, links out of the root refused.
TEST_P(ServerHTTP2, TheDocumentRootKeepsRequestsInside) {
  TTempRoot root;
  root.Write("a.txt", 1);
  std::filesystem::create_directory(root.Path + "/sub");
  const std::string secret = root.Path + ".secret";
  std::ofstream(secret) << "secret";
  std::filesystem::create_symlink(secret, root.Path + "/out");
  const auto removeSecret = OnScopeExit([&] { std::filesystem::remove(secret); });
  const std::string up = "/%2e%2e/" + std::filesystem::path(secret).filename().string();
  TH2Server server(GetParam());
  server.S->SetDocumentRoot(root.Path);
  server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
    r->SetResponseNo(404);
    r->ContentText = "none";
  };
  TH2Client client(server.Start());
  ASSERT_TRUE(client.Preface().Settings().Send());
  const struct {
    std::string Path;
    std::string Status;
  } cases[] = {
      {"/a.txt", "200"}, {up, "404"}, {"/sub/%2E%2E/%2e%2e" + up.substr(7), "404"}, {"/out", "404"},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    ASSERT_TRUE(client.Request(id, "GET", c.Path).Send());
    std::string body;
    bool ended = false;
    while (!ended) {
      const auto f = client.Until([&](const TWireFrame& x) {
        return (x.Type == h2ftHEADERS || x.Type == h2ftDATA) && x.Stream == id;
      });
      ASSERT_TRUE(f);
      if (f->Type == h2ftHEADERS) {
        EXPECT_EQ(client.Field(":status"), c.Status);
      }
      if (f->Type == h2ftDATA) body.append(f->Payload.begin(), f->Payload.end());
      ended = f->Flags & h2flEND_STREAM;
    }
    EXPECT_EQ(body.find("secret"), std::string::npos);
    id += 2;
  }
}

// The connection a handler runs for.
struct TConnectionOf : TnyxWSHTTPServer {
  static TnyxWSConnectionServer* Of(TIdContext* aContext) { return ContextConnection(aContext); }
};

// Past the bound for all connections together, a further response held in
// memory is refused (REFUSED_STREAM) and the event says so; what was
// queued before still goes once the peer reads.
TEST_P(ServerHTTP2, OutputHeldForAllPeersIsBounded) {
  const size_t saved = TnyxWSConnection_Base_HTTP2::HTTP2MaxHeldBytesTotal.exchange(size_t(1) << 20);
  const auto restore = OnScopeExit([&] { TnyxWSConnection_Base_HTTP2::HTTP2MaxHeldBytesTotal = saved; });
  std::atomic<int> refusedEvents{0};
  TH2Server server(GetParam());
  server.S->OnCommandGet = [&](TIdContext* aContext, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
    if (auto* c = dynamic_cast<TnyxWSConnection_Base_HTTP2*>(TConnectionOf::Of(aContext)))
      if (!c->OnHTTP2OutputRefused)
        c->OnHTTP2OutputRefused = [&](TnyxWSConnection_Base_HTTP2*, uint32_t, size_t) { ++refusedEvents; };
    r->SetContentType("text/plain");
    r->ContentText = String(size_t(400) << 10, 'm');
  };
  const uint16_t port = server.Start();
  TH2Client first(port), second(port);
  ASSERT_TRUE(first.Preface().Settings(0).Request(1, "GET", "/a").Request(3, "GET", "/b").Send());
  for (int answered = 0; answered < 2;)
    ASSERT_TRUE(first.Until([&](const TWireFrame& f) { return f.Type == h2ftHEADERS && ++answered; }));
  // 800 KiB held; 400 more pass the bound of 1 MiB.
  ASSERT_TRUE(second.Preface().Settings(0).Request(1, "GET", "/c").Send());
  const auto rst = second.Until([](const TWireFrame& f) { return f.Type == h2ftRST_STREAM; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->Word(0), uint32_t(h2erREFUSED_STREAM));
  EXPECT_EQ(refusedEvents.load(), 1);
  // The first peer opens its windows: its answers go whole.
  const uint32_t all = 0x7FFFFFFF - 65535;
  ASSERT_TRUE(first.WindowUpdate(0, all).Send());
  ASSERT_TRUE(first.Raw(h2ftSETTINGS, 0, 0, {0, 4, 0, 0x10, 0, 0}).Send());
  size_t got = 0;
  for (int ended = 0; ended < 2;) {
    const auto f = first.Until([](const TWireFrame& x) { return x.Type == h2ftDATA; });
    ASSERT_TRUE(f);
    got += f->Payload.size();
    if (f->Flags & h2flEND_STREAM) ++ended;
  }
  EXPECT_EQ(got, size_t(800) << 10);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerHTTP2, ::testing::Values(iohDefault, iohIOCP),
                         [](const auto& aInfo) { return aInfo.param == iohDefault ? "Threads" : "Engine"; });

}  // namespace
