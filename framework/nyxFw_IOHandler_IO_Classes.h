// The shared records of the event engine (nyxFw_IOHandler_IO_Engine) and the
// listening sockets that turn accepted sockets into connections.
//
// TnyxFw_IO_Pending counts the operations of one connection by kind; the
// engine adds ioRead before it arms a connection, so a connection never has
// two notices outstanding. Every operation is one atomic change of a word.
//
// TnyxFw_IO_Data is the engine's record of one connection (or one listening
// socket). It is reference-counted: the connection's I/O handler owns it, the
// engine's table holds it while the socket is in the port, and a thread that
// took a completion for it holds it while it works, so a notice that arrives
// as the connection is released finds a live record marked released. The
// engine finds it by Id, a number of its own, never by descriptor. Its state
// flags change under its Lock; a task run, the engine's release and a
// termination from a deactivating server decide under that lock, so a
// connection is released exactly once and never while its task runs.
//
// TnyxFw_IO_ListeningSocket: one server binding. NewConnection runs under the
// socket's lock, on the engine thread that accepted: it makes the yarn, the
// connection handler, the TCP connection and the server's context, or
// nothing (a refused or failed connection; nothing is reported).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdSocketHandle.h"
#include "framework/nyxIdYarn.h"
#include "platform/OnceFlag.h"
#include "platform/SmallLock.h"
#include "platform/SyncObjs.h"

namespace nyx {

enum TnyxIoDataState : uint8_t { ioAccept, ioRead, ioShutdown };
enum TnyxIoMethod : uint8_t { iomWaitData, iomDestroy };

class TnyxFw_IO_Pending {
 public:
  bool Shutdown() const;
  void SetShutdown(bool aValue);
  // False once Shutdown is set; ioShutdown sets it; another kind is counted
  // only when none of it is outstanding.
  bool AddState(TnyxIoDataState aState);
  void RemoveState(TnyxIoDataState aState);
  // Ends one operation of the kind: true when shut down and none is left.
  bool CanDestroy(TnyxIoDataState aState);
  TnyxIoMethod WhatToDoNext(TnyxIoDataState aState);
  // Only an accept is outstanding.
  bool Waiting() const;
  int32_t Count() const;

 private:
  // One word, changed whole (no lock on the engine's path): a 16-bit count
  // per kind and the shutdown bit.
  static constexpr uint64_t kShutdownBit = uint64_t(1) << 63;
  static constexpr uint64_t Unit(TnyxIoDataState aState) { return uint64_t(1) << (16 * aState); }
  static uint32_t CountOf(uint64_t aWord, TnyxIoDataState aState) { return uint32_t(aWord >> (16 * aState)) & 0xFFFF; }
  // Counts one of the kind off; the word after it.
  uint64_t Take(TnyxIoDataState aState);
  std::atomic<uint64_t> FWord{0};
};

// The receive time-out (s) of the engine's sockets.
constexpr int32_t IdIOReadTimeOutSeconds = 10;

// A socket accept gave, with the peer address it reported (the engine's
// accepts ask the system for neither again).
struct TnyxFw_Accepted {
  TSocket Socket = INVALID_SOCKET;
  String PeerIP;
  TIdPort PeerPort = 0;
  TIdIPVersion Version = Id_IPv4;
};

class TnyxFw_IO_Engine;
class TnyxFw_IO_ListeningSocket;
class TnyxFw_IO_Link;
class TIdYarnOfIO;

struct TnyxFw_IO_Data {
  TnyxFw_IO_Data(TnyxIoDataState aState, TSocket aSocket);
  // The number the next record gets (tests: to reach the far end of the
  // range); the port's own keys are skipped. Returns the number it replaced.
  static uint64_t SetNextId(uint64_t aId);

  const uint64_t Id;
  const TnyxIoDataState State;
  TSmallLock Lock;  // one per connection: four bytes, not a std::mutex's 40
  const TSocket Socket;

