// TIdBuffer: the growable byte queue behind every I/O handler's input and
// write buffers. Bytes are appended at the tail and taken from the head;
// taking only advances a head index, and the storage is compacted lazily
// (when the head passes GrowthFactor, or before an append), so a stream of
// small reads and appends neither moves nor reallocates per call.
//
// Positions given to PeekByte and returned by IndexOf count from the head.
// An explicit index given to the Extract... and Write... operations is a
// storage position (equal to the content position until something is removed
// from the head); -1 means the head for extracting and the tail for writing.
// Fixed-width values are stored and read in network byte order.
//
// One thread at a time; no lock. Failures raise before the buffer changes:
// EIdTooMuchDataInBuffer, EIdNotEnoughDataInBuffer (also for fixed-width reads
// and reads at an explicit index past the stored bytes), EIdException for a
// bad position, an empty search pattern or a capacity below Size.
// Writes at an explicit index beyond the storage grow it instead of writing
// past its end, and a write that reaches past the content extends it.
//
// Costs are amortised O(1) per byte: the content moves only when the bytes
// to move are no more than the dead bytes in front of them, so a large
// buffer drained a little at a time is never moved per removal.
//
// Receiving goes straight into the tail: Prepare(n) hands out at least n
// writable bytes after the content, Commit(k) makes k of them live. The
// span from Prepare stays valid until the next change of the buffer.
// ReleaseStorage hands a receive block on to the calling thread's spare,
// and Prepare takes it from there: per thread, no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "framework/nyxIdByteStorage.h"
#include "framework/nyxIdException.h"
#include "framework/nyxIdGlobal.h"
#include "platform/Objects.h"
#include "platform/Streams.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException);  // "Not enough data in buffer. (%d/%d)"
NYX_DECLARE_EXCEPTION(EIdTooMuchDataInBuffer, EIdException);    // "Too much data in buffer."

// Called after every removal from the head with the count that was asked for.
using TIdBufferBytesRemoved = std::function<void(TObject* sender, int32_t byteCount)>;

class TIdBuffer : public TObject {
  NYX_CLASSNAME(TIdBuffer)
 public:
  TIdBuffer();
  explicit TIdBuffer(int32_t growthFactor);
  explicit TIdBuffer(TIdBufferBytesRemoved onBytesRemoved);
  // length < 0 takes the whole array as the storage; otherwise the first
  // length bytes are copied.
  TIdBuffer(const TIdBytes& bytes, int32_t length);
  TIdBuffer(TIdBytes&& bytes);

  // ---- bookkeeping ----
  void Clear();
  // Gives up storage the buffer does not need now: an empty buffer keeps
  // none (an idle connection holds no receive block), and up to 4 KiB left
  // in a much larger block move to a block of their own size. The block
  // given up becomes the calling thread's spare (one per thread, up to
  // 64 KiB, the largest kept), which the next Prepare on that thread takes
  // instead of allocating: connections that take turns on a thread receive
  // into one warm block.
  void ReleaseStorage();
  // An empty buffer frees its storage, no spare kept: for a thread that
  // serves one connection, where a spare would be a block held per idle
  // connection. Content stays where it is.
  void FreeStorage();
  // Whether the buffer holds a block, empty or not.
  bool HoldsStorage() const { return FBytes.capacity() != 0; }
  void Remove(int32_t byteCount);
  void CompactHead(bool canShrink = true);
  int32_t Size() const { return FSize; }
  int32_t Capacity() const { return int32_t(FBytes.size()); }
  void SetCapacity(int32_t value);
  int32_t GrowthFactor() const { return FGrowthFactor; }
  void SetGrowthFactor(int32_t value) { FGrowthFactor = value; }
  TIdBufferBytesRemoved OnBytesRemoved;

  // The live content without copying; valid until the next change.
  std::span<const uint8_t> View() const {
    return {FBytes.data() + FHeadIndex, size_t(FSize)};
  }

  // At least minBytes writable bytes after the content (all the free tail,
  // which may be more); nothing becomes live until Commit. Takes the
  // thread's spare block when the storage has too little room.
  std::span<uint8_t> Prepare(int32_t minBytes);
  // Makes the first byteCount bytes handed out by Prepare live.
  void Commit(int32_t byteCount);

