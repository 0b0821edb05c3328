/*
 * Keeps the registered apps and outside providers in locked lists, and under each provider a list
 * of the logins under way. A request's path picks the provider, for the login and the callback
 * alike. GetClient opens or finds the login of a connection and gives a new one its own OAuth2
 * client; TakeClient hands that login over and removes it, and PurgeClients drops logins that were
 * never taken. Registration holds the list's lock over both the look-up and the append.
 */
#include "auth/nyxHTTP_OAuth_Server.h"

#include <vector>

#include "auth/nyxHTTP_OAuth2_Client.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxWebSocket_Helpers.h"
#include "websocket/nyxWebSocket_Server_Auth.h"

namespace nyx {

namespace {

// The text before the first "?".
String WithoutQuery(const String& aTarget) { return aTarget.substr(0, aTarget.find('?')); }

// The path of a GET request (HTTP/1 request line or HTTP/2 pseudo-headers),
// without its query; false for any other method.
bool GETPathOf(const TStrings& aHeaders, String& aPath) {
  // On false aPath stays as the caller had it.
  if (aHeaders.Count() == 0) return false;
  const String first = aHeaders[0];
  // HTTP/2 pseudo-headers come before ordinary fields and an HTTP/1 request line starts with its
  // method, so the first line alone tells the two forms apart.
  if (first.starts_with(":")) {
    if (aHeaders.Values(":method") != "GET") return false;
    aPath = WithoutQuery(aHeaders.Values(":path"));
    return true;
  }
  // The blank belongs to the test; without it a longer method name that starts with GET would pass
  // too.
  if (!first.starts_with("GET ")) return false;
  aPath = WithoutQuery(GETRequestTarget(aHeaders));
  return true;
}

// A local path as given, or the path of a full URL.
String PathOf(const String& aURL) {
  // A local path such as "/login?next=1" has no scheme to split off and becomes "/login".
  if (aURL.find("://") == String::npos) return WithoutQuery(aURL);
  String protocol, host, port, path, query;
  SplitURL(aURL, protocol, host, port, path, query);
  return path;
}

}  // namespace

TnyxHTTPOAuthProviderClient::~TnyxHTTPOAuthProviderClient() {
  // The item is the client's owner, so this runs when the last shared pointer to the login goes,
  // which may be after the list has dropped it.
  if (FClient) FClient->Free();
}

String TnyxHTTPOAuthProvider::CallbackQuery() const {
  String protocol, host, port, path, query;
  SplitURL(CallbackURL, protocol, host, port, path, query);
  return query.empty() ? path : path + "?" + query;
}

TnyxHTTPOAuthProviderClientPtr TnyxHTTPOAuthProvider::GetClient(const String& aName, bool aCreateIfNotExists,
                                                                TDateTime aNow) {
  // The look-up and the append are one step, so one connection never gets two.
  TnyxHTTPOAuthProviderClients::TLocked locked(FClients);
  // A login already under way comes back unchanged: aNow is ignored and its age for PurgeClients
  // is not renewed.
  if (auto item = FClients.GetClient(aName)) return item;
  if (!aCreateIfNotExists) return nullptr;
  auto* client = new TnyxHTTPComponentClient_OAuth2();
  // No item owns the client yet, so a setting that throws must free it here before the exception
  // goes on.
  try {
    client->OAuth2Options()->ClientId = ClientId;
    client->OAuth2Options()->ClientSecret = ClientSecret;
    client->AuthorizationServerOptions()->AuthURL = AuthorizeURL;
    client->AuthorizationServerOptions()->TokenURL = TokenURL;
    client->AuthorizationServerOptions()->Scope()->SetText(Scope);
    client->LocalServerOptions()->RedirectURL = CallbackURL;
  } catch (...) {
    client->Free();
    throw;
  }
  // Zero stands for the current time. The item goes to the end whatever its time, so callers that
  // pass aNow must not go backwards, or PurgeClients will not find the oldest login at the front.
  auto item = NewQueueItem<TnyxHTTPOAuthProviderClient>(client, aNow == 0 ? CurrentDateTime() : aNow);
  item->SetID(aName);
  FClients.AddItem(item);
  return item;
}

// Look-up and removal share one lock, so when two callers ask for the same login, one gets it and
// the other gets null.
TnyxHTTPOAuthProviderClientPtr TnyxHTTPOAuthProvider::TakeClient(const String& aName) {
  TnyxHTTPOAuthProviderClientPtr item;
  {
    TnyxHTTPOAuthProviderClients::TLocked locked(FClients);
    item = FClients.GetClient(aName);
    // The pointer in item was taken first and keeps the login and its client alive once the list
    // lets go.
    if (item) FClients.DeleteItem(aName);
  }
  return item;
}

void TnyxHTTPOAuthProvider::PurgeClients(TDateTime aBefore, int32_t aMax) {
  // Declared outside the locked block, so the OAuth2 clients are destroyed after other threads can
  // use the list again. A login that another thread still holds lives on until it is released
  // there.
  std::vector<TnyxQueueItemPtr> dropped;  // freed after the lock
  {
    TnyxHTTPOAuthProviderClients::TLocked locked(FClients);
    auto& items = locked.Items();
    for (auto it = items.begin(); it != items.end();) {
      auto item = std::static_pointer_cast<TnyxHTTPOAuthProviderClient>(*it);
      // Strictly older: a login made exactly at aBefore stays.
      if (item->Made() < aBefore) {
        dropped.push_back(std::move(*it));
        // The move left an empty pointer in this slot, so it must go at once. erase returns the
        // next position, which is why only the other branch advances.
        it = items.erase(it);
      } else {
        ++it;
      }
    }
    // Oldest first: items are appended in the order they were made.
    while (aMax >= 0 && int32_t(items.size()) > aMax) {
      // With five logins left and aMax 3, the first two go. An aMax of 0 empties the list, and a
      // negative one means no limit.
      dropped.push_back(std::move(items.front()));
      items.erase(items.begin());
    }
  }
}

TnyxHTTPOAuthProviderPtr TnyxHTTPOAuthProviders::AddProvider(const String& aName, const String& aClientId,
                                                             const String& aClientSecret, const String& aAuthorizeURL,
                                                             const String& aTokenURL, const String& aScope,
                                                             const String& aURL, const String& aCallbackURL) {
  auto provider = NewQueueItem<TnyxHTTPOAuthProvider>();
  provider->SetID(aName);
  provider->ClientId = aClientId;
  provider->ClientSecret = aClientSecret;
  provider->AuthorizeURL = aAuthorizeURL;
  provider->TokenURL = aTokenURL;
  provider->Scope = aScope;
  provider->URL = aURL;
  provider->CallbackURL = aCallbackURL;
  // Added last, because other threads can find the provider from here on and nothing guards its
  // fields against a later write.
  AddItem(provider);
  return provider;
}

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
  // The app must be complete by now: GetAppByClientId may compare its client id from another
  // thread as soon as it is listed.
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
  // Walks from the end, so when AddApp was given the same client id twice, the later app wins.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    auto app = std::dynamic_pointer_cast<TnyxHTTPOAuthApp>(*it);
    if (app && SecretsEqual(app->ClientId, aClientId)) return app;
  }
  return nullptr;
}

