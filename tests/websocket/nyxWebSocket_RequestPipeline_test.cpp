// One table of requests sent with curl over HTTP/1.1, h2c and h2 over TLS,
// to a server on threads and on the event engine: each request must get the
// same status and raise the same events whichever way it came. Handlers
// that return or throw (any type), credentials, uploads (nothing stored
// after a refusal), the body limit, a bad content-length, files answered
// from the document root, by SmartServeFile and as a ContentStream, and
// requests forwarded to a real peer (nginx echoing each request) whose
// answer must come back whole.
//
// A row names the server profile it needs; a profile is a setup of the
// server. Then the head's verdict alone, on a pipeline whose host is a
// stand-in for the server: who is asked for credentials, and how a refusal
// reads, for each kind of request and forward.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/Eventually.h"
#include "../toolkit/TLSPeerSupport.h"
#include "../toolkit/TlsTestCerts.h"
#include "platform/Owned.h"
#include "websocket/nyxWebSocket_RequestPipeline.h"
#include "websocket/nyxWebSocket_Server.h"
#include "ws_http2_server.h"

using namespace nyx;

namespace {

enum TTransport { tHTTP11, tH2C, tH2TLS };

struct TVariant {
  TTransport Transport;
  TwsIOHandler Engine;
};

std::string VariantName(const ::testing::TestParamInfo<TVariant>& aInfo) {
  static const char* names[] = {"HTTP11", "H2C", "H2TLS"};
  return std::string(names[aInfo.param.Transport]) + (aInfo.param.Engine == iohDefault ? "_Threads" : "_Engine");
}

std::string ReadFile(const std::filesystem::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary folder, removed with its content.
struct TFolder {
  TFolder() {
    char name[] = "/tmp/nyx_pipeline_XXXXXX";
    Path = ::mkdtemp(name);
  }
  ~TFolder() { std::filesystem::remove_all(Path); }
  std::set<std::string> Files() const {
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(Path)) files.insert(e.path().filename().string());
    return files;
  }
  std::filesystem::path Path;
};

// The events a request raised, in order.
struct TEvents {
  std::mutex Lock;
  std::string Text;
  void Add(const std::string& aEvent) {
    std::lock_guard g(Lock);
    Text += (Text.empty() ? "" : ";") + aEvent;
  }
  std::string Take() {
    std::lock_guard g(Lock);
    std::string t;
    t.swap(Text);
    return t;
  }
};

// nginx on loopback answering every request with one line, its method,
// target, protocol and content type, and then its body as it came: the
// real peer requests are forwarded to. One process for the whole program;
// it dies with the program, a crashed one too.
class TEchoPeer {
 public:
  TEchoPeer() {
    // The port is picked here and may be taken meanwhile: then another.
    for (int attempt = 0; attempt < 5 && !FPort; ++attempt) Start(FreePort());
  }
  String URL() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  uint16_t Port() const { return FPort; }
  // The targets nginx answered, one a line (written before each answer).
  std::string Served() { return ReadFile(FDir.File("access.log")); }

 private:
  static uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }
  void Start(uint16_t aPort) {
    const std::string prefix = FDir.Path();
    FDir.Write("nginx.conf", "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n" +
                                 std::string(::getuid() == 0 ? "user root;\n" : "") +
                                 "daemon off;\nmaster_process off;\npid " + prefix +
                                 "/nginx.pid;\nerror_log stderr notice;\nevents { worker_connections 64; }\n"
                                 "http {\n  log_format target '$request_method $request_uri';\n  access_log " +
                                 prefix + "/access.log target;\n  client_body_temp_path " + prefix +
                                 "/body;\n  server {\n    listen 127.0.0.1:" + std::to_string(aPort) +
                                 ";\n    location / {\n      echo_read_request_body;\n"
                                 "      echo \"$request_method $request_uri $server_protocol [$content_type]\";\n"
                                 "      echo_request_body;\n    }\n  }\n}\n");
    FProcess.reset();
    FProcess = std::make_unique<test::TPeerProcess>(std::vector<std::string>{
        "/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/sbin/nginx", "-p", prefix, "-e", "stderr", "-c",
        FDir.File("nginx.conf")});
    // Its resource limits are logged once the listening socket is open.
    std::string seen;
    if (FProcess->WaitFor("(getrlimit|emerg)", &seen) && seen == "getrlimit") FPort = aPort;
  }

