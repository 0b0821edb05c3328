#include "platform/Threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace nyx {

// ---- thread names -------------------------------------------------------------------

String CutThreadName(const String& name) {
  constexpr size_t kMax = 15;  // TASK_COMM_LEN - 1
  if (name.size() <= kMax) return name;
  size_t n = kMax;
  // Step back over continuation bytes so no UTF-8 sequence is split.
  while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

void NameCurrentThread(const String& name) {
  pthread_setname_np(pthread_self(), CutThreadName(name).c_str());
}

String CurrentThreadOSName() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

// ---- main-thread queue -----------------------------------------------------------------

namespace {

struct TSyncCall {
  TThreadMethod Method;
  const void* Owner = nullptr;
  bool Synchronous = false;
  bool Done = false;  // guarded by the queue mutex
  std::exception_ptr Raised;
};
using TSyncCallPtr = std::shared_ptr<TSyncCall>;

struct TSyncQueue {
  std::mutex Mutex;
  std::condition_variable Cond;      // the main thread waits for calls or a wake
  std::condition_variable DoneCond;  // synchronous callers and removers wait here
  std::deque<TSyncCallPtr> Calls;
  TSyncCallPtr Running;
  uint64_t WakeGeneration = 0;
  std::atomic<size_t> Pending{0};  // Calls.size() + (Running ? 1 : 0), read without the lock
  std::function<void()> Wake;
  std::atomic<bool> MainLoop{false};
  std::atomic<TThreadID> Main;
};

// Never destroyed: threads may still queue while static destructors run.
TSyncQueue& Q() {
  static TSyncQueue* q = new TSyncQueue;
  return *q;
}

// Captures the process's main thread at start-up.
const bool kMainCaptured = [] {
  Q().Main.store(std::this_thread::get_id());
  return true;
}();

void NotifyQueued() {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> g(Q().Mutex);
    wake = Q().Wake;
  }
  Q().Cond.notify_all();
  if (wake) wake();
}

// Wakes a main thread waiting in WaitFor without adding a call.
void WakeMainWaiter() {
  {
    std::lock_guard<std::mutex> g(Q().Mutex);
    ++Q().WakeGeneration;
  }
  Q().Cond.notify_all();
}

// Runs the front call; the queue mutex is held on entry and on return.
// A queued call's exception is returned; a synchronous call's goes to its caller.
std::exception_ptr RunFront(std::unique_lock<std::mutex>& l) {
  TSyncQueue& q = Q();
  TSyncCallPtr call = q.Calls.front();
  q.Calls.pop_front();
  q.Running = call;
  l.unlock();
  std::exception_ptr raised;
  try {
    call->Method();
  } catch (...) {
    raised = std::current_exception();
  }
  l.lock();
  q.Running.reset();
  q.Pending.fetch_sub(1);
  if (call->Synchronous) {
    call->Raised = raised;
    call->Done = true;
    raised = nullptr;
  }
  q.DoneCond.notify_all();
  return raised;
}

void CheckMain(const char* what) {
  if (!IsMainThread()) throw EThread(String(what) + " called from a thread which is NOT the main thread");
}

// Main thread: runs queued calls until done() holds. Exceptions of queued
// calls are kept and the first is raised once done() holds.
void MainWaitUntil(const std::function<bool()>& done) {
  TSyncQueue& q = Q();
  std::exception_ptr first;
  std::unique_lock<std::mutex> l(q.Mutex);
  for (;;) {
    if (done()) break;
    if (!q.Calls.empty()) {
      std::exception_ptr e = RunFront(l);
      if (e && !first) first = e;
      continue;
    }
    uint64_t gen = q.WakeGeneration;
    q.Cond.wait_for(l, std::chrono::milliseconds(200),
                    [&] { return !q.Calls.empty() || q.WakeGeneration != gen; });
  }
  l.unlock();
  if (first) std::rethrow_exception(first);
}

thread_local TThread* tlsCurrentThread = nullptr;

}  // namespace

TThreadID MainThreadID() { return Q().Main.load(); }
bool IsMainThread() { return std::this_thread::get_id() == Q().Main.load(); }
void SetMainThread(TThreadID id) { Q().Main.store(id); }

namespace {

// Adds a call for the main thread and wakes it.
TSyncCallPtr Enqueue(TThreadMethod method, const void* owner, bool synchronous) {
  auto call = std::make_shared<TSyncCall>();
  call->Method = std::move(method);
  call->Owner = owner;
  call->Synchronous = synchronous;
  {
    std::lock_guard<std::mutex> g(Q().Mutex);
    Q().Calls.push_back(call);
    Q().Pending.fetch_add(1);
  }
  NotifyQueued();
  return call;
}

}  // namespace

void Queue(TThreadMethod method, const void* owner) { Enqueue(std::move(method), owner, false); }

