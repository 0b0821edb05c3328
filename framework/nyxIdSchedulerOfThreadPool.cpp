/*
 * Keeps finished worker threads for reuse: AcquireYarn takes the first thread of the list, or
 * makes one when the list is empty, and ReleaseYarn puts a thread back at the end while there is
 * room. The list is touched under FPoolLock, but threads are ended outside it, so a slow ending
 * does not block other acquires. TerminateAllYarns lets the base finish first and then empties the
 * list.
 */
#include "framework/nyxIdSchedulerOfThreadPool.h"

namespace nyx {

void TIdSchedulerOfThreadPool::BeforeDestruction() {
  TIdSchedulerOfThread::BeforeDestruction();  // terminates everything, the pool included
}

void TIdSchedulerOfThreadPool::Init() {
  if (IsDesigning() || PoolSize <= 0) return;
  std::lock_guard<TCriticalSection> g(FPoolLock);
  while (FThreadPool.size() < size_t(PoolSize)) FThreadPool.push_back(NewThread());
}

TIdThreadWithTask* TIdSchedulerOfThreadPool::NewThread() {
  TIdThreadWithTask* t = TIdSchedulerOfThread::NewThread();
  t->SetStopMode(smSuspend);
  return t;
}

TIdYarn* TIdSchedulerOfThreadPool::AcquireYarn() {
  TIdThreadWithTask* thread = nullptr;
  {
    std::lock_guard<TCriticalSection> g(FPoolLock);
    if (!FThreadPool.empty()) {
      thread = FThreadPool.front();
      FThreadPool.erase(FThreadPool.begin());
    }
  }
  if (thread == nullptr) thread = NewThread();
  return AddYarnFor(thread);
}

void TIdSchedulerOfThreadPool::ReleaseYarn(TIdYarn* AYarn) {
  TIdThreadWithTask* thread = DetachThread(AYarn);
  if (thread == nullptr) return;
  {
    std::lock_guard<TCriticalSection> g(FPoolLock);
    // With PoolSize 4 and four threads parked, a fifth one released is ended instead. The same
    // goes for a thread already terminated and for one released once FTerminatedAll is set.
    if (FThreadPool.size() < size_t(PoolSize) && !thread->Terminated() && !FTerminatedAll) {
      FThreadPool.push_back(thread);  // it parks itself
      return;
    }
  }
  DisposeThread(thread);
}

void TIdSchedulerOfThreadPool::TerminateAllYarns() {
  TIdSchedulerOfThread::TerminateAllYarns();
  for (;;) {
    TIdThreadWithTask* thread;
    {
      std::lock_guard<TCriticalSection> g(FPoolLock);
      if (FThreadPool.empty()) return;
      thread = FThreadPool.back();
      FThreadPool.pop_back();
    }
    DisposeThread(thread);  // a pooled thread is parked, never the caller
  }
}

size_t TIdSchedulerOfThreadPool::PoolCount() {
  std::lock_guard<TCriticalSection> g(FPoolLock);
  return FThreadPool.size();
}

}  // namespace nyx
