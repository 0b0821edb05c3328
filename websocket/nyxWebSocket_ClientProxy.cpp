/*
 * Turns proxy URLs into hop options, and hop options into linked transparent proxies on an I/O
 * handler. ProxyFromURL does the parsing, and AddURL stores its result as the first proxy or as a
 * hop behind it. SetTransparentProxies later makes one proxy object for each enabled entry and
 * links it to the one before. Parsing finishes before any option is written, so a refused URL
 * leaves the options as they were.
 */
#include "websocket/nyxWebSocket_ClientProxy.h"

#include <algorithm>
#include <charconv>

#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdSocks.h"
#include "platform/Format.h"
#include "toolkit/nyxIdConnectThroughHttpProxy.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

namespace {

String Lower(String aText) {
  for (char& c : aText)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return aText;
}

// The comparison is exact, so the caller lower-cases the scheme first. aType keeps its value when
// nothing matches.
bool SchemeType(const String& aScheme, TwsProxy& aType) {
  struct TScheme {
    const char* Name;
    TwsProxy Type;
  };
  static constexpr TScheme cSchemes[] = {
      {"socks4", pxySocks4}, {"socks4a", pxySocks4A}, {"socks5", pxySocks5}, {"http", pxyHTTP}};
  for (const TScheme& s : cSchemes)
    if (aScheme == s.Name) {
      aType = s.Type;
      return true;
    }
  return false;
}

bool ParsePort(const String& aText, int32_t& aPort) {
  int32_t v = 0;
  const char* end = aText.data() + aText.size();
  auto [at, ec] = std::from_chars(aText.data(), end, v);
  // from_chars reports overflow through ec and stops at the first character that is no digit, so
  // "80x" fails on at != end. "-1" and "65536" parse as numbers and fail the range check.
  if (aText.empty() || ec != std::errc() || at != end || v < 1 || v > 65535) return false;
  aPort = v;
  return true;
}

bool PlainHost(const String& aHost) {
  if (aHost.empty()) return false;
  // Unsigned, so that bytes from 0x80 up (UTF-8 names) do not count as negative, and so below the
  // blank, where char is signed.
  for (unsigned char c : aHost)
    if (c <= ' ' || c == 0x7f || c == '[' || c == ']' || c == ':' || c == '%') return false;
  return true;
}

}  // namespace

TnyxSocketProxy_Options* TnyxWSProxy_Options::AddChained() {
  auto hop = MakeOwned<TnyxSocketProxy_Options>();
  hop->Enabled = true;
  // The list holds owners, not the objects themselves, so the pointer handed out stays valid while
  // the list grows. It ends with ClearChained or Assign.
  FChained.push_back(std::move(hop));
  return FChained.back().get();
}

bool TnyxWSProxy_Options::AddURL(const String& aURL, String& aError) {
  TnyxSocketProxy_Options hop;
  if (!ProxyFromURL(aURL, hop, aError)) return false;
  // Enabled alone tells the first proxy from the further ones: while it is false the URL lands in
  // this object, afterwards in a new hop.
  if (Enabled)
    AddChained()->Assign(&hop);
  else
    TnyxTCPProxy_Options::Assign(&hop);
  return true;
}

void TnyxWSProxy_Options::Assign(const TPersistent* aSource) {
  TnyxTCPProxy_Options::Assign(aSource);
  const auto* source = dynamic_cast<const TnyxWSProxy_Options*>(aSource);
  // Without the self check, clear() would destroy the hops about to be copied. A source without a
  // chain leaves the present one alone.
  if (!source || source == this) return;
  FChained.clear();
  for (const auto& hop : source->FChained) AddChained()->Assign(hop.get());
}

namespace {
// The URL as an error may show it: a password in it becomes "***", since
// errors end up in logs and on screens.
String WithoutPassword(const String& aURL) {
  const size_t schemeEnd = aURL.find("://");
  const size_t start = schemeEnd == String::npos ? 0 : schemeEnd + 3;
  const size_t end = std::min(aURL.find_first_of("/?#", start), aURL.size());
  const size_t at = aURL.rfind('@', end == 0 ? 0 : end - 1);
  if (at == String::npos || at < start) return aURL;
  const size_t colon = aURL.find(':', start);
  if (colon == String::npos || colon > at) return aURL;
  return aURL.substr(0, colon + 1) + "***" + aURL.substr(at);
}
}  // namespace

