// The bridge between the runtime's streams and TIdBytes: class-level
// operations only, no state. A missing stream raises EAssertionFailed; the
// stream's own errors pass through. Not thread-safe beyond the stream's own
// guarantees.
#pragma once

#include <cstdint>

#include "platform/Streams.h"

namespace nyx {

class TIdStreamHelperVCL {
 public:
  // Reads count bytes (count < 0: size - position) into bytes at offset,
  // growing the array to offset + count when it is shorter (it never
  // shrinks). Returns the number read; 0 for a count of 0.
  static int64_t ReadBytes(TStream* stream, TIdBytes& bytes, int64_t count = -1, int32_t offset = 0);
  // Writes ClampedBytesLength(bytes, count, offset) bytes from offset;
  // returns the number written (0 when there is nothing).
  static int64_t Write(TStream* stream, const TIdBytes& bytes, int32_t count = -1, int32_t offset = 0);
  static int64_t Seek(TStream* stream, int64_t offset, TSeekOrigin origin);
};

}  // namespace nyx
