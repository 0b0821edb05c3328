/*
 * Tests NTLM authentication over HTTP and the SSPI classes, which report themselves as unavailable
 * here. The NTLM scheme object is driven as a client would: each 401 sets the challenge lines,
 * Next advances the step, and Authentication returns the message for that step, type 1 first and
 * type 3 after the server's type 2. Helpers build a small type 2 message and cut fields out of the
 * answers, so the tests can compare single fields with responses computed for the same server
 * challenge.
 */
#include "http/nyxIdAuthenticationNTLM.h"

#include <gtest/gtest.h>

#include "http/nyxIdAuthenticationSSPI.h"
#include "http/nyxIdNTLM.h"
#include "platform/Owned.h"
#include "toolkit/nyxIdCoderMIME.h"

using namespace nyx;

namespace {

// The smallest server message the tests use: the signature with its closing zero in bytes 0 to 7,
// the type 2 in byte 8, the server challenge in bytes 24 to 31, zeros elsewhere. The challenge
// depends on AFill: 0x10 gives the octets 0x28 to 0x2F. Tests use different fills to tell one
// handshake from another.
TIdBytes Type2(uint8_t AFill) {
  TIdBytes m(48, 0);
  const char sig[] = "NTLMSSP";
  std::copy(sig, sig + 8, m.begin());
  m[8] = 2;
  for (size_t i = 24; i < 32; ++i) m[i] = uint8_t(AFill + i);
  return m;
}

String Challenge(uint8_t AFill) { return "NTLM " + TIdEncoderMIME::EncodeBytes(Type2(AFill)); }

// Cuts the challenge out of the same message that Challenge encodes, so the expected responses
// rest on exactly what the scheme was sent.
TIdBytes ChallengeOctets(uint8_t AFill) {
  TIdBytes m = Type2(AFill);
  return TIdBytes(m.begin() + 24, m.begin() + 32);
}

TOwned<TIdAuthentication> NTLMScheme() {
  TIdAuthenticationClass cls = FindAuthScheme("ntlm");
  EXPECT_TRUE(cls);
  TOwned<TIdAuthentication> auth(cls.Create());
  EXPECT_EQ(auth->ClassName(), "TIdNTLMAuthentication");
  return auth;
}

// The decoded message of an "NTLM <base64>" value.
TIdBytes Message(const String& AValue) {
  EXPECT_TRUE(AValue.starts_with("NTLM ")) << AValue;
  return TIdDecoderMIME::DecodeBytes(AValue.substr(5));
}

// A security buffer's data.
TIdBytes FieldOf(const TIdBytes& AMsg, size_t AAt) {
  // A buffer entry holds a 16-bit little-endian length, a second 16-bit size, and a 32-bit offset
  // from the start of the message. Only the low half of the offset is read, which is enough for
  // messages below 64 KiB.
  size_t len = AMsg[AAt] | AMsg[AAt + 1] << 8;
  size_t off = AMsg[AAt + 4] | AMsg[AAt + 5] << 8;
  return TIdBytes(AMsg.begin() + off, AMsg.begin() + off + len);
}

TIdBytes Utf16(std::string_view AAscii) {
  // Little-endian UTF-16 of plain ASCII is the character followed by a zero byte: "CO" becomes 43
  // 00 4F 00.
  TIdBytes out;
  for (char c : AAscii) out.insert(out.end(), {uint8_t(c), 0});
  return out;
}

}  // namespace

TEST(AuthRegistry, HoldsDigestAndTheInProcessNTLMButNoNegotiate) {
  EXPECT_STREQ(FindAuthScheme("DIGEST").Name, "TIdDigestAuthentication");
  EXPECT_STREQ(FindAuthScheme("Ntlm").Name, "TIdNTLMAuthentication");
  EXPECT_FALSE(FindAuthScheme("Negotiate"));
}

