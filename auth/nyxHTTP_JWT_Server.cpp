/*
 * Decides whether a request's JWT is acceptable. The request form extracts the bearer token and
 * passes it to the token form, which runs DoValidateToken for structure and signature and then,
 * only if that succeeded, ValidateClaims for the times. DoValidateToken goes through size, split,
 * decoding, JSON rules, algorithm and key, and checks the signature last. Malformed tokens raise
 * inside it and the token form turns that into false; a disabled family, a missing key or a wrong
 * signature returns false. The helpers in the unnamed namespace read the parsed JSON and enforce
 * the rules on names, escapes and crit.
 */
#include "auth/nyxHTTP_JWT_Server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/CodePages.h"
#include "platform/Format.h"
#include "toolkit/nyxJSON.h"
#include "toolkit/nyxWebSocket_Helpers.h"

namespace nyx {

namespace {

// The decoded segment as text; raises for anything but strict base64url.
String DecodeSegment(std::string_view aSegment) {
  TIdBytes bytes;
  if (!JWTDecodeBase64URL(aSegment, bytes)) throw Exception(RSJWTBadEncoding);
  return String(bytes.begin(), bytes.end());
}

// The text parsed as one JSON object, or false.
bool ReadObject(const String& aText, TnyxJSON& aDocument) {
  // The first character is tested before parsing, so an array, a bare string or an empty text is
  // refused whatever the parser would accept.
  const size_t first = aText.find_first_not_of(" \t\r\n");
  return first != String::npos && aText[first] == '{' && aDocument.Read(aText) && !aDocument.GetIsArray();
}

// The string member's value, unescaped; "" when absent or not a string.
String StringMember(const TnyxJSON& aDocument, std::string_view aName) {
  auto node = aDocument.FindNode(aName);
  if (!node || node->GetJSONType() != nyxJSONString) return {};
  const String* text = node->Value().Text();
  return text ? TnyxJSON::UnescapeText(*text) : String();
}

// Whether the string as written (escapes undone later) pairs every \u
// surrogate: a lone one would read as U+FFFD, text the signer never meant.
bool EscapesArePaired(std::string_view aText) {
  // Reads four hex digits at aAt; -1 when fewer remain or one is not hex. As a first unit -1 lies
  // below 0xD800 and is passed over; as a second it lies below 0xDC00 and fails the pair.
  auto unit = [&](size_t aAt) -> int32_t {
    uint32_t v = 0;
    if (aAt + 4 > aText.size()) return -1;
    auto [end, ec] = std::from_chars(aText.data() + aAt, aText.data() + aAt + 4, v, 16);
    return ec == std::errc() && end == aText.data() + aAt + 4 ? int32_t(v) : -1;
  };
  for (size_t i = aText.find('\\'); i != std::string_view::npos; i = aText.find('\\', i)) {
    // Any other escape is skipped as two characters, so in an escaped backslash followed by uD800
    // the second backslash does not start a new escape.
    if (i + 1 >= aText.size() || aText[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int32_t u = unit(i + 2);
    i += 6;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u < 0xD800 || u > 0xDBFF) continue;
    if (i + 1 >= aText.size() || aText[i] != '\\' || aText[i + 1] != 'u') return false;
    const int32_t low = unit(i + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    i += 6;
  }
  return true;
}

// Raises when a member name is used twice in one object, anywhere in the
// tree (RFC 7515 4, RFC 7519 4: a reader keeping the first and one keeping
// the last would see different tokens), or a name or text has a lone
// surrogate. aWhat names the segment for the message.
void CheckMembers(const TnyxJSON& aDocument, const char* aWhat) {
  std::vector<String> names;
  for (const std::shared_ptr<TnyxObjectJSON>& node : aDocument.Nodes()) {
    const String* text = node->Value().Text();
    if (!EscapesArePaired(node->GetName()) || (node->GetJSONType() == nyxJSONString && text && !EscapesArePaired(*text)))
      throw Exception(Format(RSJWTNotUTF8, {aWhat}));
    if (!aDocument.GetIsArray()) names.push_back(TnyxJSON::UnescapeText(node->GetName()));
    if (std::shared_ptr<TnyxJSON> child = node->Child()) CheckMembers(*child, aWhat);
  }
  std::sort(names.begin(), names.end());
  // Sorting puts equal names side by side: exp, iat, exp becomes exp, exp, iat.
  const auto twice = std::adjacent_find(names.begin(), names.end());
  if (twice != names.end()) throw Exception(Format(RSJWTDuplicateName, {aWhat, *twice}));
}

// RFC 7515 4.1.11: no extension is understood here, so any "crit" refuses
// the token; a malformed one says so.
void CheckCrit(const TnyxJSON& aHeader) {
  // By its name unescaped: an escaped "crit" is "crit" to any other reader.
  std::shared_ptr<TnyxObjectJSON> crit;
  // CheckMembers has run before, so at most one node matches.
  for (const std::shared_ptr<TnyxObjectJSON>& node : aHeader.Nodes())
    if (TnyxJSON::UnescapeText(node->GetName()) == "crit") crit = node;
  if (!crit) return;
  static constexpr std::array<std::string_view, 11> kStandard = {"alg", "jku", "jwk", "kid", "x5u", "x5c",
                                                                 "x5t", "x5t#S256", "typ", "cty", "crit"};
  const std::shared_ptr<TnyxJSON> list = crit->Child();
  if (crit->GetJSONType() != nyxJSONList || !list || list->GetCount() == 0) throw Exception(RSJWTCritMalformed);
  String first;
  // The whole list is checked before the refusal, so a malformed entry anywhere wins: a list of
  // b64 and alg is malformed because alg is a standard header name, while b64 alone is reported as
  // unsupported.
  for (const std::shared_ptr<TnyxObjectJSON>& item : list->Nodes()) {
    const String* text = item->Value().Text();
    if (item->GetJSONType() != nyxJSONString || !text) throw Exception(RSJWTCritMalformed);
    const String name = TnyxJSON::UnescapeText(*text);
    if (name.empty() || std::find(kStandard.begin(), kStandard.end(), name) != kStandard.end())
      throw Exception(RSJWTCritMalformed);
    if (first.empty()) first = name;
  }
  throw Exception(Format(RSJWTCritUnsupported, {first}));
}

// An absent claim is kept apart from a bad one, because ValidateClaims skips the first and fails
// on the second.
enum TClaim { clAbsent, clNumber, clInvalid };

// A NumericDate: any JSON number that is finite as a double.
TClaim NumericMember(const TnyxJSON& aDocument, std::string_view aName, double& aValue) {
  auto node = aDocument.FindNode(aName);
  if (!node) return clAbsent;
  if (node->GetJSONType() != nyxJSONNumber) return clInvalid;
  const String text = node->Value().AsString();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), aValue);
  // The whole text must be consumed and fit a double: 1.5e9 passes, 1e999 is out of range and
  // gives clInvalid.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(aValue)) return clInvalid;
  return clNumber;
}

}  // namespace

void TnyxHTTP_JWT_Server_Validations_Options::CopyFrom(const TnyxHTTP_JWT_Server_Validations_Options& src) {
  Expiration = src.Expiration;
  Issued = src.Issued;
  NotBefore = src.NotBefore;
  Leeway = src.Leeway;
}

void TnyxHTTP_JWT_Server_Options::CopyFrom(const TnyxHTTP_JWT_Server_Options& src) {
  // Assign works on the existing sub-objects, so pointers already taken from Algorithms() or
  // Validations() stay valid.
  FAlgorithms->Assign(src.FAlgorithms.get());
  FValidations->Assign(src.FValidations.get());
  MaxTokenLength = src.MaxTokenLength;
}

TnyxHTTPComponentServer_JWT::TnyxHTTPComponentServer_JWT(TComponent* AOwner)
    : TnyxHTTPComponentServerAuthToken_Base(AOwner), FJWTOptions(MakeOwned<TnyxHTTP_JWT_Server_Options>()) {}


bool TnyxHTTPComponentServer_JWT::IsJWTTokenValid(TnyxWSConnection* aConnection, const TStrings& aHeaders) {
  bool cancel = false;
  if (OnJWTBeforeRequest) OnJWTBeforeRequest(this, aConnection, aHeaders, cancel);
  // Cancel here accepts the request without looking for a token; in the token form below it
  // refuses instead.
  if (cancel) return true;
  if (!HasAuthorizationHeader(aHeaders)) return false;
  const String token = BearerTokenOfRequest(aHeaders);
  return !token.empty() && IsJWTTokenValid(aConnection, token);
}

bool TnyxHTTPComponentServer_JWT::IsJWTTokenValid(TnyxWSConnection* aConnection, const String& aToken) {
  bool cancel = false;
  if (OnJWTBeforeValidateToken) OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
  if (cancel) return false;
  try {
    String header, payload, error;
    bool valid = DoValidateToken(aToken, aConnection, header, payload, error);
    // A plain signature mismatch comes back without a text, so the reason is filled in here.
    if (!valid && error.empty()) error = RSJWTInvalidSignature;
    if (valid) valid = ValidateClaims(payload, error);
    // The handler gets valid by reference and has the last word in either direction. It is not
    // called when DoValidateToken raised; OnJWTException reports that case.
    if (OnJWTAfterValidateToken) OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, valid);
    return valid;
  } catch (const std::exception& E) {
    if (OnJWTException) OnJWTException(this, aConnection, E);
    return false;
  }
}

