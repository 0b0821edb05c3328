// Fuzz target of the HPACK decoder. The input is decoded as a header block
// whole and cut at points taken from its own bytes (the results must agree),
// under small bounds too; what decodes is encoded again with each Huffman
// strategy and must decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/nyxHTTP2_HPACK.h"

using namespace nyx;

namespace {

bool Decode(TnyxHTTP2_HPACK& aCoder, TIdByteSpan aBytes, size_t aStep, TnyxHTTP2_HeaderFields& aOut) {
  aOut.clear();
  try {
    if (aStep == 0) {
      aCoder.Decode(aBytes, aOut);
    } else {
      for (size_t i = 0; i < aBytes.size(); i += aStep)
        aCoder.DecodeFragment(aBytes.subspan(i, std::min(aStep, aBytes.size() - i)), i + aStep >= aBytes.size(), aOut);
      if (aBytes.empty()) aCoder.DecodeFragment(aBytes, true, aOut);
    }
    return true;
  } catch (const TnyxHTTP2Exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIdByteSpan bytes(data, size);
  TnyxHTTP2_HPACK whole, split, small;
  small.MaxStringLength = 64;
  small.MaxHeaderListSize = 256;
  small.DynamicTableSizeLimit = 128;
  TnyxHTTP2_HeaderFields a, b, c;
  const bool okA = Decode(whole, bytes, 0, a);
  const bool okB = Decode(split, bytes, size ? data[0] % 7 + 1 : 1, b);
  Decode(small, bytes, 0, c);
  if (okA != okB || (okA && a != b)) std::abort();
  if (!okA) return 0;
  for (auto strategy : {h2huNever, h2huAlways, h2huIfSmaller}) {
    TnyxHTTP2_HPACK enc, dec;
    enc.HuffmanStrategy = strategy;
    TIdBytes block;
    enc.Encode(a, block);
    TnyxHTTP2_HeaderFields back;
    dec.MaxHeaderListSize = SIZE_MAX / 2;
    dec.Decode(block, back);
    if (back != a) std::abort();
  }
  return 0;
}
