/*
 * Tests the signing and verifying classes of the three algorithm families directly, without the
 * server component around them. SignToken produces the three encoded segments, and the tests then
 * alter a segment, the algorithm or the key before verifying. Signatures are also compared with
 * those of the openssl command, run through the shared TKeys helper. Two kinds of refusal are kept
 * apart: a signature that does not fit gives false, while a key that cannot be used raises an
 * exception with a fixed message.
 */
#include "auth/nyxHTTP_JWT_Sign.h"

#include <gtest/gtest.h>

#include <fstream>

#include "JWTTestKeys.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdSSLOpenSSLContext.h"

namespace nyx {
namespace {

using jwt_test::AsBytes;
using jwt_test::TKeys;

// The segments are kept apart and already base64url encoded, so a test can replace one and leave
// the others as they were signed.
struct TSigned {
  String Header, Payload, Signature;
};

TSigned SignToken(TnyxHTTP_JWT_Algorithm aAlg, std::string_view aKey) {
  TSigned t;
  t.Header = JWTEncodeBase64URL(AsBytes("{\"alg\":\"" + JWTAlgorithmToText(aAlg) + "\"}"));
  t.Payload = JWTEncodeBase64URL(AsBytes(R"({"sub":"x"})"));
  t.Signature = JWTEncodeBase64URL(JWTSign(aAlg, JWTSigningInput(t.Header, t.Payload), AsBytes(aKey)));
  return t;
}

// Creates a new verifier for each call, so nothing carries over from one key to the next. aKey is
// the secret for HMAC and the public key's PEM text otherwise. Whatever is neither HS nor RS goes
// to the ECDSA class.
bool Verify(TnyxHTTP_JWT_Algorithm aAlg, const TSigned& t, const String& aKey) {
  if (IsJWTAlgorithmHS(aAlg)) return TnyxHTTP_JWT_HMAC().DoValidate(t.Header, t.Payload, t.Signature, aKey, aAlg);
  if (IsJWTAlgorithmRS(aAlg)) return TnyxHTTP_JWT_RSA().DoValidate(t.Header, t.Payload, t.Signature, aKey, aAlg);
  return TnyxHTTP_JWT_ES().DoValidate(t.Header, t.Payload, t.Signature, aKey, aAlg);
}

struct TAlgKeys {
  TnyxHTTP_JWT_Algorithm Alg;
  const char* Key;  // key name in TKeys, "" for the HMAC secret
  // Counted in decoded bytes. HMAC gives the length of its hash, and RSA the length of its modulus
  // whatever the hash. ECDSA gives r and s at full curve width, so P-521 needs 66 bytes for each,
  // 132 together.
  size_t SignatureSize;
};
const TAlgKeys kAll[] = {{jwtHS256, "", 32},      {jwtHS384, "", 48},      {jwtHS512, "", 64},
                         {jwtRS256, "rsa", 256},  {jwtRS384, "rsa", 256},  {jwtRS512, "rsa", 256},
                         {jwtES256, "p256", 64},  {jwtES384, "p384", 96},  {jwtES512, "p521", 132}};
const String kSecret = "a secret of some length";

TEST(JWTSign, EveryAlgorithmSignsAndVerifiesAndRefusesATamperedToken) {
  for (const TAlgKeys& a : kAll) {
    SCOPED_TRACE(JWTAlgorithmToText(a.Alg));
    // An empty key name marks the HMAC rows, where one secret both signs and verifies.
    const bool hs = *a.Key == 0;
    const String priv = hs ? kSecret : String(TKeys::Get().Private(a.Key));
    const String pub = hs ? kSecret : String(TKeys::Get().Public(a.Key));
    // ECDSA is randomised: several rounds meet short r and s values.
    for (int round = 0; round < (IsJWTAlgorithmES(a.Alg) ? 20 : 1); ++round) {
      TSigned t = SignToken(a.Alg, priv);
      TIdBytes raw;
      ASSERT_TRUE(JWTDecodeBase64URL(t.Signature, raw));
      // A short r or s has to be padded with leading zeros, otherwise some ECDSA rounds would come
      // out below the fixed size.
      EXPECT_EQ(raw.size(), a.SignatureSize);
      EXPECT_TRUE(Verify(a.Alg, t, pub));
      TSigned tampered = t;
      tampered.Payload = JWTEncodeBase64URL(AsBytes(R"({"sub":"y"})"));
      EXPECT_FALSE(Verify(a.Alg, tampered, pub));
      TSigned padded = t;
      // The added sign would not change the decoded bytes. It must be refused all the same, so
      // that a signature has a single accepted spelling.
      padded.Signature += "=";
      EXPECT_FALSE(Verify(a.Alg, padded, pub));
      TSigned cut = t;
      // Four characters are three bytes: an HS256 signature shrinks from 43 characters to 39, or
      // from 32 bytes to 29. A verifier that compared only the bytes present would accept it.
      cut.Signature.resize(cut.Signature.size() - 4);
      EXPECT_FALSE(Verify(a.Alg, cut, pub));
    }
  }
}

TEST(JWTSign, SignaturesMatchTheOpensslCommand) {
  TKeys& keys = TKeys::Get();
  const String input = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it. No newline is added, since one more byte would change the signature.
  std::ofstream(keys.Path("input.txt"), std::ios::binary) << input;
  auto hex = [](const TIdBytes& b) {
    String s;
    char buf[3];
    for (uint8_t c : b) {
      // Two lowercase digits per byte match what od prints once tr has removed the blanks; the
      // third place in buf is for the terminating zero.
      snprintf(buf, sizeof buf, "%02x", c);
      s += buf;
    }
    return s;
  };
  // PKCS #1 v1.5 is deterministic, so the bytes are the command's bytes.
  EXPECT_EQ(hex(TnyxHTTP_JWT_RSA().SignRSA256(AsBytes(input), AsBytes(keys.Private("rsa")))),
            keys.Run("openssl dgst -sha256 -sign rsa.key -binary input.txt | od -An -v -tx1 | tr -d ' \\n'"));
  EXPECT_EQ(hex(TnyxHTTP_JWT_HMAC().SignHMAC384(AsBytes(input), AsBytes("k3y"))),
            keys.Run("openssl dgst -sha384 -hmac k3y -binary input.txt | od -An -v -tx1 | tr -d ' \\n'"));
}

TEST(JWTSign, AlgorithmAndKeyMismatchesAreRefused) {
  TKeys& keys = TKeys::Get();
  const TSigned rs = SignToken(jwtRS256, keys.Private("rsa"));
  // The key is the right one and only the hash differs, so this is a failed check and not an
  // exception.
  EXPECT_FALSE(TnyxHTTP_JWT_RSA().ValidateRSA384(rs.Header, rs.Payload, rs.Signature, keys.Public("rsa")));

  // An ECDSA signature in DER form is not the JWS form.
  const TSigned es = SignToken(jwtES256, keys.Private("p256"));
  std::ofstream(keys.Path("es-input.txt"), std::ios::binary) << es.Header + "." + es.Payload;
  const String der = keys.Run("openssl dgst -sha256 -sign p256.key -binary es-input.txt | base64 -w0");
  // The DER signature is brought into the URL alphabet first, so its structure is what gets
  // refused and not its characters.
  const String derURL = JWTBase64ToURL(der);
  EXPECT_FALSE(TnyxHTTP_JWT_ES().ValidateES256(es.Header, es.Payload, derURL, keys.Public("p256")));

  // Curves belong to their algorithm.
  const TSigned p384 = SignToken(jwtES384, keys.Private("p384"));
  // The key and the signature belong together here, but ES256 is bound to P-256. Verifying on the
  // wrong curve returns false, while signing with such a key raises, as the table below shows.
  EXPECT_FALSE(TnyxHTTP_JWT_ES().ValidateES256(p384.Header, p384.Payload, p384.Signature, keys.Public("p384")));
  EXPECT_FALSE(TnyxHTTP_JWT_ES().ValidateES384(es.Header, es.Payload, es.Signature, keys.Public("p256")));

  struct Case {
    std::function<void()> Call;
    const char* Message;
  };
  const TIdBytes in = {'a'};
  // The messages tell two failures apart: text that is no key cannot be loaded, while an RSA key
  // given to the ECDSA class loads but yields no EC key. The last row puts a newline before a PKCS
  // #1 key that is accepted without it in RSAPublicKeyInBothForms.
  const Case cases[] = {
      {[&] { TnyxHTTP_JWT_ES().SignES256(in, AsBytes(keys.Private("rsa"))); }, RSJWTUnableToGetECKey},
      {[&] { TnyxHTTP_JWT_ES().SignES256(in, AsBytes(keys.Private("p384"))); }, "The EC key's curve does not fit ES256."},
      {[&] { TnyxHTTP_JWT_RSA().SignRSA256(in, AsBytes(keys.Private("p256"))); }, RSJWTUnableToLoadPrivateKey},
      {[&] { TnyxHTTP_JWT_RSA().SignRSA256(in, AsBytes("")); }, RSJWTUnableToLoadPrivateKey},
      {[&] { TnyxHTTP_JWT_RSA().ValidateRSA256(rs.Header, rs.Payload, rs.Signature, keys.Public("p256")); },
       RSJWTCannotLoadPublicKey},
      {[&] { TnyxHTTP_JWT_RSA().ValidateRSA256(rs.Header, rs.Payload, rs.Signature, kSecret); },
       RSJWTCannotLoadPublicKey},
      {[&] { TnyxHTTP_JWT_ES().ValidateES256(es.Header, es.Payload, es.Signature, keys.Public("rsa")); },
       RSJWTCannotGetECKey},
      {[&] { TnyxHTTP_JWT_ES().ValidateES256(es.Header, es.Payload, es.Signature, kSecret); },
       RSJWTCannotLoadPublicKey},
      // The public key as an HMAC secret is the classic algorithm confusion.
      {[&] { TnyxHTTP_JWT_HMAC().ValidateHMAC256(rs.Header, rs.Payload, rs.Signature, keys.Public("rsa")); },
       RSJWTSecretIsPEM},
      {[&] { TnyxHTTP_JWT_HMAC().SignHMAC256(in, {}); }, RSJWTSecretEmpty},
      {[&] { TnyxHTTP_JWT_RSA().ValidateRSA256(rs.Header, rs.Payload, rs.Signature, "\n" + keys.RSAPublicPKCS1()); },
       RSJWTCannotLoadPublicKey},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    try {
      cases[i].Call();
      // Reached only if the call returned normally. It records the failure and lets the loop go on
      // to the next case.
      ADD_FAILURE() << "case " << i << " did not raise";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), cases[i].Message) << "case " << i;
    }
  }
}