  // Under Lock:
  TIdIOHandlerSocket* Handler = nullptr;
  TIdYarn* Yarn = nullptr;
  std::shared_ptr<TnyxFw_IO_Pending> Pending;
  TnyxFw_IO_ListeningSocket* ListeningSocket = nullptr;
  TnyxFw_IO_Engine* Engine = nullptr;
  // The handler's engine side, found once at the accept (set before the
  // record is published, not changed after).
  TnyxFw_IO_Link* Link = nullptr;
  bool InPort = false;              // added to the port once
  bool Closed = false;              // out of the port: its socket may be closed
  bool Running = false;             // a task run is under way or queued
  bool Released = false;            // the yarn is being freed, or was
  bool TerminateRequested = false;  // release once the running task is done
  bool NoticeDue = false;           // a notice or wake came while it ran: run again
  // A notice reported the peer's end. A short read then does not mean the
  // socket is empty: the end waits behind the bytes and brings no edge of
  // its own, so every later run sets the watch again.
  bool PeerEnded = false;
  bool AcceptPaused = false;        // a listener out of descriptors: try again later
  // The run ended with its output paced (the queue above its high-water
  // mark): its end sets no watch; the queue's drain posts the next run.
  // The run's own, like WakeAsked.
  bool Paused = false;
  int64_t RunConsumed = 0;          // the handler's consumed bytes as the run began
  // The wake-up the port holds (steady_clock ns; 0: none). A timed post that
  // finds WakeDue later files itself again, so a wake-up pushed later (every
  // request of a kept connection) costs the port nothing.
  int64_t WakeQueued = 0;
  // The wake-up last asked for (steady_clock ns; 0: none). The running
  // thread sets it without the lock and FinishRun files it (WakeAsked, the
  // run's own); other threads set it under the lock and file it at once.
  std::atomic<int64_t> WakeDue{0};
  bool WakeAsked = false;
  // The run's last receive found the socket empty (a short read): a new
  // byte brings an edge of its own, so the run's end need not set the
  // watch again. Written by the running thread.
  std::atomic<bool> Drained{false};
};

using TnyxFw_IO_DataRef = std::shared_ptr<TnyxFw_IO_Data>;

// What the engine keeps in a connection's handler, plain or TLS: its yarn,
// socket and server, the engine and the record, the bytes it has taken
// (the engine's test of progress after a run) and the wake-ups it asks
// for. Both handler kinds derive from it beside their socket handler, so
// the engine and the work-operation threads serve them alike.
class TnyxFw_IO_Link {
 public:
  TnyxFw_IO_Link(TIdIOHandlerSocket* AHandler, TIdYarn* AYarn);
  virtual ~TnyxFw_IO_Link() = default;
  TnyxFw_IO_Link(const TnyxFw_IO_Link&) = delete;
  TnyxFw_IO_Link& operator=(const TnyxFw_IO_Link&) = delete;

  // The handler's link, or nullptr for a handler the engine does not serve.
  static TnyxFw_IO_Link* Of(TIdIOHandler* AHandler) { return AHandler ? AHandler->EngineLink() : nullptr; }

  // One run for a readiness notice; false when it ended the connection or
  // raised.
  virtual bool ExecuteTask() = 0;
  // After a run that keeps the connection: input waits beyond the
  // handler's buffer that no socket notice would announce (a TLS
  // session's plaintext).
  virtual bool InputWaiting(int64_t AConsumedBefore) {
    (void)AConsumedBefore;
    return false;
  }
  // The engine has given the handler its record.
  virtual void Bound() {}

  // A run: the task, with output the peer paces around it. A paced body
  // (TIdIOHandler::WritePaced) gets more of it first; while the socket's
  // queue stays above its high-water mark the run ends without the task,
  // reading nothing, and the queue's drain posts the next run.
  bool ExecutePaced();
  // The connection ends once its paced body is sent, not now.
  void CloseAfterOutput() { FCloseAfterOutput = true; }

  // Asks the engine to run the task again after at most aMilliseconds even
  // without input (one wake-up per connection: a later call replaces it, the
  // connection's release cancels it). Nothing without an engine.
  void WakeAfter(uint32_t aMilliseconds);
  void CancelWake();

  bool Accepted() const { return FAccepted; }
  // Ms since the socket was accepted.
  uint64_t MillisecondsSinceAccept() const;
  bool Disconnected() const { return FDisconnected; }
  bool Ready() const { return FYarn != nullptr && !FDisconnected; }
  // The socket's receive time-out in seconds (the buffered core's
  // ReadTimeout is milliseconds and means the waits of blocking reads).
  int32_t ReadTimeoutSeconds() const { return FReadTimeout; }
  TIdYarn* Yarn() const { return FYarn; }
  void SetYarn(TIdYarn* AYarn) { FYarn = AYarn; }
  TSocket Socket() const { return FSocket; }
  void SetSocket(TSocket ASocket) { FSocket = ASocket; }
  // The socket and what accept said of it, read by the next Accept (which
  // runs before AAccepted goes).
  void SetAccepted(const TnyxFw_Accepted& AAccepted) {
    FSocket = AAccepted.Socket;
    FAcceptedBy = &AAccepted;
  }
  TIdSocketHandle* ListenSocket() const { return FListenSocket; }
  TObject* Server() const { return FServer; }
  std::shared_ptr<TnyxFw_IO_Pending> Pending();
  String Guid();

