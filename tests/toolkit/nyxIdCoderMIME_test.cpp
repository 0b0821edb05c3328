/*
 * Checks the Base64 encoder and decoder through their class-level calls for strings, bytes,
 * streams and line lists, and through a decoder object. The string forms pass through a text
 * encoding on the way in and out, so the byte forms are the ones that carry arbitrary data
 * unchanged. Decoding is lenient: malformed input yields fewer or garbage bytes instead of an
 * exception, so a caller cannot take a normal return as proof of valid input.
 */
#include "toolkit/nyxIdCoderMIME.h"

#include <gtest/gtest.h>

#include "HashTestSupport.h"

using namespace nyx;
using namespace nyx::test;

// RFC 4648 section 10.
TEST(CoderMIME, RFC4648Vectors) {
  // "Man" is 4D 61 6E, which splits into the six-bit values 19, 22, 5 and 46, the letters T, W, F
  // and u.
  struct Case { const char *plain, *coded; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"Man", "TWFu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TIdEncoderMIME::EncodeString(c.plain), c.coded);
    EXPECT_EQ(TIdEncoderMIME::EncodeBytes(Bytes(c.plain)), c.coded);
    EXPECT_EQ(TIdDecoderMIME::DecodeString(c.coded), c.plain);
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes(c.coded), Bytes(c.plain));
  }
}

TEST(CoderMIME, AllByteValuesRoundTripWithoutLineBreaks) {
  TIdBytes all(256 * 3);
  // 7 is odd, so every run of 256 steps visits each byte value once. The 768 bytes divide by
  // three, so no fill characters appear and the coded size is exactly 1024.
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i * 7);
  String coded = TIdEncoderMIME::EncodeBytes(all);
  EXPECT_EQ(coded.size(), all.size() / 3 * 4);
  EXPECT_EQ(coded.find_first_of("\r\n"), String::npos);
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes(coded), all);
}

// Text is turned into bytes with the 8-bit encoding unless told otherwise.
TEST(CoderMIME, TextEncodings) {
  const String eAcute = "\xC3\xA9";
  EXPECT_EQ(TIdEncoderMIME::EncodeString(eAcute), "6Q==");                    // 0xE9
  EXPECT_EQ(TIdEncoderMIME::EncodeString(eAcute, GetEncodingUTF8()), "w6k=");  // C3 A9
  EXPECT_EQ(TIdDecoderMIME::DecodeString("6Q=="), eAcute);
  EXPECT_EQ(TIdDecoderMIME::DecodeString("w6k=", GetEncodingUTF8()), eAcute);
}

// Malformed input is decoded as the table says, never rejected and never
// read past its end.
TEST(CoderMIME, MalformedInput) {
  // In "TW\r\nFu" the first group is T, W, CR, LF. The values 19 and 22 are followed by two of
  // 255, whose low six bits are all ones, giving 4D 6F FF; the leftover "Fu" is an incomplete
  // group and is dropped.
  struct Case { const char* coded; TIdBytes expected; const char* why; } cases[] = {
      {"TWFuTW", Bytes("Man"), "six characters: only the first four count"},
      {"TWE=", Bytes("Ma"), "one fill character: two bytes"},
      {"TQ==", Bytes("M"), "two fill characters: one byte"},
      {"TQ=", {}, "three characters: nothing"},
      {"=", {}, "a lone fill character: nothing"},
      {"TW\r\nFu", TIdBytes{0x4d, 0x6f, 0xff}, "a line break is not skipped: garbage bytes"},
      {"!!!!", TIdBytes{0xff, 0xff, 0xff}, "outside the alphabet counts as 255"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", TIdBytes{0xff, 0xff, 0xff}, "non-ASCII counts as 255"},
  };
  for (const auto& c : cases) EXPECT_EQ(TIdDecoderMIME::DecodeBytes(c.coded), c.expected) << c.why;
  EXPECT_NE(TIdDecoderMIME::DecodeBytes("TW\r\nFu"), TIdDecoderMIME::DecodeBytes("TWFu"));
}

TEST(CoderMIME, FrontEnds) {
  // Encoder into a list and a stream; from a stream with a byte count.
  TStringList lines;
  lines.Add("old");
  TIdEncoderMIME::EncodeString("Man", lines);
  // A count of 1 shows that the list's old content is replaced, not added to.
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines[0], "TWFu");

  TBytesStream out;
  TIdEncoderMIME::EncodeBytes(Bytes("foob"), out);
  EXPECT_EQ(out.Bytes(), Bytes("Zm9vYg=="));

  TBytesStream src(Bytes("xxfoobar"));
  src.SetPosition(2);
  // Encoding starts at the current position and leaves the stream after the bytes it took, so the
  // next call continues with "bar".
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(&src, 3), "Zm9v");
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(&src), "YmFy");
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(nullptr), "");
  EXPECT_EQ(TIdEncoderMIME::EncodeBytes(TIdBytes{}), "");

  // Decoder with and without a destination.
  TBytesStream dest;
  TIdDecoderMIME::DecodeStream("Zm9vYmFy", dest);
  EXPECT_EQ(dest.Bytes(), Bytes("foobar"));
  TIdDecoderMIME* d = new TIdDecoderMIME();
  EXPECT_NO_THROW(d->Decode(String("Zm9v")));  // no stream set: the bytes are dropped
  EXPECT_EQ(d->Version(), "1.0.0.0");
  d->Free();
  EXPECT_TRUE(TIdDecoderMIME::DecodeBytes("").empty());
}
