// The default thread scheduler: one new thread per task, which ends and frees
// itself with the task. Any thread may acquire and release yarns.
//
// With SpareThreads above 0 it keeps that many threads made and parked ahead
// (a helper thread of its own makes them), and a yarn takes one of those: a
// server's accept then hands its socket to a running thread instead of
// waiting for the OS to make one, which can take seconds while thousands of
// ending threads give their stacks back. Without a spare a yarn gets a new
// thread as before. TerminateAllYarns also ends the spares and their maker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/nyxIdSchedulerOfThread.h"

namespace nyx {

class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
  NYX_CLASSNAME(TIdSchedulerOfThreadDefault)
 public:
  using TIdSchedulerOfThread::TIdSchedulerOfThread;

  // Threads kept made and parked for the next yarns; 0: none. Set it
  // before the first AcquireYarn.
  int32_t SpareThreads = 0;

  // Makes the first spares and starts their maker.
  void Init() override;
  // A new suspended thread, or a spare, and its yarn, added to ActiveYarns.
  TIdYarn* AcquireYarn() override;
  // Removes the yarn and ends its thread: on that thread itself the thread
  // frees itself when its body returns; from elsewhere it is joined and freed.
  void ReleaseYarn(TIdYarn* AYarn) override;
  // A yarn whose thread was never started runs on a spare when one is
  // ready by now (a server's listener acquires its yarn before it waits in
  // accept, maybe while the spares were all taken).
  void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
  TIdThreadWithTask* NewThread() override { return TIdSchedulerOfThread::NewThread(); }
  // Ends the spares and their maker, then every yarn as the base does.
  void TerminateAllYarns() override;

  // Spares parked right now.
  size_t SpareCount();

 private:
  // Under FSpareLock: the maker runs (false when no thread could be made).
  bool StartSpareMaker();
  TIdThreadWithTask* TakeSpare();
  // A started thread parked before its first pass; nullptr when the OS
  // gives none.
  TIdThreadWithTask* NewSpare();
  // The maker's body: keeps SpareThreads spares until StopSpares.
  void MakeSpares(uint64_t aGeneration);
  void StopSpares();

  std::mutex FSpareLock;
  std::condition_variable FSpareWanted;
  std::vector<TIdThreadWithTask*> FSpares;  // started and parked
  std::thread FSpareMaker;
  uint64_t FMakerGeneration = 0;  // moved on by each start and stop of a maker
};

}  // namespace nyx
