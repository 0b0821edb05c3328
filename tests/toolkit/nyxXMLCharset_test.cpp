/*
 * Checks that the encoding of an XML document is found from its first octets and that the name
 * found can be used to decode it. Sample heads go through both forms of the detection, one taking
 * a span and one a stream, which must agree on the name and on the length of the byte-order mark.
 * A second test hands the detected name and the same stream to the decoder and compares the
 * resulting UTF-8 text.
 */
#include "toolkit/nyxXMLCharset.h"

#include <gtest/gtest.h>

#include "toolkit/nyxIdCharsets.h"

using namespace nyx;

namespace {

// aText's code points as UCS-4 units whose octets come in aOrder ("1234"
// is big-endian: octet 1, the most significant, first).
std::string UCS4(std::u32string_view aText, const char* aOrder) {
  // Each digit of aOrder says which octet is written next, and octet 1 is shifted down by 24 bits,
  // octet 4 by 0. For U+003C, 1234 gives 00 00 00 3C, 2143 gives 00 00 3C 00 and 3412 gives 00 3C
  // 00 00.
  std::string out;
  for (char32_t c : aText)
    for (int i = 0; i < 4; ++i) out += char((c >> (8 * ('4' - aOrder[i]))) & 0xFF);
  return out;
}

// A view without a copy, so the string must outlive the span.
std::span<const uint8_t> Octets(const std::string& aText) {
  return {reinterpret_cast<const uint8_t*>(aText.data()), aText.size()};
}

// U+1F600 does not fit in 16 bits, so a decoder that drops the upper half of a unit is caught.
constexpr std::u32string_view kUCS4Declared = U"<?xml version=\"1.0\" encoding=\"UCS-4\"?><a>\u00e9\U0001F600</a>";

// Made by Python's cp037 codec.
const std::string kEBCDICBody(
    "\x4C\x6F\xA7\x94\x93\x40\xA5\x85\x99\xA2\x89\x96\x95\x7E\x7F\xF1\x4B\xF0\x7F\x40\x85\x95\x83\x96\x84\x89\x95"
    "\x87\x7E\x7F\xC9\xC2\xD4\xF0\xF3\xF7\x7F\x6F\x6E\x4C\x81\x6E\xC7\x99\xDC\x59\x85\x4C\x61\x81\x6E",
    51);

}  // namespace

