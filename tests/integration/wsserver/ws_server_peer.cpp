// The server connection class behind a TIdTCPServer on 127.0.0.1 (port from
// argv, 0 = the system picks; the port is printed): the connection reads
// and answers the upgrade itself, then echoes text and binary messages. The
// sub-protocol "echo" is offered; permessage-deflate is accepted. Ends when
// stdin closes.
#include <cstdio>

#include "tests/integration/ws_peer_server.h"
#include "websocket/nyxWebSocket_Classes_Server.h"

using namespace nyx;

int main(int argc, char** argv) {
  TIdTCPServer* server = peer::NewLoopbackServer(argc, argv);
  server->OnExecute = [](TIdContext* c) {
    auto* conn = new TnyxWSConnectionServer;
    conn->Protocol = "echo";
    conn->CleanDisconnect = true;
    conn->ValidateUTF8 = true;
    conn->RaiseDisconnectExceptions = false;
    conn->HandshakeTimeOut = 5000;
    conn->Extensions()->PerMessage_Deflate()->Enabled = true;
    conn->OnMessage = [](TnyxWSConnection* w, const String& t) { w->WriteData(t); };
    conn->OnBinary = [](TnyxWSConnection* w, TMemoryStream* s) { w->WriteData(s); };
    conn->SetTCPConnection(c->Connection());
    try {
      conn->ReadData(true);
      std::fprintf(stderr, "handshake %s %s\n", conn->URL().c_str(), conn->Protocol.c_str());
      std::fflush(stderr);
      while (!conn->Disconnected() && c->Connection()->Connected()) conn->ReadData(true);
    } catch (const Exception& e) {
      std::fprintf(stderr, "refused %s\n", e.what());
      std::fflush(stderr);
    }
    peer::EndConnection(c, conn);
  };
  return peer::ServeUntilInputEnds(server);
}
