#include "framework/nyxIdGlobal.h"

#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale>
#include <vector>

#include "framework/nyxIdStreamVCL.h"

#include "platform/CodePages.h"
#include "platform/Format.h"

namespace nyx {

namespace {

template <class T>
TIdBytes PackLE(T value) {
  using U = std::make_unsigned_t<T>;
  U v = U(value);
  TIdBytes out(sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = uint8_t(v >> (8 * i));
  return out;
}

template <class T>
void StoreLE(T value, TIdBytes& bytes, int32_t index) {
  Assert(index >= 0 && size_t(index) + sizeof(T) <= bytes.size(), "Store outside the byte array");
  using U = std::make_unsigned_t<T>;
  U v = U(value);
  for (size_t i = 0; i < sizeof(T); ++i) bytes[size_t(index) + i] = uint8_t(v >> (8 * i));
}

template <class T>
T LoadLE(const TIdBytes& bytes, int32_t index) {
  Assert(index >= 0 && size_t(index) + sizeof(T) <= bytes.size(), "Read outside the byte array");
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= U(U(bytes[size_t(index) + i]) << (8 * i));
  return T(v);
}

}  // namespace

int32_t ClampedBytesLength(const TIdBytes& bytes, int32_t length, int32_t index) {
  Assert(index >= 0, "ClampedBytesLength: negative index");
  int64_t available = int64_t(bytes.size()) - index;
  if (available < 0) available = 0;
  if (length >= 0 && length < available) available = length;
  return int32_t(available);
}

TIdBytes RawMemoryToBytes(const void* memory, int32_t size) {
  if (size <= 0) return {};
  const auto* p = static_cast<const uint8_t*>(memory);
  return TIdBytes(p, p + size);
}

TIdBytes BytesRangeToBytes(const TIdBytes& bytes, int32_t length, int32_t index) {
  int32_t n = ClampedBytesLength(bytes, length, index);
  if (n <= 0) return {};
  return TIdBytes(bytes.begin() + index, bytes.begin() + index + n);
}

TIdBytes ByteToBytes(uint8_t value) { return TIdBytes{value}; }
TIdBytes Int16ToBytes(int16_t value) { return PackLE(value); }
TIdBytes UInt16ToBytes(uint16_t value) { return PackLE(value); }
TIdBytes Int32ToBytes(int32_t value) { return PackLE(value); }
TIdBytes UInt32ToBytes(uint32_t value) { return PackLE(value); }
TIdBytes Int64ToBytes(int64_t value) { return PackLE(value); }
TIdBytes UInt64ToBytes(uint64_t value) { return PackLE(value); }

void StoreInt16InBytes(int16_t value, TIdBytes& bytes, int32_t index) { StoreLE(value, bytes, index); }
void StoreInt32InBytes(int32_t value, TIdBytes& bytes, int32_t index) { StoreLE(value, bytes, index); }
void StoreInt64InBytes(int64_t value, TIdBytes& bytes, int32_t index) { StoreLE(value, bytes, index); }

void StoreIPv6InBytes(const TIdIPv6Address& value, TIdBytes& bytes, int32_t index) {
  Assert(index >= 0 && size_t(index) + 16 <= bytes.size(), "Store outside the byte array");
  std::memcpy(bytes.data() + index, value.data(), 16);
}

uint16_t BytesToUInt16(const TIdBytes& bytes, int32_t index) { return LoadLE<uint16_t>(bytes, index); }
int32_t BytesToInt32(const TIdBytes& bytes, int32_t index) { return LoadLE<int32_t>(bytes, index); }
int64_t BytesToInt64(const TIdBytes& bytes, int32_t index) { return LoadLE<int64_t>(bytes, index); }

String BytesToIPv4Text(const TIdBytes& bytes, int32_t index) {
  Assert(index >= 0 && size_t(index) + 4 <= bytes.size(), "Read outside the byte array");
  String s;
  for (int i = 0; i < 4; ++i) {
    if (i) s += '.';
    s += std::to_string(bytes[size_t(index) + size_t(i)]);
  }
  return s;
}

TIdIPv6Address BytesToIPv6Address(const TIdBytes& bytes, int32_t index) {
  Assert(index >= 0 && size_t(index) + 16 <= bytes.size(), "Read outside the byte array");
  TIdIPv6Address a;
  std::memcpy(a.data(), bytes.data() + index, 16);
  return a;
}

void BytesToRawMemory(const TIdBytes& bytes, void* memory, int32_t count) {
  Assert(count >= 0 && size_t(count) <= bytes.size(), "BytesToRawMemory: count past the end");
  if (count > 0) std::memcpy(memory, bytes.data(), size_t(count));
}

void CopyBytesRange(const TIdBytes& source, int32_t sourceIndex, TIdBytes& dest, int32_t destIndex,
                    int32_t count) {
  Assert(sourceIndex >= 0 && int64_t(source.size()) >= int64_t(sourceIndex) + std::max(count, 0),
         "CopyBytesRange: source range past the end");
  if (count <= 0) return;
  Assert(destIndex >= 0 && int64_t(dest.size()) >= int64_t(destIndex) + count,
         "CopyBytesRange: destination too short");
  std::memmove(dest.data() + destIndex, source.data() + sourceIndex, size_t(count));
}

void AppendBytesRange(TIdBytes& dest, const TIdBytes& source, int32_t index, int32_t count) {
  Assert(index >= 0, "AppendBytesRange: negative index");
  int32_t n = ClampedBytesLength(source, count, index);
  if (n <= 0) return;
  if (&dest == &source) {
    TIdBytes copy(source.begin() + index, source.begin() + index + n);
    dest.insert(dest.end(), copy.begin(), copy.end());
    return;
  }
  dest.insert(dest.end(), source.begin() + index, source.begin() + index + n);
}

void PushByte(TIdBytes& dest, uint8_t value) { dest.push_back(value); }

void RemoveBytesAt(TIdBytes& bytes, int32_t count, int32_t index) {
  Assert(index >= 0, "RemoveBytesAt: negative index");
  int64_t n = std::min<int64_t>(count, int64_t(bytes.size()) - index);
  if (n < 1) return;
  bytes.erase(bytes.begin() + index, bytes.begin() + index + n);
}

void FillBytesValue(TIdBytes& bytes, int32_t count, uint8_t value) {
  Assert(count <= int32_t(bytes.size()), "FillBytesValue: count past the end");
  if (count > 0) std::memset(bytes.data(), value, size_t(count));
}

int32_t IndexOfByte(uint8_t value, const TIdBytes& bytes, int32_t startIndex) {
  if (startIndex < 0) startIndex = 0;
  if (size_t(startIndex) >= bytes.size()) return -1;
  const void* p = std::memchr(bytes.data() + startIndex, value, bytes.size() - size_t(startIndex));
  return p ? int32_t(static_cast<const uint8_t*>(p) - bytes.data()) : -1;
}

bool ByteAtIsInSet(const TIdBytes& bytes, int32_t index, const TIdBytes& set) {
  if (index < 0) throw EIdException("Invalid AIndex");
  if (size_t(index) >= bytes.size()) return false;
  return std::find(set.begin(), set.end(), bytes[size_t(index)]) != set.end();
}

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}

String ByteToHexText(uint8_t value) { return String{kHexDigits[value >> 4], kHexDigits[value & 0xF]}; }

String BytesToHexText(const TIdBytes& bytes, int32_t length, int32_t index) {
  int32_t n = ClampedBytesLength(bytes, length, index);
  String s;
  s.resize(size_t(std::max(n, 0)) * 2);
  for (int32_t i = 0; i < n; ++i) {
    uint8_t b = bytes[size_t(index + i)];
    s[size_t(i) * 2] = kHexDigits[b >> 4];
    s[size_t(i) * 2 + 1] = kHexDigits[b & 0xF];
  }
  return s;
}

int32_t IndexOfInt16InArray(int16_t value, std::span<const int16_t> array, int32_t highestIndex) {
  int64_t last = std::min<int64_t>(highestIndex, int64_t(array.size()) - 1);
  for (int64_t i = 0; i <= last; ++i)
    if (array[size_t(i)] == value) return int32_t(i);
  return -1;
}

// ---- text encodings ---------------------------------------------------------------

namespace {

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
  if (!haveSource && count != 0) RaiseRange(RSInvalidSourceArray);
  if (dest.empty() && count != 0) RaiseRange(RSInvalidDestinationArray);
  if (count < 0) RaiseRange(RSInvalidCount, count);
  if (count == 0) return 0;
  if (destIndex < 0 || size_t(destIndex) >= dest.size()) RaiseRange(RSInvalidDestinationIndex, destIndex);
  int32_t n = needed();
  if (int64_t(dest.size()) - destIndex < n) RaiseRange(RSInvalidDestinationArray);
  return n;
}

std::string_view AsView(const uint8_t* bytes, int32_t count) {
  return std::string_view(reinterpret_cast<const char*>(bytes), size_t(std::max(count, 0)));
}

// The code point at i (U+FFFD for a malformed sequence); advances i.
char32_t NextChar(std::string_view s, size_t& i) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  if (*p < 0x80) {
    ++i;
    return *p;
  }
  size_t len;
  char32_t c = DecodeUtf8Char(p, s.size() - i, len);
  i += len;
  return c;
}

