// Client side of HTTP authentication: TIdAuthentication, the base of every
// scheme; the process-wide registry that maps a scheme name of a
// "WWW-Authenticate" / "Proxy-Authenticate" challenge to a scheme class; and
// the "Basic" scheme (RFC 7617), TIdBasicAuthentication.
//
// The client copies the challenge lines into AuthParams, calls Next until it
// answers wnDoRequest, wnAskTheProgram or wnFail, and sends Authentication()
// as the "Authorization" (or "Proxy-Authorization") value.
//
// A scheme object is plain data: one thread at a time, owned by whoever made
// it (free it with Free()). The registry may be used from any thread; it
// holds "Basic", "Digest" and "NTLM" from its first use on (never through a
// static initialiser, which a static library's linker may leave out).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/EnumNames.h"
#include "platform/Objects.h"
#include "toolkit/nyxIdHeaderList.h"

namespace nyx {

// The answer of one step of an exchange: ask the program for credentials,
// send the request again with Authentication(), or give up.
NYX_ENUM(TIdAuthWhatsNext, uint8_t, wnAskTheProgram, wnDoRequest, wnFail);

class TIdAuthentication;

// A class reference: the scheme's class name and its constructor. Two
// references are the same class when their names are equal.
struct TIdAuthenticationClass {
  const char* Name = nullptr;
  std::function<TIdAuthentication*()> Create;
  explicit operator bool() const { return Create != nullptr; }
  bool operator==(const TIdAuthenticationClass& other) const;
};

template <class T>
TIdAuthenticationClass AuthenticationClassOf() {
  return {T::StaticClassName(), []() -> TIdAuthentication* { return new T(); }};
}

class TIdAuthentication : public TPersistent {
  NYX_CLASSNAME(TIdAuthentication)
 public:
  TIdAuthentication();
  ~TIdAuthentication() override;

  // Runs the scheme's step and returns its answer.
  TIdAuthWhatsNext Next() { return AdvanceStep(); }
  virtual void Reset() { FCurrentStep = 0; }
  // The method and target of the request about to be sent (Digest uses them).
  virtual void SetRequest(const String& AMethod, const String& AUri) {
    (void)AMethod, (void)AUri;
  }
  // The body of the request about to be sent (empty for none), when the
  // client knows it; Digest's "auth-int" protects it.
  virtual void SetRequestBody(std::string_view ABody) { (void)ABody; }
  // The header value to send.
  virtual String Authentication() = 0;
  virtual bool KeepAlive() { return false; }

  // The first line of AuthParams that starts with AScheme (case ignored),
  // whole; empty when there is none.
  String GetChallengeLine(const String& AScheme) const;

  int32_t CurrentStep() const { return FCurrentStep; }
  virtual int32_t Steps() const { return 0; }

  TIdHeaderList& Params() { return *FParams; }
  const TIdHeaderList& Params() const { return *FParams; }
  TIdHeaderList& AuthParams() { return *FAuthParams; }
  const TIdHeaderList& AuthParams() const { return *FAuthParams; }
  // Copies the lines of AValue.
  void SetAuthParams(const TIdHeaderList& AValue);

  // Kept in Params under "Username" and "Password".
  String Username() const;
  virtual void SetUsername(const String& AValue);
  String Password() const;
  virtual void SetPassword(const String& AValue);

  const String& Charset() const { return FCharset; }

 protected:
  virtual TIdAuthWhatsNext AdvanceStep() = 0;

  int32_t FCurrentStep = 0;
  std::unique_ptr<TIdHeaderList> FParams;
  std::unique_ptr<TIdHeaderList> FAuthParams;
  // The character set the credentials are encoded in.
  String FCharset;
};

class TIdBasicAuthentication : public TIdAuthentication {
  NYX_CLASSNAME(TIdBasicAuthentication)
 public:
  TIdBasicAuthentication() = default;

  // "Basic " and the Base64 form of "user:password" in the challenge's
  // charset (an unknown or empty charset gives the 8-bit encoding).
  String Authentication() override;
  int32_t Steps() const override { return 1; }

  // The realm of the last challenge.
  String Realm;

 protected:
  // Reads the challenge's realm and charset; never moves CurrentStep.
  TIdAuthWhatsNext AdvanceStep() override;
};

// The auth-params of a challenge (the text after the scheme word), in order.
using TIdAuthChallengeParams = std::vector<std::pair<String, String>>;
// RFC 7235 section 2.1: comma-separated name=value pairs; a value is a token
// (trimmed) or a quoted string whose backslashes escape the next character.
TIdAuthChallengeParams ReadAuthChallengeParams(std::string_view AText);
// The text of a challenge line after its first word (the scheme name) and
// the blank that ends it; empty when the line has no blank.
String AuthChallengeText(const String& ALine);
// The value of the first parameter named AName (case ignored), else empty.
String AuthChallengeParam(const TIdAuthChallengeParams& AParams, std::string_view AName);

// Adds AName with its class, or gives a registered name (case ignored) the
// new class in its place.
void RegisterAuthScheme(const String& AName, const TIdAuthenticationClass& AClass);
// Removes AName when it is registered.
void UnregisterAuthScheme(const String& AName);
// The class registered under AName (case ignored); an empty reference when
// there is none.
TIdAuthenticationClass FindAuthScheme(const String& AName);

}  // namespace nyx
