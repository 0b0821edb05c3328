#include "toolkit/nyxIdHeaderCoder2022JP.h"

#include <gtest/gtest.h>

#include "framework/nyxIdTextEncoding.h"
#include "toolkit/nyxIdCharsets.h"
#include "toolkit/nyxIdHeaderCoderFw.h"

using namespace nyx;

namespace {
// Shift_JIS octets as the coder's text: one character per octet.
String SJISText(const TIdBytes& aOctets) { return BytesToText8Bit(aOctets); }
TIdBytes Octets(const String& aText8Bit) { return TextToBytes(aText8Bit, GetEncoding8Bit()); }
}  // namespace

// iconv's ISO-2022-JP and Shift_JIS (through the general coder) are the
// oracle: our arithmetic must give the same octets both ways.
TEST(HeaderCoder2022JP, RoundTripAgainstIconv) {
  const TIdHeaderCoderClass jp = TIdHeaderCoder2022JP::Class(), fw = TIdHeaderCoderFw::Class();
  const char* texts[] = {
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",                               // nihongo
      "abc \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88 def",                      // ASCII around katakana
      "\xE3\x80\x8C\xE5\xBC\x8F\xE3\x80\x8D\xE2\x80\xA6 x",  // brackets, ellipsis
      "\xE9\xBE\xA0\xE6\xA7\x87\xE7\x86\x99",                              // kanji in the E0-EF lead range
  };
  for (const char* t : texts) {
    const TIdBytes sjis = fw->Encode("Shift_JIS", t);
    const TIdBytes jis = fw->Encode("ISO-2022-JP", t);
    ASSERT_FALSE(sjis.empty());
    EXPECT_EQ(jp->Encode("ISO-2022-JP", SJISText(sjis)), jis) << t;
    EXPECT_EQ(Octets(jp->Decode("ISO-2022-JP", jis)), sjis) << t;
  }
}

TEST(HeaderCoder2022JP, HalfWidthKanaAndDroppedOctets) {
  const TIdHeaderCoderClass jp = TIdHeaderCoder2022JP::Class();
  const TIdBytes esc2 = {0x1B, '$', 'B'}, esc1 = {0x1B, '(', 'B'};
  auto wrap = [&](TIdBytes aPairs) {
    TIdBytes out = esc2;
    out.insert(out.end(), aPairs.begin(), aPairs.end());
    out.insert(out.end(), esc1.begin(), esc1.end());
    return out;
  };
  struct Case {
    TIdBytes SJIS, JIS;
    const char* Rule;
  } cases[] = {
      {{0xB6}, wrap({0x25, 0x2B}), "half-width ka widens"},
      {{0xB6, 0xDE}, wrap({0x25, 0x2C}), "ka + voiced mark is ga"},
      {{0xCA, 0xDF}, wrap({0x25, 0x51}), "ha + semi-voiced mark is pa"},
      {{0xB3, 0xDE}, wrap({0x25, 0x74}), "u + voiced mark is vu"},
      {{0xB1, 0xDE}, wrap({0x25, 0x22, 0x21, 0x2B}), "a has no voiced form: the mark stays"},
      {{0xF0, 0x40, 'x'}, {'x'}, "user-defined lead dropped with its trail"},
      {{'a', 0x81}, {'a'}, "a lead without trail is dropped"},
  };
  for (const Case& c : cases) EXPECT_EQ(jp->Encode("ISO-2022-JP", SJISText(c.SJIS)), c.JIS) << c.Rule;
  // Other three-octet escapes (JIS X 0201 Roman) are skipped.
  EXPECT_EQ(jp->Decode("ISO-2022-JP", {0x1B, '(', 'J', 'a', 0x1B, '$', 'B', 0x30, 0x21, 0x1B, '(', 'B', 'b'}),
            SJISText({'a', 0x88, 0x9F, 'b'}));
}
