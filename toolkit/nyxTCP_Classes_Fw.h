// TnyxIdSSLIOHandlerSocketOpenSSL: the OpenSSL I/O handler with a lock
// around every encrypted receive and send, so a writer on another thread
// never runs in the session beside the reader. The lock is re-entrant: a
// task run inside a handshake step reads and writes through it. The
// WebSocket client's TLS handler and the base of the event engine's TLS
// connection handlers.
#pragma once

#include "toolkit/nyxBase_Classes.h"
#include "toolkit/nyxIdSSLOpenSSLIOHandler.h"

namespace nyx {

class TnyxIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketOpenSSL {
  NYX_CLASSNAME(TnyxIdSSLIOHandlerSocketOpenSSL)
 public:
  using TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL;

  virtual void Lock() { FCS.Acquire(); }
  virtual void Unlock() { FCS.Release(); }
  // Lockable, for std::lock_guard.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // In TLS mode without a session: false at once.
  bool Readable(int32_t AMSec = IdTimeoutDefault) override;

 protected:
  // -1 without a session.
  int32_t ReadDataFromTLS(std::span<uint8_t> ABuffer) override;
  int32_t WriteDataToTLS(TIdByteSpan ABytes) override;
  // Without a session the value is returned as it is.
  int32_t CheckForSocketError(int32_t AResult) override;

  TnyxCriticalSection FCS;
};

}  // namespace nyx
