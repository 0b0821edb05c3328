// The general header coder: converts with the framework's text encoding of
// the character set (toolkit/nyxIdCharsets), so it handles every name (an
// unknown one falls back to the 8-bit encoding). A conversion that raises
// gives an empty result.
#pragma once

#include "toolkit/nyxIdHeaderCoderBase.h"

namespace nyx {

class TIdHeaderCoderFw : public TIdHeaderCoderOf<TIdHeaderCoderFw> {
 public:
  String Decode(const String& aCharSet, const TIdBytes& aData) const override;
  TIdBytes Encode(const String& aCharSet, const String& aData) const override;
  bool CanHandle(const String& aCharSet) const override;
};

}  // namespace nyx
