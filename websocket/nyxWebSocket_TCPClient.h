// TnyxIdTCPClient: the framework TCP client with a lock (EnterCS/LeaveCS)
// and a read thread, TnyxTCPReadThread, that waits for input and tells the
// client (OnRead) when bytes have arrived; the owner reads them there.
//
// Modes. tcpmDefault: every Connect makes a new read thread (the previous
// one is stopped, joined and freed first); it ends with the connection.
// tcpmCommands: the first Connect makes the thread, which lives until the
// client is freed; ReadSocket switches it between waiting for input and
// idling (1 ms per pass).
//
// One pass of the read thread: OnReadThread; then, while ReadSocket is on,
// a wait of up to 10 ms for input under the client's lock, OnRead when the
// input buffer holds bytes, and a disconnect test (under the lock, as the
// framework may close the handler there). Every read error reaches
// OnReadException; in tcpmDefault the thread then ends, in tcpmCommands it
// stops reading.
//
// Stopping. Disconnect from any thread but the read thread stops the reading
// before the socket is closed: tcpmDefault terminates the read thread and
// joins it (a join on the main thread keeps running the main-thread queue,
// so an OnRead that synchronises with it finishes); tcpmCommands waits for
// a pass that is reading to end. From the read thread itself (inside
// OnRead) the thread is only marked terminated. Do not call Disconnect
// while holding the client's lock on another thread (the pass waits for
// it), nor from a main-thread call the read thread waits for in Synchronize.
// Terminate is honoured at any time, also before the thread's first pass.
//
// Connect raises what the inherited connect raises; a read thread that
// cannot be made disconnects again and the error is raised. With
// DeferReading, Connect leaves the reading to StartReading, so an owner can
// attach what reads the bytes first (a peer may send on accept).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "framework/nyxIdTCPClient.h"
#include "platform/EnumNames.h"
#include "toolkit/nyxBase_Classes.h"

namespace nyx {

NYX_ENUM(TnyxTCPMode, uint8_t, tcpmDefault, tcpmCommands);

using TnyxTCPNotifyEvent = std::function<void(TObject* Sender)>;
using TnyxReadThreadExceptionEvent = std::function<void(const Exception& aException)>;

class TnyxIdTCPClient;

class TnyxTCPReadThread : public TnyxIdThread {
  NYX_CLASSNAME(TnyxTCPReadThread)
 public:
  // Made suspended: set the events, then Start.
  explicit TnyxTCPReadThread(TnyxIdTCPClient* AClient, TnyxTCPMode AMode);

  bool ReadSocket() const { return FReadSocket.load(std::memory_order_acquire); }
  // Off: returns once no pass reads from the socket any longer (unless
  // called on the thread itself).
  void SetReadSocket(bool Value);
  TnyxTCPMode TCPMode() const { return FTCPMode; }
  // The thread has run at least one pass.
  bool Executed() const { return FExecuted.load(std::memory_order_acquire); }

  // Set before Start; they run on the read thread.
  TnyxTCPNotifyEvent OnReadMessage;
  TnyxTCPNotifyEvent OnReadThread;
  TnyxReadThreadExceptionEvent OnReadException;

 protected:
  void Run() override;
  virtual void DoReadMessage();
  virtual void DoReadException(const Exception& E);

 private:
  // The client's lock, taken; not owned when the thread was told to stop
  // first.
  std::unique_lock<TnyxCriticalSection> EnterClientLock();
  void ReadPass();
  void LeaveReading();

  TnyxIdTCPClient* FClient;
  TnyxTCPMode FTCPMode;
  std::atomic<bool> FReadSocket{false};
  std::atomic<bool> FExecuted{false};
  // A pass between its ReadSocket test and the end of its reading.
  std::mutex FGateMutex;
  std::condition_variable FGateCond;
  bool FReading = false;
  bool FMainWaits = false;
};

class TnyxIdTCPClient : public TIdTCPClient {
  NYX_CLASSNAME(TnyxIdTCPClient)
 public:
  explicit TnyxIdTCPClient(TComponent* AOwner = nullptr);
  void BeforeDestruction() override;

  using TIdTCPClientCustom::Connect;
  void Connect() override;
  // Starts reading the connected socket (Connect does unless DeferReading).
  void StartReading();
  bool DeferReading = false;
  bool Connected() override;
  using TIdTCPConnection::Disconnect;
  void Disconnect(bool ANotifyPeer) override;
  // Stops the read thread's reading, as Disconnect does before the socket
  // goes (see Stopping), and leaves the socket open.
  void StopReading();

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
  // Lockable, for std::lock_guard.
  void lock() { EnterCS(); }
  void unlock() { LeaveCS(); }
  // The read thread, made (and started) on first use.
  TnyxTCPReadThread* TCPRead();
  // The read thread when one exists, without making one.
  TnyxTCPReadThread* CurrentTCPRead() const { return FTCPRead; }
  TnyxTCPMode TCPMode() const { return FTCPMode; }
  // Applies to the read threads made afterwards.
  void SetTCPMode(TnyxTCPMode Value) { FTCPMode = Value; }

  TnyxTCPNotifyEvent OnThread;
  TnyxTCPNotifyEvent OnRead;
  TnyxReadThreadExceptionEvent OnReadException;

 protected:
  virtual void DoOnThread();
  virtual void DoOnRead();
  virtual void DoOnReadException(const Exception& E);
  virtual void DoEnterCS() { FCS.Acquire(); }
  virtual void DoLeaveCS() { FCS.Release(); }

 private:
  // Disconnects from several threads (a time-out's timer, the owner) close
  // and empty one handler in turn.
  std::mutex FDisconnectMutex;
  friend class TnyxTCPReadThread;

  TnyxCriticalSection FCS;
  TnyxTCPReadThread* FTCPRead = nullptr;
  TnyxTCPMode FTCPMode = tcpmDefault;
};

}  // namespace nyx
