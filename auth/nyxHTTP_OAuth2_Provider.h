// The OAuth2 provider gateway: the server's users sign in at outside OAuth2
// providers. A GET of a provider's login path is redirected to the
// provider (state = the connection's guid); the provider sends the browser
// back to the callback path with a code, which is exchanged for the
// provider's tokens by an OAuth2 client; they are kept under a random
// local id (64 lower-case hex) that the browser gets in a cookie and the
// application in OnOAuth2ProviderTokenValid. Requests to private endpoints
// must then present that id (cookie, or "Authorization: Bearer <id>"), and
// the application can call the provider's APIs through Get/Post/... with
// the provider's access token put in for the id.
//
// Given to the server as Authentication.OAuth.OAuth2Provider on a TLS
// server with authentication on.
//
// Beyond the plain rules: paths are matched whole, so a callback below the
// login path is no login; a token answer without a usable "access_token"
// and positive decimal "expires_in" is refused (401) and stores nothing;
// logins whose callback never comes are dropped after LoginLifeTime
// seconds (and beyond MaxPendingLogins); providers and tokens are shared,
// so unregistering or purging never frees one that is in use; private
// paths are judged without their query.
//
// Threads: called on the server's connection threads. The registries and
// the tokens are locked lists; the events run without a lock held. Options
// and events are set before the server starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "auth/nyxHTTP_OAuth2_Client.h"
#include "auth/nyxHTTP_OAuth2_Server.h"
#include "http/nyxIdHTTPServerInfo.h"
#include "platform/Clock.h"

namespace nyx {

class TnyxHTTPOAuth2ServerCookies_Options : public TnyxOptionObject<TnyxHTTPOAuth2ServerCookies_Options> {
  NYX_CLASSNAME(TnyxHTTPOAuth2ServerCookies_Options)
 public:
  String CookieName = "nyxOAuth2Token";
  String Domain;
  bool Enabled = true;
  bool HttpOnly = true;
  int32_t MaxAge = 0;
  String SameSite;
  bool Secure = true;
  // Written as "; Path=" when set. Without it a browser keeps the cookie
  // for the callback's directory only (RFC 6265 5.1.4): set "/" when the
  // callback is not at the top level.
  String Path;
  void CopyFrom(const TnyxHTTPOAuth2ServerCookies_Options& src);
};

class TnyxHTTPOAuth2ServerProvider_Options : public TnyxOptionObject<TnyxHTTPOAuth2ServerProvider_Options> {
  NYX_CLASSNAME(TnyxHTTPOAuth2ServerProvider_Options)
 public:
  TnyxHTTPOAuth2ServerCookies_Options* Cookies() const { return FCookies.get(); }
  void SetCookies(const TnyxHTTPOAuth2ServerCookies_Options& aValue) { FCookies->Assign(&aValue); }
  // For the code exchange and the API relay.
  TnyxHTTPClient_Options* HTTPClientOptions() const { return FHTTPClientOptions.get(); }
  void SetHTTPClientOptions(const TnyxHTTPClient_Options& aValue) { FHTTPClientOptions->Assign(&aValue); }
  // Seconds a login waits for its callback, and how many may wait per
  // provider (the oldest goes).
  int32_t LoginLifeTime = 600;
  int32_t MaxPendingLogins = 10000;
  void CopyFrom(const TnyxHTTPOAuth2ServerProvider_Options& src);

 private:
  TOwned<TnyxHTTPOAuth2ServerCookies_Options> FCookies = MakeOwned<TnyxHTTPOAuth2ServerCookies_Options>();
  TOwned<TnyxHTTPClient_Options> FHTTPClientOptions = MakeOwned<TnyxHTTPClient_Options>();
};

// A provider's tokens under a local id. Read-only once stored.
class TnyxHTTPOAuth2ProviderToken : public TnyxQueueItemBase {
  NYX_CLASSNAME(TnyxHTTPOAuth2ProviderToken)
 public:
  String AccessToken;
  TDateTime Expires = 0;
  TnyxHTTPOAuthProviderPtr Provider;
  String RefreshToken;
  String Scope;
};

using TnyxHTTPOAuth2ProviderTokenPtr = std::shared_ptr<TnyxHTTPOAuth2ProviderToken>;

class TnyxHTTPOAuth2ProviderTokens : public TnyxQueue {
 public:
  TnyxHTTPOAuth2ProviderTokens() { SetOwnObjects(true); }
  String ClassName() const override { return "TnyxHTTPOAuth2ProviderTokens"; }
  TnyxHTTPOAuth2ProviderTokenPtr GetTokenByID(const String& aID) const {
    return GetItemAs<TnyxHTTPOAuth2ProviderToken>(aID);
  }
};

// What an event handler answers; written after the handler returns.
class TnyxHTTPOAuth2ProviderResponse : public TObject {
  NYX_CLASSNAME(TnyxHTTPOAuth2ProviderResponse)
 public:
  explicit TnyxHTTPOAuth2ProviderResponse(TnyxWSConnection* aConnection) : FConnection(aConnection) {}
  int32_t ErrorCode = 0;
  String ContentType = "text/html";
  String Content;
  String RedirectURL;
  TStringList* CustomHeaders();
  TnyxWSConnection* Connection() const { return FConnection; }
  // A redirect (302), else a status ErrorCode with Content as its text,
  // else Content (200), else nothing.
  virtual void WriteResponse();