void Synchronize(TThreadMethod method, const void* owner) {
  if (IsMainThread()) {
    method();
    return;
  }
  TSyncQueue& q = Q();
  TSyncCallPtr call = Enqueue(std::move(method), owner, true);
  std::unique_lock<std::mutex> l(q.Mutex);
  q.DoneCond.wait(l, [&] { return call->Done; });
  if (call->Raised) std::rethrow_exception(call->Raised);
}

bool CheckSynchronize(int32_t timeout) {
  CheckMain("CheckSynchronize");
  TSyncQueue& q = Q();
  std::unique_lock<std::mutex> l(q.Mutex);
  if (q.Calls.empty() && timeout > 0) {
    uint64_t gen = q.WakeGeneration;
    q.Cond.wait_for(l, std::chrono::milliseconds(timeout),
                    [&] { return !q.Calls.empty() || q.WakeGeneration != gen; });
  }
  // Only the calls present now: a call that queues another does not loop here.
  size_t n = q.Calls.size();
  bool ran = false;
  for (size_t i = 0; i < n && !q.Calls.empty(); ++i) {
    ran = true;
    if (std::exception_ptr e = RunFront(l)) {
      l.unlock();
      std::rethrow_exception(e);
    }
  }
  return ran;
}

void RemoveQueuedEvents(const void* owner) {
  TSyncQueue& q = Q();
  if (owner == nullptr || q.Pending.load() == 0) return;
  std::unique_lock<std::mutex> l(q.Mutex);
  bool woke = false;
  for (auto it = q.Calls.begin(); it != q.Calls.end();) {
    if ((*it)->Owner == owner) {
      if ((*it)->Synchronous) {
        (*it)->Done = true;
        woke = true;
      }
      it = q.Calls.erase(it);
      q.Pending.fetch_sub(1);
    } else {
      ++it;
    }
  }
  if (woke) q.DoneCond.notify_all();
  if (!IsMainThread())
    q.DoneCond.wait(l, [&] { return !q.Running || q.Running->Owner != owner; });
}

size_t QueuedCallCount() {
  std::lock_guard<std::mutex> g(Q().Mutex);
  return Q().Calls.size();
}

void SetWakeMainThread(std::function<void()> wake) {
  std::lock_guard<std::mutex> g(Q().Mutex);
  Q().Wake = std::move(wake);
}

void SetMainLoopInstalled(bool installed) { Q().MainLoop.store(installed); }
bool MainLoopInstalled() { return Q().MainLoop.load(); }

// ---- TThread ------------------------------------------------------------------------

TThread::TThread(bool createSuspended) : FCreateSuspended(createSuspended) {}

TThread::~TThread() {
  RemoveQueuedEvents(this);
  // Reached without Free() only by mistake; never leave an OS thread unjoined.
  ReleaseOS();
}

namespace {

// Joins the threads that free themselves, one after the other, on a thread
// of its own. A detached thread gives its stack back as it exits, under the
// C library's stack lock that every new thread needs too; thousands ending
// together (a server's closed connections) queued there for half a minute
// while a new connection's thread waited behind them. Joined here, only
// this thread gives stacks back, and a new thread waits for one at most.
class TThreadReaper {
 public:
  // False when no reaper thread can be had (the caller detaches instead).
  bool Add(pthread_t aThread) {
    std::lock_guard<std::mutex> g(FLock);
    if (!FRunning) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      FRunning = true;
    }
    FPending.push_back(aThread);
    FWake.notify_one();
    return true;
  }

