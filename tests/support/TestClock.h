// A settable clock behind CurrentTicks and the wall time (platform/Clock.h)
// for the lifetime of the object; one at a time. Time-outs, token lifetimes
// and timers then move only when the test advances it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/Clock.h"
#include "platform/ClockWatch.h"
#include "support/Eventually.h"

namespace nyx::testing {

class TnyxTestClock {
 public:
  // aUnixMsNow: the wall time it starts at; 0 keeps the real one.
  explicit TnyxTestClock(uint64_t aStart = 1000000, int64_t aUnixMsNow = 0)
      : FStart(Reset(aStart)), FGuard(&Read, aUnixMsNow) {}
  uint64_t Now() const { return Value().load(); }
  // Milliseconds since the clock was made.
  uint64_t Elapsed() const { return Now() - FStart; }
  // Moving it wakes the event engine's timers it made due.
  void Advance(uint64_t aMs) {
    Value().fetch_add(aMs);
    ClockMoved();
  }
  void AdvanceSeconds(uint64_t aSeconds) { Advance(aSeconds * 1000); }
  // aMs after the start; it may go back, to show what a check made earlier
  // would have decided.
  void SetElapsed(uint64_t aMs) {
    Value().store(FStart + aMs);
    ClockMoved();
  }

 private:
  static std::atomic<uint64_t>& Value() {
    static std::atomic<uint64_t> value{0};
    return value;
  }
  static uint64_t Reset(uint64_t aStart) {
    Value().store(aStart);
    return aStart;
  }
  static uint64_t Read() { return Value().load(); }

  uint64_t FStart;
  TnyxScopedTicksSource FGuard;
};

// Moves the clock aStepMs at a time, one step per poll of Eventually, until
// aPred holds: for a timer whose next pass reads its start only after its
// handler (which the test saw) returned, so a single move made before that
// read would be lost. The clock runs ahead of a timer by as long as that
// timer lags on a loaded machine: use it only where running ahead decides
// nothing (a watchdog's tries, heartbeats the application handles).
inline bool AdvanceUntil(TnyxTestClock& aClock, uint64_t aStepMs, const std::function<bool()>& aPred,
                         bool aDrain = true) {
  return Eventually(
      [&] {
        if (aPred()) return true;
        aClock.Advance(aStepMs);
        return false;
      },
      kFailAfterMs, aDrain);
}

// Moves the clock aStepMs at a time from a thread of its own while it lives:
// for a wait on the test's thread that only the clock ends (a handshake's
// head time). It runs ahead as AdvanceUntil does: use it only where a time-out
// past its time decides nothing.
class TnyxClockMover {
 public:
  TnyxClockMover(TnyxTestClock& aClock, uint64_t aStepMs)
      : FThread([this, &aClock, aStepMs] { AdvanceUntil(aClock, aStepMs, [this] { return FStop.load(); }, false); }) {}
  ~TnyxClockMover() {
    FStop = true;
    FThread.join();
  }
  TnyxClockMover(const TnyxClockMover&) = delete;
  TnyxClockMover& operator=(const TnyxClockMover&) = delete;

 private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace nyx::testing
