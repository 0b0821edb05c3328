#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/CodePages.h"

using namespace nyx;

namespace {
const std::string kFFFD = "\xEF\xBF\xBD";

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}
}  // namespace

// Unicode 15 section 3.9: one U+FFFD per maximal subpart of an ill-formed sequence.
TEST(Utf8, MalformedInputBecomesOneReplacementPerMaximalSubpart) {
  struct Case { std::string in, expected; } cases[] = {
      {"\x80", kFFFD},
      {"\xFF", kFFFD},
      {"\xC0\x80", Repeat(kFFFD, 2)},            // overlong lead is never valid
      {"\xE0\x80\x80", Repeat(kFFFD, 3)},        // overlong three-byte form
      {"\xED\xA0\x80", Repeat(kFFFD, 3)},        // a surrogate in UTF-8
      {"\xF4\x90\x80\x80", Repeat(kFFFD, 4)},    // above U+10FFFF
      {"\xE1\x80", kFFFD},                       // truncated at the end
      {"\xF0\x9F\x98", kFFFD},                   // truncated four-byte form
      {"a\xF0\x9F\x98" "b", "a" + kFFFD + "b"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + Repeat(kFFFD, 3) + "b" + kFFFD + "c" + Repeat(kFFFD, 2) + "d"},  // the standard's example
      {"\xEF\xBF\xBD", kFFFD},                   // a real U+FFFD stays
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid astral stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.in), c.expected) << testing::PrintToString(c.in);
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.in)), c.expected) << testing::PrintToString(c.in);
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.expected);
  }
}

TEST(Utf8, TruncatedSequencesAtTheEndOfAnExactBuffer) {
  // Heap buffers of exactly the sequence's size: AddressSanitizer sees any read past them.
  for (std::string s : {"\xC3", "\xE2\x82", "\xF0\x9F", "\xF0\x9F\x98"}) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[s.size()]);
    std::memcpy(buf.get(), s.data(), s.size());
    size_t len = 0;
    EXPECT_EQ(DecodeUtf8Char(buf.get(), s.size(), len), kReplacementChar);
    EXPECT_EQ(len, s.size());
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacement) {
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800" u"b"), "a" + kFFFD + "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), kFFFD);
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD83D))), kFFFD);  // high surrogate last
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
}

TEST(CodePages, Describe) {
  TCodePageInfo info;
  ASSERT_TRUE(GetCodePageInfo(CP_ACP, info));
  EXPECT_EQ(info.CodePage, 65001u);
  EXPECT_EQ(info.MaxCharSize, 4u);
  ASSERT_TRUE(GetCodePageInfo(1252, info));
  EXPECT_EQ(info.MaxCharSize, 1u);
  ASSERT_TRUE(GetCodePageInfo(932, info));
  EXPECT_EQ(info.MaxCharSize, 2u);
  EXPECT_FALSE(GetCodePageInfo(12345, info));
}

TEST(CodePages, ConvertThroughIconv) {
  struct Case { uint32_t cp; std::u16string text; std::string bytes; } cases[] = {
      {1252, u"\u20AC\u00E9", "\x80\xE9"},
      {28591, u"\u00FF", "\xFF"},
      {932, u"\u65E5\u672C", "\x93\xFA\x96\x7B"},
      {54936, u"\U0001F600", "\x94\x39\xFC\x36"},
      {1201, u"A\U0001F600", std::string("\x00\x41\xD8\x3D\xDE\x00", 6)},
  };
  for (const auto& c : cases) {
    uint8_t out[16];
    int32_t n = Utf16ToCodePage(c.cp, c.text.data(), int32_t(c.text.size()), out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n)), c.bytes) << c.cp;
    EXPECT_EQ(Utf16ToCodePage(c.cp, c.text.data(), int32_t(c.text.size()), nullptr, 0), n);
    char16_t back[16];
    int32_t m = CodePageToUtf16(c.cp, reinterpret_cast<const uint8_t*>(c.bytes.data()), int32_t(c.bytes.size()),
                                back, 16);
    EXPECT_EQ(std::u16string(back, size_t(m)), c.text) << c.cp;
  }
}

TEST(CodePages, UnmappableAndInvalidInput) {
  // A character the code page lacks is "?", per UTF-16 unit; a lone surrogate too.
  std::u16string text = u"a\u65E5\U0001F600b";
  text += char16_t(0xD800);
  uint8_t out[16];
  int32_t n = Utf16ToCodePage(1252, text.data(), int32_t(text.size()), out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n)), "a???b?");
  // Bytes a code page cannot read are U+FFFD; a lead byte cut off at the end too.
  const uint8_t sjis[] = {'a', 0x81};
  char16_t back[8];
  int32_t m = CodePageToUtf16(932, sjis, 2, back, 8);
  EXPECT_EQ(std::u16string(back, size_t(m)), u"a\uFFFD");
  const uint8_t bad[] = {0xFF, 'b'};
  m = CodePageToUtf16(932, bad, 2, back, 8);
  EXPECT_EQ(std::u16string(back, size_t(m)), u"\uFFFDb");
}

TEST(CodePages, StatefulCodePageReturnsToAscii) {
  std::u16string text = u"a\u65E5\u00E9b";  // U+00E9 is not in ISO-2022-JP
  uint8_t out[32];
  int32_t n = Utf16ToCodePage(50220, text.data(), int32_t(text.size()), out, sizeof out);
  ASSERT_GT(n, 0);
  char16_t back[16];
  int32_t m = CodePageToUtf16(50220, out, n, back, 16);
  EXPECT_EQ(std::u16string(back, size_t(m)), u"a\u65E5?b");
}

TEST(CodePages, TooLittleRoomWritesNothing) {
  std::u16string text = u"abc";
  uint8_t out[2] = {0, 0};
  EXPECT_EQ(Utf16ToCodePage(CP_UTF8, text.data(), 3, out, 2), 0);
  EXPECT_EQ(out[0], 0);
}
