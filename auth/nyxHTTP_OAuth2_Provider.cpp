/*
 * Signs users in at outside OAuth2 providers on the server's side and keeps the access tokens they
 * hand out. A login request is redirected to the provider with the connection's guid as state; the
 * callback takes that pending login out by its state, trades the code for a token and stores it
 * under a fresh local id. The Set-Cookie line built here carries that id, not the provider's
 * token. Later requests present the id as a cookie or bearer text, and it is looked up in the
 * shared token list under its lock. The API relay uses the same lookup to put the real token on
 * calls made for the user.
 */
#include "auth/nyxHTTP_OAuth2_Provider.h"

#include <charconv>
#include <vector>

#include "auth/nyxHTTP_API.h"
#include "http/nyxIdCookie.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxWebSocket_Helpers.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"
#include "websocket/nyxWebSocket_Server_Auth.h"

namespace nyx {

namespace {

constexpr const char* RSUnauthorized = "Unauthorized";
// Ten years: a longer life is a provider's error, not a token to keep.
constexpr int64_t kMaxExpiresIn = 10LL * 366 * 24 * 3600;

// A positive decimal number of seconds, else -1.
int64_t ExpiresInSeconds(const String& aText) {
  int64_t value = 0;
  const char* end = aText.data() + aText.size();
  // The whole text must be the number: "3600" gives 3600, while "3600s" stops before the end and
  // gives -1. A number too big for 64 bits sets ec and gives -1 as well, not the cap.
  const auto [ptr, ec] = std::from_chars(aText.data(), end, value);
  if (aText.empty() || ec != std::errc() || ptr != end || value <= 0) return -1;
  // The cap is 316,224,000 seconds, so the caller can multiply by 1000 for milliseconds without
  // overflow.
  return std::min(value, kMaxExpiresIn);
}

// The value of the last parameter of that name (names compared exactly).
String LastParam(const TStrings& aParams, const String& aName) {
  String value;
  // The "=" belongs to the prefix so that "code" does not match "code_x=1". The loop runs to the
  // end, so with "code=a" and "code=b" the result is "b"; a missing parameter and an empty one
  // both give an empty text.
  const String prefix = aName + "=";
  for (int i = 0; i < aParams.Count(); ++i)
    if (aParams[i].starts_with(prefix)) value = aParams[i].substr(prefix.size());
  return value;
}

// The request lines the connection read, or null.
const TStrings* RequestOf(TnyxWSConnection* aConnection) {
  // The cast also gives null for a null connection, so callers test only the result.
  auto* connection = dynamic_cast<TnyxWSConnection_Base_Fw*>(aConnection);
  return connection ? connection->HeadersRequest() : nullptr;
}

}  // namespace

// ---- options ------------------------------------------------------------------------------

void TnyxHTTPOAuth2ServerCookies_Options::CopyFrom(const TnyxHTTPOAuth2ServerCookies_Options& src) {
  // Fields are copied one by one, so a new option has to be added here or it is lost when options
  // are assigned.
  CookieName = src.CookieName;
  Domain = src.Domain;
  Enabled = src.Enabled;
  HttpOnly = src.HttpOnly;
  MaxAge = src.MaxAge;
  SameSite = src.SameSite;
  Secure = src.Secure;
  Path = src.Path;
}

void TnyxHTTPOAuth2ServerProvider_Options::CopyFrom(const TnyxHTTPOAuth2ServerProvider_Options& src) {
  // Both nested option objects are filled in place, not replaced, so pointers to them handed out
  // earlier stay valid.
  FCookies->Assign(src.FCookies.get());
  FHTTPClientOptions->Assign(src.FHTTPClientOptions.get());
  LoginLifeTime = src.LoginLifeTime;
  MaxPendingLogins = src.MaxPendingLogins;
}

// ---- answer -------------------------------------------------------------------------------

TStringList* TnyxHTTPOAuth2ProviderResponse::CustomHeaders() {
  // Created on first use; until then WriteResponse passes null for the headers.
  if (!FCustomHeaders) FCustomHeaders = MakeOwned<TStringList>();
  return FCustomHeaders.get();
}

// Sends one answer at most, picked in a fixed order: redirect, then error status, then content.
// With RedirectURL set and ErrorCode 403, the redirect goes out. With none of them set nothing is
// written, and the custom headers are not passed along with an error status.
void TnyxHTTPOAuth2ProviderResponse::WriteResponse() {
  auto* connection = dynamic_cast<TnyxWSConnection_Base_Fw*>(FConnection);
  if (!connection) return;
  if (!RedirectURL.empty())
    connection->WriteHTTPRedirect(RedirectURL, FCustomHeaders.get());
  else if (ErrorCode > 0)
    connection->WriteHTTPStatus(ErrorCode, Content, nullptr);
  else if (!Content.empty())
    connection->WriteHTTPResponse(Content, ContentType, 0, FCustomHeaders.get());
}

// ---- gateway ------------------------------------------------------------------------------

TnyxHTTPComponentServer_OAuth2_Provider::TnyxHTTPComponentServer_OAuth2_Provider(TComponent* AOwner)
    : TnyxHTTPComponentServer_OAuth2_Base(AOwner),
      FOAuth2Options(MakeOwned<TnyxHTTPOAuth2ServerProvider_Options>()) {}

bool TnyxHTTPComponentServer_OAuth2_Provider::DoProcessHTTP(TnyxWSConnection* aConnection,
                                                            const TStrings& aHeaders) {
  // The base class gets the request first; login and callback are tried only for what it leaves.
  // False tells the caller that the request is still unanswered.
  if (TnyxHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders)) return true;
  auto* connection = dynamic_cast<TnyxWSConnection_Base_Fw*>(aConnection);
  if (!connection) return false;
  if (auto provider = GetProviderByLoginRequest(aHeaders)) return DoProviderLogin(connection, provider);
  if (auto provider = GetProviderByCallbackRequest(aHeaders)) return DoProviderCallback(connection, aHeaders, provider);
  return false;
}

