/*
 * Implements a waitable event on a mutex, a condition variable and a flag that remembers a signal
 * set before anyone waits.
 */
#include "platform/SyncObjs.h"

#include <chrono>

namespace nyx {

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FSignaled = true;
  }
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> g(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeout) {
  std::unique_lock<std::mutex> lk(FMutex);
  auto ready = [this] { return FSignaled; };
  if (timeout == INFINITE) {
    FCond.wait(lk, ready);
  } else if (!FCond.wait_for(lk, std::chrono::milliseconds(timeout), ready)) {
    return wrTimeout;
  }
  // Auto-reset: the waiter uses up the signal under the lock, so one SetEvent releases one waiter.
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

}  // namespace nyx
