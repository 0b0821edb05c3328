// The WebSocket/HTTP server component with the OAuth2 provider gateway over
// TLS on 127.0.0.1, for tests/integration/node/oauth2_provider_interop.mjs.
//
//   oauth2_provider_peer <cert> <key> <issuer> <ca>
//
// The provider is the OAuth2 server at <issuer> (endpoints /authorize,
// /token and /userinfo), its TLS checked against <ca>. Login path /login,
// callback /login/callback. /private and /me are private: /private answers
// "private ok", /me relays GET <issuer>/userinfo with the signed-in user's
// provider token. Prints its port and ends when its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "auth/nyxHTTP_OAuth2_Provider.h"
#include "tests/integration/oauth2/tls_loopback_server.h"
#include "websocket/nyxWebSocket_Server.h"

using namespace nyx;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: oauth2_provider_peer <cert> <key> <issuer> <ca>\n";
    return 2;
  }
  const String issuer = argv[3];
  TnyxHTTPComponentServer_OAuth2_Provider gateway;
  gateway.OAuth2Options()->HTTPClientOptions()->TLSOptions()->VerifyCertificate = true;
  gateway.OAuth2Options()->HTTPClientOptions()->TLSOptions()->RootCertFile = argv[4];
  // The callback is below /login: the cookie is for the whole site.
  gateway.OAuth2Options()->Cookies()->Path = "/";
  gateway.OnOAuth2IsPrivateEndpoint = [](TObject*, const String& aEndpoint, bool& aPrivate) {
    aPrivate = aEndpoint == "/private" || aEndpoint == "/me";
  };
  gateway.OnOAuth2ProviderTokenValid = [](TObject*, TnyxWSConnection*, TnyxHTTPOAuth2ProviderToken* aToken,
                                          TnyxHTTPOAuth2ProviderResponse* aResponse) {
    aResponse->Content = "signed in at " + aToken->Provider->ProviderName();
  };

  auto* server = peer::NewTLSLoopbackServer(argv[1], argv[2]);
  server->Authentication()->Enabled = true;
  server->Authentication()->OAuth()->OAuth2Provider = &gateway;
  server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    if (q->Document == "/me") {
      try {
        r->ContentText = gateway.Get(q, issuer + "/userinfo");
        r->SetContentType("application/json");
      } catch (const Exception& E) {
        r->SetResponseNo(502);
        r->ContentText = E.Message();
      }
      return;
    }
    r->ContentText = q->Document == "/private" ? String("private ok") : "public " + q->Document;
  };
  server->SetActive(true);
  const String port = IntToStr(server->Bindings()->Items(0)->Port());
  gateway.RegisterProvider("mock", "nyx-gateway", "gw&secret", issuer + "/authorize", issuer + "/token",
                           "openid profile", "/login", "https://127.0.0.1:" + port + "/login/callback");
  std::cout << port << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->SetActive(false);
  server->Authentication()->OAuth()->OAuth2Provider = nullptr;
  server->Free();
  return 0;
}
