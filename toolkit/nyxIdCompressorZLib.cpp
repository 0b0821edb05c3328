/*
 * Gathers the whole input in memory, then runs it through zlib in Compress or Inflate, which hand
 * output on block by block; a call that raises may therefore leave partial output behind.
 * InflateStream checks the zlib header and checksum itself, while DecompressStream leaves the
 * framing to zlib as the window bits select. The FTP methods put a memory stream between the
 * packed data and the connection. Each run sets up its own zlib state.
 */
#include "toolkit/nyxIdCompressorZLib.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "framework/nyxIdIOHandler.h"

namespace nyx {

namespace {

constexpr size_t cChunk = 16384;

// What is left of the stream from its position.
std::vector<uint8_t> ReadRest(TStream* AStream) {
  std::vector<uint8_t> data;
  uint8_t block[cChunk];
  for (;;) {
    const int64_t n = AStream->Read(block, int64_t(sizeof block));
    if (n <= 0) break;
    data.insert(data.end(), block, block + n);
  }
  return data;
}

void Compress(const std::vector<uint8_t>& AInput, TStream* AOutStream, int32_t ALevel, int32_t AWindowBits,
              int32_t AMemLevel, int32_t AStrategy) {
  z_stream z{};
  // deflateInit2 refuses levels above 9, so 12 is brought down to 9 first. The window bits also
  // choose the framing: 15 gives a zlib header and trailer, -15 bare deflate data, 31 a gzip
  // wrapper.
  if (deflateInit2(&z, std::clamp(ALevel, 0, 9), Z_DEFLATED, AWindowBits, AMemLevel, AStrategy) != Z_OK)
    EIdCompressionError::Toss("Error - deflate initialisation failed");
  z.next_in = const_cast<Bytef*>(AInput.data());
  z.avail_in = uInt(AInput.size());
  uint8_t out[cChunk];
  int rc;
  // All input is handed over at once, so Z_FINISH is right from the first call. Z_OK then means
  // that the output block filled up and another round is needed; Z_STREAM_END ends the loop.
  do {
    z.next_out = out;
    z.avail_out = uInt(sizeof out);
    rc = deflate(&z, Z_FINISH);
    AOutStream->WriteBuffer(out, int64_t(sizeof out - z.avail_out));
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) EIdCompressionError::Toss("Error - deflate failed");
}

// Inflates AInput with AWindowBits and writes at most ALimit octets (0: no
// limit). Gzip input is read member after member. Returns the input octets
// used; AEnded tells whether the deflate data came to its end.
size_t Inflate(const uint8_t* AInput, size_t ASize, TStream* AOutStream, int32_t AWindowBits, int64_t ALimit,
               bool& AEnded, uLong* AAdler = nullptr) {
  z_stream z{};
  if (inflateInit2(&z, AWindowBits) != Z_OK) EIdCompressionError::Toss("Error - inflate initialisation failed");
  z.next_in = const_cast<Bytef*>(AInput);
  z.avail_in = uInt(ASize);
  uint8_t out[cChunk];
  int64_t written = 0;
  uLong adler = adler32(0, nullptr, 0);
  // Adding 16 to the window bits selects gzip, so 24 to 31 count here. From 32 on zlib detects the
  // header itself, and reading stops after the first member.
  const bool gzip = AWindowBits > 15 + 8 && AWindowBits < 32;
  AEnded = false;
  try {
    for (;;) {
      z.next_out = out;
      z.avail_out = uInt(sizeof out);
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t n = sizeof out - z.avail_out;
      // Tested before the write, so the output never passes the limit. With ALimit 20000 a first
      // full block of 16384 is written; a second would make 32768 and raises instead.
      if (ALimit > 0 && written + int64_t(n) > ALimit) EIdDecompressionLimit::Toss(RSDecompressionLimit);
      if (n) {
        AOutStream->WriteBuffer(out, int64_t(n));
        adler = adler32(adler, out, uInt(n));
        written += int64_t(n);
      }
      if (rc == Z_STREAM_END) {
        AEnded = true;
        // Another gzip member may follow (RFC 1952 2.2).
        if (gzip && z.avail_in >= 2 && z.next_in[0] == 0x1F && z.next_in[1] == 0x8B) {
          // The reset prepares for a new header but keeps next_in and avail_in, so reading goes on
          // at the next member. The limit counts all members together.
          inflateReset(&z);
          continue;
        }
        break;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ended early
      EIdCompressionError::Toss(String("Error - ") + (z.msg ? z.msg : "inflate failed"));
    }
  } catch (...) {
    // Reached for the limit, for damaged data and for a failing WriteBuffer alike; zlib's state
    // must be released before the exception travels on.
    inflateEnd(&z);
    throw;
  }
  const size_t used = ASize - z.avail_in;
  inflateEnd(&z);
  if (AAdler) *AAdler = adler;
  return used;
}

}  // namespace

void TIdCompressorZLib::DeflateStream(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel) {
  Compress(ReadRest(AInStream), AOutStream, ALevel, 15, 8, Z_DEFAULT_STRATEGY);
}

void TIdCompressorZLib::InflateStream(TStream* AInStream, TStream* AOutStream) {
  const std::vector<uint8_t> data = ReadRest(AInStream);
  // Read as a big-endian number, the two header octets must divide by 31, and the low four bits
  // must be 8 for deflate. 78 9C gives 30876 = 31 * 996 and passes.
  if (data.size() < 2 || (data[0] * 256 + data[1]) % 31 != 0 || (data[0] & 0x0F) != 8)
    EIdCompressionError::Toss("Error - invalid header");
  if (data[1] & 0x20) EIdCompressionError::Toss("Error - preset dictionary not supported");
  // Raw inflate after the header, so a stream whose Adler-32 trailer was
  // cut off is still read; a trailer that is there is checked.
  bool ended = false;
  uLong adler = 0;
  // Raw inflate verifies no checksum, so Inflate's own Adler-32 over the output is fetched for the
  // comparison below. Adding the 2 skipped octets makes used an offset into data.
  const size_t used = 2 + Inflate(data.data() + 2, data.size() - 2, AOutStream, -15, MaxOutputSize, ended, &adler);
  if (!ended) EIdCompressionError::Toss("Error - truncated stream");
  if (data.size() - used >= 4) {
    const uLong trailer = (uLong(data[used]) << 24) | (uLong(data[used + 1]) << 16) | (uLong(data[used + 2]) << 8) |
                          uLong(data[used + 3]);
    if (trailer != adler) EIdCompressionError::Toss("Error - incorrect data check");
  }
}

void TIdCompressorZLib::CompressStream(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel,
                                       int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy) {
  Compress(ReadRest(AInStream), AOutStream, ALevel, AWindowBits, AMemLevel, AStrategy);
}

void TIdCompressorZLib::DecompressStream(TStream* AInStream, TStream* AOutStream, int32_t AWindowBits) {
  const std::vector<uint8_t> data = ReadRest(AInStream);
  bool ended = false;
  Inflate(data.data(), data.size(), AOutStream, AWindowBits, MaxOutputSize, ended);
  if (!ended) EIdCompressionError::Toss("Error - truncated stream");
}

void TIdCompressorZLib::CompressFTPToIO(TStream* AInStream, TIdIOHandler* AIOHandler, TIdCompressionLevel ALevel,
                                        int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy) {
  TMemoryStream packed;
  CompressStream(AInStream, &packed, ALevel, AWindowBits, AMemLevel, AStrategy);
  AIOHandler->Write(packed, 0);
}

void TIdCompressorZLib::DecompressFTPFromIO(TIdIOHandler* AIOHandler, TStream* AOutputStream, int32_t AWindowBits) {
  TMemoryStream packed;
  AIOHandler->ReadStream(&packed, -1, true);
  // The received data was written up to the stream's end; inflating has to start again at its
  // first octet.
  packed.SetPosition(0);
  DecompressFTPDeflate(&packed, AOutputStream, AWindowBits);
}

}  // namespace nyx
