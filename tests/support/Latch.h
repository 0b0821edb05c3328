// Waiting in tests for what a handler on a library thread does: the handler
// signals, the test wakes at once. The bound is generous and serves only to
// fail a test that would otherwise hang; no result depends on it.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

namespace nyx::testing {

// Long enough that no load reaches it, short enough to end below CTest's
// time-out with a message.
constexpr int kFailAfterMs = 60000;

// Counts events down to zero; Wait returns true once they all happened.
class TLatch {
 public:
  explicit TLatch(int aCount = 1) : FCount(aCount) {}
  void CountDown(int aBy = 1) {
    std::lock_guard lock(FMutex);
    FCount = FCount > aBy ? FCount - aBy : 0;
    if (FCount == 0) FChanged.notify_all();
  }
  bool Wait(int aFailAfterMs = kFailAfterMs) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, std::chrono::milliseconds(aFailAfterMs), [&] { return FCount == 0; });
  }
  int Count() const {
    std::lock_guard lock(FMutex);
    return FCount;
  }

 private:
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  int FCount;
};

// A condition over state that handlers change: they call Notify after each
// change; WaitUntil returns true once the predicate holds (checked under the
// signal's lock, so a change made before its Notify is never missed).
class TSignal {
 public:
  void Notify() {
    std::lock_guard lock(FMutex);
    FChanged.notify_all();
  }
  bool WaitUntil(const std::function<bool()>& aPred, int aFailAfterMs = kFailAfterMs) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, std::chrono::milliseconds(aFailAfterMs), aPred);
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
};

// The calling thread's id, for ThreadIsBlocked.
inline pid_t CurrentThreadId() { return ::gettid(); }

// Whether the thread (of this process) sleeps in the kernel: a thread that
// waits for another to end, for a lock or a condition. The event "it waits
// now", where a pause would only make it likely.
inline bool ThreadIsBlocked(pid_t aTid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(aTid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // pid (comm) state ...: comm may hold spaces and parentheses.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'S' || line[close + 2] == 'D');
}

// ThreadIsBlocked in a call that is not a lock's or a condition's (futex):
// the thread waits for input or time, not held up on its way to that wait
// (where it has yet to read the clock for its deadline, say).
inline bool ThreadWaitsOutsideALock(pid_t aTid) {
  if (!ThreadIsBlocked(aTid)) return false;
  std::ifstream call("/proc/self/task/" + std::to_string(aTid) + "/syscall");
  long number = -1;
  return (call >> number) && number >= 0 && number != SYS_futex;
}

}  // namespace nyx::testing
