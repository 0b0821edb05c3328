// TnyxFw_IOHandler_IO: the I/O handler of a connection run by the event
// engine. It adopts a socket the engine accepted, never waits for input
// (Readable answers at once) and lets the buffered core read the socket only
// while the engine runs the connection's task, once per run (the descendant's
// ReadDataFromSource clears the flag). A read that finds nothing waiting is a
// read time-out of a poll, never the end of the connection.
//
// The task's thread is the socket's owner for the run (ExecuteTask takes it
// over), so a close inside the task closes; a close from another thread only
// shuts the socket down and the engine's next run sees the end. Before the
// owner closes, the engine takes the socket out of its port (SocketBeforeClose)
// and whatever the peer has not taken yet is dropped: no engine thread waits
// for a peer.
//
// Owns its pending counters (made on first use) and shares its engine record
// with the engine; references its yarn and engine.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "framework/nyxFw_IOHandler_IO_Classes.h"
#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdYarn.h"

namespace nyx {

class TnyxFw_IO_Engine;

class TnyxFw_IOHandler_IO : public TIdIOHandlerSocket {
  NYX_CLASSNAME(TnyxFw_IOHandler_IO)
 public:
  TnyxFw_IOHandler_IO(TComponent* AOwner, TIdYarn* AYarn);
  ~TnyxFw_IOHandler_IO() override;
  // Whoever frees the handler is its socket's last user.
  void BeforeDestruction() override;

  virtual void Listen(TObject* AServer, TIdSocketHandle* AListenSocket) = 0;
  virtual bool DoAccept();

  void Open() override;
  void Close() override;
  bool Readable(int32_t AMSec = IdTimeoutDefault) override;
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;

  // One run of the connection's task (the engine's or a work-operation
  // thread's); false when it ended the connection or raised.
  bool ExecuteTask();
  bool Ready() const { return FYarn != nullptr && !FDisconnected; }
  bool Accept();
  // Asks the engine to run the task again after at most aMilliseconds even
  // without input (one wake-up per connection: a later call replaces it, the
  // connection's release cancels it). Nothing without an engine.
  void WakeAfter(uint32_t aMilliseconds);
  void CancelWake();

  bool Accepted() const { return FAccepted; }
  bool Disconnected() const { return FDisconnected; }
  // The socket's receive time-out in seconds (the buffered core's
  // ReadTimeout is milliseconds and means the waits of blocking reads).
  int32_t ReadTimeoutSeconds() const { return FReadTimeout; }
  TIdYarn* Yarn() const { return FYarn; }
  void SetYarn(TIdYarn* AYarn) { FYarn = AYarn; }
  TSocket Socket() const { return FSocket; }
  void SetSocket(TSocket ASocket) { FSocket = ASocket; }
  TIdSocketHandle* ListenSocket() const { return FListenSocket; }
  TObject* Server() const { return FServer; }
  std::shared_ptr<TnyxFw_IO_Pending> Pending();
  String Guid();

  // The engine's side: the engine to tell before the socket closes, and the
  // record it keeps of the connection.
  TnyxFw_IO_Engine* IOEngine() const { return FIOEngine; }
  void SetIOEngine(TnyxFw_IO_Engine* AEngine) { FIOEngine = AEngine; }
  const TnyxFw_IO_DataRef& IORecord() const { return FIORecord; }
  void SetIORecord(TnyxFw_IO_DataRef ARecord) { FIORecord = std::move(ARecord); }
  // Bytes taken out of the input buffer so far (the engine's test of
  // progress when bytes are left after a run).
  int64_t ConsumedBytes() const { return FConsumed; }

  void DoWork(TWorkMode AMode, int64_t ACount) override;

 protected:
  void ConnectToHost() override;
  bool SourceIsAvailable() override { return FPendingRead; }
  // A non-blocking read that finds nothing is a poll that timed out.
  int32_t CheckForSocketError(int32_t AResult) override;

  bool FAccepted = false;
  std::atomic<bool> FDisconnected{false};
  int32_t FReadTimeout = 10;
  bool FPendingRead = false;
  TnyxFw_IO_Engine* FIOEngine = nullptr;
  TIdYarn* FYarn = nullptr;
  TSocket FSocket = INVALID_SOCKET;
  TIdSocketHandle* FListenSocket = nullptr;
  TObject* FServer = nullptr;
  std::shared_ptr<TnyxFw_IO_Pending> FPending;
  String FGuid;
  std::once_flag FGuidOnce;
  TnyxFw_IO_DataRef FIORecord;
  int64_t FConsumed = 0;
};

}  // namespace nyx
