// A blocking thread's wait for more input on a connection, until a deadline
// on CurrentTicks() (platform/Clock.h).
//
// On the system's clock the socket is waited on until the deadline in one
// go. On a clock a test replaced it is polled in slices of at most
// cIdInputWaitSliceMs and the clock read between them, so a moved clock ends
// the wait without the socket waking. A wait without deadline blocks in one
// read. Runs on the thread that reads the handler; takes no lock of its own;
// raises what the handler's read raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace nyx {

class TIdIOHandler;

inline constexpr uint64_t cIdNoInputDeadline = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t cIdInputWaitSliceMs = 50;

enum TIdInputWait : uint8_t {
  iwReady,     // the input buffer holds the count asked for
  iwTimedOut,  // the deadline passed first
  iwClosed,    // the peer ended or the handler closed first
  iwFull,      // the buffer holds InputBufferLimit: nothing more is read
               // until the caller takes some
};

// Waits until AIO's input buffer holds ACount bytes or ADeadline (ticks;
// cIdNoInputDeadline: none) passes. Bytes already buffered count at once.
TIdInputWait WaitForInputUntil(TIdIOHandler& AIO, size_t ACount, uint64_t ADeadline);

}  // namespace nyx