TEST(JWTSign, RSAPublicKeyInBothForms) {
  TKeys& keys = TKeys::Get();
  const TSigned rs = SignToken(jwtRS512, keys.Private("rsa"));
  EXPECT_TRUE(TnyxHTTP_JWT_RSA().ValidateRSA512(rs.Header, rs.Payload, rs.Signature, keys.Public("rsa")));
  EXPECT_TRUE(TnyxHTTP_JWT_RSA().ValidateRSA512(rs.Header, rs.Payload, rs.Signature, keys.RSAPublicPKCS1()));
}

// One verifier kept across key changes (the validator keeps its signers):
// it checks with the key it is given now, never with the one it read before.
TEST(JWTSign, AVerifierFollowsItsKeyWhenTheKeyChanges) {
  TKeys& keys = TKeys::Get();
  // The file names follow the pattern of the shared keys, so Private and Public find the new pairs
  // under "other-" plus the name.
  keys.Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-rsa.key 2>/dev/null"
           " && openssl pkey -in other-rsa.key -pubout -out other-rsa.pub"
           " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other-p256.key"
           " && openssl pkey -in other-p256.key -pubout -out other-p256.pub");
  // One object per family lives through all the checks below, unlike in Verify, so anything it
  // remembered about a key would show.
  TnyxHTTP_JWT_RSA rsa;
  TnyxHTTP_JWT_ES es;
  for (const auto& [family, name] : {std::pair{jwtRS256, std::string("rsa")}, {jwtES256, std::string("p256")}}) {
    SCOPED_TRACE(name);
    const TnyxHTTP_JWT_Algorithm alg = family;  // clang 14 cannot capture a structured binding
    const TSigned mine = SignToken(alg, keys.Private(name));
    const TSigned other = SignToken(alg, keys.Private("other-" + name));
    const String pub = keys.Public(name), otherPub = keys.Public("other-" + name);
    // Stops here if the commands failed to make the keys, since the checks below would mean
    // nothing with an empty key.
    ASSERT_FALSE(otherPub.empty());
    auto verify = [&](const TSigned& t, const String& aKey) {
      return IsJWTAlgorithmRS(alg) ? rsa.DoValidate(t.Header, t.Payload, t.Signature, aKey, alg)
                                   : es.DoValidate(t.Header, t.Payload, t.Signature, aKey, alg);
    };
    // The second round returns to the first key after the other was in use. Each key is tried with
    // both signatures, so a stale key would give a wrong answer in either direction.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(verify(mine, pub));
      EXPECT_FALSE(verify(other, pub));
      EXPECT_TRUE(verify(other, otherPub));
      EXPECT_FALSE(verify(mine, otherPub));
    }
    EXPECT_THROW(verify(mine, "not a key"), Exception);
    EXPECT_TRUE(verify(mine, pub)) << "a key that cannot be read leaves the next check sound";
  }
}

}  // namespace
}  // namespace nyx
