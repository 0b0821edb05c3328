// Waiting in tests for something another thread does, with a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/Threads.h"
#include "support/Latch.h"

namespace nyx::testing {

// Polls aPred until it holds or aMs pass. With aDrain (main thread only) it
// runs, meanwhile, the calls other threads queued for the main thread, so
// events delivered through that queue arrive; without, it sleeps. The bound
// only fails a test; a handler on a library thread signals a TLatch instead.
inline bool Eventually(const std::function<bool()>& aPred, int aMs = kFailAfterMs, bool aDrain = true) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (std::chrono::steady_clock::now() < end) {
    if (aPred()) return true;
    if (aDrain) {
      CheckSynchronize(5);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return aPred();
}

// Waits until the thread whose id aTid holds (0 while not known) sleeps in
// the kernel, its wait begun, or until aOrElse holds (it got through at
// once, say); it does not drain. False when neither came about.
inline bool EventuallyBlocked(const std::atomic<pid_t>& aTid, const std::function<bool()>& aOrElse = {}) {
  return Eventually([&] { return (aOrElse && aOrElse()) || (aTid.load() && ThreadIsBlocked(aTid.load())); },
                    kFailAfterMs, false);
}

// EventuallyBlocked, but only a wait outside a lock counts
// (ThreadWaitsOutsideALock): for a wait whose deadline is read as it begins.
inline bool EventuallyWaiting(const std::atomic<pid_t>& aTid, const std::function<bool()>& aOrElse = {}) {
  return Eventually(
      [&] { return (aOrElse && aOrElse()) || (aTid.load() && ThreadWaitsOutsideALock(aTid.load())); },
      kFailAfterMs, false);
}

}  // namespace nyx::testing