  // ---- appending and writing ----
  void Write(const TIdBytes& bytes, int32_t length = -1, int32_t offset = 0, int32_t destIndex = -1);
  void Write(std::span<const uint8_t> bytes, int32_t destIndex = -1);
  // Text, encoded with encoding or else Encoding.
  void Write(std::string_view text, const IIdTextEncodingPtr& encoding = nullptr, int32_t destIndex = -1);
  // count < 0: from the stream's position to its end; 0: the whole stream
  // from its start; > 0: at most count bytes from its position.
  void Write(TStream& stream, int64_t byteCount = 0);
  void Write(uint8_t value, int32_t destIndex = -1);
  void Write(uint16_t value, int32_t destIndex = -1);
  void Write(uint32_t value, int32_t destIndex = -1);
  void Write(uint64_t value, int32_t destIndex = -1);
  void Write(const TIdIPv6Address& value, int32_t destIndex = -1);

  // ---- extracting and reading ----
  // Bytes from the head (removed) or copied from a storage position.
  void ExtractToBytes(TIdBytes& bytes, int32_t byteCount = -1, bool append = true, int32_t index = -1);
  // Bytes from the head decoded with encoding or else Encoding; a count
  // below 1 (other than -1 = all) gives the empty text.
  String ExtractToString(int32_t byteCount = -1, const IIdTextEncodingPtr& encoding = nullptr);
  String Extract(int32_t byteCount = -1, const IIdTextEncodingPtr& encoding = nullptr) {
    return ExtractToString(byteCount, encoding);
  }
  void ExtractToIdBuffer(TIdBuffer& buffer, int32_t byteCount = -1, int32_t index = -1);
  void ExtractToStream(TStream* stream, int32_t byteCount = -1, int32_t index = -1);
  uint8_t ExtractToUInt8(int32_t index = -1);
  uint16_t ExtractToUInt16(int32_t index = -1, bool convert = true);
  uint32_t ExtractToUInt32(int32_t index = -1, bool convert = true);
  uint64_t ExtractToUInt64(int32_t index = -1, bool convert = true);
  void ExtractToIPv6(int32_t index, TIdIPv6Address& address);
  uint8_t ExtractToByte(int32_t index = -1) { return ExtractToUInt8(index); }
  uint16_t ExtractToWord(int32_t index = -1) { return ExtractToUInt16(index, true); }
  uint32_t ExtractToLongWord(int32_t index = -1) { return ExtractToUInt32(index, true); }

  uint8_t PeekByte(int32_t index) const;
  int32_t IndexOf(std::span<const uint8_t> bytes, int32_t startPos = 0) const;
  int32_t IndexOf(const TIdBytes& bytes, int32_t startPos = 0) const {
    return IndexOf(std::span<const uint8_t>(bytes), startPos);
  }
  int32_t IndexOf(std::string_view text, int32_t startPos = 0,
                  const IIdTextEncodingPtr& encoding = nullptr) const;
  int32_t IndexOf(uint8_t byte, int32_t startPos = 0) const;
  void SaveToStream(TStream& stream);
  // The content decoded with Encoding; the buffer keeps it.
  String AsString() const;
  const IIdTextEncodingPtr& Encoding() const { return FByteEncoding; }
  void SetEncoding(IIdTextEncodingPtr encoding) { FByteEncoding = std::move(encoding); }

 private:
  void CheckAdd(int32_t byteCount, int32_t index) const;
  void CheckByteCount(int32_t& byteCount, int32_t index) const;
  int32_t Available(int32_t index) const;
  // Where a fixed-width value of width bytes goes; grows the storage and Size.
  uint8_t* PrepareFixedWrite(int32_t width, int32_t destIndex);
  // Where a fixed-width value is read from; checks that it is there.
  const uint8_t* FixedReadPointer(int32_t width, int32_t index) const;
  void RemoveFixed(int32_t width, int32_t index);
  template <class T>
  T ExtractFixed(int32_t index, bool convert);

  // Prepare's way to room: the thread's spare block (see ReleaseStorage)
  // takes the content when the storage has too little room and the spare
  // has enough; false when it was not taken.
  bool TakeSpare(int32_t byteCount);
  // Grows the storage so byteCount more bytes fit after the content, moving
  // the content to the front only when that costs no more than it frees.
  void EnsureTail(int32_t byteCount);

  // Not zero-filled when it grows: a receive overwrites it.
  using TStorage = TIdByteStorage;

  TStorage FBytes;
  IIdTextEncodingPtr FByteEncoding;
  int32_t FGrowthFactor = 2048;
  int32_t FHeadIndex = 0;
  int32_t FSize = 0;
};

}  // namespace nyx
