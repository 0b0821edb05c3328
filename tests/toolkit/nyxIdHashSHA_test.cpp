/*
 * Checks the SHA family at two levels: the free native functions against published examples and
 * Python's hashlib, and the classes for the route they take. SHA-1 has a built-in digest and works
 * without hooks, while the SHA-2 classes report themselves unavailable until digest hooks are
 * installed. The native functions then serve as the expected values for the classes, so a failure
 * in the published examples should be looked at first.
 */
#include "toolkit/nyxIdHashSHA.h"

#include <gtest/gtest.h>

#include "support/CryptoHooksGuard.h"

#include <cstdio>
#include <sstream>

#include "HashTestSupport.h"

using namespace nyx;
using namespace nyx::test;

namespace {
// At 56 bytes this is the shortest length whose padding no longer fits in the same 64-byte block:
// the marker byte and 8 length bytes need 9 more.
const char* k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The matching case for 128-byte blocks: 112 bytes plus a marker byte and 16 length bytes come to
// 129.
const char* k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";
}  // namespace

class SHATest : public ::testing::Test {
 protected:
  nyx::test::TCryptoHooksGuard FHooks;
};

// FIPS 180-4 examples (NIST CSRC "Examples with intermediate values").
TEST_F(SHATest, PublishedExamples) {
  // The rows call free functions through a pointer, so one loop covers them all. A million bytes
  // is exactly 15625 blocks of 64, which leaves the padding a block of its own. SHA-512/256 has
  // its own starting values, so its "abc" digest is not the front half of the SHA-512 one.
  struct Case {
    TIdBytes (*fn)(std::span<const uint8_t>);
    TIdBytes input;
    const char* digest;
  } cases[] = {
      {NativeSHA1, Bytes(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {NativeSHA1, Bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {NativeSHA1, Bytes(k448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {NativeSHA1, TIdBytes(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {NativeSHA224, Bytes("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {NativeSHA256, Bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {NativeSHA256, Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {NativeSHA256, Bytes(k448), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {NativeSHA256, TIdBytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {NativeSHA384, Bytes("abc"),
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {NativeSHA384, Bytes(k896),
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {NativeSHA512, Bytes("abc"),
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {NativeSHA512, Bytes(k896),
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
      {NativeSHA512_256, Bytes("abc"), "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
      {NativeSHA512_256, Bytes(k896), "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"},
  };
  // The expected digest labels a failure, because printing a million-byte input would bury the
  // message.
  for (const auto& c : cases) EXPECT_EQ(BytesToHexText(c.fn(c.input)), Upper(c.digest)) << c.digest;
}

TEST_F(SHATest, SHA1ClassIsNativeAndUpperCase) {
  EXPECT_TRUE(TIdHashSHA1::IsAvailable());
  // This asks only about the provider, so it is false although the class itself is usable.
  EXPECT_FALSE(TIdHashSHA1::IsIntfAvailable());
  EXPECT_EQ(TIdHashSHA1().HashBytesAsHex(Bytes("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // 61 does not divide 64, so most reads end inside a block and the digest has to carry bytes
  // over.
  TTrickleStream s(TIdBytes(1000, 'a'), 61);
  EXPECT_EQ(TIdHashSHA1().HashStream(s), NativeSHA1(TIdBytes(1000, 'a')));
}

TEST_F(SHATest, SHA2ClassesNeedTheProvider) {
  EXPECT_FALSE(TIdHashSHA256::IsAvailable());
  EXPECT_FALSE(TIdHashSHA384::IsAvailable());
  EXPECT_FALSE(TIdHashSHA512::IsAvailable());
  EXPECT_TRUE(TIdHashSHA256().HashBytes(Bytes("abc")).empty());  // the inert hooks give nothing

  // Availability turns true within the same test, so it must be asked anew on each call and not
  // remembered from the first.
  InstallNativeHashHooks();
  EXPECT_TRUE(TIdHashSHA256::IsAvailable());
  EXPECT_EQ(TIdHashSHA256().HashBytes(Bytes("abc")), NativeSHA256(Bytes("abc")));
  EXPECT_EQ(TIdHashSHA384().HashBytes(Bytes("abc")), NativeSHA384(Bytes("abc")));
  EXPECT_EQ(TIdHashSHA512().HashBytes(Bytes("abc")), NativeSHA512(Bytes("abc")));
}

// Every length from 0 to 300 bytes crosses the padding edges of both block
// sizes (55/56/64 and 111/112/128); Python's hashlib is the independent peer.
TEST_F(SHATest, MatchesPythonHashlibAcrossPaddingEdges) {
  // The byte formula and the order of the algorithm names have to match the loop below, which
  // rebuilds the same inputs and joins its digests in that order.
  FILE* p = popen(
      "/usr/bin/python3 -c \"import hashlib\n"
      "for n in range(301):\n"
      "  d=bytes((i*7+3)&255 for i in range(n))\n"
      "  print(' '.join(hashlib.new(a,d).hexdigest() for a in ('md5','sha1','sha224','sha256','sha384','sha512','sha512_256')))\"",
      "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The child's exit status is checked before any comparison, so a missing interpreter or an
  // unknown hash name stops the test here instead of leaving a short list.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream lines(out);
  std::string line;
  int len = 0;
  for (; std::getline(lines, line); ++len) {
    TIdBytes d(static_cast<size_t>(len));
    // The mask wraps the values: index 36 gives 255 and index 37 gives 262, which becomes 6.
    for (int i = 0; i < len; ++i) d[size_t(i)] = uint8_t((i * 7 + 3) & 255);
    // Blanks and order must reproduce the Python line exactly, since the line is compared as one
    // string.
    std::string mine = LowerCase(TIdHashMessageDigest5().HashBytesAsHex(d) + " " + BytesToHexText(NativeSHA1(d)) +
                                 " " + BytesToHexText(NativeSHA224(d)) + " " + BytesToHexText(NativeSHA256(d)) +
                                 " " + BytesToHexText(NativeSHA384(d)) + " " + BytesToHexText(NativeSHA512(d)) + " " +
                                 BytesToHexText(NativeSHA512_256(d)));
    // Stops at the first mismatch, so the reported length is the shortest one that fails.
    ASSERT_EQ(mine, line) << "length " << len;
  }
  // Without this count, empty output would skip the loop and pass with nothing compared.
  EXPECT_EQ(len, 301);
}
