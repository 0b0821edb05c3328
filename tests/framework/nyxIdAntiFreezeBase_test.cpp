/*
 * Exercises the anti-freeze object, of which the process can hold one at a time, through a
 * subclass that counts its Process calls. Creating an instance registers it, the static Sleep and
 * DoProcess reach it through that registration, and Free clears it again. Each test therefore
 * frees its instance before returning; one left behind would make the next construction throw.
 */
#include "framework/nyxIdAntiFreezeBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/nyxIdException.h"

namespace nyx {
namespace {

class CountingAntiFreeze : public TIdAntiFreezeBase {
 public:
  using TIdAntiFreezeBase::TIdAntiFreezeBase;
  void Process() override { ++processed; }
  // A plain int is enough, since calls from a second thread must not reach Process.
  int processed = 0;
};

TEST(AntiFreeze, OnlyOneInstanceAtATime) {
  EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
  auto* first = new CountingAntiFreeze;
  EXPECT_EQ(TIdAntiFreezeBase::Instance(), first);
  EXPECT_EQ(first->IdleTimeOut, 250u);
  EXPECT_TRUE(first->Active && first->OnlyWhenIdle && first->ApplicationHasPriority);
  try {
    // The constructor throws, so the new expression releases the memory itself and there is no
    // object to Free. The failed attempt must also leave the first registration in place.
    new CountingAntiFreeze;
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Only one TIdAntiFreeze can exist per application.");
  }
  EXPECT_EQ(TIdAntiFreezeBase::Instance(), first);
  first->Free();
  EXPECT_EQ(TIdAntiFreezeBase::Instance(), nullptr);
  auto* second = new CountingAntiFreeze;
  EXPECT_EQ(TIdAntiFreezeBase::Instance(), second);
  second->Free();
}

TEST(AntiFreeze, ProcessesOnlyOnTheMainThreadWhenActive) {
  auto* af = new CountingAntiFreeze;
  af->IdleTimeOut = 10;
  EXPECT_TRUE(TIdAntiFreezeBase::ShouldUse());
  TIdAntiFreezeBase::Sleep(35);  // slices of 10: three, then the rest
  EXPECT_EQ(af->processed, 4);
  TIdAntiFreezeBase::DoProcess(false);  // not idle and OnlyWhenIdle: nothing
  EXPECT_EQ(af->processed, 4);
  // The second argument overrides OnlyWhenIdle: the same non-idle call that did nothing above now
  // takes the count from 4 to 5.
  TIdAntiFreezeBase::DoProcess(false, true);
  EXPECT_EQ(af->processed, 5);
  // Starts as true so that the later check proves the thread really stored false. The join orders
  // that store before the read.
  std::atomic<bool> elsewhere{true};
  std::thread([&] {
    elsewhere = TIdAntiFreezeBase::ShouldUse();
    TIdAntiFreezeBase::DoProcess(true, true);
    TIdAntiFreezeBase::Sleep(1);
  }).join();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(af->processed, 5) << "another thread never processes";
  af->Active = false;
  EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
  TIdAntiFreezeBase::DoProcess(true, true);
  TIdAntiFreezeBase::Sleep(1);
  EXPECT_EQ(af->processed, 5) << "an inactive instance never processes";
  af->Free();
}

// An IdleTimeOut of 0 still ends the sleep: slices of 1 ms. Process gives
// up after far more calls than that, so a sleep that never ends fails the
// test instead of hanging it.
TEST(AntiFreeze, SleepEndsWithZeroIdleTimeOut) {
  class Bounded : public CountingAntiFreeze {
   public:
    void Process() override {
      if (++processed > 10000) throw EIdException("Sleep never ends");
    }
  };
  auto* af = new Bounded;
  af->IdleTimeOut = 0;
  EXPECT_NO_THROW(TIdAntiFreezeBase::Sleep(5));
  EXPECT_EQ(af->processed, 5);
  EXPECT_NO_THROW(TIdAntiFreezeBase::Sleep(0));
  // A sleep of 0 ms still processes once, so the count goes from 5 to 6.
  EXPECT_EQ(af->processed, 6);
  af->Free();
}

}  // namespace
}  // namespace nyx