// UTF-16 units of a UTF-8 text read with U+FFFD substitution.
int32_t Utf16Length(std::string_view text) {
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) units += Utf16Units(NextChar(text, i));
  return int32_t(units);
}

// One byte per UTF-16 unit: the code point when it is at most `highest`,
// else "?" for each unit. Never longer than the text: every unit takes at
// least one byte of UTF-8, and a malformed piece becomes a single "?".
TIdBytes SingleByteFromText(std::string_view text, char32_t highest) {
  TIdBytes out(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size(), i = 0, o = 0;
  while (i < n) {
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
      if (cp >= 0x10000) out[o++] = '?';
    }
  }
  out.resize(o);
  return out;
}

}  // namespace

void IIdTextEncoding::CheckWideRange(const TIdWideChars& chars, int32_t index, int32_t count) {
  if (index < 0 || size_t(index) > chars.size()) RaiseRange(RSCharIndexOutOfBounds, index);
  if (count < 0 || int64_t(count) > int64_t(chars.size()) - index) RaiseRange(RSInvalidCount, count);
}

void IIdTextEncoding::CheckBytesRange(const TIdBytes& bytes, int32_t index, int32_t count) {
  if (index < 0 || size_t(index) > bytes.size()) RaiseRange(RSInvalidDestinationIndex, index);
  if (count < 0) RaiseRange(RSInvalidCount, count);
  if (int64_t(count) > int64_t(bytes.size()) - index) RaiseRange(RSInvalidDestinationArray);
}

void IIdTextEncoding::CheckTextRange(std::string_view text, int32_t index, int32_t count) {
  if (index < 0) RaiseRange(RSCharIndexOutOfBounds, index);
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
  return GetBytes(chars.data(), int32_t(chars.size()));
}

TIdBytes IIdTextEncoding::GetBytes(const TIdWideChars& chars, int32_t charIndex, int32_t charCount) {
  CheckWideRange(chars, charIndex, charCount);
  return charCount == 0 ? TIdBytes() : GetBytes(chars.data() + charIndex, charCount);
}

