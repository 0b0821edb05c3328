// TnyxIdServerIOHandlerOpenSSLIOCP: the TLS server I/O handler of the
// completion-port kind: its engine is a TnyxFw_IO_Engine_OpenSSL_IOCP
// (TimeOut is the engine's wait for its threads) and its connections'
// handlers TnyxFw_IOHandler_IO_OpenSSL_IOCP. See nyxFw_IOHandler_IO_Server_OpenSSL.
#pragma once

#include "toolkit/nyxFw_IOHandler_IO_OpenSSL_IOCP.h"
#include "toolkit/nyxFw_IOHandler_IO_Server_OpenSSL.h"

namespace nyx {

class TnyxIdServerIOHandlerOpenSSLIOCP : public TnyxIdServerIOHandlerIOOpenSSL {
  NYX_CLASSNAME(TnyxIdServerIOHandlerOpenSSLIOCP)
 public:
  using TnyxIdServerIOHandlerIOOpenSSL::TnyxIdServerIOHandlerIOOpenSSL;

  // 0 or below reads 1 (written back).
  int32_t AcceptExMultiplier();
  void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }
  // 0 or below reads 10000 (written back).
  int32_t TimeOut();
  void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }

  TnyxFw_IO_Engine* CreateIOEngine() override;
  TnyxFw_IOHandler_IO_OpenSSL* CreateClientIOHandler(TIdYarn* AYarn) override;

 private:
  int32_t FAcceptExMultiplier = 0;
  int32_t FTimeOut = 0;
};

}  // namespace nyx
