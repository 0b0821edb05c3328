#include "http/nyxIdCustomHTTPServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "framework/nyxIdContext.h"
#include "framework/nyxIdSocketHandle.h"
#include "http/nyxIdCookie.h"
#include "http/nyxIdHTTPServer.h"

using namespace nyx;

namespace {

// What the handler saw of a request.
struct TSeen {
  String Command, Document, URI, QueryParams, UnparsedParams, Params, Body, User, Password, Session;
  bool HadPostStream = false;
  bool Nagle = true;
};

// An HTTP server on 127.0.0.1, on a port the system picks. The handler
// records each request and answers with ReplyText when it is set, else
// with the request's body.
struct THTTPServerFixture : ::testing::Test {
  TIdHTTPServer* Server = new TIdHTTPServer(nullptr);
  std::mutex Lock;
  std::vector<TSeen> Seen;
  std::atomic<int> Connects{0};

  THTTPServerFixture() {
    TIdSocketHandle* b = Server->Bindings()->Add();
    b->SetIP("127.0.0.1");
    b->SetPort(0);
    Server->OnConnect = [this](TIdContext*) { ++Connects; };
    const auto handler = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      TSeen s;
      s.Nagle = c->Binding()->UseNagle();
      s.Command = q->Command;
      s.Document = q->Document;
      s.URI = q->URI;
      s.QueryParams = q->QueryParams;
      s.UnparsedParams = q->UnparsedParams;
      s.Params = q->Params().Text();
      s.User = q->AuthUsername;
      s.Password = q->AuthPassword;
      s.HadPostStream = q->PostStream != nullptr;
      if (q->PostStream) {
        s.Body.resize(size_t(q->PostStream->Size()));
        q->PostStream->SetPosition(0);
        if (!s.Body.empty()) q->PostStream->ReadBuffer(s.Body.data(), int64_t(s.Body.size()));
      }
      if (q->Session) {
        s.Session = q->Session->SessionID();
        q->Session->Lock();
        q->Session->Content().Add("hit");
        r->ContentText = "hits=" + IntToStr(q->Session->Content().Count());
        q->Session->Unlock();
      } else {
        r->ContentText = s.Body.empty() ? String("none") : s.Body;
      }
      r->SetContentType("text/plain");
      std::lock_guard<std::mutex> g(Lock);
      Seen.push_back(s);
    };
    Server->OnCommandGet = handler;
    Server->OnCommandOther = handler;
  }
  ~THTTPServerFixture() override { Server->Free(); }

  void Start() { Server->SetActive(true); }
  uint16_t Port() const { return Server->Bindings()->Items(0)->Port(); }
  size_t SeenCount() {
    std::lock_guard<std::mutex> g(Lock);
    return Seen.size();
  }
  TSeen LastSeen() {
    std::lock_guard<std::mutex> g(Lock);
    return Seen.empty() ? TSeen() : Seen.back();
  }

  // A connected socket whose reads give up after 10 s.
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Sends aRequest on one connection and reads until the server closes it;
  // the 10 s read time-out ends a test whose server never closes.
  std::string Exchange(const std::string& aRequest, bool aShutdownWrite = false) {
    const int fd = Connect();
    for (size_t sent = 0; sent < aRequest.size();) {
      const ssize_t n = ::send(fd, aRequest.data() + sent, aRequest.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    if (aShutdownWrite) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        Closed = n == 0;
        break;
      }
      reply.append(buf, size_t(n));
    }
    ::close(fd);
    return reply;
  }
  bool Closed = false;
};

