#include "toolkit/nyxIdCoderHeader.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/CodePages.h"
#include "toolkit/nyxIdHeaderCoderBase.h"

using namespace nyx;

namespace {

const String kGruesse = "Gr\xC3\xBC\xC3\x9F" "e";

// The encoded words of a folded header, checked to be at most 75
// characters and joined by CR LF and one blank.
std::vector<String> SplitFolds(const String& aHeader) {
  std::vector<String> words;
  size_t start = 0;
  for (;;) {
    const size_t fold = aHeader.find("\r\n", start);
    words.push_back(aHeader.substr(start, fold - start));
    if (fold == String::npos) break;
    EXPECT_EQ(aHeader[fold + 2], ' ');
    start = fold + 3;
  }
  for (const String& w : words) EXPECT_LE(w.size(), 75u) << w;
  return words;
}

}  // namespace

// RFC 2047 section 8, the headers and the white-space table.
TEST(CoderHeader, DecodesRFC2047Examples) {
  struct Case {
    const char* Coded;
    String Text;
  } cases[] = {
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", "Keld J\xC3\xB8rn Simonsen <keld@dkuug.dk>"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>", "Andr\xC3\xA9 Pirard <PIRARD@vm1.ulg.ac.be>"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n    =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "If you can read this you understand the example."},
      {"=?ISO-8859-1?Q?Olle_J=E4rnefors?= <ojarnef@admin.kth.se>", "Olle J\xC3\xA4rnefors <ojarnef@admin.kth.se>"},
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
      // RFC 2231 section 5: a language after "*"
      {"=?US-ASCII*EN?Q?Keith_Moore?=", "Keith Moore"},
      // lower-case encodings, the 8 form, bad escapes, words left alone
      {"=?utf-8?b?R3LDvMOfZQ==?= =?utf-8?q?x?=", kGruesse + "x"},
      {"=?ISO-8859-1?8?abc?=", "abc"},
      {"=?ISO-8859-1?Q?a=ZZb=4?=", "a b "},
      {"=?UTF-8?X?abc?= =?UTF-8?Q?open", "=?UTF-8?X?abc?= =?UTF-8?Q?open"},
      {"=??Q?a?= a=?b", "=??Q?a?= a=?b"},
      {"plain  text\twith\r\nbreaks", "plain  text\twith\r\nbreaks"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHeaderWords(c.Coded), c.Text) << c.Coded;
}

TEST(CoderHeader, EncodesTheThreeForms) {
  struct Case {
    String Header;
    char Encoding;
    const char* CharSet;
    String Coded;
  } cases[] = {
      {kGruesse, 'Q', "UTF-8", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?="},
      {kGruesse, 'B', "UTF-8", "=?UTF-8?B?R3LDvMOfZQ==?="},
      {kGruesse, '8', "UTF-8", "Gr\xC3\x83\xC2\xBC\xC3\x83\xC2\x9F" "e"},  // the UTF-8 octets as characters
      {kGruesse, 'Q', "ISO-8859-1", "=?ISO-8859-1?Q?Gr=FC=DFe?="},
      {"", 'Q', "UTF-8", ""},
      {"plain words, no specials", 'Q', "UTF-8", "plain words, no specials"},
      // a run of words that need encoding takes its inner white space;
      // words around it and the space before it stay
      {"Hi " + kGruesse + " " + kGruesse + " you", 'Q', "UTF-8",
       "Hi =?UTF-8?Q?Gr=C3=BC=C3=9Fe_Gr=C3=BC=C3=9Fe?= you"},
      {"a=b ?_x", 'Q', "UTF-8", "a=b ?_x"},
      {kGruesse + "?_=", 'Q', "UTF-8", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe=3F=5F=3D?="},
      {kGruesse + " ?_=", 'Q', "UTF-8", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= ?_="},
      // text that reads as an encoded word is encoded, so it reads back as itself
      {"=?UTF-8?Q?x?=", 'Q', "UTF-8", "=?UTF-8?Q?=3D=3FUTF-8=3FQ=3Fx=3F=3D?="},
      {"tab\there", 'Q', "UTF-8", "tab\there"},
      {"ctl\x01", 'Q', "UTF-8", "=?UTF-8?Q?ctl=01?="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeHeaderWords(c.Header, "", c.Encoding, c.CharSet), c.Coded) << c.Header;
    if (c.Encoding != '8') {
      EXPECT_EQ(DecodeHeaderWords(c.Coded), c.Header) << c.Coded;
    }
  }
  // Specials are always encoded, even in an otherwise plain word.
  EXPECT_EQ(EncodeHeaderWords("say \"hi\"", "\"", 'Q', "UTF-8"), "say =?UTF-8?Q?=22hi=22?=");
}

// Folding keeps every encoded word within 75 characters; single-octet sets
// fill each word to the last piece that fits, UTF-8 words end only where a
// character ends, so each word decodes alone.
TEST(CoderHeader, FoldsLongRunsAt75) {
  String latin;
  for (int i = 0; i < 50; ++i) latin += "\xC3\xA9";
  const String b = EncodeHeaderWords(latin, "", 'B', "ISO-8859-1");
  std::vector<String> words = SplitFolds(b);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].size(), 73u);  // prefix 15 + 14 groups of 4 + "?="
  EXPECT_EQ(DecodeHeaderWords(b), latin);
  const String q = EncodeHeaderWords(latin, "", 'Q', "ISO-8859-1");
  words = SplitFolds(q);
  EXPECT_EQ(words[0].size(), 74u);  // prefix 15 + 19 escapes + "?="
  EXPECT_EQ(DecodeHeaderWords(q), latin);

  String mixed;
  for (int i = 0; i < 30; ++i) mixed += "x\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80 ";
  mixed.pop_back();
  for (char encoding : {'Q', 'B'}) {
    const String coded = EncodeHeaderWords(mixed, "", encoding, "UTF-8");
    words = SplitFolds(coded);
    EXPECT_GT(words.size(), 3u);
    for (const String& w : words) {
      const String alone = DecodeHeaderWords(w);
      EXPECT_NE(alone, w);
      EXPECT_EQ(alone.find("\xEF\xBF\xBD"), String::npos) << "a character cut in " << w;
      EXPECT_TRUE(IsValidUtf8(alone));
    }
    EXPECT_EQ(DecodeHeaderWords(coded), mixed) << encoding;
  }
}

// A character set nothing handles: encoding raises, decoding leaves the word.
TEST(CoderHeader, UnhandledCharSet) {
  struct TNoCoders {
    std::vector<TIdHeaderCoderClass> Saved;
    TNoCoders() {
      while (TIdHeaderCoderClass c = FindHeaderCoder("ISO-8859-1")) {
        Saved.push_back(c);
        RemoveHeaderCoder(c);
      }
    }
    ~TNoCoders() {
      for (auto it = Saved.rbegin(); it != Saved.rend(); ++it) AddHeaderCoder(*it);
    }
  } none;
  EXPECT_THROW(EncodeHeaderWords("x", "", 'Q', "ISO-8859-1"), EIdHeaderEncodeError);
  EXPECT_EQ(DecodeHeaderWords("=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?="), "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=");
}
