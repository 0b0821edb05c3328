/*
 * Serves monotonic ticks and wall time from one replaceable function pointer. With the system's
 * source the wall time is read from the real-time clock; with any other it is the source's ticks
 * plus a stored offset. ReplaceClock hands back the previous pair, which RestoreClock puts in
 * place again.
 */
#include "platform/Clock.h"

#include <time.h>

#include <atomic>

namespace nyx {

namespace {

uint64_t SystemTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int64_t RealUnixMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Atomic: reading the clock takes no lock.
std::atomic<TnyxTicksFunc> GSource{&SystemTicks};
std::atomic<int64_t> GWallOffsetMs{0};

}  // namespace

uint64_t CurrentTicks() { return GSource.load(std::memory_order_acquire)(); }

int64_t CurrentUnixMs() {
  const TnyxTicksFunc source = GSource.load(std::memory_order_acquire);
  // The system's wall clock as it is, adjustments included.
  if (source == &SystemTicks) return RealUnixMs();
  return int64_t(source()) + GWallOffsetMs.load(std::memory_order_acquire);
}

int64_t CurrentUnixTime() {
  const int64_t ms = CurrentUnixMs();
  // Rounds down for times before 1970 too, where plain division would round towards zero: -1 ms
  // gives -1, -1001 ms gives -2.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

TDateTime CurrentDateTime() {
  if (GSource.load(std::memory_order_acquire) == &SystemTicks) return Now();
  return UTCToLocal(IncMilliSecond(UnixToDateTime(0), CurrentUnixMs()));
}

TnyxClockState ReplaceClock(TnyxTicksFunc aSource, int64_t aUnixMsNow) {
  if (!aSource) aSource = &SystemTicks;
  // Read while the old source is still in force, so the wall time carries on: at 5000 ms, with the
  // new source at 200, the offset becomes 4800.
  const int64_t wall = aUnixMsNow != 0 ? aUnixMsNow : CurrentUnixMs();
  const int64_t previousOffset = GWallOffsetMs.exchange(wall - int64_t(aSource()), std::memory_order_acq_rel);
  return {GSource.exchange(aSource, std::memory_order_acq_rel), previousOffset};
}

void RestoreClock(const TnyxClockState& aState) {
  GWallOffsetMs.store(aState.WallOffsetMs, std::memory_order_release);
  GSource.store(aState.Ticks ? aState.Ticks : &SystemTicks, std::memory_order_release);
}

TnyxTicksFunc SetTicksSource(TnyxTicksFunc aSource) { return ReplaceClock(aSource).Ticks; }

bool SystemTicksInForce() { return GSource.load(std::memory_order_acquire) == &SystemTicks; }

}  // namespace nyx