int32_t IIdTextEncoding::GetBytes(const TIdWideChars& chars, int32_t charIndex, int32_t charCount,
                                  TIdBytes& bytes, int32_t byteIndex) {
  int32_t n = CheckDestination(!chars.empty(), charCount, bytes, byteIndex, [&] {
    CheckWideRange(chars, charIndex, charCount);
    return GetByteCount(chars.data() + charIndex, charCount);
  });
  if (n == 0) return 0;
  return GetBytes(chars.data() + charIndex, charCount, bytes.data() + byteIndex, n);
}

TIdBytes IIdTextEncoding::GetBytes(const char16_t* chars, int32_t charCount) {
  if (!chars || charCount <= 0) return {};
  TIdBytes out(size_t(GetByteCount(chars, charCount)));
  out.resize(size_t(GetBytes(chars, charCount, out.data(), int32_t(out.size()))));
  return out;
}

int32_t IIdTextEncoding::GetBytes(const char16_t* chars, int32_t charCount, TIdBytes& bytes, int32_t byteIndex) {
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
  TIdBytes encoded;
  int32_t n = CheckDestination(!text.empty(), count, bytes, byteIndex, [&] {
    CheckTextRange(text, index, count);
    encoded = DoTextToBytes(text.substr(size_t(index), size_t(count)));
    return int32_t(encoded.size());
  });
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
  int32_t n = CheckDestination(!bytes.empty(), byteCount, chars, charIndex, [&] {
    CheckBytesRange(bytes, byteIndex, byteCount);
    return GetCharCount(bytes.data() + byteIndex, byteCount);
  });
  if (n == 0) return 0;
  return GetChars(bytes.data() + byteIndex, byteCount, chars.data() + charIndex, n);
}

TIdWideChars IIdTextEncoding::GetChars(const uint8_t* bytes, int32_t byteCount) {
  if (!bytes || byteCount <= 0) return {};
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
  TCodePageInfo info;
  bool ok = GetCodePageInfo(codePage, info);
  if (!ok && codePage == 20127) ok = GetCodePageInfo(1252, info) || GetCodePageInfo(437, info);
  if (!ok) throw EIdException(Format("Invalid codepage (%d)", {codePage}));
  FCodePage = info.CodePage;
  FMaxCharSize = int32_t(info.MaxCharSize);
  FIsSingleByte = info.MaxCharSize == 1;
}

int32_t TIdMBCSEncoding::GetByteCount(const char16_t* chars, int32_t charCount) {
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

int32_t TIdMBCSEncoding::GetMaxByteCount(int32_t charCount) { return (charCount + 1) * FMaxCharSize; }
int32_t TIdMBCSEncoding::GetMaxCharCount(int32_t byteCount) { return byteCount; }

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
  return IsValidUtf8(text) ? int32_t(text.size()) : int32_t(SanitizeUtf8(text).size());
}

TIdBytes TIdMBCSEncoding::DoTextToBytes(std::string_view text) {
  if (FCodePage != CP_UTF8) return TIdTextEncodingBase::DoTextToBytes(text);
  if (IsValidUtf8(text)) return TIdBytes(text.begin(), text.end());
  String s = SanitizeUtf8(text);
  return TIdBytes(s.begin(), s.end());
}

bool TIdMBCSEncoding::LeavesTextUnchanged(std::string_view text) {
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
  return int32_t(std::min<int64_t>((7 * int64_t(charCount) + 3) / 2, INT32_MAX));
}
int32_t TIdUTF7Encoding::GetMaxCharCount(int32_t byteCount) { return byteCount; }

TIdUTF8Encoding::TIdUTF8Encoding() : TIdMBCSEncoding(CP_UTF8) {}
int32_t TIdUTF8Encoding::GetMaxByteCount(int32_t charCount) { return 3 * charCount + 3; }
int32_t TIdUTF8Encoding::GetMaxCharCount(int32_t byteCount) { return byteCount + 1; }
TIdBytes TIdUTF8Encoding::GetPreamble() { return {0xEF, 0xBB, 0xBF}; }

// ---- UTF-16 ----

TIdUTF16LittleEndianEncoding::TIdUTF16LittleEndianEncoding() {
  FIsSingleByte = false;
  FMaxCharSize = 4;
}

int32_t TIdUTF16LittleEndianEncoding::GetByteCount(const char16_t*, int32_t charCount) {
  return charCount > 0 ? charCount * 2 : 0;
}

int32_t TIdUTF16LittleEndianEncoding::GetBytes(const char16_t* chars, int32_t charCount, uint8_t* bytes,
                                               int32_t byteCount) {
  int32_t n = std::min(charCount, byteCount / 2);
  for (int32_t i = 0; i < n; ++i) {
    uint8_t lo = uint8_t(chars[i]), hi = uint8_t(chars[i] >> 8);
    bytes[2 * i] = FBigEndian ? hi : lo;
    bytes[2 * i + 1] = FBigEndian ? lo : hi;
  }
  return std::max(n, 0) * 2;
}

int32_t TIdUTF16LittleEndianEncoding::GetCharCount(const uint8_t*, int32_t byteCount) {
  return byteCount > 0 ? byteCount / 2 : 0;
}

int32_t TIdUTF16LittleEndianEncoding::GetChars(const uint8_t* bytes, int32_t byteCount, char16_t* chars,
                                               int32_t charCount) {
  int32_t n = std::min(byteCount / 2, charCount);
  for (int32_t i = 0; i < n; ++i) {
    uint8_t first = bytes[2 * i], second = bytes[2 * i + 1];
    chars[i] = FBigEndian ? char16_t((first << 8) | second) : char16_t((second << 8) | first);
  }
  return std::max(n, 0);
}

