// The OAuth2 provider gateway inside the WebSocket/HTTP server component
// over TLS on loopback, with scripted stand-ins for the provider's token
// endpoint and API (TLS servers on 127.0.0.1 that record what they get):
// the login and callback, what a failed or unusable token answer leaves,
// the guard of private paths, the tokens' life, the API relay and the REST
// client's errors.
#include "auth/nyxHTTP_OAuth2_Provider.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/nyxHTTP_API.h"
#include "support/TestClock.h"
#include "tests/auth/TLSExchange.h"
#include "tests/websocket/ws_tls_server.h"

namespace nyx {
namespace {

using tlsexchange::BodyOf;
using tlsexchange::Exchange;
using tlsexchange::HeaderOf;
using tlsexchange::StatusOf;

// A complete answer that the gateway accepts. PAT and PRT are the provider's tokens, which tests
// tell apart from the local id the browser receives.
const char* const kTokenAnswer = R"({"access_token":"PAT","token_type":"Bearer","expires_in":3600,)"
                                 R"("refresh_token":"PRT","scope":"read write"})";

// What a stand-in was sent.
struct TSeen {
  // Authorization and ContentLength are raw header values and are empty when the header was not
  // sent.
  String Method, Document, Authorization, ContentLength, Body;
};

// The server hands over a body either as a stream or as FormParams, so a null PostStream means the
// text is in the latter.
String BodyOfRequest(TIdHTTPRequestInfo* aRequest) {
  if (!aRequest->PostStream) return aRequest->FormParams;
  TStream& s = *aRequest->PostStream;
  String body(size_t(s.Size()), '\0');
  // The stream may have been read already, so it is rewound first. An empty body skips the read.
  s.SetPosition(0);
  if (!body.empty()) s.ReadBuffer(body.data(), int64_t(body.size()));
  return body;
}

// A TLS server on 127.0.0.1 that records each request and answers from a
// script (then 500), for the token endpoint and the API.
struct TStandIn {
  tlstest::TTLSServer Server;
  // Guards Script and Requests, which the server's threads and the test both use.
  std::mutex Lock;
  std::deque<std::pair<int32_t, String>> Script;
  std::vector<TSeen> Requests;
  uint16_t Port = 0;

  TStandIn() {
    // One handler serves both events below: GET and POST arrive through OnCommandGet, while PUT,
    // PATCH and DELETE come through OnCommandOther and would go unrecorded without it.
    auto handler = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      std::lock_guard g(Lock);
      Requests.push_back({q->Command, q->Document, q->RawHeaders().GetValue("Authorization"),
                          q->RawHeaders().GetValue("Content-Length"), BodyOfRequest(q)});
      std::pair<int32_t, String> answer{500, "{}"};
      if (!Script.empty()) {
        answer = Script.front();
        Script.pop_front();
      }
      r->SetResponseNo(answer.first);
      r->SetContentType("application/json");
      r->ContentText = answer.second;
    };
    Server.S->OnCommandGet = handler;
    Server.S->OnCommandOther = handler;
    // Bearer lines are recorded, not checked.
    Server.S->OnUnknownAuthentication = [](TnyxWSConnection*, const String&, const String&, String&, String&,
                                           bool& aHandled) { aHandled = true; };
    Port = Server.Start();
  }
  // Queues the answer to one request. It must be in place before the gateway or client is made to
  // ask, since an empty script gives a 500.
  void Add(int32_t aStatus, const String& aBody) {
    std::lock_guard g(Lock);
    Script.emplace_back(aStatus, aBody);
  }
  // A copy made under the lock, so it does not change while the test checks it.
  std::vector<TSeen> Seen() {
    std::lock_guard g(Lock);
    return Requests;
  }
  String URL(const String& aPath) const { return "https://127.0.0.1:" + IntToStr(Port) + aPath; }
};

// The gateway on a TLS server whose application answers "inside:<path>";
// one provider "p" with login path /login and its callback below it.
struct TGateway {
  // First made, last gone: the gateway reads it until it stops.
  testing::TnyxTestClock Clock;
  TStandIn Provider;
  tlstest::TTLSServer Server;
  // Declared after Server and so destroyed before it, which is why the destructor has to detach it
  // from the server first.
  TnyxHTTPComponentServer_OAuth2_Provider Gateway;
  // Taken after Clock exists. Tests count token expiries from this moment, the same one that At()
  // counts from.
  TDateTime Start = CurrentDateTime();
  // The clock aSeconds after the start.
  void At(int64_t aSeconds) { Clock.SetElapsed(uint64_t(aSeconds) * 1000); }
  // Counted on a server thread and read by the test, hence atomic; UnknownEndpoint is a string and
  // needs the lock.
  std::atomic<int> Unknown{0};
  std::mutex Lock;
  String UnknownEndpoint;
  uint16_t Port = 0;

