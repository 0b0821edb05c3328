// Fuzz target of the client's challenge readers. Byte 0 picks the scheme:
// even, Digest: the rest is challenge lines ("WWW-Authenticate" values); an
// answer, read back as a server reads it, must carry the realm and nonce the
// challenge gave and a response of the algorithm's length. Odd, NTLM: the
// rest is a type-2 message; a challenge is read only from a well-formed one,
// and the scheme answers it (raw and as Base64 text) with a type 3 whose
// responses have 24 octets, or refuses it with a clear error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "http/nyxIdAuthenticationDigest.h"
#include "http/nyxIdAuthenticationNTLM.h"
#include "http/nyxIdNTLM.h"
#include "platform/Owned.h"
#include "toolkit/nyxIdCoderMIME.h"

using namespace nyx;

namespace {

void FuzzDigest(std::string_view aText) {
  TOwned<TIdDigestAuthentication> auth(new TIdDigestAuthentication);
  size_t start = 0;
  while (start <= aText.size()) {
    size_t end = aText.find('\n', start);
    if (end == std::string_view::npos) end = aText.size();
    auth->AuthParams().Add(String(aText.substr(start, end - start)));
    start = end + 1;
  }
  auth->SetUsername("u");
  auth->SetPassword("p");
  if (aText.size() % 3 == 0) auth->SetRequestBody(aText);
  try {
    if (auth->Next() != wnDoRequest) __builtin_trap();
  } catch (const EIdInvalidAlgorithm&) {
    return;
  }
  auth->SetRequest("GET", "/");
  const String realm = auth->Realm(), nonce = auth->Nonce();
  const TIdDigestAlgorithm* algorithm = FindDigestAlgorithm(auth->Algorithm());
  if (!algorithm) __builtin_trap();
  const String value = auth->Authentication();
  TIdAuthChallengeParams read = ReadAuthChallengeParams(AuthChallengeText(value));
  if (AuthChallengeParam(read, "realm") != realm || AuthChallengeParam(read, "nonce") != nonce ||
      AuthChallengeParam(read, "username") != "u")
    __builtin_trap();
  if (AuthChallengeParam(read, "response").size() != algorithm->Hash("").size()) __builtin_trap();
}

void AnswerNTLM(const String& aChallengeLine) {
  TOwned<TIdAuthentication> auth(new TIdNTLMAuthentication);
  auth->SetUsername("D\\u");
  auth->SetPassword("p");
  auth->Next();
  auth->Authentication();
  auth->AuthParams().Add(aChallengeLine);
  auth->Next();
  try {
    TIdBytes type3 = TIdDecoderMIME::DecodeBytes(auth->Authentication().substr(5));
    if (type3.size() < 64 + 48 || type3[12] != 24 || type3[20] != 24) __builtin_trap();
  } catch (const EIdNTLMException&) {
  } catch (const EAbort&) {
  }
}

void FuzzNTLM(std::span<const uint8_t> aMessage) {
  try {
    TIdBytes challenge = NTLMType2Challenge(aMessage);
    if (aMessage.size() < NTLMType2MinSize || challenge.size() != 8 ||
        !std::equal(challenge.begin(), challenge.end(), aMessage.begin() + 24))
      __builtin_trap();
  } catch (const EIdNTLMException&) {
  }
  AnswerNTLM("NTLM " + TIdEncoderMIME::EncodeBytes(aMessage));
  AnswerNTLM("NTLM " + String(reinterpret_cast<const char*>(aMessage.data()), aMessage.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  if (aData[0] % 2 == 0)
    FuzzDigest(std::string_view(reinterpret_cast<const char*>(aData) + 1, aSize - 1));
  else
    FuzzNTLM(std::span<const uint8_t>(aData + 1, aSize - 1));
  return 0;
}