int32_t TIdUTF16LittleEndianEncoding::GetMaxByteCount(int32_t charCount) { return 2 * charCount + 2; }
int32_t TIdUTF16LittleEndianEncoding::GetMaxCharCount(int32_t byteCount) {
  return byteCount / 2 + byteCount % 2 + 1;
}
TIdBytes TIdUTF16LittleEndianEncoding::GetPreamble() { return {0xFF, 0xFE}; }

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
  for (int32_t i = 0; i < n; ++i) chars[i] = bytes[i] > FHighest ? char16_t(kReplacementChar) : char16_t(bytes[i]);
  return n;
}

int32_t TIdSingleByteEncoding::GetMaxByteCount(int32_t charCount) { return charCount; }
int32_t TIdSingleByteEncoding::GetMaxCharCount(int32_t byteCount) { return byteCount; }

int32_t TIdSingleByteEncoding::DoTextByteCount(std::string_view text) { return Utf16Length(text); }
TIdBytes TIdSingleByteEncoding::DoTextToBytes(std::string_view text) { return SingleByteFromText(text, FHighest); }

bool TIdSingleByteEncoding::LeavesTextUnchanged(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

String TIdSingleByteEncoding::DoBytesToText(const uint8_t* bytes, int32_t byteCount) {
  String out;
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
  static const IIdTextEncodingPtr& instance = *new IIdTextEncodingPtr(std::make_shared<T>());
  return instance;
}

const IIdTextEncodingPtr& OrDefault(const IIdTextEncodingPtr& encoding) {
  return encoding ? encoding : GetEncodingDefault();
}

}  // namespace

static_assert(IdDefaultTextEncodingKind != tekDefault, "the default kind must name a real encoding");
const IIdTextEncodingPtr& GetEncodingDefault() { return GetEncodingByKind(IdDefaultTextEncodingKind); }
const IIdTextEncodingPtr& GetEncodingOSDefault() { return SharedEncoding<TIdMBCSEncoding>(); }
const IIdTextEncodingPtr& GetEncoding8Bit() { return SharedEncoding<TId8BitEncoding>(); }
const IIdTextEncodingPtr& GetEncodingASCII() { return SharedEncoding<TIdASCIIEncoding>(); }
const IIdTextEncodingPtr& GetEncodingUTF16BE() { return SharedEncoding<TIdUTF16BigEndianEncoding>(); }
const IIdTextEncodingPtr& GetEncodingUTF16LE() { return SharedEncoding<TIdUTF16LittleEndianEncoding>(); }
const IIdTextEncodingPtr& GetEncodingUTF7() { return SharedEncoding<TIdUTF7Encoding>(); }
const IIdTextEncodingPtr& GetEncodingUTF8() { return SharedEncoding<TIdUTF8Encoding>(); }

const IIdTextEncodingPtr& GetEncodingByKind(TIdTextEncodingKind kind) {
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

const IIdTextEncodingPtr& FirstAssignedEncoding(const IIdTextEncodingPtr& first, const IIdTextEncodingPtr& second,
                                                TIdTextEncodingKind kind) {
  if (first) return first;
  if (second) return second;
  return GetEncodingByKind(kind);
}

IIdTextEncodingPtr CompareExchangeInterface(std::atomic<IIdTextEncodingPtr>& target,
                                            const IIdTextEncodingPtr& newValue,
                                            const IIdTextEncodingPtr& expected) {
  IIdTextEncodingPtr previous = expected;
  target.compare_exchange_strong(previous, newValue);
  return previous;
}

TIdBytes TextToBytes(std::string_view text, const IIdTextEncodingPtr& encoding) {
  return OrDefault(encoding)->GetBytes(text);
}

TIdBytes TextRangeToBytes(std::string_view text, int32_t length, int32_t index, const IIdTextEncodingPtr& encoding) {
  Assert(index >= 0, "nyxIdGlobal: TextRangeToBytes: negative index");
  int32_t n = ClampedRangeLength(text, length, index);
  if (n == 0) return {};
  return OrDefault(encoding)->GetBytes(text.substr(size_t(index), size_t(n)));
}

TIdBytes CharToBytes(char16_t ch, const IIdTextEncodingPtr& encoding) {
  return OrDefault(encoding)->GetBytes(&ch, 1);
}

void AppendTextAsBytes(TIdBytes& dest, std::string_view text, int32_t length, const IIdTextEncodingPtr& encoding) {
  if (length >= 0 && size_t(length) < text.size()) text = text.substr(0, size_t(length));
  if (text.empty()) return;
  TIdBytes bytes = OrDefault(encoding)->GetBytes(text);
  dest.insert(dest.end(), bytes.begin(), bytes.end());
}

String BytesToText(const TIdBytes& bytes, int32_t index, int32_t count, const IIdTextEncodingPtr& encoding) {
  Assert(index >= 0, "nyxIdGlobal: BytesToText: negative index");
  int32_t n = ClampedBytesLength(bytes, count, index);
  if (n <= 0) return {};
  return OrDefault(encoding)->GetString(bytes.data() + index, n);
}

String BytesToText(const TIdBytes& bytes, const IIdTextEncodingPtr& encoding) {
  return BytesToText(bytes, 0, -1, encoding);
}

String BytesToText8Bit(const TIdBytes& bytes) { return BytesToText(bytes, 0, -1, GetEncoding8Bit()); }

String BytesRangeToText8Bit(const TIdBytes& bytes, int32_t index, int32_t count) {
  return BytesToText(bytes, index, count, GetEncoding8Bit());
}


// ---- operating system, threads and time ---------------------------------------------

void* GetLibraryProc(HMODULE module, std::string_view name) {
  return module ? GetProcAddress(module, name) : nullptr;
}

uint32_t GetWin32MajorVersion() { return 10; }
uint32_t GetWin32MinorVersion() { return 0; }
uint32_t GetWin32Platform() { return 2; }

bool IsWindowsVersionAtLeast(uint32_t major, uint32_t minor) {
  return GetWin32MajorVersion() > major || (GetWin32MajorVersion() == major && GetWin32MinorVersion() >= minor);
}

bool RunningInMainThread() { return IsMainThread(); }

bool IsCurrentThread(const TThread* thread) {
  return thread && thread->ThreadID() == std::this_thread::get_id();
}

void SetThreadPriorityOf(TThread* thread, TThreadPriority priority) {
  Assert(thread != nullptr, "nyxIdGlobal: SetThreadPriorityOf: no thread");
  thread->SetPriority(priority);
}

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

void SetThreadDebugName(const String& name, TThreadID threadId) {
  if (threadId == std::this_thread::get_id()) NameCurrentThread(name);
}

uint64_t GetTickCount64Ms() { return GetTickCount64(); }
uint64_t TicksElapsed64(uint64_t older, uint64_t newer) { return newer - older; }
uint64_t TicksSince64(uint64_t older) { return TicksElapsed64(older, GetTickCount64Ms()); }

void RegisterExpectedLeak(const void*) {}

// ---- numbers --------------------------------------------------------------------------

int32_t TrimmedStrToInt(std::string_view text) { return StrToInt(Trim(text)); }
int64_t TrimmedStrToInt64(std::string_view text) { return StrToInt64(Trim(text)); }
int32_t TrimmedStrToIntDef(std::string_view text, int32_t def) { return StrToIntDef(Trim(text), def); }
int64_t TrimmedStrToInt64Def(std::string_view text, int64_t def) { return StrToInt64Def(Trim(text), def); }

bool IsNumericText(std::string_view text) {
  int64_t v;
  return TryStrToInt64(text, v);
}

bool IsDigitRange(std::string_view text, int32_t length, int32_t index) {
  int32_t n = ClampedRangeLength(text, length, index);
  if (n <= 0) return false;
  for (int32_t i = 0; i < n; ++i)
    if (!IsDigitChar(text[size_t(index + i)])) return false;
  return true;
}

int64_t OctalTextToInt64(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) value = value * 8 + uint64_t(int64_t(c - '0'));
  return int64_t(value);
}

