// The OAuth 2.0 client (RFC 6749): the authorization-code grant with the
// browser and the local redirect listener, the client-credentials grant,
// and refresh on the "OAuth2 Timer" thread. A token producer of the
// auth-token contract: Start begins a grant; the token comes later through
// OnAuthToken (token_type, access_token, the response body) or an error
// through OnAuthTokenError, from the listener's connection thread or the
// timer thread.
//
// Beyond the plain rules:
//  - a token URL that is not https is not contacted and is reported
//    ("invalid_request", "Token URL must use https"), so a consumer does
//    not wait its whole time-out for nothing;
//  - form values are form-encoded (a secret with "&" or "%" stays whole);
//  - a 2xx answer carrying "error", or no "access_token", is an error, not
//    an empty token;
//  - the state is drawn from the secure random source, and the refresh
//    state (refresh token, lifetime) is shared under a lock;
//  - a refused redirect is answered and the listener set to stop before the
//    error is reported;
//  - a state is used once: a later redirect carrying it is answered 500 and
//    not exchanged; the listener stays and nothing is reported, as the grant
//    it belonged to is already done.
// The event handlers are set before Start; they run on the reporting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "auth/nyxHTTP_OAuth_Client.h"

namespace nyx {

class TnyxTimer;

inline constexpr const char* RSOAuth2AuthURLEmpty = "Authentication URL must not be empty.";
inline constexpr const char* RSOAuth2TokenURLEmpty = "Token URL must not be empty.";
inline constexpr const char* RSOAuth2ClientIdEmpty = "Client ID must not be empty.";
inline constexpr const char* RSOAuth2WebBrowser = "WebBrowser cannot be opened.";
inline constexpr const char* RSOAuth2StateDifferent = "State Value %s is different from request %s";
inline constexpr const char* RSOAuth2Success = "The operation was successful, you can close your browser now.";
inline constexpr const char* RSOAuth2TokenURLNotHTTPS = "Token URL must use https";
inline constexpr const char* RSOAuth2NoAccessToken = "The token response has no access_token.";

enum TnyxOAuth2GrantTypes : uint8_t { auth2Code, auth2ClientCredentials };

class TnyxHTTPOAuth2_Options : public TnyxOptionObject<TnyxHTTPOAuth2_Options> {
  NYX_CLASSNAME(TnyxHTTPOAuth2_Options)
 public:
  String ClientId;
  String ClientSecret;
  String Username;
  String Password;
  TnyxOAuth2GrantTypes GrantType = auth2Code;
  // Reading it while empty stores a new random one (32 upper-case hex).
  String State();
  // Clearing (or setting) it makes the state unused again.
  void SetState(const String& aValue);
  // Whether aReceived is the current state and not yet used; a match marks
  // it used, so a replayed redirect is refused (RFC 6749 10.12).
  bool TakeState(const String& aReceived);
  // All but State.
  void CopyFrom(const TnyxHTTPOAuth2_Options& src);

 private:
  std::mutex FStateLock;
  String FState;
  bool FStateUsed = false;
};

// The members of a token (or error) response, as texts.
struct TnyxOAuth2TokenResponse {
  String Access_Token, Token_Type, Expires_In, Refresh_Token, Scope;
  String Error, Error_Description, Error_URI;
};
TnyxOAuth2TokenResponse ParseOAuth2TokenResponse(const String& aBody);
// application/x-www-form-urlencoded form of one value.
String EncodeOAuth2FormValue(const String& aValue);

using TnyxOAuth2BeforeAuthorizeCode = std::function<void(TObject* Sender, String& URL, bool& Handled)>;
using TnyxOAuth2AfterAuthorizeCode = std::function<void(TObject* Sender, const String& Code, const String& State,
                                                        const String& Scope, const String& RawParams, bool& Handled)>;
using TnyxOAuth2ErrorAuthorizeCode =
    std::function<void(TObject* Sender, const String& Error, const String& Error_Description, const String& Error_URI,
                       const String& State, const String& RawParams)>;
using TnyxOAuth2BeforeAccessToken =
    std::function<void(TObject* Sender, String& URL, String& Parameters, bool& Handled)>;
using TnyxOAuth2AfterAccessToken = std::function<void(
    TObject* Sender, const String& Access_Token, const String& Token_Type, const String& Expires_In,
    const String& Refresh_Token, const String& Scope, const String& RawParams, bool& Handled)>;
using TnyxOAuth2ErrorAccessToken = std::function<void(TObject* Sender, const String& Error,
                                                      const String& Error_Description, const String& Error_URI,
                                                      const String& RawParams)>;
using TnyxOAuth2HTTPResponse = std::function<void(TObject* Sender, int32_t& Code, String& Text)>;

class TnyxHTTPComponentClient_OAuth2 : public TnyxHTTPComponentClient_OAuth {
  NYX_CLASSNAME(TnyxHTTPComponentClient_OAuth2)
 public:
  explicit TnyxHTTPComponentClient_OAuth2(TComponent* AOwner = nullptr);
  ~TnyxHTTPComponentClient_OAuth2() override;

