// Signs and verifies JSON Web Tokens with the library's JWT signers and
// validator.
//
//   jwt_token sign --alg ALG (--key FILE | --secret S) --claims JSON
//     prints the token (header {"alg":ALG,"typ":"JWT"}, the claims as given);
//   jwt_token verify --alg ALG (--key FILE | --secret S) TOKEN
//     exits 0 when the token is valid for ALG and that key (signature and
//     the time claims), else prints the reason and exits 1.
// The key file is a PEM private key for sign, a PEM public key for verify.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/nyxHTTP_JWT_Server.h"
#include "examples/CommandLine.h"
#include "toolkit/nyxJSON.h"

using namespace nyx;

namespace {

// aOk tells only whether the file opened, so an empty file gives an empty text with aOk true.
// Binary mode keeps the bytes as they are on disk.
std::string ReadFile(const std::string& aPath, bool& aOk) {
  std::ifstream in(aPath, std::ios::binary);
  aOk = bool(in);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A view, not a copy: the text must outlive the span. A temporary passed in lasts until the end of
// the full expression, which is long enough for the encoding calls in Sign.
std::span<const uint8_t> Bytes(const std::string& aText) {
  return {reinterpret_cast<const uint8_t*>(aText.data()), aText.size()};
}

// Returns the exit code: 2 for claims that are not an object, 1 when signing throws, 0 once the
// token is printed.
int Sign(TnyxHTTP_JWT_Algorithm aAlg, const std::string& aKey, const std::string& aClaims) {
  TnyxJSON claims;
  // Read alone is not enough, since [1] or 5 is JSON too but no object. The npos test has to come
  // before the indexing, which would otherwise run past the end on blank text.
  if (aClaims.empty() || aClaims.find_first_not_of(" \t\r\n") == std::string::npos ||
      aClaims[aClaims.find_first_not_of(" \t\r\n")] != '{' || !claims.Read(aClaims)) {
    std::fprintf(stderr, "--claims must be a JSON object\n");
    return 2;
  }
  TnyxHTTP_JWTHeader header;
  header.alg = aAlg;
  // The signature covers these encoded texts, so the same h and p go into both the signing input
  // and the printed token.
  const String h = JWTEncodeBase64URL(Bytes(header.JSONText()));
  const String p = JWTEncodeBase64URL(Bytes(claims.GetText()));
  try {
    const TIdBytes signature = JWTSign(aAlg, JWTSigningInput(h, p), Bytes(aKey));
    std::printf("%s.%s.%s\n", h.c_str(), p.c_str(), JWTEncodeBase64URL(signature).c_str());
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
}

// The exit code follows IsJWTTokenValid alone; the handlers' reason only words the message, which
// goes to standard output.
int Verify(TnyxHTTP_JWT_Algorithm aAlg, const std::string& aKey, const std::string& aToken) {
  TnyxHTTPComponentServer_JWT validator;
  TnyxHTTP_JWT_Server_Algorithms_Options& algorithms = *validator.JWTOptions()->Algorithms();
  algorithms.HS()->Enabled = IsJWTAlgorithmHS(aAlg);
  algorithms.RS()->Enabled = IsJWTAlgorithmRS(aAlg);
  algorithms.ES()->Enabled = IsJWTAlgorithmES(aAlg);
  // Only the family of aAlg receives the key text: with RS256, the PEM public key is never set as
  // the HMAC secret.
  algorithms.HS()->Secret = IsJWTAlgorithmHS(aAlg) ? aKey : "";
  algorithms.RS()->PublicKey()->SetText(IsJWTAlgorithmRS(aAlg) ? aKey : "");
  algorithms.ES()->PublicKey()->SetText(IsJWTAlgorithmES(aAlg) ? aKey : "");
  std::string reason;
  // Only the algorithm asked for: a token naming another of the same family
  // is not checked with this key.
  validator.OnJWTBeforeValidateSignature = [&](TObject*, TnyxWSConnection*, const String& aHeader, const String&,
                                               String& aSecret) {
    TnyxJSON header;
    header.Read(aHeader);
    auto alg = header.FindNode("alg");
    // A missing alg, or one without a text value, gives an empty text, reported as "missing".
    const String text = alg && alg->Value().Text() ? *alg->Value().Text() : String();
    if (text != JWTAlgorithmToText(aAlg)) {
      reason = "the token's algorithm is " + (text.empty() ? String("missing") : text) + ", not " +
               JWTAlgorithmToText(aAlg);
      aSecret.clear();
    }
  };
  validator.OnJWTAfterValidateToken = [&](TObject*, TnyxWSConnection*, const String&, const String&, const String&,
                                          const String& aError, bool&) {
    // Keeps a mismatch reason noted before the signature check, as it says more than the later
    // error.
    if (reason.empty()) reason = aError;
  };
  validator.OnJWTException = [&](TObject*, TnyxWSConnection*, const std::exception& E) { reason = E.what(); };
  if (validator.IsJWTTokenValid(nullptr, String(aToken))) return 0;
  std::printf("%s\n", reason.empty() ? "invalid token" : reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: jwt_token sign|verify --alg ALG (--key FILE | --secret S) [--claims JSON] [TOKEN]\n"
      "'jwt_token sign --help' and 'jwt_token verify --help' list each command's options and defaults.";
  if (argc < 2 || (std::string(argv[1]) != "sign" && std::string(argv[1]) != "verify")) {
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
      std::printf("%s\n", usage.c_str());
      return 0;
    }
    std::fprintf(stderr, "%s\n", usage.c_str());
    return 2;
  }
  const bool sign = std::string(argv[1]) == "sign";
  std::string algText, keyFile, secret, claims, token;
  bool secretGiven = false;
  examples::TCommandLine cmd(std::string("jwt_token ") + argv[1], "Signs or verifies a JSON Web Token.");
  cmd.Text("--alg", algText, "ALG", "HS256 .. ES512");
  cmd.Text("--key", keyFile, "FILE", "PEM key file (private to sign, public to verify)");
  // secretGiven is kept apart from the text so that an empty --secret still counts as given.
  cmd.Custom("--secret", "S", 1, "the HMAC secret", "none", [&](char** aValues, std::string&) {
    secret = aValues[0];
    secretGiven = true;
    return true;
  });
  if (sign)
    cmd.Text("--claims", claims, "JSON", "the payload, a JSON object");
  else
    cmd.Positional("TOKEN", [&](const char* aValue, std::string&) {
      token = aValue;
      return true;
    });
  // The command word takes the program name's place, so parsing starts at the option after it. A
  // negative result means carry on; others are exit codes.
  const int parsed = cmd.Parse(argc - 1, argv + 1);
  if (parsed >= 0) return parsed;
  const TnyxHTTP_JWT_Algorithm alg = TextToJWTAlgorithm(algText);
  // Keeps jwtNone from ever reaching Sign or Verify.
  if (alg == jwtNone) return cmd.Refuse("--alg must be one of HS256 .. ES512");
  // Equal sides mean both or neither were given: true == true with both, false == false with none.
  if (secretGiven == !keyFile.empty()) return cmd.Refuse("give either --key or --secret");
  // Relies on the check above: without a secret there is a key file. RS256 with --secret gives
  // false != true and is refused.
  if (IsJWTAlgorithmHS(alg) != secretGiven) return cmd.Refuse("HS algorithms take --secret, RS and ES --key");
  std::string key = secret;
  if (!secretGiven) {
    bool ok = false;
    key = ReadFile(keyFile, ok);
    if (!ok) return cmd.Refuse("cannot read " + keyFile);
  }
  if (!sign && token.empty()) return cmd.Refuse("the TOKEN is missing");
  return sign ? Sign(alg, key, claims) : Verify(alg, key, token);
}
