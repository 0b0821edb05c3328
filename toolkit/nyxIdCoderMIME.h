// Base64 (RFC 4648 section 4): the standard alphabet with "=" fill and no
// line breaks. TIdEncoderMIME::EncodeBytes / EncodeString and
// TIdDecoderMIME::DecodeBytes / DecodeString are the usual entry points.
// Decoding follows the table decoder: characters outside the alphabet are
// not skipped (see nyxIdCoder3to4.h). One thread per coder object; the
// class-level front ends may be called from any thread.
#pragma once

#include "toolkit/nyxIdCoder3to4.h"

namespace nyx {

inline constexpr const char* GBase64CodeTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The process-wide decode table of the Base64 alphabet.
const TIdDecodeTable& GBase64DecodeTable();

class TIdEncoderMIME : public TIdEncoderClass<TIdEncoderMIME, TIdEncoder3to4> {
  NYX_CLASSNAME(TIdEncoderMIME)
 public:
  explicit TIdEncoderMIME(TComponent* owner = nullptr);
};

class TIdDecoderMIME : public TIdDecoderClass<TIdDecoderMIME, TIdDecoder4to3> {
  NYX_CLASSNAME(TIdDecoderMIME)
 public:
  explicit TIdDecoderMIME(TComponent* owner = nullptr);
};

}  // namespace nyx
