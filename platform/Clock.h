// The library's clock: monotonic milliseconds for time-outs and the wall
// time for lifetimes (tokens, heartbeats), both read through one source that
// tests replace, so that a time-out is decided by moving the clock rather
// than by waiting.
//
// With the system's source, CurrentTicks is CLOCK_MONOTONIC and the wall
// time is CLOCK_REALTIME. With a replaced source the wall time is the
// source's ticks plus the offset fixed when it was put in place: it starts at
// the real time (or at a time the test names) and moves only as the source
// does.
//
// Reading takes no lock (atomics). Only tests replace the source; a reader
// that runs while it is being replaced may see the new ticks with the old
// offset once.
#pragma once

#include <cstdint>

#include "platform/DateTime.h"

namespace nyx {

// Milliseconds since an arbitrary start; never wraps.
uint64_t CurrentTicks();
// Milliseconds since 1970-01-01 UTC.
int64_t CurrentUnixMs();
// Whole seconds since 1970-01-01 UTC (JWT claims).
int64_t CurrentUnixTime();
// Local time, as Now().
TDateTime CurrentDateTime();

using TnyxTicksFunc = uint64_t (*)();

// The source and the wall offset in force, to put back later.
struct TnyxClockState {
  TnyxTicksFunc Ticks;
  int64_t WallOffsetMs;
};
// Puts aSource in place (nullptr: the system's clock). The wall time then
// reads aUnixMsNow (0: the real time) and moves with aSource. Returns what
// was in force.
TnyxClockState ReplaceClock(TnyxTicksFunc aSource, int64_t aUnixMsNow = 0);
void RestoreClock(const TnyxClockState& aState);
// ReplaceClock keeping the real wall time; returns the previous source.
TnyxTicksFunc SetTicksSource(TnyxTicksFunc aSource);
// Whether CurrentTicks is the system's clock (no test replaced it): a wait
// may then sleep to its deadline in one go, the clock moving with it.
bool SystemTicksInForce();

// Replaces the source for the lifetime of the object (tests).
class TnyxScopedTicksSource {
 public:
  explicit TnyxScopedTicksSource(TnyxTicksFunc aSource, int64_t aUnixMsNow = 0)
      : FPrevious(ReplaceClock(aSource, aUnixMsNow)) {}
  ~TnyxScopedTicksSource() { RestoreClock(FPrevious); }
  TnyxScopedTicksSource(const TnyxScopedTicksSource&) = delete;
  TnyxScopedTicksSource& operator=(const TnyxScopedTicksSource&) = delete;

 private:
  TnyxClockState FPrevious;
};

}  // namespace nyx
