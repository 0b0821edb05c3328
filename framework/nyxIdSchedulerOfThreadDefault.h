// The default thread scheduler: one new thread per task, which ends and frees
// itself with the task. Any thread may acquire and release yarns.
#pragma once

#include "framework/nyxIdSchedulerOfThread.h"

namespace nyx {

class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
  NYX_CLASSNAME(TIdSchedulerOfThreadDefault)
 public:
  using TIdSchedulerOfThread::TIdSchedulerOfThread;

  // A new suspended thread and its yarn, added to ActiveYarns.
  TIdYarn* AcquireYarn() override;
  // Removes the yarn and ends its thread: on that thread itself the thread
  // frees itself when its body returns; from elsewhere it is joined and freed.
  void ReleaseYarn(TIdYarn* AYarn) override;
  TIdThreadWithTask* NewThread() override { return TIdSchedulerOfThread::NewThread(); }
};

}  // namespace nyx
