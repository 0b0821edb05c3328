#include "framework/nyxIdInterceptThrottler.h"

#include <algorithm>
#include <climits>

#include "framework/nyxIdAntiFreezeBase.h"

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
  for (int64_t left = DelayMSec(byteCount, bitsPerSec); left > 0;) {
    int64_t piece = std::min<int64_t>(left, INT32_MAX);
    TIdAntiFreezeBase::Sleep(uint32_t(piece));
    left -= piece;
  }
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
