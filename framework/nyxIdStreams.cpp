/*
 * Moves bytes and text between streams and memory, and supplies stream classes built on byte
 * arrays. Text is encoded in full before it is written and decoded only after its bytes are
 * gathered. The line reader works with absolute positions, so it needs a stream that can seek and
 * report its size. In the base class, the runtime's calls pass through hooks that the counting
 * stream implements with just a position and a size.
 */
#include "framework/nyxIdStreams.h"

#include <algorithm>
#include <cstring>

#include "framework/nyxIdStreamVCL.h"
#include "platform/Format.h"

namespace nyx {

int64_t ReadBytesFromStream(TStream* stream, TIdBytes& bytes, int64_t count, int32_t offset) {
  return TIdStreamHelperVCL::ReadBytes(stream, bytes, count, offset);
}

void WriteBytesToStream(TStream* stream, const TIdBytes& bytes, int32_t count, int32_t offset) {
  TIdStreamHelperVCL::Write(stream, bytes, count, offset);
}

String ReadTextFromStream(TStream* stream, int64_t count, const IIdTextEncodingPtr& encoding) {
  TIdBytes bytes;
  int64_t n = ReadBytesFromStream(stream, bytes, count, 0);
  // Decodes just the n bytes read, since the array can be longer after a short read.
  return BytesToText(bytes, 0, int32_t(std::max<int64_t>(n, 0)), encoding);
}

void WriteTextToStream(TStream* stream, std::string_view text, const IIdTextEncodingPtr& encoding) {
  WriteTextRangeToStream(stream, text, -1, encoding, 0);
}

void WriteTextRangeToStream(TStream* stream, std::string_view text, int32_t length,
                            const IIdTextEncodingPtr& encoding, int32_t index) {
  Assert(stream != nullptr, "nyxIdGlobal: WriteTextRangeToStream: no stream");
  Assert(index >= 0, "nyxIdGlobal: WriteTextRangeToStream: negative index");
  TIdBytes bytes = TextRangeToBytes(text, length, index, encoding);
  if (!bytes.empty()) stream->WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

int64_t StreamBytesLeft(TStream* stream, int64_t count) {
  Assert(stream != nullptr, "nyxIdGlobal: StreamBytesLeft: no stream");
  int64_t left = std::max<int64_t>(stream->Size() - stream->Position(), 0);
  return (count >= 0 && count < left) ? count : left;
}

// Reads ahead in chunks of up to 2048 bytes, then sets the position just past what the line used.
// The limit counts bytes, not characters.
bool ReadLnFromStream(TStream* stream, String& line, int32_t maxLength, const IIdTextEncodingPtr& encoding) {
  Assert(stream != nullptr, "nyxIdGlobal: ReadLnFromStream: no stream");
  line.clear();
  const int64_t limit = maxLength < 0 ? INT32_MAX : maxLength;
  const int64_t size = stream->Size();
  int64_t pos = stream->Position();
  if (pos >= size) return false;
  constexpr int64_t kChunk = 2048;
  uint8_t buf[kChunk];
  TIdBytes acc;
  bool ended = false;
  while (!ended && pos < size) {
    stream->SetPosition(pos);
    int64_t n = stream->Read(buf, std::min(kChunk, size - pos));
    if (n <= 0) break;
    int64_t partLen = n, consumed = n;
    const void* lf = std::memchr(buf, '\n', size_t(n));
    if (lf) {
      int64_t i = static_cast<const uint8_t*>(lf) - buf;
      partLen = (i > 0 && buf[i - 1] == '\r') ? i - 1 : i;
      consumed = i + 1;
      // If byte 2048 is CR and byte 2049 is LF, the line takes 2047 bytes and 2049 are consumed.
      // Otherwise the CR stays as text, and the next pass seeks back over the probed byte.
      ended = true;
    } else if (buf[n - 1] == '\r' && pos + n < size) {
      // A CR ending the chunk pairs with an LF that starts the rest.
      uint8_t next = 0;
      if (stream->Read(&next, 1) == 1 && next == '\n') {
        partLen = n - 1;
        consumed = n + 1;
        ended = true;
      }
    }
    const int64_t chunkStart = pos;
    pos += consumed;
    // With a limit of 5, "abcdefg" yields "abcde" and the position stops before "f". A line of
    // exactly 5 bytes is not cut, so its terminator is consumed too.
    if (int64_t(acc.size()) + partLen > limit) {
      partLen = limit - int64_t(acc.size());
      pos = chunkStart + partLen;
      ended = true;
    }
    acc.insert(acc.end(), buf, buf + partLen);
  }
  stream->SetPosition(pos);
  // Decoding once, after the loop, keeps a multibyte character whole when it straddles two chunks.
  line = BytesToText(acc, encoding);
  return true;
}

String ReadLnFromStream(TStream* stream, int32_t maxLength, bool raiseAtEnd, const IIdTextEncodingPtr& encoding) {
  String line;
  if (!ReadLnFromStream(stream, line, maxLength, encoding) && raiseAtEnd)
    throw EIdEndOfStream(Format("End of stream: Class %s at %d", {"ReadLnFromStream", stream->Position()}));
  return line;
}

// The mode is chosen by existence because fmCreate would empty a file already there.
TIdAppendFileStream::TIdAppendFileStream(const String& fileName)
    : TFileStream(fileName, FileExists(fileName) ? uint16_t(fmOpenReadWrite | fmShareDenyWrite) : uint16_t(fmCreate)) {
  Seek(0, soEnd);
}

TIdReadFileExclusiveStream::TIdReadFileExclusiveStream(const String& fileName)
    : TFileStream(fileName, fmOpenRead | fmShareDenyWrite) {}

int64_t TIdBaseStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int32_t n = int32_t(std::min<int64_t>(count, INT32_MAX));
  TIdBytes bytes(static_cast<size_t>(n));
  // The clamp keeps the copy within both buffers whatever count the hook reports. One call moves
  // at most INT32_MAX bytes, so a larger request comes back short.
  int32_t got = std::clamp(ReadToBytes(bytes, 0, n), 0, n);
  if (got > 0) std::memcpy(buffer, bytes.data(), size_t(got));
  return got;
}

int64_t TIdBaseStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int32_t n = int32_t(std::min<int64_t>(count, INT32_MAX));
  const auto* p = static_cast<const uint8_t*>(buffer);
  return WriteFromBytes(TIdBytes(p, p + n), 0, n);
}

