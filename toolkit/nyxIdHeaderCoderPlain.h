// The header coder for single-byte character sets: names starting with
// "ISO" (but not ISO-2022-JP), "WINDOWS", "KOI8" or "GB2312", and
// "US-ASCII", compared ignoring case. It converts one octet per character
// (the 8-bit encoding) without a character-set table, so it is exact only
// for Latin-1; the general coder, registered after it, answers first.
#pragma once

#include "toolkit/nyxIdHeaderCoderBase.h"

namespace nyx {

class TIdHeaderCoderPlain : public TIdHeaderCoderOf<TIdHeaderCoderPlain> {
 public:
  String Decode(const String& aCharSet, const TIdBytes& aData) const override;
  TIdBytes Encode(const String& aCharSet, const String& aData) const override;
  bool CanHandle(const String& aCharSet) const override;
};

}  // namespace nyx
