// The registries of the OAuth2 server components: the client applications
// ("apps") an OAuth2 server knows, and the outside OAuth2 providers a
// provider gateway signs users in at, with the logins under way at each.
//
// An app is found by name (exactly) or by client id (exactly, in constant
// time per comparison). Client ids and secrets are new GUIDs from the
// secure random source. The registry is a locked list; every routine may
// run on any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "http/nyxHTTP_Classes.h"
#include "platform/DateTime.h"
#include "toolkit/nyxWebSocket_Classes_Queues.h"

namespace nyx {

class TnyxHTTPComponentClient_OAuth2;

class TnyxHTTPOAuthApp : public TnyxQueueItemBase {
  NYX_CLASSNAME(TnyxHTTPOAuthApp)
 public:
  String AppName() const { return ID(); }
  void SetAppName(const String& aValue) { SetID(aValue); }

  String ClientId;
  String ClientSecret;
  // Seconds of life of an access token.
  int32_t ExpiresIn = 3600;
  String RedirectURI;
  // Token answers carry a refresh token.
  bool RefreshToken = true;
};

using TnyxHTTPOAuthAppPtr = std::shared_ptr<TnyxHTTPOAuthApp>;

class TnyxHTTPOAuthApps : public TnyxQueue {
 public:
  TnyxHTTPOAuthApps() { SetOwnObjects(true); }
  String ClassName() const override { return "TnyxHTTPOAuthApps"; }

  // Appends without looking for an app of the same name.
  TnyxHTTPOAuthAppPtr AddApp(const String& aName, const String& aRedirectURI, const String& aClientId,
                             const String& aClientSecret, int32_t aExpiresIn, bool aRefreshToken);
  bool RemoveApp(const String& aName) { return DeleteItem(aName); }
};

// One login under way: ID is the guid of the connection that started it.
// Owns the OAuth2 client that will exchange the login's code.
class TnyxHTTPOAuthProviderClient : public TnyxQueueItemBase {
  NYX_CLASSNAME(TnyxHTTPOAuthProviderClient)
 public:
  explicit TnyxHTTPOAuthProviderClient(TnyxHTTPComponentClient_OAuth2* aClient, TDateTime aMade)
      : FClient(aClient), FMade(aMade) {}
  ~TnyxHTTPOAuthProviderClient() override;
  TnyxHTTPComponentClient_OAuth2* Client() const { return FClient; }
  TDateTime Made() const { return FMade; }

 private:
  TnyxHTTPComponentClient_OAuth2* FClient;
  TDateTime FMade;
};

using TnyxHTTPOAuthProviderClientPtr = std::shared_ptr<TnyxHTTPOAuthProviderClient>;

class TnyxHTTPOAuthProviderClients : public TnyxQueue {
 public:
  TnyxHTTPOAuthProviderClients() { SetOwnObjects(true); }
  String ClassName() const override { return "TnyxHTTPOAuthProviderClients"; }
  TnyxHTTPOAuthProviderClientPtr GetClient(const String& aName) const {
    return GetItemAs<TnyxHTTPOAuthProviderClient>(aName);
  }
};

// An outside OAuth2 provider; ProviderName is the item's ID. URL is the
// local login path, CallbackURL the full URL the provider sends the browser
// back to. Set up before the item is shared; read-only afterwards.
class TnyxHTTPOAuthProvider : public TnyxQueueItemBase {
  NYX_CLASSNAME(TnyxHTTPOAuthProvider)
 public:
  String ProviderName() const { return ID(); }
  String AuthorizeURL;
  String CallbackURL;
  String ClientId;
  String ClientSecret;
  String Scope;
  String TokenURL;
  String URL;
  // The path and document of CallbackURL, with "?" and its parameters when
  // it has any.
  String CallbackQuery() const;

  TnyxHTTPOAuthProviderClients* Clients() { return &FClients; }
  // The login of that connection guid; with aCreateIfNotExists a new one
  // (with an OAuth2 client set up for this provider) when there is none.
  // aNow: the login's start, for PurgeClients.
  TnyxHTTPOAuthProviderClientPtr GetClient(const String& aName, bool aCreateIfNotExists, TDateTime aNow = 0);
  // Takes the login out of the list; null when there is none. Whoever took
  // it is the only one using its client.
  TnyxHTTPOAuthProviderClientPtr TakeClient(const String& aName);
  bool DeleteProviderClient(const String& aName) { return FClients.DeleteItem(aName); }
  // Drops logins made before aBefore, then the oldest ones beyond aMax.
  void PurgeClients(TDateTime aBefore, int32_t aMax);

 private:
  TnyxHTTPOAuthProviderClients FClients;
};

using TnyxHTTPOAuthProviderPtr = std::shared_ptr<TnyxHTTPOAuthProvider>;

class TnyxHTTPOAuthProviders : public TnyxQueue {
 public:
  TnyxHTTPOAuthProviders() { SetOwnObjects(true); }
  String ClassName() const override { return "TnyxHTTPOAuthProviders"; }
  TnyxHTTPOAuthProviderPtr AddProvider(const String& aName, const String& aClientId, const String& aClientSecret,
                                       const String& aAuthorizeURL, const String& aTokenURL, const String& aScope,
                                       const String& aURL, const String& aCallbackURL);
  TnyxHTTPOAuthProviderPtr GetProvider(const String& aName) const { return GetItemAs<TnyxHTTPOAuthProvider>(aName); }
  bool RemoveProvider(const String& aName) { return DeleteItem(aName); }
};

class TnyxHTTPComponentServer_OAuth : public TnyxHTTPComponentServerAuthToken_Base {
  NYX_CLASSNAME(TnyxHTTPComponentServer_OAuth)
 public:
  using TnyxHTTPComponentServerAuthToken_Base::TnyxHTTPComponentServerAuthToken_Base;

  TnyxHTTPOAuthApps* Apps() { return &FApps; }

  // False (ClientId and ClientSecret untouched) when an app of that name
  // exists; otherwise new random credentials, a token life of 3600 s and
  // refresh tokens.
  bool RegisterApp(const String& aName, const String& aRedirectURI, String& ClientId, String& ClientSecret);
  bool UnRegisterApp(const String& aName) { return FApps.RemoveApp(aName); }
  TnyxHTTPOAuthAppPtr GetApp(const String& aName) const;
  // The newest app with that client id, or null.
  TnyxHTTPOAuthAppPtr GetAppByClientId(const String& aClientId);

  TnyxHTTPOAuthProviders* Providers() { return &FProviders; }
  // False when a provider of that name exists.
  bool RegisterProvider(const String& aName, const String& aClientId, const String& aClientSecret,
                        const String& aAuthorizeURL, const String& aTokenURL, const String& aScope, const String& aURL,
                        const String& aCallbackURL);
  bool UnRegisterProvider(const String& aName) { return FProviders.RemoveProvider(aName); }
  void ClearProviders() { FProviders.Clear(); }
  // The first provider whose login path / callback path is the request's
  // GET target (without its query), exactly.
  TnyxHTTPOAuthProviderPtr GetProviderByLoginRequest(const TStrings& aHeaders);
  TnyxHTTPOAuthProviderPtr GetProviderByCallbackRequest(const TStrings& aHeaders);

 private:
  TnyxHTTPOAuthProviderPtr FindProvider(const TStrings& aHeaders, bool aCallback);

  TnyxHTTPOAuthApps FApps;
  TnyxHTTPOAuthProviders FProviders;
};

}  // namespace nyx