// Byte-order marks and declarations in every order XML 1.0 appendix F lists.
TEST(XMLCharset, ByteOrderMarksAndDeclarationsName) {
  struct TCase {
    const char* Name;
    std::string Head;
    const char* Charset;
    int32_t Mark;
  };
  // FF FE 00 00 must be tried as a UCS-4 mark before FF FE is taken for UTF-16LE. A mark outranks
  // the declaration: latin1 after a UTF-8 mark still gives UTF-8. The orders 2143 and 3412 yield
  // an empty name, yet their mark is still counted. Some literals are split before e, c or d,
  // which a hex escape would otherwise swallow.
  const TCase cases[] = {
      {"UCS-4 1234 mark", std::string("\x00\x00\xFE\xFF\x00\x00\x00<", 8), "UCS-4BE", 4},
      {"UCS-4 4321 mark", std::string("\xFF\xFE\x00\x00<\x00\x00\x00", 8), "UCS-4LE", 4},
      {"UCS-4 2143 mark", std::string("\x00\x00\xFF\xFE\x00\x00<\x00", 8), "", 4},
      {"UCS-4 3412 mark", std::string("\xFE\xFF\x00\x00\x00<\x00\x00", 8), "", 4},
      {"UCS-4 1234 declaration", UCS4(kUCS4Declared, "1234"), "UCS-4BE", 0},
      {"UCS-4 4321 declaration", UCS4(kUCS4Declared, "4321"), "UCS-4LE", 0},
      {"UCS-4 2143 declaration", UCS4(kUCS4Declared, "2143"), "", 0},
      {"UCS-4 3412 declaration", UCS4(kUCS4Declared, "3412"), "", 0},
      {"UCS-4 1234 without declaration", UCS4(U"<a/>", "1234"), "UCS-4BE", 0},
      {"UTF-16BE mark", std::string("\xFE\xFF\x00<", 4), "UTF-16BE", 2},
      {"UTF-16LE mark", std::string("\xFF\xFE<\x00", 4), "UTF-16LE", 2},
      {"UTF-8 mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"latin1\"?>", "UTF-8", 3},
      {"UTF-16BE declaration", std::string("\x00<\x00?\x00x\x00m\x00l\x00 \x00" "e\x00n\x00" "c\x00o\x00" "d\x00i\x00n"
                                           "\x00g\x00=\x00'\x00Y\x00'\x00?\x00>", 40),
       "Y", 0},
      {"8-bit declaration", "<?xml version=\"1.0\" encoding = ' windows-1250 ' ?><a/>", "windows-1250", 0},
      {"8-bit without encoding", "<?xml version=\"1.0\"?><a encoding=\"X\"/>", "UTF-8", 0},
      {"EBCDIC declaration", kEBCDICBody, "IBM037", 0},
      {"EBCDIC in single quotes",
       std::string("\x4C\x6F\xA7\x94\x93\x40\xA5\x85\x99\xA2\x89\x96\x95\x7E\x7D\xF1\x4B\xF0\x7D\x40\x85\x95\x83\x96"
                   "\x84\x89\x95\x87\x40\x7E\x40\x7D\x85\x82\x83\x84\x89\x83\x60\x83\x97\x60\xA4\xA2\x7D\x40\x6F\x6E",
                   48),
       "ebcdic-cp-us", 0},
      {"EBCDIC without encoding",
       std::string("\x4C\x6F\xA7\x94\x93\x40\xA5\x85\x99\xA2\x89\x96\x95\x7E\x7F\xF1\x4B\xF0\x7F\x6F\x6E\x4C\x81\x61"
                   "\x6E",
                   25),
       "UTF-8", 0},
      {"no declaration", "<a/>", "UTF-8", 0},
      {"three octets", std::string("\x00\x00\x00", 3), "UTF-8", 0},
      {"empty", "", "UTF-8", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The span form cannot skip the mark, so it reports the length and leaves the skipping to its
    // caller.
    const TnyxXMLCharset found = DetectXMLCharset(Octets(c.Head));
    EXPECT_EQ(found.Name, c.Charset);
    EXPECT_EQ(found.MarkLength, c.Mark);
    // The stream form leaves the position after the mark.
    TStringStream stream(c.Head);
    EXPECT_EQ(DetectXMLCharset(stream), c.Charset);
    EXPECT_EQ(stream.Position(), c.Mark);
  }
}

// What the detection names, the charset look-up decodes: the body comes out
// as its text, not as octets taken for UTF-8.
TEST(XMLCharset, DetectedBodiesDecode) {
  // The declaration stays in the expected text and still says UCS-4, since decoding converts the
  // characters without rewriting what they say.
  const String declared = "<?xml version=\"1.0\" encoding=\"UCS-4\"?><a>\xC3\xA9\xF0\x9F\x98\x80</a>";
  struct TCase {
    const char* Name;
    std::string Body;
    String Text;
  };
  const TCase cases[] = {
      {"UCS-4 big-endian", UCS4(kUCS4Declared, "1234"), declared},
      {"UCS-4 little-endian", UCS4(kUCS4Declared, "4321"), declared},
      {"UCS-4 little-endian after its mark", UCS4(U"\uFEFF<a>\u00e9</a>", "4321"), "<a>\xC3\xA9</a>"},
      {"EBCDIC", kEBCDICBody, "<?xml version=\"1.0\" encoding=\"IBM037\"?><a>Gr\xC3\xBC\xC3\x9F" "e</a>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStringStream stream(c.Body);
    // Detection has to come first: it names the charset and leaves the stream at the start of the
    // body. For the marked case that is octet 4, so U+FEFF does not turn up in the text; without a
    // mark it is 0, and the declaration is read again as part of the body.
    const String charset = DetectXMLCharset(stream);
    EXPECT_EQ(ReadStreamInCharset(stream, charset), c.Text);
  }
}
