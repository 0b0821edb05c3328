#include "platform/SmallLock.h"

namespace nyx {

void TSmallLock::LockSlow() {
  // Marked as waited before sleeping, so the holder's unlock wakes a
  // sleeper; a thread that takes it this way keeps the mark (a wake may be
  // spent for nothing, never lost).
  while (FState.exchange(kWaited, std::memory_order_acquire) != kFree) FState.wait(kWaited, std::memory_order_relaxed);
}

}  // namespace nyx
