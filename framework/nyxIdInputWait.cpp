#include "framework/nyxIdInputWait.h"

#include <algorithm>
#include <cstdint>

#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdStack.h"
#include "platform/Clock.h"

namespace nyx {

TIdInputWait WaitForInputUntil(TIdIOHandler& AIO, size_t ACount, uint64_t ADeadline) {
  for (;;) {
    const size_t buffered = size_t(AIO.InputBuffer()->Size());
    if (buffered >= ACount) return iwReady;
    // The handler reads no more past its limit: polling again would spin.
    if (buffered >= size_t(std::max(AIO.InputBufferLimit, 0))) return iwFull;
    int32_t slice = IdTimeoutInfinite;
    if (ADeadline != cIdNoInputDeadline) {
      const uint64_t now = CurrentTicks();
      if (now >= ADeadline) return iwTimedOut;
      // An idle kept connection waits long: on the system's clock it wakes
      // at its deadline only.
      const uint64_t most = SystemTicksInForce() ? uint64_t(INT32_MAX) : cIdInputWaitSliceMs;
      slice = int32_t(std::min(ADeadline - now, most));
    }
    if (!AIO.CheckForDataOnSource(slice) && (AIO.ClosedGracefully() || !AIO.Opened())) return iwClosed;
  }
}

}  // namespace nyx
