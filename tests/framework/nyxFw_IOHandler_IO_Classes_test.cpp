/*
 * Drives the counting of outstanding I/O kinds through tables of steps and checks the numbers that
 * records are given. Each case starts with a fresh TnyxFw_IO_Pending and applies its steps in
 * order, so what a step expects depends on the ones before it. The other tests call the classes
 * directly, and the last one moves the record counter, which all records share.
 */
#include "framework/nyxFw_IOHandler_IO_Classes.h"

#include <gtest/gtest.h>

#include <vector>

namespace nyx {
namespace {

enum TOp { Add, Remove, CanDestroy, Next };

struct TStep {
  TOp Op;
  TnyxIoDataState State;
  int Answer;  // Add/CanDestroy: 0 false, 1 true; Next: the TnyxIoMethod; Remove: ignored
  // Count and Shutdown are the state expected after the step, compared for every Op, Remove
  // included.
  int32_t Count;
  bool Shutdown;
};

struct TCase {
  const char* Rule;
  std::vector<TStep> Steps;
};

TEST(TnyxFw_IO_Pending, CountsFollowTheirRules) {
  const TCase cases[] = {
      {"a kind is counted once: a second read is refused until the first ends",
       {{Add, ioRead, 1, 1, false},
        {Add, ioRead, 0, 1, false},
        {Next, ioRead, iomWaitData, 0, false},
        {Add, ioRead, 1, 1, false}}},
      {"kinds count apart",
       {{Add, ioAccept, 1, 1, false}, {Add, ioRead, 1, 2, false}, {Remove, ioAccept, 0, 1, false}}},
      {"shutdown is counted, then every add is refused",
       {{Add, ioShutdown, 1, 1, true}, {Add, ioRead, 0, 1, true}, {Add, ioShutdown, 0, 1, true}}},
      {"destroy only when shut down and nothing is left",
       {{Add, ioRead, 1, 1, false},
        {Add, ioShutdown, 1, 2, true},
        {CanDestroy, ioRead, 0, 1, true},
        {Next, ioShutdown, iomDestroy, 0, true}}},
      {"without shutdown the answer is always to wait for data",
       {{Add, ioRead, 1, 1, false}, {CanDestroy, ioRead, 0, 0, false}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Rule);
    TnyxFw_IO_Pending p;
    EXPECT_FALSE(p.Shutdown());
    EXPECT_EQ(p.Count(), 0);
    int i = 0;
    for (const TStep& s : c.Steps) {
      SCOPED_TRACE(i++);
      switch (s.Op) {
        case Add: EXPECT_EQ(p.AddState(s.State), s.Answer == 1); break;
        case Remove: p.RemoveState(s.State); break;
        // The kind is taken off the count whatever the answer: with one read pending and no
        // shutdown it returns false, yet the count falls from 1 to 0.
        case CanDestroy: EXPECT_EQ(p.CanDestroy(s.State), s.Answer == 1); break;
        // This ends the kind too, which is why the first case can add ioRead again after it.
        case Next: EXPECT_EQ(p.WhatToDoNext(s.State), TnyxIoMethod(s.Answer)); break;
      }
      EXPECT_EQ(p.Count(), s.Count);
      EXPECT_EQ(p.Shutdown(), s.Shutdown);
    }
  }
}

TEST(TnyxFw_IO_Pending, WaitingMeansOnlyAnAcceptIsOutstanding) {
  TnyxFw_IO_Pending p;
  EXPECT_FALSE(p.Waiting());
  p.AddState(ioAccept);
  EXPECT_TRUE(p.Waiting());
  p.AddState(ioRead);
  EXPECT_FALSE(p.Waiting());
}

TEST(TnyxFw_IO_Data, RecordsGetNumbersOfTheirOwnNotTheSocketValue) {
  TnyxFw_IO_Data a(ioRead, 5), b(ioRead, 5);
  EXPECT_NE(a.Id, 0u);
  EXPECT_NE(a.Id, b.Id);
}

// The port's own keys (0, ~0) are never a record's number, also where the
// counter wraps.
TEST(TnyxFw_IO_Data, NumbersSkipThePortsOwnKeys) {
  // From 2^64 - 2 the counter gives that number, passes over 2^64 - 1 and 0, then gives 1 and 2.
  const uint64_t saved = TnyxFw_IO_Data::SetNextId(~uint64_t(0) - 1);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(TnyxFw_IO_Data(ioRead, 5).Id);
  // Restored before the check, so later records continue from the old position even if the
  // comparison fails.
  TnyxFw_IO_Data::SetNextId(saved);
  EXPECT_EQ(ids, (std::vector<uint64_t>{~uint64_t(0) - 1, 1, 2}));
}

}  // namespace
}  // namespace nyx
