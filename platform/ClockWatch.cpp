/*
 * Keeps one process-wide list of watcher pointers behind a mutex and calls them in order of
 * registration when the clock is moved. The list does not own them.
 */
#include "platform/ClockWatch.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace nyx {

namespace {

// Never freed: a watcher may go after static destruction began.
std::mutex& WatchLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<TnyxClockWatcher*>& Watchers() {
  static auto* watchers = new std::vector<TnyxClockWatcher*>;
  return *watchers;
}

}  // namespace

void WatchClock(TnyxClockWatcher* aWatcher) {
  std::lock_guard guard(WatchLock());
  Watchers().push_back(aWatcher);
}

void UnwatchClock(TnyxClockWatcher* aWatcher) {
  std::lock_guard guard(WatchLock());
  auto& watchers = Watchers();
  // Removes every occurrence, so one call undoes a double registration; an unknown pointer changes
  // nothing.
  watchers.erase(std::remove(watchers.begin(), watchers.end(), aWatcher), watchers.end());
}

void ClockMoved() {
  std::lock_guard guard(WatchLock());
  for (TnyxClockWatcher* watcher : Watchers()) watcher->ClockMoved();
}

}  // namespace nyx