  TGateway() {
    Server.S->Authentication()->Enabled = true;
    // The server reaches the gateway through this pointer, and authentication must be enabled for
    // it. Both are set before Start().
    Server.S->Authentication()->OAuth()->OAuth2Provider = &Gateway;
    Server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      // The "inside:" body shows that a request got past the gateway to the application. Document
      // holds the path without the query.
      r->ContentText = "inside:" + q->Document;
    };
    Gateway.OAuth2Options()->HTTPClientOptions()->TLSOptions()->VerifyCertificate = false;
    // Compared for equality with the bare path. The case with "?x=1" is refused as well, so the
    // endpoint passed in here comes without its query.
    Gateway.OnOAuth2IsPrivateEndpoint = [](TObject*, const String& aEndpoint, bool& aPrivate) {
      aPrivate = aEndpoint == "/private";
    };
    Gateway.OnOAuth2ProviderTokenUnknown = [this](TObject*, TnyxWSConnection*, const String& aEndpoint,
                                                  TnyxHTTPOAuth2ProviderResponse*) {
      ++Unknown;
      std::lock_guard g(Lock);
      UnknownEndpoint = aEndpoint;
    };
    // The "&" in the client secret is there to show that it is encoded in the token request.
    EXPECT_TRUE(Gateway.RegisterProvider("p", "CID", "C&S", "https://provider.example/authorize",
                                         Provider.URL("/token"), "read write", "/login",
                                         "https://localhost/login/callback"));
    // A name can be registered once: the second "p" is refused although its login path differs.
    EXPECT_FALSE(Gateway.RegisterProvider("p", "x", "x", "x", "x", "x", "/other", "x"));
    Port = Server.Start();
  }
  // Runs before the members go, so the server does not keep a pointer to a destroyed gateway.
  ~TGateway() { Server.S->Authentication()->OAuth()->OAuth2Provider = nullptr; }

  TnyxHTTPOAuthProviderPtr P() { return Gateway.Providers()->GetProvider("p"); }
  // Makes a new connection per call. aExtra must consist of complete header lines ending in CRLF,
  // because it is pasted between Host and Connection.
  std::string Get(const std::string& aTarget, const std::string& aExtra = "") {
    return Exchange(Port, "GET " + aTarget + " HTTP/1.1\r\nHost: localhost\r\n" + aExtra + "Connection: close\r\n\r\n");
  }
  // The state of a new login.
  std::string Login() {
    const std::string location = HeaderOf(Get("/login"), "Location");
    std::smatch m;
    // The $ requires the state to be the last parameter of the Location. Without a match the
    // result is empty, which callers check before relying on it.
    return std::regex_search(location, m, std::regex("[?&]state=([0-9A-F]{32})$")) ? std::string(m[1]) : "";
  }
  // aCode goes into the URL as it is, so the caller has to percent-encode it.
  std::string Callback(const std::string& aState, const std::string& aCode = "c0de") {
    return Get("/login/callback?code=" + aCode + "&state=" + aState);
  }
};

