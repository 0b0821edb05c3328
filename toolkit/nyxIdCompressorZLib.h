// TIdCompressorZLib: the compressor over the system's zlib that the library
// and its tests use by default. Every primitive of TIdZLibCompressorBase is
// implemented; inflating is bounded by MaxOutputSize and reports damaged or
// truncated input as EIdCompressionError. One thread at a time.
#pragma once

#include "toolkit/nyxIdZLibCompressorBase.h"

namespace nyx {

class TIdCompressorZLib : public TIdZLibCompressorBase {
  NYX_CLASSNAME(TIdCompressorZLib)
 public:
  using TIdZLibCompressorBase::TIdZLibCompressorBase;

  void DeflateStream(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel) override;
  void InflateStream(TStream* AInStream, TStream* AOutStream) override;
  void CompressStream(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel, int32_t AWindowBits,
                      int32_t AMemLevel, int32_t AStrategy) override;
  void DecompressStream(TStream* AInStream, TStream* AOutStream, int32_t AWindowBits) override;
  void CompressFTPToIO(TStream* AInStream, TIdIOHandler* AIOHandler, TIdCompressionLevel ALevel,
                       int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy) override;
  // Reads until the peer closes, then inflates what came.
  void DecompressFTPFromIO(TIdIOHandler* AIOHandler, TStream* AOutputStream, int32_t AWindowBits) override;
};

}  // namespace nyx
