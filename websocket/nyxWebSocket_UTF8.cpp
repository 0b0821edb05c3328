#include "websocket/nyxWebSocket_UTF8.h"

#include <array>
#include <cstring>

#include "platform/SysUtils.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define NYX_UTF8_X86 1
#include <immintrin.h>
#else
#define NYX_UTF8_X86 0
#endif

namespace nyx {

namespace {

// ---- scalar -------------------------------------------------------------------

constexpr uint64_t cHighBits = 0x8080808080808080ull;

// For a lead byte: the sequence length (0 for a byte that cannot start one)
// and the range of the second byte, which is where Table 3-7 excludes
// overlongs, surrogates and code points above U+10FFFF.
struct TLead {
  uint8_t Length, Low, High;
};
constexpr std::array<TLead, 256> MakeLeads() {
  std::array<TLead, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[size_t(b)] = {1, 0, 0};
  for (int b = 0xC2; b <= 0xDF; ++b) t[size_t(b)] = {2, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) t[size_t(b)] = {3, 0x80, 0xBF};
  t[0xE0] = {3, 0xA0, 0xBF};
  t[0xED] = {3, 0x80, 0x9F};
  for (int b = 0xF0; b <= 0xF4; ++b) t[size_t(b)] = {4, 0x80, 0xBF};
  t[0xF0] = {4, 0x90, 0xBF};
  t[0xF4] = {4, 0x80, 0x8F};
  return t;
}
constexpr auto cLeads = MakeLeads();

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

bool ScalarIsWellFormed(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    // ASCII a word at a time, then byte by byte up to the next lead byte.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & cHighBits) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) break;
    const TLead lead = cLeads[p[i]];
    if (lead.Length == 0 || lead.Length > n - i) return false;
    const uint8_t second = p[i + 1];
    if (second < lead.Low || second > lead.High || (lead.Length >= 3 && !IsContinuation(p[i + 2])) ||
        (lead.Length == 4 && !IsContinuation(p[i + 3])))
      return false;
    i += lead.Length;
  }
  return true;
}

#if NYX_UTF8_X86

// ---- tables of the vector kernels ----------------------------------------------

constexpr size_t cBlock = 64;
// Below this the scalar code is as fast: the vector kernels' fixed cost is
// one padded block.
constexpr size_t cShortSpan = 16;

// Error bits of a (previous byte, byte) pair. A pair is bad when the tables
// of its previous byte's high nibble, its low nibble and the byte's high
// nibble share a bit; every rule is one such product of nibble sets.
enum : uint8_t {
  kTooShort = 0x01,        // lead byte, then no continuation
  kTooLong = 0x02,         // ASCII, then a continuation
  kOverlong3 = 0x04,       // E0 80-9F
  kTooLarge = 0x08,        // F4-FF 90-BF
  kSurrogate = 0x10,       // ED A0-BF
  kOverlong2 = 0x20,       // C0 or C1, then a continuation
  kOverlong4Or5 = 0x40,    // F0 80-8F, F5-FF 80-8F
  kTwoConts = 0x80,        // continuation after continuation; must be bit 7
};

constexpr uint16_t Nibbles(int aLow, int aHigh) {
  uint16_t set = 0;
  for (int n = aLow; n <= aHigh; ++n) set = uint16_t(set | (1u << n));
  return set;
}

struct TPairRule {
  uint8_t Bit;
  uint16_t PrevHigh, PrevLow, High;
};
constexpr uint16_t cAny = Nibbles(0x0, 0xF), cAscii = Nibbles(0x0, 0x7), cCont = Nibbles(0x8, 0xB),
                   cLeadNibbles = Nibbles(0xC, 0xF);
constexpr TPairRule cPairRules[] = {
    {kTooShort, cLeadNibbles, cAny, uint16_t(cAscii | cLeadNibbles)},
    {kTooLong, cAscii, cAny, cCont},
    {kTwoConts, cCont, cAny, cCont},
    {kOverlong2, Nibbles(0xC, 0xC), Nibbles(0x0, 0x1), cCont},
    {kOverlong3, Nibbles(0xE, 0xE), Nibbles(0x0, 0x0), Nibbles(0x8, 0x9)},
    {kSurrogate, Nibbles(0xE, 0xE), Nibbles(0xD, 0xD), Nibbles(0xA, 0xB)},
    {kOverlong4Or5, Nibbles(0xF, 0xF), uint16_t(Nibbles(0x0, 0x0) | Nibbles(0x5, 0xF)), Nibbles(0x8, 0x8)},
    {kTooLarge, Nibbles(0xF, 0xF), Nibbles(0x4, 0xF), Nibbles(0x9, 0xB)},
};

struct TPairTables {
  alignas(16) uint8_t PrevHigh[16];
  alignas(16) uint8_t PrevLow[16];
  alignas(16) uint8_t High[16];
};
constexpr TPairTables MakePairTables() {
  TPairTables t{};
  for (const TPairRule& r : cPairRules)
    for (int n = 0; n < 16; ++n) {
      if (r.PrevHigh & (1u << n)) t.PrevHigh[n] = uint8_t(t.PrevHigh[n] | r.Bit);
      if (r.PrevLow & (1u << n)) t.PrevLow[n] = uint8_t(t.PrevLow[n] | r.Bit);
      if (r.High & (1u << n)) t.High[n] = uint8_t(t.High[n] | r.Bit);
    }
  return t;
}
constexpr TPairTables cPairTables = MakePairTables();

// Largest byte allowed in the last three places of a span's end for the
// last character to be complete: BF, DF, EF; a vector of cWidth bytes takes
// its last cWidth entries.
alignas(32) constexpr uint8_t cTailMax[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF};

// Each kernel is compiled for its own instruction set through function
// attributes, so the rest of the library keeps the base one and the choice
// is made at run time.
#define NYX_UTF8_TARGET __attribute__((target(NYX_UTF8_ISA)))
#define NYX_UTF8_INLINE __attribute__((target(NYX_UTF8_ISA), always_inline)) inline

// ---- SSE4.1 -----------------------------------------------------------------

namespace sse41 {
#define NYX_UTF8_ISA "sse4.1"
using V = __m128i;
constexpr size_t cWidth = 16;
NYX_UTF8_INLINE V Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
NYX_UTF8_INLINE V Broadcast16(const uint8_t* p) { return Load(p); }
NYX_UTF8_INLINE V Zero() { return _mm_setzero_si128(); }
NYX_UTF8_INLINE V Splat(uint8_t b) { return _mm_set1_epi8(char(b)); }
NYX_UTF8_INLINE V And(V a, V b) { return _mm_and_si128(a, b); }
NYX_UTF8_INLINE V Or(V a, V b) { return _mm_or_si128(a, b); }
NYX_UTF8_INLINE V Xor(V a, V b) { return _mm_xor_si128(a, b); }
NYX_UTF8_INLINE V SubsU8(V a, V b) { return _mm_subs_epu8(a, b); }
NYX_UTF8_INLINE V Shr4(V a) { return _mm_srli_epi16(a, 4); }
NYX_UTF8_INLINE V Lookup(V table, V index) { return _mm_shuffle_epi8(table, index); }
template <int N>
NYX_UTF8_INLINE V Prev(V cur, V prev) {
  return _mm_alignr_epi8(cur, prev, 16 - N);
}
NYX_UTF8_INLINE bool AnyHighBit(V a) { return _mm_movemask_epi8(a) != 0; }
NYX_UTF8_INLINE bool NonZero(V a) { return !_mm_testz_si128(a, a); }
#include "websocket/nyxWebSocket_UTF8_Blocks.inc"
#undef NYX_UTF8_ISA
}  // namespace sse41

// ---- AVX2 -------------------------------------------------------------------

namespace avx2 {
#define NYX_UTF8_ISA "avx2"
using V = __m256i;
constexpr size_t cWidth = 32;
NYX_UTF8_INLINE V Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
NYX_UTF8_INLINE V Broadcast16(const uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
NYX_UTF8_INLINE V Zero() { return _mm256_setzero_si256(); }
NYX_UTF8_INLINE V Splat(uint8_t b) { return _mm256_set1_epi8(char(b)); }
NYX_UTF8_INLINE V And(V a, V b) { return _mm256_and_si256(a, b); }
NYX_UTF8_INLINE V Or(V a, V b) { return _mm256_or_si256(a, b); }
NYX_UTF8_INLINE V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
NYX_UTF8_INLINE V SubsU8(V a, V b) { return _mm256_subs_epu8(a, b); }
NYX_UTF8_INLINE V Shr4(V a) { return _mm256_srli_epi16(a, 4); }
NYX_UTF8_INLINE V Lookup(V table, V index) { return _mm256_shuffle_epi8(table, index); }
// alignr works within 128-bit lanes: pair each lane with the one before it
// (the previous vector's upper lane for the lower one).
template <int N>
NYX_UTF8_INLINE V Prev(V cur, V prev) {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - N);
}
NYX_UTF8_INLINE bool AnyHighBit(V a) { return _mm256_movemask_epi8(a) != 0; }
NYX_UTF8_INLINE bool NonZero(V a) { return !_mm256_testz_si256(a, a); }
#include "websocket/nyxWebSocket_UTF8_Blocks.inc"
#undef NYX_UTF8_ISA
}  // namespace avx2

#undef NYX_UTF8_TARGET
#undef NYX_UTF8_INLINE

struct TCpu {
  bool SSE41, AVX2;
};
const TCpu& Cpu() {
  static const TCpu cpu = [] {
    __builtin_cpu_init();
    return TCpu{__builtin_cpu_supports("sse4.1") != 0, __builtin_cpu_supports("avx2") != 0};
  }();
  return cpu;
}

#endif  // NYX_UTF8_X86

using TKernelFn = bool (*)(const uint8_t*, size_t);

TKernelFn KernelFn(TnyxUTF8Kernel aKernel) {
  switch (aKernel) {
    case ukScalar: return ScalarIsWellFormed;
#if NYX_UTF8_X86
    case ukSSE41: return Cpu().SSE41 ? sse41::IsWellFormed : nullptr;
    case ukAVX2: return Cpu().AVX2 ? avx2::IsWellFormed : nullptr;
#endif
    default: return nullptr;
  }
}

}  // namespace

bool UTF8KernelSupported(TnyxUTF8Kernel aKernel) { return KernelFn(aKernel) != nullptr; }

TnyxUTF8Kernel BestUTF8Kernel() {
  static const TnyxUTF8Kernel best = UTF8KernelSupported(ukAVX2)    ? ukAVX2
                                     : UTF8KernelSupported(ukSSE41) ? ukSSE41
                                                                    : ukScalar;
  return best;
}

bool IsWellFormedUTF8(std::span<const uint8_t> aBytes, TnyxUTF8Kernel aKernel) {
  const TKernelFn fn = KernelFn(aKernel);
  Assert(fn != nullptr, "This processor cannot run the chosen UTF-8 kernel");
  return fn(aBytes.data(), aBytes.size());
}

size_t UTF8OpenTailLength(std::span<const uint8_t> aBytes) {
  const size_t n = aBytes.size();
  if (n >= 1 && aBytes[n - 1] >= 0xC0) return 1;
  if (n >= 2 && aBytes[n - 2] >= 0xE0) return 2;
  if (n >= 3 && aBytes[n - 3] >= 0xF0) return 3;
  return 0;
}

}  // namespace nyx
