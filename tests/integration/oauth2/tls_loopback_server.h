// What the OAuth2 peer programs share: the server component over TLS on
// 127.0.0.1 at a port the system picks, its events raised on the
// connections' own threads.
#pragma once

#include "websocket/nyxWebSocket_Server.h"

namespace nyx::peer {

inline TnyxWSHTTPServer* NewTLSLoopbackServer(const char* aCertFile, const char* aKeyFile) {
  auto* server = new TnyxWSHTTPServer();
  server->SetNotifyEvents(neNoSync);
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  server->Options()->RaiseDisconnectExceptions = false;
  server->SSLOptions()->CertFile = aCertFile;
  server->SSLOptions()->KeyFile = aKeyFile;
  server->SetSSL(true);
  return server;
}

}  // namespace nyx::peer
