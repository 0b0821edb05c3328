/*
 * Checks the ChaCha20 block function against a published answer, then the generator behind
 * FastRandomFill. Draw takes 16 bytes per call, enough that two honest draws practically cannot
 * match, so a repeat means shared or replayed state. The independence test compares draws within a
 * thread, across threads and across a fork; the last test swaps the source and expects its bytes
 * to come through.
 */
#include "platform/RandomSource.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace nyx {
namespace {

// RFC 8439 section 2.3.2.
TEST(FastRandom, ChaCha20BlockKnownAnswer) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  const uint8_t nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  uint8_t out[64];
  random_detail::ChaCha20Block(key, nonce, 1, out);
  const uint8_t expected[64] = {
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
      0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
      0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
      0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  EXPECT_EQ(0, std::memcmp(out, expected, 64));
}

std::array<uint8_t, 16> Draw() {
  std::array<uint8_t, 16> a{};
  FastRandomFill(a.data(), a.size());
  return a;
}

// Draws differ within a thread, across threads and across a fork.
TEST(FastRandom, StreamsAreIndependent) {
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Draw());
  std::vector<std::array<uint8_t, 16>> fromThreads(4);
  std::vector<std::thread> threads;
  // The vector is not resized while the threads run and each one writes its own slot, so no lock
  // is needed before the joins.
  for (auto& slot : fromThreads) threads.emplace_back([&slot] { slot = Draw(); });
  for (auto& t : threads) t.join();
  for (const auto& a : fromThreads) seen.insert(a);
  EXPECT_EQ(seen.size(), 104u);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The fork copies whatever generator state the 100 draws above left on this thread, so a plain
  // copy would give both processes the same next 16 bytes.
  pid_t child = ::fork();
  if (child == 0) {
    auto a = Draw();
    ssize_t written = ::write(pipeFds[1], a.data(), a.size());
    ::_exit(written == ssize_t(a.size()) ? 0 : 1);
  }
  auto mine = Draw();
  std::array<uint8_t, 16> childs{};
  ASSERT_EQ(::read(pipeFds[0], childs.data(), childs.size()), ssize_t(childs.size()));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_NE(mine, childs);  // the child did not replay the parent's stream
}

TEST(FastRandom, FollowsAReplacedSourceSoTestsCanPinBytes) {
  // Had the source merely seeded the block function, the 16 bytes would not all come out as 0x42.
  TScopedRandomSource pinned([](void* buf, size_t len) { std::memset(buf, 0x42, len); });
  auto a = Draw();
  for (uint8_t b : a) EXPECT_EQ(b, 0x42);
}

}  // namespace
}  // namespace nyx
