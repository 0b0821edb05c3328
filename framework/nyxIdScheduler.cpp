#include "framework/nyxIdScheduler.h"

#include <algorithm>
#include <chrono>

#include "platform/SysUtils.h"
#include "platform/Threads.h"

namespace nyx {

bool TIdScheduler::WaitForNoYarns(uint32_t timeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  if (IsMainThread()) {
    // Keep the main-thread queue moving: a yarn may be inside Synchronize.
    while (!NoYarns()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      CheckSynchronize(int32_t(std::min<int64_t>(left.count(), 10)));
    }
    // The last EndRelease may still hold the mutex: wait until it lets go.
    std::lock_guard<std::mutex> g(FReleasedMutex);
    return true;
  }
  // The yarn list's lock is never taken under FReleasedMutex: a yarn is
  // released (and the mutex taken) while its list may be locked.
  std::unique_lock<std::mutex> l(FReleasedMutex);
  for (;;) {
    const uint64_t seen = FReleases;
    l.unlock();
    const bool none = NoYarns();
    l.lock();
    if (none) return true;
    if (FReleases != seen) continue;
    if (FReleased.wait_until(l, deadline) == std::cv_status::timeout && FReleases == seen) {
      l.unlock();
      const bool noneAtLast = NoYarns();
      l.lock();
      return noneAtLast;
    }
  }
}

TIdScheduler::TIdScheduler(TComponent* AOwner)
    : TIdBaseComponent(AOwner), FActiveYarns(std::make_unique<TIdYarnList>()) {}

TIdScheduler::~TIdScheduler() = default;

void TIdScheduler::ReleaseYarn(TIdYarn* AYarn) {
  FActiveYarns->Remove(AYarn);
  std::lock_guard<std::mutex> g(FReleasedMutex);
  ++FReleases;
  FReleased.notify_all();
}

void TIdScheduler::EndRelease() {
  std::lock_guard<std::mutex> g(FReleasedMutex);
  FReleasing.fetch_sub(1, std::memory_order_acq_rel);
  ++FReleases;
  FReleased.notify_all();
}

void TIdScheduler::TerminateAllYarns() {
  Assert(FActiveYarns != nullptr);
  for (;;) {
    {
      TIdYarnList::TLocked locked(*FActiveYarns);
      std::vector<TIdYarn*>& list = locked.Items();
      // From the last to the first; TerminateYarn may remove entries.
      for (size_t i = list.size(); i-- > 0;) {
        if (i >= list.size()) continue;
        TerminateYarn(list[i]);
      }
    }
    // The original sleeps 500 ms between rounds; waking as soon as the list
    // empties keeps a server's deactivation short.
    if (WaitForNoYarns(500)) return;
  }
}

}  // namespace nyx
