/*
 * Reads the handshake from the socket without waiting and sets the socket's receive time-out.
 * ReadHandshakeData passes received bytes to the session until the handshake is done or the socket
 * has no more for now.
 */
#include "toolkit/nyxFw_IOHandler_IO_OpenSSL_IOCP.h"

namespace nyx {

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
      // Real receive errors are raised as a graceful close, which ExecuteTask does not report to
      // the task.
      if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
      MarkDrained();
      return done;
    }
    // With 5000 bytes waiting, the receives give 4096 and 904, and the short one ends the loop.
    // With exactly 4096, a second receive has to find the socket empty.
    if (size_t(count) < kStep) MarkDrained();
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
  // Without an allocated binding there is no socket to set; DoAccept sets the option later.
  if (AValue && BindingAllocated()) FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, FReadTimeout * 1000);
}

}  // namespace nyx
