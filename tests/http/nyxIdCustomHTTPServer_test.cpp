#include "http/nyxIdCustomHTTPServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "framework/nyxFw_IOHandler_IO_Server_IOCP.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdContext.h"
#include "framework/nyxIdSocketHandle.h"
#include "http/nyxIdCookie.h"
#include "http/nyxIdHTTPServer.h"
#include "support/Eventually.h"
#include "support/LoopbackSockets.h"
#include "support/TestClock.h"
#include "toolkit/TlsTestCerts.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdSSLOpenSSL.h"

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
  ~THTTPServerFixture() override {
    Server->Free();
    TObject::Free(TLSIO);
    TObject::Free(EngineIO);
    TObject::Free(EngineScheduler);
  }
  // Serves from AThreads event-engine threads instead of a thread each.
  void UseEngine(int32_t AThreads) {
    EngineScheduler = new TnyxIdSchedulerOfIO(nullptr);
    EngineIO = new TnyxIdServerIOHandlerIOCP(nullptr);
    EngineIO->SetThreads(AThreads);
    Server->SetScheduler(EngineScheduler);
    Server->SetIOHandler(EngineIO);
  }
  TnyxIdSchedulerOfIO* EngineScheduler = nullptr;
  TnyxIdServerIOHandlerIOCP* EngineIO = nullptr;
  // A TLS handler the server uses, freed after it.
  TIdServerIOHandler* TLSIO = nullptr;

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
    bool connected = false;
    const int fd = loopback::Connect(Port(), connected, {.ReadTimeOutSec = 10});
    EXPECT_TRUE(connected);
    return fd;
  }

  // Sends aRequest on one connection and reads until the server closes it;
  // the 10 s read time-out ends a test whose server never closes.
  std::string Exchange(const std::string& aRequest, bool aShutdownWrite = false) {
    bool closed = false;
    std::string reply = ExchangeOn(Connect(), aRequest, aShutdownWrite, closed);
    Closed = closed;
    return reply;
  }
  // Exchange on a connected socket, for any thread; closes it.
  static std::string ExchangeOn(int fd, const std::string& aRequest, bool aShutdownWrite, bool& VClosed) {
    loopback::SendAll(fd, aRequest);
    if (aShutdownWrite) ::shutdown(fd, SHUT_WR);
    std::string reply;
    VClosed = loopback::ReadToEnd(fd, reply);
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

// One response from a kept connection: its head and its Content-Length body.
TResponse ReadResponse(int aFd) {
  TResponse r;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(aFd, &c, 1, 0) == 1) head += c;
  if (head.size() < 12) return r;
  r.Head = head.substr(0, head.size() - 2);
  r.Code = std::stoi(r.Head.substr(9, 3));
  std::smatch m;
  size_t length = 0;
  if (std::regex_search(r.Head, m, std::regex("\r\nContent-Length: (\\d+)\r\n", std::regex::icase)))
    length = std::stoul(m[1]);
  while (r.Body.size() < length && ::recv(aFd, &c, 1, 0) == 1) r.Body += c;
  return r;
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

// The document a target names: a plain path as it stands, and every other
// form (escapes, a backslash, an authority, an absolute URI, a fragment,
// bytes beyond ASCII) as the URI parser and the decoder read it.
TEST_F(THTTPServerFixture, TargetsNameTheirDocument) {
  Server->KeepAlive = true;
  Start();
  const struct {
    const char* target;
    const char* document;
    const char* uri;
    const char* query;
  } cases[] = {
      {"/", "/", "/", ""},
      {"/plain/doc.html?x=1&y", "/plain/doc.html", "/plain/doc.html", "x=1&y"},
      {"/p#frag?not", "/p", "/p#frag", "not"},
      {"/a%20b/c%2Fd", "/a b/c/d", "/a%20b/c%2Fd", ""},
      {"/a\\b/c?q", "/a/b/c", "/a\\b/c", "q"},
      {"//h/x", "/x", "//h/x", ""},
      {"http://other/p/q?z=1", "/p/q", "http://other/p/q", "z=1"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9", "/caf\xC3\xA9", ""},
  };
  const int fd = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    loopback::SendAll(fd, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(ReadResponse(fd).Code, 200);
    const TSeen s = LastSeen();
    EXPECT_EQ(s.Document, c.document);
    EXPECT_EQ(s.URI, c.uri);
    EXPECT_EQ(s.QueryParams, c.query);
  }
  ::close(fd);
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

// One engine thread, two peers pipelining far more requests than one run
// answers, and a third with a single request: each run answers a share and
// the connection goes back in line, so every request of every peer is
// answered, in order on its connection.
TEST_F(THTTPServerFixture, EngineAnswersEveryPipelinedRequestOfEveryPeer) {
  Server->KeepAlive = true;
  UseEngine(1);
  Start();
  const auto pipeline = [](int aCount) {
    std::string out;
    for (int i = 0; i < aCount; ++i)
      out += "POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
             std::to_string(std::to_string(i).size()) + "\r\n" + (i + 1 == aCount ? "Connection: close\r\n" : "") +
             "\r\n" + std::to_string(i);
    return out;
  };
  const int counts[] = {10 * IdHTTPRequestsPerRun + 3, 7 * IdHTTPRequestsPerRun, 1};
  std::vector<std::future<std::string>> replies;
  for (int count : counts) {
    const int fd = Connect();
    replies.push_back(std::async(std::launch::async, [fd, count, &pipeline] {
      bool closed = false;
      return ExchangeOn(fd, pipeline(count), false, closed);
    }));
  }
  for (size_t c = 0; c < replies.size(); ++c) {
    const auto r = Responses(replies[c].get());
    ASSERT_EQ(r.size(), size_t(counts[c])) << "peer " << c;
    for (int i = 0; i < counts[c]; ++i) EXPECT_EQ(r[size_t(i)].Body, std::to_string(i)) << "peer " << c;
  }
}

// On the engine a small answer waits for the thread's batch of writes; one
// that ends its connection must still reach the peer whole before the close,
// and a large one (sent at once) after the small ones of the same connection.
TEST_F(THTTPServerFixture, EngineAnswersThatCloseTheirConnectionArriveWhole) {
  Server->KeepAlive = true;
  UseEngine(1);
  Start();
  const std::string large(40000, 'x');
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ";
  struct Case {
    std::string Request;
    std::vector<std::string> Bodies;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", {"none"}},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {"none"}},
      {post + "2\r\n\r\nab" + post + std::to_string(large.size()) + "\r\nConnection: close\r\n\r\n" + large,
       {"ab", large}},
      {post + std::to_string(large.size()) + "\r\n\r\n" + large + post + "2\r\nConnection: close\r\n\r\nab",
       {large, "ab"}},
  };
  for (const Case& c : cases) {
    const std::string label = c.Request.substr(0, 40);
    const auto r = Responses(Exchange(c.Request));
    EXPECT_TRUE(Closed) << label;
    ASSERT_EQ(r.size(), c.Bodies.size()) << label;
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].Body, c.Bodies[i]) << label << " answer " << i;
  }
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

// A request's time-outs on a thread of its own, on the test clock: the
// limits lie far beyond the test's real time, so only the moved clock ends
// a connection. Each part is sent once the server waits (read and blocked
// again); the clock then moves by Advance.
TEST_F(THTTPServerFixture, SlowHeadAndStalledBodyEndTheConnectionOnTheClock) {
  struct TPart {
    std::string Bytes;
    uint64_t Advance;
    bool Ends;  // the connection ends once the clock moved
  };
  struct TCase {
    const char* Name;
    std::vector<TPart> Parts;
  } cases[] = {
      // The whole head gets HeadTimeOut, however its bytes trickle in.
      {"a trickling head", {{"GET / HTTP/1.1\r\nX: ", 30000, false}, {"a", 29999, false}, {"", 1, true}}},
      // Each pause inside a body gets BodyTimeOut.
      {"a body that stalls",
       {{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhal", 59999, false},
        {"f", 59999, false},
        {"", 1, true}}},
  };
  nyx::testing::TnyxTestClock clock;
  Server->HeadTimeOut = 60000;
  Server->BodyTimeOut = 60000;
  std::atomic<pid_t> serving{0};
  Server->OnConnect = [&](TIdContext*) { serving = nyx::testing::CurrentThreadId(); };
  Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    serving = 0;
    const int fd = Connect();
    for (size_t i = 0; i < c.Parts.size(); ++i) {
      SCOPED_TRACE(i);
      const TPart& part = c.Parts[i];
      if (!part.Bytes.empty()) {
        loopback::SendAll(fd, part.Bytes);
        ASSERT_TRUE(nyx::testing::Eventually([&] { return loopback::PeerReadAll(fd); },
                                             nyx::testing::kFailAfterMs, false));
      }
      ASSERT_TRUE(nyx::testing::EventuallyWaiting(serving));
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 0), 0) << "ended before its time";
      clock.Advance(part.Advance);
      if (part.Ends) {
        std::string reply;
        EXPECT_TRUE(loopback::ReadToEnd(fd, reply)) << "still open after its time-out";
        EXPECT_EQ(reply, "") << "ended without an answer";
      }
    }
    ::close(fd);
  }
  EXPECT_EQ(SeenCount(), 0u);
}

