/*
 * Checks the HMAC classes against published vectors along three routes: native HMAC over built-in
 * digests, native HMAC over digests reached through hooks, and HMAC done wholly by a provider.
 * Global hooks choose the route, so a test installs them before it constructs an HMAC object. Mac
 * then sets the key, hashes and returns lower-case hex to compare with the tables. Other tests
 * cover a missing digest, an unset key and the output lengths.
 */
#include "toolkit/nyxIdHMAC.h"

#include <gtest/gtest.h>

#include "support/CryptoHooksGuard.h"

#include "HashTestSupport.h"

using namespace nyx;
using namespace nyx::test;

namespace {
TIdBytes Repeat(uint8_t b, size_t n) { return TIdBytes(n, b); }
// Both ends are included, so Count(1, 25) gives 25 bytes. The counter is an int because a uint8_t
// would wrap from 255 to 0 and never pass a limit of 255.
TIdBytes Count(uint8_t from, uint8_t to) {
  TIdBytes out;
  for (int b = from; b <= to; ++b) out.push_back(uint8_t(b));
  return out;
}

// Builds a new object for each MAC, so no key or state carries over between rows. The key has to
// be set before HashValue, which would otherwise make up a random one. Truncate counts bytes, and
// -1 keeps the full length; the hex comes out in upper case and is lowered to match the tables.
template <class H>
String Mac(const TIdBytes& key, const TIdBytes& data, int32_t truncate = -1) {
  H h;
  h.SetKey(key);
  return LowerCase(BytesToHexText(h.HashValue(data, truncate)));
}

const char* kLargeKeyFirst = "Test Using Larger Than Block-Size Key - Hash Key First";
}  // namespace

class HMACTest : public ::testing::Test {
 protected:
  nyx::test::TCryptoHooksGuard FHooks;
};

