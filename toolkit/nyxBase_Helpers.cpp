#include "toolkit/nyxBase_Helpers.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdText.h"
#include "platform/CodePages.h"
#include "platform/OSUtils.h"
#include "platform/RandomSource.h"
#include "platform/SpanStream.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdFIPS.h"
#include "toolkit/nyxIdHashMessageDigest.h"
#include "toolkit/nyxIdHashSHA.h"
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

namespace nyx {

// ---- object release and bytes -------------------------------------------------------

void MoveBytesIfAny(const void* source, void* dest, int64_t count) {
  if (count > 0) std::memmove(dest, source, size_t(count));
}

void PushBytes(const TIdBytes& bytes, TIdBytes& target) { target.insert(target.end(), bytes.begin(), bytes.end()); }

void KeepStreamTail(TStream& stream, int64_t count) {
  int64_t size = stream.Size();
  count = std::clamp<int64_t>(count, 0, size);
  TIdBytes tail;
  stream.SetPosition(size - count);
  stream.ReadBytes(tail, count);
  stream.SetSize(count);
  stream.SetPosition(0);
  stream.WriteBytes(tail);
}

// ---- text -----------------------------------------------------------------------------

namespace {

// The folded code point at i of s; i moves past it.
char32_t NextFolded(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {  // ASCII folds to upper case, as FoldCaseChar does
    ++i;
    return b >= 'a' && b <= 'z' ? char32_t(b - 32) : char32_t(b);
  }
  size_t len = 1;
  char32_t c = DecodeUtf8Char(reinterpret_cast<const uint8_t*>(s.data()) + i, s.size() - i, len);
  i += len;
  return FoldCaseChar(c);
}

// Whether text holds sub at byte offset at, ignoring case.
bool MatchesAt(std::string_view text, size_t at, std::string_view sub) {
  size_t j = 0;
  while (j < sub.size()) {
    if (at >= text.size() || NextFolded(text, at) != NextFolded(sub, j)) return false;
  }
  return true;
}

// Where the set whose body starts at j (past "[" and "!") ends, and whether
// the folded c is in it. The caller made sure a "]" follows.
bool InMaskSet(std::string_view mask, size_t& j, char32_t c) {
  bool in = false;
  while (mask[j] != ']') {
    const char32_t lo = NextFolded(mask, j);
    char32_t hi = lo;
    if (mask[j] == '-' && j + 1 < mask.size() && mask[j + 1] != ']') {
      ++j;
      hi = NextFolded(mask, j);
    }
    in = in || (c >= lo && c <= hi);
  }
  ++j;
  return in;
}

// Whether the mask element at m (not a star) takes the folded c; m moves
// past the element.
bool MaskElementTakes(std::string_view mask, size_t& m, char32_t c) {
  if (mask[m] == '?') {
    ++m;
    return true;
  }
  if (mask[m] == '[' && mask.find(']', m + 1) != std::string_view::npos) {
    ++m;
    const bool negated = mask[m] == '!';
    if (negated) ++m;
    return InMaskSet(mask, m, c) != negated;
  }
  return NextFolded(mask, m) == c;
}

}  // namespace

String ReplaceAllSubstrings(std::string_view text, std::string_view oldText, std::string_view newText) {
  return StringReplace(text, oldText, newText, rfReplaceAll);
}

bool ContainsTextNoCase(std::string_view text, std::string_view sub) {
  if (sub.empty()) return true;
  // Plain ASCII on both sides (request lines, header names) folds byte by
  // byte; only other text needs the Unicode folding below.
  const auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(text) && ascii(sub)) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    return std::search(text.begin(), text.end(), sub.begin(), sub.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
  }
  for (size_t i = 0; i < text.size(); NextFolded(text, i))
    if (MatchesAt(text, i, sub)) return true;
  return false;
}