// ---- text -----------------------------------------------------------------------------

namespace {

// A fixed locale for Unicode simple case mapping, independent of the user's.
locale_t CaseLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

char32_t FoldCase(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  locale_t loc = CaseLocale();
  return loc ? char32_t(towupper_l(wint_t(c), loc)) : c;
}

char32_t LowerChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = CaseLocale();
  return loc ? char32_t(towlower_l(wint_t(c), loc)) : c;
}

std::u32string Folded(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out += FoldCase(NextChar(s, i));
  return out;
}

// Byte length of the piece of text at `at` that equals `what` ignoring
// case, or npos.
size_t MatchNoCase(std::string_view text, size_t at, std::string_view what) {
  size_t i = at, j = 0;
  while (j < what.size()) {
    if (i >= text.size()) return String::npos;
    if (FoldCase(NextChar(text, i)) != FoldCase(NextChar(what, j))) return String::npos;
  }
  return i - at;
}

}  // namespace

int32_t ClampedRangeLength(std::string_view text, int32_t length, int32_t index) {
  Assert(index >= 0, "nyxIdGlobal: ClampedRangeLength: negative index");
  int64_t n = std::max<int64_t>(int64_t(text.size()) - index, 0);
  if (length >= 0 && length < n) n = length;
  return int32_t(n);
}

String TakeUpToDelimiter(String& text, std::string_view delimiter, bool deleteIt, bool caseSensitive) {
  size_t pos = String::npos, matched = delimiter.size();
  if (!delimiter.empty()) {
    if (caseSensitive) {
      pos = text.find(delimiter);
    } else {
      for (size_t i = 0; i < text.size(); NextChar(text, i)) {
        matched = MatchNoCase(text, i, delimiter);
        if (matched != String::npos) {
          pos = i;
          break;
        }
      }
    }
  }
  String part;
  if (pos == String::npos) {
    part = text;
    if (deleteIt) text.clear();
  } else {
    part = text.substr(0, pos);
    if (deleteIt) text.erase(0, pos + matched);
  }
  return part;
}

int32_t FindTextFrom(std::string_view sub, std::string_view text, int32_t start) {
  if (start < 0) start = 0;
  if (sub.empty() || text.empty() || int64_t(text.size()) - start < int64_t(sub.size())) return -1;
  size_t pos = text.find(sub, size_t(start));
  return pos == std::string_view::npos ? -1 : int32_t(pos);
}

void DeleteTextRange(String& text, int32_t index, int32_t count) {
  if (index < 0 || size_t(index) >= text.size() || count <= 0) return;
  text.erase(size_t(index), size_t(count));
}

char32_t FoldCaseChar(char32_t c) { return FoldCase(c); }

bool SameTextNoCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (FoldCase(NextChar(a, i)) != FoldCase(NextChar(b, j))) return false;
  return i == a.size() && j == b.size();
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return MatchNoCase(text, 0, prefix) != String::npos;
}

bool EndsWithText(std::string_view text, std::string_view suffix) {
  std::u32string t = Folded(text), s = Folded(suffix);
  return s.size() <= t.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
}

String LowerCaseText(std::string_view text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendUtf8(out, LowerChar(NextChar(text, i)));
  return out;
}

