// The table coders: every three bytes become four characters of a 64-entry
// alphabet and back. A short last group is completed with the fill
// character. Decoding neither skips nor rejects characters outside the
// alphabet (line breaks included): they count as 255 and give garbage bytes,
// never an error and never a read beyond the input. A trailing remainder of
// one to three characters is ignored. One thread per coder.
#pragma once

#include <array>
#include <cstdint>

#include "toolkit/nyxIdCoder.h"

namespace nyx {

class TIdEncoder3to4 : public TIdEncoder {
  NYX_CLASSNAME(TIdEncoder3to4)
 public:
  using TIdEncoder::TIdEncoder;
  using TIdEncoder::Encode;
  void Encode(TStream& src, TStream& dest, int64_t bytes = -1) override;

 protected:
  int64_t EncodedSizeHint(int64_t count) const override { return count > 0 ? (count + 2) / 3 * 4 : 0; }

  std::array<uint8_t, 64> FCodingTable{};
  char FFillChar = '=';
};

// A decode table: the alphabet index of each byte value, 255 when the value
// is not in the alphabet (0 never is). 256 entries, so any byte indexes it.
using TIdDecodeTable = std::array<uint8_t, 256>;
TIdDecodeTable MakeDecodeTable(std::string_view alphabet);

class TIdDecoder4to3 : public TIdDecoder {
  NYX_CLASSNAME(TIdDecoder4to3)
 public:
  using TIdDecoder::TIdDecoder;
  using TIdDecoder::Decode;
  void Decode(TStream& src, int64_t bytes = -1) override;

 protected:
  TIdBytes FCodingTable;
  TIdDecodeTable FDecodeTable{};
  char FFillChar = '=';
};

}  // namespace nyx