bool TnyxHTTPComponentServer_OAuth2_Provider::DoProviderLogin(TnyxWSConnection_Base_Fw* aConnection,
                                                              const TnyxHTTPOAuthProviderPtr& aProvider) {
  const TDateTime now = Now();
  // The purge runs before the new login is added, so the limit passed is one below
  // MaxPendingLogins: 100 gives 99, while 1 and 0 both give 0. The life time is widened to 64 bits
  // before the minus; 600 sets the cut-off ten minutes before now.
  aProvider->PurgeClients(IncSecond(now, -int64_t(FOAuth2Options->LoginLifeTime)),
                          std::max(FOAuth2Options->MaxPendingLogins - 1, 0));
  // One guid serves as the key of the pending login and as the state sent to the provider, which
  // lets the callback find the login from the returned state alone.
  const String guid = aConnection->Guid();
  auto item = aProvider->GetClient(guid, true, now);
  if (!item || !item->Client()) return false;
  // Must come before the URL is built: an empty state is replaced by a random one when read, and
  // the callback could not match that to this login. Setting it also marks the state as unused.
  item->Client()->OAuth2Options()->SetState(guid);
  aConnection->WriteHTTPRedirect(item->Client()->GetAuthorizationURL(), nullptr);
  return true;
}

bool TnyxHTTPComponentServer_OAuth2_Provider::DoProviderCallback(TnyxWSConnection_Base_Fw* aConnection,
                                                                 const TStrings& aHeaders,
                                                                 const TnyxHTTPOAuthProviderPtr& aProvider) {
  String query;
  if (aHeaders.Count() > 0 && aHeaders[0].starts_with(":")) {
    // An HTTP/2 list: ":path=<target>".
    const String target = aHeaders.Values(":path");
    // For ":path=/cb?code=abc&state=42" the query is "code=abc&state=42"; without a "?" it stays
    // empty, and so do code and state.
    const size_t mark = target.find('?');
    if (mark != String::npos) query = target.substr(mark + 1);
  } else {
    query = GETRequestQuery(aHeaders);
  }
  TnyxIdHTTPRequestInfo info;
  info.ParseQueryParams(query);
  const String code = LastParam(info.Params(), "code");
  const String state = LastParam(info.Params(), "state");
  // Taken out at once: a second callback with the same state, even one
  // running at the same time, finds no login.
  auto item = aProvider->TakeClient(state);
  // An unknown or already used state is not answered here; false leaves the request to the caller.
  if (!item || !item->Client()) return false;
  // From here the request counts as handled even when the exchange fails. The login is already
  // spent, so after a 401 the user has to begin again at the login address.
  if (!ExchangeLoginCode(aConnection, *item->Client(), code, aProvider))
    aConnection->WriteHTTPStatus(401, RSUnauthorized, nullptr);
  return true;
}

