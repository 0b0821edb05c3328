// What the WebSocket peer programs of the interop tests share: a TCP server
// on 127.0.0.1 at the port in argv[1] (0 or none: the system picks), served
// until the driving script closes our standard input.
#pragma once

#include <cstdlib>

#include "examples/ServeUntilInputEnds.h"
#include "framework/nyxIdTCPServer.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"

namespace nyx::peer {

inline TIdTCPServer* NewLoopbackServer(int argc, char** argv) {
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  auto* server = new TIdTCPServer(nullptr);
  TIdSocketHandle* b = server->Bindings()->Add();
  b->SetIP("127.0.0.1");
  b->SetPort(uint16_t(port));
  return server;
}

// Takes the connection off the server's socket, frees it, then closes the
// socket.
inline void EndConnection(TIdContext* c, TnyxWSConnection_Fw* conn) {
  conn->DetachTCPConnection();
  TObject::Free(conn);
  c->Connection()->Disconnect();
}

// Activates aServer and serves as the example servers do (no signal
// handlers: the script ends us by closing our standard input).
inline int ServeUntilInputEnds(TIdTCPServer* aServer) {
  aServer->SetActive(true);
  return examples::ServeActiveUntilInputEnds(aServer);
}

}  // namespace nyx::peer
