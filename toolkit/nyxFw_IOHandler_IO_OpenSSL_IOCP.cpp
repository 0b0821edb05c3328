#include "toolkit/nyxFw_IOHandler_IO_OpenSSL_IOCP.h"

namespace nyx {

namespace {
TnyxFw_IOHandler_IO_OpenSSL* TLSHandler(TIdIOHandlerSocket* AHandler) {
  return dynamic_cast<TnyxFw_IOHandler_IO_OpenSSL*>(AHandler);
}
}  // namespace

// ---- TnyxFw_IO_Engine_OpenSSL_IOCP ---------------------------------------------------------

bool TnyxFw_IO_Engine_OpenSSL_IOCP::ExecuteHandlerTask(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IOHandler_IO_OpenSSL* handler = TLSHandler(AHandler);
  return handler != nullptr && handler->ExecuteTask();
}

TIdYarn* TnyxFw_IO_Engine_OpenSSL_IOCP::GetHandlerYarn(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IOHandler_IO_OpenSSL* handler = TLSHandler(AHandler);
  return handler ? handler->Yarn() : nullptr;
}

std::shared_ptr<TnyxFw_IO_Pending> TnyxFw_IO_Engine_OpenSSL_IOCP::GetHandlerPending(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IOHandler_IO_OpenSSL* handler = TLSHandler(AHandler);
  return handler ? handler->Pending() : nullptr;
}

TnyxFw_IO_DataRef TnyxFw_IO_Engine_OpenSSL_IOCP::GetHandlerRecord(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IOHandler_IO_OpenSSL* handler = TLSHandler(AHandler);
  return handler ? handler->IORecord() : nullptr;
}

void TnyxFw_IO_Engine_OpenSSL_IOCP::BindHandler(TIdIOHandlerSocket* AHandler, const TnyxFw_IO_DataRef& ARecord) {
  if (TnyxFw_IOHandler_IO_OpenSSL* handler = TLSHandler(AHandler)) {
    handler->SetIORecord(ARecord);
    handler->SetIOEngine(this);
    handler->WakeForHandshakeTimeOut();
  }
}

int64_t TnyxFw_IO_Engine_OpenSSL_IOCP::GetHandlerConsumed(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IOHandler_IO_OpenSSL* handler = TLSHandler(AHandler);
  return handler ? handler->ConsumedBytes() : 0;
}

bool TnyxFw_IO_Engine_OpenSSL_IOCP::MustRequeue(TIdIOHandlerSocket* AHandler, int64_t AConsumedBefore) {
  if (TnyxFw_IO_Engine_IOCP_Base::MustRequeue(AHandler, AConsumedBefore)) return true;
  TnyxFw_IOHandler_IO_OpenSSL* handler = TLSHandler(AHandler);
  return handler != nullptr && handler->InputWaiting(AConsumedBefore);
}

// ---- TnyxFw_IOHandler_IO_OpenSSL_IOCP ------------------------------------------------------

bool TnyxFw_IOHandler_IO_OpenSSL_IOCP::ReadHandshakeData() {
  Assert(FBinding != nullptr, "TnyxFw_IOHandler_IO_OpenSSL_IOCP: no binding");
  constexpr size_t kStep = 4096;
  TIdBytes buffer(kStep);
  bool done = false;
  for (;;) {
    buffer.resize(kStep);
    int32_t code = 0;
    const int32_t count = ReceiveNoWait(*FBinding, buffer, code);
    if (count == 0) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
    if (count < 0) {
      if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) return done;
      EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
    }
    buffer.resize(size_t(count));
    done = FeedHandshakeBytes(buffer);
    // Whatever follows the handshake waits in the socket for the next run.
    if (done || size_t(count) < kStep) return done;
  }
}

void TnyxFw_IOHandler_IO_OpenSSL_IOCP::Listen(TObject* AServer, TIdSocketHandle* AListenSocket) {
  FServer = AServer;
  FListenSocket = AListenSocket;
}

bool TnyxFw_IOHandler_IO_OpenSSL_IOCP::DoAccept() {
  if (!TnyxFw_IOHandler_IO_OpenSSL::DoAccept()) return false;
  FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, FReadTimeout * 1000);
  return true;
}

void TnyxFw_IOHandler_IO_OpenSSL_IOCP::SetPassThrough(bool AValue) {
  TnyxFw_IOHandler_IO_OpenSSL::SetPassThrough(AValue);
  if (AValue && BindingAllocated()) FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, FReadTimeout * 1000);
}

}  // namespace nyx