bool TnyxHTTPComponentServer_OAuth2_Provider::ExchangeLoginCode(TnyxWSConnection_Base_Fw* aConnection,
                                                                TnyxHTTPComponentClient_OAuth2& aClient,
                                                                const String& aCode,
                                                                const TnyxHTTPOAuthProviderPtr& aProvider) {
  // Copied at each exchange, so changes to the gateway's client options reach logins that were
  // already pending.
  aClient.SetHTTPClientOptions(*FOAuth2Options->HTTPClientOptions());
  String text, response;
  if (!aClient.ExchangeCodeForToken(aCode, text, response)) return false;
  const TnyxOAuth2TokenResponse answer = ParseOAuth2TokenResponse(response);
  const int64_t expiresIn = ExpiresInSeconds(answer.Expires_In);
  // A 2xx answer can still lack a token. A missing or unreadable expires_in is refused too,
  // because each stored token needs an end time.
  if (answer.Access_Token.empty() || expiresIn <= 0) return false;
  // The end time is fixed now from the relative life: 3600 seconds becomes 3,600,000 ms from this
  // moment. The product can exceed 32 bits, hence the 64-bit value.
  const TnyxHTTPOAuth2ProviderTokenPtr token = AddToken(aProvider, answer.Access_Token, answer.Scope,
                                                        IncMilliSecond(Now(), expiresIn * 1000), answer.Refresh_Token);
  if (!token) return false;
  TStringList headers;
  // With cookies off the list stays empty, and it is then up to the handler to give the client the
  // id, for example in the page.
  if (FOAuth2Options->Cookies()->Enabled) headers.Add(GetSetCookieHeader(token->ID()));
  DoOAuth2ProviderTokenValid(aConnection, token.get(), text, headers);
  return true;
}

// Builds one header line, such as "set-cookie: sid=ab12; Secure; HttpOnly; Max-Age=3600; Path=/".
// The lower-case name fits HTTP/2, which demands it, and HTTP/1.1, which ignores case.
String TnyxHTTPComponentServer_OAuth2_Provider::GetSetCookieHeader(const String& aID) const {
  const TnyxHTTPOAuth2ServerCookies_Options& c = *FOAuth2Options->Cookies();
  String line = "set-cookie: " + c.CookieName + "=" + aID;
  if (c.Secure) line += "; Secure";
  if (c.HttpOnly) line += "; HttpOnly";
  // Without Max-Age the browser keeps a session cookie. The token's own end time is checked on the
  // server either way.
  if (c.MaxAge > 0) line += "; Max-Age=" + std::to_string(c.MaxAge);
  if (!c.Domain.empty()) line += "; Domain=" + c.Domain;
  if (!c.Path.empty()) line += "; Path=" + c.Path;
  if (!c.SameSite.empty()) line += "; SameSite=" + c.SameSite;
  return line;
}

// Prepares an HTML answer from the exchange's text and lets the handler change it before it is
// written. A redirect set by the handler keeps the cookie header; an ErrorCode does not, as
// WriteResponse sends error statuses without custom headers.
void TnyxHTTPComponentServer_OAuth2_Provider::DoOAuth2ProviderTokenValid(TnyxWSConnection* aConnection,
                                                                         TnyxHTTPOAuth2ProviderToken* aToken,
                                                                         const String& aContent,
                                                                         const TStrings& aHeaders) {
  if (!OnOAuth2ProviderTokenValid) return;
  TnyxHTTPOAuth2ProviderResponse response(aConnection);
  response.Content = aContent;
  response.ContentType = "text/html";
  // A copy, so headers the handler adds do not alter the caller's list.
  response.CustomHeaders()->Assign(&aHeaders);
  OnOAuth2ProviderTokenValid(this, aConnection, aToken, &response);
  response.WriteResponse();
}

