// The server's forward proxy over loopback: a proxy server whose
// OnBeforeForwardHTTP sends every request to a target server, what the
// target sees and what comes back, and the refusals (a target that refuses,
// the proxy itself as target, an answer past the body limit); requests
// refused on their head, before the scripted client (HTTP/1.1, and h2c with
// python's h2) sends any body byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../framework/io_engine_test_support.h"
#include "../toolkit/TLSPeerSupport.h"
#include "websocket/nyxWebSocket_Server.h"

using namespace nyx;

namespace {

// Makes a server that isn't listening yet and hands it to the caller, who must stop and free it;
// ServerGuard does both.
TnyxWSHTTPServer* NewServer() {
  auto* s = new TnyxWSHTTPServer();
  s->SetNotifyEvents(neNoSync);
  TIdSocketHandle* b = s->Bindings()->Add();
  b->SetIP("127.0.0.1");
  // Port 0 lets the system choose a free port, so the two servers of a fixture can't collide. The
  // real number exists only once the server is active, which is why the ports are read through
  // Start.
  b->SetPort(0);
  s->Options()->RaiseDisconnectExceptions = false;
  return s;
}

// Owns one server for the length of a scope: the destructor stops it before freeing it. Only one
// guard may hold a given server, since a second would free it again.
struct ServerGuard {
  TnyxWSHTTPServer* S;
  explicit ServerGuard(TnyxWSHTTPServer* aServer) : S(aServer) {}
  ~ServerGuard() {
    S->SetActive(false);
    S->Free();
  }
  // Returns the port the system chose. It has to be read after the activation, because the binding
  // itself was asked for port 0.
  uint16_t Start() {
    S->SetActive(true);
    return S->Bindings()->Items(0)->Port();
  }
};

// One request on its own connection, the whole answer (the server closes).
std::string Exchange(uint16_t aPort, const std::string& aRequest) {
  const int fd = engtest::Connect(aPort);
  // A failed connect gives an empty answer. No status check matches that, so the calling test
  // fails with a readable message.
  if (fd < 0) return std::string();
  engtest::SendAll(fd, aRequest);
  // size_t(-1) sets no practical limit, so the read ends when the server closes. That is why the
  // requests passed to Exchange all carry "Connection: close".
  std::string answer = engtest::Receive(fd, size_t(-1));
  ::close(fd);
  return answer;
}

class ServerForward : public ::testing::Test {
 protected:
  void SetUp() override {
    // The target echoes what reached it, so a test can check the forwarded request twice: in the
    // recorded strings and in the answer the client gets.
    target.S->OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      {
        // This runs on a thread of the server while the test's own thread is blocked in Exchange,
        // so the shared strings need the lock. The inner block releases it before the answer is
        // built.
        std::lock_guard guard(lock);
        seen = q->RawHeaders().Text();
        // The question mark is added even when there is no query, so "POST /form" is recorded as
        // "POST /form?".
        seenCommand = q->Command + " " + q->Document + "?" + q->QueryParams;
      }
      r->SetResponseNo(q->Document == "/missing" ? 404 : 200);
      r->SetContentType("text/plain; charset=utf-8");
      r->CustomHeaders().AddValue("X-Answer", "from target");
      String posted;
      // A body arrives here either as a stream or, for a URL-encoded form, already as parameters.
      // Both end up in posted, so the answer shows the body whichever way it came.
      if (q->PostStream && q->PostStream->Size() > 0) {
        posted.resize(size_t(q->PostStream->Size()));
        // Rewinds first, so that the read takes the body from its start wherever the position was
        // left.
        q->PostStream->SetPosition(0);
        q->PostStream->ReadBuffer(posted.data(), int64_t(posted.size()));
      } else {
        posted = q->FormParams;  // a form this server took apart
      }
      // "/large" gives 5000 bytes, well past the limit of 1000 that one test sets on the proxy.
      // Any other path is echoed with its body: "/form" with "hello" answers "body of /formhello".
      r->ContentText = q->Document == "/large" ? String(5000, 'x') : "body of " + q->Document + posted;
    };
    // Methods such as PATCH and PURGE come in through this second event. The assignment must
    // follow the one above, as it takes over the handler set at that moment.
    target.S->OnCommandOther = target.S->OnCommandGet;
    targetPort = target.Start();
    proxy.S->OnBeforeForwardHTTP = [this](TnyxWSConnection*, TIdHTTPRequestInfo*, TnyxWSServerForwardHTTP* f) {
      std::lock_guard guard(lock);
      // The address is read afresh for each request, so a test can point the running proxy
      // elsewhere by changing forwardTo between two exchanges.
      f->URL = forwardTo;
      f->Enabled = true;
    };
    proxy.S->OnAfterForwardHTTP = [this](TnyxWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*,
                                         const Exception* e) {
      std::lock_guard guard(lock);
      // Three outcomes stay distinct: empty after a clear means the event did not run, "none"
      // means the forward succeeded, and anything else is the class of the failure.
      afterError = e ? e->ClassName() : "none";
    };
    proxyPort = proxy.Start();
    // The target must be running by now, since its port is part of the address. Setting it after
    // the proxy's start is early enough, because the first request comes from the test body.
    forwardTo = "http://127.0.0.1:" + std::to_string(targetPort);
  }

