// The ISO-2022-JP header coder (RFC 1468). Its text side is Shift_JIS: each
// character of the text is one Shift_JIS octet (0-255). Decode follows the
// escapes ESC $ B (JIS X 0208) and ESC ( B (ASCII), skipping other
// three-octet escapes, and turns each JIS X 0208 pair into its Shift_JIS
// pair. Encode does the reverse, bracketing every double-byte run with the
// two escapes; it widens half-width katakana (merging a following voiced or
// semi-voiced mark where such a letter exists) and drops the user-defined
// lead octets 0xF0-0xFC with their trail octet and octets that start no
// character. Only reached while the general coder is not registered.
#pragma once

#include "toolkit/nyxIdHeaderCoderBase.h"

namespace nyx {

class TIdHeaderCoder2022JP : public TIdHeaderCoderOf<TIdHeaderCoder2022JP> {
 public:
  String Decode(const String& aCharSet, const TIdBytes& aData) const override;
  TIdBytes Encode(const String& aCharSet, const String& aData) const override;
  bool CanHandle(const String& aCharSet) const override;
};

}  // namespace nyx
