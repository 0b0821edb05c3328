#include "framework/nyxIdInterceptThrottler.h"

#include <algorithm>

#include "framework/nyxIdAntiFreezeBase.h"
#include "platform/Clock.h"

namespace nyx {

void TIdInterceptThrottler::SetBitsPerSec(int32_t value) {
  FBitsPerSec = value;
  RecvBitsPerSec = value;
  SendBitsPerSec = value;
}

int64_t TIdInterceptThrottler::DelayMSec(size_t byteCount, int32_t bitsPerSec) {
  if (bitsPerSec <= 0) return 0;
  return int64_t(byteCount) * 8 * 1000 / bitsPerSec;
}

void TIdInterceptThrottler::Pause(size_t byteCount, int32_t bitsPerSec) {
  const int64_t delay = DelayMSec(byteCount, bitsPerSec);
  if (delay <= 0) return;
  // The pause is measured on the library clock, which tests move; the
  // sleeps, at most 100 ms each, only look at it.
  const uint64_t due = CurrentTicks() + uint64_t(delay);
  for (uint64_t now = CurrentTicks(); now < due; now = CurrentTicks())
    TIdAntiFreezeBase::Sleep(uint32_t(std::min<uint64_t>(due - now, 100)));
}

void TIdInterceptThrottler::Receive(TIdBytes& buffer) {
  TIdConnectionIntercept::Receive(buffer);
  Pause(buffer.size(), RecvBitsPerSec);
}

void TIdInterceptThrottler::Send(TIdBytes& buffer) {
  TIdConnectionIntercept::Send(buffer);
  Pause(buffer.size(), SendBitsPerSec);
}

}  // namespace nyx