// On the event engine a request's time-outs are wake-ups the engine files
// on the clock: the moved clock brings them, not the system's timer (the
// limits lie far beyond the test's time). The exact limits are stepped
// through in HTTPServerTime.
TEST_F(THTTPServerFixture, OnTheEngineTheMovedClockEndsASlowHeadAndAStalledBody) {
  const char* parts[] = {"GET / HTTP/1.1\r\nX: ", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhal"};
  nyx::testing::TnyxTestClock clock;
  UseEngine(1);
  Server->HeadTimeOut = 600000;
  Server->BodyTimeOut = 600000;
  Start();
  for (const char* part : parts) {
    SCOPED_TRACE(part);
    const int fd = Connect();
    loopback::SendAll(fd, part);
    ASSERT_TRUE(nyx::testing::Eventually([&] { return loopback::PeerReadAll(fd); }, nyx::testing::kFailAfterMs,
                                         false));
    // Ahead of the wake-up as the pass files it, a step at a time.
    EXPECT_TRUE(nyx::testing::AdvanceUntil(clock, 100000, [&] {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }, false)) << "still open after its time-out";
    EXPECT_GE(clock.Elapsed(), 600000u);
    std::string reply;
    EXPECT_TRUE(loopback::ReadToEnd(fd, reply));
    EXPECT_EQ(reply, "") << "ended without an answer";
    ::close(fd);
  }
  EXPECT_EQ(SeenCount(), 0u);
}

// The interim line before a body that has not come yet is checked against
// python in the integration tests.
TEST_F(THTTPServerFixture, ExpectContinueWithTheBodyThereGetsNoInterimLine) {
  Start();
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

// Only the scheme is split off with its blanks: the decoded user name and
// password keep theirs.
TEST_F(THTTPServerFixture, BasicCredentialsKeepTheirBlanks) {
  Start();
  const std::pair<const char*, const char*> cases[] = {{" u ", " pw "}, {"u", "pw\t"}, {"", " "}, {"a b", " c:d "}};
  for (const auto& [user, password] : cases) {
    const std::string plain = std::string(user) + ":" + password;
    const String data = TIdEncoderMIME::EncodeBytes(TIdBytes(plain.begin(), plain.end()));
    const auto r = Responses(Exchange("GET / HTTP/1.1\r\nHost: h\r\nAuthorization:   Basic   " + data + "  \r\n\r\n"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Code, 200);
    EXPECT_EQ(LastSeen().User, user);
    EXPECT_EQ(LastSeen().Password, password);
  }
}

// The same with python's client is in the integration tests; here on raw
// sockets, so the sanitizer builds see the sessions cross threads.
TEST_F(THTTPServerFixture, SessionsFollowTheirCookieAcrossRequests) {
  Server->KeepAlive = true;
  Server->SetSessionState(true);
  Server->AutoStartSession = true;
  Server->SessionTimeOut = 60000;
  std::atomic<int> started{0}, ended{0};
  Server->OnSessionStart = [&](TIdHTTPSession*) { ++started; };
  Server->OnSessionEnd = [&](TIdHTTPSession*) { ++ended; };
  Start();
  const int fd = Connect();
  const auto ask = [&](const std::string& aHeaders) {
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n" + aHeaders + "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return ReadResponse(fd);
  };
  const TResponse first = ask("");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.Head, m,
                                std::regex("\r\nSet-Cookie: (IDHTTPSESSIONID=[A-Za-z1-9]{15}); Path=/; SameSite=Lax\r\n")))
      << first.Head;
  const std::string cookie = m[1];
  EXPECT_EQ(first.Body, "hits=1");
  const TResponse second = ask("Cookie: other=1; " + cookie + "\r\n");
  EXPECT_EQ(second.Body, "hits=2");
  EXPECT_EQ(second.Head.find("Set-Cookie"), std::string::npos) << second.Head;
  ::close(fd);
  const auto third = Responses(Exchange("GET / HTTP/1.1\r\nHost: h\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].Body, "hits=3");
  EXPECT_EQ(started.load(), 1);
  const String id = LastSeen().Session;
  EXPECT_EQ("IDHTTPSESSIONID=" + id, cookie);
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

// Once the head of an answer is out, a failing handler cannot answer 500 on
// the same stream any more: the connection ends after what was sent.
TEST_F(THTTPServerFixture, HandlerErrorAfterTheHeadClosesTheConnection) {
  Server->KeepAlive = true;
  std::atomic<int> errors{0};
  Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
    r->ContentText = "hello";
    r->SetContentType("text/plain");
    r->WriteContent();
    EIdException::Toss("boom");
  };
  Server->OnCommandError = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*, const Exception&) {
    ++errors;
  };
  Start();
  const std::string reply =
      Exchange("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const auto r = Responses(reply);
  ASSERT_EQ(r.size(), 1u) << reply;
  EXPECT_EQ(r[0].Code, 200);
  EXPECT_EQ(r[0].Body, "hello");
  EXPECT_EQ(reply.substr(reply.size() - 5), "hello") << "nothing after the body: " << reply;
  EXPECT_TRUE(Closed);
  EXPECT_EQ(errors.load(), 1);
}

namespace {

// The session cookie's "NAME=id" of an answer's head.
std::string SessionCookie(const std::string& aHead) {
  std::smatch m;
  return std::regex_search(aHead, m, std::regex("Set-Cookie: (IDHTTPSESSIONID=[A-Za-z0-9]+)")) ? m[1].str() : "";
}

}  // namespace

// A request keeps its session usable to its end, though a parallel request
// closes that session meanwhile (the session ends at once, its memory goes
// with the last request that holds it).
TEST_F(THTTPServerFixture, ASessionClosedByAParallelRequestStaysUsableToItsHolder) {
  Server->SetSessionState(true);
  Server->AutoStartSession = true;
  Server->SessionTimeOut = 60000;
  std::atomic<int> ended{0};
  Server->OnSessionEnd = [&](TIdHTTPSession*) { ++ended; };
  std::promise<void> holding, closed;
  std::shared_future<void> closedDone = closed.get_future().share();
  Server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    if (q->Document == "/hold") {
      holding.set_value();
      closedDone.wait_for(std::chrono::seconds(10));
      q->Session->Lock();
      q->Session->Content().Add("late");
      r->ContentText = q->Session->SessionID() + " " + IntToStr(q->Session->Content().Count());
      q->Session->Unlock();
    } else if (q->Document == "/close") {
      r->CloseSession();
      r->ContentText = "closed";
    }
  };
  Start();
  const auto first = Responses(Exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(first.size(), 1u);
  const std::string cookie = SessionCookie(first[0].Head);
  ASSERT_FALSE(cookie.empty()) << first[0].Head;
  const std::string withCookie = "HTTP/1.1\r\nHost: h\r\nCookie: " + cookie + "\r\n\r\n";

  std::string held;
  std::thread holder([&] {
    bool c = false;
    held = ExchangeOn(Connect(), "GET /hold " + withCookie, false, c);
  });
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto close = Responses(Exchange("GET /close " + withCookie));
  closed.set_value();
  holder.join();
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].Body, "closed");
  EXPECT_EQ(ended.load(), 1) << "ended once, by the closing request";
  const auto r = Responses(held);
  ASSERT_EQ(r.size(), 1u) << held;
  EXPECT_EQ(r[0].Body, cookie.substr(cookie.find('=') + 1) + " 1");
  EXPECT_EQ(Server->SessionList()->GetSession(cookie.substr(cookie.find('=') + 1), ""), nullptr);
}

// A session list that tells when the cleaner's passes over it end.
class TPassCountingList : public TIdHTTPDefaultSessionList {
 public:
  using TIdHTTPDefaultSessionList::TIdHTTPDefaultSessionList;
  void PurgeStaleSessions(bool PurgeAll) override {
    const int pass = ++Begun;
    TIdHTTPDefaultSessionList::PurgeStaleSessions(PurgeAll);
    Done = pass;
    Passed.Notify();
  }
  std::atomic<int> Begun{0}, Done{0};
  nyx::testing::TSignal Passed;
};

// The cleaner leaves a session alone while a request uses it, however long
// the request idles past the time-out, and ends it once it is idle again.
TEST_F(THTTPServerFixture, TheCleanerWaitsForTheRequestsThatHoldASession) {
  auto* list = new TPassCountingList(Server);  // the server frees it once it has stopped
  Server->SetSessionList(list);
  Server->SetSessionState(true);
  Server->AutoStartSession = true;
  Server->SessionTimeOut = 100;
  std::atomic<int> ended{0};
  Server->OnSessionEnd = [&](TIdHTTPSession*) { ++ended; };
  std::atomic<int> endedInUse{-1};
  Server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    // The request idles far past the time-out while a whole cleaner pass
    // runs.
    q->Session->SetLastTimeStamp(IncSecond(Now(), -60));
    const int begun = list->Begun.load();
    EXPECT_TRUE(list->Passed.WaitUntil([&] { return list->Done.load() > begun; }));
    endedInUse = ended.load();
    q->Session->Lock();
    q->Session->Content().Add("x");
    r->ContentText = IntToStr(q->Session->Content().Count());
    q->Session->Unlock();
  };
  Start();
  const auto r = Responses(Exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Body, "1");
  EXPECT_EQ(endedInUse.load(), 0) << "not ended while in use";
  nyx::testing::Eventually([&] { return ended > 0; }, nyx::testing::kFailAfterMs, false);
  EXPECT_EQ(ended.load(), 1) << "ended when idle";
}

