// The connection bound to the framework: TnyxWSConnection_Fw binds
// TnyxWSConnection_Base_Fw (websocket/nyxWebSocket_Connection.h) to a
// framework TIdTCPConnection and runs the read loop. Including this header
// brings the connection classes and the frame primitives
// (websocket/nyxWebSocket_Frames.h) along.
//
// Threads and locks (see websocket/nyxWebSocket_Connection.h for the rest):
// - The framework connection is detached under the main lock before the
//   framework frees it (its I/O handler's destruction tells us, or the owner
//   calls DetachTCPConnection); every write after that does nothing. A
//   close from the reading thread only shuts the socket down and empties
//   the write buffer under the handler's own lock, so a writer on another
//   thread never touches freed memory. Only the reading thread empties the
//   input buffer.
// - A disconnect from another thread stops a client's read thread (a join)
//   before it takes the main lock, since that thread's handlers may need
//   the lock to end; detaching waits for such a disconnect.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "framework/nyxIdOutbound.h"
#include "framework/nyxIdTCPConnection.h"
#include "platform/SmallLock.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "websocket/nyxWebSocket_Connection.h"
#include "websocket/nyxWebSocket_Frames.h"

namespace nyx {

// ---- framework-bound connection ----------------------------------------------

class TIdIOHandler;

class TnyxWSConnection_Fw : public TnyxWSConnection_Base_Fw, private TIdTransportWatch {
  NYX_CLASSNAME(TnyxWSConnection_Fw)
 public:
  TnyxWSConnection_Fw();
  ~TnyxWSConnection_Fw() override;

  int32_t ReadTimeOut = 10;

  // ---- the framework connection ----
  // Attaches (or, with nullptr, detaches) the framework connection, not
  // owned; reads the peer's and our address at once. Called on the thread
  // that owns the framework connection.
  void SetTCPConnection(TIdTCPConnection* aValue);
  TIdTCPConnection* TCPConnection() const { return FTCPConnection.load(std::memory_order_acquire); }
  // Lets go of the framework connection under the main lock: writes from
  // then on do nothing. Its owner calls this (or frees its I/O handler,
  // which does it) before freeing it.
  void DetachTCPConnection();

  bool Active() override;
  String IP() override { return FIP; }
  String LocalIP() override { return FLocalIP; }
  int32_t LocalPort() override { return FLocalPort; }
  int32_t Port() override { return FPort; }
  TwsIPVersion IPVersion() override { return FIPVersion; }

  // ---- byte I/O ----
  int32_t GetInputBufferSize() override;
  // On the reading thread: waits until the input buffer holds aCount bytes
  // (true) or the deadline in ticks passes or the buffer is at its limit
  // (false); raises when the connection is closed.
  bool WaitForInput(size_t aCount, uint64_t aDeadline);
  void ReadBytes(TIdBytes& aBuffer, int32_t aCount) override;
  void WriteBytes(const TIdBytes& aBuffer) override;
  void WriteLn(const String& aText) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  bool IsTCPConnectionAssigned() override { return TCPConnection() != nullptr; }
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
  // Only on the reading thread (elsewhere nothing: that thread stops
  // reading once the connection is disconnected).
  void ClearInputBuffer() override;

  // ---- HTTP replies ----
  using TnyxWSConnection_Base_Fw::WriteHTTPResponse;
  void WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t aStreamId,
                         const TStrings* aHeaders) override;
  void WriteHTTPStatus(int32_t aCode, const String& aText, const TStrings* aHeaders) override;
  void WriteHTTPRedirect(const String& aURL, const TStrings* aHeaders) override;
  // How many answers the three writers above have written: a request whose
  // handler answered through them gets no second answer from the server.
  uint32_t HTTPAnswers() const noexcept { return FHTTPAnswers.load(std::memory_order_relaxed); }

  // ---- the read loop ----
  // Not Enabled: the handshake reader. Enabled: decodes everything buffered,
  // waiting at most ReadTimeOut ms for more whenever the buffer runs dry,
  // until nothing arrives, the connection is disconnected or MustDisconnect.
  void ReadData(bool aRequireMask) override;

 protected:
  virtual void DoLogWriteBegin() {}
  virtual void DoLogWriteEnd() {}
  // On an HTTP/2 session: the promised requests still pending.
  virtual void DoAfterReadData();
  void BeforeDestruction() override;
  void DoHTTP2SendBytes(TnyxHTTP2WriteParts aParts) override;
  TIdByteSpan HTTP2InputView() override;
  int64_t DoHTTP2Room() override;
  void HTTP2ConsumeInput(size_t aCount) override { RemoveInput(aCount); }
  bool DoHTTP2DrainAfterGoAway() override;
  bool DoHTTP2DrainStep() override;
  void SendFramePartsLocked(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                            std::shared_ptr<const void> aKeep) override;
  // Several pieces in one write (a gather write), as SendFramePartsLocked;
  // pieces without Keep are copied when they must wait.
  void SendPartsLocked(std::span<const TIdOutboundPart> aParts);
  void RemoveInput(size_t aCount) override;
  bool OnReadingThread() const;

 private:
  // Under the main lock: forget the framework connection.
  void DropTCPConnection();
  // The text of an HTTP reply, lines ended by CR LF, sent in one write.
  void SendHTTP(const TStringList& aLines, std::span<const uint8_t> aBody = {});
  // The framework connection or its I/O handler is being freed.
  void TransportGone() override;

  std::atomic<TIdTCPConnection*> FTCPConnection{nullptr};
  // Held by a disconnect that uses the framework connection outside the
  // main lock, and by its detaching: taken before the main lock.
  std::recursive_mutex FDisconnectLock;
  // Guards FWatched: the framework connection that tells us it goes.
  TSmallLock FLinkLock;
  TIdTCPConnection* FWatched = nullptr;
  std::atomic<std::thread::id> FReadingThread{};
  std::atomic<bool> FWriteFailed{false};  // set by a failed write, never cleared
  std::atomic<uint32_t> FHTTPAnswers{0};
};

}  // namespace nyx