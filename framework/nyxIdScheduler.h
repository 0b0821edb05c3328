// The scheduler: hands out yarns (execution slots) for tasks. Abstract;
// nyxIdSchedulerOfThread* give each task a thread, the completion-port
// scheduler a slot of its engine.
//
// ActiveYarns is the locked list of the yarns in use: any thread may take
// its lock (re-entrant); a yarn leaves it through ReleaseYarn as it stops.
// TerminateAllYarns returns only once every yarn has gone; on the main thread
// it runs queued main-thread calls while it waits, so a connection thread
// inside Synchronize can finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "framework/nyxIdBaseComponent.h"
#include "framework/nyxIdTask.h"
#include "framework/nyxIdThreadSafe.h"
#include "framework/nyxIdYarn.h"
#include "platform/Objects.h"
#include "platform/SyncObjs.h"

namespace nyx {

using TIdYarnList = TIdThreadSafeObjectList<TIdYarn>;

class TIdScheduler : public TIdBaseComponent {
  NYX_CLASSNAME(TIdScheduler)
 public:
  explicit TIdScheduler(TComponent* AOwner = nullptr);
  ~TIdScheduler() override;

  TIdYarnList& ActiveYarns() { return *FActiveYarns; }

  virtual TIdYarn* AcquireYarn() = 0;
  virtual void Init() {}
  // Removes the first occurrence of the yarn from ActiveYarns; does not free it.
  virtual void ReleaseYarn(TIdYarn* AYarn);
  virtual void StartYarn(TIdYarn* AYarn, TIdTask* ATask) = 0;
  virtual void TerminateYarn(TIdYarn* AYarn) = 0;
  // True for the completion-port scheduler, whose yarns have no threads: a
  // server using it binds and listens itself and its I/O handler accepts.
  virtual bool IsIOScheduler() const { return false; }
  // Terminates every active yarn, again every 500 ms, until none is left
  // and no release is still running.
  virtual void TerminateAllYarns();
  // Around a yarn's whole release (ReleaseYarn and what overrides do after
  // it): the scheduler counts as busy until EndRelease, so it is not freed
  // while a releasing thread still uses it.
  void BeginRelease() { FReleasing.fetch_add(1, std::memory_order_acq_rel); }
  void EndRelease();

 protected:
  // Waits up to timeout ms for ActiveYarns to empty (woken by ReleaseYarn);
  // on the main thread it runs queued main-thread calls meanwhile.
  bool WaitForNoYarns(uint32_t timeout);

  std::unique_ptr<TIdYarnList> FActiveYarns;
  std::mutex FReleasedMutex;
  std::condition_variable FReleased;
  std::atomic<int32_t> FReleasing{0};
  uint64_t FReleases = 0;  // under FReleasedMutex: releases so far

 private:
  bool NoYarns() const { return FActiveYarns->IsEmpty() && FReleasing.load(std::memory_order_acquire) == 0; }
};

}  // namespace nyx
