// The WebSocket client's proxies: TnyxWSProxy_Options (the first proxy and
// the ones chained behind it), their reading from URLs, and their setting on
// an I/O handler as transparent proxies (SOCKS 4, 4A, 5 and HTTP CONNECT).
//
// A chain goes hop by hop: the connection is made to the first proxy, which
// is asked for the second, and so on; the last one is asked for the target.
// TLS (wss://) runs end to end with the target, inside the tunnel.
#pragma once

#include <vector>

#include "platform/Owned.h"
#include "toolkit/nyxTCP_Classes.h"

namespace nyx {

class TComponent;
class TIdCustomTransparentProxy;
class TIdIOHandlerSocket;

inline constexpr const char* RSWSProxyURLScheme =
    "'%s' is no proxy URL: socks4://, socks4a://, socks5:// or http:// expected";
inline constexpr const char* RSWSProxyURLHost = "'%s' names no proxy host";
inline constexpr const char* RSWSProxyURLPort = "'%s': the proxy port is not a number from 1 to 65535";
inline constexpr const char* RSWSProxyURLPath = "'%s': a proxy URL has no path, query or fragment";

// The port of a proxy URL that gives none.
inline constexpr int32_t cWSSocksDefaultPort = 1080;
inline constexpr int32_t cWSHttpProxyDefaultPort = 8080;

class TnyxWSProxy_Options : public TnyxTCPProxy_Options {
  NYX_CLASSNAME(TnyxWSProxy_Options)
 public:
  TnyxWSProxy_Options() { Port = 8080; }

  // The proxies behind this one, in the order the connection goes through
  // them; a hop that is not Enabled is passed over.
  TnyxSocketProxy_Options* AddChained();
  size_t ChainedCount() const { return FChained.size(); }
  TnyxSocketProxy_Options* Chained(size_t aIndex) const { return FChained.at(aIndex).get(); }
  void ClearChained() { FChained.clear(); }

  // The first URL sets this proxy (Enabled), each further one is chained
  // behind the last. False with the reason in aError for a URL that does
  // not parse; nothing changes then.
  bool AddURL(const String& aURL, String& aError);

  // Copies the chain too when aSource is one of these.
  void Assign(const TPersistent* aSource) override;

 private:
  std::vector<TOwned<TnyxSocketProxy_Options>> FChained;
};

// Reads scheme://[user[:password]@]host[:port][/] into aProxy (Enabled,
// ProxyType, Host, Port, Username, Password; user and password
// percent-decoded, an IPv6 host in brackets). The scheme is socks4, socks4a,
// socks5 or http, in any case; the port defaults to 1080 for SOCKS and 8080
// for HTTP. False with the reason in aError otherwise.
bool ProxyFromURL(const String& aURL, TnyxSocketProxy_Options& aProxy, String& aError);

// The transparent proxy of one hop, owned by aOwner: an HTTP CONNECT proxy
// for pxyHTTP, else SOCKS of the version of ProxyType, with user name and
// password authentication when Username is not empty.
TIdCustomTransparentProxy* MakeTransparentProxy(const TnyxSocketProxy_Options& aProxy, TComponent* aOwner);

// Sets aHandler's transparent proxy to aOptions and chains the enabled hops
// behind it in order; the proxies are owned by aHandler. Nothing when
// aOptions is not Enabled.
void SetTransparentProxies(TIdIOHandlerSocket& aHandler, const TnyxWSProxy_Options& aOptions);

}  // namespace nyx