TEST(NTLMAuthentication, RunsTheHandshakeAsTheClientDrivesIt) {
  auto auth = NTLMScheme();
  EXPECT_EQ(auth->Steps(), 3);
  EXPECT_TRUE(auth->KeepAlive());
  // Without a user name the scheme asks the program and does not begin the handshake.
  EXPECT_EQ(auth->Next(), wnAskTheProgram);
  auth->SetUsername("CORP\\alice");
  auth->SetPassword("Password");
  auto* ntlm = static_cast<TIdNTLMAuthentication*>(auth.get());
  // The name is split at the backslash into domain and user, which go into separate fields of the
  // type 3 message.
  EXPECT_EQ(ntlm->Domain(), "CORP");
  EXPECT_EQ(ntlm->User(), "alice");

  // First 401: "NTLM" alone; the answer is a type 1.
  auth->AuthParams().Add("NTLM");
  EXPECT_EQ(auth->Next(), wnDoRequest);
  EXPECT_EQ(auth->CurrentStep(), 1);
  TIdBytes type1 = Message(auth->Authentication());
  EXPECT_EQ(type1[8], 1);
  // In the type 1 message the domain is sent in single bytes; the type 3 message below carries it
  // in UTF-16.
  EXPECT_EQ(FieldOf(type1, 16), TIdBytes({'C', 'O', 'R', 'P'}));
  String host = ntlm->Host();
  EXPECT_FALSE(host.empty());
  // The host name is sent in upper case and without a domain suffix.
  EXPECT_EQ(host, UpperCase(host));
  EXPECT_EQ(host.find('.'), String::npos);

  // Second 401 with the challenge: the answer is a type 3.
  auth->AuthParams().Clear();
  auth->AuthParams().Add(Challenge(0x10));
  EXPECT_EQ(auth->Next(), wnDoRequest);
  EXPECT_EQ(auth->CurrentStep(), 2);
  TIdBytes type3 = Message(auth->Authentication());
  EXPECT_EQ(type3[8], 3);
  // The buffer entries lie 8 bytes apart: LM response at 12, NT response at 20, then domain, user
  // and host. The expected responses are computed with the challenge sent above, so a challenge
  // read from the wrong place would show here.
  EXPECT_EQ(FieldOf(type3, 12), NTLMLMResponse("Password", ChallengeOctets(0x10)));
  EXPECT_EQ(FieldOf(type3, 20), NTLMNTResponse("Password", ChallengeOctets(0x10)));
  EXPECT_EQ(FieldOf(type3, 28), Utf16("CORP"));
  EXPECT_EQ(FieldOf(type3, 36), Utf16("alice"));
  EXPECT_EQ(FieldOf(type3, 44), Utf16(host));
  // Building the type 3 message leaves the step at 2; it is the following Next that moves on.
  EXPECT_EQ(auth->CurrentStep(), 2);

  // A third round trip means the server refused: fail and start over.
  EXPECT_EQ(auth->Next(), wnDoRequest);
  EXPECT_EQ(auth->CurrentStep(), 3);
  EXPECT_EQ(auth->Authentication(), "");
  EXPECT_EQ(auth->Next(), wnFail);
  EXPECT_EQ(auth->CurrentStep(), 0);
}

// A second handshake on the same object (a new connection) gets a new
// server challenge; answering the old one would always be refused.
TEST(NTLMAuthentication, ANewHandshakeAnswersTheNewChallenge) {
  auto auth = NTLMScheme();
  auth->SetUsername("bob");
  auth->SetPassword("pw");
  for (uint8_t fill : {0x20, 0x40}) {
    // The previous round ended at step 2. Reset takes the object back to the start so that the
    // next line is answered with a type 1 again.
    auth->Reset();
    auth->AuthParams().Clear();
    auth->AuthParams().Add("NTLM");
    ASSERT_EQ(auth->Next(), wnDoRequest);
    auth->Authentication();
    auth->AuthParams().Clear();
    auth->AuthParams().Add(Challenge(fill));
    ASSERT_EQ(auth->Next(), wnDoRequest);
    // The NT response depends on the password and the server challenge. With the password
    // unchanged, a challenge kept from the first round would make the second comparison fail.
    EXPECT_EQ(FieldOf(Message(auth->Authentication()), 20), NTLMNTResponse("pw", ChallengeOctets(fill)))
        << int(fill);
  }
}

