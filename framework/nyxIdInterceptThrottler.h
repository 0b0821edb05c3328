// TIdInterceptThrottler: an intercept that sleeps after each block so that a
// bit rate is not exceeded: bytes * 8 * 1000 / bits-per-second milliseconds.
// RecvBitsPerSec and SendBitsPerSec limit each direction (0 or less: no
// limit); BitsPerSec sets both. Sleeps on the connection's thread until the
// library clock (CurrentTicks) has moved by the pause.
#pragma once

#include "framework/nyxIdIntercept.h"

namespace nyx {

class TIdInterceptThrottler : public TIdConnectionIntercept {
  NYX_CLASSNAME(TIdInterceptThrottler)
 public:
  using TIdConnectionIntercept::TIdConnectionIntercept;

  void Receive(TIdBytes& buffer) override;
  void Send(TIdBytes& buffer) override;

  int32_t BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int32_t value);
  int32_t RecvBitsPerSec = 0;
  int32_t SendBitsPerSec = 0;

  // The pause after a block of byteCount bytes at bitsPerSec (0: none).
  static int64_t DelayMSec(size_t byteCount, int32_t bitsPerSec);

 private:
  static void Pause(size_t byteCount, int32_t bitsPerSec);
  int32_t FBitsPerSec = 0;
};

}  // namespace nyx
