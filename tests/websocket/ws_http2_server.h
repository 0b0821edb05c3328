// The WebSocket/HTTP server the HTTP/2 tests start: HTTP/2 on, on 127.0.0.1
// at a port the system picks, with the given I/O handler (two engine
// threads) and disconnects that raise nothing.
#pragma once

#include "websocket/nyxWebSocket_Server.h"

namespace nyx::wstest {

inline TnyxWSHTTPServer* NewLoopbackHTTP2Server(TwsIOHandler aType) {
  auto* s = new TnyxWSHTTPServer();
  s->SetNotifyEvents(neNoSync);
  TIdSocketHandle* b = s->Bindings()->Add();
  b->SetIP("127.0.0.1");
  b->SetPort(0);
  s->Options()->RaiseDisconnectExceptions = false;
  s->HTTP2Options()->Enabled = true;
  s->IOHandlerOptions()->IOHandlerType = aType;
  s->IOHandlerOptions()->IOCP()->IOCPThreads = 2;
  return s;
}

}  // namespace nyx::wstest
