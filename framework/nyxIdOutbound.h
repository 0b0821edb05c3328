// TIdOutbound: the bytes of one socket that its peer has not taken yet.
//
// A writer hands its blocks to Write, which sends what the socket takes at
// once without waiting, and queues the rest in order; a process-wide write
// poller (one thread on a completion port) sends what waits as the socket gets room.
// So a writer never waits for a slow peer, and one peer that stops reading
// holds up nobody who writes to others (a broadcast queues the same shared
// bytes for every member).
//
// The queue is bounded: a write that finds more than Limit bytes waiting
// fails the socket instead of queuing, and so does a queue that makes no
// progress for StallTimeOut ms. A failed socket is shut down (its owning
// thread's read then sees the end and closes it) and every later write
// reports the failure's Winsock code; nothing it held stays in memory.
//
// Producers that can wait (a response body, the answers to a connection's
// own requests) do not meet the bound: they pause while more than HighWater
// bytes wait and go on once no more than LowWater do, so the peer's pace
// sets theirs. A thread that may block waits (WaitForRoom); an engine asks
// for a notice instead (NoticeWhenRoom) and holds no thread meanwhile.
//
// Blocks carry an optional owner (Keep) that holds their bytes alive while
// they wait: shared bytes are then queued without a copy. A block without
// one has its unsent rest copied when it must wait.
//
// Threads: any thread writes; the queue's lock is held only for
// non-blocking sends and list work, never while waiting. The socket's owner
// detaches the queue (TIdSocketHandle does, before it closes the socket),
// first sending what waits for at most the drain time; the poller finds
// queues by a number of their own, never by the socket's, which the system
// hands out again at once.
//
// Deferred writes (TIdOutboundBatch, TIdOutboundDefer): a thread that opens
// a batch (an engine thread) may have writes it makes under a
// TIdOutboundDefer scope queued without a send; the batch sends each queue
// it touched once when it flushes, so many small messages to one socket
// leave in one gather send. The bytes wait in the queue itself, so a later
// write from any thread still goes after them, and the queue's bound holds
// for them as for any waiting bytes.
//
// Linux only: the poller arms the provider's socket numbers on its port.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "framework/nyxIdStack.h"
#include "platform/MappedBlocks.h"
#include "platform/SmallLock.h"

namespace nyx {

// One block to send, and what keeps its bytes alive while it waits.
struct TIdOutboundPart {
  TIdByteSpan Bytes;
  std::shared_ptr<const void> Keep;
};

class TIdOutbound;

// Where a socket keeps its queue (TIdSocketHandle's). The queue knows its
// slot while it is there: a batch's flush that leaves it with nothing to do
// takes it out, so a connection that goes quiet after a deferred write keeps
// no queue. Lock order: the slot's lock, then the queue's; the other way only
// tries.
class TIdOutboundSlot {
 public:
  TIdOutboundSlot() = default;
  TIdOutboundSlot(const TIdOutboundSlot&) = delete;
  TIdOutboundSlot& operator=(const TIdOutboundSlot&) = delete;
  ~TIdOutboundSlot();

  // Under Lock.
  const std::shared_ptr<TIdOutbound>& Queue() const { return FQueue; }
  // Into an empty slot, a queue for aHandle: one of this thread's spares,
  // made as new (Limit at its default), or a new one.
  void Open(TIdStackSocketHandle aHandle, uint32_t aStallTimeOut);
  std::shared_ptr<TIdOutbound> Take();

  mutable TSmallLock Lock;

 private:
  friend class TIdOutbound;
  std::shared_ptr<TIdOutbound> FQueue;
};

// Default bound of the bytes one socket may have waiting.
inline constexpr size_t IdOutboundLimitDefault = size_t(8) << 20;
// Ms without a byte taken after which a queue fails where its owner set no
// stall time-out (a handed-over queue, a producer's wait). A congested link
// backs off for seconds while it still makes progress: a peer is dead when
// it takes nothing for long, as a web server's send time-out counts.
inline constexpr uint32_t IdOutboundStallDefault = 60000;

class TIdOutbound : public std::enable_shared_from_this<TIdOutbound> {
 public:
  explicit TIdOutbound(TIdStackSocketHandle aHandle);
  TIdOutbound(const TIdOutbound&) = delete;
  TIdOutbound& operator=(const TIdOutbound&) = delete;