// With a TLS handler the server asks OnQuerySSLPort for each connection's
// local port and speaks TLS on the ports it wants, plain HTTP on the others.
TEST_F(THTTPServerFixture, TLSOnThePortsTheQueryWants) {
  const auto& certs = test::TlsTestCerts();
  ASSERT_FALSE(certs.Dir().empty()) << "the openssl command could not make the test certificates";
  auto* io = new TIdServerIOHandlerSSLOpenSSL(nullptr);
  TLSIO = io;
  io->SSLOptions()->SetMethod(sslvTLSv1_3);
  io->SSLOptions()->CertFile = certs.Path("server.pem");
  io->SSLOptions()->KeyFile = certs.Path("server.key");
  Server->SetIOHandler(io);
  TIdSocketHandle* plain = Server->Bindings()->Add();
  plain->SetIP("127.0.0.1");
  plain->SetPort(0);
  Server->KeepAlive = true;
  std::mutex lock;
  std::vector<uint16_t> asked;
  Server->OnQuerySSLPort = [&](uint16_t aPort, bool& VUseSSL) {
    std::lock_guard<std::mutex> g(lock);
    asked.push_back(aPort);
    VUseSSL = aPort != plain->Port();
  };
  Start();
  const std::string tlsPort = std::to_string(Port()), plainPort = std::to_string(plain->Port());
  int exit = 0;
  // Two requests on one kept TLS connection, verified against the test CA.
  std::string out = RunCommand("curl -sS --cacert '" + certs.Path("ca.pem") + "' https://127.0.0.1:" + tlsPort +
                                   "/one https://127.0.0.1:" + tlsPort + "/two",
                               exit);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_EQ(out, "nonenone");
  EXPECT_EQ(LastSeen().Document, "/two");
  out = RunCommand("curl -sS http://127.0.0.1:" + plainPort + "/plain", exit);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_EQ(out, "none");
  // Plain HTTP to the TLS port gets no answer, and TLS to the plain one
  // fails its handshake.
  RunCommand("curl -sS -m 10 http://127.0.0.1:" + tlsPort + "/", exit);
  EXPECT_NE(exit, 0);
  RunCommand("curl -sS -m 10 -k https://127.0.0.1:" + plainPort + "/", exit);
  EXPECT_NE(exit, 0);
  Server->SetActive(false);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(asked.size(), 4u) << "asked once per connection";
  EXPECT_EQ(Connects.load(), 3) << "a failed handshake ends the connection before OnConnect";
}

