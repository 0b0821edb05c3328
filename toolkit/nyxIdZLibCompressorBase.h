// TIdZLibCompressorBase: the plug-in point through which the HTTP client
// inflates "deflate" and "gzip" bodies and announces them in
// "Accept-Encoding". The compression primitives are for a descendant to
// supply (TIdCompressorZLib does, over zlib); calling one on the base raises
// EAbstractError "Abstract Error". The concrete adapters here pick the right
// primitive for the framing a body really has.
//
// Inflating is bounded: no primitive writes more than MaxOutputSize octets
// (0: no limit), so a small hostile body cannot fill memory; past it they
// raise EIdDecompressionLimit. Damaged or truncated input raises
// EIdCompressionError. One thread at a time.
#pragma once

#include <cstdint>

#include "framework/nyxIdBaseComponent.h"
#include "platform/AbstractError.h"
#include "platform/Streams.h"

namespace nyx {

class TIdIOHandler;

// Compression failures derive from the runtime's base, not EIdException.
NYX_DECLARE_EXCEPTION(EIdCompressionError, Exception);
NYX_DECLARE_EXCEPTION(EIdDecompressionLimit, EIdCompressionError);

inline constexpr const char* RSZLibInvalidHeader = "Error - invalid header";
inline constexpr const char* RSDecompressionLimit = "Decompressed data exceeds the size limit";
// A sane bound for one decompressed HTTP body.
inline constexpr int64_t IdDefaultMaxDecompressedSize = int64_t(64) << 20;

using TIdCompressionLevel = int32_t;  // 0 .. 9

class TIdZLibCompressorBase : public TIdBaseComponent {
  NYX_CLASSNAME(TIdZLibCompressorBase)
 public:
  using TIdBaseComponent::TIdBaseComponent;

  virtual bool IsReady() { return true; }
  // zlib format (RFC 1950).
  virtual void DeflateStream(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel);
  // Inflates a zlib stream (RFC 1950) from the input's position; a missing
  // Adler-32 trailer is accepted, a present one is checked.
  virtual void InflateStream(TStream* AInStream, TStream* AOutStream);
  virtual void CompressStream(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel,
                              int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy);
  // zlib's window-bits convention: 8..15 zlib, -8..-15 raw deflate, +16
  // gzip, +32 zlib or gzip by the header.
  virtual void DecompressStream(TStream* AInStream, TStream* AOutStream, int32_t AWindowBits);
  // An HTTP "deflate" body. RFC 9110 says zlib, yet some servers send raw
  // deflate or a gzip member: the first octets tell which.
  virtual void DecompressDeflateStream(TStream* AInStream, TStream* AOutStream);
  virtual void CompressFTPToIO(TStream* AInStream, TIdIOHandler* AIOHandler, TIdCompressionLevel ALevel,
                               int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy);
  virtual void DecompressFTPFromIO(TIdIOHandler* AIOHandler, TStream* AOutputStream, int32_t AWindowBits);
  // A gzip body (RFC 1952), every member, each trailer's CRC-32 and size
  // checked. The input is not changed. A missing stream is a failed assertion.
  virtual void DecompressGZipStream(TStream* AInStream, TStream* AOutStream);

  void CompressFTPDeflate(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel, int32_t AWindowBits,
                          int32_t AMemLevel, int32_t AStrategy);
  void DecompressFTPDeflate(TStream* AInStream, TStream* AOutStream, int32_t AWindowBits);
  void CompressHTTPDeflate(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel);
  // Checks the zlib header (EIdException "Error - invalid header"), inflates,
  // and leaves the input at its starting position.
  void DecompressHTTPDeflate(TStream* AInStream, TStream* AOutStream);

  // The most octets one inflate may write; 0 for no limit.
  int64_t MaxOutputSize = IdDefaultMaxDecompressedSize;
};

}  // namespace nyx
