// The first-request router without a server: a memory connection holds the
// first bytes, a recording host stands for the server, and each case names
// the hooks the routing must end in (and what it writes itself).
#include "websocket/nyxWebSocket_Server_Router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/nyxIdContext.h"
#include "support/nyxIdIOHandlerMemory.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"

namespace nyx {
namespace {

using memio::TnyxMemoryTCP;
using memio::TnyxTestClock;
using Lines = std::vector<std::string>;

// Records every hook; built-in files are the ".js" requests.
class TRecordingHost : public TnyxWSServerRouter::THost {
 public:
  int64_t MaxReadBufferSize() override { return 1024; }
  TnyxWSServerTokenValidator* OAuth2Server() override { return nullptr; }
  TnyxWSServerTokenValidator* OAuth2Provider() override { return nullptr; }
  String MonitorSecret() override { return Secret; }
  void AnswerPreface(TnyxWSConnectionServer*) override { Calls.push_back("preface"); }
  void AnswerXHR(TnyxWSConnectionServer*) override { Calls.push_back("xhr"); }
  void AnswerProtocol(TnyxWSConnectionServer*) override { Calls.push_back("protocol"); }
  // The call is recorded before the decision, so a request the host declines still leaves a
  // "builtin:" entry ahead of the hook that takes it. The space in ".js " ties the match to the
  // end of the target: "GET /nyxWebSockets.js HTTP/1.1" is taken, "GET /a HTTP/1.1" is not.
  bool AnswerBuiltInFile(TnyxWSConnectionServer*, const String& aRequestLine) override {
    Calls.push_back("builtin:" + aRequestLine);
    return aRequestLine.find(".js ") != String::npos;
  }
  void ServeHTTP(TIdContext*, TnyxWSConnectionServer*) override { Calls.push_back("serve"); }
  void ServeHTTPStep(TIdContext*, TnyxWSConnectionServer*) override { Calls.push_back("serve step"); }
  bool AcceptUnknownProtocol(TnyxWSConnectionServer*) override {
    Calls.push_back("unknown");
    // Refusing makes the router go on to release the connection, which is why the "unknown" rows
    // end in "release".
    return false;
  }
  void Established(TnyxWSConnectionServer*) override { Calls.push_back("established"); }
  void NotifyConnect(TnyxWSConnectionServer*) override { Calls.push_back("connect"); }
  void Release(TIdContext*) override { Calls.push_back("release"); }

  String Secret;
  // Compared as a whole list, so an extra hook, a missing one or a changed order fails the case.
  Lines Calls;
};

// Members are built in the order they are declared, and later ones use earlier ones: Mem takes
// Clock, Authentication takes AuthOptions, Context takes Mem's connection. Keep that order when
// adding a member. Destruction runs backwards, so Router goes before the option objects whose
// pointers it was given.
struct TRig {
  TRig() {
    auto host = std::make_unique<TRecordingHost>();
    // The router takes ownership of the host on the next line; this plain pointer stays usable for
    // as long as Router lives.
    Host = host.get();
    Router = std::make_unique<TnyxWSServerRouter>(std::move(host), Authentication, HTTP2.get(), FallBack.get());
    // The TCP connection comes from Mem, so freeing Context must not free it as well.
    Context->OwnsConnection = false;
    Conn->HandshakeTimeOut = 3000;
    Conn->SetTCPConnection(Mem.TCP());
  }
  ~TRig() {
    // Detached first, so that Conn is freed without its TCP connection, which Mem still holds;
    // members are destroyed only after this body ends.
    Conn->DetachTCPConnection();
    Conn->Free();
    TObject::Free(Context);
  }
  // The bytes are buffered; one step of the router over them.
  const char* Step(const std::string& aBytes, bool aPaused) {
    Mem.IO()->InputBuffer()->Write(std::string_view(aBytes));
    return Router->Step(Context, Conn, aPaused);
  }

