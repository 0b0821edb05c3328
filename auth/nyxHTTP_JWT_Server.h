// The server's JWT validator: finds the bearer token of a request, checks
// its signature with the signer of the family it names (when that family is
// enabled and has a key), then its time claims, and lets the application
// take part through five events. Every request is checked anew.
//
// Given to the WebSocket server as its JWT validator
// (Authentication.JWT.JWT), it answers IsRequestTokenValid for the upgrade
// requests and plain HTTP requests; a refusal gets the server's answer.
//
// Nothing that came with the token is trusted before it is checked: the
// token is bounded in size (MaxTokenLength) before anything is decoded; its
// segments must be strict base64url and its header and payload JSON
// objects; "alg" must name one of the nine algorithms ("none" is never
// accepted); a family whose key is empty counts as not supported, so a
// server set up for RSA or ECDSA alone never takes an HMAC token made with
// an empty or public key; a member named twice anywhere in the header or the
// payload, text that is not UTF-8 (a lone \u surrogate included), and a
// "crit" header (RFC 7515 4.1.11: no extension is understood here, and a
// malformed one is refused alike) end the check; numeric claims that are not finite numbers fail
// their check. Claims are compared with the library clock (CurrentUnixTime)
// with Validations.Leeway seconds of grace; exp equal to now is still valid.
//
// The token forms never raise: a failure is false, with its reason in
// OnJWTAfterValidateToken's aError or in OnJWTException. Validate raises.
//
// Threads: called on the server's connection threads, several at once;
// the options and events are set before the server starts and then only
// read.
#pragma once

#include <cstdint>
#include <functional>

#include "auth/nyxHTTP_JWT_Sign.h"
#include "http/nyxHTTP_Classes.h"
#include "platform/Clock.h"
#include "platform/Owned.h"
#include "websocket/nyxWebSocket_Server_Options.h"

namespace nyx {

inline constexpr const char* RSJWTCannotBeSplitted = "JWT is invalid, cannot be splitted.";
inline constexpr const char* RSJWTCannotBeValidated = "JWT cannot be validated";
inline constexpr const char* RSJWTInvalidSignature = "Invalid signature";
inline constexpr const char* RSJWTHSNotSupported = "HS Algorithm not supported";
inline constexpr const char* RSJWTRSNotSupported = "RS Algorithm not supported";
inline constexpr const char* RSJWTESNotSupported = "ES Algorithm not supported";
inline constexpr const char* RSJWTInvalidHMACAlgorithm = "Invalid JWT [HMAC] Algorithm";
inline constexpr const char* RSJWTInvalidRSAAlgorithm = "Invalid JWT [RSA] Algorithm";
inline constexpr const char* RSJWTInvalidESAlgorithm = "Invalid JWT [ES] Algorithm";
inline constexpr const char* RSJWTInvalidIat = "Invalid iat value. ";
inline constexpr const char* RSJWTInvalidNbf = "Invalid nbf value. ";
inline constexpr const char* RSJWTInvalidExp = "Invalid exp value. ";
inline constexpr const char* RSJWTTooLarge = "JWT is larger than %d bytes.";
inline constexpr const char* RSJWTBadEncoding = "JWT segment is not valid base64url.";
inline constexpr const char* RSJWTHeaderNotObject = "JWT header is not a JSON object.";
inline constexpr const char* RSJWTPayloadNotObject = "JWT payload is not a JSON object.";
inline constexpr const char* RSJWTDuplicateName = "JWT %s has the member %s twice.";
inline constexpr const char* RSJWTNotUTF8 = "JWT %s is not valid UTF-8.";
inline constexpr const char* RSJWTCritMalformed = "JWT header crit must be a non-empty list of extension names.";
inline constexpr const char* RSJWTCritUnsupported = "JWT header crit names the unsupported extension %s.";

class TnyxHTTP_JWT_Server_Algorithm_Options : public TnyxOptionObject<TnyxHTTP_JWT_Server_Algorithm_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Server_Algorithm_Options)
 public:
  bool Enabled = true;
  void CopyFrom(const TnyxHTTP_JWT_Server_Algorithm_Options& src) { Enabled = src.Enabled; }
};

class TnyxHTTP_JWT_Server_HS_Options
    : public TnyxOptionObject<TnyxHTTP_JWT_Server_HS_Options, TnyxHTTP_JWT_Server_Algorithm_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Server_HS_Options)
 public:
  String Secret;
  void CopyFrom(const TnyxHTTP_JWT_Server_HS_Options& src) {
    Enabled = src.Enabled;
    Secret = src.Secret;
  }
};

// A PEM public key as lines.
class TnyxHTTP_JWT_Server_Key_Options : public TnyxHTTP_JWT_Server_Algorithm_Options {
  NYX_CLASSNAME(TnyxHTTP_JWT_Server_Key_Options)
 public:
  TnyxHTTP_JWT_Server_Key_Options() : FPublicKey(MakeOwned<TStringList>()) {}
  TStringList* PublicKey() const { return FPublicKey.get(); }
  void SetPublicKey(const TStrings& aValue) { FPublicKey->SetText(aValue.Text()); }

 protected:
  void CopyKey(const TnyxHTTP_JWT_Server_Key_Options& src) {
    Enabled = src.Enabled;
    SetPublicKey(*src.PublicKey());
  }

 private:
  TOwned<TStringList> FPublicKey;
};

class TnyxHTTP_JWT_Server_RS_Options
    : public TnyxOptionObject<TnyxHTTP_JWT_Server_RS_Options, TnyxHTTP_JWT_Server_Key_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Server_RS_Options)
 public:
  void CopyFrom(const TnyxHTTP_JWT_Server_RS_Options& src) { CopyKey(src); }
};