  ServerGuard target{NewServer()};
  ServerGuard proxy{NewServer()};
  uint16_t targetPort = 0, proxyPort = 0;
  std::mutex lock;
  String forwardTo, seen, seenCommand, afterError;
};

// What the target receives: the request's own lines less the excluded and
// hop-by-hop ones, one Host line, and the two X-Forwarded lines; what the
// client receives: the target's status, body and own header lines.
TEST_F(ServerForward, ReplaysTheRequestAndPassesTheAnswerBack) {
  // The request mixes lines that must go on (X-Custom, X-Forwarded-For) with lines meant for the
  // proxy alone (Proxy-Authorization, Keep-Alive). The 404 shows that an error status of the
  // target is passed on and is not treated as a failed forward.
  const std::string answer =
      Exchange(proxyPort,
               "GET /missing?x=1 HTTP/1.1\r\nHost: front.example\r\nX-Custom: kept\r\nProxy-Authorization: Basic "
               "c2VjcmV0\r\nKeep-Alive: 5\r\nX-Forwarded-For: 10.9.9.9\r\nConnection: close\r\n\r\n");
  std::lock_guard guard(lock);
  EXPECT_EQ(afterError, "none");
  EXPECT_EQ(seenCommand, "GET /missing?x=1");
  EXPECT_NE(seen.find("X-Custom: kept"), std::string::npos) << seen;
  // An earlier proxy's line stays, ours comes after it.
  const size_t earlier = seen.find("X-Forwarded-For: 10.9.9.9");
  EXPECT_NE(earlier, std::string::npos) << seen;
  // The search starts at the earlier proxy's line, so this checks the order as well as the
  // presence of the new line.
  EXPECT_NE(seen.find("X-Forwarded-For: 127.0.0.1", earlier), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Forwarded-Host: front.example"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Proxy-Authorization"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Keep-Alive"), std::string::npos) << seen;
  // Host is rewritten to the target's address; the name the client used survives in
  // X-Forwarded-Host.
  const size_t host = seen.find("Host: 127.0.0.1:" + std::to_string(targetPort));
  EXPECT_NE(host, std::string::npos) << seen;
  // The leading newline keeps "X-Forwarded-Host:" from counting as a second Host line, because
  // there a hyphen stands before "Host:".
  EXPECT_EQ(seen.find("\nHost:", host + 1), std::string::npos) << "one Host line: " << seen;
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  EXPECT_NE(answer.find("X-Answer: from target"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nbody of /missing"), std::string::npos) << answer;
  // Searches again from one character past the first hit. The target sets a Content-Type of its
  // own, and the proxy must not add another beside it.
  EXPECT_EQ(answer.find("Content-Type", answer.find("Content-Type") + 1), std::string::npos)
      << "one Content-Type line: " << answer;
}

// Each row: where the proxy forwards, what the client gets, and the failure
// OnAfterForwardHTTP reports.
TEST_F(ServerForward, RefusalsBecomeTheStatus) {
  uint16_t closed = 0;
  {
    ServerGuard gone(NewServer());
    // Starting and stopping a server yields a port that was valid a moment ago and has no listener
    // now, so a connect to it is refused.
    closed = gone.Start();
  }
  // The limit is set on the proxy and lies between the two answers of the target: 5000 bytes for
  // "/large", 14 for "/small" ("body of /small").
  proxy.S->SetMaxBodySize(1000);
  struct TCase {
    const char* Name;
    // Held as a string of its own: the last two rows take the value of forwardTo before the loop
    // starts overwriting that member.
    String URL;
    const char* Document;
    const char* Status;
    const char* Error;
  } const cases[] = {
      {"a target that refuses the connection", "http://127.0.0.1:" + std::to_string(closed), "/a", "HTTP/1.1 500",
       "EIdSocketError"},
      {"the proxy itself", "http://127.0.0.1:" + std::to_string(proxyPort), "/a", "HTTP/1.1 508", "EnyxForwardLoop"},
      {"the proxy by name", "http://localhost:" + std::to_string(proxyPort), "/a", "HTTP/1.1 508", "EnyxForwardLoop"},
      {"an answer past the body limit", forwardTo, "/large", "HTTP/1.1 502", "Exception"},
      {"an answer within it", forwardTo, "/small", "HTTP/1.1 200", "none"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      // Released before the exchange begins. The handlers of both servers take the same mutex, so
      // holding it across Exchange would block the very answer the test waits for.
      std::lock_guard guard(lock);
      forwardTo = c.URL;
      afterError.clear();
    }
    const std::string answer =
        Exchange(proxyPort, std::string("GET ") + c.Document + " HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.Status, 0), 0u) << answer;
    std::lock_guard guard(lock);
    // For this row any failure will do, as the exact class of a socket error is not pinned down.
    // "none" and an empty string, meaning the event did not run, still fail.
    if (std::string(c.Error) == "EIdSocketError") {
      EXPECT_TRUE(afterError != "none" && !afterError.empty()) << afterError;
    } else {
      EXPECT_EQ(afterError, c.Error);
    }
  }
}

// A POST body reaches the target.
TEST_F(ServerForward, ForwardsThePostBody) {
  const std::string answer = Exchange(
      proxyPort, "POST /form HTTP/1.1\r\nHost: p\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: "
                 "close\r\n\r\nhello");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // The echo proves that the five bytes arrived whole: the path "/form" is followed directly by
  // "hello".
  EXPECT_NE(answer.find("\r\n\r\nbody of /formhello"), std::string::npos) << answer;
  std::lock_guard guard(lock);
  EXPECT_EQ(seenCommand, "POST /form?");
  EXPECT_NE(seen.find("Content-Length: 5"), std::string::npos) << seen;
}

// Any method token and any body go on as they came; what cannot be
// forwarded is a 501 reported as a failure, never a success.
TEST_F(ServerForward, ForwardsEveryMethodAndBodyAsItCame) {
  struct TCase {
    // Only the first part of the head: the loop adds Host, Connection and the blank line, then the
    // body that suits the method.
    const char* Request;
    const char* Status;
    const char* Command;  // as the target saw it
    const char* Body;     // what the target's answer ends with
    const char* Error;
  } const cases[] = {
      {"PATCH /p HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n", "HTTP/1.1 200", "PATCH /p?",
       "body of /ppatched", "none"},
      {"PURGE /p HTTP/1.1\r\n", "HTTP/1.1 200", "PURGE /p?", "body of /p", "none"},
      {"POST /form HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n",
       "HTTP/1.1 200", "POST /form?", "body of /forma=1&b=2", "none"},
      {"CONNECT target.example:443 HTTP/1.1\r\n", "HTTP/1.1 501", "", "", "Exception"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Request);
    {
      std::lock_guard guard(lock);
      // Both are cleared for each row. The CONNECT row expects an empty seenCommand, and only
      // after a clear does that prove the target was not reached.
      afterError.clear();
      seenCommand.clear();
    }
    const std::string method = std::string(c.Request).substr(0, std::string(c.Request).find(' '));
    // Both bodies are seven bytes long, which is what the Content-Length lines in the table
    // announce. A change to one needs a change to the other.
    const std::string body = method == "PATCH" ? "patched" : method == "POST" ? "a=1&b=2" : "";
    const std::string answer =
        Exchange(proxyPort, std::string(c.Request) + "Host: p\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(answer.rfind(c.Status, 0), 0u) << answer;
    // An empty Body marks the row that the target does not answer, so there is no echo to look
    // for.
    if (*c.Body) {
      EXPECT_NE(answer.find(std::string("\r\n\r\n") + c.Body), std::string::npos) << answer;
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(seenCommand, c.Command);
    EXPECT_EQ(afterError, c.Error);
  }
}

// A proxy with its own authentication and uploads beside its forwards:
// /fw/... and CONNECT go to the target, /self/... to the proxy itself, the
// rest is the proxy's own (/next answers "next").
class ForwardRefusedOnTheHead : public ::testing::TestWithParam<bool> {
 protected:
  // The handlers of both servers write into one event log, and each row compares the whole log. A
  // call that should not have happened therefore shows up as an extra entry.
  void SetUp() override {
    target.S->OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo*) {
      Note("target " + q->Document);
    };
    target.S->OnCommandOther = target.S->OnCommandGet;
    const uint16_t targetPort = target.Start();
    TnyxWSHTTPServer* p = proxy.S;
    p->HTTP2Options()->Enabled = true;
    p->SetMaxBodySize(1000);
    // The requests under test carry no credentials. The proxy's own "/up" is refused for that with
    // 401, while the rows meant for forwarding are expected to meet their own refusals instead
    // (508, 413, 501).
    p->Authentication()->Enabled = true;
    p->Authentication()->Basic()->Enabled = true;
    p->Authentication()->AuthUsers()->Add("user=secret");
    // With file streams and a folder of its own, an upload that got through would leave a file
    // behind, which the test looks for after each row.
    p->HTTPUploadFiles()->StreamType = pstFileStream;
    p->HTTPUploadFiles()->SaveDirectory = uploads.Path() + "/";
    p->OnHTTPUploadAfterSaveFile = [this](TObject*, const String& aName, const String&) { Note("stored " + aName); };
    p->OnBeforeForwardHTTP = [p, targetPort](TnyxWSConnection*, TIdHTTPRequestInfo* q, TnyxWSServerForwardHTTP* f) {
      // CONNECT is given a valid target too, so its 501 comes from the method and not from a
      // missing address.
      if (q->Document.starts_with("/fw/") || q->Command == "CONNECT")
        f->URL = "http://127.0.0.1:" + std::to_string(targetPort);
      // The proxy's port is looked up when the request arrives, because this handler is installed
      // before the proxy has started and has a port.
      if (q->Document.starts_with("/self/"))
        f->URL = "http://127.0.0.1:" + std::to_string(p->Bindings()->Items(0)->Port());
      // Without an address the request is not forwarded, and the proxy answers it itself.
      f->Enabled = !f->URL.empty();
    };
    p->OnAfterForwardHTTP = [this](TnyxWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*,
                                   const Exception* e) { Note(String("after ") + (e ? e->ClassName() : "none")); };
    p->OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      // "/next" is left out of the log: only the h2c run sends it, and both transports share one
      // table of expected events.
      if (q->Document != "/next") Note("proxy " + q->Document);
      r->ContentText = "next";
    };
    p->OnCommandOther = p->OnCommandGet;
    proxyPort = proxy.Start();
  }
  void Note(const std::string& aEvent) {
    std::lock_guard guard(lock);
    events += (events.empty() ? "" : ";") + aEvent;
  }
  std::string Events() {
    std::lock_guard guard(lock);
    return events;
  }

  // Sends the head of a request with a body of aBody's length (CONNECT:
  // none), takes the answer's status before sending any of it, then the
  // body; the status, and what followed ("closed" over HTTP/1.1: a request
  // refused on its head ends the connection; over h2c the status of the
  // next request on the session).
  std::pair<std::string, std::string> Send(const std::string& aMethod, const std::string& aTarget,
                                           const std::string& aType, const std::string& aBody) {
    // The test parameter selects the transport: false is HTTP/1.1 over a plain socket, true is h2c
    // through the python client.
    if (!GetParam()) {
      const int fd = engtest::Connect(proxyPort);
      if (fd < 0) return {};
      const std::string content =
          aMethod == "CONNECT" ? ""
                               : "Content-Type: " + aType + "\r\nContent-Length: " + std::to_string(aBody.size()) + "\r\n";
      // The head announces a body that is not sent on this path. A server that waited for the body
      // would not answer, so an answer shows that the decision was made on the head.
      engtest::SendAll(fd, aMethod + " " + aTarget + " HTTP/1.1\r\nHost: p\r\n" + content + "\r\n");
      // All of the answer, up to the close.
      const std::string answer = engtest::Receive(fd, size_t(-1));
      const bool closed = engtest::PeerClosed(fd, 0);
      ::close(fd);
      // In "HTTP/1.1 401 ..." the code starts at offset 9 and is three characters long, so at
      // least 12 are needed. A shorter answer is returned as it is, to appear in the failure
      // message.
      if (answer.size() < 12) return {answer, ""};
      return {answer.substr(9, 3), closed ? "closed" : "open"};
    }
    test::TPythonPeer client(cH2Script, {std::to_string(proxyPort), aMethod, aTarget, aType, aBody});
    std::string status, next;
    // The script prints STATUS before it sends any of the body and NEXT after the second request,
    // so the two are awaited in that order. If either is missing its string stays empty and the
    // comparison in the test fails.
    client.Process().WaitFor("STATUS ([0-9]+)", &status);
    client.Process().WaitFor("NEXT ([0-9]+)", &next);
    EXPECT_EQ(client.Process().Wait(), 0) << client.Process().Output();
    return {status, next};
  }

  // Stream 1 carries the request under test. Its head leaves the stream open for the body, and
  // status_of returns at the end or reset of the stream, so the status is known first. The body
  // may then meet a stream that is already closed, which the script accepts. Stream 3, the next
  // number a client may use, shows that the session still works.
  static constexpr const char* cH2Script = R"(import socket, sys
import h2.config, h2.connection, h2.events, h2.exceptions
port, method, target, ctype, body = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5].encode()
s = socket.create_connection(("127.0.0.1", port))
# h2 does not know a plain CONNECT: the fields go as they are.
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                         validate_outbound_headers=False))
c.initiate_connection()
def request(stream, method, target, fields):
    c.send_headers(stream, [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"),
                            (":path", target)] + fields, end_stream=method == "GET")
    s.sendall(c.data_to_send())
def connect(stream, authority):
    # Plain CONNECT names only the authority (RFC 9113 8.5).
    c.send_headers(stream, [(":method", "CONNECT"), (":authority", authority)], end_stream=True)
    s.sendall(c.data_to_send())
def status_of(stream):
    status = None
    while True:
        data = s.recv(65536)
        if not data:
            return "closed"
        for e in c.receive_data(data):
            if isinstance(e, h2.events.ResponseReceived) and e.stream_id == stream:
                status = dict(e.headers)[":status"]
            elif isinstance(e, h2.events.DataReceived):
                c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == stream:
                s.sendall(c.data_to_send())
                return status
        s.sendall(c.data_to_send())
if method == "CONNECT":
    connect(1, target)
else:
    request(1, method, target, [("content-type", ctype), ("content-length", str(len(body)))])
print("STATUS", status_of(1), flush=True)
if body:
    try:
        c.send_data(1, body, end_stream=True)
    except h2.exceptions.StreamClosedError:
        pass
request(3, "GET", "/next", [("authorization", "Basic dXNlcjpzZWNyZXQ=")])
print("NEXT", status_of(3), flush=True)
)";

  ServerGuard target{NewServer()};
  ServerGuard proxy{NewServer()};
  test::TTempFolder uploads;
  uint16_t proxyPort = 0;
  std::mutex lock;
  std::string events;
};

