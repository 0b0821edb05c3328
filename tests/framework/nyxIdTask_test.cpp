#include "framework/nyxIdTask.h"

#include <gtest/gtest.h>

#include <functional>

#include "framework/nyxIdContext.h"

namespace nyx {
namespace {

// Counts its own destruction, so a double free or a leak shows as a count.
struct TProbe : TObject {
  int* Freed;
  explicit TProbe(int* freed) : Freed(freed) {}
  ~TProbe() override { ++*Freed; }
};

class TPlainTask : public TIdTask {
 public:
  TPlainTask() : TIdTask(nullptr) {}

 protected:
  bool Run() override { return false; }
};

using TMakeTask = std::function<TIdTask*()>;

// The task and the server context share the Data rules: replacing Data
// frees nothing, and Data is freed with its owner.
class TaskDataTest : public ::testing::TestWithParam<TMakeTask> {};

TEST_P(TaskDataTest, ReplacingDataFreesNothingAndTheOwnerFreesWhatItHolds) {
  int firstFreed = 0, secondFreed = 0;
  auto* first = new TProbe(&firstFreed);
  auto* second = new TProbe(&secondFreed);
  TIdTask* task = GetParam()();
  task->SetData(first);
  task->SetData(second);
  EXPECT_EQ(firstFreed, 0) << "the replaced object is the caller's again";
  EXPECT_EQ(task->Data(), second);
  TObject::Free(task);
  EXPECT_EQ(secondFreed, 1) << "Data is freed with its owner";
  TObject::Free(first);
  EXPECT_EQ(firstFreed, 1);
}

// The WebSocket server's pattern: it clears Data and frees the object
// itself, then the context goes; the object must be freed exactly once.
TEST_P(TaskDataTest, ClearingDataThenFreeingItIsASingleFree) {
  int freed = 0;
  auto* held = new TProbe(&freed);
  TIdTask* task = GetParam()();
  task->SetData(held);
  task->SetData(nullptr);
  TObject::Free(held);
  TObject::Free(task);
  EXPECT_EQ(freed, 1);
}

INSTANTIATE_TEST_SUITE_P(TaskAndContext, TaskDataTest,
                         ::testing::Values(TMakeTask([]() -> TIdTask* { return new TPlainTask; }),
                                           TMakeTask([]() -> TIdTask* {
                                             return new TIdContext(nullptr, nullptr, nullptr);
                                           })),
                         [](const ::testing::TestParamInfo<TMakeTask>& info) {
                           return info.index == 0 ? String("Task") : String("Context");
                         });

}  // namespace
}  // namespace nyx