  test::TTempFolder FDir;
  std::unique_ptr<test::TPeerProcess> FProcess;
  uint16_t FPort = 0;
};

// Started on first use, from the test's own thread (the peer's death signal
// follows the thread that started it).
TEchoPeer& EchoPeer() {
  static TEchoPeer peer;
  return peer;
}

// One server of a profile, for one transport and engine.
class TServer {
 public:
  TServer(const TVariant& aVariant, const std::function<void(TServer&)>& aProfile)
      : S(wstest::NewLoopbackHTTP2Server(aVariant.Engine)) {
    S->SetKeepAlive(true);
    S->SetMaxBodySize(4096);
    if (aVariant.Transport == tH2TLS) {
      S->SSLOptions()->CertFile = test::TlsTestCerts().Path("server.pem");
      S->SSLOptions()->KeyFile = test::TlsTestCerts().Path("server.key");
      S->SetSSL(true);
    }
    std::ofstream(Root.Path / "doc.txt") << "from the root";
    std::ofstream(Files.Path / "served.txt") << "served file";
    S->SetDocumentRoot(Root.Path.string());
    S->HTTPUploadFiles()->StreamType = pstFileStream;
    S->HTTPUploadFiles()->SaveDirectory = Uploads.Path.string() + "/";
    S->OnHTTPUploadAfterSaveFile = [this](TObject*, const String& aName, const String&) {
      Events.Add("stored " + aName);
    };
    S->HTTPServer()->OnCommandError = [this](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*,
                                             const Exception& e) { Events.Add("error " + e.Message()); };
    S->OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      // The handler knows who asked, whichever way the request came.
      Events.Add("get " + q->Document + (q->AuthUsername.empty() ? "" : " by " + q->AuthUsername));
      r->SetContentType("text/plain");
      if (q->Document == "/nyx") throw Exception("nyx failure");
      if (q->Document == "/std") throw std::runtime_error("std failure");
      if (q->Document == "/int") throw 7;
      if (q->Document == "/smart") {
        r->SmartServeFile(c, q, (Files.Path / "served.txt").string());
        return;
      }
      if (q->Document == "/stream") {
        r->SetContentStream(new TStringStream("a content stream"));
        return;
      }
      r->ContentText = "handled " + q->Document;
    };
    aProfile(*this);
    S->SetActive(true);
    Port = S->Bindings()->Items(0)->Port();
  }
  ~TServer() {
    S->SetActive(false);
    S->Free();
  }

  TnyxWSHTTPServer* S;
  TFolder Root, Files, Uploads;
  TEvents Events;
  uint16_t Port = 0;
};

using TProfile = std::function<void(TServer&)>;

constexpr int64_t cForwardMaxBody = 256 * 1024;