TEST(NTLMAuthentication, AbortsSilentlyWithoutAChallengeAndRefusesABadOne) {
  auto auth = NTLMScheme();
  auth->SetUsername("bob");
  // Three ways to have no server challenge: no line at all, the bare scheme name, and the name
  // followed by blanks only. In step 2 each ends in EAbort and puts the step back to 0.
  for (const char* line : {"", "NTLM", "NTLM   "}) {
    auth->Reset();
    auth->AuthParams().Clear();
    if (*line) auth->AuthParams().Add(line);
    auth->Next();
    auth->Authentication();
    auth->Next();
    ASSERT_EQ(auth->CurrentStep(), 2);
    EXPECT_THROW(auth->Authentication(), EAbort) << line;
    EXPECT_EQ(auth->CurrentStep(), 0) << line;
  }
  auth->AuthParams().Clear();
  // This line does carry data, but 47 zero bytes with no signature are no type 2 message, so the
  // error is an EIdNTLMException instead of the silent abort. The loop left the step at 0, so no
  // Reset is needed.
  auth->AuthParams().Add("NTLM " + TIdEncoderMIME::EncodeBytes(TIdBytes(47, 0)));
  auth->Next();
  auth->Authentication();
  auth->Next();
  EXPECT_THROW(auth->Authentication(), EIdNTLMException);
}

TEST(NTLMAuthentication, KeepsTheUserNameAsGivenInParams) {
  auto auth = NTLMScheme();
  auth->SetUsername("DOM\\carol");
  EXPECT_EQ(auth->Username(), "DOM\\carol");
  auto* ntlm = static_cast<TIdNTLMAuthentication*>(auth.get());
  auth->SetUsername("dave");
  // A name without a backslash must clear the domain of the earlier one, or "dave" would be sent
  // with "DOM".
  EXPECT_EQ(ntlm->Domain(), "");
  EXPECT_EQ(ntlm->User(), "dave");
}

// ---- the security package interface, absent here ----------------------------------

TEST(SSPIAuthentication, IsNotAvailableAndSaysSo) {
  EXPECT_FALSE(SSPIInterface().IsAvailable());
  // The unary plus turns each lambda into a plain function pointer. That gives both the same type,
  // which the list in this loop needs.
  for (auto make : {+[] { TOwned<TIdAuthentication>(new TIdSSPINTLMAuthentication); },
                    +[] { TOwned<TFwSSPINTLMClient>(new TFwSSPINTLMClient); }}) {
    try {
      make();
      ADD_FAILURE();
    } catch (const ESSPIInterfaceInitFailed& e) {
      EXPECT_STREQ(e.what(), "SSPI interface has failed to initialise properly: not available on this system");
    }
  }
}

TEST(SSPIAuthentication, FormatsSecurityStatusErrors) {
  // Code 0 leaves just the given text. Otherwise the code appears as a signed 32-bit decimal and
  // as hex without leading zeros: 0x8009030C reads as -2146893044, and 0x00090312 as 590610 and
  // 0x90312.
  struct Case {
    uint32_t code;
    const char* message;
  } cases[] = {
      {0, "AcquireCredentialsHandleW"},
      {0x8009030C,
       "SSPI AcquireCredentialsHandleW returns error #-2146893044(0x8009030C): The logon attempt failed"},
      {0x00090312,
       "SSPI AcquireCredentialsHandleW returns error #590610(0x90312): The function completed successfully, but must "
       "be called again to complete the context"},
      {0x80090344, "SSPI AcquireCredentialsHandleW returns error #-2146892988(0x80090344): Unknown error"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(ESSPIException::CreateError(c.code, "AcquireCredentialsHandleW").what(), c.message);
  EXPECT_EQ(ESSPIException::GetErrorMessageByNo(0x80090301), "The handle specified is invalid");
  // For this code the text is its symbolic name instead of a sentence.
  EXPECT_EQ(ESSPIException::GetErrorMessageByNo(0x80090348), "SEC_E_NO_KERB_KEY");
  EXPECT_EQ(ESSPIException::GetErrorMessageByNo(0x8009035F),
            "Client policy does not allow credential delegation to target server with NLTM only authentication.");

  TSSPIInterface sspi;
  EXPECT_NO_THROW(sspi.RaiseIfError(0x00090312, "f"));  // a success with more to do
  EXPECT_THROW(sspi.RaiseIfError(0x80090301, "f"), ESSPIException);
}
