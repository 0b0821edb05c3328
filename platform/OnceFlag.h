// TOnceFlag: runs a function once per flag, as std::call_once, for objects
// made per connection. glibc's std::call_once ends every first call with a
// futex wake, waiter or not; here the first call costs two atomic
// operations, later calls one load, and a wake is paid only when another
// thread waited for the first one to finish.
//
// A function that throws leaves the flag unset (the next call runs it again)
// and the exception goes to its caller, as with std::call_once.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace nyx {

class TOnceFlag {
 public:
  TOnceFlag() = default;
  TOnceFlag(const TOnceFlag&) = delete;
  TOnceFlag& operator=(const TOnceFlag&) = delete;

  template <class F>
  void Call(F&& fn) {
    if (FState.load(std::memory_order_acquire) == kDone) return;
    CallSlow(std::forward<F>(fn));
  }

  bool Done() const { return FState.load(std::memory_order_acquire) == kDone; }

 private:
  enum : uint32_t { kIdle = 0, kRunning = 1, kRunningWaited = 2, kDone = 3 };

  template <class F>
  void CallSlow(F&& fn) {
    while (!Enter()) {
      if (FState.load(std::memory_order_acquire) == kDone) return;
    }
    try {
      fn();
    } catch (...) {
      Leave(kIdle);
      throw;
    }
    Leave(kDone);
  }

  // True when this thread is to run the function; false once another run
  // ended (done, or failed: then the caller tries again).
  bool Enter();
  void Leave(uint32_t aState);

  std::atomic<uint32_t> FState{kIdle};
};

template <class F>
void CallOnce(TOnceFlag& aFlag, F&& fn) {
  aFlag.Call(std::forward<F>(fn));
}

}  // namespace nyx