class TnyxHTTP_JWT_Server_ES_Options
    : public TnyxOptionObject<TnyxHTTP_JWT_Server_ES_Options, TnyxHTTP_JWT_Server_Key_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Server_ES_Options)
 public:
  void CopyFrom(const TnyxHTTP_JWT_Server_ES_Options& src) { CopyKey(src); }
};

class TnyxHTTP_JWT_Server_Algorithms_Options
    : public TnyxHTTP_JWT_FamilyOptions<TnyxHTTP_JWT_Server_Algorithms_Options, TnyxHTTP_JWT_Server_ES_Options,
                                        TnyxHTTP_JWT_Server_HS_Options, TnyxHTTP_JWT_Server_RS_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Server_Algorithms_Options)
};

class TnyxHTTP_JWT_Server_Validations_Options : public TnyxOptionObject<TnyxHTTP_JWT_Server_Validations_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Server_Validations_Options)
 public:
  bool Expiration = true;
  bool Issued = true;
  bool NotBefore = true;
  // Seconds of clock difference forgiven in each check.
  int32_t Leeway = 0;
  void CopyFrom(const TnyxHTTP_JWT_Server_Validations_Options& src);
};

class TnyxHTTP_JWT_Server_Options : public TnyxOptionObject<TnyxHTTP_JWT_Server_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Server_Options)
 public:
  TnyxHTTP_JWT_Server_Algorithms_Options* Algorithms() const { return FAlgorithms.get(); }
  TnyxHTTP_JWT_Server_Validations_Options* Validations() const { return FValidations.get(); }
  void SetAlgorithms(const TnyxHTTP_JWT_Server_Algorithms_Options& aValue) { FAlgorithms->Assign(&aValue); }
  void SetValidations(const TnyxHTTP_JWT_Server_Validations_Options& aValue) { FValidations->Assign(&aValue); }
  // Tokens longer than this are refused before they are decoded.
  int32_t MaxTokenLength = 16384;
  void CopyFrom(const TnyxHTTP_JWT_Server_Options& src);

 private:
  TOwned<TnyxHTTP_JWT_Server_Algorithms_Options> FAlgorithms = MakeOwned<TnyxHTTP_JWT_Server_Algorithms_Options>();
  TOwned<TnyxHTTP_JWT_Server_Validations_Options> FValidations =
      MakeOwned<TnyxHTTP_JWT_Server_Validations_Options>();
};

using TnyxOnJWTBeforeRequest =
    std::function<void(TObject* Sender, TnyxWSConnection* aConnection, const TStrings& aHeaders, bool& Cancel)>;
using TnyxOnJWTBeforeValidateToken =
    std::function<void(TObject* Sender, TnyxWSConnection* aConnection, const String& aToken, bool& Cancel)>;
using TnyxOnJWTBeforeValidateSignature = std::function<void(TObject* Sender, TnyxWSConnection* aConnection,
                                                            const String& aHeader, const String& aPayload,
                                                            String& Secret)>;
using TnyxOnJWTAfterValidateToken =
    std::function<void(TObject* Sender, TnyxWSConnection* aConnection, const String& aToken, const String& aHeader,
                       const String& aPayload, const String& aError, bool& Valid)>;
using TnyxOnJWTException =
    std::function<void(TObject* Sender, TnyxWSConnection* aConnection, const std::exception& E)>;

class TnyxHTTPComponentServer_JWT : public TnyxHTTPComponentServerAuthToken_Base, public TnyxWSServerTokenValidator {
  NYX_CLASSNAME(TnyxHTTPComponentServer_JWT)
 public:
  explicit TnyxHTTPComponentServer_JWT(TComponent* AOwner = nullptr);

  TnyxHTTP_JWT_Server_Options* JWTOptions() const { return FJWTOptions.get(); }
  void SetJWTOptions(const TnyxHTTP_JWT_Server_Options& aValue) { FJWTOptions->Assign(&aValue); }

  TnyxOnJWTBeforeRequest OnJWTBeforeRequest;
  TnyxOnJWTBeforeValidateToken OnJWTBeforeValidateToken;
  TnyxOnJWTBeforeValidateSignature OnJWTBeforeValidateSignature;
  TnyxOnJWTAfterValidateToken OnJWTAfterValidateToken;
  TnyxOnJWTException OnJWTException;

  // The request form: the bearer token of the header lines.
  bool IsJWTTokenValid(TnyxWSConnection* aConnection, const TStrings& aHeaders);
  // The token form.
  bool IsJWTTokenValid(TnyxWSConnection* aConnection, const String& aToken);
  bool IsRequestTokenValid(TnyxWSConnection* aConnection, const TStrings& aHeaders) override {
    return IsJWTTokenValid(aConnection, aHeaders);
  }
  // The signature alone, no claims, no events but OnJWTBeforeValidateSignature;
  // raises.
  bool Validate(const String& aJWT, String& aHeader, String& aPayload, String& aError);

  // aHeader and aPayload become the decoded JSON texts.
  bool DoValidateToken(const String& aToken, TnyxWSConnection* aConnection, String& aHeader, String& aPayload,
                       String& aError);
  bool ValidateClaims(const String& aPayload, String& aError);

 private:
  static int64_t Now() { return CurrentUnixTime(); }

  TnyxHTTP_JWT_HMAC FJWTHMAC;
  TnyxHTTP_JWT_RSA FJWTRSA;
  TnyxHTTP_JWT_ES FJWTES;
  TOwned<TnyxHTTP_JWT_Server_Options> FJWTOptions;
};

}  // namespace nyx
