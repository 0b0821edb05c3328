// The completion-port kind of the event engine and its connection handler.
//
// TnyxFw_IO_Engine_IOCP_Base does the engine's work for one kind of
// connection handler (the kinds say which, through the handler operations):
// - a listening socket is armed for readiness; each notice accepts up to
//   AcceptBudget (Threads x AcceptExMultiplier) sockets, in the place of the
//   accepts a completion port keeps posted, then arms it again;
// - an accepted socket becomes a connection (the listening socket's
//   NewConnection); the engine keeps a record of it (TnyxFw_IO_Data) and
//   watches it for input (readable or read side closed, edge-triggered);
//   the record's Running flag, under its lock, decides which thread runs a
//   notice: one that finds the task running makes the run end in a requeue;
// - input, or the peer's end, runs the connection's task once, here or on the
//   connection's work-operation thread; then the watch is set again only
//   when the run's last receive did not find the socket empty or a notice
//   reported the peer's end (which waits behind the bytes with no edge of
//   its own), or, when the run left input in the handler's buffer after
//   taking some, the connection is requeued at once through a posted
//   completion; a task that returns false or raises, a closed socket, or an
//   error notice releases it (its yarn is freed);
// - a connection's wake-up (WakeAfter: a timed post in the port, one per
//   connection) runs its task as input would; one asked for by the
//   connection's own run is filed at the run's end, and a post that comes
//   before the time last asked for files itself again;
// - arming that fails releases the connection at once and raises
//   EIdSilentException "DoHandleIOCP_WaitData %d"; an accept that fails
//   otherwise than by running dry raises "Accept Error %d" (Winsock codes);
// - each engine thread holds a batch of deferred writes (TIdOutboundBatch:
//   a broadcast's deliveries), sent before the thread would wait for a
//   notice, or after TIdOutboundBatch::MaxRuns notices;
// - a lookout thread (TnyxFw_IO_Lookout) relieves an engine thread that one
//   run holds up: while some engine thread holds notices it took and has not
//   run, or deferred writes, it looks every IdIOLookoutMs ms, and a thread
//   that took no completion since its last look has its notices handed back
//   to the port for the other threads and its deferred writes sent.
//
// TnyxFw_IOHandler_IO_IOCP reads with one non-blocking receive per task run
// and writes through the socket's outbound queue (TIdOutbound): a write never
// waits for the peer and a peer that stops reading fails its own socket only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/nyxFw_IOHandler_IO.h"
#include "framework/nyxFw_IOHandler_IO_Engine.h"

namespace nyx {

inline constexpr int32_t IdIOEngineTimeOutDefault = 100000;
// The lookout's period: an engine thread held up in one run has its taken
// notices and deferred writes passed on after one to two periods.
inline constexpr uint32_t IdIOLookoutMs = 5;

class TIdOutboundBatch;

// Watches an engine's threads for one held up in a run. It sleeps once
// nothing was held for 20 looks in a row; an engine thread that comes to
// hold something wakes it only then, never per notice.
class TnyxFw_IO_Lookout {
 public:
  // AHandBack: notices go back to the port (false with one engine thread:
  // nobody else would take them).
  TnyxFw_IO_Lookout(TnyxFw_CompletionPort* APort, bool AHandBack);
  ~TnyxFw_IO_Lookout();
  TnyxFw_IO_Lookout(const TnyxFw_IO_Lookout&) = delete;
  TnyxFw_IO_Lookout& operator=(const TnyxFw_IO_Lookout&) = delete;

  // An engine thread's notices and deferred writes; the thread takes them
  // out again before it ends.
  void Seat(TnyxFw_WaitBatch* ANotices, TIdOutboundBatch* AWrites);
  void Unseat(TnyxFw_WaitBatch* ANotices);
  // An engine thread came to hold something: wakes the lookout if it sleeps.
  void Held() {
    if (FSleeping.load(std::memory_order_seq_cst)) Wake();
  }
  static void HeldHook(void* ASelf) { static_cast<TnyxFw_IO_Lookout*>(ASelf)->Held(); }
  void Stop();
  // Engine threads relieved so far (for inspection).
  uint64_t Reliefs() const { return FReliefs.load(std::memory_order_relaxed); }

