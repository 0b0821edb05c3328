// The in-process "NTLM" scheme for the client (NTLM version 1, messages in
// nyxIdNTLM): TIdNTLMAuthentication, found in the scheme registry under
// "NTLM". The exchange: "NTLM " + type 1, then, after the server's
// "NTLM <type 2>" challenge, "NTLM " + type 3, on a kept-alive connection.
//
// Every new type 1 forgets the previous challenge, so a second handshake on
// the same object (after a reconnect) answers the new server challenge.
//
// A scheme object belongs to one request at a time (one thread).
#pragma once

#include <cstdint>

#include "http/nyxIdAuthentication.h"

namespace nyx {

class TIdNTLMAuthentication : public TIdAuthentication {
  NYX_CLASSNAME(TIdNTLMAuthentication)
 public:
  // Loads OpenSSL (for DES); raises EIdOSSLCouldNotLoadSSLLibrary
  // "Could not load SSL library." when it cannot.
  TIdNTLMAuthentication();

  // Step 1: "NTLM " + type 1; step 2: "NTLM " + type 3 for the server's
  // challenge; other steps: empty. Without a challenge at step 2 the object
  // resets and the request is aborted silently (EAbort); a malformed one
  // raises EIdNTLMException.
  String Authentication() override;
  int32_t Steps() const override { return 3; }
  // "DOMAIN\user" gives the domain and the user of the messages.
  void SetUsername(const String& AValue) override;
  bool KeepAlive() override { return true; }

  const String& Host() const { return FHost; }
  const String& Domain() const { return FDomain; }
  const String& User() const { return FUser; }

 protected:
  // 0: wnAskTheProgram without a user name, else step 1; 1 and 2: the next
  // step; 3: back to 0 and wnFail.
  TIdAuthWhatsNext AdvanceStep() override;

 private:
  String FNTLMInfo;  // the server's type 2, Base64
  String FHost;
  String FDomain;
  String FUser;
};

// The workstation name sent in the messages: the host name up to its first
// dot, upper-cased.
String NTLMWorkstationName();

}  // namespace nyx