TEST_P(ForwardRefusedOnTheHead, ForwardsNothingAndStoresNothing) {
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"one.txt\"\r\n\r\nthe file\r\n--XyZ--\r\n";
  struct TCase {
    const char* Name;
    const char* Method;
    const char* Target;
    const char* Type;
    std::string Body;
    const char* Status;
    // The whole log for the row. The 401 and 413 rows expect nothing at all, not even the after
    // event; the loop and the CONNECT are reported as failed forwards.
    const char* Events;
  } const cases[] = {
      {"an upload without credentials", "POST", "/up", "multipart/form-data; boundary=XyZ", multipart, "401", ""},
      {"a forward to this server", "POST", "/self/x", "text/plain", "12345", "508", "after EnyxForwardLoop"},
      {"a forwarded upload over MaxBodySize", "POST", "/fw/up", "multipart/form-data; boundary=XyZ",
       multipart + std::string(1000, 'x'), "413", ""},
      {"a method that cannot be forwarded", "CONNECT", "target.example:443", "", "", "501", "after Exception"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto [status, next] = Send(c.Method, c.Target, c.Type, c.Body);
    EXPECT_EQ(status, c.Status);
    // Over HTTP/1.1 the unsent body would be mistaken for the next request, so the connection has
    // to end. Over h2c only the one stream ends and the next request gets its 200.
    EXPECT_EQ(next, GetParam() ? "200" : "closed");
    // Events() takes the lock itself, so it must be called before the guard below: the mutex is
    // not recursive.
    EXPECT_EQ(Events(), c.Events);
    EXPECT_TRUE(std::filesystem::is_empty(uploads.Path()));
    std::lock_guard guard(lock);
    events.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ForwardRefusedOnTheHead, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                           // These become the suffixes of the test names. gtest allows no dots or
                           // slashes in them, hence "HTTP11".
                           return std::string(aInfo.param ? "H2C" : "HTTP11");
                         });

}  // namespace