 private:
  struct TSeat {
    TnyxFw_WaitBatch* Notices;
    TIdOutboundBatch* Writes;
    uint64_t Seen;
  };
  void Execute();
  void Wake();
  // Under FLock: relieves the threads held up since the last look; true
  // while any holds something.
  bool LookLocked();
  bool AnyHeldLocked();

  TnyxFw_CompletionPort* FPort;
  const bool FHandBack;
  std::mutex FLock;
  std::vector<TSeat> FSeats;  // under FLock
  std::atomic<bool> FSleeping{false};
  std::atomic<bool> FStop{false};
  std::atomic<uint64_t> FReliefs{0};
  std::thread FThread;
};

class TnyxFw_IO_Engine_IOCP_Base : public TnyxFw_IO_Engine {
  NYX_CLASSNAME(TnyxFw_IO_Engine_IOCP_Base)
 public:
  using TnyxFw_IO_Engine::TnyxFw_IO_Engine;

  // This thread runs AHandler's connection now (its own task's run).
  static bool RunsHere(const TIdIOHandler* AHandler);

  // 0 or below reads 1 (written back).
  int32_t AcceptExMultiplier();
  void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }
  // Ms StopEngine waits for the threads; 0 reads 100000 (written back).
  int32_t TimeOut();
  void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }
  // Sockets one readiness notice of a listening socket accepts at most.
  int32_t AcceptBudget() { return Threads() * AcceptExMultiplier(); }
  // Connections the engine keeps a record of (for inspection).
  size_t RecordCount();
  // The lookout, while the engine runs (for inspection).
  TnyxFw_IO_Lookout* Lookout() const { return FLookout.get(); }

  // The handler's task, reporting an exception to OnThreadException
  // (without a thread); true when it returned without raising.
  bool ExecuteTask(TIdIOHandlerSocket* AHandler);

  void SetStopListening(bool AValue) override;
  void CreateCompletionPort() override;
  void StopEngine() override;
  void SocketBeforeClose(TIdIOHandlerSocket* AHandler) override;
  void WakeAfter(TIdIOHandlerSocket* AHandler, uint32_t AMilliseconds) override;
  void CancelWake(TIdIOHandlerSocket* AHandler) override;
  void RearmAfterWorkOp(TObject* ASender, TIdIOHandlerSocket* AHandler, bool AResult) override;
  bool ProcessCompletion(TnyxFw_WaitBatch* ABatch) override;
  void ListenSocket(TnyxFw_IO_ListeningSocket* ASocket) override;

  // ---- the connection's handler, through its link (TnyxFw_IO_Link) ----
  virtual bool ExecuteHandlerTask(TIdIOHandlerSocket* AHandler);
  virtual TIdYarn* GetHandlerYarn(TIdIOHandlerSocket* AHandler);
  virtual std::shared_ptr<TnyxFw_IO_Pending> GetHandlerPending(TIdIOHandlerSocket* AHandler);
  virtual TnyxFw_IO_DataRef GetHandlerRecord(TIdIOHandlerSocket* AHandler);
  // Gives the handler its record and this engine.
  virtual void BindHandler(TIdIOHandlerSocket* AHandler, const TnyxFw_IO_DataRef& ARecord);
  // Bytes taken from the handler's input so far.
  virtual int64_t GetHandlerConsumed(TIdIOHandlerSocket* AHandler);
  virtual bool MustRequeue(TIdIOHandlerSocket* AHandler, int64_t AConsumedBefore);

 protected:
  TnyxFw_IO_RunTaskEvent WorkOpRunTask() override;
  TnyxFw_IO_HandlerYarnEvent WorkOpHandlerYarn() override;

  // Arms the listening socket again.
  virtual void PostAccept(const TnyxFw_IO_DataRef& AListener);
  // Accepts what waits, up to AcceptBudget; the number accepted.
  virtual int32_t AcceptBatch(const TnyxFw_IO_DataRef& AListener);
  // One accepted socket becomes a connection (or nothing).
  virtual void AcceptCompleted(const TnyxFw_IO_DataRef& AListener, const TnyxFw_Accepted& AAccepted);
  // Runs the connection's task here; false: release.
  virtual bool ReadCompleted(const TnyxFw_IO_DataRef& ARecord, TIdIOHandlerSocket* AHandler);
  // Arms the connection (the first time, or after its run).
  virtual void PostRead(const TnyxFw_IO_DataRef& ARecord);
  virtual void ReleaseConnection(TIdYarn* AYarn);

 private:
  void Register(const TnyxFw_IO_DataRef& ARecord);
  void Unregister(uint64_t AId);
  TnyxFw_IO_DataRef Find(uint64_t AId);
  // The next completion; sends the thread's deferred writes first when none
  // waits (or enough runs went by).
  bool WaitCompletion(TnyxFw_Completion& ACompletion, TnyxFw_WaitBatch* ABatch);
  void ProcessListener(const TnyxFw_IO_DataRef& AListener);
  // APeerEnded: the notice reported the peer's end (kept for the record).
  void ProcessConnection(const TnyxFw_IO_DataRef& ARecord, bool AOk, bool APeerEnded = false);
  // A wake-up: runs an idle connection (its arming turned off first), or
  // has a running one run again.
  void ProcessWake(const TnyxFw_IO_DataRef& ARecord);
  // After a run: arm, requeue or release.
  void FinishRun(const TnyxFw_IO_DataRef& ARecord, TIdIOHandlerSocket* AHandler, bool AKeep);
  // Under the record's lock: arms or requeues; false, with the errno when
  // arming failed, when the connection must be released.
  bool ArmLocked(TnyxFw_IO_Data& ARecord, bool ARequeue, int& AError);
  // Under the record's lock: has the port post the wake-up asked for, unless
  // one it holds comes no later.
  void FileWakeLocked(TnyxFw_IO_Data& ARecord);

  int32_t FAcceptExMultiplier = 0;
  int32_t FTimeOut = 0;
  std::mutex FRecordsLock;
  std::unordered_map<uint64_t, TnyxFw_IO_DataRef> FRecords;  // under FRecordsLock
  std::vector<TnyxFw_IO_DataRef> FListeners;                 // under FRecordsLock
  // Shared with the engine threads, which let go of it as they end.
  std::shared_ptr<TnyxFw_IO_Lookout> FLookout;
};

class TnyxFw_IO_Engine_IOCP : public TnyxFw_IO_Engine_IOCP_Base {
  NYX_CLASSNAME(TnyxFw_IO_Engine_IOCP)
 public:
  using TnyxFw_IO_Engine_IOCP_Base::TnyxFw_IO_Engine_IOCP_Base;
};

class TnyxFw_IOHandler_IO_IOCP : public TnyxFw_IOHandler_IO {
  NYX_CLASSNAME(TnyxFw_IOHandler_IO_IOCP)
 public:
  using TnyxFw_IOHandler_IO::TnyxFw_IOHandler_IO;

  void Listen(TObject* AServer, TIdSocketHandle* AListenSocket) override;
  // The socket's receive time-out: ReadTimeoutSeconds x 1000 ms.
  void AfterAccept() override;

 protected:
  int32_t ReadDataFromSource(std::span<uint8_t> ABuffer) override;
  int32_t WriteDataToTarget(TIdByteSpan ABytes) override;
  int32_t WriteDataToTargetV(std::span<const TIdByteSpan> AParts) override;
  std::shared_ptr<TIdOutbound> WriteQueue(bool AMake) override;
};

}  // namespace nyx
