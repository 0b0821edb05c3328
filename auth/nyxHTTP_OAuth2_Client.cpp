/*
 * Obtains OAuth2 tokens for an application and keeps them fresh. With the authorization code
 * grant, Start opens the browser and returns; the redirect then reaches DoLocalServerCommandGet,
 * which checks the state and posts the code to the token URL, while the other grant posts at once
 * on the calling thread. A good answer stores the refresh token and lifetime, announces the access
 * token through the events and may start a timer, whose tick posts the next refresh. Caller,
 * listener and timer thus meet in the same object: the state, the token fields and the timers each
 * have their own lock, and no lock is held while an event is raised or a request is posted.
 */
#include "auth/nyxHTTP_OAuth2_Client.h"

#include <cfenv>
#include <cmath>
#include <memory>
#include <vector>

#include "http/nyxIdHTTPServerInfo.h"
#include "platform/Format.h"
#include "platform/Streams.h"
#include "toolkit/nyxBase_Classes.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdURI.h"
#include "toolkit/nyxJSON.h"

namespace nyx {

namespace {

// The first value of aName (compared exactly) among "name=value" lines.
String ParamValue(const TStrings& aParams, const char* aName) {
  const std::string_view name(aName);
  for (int i = 0; i < aParams.Count(); ++i) {
    const String line = aParams.Strings(i);
    // The size test comes first so that the index of '=' is inside the line, and the '=' test
    // keeps longer names out: for "error", the line "error_description=x" has '_' at index 5 and
    // is passed over. "code=" is a match with an empty value, which callers cannot tell from a
    // missing name.
    if (line.size() > name.size() && line[name.size()] == '=' && line.compare(0, name.size(), name) == 0)
      return line.substr(name.size() + 1);
  }
  return {};
}

// The refresh timer whose tick runs on this thread, if any.
thread_local const TnyxTimer* tRunningTimer = nullptr;

// An URL shorter than five characters just compares unequal, so an empty one is false and does not
// raise.
bool IsHTTPSURL(const String& aURL) { return UpperCase(aURL.substr(0, 5)) == "HTTPS"; }

}  // namespace

// ---- options and helpers ---------------------------------------------------------------

String TnyxHTTPOAuth2_Options::State() {
  // The value is made on first use and then stays the same until SetState, so the authorization
  // URL and the later check of the redirect see the same one.
  std::lock_guard guard(FStateLock);
  if (FState.empty()) FState = NewGuidHex();
  return FState;
}

// Clearing the used mark lets the new value be taken once. An empty text makes the next State()
// draw a fresh value.
void TnyxHTTPOAuth2_Options::SetState(const String& aValue) {
  std::lock_guard guard(FStateLock);
  FState = aValue;
  FStateUsed = false;
}

// Comparing and marking happen under one lock, so of two redirects that carry the same state at
// the same moment just one gets true. An empty stored state matches nothing, not even an empty
// received one.
bool TnyxHTTPOAuth2_Options::TakeState(const String& aReceived) {
  std::lock_guard guard(FStateLock);
  if (FStateUsed || FState.empty() || aReceived != FState) return false;
  FStateUsed = true;
  return true;
}

// Takes the settings only. The state and its used mark stay as they are in the target, so a copy
// does not disturb a grant that is under way there.
void TnyxHTTPOAuth2_Options::CopyFrom(const TnyxHTTPOAuth2_Options& src) {
  ClientId = src.ClientId;
  ClientSecret = src.ClientSecret;
  Username = src.Username;
  Password = src.Password;
  GrantType = src.GrantType;
}

// Reads the known members of a token answer or an error answer into one record. Callers tell the
// two apart by Error and Access_Token, since an absent member is simply left empty.
TnyxOAuth2TokenResponse ParseOAuth2TokenResponse(const String& aBody) {
  TnyxOAuth2TokenResponse r;
  std::shared_ptr<InyxJSON> json = NewJSONDocument();
  json->Read(aBody);
  auto member = [&](const char* aName) -> String {
    // A top-level array has no named members, so each field comes out empty and the callers treat
    // the answer as one without a token.
    if (json->GetIsArray()) return {};
    std::shared_ptr<InyxObjectJSON> node = json->GetNode(aName);
    if (!node) return {};
    const TnyxJSONtype type = node->GetJSONType();
    // A null or a nested value counts as absent; otherwise its JSON text could pass for a token.
    if (type == nyxJSONObject || type == nyxJSONList || type == nyxJSONNull) return {};
    const String text = node->GetValue().AsString();
    // Only strings can hold escapes. A number is taken as its text, so 3600 and "3600" both give
    // Expires_In the text 3600.
    return type == nyxJSONString ? TnyxJSON::UnescapeText(text) : text;
  };
  r.Access_Token = member("access_token");
  r.Token_Type = member("token_type");
  r.Expires_In = member("expires_in");
  r.Refresh_Token = member("refresh_token");
  r.Scope = member("scope");
  r.Error = member("error");
  r.Error_Description = member("error_description");
  r.Error_URI = member("error_uri");
  return r;
}

String EncodeOAuth2FormValue(const String& aValue) {
  static constexpr char hex[] = "0123456789ABCDEF";
  String out;
  out.reserve(aValue.size());
  // Works byte by byte, so a UTF-8 character gives one escape for each of its bytes. The unsigned
  // type matters: a byte above 127 would otherwise be negative, which isalnum does not accept and
  // which would index before the hex table. Example: '+' is 0x2B, high half 2 and low half 11,
  // giving %2B; a space gives %20, not '+'.
  for (const unsigned char c : aValue) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- component -------------------------------------------------------------------------

TnyxHTTPComponentClient_OAuth2::TnyxHTTPComponentClient_OAuth2(TComponent* AOwner)
    : TnyxHTTPComponentClient_OAuth(AOwner),
      FOAuth2Options(MakeOwned<TnyxHTTPOAuth2_Options>()),
      FHTTPClientOptions(MakeOwned<TnyxHTTPClient_Options>()) {}

// The listener stops first because a redirect still being served can start a new timer, which
// would be missed if the timers had been collected before.
TnyxHTTPComponentClient_OAuth2::~TnyxHTTPComponentClient_OAuth2() {
  // The listener and the timer call into this object: both end here.
  StopLocalServer();
  std::vector<TnyxTimer*> timers;
  {
    // The pointers are only moved out under the lock. Freeing waits until it is released, because
    // a tick still running may need FTimerLock in StopRefreshTimer or StartRefreshTimer.
    std::lock_guard guard(FTimerLock);
    timers = std::exchange(FRetiredTimers, {});
    if (FTimer) timers.push_back(std::exchange(FTimer, nullptr));
  }
  for (TnyxTimer* t : timers) FreeTimerSafely(t);
}

void TnyxHTTPComponentClient_OAuth2::Start() { DoStart(); }

// The timer is disabled but not freed, and the stored refresh token stays readable through
// RefreshToken().
void TnyxHTTPComponentClient_OAuth2::Stop() {
  StopLocalServer();
  StopRefreshTimer();
}

void TnyxHTTPComponentClient_OAuth2::Refresh(const String& aRefreshToken) { DoRefreshTokenRequest(aRefreshToken); }

// Returns a copy made under the lock, since a refresh or a redirect may replace the text at the
// same time.
String TnyxHTTPComponentClient_OAuth2::RefreshToken() const {
  std::lock_guard guard(FRefreshLock);
  return FRefreshToken;
}

int32_t TnyxHTTPComponentClient_OAuth2::ExpiresIn() const {
  std::lock_guard guard(FRefreshLock);
  return FExpiresIn;
}

// The interval is in milliseconds, as StartRefreshTimer sets it. 0 means that no refresh is
// scheduled, either because there is no timer or because it is disabled.
int32_t TnyxHTTPComponentClient_OAuth2::RefreshTimerInterval() const {
  std::lock_guard guard(FTimerLock);
  return FTimer && FTimer->Enabled() ? FTimer->Interval() : 0;
}

void TnyxHTTPComponentClient_OAuth2::DoStart() {
  {
    // Dropping the old refresh token first means a tick left from an earlier grant finds an empty
    // text in OnTimerEvent and sends nothing.
    std::lock_guard guard(FRefreshLock);
    FRefreshToken.clear();
  }
  try {
    // The listener must be up before the browser opens, or a quick redirect would find nobody
    // there.
    StartLocalServer();
    if (FOAuth2Options->GrantType == auth2Code) {
      DoAuthorizationCode();
    } else {
      // These results serve the page shown to a browser, and here there is none; the application
      // learns the outcome from the events.
      int32_t code = 0;
      String text, response;
      DoAccessTokenRequest("", code, text, response);
    }
  } catch (...) {
    // A start that raises must not leave the listener running, so it is stopped before the
    // exception goes on to the caller.
    StopLocalServer();
    throw;
  }
}

// Returns as soon as the browser is opened. The missing settings are checked first, so a start
// that cannot work leaves the current state untouched.
void TnyxHTTPComponentClient_OAuth2::DoAuthorizationCode() {
  if (AuthorizationServerOptions()->AuthURL.empty()) throw Exception(RSOAuth2AuthURLEmpty);
  if (AuthorizationServerOptions()->TokenURL.empty()) throw Exception(RSOAuth2TokenURLEmpty);
  if (FOAuth2Options->ClientId.empty()) throw Exception(RSOAuth2ClientIdEmpty);
  // Forces GetAuthorizationURL to draw a new state, so a redirect belonging to an earlier start no
  // longer matches.
  FOAuth2Options->SetState("");
  String url = GetAuthorizationURL();
  // When the handler takes over, the state is already set and the listener is running, so the
  // application can open the URL itself and the redirect is still served.
  if (!DoBeforeAuthorizeCode(url)) return;
  if (!OpenWebBrowser(url)) throw Exception(RSOAuth2WebBrowser);
}

// The values are joined as plain text and the whole string is encoded once at the end. That is why
// the unencoded scope is used here: an encoded one would be encoded twice.
String TnyxHTTPComponentClient_OAuth2::GetAuthorizationURL() {
  String params = "response_type=code";
  auto add = [&params](const char* aName, const String& aValue) { params += String("&") + aName + "=" + aValue; };
  if (!FOAuth2Options->ClientId.empty()) add("client_id", FOAuth2Options->ClientId);
  const String redirect = GetRedirectURL();
  if (!redirect.empty()) add("redirect_uri", redirect);
  add("scope", AuthorizationServerOptions()->GetScopeUnEncoded());
  add("state", FOAuth2Options->State());
  return AuthorizationServerOptions()->AuthURL + "?" + TIdURI::ParamsEncode(params);
}

void TnyxHTTPComponentClient_OAuth2::DoLocalServerCommandGet(TIdContext*, TIdHTTPRequestInfo* ARequestInfo,
                                                             TIdHTTPResponseInfo* AResponseInfo) {
  // Browsers ask for this icon on their own. Such a request carries no state, so without this test
  // it would count as a mismatch and stop the listener before the user's redirect is done.
  if (ARequestInfo->Document == "/favicon.ico") {
    AResponseInfo->SetResponseNo(404);
    return;
  }
  const TStrings& params = ARequestInfo->Params();
  const String code = ParamValue(params, "code");
  const String state = ParamValue(params, "state");
  const String scope = ParamValue(params, "scope");
  const String error = ParamValue(params, "error");
  const String errorDescription = ParamValue(params, "error_description");
  const String errorURI = ParamValue(params, "error_uri");
  const String raw = params.Text();
  // State() makes a value if none is set, so a redirect without a state cannot match by both sides
  // being empty.
  const String expected = FOAuth2Options->State();
  // A matching state is taken here, before the error and code branches, so it is used up by a
  // refusal as well as by a code. The first redirect goes on, a second with the same state ends
  // here, and a different state goes to the next test.
  if (state == expected && !FOAuth2Options->TakeState(state)) {
    // A replay of a redirect already taken: its code may not be exchanged
    // twice, and the grant it belonged to is done.
    AResponseInfo->SetResponseNo(500);
    return;
  }
  if (state != expected) {
    // Answer before the listener goes, which closes this connection too;
    // report last, so whoever hears of the error finds the listener going.
    AResponseInfo->SetResponseNo(500);
    AResponseInfo->WriteContent();
    StopLocalServer();
    DoErrorAuthorizeCode(error, Format(RSOAuth2StateDifferent, {state, expected}), errorURI, state, raw);
    return;
  }
  if (!error.empty()) {
    // The page is written before the listener stops for the same reason as above; without it the
    // browser would lose its connection instead of getting an answer.
    AResponseInfo->WriteContent();
    StopLocalServer();
    DoErrorAuthorizeCode(error, errorDescription, errorURI, state, raw);
    return;
  }
  // A handler that takes the code over can exchange it itself, for instance with
  // ExchangeCodeForToken. The browser then gets the default page.
  if (!DoAfterAuthorizeCode(code, state, scope, raw)) return;
  int32_t status = 0;
  String text, response;
  DoAccessTokenRequest(code, status, text, response);
  // The handler may change both values before they are used. It is called for status 0 too, and if
  // it sets another status there, that status and text go to the page.
  DoHTTPResponse(status, text);
  // 0: OnBeforeAccessToken took the request over; the page keeps its defaults.
  if (status == 0) return;
  AResponseInfo->SetResponseNo(status);
  AResponseInfo->ContentText = text;
}

// The caller owns the client and must release it with Free(), as both request methods do through
// their unique_ptr deleter.
TnyxIdHTTP* TnyxHTTPComponentClient_OAuth2::NewHTTPClient() {
  auto* http = new TnyxIdHTTP();
  const TnyxHTTPOAuth2_Options& options = *FOAuth2Options;
  // Basic authentication depends on Username alone and is independent of client_id and
  // client_secret, which travel in the form body.
  if (!options.Username.empty()) {
    http->Request().BasicAuthentication = true;
    http->Request().Username = options.Username;
    http->Request().Password = options.Password;
  }
  http->Request().Accept = "application/json";
  http->Request().SetContentType("application/x-www-form-urlencoded");
  http->SetTLSOptions(*FHTTPClientOptions->TLSOptions());
  http->SetLogOptions(*FHTTPClientOptions->LogOptions());
  http->SetLog(!FHTTPClientOptions->LogOptions()->FileName.empty());
  return http;
}

// Each pair starts with '&', so aParams must already hold a first parameter. The value is encoded,
// the name goes in as it stands.
void TnyxHTTPComponentClient_OAuth2::AddParam(String& aParams, const char* aName, const String& aValue) {
  aParams += String("&") + aName + "=" + EncodeOAuth2FormValue(aValue);
}

void TnyxHTTPComponentClient_OAuth2::DoAccessTokenRequest(const String& Code, int32_t& ResponseCode, String& Text,
                                                          String& Response) {
  // Shared by the redirect, the direct grant and ExchangeCodeForToken. If the handler takes the
  // request over, ResponseCode is left as the caller set it, which is why callers start it at 0.
  // Text is a message fit for a page, Response the body of an answer that arrived without an
  // exception.
  const TnyxHTTPOAuth2_Options& options = *FOAuth2Options;
  String params;
  if (options.GrantType == auth2Code) {
    params = "grant_type=authorization_code";
    AddParam(params, "code", Code);
  } else {
    // The scope goes in as GetScope gives it, not through AddParam, so no further encoding is
    // applied here.
    params = "grant_type=client_credentials&scope=" + AuthorizationServerOptions()->GetScope();
  }
  const String redirect = GetRedirectURL();
  if (!redirect.empty()) AddParam(params, "redirect_uri", redirect);
  if (!options.ClientId.empty()) AddParam(params, "client_id", options.ClientId);
  if (!options.ClientSecret.empty()) AddParam(params, "client_secret", options.ClientSecret);
  String url = AuthorizationServerOptions()->TokenURL;
  if (!DoBeforeAccessToken(url, params)) return;
  // Tested after the event, because the handler may have replaced the URL.
  if (!IsHTTPSURL(url)) {
    // Never send the code or the secret in the clear; say so.
    ResponseCode = 400;
    Text = RSOAuth2TokenURLNotHTTPS;
    DoErrorAccessToken("invalid_request", RSOAuth2TokenURLNotHTTPS, "", "");
    return;
  }
  std::unique_ptr<TnyxIdHTTP, void (*)(TnyxIdHTTP*)> http(NewHTTPClient(), [](TnyxIdHTTP* h) { h->Free(); });
  try {
    TStringStream source(params);
    TStringStream answer;
    http->Post(url, &source, &answer);
    ResponseCode = http->ResponseCode();
    Response = answer.DataString();
  } catch (const EIdHTTPProtocolException& E) {
    ResponseCode = E.ErrorCode();
    Text = E.ErrorMessage();
    // With status 400 an OAuth2 server describes the error as JSON, so its own error code and
    // description are passed on. Other statuses may carry any kind of page, so the text is
    // reported whole under a general code.
    if (ResponseCode == 400) {
      const TnyxOAuth2TokenResponse r = ParseOAuth2TokenResponse(Text);
      DoErrorAccessToken(r.Error, r.Error_Description, r.Error_URI, Text);
    } else {
      DoErrorAccessToken("invalid_request", Text, "", Text);
    }
    return;
  } catch (const std::exception& E) {
    // No HTTP status exists when, say, the connection fails. 500 stands in for it, so that the
    // browser page shows a failure and ExchangeCodeForToken gives false.
    ResponseCode = 500;
    Text = E.what();
    DoErrorAccessToken("invalid_request", Text, "", "");
    return;
  }
  if (ResponseCode == 200)
    Text = RSOAuth2Success;
  else
    DoErrorAccessToken("invalid_request", Response, "", Response);
  const TnyxOAuth2TokenResponse r = ParseOAuth2TokenResponse(Response);
  if (!r.Error.empty() || r.Access_Token.empty()) {
    // A 2xx answer without a token is a failure, never an empty token.
    Text = r.Error.empty() ? String(RSOAuth2NoAccessToken) : r.Error + ". " + r.Error_Description;
    DoErrorAccessToken(r.Error.empty() ? "invalid_request" : r.Error,
                       r.Error.empty() ? RSOAuth2NoAccessToken : r.Error_Description, r.Error_URI, Response);
    return;
  }
  DoAccessTokenResponse(Response);
}

// The status stays 0, and the result false, when OnBeforeAccessToken takes the request over. The
// token itself is handed out through the events, before this returns.
bool TnyxHTTPComponentClient_OAuth2::ExchangeCodeForToken(const String& Code, String& Text, String& Response) {
  int32_t status = 0;
  DoAccessTokenRequest(Code, status, Text, Response);
  return status >= 200 && status <= 299;
}

void TnyxHTTPComponentClient_OAuth2::DoAccessTokenResponse(const String& aBody) {
  const TnyxOAuth2TokenResponse r = ParseOAuth2TokenResponse(aBody);
  // Kept before the token is announced: a waiter it wakes may refresh at
  // once. An application that handles the answer itself keeps none of it.
  int32_t expires = 0, previousExpires = 0;
  {
    std::lock_guard guard(FRefreshLock);
    FRefreshToken = r.Refresh_Token;
    previousExpires = FExpiresIn;
    // A lifetime that is missing or not a number keeps the one already held.
    FExpiresIn = StrToIntDef(r.Expires_In, FExpiresIn);
    expires = FExpiresIn;
  }
  // False means that the application handled the answer: the refresh token is dropped, the earlier
  // lifetime comes back and no timer starts.
  if (!DoAfterAccessToken(r.Access_Token, r.Token_Type, r.Expires_In, r.Refresh_Token, r.Scope, aBody)) {
    std::lock_guard guard(FRefreshLock);
    FRefreshToken.clear();
    FExpiresIn = previousExpires;
    return;
  }
  // Without a refresh token there is nothing a tick could send, and a lifetime of 60 seconds or
  // less starts no timer.
  if (!r.Refresh_Token.empty() && expires > 60) {
    // nearbyint follows the rounding mode of the current thread, so the mode is set first. Halves
    // go to the even number: 3600 gives 1800, 3601 gives 1800.5 and so 1800, 3603 gives 1801.5 and
    // so 1802.
    std::fesetround(FE_TONEAREST);
    StartRefreshTimer(int64_t(std::nearbyint(expires / 2.0)));
  }
}

void TnyxHTTPComponentClient_OAuth2::DoRefreshTokenRequest(const String& aRefreshToken) {
  {
    // The token in use is stored before the request, so an answer that brings no new refresh token
    // leaves this one in place for the next tick.
    std::lock_guard guard(FRefreshLock);
    FRefreshToken = aRefreshToken;
  }
  const TnyxHTTPOAuth2_Options& options = *FOAuth2Options;
  String params = "grant_type=refresh_token";
  AddParam(params, "refresh_token", aRefreshToken);
  params += "&scope=" + AuthorizationServerOptions()->GetScope();
  if (!options.ClientId.empty()) AddParam(params, "client_id", options.ClientId);
  if (!options.ClientSecret.empty()) AddParam(params, "client_secret", options.ClientSecret);
  String url = AuthorizationServerOptions()->TokenURL;
  if (!DoBeforeRefreshToken(url, params)) return;
  if (!IsHTTPSURL(url)) {
    DoErrorRefreshToken("invalid_request", RSOAuth2TokenURLNotHTTPS, "", "");
    return;
  }
  std::unique_ptr<TnyxIdHTTP, void (*)(TnyxIdHTTP*)> http(NewHTTPClient(), [](TnyxIdHTTP* h) { h->Free(); });
  String body;
  // Only HTTP error answers are caught here. Another failure, such as a lost connection, leaves
  // this method: the caller of Refresh gets it, and for a tick OnTimerExceptionEvent is set to
  // report it.
  try {
    TStringStream source(params);
    TStringStream answer;
    http->Post(url, &source, &answer);
    if (http->ResponseCode() != 200) return;
    body = answer.DataString();
  } catch (const EIdHTTPProtocolException& E) {
    if (E.ErrorCode() == 400) {
      const TnyxOAuth2TokenResponse r = ParseOAuth2TokenResponse(E.ErrorMessage());
      DoErrorRefreshToken(r.Error, r.Error_Description, r.Error_URI, E.ErrorMessage());
    } else {
      DoErrorRefreshToken("invalid_request", E.ErrorMessage(), "", E.ErrorMessage());
    }
    return;
  }
  const TnyxOAuth2TokenResponse r = ParseOAuth2TokenResponse(body);
  // A failed answer changes neither the stored token nor the lifetime, and it starts no timer. As
  // the tick has already disabled its own, refreshing then rests until another answer succeeds.
  if (!r.Error.empty() || r.Access_Token.empty()) {
    DoErrorRefreshToken(r.Error.empty() ? "invalid_request" : r.Error,
                        r.Error.empty() ? RSOAuth2NoAccessToken : r.Error_Description, r.Error_URI, body);
    return;
  }
  DoRefreshTokenResponse(body);
}

void TnyxHTTPComponentClient_OAuth2::DoRefreshTokenResponse(const String& aBody) {
  const TnyxOAuth2TokenResponse r = ParseOAuth2TokenResponse(aBody);
  // As for the first token: kept before it is announced, undone when the
  // application handles the answer.
  int32_t expires = 0, previousExpires = 0;
  String previousRefresh;
  {
    std::lock_guard guard(FRefreshLock);
    previousRefresh = FRefreshToken;
    previousExpires = FExpiresIn;
    // A server may leave the refresh token out when the old one stays valid, so an empty member
    // must not overwrite it.
    if (!r.Refresh_Token.empty()) FRefreshToken = r.Refresh_Token;
    FExpiresIn = StrToIntDef(r.Expires_In, FExpiresIn);
    expires = FExpiresIn;
  }
  if (!DoAfterRefreshToken(r.Access_Token, r.Token_Type, r.Expires_In, r.Refresh_Token, r.Scope, aBody)) {
    std::lock_guard guard(FRefreshLock);
    // Unlike the first token, which is cleared, the previous refresh token is put back here, since
    // it was in use before this answer.
    FRefreshToken = previousRefresh;
    FExpiresIn = previousExpires;
    return;
  }
  if (expires > 0) StartRefreshTimer(expires);
}

// ---- refresh timer ---------------------------------------------------------------------

void TnyxHTTPComponentClient_OAuth2::StartRefreshTimer(int64_t aSeconds) {
  // Replaces the current timer instead of restarting it. The old one is disabled and retired under
  // the lock, and the retired ones that can be freed now are gathered in this list and freed after
  // it.
  std::vector<TnyxTimer*> ended;
  {
    std::lock_guard guard(FTimerLock);
    // A disabled timer thread has ended for good: a new one takes its place.
    if (FTimer) {
      FTimer->SetEnabled(false);
      FRetiredTimers.push_back(std::exchange(FTimer, nullptr));
    }
    // The timer running this refresh is freed later, from another thread,
    // so that no thread outlives the component.
    std::vector<TnyxTimer*> kept;
    // tRunningTimer is set only on the thread of a tick. If the tick of timer A leads here, A is
    // kept and a new timer B takes over; when B ticks and leads here in turn, A is freed and B is
    // kept. Called from another thread, nothing is kept.
    for (TnyxTimer* t : FRetiredTimers) (t == tRunningTimer ? kept : ended).push_back(t);
    FRetiredTimers = std::move(kept);
    // The interval is an int32_t in milliseconds: 2147483 seconds give 2147483000, which still
    // fits, while one second more would overflow. A longer lifetime, about 25 days, gets no timer
    // at all.
    if (aSeconds <= 2147483) {
      auto* timer = new TnyxTimer();
      timer->SetDebugName("OAuth2 Timer");
      timer->SetOnTimer([this](TObject* Sender) {
        tRunningTimer = static_cast<TnyxTimer*>(Sender);
        try {
          OnTimerEvent(Sender);
        } catch (...) {
          // The mark is cleared on this path too, or the thread would go on naming a timer whose
          // tick is over.
          tRunningTimer = nullptr;
          throw;
        }
        tRunningTimer = nullptr;
      });
      timer->SetOnException([this](TObject* Sender, const Exception& E) { OnTimerExceptionEvent(Sender, E); });
      // The product is formed in 64 bits and narrowed afterwards, which the limit above makes
      // lossless.
      timer->SetInterval(int32_t(aSeconds * 1000));
      timer->SetEnabled(true);
      FTimer = timer;
    }
  }
  // Outside the lock: a handler of theirs may be waiting for it.
  for (TnyxTimer* t : ended) FreeTimerSafely(t);
}

// Only disables, because OnTimerEvent calls this from the timer's own tick, where the timer cannot
// be freed. StartRefreshTimer or the destructor frees it later.
void TnyxHTTPComponentClient_OAuth2::StopRefreshTimer() {
  std::lock_guard guard(FTimerLock);
  if (FTimer) FTimer->SetEnabled(false);
}

void TnyxHTTPComponentClient_OAuth2::OnTimerEvent(TObject*) {
  // Makes each timer fire once: a slow request cannot be overtaken by a second tick, and the next
  // timer comes from DoRefreshTokenResponse.
  StopRefreshTimer();
  const String token = RefreshToken();
  if (!token.empty()) DoRefreshTokenRequest(token);
}

void TnyxHTTPComponentClient_OAuth2::OnTimerExceptionEvent(TObject*, const Exception& E) {
  // Reported through the general error event alone; OnErrorRefreshToken is not raised for it.
  DoAuthTokenError("TimerException", E.Message(), "");
}

// ---- event raisers ---------------------------------------------------------------------

bool TnyxHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(String& URL) {
  // The same pattern serves all the events with a handled flag: it starts false, so without a
  // handler the flow goes on, and the result is true when the component should continue. The URL
  // is passed by reference and may be changed.
  bool handled = false;
  if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, URL, handled);
  return !handled;
}

bool TnyxHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const String& Code, const String& State,
                                                          const String& Scope, const String& RawParams) {
  bool handled = false;
  if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, Code, State, Scope, RawParams, handled);
  return !handled;
}

void TnyxHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const String& Error, const String& Error_Description,
                                                          const String& Error_URI, const String& State,
                                                          const String& RawParams) {
  // The specific event comes first, then the general token error, so code that waits only for a
  // token hears of a failure in this early step too.
  if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(this, Error, Error_Description, Error_URI, State, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}

bool TnyxHTTPComponentClient_OAuth2::DoBeforeAccessToken(String& URL, String& Parameters) {
  bool handled = false;
  if (OnBeforeAccessToken) OnBeforeAccessToken(this, URL, Parameters, handled);
  return !handled;
}

bool TnyxHTTPComponentClient_OAuth2::DoAfterAccessToken(const String& Access_Token, const String& Token_Type,
                                                        const String& Expires_In, const String& Refresh_Token,
                                                        const String& Scope, const String& RawParams) {
  bool handled = false;
  if (OnAfterAccessToken)
    OnAfterAccessToken(this, Access_Token, Token_Type, Expires_In, Refresh_Token, Scope, RawParams, handled);
  // The general token event follows the specific one and is left out when the handler took the
  // answer over.
  if (!handled) DoAuthToken(Token_Type, Access_Token, RawParams);
  return !handled;
}

void TnyxHTTPComponentClient_OAuth2::DoErrorAccessToken(const String& Error, const String& Error_Description,
                                                        const String& Error_URI, const String& RawParams) {
  if (OnErrorAccessToken) OnErrorAccessToken(this, Error, Error_Description, Error_URI, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}

bool TnyxHTTPComponentClient_OAuth2::DoBeforeRefreshToken(String& URL, String& Parameters) {
  bool handled = false;
  if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, URL, Parameters, handled);
  return !handled;
}

bool TnyxHTTPComponentClient_OAuth2::DoAfterRefreshToken(const String& Access_Token, const String& Token_Type,
                                                         const String& Expires_In, const String& Refresh_Token,
                                                         const String& Scope, const String& RawParams) {
  bool handled = false;
  if (OnAfterRefreshToken)
    OnAfterRefreshToken(this, Access_Token, Token_Type, Expires_In, Refresh_Token, Scope, RawParams, handled);
  if (!handled) DoAuthToken(Token_Type, Access_Token, RawParams);
  return !handled;
}

void TnyxHTTPComponentClient_OAuth2::DoErrorRefreshToken(const String& Error, const String& Error_Description,
                                                         const String& Error_URI, const String& RawParams) {
  if (OnErrorRefreshToken) OnErrorRefreshToken(this, Error, Error_Description, Error_URI, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}

// Raised for the browser's redirect only, after the exchange and before the page is filled.
void TnyxHTTPComponentClient_OAuth2::DoHTTPResponse(int32_t& Code, String& Text) {
  if (OnHTTPResponse) OnHTTPResponse(this, Code, Text);
}

}  // namespace nyx
