// Connects to a target through a chain of proxies given as URLs
// (socks4://, socks4a://, socks5://, http://, with user:password@), writes
// one line, prints the line that comes back, and ends. Exit 0 on success, 1
// with the error's class and text on stderr otherwise.
//   proxy_peer --proxy URL [--proxy URL ...] HOST PORT LINE
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdSocks.h"
#include "platform/Owned.h"
#include "toolkit/nyxIdConnectThroughHttpProxy.h"
#include "toolkit/nyxIdURI.h"

using namespace nyx;

namespace {

TIdCustomTransparentProxy* MakeProxy(const String& aURL, TComponent* aOwner) {
  TIdURI uri(aURL);
  TIdCustomTransparentProxy* proxy;
  if (uri.Protocol == "http") {
    auto* http = new TIdConnectThroughHttpProxy(aOwner);
    http->SetEnabled(true);
    proxy = http;
  } else {
    auto* socks = new TIdSocksInfo(aOwner);
    socks->Version = uri.Protocol == "socks4" ? svSocks4 : uri.Protocol == "socks4a" ? svSocks4A : svSocks5;
    socks->Authentication = uri.Username.empty() ? saNoAuthentication : saUsernamePassword;
    proxy = socks;
  }
  proxy->Host = uri.Host;
  proxy->Port = uint16_t(StrToIntDef(uri.Port, 1080));
  proxy->Username = uri.Username;
  proxy->Password = uri.Password;
  return proxy;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<String> proxies;
  std::vector<String> rest;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--proxy") == 0 && i + 1 < argc)
      proxies.push_back(argv[++i]);
    else
      rest.push_back(argv[i]);
  }
  if (rest.size() != 3) {
    std::fprintf(stderr, "usage: proxy_peer --proxy URL [--proxy URL ...] HOST PORT LINE\n");
    return 2;
  }
  try {
    auto handler = MakeOwned<TIdIOHandlerStack>();
    TIdCustomTransparentProxy* previous = nullptr;
    for (const String& url : proxies) {
      TIdCustomTransparentProxy* proxy = MakeProxy(url, handler.get());
      if (previous)
        previous->SetChainedProxy(proxy);
      else
        handler->SetTransparentProxy(proxy);
      previous = proxy;
    }
    handler->SetHost(rest[0]);
    handler->SetPort(StrToInt(rest[1]));
    handler->ReadTimeout = 10000;
    handler->Open();
    handler->WriteLn(rest[2]);
    std::printf("%s\n", handler->ReadLn().c_str());
    handler->Close();
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
    return 1;
  }
  return 0;
}
