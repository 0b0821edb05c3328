// An RFC 6455 echo server on the connection classes, for interop tests: a
// TIdTCPServer on 127.0.0.1 (port from argv, 0 = the system picks; the port
// is printed), a minimal handshake here, then the connection's read loop.
// Text and binary messages come back as they arrived; a message "close:N"
// makes the server close with code N. Ends when stdin closes.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/Threads.h"
#include "tests/integration/ws_peer_server.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"

using namespace nyx;

namespace {

class TEchoConnection : public TnyxWSConnection_Fw {
 public:
  String GetURL() override { return "/"; }
  void DoHandShake() override {}
};

// Reads the upgrade request, answers it; false when it is not one.
bool Handshake(TIdIOHandler* io, TEchoConnection* conn) {
  String key, extensions;
  for (;;) {
    String line = io->ReadLn();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == String::npos) continue;
    String name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (SameText(name, "Sec-WebSocket-Key")) key = value;
    if (SameText(name, "Sec-WebSocket-Extensions")) extensions += (extensions.empty() ? "" : ", ") + value;
  }
  if (key.empty()) return false;
  conn->Extensions()->SetMode(appServer);
  conn->Extensions()->PerMessage_Deflate()->Enabled = true;
  if (!extensions.empty()) conn->Extensions()->DecodeExtensions(extensions);
  TStringList lines;
  lines.Add("HTTP/1.1 101 Switching Protocols");
  lines.Add("Upgrade: websocket");
  lines.Add("Connection: Upgrade");
  lines.Add("Sec-WebSocket-Accept: " + TnyxWSHandshake::GetAcceptKey(key));
  conn->Extensions()->WriteHeader(lines);
  String text;
  for (int i = 0; i < lines.Count(); ++i) text += lines[i] + "\r\n";
  io->Write(text + "\r\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TIdTCPServer* server = peer::NewLoopbackServer(argc, argv);
  server->OnExecute = [](TIdContext* c) {
    auto* conn = new TEchoConnection;
    conn->SetTransport(trpRFC6455);
    conn->CleanDisconnect = true;
    conn->ValidateUTF8 = true;
    conn->RaiseDisconnectExceptions = false;
    conn->OnMessage = [](TnyxWSConnection* w, const String& t) {
      if (t.rfind("close:", 0) == 0)
        w->Close(std::atoi(t.c_str() + 6));
      else
        w->WriteData(t);
    };
    conn->OnBinary = [](TnyxWSConnection* w, TMemoryStream* s) { w->WriteData(s); };
    TIdIOHandler* io = c->Connection()->IOHandler();
    try {
      if (Handshake(io, conn)) {
        conn->SetTCPConnection(c->Connection());
        conn->SetEnabled(true);
        while (!conn->Disconnected() && c->Connection()->Connected()) conn->ReadData(true);
      }
    } catch (const Exception& e) {
      std::fprintf(stderr, "connection: %s\n", e.what());
    }
    peer::EndConnection(c, conn);
  };
  // Ends when the driver closes our stdin.
  return peer::ServeUntilInputEnds(server);
}