  TnyxHTTPOAuth2_Options* OAuth2Options() const { return FOAuth2Options.get(); }
  void SetOAuth2Options(const TnyxHTTPOAuth2_Options& aValue) { FOAuth2Options->Assign(&aValue); }
  TnyxHTTPClient_Options* HTTPClientOptions() const { return FHTTPClientOptions.get(); }
  void SetHTTPClientOptions(const TnyxHTTPClient_Options& aValue) { FHTTPClientOptions->Assign(&aValue); }

  void Start() override;
  // Ends the listener and the refresh timer.
  void Stop() override;
  void Refresh(const String& aRefreshToken);
  // True for a 200-299 answer.
  virtual bool ExchangeCodeForToken(const String& Code, String& Text, String& Response);
  virtual String GetAuthorizationURL();

  String RefreshToken() const;
  int32_t ExpiresIn() const;
  // The refresh timer's interval in ms while it runs, else 0.
  int32_t RefreshTimerInterval() const;

  TnyxOAuth2BeforeAuthorizeCode OnBeforeAuthorizeCode;
  TnyxOAuth2AfterAuthorizeCode OnAfterAuthorizeCode;
  TnyxOAuth2ErrorAuthorizeCode OnErrorAuthorizeCode;
  TnyxOAuth2BeforeAccessToken OnBeforeAccessToken;
  TnyxOAuth2AfterAccessToken OnAfterAccessToken;
  TnyxOAuth2ErrorAccessToken OnErrorAccessToken;
  TnyxOAuth2BeforeAccessToken OnBeforeRefreshToken;
  TnyxOAuth2AfterAccessToken OnAfterRefreshToken;
  TnyxOAuth2ErrorAccessToken OnErrorRefreshToken;
  TnyxOAuth2HTTPResponse OnHTTPResponse;

 protected:
  void DoLocalServerCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                               TIdHTTPResponseInfo* AResponseInfo) override;
  virtual void OnTimerEvent(TObject* Sender);
  virtual void OnTimerExceptionEvent(TObject* Sender, const Exception& E);
  virtual void DoAuthorizationCode();
  virtual void DoStart();
  virtual void DoAccessTokenRequest(const String& Code, int32_t& ResponseCode, String& Text, String& Response);
  virtual void DoAccessTokenResponse(const String& aBody);
  virtual void DoRefreshTokenRequest(const String& aRefreshToken);
  virtual void DoRefreshTokenResponse(const String& aBody);

  virtual bool DoBeforeAuthorizeCode(String& URL);
  virtual bool DoAfterAuthorizeCode(const String& Code, const String& State, const String& Scope,
                                    const String& RawParams);
  virtual void DoErrorAuthorizeCode(const String& Error, const String& Error_Description, const String& Error_URI,
                                    const String& State, const String& RawParams);
  virtual bool DoBeforeAccessToken(String& URL, String& Parameters);
  virtual bool DoAfterAccessToken(const String& Access_Token, const String& Token_Type, const String& Expires_In,
                                  const String& Refresh_Token, const String& Scope, const String& RawParams);
  virtual void DoErrorAccessToken(const String& Error, const String& Error_Description, const String& Error_URI,
                                  const String& RawParams);
  virtual bool DoBeforeRefreshToken(String& URL, String& Parameters);
  virtual bool DoAfterRefreshToken(const String& Access_Token, const String& Token_Type, const String& Expires_In,
                                   const String& Refresh_Token, const String& Scope, const String& RawParams);
  virtual void DoErrorRefreshToken(const String& Error, const String& Error_Description, const String& Error_URI,
                                   const String& RawParams);
  virtual void DoHTTPResponse(int32_t& Code, String& Text);

 private:
  TnyxIdHTTP* NewHTTPClient();
  // Appends "&name=value" (value form-encoded).
  static void AddParam(String& aParams, const char* aName, const String& aValue);
  void StartRefreshTimer(int64_t aSeconds);
  void StopRefreshTimer();

  mutable std::mutex FTimerLock;
  TnyxTimer* FTimer = nullptr;
  // Timers replaced from their own tick, freed from another thread later.
  std::vector<TnyxTimer*> FRetiredTimers;
  mutable std::mutex FRefreshLock;
  String FRefreshToken;
  int32_t FExpiresIn = 0;
  TOwned<TnyxHTTPOAuth2_Options> FOAuth2Options;
  TOwned<TnyxHTTPClient_Options> FHTTPClientOptions;
};

}  // namespace nyx
