/*
 * Checks the table of charset names and the lookups built on it: name to index, index to name,
 * name to code page, name to text encoding and locale name to default index. The index ties them
 * together. Entry 0 has an empty name and no code page and is also the answer for an unknown name,
 * so 0 means "not found" throughout. The first tests pin indices and code pages; later ones
 * convert text and compare the bytes. The last test changes LC_ALL for the whole process and has
 * to restore it.
 */
#include "toolkit/nyxIdCharsets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "HashTestSupport.h"

using namespace nyx;
using namespace nyx::test;

TEST(Charsets, TableShape) {
  auto table = IdCharsetNames();
  // This has to stop the test on failure, because the subscripts below would read past the end of
  // a shorter table.
  ASSERT_GT(table.size(), 800u);
  EXPECT_STREQ(table[0].Name, "");
  EXPECT_EQ(table[0].CodePage, 0);
  EXPECT_STREQ(table[1].Name, "US-ASCII");
  EXPECT_EQ(table[1].CodePage, 20127);
  // The aliases of one record follow its first name and share its code page.
  int32_t latin1 = CharsetIndexOfName("ISO-8859-1");
  // A failed lookup would make latin1 0, so the loop would read entries 0 to 7, still inside the
  // table, and fail at once on entry 0, whose code page is 0.
  for (int32_t i = latin1; i < latin1 + 8; ++i) EXPECT_EQ(table[size_t(i)].CodePage, 28591) << table[size_t(i)].Name;
  EXPECT_STREQ(table[size_t(latin1) + 8].Name, "csISOLatin1");
}

// Callers keep fixed indices (multipart compares with 819), so every entry
// whose place is known must sit there.
TEST(Charsets, FixedIndices) {
  struct Case { int32_t index; const char* name; uint16_t cp; } cases[] = {
      {1, "US-ASCII", 20127},     {2, "ANSI_X3.4-1968", 20127}, {3, "iso-ir-6", 20127},
      {61, "EUC-KR", 51949},      {62, "csEUCKR", 51949},       {63, "ISO-2022-JP", 50220},
      {223, "ISO-8859-1", 28591}, {231, "csISOLatin1", 28591},  {624, "KOI8-R", 20866},
      {678, "UTF-16BE", 1201},    {679, "UTF-16LE", 1200},      {680, "UTF-16", 1200},
      {684, "UTF-32BE", 12001},   {685, "UTF-32LE", 12000},     {688, "UTF-8", 65001},
      {713, "Shift_JIS", 932},    {819, "UNICODE-1-1", 0},      {822, "UTF-7", 65000},
      {879, "GB2312", 936},       {881, "Big5", 950},           {901, "windows-1251", 1251},
      {902, "windows-1252", 1252},
  };
  auto table = IdCharsetNames();
  // The exact count makes 911 the last valid index, which the out-of-range check on 912 below
  // depends on.
  ASSERT_EQ(table.size(), 912u);
  for (const auto& c : cases) {
    EXPECT_STREQ(table[size_t(c.index)].Name, c.name) << c.index;
    EXPECT_EQ(table[size_t(c.index)].CodePage, c.cp) << c.index;
    // Going back from name to index works only for a name's first appearance in the table, so each
    // name listed here must be the first of its spelling.
    EXPECT_EQ(CharsetIndexOfName(c.name), c.index) << c.name;
    EXPECT_EQ(CharsetNameOfIndex(c.index), c.name);
  }
  for (int32_t i = 223; i <= 231; ++i) EXPECT_EQ(table[size_t(i)].CodePage, 28591) << i;
  size_t withoutCodePage = 0;
  // The comparison is evaluated before the addition and adds 1 or 0. With 508 of 912 entries
  // lacking a code page, 404 have one.
  for (const auto& e : table) withoutCodePage += e.CodePage == 0;
  EXPECT_EQ(withoutCodePage, 508u);  // entry 0 included
  // One past the end and one below the start both give an empty name instead of reading outside
  // the table.
  EXPECT_EQ(CharsetNameOfIndex(912), "");
  EXPECT_EQ(CharsetNameOfIndex(-1), "");
}

