/*
 * Computes SHA-1 and the SHA-2 family natively, for the SHA-1 hash class and for the one-shot
 * functions at the end. Each engine starts from a fixed state, its inherited Update feeds whole
 * blocks to ProcessBlock, and Final pads and writes the state high byte first. SHA-224, SHA-384
 * and SHA-512/256 reuse a larger sibling's compression with another starting state and a shorter
 * output. An engine keeps its state after Final, so each message needs a new one.
 */
#include "toolkit/nyxIdHashSHA.h"

#include <algorithm>
#include <bit>

namespace nyx {

namespace {
inline uint32_t LoadBE32(const uint8_t* p) {
  // The casts come before the shifts because a byte promotes to signed int, where a high byte
  // moved up 24 places could overflow. Bytes 01 02 03 04 give 0x01020304 on any host.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t LoadBE64(const uint8_t* p) { return uint64_t(LoadBE32(p)) << 32 | LoadBE32(p + 4); }

template <class Word>
TIdBytes WordsToBytesBE(const Word* words, size_t bytes) {
  TIdBytes out(bytes);
  // Byte i comes from word i / sizeof(Word), high byte first. With 32-bit words, i = 5 is in word
  // 1 and is shifted right by 16. The byte count may stop short of the whole state, which is how
  // the truncated digests are cut, but must not exceed it.
  for (size_t i = 0; i < bytes; ++i)
    out[i] = uint8_t(words[i / sizeof(Word)] >> (8 * (sizeof(Word) - 1 - i % sizeof(Word))));
  return out;
}
}  // namespace

// ---- SHA-1, FIPS 180-4 section 6.1 ----------------------------------------------------

void TIdSHA1Engine::ProcessBlock(const uint8_t* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = LoadBE32(block + 4 * t);
  // Each new word looks back up to 16 places, so the first 16 must be loaded and the rest filled
  // in ascending order.
  for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3], e = FState[4];
  auto step = [&](uint32_t f, uint32_t k, uint32_t wt) {
    // Summed before the shift because it needs the old a and e. The moves below run from e back to
    // a, so every register is read before it is overwritten.
    uint32_t temp = std::rotl(a, 5) + f + e + k + wt;
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = temp;
  };
  // One counter runs through all four loops, so each continues where the last stopped: steps 0-19,
  // 20-39, 40-59 and 60-79. The mixing value is an argument, evaluated before step changes the
  // registers.
  int t = 0;
  for (; t < 20; ++t) step((b & c) | (~b & d), 0x5A827999u, w[t]);
  for (; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1u, w[t]);
  for (; t < 60; ++t) step((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, w[t]);
  for (; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6u, w[t]);
  const uint32_t v[5] = {a, b, c, d, e};
  for (int i = 0; i < 5; ++i) FState[i] += v[i];
}

TIdBytes TIdSHA1Engine::Final() {
  Pad();
  return WordsToBytesBE(FState, 20);
}

// ---- SHA-224/256, FIPS 180-4 sections 6.2 and 6.3 -------------------------------------

namespace {
// One constant per round, indexed by round number, so the length must match
// Sha256Functions::Rounds.
constexpr uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t kInit224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                  0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

// The SHA-2 compression (FIPS 180-4 sections 6.2.2 and 6.4.2); the two word
// sizes differ only in their constants and rotation amounts.
template <class F>
void Sha2Compress(typename F::Word* state, const uint8_t* block) {
  using W = typename F::Word;
  // Rounds is a compile-time constant, so the whole schedule sits on the stack: 64 words of 4
  // bytes or 80 words of 8.
  W w[F::Rounds];
  for (int t = 0; t < 16; ++t) w[t] = F::Load(block + sizeof(W) * size_t(t));
  for (int t = 16; t < F::Rounds; ++t) w[t] = w[t - 16] + F::sigma0(w[t - 15]) + w[t - 7] + F::sigma1(w[t - 2]);
  W v[8];
  std::copy(state, state + 8, v);
  for (int t = 0; t < F::Rounds; ++t) {
    // v[0] to v[7] are the working registers a to h. Both sums are taken before the shift, as they
    // read the old values.
    W t1 = v[7] + F::Sigma1(v[4]) + ((v[4] & v[5]) ^ (~v[4] & v[6])) + F::K[t] + w[t];
    W t2 = F::Sigma0(v[0]) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
    // Moves v[0..6] up one place. The ranges overlap, so the copy must run from the end; a forward
    // copy would spread v[0] over the array. Afterwards v[4] holds the old v[3], which is why t1
    // is added to it, and v[0] is free for the new value.
    std::copy_backward(v, v + 7, v + 8);
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i) state[i] += v[i];
}

// The 32-bit parameter set for Sha2Compress. Names differ by case alone: Sigma0 and Sigma1 mix the
// working registers, while sigma0 and sigma1 extend the message schedule and end in a plain shift
// instead of a rotation. Swapping them would still compile.
struct Sha256Functions {
  using Word = uint32_t;
  static constexpr int Rounds = 64;
  static constexpr const uint32_t* K = kK256;
  static uint32_t Load(const uint8_t* p) { return LoadBE32(p); }
  static uint32_t Sigma0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
  static uint32_t Sigma1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
  static uint32_t sigma0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
  static uint32_t sigma1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
};
}  // namespace

TIdSHA256Engine::TIdSHA256Engine(bool is224) : FDigestSize(is224 ? 28 : 32) {
  // FState has no initializer of its own, so this copy must run before any data arrives. Both
  // tables have the same array type, so the conditional yields an array and std::begin and
  // std::end see all eight words.
  std::copy(std::begin(is224 ? kInit224 : kInit256), std::end(is224 ? kInit224 : kInit256), FState);
}

void TIdSHA256Engine::ProcessBlock(const uint8_t* block) { Sha2Compress<Sha256Functions>(FState, block); }

TIdBytes TIdSHA256Engine::Final() {
  // If 55 bytes are left over, the 0x80 marker and the 8-byte length still fit in one 64-byte
  // block; 56 left over need a second block.
  Pad();
  // For SHA-224 the size is 28, so the eighth state word is left out.
  return WordsToBytesBE(FState, FDigestSize);
}

// ---- SHA-384/512, FIPS 180-4 sections 6.4 and 6.5 -------------------------------------

namespace {
constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};
constexpr uint64_t kInit512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                  0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                  0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
constexpr uint64_t kInit384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                  0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                  0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr uint64_t kInit512_256[8] = {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151,
                                      0x963877195940eabd, 0x96283ee2a88effe3, 0xbe5e1e2553863992,
                                      0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2};

// The 64-bit counterpart of Sha256Functions, with 80 rounds and its own rotation amounts. It must
// offer the same member names, since Sha2Compress reaches them through its template parameter.
struct Sha512Functions {
  using Word = uint64_t;
  static constexpr int Rounds = 80;
  static constexpr const uint64_t* K = kK512;
  static uint64_t Load(const uint8_t* p) { return LoadBE64(p); }
  static uint64_t Sigma0(uint64_t x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
  static uint64_t Sigma1(uint64_t x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
  static uint64_t sigma0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
  static uint64_t sigma1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }
};
}  // namespace

TIdSHA512Engine::TIdSHA512Engine(bool is384) : FDigestSize(is384 ? 48 : 64) {
  std::copy(std::begin(is384 ? kInit384 : kInit512), std::end(is384 ? kInit384 : kInit512), FState);
}

TIdSHA512Engine TIdSHA512Engine::SHA512_256() {
  TIdSHA512Engine engine;
  // Replaces the SHA-512 starting state the constructor just set. This is sound only because no
  // data has been hashed yet. The engine holds no pointers into itself, so returning it by value
  // is fine.
  std::copy(std::begin(kInit512_256), std::end(kInit512_256), engine.FState);
  engine.FDigestSize = 32;
  return engine;
}

void TIdSHA512Engine::ProcessBlock(const uint8_t* block) { Sha2Compress<Sha512Functions>(FState, block); }

TIdBytes TIdSHA512Engine::Final() {
  // The length field takes 16 bytes here, so up to 111 leftover bytes fit in one 128-byte block
  // with the marker, and 112 need another.
  Pad();
  return WordsToBytesBE(FState, FDigestSize);
}

// ---- one-shot helpers and the SHA-1 class ---------------------------------------------

namespace {
template <class Engine, class... Args>
TIdBytes OneShot(std::span<const uint8_t> data, Args... args) {
  // With no extra arguments this still defines a default-made engine, not a function declaration,
  // because the empty pack does not change how the line is parsed.
  Engine engine(args...);
  // Empty data changes nothing here, and Final then pads an empty message, so the caller still
  // gets a full-length digest.
  engine.Update(data);
  return engine.Final();
}
}  // namespace

TIdBytes NativeSHA1(std::span<const uint8_t> data) { return OneShot<TIdSHA1Engine>(data); }
// The flag selects the shorter variant: true gives 28 bytes here and 48 in NativeSHA384.
TIdBytes NativeSHA224(std::span<const uint8_t> data) { return OneShot<TIdSHA256Engine>(data, true); }
TIdBytes NativeSHA256(std::span<const uint8_t> data) { return OneShot<TIdSHA256Engine>(data, false); }
TIdBytes NativeSHA384(std::span<const uint8_t> data) { return OneShot<TIdSHA512Engine>(data, true); }
TIdBytes NativeSHA512(std::span<const uint8_t> data) { return OneShot<TIdSHA512Engine>(data, false); }
TIdBytes NativeSHA512_256(std::span<const uint8_t> data) {
  // OneShot does not fit, as this variant comes from a factory function and not from a constructor
  // argument.
  TIdSHA512Engine engine = TIdSHA512Engine::SHA512_256();
  engine.Update(data);
  return engine.Final();
}

TIdBytes TIdHashSHA1::NativeDigestStream(TStream& stream, int64_t count) {
  // Reached when the provider does not offer SHA-1 or returns no context for it. A stream that
  // ends before count bytes gives the digest of what was read.
  return EngineDigestStream<TIdSHA1Engine>(stream, count);
}

}  // namespace nyx
