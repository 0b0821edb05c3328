// The OAuth2 authorization server of the WebSocket/HTTP server component:
// the authorization page, sign-in, the token endpoint (authorization_code
// and refresh_token grants, RFC 6749) and the check of bearer tokens.
//
// Given to the server as Authentication.OAuth.OAuth2, it is handed every
// plain HTTP/1 request of a TLS connection first (DoProcessHTTP) and is
// asked about the bearer token of upgrades and HTTP requests
// (IsRequestTokenValid). It holds no connection; it answers through the
// connection's reply operations.
//
// An authorization runs: page served (the request gets a random id the
// sign-in form carries back, with the client's state) -> signed in (a
// single-use code, redirected to the app's registered URI) -> code
// exchanged for an access token (and refresh token). What comes from the
// network is never trusted: every parameter is bounded (MaxParamLength),
// the redirect URI must equal the registered one, the client's state is
// required, codes live CodeLifeTime seconds and are taken once, secrets and
// tokens are compared in constant time, and pending authorizations are
// bounded in age and number. Token errors use the codes of RFC 6749 5.2.
//
// Threads: called on the server's connection threads, several at once.
// The requests' lock (re-entrant) covers every change of an authorization;
// the application's events run outside it, but for
// OnOAuth2AfterValidateAccessToken. Options and events are set before the
// server starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "auth/nyxHTTP_OAuth_Server.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Owned.h"
#include "websocket/nyxWebSocket_Connection.h"
#include "websocket/nyxWebSocket_Server_Options.h"

namespace nyx {

class TnyxHTTPOAuth2Server_Endpoint : public TnyxOptionObject<TnyxHTTPOAuth2Server_Endpoint> {
  NYX_CLASSNAME(TnyxHTTPOAuth2Server_Endpoint)
 public:
  bool Enabled = true;
  String URL;
  void CopyFrom(const TnyxHTTPOAuth2Server_Endpoint& src) {
    Enabled = src.Enabled;
    URL = src.URL;
  }
};

class TnyxHTTPOAuth2Server_Options : public TnyxOptionObject<TnyxHTTPOAuth2Server_Options> {
  NYX_CLASSNAME(TnyxHTTPOAuth2Server_Options)
 public:
  TnyxHTTPOAuth2Server_Options();
  TnyxHTTPOAuth2Server_Endpoint* Authorization() const { return FAuthorization.get(); }
  void SetAuthorization(const TnyxHTTPOAuth2Server_Endpoint& aValue) { FAuthorization->Assign(&aValue); }
  TnyxHTTPOAuth2Server_Endpoint* Token() const { return FToken.get(); }
  void SetToken(const TnyxHTTPOAuth2Server_Endpoint& aValue) { FToken->Assign(&aValue); }
  // Seconds an authorization code can be exchanged after the sign-in.
  int32_t CodeLifeTime = 60;
  // Seconds an authorization may wait for its sign-in and exchange.
  int32_t RequestLifeTime = 600;
  // Authorizations that have no token yet; the oldest goes when full.
  int32_t MaxPendingRequests = 10000;
  // Bytes of one parameter value, and of a token request's body.
  int32_t MaxParamLength = 2048;
  int32_t MaxBodyLength = 16384;
  void CopyFrom(const TnyxHTTPOAuth2Server_Options& src);

 private:
  TOwned<TnyxHTTPOAuth2Server_Endpoint> FAuthorization = MakeOwned<TnyxHTTPOAuth2Server_Endpoint>();
  TOwned<TnyxHTTPOAuth2Server_Endpoint> FToken = MakeOwned<TnyxHTTPOAuth2Server_Endpoint>();
};

enum TnyxOAuth2CurrentState { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

class TnyxHTTPOAuth2Authentication {
 public:
  String User;
  String Password;
};

class TnyxHTTPOAuth2AccessToken {
 public:
  virtual ~TnyxHTTPOAuth2AccessToken() = default;
  // Filled with 64 random hexadecimal characters on the first read.
  String AccessToken();
  String RefreshToken();
  void SetAccessToken(const String& aValue) { FAccessToken = aValue; }
  void SetRefreshToken(const String& aValue) { FRefreshToken = aValue; }
  TDateTime Expires = 0;
  // Whole seconds until Expires, or -1 when it has passed.
  int32_t ExpiresIn(TDateTime aNow) const;
  virtual void ResetTokens(TDateTime aExpires);
  virtual void ResetAccessToken(TDateTime aExpires);

 private:
  String FAccessToken;
  String FRefreshToken;
};

// One authorization from its page to its last token.
class TnyxHTTPOAuth2Request : public TnyxQueueItemBase {
  NYX_CLASSNAME(TnyxHTTPOAuth2Request)
 public:
  TnyxHTTPOAuth2Request();

  TnyxHTTPOAuthAppPtr App;
  String Client_Id;
  TnyxOAuth2CurrentState CurrentState = oat2RequestAuthorization;
  String Redirect_URI;
  String Response_Type;
  String Scope;
  String State;
  // When the page was served, and when the code was given out.
  TDateTime Made = 0;
  TDateTime CodeIssued = 0;
  // The sign-in was accepted by the application.
  bool SignedIn = false;

  TnyxHTTPOAuth2Authentication* Authentication();
  TnyxHTTPOAuth2AccessToken* Token();
  // 32 random lower-case hexadecimal characters, made on the first read.
  String AuthorizationCode();

  // Raise Exception "Application is not Assigned." without an app.
  void NewToken(TDateTime aNow);
  void RefreshToken(TDateTime aNow);

