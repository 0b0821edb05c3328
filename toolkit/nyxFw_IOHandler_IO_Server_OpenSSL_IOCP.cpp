/*
 * Supplies a TLS server with its completion-port engine and connection handlers, replacing zero or
 * negative settings with usable values when the engine is created.
 */
#include "toolkit/nyxFw_IOHandler_IO_Server_OpenSSL_IOCP.h"

namespace nyx {

int32_t TnyxIdServerIOHandlerOpenSSLIOCP::AcceptExMultiplier() {
  if (FAcceptExMultiplier <= 0) FAcceptExMultiplier = 1;
  return FAcceptExMultiplier;
}

int32_t TnyxIdServerIOHandlerOpenSSLIOCP::TimeOut() {
  if (FTimeOut <= 0) FTimeOut = IdIOServerTimeOutDefault;
  return FTimeOut;
}

TnyxFw_IO_Engine* TnyxIdServerIOHandlerOpenSSLIOCP::CreateIOEngine() {
  auto* engine = new TnyxFw_IO_Engine_OpenSSL_IOCP(nullptr);
  // Later setter calls here change only this object's fields, not an engine already created.
  engine->SetTimeOut(TimeOut());
  engine->SetAcceptExMultiplier(AcceptExMultiplier());
  return engine;
}

TnyxFw_IOHandler_IO_OpenSSL* TnyxIdServerIOHandlerOpenSSLIOCP::CreateClientIOHandler(TIdYarn* AYarn) {
  return new TnyxFw_IOHandler_IO_OpenSSL_IOCP(nullptr, AYarn);
}

}  // namespace nyx