TEST(OAuth2Provider, ALoginAndItsCallbackOnAnotherConnectionGiveTheBrowserACookie) {
  TGateway g;
  String announced;
  // Runs while the callback is being answered. Content comes filled with RSOAuth2Success, and what
  // the handler leaves in it is the page the browser gets.
  g.Gateway.OnOAuth2ProviderTokenValid = [&](TObject*, TnyxWSConnection*, TnyxHTTPOAuth2ProviderToken* aToken,
                                             TnyxHTTPOAuth2ProviderResponse* aResponse) {
    announced = aToken->ID();
    EXPECT_EQ(aResponse->Content, RSOAuth2Success);
    aResponse->Content = "<p>signed in</p>";
  };
  const std::string login = g.Get("/login");
  ASSERT_EQ(StatusOf(login), "HTTP/1.1 302 Moved Temporarily") << login;
  const std::string location = HeaderOf(login, "Location");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(location, m,
                               std::regex("https://provider\\.example/authorize\\?response_type=code&client_id=CID&"
                                          "redirect_uri=https://localhost/login/callback&scope=read%20write&"
                                          "state=([0-9A-F]{32})")))
      << location;
  const std::string state = m[1];
  // The login is held as a pending client until its callback arrives, which may come on another
  // connection.
  EXPECT_EQ(g.P()->Clients()->Count(), 1);

  // The gateway asks the token endpoint while it handles the callback, so the answer has to be
  // ready beforehand.
  g.Provider.Add(200, kTokenAnswer);
  // "+" in a code must reach the provider as a "+", not as a blank.
  const std::string callback = g.Callback(state, "a%2Bb%2Fc");
  ASSERT_EQ(StatusOf(callback), "HTTP/1.1 200 OK") << callback;
  EXPECT_EQ(BodyOf(callback), "<p>signed in</p>");
  // The cookie carries the local id the handler saw, not the provider's PAT.
  EXPECT_NE(callback.find("\r\nset-cookie: nyxOAuth2Token=" + std::string(announced) + "; Secure; HttpOnly\r\n"),
            std::string::npos)
      << callback;
  EXPECT_TRUE(std::regex_match(std::string(announced), std::regex("[0-9a-f]{64}")));
  const auto seen = g.Provider.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The code a%2Bb%2Fc is decoded to a+b/c and encoded again for the form. Had the "+" been read
  // as a blank, %20 would stand here. The secret C&S becomes C%26S.
  EXPECT_EQ(seen[0].Body,
            "grant_type=authorization_code&code=a%2Bb%2Fc&redirect_uri=https%3A%2F%2Flocalhost%2Flogin%2Fcallback&"
            "client_id=CID&client_secret=C%26S");

  auto token = g.Gateway.Tokens()->GetTokenByID(announced);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->AccessToken, "PAT");
  EXPECT_EQ(token->RefreshToken, "PRT");
  EXPECT_EQ(token->Scope, "read write");
  EXPECT_EQ(token->Provider, g.P());
  // The login is over: its client is gone, and the same callback is the
  // application's.
  EXPECT_EQ(g.P()->Clients()->Count(), 0);
  EXPECT_EQ(BodyOf(g.Callback(state)), "inside:/login/callback");
}

