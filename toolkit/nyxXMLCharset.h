// The encoding of an XML body, from its byte-order mark or the encoding
// declaration at its start (XML 1.0 appendix F), for the HTTP client's
// charset of XML answers.
//
// What is recognised: the byte-order marks of UCS-4 (all four byte orders),
// UTF-16 and UTF-8; the start of a declaration "<?xml" in UCS-4 (four
// orders), UTF-16 (both orders), an 8-bit encoding and EBCDIC. A
// declaration is read only up to its ">" within the first 512 octets.
//
// Results: the name of the byte-order mark's encoding ("UCS-4BE",
// "UCS-4LE", "UTF-16BE", "UTF-16LE", "UTF-8"); for UCS-4 the byte order
// found ("UCS-4BE" for 1234, "UCS-4LE" for 4321), as a declared "UCS-4"
// names no order; otherwise the declared encoding's name; "UTF-8" when
// nothing is found. The unusual UCS-4 orders 2143 and 3412 give an empty
// text: nothing here converts them.
//
// Pure function of the octets; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace nyx {

// The encoding and the length of the byte-order mark (0 without one).
struct TnyxXMLCharset {
  String Name;
  int32_t MarkLength = 0;
};
TnyxXMLCharset DetectXMLCharset(std::span<const uint8_t> aHead);

// The same over the stream from its position; the position is left after a
// byte-order mark, else where it was.
String DetectXMLCharset(TStream& aStream);

}  // namespace nyx