// The answer starts blank apart from its connection: the handler chooses the redirect, status or
// content, and if it sets none, nothing is written. The endpoint is empty when the connection has
// no request lines.
void TnyxHTTPComponentServer_OAuth2_Provider::DoOAuth2ProviderTokenUnknown(TnyxWSConnection* aConnection) {
  if (!OnOAuth2ProviderTokenUnknown) return;
  TnyxHTTPOAuth2ProviderResponse response(aConnection);
  const TStrings* request = RequestOf(aConnection);
  const String endpoint = request ? RequestPathOfHeaders(*request) : String();
  OnOAuth2ProviderTokenUnknown(this, aConnection, endpoint, &response);
  response.WriteResponse();
}

TnyxHTTPOAuth2ProviderTokenPtr TnyxHTTPComponentServer_OAuth2_Provider::AddToken(
    const TnyxHTTPOAuthProviderPtr& aProvider, const String& aToken, const String& aScope, TDateTime aExpires,
    const String& aRefreshToken) {
  // The same test as in the lookup: a token whose end time is exactly now already counts as
  // expired. Callers must handle the null.
  if (!(aExpires > Now())) return nullptr;
  auto token = NewQueueItem<TnyxHTTPOAuth2ProviderToken>();
  // The id is made from two new GUIDs and owes nothing to the provider's token, so knowing it does
  // not reveal that token.
  token->SetID(LowerCase(NewGuidHex() + NewGuidHex()));
  token->AccessToken = aToken;
  token->Expires = aExpires;
  token->Provider = aProvider;
  token->RefreshToken = aRefreshToken;
  token->Scope = aScope;
  // Added last, since other threads can find the token as soon as it is in the list and must see
  // all its fields filled.
  FTokens.AddItem(token);
  return token;
}

// Turns a local id into the provider's access token, or an empty text if the id is empty, unknown
// or expired. Expired tokens met on the way are removed, so lookups also do the cleaning.
String TnyxHTTPComponentServer_OAuth2_Provider::GetProviderAccessToken(const String& aID) {
  if (aID.empty()) return {};
  const TDateTime now = Now();
  std::vector<TnyxQueueItemPtr> dropped;  // freed after the lock
  String result;
  {
    TnyxHTTPOAuth2ProviderTokens::TLocked locked(FTokens);
    auto& items = locked.Items();
    // Runs from the end so that erasing an item does not shift those still to be visited. The test
    // comes before the decrement: three items give i = 2, 1, 0, and an empty list gives no pass,
    // although the index is unsigned.
    for (size_t i = items.size(); i-- > 0;) {
      auto token = std::static_pointer_cast<TnyxHTTPOAuth2ProviderToken>(items[i]);
      if (!(token->Expires > now)) {
        // The reference moves to dropped before the slot is erased. The local token pointer ends
        // inside the lock, but dropped still holds the item, so its destructor does not run there.
        dropped.push_back(std::move(items[i]));
        items.erase(items.begin() + ptrdiff_t(i));
      } else if (SecretsEqual(token->ID(), aID)) {
        result = token->AccessToken;
        // The search ends at the match, so expired tokens at lower indexes stay until a later
        // lookup reaches them.
        break;
      }
    }
  }
  return result;
}

// Finds the local id in the raw request lines. HTTP/2 lists hold "name=value" and HTTP/1 lists
// "Name: value", so the kind of list is settled first, from the ":method=" entry.
String TnyxHTTPComponentServer_OAuth2_Provider::GetCookieToken(const TStrings& aHeaders) {
  const String& name = FOAuth2Options->Cookies()->CookieName;
  bool http2 = false;
  for (int i = 0; i < aHeaders.Count() && !http2; ++i) http2 = aHeaders[i].starts_with(":method=");
  const String mask = http2 ? "cookie=*" : "Cookie: *";
  // The length of the mask without its "*": 7 for "cookie=" and 8 for "Cookie: ". Thus
  // "cookie=sid=ab12" leaves "sid=ab12" for the cookie parser.
  const size_t fixed = mask.size() - 1;
  for (int i = 0; i < aHeaders.Count(); ++i) {
    const String line = aHeaders[i];
    if (!TextMatchesMask(line, mask)) continue;
    TIdCookies cookies;
    cookies.AddClientCookies(line.substr(fixed));
    const int32_t index = cookies.GetCookieIndex(name);
    // HTTP/2 may spread cookies over several lines, so a line without the name only moves the
    // search on; the first line that has it decides.
    if (index >= 0) return cookies[index]->Value;
  }
  return {};
}

