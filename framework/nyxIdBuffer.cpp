#include "framework/nyxIdBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/Format.h"

namespace nyx {

namespace {

template <class T>
void StoreBE(T value, uint8_t* p) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(value >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
T LoadBE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = T((v << 8) | p[i]);
  return v;
}

template <class T>
T LoadHost(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// A cleared or shrunk buffer keeps up to this much storage, so a connection
// that drains its input buffer does not reallocate for the next receive, but
// one that once held a burst gives the memory back.
constexpr size_t kRetainedStorage = 64 * 1024;

// Bytes left in a receive block that ReleaseStorage moves to a block of
// their own size, so the large one can serve the next connection; more
// than this (a body arriving in pieces) stays where it is rather than be
// copied at the end of every run.
constexpr size_t kMovedRemainder = 4 * 1024;

// The thread's spare block: the storage the last ReleaseStorage on this
// thread gave up. Connections that take turns on an engine thread receive
// into it one after the other, so a run allocates nothing and the block
// stays in the cache. One per thread, at most kRetainedStorage.
thread_local TIdByteStorage tSpare;

void GiveToSpare(TIdByteStorage& storage) {
  if (storage.capacity() > kRetainedStorage || storage.capacity() <= tSpare.capacity()) {
    TIdByteStorage().swap(storage);
    return;
  }
  storage.clear();
  tSpare.swap(storage);
  TIdByteStorage().swap(storage);  // the smaller spare it replaced
}

}  // namespace

TIdBuffer::TIdBuffer() = default;

TIdBuffer::TIdBuffer(int32_t growthFactor) : FGrowthFactor(growthFactor) {}

TIdBuffer::TIdBuffer(TIdBufferBytesRemoved onBytesRemoved) : OnBytesRemoved(std::move(onBytesRemoved)) {}

TIdBuffer::TIdBuffer(const TIdBytes& bytes, int32_t length) {
  if (length < 0) {
    FBytes.assign(bytes.data(), bytes.data() + bytes.size());
    FSize = int32_t(bytes.size());
  } else {
    Assert(size_t(length) <= bytes.size(), "TIdBuffer: length beyond the array");
    FBytes.assign(bytes.data(), bytes.data() + length);
    FSize = length;
  }
}

TIdBuffer::TIdBuffer(TIdBytes&& bytes) : FBytes(bytes.data(), bytes.data() + bytes.size()) { FSize = int32_t(FBytes.size()); }

// ---- bookkeeping ---------------------------------------------------------------

void TIdBuffer::Clear() {
  if (FBytes.capacity() > kRetainedStorage)
    TStorage().swap(FBytes);
  else
    FBytes.clear();  // keeps the allocation, so a drained input buffer does not reallocate
  FHeadIndex = 0;
  FSize = 0;
}

void TIdBuffer::ReleaseStorage() {
  if (FSize == 0) {
    GiveToSpare(FBytes);
    FHeadIndex = 0;
    return;
  }
  // A few bytes in a large block (half a header, say) move to a block of
  // their own; the large one goes to the spare.
  if (size_t(FSize) > kMovedRemainder || FBytes.capacity() < 2 * size_t(FSize) + size_t(kMovedRemainder)) return;
  TStorage kept(FBytes.data() + FHeadIndex, FBytes.data() + FHeadIndex + FSize);
  GiveToSpare(FBytes);
  FBytes.swap(kept);
  FHeadIndex = 0;
}

void TIdBuffer::FreeStorage() {
  if (FSize != 0) return;
  TStorage().swap(FBytes);
  FHeadIndex = 0;
}

void TIdBuffer::Remove(int32_t byteCount) {
  if (byteCount < 0) return;
  if (byteCount >= FSize) {
    Clear();
  } else {
    FHeadIndex += byteCount;
    FSize -= byteCount;
    // Only once the dead bytes in front outnumber the live ones, so each
    // byte is moved at most once per byte removed before it.
    if (FHeadIndex > FGrowthFactor && FHeadIndex >= FSize) CompactHead(true);
  }
  if (OnBytesRemoved) OnBytesRemoved(this, byteCount);
}

void TIdBuffer::CompactHead(bool canShrink) {
  if (FHeadIndex > 0) {
    if (FSize > 0) std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, size_t(FSize));
    FHeadIndex = 0;
  }
  if (canShrink && int64_t(FBytes.size()) - FSize > FGrowthFactor) {
    FBytes.resize(size_t(FSize) + size_t(std::max(FGrowthFactor, 0)));
    if (FBytes.capacity() > kRetainedStorage && FBytes.capacity() > 2 * FBytes.size()) FBytes.shrink_to_fit();
  }
}

void TIdBuffer::EnsureTail(int32_t byteCount) {
  const size_t end = size_t(FHeadIndex) + size_t(FSize);
  if (FBytes.size() - end >= size_t(byteCount)) return;
  if (FHeadIndex > 0 && FHeadIndex >= FSize) {
    CompactHead(false);
    if (FBytes.size() - size_t(FSize) >= size_t(byteCount)) return;
  }
  // The vector's own capacity grows geometrically, so repeated growth by a
  // little reallocates only now and then.
  FBytes.resize(size_t(FHeadIndex) + size_t(FSize) + size_t(byteCount) + size_t(std::max(FGrowthFactor, 0)));
}

bool TIdBuffer::TakeSpare(int32_t byteCount) {
  const size_t need = size_t(FSize) + size_t(byteCount);
  // Room in the storage it has, after a move of the content at most.
  if (FBytes.capacity() >= size_t(FHeadIndex) + need || (FHeadIndex >= FSize && FBytes.capacity() >= need))
    return false;
  if (tSpare.capacity() < need) return false;
  TStorage next;
  next.swap(tSpare);
  next.resize(next.capacity());
  if (FSize > 0) std::memcpy(next.data(), FBytes.data() + FHeadIndex, size_t(FSize));
  // The old block, too small for a receive, is freed with next.
  FBytes.swap(next);
  FHeadIndex = 0;
  return true;
}

std::span<uint8_t> TIdBuffer::Prepare(int32_t minBytes) {
  Assert(minBytes >= 0, "TIdBuffer: negative count");
  CheckAdd(minBytes, -1);
  if (FSize == 0) FHeadIndex = 0;
  if (!TakeSpare(minBytes)) EnsureTail(minBytes);
  const size_t end = size_t(FHeadIndex) + size_t(FSize);
  return {FBytes.data() + end, FBytes.size() - end};
}

void TIdBuffer::Commit(int32_t byteCount) {
  Assert(byteCount >= 0 && size_t(FHeadIndex) + size_t(FSize) + size_t(byteCount) <= FBytes.size(),
         "TIdBuffer: commit beyond the prepared bytes");
  FSize += byteCount;
}

void TIdBuffer::SetCapacity(int32_t value) {
  if (value < FSize) EIdException::Toss("Capacity cannot be smaller than Size");
  CompactHead(true);
  FBytes.resize(size_t(value));
}

void TIdBuffer::CheckAdd(int32_t byteCount, int32_t index) const {
  if (int64_t(INT32_MAX) - byteCount < int64_t(FSize) + std::max(index, 0))
    EIdTooMuchDataInBuffer::Toss("Too much data in buffer.");
}

int32_t TIdBuffer::Available(int32_t index) const {
  Assert(index >= -1, "TIdBuffer: invalid index");
  if (index < 0) return FSize;
  // Bytes stored from a storage position up to the end of the content, not
  // the free storage after it.
  return std::max(FHeadIndex + FSize - index, 0);
}

void TIdBuffer::CheckByteCount(int32_t& byteCount, int32_t index) const {
  int32_t available = Available(index);
  if (byteCount == -1) byteCount = available;
  if (byteCount > available)
    EIdNotEnoughDataInBuffer::Toss(
        Format("Not enough data in buffer. (%d/%d)", {byteCount, available}));
}

// ---- appending and writing ---------------------------------------------------------

void TIdBuffer::Write(const TIdBytes& bytes, int32_t length, int32_t offset, int32_t destIndex) {
  int32_t n = ClampedBytesLength(bytes, length, offset);
  if (n < 1) return;
  Write(std::span<const uint8_t>(bytes.data() + offset, size_t(n)), destIndex);
}

void TIdBuffer::Write(std::span<const uint8_t> bytes, int32_t destIndex) {
  if (bytes.empty()) return;
  Assert(destIndex >= -1, "TIdBuffer: invalid index");
  Assert(bytes.size() <= size_t(INT32_MAX), "TIdBuffer: block too large");
  const int32_t n = int32_t(bytes.size());
  CheckAdd(n, destIndex);
  if (FSize == 0) {
    FHeadIndex = 0;
    if (destIndex < 0) {
      FBytes.assign(bytes.data(), bytes.data() + bytes.size());
      FSize = n;
    } else {
      FBytes.assign(size_t(destIndex) + size_t(n), 0);
      std::memcpy(FBytes.data() + destIndex, bytes.data(), size_t(n));
      FSize = destIndex + n;
    }
    return;
  }
  if (destIndex < 0) {
    EnsureTail(n);
    std::memcpy(FBytes.data() + FHeadIndex + FSize, bytes.data(), size_t(n));
    FSize += n;
    return;
  }
  std::memcpy(PrepareFixedWrite(n, destIndex), bytes.data(), size_t(n));
}

void TIdBuffer::Write(std::string_view text, const IIdTextEncodingPtr& encoding, int32_t destIndex) {
  if (text.empty()) return;
  TIdBytes bytes = FirstAssignedEncoding(encoding, FByteEncoding)->GetBytes(text);
  Write(std::span<const uint8_t>(bytes), destIndex);
}

void TIdBuffer::Write(TStream& stream, int64_t byteCount) {
  int64_t n;
  if (byteCount < 0) {
    n = stream.Size() - stream.Position();
  } else if (byteCount > 0) {
    n = std::min(byteCount, stream.Size() - stream.Position());
  } else {
    stream.SetPosition(0);
    n = stream.Size();
  }
  if (n < 1) return;
  if (n > INT32_MAX) EIdTooMuchDataInBuffer::Toss("Too much data in buffer.");
  CheckAdd(int32_t(n), -1);
  CompactHead(true);
  FBytes.resize(size_t(FSize) + size_t(n));
  try {
    stream.ReadBuffer(FBytes.data() + FSize, n);
  } catch (...) {
    FBytes.resize(size_t(FSize));
    throw;
  }
  FSize += int32_t(n);
}

uint8_t* TIdBuffer::PrepareFixedWrite(int32_t width, int32_t destIndex) {
  Assert(destIndex >= -1, "TIdBuffer: invalid index");
  CheckAdd(width, destIndex);
  if (destIndex < 0) {
    size_t at = size_t(FHeadIndex) + size_t(FSize);
    FBytes.resize(at + size_t(width));
    FSize += width;
    return FBytes.data() + at;
  }
  // An explicit position past the storage grows it rather than writing past
  // its end; the content then ends at the later of its old end and the
  // block, also when the block only overlaps the old end.
  size_t end = size_t(destIndex) + size_t(width);
  if (end > FBytes.size()) FBytes.resize(end, 0);
  FSize = std::max<int32_t>(FHeadIndex + FSize, int32_t(end)) - FHeadIndex;
  return FBytes.data() + destIndex;
}

void TIdBuffer::Write(uint8_t value, int32_t destIndex) { *PrepareFixedWrite(1, destIndex) = value; }
void TIdBuffer::Write(uint16_t value, int32_t destIndex) { StoreBE(value, PrepareFixedWrite(2, destIndex)); }
void TIdBuffer::Write(uint32_t value, int32_t destIndex) { StoreBE(value, PrepareFixedWrite(4, destIndex)); }
void TIdBuffer::Write(uint64_t value, int32_t destIndex) { StoreBE(value, PrepareFixedWrite(8, destIndex)); }

void TIdBuffer::Write(const TIdIPv6Address& value, int32_t destIndex) {
  uint8_t* p = PrepareFixedWrite(16, destIndex);
  for (size_t i = 0; i < value.size(); ++i) StoreBE(value[i], p + 2 * i);
}

// ---- extracting and reading --------------------------------------------------------

void TIdBuffer::ExtractToBytes(TIdBytes& bytes, int32_t byteCount, bool append, int32_t index) {
  if (byteCount == 0 || byteCount < -1) return;
  CheckByteCount(byteCount, index);
  if (byteCount <= 0) return;
  const uint8_t* src = FBytes.data() + (index < 0 ? FHeadIndex : index);
  if (append) {
    bytes.insert(bytes.end(), src, src + byteCount);
  } else {
    if (bytes.size() < size_t(byteCount)) bytes.resize(size_t(byteCount));
    std::memcpy(bytes.data(), src, size_t(byteCount));
  }
  if (index < 0) Remove(byteCount);
}

String TIdBuffer::ExtractToString(int32_t byteCount, const IIdTextEncodingPtr& encoding) {
  if (byteCount == -1) byteCount = FSize;
  if (byteCount < 1) return String();
  CheckByteCount(byteCount, -1);
  String text = FirstAssignedEncoding(encoding, FByteEncoding)->GetString(FBytes.data() + FHeadIndex, byteCount);
  Remove(byteCount);
  return text;
}

void TIdBuffer::ExtractToIdBuffer(TIdBuffer& buffer, int32_t byteCount, int32_t index) {
  TIdBytes bytes;
  ExtractToBytes(bytes, byteCount, true, index);
  buffer.Write(bytes);
}

void TIdBuffer::ExtractToStream(TStream* stream, int32_t byteCount, int32_t index) {
  if (index < 0) {
    CompactHead(true);
    CheckByteCount(byteCount, -1);
    if (byteCount <= 0) return;
    if (stream) stream->WriteBuffer(FBytes.data(), byteCount);
    Remove(byteCount);
  } else {
    CheckByteCount(byteCount, index);
    if (byteCount <= 0 || !stream) return;
    stream->WriteBuffer(FBytes.data() + index, byteCount);
  }
}

const uint8_t* TIdBuffer::FixedReadPointer(int32_t width, int32_t index) const {
  // The original leaves the presence of the bytes to the caller; reading past
  // the content would return stale or foreign memory.
  int32_t count = width;
  CheckByteCount(count, index);
  return FBytes.data() + (index < 0 ? FHeadIndex : index);
}

void TIdBuffer::RemoveFixed(int32_t width, int32_t index) {
  if (index < 0) Remove(width);
}

uint8_t TIdBuffer::ExtractToUInt8(int32_t index) {
  uint8_t v = *FixedReadPointer(1, index);
  RemoveFixed(1, index);
  return v;
}

template <class T>
T TIdBuffer::ExtractFixed(int32_t index, bool convert) {
  const uint8_t* p = FixedReadPointer(int32_t(sizeof(T)), index);
  T v = convert ? LoadBE<T>(p) : LoadHost<T>(p);
  RemoveFixed(int32_t(sizeof(T)), index);
  return v;
}

uint16_t TIdBuffer::ExtractToUInt16(int32_t index, bool convert) { return ExtractFixed<uint16_t>(index, convert); }
uint32_t TIdBuffer::ExtractToUInt32(int32_t index, bool convert) { return ExtractFixed<uint32_t>(index, convert); }
uint64_t TIdBuffer::ExtractToUInt64(int32_t index, bool convert) { return ExtractFixed<uint64_t>(index, convert); }

void TIdBuffer::ExtractToIPv6(int32_t index, TIdIPv6Address& address) {
  const uint8_t* p = FixedReadPointer(16, index);
  for (size_t i = 0; i < address.size(); ++i) address[i] = LoadBE<uint16_t>(p + 2 * i);
  RemoveFixed(16, index);
}

uint8_t TIdBuffer::PeekByte(int32_t index) const {
  if (FSize == 0) EIdException::Toss("No bytes in buffer.");
  if (index < 0 || index >= FSize) EIdException::Toss("Index out of bounds.");
  return FBytes[size_t(FHeadIndex + index)];
}

int32_t TIdBuffer::IndexOf(std::span<const uint8_t> bytes, int32_t startPos) const {
  if (FSize == 0) return -1;
  if (bytes.empty()) EIdException::Toss("Buffer terminator must be specified.");
  if (startPos < 0 || startPos >= FSize) EIdException::Toss("Buffer start position is invalid.");
  if (bytes.size() > size_t(FSize - startPos)) return -1;
  const uint8_t* base = FBytes.data() + FHeadIndex;
  const uint8_t* p = base + startPos;
  const uint8_t* last = base + FSize - bytes.size();  // last place the pattern fits
  const uint8_t first = bytes[0];
  while (p <= last) {
    p = static_cast<const uint8_t*>(std::memchr(p, first, size_t(last - p) + 1));
    if (!p) return -1;
    if (std::memcmp(p + 1, bytes.data() + 1, bytes.size() - 1) == 0) return int32_t(p - base);
    ++p;
  }
  return -1;
}

int32_t TIdBuffer::IndexOf(std::string_view text, int32_t startPos, const IIdTextEncodingPtr& encoding) const {
  TIdBytes bytes = text.empty() ? TIdBytes() : FirstAssignedEncoding(encoding, FByteEncoding)->GetBytes(text);
  return IndexOf(std::span<const uint8_t>(bytes), startPos);
}

int32_t TIdBuffer::IndexOf(uint8_t byte, int32_t startPos) const {
  if (FSize == 0) return -1;
  if (startPos < 0 || startPos >= FSize) EIdException::Toss("Buffer start position is invalid.");
  const uint8_t* base = FBytes.data() + FHeadIndex;
  const void* p = std::memchr(base + startPos, byte, size_t(FSize - startPos));
  return p ? int32_t(static_cast<const uint8_t*>(p) - base) : -1;
}

void TIdBuffer::SaveToStream(TStream& stream) {
  CompactHead(false);
  if (FSize > 0) stream.WriteBuffer(FBytes.data(), FSize);
}

String TIdBuffer::AsString() const {
  if (FSize == 0) return String();
  return FirstAssignedEncoding(nullptr, FByteEncoding)->GetString(FBytes.data() + FHeadIndex, FSize);
}

}  // namespace nyx
