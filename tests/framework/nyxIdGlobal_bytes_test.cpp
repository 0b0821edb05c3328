/*
 * Pins down the byte array routines and the raising of framework exceptions. Ranges share one
 * convention: a length of -1 means up to the end, a length that is too large is cut, and a
 * negative index raises. Packing, copying and filling are strict instead: a range that does not
 * fit raises before anything is written.
 */
#include <gtest/gtest.h>

#include "framework/nyxIdExceptionCore.h"
#include "framework/nyxIdGlobal.h"

using namespace nyx;

namespace {
TIdBytes Ten() { return TIdBytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }
}  // namespace

TEST(ByteRoutines, ClampedBytesLength) {
  // With ten bytes and index 4, six remain, so -1 and 8 both give 6 while 3 stays 3. An index at
  // or past the end leaves 0.
  struct Case { int32_t length, index, expected; } cases[] = {
      {-1, 4, 6}, {8, 4, 6}, {3, 4, 3}, {-1, 12, 0}, {0, 0, 0}, {-5, 10, 0}, {100, 0, 10},
  };
  for (auto c : cases)
    EXPECT_EQ(ClampedBytesLength(Ten(), c.length, c.index), c.expected) << c.length << "@" << c.index;
  EXPECT_THROW(ClampedBytesLength(Ten(), 1, -1), EAssertionFailed);
}