// Checks a token without answering the client, so a caller can try another source after a refusal.
bool TnyxHTTPComponentServer_OAuth2_Provider::TokenAccepted(TnyxWSConnection* aConnection, const String& aToken) {
  if (OnOAuth2BeforeRequest) {
    bool cancel = false;
    // The handler takes a list by reference, so an empty one stands in when there are no request
    // lines.
    TStringList empty;
    const TStrings* request = RequestOf(aConnection);
    OnOAuth2BeforeRequest(this, aConnection, request ? *request : empty, cancel);
    // Cancel drops the token check, not the request: the request is accepted without any lookup.
    if (cancel) return true;
  }
  return !GetProviderAccessToken(aToken).empty();
}

bool TnyxHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TnyxWSConnection* aConnection,
                                                                 const String& aToken) {
  if (TokenAccepted(aConnection, aToken)) return true;
  DoOAuth2ProviderTokenUnknown(aConnection);
  return false;
}

// Tries the cookie, then the bearer text. A refused cookie is not reported, because the bearer
// text may still be good; OnOAuth2BeforeRequest can therefore run twice for one request, and with
// neither id present it does not run at all.
bool TnyxHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TnyxWSConnection* aConnection,
                                                                 const TStrings& aHeaders) {
  if (FOAuth2Options->Cookies()->Enabled) {
    const String id = GetCookieToken(aHeaders);
    if (!id.empty() && TokenAccepted(aConnection, id)) return true;
  }
  // The bearer text is a local id, never the provider's own token.
  if (HasAuthorizationHeader(aHeaders)) {
    const String bearer = BearerTokenOfRequest(aHeaders);
    // Returned directly because that overload reports an unknown token itself; going on to the
    // lines below would report it twice.
    if (!bearer.empty()) return IsOAuth2TokenValid(aConnection, bearer);
  }
  DoOAuth2ProviderTokenUnknown(aConnection);
  return false;
}

// Endpoints are public unless the handler says otherwise, so without a handler none is private.
bool TnyxHTTPComponentServer_OAuth2_Provider::IsPrivateEndpoint(const String& aEndpoint) {
  bool isPrivate = false;
  if (OnOAuth2IsPrivateEndpoint) OnOAuth2IsPrivateEndpoint(this, aEndpoint, isPrivate);
  return isPrivate;
}

bool TnyxHTTPComponentServer_OAuth2_Provider::IsPrivateRequest(const TStrings& aHeaders) {
  // Judged without the query, so "/private?x" is as private as "/private".
  const String target = RequestPathOfHeaders(aHeaders);
  // Without a "?" find gives npos and substr keeps the whole path. With no provider registered no
  // request is private, whatever the handler answers.
  return IsPrivateEndpoint(target.substr(0, target.find('?'))) && Providers()->Count() > 0;
}

// Reads the id from the parsed cookies only; a bearer header is not considered, so with cookies
// off the result is empty.
String TnyxHTTPComponentServer_OAuth2_Provider::GetRequestInfoToken(TIdHTTPRequestInfo* aRequestInfo) {
  if (!aRequestInfo || !FOAuth2Options->Cookies()->Enabled) return {};
  TIdCookies& cookies = aRequestInfo->Cookies();
  const int32_t index = cookies.GetCookieIndex(FOAuth2Options->Cookies()->CookieName);
  return index >= 0 ? cookies[index]->Value : String();
}

// ---- API relay ----------------------------------------------------------------------------

