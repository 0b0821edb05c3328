#include "toolkit/nyxIdCoder3to4.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "HashTestSupport.h"
#include "toolkit/nyxIdCoderMIME.h"

using namespace nyx;
using namespace nyx::test;

namespace {
TIdBytes Pattern(size_t n) {
  TIdBytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t((i * 31 + 7) & 255);
  return d;
}

// The URL-safe alphabet of RFC 4648 section 5, as a coder that derives from
// the table coders would set it up.
class TUrlEncoder : public TIdEncoder3to4 {
 public:
  TUrlEncoder() {
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::copy(a, a + 64, FCodingTable.begin());
  }
};
class TUrlDecoder : public TIdDecoder4to3 {
 public:
  TUrlDecoder() { FDecodeTable = MakeDecodeTable("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"); }
};
}  // namespace

// Python's base64 is the peer; the lengths cross the coders' internal chunk
// sizes (3072 bytes in, 4096 characters out).
TEST(Coder3to4, MatchesPythonAcrossChunkEdges) {
  const size_t lengths[] = {0, 1, 2, 3, 4, 3071, 3072, 3073, 3074, 6144, 10000};
  String script = "/usr/bin/python3 -c \"import base64\nfor n in (";
  for (size_t n : lengths) script += std::to_string(n) + ",";
  script += "): print(base64.b64encode(bytes((i*31+7)&255 for i in range(n))).decode())\"";
  FILE* p = popen(script.c_str(), "r");
  ASSERT_NE(p, nullptr);
  String out;
  char buf[8192];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  ASSERT_EQ(pclose(p), 0);
  size_t pos = 0;
  for (size_t n : lengths) {
    size_t eol = out.find('\n', pos);
    ASSERT_NE(eol, String::npos);
    String expected = out.substr(pos, eol - pos);
    pos = eol + 1;
    EXPECT_EQ(TIdEncoderMIME::EncodeBytes(Pattern(n)), expected) << n;
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes(expected), Pattern(n)) << n;
  }
}

// Streams that hand out a few bytes per read give the same result.
TEST(Coder3to4, ShortReads) {
  TIdBytes data = Pattern(5000);
  String coded = TIdEncoderMIME::EncodeBytes(data);
  for (int64_t step : {1, 2, 5, 4095}) {
    TTrickleStream src(data, step);
    EXPECT_EQ(TIdEncoderMIME::EncodeStream(&src), coded) << step;
    TTrickleStream codedSrc(Bytes(coded), step);
    TBytesStream dest;
    TIdDecoderMIME* d = new TIdDecoderMIME();
    d->DecodeBegin(&dest);
    d->Decode(codedSrc);
    d->DecodeEnd();
    d->Free();
    EXPECT_EQ(dest.Bytes(), data) << step;
  }
}

// The fill rule applies to the input's last group only, wherever the
// decoder's reads happen to end.
TEST(Coder3to4, FillRuleAtReadBoundaries) {
  for (size_t n : {3071u, 3070u, 6142u, 6143u}) {  // coded lengths 4096 and 8192, ending in fills
    TIdBytes data = Pattern(n);
    String coded = TIdEncoderMIME::EncodeBytes(data);
    ASSERT_EQ(coded.back(), '=');
    // A stream that claims more than it holds ends the read at the boundary.
    class TLongStream : public TBytesStream {
     public:
      using TBytesStream::TBytesStream;
      int64_t Size() override { return TBytesStream::Size() + 100; }
    } src(Bytes(coded));
    TBytesStream dest;
    TIdDecoderMIME* d = new TIdDecoderMIME();
    d->DecodeBegin(&dest);
    d->Decode(src);
    d->Free();
    EXPECT_EQ(dest.Bytes(), data) << n;
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes(coded), data) << n;
  }
}

// A count limits what is read; the rest of the stream stays.
TEST(Coder3to4, ByteCountLimitsTheRead) {
  TBytesStream coded(Bytes("Zm9vYmFyZm9v"));
  TBytesStream dest;
  TIdDecoderMIME* d = new TIdDecoderMIME();
  d->DecodeBegin(&dest);
  d->Decode(coded, 6);  // six characters: the first four count
  EXPECT_EQ(dest.Bytes(), Bytes("foo"));
  EXPECT_EQ(coded.Position(), 6);
  d->DecodeEnd();
  d->Free();
}

TEST(Coder3to4, OtherAlphabet) {
  TIdBytes data{0xfb, 0xff, 0xbf};
  TUrlEncoder* e = new TUrlEncoder();
  EXPECT_EQ(e->EncodeSpan(data), "-_-_");
  e->Free();
  TBytesStream dest;
  TUrlDecoder* d = new TUrlDecoder();
  d->DecodeBegin(&dest);
  d->Decode(String("-_-_"));
  d->Free();
  EXPECT_EQ(dest.Bytes(), data);
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes("-_-_"), (TIdBytes{0xff, 0xff, 0xff}));
}