TEST(Charsets, CodePagesOfTellingNames) {
  struct Case { const char* name; uint16_t cp; } cases[] = {
      {"US-ASCII", 20127}, {"ANSI_X3.4-1968", 20127}, {"iso-ir-6", 20127}, {"ISO-8859-1", 28591},
      {"latin1", 28591},   {"KOI8-R", 20866},         {"UTF-16BE", 1201},  {"UTF-16LE", 1200},
      {"UTF-16", 1200},    {"UTF-32BE", 12001},       {"UTF-32LE", 12000}, {"UTF-8", 65001},
      {"Shift_JIS", 932},  {"UNICODE-1-1", 0},        {"UTF-7", 65000},    {"GB2312", 936},
      {"Big5", 950},       {"EUC-KR", 51949},         {"csEUCKR", 51949},  {"ISO-2022-JP", 50220},
      {"windows-1251", 1251}, {"windows-1252", 1252},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodePageOfCharset(c.name), c.cp) << c.name;
    int32_t i = CharsetIndexOfName(c.name);
    // A code page of 0 cannot show that a name is unknown: UNICODE-1-1 has code page 0 and yet
    // sits at 819. Only the index tells the two apart.
    ASSERT_GT(i, 0) << c.name;
    EXPECT_TRUE(SameText(IdCharsetNames()[size_t(i)].Name, c.name)) << c.name;
  }
}

TEST(Charsets, NamesIgnoreCaseAndHyphenlessUTFForms) {
  struct Case { const char* name; const char* entry; } cases[] = {
      {"utf-8", "UTF-8"}, {"UTF8", "UTF-8"},         {"utf7", "UTF-7"},       {"UTF16", "UTF-16LE"},
      {"utf16le", "UTF-16LE"}, {"UTF16BE", "UTF-16BE"}, {"UTF32", "UTF-32LE"}, {"utf32le", "UTF-32LE"},
      {"UTF32BE", "UTF-32BE"},
  };
  // Both sides would be 0 if neither name were found, and the check would still pass. The fixed
  // indices below close that gap.
  for (const auto& c : cases) EXPECT_EQ(CharsetIndexOfName(c.name), CharsetIndexOfName(c.entry)) << c.name;
  // The hyphen matters for UTF-16: "UTF16" leads to UTF-16LE at 679, while "UTF-16" has an entry
  // of its own at 680.
  struct Fixed { const char* name; int32_t index; } fixed[] = {
      {"UTF7", 822}, {"utf8", 688}, {"UTF16", 679}, {"UTF16LE", 679},
      {"UTF16BE", 678}, {"UTF32", 685}, {"UTF32LE", 685}, {"utf32be", 684},
  };
  for (const auto& c : fixed) EXPECT_EQ(CharsetIndexOfName(c.name), c.index) << c.name;
  EXPECT_EQ(CodePageOfCharset("Utf-8"), 65001);
  EXPECT_EQ(CodePageOfCharset("UTF8"), 65001);
  // Labels outside the registry that senders use still find their code page.
  EXPECT_EQ(CodePageOfCharset("x-sjis"), 932);
  EXPECT_EQ(CodePageOfCharset("CP1252"), 1252);
  EXPECT_EQ(CharsetIndexOfName("no-such-charset"), 0);
  EXPECT_EQ(CharsetIndexOfName(""), 0);
  EXPECT_EQ(CodePageOfCharset("no-such-charset"), 0);
}

TEST(Charsets, NamesAreUniqueAndPrintable) {
  std::set<String> seen;
  auto table = IdCharsetNames();
  // Starts at 1 because entry 0 is the one entry meant to have an empty name.
  for (size_t i = 1; i < table.size(); ++i) {
    String lower = LowerCase(table[i].Name);
    ASSERT_FALSE(lower.empty());
    for (char c : lower) ASSERT_TRUE(c > ' ' && c < 127) << table[i].Name;
    // A name repeated in a later record is never reached: the first wins.
    if (!seen.insert(lower).second) {
      EXPECT_LT(CharsetIndexOfName(table[i].Name), int32_t(i));
    }
  }
}