int64_t TIdBaseStream::Seek(int64_t offset, TSeekOrigin origin) { return SeekTo(offset, origin); }
void TIdBaseStream::SetSize(int64_t newSize) { SetStreamSize(newSize); }

int32_t TIdCalculateSizeStream::ReadToBytes(TIdBytes&, int32_t, int32_t) { return 0; }

int32_t TIdCalculateSizeStream::WriteFromBytes(const TIdBytes& bytes, int32_t offset, int32_t count) {
  Assert(offset >= 0, "nyxIdGlobal: TIdCalculateSizeStream: negative offset");
  int32_t n = ClampedBytesLength(bytes, count, offset);
  if (n <= 0) return 0;
  // The size grows only when a write passes the old end: at position 6 of 10, writing 3 leaves 10,
  // while writing 5 gives 11.
  FPosition += n;
  if (FPosition > FSize) FSize = FPosition;
  return n;
}

int64_t TIdCalculateSizeStream::SeekTo(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize;
  // Seeking past the end is allowed and leaves the size alone until a write; a target before the
  // start becomes 0.
  FPosition = std::max<int64_t>(base + offset, 0);
  return FPosition;
}

void TIdCalculateSizeStream::SetStreamSize(int64_t size) {
  size = std::max<int64_t>(size, 0);
  if (size == FSize) return;
  FSize = size;
  // Shrinking to 4 with the position at 9 pulls it back to 4; growing leaves it in place.
  if (FPosition > FSize) FPosition = FSize;
}

}  // namespace nyx
