/*
 * Tests how the stream helper copies between a stream and a byte array: clamped counts, array
 * offsets, growth and rejected arguments.
 */
#include <gtest/gtest.h>

#include "framework/nyxIdStreamVCL.h"

using namespace nyx;

namespace {
TIdBytes B(std::string_view s) { return TIdBytes(s.begin(), s.end()); }
}  // namespace

TEST(StreamHelper, ReadBytesGrowsButNeverShrinks) {
  TBytesStream stream(B("abcdef"));
  stream.SetPosition(2);
  TIdBytes bytes = B("XY");
  // From position 2 four bytes remain; placed at offset 1 they need 1 + 4 = 5 bytes, so the
  // two-byte array grows and keeps its X.
  EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(&stream, bytes, -1, 1), 4);  // the rest, at offset 1
  EXPECT_EQ(bytes, B("Xcdef"));
  stream.SetPosition(0);
  TIdBytes big = B("0123456789");
  EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(&stream, big, 2, 3), 2);
  EXPECT_EQ(big, B("012ab56789"));
  EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(&stream, big, 0, 0), 0);
  stream.SetPosition(6);
  EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(&stream, big), 0);  // at the end
  EXPECT_THROW(TIdStreamHelperVCL::ReadBytes(nullptr, big), EAssertionFailed);
  EXPECT_THROW(TIdStreamHelperVCL::ReadBytes(&stream, big, 1, -1), EAssertionFailed);
}

TEST(StreamHelper, WriteClampsToTheArray) {
  TBytesStream stream;
  TIdBytes bytes = B("hello");
  EXPECT_EQ(TIdStreamHelperVCL::Write(&stream, bytes, 3, 1), 3);
  // Offset 4 of 5 leaves one byte, whatever the count; offset 5 leaves none. The stream thus holds
  // "ell" plus "o".
  EXPECT_EQ(TIdStreamHelperVCL::Write(&stream, bytes, 10, 4), 1);
  EXPECT_EQ(TIdStreamHelperVCL::Write(&stream, bytes, -1, 5), 0);
  EXPECT_EQ(stream.Bytes(), B("ello"));
  EXPECT_EQ(TIdStreamHelperVCL::Seek(&stream, 1, soBeginning), 1);
  EXPECT_THROW(TIdStreamHelperVCL::Write(nullptr, bytes), EAssertionFailed);
}
