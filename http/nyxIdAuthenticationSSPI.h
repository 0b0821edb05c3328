// The "NTLM" scheme through the Windows security package interface (SSPI):
// TSSPIInterface, the SSPI exceptions with the security status texts, the
// NTLM client over the package, and TIdSSPINTLMAuthentication.
//
// The security package library does not exist on this system: the interface
// reports itself not available, so neither "NTLM" (the in-process scheme
// stays registered) nor "Negotiate" is registered, and making an SSPI client
// or scheme object raises ESSPIInterfaceInitFailed ending in
// "not available on this system". The classes keep their interface so that
// code naming them compiles.
//
// The process-wide interface object is made on first use; any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "http/nyxIdAuthentication.h"
#include "platform/SysUtils.h"

namespace nyx {

inline constexpr const char* RSSSPIInterfaceInitFailed = "SSPI interface has failed to initialise properly";
inline constexpr const char* RSSSPINotAvailable = "not available on this system";
inline constexpr const char* RSSSPIErrorFormat = "SSPI %s returns error #%d(0x%x): %s";
inline constexpr const char* RSSSPIUnknownError = "Unknown error";

class ESSPIException : public Exception {
 public:
  using Exception::Exception;
  ESSPIException() : Exception(String()) {}
  static constexpr const char* StaticClassName() { return "ESSPIException"; }
  String ClassName() const override { return "ESSPIException"; }
  // AErrorNo 0: the function name alone; otherwise RSSSPIErrorFormat with the
  // name, the status as a signed 32-bit number and in hexadecimal, and its text.
  static ESSPIException CreateError(uint32_t AErrorNo, const String& AFailedFuncName);
  // The text of a security status, "Unknown error" for an unlisted one.
  static String GetErrorMessageByNo(uint32_t AErrorNo);
};

NYX_DECLARE_EXCEPTION(ESSPIInterfaceInitFailed, ESSPIException);

class TSSPIInterface : public TObject {
  NYX_CLASSNAME(TSSPIInterface)
 public:
  // Whether the security package interface could be loaded; asked once.
  bool IsAvailable();
  // Raises ESSPIException.CreateError for a negative (failure) status.
  void RaiseIfError(uint32_t aStatus, const String& aFunctionName);
  // Raises ESSPIInterfaceInitFailed when the interface is not available.
  void CheckAvailable();

 private:
  bool fLoadPending = true;
  bool fIsAvailable = false;
};

// The process-wide interface object.
TSSPIInterface& SSPIInterface();

// NTLM over the security package: credentials, a client context and the
// type 1 / type 3 tokens. Construction checks the interface.
class TFwSSPINTLMClient : public TObject {
  NYX_CLASSNAME(TFwSSPINTLMClient)
 public:
  TFwSSPINTLMClient();
  void SetCredentials(const String& aDomain, const String& aUserName, const String& aPassword);
  void SetCredentialsAsCurrentUser();
  TIdBytes InitAndBuildType1Message();
  TIdBytes UpdateAndBuildType3Message(const TIdBytes& aServerType2Message);
};

class TIdSSPINTLMAuthentication : public TIdAuthentication {
  NYX_CLASSNAME(TIdSSPINTLMAuthentication)
 public:
  // Raises ESSPIInterfaceInitFailed where the interface is not available.
  TIdSSPINTLMAuthentication();
  ~TIdSSPINTLMAuthentication() override;

  String Authentication() override;
  int32_t Steps() const override { return 3; }
  void SetUsername(const String& AValue) override;
  bool KeepAlive() override { return FCurrentStep > 0; }

  String Domain() const { return FParams->GetValue("Domain"); }
  void SetDomain(const String& AValue) { FParams->SetValue("Domain", AValue); }

 protected:
  TIdAuthWhatsNext AdvanceStep() override;

 private:
  String FNTLMInfo;
  std::unique_ptr<TFwSSPINTLMClient> FSSPIClient;
};

}  // namespace nyx
