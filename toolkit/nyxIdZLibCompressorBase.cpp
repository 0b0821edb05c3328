/*
 * Chooses the decompression primitive that fits the framing of a body and leaves the primitives
 * themselves to a descendant. The detecting adapters look at the first two octets, restore the
 * stream position and pass the untouched input on, so they need a stream that can seek.
 */
#include "toolkit/nyxIdZLibCompressorBase.h"

#include <cstdlib>

#include "framework/nyxIdException.h"

namespace nyx {

namespace {

// Reads up to two octets from the position and moves back.
int32_t Peek(TStream* AStream, uint8_t (&VBytes)[2]) {
  // The position is put back even after a short read, and the count tells the caller how many
  // octets of VBytes are valid.
  const int64_t start = AStream->Position();
  const int32_t got = int32_t(AStream->Read(VBytes, 2));
  AStream->SetPosition(start);
  return got;
}

bool IsZLibHeader(const uint8_t (&AHeader)[2]) {
  // The low four bits must name method 8 (deflate), the high four a window of at most 32 KiB, and
  // the pair must divide by 31. 0x78 0x9C passes: 30876 = 31 * 996.
  return (AHeader[0] & 0x0F) == 8 && (AHeader[0] >> 4) <= 7 && (AHeader[0] * 256 + AHeader[1]) % 31 == 0;
}

}  // namespace

void TIdZLibCompressorBase::DeflateStream(TStream*, TStream*, TIdCompressionLevel) { RaiseAbstractError(); }
void TIdZLibCompressorBase::InflateStream(TStream*, TStream*) { RaiseAbstractError(); }
void TIdZLibCompressorBase::CompressStream(TStream*, TStream*, TIdCompressionLevel, int32_t, int32_t, int32_t) {
  RaiseAbstractError();
}
void TIdZLibCompressorBase::DecompressStream(TStream*, TStream*, int32_t) { RaiseAbstractError(); }
void TIdZLibCompressorBase::CompressFTPToIO(TStream*, TIdIOHandler*, TIdCompressionLevel, int32_t, int32_t,
                                            int32_t) {
  RaiseAbstractError();
}
void TIdZLibCompressorBase::DecompressFTPFromIO(TIdIOHandler*, TStream*, int32_t) { RaiseAbstractError(); }

void TIdZLibCompressorBase::DecompressDeflateStream(TStream* AInStream, TStream* AOutStream) {
  if (!AInStream) EAssertionFailed::Toss("Assertion failed");
  uint8_t head[2] = {0, 0};
  const int32_t got = Peek(AInStream, head);
  // 0x1F 0x8B opens a gzip member. Input shorter than two octets matches neither header and goes
  // to the raw form, window bits -15.
  if (got == 2 && head[0] == 0x1F && head[1] == 0x8B)
    DecompressGZipStream(AInStream, AOutStream);
  else if (got == 2 && IsZLibHeader(head))
    InflateStream(AInStream, AOutStream);
  else
    DecompressStream(AInStream, AOutStream, -15);
}

void TIdZLibCompressorBase::DecompressGZipStream(TStream* AInStream, TStream* AOutStream) {
  if (!AInStream) EAssertionFailed::Toss("Assertion failed");
  // The gzip window-bits form checks every member's CRC-32 and size, which
  // rewriting the header into a zlib one would skip.
  DecompressStream(AInStream, AOutStream, 15 + 16);
}

void TIdZLibCompressorBase::CompressFTPDeflate(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel,
                                               int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy) {
  CompressStream(AInStream, AOutStream, ALevel, AWindowBits, AMemLevel, AStrategy);
}

void TIdZLibCompressorBase::DecompressFTPDeflate(TStream* AInStream, TStream* AOutStream, int32_t AWindowBits) {
  // Positive bits get zlib's header detection, so 15 becomes 47; zero and negative values, the
  // latter meaning raw deflate, pass unchanged.
  DecompressStream(AInStream, AOutStream, AWindowBits > 0 ? std::abs(AWindowBits) + 32 : AWindowBits);
}

void TIdZLibCompressorBase::CompressHTTPDeflate(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel) {
  DeflateStream(AInStream, AOutStream, ALevel);
}

void TIdZLibCompressorBase::DecompressHTTPDeflate(TStream* AInStream, TStream* AOutStream) {
  const int64_t start = AInStream->Position();
  uint8_t head[2];
  AInStream->ReadBuffer(head, 2);
  if ((head[0] * 256 + head[1]) % 31 != 0) EIdException::Toss(RSZLibInvalidHeader);
  // InflateStream has to see the two header octets just consumed.
  AInStream->SetPosition(start);
  InflateStream(AInStream, AOutStream);
  AInStream->SetPosition(start);
}

}  // namespace nyx
