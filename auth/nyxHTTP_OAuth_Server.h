// The registry of client applications ("apps") an OAuth2 server knows, and
// the component base that holds it.
//
// An app is found by name (exactly) or by client id (exactly, in constant
// time per comparison). Client ids and secrets are new GUIDs from the
// secure random source. The registry is a locked list; every routine may
// run on any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "http/nyxHTTP_Classes.h"
#include "toolkit/nyxWebSocket_Classes_Queues.h"

namespace nyx {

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

 private:
  TnyxHTTPOAuthApps FApps;
};

}  // namespace nyx
