/*
 * Computes MD4 and MD5 natively. The stream is pumped through an engine whose inherited Update
 * cuts it into 64-byte blocks, and each block is mixed into four 32-bit state words by
 * ProcessBlock. Final pads, compresses what is left and writes the state out as 16 bytes. The
 * state is never reset, so an engine serves one message and one Final.
 */
#include "toolkit/nyxIdHashMessageDigest.h"

#include <bit>

namespace nyx {

namespace {
inline uint32_t LoadLE32(const uint8_t* p) {
  // Assembled byte by byte, so neither host byte order nor alignment matters; Update may pass a
  // pointer straight into the caller's data. Bytes 01 02 03 04 give 0x04030201.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void AddState(uint32_t (&state)[4], uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // Adding the state from before the block chains the blocks together. Unsigned arithmetic wraps
  // modulo 2^32, as the algorithms require.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

TIdBytes StateToBytesLE(const uint32_t (&state)[4]) {
  TIdBytes out(16);
  // Lowest byte first, mirroring LoadLE32: the word 0x67452301 comes out as 01 23 45 67.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[size_t(4 * i + j)] = uint8_t(state[i] >> (8 * j));
  return out;
}
}  // namespace

// ---- MD4, RFC 1320 section 3.4 -------------------------------------------------------

void TIdMD4Engine::ProcessBlock(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  static constexpr int kR1[4] = {3, 7, 11, 19}, kR2[4] = {3, 5, 9, 13}, kR3[4] = {3, 9, 11, 15};
  static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  // Rotating pointers avoids moving values between registers. At i = 1 the target is d and the
  // function gets a, b, c; at i = 4 the target is a again. Each round has 16 steps, a multiple of
  // four, so the next one starts at a.
  uint32_t* r[4] = {&a, &d, &c, &b};  // the registers rotate a, d, c, b through each step
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *r[i % 4];
    t = std::rotl(t + f(*r[(i + 3) % 4], *r[(i + 2) % 4], *r[(i + 1) % 4]) + x[i], kR1[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *r[i % 4];
    // Rounds two and three read the same 16 words in another order: step 1 takes x[4] here and
    // x[8] in the third round.
    t = std::rotl(t + g(*r[(i + 3) % 4], *r[(i + 2) % 4], *r[(i + 1) % 4]) + x[kOrder2[i]] + 0x5A827999u,
                  kR2[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *r[i % 4];
    t = std::rotl(t + h(*r[(i + 3) % 4], *r[(i + 2) % 4], *r[(i + 1) % 4]) + x[kOrder3[i]] + 0x6ED9EBA1u,
                  kR3[i % 4]);
  }
  AddState(FState, a, b, c, d);
}

TIdBytes TIdMD4Engine::Final() {
  Pad();
  return StateToBytesLE(FState);
}

// ---- MD5, RFC 1321 section 3.4 -------------------------------------------------------

namespace {
constexpr uint32_t kMD5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// One row per round of 16 steps, with its four rotations repeating: step 17 uses row 1, column 1,
// which is 9.
constexpr int kMD5S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
}  // namespace

void TIdMD5Engine::ProcessBlock(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int k;
    // Each round picks its own mixing function and word order, and every round uses all 16 words
    // once. Step 17 reads word (5 * 17 + 1) % 16 = 6, step 33 reads word 8 and step 49 reads word
    // 7.
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
    }
    // f was computed from the old registers, so they may shift now. The old d waits in t because a
    // is still needed in the sum for b and can be replaced only afterwards.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + std::rotl(a + f + kMD5T[i] + x[k], kMD5S[i / 16][i % 4]);
    a = t;
  }
  AddState(FState, a, b, c, d);
}

TIdBytes TIdMD5Engine::Final() {
  Pad();
  return StateToBytesLE(FState);
}

// ---- hash classes ----------------------------------------------------------------------

TIdBytes TIdHashMessageDigest4::NativeDigestStream(TStream& stream, int64_t count) {
  return EngineDigestStream<TIdMD4Engine>(stream, count);
}

// This class derives from the MD4 one, so without this override the native path would return an
// MD4 digest.
TIdBytes TIdHashMessageDigest5::NativeDigestStream(TStream& stream, int64_t count) {
  return EngineDigestStream<TIdMD5Engine>(stream, count);
}

}  // namespace nyx