bool StartsTextNoCase(std::string_view text, std::string_view sub) {
  // While both sides are ASCII the folding is byte by byte (a request line
  // against "GET "); the first other character hands over to full folding.
  if (sub.size() <= text.size()) {
    size_t i = 0;
    for (; i < sub.size(); ++i) {
      const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(sub[i]);
      if ((a | b) & 0x80) break;
      if (LoCase(char(a)) != LoCase(char(b))) return false;
    }
    if (i == sub.size()) return true;
  }
  return MatchesAt(text, 0, sub);
}

// Greedy two-pointer match over the mask in place (nothing allocated: the
// router matches every request line): on a mismatch only the last star takes
// one more character, which is enough because every other element eats
// exactly one. No recursion, so a hostile mask or a megabyte line cannot
// exhaust the stack.
bool TextMatchesMask(std::string_view text, std::string_view mask) {
  size_t t = 0, m = 0;
  size_t starMask = String::npos, starText = 0;
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '*') {
      while (m < mask.size() && mask[m] == '*') ++m;
      starMask = m;
      starText = t;
      continue;
    }
    if (m < mask.size()) {
      size_t next = t, nextMask = m;
      if (MaskElementTakes(mask, nextMask, NextFolded(text, next))) {
        t = next;
        m = nextMask;
        continue;
      }
    }
    if (starMask == String::npos) return false;
    NextFolded(text, starText);
    t = starText;
    m = starMask;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

String UTF8BytesToText(const TIdBytes& bytes) {
  return SanitizeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TIdBytes TextToUTF8Bytes(std::string_view text) { return TextToBytes(text, GetEncodingUTF8()); }

String UTF8StreamText(TCustomMemoryStream& stream) {
  return SanitizeUtf8(std::string_view(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size())));
}

