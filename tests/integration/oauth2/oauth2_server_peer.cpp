// The WebSocket/HTTP server component with the OAuth2 server over TLS on
// 127.0.0.1, for the requests-oauthlib script and the Chromium runner.
//
//   oauth2_server_peer <cert> <key> <redirect URI|-> [<authorization path> <token path>]
//
// Prints the port, the client id and the client secret of the app it
// registered (one line each; empty without a redirect URI), signs in user
// "alice" with password "wonder land", answers GET /data with "data at
// /data" to a request with a live access token, echoes WebSocket texts, and
// ends when its standard input closes. A line "register <redirect URI>
// <name>" on its input registers another app and prints "app <client id>
// <client secret>", for clients whose redirect listener starts later.
#include <cstdio>
#include <iostream>
#include <string>

#include "auth/nyxHTTP_OAuth2_Server.h"
#include "tests/integration/oauth2/tls_loopback_server.h"
#include "websocket/nyxWebSocket_Server.h"

using namespace nyx;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::cerr << "usage: oauth2_server_peer <cert> <key> <redirect URI|-> [<authorization path> <token path>]\n";
    return 2;
  }
  TnyxHTTPComponentServer_OAuth2 oauth2;
  oauth2.OnOAuth2Authentication = [](TnyxWSConnection*, TnyxHTTPOAuth2Request*, const String& aUser,
                                     const String& aPassword, bool& aOK) {
    aOK = aUser == "alice" && aPassword == "wonder land";
  };
  if (argc == 6) {
    oauth2.OAuth2Options()->Authorization()->URL = argv[4];
    oauth2.OAuth2Options()->Token()->URL = argv[5];
  }
  String clientId, secret;
  if (std::string(argv[3]) != "-") oauth2.RegisterApp("interop app", argv[3], clientId, secret);

  auto* server = peer::NewTLSLoopbackServer(argv[1], argv[2]);
  server->Authentication()->Enabled = true;
  server->Authentication()->OAuth()->OAuth2 = &oauth2;
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    r->ContentText = "data at " + q->Document;
  };
  server->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
  server->SetActive(true);
  std::cout << server->Bindings()->Items(0)->Port() << "\n" << clientId << "\n" << secret << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("register ", 0) != 0) continue;
    const size_t blank = line.find(' ', 9);
    if (blank == std::string::npos) continue;
    String id, appSecret;
    const bool added = oauth2.RegisterApp(line.substr(blank + 1), line.substr(9, blank - 9), id, appSecret);
    std::cout << (added ? "app " + id + " " + appSecret : String("refused")) << std::endl;
  }
  server->SetActive(false);
  server->Authentication()->OAuth()->OAuth2 = nullptr;
  server->Free();
  return 0;
}
