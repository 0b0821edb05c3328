/*
 * Checks the MD4 and MD5 classes against published digests, from whole buffers and from streams
 * read in small steps, and checks which engine each class picks. With hooks that offer both, MD5
 * goes to the provider while MD4 keeps its own code. The tests share one vector table and pick
 * some rows by index, so its order matters.
 */
#include "toolkit/nyxIdHashMessageDigest.h"

#include <gtest/gtest.h>

#include "support/CryptoHooksGuard.h"

#include "HashTestSupport.h"

using namespace nyx;
using namespace nyx::test;

namespace {
struct Vector {
  const char* input;
  const char* md4;  // RFC 1320 appendix A.5
  const char* md5;  // RFC 1321 appendix A.5
};
// Index 2 ("abc") and index 6 (the 80-byte input) are used by number below, so new rows belong at
// the end.
const Vector kVectors[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};
}  // namespace

class MessageDigestTest : public ::testing::Test {
 protected:
  nyx::test::TCryptoHooksGuard FHooks;
};

TEST_F(MessageDigestTest, RFCVectors) {
  // One object of each kind serves the whole table, so a digest that kept state from the previous
  // row would fail.
  TIdHashMessageDigest4 md4;
  TIdHashMessageDigest5 md5;
  for (const auto& v : kVectors) {
    EXPECT_EQ(md4.HashBytesAsHex(Bytes(v.input)), Upper(v.md4)) << v.input;
    EXPECT_EQ(md5.HashBytesAsHex(Bytes(v.input)), Upper(v.md5)) << v.input;
  }
}

TEST_F(MessageDigestTest, ReadsInSmallStepsGiveTheSameDigest) {
  const Vector& v = kVectors[6];
  // The steps lie on both sides of the 64-byte block. At 63 the 80 bytes come as 63 and 17, so a
  // reader that took a short read for the end would lose the rest.
  for (int64_t step : {1, 7, 63, 64, 65}) {
    // Each digest gets its own stream because hashing moves the position to the end.
    TTrickleStream s4(Bytes(v.input), step), s5(Bytes(v.input), step);
    EXPECT_EQ(TIdHashMessageDigest4().HashStreamAsHex(s4), Upper(v.md4)) << step;
    EXPECT_EQ(TIdHashMessageDigest5().HashStreamAsHex(s5), Upper(v.md5)) << step;
  }
}

// OpenSSL 3 names MD4 but refuses to start it: MD4 never takes the hook path,
// even when a provider claims it.
TEST_F(MessageDigestTest, MD4StaysNativeWhenTheProviderClaimsIt) {
  HashingAvailableHook.Set([] { return true; });
  HashAlgorithmAvailableHook[haMD4].Set([] { return true; });
  // Throwing makes any attempt by MD4 to obtain a provider context fail the test.
  NewHashContextHook[haMD4].Set([]() -> TIdHashIntCtx { throw EIdException("EVP_DigestInit_ex error"); });
  EXPECT_FALSE(TIdHashMessageDigest4::IsIntfAvailable());
  EXPECT_EQ(TIdHashMessageDigest4().HashBytesAsHex(Bytes("abc")), Upper(kVectors[2].md4));
}

TEST_F(MessageDigestTest, MD5UsesTheProviderWhenOffered) {
  InstallNativeHashHooks();
  gUpdateCalls = 0;
  EXPECT_TRUE(TIdHashMessageDigest5::IsIntfAvailable());
  EXPECT_EQ(TIdHashMessageDigest5().HashBytesAsHex(Bytes("abc")), Upper(kVectors[2].md5));
  // The digest is the same on either route, so the single update for three bytes is the proof that
  // the provider did the work.
  EXPECT_EQ(gUpdateCalls, 1);
}