String TnyxHTTPComponentServer_OAuth2_Provider::DoAPIRequest(const String& aMethod, const String& aToken,
                                                             const String& aURL, const String& aBody,
                                                             const TStrings* aHeaders) {
  // The caller's headers are copied because the Authorization line is added and their list is
  // const.
  TStringList lines;
  if (aHeaders) lines.Assign(aHeaders);
  // aToken is the local id, despite its name; here it is exchanged for the provider's token.
  lines.Add("Authorization: Bearer " + GetProviderAccessToken(aToken));
  TnyxHTTPAPI_client api;
  // The gateway's client TLS settings, so certificate checks can be set up
  // (a bare client would trust nothing but the system's roots).
  const TwsTLSVersions version = api.TLSOptions()->Version;
  api.TLSOptions()->Assign(FOAuth2Options->HTTPClientOptions()->TLSOptions());
  // Assign overwrites the version too, so the client's own default, saved above, is put back when
  // the gateway's options leave it undefined.
  if (api.TLSOptions()->Version == tlsUndefined) api.TLSOptions()->Version = version;
  if (aMethod == "GET") return api.Get(aURL, &lines);
  if (aMethod == "POST") return api.Post(aURL, aBody, &lines);
  if (aMethod == "DELETE") return api.Delete(aURL, &lines, aBody);
  if (aMethod == "PATCH") return api.Patch(aURL, aBody, &lines);
  // Every other method text ends up as PUT. The names are compared exactly, so "get" would be sent
  // as PUT as well.
  return api.Put(aURL, aBody, &lines);
}

String TnyxHTTPComponentServer_OAuth2_Provider::Get(const String& aToken, const String& aURL,
                                                    const TStrings* aHeaders) {
  return DoAPIRequest("GET", aToken, aURL, "", aHeaders);
}
String TnyxHTTPComponentServer_OAuth2_Provider::Post(const String& aToken, const String& aURL, const String& aBody,
                                                     const TStrings* aHeaders) {
  return DoAPIRequest("POST", aToken, aURL, aBody, aHeaders);
}
// Here the headers come before the body, unlike in Post, Patch and Put; both are strings or lists
// of different types, but the order matters when calls are moved between them.
String TnyxHTTPComponentServer_OAuth2_Provider::Delete(const String& aToken, const String& aURL,
                                                       const TStrings* aHeaders, const String& aBody) {
  return DoAPIRequest("DELETE", aToken, aURL, aBody, aHeaders);
}
String TnyxHTTPComponentServer_OAuth2_Provider::Patch(const String& aToken, const String& aURL, const String& aBody,
                                                      const TStrings* aHeaders) {
  return DoAPIRequest("PATCH", aToken, aURL, aBody, aHeaders);
}
String TnyxHTTPComponentServer_OAuth2_Provider::Put(const String& aToken, const String& aURL, const String& aBody,
                                                    const TStrings* aHeaders) {
  return DoAPIRequest("PUT", aToken, aURL, aBody, aHeaders);
}
// This and the overloads below take the id from the request's cookie and pass it to their
// namesakes above, so a handler can relay a call without handling the id.
String TnyxHTTPComponentServer_OAuth2_Provider::Get(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                    const TStrings* aHeaders) {
  return Get(GetRequestInfoToken(aRequestInfo), aURL, aHeaders);
}
String TnyxHTTPComponentServer_OAuth2_Provider::Post(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                     const String& aBody, const TStrings* aHeaders) {
  return Post(GetRequestInfoToken(aRequestInfo), aURL, aBody, aHeaders);
}
String TnyxHTTPComponentServer_OAuth2_Provider::Delete(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                       const TStrings* aHeaders, const String& aBody) {
  return Delete(GetRequestInfoToken(aRequestInfo), aURL, aHeaders, aBody);
}
String TnyxHTTPComponentServer_OAuth2_Provider::Patch(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                      const String& aBody, const TStrings* aHeaders) {
  return Patch(GetRequestInfoToken(aRequestInfo), aURL, aBody, aHeaders);
}
String TnyxHTTPComponentServer_OAuth2_Provider::Put(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                    const String& aBody, const TStrings* aHeaders) {
  return Put(GetRequestInfoToken(aRequestInfo), aURL, aBody, aHeaders);
}

}  // namespace nyx
