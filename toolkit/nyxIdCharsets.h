// Character sets: the table of the IANA character-set registry's names and
// aliases with the code page of each, the look-ups that turn a charset name
// from a header into a text encoding, and the locale's default charset.
//
// The table is constant and shared by all threads. It has 912 entries at
// fixed indices that callers may compare (1 US-ASCII, 688 UTF-8, 819
// UNICODE-1-1, ...). Entry 0 is empty; the others are the registry's
// records, each listed as its preferred MIME name, its name, then its
// aliases, without repeats. Names compare ignoring ASCII case and the
// first match wins. Nothing here raises:
// an unknown name or an encoding the platform cannot make gives the 8-bit
// encoding.
#pragma once

#include <cstdint>
#include <span>

#include "framework/nyxIdGlobal.h"
#include "platform/Streams.h"

namespace nyx {

struct TIdCharsetEntry {
  const char* Name;
  uint16_t CodePage;  // 0: none
};

// The whole table, entry 0 included.
std::span<const TIdCharsetEntry> IdCharsetNames();

// Index of the first entry whose name equals name ignoring case; the forms
// without hyphen UTF7, UTF8, UTF16, UTF16LE, UTF16BE, UTF32, UTF32LE,
// UTF32BE give UTF-7, UTF-8, UTF-16LE, UTF-16LE, UTF-16BE, UTF-32LE,
// UTF-32LE, UTF-32BE, and UCS-4BE, UCS-4LE give UTF-32BE, UTF-32LE; 0 when
// none.
int32_t CharsetIndexOfName(std::string_view name);
// The name of an entry ("" outside the table).
String CharsetNameOfIndex(int32_t index);
// The code page of the named entry; 0 for unknown names.
uint16_t CodePageOfCharset(std::string_view name);
// The framework's encoding for the charset's code page; the 8-bit encoding
// for an empty or unknown name, a name without code page, or a code page
// the platform cannot convert.
IIdTextEncodingPtr CharsetToTextEncoding(std::string_view name);
// A body text in charset, an empty charset meaning UTF-8: its byte count
// and its bytes. UTF-8 takes the shared encoding without a look-up or a
// reference count (every answer of a server asks).
int32_t BodyByteCount(std::string_view charset, std::string_view text);
TIdBytes BodyBytes(std::string_view charset, std::string_view text);
// The stream from its position to the end, decoded in the charset.
String ReadStreamInCharset(TStream& stream, std::string_view charset);

// The charset table index for the system locale's primary language:
// GB2312 (simplified Chinese), Big5 (other Chinese), ISO-2022-JP, csEUCKR,
// KOI8-R (Russian), windows-1251 (Ukrainian), else UNICODE-1-1. The locale
// is LC_ALL, else LC_CTYPE, else LANG.
int32_t DefaultCharSetForLocale();
// The same for a locale name such as "zh_CN.UTF-8".
int32_t DefaultCharSetForLocaleName(std::string_view locale);

}  // namespace nyx
