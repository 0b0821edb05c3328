// TnyxIdServerIOHandlerIOCP: the server I/O handler of the completion-port
// kind: its engine is a TnyxFw_IO_Engine_IOCP (TimeOut is the engine's wait
// for its threads) and its connections' handlers TnyxFw_IOHandler_IO_IOCP.
// See nyxFw_IOHandler_IO_Server.
#pragma once

#include "framework/nyxFw_IOHandler_IO_IOCP.h"
#include "framework/nyxFw_IOHandler_IO_Server.h"

namespace nyx {

class TnyxIdServerIOHandlerIOCP : public TnyxIdServerIOHandlerIO {
  NYX_CLASSNAME(TnyxIdServerIOHandlerIOCP)
 public:
  using TnyxIdServerIOHandlerIO::TnyxIdServerIOHandlerIO;

  // 0 or below reads 1 (written back).
  int32_t AcceptExMultiplier();
  void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }

  TnyxFw_IO_Engine* CreateIOEngine() override;
  TIdIOHandlerSocket* CreateClientIOHandler(TIdYarn* AYarn) override;

 private:
  int32_t FAcceptExMultiplier = 0;
};

}  // namespace nyx