bool TnyxHTTPComponentServer_JWT::Validate(const String& aJWT, String& aHeader, String& aPayload, String& aError) {
  // DoValidateToken only appends to aError, and a wrong signature leaves it empty. The null
  // connection is what OnJWTBeforeValidateSignature receives on this path.
  aError.clear();
  return DoValidateToken(aJWT, nullptr, aHeader, aPayload, aError);
}

bool TnyxHTTPComponentServer_JWT::DoValidateToken(const String& aToken, TnyxWSConnection* aConnection,
                                                  String& aHeader, String& aPayload, String& aError) {
  // Bounded before anything is decoded.
  if (aToken.size() > size_t(FJWTOptions->MaxTokenLength))
    throw Exception(Format(RSJWTTooLarge, {FJWTOptions->MaxTokenLength}));
  // Blanks and quotes would split the token into other items.
  const size_t dot1 = aToken.find('.');
  // With no first dot the npos is carried on, so one test covers both. For aa.bb.cc the dots are
  // at 2 and 5, giving aa, then two characters from 3, then cc. An empty signature passes here and
  // is refused by the validators.
  const size_t dot2 = dot1 == String::npos ? dot1 : aToken.find('.', dot1 + 1);
  if (dot2 == String::npos || aToken.find('.', dot2 + 1) != String::npos ||
      aToken.find_first_of(" \"") != String::npos)
    throw Exception(RSJWTCannotBeSplitted);
  const String headerSegment = aToken.substr(0, dot1);
  const String payloadSegment = aToken.substr(dot1 + 1, dot2 - dot1 - 1);
  const String signature = aToken.substr(dot2 + 1);

  aHeader = DecodeSegment(headerSegment);
  aPayload = DecodeSegment(payloadSegment);
  TnyxJSON header;
  if (!ReadObject(aHeader, header)) throw Exception(RSJWTHeaderNotObject);
  TnyxJSON payload;
  if (!ReadObject(aPayload, payload)) throw Exception(RSJWTPayloadNotObject);
  if (!IsValidUtf8(aHeader)) throw Exception(Format(RSJWTNotUTF8, {"header"}));
  if (!IsValidUtf8(aPayload)) throw Exception(Format(RSJWTNotUTF8, {"payload"}));
  CheckMembers(header, "header");
  CheckMembers(payload, "payload");
  CheckCrit(header);

  const TnyxHTTP_JWT_Algorithm alg = TextToJWTAlgorithm(StringMember(header, "alg"));
  if (alg == jwtNone) throw Exception(RSJWTCannotBeValidated);

  // The token only names the family; the key and the Enabled switch come from the server's own
  // options.
  const TnyxHTTP_JWT_Server_Algorithms_Options& algorithms = *FJWTOptions->Algorithms();
  const TnyxHTTP_JWT_Server_Algorithm_Options* family;
  String key;
  const char* notSupported;
  if (IsJWTAlgorithmHS(alg)) {
    family = algorithms.HS();
    key = algorithms.HS()->Secret;
    notSupported = RSJWTHSNotSupported;
  } else if (IsJWTAlgorithmRS(alg)) {
    family = algorithms.RS();
    key = algorithms.RS()->PublicKey()->Text();
    notSupported = RSJWTRSNotSupported;
  } else {
    family = algorithms.ES();
    key = algorithms.ES()->PublicKey()->Text();
    notSupported = RSJWTESNotSupported;
  }
  if (!family->Enabled) {
    aError += notSupported;
    return false;
  }
  // key is a local copy, so a handler can replace it for this token alone, or supply one where the
  // options have none; hence the empty test comes afterwards.
  if (OnJWTBeforeValidateSignature) OnJWTBeforeValidateSignature(this, aConnection, aHeader, aPayload, key);
  // A family without a key is not set up: an empty HMAC key would let
  // anyone sign.
  if (key.empty()) {
    aError += notSupported;
    return false;
  }
  // The segments go in still encoded, exactly as received, because the signature covers those
  // characters and encoding the JSON again could change them.
  switch (alg) {
    case jwtHS256: return FJWTHMAC.ValidateHMAC256(headerSegment, payloadSegment, signature, key);
    case jwtHS384: return FJWTHMAC.ValidateHMAC384(headerSegment, payloadSegment, signature, key);
    case jwtHS512: return FJWTHMAC.ValidateHMAC512(headerSegment, payloadSegment, signature, key);
    case jwtRS256: return FJWTRSA.ValidateRSA256(headerSegment, payloadSegment, signature, key);
    case jwtRS384: return FJWTRSA.ValidateRSA384(headerSegment, payloadSegment, signature, key);
    case jwtRS512: return FJWTRSA.ValidateRSA512(headerSegment, payloadSegment, signature, key);
    case jwtES256: return FJWTES.ValidateES256(headerSegment, payloadSegment, signature, key);
    case jwtES384: return FJWTES.ValidateES384(headerSegment, payloadSegment, signature, key);
    case jwtES512: return FJWTES.ValidateES512(headerSegment, payloadSegment, signature, key);
    default: throw Exception(RSJWTCannotBeValidated);
  }
}

