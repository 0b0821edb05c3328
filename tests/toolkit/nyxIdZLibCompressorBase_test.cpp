/*
 * Packs known texts at run time, unpacks them again and compares, so no packed bytes are stored
 * here. Pack makes the input, and its window bits choose the framing; Inflate sends it through the
 * gzip or the deflate entry point and returns what came out. Other tests cut, damage or re-head
 * the packed bytes to reach the error paths, and the last one runs the base class alone.
 */
#include "toolkit/nyxIdZLibCompressorBase.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "framework/nyxIdException.h"
#include "toolkit/nyxIdCompressorZLib.h"

using namespace nyx;

namespace {

// The window bits follow zlib: 15 gives a zlib header and Adler-32 trailer, 15 + 16 = 31 gives
// gzip, and -15 gives bare deflate data with neither.
std::string Pack(const std::string& aPlain, int aWindowBits) {
  TIdCompressorZLib zlib;
  TStringStream in(aPlain), out;
  zlib.CompressStream(&in, &out, 6, aWindowBits, 8, Z_DEFAULT_STRATEGY);
  return out.DataString();
}

// gzip with FNAME, FCOMMENT, FEXTRA and FHCRC set, as python's gzip or a
// careful server might write it.
std::string GZipWithFields(const std::string& aPlain) {
  std::string member = Pack(aPlain, 15 + 16);
  std::string head = member.substr(0, 10);
  head[3] = char(0x02 | 0x04 | 0x08 | 0x10);
  // The extra field opens with its length, low byte first: 03 00 for the three bytes xyz. The
  // explicit 5 keeps the zero byte, at which a plain literal would end.
  head += std::string("\x03\x00xyz", 5) + "file.txt" + '\0' + "note" + '\0';
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), uInt(head.size()));
  head += char(crc & 0xFF);
  head += char((crc >> 8) & 0xFF);
  return head + member.substr(10);
}

std::string Inflate(TIdZLibCompressorBase& aZ, const std::string& aPacked, bool aGZip) {
  TStringStream in(aPacked), out;
  if (aGZip)
    aZ.DecompressGZipStream(&in, &out);
  else
    aZ.DecompressDeflateStream(&in, &out);
  return out.DataString();
}

}  // namespace

TEST(ZLibCompressor, InflatesEveryFramingAServerMaySend) {
  const std::string plain = "The quick brown fox. " + std::string(3000, 'x');
  struct Case {
    const char* name;
    std::string packed;
    bool gzip;
  };
  const Case cases[] = {
      {"deflate as zlib", Pack(plain, 15), false},
      {"deflate as raw deflate", Pack(plain, -15), false},
      {"gzip under deflate", Pack(plain, 31), false},
      {"gzip", Pack(plain, 31), true},
      {"gzip with header fields", GZipWithFields(plain), true},
      {"two gzip members", Pack(plain.substr(0, 100), 31) + Pack(plain.substr(100), 31), true},
  };
  TIdCompressorZLib zlib;
  for (const Case& c : cases) EXPECT_EQ(Inflate(zlib, c.packed, c.gzip), plain) << c.name;
}

TEST(ZLibCompressor, DamagedInputIsAnError) {
  const std::string gz = Pack("some text to pack", 31);
  std::string badCrc = gz;
  // A gzip member ends with eight bytes, CRC-32 then length, so size - 6 is the third CRC byte:
  // the data still inflates and only the check fails.
  badCrc[badCrc.size() - 6] ^= 1;
  const std::string cases[] = {gz.substr(0, 6), gz.substr(0, gz.size() - 10), badCrc, "not compressed at all"};
  TIdCompressorZLib zlib;
  for (const std::string& packed : cases)
    EXPECT_THROW(Inflate(zlib, packed, true), EIdCompressionError) << packed.size();
}

TEST(ZLibCompressor, InflateAcceptsAMissingAdlerTrailerButChecksAPresentOne) {
  const std::string z = Pack("abcabcabc", 15);
  TIdCompressorZLib zlib;
  TStringStream cut(z.substr(0, z.size() - 4)), out;
  zlib.InflateStream(&cut, &out);
  EXPECT_EQ(out.DataString(), "abcabcabc");
  std::string bad = z;
  bad.back() ^= 1;
  TStringStream damaged(bad), out2;
  EXPECT_THROW(zlib.InflateStream(&damaged, &out2), EIdCompressionError);
}

TEST(ZLibCompressor, OutputIsBounded) {
  TIdCompressorZLib zlib;
  zlib.MaxOutputSize = 1000;
  EXPECT_EQ(Inflate(zlib, Pack(std::string(1000, 'a'), 31), true).size(), 1000u);
  EXPECT_THROW(Inflate(zlib, Pack(std::string(1001, 'a'), 31), true), EIdDecompressionLimit);
}

TEST(ZLibCompressor, HTTPDeflateChecksTheZLibHeader) {
  TIdCompressorZLib zlib;
  std::string z = Pack("payload", 15);
  // The two header bytes read as one number must divide by 31: 0x7801 is 30721 = 31 * 991, while
  // 0x7800 below leaves 30. The Adler-32 covers the plain text alone, so it still matches.
  z[1] = 0x01;  // 78 01: a valid header (fastest level)
  TStringStream good(z), out;
  zlib.DecompressHTTPDeflate(&good, &out);
  EXPECT_EQ(out.DataString(), "payload");
  EXPECT_EQ(good.Position(), 0);
  TStringStream bad(std::string("\x78\x00", 2) + z.substr(2)), out2;
  try {
    zlib.DecompressHTTPDeflate(&bad, &out2);
    ADD_FAILURE();
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "Error - invalid header");
  }
}

TEST(ZLibCompressor, TheBaseHasNoPrimitives) {
  TIdZLibCompressorBase base;
  EXPECT_TRUE(base.IsReady());
  TStringStream in("x"), out;
  try {
    base.InflateStream(&in, &out);
    ADD_FAILURE();
  } catch (const EAbstractError& e) {
    EXPECT_STREQ(e.what(), "Abstract Error");
  }
  EXPECT_THROW(base.DecompressGZipStream(nullptr, &out), EAssertionFailed);
}
