// The completion-port kind of the event engine for TLS connections
// (TnyxFw_IO_Engine_OpenSSL_IOCP: the engine of nyxFw_IOHandler_IO_IOCP
// serving TnyxFw_IOHandler_IO_OpenSSL handlers) and its connection handler,
// which reads the handshake without waiting.
//
// The engine requeues a connection after a run while plaintext waits in
// its handler or session (TnyxFw_IOHandler_IO_OpenSSL::InputWaiting), since
// no socket notice would announce it.
#pragma once

#include "framework/nyxFw_IOHandler_IO_IOCP.h"
#include "toolkit/nyxFw_IOHandler_IO_OpenSSL.h"

namespace nyx {

class TnyxFw_IO_Engine_OpenSSL_IOCP : public TnyxFw_IO_Engine_IOCP_Base {
  NYX_CLASSNAME(TnyxFw_IO_Engine_OpenSSL_IOCP)
 public:
  using TnyxFw_IO_Engine_IOCP_Base::TnyxFw_IO_Engine_IOCP_Base;
};

class TnyxFw_IOHandler_IO_OpenSSL_IOCP : public TnyxFw_IOHandler_IO_OpenSSL {
  NYX_CLASSNAME(TnyxFw_IOHandler_IO_OpenSSL_IOCP)
 public:
  using TnyxFw_IOHandler_IO_OpenSSL::TnyxFw_IOHandler_IO_OpenSSL;

  // Reads what the socket has, 4096 bytes at a time until a shorter
  // receive, and feeds it to the session; true once the handshake is done.
  // Raises EIdConnClosedGracefully for the peer's end or a failed receive.
  bool ReadHandshakeData() override;
  void Listen(TObject* AServer, TIdSocketHandle* AListenSocket) override;
  // The socket's receive time-out: ReadTimeoutSeconds x 1000 ms.
  bool DoAccept() override;
  void SetPassThrough(bool AValue) override;
};

}  // namespace nyx
