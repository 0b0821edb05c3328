/*
 * Produces random bytes from a ChaCha20 stream kept per thread, so no lock is needed to draw them.
 * FastRandomFill() first checks for a replaced source, then seeds the thread's stream if it is new
 * or was inherited through a fork, and then copies out key stream. A process-wide generation
 * number, raised in each forked child, is what tells a stream that its seed is stale.
 */
#include "platform/RandomSource.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace nyx {

namespace {

// RFC 8439 section 2.3: the ChaCha20 block function.
class TChaCha20Stream {
 public:
  void Seed(const uint8_t (&key)[32], const uint8_t (&nonce)[12]) {
    static constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::memcpy(FState, kSigma, sizeof kSigma);
    for (int i = 0; i < 8; ++i) FState[4 + i] = Load32(key + 4 * i);
    FState[12] = 0;
    for (int i = 0; i < 3; ++i) FState[13 + i] = Load32(nonce + 4 * i);
    // Marks the block as used up, so the first Fill() generates one and leftovers of an earlier
    // seed are not handed out.
    FUsed = sizeof FBlock;
  }

  void Fill(uint8_t* out, size_t len) {
    while (len > 0) {
      if (FUsed == sizeof FBlock) NextBlock();
      // Unused bytes carry over to the next call: 100 bytes from a fresh stream take 64 from the
      // first block and 36 from the second, leaving 28.
      size_t n = std::min(len, sizeof FBlock - FUsed);
      std::memcpy(out, FBlock + FUsed, n);
      // Used key stream is not kept around.
      std::memset(FBlock + FUsed, 0, n);
      FUsed += n;
      out += n;
      len -= n;
    }
  }

 private:
  // Little-endian on any host: bytes 01 02 03 04 give 0x04030201.
  static uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  static uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
  static void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 7);
  }
  void NextBlock() {
    uint32_t x[16];
    std::memcpy(x, FState, sizeof x);
    // Each turn is a column round and a diagonal round, so ten turns make the 20 rounds.
    for (int i = 0; i < 10; ++i) {
      QuarterRound(x, 0, 4, 8, 12), QuarterRound(x, 1, 5, 9, 13);
      QuarterRound(x, 2, 6, 10, 14), QuarterRound(x, 3, 7, 11, 15);
      QuarterRound(x, 0, 5, 10, 15), QuarterRound(x, 1, 6, 11, 12);
      QuarterRound(x, 2, 7, 8, 13), QuarterRound(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
      // Adding the input state back keeps the rounds from being run backwards to the key.
      uint32_t v = x[i] + FState[i];
      FBlock[4 * i] = uint8_t(v), FBlock[4 * i + 1] = uint8_t(v >> 8);
      FBlock[4 * i + 2] = uint8_t(v >> 16), FBlock[4 * i + 3] = uint8_t(v >> 24);
    }
    // 2^32 blocks (256 GiB) per nonce; the nonce's first word carries on.
    if (++FState[12] == 0) ++FState[13];
    FUsed = 0;
  }

  uint32_t FState[16] = {};
  uint8_t FBlock[64] = {};
  size_t FUsed = sizeof FBlock;
};

std::atomic<uint32_t> gForkGeneration{0};

void AfterFork() { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct TThreadStream {
  TChaCha20Stream Stream;
  uint32_t Generation = 0;
  bool Seeded = false;
};

}  // namespace

void FastRandomFill(void* buf, size_t len) {
  TRandomBytesFunc source = random_detail::Source().load(std::memory_order_acquire);
  if (source != &SecureRandomBytes) {
    source(buf, len);
    return;
  }
  // The static's initialiser registers the handler once per process, before any stream is seeded,
  // so a later fork is always counted.
  static const bool forkHook = (pthread_atfork(nullptr, nullptr, &AfterFork), true);
  (void)forkHook;
  thread_local TThreadStream local;
  const uint32_t generation = gForkGeneration.load(std::memory_order_relaxed);
  // Without the generation test a forked child would go on with a copy of the parent's stream and
  // repeat its bytes.
  if (!local.Seeded || local.Generation != generation) {
    // Key and nonce in one draw: a thread per connection seeds once each.
    struct {
      uint8_t Key[32];
      uint8_t Nonce[12];
    } seed;
    SecureRandomBytes(&seed, sizeof seed);
    local.Stream.Seed(seed.Key, seed.Nonce);
    std::memset(&seed, 0, sizeof seed);
    local.Generation = generation;
    local.Seeded = true;
  }
  local.Stream.Fill(static_cast<uint8_t*>(buf), len);
}

namespace random_detail {

void ChaCha20Block(const uint8_t (&key)[32], const uint8_t (&nonce)[12], uint32_t counter, uint8_t (&out)[64]) {
  TChaCha20Stream s;
  s.Seed(key, nonce);
  // Skip to the block asked for.
  uint8_t skip[64];
  // Blocks are generated and dropped one at a time, so the cost grows with counter; counter 1
  // drops block 0 and returns block 1.
  for (uint32_t i = 0; i < counter; ++i) s.Fill(skip, sizeof skip);
  s.Fill(out, sizeof out);
}

}  // namespace random_detail

}  // namespace nyx
