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
// owner closes, the engine takes the socket out of its port (SocketBeforeClose);
// bytes the peer has not taken yet go to the write poller, which closes the
// socket after them (bounded by the stall time-out): no engine thread waits
// for a peer.
//
// Owns its pending counters (made on first use) and shares its engine record
// with the engine; references its yarn and engine.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "framework/nyxFw_IOHandler_IO_Classes.h"
#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdYarn.h"

namespace nyx {

class TnyxFw_IO_Engine;

class TnyxFw_IOHandler_IO : public TIdIOHandlerSocket, public TnyxFw_IO_Link {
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
  bool ExecuteTask() override;
  TnyxFw_IO_Link* EngineLink() override { return this; }
  TnyxFw_IOHandler_IO* EngineIO() override { return this; }
  // No engine thread waits for a slow reader: a paced body waits here.
  bool KeepsPacedOutput() const override { return true; }
  // The handler as a plain engine handler, nullptr otherwise.
  static TnyxFw_IOHandler_IO* Of(TIdIOHandler* AHandler) { return AHandler ? AHandler->EngineIO() : nullptr; }
  bool Accept();

  void DoWork(TWorkMode AMode, int64_t ACount) override;

 protected:
  void ConnectToHost() override;
  bool SourceIsAvailable() override { return FPendingRead; }
  // A non-blocking read that finds nothing is a poll that timed out.
  int32_t CheckForSocketError(int32_t AResult) override;
};

}  // namespace nyx
