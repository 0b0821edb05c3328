#include "auth/nyxHTTP_OAuth_Server.h"

#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Server_Auth.h"

namespace nyx {

TnyxHTTPOAuthAppPtr TnyxHTTPOAuthApps::AddApp(const String& aName, const String& aRedirectURI,
                                              const String& aClientId, const String& aClientSecret,
                                              int32_t aExpiresIn, bool aRefreshToken) {
  auto app = NewQueueItem<TnyxHTTPOAuthApp>();
  app->SetAppName(aName);
  app->RedirectURI = aRedirectURI;
  app->ClientId = aClientId;
  app->ClientSecret = aClientSecret;
  app->ExpiresIn = aExpiresIn;
  app->RefreshToken = aRefreshToken;
  AddItem(app);
  return app;
}

bool TnyxHTTPComponentServer_OAuth::RegisterApp(const String& aName, const String& aRedirectURI, String& ClientId,
                                                String& ClientSecret) {
  // The look-up and the append are one step, so one name never gets two apps.
  TnyxHTTPOAuthApps::TLocked locked(FApps);
  if (GetApp(aName)) return false;
  ClientId = NewGuidHex();
  ClientSecret = NewGuidHex();
  FApps.AddApp(aName, aRedirectURI, ClientId, ClientSecret, 3600, true);
  return true;
}

TnyxHTTPOAuthAppPtr TnyxHTTPComponentServer_OAuth::GetApp(const String& aName) const {
  return FApps.GetItemAs<TnyxHTTPOAuthApp>(aName);
}

TnyxHTTPOAuthAppPtr TnyxHTTPComponentServer_OAuth::GetAppByClientId(const String& aClientId) {
  TnyxHTTPOAuthApps::TLocked locked(FApps);
  auto& items = locked.Items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    auto app = std::dynamic_pointer_cast<TnyxHTTPOAuthApp>(*it);
    if (app && SecretsEqual(app->ClientId, aClientId)) return app;
  }
  return nullptr;
}

}  // namespace nyx
