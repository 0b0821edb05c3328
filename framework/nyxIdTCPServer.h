// TIdTCPServer: the TCP server as applications use it, a TIdCustomTCPServer
// whose OnExecute does the work. Same contract as TIdCustomTCPServer.
#pragma once

#include "framework/nyxIdCustomTCPServer.h"

namespace nyx {

class TIdTCPServer : public TIdCustomTCPServer {
  NYX_CLASSNAME(TIdTCPServer)
 public:
  using TIdCustomTCPServer::TIdCustomTCPServer;
};

}  // namespace nyx