 private:
  std::unique_ptr<TnyxHTTPOAuth2Authentication> FAuthentication;
  std::unique_ptr<TnyxHTTPOAuth2AccessToken> FToken;
  String FAuthorizationCode;
};

using TnyxHTTPOAuth2RequestPtr = std::shared_ptr<TnyxHTTPOAuth2Request>;

class TnyxHTTPOAuth2Requests : public TnyxQueue {
 public:
  TnyxHTTPOAuth2Requests() { SetOwnObjects(true); }
  String ClassName() const override { return "TnyxHTTPOAuth2Requests"; }
  // Exact matches in constant time per comparison; only requests that
  // already have a code / a token are looked at.
  TnyxHTTPOAuth2RequestPtr GetRequestByAuthorizationCode(const String& aCode);
  TnyxHTTPOAuth2RequestPtr GetRequestByRefreshToken(const String& aRefreshToken);
  TnyxHTTPOAuth2RequestPtr GetRequestByID(const String& aID);
};

using TnyxHTTPOAuth2BeforeRequestEvent =
    std::function<void(TObject* Sender, TnyxWSConnection* aConnection, const TStrings& aHeaders, bool& Cancel)>;
using TnyxHTTPOAuth2BeforeDispatchPageEvent =
    std::function<void(TObject* Sender, TnyxHTTPOAuth2Request* OAuth2, String& HTML)>;
using TnyxHTTPOAuth2AuthenticationEvent =
    std::function<void(TnyxWSConnection* Connection, TnyxHTTPOAuth2Request* OAuth2, const String& aUser,
                       const String& aPassword, bool& Authenticated)>;
using TnyxHTTPOAuth2AfterAccessTokenEvent = std::function<void(
    TObject* Sender, TnyxWSConnection* Connection, TnyxHTTPOAuth2Request* OAuth2, const String& aResponse)>;
using TnyxHTTPOAuth2AfterRefreshTokenEvent = TnyxHTTPOAuth2AfterAccessTokenEvent;
using TnyxHTTPOAuth2AfterValidateAccessTokenEvent =
    std::function<void(TObject* Sender, TnyxWSConnection* Connection, TnyxHTTPOAuth2Request* OAuth2, bool& IsValid)>;

class TnyxHTTPComponentServer_OAuth2_Base : public TnyxHTTPComponentServer_OAuth, public TnyxWSServerTokenValidator {
  NYX_CLASSNAME(TnyxHTTPComponentServer_OAuth2_Base)
 public:
  using TnyxHTTPComponentServer_OAuth::TnyxHTTPComponentServer_OAuth;

  TnyxHTTPOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;

  // True (nothing written) for a request path of exactly "favicon.ico".
  bool DoProcessHTTP(TnyxWSConnection* aConnection, const TStrings& aHeaders) override;
  virtual bool IsOAuth2TokenValid(TnyxWSConnection* aConnection, const TStrings& aHeaders) = 0;
  virtual bool IsOAuth2TokenValid(TnyxWSConnection* aConnection, const String& aToken) = 0;
  bool IsRequestTokenValid(TnyxWSConnection* aConnection, const TStrings& aHeaders) override {
    return IsOAuth2TokenValid(aConnection, aHeaders);
  }
};

class TnyxHTTPComponentServer_OAuth2 : public TnyxHTTPComponentServer_OAuth2_Base {
  NYX_CLASSNAME(TnyxHTTPComponentServer_OAuth2)
 public:
  explicit TnyxHTTPComponentServer_OAuth2(TComponent* AOwner = nullptr);

  TnyxHTTPOAuth2Server_Options* OAuth2Options() const { return FOAuth2Options.get(); }
  void SetOAuth2Options(const TnyxHTTPOAuth2Server_Options& aValue) { FOAuth2Options->Assign(&aValue); }
  TnyxHTTPOAuth2Requests* Requests() { return &FRequests; }

  TnyxHTTPOAuth2AfterAccessTokenEvent OnOAuth2AfterAccessToken;
  TnyxHTTPOAuth2AfterRefreshTokenEvent OnOAuth2AfterRefreshToken;
  TnyxHTTPOAuth2AuthenticationEvent OnOAuth2Authentication;
  TnyxHTTPOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
  TnyxHTTPOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;

  // aHeaders: the request line, the header lines, an empty line and the
  // body. True when the request was answered here.
  bool DoProcessHTTP(TnyxWSConnection* aConnection, const TStrings& aHeaders) override;
  bool IsOAuth2TokenValid(TnyxWSConnection* aConnection, const TStrings& aHeaders) override;
  bool IsOAuth2TokenValid(TnyxWSConnection* aConnection, const String& aToken) override;

  // Registers a token made elsewhere; false for an unknown app or an
  // expiry that has passed.
  bool AddToken(const String& aAppName, const String& aToken, TDateTime aExpires, const String& aRefreshToken);
  bool RemoveToken(const String& aToken);
  // Drops authorizations whose token expired and pending ones that are too
  // old or too many.
  void PurgeRequests();

 protected:
  bool DoAuthorizationPage(TnyxWSConnection_Base_Fw* aConnection, const TStrings& aHeaders);
  bool DoSignIn(TnyxWSConnection_Base_Fw* aConnection, const TStrings& aHeaders);
  bool DoTokenRequest(TnyxWSConnection_Base_Fw* aConnection, const TStrings& aHeaders);

 private:
  // The library clock, which tests move (platform/Clock.h).
  static TDateTime Now() { return CurrentDateTime(); }

  TOwned<TnyxHTTPOAuth2Server_Options> FOAuth2Options;
  TnyxHTTPOAuth2Requests FRequests;
};

}  // namespace nyx
