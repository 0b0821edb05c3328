// The pooled thread scheduler: up to PoolSize idle threads stay parked for
// the next task instead of ending. Pooled threads stop in smSuspend mode.
// The pool is a locked list; any thread may acquire and release yarns.
#pragma once

#include <vector>

#include "framework/nyxIdSchedulerOfThread.h"

namespace nyx {

class TIdSchedulerOfThreadPool : public TIdSchedulerOfThread {
  NYX_CLASSNAME(TIdSchedulerOfThreadPool)
 public:
  using TIdSchedulerOfThread::TIdSchedulerOfThread;
  void BeforeDestruction() override;

  int32_t PoolSize = 0;

  // Fills the pool with PoolSize parked threads.
  void Init() override;
  TIdThreadWithTask* NewThread() override;
  TIdYarn* AcquireYarn() override;
  void ReleaseYarn(TIdYarn* AYarn) override;
  // The inherited wait, then every pooled thread is ended and freed.
  void TerminateAllYarns() override;

  size_t PoolCount();

 private:
  TCriticalSection FPoolLock;
  std::vector<TIdThreadWithTask*> FThreadPool;
};

}  // namespace nyx
