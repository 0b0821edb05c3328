/*
 * Carries bytes between a stream and a byte array from the stream's current position: arguments
 * are checked, the count is settled, then the stream does the transfer.
 */
#include "framework/nyxIdStreamVCL.h"

#include "framework/nyxIdGlobal.h"

namespace nyx {

int64_t TIdStreamHelperVCL::ReadBytes(TStream* stream, TIdBytes& bytes, int64_t count, int32_t offset) {
  Assert(stream != nullptr, "nyxIdStreamVCL: ReadBytes: no stream");
  Assert(offset >= 0, "nyxIdStreamVCL: ReadBytes: negative offset");
  if (count < 0) count = stream->Size() - stream->Position();
  if (count <= 0) return 0;
  // A TIdBytes is indexed with 32-bit integers.
  Assert(int64_t(offset) + count <= INT32_MAX, "nyxIdStreamVCL: ReadBytes: more than a byte array holds");
  // With 10 bytes held, offset 8 and count 5, the array grows to 13. It is sized before the read,
  // so after a short read callers must go by the returned count, not the array's size.
  if (int64_t(bytes.size()) < offset + count) bytes.resize(size_t(offset + count));
  return stream->Read(bytes.data() + offset, count);
}

int64_t TIdStreamHelperVCL::Write(TStream* stream, const TIdBytes& bytes, int32_t count, int32_t offset) {
  Assert(stream != nullptr, "nyxIdStreamVCL: Write: no stream");
  int32_t n = ClampedBytesLength(bytes, count, offset);
  if (n <= 0) return 0;
  return stream->Write(bytes.data() + offset, n);
}

int64_t TIdStreamHelperVCL::Seek(TStream* stream, int64_t offset, TSeekOrigin origin) {
  Assert(stream != nullptr, "nyxIdStreamVCL: Seek: no stream");
  return stream->Seek(offset, origin);
}

}  // namespace nyx
