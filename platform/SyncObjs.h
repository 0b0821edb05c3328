// Runtime base: re-entrant critical sections and events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Objects.h"

namespace nyx {

// Re-entrant: the thread that holds it may enter again. Meets the standard
// Lockable requirements, so std::lock_guard and std::unique_lock work on it.
class TCriticalSection : public TObject {
  NYX_CLASSNAME(TCriticalSection)
 public:
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  void Acquire() { FMutex.lock(); }
  void Release() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }
  bool try_lock() { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

enum TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };

constexpr uint32_t INFINITE = 0xFFFFFFFF;

// A manual- or auto-reset event.
class TEvent : public TObject {
  NYX_CLASSNAME(TEvent)
 public:
  explicit TEvent(bool manualReset = true, bool initialState = false)
      : FManualReset(manualReset), FSignaled(initialState) {}

  void SetEvent();
  void ResetEvent();
  // Waits up to timeout milliseconds (INFINITE: no limit).
  TWaitResult WaitFor(uint32_t timeout = INFINITE);

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FManualReset;
  bool FSignaled;
};

}  // namespace nyx
