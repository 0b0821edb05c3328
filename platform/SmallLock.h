// TSmallLock: a mutex of four bytes for objects made per connection, where
// std::mutex's 40 bytes add up. Not re-entrant; a lock taken without
// contention costs one atomic exchange, a release one more, and a futex
// wake is paid only when another thread waited (the classic three-state
// futex mutex, over std::atomic's wait and notify). Meant for short
// sections: a waiter sleeps in the kernel, it does not spin.
//
// Lockable (lock, try_lock, unlock): use it with std::lock_guard.
#pragma once

#include <atomic>
#include <cstdint>

namespace nyx {

class TSmallLock {
 public:
  TSmallLock() = default;
  TSmallLock(const TSmallLock&) = delete;
  TSmallLock& operator=(const TSmallLock&) = delete;

  void lock() {
    uint32_t expected = kFree;
    if (!FState.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
      LockSlow();
  }
  bool try_lock() {
    uint32_t expected = kFree;
    return FState.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (FState.exchange(kFree, std::memory_order_release) == kWaited) FState.notify_one();
  }

 private:
  enum : uint32_t { kFree = 0, kTaken = 1, kWaited = 2 };
  void LockSlow();

  std::atomic<uint32_t> FState{kFree};
};

}  // namespace nyx
