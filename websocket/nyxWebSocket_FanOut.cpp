#include "websocket/nyxWebSocket_FanOut.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

#include "framework/nyxIdOutbound.h"

namespace nyx {

namespace {

// Each helper takes this many writes at a time, so the shared index is not
// contended for every send.
constexpr size_t cChunk = 4;

struct TJob {
  size_t Count = 0;
  const std::function<void(size_t)>* Write = nullptr;
  std::atomic<size_t> Next{0};
  std::atomic<size_t> Done{0};
  std::mutex Lock;
  std::condition_variable Finished;

  // Runs chunks until none is left; true when this call did the last write.
  void Work() {
    for (;;) {
      const size_t first = Next.fetch_add(cChunk, std::memory_order_relaxed);
      if (first >= Count) return;
      const size_t last = std::min(first + cChunk, Count);
      for (size_t i = first; i < last; ++i) (*Write)(i);
      if (Done.fetch_add(last - first, std::memory_order_acq_rel) + (last - first) == Count) {
        std::lock_guard guard(Lock);
        Finished.notify_all();
      }
    }
  }
};

thread_local bool tOnHelper = false;

class TPool {
 public:
  explicit TPool(unsigned aThreads) {
    for (unsigned i = 0; i < aThreads; ++i) std::thread([this] { Loop(); }).detach();
    FThreads = aThreads;
  }
  unsigned Threads() const { return FThreads; }

  void Post(const std::shared_ptr<TJob>& aJob, unsigned aHelpers) {
    {
      std::lock_guard guard(FLock);
      for (unsigned i = 0; i < aHelpers; ++i) FQueue.push_back(aJob);
    }
    if (aHelpers == 1)
      FWake.notify_one();
    else
      FWake.notify_all();
  }

 private:
  void Loop() {
    tOnHelper = true;
    for (;;) {
      std::shared_ptr<TJob> job;
      {
        std::unique_lock lock(FLock);
        FWake.wait(lock, [this] { return !FQueue.empty(); });
        job = std::move(FQueue.front());
        FQueue.pop_front();
      }
      job->Work();
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::shared_ptr<TJob>> FQueue;
  unsigned FThreads = 0;
};

// The processors this process may run on (its affinity mask, which
// hardware_concurrency ignores).
unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(CPU_COUNT(&set), 1));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

TPool& Pool() {
  // Never destroyed: the helpers outlive every static that might still
  // broadcast while the program ends. More helpers than processors would
  // only take turns.
  static TPool* pool = new TPool(std::clamp(UsableProcessors(), 2u, 8u) - 1);
  return *pool;
}

}  // namespace

void TnyxWSFanOut::Run(size_t aCount, const std::function<void(size_t)>& aWrite) {
  if (TIdOutboundBatch::Current() != nullptr) {
    // Queued, not sent: the thread's batch sends them later.
    const TIdOutboundDefer defer;
    for (size_t i = 0; i < aCount; ++i) aWrite(i);
    return;
  }
  if (aCount < MinParallel || tOnHelper || !Enabled.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < aCount; ++i) aWrite(i);
    return;
  }
  TPool& pool = Pool();
  auto job = std::make_shared<TJob>();
  job->Count = aCount;
  job->Write = &aWrite;
  const unsigned helpers = unsigned(std::min<size_t>(pool.Threads(), aCount / (2 * cChunk)));
  pool.Post(job, helpers);
  job->Work();
  std::unique_lock lock(job->Lock);
  job->Finished.wait(lock, [&] { return job->Done.load(std::memory_order_acquire) == aCount; });
}

}  // namespace nyx
