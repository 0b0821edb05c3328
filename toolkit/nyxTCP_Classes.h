// TCP-level links of the library's class chains (see toolkit/nyxSocket_Classes.h
// for ownership, threads and locks): the TCP connection with the last
// received message and the end-of-frame pattern of raw-TCP receivers, the TCP
// component, the option classes the TCP components publish (each the
// socket-level class of the same role) and the TCP watchdog settings.
//
// The message fields and the end-of-frame pattern belong to the thread that
// reads the connection; MustDisconnect may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/Owned.h"
#include "platform/SmallLock.h"
#include "platform/Streams.h"
#include "toolkit/nyxSocket_Classes.h"

namespace nyx {

// ---- connection -----------------------------------------------------------------------

class TnyxTCPConnection_Base : public TnyxSocketConnection {
  NYX_CLASSNAME(TnyxTCPConnection_Base)
 public:
  // The last text message. Only the reading thread stores one, under the
  // lock, so other threads (a writer waiting in WriteAndWaitData) copy it
  // out under the lock and the reading thread may read it without.
  String MsgReceived() const {
    std::lock_guard guard(FMsgLock);
    return FMsgReceived;
  }
  void SetMsgReceived(const String& value) { StoreMsgReceived(String(value)); }
  // The reading thread keeps a received text without a copy; the reference
  // holds it until that thread stores the next one.
  const String& StoreMsgReceived(String&& value) {
    std::lock_guard guard(FMsgLock);
    FMsgReceived = std::move(value);
    ++FMsgCount;
    return FMsgReceived;
  }
  // How many texts were stored so far: a waiter sees a new one arrive.
  uint64_t MsgReceivedCount() const {
    std::lock_guard guard(FMsgLock);
    return FMsgCount;
  }
  // The last binary message; made on first read.
  TMemoryStream* MsgBinaryReceived();
  const String& MsgException() const { return FMsgException; }
  void SetMsgException(const String& value) { FMsgException = value; }
  bool MustDisconnect() const noexcept { return FMustDisconnect.load(std::memory_order_acquire); }
  void SetMustDisconnect(bool value) noexcept { FMustDisconnect.store(value, std::memory_order_release); }

  // How a raw-TCP receiver looks for the end-of-frame pattern.
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer value) { FTCPEndOfFrameScanBuffer = value; }
  const TIdBytes& TCPEndOfFrame() const { return FTCPEndOfFrame; }
  void AddTCPEndOfFrame(uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
  void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }

  // The transport subclasses disconnect here.
  virtual void DoDisconnect() {}

  // Frees what the connection keeps of past messages (the last ones
  // received, read buffers): called once nothing reads it any more, when it
  // waits for its deferred release. Subclasses add their own buffers.
  virtual void ReleaseStorage();
  // The bytes of storage the message fields hold.
  virtual size_t StorageCapacity();

 private:
  mutable TSmallLock FMsgLock;
  String FMsgReceived;
  uint64_t FMsgCount = 0;
  std::once_flag FMsgBinaryOnce;
  TOwned<TMemoryStream> FMsgBinaryReceived;
  String FMsgException;
  std::atomic<bool> FMustDisconnect{false};
  TtcpEOFScanBuffer FTCPEndOfFrameScanBuffer = eofScanNone;
  TIdBytes FTCPEndOfFrame;
};

class TnyxTCPConnection : public TnyxTCPConnection_Base {
  NYX_CLASSNAME(TnyxTCPConnection)
};

// ---- component ------------------------------------------------------------------------

class TnyxTCPComponent_Base : public TnyxSocketComponent_Base {
  NYX_CLASSNAME(TnyxTCPComponent_Base)
 public:
  using TnyxSocketComponent_Base::TnyxSocketComponent_Base;
};

// ---- option objects -----------------------------------------------------------------

class TnyxTCPKeepAlive : public TnyxSocketKeepAlive {
  NYX_CLASSNAME(TnyxTCPKeepAlive)
};

class TnyxTCPLogFile : public TnyxSocketLogFile {
  NYX_CLASSNAME(TnyxTCPLogFile)
};

class TnyxTCPThrottle : public TnyxSocketThrottle {
  NYX_CLASSNAME(TnyxTCPThrottle)
};

class TnyxTCPOpenSSL_Options : public TnyxSocketOpenSSL_Options {
  NYX_CLASSNAME(TnyxTCPOpenSSL_Options)
};

class TnyxTCPTLS_Options_Base : public TnyxSocketTLS_Options_Base {
  NYX_CLASSNAME(TnyxTCPTLS_Options_Base)
};

class TnyxTCPTLS_Options : public TnyxSocketTLS_Options {
  NYX_CLASSNAME(TnyxTCPTLS_Options)
};

class TnyxTCPProxy_Options : public TnyxSocketProxy_Options {
  NYX_CLASSNAME(TnyxTCPProxy_Options)
};

// Watchdog: Interval is in seconds.
class TnyxTCPWatchDog_Options : public TnyxOptionObject<TnyxTCPWatchDog_Options> {
  NYX_CLASSNAME(TnyxTCPWatchDog_Options)
 public:
  int32_t Attempts = 0;
  bool Enabled = false;
  int32_t Interval = 60;
  void CopyFrom(const TnyxTCPWatchDog_Options& src);
};

}  // namespace nyx
