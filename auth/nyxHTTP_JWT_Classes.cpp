/*
 * Writes the JSON text of token headers and payloads and converts segments between bytes, Base64
 * and base64url. JSONText opens the object, lets the subclass append its members through
 * AddStandardMembers, then adds the custom lines, with AddMember placing the commas.
 * JWTEncodeBase64URL and JWTDecodeBase64URL work on the bytes directly, without a detour through
 * standard Base64.
 */
#include "auth/nyxHTTP_JWT_Classes.h"

#include <array>
#include <charconv>

#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdCoderMIME.h"

namespace nyx {

namespace {

// Indexed by the enum's value, so the order must match TnyxHTTP_JWT_Algorithm.
constexpr std::array<const char*, 10> kAlgorithmTexts = {"",      "HS256", "HS384", "HS512", "RS256",
                                                         "RS384", "RS512", "ES256", "ES384", "ES512"};

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int URLDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Only a plain decimal that fits 64 bits counts, so "007" or " 42" stay text.
bool IsCanonicalInt64(std::string_view aText) {
  if (aText.empty()) return false;
  std::string_view digits = aText[0] == '-' ? aText.substr(1) : aText;
  // Refuses a lone "-", leading zeros and "-0", so each accepted number has one spelling.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || (aText[0] == '-' && digits == "0")) return false;
  int64_t v = 0;
  // from_chars reports 9223372036854775808 as out of range and stops at the first non-digit, so
  // "12a" fails the end check.
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), v);
  return ec == std::errc() && end == aText.data() + aText.size();
}

}  // namespace

String JWTAlgorithmToText(TnyxHTTP_JWT_Algorithm aAlgorithm) {
  return size_t(aAlgorithm) < kAlgorithmTexts.size() ? kAlgorithmTexts[aAlgorithm] : "";
}

TnyxHTTP_JWT_Algorithm TextToJWTAlgorithm(std::string_view aText) {
  // Starts at 1 to skip the empty entry; an empty or unknown name gives jwtNone.
  for (size_t i = 1; i < kAlgorithmTexts.size(); ++i)
    if (aText == kAlgorithmTexts[i]) return TnyxHTTP_JWT_Algorithm(i);
  return jwtNone;
}

String JWTEncodeBase64(std::span<const uint8_t> aBytes) { return TIdEncoderMIME::EncodeBytes(aBytes); }

