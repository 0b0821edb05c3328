// RFC 2047 encoded words in header text.
//
// EncodeHeaderWords turns the header into octets of aMimeCharSet (through
// the header coders; EIdHeaderEncodeError when none handles the set) and
// writes each run of words that need encoding as encoded words of the Q or
// B form, folded so that no encoded word is longer than 75 characters; the
// folds are CR LF and a blank. A multi-octet UTF-8 character is never cut
// between two encoded words (RFC 2047 section 5). aHeaderEncoding '8' gives
// the octets as text, one character per octet, without encoded words.
// aSpecials are ASCII characters that always need encoding.
//
// DecodeHeaderWords replaces every encoded word it can decode (Q, B or 8,
// in a character set a coder or the hook handles) by its text and removes
// the white space between two adjacent decoded words; anything else stays
// as it is. Neither keeps state; both are safe from any thread once the
// coder list is set up, and the decoder never raises on malformed input.
#pragma once

#include "framework/nyxIdGlobal.h"

namespace nyx {

String EncodeHeaderWords(const String& aHeader, const String& aSpecials, char aHeaderEncoding,
                         const String& aMimeCharSet);
String DecodeHeaderWords(const String& aHeader);

}  // namespace nyx