const std::map<std::string, TProfile>& Profiles() {
  static const std::map<std::string, TProfile> profiles = {
      {"open", [](TServer&) {}},
      {"basic",
       [](TServer& s) {
         s.S->Authentication()->Enabled = true;
         s.S->Authentication()->Basic()->Enabled = true;
         s.S->Authentication()->AuthUsers()->Add("user=secret");
       }},
      // Authentication as "basic"; /fw/... goes to the echo peer and
      // /self/... to this server itself. Bodies both ways up to 256 kB.
      {"forward",
       [](TServer& s) {
         Profiles().at("basic")(s);
         s.S->SetMaxBodySize(cForwardMaxBody);
         TnyxWSHTTPServer* server = s.S;
         const String peer = EchoPeer().URL();
         s.S->OnBeforeForwardHTTP = [server, peer](TnyxWSConnection*, TIdHTTPRequestInfo* q,
                                                   TnyxWSServerForwardHTTP* f) {
           if (q->Document.starts_with("/fw/")) f->URL = peer;
           if (q->Document.starts_with("/self/"))
             f->URL = "http://127.0.0.1:" + std::to_string(server->Bindings()->Items(0)->Port());
           f->Enabled = !f->URL.empty();
         };
         s.S->OnAfterForwardHTTP = [&s](TnyxWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r,
                                        const Exception* e) {
           s.Events.Add((e ? "forward failed " : "forwarded ") + std::to_string(r->GetResponseNo()));
         };
       }},
  };
  return profiles;
}

struct TRow {
  const char* Name;
  const char* Profile;
  // curl's arguments after the transport's own; "%URL%" is the server.
  std::string Args;
  int Status;
  // Part of the body; empty: not checked.
  std::string Body;
  std::string Events;
  std::set<std::string> Uploads;
  // The body is all of Body.
  bool WholeBody = false;
  // Malformed over HTTP/2 (RFC 9113 8.1.1): its stream is reset before any
  // handler sees it, and nothing else differs.
  bool MalformedOverH2 = false;
};

// 200 kB that no shift of a frame's size repeats, as the echo peer sends
// it back after its line.
const std::string& LargeBody() {
  static const std::string body = [] {
    std::string b;
    uint32_t x = 1;
    while (b.size() < 200000) {
      x = x * 1103515245u + 12345u;
      b += char('a' + (x >> 16) % 26);
    }
    return b;
  }();
  return body;
}

const std::string cMultipart = "-F 'f=@%FILE%;filename=one.txt'";

