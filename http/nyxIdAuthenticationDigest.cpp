/*
 * Answers an HTTP Digest challenge in two moves that alternate through FCurrentStep. At step 0
 * AdvanceStep picks the first challenge whose algorithm is in kAlgorithms, copies its parameters
 * into the fields and, given a user name, moves to step 1. Authentication then hashes credentials,
 * request and nonce into the header value and returns to step 0, so the next challenge is parsed
 * afresh. SetRequest must have supplied the method and URI before that, since both enter the hash.
 * The nonce and its count outlive an answer.
 */
#include "http/nyxIdAuthenticationDigest.h"

#include <array>
#include <span>

#include "framework/nyxIdGlobal.h"
#include "platform/RandomSource.h"
#include "toolkit/nyxIdFIPS.h"
#include "toolkit/nyxIdHashMessageDigest.h"
#include "toolkit/nyxIdHashSHA.h"

namespace nyx {

namespace {

// The span borrows the bytes of AText without copying them, so it must be used before that text
// goes away.
std::span<const uint8_t> Octets(std::string_view AText) {
  return {reinterpret_cast<const uint8_t*>(AText.data()), AText.size()};
}

// Digests are hashed again as text, so the letter case of the hex changes the final result.
String LowerHex(const TIdBytes& ADigest) { return LowerCase(BytesToHexText(ADigest)); }

// MD5 goes through the provider when it offers one, like every MD5 here.
String HashMD5(std::string_view AText) { return LowerHex(TIdHashMessageDigest5().HashBytes(Octets(AText))); }
String HashSHA256(std::string_view AText) { return LowerHex(NativeSHA256(Octets(AText))); }
String HashSHA512_256(std::string_view AText) { return LowerHex(NativeSHA512_256(Octets(AText))); }

// RFC 7616 section 6.1; MD5 first, as the default.
constexpr std::array<TIdDigestAlgorithm, 6> kAlgorithms{{
    {"MD5", HashMD5, false},
    {"MD5-sess", HashMD5, true},
    {"SHA-256", HashSHA256, false},
    {"SHA-256-sess", HashSHA256, true},
    {"SHA-512-256", HashSHA512_256, false},
    {"SHA-512-256-sess", HashSHA512_256, true},
}};

String AlgorithmOf(const TIdAuthChallengeParams& AParams) {
  String algorithm = AuthChallengeParam(AParams, "algorithm");
  return algorithm.empty() ? String("MD5") : algorithm;
}

// A quoted-string of RFC 7230 section 3.2.6: a quote or backslash in a user
// name or realm must not end the value early.
String Quoted(std::string_view AValue) {
  String out = "\"";
  for (char c : AValue) {
    // For example, DOM\ann leaves as "DOM\\ann".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

bool Offers(const TStringList& AOptions, std::string_view AQop) {
  // Whole entries are compared, so an offer of auth-int alone does not count as auth.
  for (int i = 0; i < AOptions.Count(); ++i)
    if (SameText(AOptions.Get(i), AQop)) return true;
  return false;
}

}  // namespace

const TIdDigestAlgorithm* FindDigestAlgorithm(std::string_view AName) {
  for (const TIdDigestAlgorithm& row : kAlgorithms)
    if (SameText(row.Name, AName)) return &row;
  return nullptr;
}

TIdDigestAuthentication::TIdDigestAuthentication() { CheckFIPSAllowsMD5(); }

TIdDigestAuthentication::~TIdDigestAuthentication() = default;

void TIdDigestAuthentication::SetRequest(const String& AMethod, const String& AUri) {
  FMethod = AMethod;
  FUri = AUri;
}

void TIdDigestAuthentication::SetRequestBody(std::string_view ABody) { SetEntityBody(String(ABody)); }

void TIdDigestAuthentication::SetEntityBody(const String& AValue) {
  FEntityBody = AValue;
  FEntityBodyKnown = true;
}

TIdAuthWhatsNext TIdDigestAuthentication::AdvanceStep() {
  if (FCurrentStep != 0) return wnDoRequest;
  if (!FDomain) FDomain = std::make_unique<TStringList>();
  if (!FQopOptions) FQopOptions = std::make_unique<TStringList>();
  FDomain->Clear();
  FQopOptions->Clear();

  // RFC 7616 section 3.7: a server may offer one challenge per algorithm,
  // the strongest first; answer the first we can compute.
  TIdAuthChallengeParams params;
  bool found = false, seenDigest = false;
  for (int i = 0; i < FAuthParams->Count() && !found; ++i) {
    const String& line = FAuthParams->Get(i);
    if (!StartsText("Digest", line)) continue;
    TIdAuthChallengeParams candidate = ReadAuthChallengeParams(AuthChallengeText(line));
    seenDigest = true;
    if (FindDigestAlgorithm(AlgorithmOf(candidate))) {
      params = std::move(candidate);
      found = true;
    }
  }
  // An unsupported algorithm is an error only if a Digest line was seen; without one, params stays
  // empty and the fields below take empty or default values.
  if (seenDigest && !found) throw EIdInvalidAlgorithm(RSHTTPAuthInvalidHash);

  FRealm = AuthChallengeParam(params, "realm");
  String nonce = AuthChallengeParam(params, "nonce");
  // A repeated nonce keeps its count, so the second answer to it sends nc=00000002; a new nonce
  // starts again at 1.
  if (nonce != FNonce) {
    FNonceCount = 1;
    FNonce = nonce;
  }
  String domain = AuthChallengeParam(params, "domain");
  for (size_t pos = 0; pos < domain.size();) {
    size_t end = domain.find(' ', pos);
    if (end == String::npos) end = domain.size();
    // A run of spaces gives end == pos and adds nothing: "/a  /b" yields "/a" and "/b".
    if (end > pos) FDomain->Add(domain.substr(pos, end - pos));
    pos = end + 1;
  }
  FOpaque = AuthChallengeParam(params, "opaque");
  FStale = SameText(AuthChallengeParam(params, "stale"), "True");
  FAlgorithm = AlgorithmOf(params);
  FQopOptions->SetCommaText(AuthChallengeParam(params, "qop"));

  // The step stays 0 here, so the challenge is parsed again once the program has supplied a name.
  if (Username().empty()) return wnAskTheProgram;
  FCurrentStep = 1;
  return wnDoRequest;
}

String TIdDigestAuthentication::Authentication() {
  if (FCurrentStep != 1) return "Digest";
  const TIdDigestAlgorithm* algorithm = FindDigestAlgorithm(FAlgorithm);
  if (!algorithm) throw EIdInvalidAlgorithm(RSHTTPAuthInvalidHash);
  auto H = algorithm->Hash;

  // A drawn value stays in this local; storing it in CNonce would pin it for later answers.
  String cnonce = CNonce;
  if (cnonce.empty()) {
    // RFC 7616 section 5.12: the client nonce must not be guessable.
    TIdBytes random(16);
    SecureRandomFill(random.data(), random.size());
    cnonce = LowerHex(random);
  }

  String a1 = Username() + ":" + FRealm + ":" + Password();
  if (algorithm->Session) a1 = H(a1) + ":" + FNonce + ":" + cnonce;
  String a2 = FMethod + ":" + FUri;

  String qop;
  const bool offersAuth = FQopOptions && Offers(*FQopOptions, "auth");
  // With "auth,auth-int" and no body set, auth is chosen; with auth-int alone, the empty
  // FEntityBody is hashed.
  if (FQopOptions && Offers(*FQopOptions, "auth-int") && (FEntityBodyKnown || !offersAuth)) {
    qop = "auth-int";
    a2 += ":" + H(FEntityBody);
  } else if (offersAuth) {
    qop = "auth";
  }

  const String nc = IntToHex(uint32_t(FNonceCount), 8);
  String middle;
  // Without a qop the middle part stays empty and the hash covers H(a1):nonce:H(a2), the older
  // form of the scheme.
  if (!qop.empty()) middle = nc + ":" + cnonce + ":" + qop + ":";
  const String response = H(H(a1) + ":" + FNonce + ":" + middle + H(a2));

  String value = "Digest username=" + Quoted(Username()) + ", realm=" + Quoted(FRealm) +
                 ", nonce=" + Quoted(FNonce) + ", algorithm=" + Quoted(FAlgorithm) + ", uri=" + Quoted(FUri);
  if (!qop.empty()) value += ", qop=\"" + qop + "\", nc=" + nc + ", cnonce=" + Quoted(cnonce);
  value += ", response=\"" + response + "\"";
  if (!FOpaque.empty()) value += ", opaque=" + Quoted(FOpaque);

  ++FNonceCount;
  FCurrentStep = 0;
  return value;
}

}  // namespace nyx
