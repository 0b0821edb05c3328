#include "framework/nyxIdSchedulerOfThread.h"

#include "platform/Format.h"

namespace nyx {

TIdYarnOfThread::TIdYarnOfThread(TIdScheduler* AScheduler, TIdThreadWithTask* AThread)
    : FScheduler(AScheduler), FThread(AThread) {
  if (FThread) FThread->SetYarn(this);
}

TIdYarnOfThread::~TIdYarnOfThread() {
  if (FScheduler == nullptr) return;
  FScheduler->BeginRelease();
  try {
    FScheduler->ReleaseYarn(this);
  } catch (...) {
    // Nothing may leave a destructor; the yarn is gone from the list anyway.
  }
  FScheduler->EndRelease();
}

TIdSchedulerOfThread::TIdSchedulerOfThread(TComponent* AOwner) : TIdScheduler(AOwner) {
  ThreadClass = [](TIdTask* ATask, const String& AName) { return new TIdThreadWithTask(ATask, AName); };
}

void TIdSchedulerOfThread::BeforeDestruction() {
  if (!FTerminatedAll.exchange(true)) TerminateAllYarns();
  TIdScheduler::BeforeDestruction();
}

void TIdSchedulerOfThread::CheckThreadLimit() {
  // "More than": one yarn more than MaxThreads may exist, the one a server
  // keeps waiting in accept besides its connections.
  if (MaxThreads != 0 && FActiveYarns->Count() > MaxThreads)
    throw EIdSchedulerMaxThreadsExceeded(RSchedMaxThreadEx);
}

TIdThreadWithTask* TIdSchedulerOfThread::NewThread() {
  CheckThreadLimit();
  return MakeThread();
}

TIdThreadWithTask* TIdSchedulerOfThread::MakeThread() {
  TIdThreadWithTask* t = ThreadClass(nullptr, Format("%s User", {Name()}));
  if (ThreadPriority != tpNormal) t->SetPriority(ThreadPriority);
  if (!t->Started()) t->SetStackSize(ThreadStackSize);
  return t;
}

TIdYarnOfThread* TIdSchedulerOfThread::NewYarn(TIdThreadWithTask* AThread) {
  if (AThread == nullptr) throw EIdException(RSThreadSchedulerThreadRequired);
  return new TIdYarnOfThread(this, AThread);
}

void TIdSchedulerOfThread::StartYarn(TIdYarn* AYarn, TIdTask* ATask) {
  TIdThreadWithTask* thread = static_cast<TIdYarnOfThread*>(AYarn)->Thread();
  thread->SetTask(ATask);
  try {
    thread->Start();
  } catch (...) {
    // No OS thread: the task stays the caller's, so a pooled thread does not
    // keep it (and its connection) while it waits for the next one.
    thread->TakeTask();
    throw;
  }
}

void TIdSchedulerOfThread::TerminateYarn(TIdYarn* AYarn) {
  auto* y = static_cast<TIdYarnOfThread*>(AYarn);
  if (y->Thread() == nullptr || y->Thread()->Suspended()) {
    // Never started, or parked: nobody else will free it.
    TObject::Free(y);
  } else {
    y->Thread()->Stop();
  }
}

void TIdSchedulerOfThread::DisposeThread(TIdThreadWithTask* AThread) {
  AThread->Terminate();
  if (TThread::CurrentThread() == AThread) {
    AThread->FreeOnTerminate = true;
    return;
  }
  // Free wakes a parked thread and waits for it. A thread never started is
  // only dropped: starting it just to end it could fail again (the OS is out
  // of threads), and here that would be inside a yarn's destructor.
  AThread->Free();
}

TIdYarn* TIdSchedulerOfThread::AddYarnFor(TIdThreadWithTask* AThread) {
  TIdYarnOfThread* yarn;
  try {
    yarn = NewYarn(AThread);
  } catch (...) {
    if (AThread) DisposeThread(AThread);
    throw;
  }
  FActiveYarns->Add(yarn);
  return yarn;
}

void TIdSchedulerOfThread::ReplaceThread(TIdYarnOfThread* AYarn, TIdThreadWithTask* AThread) {
  TIdThreadWithTask* old = AYarn->FThread;
  AYarn->FThread = AThread;
  AThread->SetYarn(AYarn);
  if (old) {
    old->SetYarn(nullptr);
    DisposeThread(old);
  }
}

TIdThreadWithTask* TIdSchedulerOfThread::DetachThread(TIdYarn* AYarn) {
  auto* y = static_cast<TIdYarnOfThread*>(AYarn);
  TIdThreadWithTask* thread = y->FThread;
  y->FThread = nullptr;
  TIdScheduler::ReleaseYarn(AYarn);
  if (thread) thread->SetYarn(nullptr);
  return thread;
}

}  // namespace nyx