// Runs a shell command; its output (stderr included) and exit code.
std::string RunCommand(const std::string& aCommand, int& VExit) {
  std::string out;
  FILE* p = ::popen((aCommand + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  VExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string Python(const std::string& aScript, uint16_t aPort, int& VExit) {
  return RunCommand("/usr/bin/python3 -c '" + aScript + "' " + std::to_string(aPort), VExit);
}

// The responses in a byte stream: status code and body, each body cut by
// its Content-Length; the body must be all there.
struct TResponse {
  int Code = 0;
  std::string Head, Body;
};
std::vector<TResponse> Responses(std::string aStream) {
  std::vector<TResponse> out;
  while (!aStream.empty()) {
    const size_t end = aStream.find("\r\n\r\n");
    if (end == std::string::npos) break;
    TResponse r;
    r.Head = aStream.substr(0, end + 2);
    r.Code = std::stoi(r.Head.substr(9, 3));
    std::smatch m;
    size_t length = 0;
    if (std::regex_search(r.Head, m, std::regex("\r\nContent-Length: (\\d+)\r\n", std::regex::icase)))
      length = std::stoul(m[1]);
    r.Body = aStream.substr(end + 4, length);
    EXPECT_EQ(r.Body.size(), length) << "truncated body after " << r.Head;
    aStream.erase(0, end + 4 + length);
    out.push_back(r);
  }
  return out;
}

}  // namespace

TEST_F(THTTPServerFixture, CurlGetWithoutKeepAliveIsAnsweredOnceAndClosed) {
  Start();
  int exit = 0;
  const std::string out =
      RunCommand("curl -sS -v 'http://127.0.0.1:" + std::to_string(Port()) + "/a%20b/c.html?x=1&y=2'", exit);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_NE(out.find("< HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("< Connection: close"), std::string::npos) << out;
  EXPECT_NE(out.find("none"), std::string::npos) << out;
  const TSeen s = LastSeen();
  EXPECT_EQ(s.Command, "GET");
  EXPECT_EQ(s.URI, "/a%20b/c.html");
  EXPECT_EQ(s.Document, "/a b/c.html");
  EXPECT_EQ(s.QueryParams, "x=1&y=2");
  EXPECT_EQ(s.Params, "x=1\r\ny=2\r\n");
}

TEST_F(THTTPServerFixture, PythonHeadPostAndChunkedPostOnOneKeptConnection) {
  Server->KeepAlive = true;
  Start();
  int exit = 0;
  const std::string out = Python(R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("HEAD", "/h")
r = c.getresponse(); print("HEAD", r.status, len(r.read()))
c.request("POST", "/p", body=b"hello body", headers={"Content-Type": "application/octet-stream"})
r = c.getresponse(); print("POST", r.status, r.read().decode())
c.request("POST", "/c", body=iter([b"chunk one ", b"chunk two"]), encode_chunked=True)
r = c.getresponse(); print("CHUNKED", r.status, r.read().decode())
c.request("PUT", "/u", body=b"x")
r = c.getresponse(); print("PUT", r.status, r.read().decode())
)",
                                 Port(), exit);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_NE(out.find("HEAD 200 0"), std::string::npos) << out;
  EXPECT_NE(out.find("POST 200 hello body"), std::string::npos) << out;
  EXPECT_NE(out.find("CHUNKED 200 chunk one chunk two"), std::string::npos) << out;
  EXPECT_NE(out.find("PUT 200 x"), std::string::npos) << out;
  EXPECT_EQ(Connects.load(), 1) << "one connection served every request";
  EXPECT_EQ(LastSeen().Command, "PUT");
  // Head and body are separate writes: with Nagle on, each answer on a kept
  // connection would wait for the client's delayed ACK.
  EXPECT_FALSE(LastSeen().Nagle);
}

TEST_F(THTTPServerFixture, PipelinedRequestsAreAnsweredInOrder) {
  Server->KeepAlive = true;
  Start();
  const std::string reply = Exchange(
      "POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\none"
      "POST /2 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\ntwo\r\n0\r\nT: 1\r\n\r\n"
      "GET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const auto r = Responses(reply);
  ASSERT_EQ(r.size(), 3u) << reply;
  EXPECT_EQ(r[0].Body, "one");
  EXPECT_EQ(r[1].Body, "two");
  EXPECT_EQ(r[2].Body, "none");
  EXPECT_TRUE(Closed);
}

TEST_F(THTTPServerFixture, KeepAliveFollowsVersionAndConnectionHeader) {
  Server->KeepAlive = true;
  Start();
  struct Case {
    const char* Version;
    const char* Connection;
    size_t Answers;
  };
  const Case cases[] = {{"HTTP/1.0", "", 1}, {"HTTP/1.0", "Connection: keep-alive\r\n", 2},
                        {"HTTP/1.1", "", 2}, {"HTTP/1.1", "Connection: close\r\n", 1}};
  for (const Case& c : cases) {
    const std::string one = std::string("GET / ") + c.Version + "\r\nHost: h\r\n" + c.Connection + "\r\n";
    // The second request asks to close, so every case ends by itself.
    const auto r = Responses(Exchange(one + "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.size(), c.Answers) << c.Version << " " << c.Connection;
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].Head.substr(0, 9), "HTTP/1.1 ") << "every status line says HTTP/1.1";
  }
}

TEST_F(THTTPServerFixture, RefusalsSendTheirStatusPageAndClose) {
  Server->KeepAlive = true;
  Server->MaxHeadSize = 1024;
  Server->MaxBodySize = 100;
  Server->OnHeaderExpectations = [](TIdContext*, const String& e, bool& go) { go = e != "nothing"; };
  Start();
  const std::string host = "Host: h\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* Rule;
    std::string Request;
    int Code;
  };
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"chunk size not hexadecimal",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" + smuggled, 400},
      {"negative chunk size", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
       400},
      {"chunk size overflowing",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nhello\r\n", 400},
      {"Content-Length and chunked",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       400},
      {"two different Content-Length values",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc" + smuggled, 400},
      {"another transfer coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nxx", 400},
      {"malformed head", "GET / HTTP/1.1\r\n" + host + "A: 1\r\n folded\r\n\r\n", 400},
      {"head too large", "GET / HTTP/1.1\r\n" + host + "A: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"request line too long", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"Content-Length above the limit", "POST / HTTP/1.1\r\n" + host + "Content-Length: 101\r\n\r\n", 413},
      {"chunks above the limit",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
      {"POST without length but with input", "POST / HTTP/1.1\r\n" + host + "\r\nbody", 411},
      {"refused expectation", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nExpect: nothing\r\n\r\n", 417},
  };
  for (const Case& c : cases) {
    const size_t before = SeenCount();
    const auto r = Responses(Exchange(c.Request, true));
    ASSERT_EQ(r.size(), 1u) << c.Rule << ": one answer, nothing smuggled";
    EXPECT_EQ(r[0].Code, c.Code) << c.Rule;
    EXPECT_FALSE(r[0].Body.empty()) << c.Rule << ": the announced status page";
    EXPECT_NE(r[0].Head.find("Connection: close"), std::string::npos) << c.Rule;
    EXPECT_TRUE(Closed) << c.Rule;
    EXPECT_EQ(SeenCount(), before) << c.Rule << ": no handler ran";
  }
}

TEST_F(THTTPServerFixture, CurlReadsTheWholeRefusalPage) {
  Server->OnHeadersAvailable = [](TIdContext*, const String& uri, TIdHeaderList*, bool& go) { go = uri != "/no"; };
  Start();
  int exit = 0;
  const std::string base = "curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(Port());
  // Without a Host header (curl drops it when given empty).
  EXPECT_EQ(RunCommand(base + "/ -H 'Host:'", exit), "400");
  EXPECT_EQ(exit, 0) << "curl got the whole announced body";
  EXPECT_EQ(RunCommand(base + "/no", exit), "403");
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(SeenCount(), 0u);
}

TEST_F(THTTPServerFixture, SlowHeadEndsTheConnection) {
  Server->HeadTimeOut = 300;
  Start();
  const int fd = Connect();
  // A byte now and then keeps the connection busy but never ends the head.
  const char* piece = "GET / HTTP/1.1\r\nX: ";
  ::send(fd, piece, strlen(piece), MSG_NOSIGNAL);
  char c = 0;
  ssize_t n = 1;
  bool ended = false;
  // Up to 10 s of trickling, far past the head time-out.
  for (int i = 0; i < 200 && !ended; ++i) {
    ::send(fd, "a", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      n = ::recv(fd, &c, 1, 0);
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_LE(n, 0) << "the server ended the connection without an answer";
  ::close(fd);
  EXPECT_EQ(SeenCount(), 0u);
}

TEST_F(THTTPServerFixture, StalledBodyEndsTheConnection) {
  Server->BodyTimeOut = 300;
  Start();
  // Half a body, then nothing: the read time-out of Exchange (10 s) would
  // fail the test if the server kept waiting.
  const std::string reply = Exchange("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf");
  EXPECT_TRUE(Closed);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(SeenCount(), 0u);
}

TEST_F(THTTPServerFixture, ExpectContinueGetsTheInterimLineBeforeTheBody) {
  Start();
  int exit = 0;
  const std::string out = Python(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
print(repr(s.recv(100)))
s.sendall(b"hello")
data = b""
while True:
    d = s.recv(4096)
    if not d: break
    data += d
print(data.endswith(b"hello"))
)",
                                 Port(), exit);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_NE(out.find("b'HTTP/1.1 100 Continue\\r\\n\\r\\n'"), std::string::npos) << out;
  EXPECT_NE(out.find("True"), std::string::npos) << out;
  // With the body already there, no interim line.
  const std::string reply =
      Exchange("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello");
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  EXPECT_EQ(Responses(reply).at(0).Body, "hello");
}

TEST_F(THTTPServerFixture, FormPostOverrideAndParams) {
  Start();
  auto r = Responses(Exchange(
      "POST /f?c=3 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\na=1&b=2"));
  ASSERT_EQ(r.size(), 1u);
  TSeen s = LastSeen();
  EXPECT_EQ(s.UnparsedParams, "a=1&b=2&c=3");
  EXPECT_EQ(s.Params, "a=1\r\nb=2\r\nc=3\r\n");
  EXPECT_FALSE(s.HadPostStream) << "a form post's stream is done with before the handler";

  r = Responses(Exchange("POST /o HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: put\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(LastSeen().Command, "PUT");
}

TEST_F(THTTPServerFixture, BasicAuthenticationAndUnknownScheme) {
  Start();
  int exit = 0;
  const std::string port = std::to_string(Port());
  RunCommand("curl -sS -u 'a:b:c' http://127.0.0.1:" + port + "/", exit);
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(LastSeen().User, "a");
  EXPECT_EQ(LastSeen().Password, "b:c");
  const size_t before = SeenCount();
  const std::string out = RunCommand("curl -sS -i -H 'Authorization: Bearer x' http://127.0.0.1:" + port + "/", exit);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_NE(out.find("HTTP/1.1 401"), std::string::npos) << out;
  EXPECT_NE(out.find("WWW-Authenticate: Basic"), std::string::npos) << out;
  EXPECT_NE(out.find("Unsupported authorization scheme."), std::string::npos) << out;
  EXPECT_EQ(SeenCount(), before);
}

TEST_F(THTTPServerFixture, SessionsFollowTheirCookieAcrossRequests) {
  Server->KeepAlive = true;
  Server->SetSessionState(true);
  Server->AutoStartSession = true;
  Server->SessionTimeOut = 60000;
  std::atomic<int> started{0}, ended{0};
  Server->OnSessionStart = [&](TIdHTTPSession*) { ++started; };
  Server->OnSessionEnd = [&](TIdHTTPSession*) { ++ended; };
  Start();
  int exit = 0;
  const std::string out = Python(R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("GET", "/")
r = c.getresponse(); body = r.read().decode()
cookie = r.getheader("Set-Cookie"); print("COOKIE", cookie); print("FIRST", body)
c.request("GET", "/", headers={"Cookie": "other=1; " + cookie.split(";")[0]})
r = c.getresponse(); print("SECOND", r.read().decode(), r.getheader("Set-Cookie"))
c2 = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c2.request("GET", "/", headers={"Cookie": cookie.split(";")[0]})
r = c2.getresponse(); print("THIRD", r.read().decode())
)",
                                 Port(), exit);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("COOKIE IDHTTPSESSIONID=[A-Za-z1-9]{15}; Path=/; SameSite=Lax")))
      << out;
  EXPECT_NE(out.find("FIRST hits=1"), std::string::npos) << out;
  EXPECT_NE(out.find("SECOND hits=2 None"), std::string::npos) << out;
  EXPECT_NE(out.find("THIRD hits=3"), std::string::npos) << out;
  EXPECT_EQ(started.load(), 1);
  const String id = LastSeen().Session;
  EXPECT_TRUE(Server->EndSession(id));
  EXPECT_FALSE(Server->EndSession(id));
  EXPECT_EQ(ended.load(), 1);
  // A new session, ended by stopping the server.
  const auto r = Responses(Exchange("GET / HTTP/1.1\r\nHost: h\r\nCookie: IDHTTPSESSIONID=" + id +
                                    "\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Body, "hits=1");
  EXPECT_EQ(started.load(), 2);
  Server->SetActive(false);
  EXPECT_EQ(ended.load(), 2) << "stopping the server ends its sessions";
}

TEST_F(THTTPServerFixture, SessionsStayOffWithoutTimeOut) {
  Server->SetSessionState(true);
  Server->AutoStartSession = true;
  Start();
  EXPECT_FALSE(Server->SessionState());
  EXPECT_THROW(Server->SetSessionState(true), EIdHTTPCannotSwitchSessionStateWhenActive);
  const auto r = Responses(Exchange("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Head.find("Set-Cookie"), std::string::npos);
}

TEST_F(THTTPServerFixture, HandlerErrorBecomes500AndTheConnectionGoesOn) {
  Server->KeepAlive = true;
  std::atomic<int> errors{0};
  Server->OnCommandOther = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {
    EIdException::Toss("handler failed");
  };
  Server->OnCommandError = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*, const Exception&) {
    ++errors;
  };
  Start();
  const auto r = Responses(Exchange("DELETE /x HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Code, 500);
  EXPECT_EQ(r[0].Body, "handler failed");
  EXPECT_EQ(r[1].Code, 200);
  EXPECT_EQ(errors.load(), 1);
}

TEST_F(THTTPServerFixture, ServeFileTakesItsTypeFromTheServersMimeTable) {
  char path[] = "/tmp/nyx_http_serve_XXXXXX.zzq";
  const int fd = ::mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "file body", 9), 9);
  ::close(fd);
  Server->MIMETable().AddMimeType(".zzq", "application/x-zzq");
  Server->OnCommandGet = [&](TIdContext* c, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) { r->ServeFile(c, path); };
  Start();
  const auto r = Responses(Exchange("GET /f HTTP/1.1\r\nHost: h\r\n\r\n"));
  ::unlink(path);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].Head.find("Content-Type: application/x-zzq"), std::string::npos) << r[0].Head;
  EXPECT_EQ(r[0].Body, "file body");
}
