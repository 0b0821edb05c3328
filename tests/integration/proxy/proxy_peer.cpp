// Connects to a target through a chain of proxies given as URLs
// (socks4://, socks4a://, socks5://, http://, with user:password@), writes
// one line, prints the line that comes back, and ends. Exit 0 on success, 1
// with the error's class and text on stderr otherwise.
//   proxy_peer --proxy URL [--proxy URL ...] HOST PORT LINE
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/nyxIdIOHandlerStack.h"
#include "platform/Owned.h"
#include "websocket/nyxWebSocket_ClientProxy.h"

using namespace nyx;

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
    TnyxWSProxy_Options chain;
    for (const String& url : proxies) {
      String error;
      if (!chain.AddURL(url, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
      }
    }
    SetTransparentProxies(*handler, chain);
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
