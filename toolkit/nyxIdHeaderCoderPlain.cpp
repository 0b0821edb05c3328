/*
 * Copies octets to characters and back without looking at the character set, whose name matters
 * only in CanHandle.
 */
#include "toolkit/nyxIdHeaderCoderPlain.h"

#include "framework/nyxIdTextEncoding.h"
#include "platform/SysUtils.h"

namespace nyx {

String TIdHeaderCoderPlain::Decode(const String&, const TIdBytes& aData) const { return BytesToText8Bit(aData); }

TIdBytes TIdHeaderCoderPlain::Encode(const String&, const String& aData) const {
  return TextToBytes(aData, GetEncoding8Bit());
}

bool TIdHeaderCoderPlain::CanHandle(const String& aCharSet) const {
  // ISO-8859-2 passes and ISO-2022-JP does not, so removing the latter's own coder never brings
  // its escapes here.
  if (StartsText("ISO", aCharSet)) return !SameText(aCharSet, "ISO-2022-JP");
  return StartsText("WINDOWS", aCharSet) || StartsText("KOI8", aCharSet) || StartsText("GB2312", aCharSet) ||
         SameText(aCharSet, "US-ASCII");
}

}  // namespace nyx