bool CharAtIsInSet(std::string_view text, int32_t index, std::string_view set) {
  if (index < 0) throw EIdException("Invalid ACharPos");
  if (size_t(index) >= text.size()) return false;
  size_t i = size_t(index);
  char32_t c = NextChar(text, i);
  if (c == kReplacementChar) return false;  // not the start of a character
  for (size_t j = 0; j < set.size();)
    if (NextChar(set, j) == c) return true;
  return false;
}

bool CharAtEquals(std::string_view text, int32_t index, char ch) {
  if (index < 0) throw EIdException("Invalid ACharPos");
  return size_t(index) < text.size() && text[size_t(index)] == ch;
}

int32_t IndexOfTextInArray(std::string_view text, std::span<const String> array, bool caseSensitive) {
  for (size_t i = 0; i < array.size(); ++i)
    if (caseSensitive ? array[i] == text : SameTextNoCase(array[i], text)) return int32_t(i);
  return -1;
}

void ReplaceAllText(String& text, std::string_view oldText, std::string_view newText) {
  if (oldText.empty() || text.empty()) return;
  if (oldText.size() != newText.size()) {
    text = StringReplace(text, oldText, newText, rfReplaceAll);
    return;
  }
  for (size_t pos = text.find(oldText); pos != String::npos; pos = text.find(oldText, pos + newText.size()))
    text.replace(pos, newText.size(), newText);
}

void ReplaceAllTextPairs(String& text, std::span<const String> olds, std::span<const String> news) {
  for (size_t i = 0; i < std::min(olds.size(), news.size()); ++i) ReplaceAllText(text, olds[i], news[i]);
}

void ReplaceFirstText(String& text, std::string_view oldText, std::string_view newText) {
  if (oldText.empty()) return;
  size_t pos = text.find(oldText);
  if (pos != String::npos) text.replace(pos, oldText.size(), newText);
}

void SplitTextToList(std::string_view text, TStrings* list, bool trim, bool withOffsets,
                     std::string_view delimiter) {
  Assert(list != nullptr, "nyxIdGlobal: SplitTextToList: no list");
  list->BeginUpdate();
  try {
    list->Clear();
    String work(text);
    size_t base = 0;
    if (trim) {
      work = Trim(text);
      base = text.size() - TrimLeft(text).size();
    }
    auto add = [&](size_t start, size_t length) {
      if (length == 0) return;
      String piece = work.substr(start, length);
      if (trim) piece = Trim(piece);
      if (withOffsets)
        list->AddObjectInt(piece, intptr_t(base + start));
      else
        list->Add(piece);
    };
    size_t pos = 0;
    if (!delimiter.empty()) {
      for (size_t d = work.find(delimiter); d != String::npos; d = work.find(delimiter, pos)) {
        add(pos, d - pos);
        pos = d + delimiter.size();
      }
    }
    if (pos < work.size()) add(pos, work.size() - pos);
  } catch (...) {
    list->EndUpdate();
    throw;
  }
  list->EndUpdate();
}

String AddTrailingPathDelimiter(const String& path) {
  return (!path.empty() && path.back() == '/') ? path : path + '/';
}

TDateTime FileDateTime(const String& fileName) {
  struct stat st;
  if (::stat(fileName.c_str(), &st) != 0) return 0;
  TDateTime utc = UnixToDateTime(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec / 1000000) / MSecsPerDay;
  return UTCToLocal(utc);
}

// ---- IP address text ------------------------------------------------------------------

namespace {

// Reads digits of the given base; false for an empty, bad or too large text.
bool ReadNumber(std::string_view s, int base, uint64_t limit, uint64_t& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    value = value * uint64_t(base) + uint64_t(d);
    if (value > limit) return false;
  }
  return true;
}

}  // namespace

uint32_t IPv4TextToLongWord(std::string_view text, bool& error) {
  error = true;
  uint64_t result = 0;
  int expected = 4;
  String rest(text);
  for (;;) {
    String part = TakeUpToDelimiter(rest, ".");
    if (part.empty()) {
      error = false;
      return uint32_t(result);
    }
    int shift = 8;
    uint64_t mask = 0xFF;
    if (rest.empty() && expected > 1) {
      shift = 8 * expected;
      mask = (uint64_t(1) << shift) - 1;
    }
    uint64_t value;
    bool ok;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
      ok = ReadNumber(std::string_view(part).substr(2), 16, UINT32_MAX, value);
    else if (part[0] == '0' && part.find_first_not_of("01234567") == String::npos)
      ok = ReadNumber(part, 8, UINT32_MAX, value);
    else
      ok = ReadNumber(part, 10, UINT32_MAX, value);
    if (!ok) return uint32_t(result);
    result = ((result << shift) + (value & mask)) & 0xFFFFFFFFull;
    --expected;
  }
}

String LongWordToIPv4Text(uint32_t value) {
  return Format("%d.%d.%d.%d", {value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF});
}

