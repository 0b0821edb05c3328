/*
 * Runs the authorization-code flow for registered apps: shows a sign-in page, redirects the
 * browser to the app with a code, and exchanges that code for a bearer token that later requests
 * present. One TnyxHTTPOAuth2Request follows an authorization all the way, moving from
 * oat2RequestAuthorization through oat2AuthorizationCode to oat2AccessToken. DoAuthorizationPage
 * creates it, DoSignIn makes its code valid and DoTokenRequest gives it tokens; AddToken enters
 * the last state directly. Connection threads share these records in FRequests, so a state is
 * tested and changed under one hold of the list's lock. Records removed from the list are freed
 * after that lock is released.
 */
#include "auth/nyxHTTP_OAuth2_Server.h"

#include <optional>
#include <utility>
#include <vector>

#include "http/nyxHTTP_Helpers.h"
#include "platform/Resources.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxWebSocket_Helpers.h"
#include "websocket/nyxWebSocket_Connection.h"
#include "websocket/nyxWebSocket_Server_Auth.h"

namespace nyx {

namespace {

constexpr const char* RSOAuth2NoApp = "Application is not Assigned.";
constexpr const char* RSOAuth2PageResource = "NYX_HTML_OAUTH2_AUTHORIZATION";

using TParams = std::vector<std::pair<String, String>>;

// Gives -1 for a character that is no hex digit, which FormDecode takes as a bad escape. Both
// letter cases count: 'b' and 'B' are 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding; nullopt for a bad escape.
std::optional<String> FormDecode(std::string_view aText) {
  String out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // An escape needs two more characters. "%4" has size 2, so at i = 0 the test 0 + 2 >= 2
      // refuses it, while "%41" with size 3 passes.
      if (i + 2 >= aText.size()) return std::nullopt;
      const int hi = HexValue(aText[i + 1]), lo = HexValue(aText[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41" hi is 4 and lo is 1, giving 4 * 16 + 1 = 65, the letter A. The two digits are
      // then skipped here and the percent sign by the loop's own step.
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// RFC 3986 unreserved characters stay, every other byte is escaped.
String FormEncode(std::string_view aText) {
  static const char* hex = "0123456789ABCDEF";
  String out;
  for (const char c : aText) {
    // A plain char may be signed, and a byte from 0x80 up would then be negative and shift to an
    // index outside the hex table. Unsigned, the byte 0xC3 gives the indexes 12 and 3, so "%C3".
    const auto u = uint8_t(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

// Both kinds of quote are escaped as well, so the result can stand inside an attribute value as
// well as between tags. Each input character is looked at once, so the ampersands written here are
// not escaped again.
String HTMLEscape(std::string_view aText) {
  String out;
  for (const char c : aText) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// name=value items of a query or form body, decoded; false when an item is
// malformed or a name or value is longer than aMax bytes.
bool ParseParams(std::string_view aText, size_t aMax, TParams& aParams) {
  size_t start = 0;
  // The bound is <= so that text ending in '&' simply gives one more empty item. After the last
  // item start becomes size + 1, which ends the loop. Empty items, as in "a=1&&b=2", are skipped.
  while (start <= aText.size()) {
    size_t end = aText.find('&', start);
    if (end == std::string_view::npos) end = aText.size();
    const std::string_view item = aText.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      // Without an equals sign eq is npos and substr takes the whole item, so "flag" becomes a
      // parameter named flag with an empty value.
      const std::string_view name = item.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      // An encoded byte takes at most three characters, so a value longer than 3 * aMax can't
      // decode to aMax bytes or fewer and is refused before any work on it. The exact limit is
      // tested after decoding. The name is measured in its encoded form.
      if (name.size() > aMax || value.size() > 3 * aMax) return false;
      auto n = FormDecode(name);
      auto v = FormDecode(value);
      if (!n || !v || v->size() > aMax) return false;
      // Items are appended to what aParams already holds, so one list can be filled from several
      // texts. Items read before a malformed one stay in it, so the callers don't use the list
      // after a false result.
      aParams.emplace_back(std::move(*n), std::move(*v));
    }
    start = end + 1;
  }
  return true;
}

// The first value of that name (case ignored); nullopt when absent.
std::optional<String> Param(const TParams& aParams, std::string_view aName) {
  // Where a name occurs twice the earlier one wins. DoSignIn builds on this by parsing the body
  // before the query.
  for (const auto& [name, value] : aParams)
    if (SameText(name, aName)) return value;
  return std::nullopt;
}

String ParamText(const TParams& aParams, std::string_view aName) { return Param(aParams, aName).value_or(String()); }

// Line 0 is aMethod, a blank, a target whose path is aPath, a blank and an
// HTTP/1 version.
bool IsRequestTo(const TStrings& aHeaders, std::string_view aMethod, std::string_view aPath) {
  if (aHeaders.Count() == 0) return false;
  const String line = aHeaders[0];
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // A line with a single blank has sp1 equal to sp2 and is no request line. In "GET /a?x=1
  // HTTP/1.1" sp1 is 3 and sp2 is 10, which leaves "/a?x=1" as the target and "/a" as the path to
  // compare.
  if (sp1 == String::npos || sp2 == sp1) return false;
  if (std::string_view(line).substr(0, sp1) != aMethod) return false;
  const String target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The path has to match whole and in the same letter case, and it is not percent-decoded first.
  // When there is no question mark, find gives npos and the full target is compared.
  return std::string_view(target).substr(0, target.find('?')) == aPath &&
         std::string_view(line).substr(sp2 + 1).starts_with("HTTP/1.");
}

// The lines after the first empty one, joined.
String BodyOf(const TStrings& aHeaders) {
  String body;
  bool inBody = false;
  for (int i = 0; i < aHeaders.Count(); ++i) {
    if (inBody)
      body += aHeaders[i];
    else if (aHeaders[i].empty())
      inBody = true;
  }
  return body;
}

// Keeps a query that the URI already has: "/cb" becomes "/cb?code=1", and "/cb?a=1" becomes
// "/cb?a=1&code=1". aParams must already be encoded.
String URLWithParams(const String& aURI, const String& aParams) {
  return aURI + (aURI.find('?') == String::npos ? "?" : "&") + aParams;
}

// Only the text is escaped. The name goes in as it is, so callers pass fixed names that need no
// escaping.
String JSONMember(std::string_view aName, std::string_view aText) {
  return "\"" + String(aName) + "\":\"" + EscapeJSONText(aText) + "\"";
}

String ErrorJSON(std::string_view aError, std::string_view aDescription) {
  return "{" + JSONMember("error", aError) + "," + JSONMember("error_description", aDescription) + "}";
}

// A token-endpoint answer: never cached (RFC 6749 5.1).
void WriteTokenAnswer(TnyxWSConnection_Base_Fw* aConnection, int aCode, const String& aJSON) {
  TStringList lines;
  lines.Add("Content-Type: application/json;charset=UTF-8");
  lines.Add("Cache-Control: no-store");
  lines.Add("Pragma: no-cache");
  // HTTP requires a 401 to name the scheme the client can authenticate with; DoTokenRequest
  // accepts Basic.
  if (aCode == 401) lines.Add("WWW-Authenticate: Basic realm=\"oauth2\"");
  // The length counts the bytes of the JSON alone, not the head or the empty line before the body.
  lines.Add("Content-Length: " + std::to_string(aJSON.size()));
  lines.Add("Connection: close");
  // The body follows the head's empty line; the connection closes after it.
  lines.Add("");
  lines.Add(aJSON);
  // The callers use 200, 400 and 401. Another code would be sent with the text "Bad Request", so a
  // new one needs its own case here.
  const char* text = aCode == 200 ? "OK" : aCode == 401 ? "Unauthorized" : "Bad Request";
  aConnection->WriteHTTPStatus(aCode, text, &lines);
}

void WriteNotFound(TnyxWSConnection_Base_Fw* aConnection) { aConnection->WriteHTTPStatus(404, "Not Found", nullptr); }
void WriteBadRequest(TnyxWSConnection_Base_Fw* aConnection) { aConnection->WriteHTTPStatus(400, "Bad Request", nullptr); }

// A request taken out of a locked list is freed after the lock is left.
using TDropped = std::vector<TnyxQueueItemPtr>;

}  // namespace

// ---- options --------------------------------------------------------------------------

TnyxHTTPOAuth2Server_Options::TnyxHTTPOAuth2Server_Options() {
  FAuthorization->URL = "/nyx/oauth2/auth";
  FToken->URL = "/nyx/oauth2/token";
}

// A field added to the options needs a line here too, or a copy made through this method leaves
// the target's old value in place.
void TnyxHTTPOAuth2Server_Options::CopyFrom(const TnyxHTTPOAuth2Server_Options& src) {
  FAuthorization->Assign(src.FAuthorization.get());
  FToken->Assign(src.FToken.get());
  CodeLifeTime = src.CodeLifeTime;
  RequestLifeTime = src.RequestLifeTime;
  MaxPendingRequests = src.MaxPendingRequests;
  MaxParamLength = src.MaxParamLength;
  MaxBodyLength = src.MaxBodyLength;
}

// ---- records --------------------------------------------------------------------------

namespace {
// Two GUIDs of 32 hex digits each give 64 characters. Request ids, access tokens and refresh
// tokens are made this way.
String NewToken64() { return LowerCase(NewGuidHex() + NewGuidHex()); }
}  // namespace

// The token is made at the first read and kept until a reset clears it. Reading therefore changes
// the object, and for a request in the shared list it belongs under the list's lock.
String TnyxHTTPOAuth2AccessToken::AccessToken() {
  if (FAccessToken.empty()) FAccessToken = NewToken64();
  return FAccessToken;
}

String TnyxHTTPOAuth2AccessToken::RefreshToken() {
  if (FRefreshToken.empty()) FRefreshToken = NewToken64();
  return FRefreshToken;
}

// Counts whole seconds and drops the rest: 59.9 seconds left give 59, and 0.9 seconds give 0.
// Callers test for <= 0, so a token in its last fraction of a second already counts as expired.
int32_t TnyxHTTPOAuth2AccessToken::ExpiresIn(TDateTime aNow) const {
  if (Expires <= aNow) return -1;
  return int32_t(MilliSecondsBetween(Expires, aNow) / 1000);
}

// Clearing both texts is enough to replace them, since the getters make new ones at the next read.
void TnyxHTTPOAuth2AccessToken::ResetTokens(TDateTime aExpires) {
  FAccessToken.clear();
  FRefreshToken.clear();
  Expires = aExpires;
}

// The refresh token is kept, so the client can go on using the one it was given with the first
// answer.
void TnyxHTTPOAuth2AccessToken::ResetAccessToken(TDateTime aExpires) {
  FAccessToken.clear();
  Expires = aExpires;
}

// The id is random because it travels through the browser: the page carries it and the sign-in
// form sends it back to find this request.
TnyxHTTPOAuth2Request::TnyxHTTPOAuth2Request() { SetID(NewToken64()); }

// Created at first use, so a request that nobody signs in to never holds one. The request owns it;
// callers must not free the pointer.
TnyxHTTPOAuth2Authentication* TnyxHTTPOAuth2Request::Authentication() {
  if (!FAuthentication) FAuthentication = std::make_unique<TnyxHTTPOAuth2Authentication>();
  return FAuthentication.get();
}

TnyxHTTPOAuth2AccessToken* TnyxHTTPOAuth2Request::Token() {
  if (!FToken) FToken = std::make_unique<TnyxHTTPOAuth2AccessToken>();
  return FToken.get();
}

// Made at first read and never changed afterwards. A code that was already exchanged thus still
// finds its request, which is how DoTokenRequest notices a second use.
String TnyxHTTPOAuth2Request::AuthorizationCode() {
  if (FAuthorizationCode.empty()) FAuthorizationCode = LowerCase(NewGuidHex());
  return FAuthorizationCode;
}

void TnyxHTTPOAuth2Request::NewToken(TDateTime aNow) {
  if (!App) throw Exception(RSOAuth2NoApp);
  // The product is formed in 64 bits: a lifetime of 3,000,000 seconds is 3,000,000,000
  // milliseconds, more than a signed 32-bit number holds.
  Token()->ResetTokens(IncMilliSecond(aNow, int64_t(App->ExpiresIn) * 1000));
}

// Renews only the access token and its expiry. Throws when the request has no app, because the
// lifetime comes from there.
void TnyxHTTPOAuth2Request::RefreshToken(TDateTime aNow) {
  if (!App) throw Exception(RSOAuth2NoApp);
  Token()->ResetAccessToken(IncMilliSecond(aNow, int64_t(App->ExpiresIn) * 1000));
}

namespace {
// Walks the list under its lock and returns the first match, or null. The shared pointer keeps the
// request alive even if another thread removes it from the list, but the lock is gone on return: a
// caller that acts on the state must lock again and recheck it.
template <class Pred>
TnyxHTTPOAuth2RequestPtr FindRequest(TnyxHTTPOAuth2Requests& aRequests, Pred aPred) {
  TnyxHTTPOAuth2Requests::TLocked locked(aRequests);
  for (const auto& item : locked.Items()) {
    auto request = std::static_pointer_cast<TnyxHTTPOAuth2Request>(item);
    if (aPred(*request)) return request;
  }
  return nullptr;
}
}  // namespace

TnyxHTTPOAuth2RequestPtr TnyxHTTPOAuth2Requests::GetRequestByAuthorizationCode(const String& aCode) {
  return FindRequest(*this, [&](TnyxHTTPOAuth2Request& r) {
    // Requests still waiting for a sign-in are left out before AuthorizationCode is called, as
    // that call would create a code for them. Requests that already have tokens stay included, so
    // that a reused code is recognized.
    return r.CurrentState != oat2RequestAuthorization && SecretsEqual(r.AuthorizationCode(), aCode);
  });
}

TnyxHTTPOAuth2RequestPtr TnyxHTTPOAuth2Requests::GetRequestByRefreshToken(const String& aRefreshToken) {
  return FindRequest(*this, [&](TnyxHTTPOAuth2Request& r) {
    // The state is tested first, so Token isn't called, and no token object created, for requests
    // that have not been given one.
    return r.CurrentState == oat2AccessToken && SecretsEqual(r.Token()->RefreshToken(), aRefreshToken);
  });
}

TnyxHTTPOAuth2RequestPtr TnyxHTTPOAuth2Requests::GetRequestByID(const String& aID) {
  return FindRequest(*this, [&](TnyxHTTPOAuth2Request& r) { return SecretsEqual(r.ID(), aID); });
}

// ---- component ------------------------------------------------------------------------

bool TnyxHTTPComponentServer_OAuth2_Base::DoProcessHTTP(TnyxWSConnection*, const TStrings& aHeaders) {
  // True tells the caller that the request is dealt with. A browser's request for the icon so
  // never reaches the endpoints or the events of a derived class.
  return RequestPathOfHeaders(aHeaders) == "favicon.ico";
}

TnyxHTTPComponentServer_OAuth2::TnyxHTTPComponentServer_OAuth2(TComponent* AOwner)
    : TnyxHTTPComponentServer_OAuth2_Base(AOwner), FOAuth2Options(MakeOwned<TnyxHTTPOAuth2Server_Options>()) {}

bool TnyxHTTPComponentServer_OAuth2::DoProcessHTTP(TnyxWSConnection* aConnection, const TStrings& aHeaders) {
  if (TnyxHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders)) return true;
  // Answers go through the connection's HTTP replies.
  auto* connection = dynamic_cast<TnyxWSConnection_Base_Fw*>(aConnection);
  // False means the request is not handled here, and nothing has been written.
  if (!connection) return false;
  if (OnOAuth2BeforeRequest) {
    bool cancel = false;
    OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
    // Nothing is written on this path, so after cancelling, the reply is up to the handler.
    if (cancel) return true;
  }
  TnyxHTTPOAuth2Server_Endpoint* authorization = FOAuth2Options->Authorization();
  TnyxHTTPOAuth2Server_Endpoint* token = FOAuth2Options->Token();
  if (authorization->Enabled && (IsRequestTo(aHeaders, "GET", authorization->URL) ||
                                 IsRequestTo(aHeaders, "POST", authorization->URL))) {
    TParams query;
    // A query that can't be parsed makes signIn false. A GET then goes to DoAuthorizationPage,
    // which parses the query again and answers 400.
    const bool signIn = ParseParams(GetHTTPQueryString(&aHeaders), size_t(FOAuth2Options->MaxParamLength), query) &&
                        ParamText(query, "request_type") == "sign-in";
    // A POST to this URL is always taken as a submitted form. A GET is one only with
    // request_type=sign-in in its query; otherwise it asks for the page.
    const bool handled = signIn || IsRequestTo(aHeaders, "POST", authorization->URL)
                             ? DoSignIn(connection, aHeaders)
                             : DoAuthorizationPage(connection, aHeaders);
    // The handlers return false only when they have written nothing, so the 404 here is the single
    // answer. A new path in them must keep to this.
    if (!handled) WriteNotFound(connection);
    return true;
  }
  if (token->Enabled && IsRequestTo(aHeaders, "POST", token->URL)) {
    if (!DoTokenRequest(connection, aHeaders)) WriteNotFound(connection);
    return true;
  }
  return false;
}

// Drops what has expired and then makes room for one more pending request. DoAuthorizationPage
// calls it just before adding one, so the list is cleaned whenever a new authorization begins.
void TnyxHTTPComponentServer_OAuth2::PurgeRequests() {
  const TDateTime now = Now();
  TDropped dropped;
  {
    TnyxHTTPOAuth2Requests::TLocked locked(FRequests);
    auto& items = locked.Items();
    int32_t pending = 0;
    for (auto it = items.begin(); it != items.end();) {
      auto& r = static_cast<TnyxHTTPOAuth2Request&>(**it);
      // A request with tokens lives as long as its access token. One without them, signed in or
      // not, lives RequestLifeTime seconds from its creation, and is expired at exactly that
      // moment.
      const bool expired = r.CurrentState == oat2AccessToken
                               ? r.Token()->ExpiresIn(now) <= 0
                               : IncSecond(r.Made, FOAuth2Options->RequestLifeTime) <= now;
      if (expired) {
        dropped.push_back(std::move(*it));
        it = items.erase(it);
      } else {
        if (r.CurrentState != oat2AccessToken) ++pending;
        ++it;
      }
    }
    // The oldest pending ones go first.
    for (auto it = items.begin(); pending >= std::max(FOAuth2Options->MaxPendingRequests, 1) && it != items.end();) {
      if (static_cast<TnyxHTTPOAuth2Request&>(**it).CurrentState != oat2AccessToken) {
        dropped.push_back(std::move(*it));
        it = items.erase(it);
        --pending;
      } else {
        ++it;
      }
    }
  }
}

bool TnyxHTTPComponentServer_OAuth2::DoAuthorizationPage(TnyxWSConnection_Base_Fw* aConnection, const TStrings& aHeaders) {
  const String queryText = GetHTTPQueryString(&aHeaders);
  // Without a query there is no client to show a page for; false makes the caller answer 404, as
  // it does for an unknown client_id below.
  if (queryText.empty()) return false;
  TParams query;
  if (!ParseParams(queryText, size_t(FOAuth2Options->MaxParamLength), query)) {
    WriteBadRequest(aConnection);
    return true;
  }
  TnyxHTTPOAuthAppPtr app = GetAppByClientId(ParamText(query, "client_id"));
  if (!app) return false;
  // A redirect URI other than the registered one is never followed: the
  // code would go to whoever named it.
  const std::optional<String> redirect = Param(query, "redirect_uri");
  if (redirect && *redirect != app->RedirectURI) {
    WriteBadRequest(aConnection);
    return true;
  }
  auto request = NewQueueItem<TnyxHTTPOAuth2Request>();
  request->App = app;
  request->Client_Id = app->ClientId;
  // Set from the app even when the query named no redirect_uri. DoTokenRequest later compares the
  // client's value with this one.
  request->Redirect_URI = app->RedirectURI;
  request->Response_Type = ParamText(query, "response_type");
  request->Scope = ParamText(query, "scope");
  request->State = ParamText(query, "state");
  request->Made = Now();
  // Errors the app can be told of go back to it (RFC 6749 4.1.2.1).
  String error;
  // The type is checked before the state, so a request wrong in both reports
  // unsupported_response_type. State is required here: without it the app gets invalid_request and
  // a redirect that carries no state.
  if (request->Response_Type != "code")
    error = "unsupported_response_type";
  else if (request->State.empty())
    error = "invalid_request";
  if (!error.empty()) {
    String params = "error=" + error;
    if (!request->State.empty()) params += "&state=" + FormEncode(request->State);
    aConnection->WriteHTTPRedirect(URLWithParams(app->RedirectURI, params), nullptr);
    return true;
  }
  // Requests refused above never get this far, so they neither take a place in the list nor push
  // out one that is waiting.
  PurgeRequests();
  // Added before the page is sent, so the id is already known when the browser posts the form.
  FRequests.AddItem(request);
  String page = GetResourceString(RSOAuth2PageResource);
  // Name, scope and state are text from outside this code and are escaped for HTML. The request id
  // consists of hex digits made here and needs no escaping.
  page = ReplaceAllSubstrings(page, "{%app.name%}", HTMLEscape(app->AppName()));
  page = ReplaceAllSubstrings(page, "{%app.scope%}", HTMLEscape(request->Scope));
  page = ReplaceAllSubstrings(page, "{%request.id%}", request->ID());
  page = ReplaceAllSubstrings(page, "{%request.state%}", HTMLEscape(request->State));
  if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), page);
  // A handler can refuse the page by emptying it. The request is then taken out again, since no
  // form will ever come back for it.
  if (page.empty()) {
    WriteNotFound(aConnection);
    FRequests.DeleteItem(request->ID());
  } else {
    aConnection->WriteHTTPResponse(page, "text/html", 0, nullptr);
  }
  return true;
}

// Finds the request by the form's id, checks its state value, uses up its single attempt and asks
// the application whether user and password are right. Only a correct first attempt within
// RequestLifeTime leads to a redirect with a code.
bool TnyxHTTPComponentServer_OAuth2::DoSignIn(TnyxWSConnection_Base_Fw* aConnection, const TStrings& aHeaders) {
  const size_t max = size_t(FOAuth2Options->MaxParamLength);
  // The form comes by GET (query) or by POST (body, whose fields win over
  // the page's query that a POST to the page's own URL repeats).
  const String body = BodyOf(aHeaders);
  TParams params;
  if (body.size() > size_t(FOAuth2Options->MaxBodyLength) || !ParseParams(body, max, params) ||
      !ParseParams(GetHTTPQueryString(&aHeaders), max, params)) {
    WriteBadRequest(aConnection);
    return true;
  }
  const String user = ParamText(params, "username");
  const String password = ParamText(params, "password");
  TnyxHTTPOAuth2RequestPtr request = FRequests.GetRequestByID(ParamText(params, "id"));
  if (!request) return false;
  // The state the page was made for comes back with the form: a form posted
  // for another authorization is refused.
  if (!SecretsEqual(ParamText(params, "state"), request->State)) {
    WriteBadRequest(aConnection);
    return true;
  }
  // The first attempt, right or wrong, uses the authorization up; a second
  // one ends it.
  bool first = false;
  bool stale = false;
  {
    // Testing and changing the state under one lock lets only one of two simultaneous posts become
    // the first attempt.
    TnyxHTTPOAuth2Requests::TLocked locked(FRequests);
    stale = IncSecond(request->Made, FOAuth2Options->RequestLifeTime) <= Now();
    if (request->CurrentState == oat2RequestAuthorization && !stale) {
      request->CurrentState = oat2AuthorizationCode;
      first = true;
    }
  }
  bool authenticated = false;
  // Called without the lock, so a slow password check does not hold up other connections. A stale
  // request is not passed to the handler at all and stays unauthenticated.
  if (!stale && OnOAuth2Authentication) OnOAuth2Authentication(aConnection, request.get(), user, password, authenticated);
  // Reached by a repeated or a stale attempt. The request is deleted either way. Wrong credentials
  // end in the caller's 404, while right ones send the browser back to the app with an error
  // instead of a code.
  if (!first) {
    FRequests.DeleteItem(request->ID());
    if (!authenticated) return false;
    String params2 = "error=invalid_request";
    if (!request->State.empty()) params2 += "&state=" + FormEncode(request->State);
    aConnection->WriteHTTPRedirect(URLWithParams(request->Redirect_URI, params2), nullptr);
    return true;
  }
  // After a wrong first attempt the request stays in the list with SignedIn false, and
  // DoTokenRequest refuses its code for that reason. The next post for it counts as a repeated
  // one.
  if (!authenticated) return false;
  String url;
  {
    TnyxHTTPOAuth2Requests::TLocked locked(FRequests);
    request->Authentication()->User = user;
    request->Authentication()->Password = password;
    request->SignedIn = true;
    // CodeLifeTime runs from this moment, not from when the page was made, so time spent on the
    // form doesn't shorten the life of the code. SignedIn and CodeIssued change under the lock
    // because DoTokenRequest reads them under it.
    request->CodeIssued = Now();
    url = URLWithParams(request->Redirect_URI,
                        "code=" + request->AuthorizationCode() + "&state=" + FormEncode(request->State));
  }
  aConnection->WriteHTTPRedirect(url, nullptr);
  return true;
}

// Checks the body, the grant type and the client in that order, then the code or refresh token.
// Each refusal is a JSON error answer, so this method always returns true.
bool TnyxHTTPComponentServer_OAuth2::DoTokenRequest(TnyxWSConnection_Base_Fw* aConnection, const TStrings& aHeaders) {
  const String body = BodyOf(aHeaders);
  TParams params;
  if (body.size() > size_t(FOAuth2Options->MaxBodyLength) ||
      !ParseParams(body, size_t(FOAuth2Options->MaxParamLength), params)) {
    WriteTokenAnswer(aConnection, 400, ErrorJSON("invalid_request", "Malformed or oversized parameters"));
    return true;
  }
  const std::optional<String> grant = Param(params, "grant_type");
  const bool byCode = grant && SameText(*grant, "authorization_code");
  const bool byRefresh = grant && SameText(*grant, "refresh_token");
  if (!byCode && !byRefresh) {
    WriteTokenAnswer(aConnection, 400,
                     grant ? ErrorJSON("unsupported_grant_type", "Unsupported grant_type")
                           : ErrorJSON("invalid_request", "grant_type is missing"));
    return true;
  }
  // The client authenticates with HTTP Basic (RFC 6749 2.3.1) or with its
  // id and secret in the body.
  String clientId = ParamText(params, "client_id");
  String clientSecret = ParamText(params, "client_secret");
  const String basic = BasicAuthorizationDecoded(aHeaders);
  // Credentials in the header replace those in the body, both id and secret, even if the body
  // holds others.
  if (!basic.empty()) {
    const size_t colon = basic.find(':');
    // Each half was form-encoded before they were joined, so the split comes first and the
    // decoding after. "my+app:s%3At" gives the id "my app" and the secret "s:t". Without a colon
    // the whole text is the id and the secret is empty.
    auto id = FormDecode(basic.substr(0, colon));
    auto secret = FormDecode(colon == String::npos ? String() : basic.substr(colon + 1));
    if (!id || !secret) {
      WriteTokenAnswer(aConnection, 401, ErrorJSON("invalid_client", "Malformed client credentials"));
      return true;
    }
    clientId = *id;
    clientSecret = *secret;
  }
  TnyxHTTPOAuthAppPtr app = GetAppByClientId(clientId);
  // The secret is compared even without an app, so the answer takes as long.
  const bool secretOK = SecretsEqual(clientSecret, app ? app->ClientSecret : String(32, '\0'));
  // An unknown client and a wrong secret get the same answer, so the client can't tell which of
  // the two was wrong.
  if (!app || !secretOK) {
    WriteTokenAnswer(aConnection, 401, ErrorJSON("invalid_client", "Client authentication failed"));
    return true;
  }
  TnyxHTTPOAuth2RequestPtr request;
  String answer;
  int code = 400;
  TDropped dropped;
  if (byCode) {
    const String authCode = ParamText(params, "code");
    request = FRequests.GetRequestByAuthorizationCode(authCode);
    // The search took the lock and released it again, so another thread may have used the code
    // since then. All checks on the request and its change to oat2AccessToken therefore happen
    // under this one lock: of two simultaneous exchanges the second finds the new state and is
    // refused.
    TnyxHTTPOAuth2Requests::TLocked locked(FRequests);
    const TDateTime now = Now();
    if (authCode.empty()) {
      answer = ErrorJSON("invalid_request", "code is missing");
    } else if (!request) {
      answer = ErrorJSON("invalid_grant", "Authorization Code not found");
    } else if (request->App != app) {
      answer = ErrorJSON("invalid_grant", "Authorization Code was issued to another client");
    } else if (request->CurrentState != oat2AuthorizationCode || !request->SignedIn) {
      // A code used twice: the tokens it gave are withdrawn too (RFC 6749 4.1.2).
      answer = ErrorJSON("invalid_grant", "Invalid request");
      if (request->CurrentState == oat2AccessToken) {
        auto& items = locked.Items();
        // The request is looked up again by its address, as it may have been removed from the list
        // already; then nothing is dropped.
        for (auto it = items.begin(); it != items.end(); ++it)
          if (it->get() == request.get()) {
            dropped.push_back(std::move(*it));
            items.erase(it);
            break;
          }
      }
    } else if (IncSecond(request->CodeIssued, FOAuth2Options->CodeLifeTime) <= now) {
      answer = ErrorJSON("invalid_grant", "Authorization Code expired");
    } else if (ParamText(params, "redirect_uri") != request->Redirect_URI) {
      answer = ErrorJSON("invalid_grant", "redirect_uri is different from the one of the authorization");
    } else {
      request->CurrentState = oat2AccessToken;
      // The same now sets the expiry and computes expires_in below. A second, later clock reading
      // could report 3599 seconds for a lifetime of 3600.
      request->NewToken(now);
      TnyxHTTPOAuth2AccessToken* token = request->Token();
      answer = "{" + JSONMember("token_type", "Bearer") + "," + JSONMember("access_token", token->AccessToken()) +
               ",\"expires_in\":" + std::to_string(token->ExpiresIn(now));
      // An app that doesn't allow refreshing isn't told a refresh token, and the refresh branch
      // below refuses such an app as well.
      if (app->RefreshToken) answer += "," + JSONMember("refresh_token", token->RefreshToken());
      answer += "," + JSONMember("scope", request->Scope) + "}";
      code = 200;
    }
  } else {
    const String refresh = ParamText(params, "refresh_token");
    // An empty value is not searched for, so it ends in the "missing" answer rather than "not
    // found".
    request = refresh.empty() ? nullptr : FRequests.GetRequestByRefreshToken(refresh);
    TnyxHTTPOAuth2Requests::TLocked locked(FRequests);
    const TDateTime now = Now();
    // An omitted scope means the one granted (RFC 6749 6).
    const std::optional<String> scope = Param(params, "scope");
    if (refresh.empty()) {
      answer = ErrorJSON("invalid_request", "refresh_token is missing");
    } else if (!request || request->CurrentState != oat2AccessToken || !app->RefreshToken) {
      answer = ErrorJSON("invalid_grant", "Refresh Token not found");
    } else if (request->App != app) {
      answer = ErrorJSON("invalid_grant", "Refresh Token was issued to another client");
    } else if (scope && *scope != request->Scope) {
      answer = ErrorJSON("invalid_scope", "Scope is different from the one granted");
    } else {
      // The old access token stops working at once, because its text is cleared and a new one is
      // made when the answer reads it. The refresh token stays the same, so the answer leaves it
      // out.
      request->RefreshToken(now);
      TnyxHTTPOAuth2AccessToken* token = request->Token();
      answer = "{" + JSONMember("token_type", "Bearer") + "," + JSONMember("access_token", token->AccessToken()) +
               ",\"expires_in\":" + std::to_string(token->ExpiresIn(now)) + "," +
               JSONMember("scope", request->Scope) + "}";
      code = 200;
    }
  }
  // The branch's lock has ended here, so neither a slow client nor an event handler blocks the
  // list.
  WriteTokenAnswer(aConnection, code, answer);
  // Handlers get null for a refused grant, with the error JSON as the answer. Requests turned away
  // earlier, for their body, grant type or client, raise neither event.
  TnyxHTTPOAuth2Request* reported = code == 200 ? request.get() : nullptr;
  if (byCode && OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, reported, answer);
  if (byRefresh && OnOAuth2AfterRefreshToken) OnOAuth2AfterRefreshToken(this, aConnection, reported, answer);
  return true;
}

bool TnyxHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TnyxWSConnection* aConnection, const TStrings& aHeaders) {
  if (!HasAuthorizationHeader(aHeaders)) return false;
  const String token = BearerTokenOfRequest(aHeaders);
  // An overlong token is refused before the list is locked and compared entry by entry.
  if (token.empty() || token.size() > size_t(FOAuth2Options->MaxParamLength)) return false;
  return IsOAuth2TokenValid(aConnection, token);
}

bool TnyxHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TnyxWSConnection* aConnection, const String& aToken) {
  if (OnOAuth2BeforeRequest) {
    bool cancel = false;
    auto* fw = dynamic_cast<TnyxWSConnection_Base_Fw*>(aConnection);
    TIdHeaderList* headers = fw ? fw->HeadersRequest() : nullptr;
    // The event takes the headers by reference, so this empty list stands in when the connection
    // has none to give.
    TStringList empty;
    OnOAuth2BeforeRequest(this, aConnection, headers ? static_cast<const TStrings&>(*headers) : empty, cancel);
    if (cancel) return true;
  }
  const TDateTime now = Now();
  bool valid = false;
  // Declared before the lock so that it is destroyed after it: locals go in reverse order. The
  // same order is needed in RemoveToken.
  TDropped dropped;
  TnyxHTTPOAuth2Requests::TLocked locked(FRequests);
  auto& items = locked.Items();
  // Going backwards by index lets an entry be erased without moving those still to be visited.
  // Expired tokens met on the way are dropped; the search stops at a match, so expired ones nearer
  // the front stay for a later call or PurgeRequests.
  for (size_t i = items.size(); i-- > 0;) {
    auto& r = static_cast<TnyxHTTPOAuth2Request&>(*items[i]);
    if (r.CurrentState != oat2AccessToken) continue;
    if (r.Token()->ExpiresIn(now) <= 0) {
      dropped.push_back(std::move(items[i]));
      items.erase(items.begin() + ptrdiff_t(i));
      continue;
    }
    if (SecretsEqual(r.Token()->AccessToken(), aToken)) {
      valid = true;
      if (OnOAuth2AfterValidateAccessToken) OnOAuth2AfterValidateAccessToken(this, aConnection, &r, valid);
      break;
    }
  }
  return valid;
}

// Makes a token known that did not come from a sign-in, for instance one the application kept
// across a restart. Refused when no app has that name or when aExpires is not later than now.
bool TnyxHTTPComponentServer_OAuth2::AddToken(const String& aAppName, const String& aToken, TDateTime aExpires,
                                              const String& aRefreshToken) {
  TnyxHTTPOAuthAppPtr app = GetApp(aAppName);
  if (!app || aExpires <= Now()) return false;
  auto request = NewQueueItem<TnyxHTTPOAuth2Request>();
  // Starting in the last state makes the token valid at once, and PurgeRequests then goes by its
  // expiry instead of by Made, which is not set here.
  request->CurrentState = oat2AccessToken;
  request->App = app;
  request->Client_Id = app->ClientId;
  request->Redirect_URI = app->RedirectURI;
  request->Token()->SetAccessToken(aToken);
  // With an empty text the getter makes up a random refresh token at its first read, so an empty
  // one never matches a request.
  request->Token()->SetRefreshToken(aRefreshToken);
  request->Token()->Expires = aExpires;
  FRequests.AddItem(request);
  return true;
}

// Withdraws the whole request, so its refresh token stops working too. Only one entry goes per
// call: if the same token was added twice, the one nearer the end of the list is removed and the
// other stays valid.
bool TnyxHTTPComponentServer_OAuth2::RemoveToken(const String& aToken) {
  TDropped dropped;
  TnyxHTTPOAuth2Requests::TLocked locked(FRequests);
  auto& items = locked.Items();
  for (size_t i = items.size(); i-- > 0;) {
    auto& r = static_cast<TnyxHTTPOAuth2Request&>(*items[i]);
    if (r.CurrentState == oat2AccessToken && SecretsEqual(r.Token()->AccessToken(), aToken)) {
      dropped.push_back(std::move(items[i]));
      items.erase(items.begin() + ptrdiff_t(i));
      return true;
    }
  }
  return false;
}

}  // namespace nyx
