// The HTTP Digest scheme for the client (RFC 2617, with the SHA-256 and
// SHA-512-256 algorithms of RFC 7616): TIdDigestAuthentication, found in the
// scheme registry under "Digest".
//
// Among several "Digest" challenges the first one whose algorithm is in the
// table below is answered; when none is, EIdInvalidAlgorithm is raised. The
// quality of protection is "auth-int" only when the entity body is known
// (SetRequestBody, or EntityBody set) or "auth" is not offered: a guessed
// body would only make the server refuse the answer. Nonce counts run per
// nonce; the client nonce is 16 octets from the secure random source.
//
// A scheme object belongs to one request at a time (one thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "framework/nyxIdException.h"
#include "http/nyxIdAuthentication.h"
#include "platform/StringList.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdInvalidAlgorithm, EIdException);

inline constexpr const char* RSHTTPAuthInvalidHash =
    "Unsupported hash algorithm. This implementation supports only MD5 encoding.";

// One row of the algorithm table: the name as a challenge gives it, the hash
// as lower-case hexadecimal, and whether it is a "-sess" variant (RFC 7616
// section 3.4.2: A1 then carries the nonce and the client nonce).
struct TIdDigestAlgorithm {
  const char* Name;
  String (*Hash)(std::string_view AText);
  bool Session;
};

// The row for AName (case ignored), nullptr when it is not supported.
const TIdDigestAlgorithm* FindDigestAlgorithm(std::string_view AName);

class TIdDigestAuthentication : public TIdAuthentication {
  NYX_CLASSNAME(TIdDigestAuthentication)
 public:
  // Raises EIdFIPSAlgorithmNotAllowed when FIPS mode forbids MD5.
  TIdDigestAuthentication();
  ~TIdDigestAuthentication() override;

  // Step 0: the word "Digest"; step 1: the answer to the parsed challenge,
  // after which the nonce count moves on and the step returns to 0.
  String Authentication() override;
  int32_t Steps() const override { return 1; }
  void SetRequest(const String& AMethod, const String& AUri) override;
  // Makes the body known, so "auth-int" may be chosen.
  void SetRequestBody(std::string_view ABody) override;

  const String& Method() const { return FMethod; }
  const String& Uri() const { return FUri; }
  const String& EntityBody() const { return FEntityBody; }
  void SetEntityBody(const String& AValue);

  const String& Realm() const { return FRealm; }
  bool Stale() const { return FStale; }
  const String& Opaque() const { return FOpaque; }
  const String& Nonce() const { return FNonce; }
  int32_t NonceCount() const { return FNonceCount; }
  const String& Algorithm() const { return FAlgorithm; }
  // Made on the first step; nullptr before it.
  const TStringList* Domain() const { return FDomain.get(); }
  const TStringList* QopOptions() const { return FQopOptions.get(); }

  // The client nonce to send; empty (the default) draws a new one for every
  // answer. Tests pin published vectors with it.
  String CNonce;

 protected:
  // Parses the challenge: wnAskTheProgram without a user name, else step 1
  // and wnDoRequest; at step 1 already, wnDoRequest.
  TIdAuthWhatsNext AdvanceStep() override;

 private:
  String FRealm;
  bool FStale = false;
  String FOpaque;
  std::unique_ptr<TStringList> FDomain;
  String FNonce;
  int32_t FNonceCount = 1;  // a challenge without a nonce still counts from 1
  String FAlgorithm;
  std::unique_ptr<TStringList> FQopOptions;
  String FMethod;
  String FUri;
  String FEntityBody;
  bool FEntityBodyKnown = false;
};

}  // namespace nyx