bool ProxyFromURL(const String& aURL, TnyxSocketProxy_Options& aProxy, String& aError) {
  const String shown = WithoutPassword(aURL);
  const size_t schemeEnd = aURL.find("://");
  TwsProxy type = pxyHTTP;
  if (schemeEnd == String::npos || !SchemeType(Lower(aURL.substr(0, schemeEnd)), type)) {
    aError = Format(RSWSProxyURLScheme, {shown});
    return false;
  }
  const size_t start = schemeEnd + 3;
  size_t end = aURL.find_first_of("/?#", start);
  if (end == String::npos) end = aURL.size();
  // A trailing slash is all a proxy URL may have after its authority.
  if (end != aURL.size() && aURL.substr(end) != "/") {
    aError = Format(RSWSProxyURLPath, {shown});
    return false;
  }
  String authority = aURL.substr(start, end - start);
  String user, password;
  if (const size_t at = authority.rfind('@'); at != String::npos) {
    const String info = authority.substr(0, at);
    // Split at the first colon, so a password may hold further ones. Decoding comes after the
    // split: "a%3Ab:c" is user "a:b" with password "c".
    const size_t colon = info.find(':');
    user = TIdURI::URLDecode(info.substr(0, colon));
    if (colon != String::npos) password = TIdURI::URLDecode(info.substr(colon + 1));
    authority.erase(0, at + 1);
  }
  String host, port;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == String::npos) {
      aError = Format(RSWSProxyURLHost, {shown});
      return false;
    }
    // For "[::1]:1080" close is 4, host "::1" and after ":1080".
    host = authority.substr(1, close - 1);
    const String after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      aError = Format(RSWSProxyURLHost, {shown});
      return false;
    }
    hasPort = !after.empty();
    if (hasPort) port = after.substr(1);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != String::npos || host.find(':') == String::npos) {
      aError = Format(RSWSProxyURLHost, {shown});
      return false;
    }
  } else {
    // An IPv6 address without brackets does not get through: "fe80::1" splits into host "fe80" and
    // port ":1", which ParsePort refuses.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    hasPort = colon != String::npos;
    if (hasPort) port = authority.substr(colon + 1);
    if (!PlainHost(host)) {
      aError = Format(RSWSProxyURLHost, {shown});
      return false;
    }
  }
  int32_t portNumber = type == pxyHTTP ? cWSHttpProxyDefaultPort : cWSSocksDefaultPort;
  // hasPort is kept apart from the text, so "host:" with nothing behind the colon is an error and
  // does not get the default port.
  if (hasPort && !ParsePort(port, portNumber)) {
    aError = Format(RSWSProxyURLPort, {shown});
    return false;
  }
  aProxy.Enabled = true;
  aProxy.ProxyType = type;
  aProxy.Host = host;
  aProxy.Port = portNumber;
  aProxy.Username = user;
  aProxy.Password = password;
  return true;
}

TIdCustomTransparentProxy* MakeTransparentProxy(const TnyxSocketProxy_Options& aProxy, TComponent* aOwner) {
  TIdCustomTransparentProxy* proxy;
  if (aProxy.ProxyType == pxyHTTP) {
    auto* http = new TIdConnectThroughHttpProxy(aOwner);
    http->SetEnabled(aProxy.Enabled);
    proxy = http;
  } else {
    auto* socks = new TIdSocksInfo(aOwner);
    socks->Version = aProxy.ProxyType == pxySocks4 ? svSocks4 : aProxy.ProxyType == pxySocks4A ? svSocks4A : svSocks5;
    // The user name decides alone; a password without one does not turn authentication on.
    socks->Authentication = aProxy.Username.empty() ? saNoAuthentication : saUsernamePassword;
    proxy = socks;
  }
  proxy->Host = aProxy.Host;
  proxy->Port = uint16_t(aProxy.Port);
  // The socket to the first proxy is made for its address family.
  proxy->IPVersion = aProxy.Host.find(':') != String::npos ? Id_IPv6 : Id_IPv4;
  proxy->Username = aProxy.Username;
  proxy->Password = aProxy.Password;
  return proxy;
}

void SetTransparentProxies(TIdIOHandlerSocket& aHandler, const TnyxWSProxy_Options& aOptions) {
  if (!aOptions.Enabled) return;
  TIdCustomTransparentProxy* last = MakeTransparentProxy(aOptions, &aHandler);
  aHandler.SetTransparentProxy(last);
  for (size_t i = 0; i < aOptions.ChainedCount(); ++i) {
    const TnyxSocketProxy_Options* hop = aOptions.Chained(i);
    // last stays where it is for a skipped hop, so the next enabled one is linked to the last
    // enabled one: with A first, B disabled and C enabled, the chain is A, C.
    if (!hop->Enabled) continue;
    TIdCustomTransparentProxy* next = MakeTransparentProxy(*hop, &aHandler);
    last->SetChainedProxy(next);
    last = next;
  }
}

}  // namespace nyx
