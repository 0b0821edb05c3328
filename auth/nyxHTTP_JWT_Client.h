// The JWT client: a token producer of the auth-token contract
// (http/nyxHTTP_Classes.h). Start signs a token from the options and
// reports it as ("Bearer", token, "") through OnAuthToken before it
// returns, or reports ("JWT Error", reason, "") through OnAuthTokenError;
// it never raises (a consumer's error handler may).
//
// Header.alg alone chooses the key: HS* Algorithms.HS.Secret, RS*
// Algorithms.RS.PrivateKey, ES* Algorithms.ES.PrivateKey (PEM texts). With
// RefreshTokenAfter > 0 every signing sets the payload's iat to now and exp
// to now + RefreshTokenAfter seconds.
//
// Signing is serialised per component, so two consumers starting it at
// once do not mix each other's iat and exp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "auth/nyxHTTP_JWT_Sign.h"
#include "http/nyxHTTP_Classes.h"
#include "platform/Owned.h"

namespace nyx {

inline constexpr const char* RSJWTError = "JWT Error";
inline constexpr const char* RSJWTTokenEmpty = "JWT Token cannot be empty.";

class TnyxHTTP_JWT_Client_Algorithm_Options : public TPersistent {
  NYX_CLASSNAME(TnyxHTTP_JWT_Client_Algorithm_Options)
};

class TnyxHTTP_JWT_Client_HS_Options
    : public TnyxOptionObject<TnyxHTTP_JWT_Client_HS_Options, TnyxHTTP_JWT_Client_Algorithm_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Client_HS_Options)
 public:
  String Secret;
  void CopyFrom(const TnyxHTTP_JWT_Client_HS_Options& src) { Secret = src.Secret; }
};

// A PEM private key as lines.
class TnyxHTTP_JWT_Client_Key_Options : public TnyxHTTP_JWT_Client_Algorithm_Options {
  NYX_CLASSNAME(TnyxHTTP_JWT_Client_Key_Options)
 public:
  TnyxHTTP_JWT_Client_Key_Options() : FPrivateKey(MakeOwned<TStringList>()) {}
  TStringList* PrivateKey() const { return FPrivateKey.get(); }
  void SetPrivateKey(const TStrings& aValue) { FPrivateKey->SetText(aValue.Text()); }

 private:
  TOwned<TStringList> FPrivateKey;
};

class TnyxHTTP_JWT_Client_RS_Options
    : public TnyxOptionObject<TnyxHTTP_JWT_Client_RS_Options, TnyxHTTP_JWT_Client_Key_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Client_RS_Options)
 public:
  void CopyFrom(const TnyxHTTP_JWT_Client_RS_Options& src) { SetPrivateKey(*src.PrivateKey()); }
};

class TnyxHTTP_JWT_Client_ES_Options
    : public TnyxOptionObject<TnyxHTTP_JWT_Client_ES_Options, TnyxHTTP_JWT_Client_Key_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Client_ES_Options)
 public:
  void CopyFrom(const TnyxHTTP_JWT_Client_ES_Options& src) { SetPrivateKey(*src.PrivateKey()); }
};

class TnyxHTTP_JWT_Client_Algorithms_Options
    : public TnyxHTTP_JWT_FamilyOptions<TnyxHTTP_JWT_Client_Algorithms_Options, TnyxHTTP_JWT_Client_ES_Options,
                                        TnyxHTTP_JWT_Client_HS_Options, TnyxHTTP_JWT_Client_RS_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Client_Algorithms_Options)
};

class TnyxHTTP_JWT_Client_Options : public TnyxOptionObject<TnyxHTTP_JWT_Client_Options> {
  NYX_CLASSNAME(TnyxHTTP_JWT_Client_Options)
 public:
  TnyxHTTP_JWT_Client_Algorithms_Options* Algorithms() const { return FAlgorithms.get(); }
  void SetAlgorithms(const TnyxHTTP_JWT_Client_Algorithms_Options& aValue) { FAlgorithms->Assign(&aValue); }
  // Made on first read.
  TnyxHTTP_JWTHeader* Header();
  TnyxHTTP_JWTPayload* Payload();
  // The options take the object over.
  void SetHeader(std::unique_ptr<TnyxHTTP_JWTHeader> aValue) { FHeader = std::move(aValue); }
  void SetPayload(std::unique_ptr<TnyxHTTP_JWTPayload> aValue) { FPayload = std::move(aValue); }
  TnyxSocketOpenSSL_Options* OpenSSL_Options() const { return FOpenSSL.get(); }
  void SetOpenSSL_Options(const TnyxSocketOpenSSL_Options& aValue) { FOpenSSL->Assign(&aValue); }
  int32_t RefreshTokenAfter = 0;
  // Header, payload (standard members only), keys, RefreshTokenAfter and
  // the OpenSSL options.
  void CopyFrom(const TnyxHTTP_JWT_Client_Options& src);

 private:
  TOwned<TnyxHTTP_JWT_Client_Algorithms_Options> FAlgorithms = MakeOwned<TnyxHTTP_JWT_Client_Algorithms_Options>();
  std::unique_ptr<TnyxHTTP_JWTHeader> FHeader;
  std::unique_ptr<TnyxHTTP_JWTPayload> FPayload;
  TOwned<TnyxSocketOpenSSL_Options> FOpenSSL = MakeOwned<TnyxSocketOpenSSL_Options>();
};

class TnyxHTTPComponentClient_JWT : public TnyxHTTPComponentClientAuthToken_Base {
  NYX_CLASSNAME(TnyxHTTPComponentClient_JWT)
 public:
  explicit TnyxHTTPComponentClient_JWT(TComponent* AOwner = nullptr);

  TnyxHTTP_JWT_Client_Options* JWTOptions() const { return FJWTOptions.get(); }
  void SetJWTOptions(const TnyxHTTP_JWT_Client_Options& aValue) { FJWTOptions->Assign(&aValue); }

  // The signed token; "" for jwtNone. Raises the signers' exceptions.
  String Sign();
  void Start() override;
  int32_t TokenLifetime() const override { return FJWTOptions->RefreshTokenAfter; }

 protected:
  virtual String DoSignHS();
  virtual String DoSignRS();
  virtual String DoSignES();

 private:
  String SignWith(const String& aKey);
  void ApplyOpenSSLOptions();

  std::mutex FSignLock;
  TOwned<TnyxHTTP_JWT_Client_Options> FJWTOptions;
};

}  // namespace nyx
