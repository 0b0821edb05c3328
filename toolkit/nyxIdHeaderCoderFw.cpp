/*
 * Looks up the text encoding by name on every call and lets it do the conversion, keeping no state
 * of its own.
 */
#include "toolkit/nyxIdHeaderCoderFw.h"

#include "framework/nyxIdTextEncoding.h"
#include "toolkit/nyxIdCharsets.h"

namespace nyx {

String TIdHeaderCoderFw::Decode(const String& aCharSet, const TIdBytes& aData) const {
  try {
    // The look-up sits inside the try too, so its exceptions also end as empty text.
    return BytesToText(aData, CharsetToTextEncoding(aCharSet));
  } catch (const Exception&) {
    return {};
  }
}

TIdBytes TIdHeaderCoderFw::Encode(const String& aCharSet, const String& aData) const {
  try {
    return TextToBytes(aData, CharsetToTextEncoding(aCharSet));
  } catch (const Exception&) {
    return {};
  }
}

bool TIdHeaderCoderFw::CanHandle(const String& aCharSet) const { return CharsetToTextEncoding(aCharSet) != nullptr; }

}  // namespace nyx