const TRow cRows[] = {
    {"a handler that returns", "open", "%URL%/ok", 200, "handled /ok", "get /ok", {}},
    {"a handler that throws nyx::Exception", "open", "%URL%/nyx", 500, "nyx failure",
     "get /nyx;error nyx failure", {}},
    {"a handler that throws std::runtime_error", "open", "%URL%/std", 500, "std failure",
     "get /std;error std failure", {}},
    {"a handler that throws an int", "open", "%URL%/int", 500, "Internal Server Error",
     "get /int;error Internal Server Error", {}},
    {"no credentials", "basic", "%URL%/ok", 401, "<B>401 ", "", {}},
    {"wrong credentials", "basic", "-u user:wrong %URL%/ok", 401, "", "", {}},
    {"right credentials", "basic", "-u user:secret %URL%/ok", 200, "handled /ok", "get /ok by user", {}},
    {"an unknown authorization scheme", "open", "-H 'Authorization: Weird abc' %URL%/ok", 401,
     "Unsupported authorization scheme.", "", {}},
    {"an upload without credentials", "basic", cMultipart + " %URL%/up", 401, "", "", {}},
    {"an upload with credentials", "basic", "-u user:secret " + cMultipart + " %URL%/up", 200, "handled /up",
     "stored one.txt;get /up by user", {"one.txt"}},
    {"an upload with a refused name", "open", "-F 'f=@%FILE%;filename=..' %URL%/up", 400,
     "file name is refused", "", {}},
    {"an upload named \".\"", "open", "-F 'f=@%FILE%;filename=.' %URL%/up", 400, "file name is refused", "", {}},
    {"an upload with a 300-byte name", "open", "-F 'f=@%FILE%;filename=" + std::string(300, 'n') + "' %URL%/up", 400,
     "file name is refused", "", {}},
    {"a body over MaxBodySize", "open", "--data-binary @%BIG% %URL%/big", 413, "<B>413 ", "", {}},
    {"a bad content-length", "open", "-H 'Content-Length: 5abc' --data-binary 12345 %URL%/bad", 400, "<B>400 ", "", {},
     false, true},
    {"a file of the document root", "open", "%URL%/doc.txt", 200, "from the root", "", {}},
    {"a file by SmartServeFile", "open", "%URL%/smart", 200, "served file", "get /smart", {}},
    {"a ContentStream", "open", "%URL%/stream", 200, "a content stream", "get /stream", {}},
    // A forward of an origin-form target is a request to this server: its
    // credentials are the server's.
    {"a PATCH forwarded", "forward",
     "-u user:secret -X PATCH -H 'Content-Type: application/json' --data-binary '{\"n\": 1, \"s\": \"a&b\"}' "
     "'%URL%/fw/p?x=1&y'",
     200, "PATCH /fw/p?x=1&y HTTP/1.1 [application/json]\n{\"n\": 1, \"s\": \"a&b\"}", "forwarded 200", {}, true},
    {"a form POST forwarded", "forward", "-u user:secret --data 'a=1&b=two+words&c=%26%3D&e=%C3%A9&a=' %URL%/fw/form",
     200, "POST /fw/form HTTP/1.1 [application/x-www-form-urlencoded]\na=1&b=two+words&c=%26%3D&e=%C3%A9&a=",
     "forwarded 200", {}, true},
    {"a large PATCH forwarded", "forward",
     "-u user:secret -X PATCH -H 'Content-Type: application/octet-stream' --data-binary @%LARGE% %URL%/fw/large",
     200, "PATCH /fw/large HTTP/1.1 [application/octet-stream]\n" + LargeBody(), "forwarded 200", {}, true},
    {"any method token forwarded", "forward", "-u user:secret -X PURGE %URL%/fw/purge", 200,
     "PURGE /fw/purge HTTP/1.1 []\n", "forwarded 200", {}, true},
    {"a multipart POST forwarded", "forward", "-u user:secret " + cMultipart + " %URL%/fw/up", 200,
     "the file's content", "forwarded 200", {}},
    {"a forwarded body over MaxBodySize", "forward", "-u user:secret --data-binary @%HUGE% %URL%/fw/big", 413,
     "<B>413 ", "", {}},
    {"a forward to the server itself", "forward", "-u user:secret --data-binary 12345 %URL%/self/x", 508, "",
     "forward failed 508", {}},
    {"a forward without credentials", "forward", "-X PATCH --data-binary @%LARGE% %URL%/fw/p", 401, "<B>401 ", "",
     {}},
    {"a forward with wrong credentials", "forward", "-u user:wrong -X DELETE %URL%/fw/p", 401, "", "", {}},
    // An absolute-form target: a forward proxy's request, whose credentials
    // come in Proxy-Authorization (the request's Authorization is the
    // target's).
    {"a proxy request with its credentials", "forward",
     "-H 'Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=' --request-target %PEER%/fw/px %URL%/", 200,
     "GET /fw/px HTTP/1.1 []\n", "forwarded 200", {}, true},
    {"a proxy request without credentials", "forward", "--data-binary @%LARGE% --request-target %PEER%/fw/px %URL%/",
     407, "<B>407 ", "", {}},
    {"a proxy request with wrong credentials", "forward",
     "-H 'Proxy-Authorization: Basic dXNlcjp3cm9uZw==' -X DELETE --request-target %PEER%/fw/px %URL%/", 407, "", "",
     {}},
    {"a proxy request with the server's credentials as the target's", "forward",
     "-u user:secret --request-target %PEER%/fw/px %URL%/", 407, "", "", {}},
    {"an upload without credentials, beside a forward", "forward", cMultipart + " %URL%/up", 401, "", "", {}},
    {"an upload with credentials, beside a forward", "forward", "-u user:secret " + cMultipart + " %URL%/up", 200,
     "handled /up", "stored one.txt;get /up by user", {"one.txt"}},
};

