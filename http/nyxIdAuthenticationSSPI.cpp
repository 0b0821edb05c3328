/*
 * Provides the NTLM scheme that leaves its messages to a security package, together with the error
 * texts and the availability check for that package. The scheme object owns a TFwSSPINTLMClient,
 * whose constructor and methods first ask the shared TSSPIInterface whether the package is there
 * and raise ESSPIInterfaceInitFailed if not. Since the check already runs while the scheme is
 * being constructed, a failure there means no scheme object comes into being. Otherwise
 * AdvanceStep and Authentication share FCurrentStep: both change it, so they have to be called in
 * turn.
 */
#include "http/nyxIdAuthenticationSSPI.h"

#include <iterator>
#include <mutex>

#include "platform/Format.h"
#include "platform/OSUtils.h"
#include "toolkit/nyxIdCoderMIME.h"

namespace nyx {

namespace {

// Pairs a status code with its description. Text points to a string literal, so a row owns nothing
// and the table can be constexpr.
struct TSSPIErrorText {
  uint32_t Code;
  const char* Text;
};

// The platform's descriptions of the security status codes.
constexpr TSSPIErrorText kErrorTexts[] = {
    {0x00000000, "Successfull API call"},
    {0x00090312, "The function completed successfully, but must be called again to complete the context"},
    {0x00090313, "The function completed successfully, but CompleteToken must be called"},
    {0x00090314, "The function completed successfully, but both CompleteToken and this function must be called to "
                 "complete the context"},
    {0x00090315, "The logon was completed, but no network authority was available. The logon was made using locally "
                 "known information"},
    {0x00090320, "The context has expired and can no longer be used."},
    {0x00090321, "The context data must be renegotiated with the peer."},
    {0x00090323, "There is no LSA mode context associated with this context."},
    {0x0009035C, "A signature operation must be performed before the user can authenticate."},
    {0x00090360, "The recipient rejected the renegotiation request."},
    {0x80090300, "Not enough memory is available to complete this request"},
    {0x80090301, "The handle specified is invalid"},
    {0x80090302, "The function requested is not supported"},
    {0x80090303, "The specified target is unknown or unreachable"},
    {0x80090304, "The Local Security Authority cannot be contacted"},
    {0x80090305, "The requested security package does not exist"},
    {0x80090306, "The caller is not the owner of the desired credentials"},
    {0x80090307, "The security package failed to initialize, and cannot be installed"},
    {0x80090308, "The token supplied to the function is invalid"},
    {0x80090309, "The security package is not able to marshall the logon buffer, so the logon attempt has failed"},
    {0x8009030A, "The per-message Quality of Protection is not supported by the security package"},
    {0x8009030B, "The security context does not allow impersonation of the client"},
    {0x8009030C, "The logon attempt failed"},
    {0x8009030D, "The credentials supplied to the package were not recognized"},
    {0x8009030E, "No credentials are available in the security package"},
    {0x8009030F, "The message or signature supplied for verification has been altered"},
    {0x80090310, "The message supplied for verification is out of sequence"},
    {0x80090311, "No authority could be contacted for authentication."},
    {0x80090316, "The requested security package does not exist"},
    {0x80090317, "The context has expired and can no longer be used."},
    {0x80090318, "The supplied message is incomplete. The signature was not verified."},
    {0x80090320, "The credentials supplied were not complete, and could not be verified. The context could not be "
                 "initialized."},
    {0x80090321, "The buffers supplied to a function was too small."},
    {0x80090322, "The target principal name is incorrect."},
    {0x80090324, "The clocks on the client and server machines are skewed."},
    {0x80090325, "The certificate chain was issued by an authority that is not trusted."},
    {0x80090326, "The message received was unexpected or badly formatted."},
    {0x80090327, "An unknown error occurred while processing the certificate."},
    {0x80090328, "The received certificate has expired."},
    {0x80090329, "The specified data could not be encrypted."},
    {0x80090330, "The specified data could not be decrypted."},
    {0x80090331, "The client and server cannot communicate, because they do not possess a common algorithm."},
    {0x80090332, "The security context could not be established due to a failure in the requested quality of "
                 "service (e.g. mutual authentication or delegation)."},
    {0x80090333, "A security context was deleted before the context was completed. This is considered a logon "
                 "failure."},
    {0x80090334, "The client is trying to negotiate a context and the server requires user-to-user but didn't send a "
                 "TGT reply."},
    {0x80090335, "Unable to accomplish the requested task because the local machine does not have any IP addresses."},
    {0x80090336, "The supplied credential handle does not match the credential associated with the security "
                 "context."},
    {0x80090337, "The crypto system or checksum function is invalid because a required function is unavailable."},
    {0x80090338, "The number of maximum ticket referrals has been exceeded."},
    {0x80090339, "The local machine must be a Kerberos KDC (domain controller) and it is not."},
    {0x8009033A, "The other end of the security negotiation is requires strong crypto but it is not supported on the "
                 "local machine."},
    {0x8009033B, "The KDC reply contained more than one principal name."},
    {0x8009033C, "Expected to find PA data for a hint of what etype to use, but it was not found."},
    {0x8009033D, "The client certificate does not contain a valid UPN, or does not match the client name in the "
                 "logon request. Please contact your administrator."},
    {0x8009033E, "Smartcard logon is required and was not used."},
    {0x8009033F, "A system shutdown is in progress."},
    {0x80090340, "An invalid request was sent to the KDC."},
    {0x80090341, "The KDC was unable to generate a referral for the service requested."},
    {0x80090342, "The encryption type requested is not supported by the KDC."},
    {0x80090343, "An unsupported preauthentication mechanism was presented to the Kerberos package."},
    {0x80090345, "The requested operation cannot be completed. The computer must be trusted for delegation and the "
                 "current user account must be configured to allow delegation."},
    {0x80090346, "Client's supplied SSPI channel bindings were incorrect."},
    {0x80090347, "The received certificate was mapped to multiple accounts."},
    {0x80090348, "SEC_E_NO_KERB_KEY"},
    {0x80090349, "The certificate is not valid for the requested usage."},
    {0x80090350, "The system cannot contact a domain controller to service the authentication request. Please try "
                 "again later."},
    {0x80090351, "The smartcard certificate used for authentication has been revoked. Please contact your system "
                 "administrator. There may be additional information in the event log."},
    {0x80090352, "An untrusted certificate authority was detected while processing the smartcard certificate used "
                 "for authentication. Please contact your system administrator."},
    {0x80090353, "The revocation status of the smartcard certificate used for authentication could not be "
                 "determined. Please contact your system administrator."},
    {0x80090354, "The smartcard certificate used for authentication was not trusted. Please contact your system "
                 "administrator."},
    {0x80090355, "The smartcard certificate used for authentication has expired. Please contact your system "
                 "administrator."},
    {0x80090356, "The Kerberos subsystem encountered an error. A service for user protocol request was made against "
                 "a domain controller which does not support service for user."},
    {0x80090357, "An attempt was made by this server to make a Kerberos constrained delegation request for a target "
                 "outside of the server's realm. This is not supported, and indicates a misconfiguration on this "
                 "server's allowed to delegate to list. Please contact your administrator."},
    {0x80090358, "The revocation status of the domain controller certificate used for smartcard authentication could "
                 "not be determined. There is additional information in the system event log. Please contact your "
                 "system administrator."},
    {0x80090359, "An untrusted certificate authority was detected while processing the domain controller certificate "
                 "used for authentication. There is additional information in the system event log. Please contact "
                 "your system administrator."},
    {0x8009035A, "The domain controller certificate used for smartcard logon has expired. Please contact your system "
                 "administrator with the contents of your system event log."},
    {0x8009035B, "The domain controller certificate used for smartcard logon has been revoked. Please contact your "
                 "system administrator with the contents of your system event log."},
    {0x8009035D, "One or more of the parameters passed to the function was invalid."},
    {0x8009035E, "Client policy does not allow credential delegation to target server."},
    {0x8009035F, "Client policy does not allow credential delegation to target server with NLTM only "
                 "authentication."},
    {0x80090361, "The required security context does not exist."},
    {0x80090362, "The PKU2U protocol encountered an error while attempting to utilize the associated certificates."},
    {0x80090363, "The identity of the server computer could not be verified."},
};
// Adding or dropping a row stops the build until this number is changed too, which catches a row
// lost by accident.
static_assert(std::size(kErrorTexts) == 83);

// Joins the general failure text and the specific reason with a colon; CheckAvailable uses it as
// the exception message.
String NotAvailableText() { return String(RSSSPIInterfaceInitFailed) + ": " + RSSSPINotAvailable; }

}  // namespace

// Searches the table from the top and returns the first match, so the result does not depend on
// the rows being sorted. A code without a row gives RSSSPIUnknownError instead of failing, which
// lets CreateError describe an arbitrary status.
String ESSPIException::GetErrorMessageByNo(uint32_t AErrorNo) {
  for (const TSSPIErrorText& row : kErrorTexts)
    if (row.Code == AErrorNo) return row.Text;
  return RSSSPIUnknownError;
}

// Builds the exception and returns it by value; throwing it is left to the caller, as RaiseIfError
// does.
ESSPIException ESSPIException::CreateError(uint32_t AErrorNo, const String& AFailedFuncName) {
  // Zero is the success code, so there is no status worth describing and the message is the
  // function name alone. For example, 0x8009030C takes the path below and is passed to the format
  // as -2146893044, with "The logon attempt failed" as its text.
  if (AErrorNo == 0) return ESSPIException(AFailedFuncName);
  // A security status is a signed 32-bit value: failures print negative.
  return ESSPIException(Format(RSSSPIErrorFormat, {AFailedFuncName, int32_t(AErrorNo), int32_t(AErrorNo),
                                                   GetErrorMessageByNo(AErrorNo)}));
}

// Settles a pending load on the first call and stores the outcome; later calls return the stored
// value. The two flags are written without a lock, which is why SSPIInterface makes the first call
// itself before handing the object out.
bool TSSPIInterface::IsAvailable() {
  if (fLoadPending) {
    // There is no security package library ("security.dll") to load here.
    fIsAvailable = false;
    // Clearing the flag makes the decision final, so later calls no longer write to the object.
    fLoadPending = false;
  }
  return fIsAvailable;
}

// Tests the sign bit of the status, not whether it is zero. Informational codes such as
// 0x00090312, which asks for another call to complete the context, therefore pass, while
// 0x80090308 is negative as a signed value and raises.
void TSSPIInterface::RaiseIfError(uint32_t aStatus, const String& aFunctionName) {
  if (int32_t(aStatus) < 0) throw ESSPIException::CreateError(aStatus, aFunctionName);
}

// Turns the yes or no of IsAvailable into an exception. The client methods below call it first, so
// their remaining lines run only when the package is available.
void TSSPIInterface::CheckAvailable() {
  if (!IsAvailable()) throw ESSPIInterfaceInitFailed(NotAvailableText());
}

// Gives access to the one shared object, made on first use.
TSSPIInterface& SSPIInterface() {
  // The language runs this initializer once even if several threads arrive together; the others
  // wait until the lambda has returned.
  static TSSPIInterface* instance = [] {
    // Because it is not deleted, the object can still be used by destructors that run late at
    // process exit.
    auto* made = new TSSPIInterface;  // lives to the end of the process
    made->IsAvailable();              // loaded once, here, under the static's guard
    return made;
  }();
  return *instance;
}

// ---- TFwSSPINTLMClient ---------------------------------------------------------------

TFwSSPINTLMClient::TFwSSPINTLMClient() { SSPIInterface().CheckAvailable(); }

// The arguments are unnamed because nothing here reads or keeps them; the effect of the call is
// the availability check.
void TFwSSPINTLMClient::SetCredentials(const String&, const String&, const String&) {
  SSPIInterface().CheckAvailable();
}

// Same check as SetCredentials, for the case where no user name was given and the logged-on user
// is meant.
void TFwSSPINTLMClient::SetCredentialsAsCurrentUser() { SSPIInterface().CheckAvailable(); }

// Gives the raw bytes of the message; the caller adds the Base64 coding and the "NTLM " prefix.
TIdBytes TFwSSPINTLMClient::InitAndBuildType1Message() {
  SSPIInterface().CheckAvailable();
  return {};
}

// Takes the server's challenge already decoded from Base64 and gives the reply as raw bytes, like
// the type 1 method above.
TIdBytes TFwSSPINTLMClient::UpdateAndBuildType3Message(const TIdBytes&) {
  SSPIInterface().CheckAvailable();
  return {};
}

// ---- TIdSSPINTLMAuthentication -------------------------------------------------------

TIdSSPINTLMAuthentication::TIdSSPINTLMAuthentication() : FSSPIClient(std::make_unique<TFwSSPINTLMClient>()) {
  // The computer name is the starting domain, used until SetUsername receives a name with a domain
  // in front. This line is not reached if making the client raised.
  SetDomain(GetComputerName());
}

TIdSSPINTLMAuthentication::~TIdSSPINTLMAuthentication() = default;

// Accepts a plain user name or one with a domain in front: OFFICE\ann sets the domain to OFFICE
// and the user name to ann.
void TIdSSPINTLMAuthentication::SetUsername(const String& AValue) {
  size_t slash = AValue.find('\\');
  // A plain name leaves the domain as it was, so one set by an earlier call stays in force.
  if (slash == String::npos) {
    TIdAuthentication::SetUsername(AValue);
  } else {
    SetDomain(AValue.substr(0, slash));
    // The split is at the first backslash, so A\B\c gives domain A and user B\c. The qualified
    // call goes to the base class directly; calling this override again would split the rest a
    // second time.
    TIdAuthentication::SetUsername(AValue.substr(slash + 1));
  }
}

// Together with Authentication this gives the path 0, 1 (type 1), 2 (type 3), 3 (reply sent), 4
// (finished). A call that finds step 4 means the server has refused the exchange, and the default
// branch decides whether to ask for a name or to fail.
TIdAuthWhatsNext TIdSSPINTLMAuthentication::AdvanceStep() {
  switch (FCurrentStep) {
    case 0:
    case 1:
    case 3: ++FCurrentStep; return wnDoRequest;
    // Step 2 is left by Authentication, once the type 3 message is built. Advancing here as well
    // would skip that message.
    case 2: return wnDoRequest;
    default:
      // The step is reset before the user name is tested, so after the program has been asked the
      // next call starts a new handshake at step 1.
      FCurrentStep = 0;
      // An empty name means the handshake ran with the current user's credentials, so there is
      // still something to try: the program may supply others.
      if (Username().empty()) return wnAskTheProgram;
      // The named credentials were refused too, so they are dropped and are not sent again by a
      // later handshake.
      SetUsername("");
      SetPassword("");
      // Needed as a separate step, because setting an empty user name contains no backslash and so
      // does not touch the domain.
      SetDomain(GetComputerName());
      return wnFail;
  }
}

// Builds the header value for the current step and, from step 2 on, moves the step itself. Steps
// without a message give an empty string.
String TIdSSPINTLMAuthentication::Authentication() {
  switch (FCurrentStep) {
    case 1: {
      // The choice has to be made before the type 1 message is built, since that call takes no
      // credentials of its own.
      if (Username().empty())
        FSSPIClient->SetCredentialsAsCurrentUser();
      else
        FSSPIClient->SetCredentials(Domain(), Username(), Password());
      String value = "NTLM " + TIdEncoderMIME::EncodeBytes(FSSPIClient->InitAndBuildType1Message());
      // Forgets the challenge of an earlier handshake. If it stayed, step 2 would find FNTLMInfo
      // filled and answer the old challenge instead of reading the new one.
      FNTLMInfo.clear();
      return value;
    }
    case 2: {
      // The challenge line is read just once per handshake; a repeated call at this step, for
      // instance after an exception, uses the stored text.
      if (FNTLMInfo.empty()) {
        FNTLMInfo = Trim(AuthChallengeText(GetChallengeLine("NTLM")));
        if (FNTLMInfo.empty()) {
          Reset();
          // Abort leaves by exception, so the decoder below is not given an empty challenge. Reset
          // comes first because nothing after Abort would run.
          Abort();
        }
      }
      TIdBytes reply = FSSPIClient->UpdateAndBuildType3Message(TIdDecoderMIME::DecodeBytes(FNTLMInfo));
      // Set after the reply is built, so if decoding or the client raises, the step is still 2.
      FCurrentStep = 3;
      return "NTLM " + TIdEncoderMIME::EncodeBytes(reply);
    }
    // Nothing is left to send once type 3 is out. Moving to 4 makes the next AdvanceStep take its
    // default branch.
    case 3: FCurrentStep = 4; return {};
    default: return {};
  }
}

}  // namespace nyx
