// Writes of one message to many connections, spread over a few threads.
//
// A broadcast to N peers is N sends; on one thread they take N system calls
// in a row. TnyxWSFanOut runs them on the calling thread and on a small
// process-wide set of helper threads at once, and returns when every one
// is done, so a broadcast still ends before the next one starts and each
// connection gets its messages in order. Small runs (and runs started on a
// helper thread) stay on the calling thread.
//
// On a thread with a batch of deferred writes (an engine thread: see
// TIdOutboundBatch) the writes run on the calling thread and queue their
// bytes for the batch's flush, which sends each socket's share of many
// broadcasts at once; a socket's own queue bound still holds.
//
// The helper threads are made on first use, one fewer than the processors
// the process may run on (at least 1, at most 7), and live as long as the
// process; they only wait while
// there is nothing to do. A write that blocks (a peer that stopped reading,
// bounded by its send time-out) holds up only the thread running it and the
// end of that one run.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace nyx {

class TnyxWSFanOut {
 public:
  // Calls aWrite(i) once for every i in [0, aCount) and returns when all
  // calls have returned. aWrite must not raise and may run on any of the
  // threads, several at a time.
  static void Run(size_t aCount, const std::function<void(size_t)>& aWrite);
  // Below this many writes everything runs on the calling thread.
  static constexpr size_t MinParallel = 24;
  // Off: every run stays on the calling thread (for measuring what the
  // helpers bring; benchmarks set it before serving).
  static inline std::atomic<bool> Enabled{true};
};

}  // namespace nyx
