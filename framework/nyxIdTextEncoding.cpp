/*
 * Converts between UTF-8 text, UTF-16 units and encoded bytes, and hands out encoding objects that
 * are mostly shared. The overloads taking arrays, ranges or text check their arguments, then pass
 * the work to pointer-based count and write methods, or to the Do hooks for text. By default those
 * hooks go through UTF-16; UTF-8 and the single-byte encodings take a direct route that has to
 * give the same result. Output is usually measured first and written second, so an encoding's
 * count and write methods must agree. The helpers at the end put the default encoding in place of
 * a null one.
 */
#include "framework/nyxIdTextEncoding.h"

#include <algorithm>
#include <cstring>

#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdText.h"
#include "platform/CodePages.h"
#include "platform/Format.h"

namespace nyx {

namespace {

// Range failures raise plain Exception, while an invalid code page raises EIdException, so a
// handler for EIdException alone does not see them.
[[noreturn]] void RaiseRange(const char* format, int32_t value) { throw Exception(Format(format, {value})); }
[[noreturn]] void RaiseRange(const char* message) { throw Exception(message); }

constexpr const char* RSCharIndexOutOfBounds = "Character index out of bounds (%d)";
constexpr const char* RSInvalidCount = "Invalid count (%d)";
constexpr const char* RSInvalidDestinationIndex = "Invalid destination index (%d)";
constexpr const char* RSInvalidDestinationArray = "Invalid destination array";
constexpr const char* RSInvalidSourceArray = "Invalid source array";

// The checks of every form that writes into a caller's array, in the
// original's order; needed is evaluated only once the others passed.
template <class Dest, class Needed>
int32_t CheckDestination(bool haveSource, int32_t count, const Dest& dest, int32_t destIndex, Needed needed) {
  // The order decides which message a caller gets: a negative count with an empty dest reports the
  // destination array, not the count. A count of 0 returns before destIndex and the source range
  // are looked at, so neither can fail then.
  if (!haveSource && count != 0) RaiseRange(RSInvalidSourceArray);
  if (dest.empty() && count != 0) RaiseRange(RSInvalidDestinationArray);
  if (count < 0) RaiseRange(RSInvalidCount, count);
  if (count == 0) return 0;
  if (destIndex < 0 || size_t(destIndex) >= dest.size()) RaiseRange(RSInvalidDestinationIndex, destIndex);
  // The callback checks the source range before it measures, so source errors come after the
  // destination errors above.
  int32_t n = needed();
  // The array is never grown. With 10 elements, destIndex 8 and n = 3, only 2 places are left and
  // the call raises before anything is written.
  if (int64_t(dest.size()) - destIndex < n) RaiseRange(RSInvalidDestinationArray);
  return n;
}

std::string_view AsView(const uint8_t* bytes, int32_t count) {
  // A negative count becomes an empty view; cast directly to size_t it would turn into a huge
  // length.
  return std::string_view(reinterpret_cast<const char*>(bytes), size_t(std::max(count, 0)));
}

// UTF-16 units of a UTF-8 text read with U+FFFD substitution.
int32_t Utf16Length(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int64_t units = 0;
  // DecodeUtf8Char sets len to the bytes it consumed, and that alone moves the loop forward.
  for (size_t i = 0, len = 0; i < text.size(); i += len) units += Utf16Units(DecodeUtf8Char(p + i, text.size() - i, len));
  return int32_t(units);
}

// One byte per UTF-16 unit: the code point when it is at most `highest`,
// else "?" for each unit. Never longer than the text: every unit takes at
// least one byte of UTF-8, and a malformed piece becomes a single "?".
TIdBytes SingleByteFromText(std::string_view text, char32_t highest) {
  // Sized for the worst case and cut to the bytes written at the end. With highest 0xFF, "é€" is 5
  // bytes of input and gives 2 bytes, 0xE9 and "?".
  TIdBytes out(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size(), i = 0, o = 0;
  while (i < n) {
    // Bytes below 0x80 are copied without a look at highest, so highest must be at least 0x7F for
    // this to agree with the unit-based GetBytes.
    if (p[i] < 0x80) {
      out[o++] = p[i++];
      continue;
    }
    size_t len;
    char32_t cp = DecodeUtf8Char(p + i, n - i, len);
    i += len;
    if (cp <= highest) {
      out[o++] = uint8_t(cp);
    } else {
      out[o++] = '?';
      // A code point from U+10000 up is two surrogates in UTF-16, so it needs a second "?" to
      // match the count from Utf16Length.
      if (cp >= 0x10000) out[o++] = '?';
    }
  }
  out.resize(o);
  return out;
}

}  // namespace

void IIdTextEncoding::CheckWideRange(const TIdWideChars& chars, int32_t index, int32_t count) {
  // An index equal to the size passes, which allows an empty range at the end. With 5 units, index
  // 3 and count 3, the next check raises because only 2 units remain.
  if (index < 0 || size_t(index) > chars.size()) RaiseRange(RSCharIndexOutOfBounds, index);
  if (count < 0 || int64_t(count) > int64_t(chars.size()) - index) RaiseRange(RSInvalidCount, count);
}

void IIdTextEncoding::CheckBytesRange(const TIdBytes& bytes, int32_t index, int32_t count) {
  if (index < 0 || size_t(index) > bytes.size()) RaiseRange(RSInvalidDestinationIndex, index);
  // A negative count and a count that runs past the end raise different messages here, whereas
  // CheckWideRange reports both as an invalid count.
  if (count < 0) RaiseRange(RSInvalidCount, count);
  if (int64_t(count) > int64_t(bytes.size()) - index) RaiseRange(RSInvalidDestinationArray);
}

void IIdTextEncoding::CheckTextRange(std::string_view text, int32_t index, int32_t count) {
  if (index < 0) RaiseRange(RSCharIndexOutOfBounds, index);
  // This also catches an index past the end, since the remainder is then negative: for 3 bytes,
  // index 4 and count 0, 0 > -1 raises and the message names the count. Index and count are bytes,
  // so a range can cut a multi-byte character in two.
  if (count < 0 || int64_t(count) > int64_t(text.size()) - index) RaiseRange(RSInvalidCount, count);
}

int32_t IIdTextEncoding::GetByteCount(const TIdWideChars& chars) {
  return chars.empty() ? 0 : GetByteCount(chars.data(), int32_t(chars.size()));
}

int32_t IIdTextEncoding::GetByteCount(const TIdWideChars& chars, int32_t charIndex, int32_t charCount) {
  CheckWideRange(chars, charIndex, charCount);
  return charCount == 0 ? 0 : GetByteCount(chars.data() + charIndex, charCount);
}

int32_t IIdTextEncoding::GetByteCount(std::string_view text) { return text.empty() ? 0 : DoTextByteCount(text); }

int32_t IIdTextEncoding::GetByteCount(std::string_view text, int32_t index, int32_t count) {
  CheckTextRange(text, index, count);
  return count == 0 ? 0 : DoTextByteCount(text.substr(size_t(index), size_t(count)));
}

TIdBytes IIdTextEncoding::GetBytes(const TIdWideChars& chars) {
  // An empty array needs no check here, because the pointer form returns an empty result for a
  // null pointer or a count of 0.
  return GetBytes(chars.data(), int32_t(chars.size()));
}

TIdBytes IIdTextEncoding::GetBytes(const TIdWideChars& chars, int32_t charIndex, int32_t charCount) {
  CheckWideRange(chars, charIndex, charCount);
  return charCount == 0 ? TIdBytes() : GetBytes(chars.data() + charIndex, charCount);
}

int32_t IIdTextEncoding::GetBytes(const TIdWideChars& chars, int32_t charIndex, int32_t charCount,
                                  TIdBytes& bytes, int32_t byteIndex) {
  // Writes into the caller's existing array from byteIndex on and returns the number of bytes
  // written. The range check sits in the callback so that it runs before GetByteCount reads any
  // unit.
  int32_t n = CheckDestination(!chars.empty(), charCount, bytes, byteIndex, [&] {
    CheckWideRange(chars, charIndex, charCount);
    return GetByteCount(chars.data() + charIndex, charCount);
  });
  if (n == 0) return 0;
  return GetBytes(chars.data() + charIndex, charCount, bytes.data() + byteIndex, n);
}

TIdBytes IIdTextEncoding::GetBytes(const char16_t* chars, int32_t charCount) {
  if (!chars || charCount <= 0) return {};
  // The first pass measures and the second writes. The resize then trims the array to what was
  // really written, should that be less than the measured size.
  TIdBytes out(size_t(GetByteCount(chars, charCount)));
  out.resize(size_t(GetBytes(chars, charCount, out.data(), int32_t(out.size()))));
  return out;
}

int32_t IIdTextEncoding::GetBytes(const char16_t* chars, int32_t charCount, TIdBytes& bytes, int32_t byteIndex) {
  // A null pointer with a non-zero count raises here, while the form that returns a new array
  // gives an empty result for it.
  int32_t n = CheckDestination(chars != nullptr, charCount, bytes, byteIndex,
                               [&] { return GetByteCount(chars, charCount); });
  if (n == 0) return 0;
  return GetBytes(chars, charCount, bytes.data() + byteIndex, n);
}

TIdBytes IIdTextEncoding::GetBytes(std::string_view text) { return text.empty() ? TIdBytes() : DoTextToBytes(text); }

TIdBytes IIdTextEncoding::GetBytes(std::string_view text, int32_t index, int32_t count) {
  CheckTextRange(text, index, count);
  return count == 0 ? TIdBytes() : DoTextToBytes(text.substr(size_t(index), size_t(count)));
}

int32_t IIdTextEncoding::GetBytes(std::string_view text, int32_t index, int32_t count, TIdBytes& bytes,
                                  int32_t byteIndex) {
  // Declared outside the callback so that the text is encoded once: its size serves as the needed
  // count and its bytes are copied afterwards.
  TIdBytes encoded;
  int32_t n = CheckDestination(!text.empty(), count, bytes, byteIndex, [&] {
    CheckTextRange(text, index, count);
    encoded = DoTextToBytes(text.substr(size_t(index), size_t(count)));
    return int32_t(encoded.size());
  });
  // With a count of 0 byteIndex has not been checked, so no pointer may be formed from it.
  if (n > 0) std::memcpy(bytes.data() + byteIndex, encoded.data(), size_t(n));
  return n;
}

int32_t IIdTextEncoding::GetCharCount(const TIdBytes& bytes) {
  return bytes.empty() ? 0 : GetCharCount(bytes.data(), int32_t(bytes.size()));
}

int32_t IIdTextEncoding::GetCharCount(const TIdBytes& bytes, int32_t byteIndex, int32_t byteCount) {
  CheckBytesRange(bytes, byteIndex, byteCount);
  return byteCount == 0 ? 0 : GetCharCount(bytes.data() + byteIndex, byteCount);
}

TIdWideChars IIdTextEncoding::GetChars(const TIdBytes& bytes) {
  return GetChars(bytes.data(), int32_t(bytes.size()));
}

TIdWideChars IIdTextEncoding::GetChars(const TIdBytes& bytes, int32_t byteIndex, int32_t byteCount) {
  CheckBytesRange(bytes, byteIndex, byteCount);
  return byteCount == 0 ? TIdWideChars() : GetChars(bytes.data() + byteIndex, byteCount);
}

int32_t IIdTextEncoding::GetChars(const TIdBytes& bytes, int32_t byteIndex, int32_t byteCount,
                                  TIdWideChars& chars, int32_t charIndex) {
  // Mirrors the writing form of GetBytes: destination checks first, then the source range, then
  // the measuring, with room counted in UTF-16 units.
  int32_t n = CheckDestination(!bytes.empty(), byteCount, chars, charIndex, [&] {
    CheckBytesRange(bytes, byteIndex, byteCount);
    return GetCharCount(bytes.data() + byteIndex, byteCount);
  });
  if (n == 0) return 0;
  return GetChars(bytes.data() + byteIndex, byteCount, chars.data() + charIndex, n);
}

TIdWideChars IIdTextEncoding::GetChars(const uint8_t* bytes, int32_t byteCount) {
  if (!bytes || byteCount <= 0) return {};
  // Measure, write, then trim, as GetBytes does in the other direction.
  TIdWideChars out(size_t(GetCharCount(bytes, byteCount)), u'\0');
  out.resize(size_t(GetChars(bytes, byteCount, out.data(), int32_t(out.size()))));
  return out;
}

int32_t IIdTextEncoding::GetChars(const uint8_t* bytes, int32_t byteCount, TIdWideChars& chars,
                                  int32_t charIndex) {
  int32_t n = CheckDestination(bytes != nullptr, byteCount, chars, charIndex,
                               [&] { return GetCharCount(bytes, byteCount); });
  if (n == 0) return 0;
  return GetChars(bytes, byteCount, chars.data() + charIndex, n);
}

String IIdTextEncoding::GetString(const TIdBytes& bytes) {
  return bytes.empty() ? String() : DoBytesToText(bytes.data(), int32_t(bytes.size()));
}

String IIdTextEncoding::GetString(const TIdBytes& bytes, int32_t byteIndex, int32_t byteCount) {
  CheckBytesRange(bytes, byteIndex, byteCount);
  return byteCount == 0 ? String() : DoBytesToText(bytes.data() + byteIndex, byteCount);
}

String IIdTextEncoding::GetString(const uint8_t* bytes, int32_t byteCount) {
  return (!bytes || byteCount <= 0) ? String() : DoBytesToText(bytes, byteCount);
}

// The default route for text: convert to UTF-16 and use the unit-based methods. An encoding that
// overrides one of DoTextByteCount and DoTextToBytes must override the other to match, or the
// counts will not fit the bytes.
int32_t IIdTextEncoding::DoTextByteCount(std::string_view text) {
  std::u16string u = Utf8ToUtf16(text);
  return GetByteCount(u.data(), int32_t(u.size()));
}

TIdBytes IIdTextEncoding::DoTextToBytes(std::string_view text) {
  std::u16string u = Utf8ToUtf16(text);
  return GetBytes(u.data(), int32_t(u.size()));
}

String IIdTextEncoding::DoBytesToText(const uint8_t* bytes, int32_t byteCount) {
  return Utf16ToUtf8(GetChars(bytes, byteCount));
}

// ---- code pages ----

TIdMBCSEncoding::TIdMBCSEncoding() : TIdMBCSEncoding(CP_ACP, 0, 0) {}
TIdMBCSEncoding::TIdMBCSEncoding(uint32_t codePage) : TIdMBCSEncoding(codePage, 0, 0) {}

TIdMBCSEncoding::TIdMBCSEncoding(uint32_t codePage, uint32_t mbToWCharFlags, uint32_t wCharToMBFlags)
    : FCodePage(codePage), FMBToWCharFlags(mbToWCharFlags), FWCharToMBFlags(wCharToMBFlags) {
  // The requested number is replaced by the one GetCodePageInfo reports, and the later comparisons
  // with CP_UTF8 and the choice of preamble use that. If 20127 is not available, page 1252 and
  // then 437 stand in for it, and the object then works with that page.
  TCodePageInfo info;
  bool ok = GetCodePageInfo(codePage, info);
  if (!ok && codePage == 20127) ok = GetCodePageInfo(1252, info) || GetCodePageInfo(437, info);
  if (!ok) throw EIdException(Format("Invalid codepage (%d)", {codePage}));
  FCodePage = info.CodePage;
  FMaxCharSize = int32_t(info.MaxCharSize);
  FIsSingleByte = info.MaxCharSize == 1;
}

int32_t TIdMBCSEncoding::GetByteCount(const char16_t* chars, int32_t charCount) {
  // A null buffer of size 0 asks the converter for the length only; GetCharCount does the same.
  return Utf16ToCodePage(FCodePage, chars, charCount, nullptr, 0);
}

int32_t TIdMBCSEncoding::GetBytes(const char16_t* chars, int32_t charCount, uint8_t* bytes, int32_t byteCount) {
  return Utf16ToCodePage(FCodePage, chars, charCount, bytes, byteCount);
}

int32_t TIdMBCSEncoding::GetCharCount(const uint8_t* bytes, int32_t byteCount) {
  return CodePageToUtf16(FCodePage, bytes, byteCount, nullptr, 0);
}

int32_t TIdMBCSEncoding::GetChars(const uint8_t* bytes, int32_t byteCount, char16_t* chars, int32_t charCount) {
  return CodePageToUtf16(FCodePage, bytes, byteCount, chars, charCount);
}

// An upper bound with room for one extra character: 10 characters on a page with at most 2 bytes
// each give 22.
int32_t TIdMBCSEncoding::GetMaxByteCount(int32_t charCount) { return (charCount + 1) * FMaxCharSize; }
int32_t TIdMBCSEncoding::GetMaxCharCount(int32_t byteCount) { return byteCount; }

// The byte order mark that belongs to the resolved code page; pages without one give an empty
// array.
TIdBytes TIdMBCSEncoding::GetPreamble() {
  switch (FCodePage) {
    case 1200: return {0xFF, 0xFE};
    case 1201: return {0xFE, 0xFF};
    case 12000: return {0xFF, 0xFE, 0x00, 0x00};
    case 12001: return {0x00, 0x00, 0xFE, 0xFF};
    case CP_UTF8: return {0xEF, 0xBB, 0xBF};
    default: return {};
  }
}

// UTF-8 text to UTF-8 bytes is a copy once the text is known to be valid;
// the result equals the round trip through UTF-16 units.
int32_t TIdMBCSEncoding::DoTextByteCount(std::string_view text) {
  if (FCodePage != CP_UTF8) return TIdTextEncodingBase::DoTextByteCount(text);
  // Invalid text is counted after its repair, because DoTextToBytes writes the repaired form and
  // its length can differ from the input's.
  return IsValidUtf8(text) ? int32_t(text.size()) : int32_t(SanitizeUtf8(text).size());
}

TIdBytes TIdMBCSEncoding::DoTextToBytes(std::string_view text) {
  if (FCodePage != CP_UTF8) return TIdTextEncodingBase::DoTextToBytes(text);
  if (IsValidUtf8(text)) return TIdBytes(text.begin(), text.end());
  String s = SanitizeUtf8(text);
  return TIdBytes(s.begin(), s.end());
}

bool TIdMBCSEncoding::LeavesTextUnchanged(std::string_view text) {
  // True means that encoding would give back the same bytes. The answer is cautious: other code
  // pages say false even for plain ASCII text.
  return FCodePage == CP_UTF8 && IsValidUtf8(text);
}

String TIdMBCSEncoding::DoBytesToText(const uint8_t* bytes, int32_t byteCount) {
  if (FCodePage != CP_UTF8) return TIdTextEncodingBase::DoBytesToText(bytes, byteCount);
  return SanitizeUtf8(AsView(bytes, byteCount));
}

TIdUTF7Encoding::TIdUTF7Encoding() : TIdMBCSEncoding(CP_UTF7) {}
// The worst case of the encoder (RFC 2152, every base64 run closed with
// "-"): a lone unit outside the direct set takes five bytes ("+AOk-") and
// a "+" between two of them two ("+-"), so n units take at most
// (7n + 3) / 2 bytes; 3n + 2 is too small from three units on.
int32_t TIdUTF7Encoding::GetMaxByteCount(int32_t charCount) {
  // For n = 3, "é+é" becomes "+AOk-", "+-" and "+AOk-", which is 5 + 2 + 5 = 12 bytes, and (21 +
  // 3) / 2 is 12 as well. The product is taken in 64 bits and capped, so a large count cannot
  // overflow.
  return int32_t(std::min<int64_t>((7 * int64_t(charCount) + 3) / 2, INT32_MAX));
}
int32_t TIdUTF7Encoding::GetMaxCharCount(int32_t byteCount) { return byteCount; }

TIdUTF8Encoding::TIdUTF8Encoding() : TIdMBCSEncoding(CP_UTF8) {}
// One UTF-16 unit takes at most 3 bytes, and a surrogate pair takes 4 for its two units. The added
// 3 leave room for one more unit.
int32_t TIdUTF8Encoding::GetMaxByteCount(int32_t charCount) { return 3 * charCount + 3; }
int32_t TIdUTF8Encoding::GetMaxCharCount(int32_t byteCount) { return byteCount + 1; }
TIdBytes TIdUTF8Encoding::GetPreamble() { return {0xEF, 0xBB, 0xBF}; }

// ---- UTF-16 ----

TIdUTF16LittleEndianEncoding::TIdUTF16LittleEndianEncoding() {
  FIsSingleByte = false;
  // The widest character is a surrogate pair, two units of 2 bytes.
  FMaxCharSize = 4;
}

int32_t TIdUTF16LittleEndianEncoding::GetByteCount(const char16_t*, int32_t charCount) {
  return charCount > 0 ? charCount * 2 : 0;
}

int32_t TIdUTF16LittleEndianEncoding::GetBytes(const char16_t* chars, int32_t charCount, uint8_t* bytes,
                                               int32_t byteCount) {
  // Only whole units are written: a buffer of 5 bytes takes 2 units and the result is 4. A
  // negative count skips the loop and returns 0.
  int32_t n = std::min(charCount, byteCount / 2);
  for (int32_t i = 0; i < n; ++i) {
    uint8_t lo = uint8_t(chars[i]), hi = uint8_t(chars[i] >> 8);
    // Bytes are placed one at a time, so the output depends on FBigEndian and not on the byte
    // order or alignment rules of the machine.
    bytes[2 * i] = FBigEndian ? hi : lo;
    bytes[2 * i + 1] = FBigEndian ? lo : hi;
  }
  return std::max(n, 0) * 2;
}

int32_t TIdUTF16LittleEndianEncoding::GetCharCount(const uint8_t*, int32_t byteCount) {
  // An odd last byte is dropped, so 5 bytes count as 2 units; GetChars stops at the same point.
  return byteCount > 0 ? byteCount / 2 : 0;
}

int32_t TIdUTF16LittleEndianEncoding::GetChars(const uint8_t* bytes, int32_t byteCount, char16_t* chars,
                                               int32_t charCount) {
  int32_t n = std::min(byteCount / 2, charCount);
  for (int32_t i = 0; i < n; ++i) {
    uint8_t first = bytes[2 * i], second = bytes[2 * i + 1];
    // The bytes 0x20 0xAC read as U+20AC in big-endian order and as U+AC20 in little-endian order.
    chars[i] = FBigEndian ? char16_t((first << 8) | second) : char16_t((second << 8) | first);
  }
  return std::max(n, 0);
}

int32_t TIdUTF16LittleEndianEncoding::GetMaxByteCount(int32_t charCount) { return 2 * charCount + 2; }
int32_t TIdUTF16LittleEndianEncoding::GetMaxCharCount(int32_t byteCount) {
  // A bound that rounds an odd byte up and adds one: 5 bytes give 2 + 1 + 1 = 4, though
  // GetCharCount returns 2.
  return byteCount / 2 + byteCount % 2 + 1;
}
TIdBytes TIdUTF16LittleEndianEncoding::GetPreamble() { return {0xFF, 0xFE}; }

// The base constructor has already set the sizes; the flag alone turns the inherited reading and
// writing loops around.
TIdUTF16BigEndianEncoding::TIdUTF16BigEndianEncoding() { FBigEndian = true; }
TIdBytes TIdUTF16BigEndianEncoding::GetPreamble() { return {0xFE, 0xFF}; }

// ---- ASCII and 8-bit ----

TIdSingleByteEncoding::TIdSingleByteEncoding(char16_t highest) : FHighest(highest) {
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

int32_t TIdSingleByteEncoding::GetByteCount(const char16_t*, int32_t charCount) { return std::max(charCount, 0); }

int32_t TIdSingleByteEncoding::GetBytes(const char16_t* chars, int32_t charCount, uint8_t* bytes,
                                        int32_t byteCount) {
  int32_t n = std::max(std::min(charCount, byteCount), 0);
  for (int32_t i = 0; i < n; ++i) bytes[i] = chars[i] > FHighest ? uint8_t('?') : uint8_t(chars[i]);
  return n;
}

int32_t TIdSingleByteEncoding::GetCharCount(const uint8_t*, int32_t byteCount) { return std::max(byteCount, 0); }

int32_t TIdSingleByteEncoding::GetChars(const uint8_t* bytes, int32_t byteCount, char16_t* chars,
                                        int32_t charCount) {
  int32_t n = std::max(std::min(byteCount, charCount), 0);
  // With a limit of 0x7F the byte 0xE9 reads as U+FFFD; with 0xFF it reads as U+00E9.
  for (int32_t i = 0; i < n; ++i) chars[i] = bytes[i] > FHighest ? char16_t(kReplacementChar) : char16_t(bytes[i]);
  return n;
}

int32_t TIdSingleByteEncoding::GetMaxByteCount(int32_t charCount) { return charCount; }
int32_t TIdSingleByteEncoding::GetMaxCharCount(int32_t byteCount) { return byteCount; }

// Counts UTF-16 units rather than code points, because SingleByteFromText writes two bytes for a
// character above U+FFFF.
int32_t TIdSingleByteEncoding::DoTextByteCount(std::string_view text) { return Utf16Length(text); }
TIdBytes TIdSingleByteEncoding::DoTextToBytes(std::string_view text) { return SingleByteFromText(text, FHighest); }

bool TIdSingleByteEncoding::LeavesTextUnchanged(std::string_view text) {
  // Only ASCII keeps its bytes: "é" is C3 A9 in UTF-8 but a single byte or "?" here. The cast
  // matters where char is signed, as such bytes would otherwise compare as negative.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

String TIdSingleByteEncoding::DoBytesToText(const uint8_t* bytes, int32_t byteCount) {
  String out;
  // byteCount must not be negative, or reserve is asked for a huge size and throws; the GetString
  // forms call this with at least one byte. The text can outgrow the reserve, since a byte from
  // 0x80 up takes two or three bytes in UTF-8.
  out.reserve(size_t(byteCount));
  for (int32_t i = 0; i < byteCount; ++i) {
    if (bytes[i] < 0x80)
      out += char(bytes[i]);
    else
      AppendUtf8(out, bytes[i] > FHighest ? kReplacementChar : char32_t(bytes[i]));
  }
  return out;
}

// ---- shared objects and conversions ----

namespace {

// Held by a reference that is never destroyed, so code running during
// process exit still finds the object.
template <class T>
const IIdTextEncodingPtr& SharedEncoding() {
  // Each T has its own instance, created on first use; C++ runs this initialization once even when
  // several threads arrive together.
  static const IIdTextEncodingPtr& instance = *new IIdTextEncodingPtr(std::make_shared<T>());
  return instance;
}

const IIdTextEncodingPtr& OrDefault(const IIdTextEncodingPtr& encoding) {
  return encoding ? encoding : GetEncodingDefault();
}

}  // namespace

// GetEncodingDefault and GetEncodingByKind would call each other without end if the default kind
// were tekDefault.
static_assert(IdDefaultTextEncodingKind != tekDefault, "the default kind must name a real encoding");
const IIdTextEncodingPtr& GetEncodingDefault() { return GetEncodingByKind(IdDefaultTextEncodingKind); }
// The code page is resolved when the object is first created and stays the same for the rest of
// the process.
const IIdTextEncodingPtr& GetEncodingOSDefault() { return SharedEncoding<TIdMBCSEncoding>(); }
const IIdTextEncodingPtr& GetEncoding8Bit() { return SharedEncoding<TId8BitEncoding>(); }
const IIdTextEncodingPtr& GetEncodingASCII() { return SharedEncoding<TIdASCIIEncoding>(); }
const IIdTextEncodingPtr& GetEncodingUTF16BE() { return SharedEncoding<TIdUTF16BigEndianEncoding>(); }
const IIdTextEncodingPtr& GetEncodingUTF16LE() { return SharedEncoding<TIdUTF16LittleEndianEncoding>(); }
const IIdTextEncodingPtr& GetEncodingUTF7() { return SharedEncoding<TIdUTF7Encoding>(); }
const IIdTextEncodingPtr& GetEncodingUTF8() { return SharedEncoding<TIdUTF8Encoding>(); }

const IIdTextEncodingPtr& GetEncodingByKind(TIdTextEncodingKind kind) {
  // Bits above the low seven are ignored, so a kind with 0x80 added selects the same encoding. A
  // value that matches no case gives the OS default instead of an error.
  switch (kind & 0x7F) {
    case tekDefault: return GetEncodingDefault();
    case tek8Bit: return GetEncoding8Bit();
    case tekASCII: return GetEncodingASCII();
    case tekUTF16BE: return GetEncodingUTF16BE();
    case tekUTF16LE: return GetEncodingUTF16LE();
    case tekUTF7: return GetEncodingUTF7();
    case tekUTF8: return GetEncodingUTF8();
    default: return GetEncodingOSDefault();
  }
}

// Returns by value because the default case builds a new object on each call, while the listed
// pages return the shared ones. An unknown page raises EIdException from the constructor.
IIdTextEncodingPtr GetEncodingByCodePage(uint16_t codePage) {
  switch (codePage) {
    case 1200: return GetEncodingUTF16LE();
    case 1201: return GetEncodingUTF16BE();
    case 20127: return GetEncodingASCII();
    // ISO-8859-1 is the 8-bit encoding byte for byte (U+0000-U+00FF), and
    // the HTTP default for text: no converter needs opening for it.
    case 28591: return GetEncoding8Bit();
    case CP_UTF7: return GetEncodingUTF7();
    case CP_UTF8: return GetEncodingUTF8();
    default: return std::make_shared<TIdMBCSEncoding>(codePage);
  }
}

void AssignDefaultEncoding(IIdTextEncodingPtr& encoding, TIdTextEncodingKind kind) {
  if (!encoding) encoding = GetEncodingByKind(kind);
}

// The result may refer to first or second itself, so it must not be kept longer than those
// pointers live.
const IIdTextEncodingPtr& FirstAssignedEncoding(const IIdTextEncodingPtr& first, const IIdTextEncodingPtr& second,
                                                TIdTextEncodingKind kind) {
  if (first) return first;
  if (second) return second;
  return GetEncodingByKind(kind);
}

IIdTextEncodingPtr CompareExchangeInterface(std::atomic<IIdTextEncodingPtr>& target,
                                            const IIdTextEncodingPtr& newValue,
                                            const IIdTextEncodingPtr& expected) {
  // On failure compare_exchange_strong loads the current value of target into previous; on success
  // previous still equals expected. A result equal to expected therefore means that newValue was
  // stored: with expected null, a null result says this call filled the slot.
  IIdTextEncodingPtr previous = expected;
  target.compare_exchange_strong(previous, newValue);
  return previous;
}

TIdBytes TextToBytes(std::string_view text, const IIdTextEncodingPtr& encoding) {
  return OrDefault(encoding)->GetBytes(text);
}

TIdBytes TextRangeToBytes(std::string_view text, int32_t length, int32_t index, const IIdTextEncodingPtr& encoding) {
  Assert(index >= 0, "nyxIdGlobal: TextRangeToBytes: negative index");
  // For "hello" with index 3 and length 10, n is 2 and "lo" is encoded; a negative length takes
  // everything from index on.
  int32_t n = ClampedRangeLength(text, length, index);
  if (n == 0) return {};
  return OrDefault(encoding)->GetBytes(text.substr(size_t(index), size_t(n)));
}

TIdBytes CharToBytes(char16_t ch, const IIdTextEncodingPtr& encoding) {
  // ch is one UTF-16 unit, so a character above U+FFFF does not fit and has to go through
  // TextToBytes.
  return OrDefault(encoding)->GetBytes(&ch, 1);
}

void AppendTextAsBytes(TIdBytes& dest, std::string_view text, int32_t length, const IIdTextEncodingPtr& encoding) {
  // A negative length, or one beyond the end, takes the whole text. The length is in bytes and can
  // split a multi-byte character.
  if (length >= 0 && size_t(length) < text.size()) text = text.substr(0, size_t(length));
  if (text.empty()) return;
  // Encoding finishes before dest is touched, so dest keeps its content if the encoding raises.
  TIdBytes bytes = OrDefault(encoding)->GetBytes(text);
  dest.insert(dest.end(), bytes.begin(), bytes.end());
}

String BytesToText(const TIdBytes& bytes, int32_t index, int32_t count, const IIdTextEncodingPtr& encoding) {
  Assert(index >= 0, "nyxIdGlobal: BytesToText: negative index");
  int32_t n = ClampedBytesLength(bytes, count, index);
  // Nothing to read gives empty text, and the pointer is not formed from an index past the end.
  if (n <= 0) return {};
  return OrDefault(encoding)->GetString(bytes.data() + index, n);
}

String BytesToText(const TIdBytes& bytes, const IIdTextEncodingPtr& encoding) {
  // A count of -1 asks for all bytes from the index on.
  return BytesToText(bytes, 0, -1, encoding);
}

// Each byte becomes the code point of the same value, so no byte is replaced. The result is UTF-8,
// where 0xE9 takes two bytes (C3 A9), so offsets in the text need not match indexes in the array.
String BytesToText8Bit(const TIdBytes& bytes) { return BytesToText(bytes, 0, -1, GetEncoding8Bit()); }

String BytesRangeToText8Bit(const TIdBytes& bytes, int32_t index, int32_t count) {
  return BytesToText(bytes, index, count, GetEncoding8Bit());
}

}  // namespace nyx
