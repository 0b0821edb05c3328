#include "platform/MappedBlocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nyx {
namespace {

// Pages of a range that is still mapped; false once it went back to the system.
bool StillMapped(const void* aData, size_t aBytes) {
  return msync(const_cast<void*>(aData), aBytes, MS_ASYNC) == 0 || errno != ENOMEM;
}

// A vector's large block is pages of its own, gone when the vector lets it
// go (freed, shrunk, grown elsewhere); small blocks stay with the
// allocator. Growing keeps the bytes and writes nothing new (the caller
// fills them); resize with a value still fills.
TEST(MappedBlocks, LargeVectorBlocksGoBackToTheSystem) {
  TMappedBytes v(cMappedBlockFrom);
  std::memcpy(v.data(), "head", 4);
  const uint8_t* block = v.data();
  ASSERT_TRUE(StillMapped(block, cMappedBlockFrom));
  v.resize(4 * cMappedBlockFrom);
  EXPECT_EQ(std::memcmp(v.data(), "head", 4), 0);
  EXPECT_FALSE(StillMapped(block, cMappedBlockFrom));
  v.resize(5 * cMappedBlockFrom, 0x5A);
  EXPECT_EQ(v.back(), 0x5A);
  block = v.data();
  TMappedBytes moved = std::move(v);
  EXPECT_EQ(moved.data(), block);
  moved.clear();
  moved.shrink_to_fit();
  EXPECT_FALSE(StillMapped(block, 4 * cMappedBlockFrom));

  {
    TMappedBytes freed(3 * cMappedBlockFrom);
    block = freed.data();
  }
  EXPECT_FALSE(StillMapped(block, 3 * cMappedBlockFrom));
  EXPECT_EQ(MappedBlockSize(cMappedBlockFrom + 1) % 4096, 0u);
}

}  // namespace
}  // namespace nyx
