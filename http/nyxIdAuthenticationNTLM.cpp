/*
 * Runs the NTLM handshake by step number: AdvanceStep moves from 0 through 1 and 2 to 3, and
 * Authentication builds type 1 at step 1 and type 3 at step 2. A further AdvanceStep at 3 resets
 * and fails. The host name and the challenge text are kept between calls.
 */
#include "http/nyxIdAuthenticationNTLM.h"

#include "http/nyxIdNTLM.h"
#include "platform/OSUtils.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdSSLOpenSSLContext.h"
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

namespace nyx {

String NTLMWorkstationName() {
  String name = GetComputerName();
  // Without a dot, find gives npos and the whole name is kept; pc1.lan gives PC1.
  return UpperCase(name.substr(0, name.find('.')));
}

TIdNTLMAuthentication::TIdNTLMAuthentication() {
  if (!LoadAndInitOpenSSL()) throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
}

void TIdNTLMAuthentication::SetUsername(const String& AValue) {
  if (AValue == Username()) return;
  TIdAuthentication::SetUsername(AValue);
  SplitDomainUserName(AValue, FUser, FDomain);
}

TIdAuthWhatsNext TIdNTLMAuthentication::AdvanceStep() {
  switch (FCurrentStep) {
    case 0:
      if (Username().empty()) return wnAskTheProgram;
      FCurrentStep = 1;
      return wnDoRequest;
    case 1:
    case 2:
      ++FCurrentStep;
      return wnDoRequest;
    default:
      Reset();
      return wnFail;
  }
}

String TIdNTLMAuthentication::Authentication() {
  if (FCurrentStep == 1) {
    // A new handshake: the challenge of an earlier one is stale.
    FNTLMInfo.clear();
    FHost = NTLMWorkstationName();
    return "NTLM " + BuildNTLMType1Message(FDomain, FHost);
  }
  if (FCurrentStep != 2) return {};
  // A repeated call at step 2 reuses the stored challenge.
  if (FNTLMInfo.empty()) {
    FNTLMInfo = Trim(AuthChallengeText(GetChallengeLine("NTLM")));
    if (FNTLMInfo.empty()) {
      Reset();
      // Abort raises, so an empty challenge does not reach the decoder.
      Abort();
    }
  }
  TIdBytes challenge = NTLMType2Challenge(TIdDecoderMIME::DecodeBytes(FNTLMInfo));
  return "NTLM " + BuildNTLMType3Message(FDomain, FHost, FUser, Password(), challenge);
}

}  // namespace nyx