class RequestPipeline : public ::testing::TestWithParam<TVariant> {
 protected:
  std::string Curl(const TServer& aServer, const std::string& aArgs, const std::string& aBodyFile) {
    std::string flags, url;
    switch (GetParam().Transport) {
      case tHTTP11:
        flags = "--http1.1";
        url = "http://127.0.0.1:" + std::to_string(aServer.Port);
        break;
      case tH2C:
        flags = "--http2-prior-knowledge";
        url = "http://127.0.0.1:" + std::to_string(aServer.Port);
        break;
      case tH2TLS:
        flags = "--http2 -k";
        url = "https://127.0.0.1:" + std::to_string(aServer.Port);
        break;
    }
    std::string args = aArgs;
    const auto put = [&](const std::string& aKey, const std::string& aValue) {
      for (size_t at; (at = args.find(aKey)) != std::string::npos;) args.replace(at, aKey.size(), aValue);
    };
    put("%URL%", url);
    put("%PEER%", EchoPeer().URL());
    put("%FILE%", (Data.Path / "one.txt").string());
    put("%BIG%", (Data.Path / "big.bin").string());
    put("%LARGE%", (Data.Path / "large.bin").string());
    put("%HUGE%", (Data.Path / "huge.bin").string());
    return test::RunCommand("curl -sS -m 20 " + flags + " -o '" + aBodyFile + "' -w '%{http_code}' " + args +
                            " 2>&1");
  }

  void SetUp() override {
    std::ofstream(Data.Path / "one.txt") << "the file's content";
    std::ofstream(Data.Path / "big.bin") << std::string(8000, 'b');
    std::ofstream(Data.Path / "large.bin") << LargeBody();
    std::ofstream(Data.Path / "huge.bin") << std::string(cForwardMaxBody + 1, 'h');
  }
  TFolder Data;
};

TEST_P(RequestPipeline, EveryTransportAnswersAndReportsAlike) {
  std::map<std::string, std::unique_ptr<TServer>> servers;
  for (const auto& [name, profile] : Profiles()) servers[name] = std::make_unique<TServer>(GetParam(), profile);
  const std::string bodyFile = (Data.Path / "answer").string();
  for (const TRow& row : cRows) {
    SCOPED_TRACE(row.Name);
    TServer& server = *servers.at(row.Profile);
    std::filesystem::remove(bodyFile);
    const size_t served = EchoPeer().Served().size();
    const std::string out = Curl(server, row.Args, bodyFile);
    // curl prints the status last; a transport error (an answer that never
    // came) shows before it.
    ASSERT_GE(out.size(), 3u) << out;
    const bool reset = row.MalformedOverH2 && GetParam().Transport != tHTTP11;
    if (reset) {
      EXPECT_NE(out.find("PROTOCOL_ERROR"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.substr(out.size() - 3), std::to_string(row.Status)) << out;
    }
    if (row.WholeBody) {
      EXPECT_EQ(ReadFile(bodyFile), row.Body);
    } else if (!row.Body.empty() && !reset) {
      EXPECT_NE(ReadFile(bodyFile).find(row.Body), std::string::npos) << ReadFile(bodyFile);
    }
    // Bodies never show the server's folders.
    EXPECT_EQ(ReadFile(bodyFile).find("/tmp/"), std::string::npos) << ReadFile(bodyFile);
    EXPECT_EQ(server.Events.Take(), row.Events);
    // The peer saw the forwarded request once (its log line may follow its
    // answer), and a request refused on its head not at all.
    if (row.Events.starts_with("forwarded ")) {
      EXPECT_TRUE(nyx::testing::Eventually([&] { return EchoPeer().Served().size() > served; }, 10000, false));
    }
    const std::string log = EchoPeer().Served().substr(served);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), row.Events.starts_with("forwarded ") ? 1 : 0) << log;
    EXPECT_EQ(server.Uploads.Files(), row.Uploads);
    for (const auto& f : server.Uploads.Files()) std::filesystem::remove(server.Uploads.Path / f);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RequestPipeline,
                         ::testing::Values(TVariant{tHTTP11, iohDefault}, TVariant{tH2C, iohDefault},
                                           TVariant{tH2TLS, iohDefault}, TVariant{tHTTP11, iohIOCP},
                                           TVariant{tH2C, iohIOCP}, TVariant{tH2TLS, iohIOCP}),
                         VariantName);

