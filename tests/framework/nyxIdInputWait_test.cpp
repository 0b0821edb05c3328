// The wait for input against a deadline on the library clock, over a memory
// handler whose waits move the test clock: what it returns, and where the
// clock stands when it does (a deadline kept to the millisecond, slices and
// all).
#include "framework/nyxIdInputWait.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/nyxIdIOHandlerMemory.h"

namespace nyx {
namespace {

using memio::TIdIOHandlerMemory;
using memio::TnyxMemoryTCP;
using testing::TnyxTestClock;

TEST(InputWait, EndsWhenTheInputIsWholeTheDeadlinePassesOrThePeerLeaves) {
  struct TCase {
    const char* Name;
    std::function<void(TIdIOHandlerMemory&)> Script;
    uint64_t Deadline;  // ms after the start; 0: none
    TIdInputWait Result;
    uint64_t Elapsed;  // where the clock stands then
  } cases[] = {
      {"already buffered",
       [](TIdIOHandlerMemory& io) {
         io.QueueInput("abc");
         io.CheckForDataOnSource(0);
       },
       100, iwReady, 0},
      {"in two parts within the time",
       [](TIdIOHandlerMemory& io) {
         io.QueueInput("ab", 30);
         io.QueueInput("c", 40);
       },
       100, iwReady, 70},
      {"too late", [](TIdIOHandlerMemory& io) { io.QueueInput("abc", 130); }, 120, iwTimedOut, 120},
      {"a part, then nothing", [](TIdIOHandlerMemory& io) { io.QueueInput("ab", 10); }, 120, iwTimedOut, 120},
      {"the peer leaves",
       [](TIdIOHandlerMemory& io) {
         io.QueueInput("a", 10);
         io.QueuePeerClose(10);
       },
       100, iwClosed, 20},
      {"no deadline", [](TIdIOHandlerMemory& io) { io.QueueInput("abc", 600000); }, 0, iwReady, 600000},
      // Past its limit the handler reads no more: the wait does not spin.
      {"the buffer at its limit",
       [](TIdIOHandlerMemory& io) {
         io.InputBufferLimit = 2;
         io.QueueInput("ab");
         io.CheckForDataOnSource(0);
         io.QueueInput("c");
       },
       100, iwFull, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TnyxTestClock clock;
    TnyxMemoryTCP mem(&clock);
    c.Script(*mem.IO());
    const uint64_t start = clock.Now();
    const uint64_t deadline = c.Deadline ? start + c.Deadline : cIdNoInputDeadline;
    EXPECT_EQ(WaitForInputUntil(*mem.IO(), 3, deadline), c.Result);
    EXPECT_EQ(clock.Elapsed(), c.Elapsed);
  }
}

}  // namespace
}  // namespace nyx