TIdBytes HexTextToBytes(std::string_view hex) {
  auto digit = [](char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  TIdBytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!IsHexDigitChar(hex[i]) || !IsHexDigitChar(hex[i + 1]))
      throw EConvertError("'$" + String(hex.substr(i, 2)) + "' is not a valid integer value");
    out.push_back(uint8_t(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

String HexTextToChars(std::string_view hex) { return BytesToText8Bit(HexTextToBytes(hex)); }

String HexToBase64(std::string_view hex) { return TIdEncoderMIME::EncodeBytes(HexTextToBytes(hex)); }

String EncodeBase64Text(std::string_view text, bool aUTF8) {
  return TIdEncoderMIME::EncodeBytes(TextToBytes(text, aUTF8 ? GetEncodingUTF8() : GetEncodingOSDefault()));
}

String DecodeBase64Text(std::string_view text) { return TIdDecoderMIME::DecodeString(String(text)); }

void AppendEscapedJSONText(String& aOut, std::string_view aText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto unit = [&aOut](char16_t u) {
    const char esc[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    aOut.append(esc, 6);
  };
  const uint8_t* p = reinterpret_cast<const uint8_t*>(aText.data());
  const size_t n = aText.size();
  aOut.reserve(aOut.size() + n + n / 8);
  for (size_t i = 0; i < n;) {
    // Runs of printable ASCII other than the three escaped ones go in whole.
    size_t run = i;
    while (run < n && p[run] >= 32 && p[run] < 127 && p[run] != '"' && p[run] != '/' && p[run] != '\\') ++run;
    if (run > i) {
      aOut.append(aText.data() + i, run - i);
      i = run;
      if (i >= n) break;
    }
    size_t len = 1;
    char32_t c = DecodeUtf8Char(p + i, n - i, len);
    i += len;
    switch (c) {
      case '\b': aOut += "\\b"; break;
      case '\t': aOut += "\\t"; break;
      case '\n': aOut += "\\n"; break;
      case '\f': aOut += "\\f"; break;
      case '\r': aOut += "\\r"; break;
      case '"': aOut += "\\\""; break;
      case '/': aOut += "\\/"; break;
      case '\\': aOut += "\\\\"; break;
      default:
        if (c >= 0x10000) {
          c -= 0x10000;
          unit(char16_t(0xD800 + (c >> 10)));
          unit(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
          unit(char16_t(c));
        }
    }
  }
}

String EscapeJSONText(std::string_view text) {
  String out;
  AppendEscapedJSONText(out, text);
  return out;
}

// ---- identity, time and digests ------------------------------------------------------

String NewGuidHex() {
  TIdBytes guid(16);
  // One per connection: the per-thread stream, seeded from the kernel, is as
  // unpredictable and costs no system call.
  FastRandomFill(guid.data(), guid.size());
  guid[6] = uint8_t((guid[6] & 0x0F) | 0x40);  // version 4 (RFC 4122 section 4.4)
  guid[8] = uint8_t((guid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return BytesToHexText(guid);
}

uint32_t TicksBetween(uint32_t oldTicks, uint32_t newTicks) { return newTicks - oldTicks; }

String DateTimeToUnixText(bool aMilliseconds, TDateTime aDateTime) {
  String text = IntToStr(DateTimeToUnix(LocalToUTC(aDateTime)));
  if (aMilliseconds) text += FormatDateTime("zzz", aDateTime);
  return text;
}

String MD5HexOfHexText(std::string_view hex) {
  TIdHashMessageDigest5 md5;
  return md5.HashBytesAsHex(HexTextToBytes(hex));
}

namespace {

// The provider's availability hooks that last answered "no" for a SHA-2
// slot. Asking may mean trying to load the TLS library, so a provider that
// said no is not asked again until other hooks are bound.
struct TRefusedProvider {
  TIdBoolHook::Func Hashing = nullptr;
  TIdBoolHook::Func Algorithm = nullptr;
};
std::mutex gRefusedLock;
TRefusedProvider gRefused[HashAlgorithmSlotCount];
String gOpenSSLFolder;

bool ProviderOffers(TIdHashAlgorithmSlot slot) {
  TIdBoolHook::Func hashing = HashingAvailableHook.Get();
  TIdBoolHook::Func algorithm = HashAlgorithmAvailableHook[slot].Get();
  {
    std::lock_guard<std::mutex> lock(gRefusedLock);
    if (gRefused[slot].Hashing == hashing && gRefused[slot].Algorithm == algorithm) return false;
  }
  if (hashing() && algorithm()) return true;
  std::lock_guard<std::mutex> lock(gRefusedLock);
  gRefused[slot] = {hashing, algorithm};
  return false;
}

// Opens the provider path of the hash classes to the SHA-2 routines.
struct THookDigest : TIdHashIntF {
  using TIdHashIntF::HookDigestStream;
};

TIdBytes SHA2OfBytes(TIdHashAlgorithmSlot slot, const TIdBytes& bytes,
                     TIdBytes (*native)(std::span<const uint8_t>)) {
  if (ProviderOffers(slot)) {
    // A provider that cannot start the digest hands back no context.
    if (TIdHashIntCtx ctx = NewHashContextHook[slot]()) {
      TSpanStream stream{std::span<const uint8_t>(bytes)};
      return THookDigest::HookDigestStream(ctx, stream, int64_t(bytes.size()));
    }
  }
  return native(bytes);
}

}  // namespace

TIdBytes SHA256OfBytes(const TIdBytes& bytes) { return SHA2OfBytes(haSHA256, bytes, NativeSHA256); }
TIdBytes SHA384OfBytes(const TIdBytes& bytes) { return SHA2OfBytes(haSHA384, bytes, NativeSHA384); }
TIdBytes SHA512OfBytes(const TIdBytes& bytes) { return SHA2OfBytes(haSHA512, bytes, NativeSHA512); }

// ---- program folder and TLS library folder ------------------------------------------

String ApplicationFolder() {
  String path = ExtractFilePath(GetModuleFileName());
  return path.empty() ? path : IncludeTrailingPathDelimiter(path);
}

void SetOpenSSLFolder(const String& folder) {
  SetOpenSSLLibraryFolder(folder);
  std::lock_guard<std::mutex> lock(gRefusedLock);
  gOpenSSLFolder = folder;
  for (auto& refused : gRefused) refused = {};
}

String OpenSSLFolder() {
  std::lock_guard<std::mutex> lock(gRefusedLock);
  return gOpenSSLFolder;
}

}  // namespace nyx
