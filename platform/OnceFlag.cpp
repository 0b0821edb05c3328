/*
 * Moves a flag from idle through running to done, or back to idle on failure, with a separate
 * state recording that someone waits.
 */
#include "platform/OnceFlag.h"

namespace nyx {

bool TOnceFlag::Enter() {
  uint32_t state = FState.load(std::memory_order_acquire);
  for (;;) {
    if (state == kDone) return false;
    if (state == kIdle) {
      if (FState.compare_exchange_weak(state, kRunning, std::memory_order_acquire)) return true;
      continue;
    }
    // Another thread runs it: say so, then sleep until it leaves.
    if (state == kRunning && !FState.compare_exchange_weak(state, kRunningWaited, std::memory_order_relaxed))
      continue;
    // Returns at once if the state has already changed, so a Leave() just before this is not
    // missed.
    FState.wait(kRunningWaited, std::memory_order_acquire);
    return false;
  }
}

void TOnceFlag::Leave(uint32_t aState) {
  if (FState.exchange(aState, std::memory_order_release) == kRunningWaited) FState.notify_all();
}

}  // namespace nyx