String CanonicalIPv6Text(std::string_view text) {
  if (text.empty()) return {};
  String s(text);
  if (s.front() == ':') s.insert(s.begin(), '0');
  if (s.back() == ':') s += '0';
  int dots = 0;
  std::vector<size_t> colons;
  size_t firstDot = String::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (++dots > 3) return {};
      if (firstDot == String::npos) firstDot = i;
    } else if (c == ':') {
      colons.push_back(i);
      if (colons.size() > 7) return {};
    } else if (!IsDigitChar(c) && !(IsHexDigitChar(c) && dots == 0)) {
      return {};
    }
  }
  const int n = int(colons.size());
  bool shapeOk = (dots == 0 && n >= 2 && n <= 7) || (dots == 3 && n >= 2 && n <= 6 && firstDot > colons.back());
  if (!shapeOk) return {};

  String out;
  bool error = false;
  auto group = [&](size_t from, size_t to) {
    uint64_t v;
    if (!ReadNumber(std::string_view(s).substr(from, to - from), 16, 0xFFFF, v)) error = true;
    out += IntToHex(v, 1);
    out += ':';
  };
  group(0, colons[0]);
  bool sawEmpty = false;
  for (int k = 0; k + 1 < n; ++k) {
    if (colons[size_t(k) + 1] == colons[size_t(k)] + 1) {
      if (sawEmpty) return {};  // a second "::"
      sawEmpty = true;
      for (int r = 0; r < 7 - n + (dots == 0 ? 1 : 0); ++r) out += "0:";
    } else {
      group(colons[size_t(k)] + 1, colons[size_t(k) + 1]);
    }
  }
  // Without "::" the text must hold all eight groups itself, or the words
  // read from it would be short.
  if (!sawEmpty && n != (dots == 0 ? 7 : 6)) return {};
  if (dots == 0) {
    group(colons.back() + 1, s.size());
  } else {
    // The dotted tail: four decimal numbers of one to three digits, 0 to 255.
    std::string_view tail = std::string_view(s).substr(colons.back() + 1);
    uint64_t q[4];
    for (int k = 0; k < 4; ++k) {
      size_t dot = k < 3 ? tail.find('.') : tail.size();
      if (dot == 0 || dot > 3 || !ReadNumber(tail.substr(0, dot), 10, 255, q[k])) return {};
      tail.remove_prefix(k < 3 ? dot + 1 : dot);
    }
    out += IntToHex(q[0], 2) + IntToHex(q[1], 2) + ':' + IntToHex(q[2], 2) + IntToHex(q[3], 2) + ':';
  }
  if (error) return {};
  out.pop_back();  // the final ":"
  return out;
}

String IPv6WordsToText(const TIdIPv6Address& words) {
  String out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ':';
    out += IntToHex(words[i], 4);
  }
  return out;
}

void TryIPv6TextToWords(std::string_view text, TIdIPv6Address& words, bool& error) {
  String canonical = CanonicalIPv6Text(text);
  error = canonical.empty();
  if (error) return;
  for (size_t i = 0; i < words.size(); ++i) {
    String g = TakeUpToDelimiter(canonical, ":");
    uint64_t v = 0;
    ReadNumber(g, 16, 0xFFFF, v);
    words[i] = uint16_t(v);
  }
}

void IPv6TextToWords(std::string_view text, TIdIPv6Address& words) {
  bool error;
  TryIPv6TextToWords(text, words, error);
  if (error) throw EIdInvalidIPv6Address(Format("%s is not a valid IPv6 address", {text}));
}

// ---- dates ----------------------------------------------------------------------------

String FormatEnglish(std::string_view format, std::initializer_list<TVarRec> args) {
  return Format(format, args, TFormatSettings::English());
}

namespace {
String GmtText(TDateTime time, const char* sep) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(time, y, mo, d, h, mi, s, ms);
  String clock = FormatEnglish("%.2d:%.2d:%.2d", {h, mi, s});
  return FormatEnglish("%s, %.2d%s%s%s%.4d %s %s", {ShortDayNames[DayOfWeek(time) - 1], d, sep,
                                                    ShortMonthNames[mo - 1], sep, y, clock, "GMT"});
}
}  // namespace

String DateTimeToGmtText(TDateTime time) { return GmtText(time, " "); }
String DateTimeToGmtTextSep(bool dashes, TDateTime time) { return GmtText(time, dashes ? "-" : " "); }
TDateTime LocalDateTimeToGmt(TDateTime local) { return LocalToUTC(local); }
String LocalDateTimeToGmtText(TDateTime local) { return DateTimeToGmtText(LocalDateTimeToGmt(local)); }
String LocalDateTimeToGmtTextSep(bool dashes, TDateTime local) {
  return DateTimeToGmtTextSep(dashes, LocalDateTimeToGmt(local));
}
TDateTime GmtToLocalDateTime(TDateTime time) { return UTCToLocal(time); }

// ---- name=value lists -----------------------------------------------------------------

void AddNameValuePair(TStrings* list, const String& name, const String& value) {
  AddNameValuePairObject(list, name, value, nullptr);
}

void AddNameValuePairObject(TStrings* list, const String& name, const String& value, TObject* object) {
  Assert(list != nullptr, "nyxIdGlobal: AddNameValuePair: no list");
  list->AddObject(name + list->GetNameValueSeparator() + value, object);
}

int32_t IndexOfNameCase(TStrings* list, const String& name, bool caseSensitive) {
  Assert(list != nullptr, "nyxIdGlobal: IndexOfNameCase: no list");
  if (list->CaseSensitive == caseSensitive) return list->IndexOfName(name);
  for (int i = 0; i < list->Count(); ++i) {
    String n = list->Names(i);
    if (caseSensitive ? n == name : SameTextNoCase(n, name)) return i;
  }
  return -1;
}

String ValueFromIndexOf(TStrings* list, int32_t index) {
  Assert(list != nullptr, "nyxIdGlobal: ValueFromIndexOf: no list");
  return list->ValueFromIndex(index);
}

// ---- streams --------------------------------------------------------------------------

int64_t ReadBytesFromStream(TStream* stream, TIdBytes& bytes, int64_t count, int32_t offset) {
  return TIdStreamHelperVCL::ReadBytes(stream, bytes, count, offset);
}

void WriteBytesToStream(TStream* stream, const TIdBytes& bytes, int32_t count, int32_t offset) {
  TIdStreamHelperVCL::Write(stream, bytes, count, offset);
}

