// The scheduler of the event engine: its yarns hold a connection's task and
// no thread; the engine runs the task whenever the connection's socket has
// something for it (nyxFw_IOHandler_IO_Engine).
//
// A yarn is freed exactly once, by whoever releases its connection: the
// engine thread that ran its last task, or TerminateYarn. TerminateYarn on
// a connection whose task is running (or queued to its work-operation
// thread) only marks it, and the thread that runs it releases it when the
// run ends; otherwise it frees the yarn at once on the calling thread.
// Freeing a yarn runs the task's after-run (when its before-run ran), takes
// it out of ActiveYarns, then frees the task, and with the server's context
// the connection and its socket. The scheduler counts as releasing for that
// whole time (BeginRelease/EndRelease), so TerminateAllYarns also waits for it.
#pragma once

#include <memory>
#include <mutex>

#include "framework/nyxFw_IOHandler_IO_Classes.h"
#include "framework/nyxIdScheduler.h"
#include "framework/nyxIdTask.h"

namespace nyx {

class TnyxIdSchedulerOfIO;

class TIdYarnOfIO : public TIdYarn {
  NYX_CLASSNAME(TIdYarnOfIO)
 public:
  explicit TIdYarnOfIO(TIdScheduler* AScheduler);
  ~TIdYarnOfIO() override;

  // False without a task; the first call runs the task's before-run.
  bool ExecuteTask();
  TIdTask* Task() const { return FTask; }
  TIdScheduler* Scheduler() const { return FScheduler; }
  bool TaskBeforeRun() const { return FTaskBeforeRun; }

  // The work-operation thread the connection is pinned to; -1 for none yet.
  int32_t FThreadId = -1;
  // A connection slot under the server's MaxConnections is held until the
  // task's before-run.
  bool Reserved = false;

  // The engine's record of the connection, once it has one.
  TnyxFw_IO_DataRef Record();
  void SetRecord(TnyxFw_IO_DataRef ARecord);

 private:
  friend class TnyxIdSchedulerOfIO;
  TIdTask* FTask = nullptr;
  TIdScheduler* FScheduler;
  bool FTaskBeforeRun = false;
  std::mutex FRecordLock;
  TnyxFw_IO_DataRef FRecord;  // under FRecordLock
};

class TnyxIdSchedulerOfIO : public TIdScheduler {
  NYX_CLASSNAME(TnyxIdSchedulerOfIO)
 public:
  explicit TnyxIdSchedulerOfIO(TComponent* AOwner = nullptr);

  TIdYarn* AcquireYarn() override;
  void ReleaseYarn(TIdYarn* AYarn) override;
  void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
  void TerminateYarn(TIdYarn* AYarn) override;
  bool IsIOScheduler() const override { return true; }
};

}  // namespace nyx
