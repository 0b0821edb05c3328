/*
 * Tests the HTTP CONNECT client at two levels: the answer parser fed with bytes directly, and a
 * handler opened against a scripted proxy on the loopback address. Opening first sends a request
 * without credentials; a 407 makes it repeat the request with them, on the same connection if the
 * proxy keeps it and on a new one otherwise. Bytes that follow a successful answer belong to the
 * tunnel and must reach the handler's first read. Refusals, garbage, silence and an early close
 * raise from Open and leave no binding behind.
 */
#include "toolkit/nyxIdConnectThroughHttpProxy.h"

#include <gtest/gtest.h>

#include "framework/nyxIdIOHandlerStack.h"
#include "platform/Owned.h"
#include "support/ScriptedProxy.h"

using namespace nyx;
using namespace proxytest;

namespace {

const std::string kConnect = "CONNECT target.example:443 HTTP/1.0\r\n\r\n";
// The Basic value is the Base64 form of the default user and password of Through, joined by a
// colon.
const std::string kConnectAuth =
    "CONNECT target.example:443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n";

// Returns a handler that is set up but not opened, so a test can still change settings such as
// ReadTimeout first.
TOwned<TIdIOHandlerStack> Through(uint16_t aProxyPort, const String& aUser = "user", const String& aPassword = "pw") {
  auto handler = MakeOwned<TIdIOHandlerStack>();
  auto proxy = MakeOwned<TIdConnectThroughHttpProxy>();
  proxy->Host = "127.0.0.1";
  proxy->Port = aProxyPort;
  proxy->Username = aUser;
  proxy->Password = aPassword;
  proxy->SetEnabled(true);
  // The local owner ends with this function, so the tests rely on the handler to keep the proxy
  // object alive from here on.
  handler->SetTransparentProxy(proxy.get());
  // This is the destination named in the CONNECT line; the socket itself goes to the proxy's own
  // Host and Port.
  handler->SetHost("target.example");
  handler->SetPort(443);
  handler->ReadTimeout = 2000;
  return handler;
}

// Joins class name and message, so that one comparison checks both the type and the text of the
// error. A successful open gives a text of its own and shows up as a mismatch.
String OpenError(TIdIOHandlerStack& aHandler) {
  try {
    aHandler.Open();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "no exception";
}

}  // namespace

TEST(HttpProxyAnswerParser, TakesTheHeadAndARefusalsBodyWholeOrByteByByte) {
  struct Case {
    const char* rule;
    std::string bytes;
    TIdProxyReplyStep step;
    // Bytes that belong to the answer; what follows is left to the caller. "HTTP/1.0 200 OK" has
    // 15 characters and two CR LF pairs add four, so 19 are used and "TLS" stays for the tunnel.
    size_t used;
    // Set once the status line is complete and 0 before that. The head cut short already has 200
    // while the step is still prsNeedMore, so the code alone does not mean that the tunnel is
    // open.
    int32_t code;
  };
  const std::string refusal =
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\nProxy-Authenticate: Basic\r\n\r\nbody!";
  const Case cases[] = {
      {"200 without headers keeps the tunnel's bytes", "HTTP/1.0 200 OK\r\n\r\nTLS", prsDone, 19, 200},
      {"a 2xx body length is not read", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nTLS", prsDone, 38, 200},
      {"a refusal's body is read off", refusal + "next", prsDone, refusal.size(), 407},
      {"bare LF lines", "HTTP/1.1 403 Forbidden\nX: y\n\n", prsDone, 29, 403},
      {"no status line", "SSH-2.0-OpenSSH\r\n", prsBad, 17, 0},
      {"empty status line", "\r\n", prsBad, 2, 0},
      {"no code", "HTTP/1.0\r\n", prsBad, 10, 0},
      {"a word for a code", "HTTP/1.0 OK\r\n", prsBad, 13, 0},
      {"head cut short", "HTTP/1.1 200 OK\r\nVia: x", prsNeedMore, 23, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    TIdHttpProxyAnswerParser whole;
    size_t used = 0;
    EXPECT_EQ(whole.Feed({data, c.bytes.size()}, used), c.step);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(whole.StatusCode, c.code);
    TIdHttpProxyAnswerParser bytewise;
    size_t total = 0;
    TIdProxyReplyStep step = prsNeedMore;
    // Stops at the first final step, as the bytes after it are not the parser's. Each Feed reports
    // only the bytes of that call, so they are summed to compare with the single large feed.
    for (size_t i = 0; i < c.bytes.size() && step == prsNeedMore; ++i) {
      step = bytewise.Feed({data + i, 1}, used);
      total += used;
    }
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(total, c.used);
  }
}

TEST(HttpProxyAnswerParser, EndlessAnswersAreCut) {
  TIdHttpProxyAnswerParser lines;
  size_t used = 0;
  std::string many = "HTTP/1.1 200 OK\r\n";
  // No blank line ends the head, so without a limit on header lines the parser would go on asking
  // for more.
  for (int i = 0; i < 101; ++i) many += "X-Pad: 1\r\n";
  EXPECT_EQ(lines.Feed({reinterpret_cast<const uint8_t*>(many.data()), many.size()}, used), prsBad);
  EXPECT_EQ(lines.Error, "The HTTP proxy sent an invalid answer: too many header lines");
  TIdHttpProxyAnswerParser line;
  // A single header line that never ends has to be refused as well, or it would be collected
  // without bound.
  const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a');
  EXPECT_EQ(line.Feed({reinterpret_cast<const uint8_t*>(endless.data()), endless.size()}, used), prsBad);
  TIdHttpProxyAnswerParser body;
  // The announced length is enough for the refusal: no byte of the body has been fed.
  const std::string big = "HTTP/1.1 407 No\r\nContent-Length: 2000000\r\n\r\n";
  EXPECT_EQ(body.Feed({reinterpret_cast<const uint8_t*>(big.data()), big.size()}, used), prsBad);
}

TEST(HttpProxy, RequestLineAndCredentials) {
  auto owned = MakeOwned<TIdConnectThroughHttpProxy>();
  TIdConnectThroughHttpProxy& proxy = *owned;
  proxy.Username = "user";
  const TIdBytes plain = proxy.MakeRequest("::1", 8443, false);
  // An IPv6 address needs brackets, or its colons could not be told from the one before the port.
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "CONNECT [::1]:8443 HTTP/1.0\r\n\r\n");
  const TIdBytes auth = proxy.MakeRequest("h", 1, true);
  // An empty password still gets its ":".
  EXPECT_EQ(std::string(auth.begin(), auth.end()), "CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n");
  // A line break in the host would end the request line early and turn the rest into a header, so
  // the request is refused before anything is built from it.
  EXPECT_THROW(proxy.MakeRequest("h\r\nX: y", 1, false), EIdHttpProxyError);
}

TEST(HttpProxy, TunnelOpensAndKeepsTheFirstBytes) {
  // The first tunnel bytes are sent together with the answer and can arrive in the same read, so
  // whatever the parser leaves over must be kept for ReadString.
  ScriptedProxy proxy({{ReadUntil("\r\n\r\n"), Send("HTTP/1.0 200 Connection established\r\n\r\nhello"), Hold()}});
  auto handler = Through(proxy.Port());
  handler->Open();
  EXPECT_EQ(handler->ReadString(5), "hello");
  handler->Close();
  // A user name is set, yet the request carries no credentials because the proxy did not ask for
  // them.
  EXPECT_EQ(proxy.Received(0), kConnect);
}

TEST(HttpProxy, A407OnAKeptConnectionIsAnsweredOnIt) {
  // The four body bytes must be read off before the second answer, or "nope" would be taken for
  // the start of its status line.
  ScriptedProxy proxy({{ReadUntil("\r\n\r\n"),
                        Send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope"),
                        ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 OK\r\n\r\n"), Send("x"), Hold()}});
  auto handler = Through(proxy.Port());
  handler->Open();
  EXPECT_EQ(handler->ReadString(1), "x");
  handler->Close();
  EXPECT_EQ(proxy.Received(0), kConnect + kConnectAuth);
  EXPECT_EQ(proxy.Connections(), 1u);
}

TEST(HttpProxy, A407ThenCloseReconnectsWithCredentialsAtOnce) {
  for (const char* closing : {"Proxy-Connection: close\r\n", "Connection: close\r\n", ""}) {
    SCOPED_TRACE(closing);
    // An HTTP/1.0 answer without keep-alive ends its connection too.
    ScriptedProxy proxy({{ReadUntil("\r\n\r\n"),
                          Send(std::string("HTTP/1.0 407 Proxy Authentication Required\r\n") + closing + "\r\n"),
                          Close()},
                         {ReadUntil("\r\n\r\n"), Send("HTTP/1.0 200 OK\r\n\r\nin"), Hold()}});
    auto handler = Through(proxy.Port());
    handler->Open();
    EXPECT_EQ(handler->ReadString(2), "in");
    handler->Close();
    EXPECT_EQ(proxy.Received(0), kConnect);
    // The second connection starts with the credentials at once; repeating the plain request would
    // only bring another 407.
    EXPECT_EQ(proxy.Received(1), kConnectAuth);
  }
}

TEST(HttpProxy, RefusalsAndBadAnswersRaiseAndLeaveNoSocket) {
  struct Case {
    const char* rule;
    std::vector<Script> scripts;
    String user;
    const char* expected;
  };
  // An HTTP/1.1 answer without a close header keeps the connection, so in the "407 twice" case
  // both requests go over one connection. The second 407 ends the attempt instead of starting
  // another round.
  const std::string keep407 = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
  const Case cases[] = {
      {"403", {{ReadUntil("\r\n\r\n"), Send("HTTP/1.1 403 Forbidden\r\n\r\n"), Hold()}}, "user",
       "EIdHttpProxyError: 403 Forbidden"},
      {"407 without credentials", {{ReadUntil("\r\n\r\n"), Send(keep407), Hold()}}, "",
       "EIdHttpProxyError: 407 Proxy Authentication Required"},
      {"407 twice", {{ReadUntil("\r\n\r\n"), Send(keep407), ReadUntil("\r\n\r\n"), Send(keep407), Hold()}}, "user",
       "EIdHttpProxyError: 407 Proxy Authentication Required"},
      {"garbage", {{ReadUntil("\r\n\r\n"), Send("SSH-2.0-x\r\n"), Hold()}}, "user",
       "EIdHttpProxyError: The HTTP proxy sent an invalid answer: no HTTP status line"},
      {"silence", {{ReadUntil("\r\n\r\n"), Hold()}}, "user", "EIdReadTimeout: Read timed out."},
      {"close before answering", {{ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200"), Close()}}, "user",
       "EIdConnClosedGracefully: Connection Closed Gracefully."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ScriptedProxy proxy(c.scripts);
    auto handler = Through(proxy.Port(), c.user, "");
    // Shortens the limit set by Through, since the silent proxy makes Open wait for all of it.
    handler->ReadTimeout = 300;
    EXPECT_EQ(OpenError(*handler), c.expected);
    EXPECT_FALSE(handler->BindingAllocated());
  }
}
