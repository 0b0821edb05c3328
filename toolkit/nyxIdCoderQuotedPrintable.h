// Quoted-printable body encoding (RFC 2045 section 6.7) for multipart parts.
//
// The source is read line by line (a line ends at LF or CR LF) from its
// position: bytes octets of it, or to its end when bytes < 0. Printable
// ASCII other than "=" is copied, as is a tab or blank that is not the
// last character of its line; everything else becomes "=" and two
// upper-case hexadecimal digits, and so does a "." that would start an
// output line (SMTP would read a lone "." as the end of the message). A soft
// line break ("=" CR LF) follows the piece that brings an output line to 70
// characters. Every source line, the last one included, ends with CR LF.
// One thread per encoder; raises only what the streams raise.
#pragma once

#include "toolkit/nyxIdCoder.h"

namespace nyx {

class TIdEncoderQuotedPrintable : public TIdEncoderClass<TIdEncoderQuotedPrintable, TIdEncoder> {
  NYX_CLASSNAME(TIdEncoderQuotedPrintable)
 public:
  explicit TIdEncoderQuotedPrintable(TComponent* aOwner = nullptr) : TIdEncoderClass(aOwner) {}
  using TIdEncoder::Encode;
  void Encode(TStream& aSrc, TStream& aDest, int64_t aBytes = -1) override;
};

}  // namespace nyx
