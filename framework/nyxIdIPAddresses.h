// IP address text: classic IPv4 parsing and the IPv6 text forms. Keep no
// state; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/nyxIdGlobal.h"

namespace nyx {

// Classic address parsing: parts of a dotted text may be decimal, octal
// (leading 0) or hexadecimal ("0x"); a short form's last part fills the
// remaining bytes. error is cleared on success.
uint32_t IPv4TextToLongWord(std::string_view text, bool& error);
String LongWordToIPv4Text(uint32_t value);
// The full form of an IPv6 address ("0:0:0:0:0:0:0:1"), or "" when it is not one.
String CanonicalIPv6Text(std::string_view text);
String IPv6WordsToText(const TIdIPv6Address& words);
void TryIPv6TextToWords(std::string_view text, TIdIPv6Address& words, bool& error);
// Raises EIdInvalidIPv6Address "%s is not a valid IPv6 address".
void IPv6TextToWords(std::string_view text, TIdIPv6Address& words);

}  // namespace nyx