namespace {

// Everything a handler can read of a request, as one text.
std::string RequestView(TIdHTTPRequestInfo* q) {
  std::string v = "cmd=" + q->Command + " type=" + std::to_string(int(q->CommandType)) + " doc=" + q->Document +
                  " uri=" + q->URI + " raw=" + q->RawHTTPCommand + " ver=" + q->Version + " query=" + q->QueryParams +
                  " unparsed=" + q->UnparsedParams + " form=" + q->FormParams + " params=" + q->Params().Text() +
                  " auth=" + std::to_string(q->AuthExists) + q->AuthType + "/" + q->AuthUsername + "/" +
                  q->AuthPassword + " host=" + q->Host + " accept=" + q->Accept + " ua=" + q->UserAgent +
                  " referer=" + q->Referer + " lang=" + q->AcceptLanguage + " enc=" + q->AcceptEncoding +
                  " override=" + q->MethodOverride + " range=" + q->GetRange() + " ctype=" + q->GetContentType() +
                  " charset=" + q->CharSet + " clen=" + std::to_string(q->GetContentLength()) +
                  " te=" + q->TransferEncoding + " pragma=" + q->Pragma + " cache=" + q->CacheControl +
                  " clang=" + q->ContentLanguage + " conn=" + q->Connection +
                  " dated=" + std::to_string(q->Date > 0) + " custom=" + std::to_string(std::as_const(*q).CustomHeaders().Count()) +
                  " session=" + std::to_string(q->Session != nullptr) + " headers=" + q->RawHeaders().Text() + " cookies=";
  for (int32_t i = 0; i < q->Cookies().Count(); ++i)
    v += q->Cookies().Cookies(i)->CookieName + "=" + q->Cookies().Cookies(i)->Value + ";";
  v += " body=";
  if (q->PostStream) {
    std::string body(size_t(q->PostStream->Size()), '\0');
    q->PostStream->SetPosition(0);
    if (!body.empty()) q->PostStream->ReadBuffer(body.data(), int64_t(body.size()));
    v += body;
  }
  return v;
}

// An answer without its Date line, which changes with the clock; a date
// of 2001 (set by a handler) stays, so a later answer that still carries
// it shows.
std::string WithoutDate(const std::string& aHead) {
  return std::regex_replace(aHead, std::regex("\r\nDate: (?![^\r]* 2001 )[^\r]*"), "");
}

}  // namespace