// RFC 2202 sections 2 and 3.
TEST_F(HMACTest, RFC2202) {
  // A null digest means the row does not apply to that algorithm: several cases use a 16-byte key
  // for MD5 and a 20-byte key for SHA-1. Truncation to 12 bytes leaves 24 hex digits. The 80-byte
  // keys exceed the 64-byte block, so they exercise the step that hashes the key first.
  struct Case { TIdBytes key, data; int32_t truncate; const char *md5, *sha1; } cases[] = {
      {Repeat(0x0b, 16), Bytes("Hi There"), -1, "9294727a3638bb1c13f48ef8158bfc9d", nullptr},
      {Repeat(0x0b, 20), Bytes("Hi There"), -1, nullptr, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"), -1, "750c783e6ab0b503eaa86e310a5db738",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Repeat(0xaa, 16), Repeat(0xdd, 50), -1, "56be34521d144c88dbb8c733f0e8b3f6", nullptr},
      {Repeat(0xaa, 20), Repeat(0xdd, 50), -1, nullptr, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Count(1, 25), Repeat(0xcd, 50), -1, "697eaf0aca3a3aea3a75164746ffaa79", "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Repeat(0x0c, 16), Bytes("Test With Truncation"), 12, "56461ef2342edc00f9bab995", nullptr},
      {Repeat(0x0c, 20), Bytes("Test With Truncation"), 12, nullptr, "4c1a03424b55e07fe7f27be1"},
      {Repeat(0xaa, 80), Bytes(kLargeKeyFirst), -1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Repeat(0xaa, 80), Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"), -1,
       "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    if (c.md5) {
      EXPECT_EQ(Mac<TIdHMACMD5>(c.key, c.data, c.truncate), c.md5);
    }
    if (c.sha1) {
      EXPECT_EQ(Mac<TIdHMACSHA1>(c.key, c.data, c.truncate), c.sha1);
    }
  }
}

namespace {
// RFC 4231 test cases 1, 2, 5 (truncated to 128 bits), 6 and 7.
struct SHA2Case { TIdBytes key, data; int32_t truncate; const char *s256, *s384, *s512; };
// Other tests depend on the rows: one expects exactly five of them and another picks index 1. The
// 131-byte keys are longer than both the 64-byte block of SHA-256 and the 128-byte block of
// SHA-384 and SHA-512, so one row covers key hashing for all three.
std::vector<SHA2Case> RFC4231() {
  return {
      {Repeat(0x0b, 20), Bytes("Hi There"), -1,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"), -1,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {Repeat(0x0c, 20), Bytes("Test With Truncation"), 16, "a3b6167473100ee06e0c796c2955552b",
       "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6"},
      {Repeat(0xaa, 131), Bytes(kLargeKeyFirst), -1,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
      {Repeat(0xaa, 131),
       Bytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm."),
       -1, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15"
       "134676fb6de0446065c97440fa8c6a58"},
  };
}
}  // namespace

// Native HMAC over the provider's SHA-2 digests (the hooks here run the
// native engines, as a bound provider would run its own).
TEST_F(HMACTest, RFC4231NativeHMACOverProviderDigests) {
  // Has to come first, because without a digest the constructors of these classes raise.
  InstallNativeHashHooks();
  for (const auto& c : RFC4231()) {
    EXPECT_EQ(Mac<TIdHMACSHA256>(c.key, c.data, c.truncate), c.s256);
    EXPECT_EQ(Mac<TIdHMACSHA384>(c.key, c.data, c.truncate), c.s384);
    EXPECT_EQ(Mac<TIdHMACSHA512>(c.key, c.data, c.truncate), c.s512);
  }
}

namespace {
// A provider HMAC context: records what it is given; Finish computes the
// MAC with a plain RFC 2104 oracle over the native SHA-256.
struct TRecordedHMAC {
  // The key is fixed when the context is made; data grows with each update.
  TIdBytes key, data;
};
// Tells the tests whether the provider route was really taken, which the MAC value alone cannot
// show.
int gHMACFinishes = 0;
// Computes H((K ^ 0x5c) + H((K ^ 0x36) + data)), where + joins bytes, without using the HMAC
// classes, so it can stand as a second opinion on them. The key is taken by value because it is
// changed here.
TIdBytes OracleHMACSHA256(TIdBytes key, const TIdBytes& data) {
  // Hashing must come before the resize, which would otherwise cut a long key instead of hashing
  // it. A 131-byte key becomes a 32-byte digest and then gets 32 zero bytes.
  if (key.size() > 64) key = NativeSHA256(key);
  key.resize(64, 0);
  TIdBytes inner, outer;
  // The comma operator makes both pushes the loop body; with a semicolon between them the second
  // would fall outside the loop.
  for (auto b : key) inner.push_back(b ^ 0x36), outer.push_back(b ^ 0x5c);
  inner.insert(inner.end(), data.begin(), data.end());
  TIdBytes ih = NativeSHA256(inner);
  outer.insert(outer.end(), ih.begin(), ih.end());
  return NativeSHA256(outer);
}
// Offers HMAC for SHA-256 alone and leaves the digest hooks untouched. The tests below rely on
// both: one on the absent digest, the other on the missing SHA-384.
void InstallRecordingHMACHooks() {
  HMACAvailableHook.Set([] { return true; });
  HMACAlgorithmAvailableHook[hmSHA256].Set([] { return true; });
  NewHMACContextHook[hmSHA256].Set([](std::span<const uint8_t> key) -> TIdHMACIntCtx {
    // The context owns a copy of the key, since a span only refers to the caller's bytes. It
    // travels as a raw pointer until the Finish hook deletes it.
    return new TRecordedHMAC{TIdBytes(key.begin(), key.end()), {}};
  });
  UpdateHMACContextHook.Set([](TIdHMACIntCtx ctx, std::span<const uint8_t> d) {
    auto* r = static_cast<TRecordedHMAC*>(ctx);
    r->data.insert(r->data.end(), d.begin(), d.end());
  });
  FinishHMACContextHook.Set([](TIdHMACIntCtx& ctx) {
    // Ownership is taken before the MAC is computed, so the context is freed even if that throws.
    // Clearing ctx leaves the caller no dangling pointer.
    std::unique_ptr<TRecordedHMAC> r(static_cast<TRecordedHMAC*>(ctx));
    ctx = nullptr;
    ++gHMACFinishes;
    return OracleHMACSHA256(r->key, r->data);
  });
}
}  // namespace

TEST_F(HMACTest, ProviderHMACPathWithoutAnyDigest) {
  InstallRecordingHMACHooks();
  // The counter is global and keeps its value between tests.
  gHMACFinishes = 0;
  // No provider digest, yet the HMAC object is made: the provider does HMAC.
  ASSERT_FALSE(TIdHashSHA256::IsAvailable());
  for (const auto& c : RFC4231()) EXPECT_EQ(Mac<TIdHMACSHA256>(c.key, c.data, c.truncate), c.s256);
  // One Finish for each of the five rows proves that the provider computed them all. The hook
  // returns the full 32 bytes even for the truncated row, so the cut to 16 is made by the HMAC
  // class.
  EXPECT_EQ(gHMACFinishes, 5);
}

TEST_F(HMACTest, MissingDigestRaisesTheSpecifiedText) {
  // Each case only constructs an object, so the exception must come from the constructor. The
  // message spells the algorithm with a hyphen, unlike HashName, which gives "SHA256".
  struct Case { std::function<void()> make; const char* message; } cases[] = {
      {[] { TIdHMACSHA256 h; }, "HMAC hash algorithm \"SHA-256\" is not available"},
      {[] { TIdHMACSHA384 h; }, "HMAC hash algorithm \"SHA-384\" is not available"},
      {[] { TIdHMACSHA512 h; }, "HMAC hash algorithm \"SHA-512\" is not available"},
  };
  for (const auto& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.message;
    } catch (const EIdHMACHashNotAvailable& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // These two have built-in digests and need no provider.
  EXPECT_NO_THROW(TIdHMACSHA1());
  EXPECT_NO_THROW(TIdHMACMD5());
}

// The provider does HMAC in general but not SHA-384: the native hash is made
// when first needed, and raises only then when the digest is missing too.
TEST_F(HMACTest, ProviderWithoutThisHMACFallsBackToNative) {
  // Installed before the object is made: with HMACAvailableHook at its default the constructor
  // itself would raise.
  InstallRecordingHMACHooks();
  TIdHMACSHA384 h;  // no native hash made: HMACAvailableHook answers true
  h.SetKey(Bytes("Jefe"));
  EXPECT_THROW(h.HashValue(Bytes("x")), EIdHMACHashNotAvailable);
  InstallNativeHashHooks();
  // The same object works once digests are there, so the failed call must have left its key
  // intact. Index 1 is the row with the key "Jefe" and this message.
  EXPECT_EQ(LowerCase(BytesToHexText(h.HashValue(Bytes("what do ya want for nothing?")))), RFC4231()[1].s384);
}

// An unset key is drawn on the first HashValue call and stored in the object, where Key can read
// it; 20 bytes is the digest size of SHA-1.
TEST_F(HMACTest, EmptyKeyBecomesARandomKeyOfHashSize) {
  TIdHMACSHA1 a, b;
  EXPECT_EQ(a.HashName(), "SHA1");
  TIdBytes mac = a.HashValue(Bytes("message"));
  ASSERT_EQ(a.Key().size(), 20u);
  for (auto v : a.Key()) EXPECT_LE(v, 254);
  // The kept key goes on being used.
  EXPECT_EQ(a.HashValue(Bytes("message")), mac);
  b.HashValue(Bytes("message"));
  // Two independent draws of 20 random bytes are practically certain to differ.
  EXPECT_NE(a.Key(), b.Key());

  // Generated bytes stop at 254. The large size gives the check force: if 255 could occur evenly,
  // about 16 of 4096 bytes would have that value.
  TIdBytes big = TIdHMACKeyBuilder::Key(4096);
  EXPECT_EQ(big.size(), 4096u);
  for (auto v : big) ASSERT_LE(v, 254);
  EXPECT_TRUE(TIdHMACKeyBuilder::IV(0).empty());
}

TEST_F(HMACTest, Parameters) {
  // Must precede the table, whose rows already construct the HMAC objects.
  InstallNativeHashHooks();
  struct Case { int32_t size, block; String name; TIdHMAC* h; } cases[] = {
      {32, 64, "SHA256", new TIdHMACSHA256},
      {48, 128, "SHA384", new TIdHMACSHA384},
      {64, 128, "SHA512", new TIdHMACSHA512},
  };
  for (auto& c : cases) {
    // The table holds raw pointers; each is taken over here and freed at the end of its pass.
    std::unique_ptr<TIdHMAC> h(c.h);
    EXPECT_EQ(h->HashSize(), c.size);
    EXPECT_EQ(h->BlockSize(), c.block);
    EXPECT_EQ(h->HashName(), c.name);
    // No key is set, so the MAC depends on a random one and only its length can be checked.
    EXPECT_EQ(h->HashValue(Bytes("x")).size(), size_t(c.size));
    // A length above the digest size is cut to that size, while 0 is honoured and gives an empty
    // MAC, unlike -1.
    EXPECT_EQ(h->HashValue(Bytes("x"), 100).size(), size_t(c.size));
    EXPECT_EQ(h->HashValue(Bytes("x"), 0).size(), 0u);
  }
}
