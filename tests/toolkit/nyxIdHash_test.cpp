#include "toolkit/nyxIdHash.h"

#include <gtest/gtest.h>

#include "support/CryptoHooksGuard.h"

#include "HashTestSupport.h"

using namespace nyx;
using namespace nyx::test;

class HashFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gUpdateCalls = 0;
    gUpdateSizes.clear();
  }
  nyx::test::TCryptoHooksGuard FHooks;
  TIdBytes Ten() { return TIdBytes{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}; }
};

TEST_F(HashFrontEndTest, StreamRangeForms) {
  TIdHashMessageDigest5 md5;
  TBytesStream s(Ten());
  // Start 3, size 2: bytes 3 and 4 only.
  EXPECT_EQ(md5.HashStream(s, 3, 2), md5.HashBytes(TIdBytes{13, 14}));
  EXPECT_EQ(s.Position(), 5);
  // From the current position to the end.
  s.SetPosition(6);
  EXPECT_EQ(md5.HashStream(s), md5.HashBytes(TIdBytes{16, 17, 18, 19}));
  // A negative start keeps the position; a size beyond the rest is cut.
  s.SetPosition(8);
  EXPECT_EQ(md5.HashStream(s, -1, 100), md5.HashBytes(TIdBytes{18, 19}));
  EXPECT_EQ(md5.HashStream(s, 0, 0), md5.HashBytes(TIdBytes{}));
  EXPECT_EQ(md5.HashStreamAsHex(s, 0, -1), md5.HashBytesAsHex(Ten()));
}

TEST_F(HashFrontEndTest, HexIsUpperCaseInDigestOrder) {
  String hex = TIdHashSHA1().HashBytesAsHex(Bytes("abc"));
  EXPECT_EQ(hex, "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(TIdHashMessageDigest5().DigestToHexText(TIdBytes{0x00, 0xAB, 0x7F}), "00AB7F");
}

TEST_F(HashFrontEndTest, HashStringEncodesFirst) {
  TIdHashMessageDigest5 md5;
  // No encoding means ASCII: the e-acute becomes "?".
  EXPECT_EQ(md5.HashString("\xC3\xA9"), md5.HashBytes(Bytes("?")));
  EXPECT_EQ(md5.HashString("\xC3\xA9", GetEncodingUTF8()), md5.HashBytes(TIdBytes{0xC3, 0xA9}));
  EXPECT_EQ(md5.HashStringAsHex("abc", GetEncoding8Bit()), "900150983CD24FB0D6963F7D28E17F72");
}

// The provider is fed chunks of 2048 bytes; a shorter one is the last.
TEST_F(HashFrontEndTest, HookPathReadsIn2048ByteChunks) {
  InstallNativeHashHooks();
  TIdBytes data(5000, 'x');
  EXPECT_EQ(TIdHashSHA1().HashBytes(data), NativeSHA1(data));
  EXPECT_EQ(gUpdateSizes, (std::vector<size_t>{2048, 2048, 904}));

  gUpdateSizes.clear();
  EXPECT_EQ(TIdHashSHA1().HashBytes(TIdBytes{}), NativeSHA1(TIdBytes{}));
  EXPECT_TRUE(gUpdateSizes.empty());
}

namespace {
int gFinishCalls = 0;
}

TEST_F(HashFrontEndTest, HookContextIsFinishedWhenUpdateRaises) {
  InstallNativeHashHooks();
  gFinishCalls = 0;
  UpdateHashContextHook.Set([](TIdHashIntCtx, std::span<const uint8_t>) { throw EIdException("provider failed"); });
  FinishHashContextHook.Set([](TIdHashIntCtx& ctx) {
    ++gFinishCalls;
    delete static_cast<TNativeHashCtx*>(ctx);
    ctx = nullptr;
    return TIdBytes{};
  });
  EXPECT_THROW(TIdHashSHA1().HashBytes(Bytes("abc")), EIdException);
  EXPECT_EQ(gFinishCalls, 1);
}

// A provider that names SHA-1 but hands back no context leaves the native
// digest in charge instead of an empty result.
TEST_F(HashFrontEndTest, NativeDigestWhenTheProviderGivesNoContext) {
  HashingAvailableHook.Set([] { return true; });
  HashAlgorithmAvailableHook[haSHA1].Set([] { return true; });
  EXPECT_EQ(TIdHashSHA1().HashBytes(Bytes("abc")), NativeSHA1(Bytes("abc")));
}
