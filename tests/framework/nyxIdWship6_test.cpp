#include "framework/nyxIdWship6.h"

#include <gtest/gtest.h>

#include "framework/nyxIdWinsock2.h"

namespace nyx {
namespace {

TEST(Wship6, EAIToWSAError) {
  struct Case {
    int32_t in, out;
  } cases[] = {
      {1, 11004},  // no address of that family: a real code, never 0
      {2, 11002}, {3, 10022}, {4, 11003}, {5, 10047}, {6, 8},
      {7, 11004}, {8, 11001}, {9, 10109}, {10, 10044},
      {0, 0},     {11001, 11001}, {10061, 10061},  // Winsock codes pass through
  };
  for (const Case& c : cases) EXPECT_EQ(EAIToWSAError(c.in), c.out) << c.in;
}

TEST(Wship6, InitFindsTheResolverInTheProvider) {
  EXPECT_NO_THROW(InitWship6());
  EXPECT_TRUE(WinsockLoaded());
  EXPECT_FALSE(Wship6EmulationInUse());
  UnloadWinsock();
}

}  // namespace
}  // namespace nyx