// ---- the head's verdict, against a stand-in for the server ----

// Takes "Basic good" as the one right credential of the server's own
// authentication (when it has any), and forwards every request when told to.
class TVerdictHost : public TnyxWSRequestPipeline::THost {
 public:
  TnyxWSConnectionServer* Conn = nullptr;
  bool Forwards = false;
  bool Requires = true;
  bool Unauthenticated = false;
  // What the credential check saw in "Authorization", one entry a check.
  std::vector<std::string> Checked;

  TnyxWSConnectionServer* Connection(TIdContext*) override { return Conn; }
  TnyxWSServerForwardHTTP* ConnectionForward(TIdContext*) override { return nullptr; }
  void Authorize(TIdContext*, TIdHTTPRequestInfo& ARequest) override {
    const String line = ARequest.RawHeaders().GetValue("Authorization");
    if (line.empty()) return;
    if (!line.starts_with("Basic ")) throw Exception("Unsupported authorization scheme.");
    ARequest.AuthExists = true;
    ARequest.AuthUsername = line.substr(6);
  }
  bool AnswerError(TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& AResponse) override {
    AResponse.SetResponseNo(500);
    return true;
  }
  bool FindSession(TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) override { return true; }
  bool RequiresCredentials() override { return Requires; }
  bool ForwardsUnauthenticated() override { return Unauthenticated; }
  bool Credentials(TnyxWSConnectionServer*, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) override {
    Checked.push_back(ARequest.RawHeaders().GetValue("Authorization"));
    if (!Requires || (ARequest.AuthExists && ARequest.AuthUsername == "good")) return true;
    AResponse.SetResponseNo(401);
    AResponse.AuthRealm = "realm";
    return false;
  }
  bool DecideForward(TnyxWSConnectionServer*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                     TnyxWSServerForwardHTTP& aForward) override {
    if (!Forwards) return false;
    aForward.URL = "http://target.example";
    aForward.Enabled = true;
    return true;
  }
  void RunForward(TnyxWSConnectionServer*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                  TnyxWSServerForwardHTTP&) override {}
  bool FinishUpload(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) override { return true; }
  bool AnswerAPI(TnyxWSConnectionServer*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) override { return false; }
  bool AnswerDocument(TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) override { return false; }
  bool AnswerFallBackPost(TnyxWSConnectionServer*, TIdHTTPRequestInfo&, uint32_t, TIdHTTPResponseInfo&) override {
    return false;
  }
  void Handle(TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) override {}
};

struct TVerdictRow {
  const char* Name;
  const char* Target;
  const char* Authorization;  // "" : none
  const char* ProxyAuthorization;
  bool Forwards;
  bool Requires;
  bool Unauthenticated;
  bool Connected;
  // The verdict: admitted, else the status and challenge of the refusal.
  bool Admitted;
  int Status;
  const char* ProxyAuthenticate;
  // What the server's credential check was shown, one entry a check.
  std::vector<std::string> Checked;
};

