#include "framework/nyxIdByteStorage.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>

#include <string>

namespace nyx {
namespace {

std::string Text(const TIdByteStorage& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// Growing, shrinking and moving keep the bytes that are within the size;
// a fill value reaches only the bytes a resize adds.
TEST(TIdByteStorage, KeepsItsBytesAcrossGrowthShrinkAndMove) {
  const std::string hello = "hello";
  TIdByteStorage s(reinterpret_cast<const uint8_t*>(hello.data()),
                   reinterpret_cast<const uint8_t*>(hello.data() + hello.size()));
  EXPECT_EQ(Text(s), "hello");
  s.resize(3);
  EXPECT_EQ(Text(s), "hel");
  s.resize(6, '!');
  EXPECT_EQ(Text(s), "hel!!!");
  s.resize(100000);  // reallocates: the content moves along
  s.resize(6);
  EXPECT_EQ(Text(s), "hel!!!");
  EXPECT_GE(s.capacity(), 100000u);
  s.shrink_to_fit();
  EXPECT_EQ(s.capacity(), 6u);
  EXPECT_EQ(Text(s), "hel!!!");
  s.clear();
  EXPECT_EQ(s.capacity(), 6u) << "clear keeps the allocation";
  s.assign(4, 'x');
  EXPECT_EQ(Text(s), "xxxx");

  TIdByteStorage moved(std::move(s));
  EXPECT_EQ(Text(moved), "xxxx");
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.capacity(), 0u);
  TIdByteStorage empty;
  empty.swap(moved);
  EXPECT_EQ(Text(empty), "xxxx");
  EXPECT_EQ(moved.data(), nullptr);
}

// Pages of a range that is still mapped; 0 once it went back to the system.
bool StillMapped(const void* aData, size_t aBytes) {
  return msync(const_cast<void*>(aData), aBytes, MS_ASYNC) == 0 || errno != ENOMEM;
}

// Large blocks are pages of their own: growing keeps the bytes, and freeing,
// moving away or shrinking below the threshold returns the pages; small
// blocks stay with the allocator.
TEST(TIdByteStorage, LargeBlocksGoBackToTheSystemWhenFreed) {
  TIdByteStorage small;
  small.resize(cMappedStorageFrom / 2);
  EXPECT_FALSE(small.mapped());

  const std::string head = "head of a large message";
  TIdByteStorage s(reinterpret_cast<const uint8_t*>(head.data()),
                   reinterpret_cast<const uint8_t*>(head.data() + head.size()));
  s.resize(cMappedStorageFrom);
  ASSERT_TRUE(s.mapped());
  s[cMappedStorageFrom - 1] = 'z';
  s.resize(8 * cMappedStorageFrom);  // grows in place or moves its pages
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), head.size()), head);
  EXPECT_EQ(s[cMappedStorageFrom - 1], 'z');
  const uint8_t* block = s.data();
  const size_t bytes = s.capacity();
  ASSERT_TRUE(StillMapped(block, bytes));
  s = TIdByteStorage();
  EXPECT_FALSE(StillMapped(block, bytes));

  {
    TIdByteStorage freed;
    freed.resize(4 * cMappedStorageFrom);
    block = freed.data();
  }
  EXPECT_FALSE(StillMapped(block, 4 * cMappedStorageFrom));

  TIdByteStorage shrunk;
  shrunk.assign(2 * cMappedStorageFrom, 'q');
  block = shrunk.data();
  shrunk.resize(10);
  shrunk.shrink_to_fit();
  EXPECT_FALSE(shrunk.mapped());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(shrunk.data()), shrunk.size()), std::string(10, 'q'));
  EXPECT_FALSE(StillMapped(block, 2 * cMappedStorageFrom));
}

}  // namespace
}  // namespace nyx