bool TnyxHTTPComponentServer_JWT::ValidateClaims(const String& aPayload, String& aError) {
  TnyxJSON payload;
  if (!ReadObject(aPayload, payload)) {
    aError += RSJWTPayloadNotObject;
    return false;
  }
  const TnyxHTTP_JWT_Server_Validations_Options& checks = *FJWTOptions->Validations();
  const double now = double(Now());
  const double leeway = checks.Leeway > 0 ? double(checks.Leeway) : 0.0;
  bool result = true;
  auto check = [&](bool aOn, const char* aName, const char* aMessage, auto aFails) {
    if (!aOn) return;
    double value = 0;
    const TClaim claim = NumericMember(payload, aName, value);
    // An absent claim passes: a token without exp does not expire here.
    if (claim == clAbsent) return;
    if (claim == clInvalid || aFails(value)) {
      // Messages are appended, so one token can report several failed claims.
      aError += aMessage;
      result = false;
    }
  };
  // With now 1000 and Leeway 30, iat and nbf pass up to 1030 and fail at 1031; exp passes down to
  // 970 and fails at 969.
  check(checks.Issued, "iat", RSJWTInvalidIat, [&](double v) { return now + leeway < v; });
  check(checks.NotBefore, "nbf", RSJWTInvalidNbf, [&](double v) { return now + leeway < v; });
  check(checks.Expiration, "exp", RSJWTInvalidExp, [&](double v) { return now - leeway > v; });
  return result;
}

}  // namespace nyx
