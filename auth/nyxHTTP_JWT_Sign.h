// The JWT signers, one per algorithm family: RSA (RS256/384/512, RSASSA-
// PKCS1-v1_5), ECDSA (ES256/384/512, the JWS r||s form of 64, 96 and 132
// bytes) and HMAC (HS256/384/512). RSA and ECDSA go through the OpenSSL
// crypto library the process loaded (LoadAndInitOpenSSL); the few entry
// points the TLS binding does not bind are looked up here by name.
//
// Sign* take the signing input and the key bytes (a PEM private key, or the
// HMAC secret) and give the raw signature. Validate* take the first two
// token segments as they stand, the signature segment (base64url) and the
// key text (a PEM public key, or the secret) and answer whether it matches;
// a signature that does not decode, has the wrong length or does not match
// is false, not an error. A key that cannot be read, a missing entry point
// or a missing library raise Exception (EIdOSSLCouldNotLoadSSLLibrary for
// the library) with the texts below.
//
// Keys are checked against the family: a PEM key is never taken as an HMAC
// secret, an RSA key never as an EC key and the reverse, and an EC key must
// be on the curve its algorithm names (P-256, P-384, P-521). MACs are
// compared in constant time. Encrypted private keys are refused, never
// prompted for.
//
// The RSA and ECDSA signers keep the last public key they read (reading a
// PEM key costs more than checking a signature with it); one object serves
// any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "auth/nyxHTTP_JWT_Classes.h"

namespace nyx {

inline constexpr const char* RSJWTUnableToLoadPrivateKey = "Unable to load private key";
inline constexpr const char* RSJWTUnableToExtractPrivateKey = "Unable to extract private key";
inline constexpr const char* RSJWTUnsupportedAlgorithm = "Unsupported signing algorithm!";
inline constexpr const char* RSJWTUnableToInitContext = "Unable to init context";
inline constexpr const char* RSJWTUnableToUpdateContext = "Unable to update context with payload";
inline constexpr const char* RSJWTCannotLoadPublicKey = "Cannot Load Public Key.";
inline constexpr const char* RSJWTRSAUnsupportedAlgorithm = "[RSA] Unsupported signing algorithm!";
inline constexpr const char* RSJWTUnableToGetECKey = "Unable to get EC Key";
inline constexpr const char* RSJWTUnableToSignECDSA = "Unable to sign ECDSA";
inline constexpr const char* RSJWTCannotGetECKey = "Cannot get EC_KEY.";
inline constexpr const char* RSJWTErrorSettingECDSASig = "Error setting ECDSA_SIG values.";
inline constexpr const char* RSJWTHashNotAvailable = "%s hashing is not available!";
inline constexpr const char* RSJWTMethodNotLoaded = "Method %s cannot be loaded.";
inline constexpr const char* RSJWTCurveMismatch = "The EC key's curve does not fit %s.";
inline constexpr const char* RSJWTSecretEmpty = "The HMAC secret is empty.";
inline constexpr const char* RSJWTSecretIsPEM = "A PEM key cannot be an HMAC secret.";

class TnyxHTTP_JWT_Base : public TObject {
  NYX_CLASSNAME(TnyxHTTP_JWT_Base)
};

// One parsed public key, reused while the key text stays the same. The key
// is shared with the checks under way, so a new text never frees a key in use.
class TnyxHTTP_JWT_KeyCache {
 public:
  // The key aRead makes of aText (it raises when it cannot), read once.
  std::shared_ptr<void> Get(const String& aText, const std::function<std::shared_ptr<void>(const String&)>& aRead);

 private:
  std::mutex FLock;
  String FText;
  std::shared_ptr<void> FKey;
};

class TnyxHTTP_JWT_RSA : public TnyxHTTP_JWT_Base {
  NYX_CLASSNAME(TnyxHTTP_JWT_RSA)
 public:
  TIdBytes SignRSA256(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);
  TIdBytes SignRSA384(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);
  TIdBytes SignRSA512(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);
  bool ValidateRSA256(const String& aHeader, const String& aPayload, const String& aSignature, const String& aPublicKey);
  bool ValidateRSA384(const String& aHeader, const String& aPayload, const String& aSignature, const String& aPublicKey);
  bool ValidateRSA512(const String& aHeader, const String& aPayload, const String& aSignature, const String& aPublicKey);

  virtual void LoadMethods();
  virtual TIdBytes DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                          TnyxHTTP_JWT_Algorithm aAlgorithm);
  bool DoValidate(const String& aHeader, const String& aPayload, const String& aSignature, const String& aPublicKey,
                  TnyxHTTP_JWT_Algorithm aAlgorithm);

 private:
  TnyxHTTP_JWT_KeyCache FPublicKey;
};

class TnyxHTTP_JWT_ES : public TnyxHTTP_JWT_Base {
  NYX_CLASSNAME(TnyxHTTP_JWT_ES)
 public:
  TIdBytes SignES256(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);
  TIdBytes SignES384(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);
  TIdBytes SignES512(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);
  bool ValidateES256(const String& aHeader, const String& aPayload, const String& aSignature, const String& aPublicKey);
  bool ValidateES384(const String& aHeader, const String& aPayload, const String& aSignature, const String& aPublicKey);
  bool ValidateES512(const String& aHeader, const String& aPayload, const String& aSignature, const String& aPublicKey);

  virtual void LoadMethods();
  virtual TIdBytes DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                          TnyxHTTP_JWT_Algorithm aAlgorithm);
  virtual bool DoValidate(const String& aHeader, const String& aPayload, const String& aSignature,
                          const String& aPublicKey, TnyxHTTP_JWT_Algorithm aAlgorithm);

 private:
  TnyxHTTP_JWT_KeyCache FPublicKey;
};

class TnyxHTTP_JWT_HMAC : public TnyxHTTP_JWT_Base {
  NYX_CLASSNAME(TnyxHTTP_JWT_HMAC)
 public:
  TIdBytes SignHMAC256(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);
  TIdBytes SignHMAC384(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);
  TIdBytes SignHMAC512(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);
  bool ValidateHMAC256(const String& aHeader, const String& aPayload, const String& aSignature, const String& aSecret);
  bool ValidateHMAC384(const String& aHeader, const String& aPayload, const String& aSignature, const String& aSecret);
  bool ValidateHMAC512(const String& aHeader, const String& aPayload, const String& aSignature, const String& aSecret);

  virtual TIdBytes DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                          TnyxHTTP_JWT_Algorithm aAlgorithm);
  bool DoValidate(const String& aHeader, const String& aPayload, const String& aSignature, const String& aSecret,
                  TnyxHTTP_JWT_Algorithm aAlgorithm);
};

// The signing input of a token: the UTF-8 bytes of header "." payload.
TIdBytes JWTSigningInput(std::string_view aHeader, std::string_view aPayload);
// Raw signature of aValue by the algorithm's family and signer.
TIdBytes JWTSign(TnyxHTTP_JWT_Algorithm aAlgorithm, std::span<const uint8_t> aValue, std::span<const uint8_t> aKey);

}  // namespace nyx
