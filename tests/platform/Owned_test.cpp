/*
 * Checks that MakeOwned frees its object through BeforeDestruction, and that OnScopeExit runs its
 * function when the scope ends, unless released or dismissed.
 */
#include "platform/Owned.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nyx {
namespace {

// Adds 1 in BeforeDestruction and 10 in the destructor, so the sum shows which ran and how often.
class TTracked : public TObject {
 public:
  explicit TTracked(int* log) : FLog(log) {}
  void BeforeDestruction() override { *FLog += 1; }
  ~TTracked() override { *FLog += 10; }

 private:
  int* FLog;
};

TEST(Owned, FreesThroughBeforeDestruction) {
  int log = 0;
  { auto obj = MakeOwned<TTracked>(&log); }
  EXPECT_EQ(log, 11);  // BeforeDestruction then the destructor, once each
}

TEST(Owned, ReleaseHandsOverOwnership) {
  int log = 0;
  TTracked* raw = nullptr;
  {
    auto obj = MakeOwned<TTracked>(&log);
    raw = obj.release();
  }
  // Still 0: after release() the raw pointer is all that is left to free the object.
  EXPECT_EQ(log, 0);
  TObject::Free(raw);
  EXPECT_EQ(log, 11);
}

TEST(ScopeGuard, RunsOnNormalExitAndOnException) {
  int runs = 0;
  { auto g = OnScopeExit([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    auto g = OnScopeExit([&] { ++runs; });
    // Unwinding destroys g before the handler is entered.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

TEST(ScopeGuard, DismissCancels) {
  int runs = 0;
  {
    auto g = OnScopeExit([&] { ++runs; });
    g.Dismiss();
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace nyx
