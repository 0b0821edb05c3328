#include "framework/nyxIdByteStorage.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nyx