bool TnyxHTTPComponentServer_OAuth::RegisterProvider(const String& aName, const String& aClientId,
                                                     const String& aClientSecret, const String& aAuthorizeURL,
                                                     const String& aTokenURL, const String& aScope, const String& aURL,
                                                     const String& aCallbackURL) {
  // Held until the return, so two threads registering one name cannot both pass the test below.
  TnyxHTTPOAuthProviders::TLocked locked(FProviders);
  if (FProviders.GetProvider(aName)) return false;
  FProviders.AddProvider(aName, aClientId, aClientSecret, aAuthorizeURL, aTokenURL, aScope, aURL, aCallbackURL);
  return true;
}

TnyxHTTPOAuthProviderPtr TnyxHTTPComponentServer_OAuth::GetProviderByLoginRequest(const TStrings& aHeaders) {
  return FindProvider(aHeaders, false);
}

TnyxHTTPOAuthProviderPtr TnyxHTTPComponentServer_OAuth::GetProviderByCallbackRequest(const TStrings& aHeaders) {
  return FindProvider(aHeaders, true);
}

TnyxHTTPOAuthProviderPtr TnyxHTTPComponentServer_OAuth::FindProvider(const TStrings& aHeaders, bool aCallback) {
  // Whole paths only: a callback under the login path ("/login/callback")
  // must not start a new login.
  String path;
  // An empty path must stop here, since a provider without a URL also yields an empty path and
  // would match it.
  if (!GETPathOf(aHeaders, path) || path.empty()) return nullptr;
  TnyxHTTPOAuthProviders::TLocked locked(FProviders);
  for (const auto& item : locked.Items()) {
    auto provider = std::static_pointer_cast<TnyxHTTPOAuthProvider>(item);
    if (PathOf(aCallback ? provider->CallbackQuery() : provider->URL) == path) return provider;
  }
  return nullptr;
}

}  // namespace nyx
