#include "http/nyxIdNTLM.h"

#include <gtest/gtest.h>

#include "support/CryptoHooksGuard.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdFIPS.h"

using namespace nyx;

namespace {

TIdBytes Hex(std::string_view AHex) {
  TIdBytes out;
  for (size_t i = 0; i + 1 < AHex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16)));
  return out;
}

String LowerHex(const TIdBytes& ABytes) { return LowerCase(BytesToHexText(ABytes)); }

String Decoded(const String& ABase64) { return LowerHex(TIdDecoderMIME::DecodeBytes(ABase64)); }

// MS-NLMP section 4.2.2 (NTLM v1 without extended session security).
const TIdBytes kChallenge = Hex("0123456789abcdef");
constexpr const char* kLMResponse = "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13";
constexpr const char* kNTResponse = "67c43011f30298a2ad35ece64f16331c44bdbed927841f94";

}  // namespace

TEST(NTLM, ComputesThePublishedVersion1Values) {
  EXPECT_EQ(LowerHex(NTLMLMHash("Password")), "e52cac67419a9a224a3b108f3fa6cb6d");
  EXPECT_EQ(LowerHex(NTLMNTHash("Password")), "a4f49c406510bdcab6824ee7c30fd852");
  EXPECT_EQ(LowerHex(NTLMLMResponse("Password", kChallenge)), kLMResponse);
  EXPECT_EQ(LowerHex(NTLMNTResponse("Password", kChallenge)), kNTResponse);
}

TEST(NTLM, TheLMHashUpperCasesAndUsesFourteenOctets) {
  const TIdBytes fourteen = NTLMLMHash("ABCDEFGHIJKLMN");
  EXPECT_EQ(NTLMLMHash("abcdefghijklmn"), fourteen);
  EXPECT_EQ(NTLMLMHash("abcdefghijklmnopqrstuvwxyz"), fourteen);
  EXPECT_NE(NTLMLMHash("ABCDEFGHIJKLM"), fourteen);
  // The NT hash keeps the case and every character.
  EXPECT_NE(NTLMNTHash("abcdefghijklmn"), NTLMNTHash("ABCDEFGHIJKLMN"));
  EXPECT_NE(NTLMNTHash("abcdefghijklmnop"), NTLMNTHash("abcdefghijklmn"));
}

TEST(NTLM, Type1CarriesUpperCasedAsciiNames) {
  EXPECT_EQ(Decoded(BuildNTLMType1Message("corp", "ws1")),
            "4e544c4d53535000"  // "NTLMSSP\0"
            "01000000"          // type 1
            "07b20000"          // flags 0x0000B207
            "0400040020000000"  // domain: 4 octets at 32
            "0300030024000000"  // workstation: 3 octets at 36
            "434f5250"          // CORP
            "575331");          // WS1
  EXPECT_EQ(Decoded(BuildNTLMType1Message("", "")),
            "4e544c4d5353500001000000"
            "07b20000"
            "000000002000000000000000"
            "20000000");
}

TEST(NTLM, Type3LaysOutTheResponsesAndNamesByteForByte) {
  EXPECT_EQ(Decoded(BuildNTLMType3Message("Domain", "computer", "User", "Password", kChallenge)),
            String("4e544c4d53535000"
                   "03000000"
                   "1800180040000000"   // LM response: 24 octets at 64
                   "1800180058000000"   // NT response: 24 at 88
                   "0c000c0070000000"   // domain: 12 at 112
                   "080008007c000000"   // user: 8 at 124
                   "1000100084000000"   // workstation: 16 at 132
                   "0000000094000000"   // session key: none, at 148
                   "05820100") +        // flags 0x00018205
                kLMResponse + kNTResponse +
                "44004f004d00410049004e00"              // DOMAIN
                "5500730065007200"                      // User, as given
                "43004f004d0050005500540045005200");    // COMPUTER
}

TEST(NTLM, SplitsDomainAndUserAtTheFirstBackslash) {
  struct Case {
    const char* given;
    const char* user;
    const char* domain;
  } cases[] = {
      {"CORP\\alice", "alice", "CORP"},
      {"alice", "alice", ""},
      {"\\alice", "alice", ""},
      {"A\\B\\c", "B\\c", "A"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    String user = "x", domain = "x";
    SplitDomainUserName(c.given, user, domain);
    EXPECT_EQ(user, c.user) << c.given;
    EXPECT_EQ(domain, c.domain) << c.given;
  }
}

TEST(NTLM, ReadsTheChallengeOfAWellFormedType2Only) {
  TIdBytes good = Hex("4e544c4d53535000" "02000000" "0000000000000000" "05820000" "0123456789abcdef"
                      "0000000000000000" "0000000000000000");
  ASSERT_EQ(good.size(), 48u);
  EXPECT_EQ(NTLMType2Challenge(good), kChallenge);

  struct Case {
    const char* why;
    TIdBytes message;
  } bad[] = {
      {"empty", {}},
      {"47 octets", TIdBytes(good.begin(), good.end() - 1)},
      {"signature", [&] { TIdBytes m = good; m[3] = 'X'; return m; }()},
      {"type 3", [&] { TIdBytes m = good; m[8] = 3; return m; }()},
      {"type above 255", [&] { TIdBytes m = good; m[9] = 1; return m; }()},
  };
  for (const auto& c : bad) {
    try {
      NTLMType2Challenge(c.message);
      ADD_FAILURE() << c.why;
    } catch (const EIdNTLMException& e) {
      EXPECT_STREQ(e.what(), RSNTLMBadType2Message) << c.why;
    }
  }
}

TEST(NTLM, RefusesNamesTooLongForTheirField) {
  EXPECT_THROW(BuildNTLMType1Message(String(70000, 'd'), "h"), EIdNTLMException);
  EXPECT_THROW(BuildNTLMType3Message("d", "h", String(40000, 'u'), "p", kChallenge), EIdNTLMException);
}

TEST(NTLM, TheNTHashHonoursFIPSMode) {
  nyx::test::TCryptoHooksGuard hooks;
  FIPSModeHook.Set([] { return true; });
  EXPECT_THROW(NTLMNTHash("Password"), EIdFIPSAlgorithmNotAllowed);
}