TEST(OAuth2Provider, AFailedOrUnusableTokenAnswerIsRefusedAndStoresNothing) {
  struct TCase {
    const char* Name;
    int32_t Status;
    const char* Body;
  };
  // Besides an outright refusal, the cases cover a 200 that lacks an access token or a positive
  // numeric lifetime. A token without a usable expiry is turned down, not stored with a default.
  const TCase cases[] = {
      {"refused", 400, R"({"error":"invalid_grant"})"},
      {"no expires_in", 200, R"({"access_token":"PAT"})"},
      {"expires_in 0", 200, R"({"access_token":"PAT","expires_in":0})"},
      {"expires_in negative", 200, R"({"access_token":"PAT","expires_in":-5})"},
      {"expires_in not a number", 200, R"({"access_token":"PAT","expires_in":"soon"})"},
      {"no access_token", 200, R"({"expires_in":3600})"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGateway g;
    bool announced = false;
    g.Gateway.OnOAuth2ProviderTokenValid = [&](TObject*, TnyxWSConnection*, TnyxHTTPOAuth2ProviderToken*,
                                               TnyxHTTPOAuth2ProviderResponse*) { announced = true; };
    const std::string state = g.Login();
    ASSERT_FALSE(state.empty());
    g.Provider.Add(c.Status, c.Body);
    EXPECT_EQ(StatusOf(g.Callback(state)), "HTTP/1.1 401 Unauthorized");
    EXPECT_FALSE(announced);
    // The token store and the pending logins must both be empty: the failure uses up the login as
    // well.
    EXPECT_EQ(g.Gateway.Tokens()->Count(), 0);
    EXPECT_EQ(g.P()->Clients()->Count(), 0);
    // The login is forgotten: a repeated callback goes to the application.
    EXPECT_EQ(BodyOf(g.Callback(state)), "inside:/login/callback");
    // Still one request, so the repeated callback did not send the code to the provider again.
    EXPECT_EQ(g.Provider.Seen().size(), 1u);
  }
}

TEST(OAuth2Provider, WithoutAHandlerTheTokenIsStoredAndNothingWritten) {
  TGateway g;
  const std::string state = g.Login();
  g.Provider.Add(200, kTokenAnswer);
  // No OnOAuth2ProviderTokenValid is set, so the exchange ends without a single byte, not even a
  // status line, although the token below was stored.
  EXPECT_EQ(g.Callback(state), "");
  ASSERT_EQ(g.Gateway.Tokens()->Count(), 1);
  // An unknown state is no login of the gateway's.
  EXPECT_EQ(BodyOf(g.Callback("0123456789ABCDEF0123456789ABCDEF")), "inside:/login/callback");
}

TEST(OAuth2Provider, CookieLineFollowsTheCookieOptions) {
  struct TCase {
    // A false flag, an empty string or a MaxAge of 0 or below leaves its attribute out of the
    // line; the order of those that remain is fixed.
    bool Secure, HttpOnly;
    int32_t MaxAge;
    const char *Domain, *Path, *SameSite, *Expected;
  };
  const TCase cases[] = {
      {true, true, 0, "", "", "", "set-cookie: nyxOAuth2Token=ID; Secure; HttpOnly"},
      {false, true, 0, "", "", "", "set-cookie: nyxOAuth2Token=ID; HttpOnly"},
      {true, false, 0, "", "", "", "set-cookie: nyxOAuth2Token=ID; Secure"},
      {false, false, -1, "", "", "", "set-cookie: nyxOAuth2Token=ID"},
      {true, true, 60, "example.org", "/", "Strict",
       "set-cookie: nyxOAuth2Token=ID; Secure; HttpOnly; Max-Age=60; Domain=example.org; Path=/; SameSite=Strict"},
  };
  for (const TCase& c : cases) {
    TnyxHTTPComponentServer_OAuth2_Provider gateway;
    TnyxHTTPOAuth2ServerProvider_Options options;
    options.Cookies()->Secure = c.Secure;
    options.Cookies()->HttpOnly = c.HttpOnly;
    options.Cookies()->MaxAge = c.MaxAge;
    options.Cookies()->Domain = c.Domain;
    options.Cookies()->Path = c.Path;
    options.Cookies()->SameSite = c.SameSite;
    // The options are filled in a separate object and handed over as a whole, so this also checks
    // that the nested cookie settings come across.
    gateway.SetOAuth2Options(options);
    EXPECT_EQ(gateway.GetSetCookieHeader("ID"), c.Expected);
  }
}

TEST(OAuth2Provider, PrivatePathsPassOnlyWithTheLocalTokenId) {
  struct TCase {
    const char* Name;
    bool Cookies;
    const char* Target;
    std::string Extra;  // with "ID" for the local id, "PAT" the provider's token
    bool Passes;
  };
  // The cookie is found among others and whatever the case of its name. The provider's own token
  // does not open a private path; the local id does, as cookie or bearer. With cookies switched
  // off, the bearer form alone counts.
  const TCase cases[] = {
      {"cookie", true, "/private", "Cookie: a=1; nyxoauth2token=ID\r\n", true},
      {"nothing", true, "/private", "", false},
      {"provider's own token", true, "/private", "Authorization: Bearer PAT\r\n", false},
      {"bearer local id", true, "/private", "Authorization: Bearer ID\r\n", true},
      {"unknown cookie", true, "/private", "Cookie: nyxOAuth2Token=0123\r\n", false},
      {"cookies off, cookie", false, "/private", "Cookie: nyxOAuth2Token=ID\r\n", false},
      {"cookies off, bearer", false, "/private", "Authorization: Bearer ID\r\n", true},
      {"a query is no way round", true, "/private?x=1", "", false},
      {"public path", true, "/public", "", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGateway g;
    g.Gateway.OAuth2Options()->Cookies()->Enabled = c.Cookies;
    auto token = g.Gateway.AddToken(g.P(), "PAT", "read", IncSecond(g.Start, 60), "");
    ASSERT_TRUE(token);
    // Puts the real id in place of the word ID. The word boundaries keep the replacement from
    // touching longer words that contain those letters.
    const std::string extra = std::regex_replace(c.Extra, std::regex("\\bID\\b"), std::string(token->ID()));
    const std::string answer = g.Get(c.Target, extra);
    if (c.Passes) {
      EXPECT_EQ(BodyOf(answer), "inside:" + std::string(c.Target).substr(0, std::string(c.Target).find('?')));
    } else {
      EXPECT_EQ(StatusOf(answer), "HTTP/1.1 401 Unauthorized");
      // A refused request must raise the unknown-token event exactly once.
      EXPECT_EQ(g.Unknown.load(), 1);
      std::lock_guard l(g.Lock);
      // This event receives the target with its query, "/private?x=1", whereas the private-path
      // check sees the bare path.
      EXPECT_EQ(g.UnknownEndpoint, c.Target);
    }
  }
}

// What the application's unknown-token handler writes is the one answer
// the request gets; the server adds its 401 only when the handler wrote
// nothing.
TEST(OAuth2Provider, AnUnknownTokenHandlersAnswerIsTheOnlyAnswer) {
  struct TCase {
    const char* Name;
    const char* Redirect;  // nullptr: the handler writes nothing
    const char* Status;
  } cases[] = {
      {"redirect to the login", "/login", "HTTP/1.1 302 Moved Temporarily"},
      {"nothing written", nullptr, "HTTP/1.1 401 Unauthorized"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGateway g;
    const char* redirect = c.Redirect;
    // Replaces the handler that TGateway installed, so Unknown is not counted in this test. The
    // pointer is captured by value.
    g.Gateway.OnOAuth2ProviderTokenUnknown = [redirect](TObject*, TnyxWSConnection*, const String&,
                                                        TnyxHTTPOAuth2ProviderResponse* aResponse) {
      if (redirect) aResponse->RedirectURL = redirect;
    };
    // Holds whatever came back before the connection closed. The check below drops the first
    // character, so the opening status line cannot match and any second one would.
    const std::string answer = g.Get("/private");
    EXPECT_EQ(StatusOf(answer), c.Status) << answer;
    // One status line in all that came back.
    EXPECT_EQ(std::regex_search(answer.substr(1), std::regex("HTTP/1\\.1 [0-9]{3}")), false) << answer;
  }
}

TEST(OAuth2Provider, TokensLiveUntilTheirExpiryAndOutliveTheirProvider) {
  TGateway g;
  // A token that has already expired is not stored, and the caller gets a null pointer.
  EXPECT_FALSE(g.Gateway.AddToken(g.P(), "OLD", "", IncSecond(g.Start, -1), ""));
  // The boundary belongs to the expired side: a token whose expiry is the current moment is
  // refused too.
  EXPECT_FALSE(g.Gateway.AddToken(g.P(), "NOW", "", CurrentDateTime(), ""));
  EXPECT_EQ(g.Gateway.Tokens()->Count(), 0);
  auto shortLived = g.Gateway.AddToken(g.P(), "SHORT", "", IncSecond(g.Start, 10), "");
  auto longLived = g.Gateway.AddToken(g.P(), "LONG", "", IncSecond(g.Start, 100), "");
  ASSERT_TRUE(shortLived && longLived);
  EXPECT_EQ(g.Gateway.GetProviderAccessToken(shortLived->ID()), "SHORT");
  // An id with its first character cut off finds nothing, so ids must match in full.
  EXPECT_EQ(g.Gateway.GetProviderAccessToken(String(shortLived->ID()).substr(1)), "");

  // The provider goes while tokens still name it.
  EXPECT_TRUE(g.Gateway.UnRegisterProvider("p"));
  // The token shares ownership of its provider, so the name can still be read after the provider
  // was unregistered.
  EXPECT_EQ(longLived->Provider->ProviderName(), "p");
  // Exactly the expiry of the short token. It is already invalid at this second, in line with the
  // refusal of NOW above.
  g.At(10);
  // Looking up an expired token gives an empty string and also removes it, which the count on the
  // next line relies on.
  EXPECT_EQ(g.Gateway.GetProviderAccessToken(shortLived->ID()), "");
  EXPECT_EQ(g.Gateway.Tokens()->Count(), 1);  // the expired one was dropped
  EXPECT_EQ(g.Gateway.GetProviderAccessToken(longLived->ID()), "LONG");
  EXPECT_TRUE(g.Gateway.RemoveToken(longLived->ID()));
  EXPECT_EQ(g.Gateway.GetProviderAccessToken(longLived->ID()), "");
}

TEST(OAuth2Provider, AbandonedLoginsAreDroppedByAgeAndNumber) {
  TGateway g;
  // With room for two, the third login pushes out the oldest one, so first is gone while third is
  // pending.
  g.Gateway.OAuth2Options()->MaxPendingLogins = 2;
  const std::string first = g.Login();
  const std::string second = g.Login();
  const std::string third = g.Login();
  EXPECT_EQ(g.P()->Clients()->Count(), 2);
  EXPECT_FALSE(g.P()->GetClient(first, false));
  EXPECT_TRUE(g.P()->GetClient(third, false));
  // By now the earlier logins are too old. The next login clears them out, leaving its own client
  // as the single one.
  g.At(601);
  const std::string fourth = g.Login();
  EXPECT_EQ(g.P()->Clients()->Count(), 1);
  EXPECT_TRUE(g.P()->GetClient(fourth, false));
  // A callback for a dropped login is no longer the gateway's and goes through to the application.
  EXPECT_EQ(BodyOf(g.Callback(second)), "inside:/login/callback");
}

TEST(OAuth2Provider, RelayedCallsCarryTheProvidersTokenAndTheirBody) {
  TGateway g;
  TStandIn api;
  auto token = g.Gateway.AddToken(g.P(), "PAT", "read", IncSecond(g.Start, 60), "");
  ASSERT_TRUE(token);
  const String id = token->ID();
  TStringList extra;
  extra.Add("X-Extra: 1");
  struct TCase {
    const char* Method;
    String Id;
    std::function<String()> Call;
    const char *Authorization, *Body;
    bool HasLength;
  };
  // The accented letter is given as its two UTF-8 bytes, which must arrive unchanged. DELETE is
  // tried with and without a body. An unknown id does not stop the call: it goes out with a bare
  // "Bearer" and no token.
  const TCase cases[] = {
      {"GET", id, [&] { return g.Gateway.Get(id, api.URL("/me"), &extra); }, "Bearer PAT", "", false},
      {"POST", id, [&] { return g.Gateway.Post(id, api.URL("/me"), "{\"a\":\"\xC3\xA9\"}"); }, "Bearer PAT",
       "{\"a\":\"\xC3\xA9\"}", true},
      {"PUT", id, [&] { return g.Gateway.Put(id, api.URL("/me"), "put-body"); }, "Bearer PAT", "put-body", true},
      {"PATCH", id, [&] { return g.Gateway.Patch(id, api.URL("/me"), "patch-body"); }, "Bearer PAT", "patch-body",
       true},
      {"DELETE", id, [&] { return g.Gateway.Delete(id, api.URL("/me")); }, "Bearer PAT", "", false},
      {"DELETE", id, [&] { return g.Gateway.Delete(id, api.URL("/me"), nullptr, "gone"); }, "Bearer PAT", "gone",
       true},
      {"GET", "unknown", [&] { return g.Gateway.Get(String("unknown"), api.URL("/me")); }, "Bearer", "", false},
  };
  size_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Body);
    // The number makes the answer unique to this case, so an answer left from an earlier call
    // would be noticed.
    api.Add(200, "answer-" + std::to_string(n));
    EXPECT_EQ(c.Call(), "answer-" + std::to_string(n));
    const auto seen = api.Seen();
    // n goes up here, after its last use in the answer text, so it equals the number of requests
    // so far and names the next answer.
    ASSERT_EQ(seen.size(), ++n);
    EXPECT_EQ(seen.back().Method, c.Method);
    EXPECT_EQ(seen.back().Document, "/me");
    // Trimmed because an empty token can leave a blank behind "Bearer".
    EXPECT_EQ(Trim(seen.back().Authorization), c.Authorization);
    EXPECT_EQ(seen.back().Body, c.Body);
    // A missing Content-Length and a "0" both count as no body.
    EXPECT_EQ(!seen.back().ContentLength.empty() && seen.back().ContentLength != "0", c.HasLength);
  }
}

TEST(OAuth2Provider, AnAPIErrorCarriesItsBodyToTheCallerOrTheHandler) {
  TStandIn api;
  // The client is made anew for each pass: first without a handler, where Get() throws, then with
  // one, where the error goes to the handler and Get() returns normally.
  for (const bool handled : {false, true}) {
    SCOPED_TRACE(handled);
    TnyxHTTPAPI_client client;
    EXPECT_EQ(client.TLSOptions()->Version, tls1_2);
    client.TLSOptions()->VerifyCertificate = false;
    String reported;
    if (handled) client.OnHTTPAPIException = [&](TObject*, Exception& E) { reported = E.Message(); };
    api.Add(404, "nope");
    // A value Get() would not return, so the empty result expected below must really come from the
    // call.
    String result = "unset";
    try {
      result = client.Get(api.URL("/missing"));
    } catch (const EIdHTTPProtocolException& E) {
      // The prefix records that the error came as an exception, which the check against handled
      // reads back.
      reported = "raised:" + E.Message();
    }
    const std::string text = reported;
    // The API's body is appended to the error message after a full stop and a blank, so "nope"
    // ends it on either route.
    EXPECT_TRUE(text.ends_with(". nope")) << text;
    EXPECT_EQ(text.starts_with("raised:"), !handled);
    if (handled) {
      EXPECT_EQ(result, "");
    }
  }
}

}  // namespace
}  // namespace nyx
