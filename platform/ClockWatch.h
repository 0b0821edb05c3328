// Watchers of a moved clock: a test that moves a replaced ticks source
// (platform/Clock.h) calls ClockMoved, and what keeps deadlines on
// CurrentTicks behind a timer of the system's (the event engine's timed
// posts) looks at them again, so a moved clock ends a wait without the
// system's timer running out first. With the system's source nothing calls
// ClockMoved: production timers are untouched.
//
// Threads: any. A watcher is called on the mover's thread under this
// module's lock, so it must not watch, unwatch or move the clock itself;
// once UnwatchClock returns it is not called again.
#pragma once

namespace nyx {

class TnyxClockWatcher {
 public:
  virtual void ClockMoved() = 0;

 protected:
  ~TnyxClockWatcher() = default;
};

void WatchClock(TnyxClockWatcher* aWatcher);
void UnwatchClock(TnyxClockWatcher* aWatcher);
// Tells every watcher that CurrentTicks moved.
void ClockMoved();

}  // namespace nyx
