// TnyxFw_CompletionPort: the completion port of the event engine, on epoll.
//
// Any number of threads wait on one port and each takes one completion at a
// time. A completion is either a readiness notice of a descriptor armed with
// Arm (one-shot: at most one notice is outstanding per arming, and it goes to
// one thread) or watched with Watch (edge-triggered: a notice per change, the
// descriptor stays in the port; the caller decides who runs), or a key
// posted with Post. A waiter that passes a batch takes up to
// TnyxFw_WaitBatch::Size notices per epoll_wait and hands them out one by
// one on its next Waits; another thread may hand the ones not yet taken
// back to the port (HandBack), for the other waiters, while the batch's
// owner is held up in a long run. Posted keys travel through an
// eventfd in semaphore mode beside a queue: a woken thread owns a posted
// completion only when its non-blocking read of the eventfd succeeds, so each
// posted key ends in exactly one Wait.
//
// Readiness is named by the port's own event bits (TnyxFw_PortEvent), so
// that the engine and the write poller know nothing of the source beneath;
// another source (io_uring's poll, say) maps its bits here and nothing else
// changes.
//
// Keys are the caller's own numbers (never descriptor numbers, which the
// system hands out again at once); keys 0 and ~0 are the port's own. A
// shutdown (PostShutdown) is a completion of its own kind, not a key, so no
// number a caller uses can be taken for one. Arm and Disarm must not be
// called for a descriptor that is already closed.
//
// Timed posts (PostAfter) wait in an ordered set, at most one per key; one
// timerfd in the port is set to the earliest, and the thread whose read of it
// succeeds posts every timed key that is due. No thread waits per timer. A
// post moved later keeps its place in the set until the sweep reaches it and
// files it again, so pushing a time-out back costs no change to the set.
// A timed post also keeps its time on CurrentTicks: when a test moves a
// replaced clock (platform/ClockWatch.h), the posts it made due go at once.
//
// Threads: every operation may be called from any thread. The constructor
// raises EOSError when the system refuses epoll or eventfd.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/ClockWatch.h"
#include "platform/SmallLock.h"

namespace nyx {

// Readiness bits of a notice, and what Arm and Watch ask for.
enum TnyxFw_PortEvent : uint32_t {
  pevReadable = 1u << 0,
  pevWritable = 1u << 1,
  // The peer shut its sending side (reads will end).
  pevReadClosed = 1u << 2,
  // Both sides are shut; never asked for, always reported.
  pevHangUp = 1u << 3,
  // An error is pending on the descriptor; never asked for, always reported.
  pevError = 1u << 4,
};

struct TnyxFw_Completion {
  uint64_t Key = 0;
  bool Posted = false;
  // A PostShutdown: ends the thread that takes it; Key means nothing.
  bool Shutdown = false;
  // Readiness notices: TnyxFw_PortEvent bits.
  uint32_t Events = 0;
  // Posted completions: the value posted with the key.
  uint64_t Value = 0;
};

// One thread's notices taken but not yet handed out; a thread keeps its own
// and passes it to every Wait on the same port.
struct TnyxFw_WaitBatch {
  static constexpr int Size = 32;
  epoll_event Events[Size];  // written by the owner's epoll_wait only while Next == Count
  int Count = 0;             // under Lock
  int Next = 0;              // under Lock
  // Taken by the owner per notice, and by HandBack from another thread.
  TSmallLock Lock;
  // Completions handed out so far: the owner's progress, read by others.
  std::atomic<uint64_t> Taken{0};
  // The owner's own: notices stayed in the batch after the last Wait.
  bool More = false;
};

class TnyxFw_CompletionPort : private TnyxClockWatcher {
 public:
  TnyxFw_CompletionPort();
  ~TnyxFw_CompletionPort();
  TnyxFw_CompletionPort(const TnyxFw_CompletionPort&) = delete;
  TnyxFw_CompletionPort& operator=(const TnyxFw_CompletionPort&) = delete;

  // Queues a completion for one waiting thread.
  void Post(uint64_t aKey, uint64_t aValue = 0);
  // Queues one shutdown completion for one waiting thread.
  void PostShutdown();
  // Waits up to aTimeOut ms (-1: without limit) for one completion; false
  // when the time ran out.
  bool Wait(TnyxFw_Completion& aCompletion, int32_t aTimeOut = -1, TnyxFw_WaitBatch* aBatch = nullptr);
  // From any thread: the notices aBatch's owner took and has not handed out
  // yet become posted completions, which wake waiting threads (one eventfd
  // write for all). The number handed back.
  int HandBack(TnyxFw_WaitBatch& aBatch);
  // Arms (or re-arms) a one-shot notice of aEvents (TnyxFw_PortEvent bits)
  // for the descriptor under aKey. 0, or the errno of the failure.
  int Arm(int aDescriptor, uint64_t aKey, uint32_t aEvents, bool aFirst);
  // Watches the descriptor for aEvents under aKey, edge-triggered: adds it
  // (aFirst) or sets it again, which announces a readiness that is there
  // now. 0, or the errno of the failure.
  int Watch(int aDescriptor, uint64_t aKey, uint32_t aEvents, bool aFirst);
  // Removes the descriptor; 0 or the errno.
  int Disarm(int aDescriptor);
  // Posts aKey with aValue after aMilliseconds (0: at the next sweep); a
  // timed post of the key still waiting is replaced.
  void PostAfter(uint64_t aKey, uint32_t aMilliseconds, uint64_t aValue = 0);
  // As PostAfter, due at aDue (steady_clock).
  void PostAt(uint64_t aKey, std::chrono::steady_clock::time_point aDue, uint64_t aValue = 0);
  // Drops the timed post of aKey; one already posted stays queued.
  void CancelPostAfter(uint64_t aKey);
  // Timed posts not yet due.
  size_t TimedCount() const;

  int Handle() const { return FEpoll; }
  // Posted completions not yet taken.
  size_t PostedCount() const;

 private:
  using TClock = std::chrono::steady_clock;
  struct TTimed {
    TClock::time_point Due;
    // Its place in FTimedOrder: Due, or earlier when Due moved later.
    TClock::time_point Queued;
    uint64_t Value;
    uint64_t Ticks;  // CurrentTicks() when due; 0 when posted on the system clock
  };
  void PostLocked(const TnyxFw_Completion& aCompletion);
  // A timed post due at due, and at ticks on a test's clock (0: none).
  void PostTimed(uint64_t aKey, TClock::time_point due, uint64_t aValue, uint64_t ticks);
  // Posts what is due and sets the timerfd to the next; under FLock.
  void SweepLocked();
  void SetTimerLocked();
  // Posts the timed keys whose CurrentTicks time has come.
  void ClockMoved() override;

  int FEpoll = -1;
  int FPosted = -1;  // eventfd, EFD_SEMAPHORE
  int FTimer = -1;   // timerfd, CLOCK_MONOTONIC
  mutable std::mutex FLock;
  std::deque<TnyxFw_Completion> FQueue;  // under FLock
  // Under FLock: the timed posts by key and in order of their time.
  std::unordered_map<uint64_t, TTimed> FTimed;
  std::set<std::pair<TClock::time_point, uint64_t>> FTimedOrder;
  TClock::time_point FTimerSetFor{};  // what the timerfd holds; {} none
};

}  // namespace nyx