TEST(Charsets, TextEncodings) {
  // Unknown, empty and code-page-less names give the 8-bit encoding.
  for (const char* name : {"no-such-charset", "", "UNICODE-1-1"})
    EXPECT_EQ(CharsetToTextEncoding(name), GetEncoding8Bit()) << name;
  EXPECT_EQ(CharsetToTextEncoding("utf-8"), GetEncodingUTF8());
  EXPECT_EQ(CharsetToTextEncoding("UTF-16BE"), GetEncodingUTF16BE());
  // U+00E9 takes two bytes in UTF-8, C3 A9, but is the single byte E9 in ISO-8859-1.
  EXPECT_EQ(TextToBytes("\xC3\xA9", CharsetToTextEncoding("ISO-8859-1")), TIdBytes{0xE9});
  EXPECT_EQ(TextToBytes("\xD0\x96", CharsetToTextEncoding("KOI8-R")), TIdBytes{0xF6});  // Cyrillic Zhe

  // The leading 'x' shows that reading starts at the stream's current position: it would appear in
  // the result if the stream were rewound first.
  TBytesStream s(TIdBytes{'x', 0xC3, 0xA9});
  s.SetPosition(1);
  EXPECT_EQ(ReadStreamInCharset(s, "utf-8"), "\xC3\xA9");
  s.SetPosition(1);
  // Each byte becomes a character of its own: C3 is U+00C3, written C3 83 in UTF-8, and A9 is
  // U+00A9, written C2 A9.
  EXPECT_EQ(ReadStreamInCharset(s, "bogus"), "\xC3\x83\xC2\xA9");  // two 8-bit characters
}

TEST(Charsets, BodyBytesAreThoseOfTheCharset) {
  // "é€": the shared encodings and the looked-up ones agree, an empty
  // charset is UTF-8, and what a charset cannot hold becomes '?'.
  const String text = "\xC3\xA9\xE2\x82\xAC";
  struct Case {
    const char* charset;
    TIdBytes bytes;
  } cases[] = {
      {"", {0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
      {"UTF-8", {0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
      {"iso-8859-1", {0xE9, '?'}},
      {"US-ASCII", {'?', '?'}},
      {"windows-1252", {0xE9, 0x80}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BodyBytes(c.charset, text), c.bytes) << c.charset;
    EXPECT_EQ(BodyByteCount(c.charset, text), int32_t(c.bytes.size())) << c.charset;
    // An empty name must be replaced here, since CharsetToTextEncoding gives the 8-bit encoding
    // for it while BodyBytes takes it as UTF-8.
    EXPECT_EQ(BodyBytes(c.charset, text), CharsetToTextEncoding(*c.charset ? c.charset : "utf-8")->GetBytes(text))
        << c.charset;
  }
}

TEST(Charsets, DefaultForLocale) {
  // Language and territory decide, not the part after the dot: zh_CN.UTF-8 gives GB2312, and
  // en_US.UTF-8 gives UNICODE-1-1 rather than UTF-8. For Chinese the territory chooses between
  // GB2312 and Big5.
  struct Case { const char* locale; const char* name; } cases[] = {
      {"zh_CN.UTF-8", "GB2312"}, {"zh_SG", "GB2312"}, {"zh_TW.Big5", "Big5"}, {"zh_HK", "Big5"},
      {"ja_JP.UTF-8", "ISO-2022-JP"}, {"ko_KR", "csEUCKR"}, {"ru_RU.KOI8-R", "KOI8-R"},
      {"uk_UA", "windows-1251"}, {"en_US.UTF-8", "UNICODE-1-1"}, {"C", "UNICODE-1-1"}, {"", "UNICODE-1-1"},
  };
  for (const auto& c : cases) {
    int32_t i = DefaultCharSetForLocaleName(c.locale);
    EXPECT_EQ(CharsetNameOfIndex(i), c.name) << c.locale;
  }
  struct Index { const char* locale; int32_t index; } indices[] = {
      {"zh_CN", 879}, {"zh_TW", 881}, {"ja_JP", 63}, {"ko_KR", 62},
      {"ru_RU", 624}, {"uk_UA", 901}, {"de_DE.UTF-8", 819},
  };
  for (const auto& c : indices) EXPECT_EQ(DefaultCharSetForLocaleName(c.locale), c.index) << c.locale;
  // The process locale: set LC_ALL for the call, then put it back.
  const char* saved = std::getenv("LC_ALL");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  String old = saved ? saved : "";
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(DefaultCharSetForLocale(), 63);
  setenv("LC_ALL", "en_GB.UTF-8", 1);
  EXPECT_EQ(DefaultCharSetForLocale(), 819);
  // A variable that was not set is removed again, not left empty. The checks above do not end the
  // test on failure, so this line is reached even when they fail.
  if (saved) setenv("LC_ALL", old.c_str(), 1); else unsetenv("LC_ALL");
}
