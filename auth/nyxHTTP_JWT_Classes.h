// The JSON Web Token model shared by the JWT client and the server's JWT
// validator: the algorithm names, the header and payload objects that write
// their JSON text, and the Base64 / base64url conversions of the segments.
//
// A token is three base64url segments joined by ".": the header, the
// payload and the signature over the first two as they stand in the token.
//
// JWTDecodeBase64URL is the strict reader for text that came from the
// network: only the base64url alphabet, no padding, no line breaks and no
// stray bits in the last character, so one token has one spelling.
//
// Objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/Objects.h"
#include "platform/Owned.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxSocket_Classes.h"

namespace nyx {

enum TnyxHTTP_JWT_Algorithm : uint8_t {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

// "HS256" .. "ES512"; "" for jwtNone.
String JWTAlgorithmToText(TnyxHTTP_JWT_Algorithm aAlgorithm);
// Exact (case-sensitive) match of the nine names, else jwtNone.
TnyxHTTP_JWT_Algorithm TextToJWTAlgorithm(std::string_view aText);
inline bool IsJWTAlgorithmHS(TnyxHTTP_JWT_Algorithm a) { return a >= jwtHS256 && a <= jwtHS512; }
inline bool IsJWTAlgorithmRS(TnyxHTTP_JWT_Algorithm a) { return a >= jwtRS256 && a <= jwtRS512; }
inline bool IsJWTAlgorithmES(TnyxHTTP_JWT_Algorithm a) { return a >= jwtES256 && a <= jwtES512; }

// Standard Base64 of the bytes (line breaks allowed).
String JWTEncodeBase64(std::span<const uint8_t> aBytes);
// Base64 to base64url without padding: line breaks and trailing "=" go,
// "+" becomes "-" and "/" becomes "_".
String JWTBase64ToURL(std::string_view aText);
// The reverse: "=" up to a multiple of 4, "-" to "+", "_" to "/".
String JWTURLToBase64(std::string_view aText);
// Standard Base64 decoding of the text.
TIdBytes JWTDecodeBase64(std::string_view aText);
// Strict base64url (see above); false leaves aBytes empty.
bool JWTDecodeBase64URL(std::string_view aText, TIdBytes& aBytes);
// base64url without padding of the bytes.
String JWTEncodeBase64URL(std::span<const uint8_t> aBytes);

// Custom members are kept as "key=value" lines; only the first "=" splits.
class TnyxHTTP_JWTBase_JSON : public TPersistent {
  NYX_CLASSNAME(TnyxHTTP_JWTBase_JSON)
 public:
  TnyxHTTP_JWTBase_JSON() = default;
  TnyxHTTP_JWTBase_JSON(const TnyxHTTP_JWTBase_JSON&) = delete;
  TnyxHTTP_JWTBase_JSON& operator=(const TnyxHTTP_JWTBase_JSON&) = delete;

  // Compact JSON: the standard members, then the custom ones in the order
  // they were added ("true"/"false" as Booleans, a decimal 64-bit integer
  // as a number, anything else as an escaped string).
  virtual String JSONText() const;

  void AddKeyValue(const String& aKey, const String& aValue);
  void AddKeyValue(const String& aKey, bool aValue);
  void ClearKeyValues();
  const TStringList* KeyValues() const { return FKeyValue.get(); }

 protected:
  // Appends ,"name":value members (without the leading comma handling).
  virtual void AddStandardMembers(String& aOut) const = 0;
  static void AddMember(String& aOut, std::string_view aName, std::string_view aRawValue);

 private:
  std::unique_ptr<TStringList> FKeyValue;
};

class TnyxHTTP_JWTHeader : public TnyxOptionObject<TnyxHTTP_JWTHeader, TnyxHTTP_JWTBase_JSON> {
  NYX_CLASSNAME(TnyxHTTP_JWTHeader)
 public:
  TnyxHTTP_JWT_Algorithm alg = jwtNone;
  String typ = "JWT";
  String kid;
  void CopyFrom(const TnyxHTTP_JWTHeader& src);

 protected:
  void AddStandardMembers(String& aOut) const override;
};

// Times are Unix seconds; 0 (or below) means absent.
class TnyxHTTP_JWTPayload : public TnyxOptionObject<TnyxHTTP_JWTPayload, TnyxHTTP_JWTBase_JSON> {
  NYX_CLASSNAME(TnyxHTTP_JWTPayload)
 public:
  String iss, sub, aud, jti;
  int64_t iat = 0, exp = 0, nbf = 0;
  void CopyFrom(const TnyxHTTP_JWTPayload& src);

 protected:
  void AddStandardMembers(String& aOut) const override;
};

// The per-family option objects of the JWT client and validator: ES, HS and
// RS, made with the object and owned; setters and Assign copy into them.
template <class Self, class TES, class THS, class TRS>
class TnyxHTTP_JWT_FamilyOptions : public TnyxOptionObject<Self> {
 public:
  TES* ES() const { return FES.get(); }
  THS* HS() const { return FHS.get(); }
  TRS* RS() const { return FRS.get(); }
  void SetES(const TES& aValue) { FES->Assign(&aValue); }
  void SetHS(const THS& aValue) { FHS->Assign(&aValue); }
  void SetRS(const TRS& aValue) { FRS->Assign(&aValue); }
  void CopyFrom(const Self& src) {
    FES->Assign(src.ES());
    FHS->Assign(src.HS());
    FRS->Assign(src.RS());
  }

 private:
  TOwned<TES> FES = MakeOwned<TES>();
  TOwned<THS> FHS = MakeOwned<THS>();
  TOwned<TRS> FRS = MakeOwned<TRS>();
};

}  // namespace nyx