  TnyxTestClock Clock;
  TnyxMemoryTCP Mem{&Clock};
  TOwned<TnyxWSAuthenticationServer_Options> AuthOptions = MakeOwned<TnyxWSAuthenticationServer_Options>();
  TnyxWSServerAuthentication Authentication{AuthOptions.get()};
  TOwned<TnyxWSHTTP2Server_Options> HTTP2 = MakeOwned<TnyxWSHTTP2Server_Options>();
  TOwned<TnyxWSFallBack_Options> FallBack = MakeOwned<TnyxWSFallBack_Options>();
  TRecordingHost* Host = nullptr;
  std::unique_ptr<TnyxWSServerRouter> Router;
  TIdContext* Context = new TIdContext(Mem.TCP(), nullptr, nullptr);
  TnyxWSConnectionServer* Conn = new TnyxWSConnectionServer;
};

// 24 bytes in all. The cut-short row keeps the first 16, which is exactly "PRI * HTTP/2.0\r\n", a
// complete first line without the rest.
const std::string cPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct TRouteCase {
  const char* Rule;
  std::string Bytes;
  bool Paused;
  // A text means the step is still waiting and names what would have timed out. The empty text is
  // also a wait, not the same as nullptr.
  const char* Result;  // nullptr: routed
  Lines Calls;
  // Rows are filled by position, so a row that sets Written must spell out the three switches
  // before it, in this order.
  bool HTTP2 = false;
  bool Flash = false;
  bool ServerSentEvents = false;
  std::string Written = {};  // the start of what the router itself wrote
};

TEST(ServerRouter, EachFirstRequestEndsInItsRow) {
  // The NUL is appended as a character because a string built from a plain literal stops at the
  // first NUL; the request is 23 bytes with it.
  const std::string flash = std::string("<policy-file-request/>") + '\0';
  // Neighbouring rows often differ in one input. With Content-Length: 5, the body "ab" leaves the
  // step waiting and calls no hook, while "abcde" gives "xhr" and "release". A bare "builtin:"
  // means the hook was handed an empty request line, as happens for a POST. In the last row the
  // default Retry of 3000 is written as 3000000.
  const std::vector<TRouteCase> cases = {
      {"the HTTP/2 preface starts a session", cPreface + "\x00\x00", false, nullptr, {"preface"}, true},
      {"a preface cut short waits for the rest", cPreface.substr(0, 16), false, RSWSErrorHeadTimeOut, {}, true},
      {"without HTTP/2 the preface is no HTTP/1.x request", cPreface, true, nullptr,
       {"builtin:", "unknown", "release"}},
      {"an XHR post waits for the body its head announces",
       "POST /nyx/xhr/g HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", false, "Request body timed out.", {}},
      {"an XHR post with its body is answered and released",
       "POST /nyx/xhr/g HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", false, nullptr, {"xhr", "release"}},
      {"a protocol post is answered and released", "POST /nyx/protocol/p/x HTTP/1.1\r\n\r\n", false, nullptr,
       {"protocol", "release"}},
      {"a built-in file is answered and released", "GET /nyxWebSockets.js HTTP/1.1\r\nHost: h\r\n\r\n", false,
       nullptr, {"builtin:GET /nyxWebSockets.js HTTP/1.1", "release"}},
      {"plain HTTP/1.1 is served on this thread, then released", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", false,
       nullptr, {"builtin:GET /a HTTP/1.1", "serve", "release"}},
      {"a POST is offered no built-in file", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, nullptr,
       {"builtin:", "serve", "release"}},
      {"a session login with session authentication off is plain HTTP",
       "GET /nyx/req/auth/session/x HTTP/1.1\r\n\r\n", false, nullptr,
       {"builtin:GET /nyx/req/auth/session/x HTTP/1.1", "serve", "release"}},
      {"a head cut short waits", "GET /a HTTP/1.1\r\nHo", false, RSWSErrorHeadTimeOut, {}},
      {"a Hixie-76 upgrade waits for its 8-byte key",
       "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\nabc", false, RSWSErrorKey3, {}},
      {"bytes that are not HTTP wait for a pause", "hello\r\n", false, "", {}},
      {"after the pause they go to the unknown-protocol hook", "hello\r\n", true, nullptr,
       {"builtin:", "unknown", "release"}},
      {"the Flash policy request with Flash off is released", flash, true, nullptr, {"builtin:", "release"}},
      {"the Flash policy request with Flash on is answered on the socket", flash, true, nullptr, {"builtin:"},
       false, true, false, "<cross-domain-policy><allow-access-from domain=\"*\""},
      {"server-sent events with the fall-back off are released",
       "GET /e HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", false, nullptr,
       {"builtin:GET /e HTTP/1.1", "release"}},
      {"server-sent events with the fall-back on are announced; retry is in ms",
       "GET /e HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", false, nullptr,
       {"builtin:GET /e HTTP/1.1", "connect"}, false, false, true, "retry: 3000000"},
  };
  for (const TRouteCase& c : cases) {
    SCOPED_TRACE(c.Rule);
    // A new rig for each row, so that buffered bytes, recorded calls and written text do not carry
    // over.
    TRig rig;
    // Set after the router was built: it holds pointers to these option objects, so the step sees
    // the new values.
    rig.HTTP2->Enabled = c.HTTP2;
    rig.FallBack->Flash()->Enabled = c.Flash;
    rig.FallBack->ServerSentEvents()->Enabled = c.ServerSentEvents;
    const char* result = rig.Step(c.Bytes, c.Paused);
    if (c.Result)
      EXPECT_STREQ(result, c.Result);
    else
      EXPECT_EQ(result, nullptr);
    EXPECT_EQ(rig.Host->Calls, c.Calls);
    const std::string written = rig.Mem.IO()->WrittenText();
    // A row without expected text demands that the router wrote nothing at all; otherwise the text
    // only has to occur in the output, since more may follow it.
    if (c.Written.empty())
      EXPECT_EQ(written, "");
    else
      EXPECT_NE(written.find(c.Written), std::string::npos) << written;
  }
}

// An upgrade is answered by the connection itself; the server's own
// watchdog monitor, known by the secret in its request line, is marked
// internal, and only it.
TEST(ServerRouter, AnUpgradeIsHandshakenAndTheMonitorIsKnownByItsSecret) {
  // Starts with the space after the target, so that each case can put its own path between "GET "
  // and this.
  const std::string upgrade =
      " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct TCase {
    const char* Rule;
    std::string Target;
    std::string Secret;
    bool Internal;
  };
  // The second and third rows send the same target and differ only in the secret: an empty secret
  // must match nothing.
  const TCase cases[] = {
      {"an application's upgrade", "/chat", "0123abcd", false},
      {"the monitor's upgrade", "/0123abcd", "0123abcd", true},
      {"no monitor running: nothing is internal", "/0123abcd", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Rule);
    TRig rig;
    rig.Host->Secret = c.Secret;
    EXPECT_EQ(rig.Step("GET " + c.Target + upgrade, false), nullptr);
    // No hook runs in this step, not even "established" or "release".
    EXPECT_TRUE(rig.Host->Calls.empty());
    // rfind from position 0 can only match at the very start, so the 101 line must be the first
    // thing written.
    EXPECT_EQ(rig.Mem.IO()->WrittenText().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    EXPECT_EQ(rig.Conn->IsInternal(), c.Internal);
  }
}

}  // namespace
}  // namespace nyx