 private:
  void Run() {
    std::vector<pthread_t> batch;
    std::unique_lock<std::mutex> l(FLock);
    for (;;) {
      FWake.wait(l, [this] { return !FPending.empty(); });
      batch.swap(FPending);
      l.unlock();
      for (pthread_t thread : batch) pthread_join(thread, nullptr);
      batch.clear();
      l.lock();
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::vector<pthread_t> FPending;
  bool FRunning = false;
};

// Never destroyed: threads may still free themselves while the process ends.
TThreadReaper& Reaper() {
  static TThreadReaper* reaper = new TThreadReaper;
  return *reaper;
}

}  // namespace

void TThread::ReleaseOS() {
  if (!FJoinable) return;
  FJoinable = false;
  if (!pthread_equal(FHandle, pthread_self()))
    pthread_join(FHandle, nullptr);
  else if (!Reaper().Add(FHandle))
    pthread_detach(FHandle);
}

void TThread::AfterConstruction() {
  if (!FCreateSuspended) Launch();
}

void TThread::BeforeDestruction() {
  if (Started() && std::this_thread::get_id() != FThreadID) {
    if (!Finished()) {
      Terminate();
      Resume();
    }
    try {
      WaitFor();
    } catch (...) {
      // A queued main-thread call raised while we waited: destruction goes on.
    }
  }
  TObject::BeforeDestruction();
}

void TThread::SetStackSize(size_t bytes) {
  if (Started()) throw EThread("Cannot set the stack size of a started thread");
  FStackSize = bytes;
}

namespace {

// The stack size pthread_attr_setstacksize takes for a request: at least the
// OS minimum, in whole pages.
size_t UsableStackSize(size_t bytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  bytes = std::max(bytes, size_t(PTHREAD_STACK_MIN));
  return (bytes + page - 1) / page * page;
}

// The id std::this_thread::get_id() gives on the thread. libstdc++'s id
// wraps the pthread_t (its constructor from one is public).
TThreadID ThreadIDOf(pthread_t handle) {
#if defined(__GLIBCXX__)
  return TThreadID(handle);
#else
#error "TThreadID from a pthread_t needs libstdc++"
#endif
}

}  // namespace

void TThread::Launch() {
  std::lock_guard<std::mutex> g(FStateMutex);
  if (FStarted.load()) return;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0 && FStackSize != 0) rc = pthread_attr_setstacksize(&attr, UsableStackSize(FStackSize));
  if (rc == 0) rc = pthread_create(&FHandle, &attr, &TThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw EThread(String("Thread creation error: ") + std::generic_category().message(rc));
  FJoinable = true;
  FThreadID = ThreadIDOf(FHandle);
  FStarted.store(true, std::memory_order_release);
}

void* TThread::ThreadProc(void* arg) {
  auto* self = static_cast<TThread*>(arg);
  {
    // Launch() holds the state lock until FThreadID is set.
    std::lock_guard<std::mutex> g(self->FStateMutex);
  }
  tlsCurrentThread = self;
  try {
    self->Execute();
  } catch (...) {
    self->FFatalException = std::current_exception();
  }
  try {
    self->DoTerminate();
  } catch (...) {
    if (!self->FFatalException) self->FFatalException = std::current_exception();
  }
  // Read before Finished is published: from then on the owner may free us.
  const bool freeIt = self->FreeOnTerminate;
  if (freeIt) {
    self->ReleaseOS();  // the reaper joins a thread that frees itself
    self->FFinished.store(true, std::memory_order_release);
    tlsCurrentThread = nullptr;
    TObject::Free(self);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(self->FStateMutex);
    self->FFinished.store(true, std::memory_order_release);
    self->FStateCond.notify_all();
  }
  tlsCurrentThread = nullptr;
  WakeMainWaiter();
  return nullptr;
}

void TThread::DoTerminate() {
  if (!OnTerminate) return;
  if (MainLoopInstalled())
    nyx::Synchronize([this] { OnTerminate(this); }, this);
  else
    OnTerminate(this);
}

void TThread::Start() {
  if (!Started()) {
    Launch();
    return;
  }
  std::lock_guard<std::mutex> g(FStateMutex);
  if (!FParked) throw EThread("Cannot call Start on a running or suspended thread");
  FParked = false;
  FStateCond.notify_all();
}

void TThread::Resume() {
  if (!Started()) {
    Launch();
    return;
  }
  std::lock_guard<std::mutex> g(FStateMutex);
  if (FParked) {
    FParked = false;
    FStateCond.notify_all();
  }
}

void TThread::Suspend() { ParkSelf(nullptr); }

void TThread::ParkSelf(TCriticalSection* lockToLeave) {
  if (!Started() || std::this_thread::get_id() != FThreadID) {
    if (lockToLeave) lockToLeave->Leave();
    throw EThread("A thread can only suspend itself");
  }
  std::unique_lock<std::mutex> l(FStateMutex);
  FParked = true;
  if (lockToLeave) lockToLeave->Leave();
  FStateCond.wait(l, [this] { return !FParked; });
}

bool TThread::Suspended() const {
  if (!Started()) return true;
  std::lock_guard<std::mutex> g(FStateMutex);
  return FParked;
}

void TThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  TerminatedSet();
}

int32_t TThread::WaitFor() {
  if (!Started()) return FReturnValue;
  if (std::this_thread::get_id() == FThreadID) throw EThread("A thread cannot wait for itself");
  if (IsMainThread()) {
    MainWaitUntil([this] { return Finished(); });
  } else {
    std::unique_lock<std::mutex> l(FStateMutex);
    FStateCond.wait(l, [this] { return Finished(); });
  }
  JoinOS();
  return FReturnValue;
}

void TThread::JoinOS() {
  std::lock_guard<std::mutex> g(FJoinMutex);
  ReleaseOS();
}

String TThread::FatalExceptionMessage() const {
  if (!FFatalException) return {};
  try {
    std::rethrow_exception(FFatalException);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

TThread* TThread::CurrentThread() { return tlsCurrentThread; }

bool TThread::CheckTerminated() {
  TThread* t = tlsCurrentThread;
  return t != nullptr && t->Terminated();
}

void TThread::Synchronize(const TThreadMethod& method) { nyx::Synchronize(method, this); }
void TThread::Queue(const TThreadMethod& method) { nyx::Queue(method, this); }

}  // namespace nyx