String JWTBase64ToURL(std::string_view aText) {
  String out;
  // Line breaks go first, since one after the padding would hide the "=" from the trimming loop:
  // "+/8=" plus a break becomes "-_8".
  out.reserve(aText.size());
  for (char c : aText)
    if (c != '\r' && c != '\n') out += c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

String JWTURLToBase64(std::string_view aText) {
  String out(aText);
  while (out.size() % 4 != 0) out += '=';
  for (char& c : out) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return out;
}

TIdBytes JWTDecodeBase64(std::string_view aText) { return TIdDecoderMIME::DecodeBytes(String(aText)); }

bool JWTDecodeBase64URL(std::string_view aText, TIdBytes& aBytes) {
  aBytes.clear();
  // A last group of one character carries 6 bits, too few for a byte.
  if (aText.size() % 4 == 1) return false;
  aBytes.reserve(aText.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : aText) {
    const int d = URLDigit(c);
    if (d < 0) {
      aBytes.clear();
      return false;
    }
    // At most 6 bits wait in acc before a character arrives, so it never holds more than 12. For
    // "QQ" it reaches 16 << 6 | 16 = 1040: the top 8 bits give 65 and the low 4 are zero. "QR"
    // would leave 1 and be refused.
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      aBytes.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits must be zero: another spelling of the same bytes is refused.
  if (acc != 0) {
    aBytes.clear();
    return false;
  }
  return true;
}

String JWTEncodeBase64URL(std::span<const uint8_t> aBytes) {
  String out;
  out.reserve((aBytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= aBytes.size(); i += 3) {
    const uint32_t v = uint32_t(aBytes[i]) << 16 | uint32_t(aBytes[i + 1]) << 8 | aBytes[i + 2];
    out += kURLAlphabet[v >> 18];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
    out += kURLAlphabet[v & 63];
  }
  // One byte left gives two characters and two bytes give three, with the unused low bits zero, as
  // JWTDecodeBase64URL demands: 0x41 becomes "QQ".
  if (aBytes.size() - i == 1) {
    const uint32_t v = uint32_t(aBytes[i]) << 16;
    out += kURLAlphabet[v >> 18];
    out += kURLAlphabet[(v >> 12) & 63];
  } else if (aBytes.size() - i == 2) {
    const uint32_t v = uint32_t(aBytes[i]) << 16 | uint32_t(aBytes[i + 1]) << 8;
    out += kURLAlphabet[v >> 18];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
  }
  return out;
}

// ---- JSON objects --------------------------------------------------------------------

void TnyxHTTP_JWTBase_JSON::AddMember(String& aOut, std::string_view aName, std::string_view aRawValue) {
  // Anything longer than the opening "{" already has a member. aRawValue goes in unescaped, so
  // callers quote and escape texts themselves.
  if (aOut.size() > 1) aOut += ',';
  aOut += '"';
  aOut += EscapeJSONText(aName);
  aOut += "\":";
  aOut += aRawValue;
}

String TnyxHTTP_JWTBase_JSON::JSONText() const {
  String out = "{";
  AddStandardMembers(out);
  if (FKeyValue) {
    for (int i = 0; i < FKeyValue->Count(); ++i) {
      const String line = FKeyValue->Strings(i);
      const size_t eq = line.find('=');
      // Without "=" the whole line is the name and the value is an empty text; "a=b=c" gives the
      // name a and the value "b=c".
      const std::string_view name = std::string_view(line).substr(0, eq);
      const std::string_view value = eq == String::npos ? std::string_view() : std::string_view(line).substr(eq + 1);
      if (value == "true" || value == "false" || IsCanonicalInt64(value))
        AddMember(out, name, value);
      else
        AddMember(out, name, "\"" + EscapeJSONText(value) + "\"");
    }
  }
  out += '}';
  return out;
}

void TnyxHTTP_JWTBase_JSON::AddKeyValue(const String& aKey, const String& aValue) {
  if (!FKeyValue) FKeyValue = std::make_unique<TStringList>();
  FKeyValue->Add(aKey + "=" + aValue);
}

void TnyxHTTP_JWTBase_JSON::AddKeyValue(const String& aKey, bool aValue) {
  // The String conversion picks the text overload; a bare const char* would rather convert to bool
  // and call this method again without end.
  AddKeyValue(aKey, String(aValue ? "true" : "false"));
}

void TnyxHTTP_JWTBase_JSON::ClearKeyValues() {
  if (FKeyValue) FKeyValue->Clear();
}

void TnyxHTTP_JWTHeader::CopyFrom(const TnyxHTTP_JWTHeader& src) {
  alg = src.alg;
  typ = src.typ;
  kid = src.kid;
}

void TnyxHTTP_JWTHeader::AddStandardMembers(String& aOut) const {
  // Written even for jwtNone, which gives an empty alg; kid appears only when set.
  AddMember(aOut, "alg", "\"" + JWTAlgorithmToText(alg) + "\"");
  AddMember(aOut, "typ", "\"" + EscapeJSONText(typ) + "\"");
  if (!kid.empty()) AddMember(aOut, "kid", "\"" + EscapeJSONText(kid) + "\"");
}

void TnyxHTTP_JWTPayload::CopyFrom(const TnyxHTTP_JWTPayload& src) {
  iss = src.iss;
  sub = src.sub;
  aud = src.aud;
  jti = src.jti;
  iat = src.iat;
  exp = src.exp;
  nbf = src.nbf;
}

void TnyxHTTP_JWTPayload::AddStandardMembers(String& aOut) const {
  // Empty texts are left out rather than written as "".
  const std::pair<const char*, const String*> texts[] = {{"iss", &iss}, {"sub", &sub}, {"aud", &aud}, {"jti", &jti}};
  for (const auto& [name, value] : texts)
    if (!value->empty()) AddMember(aOut, name, "\"" + EscapeJSONText(*value) + "\"");
  const std::pair<const char*, int64_t> times[] = {{"iat", iat}, {"exp", exp}, {"nbf", nbf}};
  for (const auto& [name, value] : times)
    if (value > 0) AddMember(aOut, name, std::to_string(value));
}

}  // namespace nyx