String ReadTextFromStream(TStream* stream, int64_t count, const IIdTextEncodingPtr& encoding) {
  TIdBytes bytes;
  int64_t n = ReadBytesFromStream(stream, bytes, count, 0);
  return BytesToText(bytes, 0, int32_t(std::max<int64_t>(n, 0)), encoding);
}

void WriteTextToStream(TStream* stream, std::string_view text, const IIdTextEncodingPtr& encoding) {
  WriteTextRangeToStream(stream, text, -1, encoding, 0);
}

void WriteTextRangeToStream(TStream* stream, std::string_view text, int32_t length,
                            const IIdTextEncodingPtr& encoding, int32_t index) {
  Assert(stream != nullptr, "nyxIdGlobal: WriteTextRangeToStream: no stream");
  Assert(index >= 0, "nyxIdGlobal: WriteTextRangeToStream: negative index");
  TIdBytes bytes = TextRangeToBytes(text, length, index, encoding);
  if (!bytes.empty()) stream->WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

int64_t StreamBytesLeft(TStream* stream, int64_t count) {
  Assert(stream != nullptr, "nyxIdGlobal: StreamBytesLeft: no stream");
  int64_t left = std::max<int64_t>(stream->Size() - stream->Position(), 0);
  return (count >= 0 && count < left) ? count : left;
}

bool ReadLnFromStream(TStream* stream, String& line, int32_t maxLength, const IIdTextEncodingPtr& encoding) {
  Assert(stream != nullptr, "nyxIdGlobal: ReadLnFromStream: no stream");
  line.clear();
  const int64_t limit = maxLength < 0 ? INT32_MAX : maxLength;
  const int64_t size = stream->Size();
  int64_t pos = stream->Position();
  if (pos >= size) return false;
  constexpr int64_t kChunk = 2048;
  uint8_t buf[kChunk];
  TIdBytes acc;
  bool ended = false;
  while (!ended && pos < size) {
    stream->SetPosition(pos);
    int64_t n = stream->Read(buf, std::min(kChunk, size - pos));
    if (n <= 0) break;
    int64_t partLen = n, consumed = n;
    const void* lf = std::memchr(buf, '\n', size_t(n));
    if (lf) {
      int64_t i = static_cast<const uint8_t*>(lf) - buf;
      partLen = (i > 0 && buf[i - 1] == '\r') ? i - 1 : i;
      consumed = i + 1;
      ended = true;
    } else if (buf[n - 1] == '\r' && pos + n < size) {
      // A CR ending the chunk pairs with an LF that starts the rest.
      uint8_t next = 0;
      if (stream->Read(&next, 1) == 1 && next == '\n') {
        partLen = n - 1;
        consumed = n + 1;
        ended = true;
      }
    }
    const int64_t chunkStart = pos;
    pos += consumed;
    if (int64_t(acc.size()) + partLen > limit) {
      partLen = limit - int64_t(acc.size());
      pos = chunkStart + partLen;
      ended = true;
    }
    acc.insert(acc.end(), buf, buf + partLen);
  }
  stream->SetPosition(pos);
  line = BytesToText(acc, encoding);
  return true;
}

String ReadLnFromStream(TStream* stream, int32_t maxLength, bool raiseAtEnd, const IIdTextEncodingPtr& encoding) {
  String line;
  if (!ReadLnFromStream(stream, line, maxLength, encoding) && raiseAtEnd)
    throw EIdEndOfStream(Format("End of stream: Class %s at %d", {"ReadLnFromStream", stream->Position()}));
  return line;
}

TIdAppendFileStream::TIdAppendFileStream(const String& fileName)
    : TFileStream(fileName, FileExists(fileName) ? uint16_t(fmOpenReadWrite | fmShareDenyWrite) : uint16_t(fmCreate)) {
  Seek(0, soEnd);
}

TIdReadFileExclusiveStream::TIdReadFileExclusiveStream(const String& fileName)
    : TFileStream(fileName, fmOpenRead | fmShareDenyWrite) {}

int64_t TIdBaseStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int32_t n = int32_t(std::min<int64_t>(count, INT32_MAX));
  TIdBytes bytes(static_cast<size_t>(n));
  int32_t got = std::clamp(ReadToBytes(bytes, 0, n), 0, n);
  if (got > 0) std::memcpy(buffer, bytes.data(), size_t(got));
  return got;
}

int64_t TIdBaseStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int32_t n = int32_t(std::min<int64_t>(count, INT32_MAX));
  const auto* p = static_cast<const uint8_t*>(buffer);
  return WriteFromBytes(TIdBytes(p, p + n), 0, n);
}

int64_t TIdBaseStream::Seek(int64_t offset, TSeekOrigin origin) { return SeekTo(offset, origin); }
void TIdBaseStream::SetSize(int64_t newSize) { SetStreamSize(newSize); }

int32_t TIdCalculateSizeStream::ReadToBytes(TIdBytes&, int32_t, int32_t) { return 0; }

int32_t TIdCalculateSizeStream::WriteFromBytes(const TIdBytes& bytes, int32_t offset, int32_t count) {
  Assert(offset >= 0, "nyxIdGlobal: TIdCalculateSizeStream: negative offset");
  int32_t n = ClampedBytesLength(bytes, count, offset);
  if (n <= 0) return 0;
  FPosition += n;
  if (FPosition > FSize) FSize = FPosition;
  return n;
}

int64_t TIdCalculateSizeStream::SeekTo(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize;
  FPosition = std::max<int64_t>(base + offset, 0);
  return FPosition;
}

void TIdCalculateSizeStream::SetStreamSize(int64_t size) {
  size = std::max<int64_t>(size, 0);
  if (size == FSize) return;
  FSize = size;
  if (FPosition > FSize) FPosition = FSize;
}

}  // namespace nyx