// A kept connection's records serve request after request: each request,
// sent after others on one connection, must be seen and answered exactly as
// on a connection of its own, nothing left of what the ones before carried
// or what their handlers set.
TEST_F(THTTPServerFixture, KeptConnectionRequestsSeeNothingOfTheOnesBefore) {
  Server->KeepAlive = true;
  UseEngine(1);
  std::mutex viewsLock;
  std::vector<std::string> views;
  const auto handler = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    {
      std::lock_guard<std::mutex> g(viewsLock);
      views.push_back(RequestView(q));
    }
    const String set = q->RawHeaders().GetValue("X-Set");
    if (set == "heavy") {
      r->SetResponseNo(201);
      r->CustomHeaders().AddValue("X-Extra", "1");
      TIdCookie* cookie = r->Cookies().Add();
      cookie->CookieName = "k";
      cookie->Value = "v";
      r->Location = "/elsewhere";
      r->CharSet = "iso-8859-1";
      r->Pragma = "no-cache";
      r->CacheControl = "no-store";
      r->ETag = "\"e\"";
      r->ContentLanguage = "de";
      r->WWWAuthenticate().Add("Basic realm=\"w\"");
      r->ServerSoftware = "other/2";
      r->Date = EncodeDate(2001, 2, 3);
      r->ContentText = "heavy";
      r->SetContentType("text/html");
    } else if (set == "realm") {
      r->AuthRealm = "r";
    } else if (set == "stream") {
      r->SetContentStream(new TMemoryStream());
      r->GetContentStream()->WriteBuffer("streamed", 8);
      r->SetContentType("application/octet-stream");
    } else {
      r->ContentText = "plain";
      r->SetContentType("text/plain");
    }
  };
  Server->OnCommandGet = handler;
  Server->OnCommandOther = handler;
  Start();
  const std::string auth = "Authorization: Basic " + TIdEncoderMIME::EncodeString("u:p") + "\r\n";
  const std::vector<std::string> requests = {
      "POST /form?q=1 HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2\r\n" + auth +
          "Referer: /r\r\nUser-Agent: ua/1\r\nAccept: text/x\r\nAccept-Language: de\r\nRange: bytes=0-5\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\nX-Set: heavy\r\n\r\nf=1&g=2",
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /up HTTP/1.1\r\nHost: other\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
      "Pragma: no-cache\r\nCache-Control: max-age=0\r\nContent-Language: fr\r\nX-HTTP-Method-Override: PUT\r\n"
      "X-Set: realm\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET /again?x=%20 HTTP/1.1\r\nHost: h\r\nCookie: c=3\r\nX-Set: stream\r\n\r\n",
      "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /last HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  // Once each on a connection of its own, then all in turn on one.
  std::vector<std::string> alone, kept;
  for (const std::string& request : requests) {
    const int fd = Connect();
    loopback::SendAll(fd, request);
    const TResponse r = ReadResponse(fd);
    ::close(fd);
    alone.push_back(WithoutDate(r.Head) + "|" + r.Body);
  }
  const int fd = Connect();
  for (const std::string& request : requests) {
    loopback::SendAll(fd, request);
    const TResponse r = ReadResponse(fd);
    kept.push_back(WithoutDate(r.Head) + "|" + r.Body);
  }
  ::close(fd);
  std::lock_guard<std::mutex> g(viewsLock);
  ASSERT_EQ(views.size(), 2 * requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(views[requests.size() + i], views[i]) << "request " << i;
    EXPECT_EQ(kept[i], alone[i]) << "request " << i;
    EXPECT_FALSE(alone[i].empty()) << "request " << i;
  }
}
