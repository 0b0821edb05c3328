// The OAuth2 authorization server inside the WebSocket/HTTP server component
// over TLS on loopback: the authorization-code and refresh grants end to
// end, hostile requests at each endpoint, token checks of upgrades and
// plain requests, and what expires.
#include "auth/nyxHTTP_OAuth2_Server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Owned.h"
#include "support/TestClock.h"
#include "support/LoopbackSockets.h"
#include "tests/auth/TLSExchange.h"
#include "tests/websocket/ws_tls_server.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdSSLOpenSSLSession.h"

namespace nyx {
namespace {

// Drives a server on loopback with raw HTTP text and checks the status lines, headers and JSON
// that come back. TOAuthServer holds the path the tests share: get the sign-in page, take the id
// from its form, post the sign-in, take the code from the redirect, then trade the code for
// tokens. Every step needs what the step before returned, so a failure early on shows up later as
// an empty string. Expiry is tested by moving a test clock, not by waiting. Some tests also ask
// the OAuth2 component directly, for its count of pending authorizations or whether a token is
// valid.
const std::string kRedirect = "https://app.example/cb?x=1";

// Percent-encodes every byte except letters, digits and - . _ ~, with uppercase hex. "st&8 ="
// becomes "st%268%20%3D", the exact text the redirect checks expect back.
std::string Enc(std::string_view aText) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : aText) {
    // The cast matters: a char may be signed, and isalnum is undefined for negative values other
    // than EOF.
    if (isalnum(uint8_t(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High four bits first, then the low four: '&' is 0x26, so it gives '2' and '6'.
      out.push_back(hex[uint8_t(c) >> 4]);
      out.push_back(hex[uint8_t(c) & 15]);
    }
  }
  return out;
}

using tlsexchange::BodyOf;
using tlsexchange::Exchange;
using tlsexchange::HeaderOf;
using tlsexchange::StatusOf;

// A JSON string member of a flat object ("" when absent).
std::string Member(const std::string& aJSON, const std::string& aName) {
  std::smatch m;
  // The name goes into the pattern unescaped, so it must hold no regex characters. The value ends
  // at the first quote, and numbers do not match at all, which is why expires_in is looked for
  // with find() instead.
  if (std::regex_search(aJSON, m, std::regex("\"" + aName + "\":\"([^\"]*)\""))) return m[1];
  return {};
}

// One server with two registered apps, plus the requests a client and a browser would send to it.
// The members are initialized before the constructor body runs, so the body can configure Server
// and OAuth2 and start listening last.
struct TOAuthServer {
  // First made, last gone: the server reads it until it stops.
  testing::TnyxTestClock Clock;
  // Everything is set before Server.Start(): TLS on or off, the handlers and both apps. ClientId,
  // Secret and OtherId are therefore filled in before a request can be built.
  explicit TOAuthServer(bool aTLS = true) {
    if (!aTLS) Server.S->SetSSL(false);
    Server.S->Authentication()->Enabled = true;
    Server.S->Authentication()->OAuth()->OAuth2 = &OAuth2;
    // The body "inside" marks a request that got past authentication and reached the application.
    Server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) { r->ContentText = "inside"; };
    OAuth2.OnOAuth2Authentication = [](TnyxWSConnection*, TnyxHTTPOAuth2Request*, const String& aUser,
                                       const String& aPassword, bool& aOK) {
      // The password has a space and an ampersand, so sign-in works only if the form body is split
      // first and decoded afterwards.
      aOK = aUser == "alice" && aPassword == "pa ss&word";
    };
    EXPECT_TRUE(OAuth2.RegisterApp("My <App>", kRedirect, ClientId, Secret));
    String otherSecret;
    // The second app serves as the wrong owner of a redirect URI and, by its name, as the holder
    // of tokens added by hand. Its secret is not needed later.
    EXPECT_TRUE(OAuth2.RegisterApp("other", "https://other.example/cb", OtherId, otherSecret));
    Port = Server.Start();
  }
  // OAuth2 is declared after Server and so is destroyed before it. Clearing the pointer here,
  // before any member goes, keeps the server from pointing at a destroyed component.
  ~TOAuthServer() { Server.S->Authentication()->OAuth()->OAuth2 = nullptr; }

  // aExtra is put in as it stands, so it must be whole header lines, each ending in CRLF.
  std::string Get(const std::string& aTarget, const std::string& aExtra = "") {
    return Exchange(Port, "GET " + aTarget + " HTTP/1.1\r\nHost: localhost\r\n" + aExtra + "Connection: close\r\n\r\n");
  }
  std::string Post(const std::string& aTarget, const std::string& aBody, const std::string& aExtra = "") {
    // The length is that of the body as passed, so callers must encode the values before they
    // call.
    return Exchange(Port, "POST " + aTarget + " HTTP/1.1\r\nHost: localhost\r\n" + aExtra +
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(aBody.size()) + "\r\nConnection: close\r\n\r\n" + aBody);
  }
  // Client_ID is in mixed case on purpose: the page is still served, so parameter names match
  // whatever their case. The scope decodes to "read <write>", which would be markup if the page
  // did not escape it.
  std::string AuthQuery(const std::string& aState = "st&8 =") {
    return "response_type=code&Client_ID=" + ClientId + "&redirect_uri=" + Enc(kRedirect) +
           "&scope=read%20%3Cwrite%3E&state=" + Enc(aState);
  }
  // The id the page's sign-in form carries.
  static std::string PageId(const std::string& aPage) {
    std::smatch m;
    // Gives "" when the page has no form with an id of 64 lowercase hex digits, as with an error
    // answer.
    return std::regex_search(aPage, m, std::regex("name=\"id\" value=\"([0-9a-f]{64})\"")) ? std::string(m[1]) : "";
  }
  // aState goes into the body, while the query keeps AuthQuery's default state. Signing in with
  // "other state" can still succeed, so it is the state in the body that is compared.
  std::string SignIn(const std::string& aId, const std::string& aState, const std::string& aPassword = "pa ss&word") {
    return Post("/nyx/oauth2/auth?" + AuthQuery(),
                "request_type=sign-in&username=alice&password=" + Enc(aPassword) + "&id=" + aId + "&state=" + Enc(aState));
  }
  // A fresh code, through the page and the sign-in.
  std::string NewCode() {
    // Each call opens an authorization of its own. The sign-in has to repeat AuthQuery's default
    // state, or no code is issued and the result is "".
    const std::string id = PageId(Get("/nyx/oauth2/auth?" + AuthQuery()));
    std::smatch m;
    const std::string location = HeaderOf(SignIn(id, "st&8 ="), "Location");
    return std::regex_search(location, m, std::regex("code=([0-9a-f]{32})")) ? std::string(m[1]) : "";
  }
  std::string CodeForm(const std::string& aCode) {
    return "grant_type=authorization_code&code=" + aCode + "&redirect_uri=" + Enc(kRedirect) + "&client_id=" + ClientId +
           "&client_secret=" + Secret;
  }
  std::string Token(const std::string& aBody, const std::string& aExtra = "") {
    return Post("/nyx/oauth2/token", aBody, aExtra);
  }
  // Asks the component without a connection. The call is not a pure read: a scan that meets an
  // expired token drops it.
  bool Valid(const std::string& aToken) { return OAuth2.IsOAuth2TokenValid(nullptr, String(aToken)); }

  tlstest::TTLSServer Server;
  TnyxHTTPComponentServer_OAuth2 OAuth2;
  TDateTime Start = CurrentDateTime();
  // The clock aSeconds after the start (it may go back).
  void At(int64_t aSeconds) { Clock.SetElapsed(uint64_t(aSeconds) * 1000); }
  String ClientId, Secret, OtherId;
  uint16_t Port = 0;
};

TEST(OAuth2Server, TheCodeGrantAndARefreshGiveTokensThatTheServerAccepts) {
  TOAuthServer s;
  // The handlers add 1 only when they are given a request object, so the totals at the end prove
  // both the number of calls and that argument.
  int afterAccess = 0, afterRefresh = 0;
  s.OAuth2.OnOAuth2AfterAccessToken = [&](TObject*, TnyxWSConnection*, TnyxHTTPOAuth2Request* r, const String&) {
    afterAccess += r != nullptr;
  };
  s.OAuth2.OnOAuth2AfterRefreshToken = [&](TObject*, TnyxWSConnection*, TnyxHTTPOAuth2Request* r, const String&) {
    afterRefresh += r != nullptr;
  };
  const std::string page = s.Get("/nyx/oauth2/auth?" + s.AuthQuery());
  ASSERT_EQ(StatusOf(page), "HTTP/1.1 200 OK");
  // Names and scopes are shown as text, never as markup.
  EXPECT_NE(page.find("<b>My &lt;App&gt;</b>"), std::string::npos);
  EXPECT_NE(page.find("Scopes: read &lt;write&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<write>"), std::string::npos);
  const std::string id = TOAuthServer::PageId(page);
  ASSERT_EQ(id.size(), 64u);

  const std::string signIn = s.SignIn(id, "st&8 =");
  ASSERT_EQ(StatusOf(signIn), "HTTP/1.1 302 Moved Temporarily");
  // The registered URI already has a query, so the code must be joined with '&' and not with a
  // second '?'. The state comes back encoded, which keeps its own '&' from starting a new
  // parameter.
  const std::string location = HeaderOf(signIn, "Location");
  ASSERT_TRUE(std::regex_match(location, std::regex("https://app\\.example/cb\\?x=1&code=[0-9a-f]{32}&state=st%268%20%3D")))
      << location;
  // Skips the five characters of "code=" and takes the 32 hex digits, leaving off the state that
  // follows.
  const std::string code = location.substr(location.find("code=") + 5, 32);

  // The client authenticates with HTTP Basic here, in the body below.
  const std::string basic = "Authorization: Basic " +
                            std::string(TIdEncoderMIME::EncodeString(String(s.ClientId + ":" + s.Secret))) + "\r\n";
  const std::string token = s.Token("grant_type=authorization_code&code=" + code + "&redirect_uri=" + Enc(kRedirect), basic);
  ASSERT_EQ(StatusOf(token), "HTTP/1.1 200 OK") << token;
  // The answer carries live tokens, so no cache may keep it.
  EXPECT_EQ(HeaderOf(token, "Cache-Control"), "no-store");
  const std::string json = BodyOf(token);
  EXPECT_EQ(Member(json, "token_type"), "Bearer");
  EXPECT_EQ(Member(json, "scope"), "read <write>");
  EXPECT_NE(json.find("\"expires_in\":3600"), std::string::npos) << json;
  const std::string access = Member(json, "access_token");
  const std::string refresh = Member(json, "refresh_token");
  EXPECT_TRUE(std::regex_match(access, std::regex("[0-9a-f]{64}"))) << json;
  EXPECT_TRUE(std::regex_match(refresh, std::regex("[0-9a-f]{64}"))) << json;
  EXPECT_TRUE(s.Valid(access));

  // Moves into the first token's lifetime of 3600 seconds. The refresh below must report 3600
  // again, not the 3500 that were left.
  s.At(100);
  // The grant type in capitals is accepted, and '+' is read as a space, so this scope equals the
  // granted "read <write>".
  const std::string refreshed = BodyOf(s.Token("grant_type=REFRESH_TOKEN&refresh_token=" + refresh + "&client_id=" +
                                               s.ClientId + "&client_secret=" + s.Secret + "&scope=read+%3Cwrite%3E"));
  const std::string access2 = Member(refreshed, "access_token");
  EXPECT_TRUE(std::regex_match(access2, std::regex("[0-9a-f]{64}"))) << refreshed;
  EXPECT_EQ(refreshed.find("refresh_token"), std::string::npos) << refreshed;
  EXPECT_NE(refreshed.find("\"expires_in\":3600"), std::string::npos) << refreshed;
  // The first token has 3500 seconds left, so it is the refresh that ended it and not its age.
  EXPECT_FALSE(s.Valid(access));
  EXPECT_TRUE(s.Valid(access2));
  // The refresh token stays; an omitted scope is the one granted.
  EXPECT_EQ(StatusOf(s.Token("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + s.ClientId +
                             "&client_secret=" + s.Secret)),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(afterAccess, 1);
  EXPECT_EQ(afterRefresh, 2);
}

// With an unknown client or a redirect URI that does not match, the error is answered directly,
// since a redirect would send the browser to an address nobody registered. A missing state or an
// unsupported response type is reported by redirect to the registered URI.
TEST(OAuth2Server, TheAuthorizationEndpointRefusesHostileRequests) {
  TOAuthServer s;
  const std::string id = s.ClientId;
  const std::string cb = Enc(kRedirect);
  struct Case {
    const char* Name;
    std::string Query;
    const char* Status;
    std::string Location;  // the start of the redirect, when one is expected
  };
  // In the prefix row "%26y%3D2" decodes to "&y=2", so the URI begins with the registered one and
  // is still refused: the match is exact. The implicit grant row sends no redirect_uri and is
  // redirected to the registered one. "%zz" is a percent sign without hex digits.
  const Case cases[] = {
      {"unknown client", "response_type=code&client_id=ABC&redirect_uri=" + cb + "&state=s", "HTTP/1.1 404 Not Found", ""},
      {"another redirect URI", "response_type=code&client_id=" + id + "&redirect_uri=" + Enc("https://evil.example/cb") + "&state=s",
       "HTTP/1.1 400 Bad Request", ""},
      {"the registered URI as a prefix", "response_type=code&client_id=" + id + "&redirect_uri=" + cb + "%26y%3D2&state=s",
       "HTTP/1.1 400 Bad Request", ""},
      {"the redirect URI of another app", "response_type=code&client_id=" + id + "&redirect_uri=" + Enc("https://other.example/cb") + "&state=s",
       "HTTP/1.1 400 Bad Request", ""},
      {"no state", "response_type=code&client_id=" + id + "&redirect_uri=" + cb, "HTTP/1.1 302 Moved Temporarily",
       kRedirect + "&error=invalid_request"},
      {"implicit grant", "response_type=token&client_id=" + id + "&state=s", "HTTP/1.1 302 Moved Temporarily",
       kRedirect + "&error=unsupported_response_type&state=s"},
      {"oversized scope", "response_type=code&client_id=" + id + "&state=s&scope=" + std::string(3000, 'a'),
       "HTTP/1.1 400 Bad Request", ""},
      {"broken escape", "response_type=code&client_id=" + id + "&state=%zz", "HTTP/1.1 400 Bad Request", ""},
      {"empty query", "", "HTTP/1.1 404 Not Found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string answer = s.Get("/nyx/oauth2/auth?" + c.Query);
    EXPECT_EQ(StatusOf(answer), c.Status) << answer.substr(0, 200);
    // Compared as a whole, so a row with an empty Location also proves that no redirect was sent.
    EXPECT_EQ(HeaderOf(answer, "Location"), c.Location);
    // Checked after each row, so a refusal that left a pending authorization behind is reported
    // under its own name.
    EXPECT_EQ(s.OAuth2.Requests()->Count(), 0);
  }
}

TEST(OAuth2Server, SignInNeedsTheRightStateAndPasswordAndUsesTheAuthorizationUp) {
  TOAuthServer s;
  // Low enough for the 200-character password below to exceed it, yet above the 64-character id
  // and the other values these requests send.
  s.OAuth2.OAuth2Options()->MaxParamLength = 100;
  const std::string page = s.Get("/nyx/oauth2/auth?" + s.AuthQuery());
  const std::string id = TOAuthServer::PageId(page);
  // A second authorization of the same client with its own state, used to show that the two are
  // kept apart.
  const std::string other = TOAuthServer::PageId(s.Get("/nyx/oauth2/auth?" + s.AuthQuery("other state")));
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(other.empty());
  // The form of one authorization with the state of another.
  EXPECT_EQ(StatusOf(s.SignIn(id, "other state")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(StatusOf(s.SignIn(id, "")), "HTTP/1.1 400 Bad Request");
  // The id has the right length and digits but belongs to no authorization, so the lookup fails
  // and not the format.
  EXPECT_EQ(StatusOf(s.SignIn(std::string(64, 'a'), "st&8 =")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusOf(s.SignIn(id, "st&8 =", std::string(200, 'p'))), "HTTP/1.1 400 Bad Request");
  // A wrong password: refused, and the authorization is used up, so the
  // right password next gets an error redirect and no code.
  EXPECT_EQ(StatusOf(s.SignIn(id, "st&8 =", "guess")), "HTTP/1.1 404 Not Found");
  // Getting a redirect here, not a 404, also shows that the refusals before the wrong password
  // left the authorization in place.
  const std::string again = s.SignIn(id, "st&8 =");
  EXPECT_EQ(HeaderOf(again, "Location"), kRedirect + "&error=invalid_request&state=st%268%20%3D");
  // The error redirect removed the authorization, so the same form now finds nothing.
  EXPECT_EQ(StatusOf(s.SignIn(id, "st&8 =")), "HTTP/1.1 404 Not Found");
  // The other authorization was not touched by any of this.
  EXPECT_NE(HeaderOf(s.SignIn(other, "other state"), "Location").find("&code="), std::string::npos);
}

// Each row gets a fresh code, so a code spent or refused in one row cannot decide the result of
// the next.
TEST(OAuth2Server, TheTokenEndpointRefusesHostileRequestsWithTheirErrorCodes) {
  TOAuthServer s;
  const std::string id = s.ClientId, secret = s.Secret;
  // Request receives the server and an unused code and returns the whole HTTP answer. Rows that
  // test something else ignore the code.
  struct Case {
    const char* Name;
    std::function<std::string(TOAuthServer&, const std::string& aCode)> Request;
    const char* Status;
    const char* Error;
  };
  auto form = [](TOAuthServer& t, const std::string& aBody) { return t.Token(aBody); };
  // The row without a grant type cuts 30 characters from the form: "grant_type=" is 11,
  // "authorization_code" is 18 and the '&' is 1. What remains starts at "code=".
  const Case cases[] = {
      {"wrong secret", [&](TOAuthServer& t, const std::string& c) {
         // Dropping the first character and adding a '0' keeps the length, so the secret is
         // refused for its value.
         return form(t, "grant_type=authorization_code&code=" + c + "&redirect_uri=" + Enc(kRedirect) + "&client_id=" + id +
                            "&client_secret=" + secret.substr(1) + "0");
       }, "HTTP/1.1 401 Unauthorized", "invalid_client"},
      {"no secret", [&](TOAuthServer& t, const std::string& c) {
         return form(t, "grant_type=authorization_code&code=" + c + "&redirect_uri=" + Enc(kRedirect) + "&client_id=" + id);
       }, "HTTP/1.1 401 Unauthorized", "invalid_client"},
      {"unknown client", [&](TOAuthServer& t, const std::string& c) {
         // The redirect URI is missing as well, yet the error is invalid_client: the client is
         // checked before the grant.
         return form(t, "grant_type=authorization_code&code=" + c + "&client_id=X&client_secret=" + secret);
       }, "HTTP/1.1 401 Unauthorized", "invalid_client"},
      {"another redirect URI", [&](TOAuthServer& t, const std::string& c) {
         // This is the registered URI without its "?x=1", so the query counts in the comparison.
         return form(t, "grant_type=authorization_code&code=" + c + "&redirect_uri=" + Enc("https://app.example/cb") +
                            "&client_id=" + id + "&client_secret=" + secret);
       }, "HTTP/1.1 400 Bad Request", "invalid_grant"},
      {"unknown code", [&](TOAuthServer& t, const std::string&) { return form(t, t.CodeForm(std::string(32, '0'))); },
       "HTTP/1.1 400 Bad Request", "invalid_grant"},
      {"no code", [&](TOAuthServer& t, const std::string&) { return form(t, t.CodeForm("")); },
       "HTTP/1.1 400 Bad Request", "invalid_request"},
      {"expired code", [&](TOAuthServer& t, const std::string& c) {
         // One second past the lifetime of the code.
         t.At(t.OAuth2.OAuth2Options()->CodeLifeTime + 1);
         const std::string answer = form(t, t.CodeForm(c));
         // The clock must go back, or the rows that follow would run at the later time.
         t.At(0);
         return answer;
       }, "HTTP/1.1 400 Bad Request", "invalid_grant"},
      {"the code of one client from another", [&](TOAuthServer& t, const std::string& c) {
         // The third app has the same redirect URI and valid credentials, so only the code's tie
         // to its own client can cause the refusal.
         String otherId, otherSecret;
         t.OAuth2.RegisterApp("third", kRedirect, otherId, otherSecret);
         return form(t, "grant_type=authorization_code&code=" + c + "&redirect_uri=" + Enc(kRedirect) + "&client_id=" +
                            otherId + "&client_secret=" + otherSecret);
       }, "HTTP/1.1 400 Bad Request", "invalid_grant"},
      {"no grant type", [&](TOAuthServer& t, const std::string& c) { return form(t, t.CodeForm(c).substr(30)); },
       "HTTP/1.1 400 Bad Request", "invalid_request"},
      {"password grant", [&](TOAuthServer& t, const std::string&) {
         // The client's credentials are right, so the grant type itself is what is refused.
         return form(t, "grant_type=password&username=alice&password=x&client_id=" + id + "&client_secret=" + secret);
       }, "HTTP/1.1 400 Bad Request", "unsupported_grant_type"},
      {"oversized parameter", [&](TOAuthServer& t, const std::string& c) {
         return form(t, t.CodeForm(c) + "&pad=" + std::string(3000, 'x'));
       }, "HTTP/1.1 400 Bad Request", "invalid_request"},
      {"oversized body", [&](TOAuthServer& t, const std::string& c) {
         std::string body = t.CodeForm(c);
         // Twenty parameters of 1000 characters, each a third of the pad in the row above, add
         // over 20000 bytes. The row thus tests the size of the whole body. The index keeps the
         // names distinct.
         for (int i = 0; i < 20; ++i) body += "&p" + std::to_string(i) + "=" + std::string(1000, 'x');
         return form(t, body);
       }, "HTTP/1.1 400 Bad Request", "invalid_request"},
      {"unknown refresh token", [&](TOAuthServer& t, const std::string&) {
         return form(t, "grant_type=refresh_token&refresh_token=" + std::string(64, 'a') + "&client_id=" + id +
                            "&client_secret=" + secret);
       }, "HTTP/1.1 400 Bad Request", "invalid_grant"},
      {"a code as refresh token", [&](TOAuthServer& t, const std::string& c) {
         // The code is unused and would be good for its own grant, so codes and refresh tokens are
         // looked up apart.
         return form(t, "grant_type=refresh_token&refresh_token=" + c + "&client_id=" + id + "&client_secret=" + secret);
       }, "HTTP/1.1 400 Bad Request", "invalid_grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string code = s.NewCode();
    ASSERT_EQ(code.size(), 32u);
    const std::string answer = c.Request(s, code);
    EXPECT_EQ(StatusOf(answer), c.Status) << answer;
    EXPECT_EQ(Member(BodyOf(answer), "error"), c.Error) << answer;
    EXPECT_EQ(Member(BodyOf(answer), "access_token"), "");
    // Every refusal above leaves the secret out of the answer.
    EXPECT_EQ(answer.find(std::string(secret)), std::string::npos);
  }
}

// A code seen twice may have been stolen, and the server cannot tell which sender was the rightful
// one. The second use therefore ends the access token and the refresh token that the first one
// gave.
TEST(OAuth2Server, AReplayedCodeIsRefusedAndWithdrawsItsTokens) {
  TOAuthServer s;
  const std::string code = s.NewCode();
  const std::string first = BodyOf(s.Token(s.CodeForm(code)));
  const std::string access = Member(first, "access_token");
  const std::string refresh = Member(first, "refresh_token");
  // Must hold before the replay, or the later check would not show that the replay withdrew the
  // token.
  ASSERT_TRUE(s.Valid(access));
  const std::string replay = s.Token(s.CodeForm(code));
  EXPECT_EQ(StatusOf(replay), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Member(BodyOf(replay), "error"), "invalid_grant");
  EXPECT_FALSE(s.Valid(access));
  EXPECT_EQ(Member(BodyOf(s.Token("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + s.ClientId +
                                  "&client_secret=" + s.Secret)),
                   "error"),
            "invalid_grant");
  // A refresh whose scope differs from the granted one.
  const std::string other = BodyOf(s.Token(s.CodeForm(s.NewCode())));
  // The scope is present but empty, which is not the same as leaving it out: an omitted scope
  // stands for the granted one and is accepted.
  EXPECT_EQ(Member(BodyOf(s.Token("grant_type=refresh_token&refresh_token=" + Member(other, "refresh_token") +
                                  "&client_id=" + s.ClientId + "&client_secret=" + s.Secret + "&scope=")),
                   "error"),
            "invalid_scope");
}

// Checking a code and marking it used must be one step. If two connections could both see it
// unused, more than one would get tokens.
TEST(OAuth2Server, ACodeExchangedOnManyConnectionsAtOnceGivesOneToken) {
  TOAuthServer s;
  const std::string code = s.NewCode();
  ASSERT_EQ(code.size(), 32u);
  // The answers are read after the joins: std::regex is not for many
  // threads at once (its locale cache races).
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own element. The vector has its full size beforehand and does not
  // grow, so the captured references stay good.
  for (std::string& answer : answers) threads.emplace_back([&] { answer = s.Token(s.CodeForm(code)); });
  for (auto& t : threads) t.join();
  int granted = 0, refused = 0;
  for (const std::string& answer : answers) {
    // Grants and refusals are counted separately, so an answer that is neither, such as an empty
    // one, makes the totals of 1 and 7 fall short of 8.
    if (StatusOf(answer) == "HTTP/1.1 200 OK") ++granted;
    if (Member(BodyOf(answer), "error") == "invalid_grant") ++refused;
  }
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(refused, 7);
}

TEST(OAuth2Server, TheEndpointsAnswerOnlyOverTLS) {
  TOAuthServer plain(false);
  const std::string answer = [&] {
    bool connected = false;
    // A plain socket is used because this server was started with TLS off.
    const int fd = loopback::Connect(plain.Port, connected);
    loopback::SendAll(fd, "GET /nyx/oauth2/auth?" + plain.AuthQuery() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out;
    loopback::ReadToEnd(fd, out);
    ::close(fd);
    return out;
  }();
  EXPECT_EQ(answer.find("OAuth2 Authorization"), std::string::npos) << answer;
  // No authorization was opened either, so the request did not get as far as the endpoint's own
  // work.
  EXPECT_EQ(plain.OAuth2.Requests()->Count(), 0);
}

TEST(OAuth2Server, TokensAreCheckedForUpgradesAndRequestsAndPurgedWhenExpired) {
  TOAuthServer s;
  const std::string body = BodyOf(s.Token(s.CodeForm(s.NewCode())));
  // The refresh below replaces this token, which gives the table a token that was once good and
  // has not reached its expiry.
  const std::string replaced = Member(body, "access_token");
  const std::string refreshed = Member(BodyOf(s.Token("grant_type=refresh_token&refresh_token=" +
                                                      Member(body, "refresh_token") + "&client_id=" + s.ClientId +
                                                      "&client_secret=" + s.Secret)),
                                       "access_token");
  ASSERT_EQ(refreshed.size(), 64u);
  const String added = "added-token";
  ASSERT_TRUE(s.OAuth2.AddToken("other", added, IncSecond(CurrentDateTime(), 10), ""));
  // A token already past its expiry is not stored, and on the next line neither is one for an app
  // name that is not registered.
  EXPECT_FALSE(s.OAuth2.AddToken("other", "old", IncSecond(CurrentDateTime(), -1), ""));
  EXPECT_FALSE(s.OAuth2.AddToken("nobody", "x", IncSecond(CurrentDateTime(), 10), ""));
  const String removed = "removed-token";
  // With 100 seconds to live it has not expired when the table tests it, so the removal is the
  // only reason for its refusal.
  ASSERT_TRUE(s.OAuth2.AddToken("other", removed, IncSecond(CurrentDateTime(), 100), ""));
  ASSERT_TRUE(s.OAuth2.RemoveToken(removed));
  struct Case {
    const char* Name;
    std::string Token;
    int64_t Offset;
    bool Valid;
  };
  // Order matters: the row that tests the added token at 11 seconds, past its 10, must follow the
  // row that accepts it, because meeting it expired deletes it.
  const Case cases[] = {
      {"refreshed token", refreshed, 0, true},
      {"token added by the application", added, 0, true},
      {"token replaced by a refresh", replaced, 0, false},
      {"unknown token", std::string(64, 'f'), 0, false},
      {"removed token", removed, 0, false},
      {"expired token", added, 11, false},
      {"no token", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Set for every row, so the row after the expired one is back at the start time.
    s.At(c.Offset);
    // An empty token means no Authorization header at all, not a Bearer header without a value.
    const std::string auth = c.Token.empty() ? "" : "Authorization: Bearer " + c.Token + "\r\n";
    const std::string upgrade = Exchange(s.Port,
                                         "GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                             auth + "\r\n",
                                         true);
    // A refused upgrade is known only by not being a 101, while the plain request below must give
    // exactly 401.
    EXPECT_EQ(StatusOf(upgrade) == "HTTP/1.1 101 Switching Protocols", c.Valid) << upgrade;
    const std::string plain = s.Get("/data", auth);
    EXPECT_EQ(StatusOf(plain), c.Valid ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized") << plain;
    // The application's text may appear only with a valid token, which shows that its handler did
    // not answer a refused request.
    EXPECT_EQ(BodyOf(plain) == "inside", c.Valid);
  }
  // The expired token was dropped by the scan that met it.
  s.At(0);
  // At the start time the token's 10 seconds have not passed, so a refusal now means it was
  // deleted and not merely found too old.
  EXPECT_FALSE(s.Valid(added));
  // An application's check may take the token over either way.
  s.OAuth2.OnOAuth2AfterValidateAccessToken = [](TObject*, TnyxWSConnection*, TnyxHTTPOAuth2Request*, bool& aValid) {
    aValid = false;
  };
  // The table accepted this same token, so the handler's false overrides a successful check.
  EXPECT_FALSE(s.Valid(refreshed));
  s.OAuth2.OnOAuth2BeforeRequest = [](TObject*, TnyxWSConnection*, const TStrings&, bool& aCancel) { aCancel = true; };
  // The handler that sets false is still installed, yet the result is true even for an unknown
  // token. Cancelling therefore skips both the lookup and that later handler.
  EXPECT_TRUE(s.Valid("anything"));
}

TEST(OAuth2Server, PendingAuthorizationsAreBoundedInNumberAndAge) {
  TOAuthServer s;
  s.OAuth2.OAuth2Options()->MaxPendingRequests = 3;
  std::string first;
  // With room for three, pages four to six push out pages one to three, so the first id is gone by
  // the end.
  for (int i = 0; i < 6; ++i) {
    const std::string id = TOAuthServer::PageId(s.Get("/nyx/oauth2/auth?" + s.AuthQuery()));
    if (i == 0) first = id;
  }
  EXPECT_EQ(s.OAuth2.Requests()->Count(), 3);
  // The oldest went first.
  EXPECT_EQ(StatusOf(s.SignIn(first, "st&8 =")), "HTTP/1.1 404 Not Found");
  // A page left too long cannot be signed in with.
  const std::string late = TOAuthServer::PageId(s.Get("/nyx/oauth2/auth?" + s.AuthQuery()));
  // One second past the lifetime of a pending authorization.
  s.At(s.OAuth2.OAuth2Options()->RequestLifeTime + 1);
  EXPECT_EQ(StatusOf(s.SignIn(late, "st&8 =")), "HTTP/1.1 404 Not Found");
  s.OAuth2.PurgeRequests();
  // All the pages were opened at the start time, so by now every one is too old and the purge
  // leaves none.
  EXPECT_EQ(s.OAuth2.Requests()->Count(), 0);
  // And a second app of the same name is refused, leaving the output alone.
  String id = "keep", secret = "keep";
  // The URI is new and only the name is taken, so the name alone causes the refusal. The preset
  // "keep" values would show any write to the outputs.
  EXPECT_FALSE(s.OAuth2.RegisterApp("other", "https://x", id, secret));
  EXPECT_EQ(id, "keep");
  EXPECT_EQ(secret, "keep");
}

}  // namespace
}  // namespace nyx