  TnyxFw_IO_Engine* IOEngine() const { return FIOEngine; }
  void SetIOEngine(TnyxFw_IO_Engine* AEngine) { FIOEngine = AEngine; }
  const TnyxFw_IO_DataRef& IORecord() const { return FIORecord; }
  void SetIORecord(TnyxFw_IO_DataRef ARecord) { FIORecord = std::move(ARecord); }
  // Bytes taken out of the input buffer so far.
  int64_t ConsumedBytes() const { return FConsumed; }
  // What the connection's task keeps between its runs (a request still
  // arriving, say); touched only by the run.
  std::shared_ptr<void> RunState;

 protected:
  // Puts the accepted socket into ABinding; false without one.
  bool AdoptAccepted(TIdSocketHandle& ABinding);

  bool FAccepted = false;
  uint64_t FAcceptTicks = 0;  // CurrentTicks, which tests move
  std::atomic<bool> FDisconnected{false};
  int32_t FReadTimeout = IdIOReadTimeOutSeconds;
  bool FPendingRead = false;
  TnyxFw_IO_Engine* FIOEngine = nullptr;
  TIdYarn* FYarn = nullptr;
  TIdYarnOfIO* FIOYarn = nullptr;  // FYarn as the engine's yarn, found once and not per run
  TSocket FSocket = INVALID_SOCKET;
  const TnyxFw_Accepted* FAcceptedBy = nullptr;  // until AdoptAccepted
  TIdSocketHandle* FListenSocket = nullptr;
  TObject* FServer = nullptr;
  int64_t FConsumed = 0;
  bool FOutputPaused = false;
  bool FCloseAfterOutput = false;

 private:
  enum TPace { paGoOn, paPaused, paClose };
  TPace PaceOutput();

  TIdIOHandlerSocket* FLinkHandler;
  std::shared_ptr<TnyxFw_IO_Pending> FPending;
  String FGuid;
  TOnceFlag FGuidOnce;
  TnyxFw_IO_DataRef FIORecord;
};

struct TnyxFw_IO_Connection {
  TIdIOHandlerSocket* IOHandler = nullptr;
  TIdYarn* Yarn = nullptr;
  std::shared_ptr<TnyxFw_IO_Pending> Pending;
};

class TnyxFw_IO_ListeningSocket : public TObject {
  NYX_CLASSNAME(TnyxFw_IO_ListeningSocket)
 public:
  TnyxFw_IO_ListeningSocket() = default;

  // The binding's socket value in decimal; empty without a binding.
  String ID() const;
  TIdSocketHandle* Socket() const { return FSocket; }
  void SetSocket(TIdSocketHandle* aSocket) { FSocket = aSocket; }
  TObject* Server() const { return FServer; }
  void SetServer(TObject* aServer) { FServer = aServer; }
  TObject* IOHandler() const { return FIOHandler; }
  void SetIOHandler(TObject* aIOHandler) { FIOHandler = aIOHandler; }

  // DoNewConnection under the lock.
  TnyxFw_IO_Connection NewConnection(const TnyxFw_Accepted& aAccepted);
  virtual void Lock() { FCS.Acquire(); }
  virtual void Unlock() { FCS.Release(); }
  // Lockable, for std::lock_guard.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 protected:
  virtual TnyxFw_IO_Connection DoNewConnection(const TnyxFw_Accepted& aAccepted);
  // The connection's handler over the accepted socket: aMade.IOHandler as
  // soon as it exists (freed by the caller when this raises), aAdopted once
  // its binding owns the socket, aMade.Pending at the end.
  virtual void MakeConnectionHandler(TIdYarn* aYarn, const TnyxFw_Accepted& aAccepted, TnyxFw_IO_Connection& aMade,
                                     bool& aAdopted);

  TCriticalSection FCS;
  TIdSocketHandle* FSocket = nullptr;
  TObject* FServer = nullptr;
  TObject* FIOHandler = nullptr;
};

class TnyxFw_IO_ListeningSockets : public TObject {
  NYX_CLASSNAME(TnyxFw_IO_ListeningSockets)
 public:
  TnyxFw_IO_ListeningSockets() = default;

  // The listening socket of the binding, made and appended when new.
  TnyxFw_IO_ListeningSocket* AddSocket(TIdSocketHandle* aBinding);
  TnyxFw_IO_ListeningSocket* GetSocket(TIdSocketHandle* aBinding);
  int32_t Count();

  TObject* IOHandler = nullptr;
  TObject* Server = nullptr;

 protected:
  virtual TnyxFw_IO_ListeningSocket* CreateListeningSocket();

 private:
  std::mutex FLock;
  std::vector<std::unique_ptr<TnyxFw_IO_ListeningSocket>> FItems;
};

}  // namespace nyx