  // Bytes waiting beyond which a write fails the socket. A write into a
  // queue below it is taken whole, however large. Each waiting part counts
  // BlockCost more: a peer that reads none of many tiny answers (pongs)
  // costs what its parts take, not only their bytes.
  std::atomic<size_t> Limit{IdOutboundLimitDefault};
  static constexpr size_t BlockCost = 128;
  // Ms without progress after which waiting bytes fail the socket with
  // WSAETIMEDOUT (0: never; the poller checks about ten times a second).
  std::atomic<uint32_t> StallTimeOut{0};
  // A producer that can wait pauses above HighWater and goes on at LowWater:
  // a paced connection holds at most HighWater plus one piece.
  static constexpr size_t HighWater = size_t(1) << 20;
  static constexpr size_t LowWater = size_t(256) << 10;

  // Callers hold a reference to the queue (shared_ptr) across every call.
  //
  // Sends the blocks after whatever waits, queuing what the socket does not
  // take now. 0, or the Winsock code of the socket's failure (this write's or
  // an earlier one's).
  // aContinues: the blocks continue a write the queue took (a TLS session's
  // later records of one message): a write is taken whole or refused whole,
  // so the bound does not cut it in the middle.
  int32_t Write(std::span<const TIdOutboundPart> aParts, bool aContinues = false);
  int32_t Write(std::initializer_list<TIdOutboundPart> aParts) {
    return Write(std::span<const TIdOutboundPart>(aParts.begin(), aParts.size()));
  }
  // More than HighWater waits: a producer that can wait should.
  bool AboveHighWater() const;
  // Waits on the calling thread until no more than LowWater bytes wait (at
  // most half of Limit), sending as the socket takes them. 0, or the
  // failure's code: the queue's, or WSAETIMEDOUT once the peer took nothing
  // for aStallMs (0: StallTimeOut, IdOutboundStallDefault without one) or
  // the moment aDeadline (0: none) passed, which fails the queue. Judged on
  // the library's clock (CurrentTicks), which tests move.
  int32_t WaitForRoom(uint32_t aStallMs = 0, uint64_t aDeadline = 0);
  // Arms a one-shot notice for when no more than LowWater bytes wait, the
  // queue fails or its owner lets it go; false, with nothing armed, when
  // that holds already. A later call replaces the notice. It runs on the
  // thread that drained the queue, under the queue's lock: it may only post
  // (a completion for the connection's engine), never write or close.
  bool NoticeWhenRoom(std::function<void()> aNotice);
  void CancelRoomNotice();
  // Sends what waits, as far as the socket takes it now.
  void Flush();
  // A batch's flush: sends what waits as far as the socket takes it now and
  // has the poller send the rest.
  void FlushDeferred();
  // The owner closes the socket: sends what waits for at most aDrainMs
  // (when the socket has not failed), then forgets everything.
  // aSocketOpen false: the socket is gone already (nothing is sent, and its
  // number, perhaps another socket's now, is not touched).
  void Detach(uint32_t aDrainMs, bool aSocketOpen = true);
  // The owner closes the socket without waiting: when bytes wait (and the
  // socket has not failed) the queue takes the socket over, the poller sends
  // them and closes it once they are sent, the socket fails, or they stand
  // still for StallTimeOut (IdOutboundStallDefault when 0); true then, and the owner forgets the
  // socket without closing it. Otherwise as Detach(0) and false. Writes
  // after it fail.
  bool HandOver();

  TIdStackSocketHandle Handle() const { return FHandle; }
  size_t Queued() const;
  bool Empty() const { return Queued() == 0; }
  int32_t FailCode() const;
  // Nothing waits, nothing failed, nobody (poller, batch, owner's close)
  // holds it: a fresh queue for the same socket would behave the same.
  bool Idle() const;

  // The poller's stall check at aNow (CurrentTicks); tests call it to decide
  // one step at a time.
  void CheckStall(uint64_t aNow);

  // Idle queues this thread let go (up to MaxSpares on a thread with a
  // batch, one elsewhere), for the next ones it makes: connections that
  // write once per run (echoes sent in one batch) allocate none.
  static std::shared_ptr<TIdOutbound> TakeSpare();
  static void KeepSpare(std::shared_ptr<TIdOutbound> aQueue);
  static constexpr size_t MaxSpares = 128;

 private:
  friend class TIdWritePoller;
  friend class TIdOutboundSlot;
  friend class TIdOutboundBatch;
  struct TBlock {
    std::shared_ptr<const void> Keep;
    TMappedBytes Own;  // the copied rest of a block without an owner (a large one mapped apart)
    TIdByteSpan Rest;
  };

