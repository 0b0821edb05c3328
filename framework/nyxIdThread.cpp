#include "framework/nyxIdThread.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "framework/nyxIdSchedulerOfThread.h"

namespace nyx {

namespace {
std::atomic<int32_t> GThreadCount{0};
std::atomic<int32_t> GStartFailures{0};

// Takes one of the failures SetStartFailures asked for and raises it as a
// failed OS thread creation does.
void TakeStartFailure() {
  int32_t left = GStartFailures.load();
  while (left > 0 && !GStartFailures.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0)
    throw EThread(String("Thread creation error: ") +
                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
}
}  // namespace

void WithCurrentException(const std::function<void(const Exception&)>& fn) {
  try {
    throw;
  } catch (const Exception& e) {
    fn(e);
  } catch (const std::exception& e) {
    Exception wrapped(e.what());
    fn(wrapped);
  } catch (...) {
    Exception wrapped("Unknown exception");
    fn(wrapped);
  }
}

namespace {
String CurrentExceptionClassName() {
  try {
    throw;
  } catch (const Exception& e) {
    return e.ClassName();
  } catch (...) {
    return "Exception";
  }
}
}  // namespace

// ---- TIdThread ------------------------------------------------------------------------

TIdThread::TIdThread(bool ACreateSuspended, const String& AName, bool ALoop)
    : TThread(ACreateSuspended), FLock(std::make_unique<TCriticalSection>()), FLoop(ALoop), FName(AName) {
  FOptions.Include(itoDataOwner);
  if (ACreateSuspended) SetStopAsked(true);
  GThreadCount.fetch_add(1);
}

TIdThread::~TIdThread() { GThreadCount.fetch_sub(1); }

int32_t TIdThread::LiveCount() { return GThreadCount.load(); }

void TIdThread::SetStartFailures(int32_t ACount) { GStartFailures.store(std::max(ACount, 0)); }

void TIdThread::BeforeDestruction() {
  TThread::BeforeDestruction();  // ends and joins the OS thread
  if (HasOption(itoReqCleanup)) CleanupAfterRun();
  // A yarn still pointing at this thread must not try to dispose of it.
  if (auto* yt = dynamic_cast<TIdYarnOfThread*>(FYarn); yt && yt->Thread() == this) yt->ForgetThread();
  FreeAndNil(FYarn);
  {
    // Nobody else may still be inside the lock.
    std::lock_guard<TCriticalSection> g(*FLock);
    FLockGone.store(true);
  }
  FLock.reset();
}

void TIdThread::IncludeOption(TIdThreadOption o) {
  std::lock_guard<TCriticalSection> g(*FLock);
  FOptions.Include(o);
}
void TIdThread::ExcludeOption(TIdThreadOption o) {
  std::lock_guard<TCriticalSection> g(*FLock);
  FOptions.Exclude(o);
}
bool TIdThread::HasOption(TIdThreadOption o) {
  std::lock_guard<TCriticalSection> g(*FLock);
  return FOptions.Contains(o);
}
TIdThreadOptions TIdThread::Options() {
  std::lock_guard<TCriticalSection> g(*FLock);
  return FOptions;
}

void TIdThread::Start() {
  std::lock_guard<TCriticalSection> g(*FLock);
  if (!Stopped()) return;
  if (!Started()) TakeStartFailure();
  if (!Terminated()) SetStopAsked(false);
  Resume();
}

void TIdThread::StartParked() {
  std::lock_guard<TCriticalSection> g(*FLock);
  if (Started()) return;
  TakeStartFailure();
  // itoStopped stays: the body parks at the top of its loop.
  Resume();
}

void TIdThread::Stop() {
  std::lock_guard<TCriticalSection> g(*FLock);
  if (Stopped()) return;
  if (FStopMode == smTerminate) Terminate();
  SetStopAsked(true);
}

void TIdThread::Terminate() {
  std::lock_guard<TCriticalSection> g(*FLock);
  SetStopAsked(true);
  TThread::Terminate();
}

void TIdThread::SetStopAsked(bool AAsked) {
  if (AAsked)
    FOptions.Include(itoStopped);
  else
    FOptions.Exclude(itoStopped);
  FStopAsked.store(AAsked, std::memory_order_release);
}

bool TIdThread::StoppedWhileRunning() const {
  // Only the thread parks itself, so running it is not parked, and its
  // lock is still there: no lock needed between two passes of Run.
  return Terminated() || FStopAsked.load(std::memory_order_acquire);
}

bool TIdThread::Stopped() {
  if (FLockGone.load()) return true;
  std::lock_guard<TCriticalSection> g(*FLock);
  return Terminated() || FOptions.Contains(itoStopped) || Suspended();
}

void TIdThread::SleepUnlessStopped(uint32_t AMSec) {
  for (uint32_t waited = 0; waited < AMSec && !Stopped(); waited += 10) Sleep(10);
}

void TIdThread::TerminateAndWaitFor() {
  if (FreeOnTerminate) throw EIdThreadTerminateAndWaitFor(RSThreadTerminateAndWaitFor);
  Terminate();
  // Wakes a parked thread; one never started has nothing to end.
  if (Started()) Start();
  WaitFor();
}

void TIdThread::CleanupAfterRun() {
  ExcludeOption(itoReqCleanup);
  TIdYarn* yarn = FYarn;
  auto* yt = dynamic_cast<TIdYarnOfThread*>(yarn);
  if (yt != nullptr && yt->Scheduler() != nullptr) {
    TIdYarnList::TLocked locked(yt->Scheduler()->ActiveYarns());
    std::vector<TIdYarn*>& items = locked.Items();
    auto it = std::find(items.begin(), items.end(), yarn);
    if (it != items.end()) {
      items.erase(it);
      FYarn = nullptr;
      TObject::Free(yt);  // its destructor releases it with the scheduler
    }
  } else if (yarn != nullptr) {
    FreeAndNil(FYarn);
  }
  if (HasOption(itoDataOwner)) FreeAndNil(FData);
}

void TIdThread::HandleTerminatingException(const Exception& AException) {
  if (OnException) OnException(this, AException);
}

void TIdThread::NotifyStopped() {
  if (OnStopped) OnStopped(this);
}

bool TIdThread::HandleRunError(const Exception& AException) {
  (void)AException;
  return false;
}

void TIdThread::Execute() {
  try {
    if (FName.empty()) FName = RSUnknownThreadName;
    NameCurrentThread(FName);
    bool leftByException = false;
    try {
      BeforeThreadLoop();
      while (!Terminated()) {
        if (Stopped()) {
          NotifyStopped();
          std::unique_lock lock(*FLock);
          if (Terminated()) break;
          if (FOptions.Contains(itoStopped)) {
            // Start() takes FLock before waking us, so it cannot slip in
            // between this check and the park, which leaves the lock.
            ParkSelf(lock.release());
            if (Terminated()) break;
          }
        }
        IncludeOption(itoReqCleanup);
        try {
          try {
            PrepareRunPass();
            do {
              try {
                Run();
              } catch (...) {
                bool goOn = false;
                WithCurrentException([&](const Exception& e) { goOn = HandleRunError(e); });
                if (!goOn) {
                  Terminate();
                  throw;
                }
              }
            } while (FLoop && !StoppedWhileRunning());
          } catch (...) {
            AfterRun();
            throw;
          }
          AfterRun();
        } catch (...) {
          Terminate();
          leftByException = true;
          throw;
        }
        CleanupAfterRun();
      }
    } catch (...) {
      // Heard before the clean-up releases the yarn: whoever waits for the
      // yarns (a deactivating server) may free what the handler reaches as
      // soon as the last one is gone.
      TerminatingExceptionCaught();
      if ((leftByException && HasOption(itoReqCleanup)) || FYarn != nullptr) {
        try {
          CleanupAfterRun();
        } catch (...) {
        }
      }
      AfterThreadLoop();
      return;
    }
    // Terminated before a pass ever ran (a scheduler stopping a yarn that was
    // just started): the yarn is still held, and only its release lets the
    // scheduler's wait for its yarns end.
    if (FYarn != nullptr) CleanupAfterRun();
    AfterThreadLoop();
  } catch (...) {
    TerminatingExceptionCaught();
  }
}

void TIdThread::TerminatingExceptionCaught() {
  FTerminatingExceptionClass = CurrentExceptionClassName();
  WithCurrentException([&](const Exception& e) {
    FTerminatingException = e.Message();
    try {
      HandleTerminatingException(e);
    } catch (...) {
    }
  });
  Terminate();
}

// ---- TIdThreadWithTask -------------------------------------------------------------------

TIdThreadWithTask::TIdThreadWithTask(TIdTask* ATask, const String& AName)
    : TIdThread(true, AName, true), FTask(ATask) {}

TIdThreadWithTask::~TIdThreadWithTask() = default;

void TIdThreadWithTask::BeforeDestruction() {
  TIdThread::BeforeDestruction();
  TIdTask* task = FTask;
  FTask = nullptr;
  TObject::Free(task);
}

void TIdThreadWithTask::CleanupAfterRun() {
  // Run by a scheduler, the task (a server's context and its connection)
  // goes before the yarn: a deactivating server waits only for the yarns,
  // and the program may end or a pool keep this thread parked once they are
  // gone. A thread of its own keeps its task until it is freed.
  if (FYarn != nullptr) TObject::Free(std::exchange(FTask, nullptr));
  TIdThread::CleanupAfterRun();
}

void TIdThreadWithTask::SetTask(TIdTask* ATask) {
  if (ATask == FTask) return;
  TIdTask* old = FTask;
  FTask = ATask;
  TObject::Free(old);
}

TIdTask* TIdThreadWithTask::TakeTask() {
  TIdTask* task = FTask;
  FTask = nullptr;
  return task;
}

void TIdThreadWithTask::PrepareRunPass() {
  if (FTask) FTask->DoBeforeRun();
}

void TIdThreadWithTask::Run() {
  if (FTask == nullptr || !FTask->DoRun()) Stop();
}

void TIdThreadWithTask::AfterRun() {
  if (FTask) FTask->DoAfterRun();
}

void TIdThreadWithTask::HandleTerminatingException(const Exception& AException) {
  TIdThread::HandleTerminatingException(AException);
  if (FTask) FTask->DoException(AException);
}

}  // namespace nyx