TEST(RequestPipelineVerdict, ForwardsShowTheServersCredentials) {
  const char* origin = "/doc";
  const char* absolute = "http://internal.example:8080/secret.txt";
  const TVerdictRow rows[] = {
      {"a request without credentials", origin, "", "", false, true, false, true, false, 401, "", {""}},
      {"a request with credentials", origin, "Basic good", "", false, true, false, true, true, 200, "",
       {"Basic good"}},
      {"a reverse-proxy forward without credentials", origin, "", "", true, true, false, true, false, 401, "", {""}},
      {"a reverse-proxy forward with credentials", origin, "Basic good", "", true, true, false, true, true, 200, "",
       {"Basic good"}},
      {"a proxy request without credentials", absolute, "", "", true, true, false, true, false, 407,
       "Basic realm=\"realm\"", {""}},
      {"a proxy request with wrong credentials", absolute, "", "Basic bad", true, true, false, true, false, 407,
       "Basic realm=\"realm\"", {"Basic bad"}},
      {"a proxy request with its credentials", absolute, "Digest for-the-target", "Basic good", true, true, false,
       true, true, 200, "", {"Basic good"}},
      {"a proxy request with the server's credentials as the target's", absolute, "Basic good", "", true, true, false,
       true, false, 407, "Basic realm=\"realm\"", {""}},
      {"a proxy request with a scheme nobody takes", absolute, "", "Weird x", true, true, false, true, false, 407,
       "Basic realm=\"realm\"", {""}},
      {"a proxy request to a server without authentication", absolute, "Weird for-the-target", "", true, false,
       false, true, true, 200, "", {}},
      {"a proxy request, unauthenticated forwarding allowed", absolute, "", "", true, true, true, true, true, 200, "",
       {}},
      {"a reverse-proxy forward, unauthenticated forwarding allowed", origin, "", "", true, true, true, true, true,
       200, "", {}},
      {"a request not forwarded, unauthenticated forwarding allowed", origin, "", "", false, true, true, true, false,
       401, "", {""}},
      {"an absolute-form request not forwarded is the server's", absolute, "Basic good", "", false, true, false, true,
       true, 200, "", {"Basic good"}},
      {"a request without a connection", origin, "", "", false, false, false, false, false, 500, "", {}},
      {"a forward without a connection", absolute, "", "Basic good", true, false, false, false, false, 500, "", {}},
  };
  TnyxWSConnectionServer* connection = new TnyxWSConnectionServer;
  const auto release = OnScopeExit([connection] { connection->Free(); });
  for (const TVerdictRow& row : rows) {
    SCOPED_TRACE(row.Name);
    auto owned = std::make_unique<TVerdictHost>();
    TVerdictHost& host = *owned;
    host.Conn = row.Connected ? connection : nullptr;
    host.Forwards = row.Forwards;
    host.Requires = row.Requires;
    host.Unauthenticated = row.Unauthenticated;
    TnyxWSRequestPipeline pipeline(std::move(owned));
    TIdHTTPRequestInfo request;
    request.URI = row.Target;
    if (*row.Authorization) request.RawHeaders().AddValue("Authorization", row.Authorization);
    if (*row.ProxyAuthorization) request.RawHeaders().AddValue("Proxy-Authorization", row.ProxyAuthorization);
    TIdHTTPResponseInfo response(nullptr, &request, nullptr);
    TnyxWSServerForwardHTTP forward;
    EXPECT_EQ(pipeline.Admit(nullptr, request, response, &forward), row.Admitted);
    EXPECT_EQ(response.GetResponseNo(), row.Admitted ? 200 : row.Status);
    // Only an admitted forward runs.
    EXPECT_EQ(forward.Enabled, row.Admitted && row.Forwards);
    const TIdHeaderList& challenges = std::as_const(response).ProxyAuthenticate();
    EXPECT_EQ(challenges.Count() > 0 ? String(challenges.Strings(0)) : String(), String(row.ProxyAuthenticate));
    // A 407 is the proxy's: no origin challenge goes with it.
    if (row.Status == 407) EXPECT_TRUE(response.AuthRealm.empty());
    EXPECT_EQ(host.Checked, row.Checked);
    // The proxy's credentials are this hop's alone; the client's own
    // Authorization goes on as it came.
    if (row.Connected) {
      EXPECT_EQ(request.RawHeaders().IndexOfName("Proxy-Authorization") >= 0,
                *row.ProxyAuthorization && !(row.Forwards && TnyxWSRequestPipeline::IsAbsoluteForm(request)));
    }
    EXPECT_EQ(request.RawHeaders().GetValue("Authorization"), String(row.Authorization));
  }
}

}  // namespace
