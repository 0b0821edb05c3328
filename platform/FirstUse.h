// MadeOnFirstUse: an object that lives behind an atomic slot and is made by
// its first use, from any thread. Racing first calls each make one; the
// first stored wins and the others are dropped, so aMake must have no effect
// beyond the object it returns. The slot's owner deletes what it holds.
#pragma once

#include <atomic>
#include <memory>

namespace nyx {

// aMake() returns std::unique_ptr<T>.
template <class T, class Make>
T& MadeOnFirstUse(std::atomic<T*>& aSlot, Make&& aMake) {
  T* present = aSlot.load(std::memory_order_acquire);
  if (present) return *present;
  std::unique_ptr<T> made = aMake();
  if (aSlot.compare_exchange_strong(present, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *made.release();
  return *present;
}

template <class T>
T& MadeOnFirstUse(std::atomic<T*>& aSlot) {
  return MadeOnFirstUse(aSlot, [] { return std::make_unique<T>(); });
}

}  // namespace nyx