TEST(ByteRoutines, RemoveBytesAt) {
  // The count is cut to what follows the index: 5 at index 8 removes two bytes, and 5 at index 10
  // removes none.
  struct Case { int32_t count, index; TIdBytes expected; } cases[] = {
      {5, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {2, 0, {2, 3, 4, 5, 6, 7, 8, 9}},
      {3, 4, {0, 1, 2, 3, 7, 8, 9}},
  };
  for (auto& c : cases) {
    TIdBytes b = Ten();
    RemoveBytesAt(b, c.count, c.index);
    EXPECT_EQ(b, c.expected) << c.count << "@" << c.index;
  }
  TIdBytes b = Ten();
  EXPECT_THROW(RemoveBytesAt(b, 1, -1), EAssertionFailed);
  EXPECT_EQ(b, Ten());
}

TEST(ByteRoutines, AppendAndRange) {
  TIdBytes dest{0xAA};
  // The arguments here are index, then length: from 7 to the end gives 7, 8, 9. BytesRangeToBytes
  // below takes the length first, so 3, 8 asks for three bytes at index 8 and gets two.
  AppendBytesRange(dest, Ten(), 7, -1);
  EXPECT_EQ(dest, (TIdBytes{0xAA, 7, 8, 9}));
  AppendBytesRange(dest, TIdBytes{}, 0, -1);
  EXPECT_EQ(dest, (TIdBytes{0xAA, 7, 8, 9}));
  // Source and destination are the same array, so growing the destination may move the bytes still
  // to be read. The result must be the old elements 1 and 2, which are 7 and 8.
  AppendBytesRange(dest, dest, 1, 2);  // appending from itself
  EXPECT_EQ(dest, (TIdBytes{0xAA, 7, 8, 9, 7, 8}));
  EXPECT_EQ(BytesRangeToBytes(Ten(), 3, 8), (TIdBytes{8, 9}));
  EXPECT_TRUE(BytesRangeToBytes(Ten(), -1, 10).empty());
  EXPECT_TRUE(RawMemoryToBytes("x", 0).empty());
}

TEST(ByteRoutines, PackingIsLittleEndianAndBoundsChecked) {
  EXPECT_EQ(Int32ToBytes(0x01020304), (TIdBytes{4, 3, 2, 1}));
  EXPECT_EQ(UInt16ToBytes(0xBEEF), (TIdBytes{0xEF, 0xBE}));
  EXPECT_EQ(Int64ToBytes(-2), (TIdBytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  TIdBytes b(6, 0);
  // Four bytes at offset 2 end exactly at the array's size of 6. Offset 3 would need a seventh
  // byte and has to raise.
  StoreInt32InBytes(-1, b, 2);
  EXPECT_EQ(b, (TIdBytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(BytesToInt32(b, 2), -1);
  EXPECT_EQ(BytesToUInt16(b, 0), 0);
  EXPECT_EQ(BytesToInt64(Int64ToBytes(0x123456789ABCDEF0)), 0x123456789ABCDEF0);
  // A write or read past the end raises and leaves the array alone.
  EXPECT_THROW(StoreInt32InBytes(7, b, 3), EAssertionFailed);
  EXPECT_EQ(b, (TIdBytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_THROW(BytesToInt64(b, 0), EAssertionFailed);
  EXPECT_THROW(BytesToUInt16(b, 5), EAssertionFailed);
  EXPECT_THROW(BytesToIPv4Text(b, 3), EAssertionFailed);
  EXPECT_EQ(BytesToIPv4Text(TIdBytes{192, 168, 0, 1}), "192.168.0.1");
  TIdBytes dst(3, 0);
  // The first call overruns the destination (1 + 3 > 3), the second the source (8 + 3 > 10). Both
  // ends are checked, and neither copy is shortened to fit.
  EXPECT_THROW(CopyBytesRange(Ten(), 0, dst, 1, 3), EAssertionFailed);
  EXPECT_THROW(CopyBytesRange(Ten(), 8, dst, 0, 3), EAssertionFailed);
  CopyBytesRange(Ten(), 8, dst, 1, 2);
  EXPECT_EQ(dst, (TIdBytes{0, 8, 9}));
  TIdBytes addr(20, 0);
  TIdIPv6Address a{1, 2, 3, 4, 5, 6, 7, 0xFFFF};
  // An IPv6 address takes 16 bytes, so offset 4 is the last one that fits in 20.
  StoreIPv6InBytes(a, addr, 4);
  EXPECT_EQ(BytesToIPv6Address(addr, 4), a);
  EXPECT_THROW(StoreIPv6InBytes(a, addr, 5), EAssertionFailed);
}

TEST(ByteRoutines, SearchAndHex) {
  EXPECT_EQ(IndexOfByte(5, Ten(), 0), 5);
  EXPECT_EQ(IndexOfByte(5, Ten(), 6), -1);
  EXPECT_EQ(IndexOfByte(5, Ten(), 10), -1);
  EXPECT_TRUE(ByteAtIsInSet(Ten(), 3, TIdBytes{9, 3}));
  EXPECT_FALSE(ByteAtIsInSet(Ten(), 10, TIdBytes{9, 3}));
  // Caught by hand rather than with EXPECT_THROW because the message is checked too. FAIL ends the
  // test if nothing is raised.
  try {
    ByteAtIsInSet(Ten(), -1, TIdBytes{1});
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "Invalid AIndex");
  }
  EXPECT_EQ(BytesToHexText(TIdBytes{0x00, 0xAB, 0x7F}), "00AB7F");
  EXPECT_EQ(BytesToHexText(TIdBytes{0x00, 0xAB, 0x7F}, 1, 1), "AB");
  EXPECT_EQ(BytesToHexText(TIdBytes{0x00}, -1, 1), "");
  EXPECT_EQ(ByteToHexText(0x0F), "0F");
  const int16_t arr[] = {4, -3, 9, -3};
  // The first of the two -3 entries is reported. The 9 sits at index 2, which a limit of 1 does
  // not reach.
  EXPECT_EQ(IndexOfInt16InArray(-3, arr, 3), 1);
  EXPECT_EQ(IndexOfInt16InArray(9, arr, 1), -1);
  EXPECT_EQ(IndexOfInt16InArray(7, arr, 10), -1);
  TIdBytes f(4, 1);
  FillBytesValue(f, 2, 0xCC);
  EXPECT_EQ(f, (TIdBytes{0xCC, 0xCC, 1, 1}));
  EXPECT_THROW(FillBytesValue(f, 5, 0), EAssertionFailed);
}

TEST(FrameworkExceptions, TossRaisesTheNamedClassAndParentsCatchIt) {
  // Catching the parent by reference keeps the object's real class, so ClassName still names the
  // one that was tossed.
  try {
    EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
    FAIL();
  } catch (const EIdSilentException& e) {
    EXPECT_EQ(e.ClassName(), "EIdConnClosedGracefully");
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
  // Raised through a class reference held elsewhere.
  TExceptionClass cls = ExceptionClassOf<EIdReadTimeout>();
  EXPECT_STREQ(cls.Name, "EIdReadTimeout");
  // The reference is an ordinary value that carries the class name and the means to raise it, so
  // code can choose the class at run time and still throw that exact type.
  EXPECT_THROW(cls.Toss(RSReadTimeout), EIdReadTimeout);
  EXPECT_THROW(EIdSocksAuthError::Toss("x"), EIdSocksError);
  EXPECT_THROW(EIdNoDataToRead::Toss("x"), EIdTCPConnectionError);
  EXPECT_THROW(EIdSchedulerMaxThreadsExceeded::Toss("x"), EIdException);
  EXPECT_EQ(EIdConnClosedGracefully().Message(), "Connection Closed Gracefully.");
}
