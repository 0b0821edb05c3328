// Unicode transforms and code-page conversion: what the text encodings hand
// to "the system".
//
// UTF-8 <-> UTF-16 is done here. Malformed UTF-8 becomes one U+FFFD per
// maximal invalid subsequence (Unicode 15, section 3.9, "U+FFFD substitution
// of maximal subparts"); an unpaired surrogate written as UTF-8 becomes
// U+FFFD. Code pages 65001 (UTF-8) and 65000 (UTF-7, RFC 2152) use our own
// codecs; every other code page goes through iconv. Characters a code page
// cannot carry become "?", bytes it cannot read become U+FFFD; nothing here
// raises, and no routine reads past the count it is given.
//
// The system ("ANSI") code page is UTF-8 (65001), as on Linux.
// All routines are thread-safe (no shared state after start-up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace nyx {

constexpr char32_t kReplacementChar = 0xFFFD;

constexpr uint32_t CP_ACP = 0;
constexpr uint32_t CP_UTF7 = 65000;
constexpr uint32_t CP_UTF8 = 65001;

// ---- Unicode transforms -------------------------------------------------------

// Decodes one code point from p[0..n) (n >= 1) and sets len to the bytes it
// took (>= 1). A malformed sequence yields U+FFFD and len covers its maximal
// subpart.
char32_t DecodeUtf8Char(const uint8_t* p, size_t n, size_t& len);
// Appends the UTF-8 form of cp; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void AppendUtf8(String& out, char32_t cp);
// Number of UTF-16 units the code point takes (1 or 2).
inline int Utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

bool IsValidUtf8(std::string_view s);
// The text with every malformed sequence replaced by U+FFFD; valid text is
// returned unchanged.
String SanitizeUtf8(std::string_view s);
std::u16string Utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD: text inside the system is valid UTF-8.
String Utf16ToUtf8(std::u16string_view s);

// ---- code pages ----------------------------------------------------------------

struct TCodePageInfo {
  uint32_t CodePage = 0;     // the real code page (CP_ACP resolved)
  uint32_t MaxCharSize = 1;  // bytes per character at most
  String Name;               // iconv name, or "UTF-8" / "UTF-7"
};

// The system code page (65001).
uint32_t GetACP();
// Describes a code page; false when it is unknown here or iconv cannot
// convert it. CP_ACP describes the system code page.
bool GetCodePageInfo(uint32_t codePage, TCodePageInfo& info);

// Converts n bytes of the code page to UTF-16 units. With out == nullptr it
// only counts. Returns the units produced; when they do not fit in room
// nothing is written and 0 is returned (as the system call fails).
int32_t CodePageToUtf16(uint32_t codePage, const uint8_t* in, int32_t n, char16_t* out, int32_t room);
// Converts n UTF-16 units to the code page; same contract as above.
int32_t Utf16ToCodePage(uint32_t codePage, const char16_t* in, int32_t n, uint8_t* out, int32_t room);

}  // namespace nyx