  // Under FLock: sends from the queue; false once it failed.
  bool SendQueued();
  // Under FLock: marks the failure, drops the queue, shuts the socket down.
  void Fail(int32_t aCode);
  // Under FLock: runs the room notice once its time came (aAlways: the
  // queue failed or was let go).
  void RoomNoticeDue(bool aAlways);
  // Under FLock: hands the queue to the poller, or takes it back.
  void Arm();
  void Disarm();
  // The poller's calls.
  void OnWritable();
  // Under FLock, once a handed-over queue is done: closes the socket.
  void CloseHandedOver();
  // Under FLock, after a batch's flush: leaves the slot when nothing waits
  // and only the slot and the batch hold the queue.
  void LeaveSlotIfIdle();

  TIdStackSocketHandle FHandle;  // changed by a slot's Open alone
  uint64_t FId = 0;  // the poller's number for the queue, new at each arming
  // Four bytes and one atomic step when free, as every write takes it.
  mutable TSmallLock FLock;
  // Made when something must wait, dropped once sent: an empty deque still
  // holds a node and its map (about 600 bytes), on every idle connection.
  // The thread that empties one keeps it among its spares (up to MaxSpares)
  // for the next queues that must wait: deferred writes each run make none.
  std::unique_ptr<std::deque<TBlock>> FBlocks;
  static std::vector<std::unique_ptr<std::deque<TBlock>>>& SpareBlocks();
  static std::vector<std::shared_ptr<TIdOutbound>>& SpareQueues();
  static size_t SpareRoom();
  size_t FQueued = 0;
  int32_t FFailed = 0;
  bool FDetached = false;
  bool FInPoller = false;
  bool FHandedOver = false;  // the socket is the queue's to close
  bool FDeferred = false;    // a batch holds the queue for its flush
  uint64_t FLastProgress = 0;
  TIdOutboundSlot* FSlot = nullptr;  // under FLock: the slot that holds the queue
  std::function<void()> FRoomNotice;  // under FLock
};

// One thread's deferred writes. Opened on the thread that makes it (one at
// a time per thread), flushed and closed by its destructor; only that
// thread uses it.
class TIdOutboundBatch {
 public:
  TIdOutboundBatch();
  ~TIdOutboundBatch();
  TIdOutboundBatch(const TIdOutboundBatch&) = delete;
  TIdOutboundBatch& operator=(const TIdOutboundBatch&) = delete;

  // This thread's open batch, or null.
  static TIdOutboundBatch* Current();
  // Queues with deferred bytes wait for a flush. Any thread.
  bool Pending() const { return FHeld.load(std::memory_order_relaxed); }
  // Sends what every deferred queue holds (the rest through the poller).
  void Flush();
  // Flush from another thread, for an owner held up in a long run (the
  // event engine's lookout); the owner's counts (runs, bytes) stay its own.
  void FlushAside();
  // Called on the owner's thread, outside the batch's lock, when a write
  // makes an empty batch hold something (the engine wakes its lookout).
  void (*OnHold)(void* aContext) = nullptr;
  void* OnHoldContext = nullptr;
  // After one unit of the thread's work: flushes once MaxRuns of them, or
  // MaxBytes deferred, passed since the first deferred write, so a thread
  // that never runs out of work still sends.
  void AfterRun();
  // Above a hundred connections' worth: a thread that serves every ready
  // connection of a busy server before it sends wakes each client once per
  // round (64 woke a sleeping client about twice as often, at more CPU).
  static constexpr uint32_t MaxRuns = 128;
  static constexpr size_t MaxBytes = size_t(1) << 20;
  // A larger single write goes at once, so the batch never holds much.
  static constexpr size_t MaxDeferredWrite = size_t(16) << 10;

 private:
  friend class TIdOutbound;
  friend class TIdOutboundDefer;
  // A deferring write's queue joins the batch.
  void Hold(std::shared_ptr<TIdOutbound> aQueue);
  // Takes the queue list under FLock (aside: leaves the list's room).
  void TakeQueues(std::vector<std::shared_ptr<TIdOutbound>>& aInto);
  TSmallLock FLock;  // FQueues, FHeld: a FlushAside may run on another thread
  std::vector<std::shared_ptr<TIdOutbound>> FQueues;
  std::atomic<bool> FHeld{false};
  size_t FBytes = 0;
  uint32_t FRuns = 0;
  bool FDeferring = false;
};

// While alive, this thread's writes are deferred into its open batch; where
// none is open it changes nothing (Active false). Its end flushes the batch
// once MaxBytes are deferred.
class TIdOutboundDefer {
 public:
  TIdOutboundDefer();
  ~TIdOutboundDefer();
  TIdOutboundDefer(const TIdOutboundDefer&) = delete;
  TIdOutboundDefer& operator=(const TIdOutboundDefer&) = delete;
  bool Active() const { return FBatch != nullptr; }

 private:
  TIdOutboundBatch* FBatch;
  bool FWas = false;
};

}  // namespace nyx
