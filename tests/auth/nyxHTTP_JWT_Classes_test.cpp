/*
 * Pins down, as exact strings, how JWT headers and payloads are written as JSON, how algorithm
 * names map to enum values, and how bytes pass to and from base64url. The model tests set fields
 * on fresh objects and compare the whole text, so member order and escaping count as well as
 * values. The tests share no state and can run in any order.
 */
#include "auth/nyxHTTP_JWT_Classes.h"

#include <gtest/gtest.h>

namespace nyx {
namespace {

TEST(JWTModel, HeaderAndPayloadWriteTheirStandardMembers) {
  TnyxHTTP_JWTHeader header;
  header.alg = jwtHS256;
  EXPECT_EQ(header.JSONText(), R"({"alg":"HS256","typ":"JWT"})");
  header.kid = "k\"1";
  EXPECT_EQ(header.JSONText(), R"({"alg":"HS256","typ":"JWT","kid":"k\"1"})");

  TnyxHTTP_JWTPayload payload;
  EXPECT_EQ(payload.JSONText(), "{}");
  payload.sub = "a/b";
  payload.iat = 1700000000;
  // A negative time counts as not set, so exp is left out while iat is written.
  payload.exp = -5;  // absent
  EXPECT_EQ(payload.JSONText(), R"({"sub":"a\/b","iat":1700000000})");
}

TEST(JWTModel, CustomMembersTakeTheirJSONKind) {
  struct Case {
    const char* Value;
    const char* Written;
  };
  // Text goes out bare only in the exact spelling of true, false or an integer; a leading zero, a
  // blank, "-0" or a number too large for 64 bits keeps it a quoted string.
  const Case cases[] = {
      {"true", "true"},          {"false", "false"},         {"42", "42"},
      {"-7", "-7"},              {"x=y", "\"x=y\""},         {"007", "\"007\""},
      {" 42", "\" 42\""},        {"-0", "\"-0\""},           {"$1F", "\"$1F\""},
      {"True", "\"True\""},      {"99999999999999999999", "\"99999999999999999999\""},
      {"a\"b\n", "\"a\\\"b\\n\""},
  };
  for (const Case& c : cases) {
    TnyxHTTP_JWTPayload payload;
    payload.AddKeyValue("m", String(c.Value));
    EXPECT_EQ(payload.JSONText(), String("{\"m\":") + c.Written + "}") << c.Value;
  }
  TnyxHTTP_JWTPayload payload;
  payload.iss = "me";
  payload.AddKeyValue("admin", true);
  payload.AddKeyValue("s", String("x=y"));
  EXPECT_EQ(payload.JSONText(), R"({"iss":"me","admin":true,"s":"x=y"})");
  payload.ClearKeyValues();
  EXPECT_EQ(payload.JSONText(), R"({"iss":"me"})");
}

TEST(JWTModel, AssignCopiesStandardMembersOnly) {
  TnyxHTTP_JWTPayload a, b;
  a.sub = "s";
  a.exp = 9;
  // Gives the source a custom member, so the expected text below proves that it stays behind.
  a.AddKeyValue("x", String("1"));
  b.Assign(&a);
  EXPECT_EQ(b.JSONText(), R"({"sub":"s","exp":9})");
  TnyxHTTP_JWTHeader h;
  EXPECT_THROW(h.Assign(&a), EConvertError);
}

TEST(JWTModel, AlgorithmNamesAreExact) {
  // Relies on the enumerators from jwtHS256 to jwtES512 being consecutive; one placed outside that
  // range would go untested.
  for (int i = jwtHS256; i <= jwtES512; ++i) {
    const auto alg = TnyxHTTP_JWT_Algorithm(i);
    EXPECT_EQ(TextToJWTAlgorithm(JWTAlgorithmToText(alg)), alg);
  }
  EXPECT_EQ(JWTAlgorithmToText(jwtNone), "");
  for (const char* text : {"hs256", "none", "", "HS256 ", "RS1024", "ES256K"})
    EXPECT_EQ(TextToJWTAlgorithm(text), jwtNone) << text;
}

TEST(JWTModel, Base64Conversions) {
  // Ten characters leave a remainder of 2 modulo 4, so two "=" are added.
  EXPECT_EQ(JWTURLToBase64("abcdefgh-_"), "abcdefgh+/==");
  EXPECT_EQ(JWTBase64ToURL("ab+/\r\ncd/+=="), "ab-_cd_-");
  const TIdBytes bytes = {0xfb, 0xff, 0xbf, 0x00, 0x01};
  const String url = JWTBase64ToURL(JWTEncodeBase64(bytes));
  EXPECT_EQ(url, "-_-_AAE");
  EXPECT_EQ(JWTEncodeBase64URL(bytes), url);
  EXPECT_EQ(JWTDecodeBase64(JWTURLToBase64(url)), bytes);
  // Long input: the encoder may break lines, the URL form has none.
  const TIdBytes big(300, 0xfe);
  const String longURL = JWTBase64ToURL(JWTEncodeBase64(big));
  EXPECT_EQ(longURL, JWTEncodeBase64URL(big));
  EXPECT_EQ(longURL.find_first_of("\r\n=+/"), String::npos);
}

TEST(JWTModel, StrictURLDecodingRefusesOtherSpellings) {
  struct Case {
    const char* Text;
    bool Ok;
  };
  // "QQ" and "QR" both start with the bits of "A", but R leaves 0001 in the unused low bits, so
  // only "QQ" is accepted. A lone "Q" holds 6 bits, less than a byte.
  const Case cases[] = {
      {"", true},         {"-_-_AAE", true},  {"QQ", true},     {"QUI", true},
      {"QQ==", false},    {"QR", false},      {"QUJ", false},   {"Q", false},
      {"QQ+/", false},    {"QQ A", false},    {"QQ\n", false},  {"Q*QQ", false},
  };
  for (const Case& c : cases) {
    TIdBytes out;
    EXPECT_EQ(JWTDecodeBase64URL(c.Text, out), c.Ok) << c.Text;
    if (!c.Ok) {
      EXPECT_TRUE(out.empty());
    }
  }
  TIdBytes out;
  ASSERT_TRUE(JWTDecodeBase64URL("QUI", out));
  EXPECT_EQ(String(out.begin(), out.end()), "AB");
}

}  // namespace
}  // namespace nyx
