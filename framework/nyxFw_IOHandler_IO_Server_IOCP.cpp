/*
 * Builds the completion-port engine and connection handler for the base class's factory calls; the
 * time-out and accept multiplier are set here, before GetIOEngine initialises the engine.
 */
#include "framework/nyxFw_IOHandler_IO_Server_IOCP.h"

namespace nyx {

int32_t TnyxIdServerIOHandlerIOCP::AcceptExMultiplier() {
  if (FAcceptExMultiplier <= 0) FAcceptExMultiplier = 1;
  return FAcceptExMultiplier;
}

TnyxFw_IO_Engine* TnyxIdServerIOHandlerIOCP::CreateIOEngine() {
  auto* engine = new TnyxFw_IO_Engine_IOCP(nullptr);
  engine->SetTimeOut(TimeOut());
  engine->SetAcceptExMultiplier(AcceptExMultiplier());
  return engine;
}

TIdIOHandlerSocket* TnyxIdServerIOHandlerIOCP::CreateClientIOHandler(TIdYarn* AYarn) {
  return new TnyxFw_IOHandler_IO_IOCP(nullptr, AYarn);
}

}  // namespace nyx