 private:
  TnyxWSConnection* FConnection;
  TOwned<TStringList> FCustomHeaders;
};

class TnyxIdHTTPRequestInfo : public TIdHTTPRequestInfo {
  NYX_CLASSNAME(TnyxIdHTTPRequestInfo)
 public:
  using TIdHTTPRequestInfo::TIdHTTPRequestInfo;
};

using TnyxHTTPOAuth2ProviderTokenValidEvent =
    std::function<void(TObject* Sender, TnyxWSConnection* Connection, TnyxHTTPOAuth2ProviderToken* Token,
                       TnyxHTTPOAuth2ProviderResponse* Response)>;
using TnyxHTTPOAuth2ProviderTokenUnknownEvent = std::function<void(
    TObject* Sender, TnyxWSConnection* Connection, const String& Endpoint, TnyxHTTPOAuth2ProviderResponse* Response)>;
using TnyxHTTPOAuth2IsPrivateEndpointEvent =
    std::function<void(TObject* Sender, const String& aEndpoint, bool& IsPrivate)>;

class TnyxHTTPComponentServer_OAuth2_Provider : public TnyxHTTPComponentServer_OAuth2_Base {
  NYX_CLASSNAME(TnyxHTTPComponentServer_OAuth2_Provider)
 public:
  explicit TnyxHTTPComponentServer_OAuth2_Provider(TComponent* AOwner = nullptr);

  TnyxHTTPOAuth2ServerProvider_Options* OAuth2Options() const { return FOAuth2Options.get(); }
  void SetOAuth2Options(const TnyxHTTPOAuth2ServerProvider_Options& aValue) { FOAuth2Options->Assign(&aValue); }
  TnyxHTTPOAuth2ProviderTokens* Tokens() { return &FTokens; }

  TnyxHTTPOAuth2ProviderTokenValidEvent OnOAuth2ProviderTokenValid;
  TnyxHTTPOAuth2IsPrivateEndpointEvent OnOAuth2IsPrivateEndpoint;
  TnyxHTTPOAuth2ProviderTokenUnknownEvent OnOAuth2ProviderTokenUnknown;

  bool DoProcessHTTP(TnyxWSConnection* aConnection, const TStrings& aHeaders) override;
  bool IsOAuth2TokenValid(TnyxWSConnection* aConnection, const TStrings& aHeaders) override;
  bool IsOAuth2TokenValid(TnyxWSConnection* aConnection, const String& aToken) override;
  bool IsPrivateEndpoint(const String& aEndpoint) override;

  // Null (nothing stored) when aExpires is not later than now.
  TnyxHTTPOAuth2ProviderTokenPtr AddToken(const TnyxHTTPOAuthProviderPtr& aProvider, const String& aToken,
                                          const String& aScope, TDateTime aExpires, const String& aRefreshToken);
  bool RemoveToken(const String& aID) { return FTokens.DeleteItem(aID); }
  // The provider's access token for a live local id, else "". Drops the
  // expired tokens it meets.
  String GetProviderAccessToken(const String& aID);
  // The local id in the request's cookie (when cookies are on), else "".
  String GetCookieToken(const TStrings& aHeaders);
  String GetSetCookieHeader(const String& aID) const;

  virtual bool IsPrivateRequest(const TStrings& aHeaders);
  virtual String GetRequestInfoToken(TIdHTTPRequestInfo* aRequestInfo);

  // The provider's API on behalf of the user of a local id: the request
  // goes with "Authorization: Bearer <provider's access token>" (empty
  // after the blank for an unknown id). aHeaders: extra lines, or null.
  String Get(const String& aToken, const String& aURL, const TStrings* aHeaders = nullptr);
  String Post(const String& aToken, const String& aURL, const String& aBody, const TStrings* aHeaders = nullptr);
  String Delete(const String& aToken, const String& aURL, const TStrings* aHeaders = nullptr,
                const String& aBody = "");
  String Patch(const String& aToken, const String& aURL, const String& aBody, const TStrings* aHeaders = nullptr);
  String Put(const String& aToken, const String& aURL, const String& aBody, const TStrings* aHeaders = nullptr);
  String Get(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, const TStrings* aHeaders = nullptr);
  String Post(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, const String& aBody,
              const TStrings* aHeaders = nullptr);
  String Delete(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, const TStrings* aHeaders = nullptr,
                const String& aBody = "");
  String Patch(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, const String& aBody,
               const TStrings* aHeaders = nullptr);
  String Put(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, const String& aBody,
             const TStrings* aHeaders = nullptr);

 protected:
  virtual bool DoProviderLogin(TnyxWSConnection_Base_Fw* aConnection, const TnyxHTTPOAuthProviderPtr& aProvider);
  virtual bool DoProviderCallback(TnyxWSConnection_Base_Fw* aConnection, const TStrings& aHeaders,
                                  const TnyxHTTPOAuthProviderPtr& aProvider);
  virtual void DoOAuth2ProviderTokenUnknown(TnyxWSConnection* aConnection);
  virtual void DoOAuth2ProviderTokenValid(TnyxWSConnection* aConnection, TnyxHTTPOAuth2ProviderToken* aToken,
                                          const String& aContent, const TStrings& aHeaders);
  virtual String DoAPIRequest(const String& aMethod, const String& aToken, const String& aURL, const String& aBody,
                              const TStrings* aHeaders);

 private:
  // The library clock, which tests move (platform/Clock.h).
  static TDateTime Now() { return CurrentDateTime(); }
  // The token check without the unknown-token event.
  bool TokenAccepted(TnyxWSConnection* aConnection, const String& aToken);
  // Exchanges the code of a login taken from its provider; true when a
  // token was stored (and announced).
  bool ExchangeLoginCode(TnyxWSConnection_Base_Fw* aConnection, TnyxHTTPComponentClient_OAuth2& aClient,
                         const String& aCode, const TnyxHTTPOAuthProviderPtr& aProvider);

  TOwned<TnyxHTTPOAuth2ServerProvider_Options> FOAuth2Options;
  TnyxHTTPOAuth2ProviderTokens FTokens;
};

}  // namespace nyx
