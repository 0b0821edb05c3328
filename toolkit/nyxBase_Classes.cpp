#include "toolkit/nyxBase_Classes.h"

#include <unistd.h>

#include <algorithm>

#include "platform/Clock.h"

namespace nyx {

using namespace std::chrono_literals;

// ---- locked lists ---------------------------------------------------------------------

void RaiseDuplicateItem(const void* item) {
  throw EListError("List does not allow duplicates ($0" + IntToHex(reinterpret_cast<uintptr_t>(item), 1) + ")");
}

void RaiseListIndex(int32_t index) { throw EListError("List index out of bounds (" + IntToStr(index) + ")"); }

TnyxThreadSafeStringList::~TnyxThreadSafeStringList() {
  std::lock_guard guard(FLock);
  TStringList::Clear();
}

String TnyxThreadSafeStringList::StringAt(int index) const {
  std::lock_guard guard(FLock);
  return TStringList::Get(index);
}

int TnyxThreadSafeStringList::Count() const {
  std::lock_guard guard(FLock);
  return TStringList::Count();
}

const String& TnyxThreadSafeStringList::Get(int index) const {
  std::lock_guard guard(FLock);
  return TStringList::Get(index);
}

void TnyxThreadSafeStringList::Put(int index, const String& s) {
  std::lock_guard guard(FLock);
  TStringList::Put(index, s);
}

TObject* TnyxThreadSafeStringList::GetObject(int index) const {
  std::lock_guard guard(FLock);
  return TStringList::GetObject(index);
}

void TnyxThreadSafeStringList::PutObject(int index, TObject* obj) {
  std::lock_guard guard(FLock);
  TStringList::PutObject(index, obj);
}

void TnyxThreadSafeStringList::Insert(int index, const String& s) {
  std::lock_guard guard(FLock);
  TStringList::Insert(index, s);
}

void TnyxThreadSafeStringList::Delete(int index) {
  std::lock_guard guard(FLock);
  TStringList::Delete(index);
}

void TnyxThreadSafeStringList::Clear() {
  std::lock_guard guard(FLock);
  TStringList::Clear();
}

int TnyxThreadSafeStringList::Add(const String& s) {
  std::lock_guard guard(FLock);
  return TStringList::Add(s);
}

int TnyxThreadSafeStringList::AddObject(const String& s, TObject* obj) {
  std::lock_guard guard(FLock);
  return TStringList::AddObject(s, obj);
}

void TnyxThreadSafeStringList::AddStrings(const TStrings& other) {
  // Copied first, so this list's lock is never held while another list's is
  // taken (two lists adding each other's lines cannot deadlock).
  TStringList copy;
  copy.TStrings::AddStrings(other);
  std::lock_guard guard(FLock);
  TStringList::AddStrings(copy);
}

void TnyxThreadSafeStringList::Exchange(int a, int b) {
  std::lock_guard guard(FLock);
  TStringList::Exchange(a, b);
}

int TnyxThreadSafeStringList::IndexOf(const String& s) const {
  std::lock_guard guard(FLock);
  return TStringList::IndexOf(s);
}

void TnyxThreadSafeStringList::Assign(const TPersistent* source) {
  // As AddStrings: the source is read before this list's lock is taken.
  TStringList copy;
  copy.Assign(source);
  std::lock_guard guard(FLock);
  TStringList::Assign(&copy);
}

int TnyxThreadSafeStringList::IndexOfName(const String& name) const {
  std::lock_guard guard(FLock);
  return TStringList::IndexOfName(name);
}

int TnyxThreadSafeStringList::IndexOfObject(const TObject* obj) const {
  std::lock_guard guard(FLock);
  return TStringList::IndexOfObject(obj);
}

String TnyxThreadSafeStringList::Names(int index) const {
  std::lock_guard guard(FLock);
  return TStringList::Names(index);
}

String TnyxThreadSafeStringList::Values(const String& name) const {
  std::lock_guard guard(FLock);
  return TStringList::Values(name);
}

void TnyxThreadSafeStringList::SetValue(const String& name, const String& value) {
  std::lock_guard guard(FLock);
  TStringList::SetValue(name, value);
}

String TnyxThreadSafeStringList::ValueFromIndex(int index) const {
  std::lock_guard guard(FLock);
  return TStringList::ValueFromIndex(index);
}

String TnyxThreadSafeStringList::Text() const {
  std::lock_guard guard(FLock);
  return TStringList::Text();
}

void TnyxThreadSafeStringList::SetText(std::string_view text) {
  std::lock_guard guard(FLock);
  TStringList::SetText(text);
}

String TnyxThreadSafeStringList::DelimitedText() const {
  std::lock_guard guard(FLock);
  return TStringList::DelimitedText();
}

void TnyxThreadSafeStringList::SetDelimitedText(std::string_view text) {
  std::lock_guard guard(FLock);
  TStringList::SetDelimitedText(text);
}

String TnyxThreadSafeStringList::CommaText() const {
  std::lock_guard guard(FLock);
  return TStringList::CommaText();
}

void TnyxThreadSafeStringList::SetCommaText(std::string_view text) {
  std::lock_guard guard(FLock);
  TStringList::SetCommaText(text);
}

std::vector<String> TnyxThreadSafeStringList::ToVector() const {
  std::lock_guard guard(FLock);
  return TStringList::ToVector();
}

bool TnyxThreadSafeStringList::Find(const String& s, int& index) const {
  std::lock_guard guard(FLock);
  return TStringList::Find(s, index);
}

void TnyxThreadSafeStringList::Sort() {
  std::lock_guard guard(FLock);
  TStringList::Sort();
}

void TnyxThreadSafeStringList::SetSorted(bool value) {
  std::lock_guard guard(FLock);
  TStringList::SetSorted(value);
}

// ---- component base ------------------------------------------------------------------

void TnyxComponent_Base::MarkDestroying(TComponent* component) {
  if (auto* lib = dynamic_cast<TnyxComponent_Base*>(component)) lib->FDestroying.store(true, std::memory_order_release);
  for (int i = 0; i < component->ComponentCount(); ++i) MarkDestroying(component->Components(i));
}

void TnyxComponent_Base::FreeInstance() {
  MarkDestroying(this);
  TComponent::FreeInstance();
}

void TnyxComponent_Base::BeforeDestruction() {
  FDestroying.store(true, std::memory_order_release);
  // Nothing queued for this component may run on it while it is torn down
  // (freeing owned threads drains the main-thread queue).
  RemoveQueuedEvents(this);
  TComponent::BeforeDestruction();
  RemoveQueuedEvents(this);
}

// ---- framework thread with its OS thread id ------------------------------------------

TnyxIdThread::TnyxIdThread(bool ACreateSuspended, bool ALoop, const String& AName)
    : TIdThread(ACreateSuspended, AName, ALoop) {}

String TnyxIdThread::DebugName() const {
  std::lock_guard guard(FDebugNameMutex);
  return FDebugName;
}

void TnyxIdThread::SetDebugName(const String& Value) {
  std::lock_guard guard(FDebugNameMutex);
  FDebugName = Value;
}

bool TnyxIdThread::IsCurrentThread() const {
  uint32_t id = ThreadId();
  return id != 0 && id == uint32_t(::gettid());
}

bool TnyxIdThread::IsExecutingOnCurrentThread() const {
  return IsExecuting() && FExecutingThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void TnyxIdThread::Run() {
  if (FThreadId.load(std::memory_order_relaxed) == 0) FThreadId.store(uint32_t(::gettid()), std::memory_order_release);
}

TnyxIdThread::TExecuting::TExecuting(TnyxIdThread& AThread)
    : FThread(AThread),
      FWasExecuting(AThread.FIsExecuting.load()),
      FPreviousThread(AThread.FExecutingThread.load()) {
  FThread.FExecutingThread.store(std::this_thread::get_id(), std::memory_order_release);
  FThread.FIsExecuting.store(true, std::memory_order_release);
}

TnyxIdThread::TExecuting::~TExecuting() {
  FThread.FExecutingThread.store(FPreviousThread, std::memory_order_release);
  FThread.FIsExecuting.store(FWasExecuting, std::memory_order_release);
}

// ---- timer thread ----------------------------------------------------------------------

TnyxTimer::TnyxTimer() : TnyxIdThread(false, true, "") {}

void TnyxTimer::BeforeDestruction() {
  const void* owner = static_cast<const TThread*>(this);
  // Terminated first: a tick that reaches the main thread from now on does nothing.
  Terminate();
  RemoveQueuedEvents(owner);
  TnyxIdThread::BeforeDestruction();
  // A tick queued by the last pass, before the thread ended.
  RemoveQueuedEvents(owner);
}

void TnyxTimer::SetEnabled(bool Value) {
  // The first countdown runs from here, not from when the thread gets to
  // run, and is set before Enabled shows: a caller that sees the timer
  // enabled and moves the clock is seen.
  if (Value && !Started()) FFirstStart.store(CurrentTicks(), std::memory_order_release);
  FEnabled.store(Value, std::memory_order_release);
  if (!Value)
    Terminate();
  else if (!Terminated())
    Start();
}

TnyxTimerOnTimer TnyxTimer::OnTimer() const {
  std::lock_guard guard(FEventsMutex);
  return FOnTimer;
}

void TnyxTimer::SetOnTimer(TnyxTimerOnTimer Value) {
  std::lock_guard guard(FEventsMutex);
  FOnTimer = std::move(Value);
}

TnyxTimerOnException TnyxTimer::OnException() const {
  std::lock_guard guard(FEventsMutex);
  return FOnException;
}

void TnyxTimer::SetOnException(TnyxTimerOnException Value) {
  std::lock_guard guard(FEventsMutex);
  FOnException = std::move(Value);
}

void TnyxTimer::TerminatedSet() {
  { std::lock_guard guard(FWaitMutex); }
  FWaitCond.notify_all();
}

void TnyxTimer::TickNow() {
  if (!Enabled()) return;
  {
    std::lock_guard guard(FWaitMutex);
    FTickNow.store(true, std::memory_order_release);
  }
  FWaitCond.notify_all();
}

bool TnyxTimer::WaitUntilTerminated(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(FWaitMutex);
  FWaitCond.wait_until(lock, deadline,
                       [this] { return Terminated() || FTickNow.load(std::memory_order_acquire); });
  return Terminated();
}

void TnyxTimer::Run() {
  TnyxIdThread::Run();
  try {
    // Whole 100 ms steps of the library clock, which tests move; the waits
    // below only look at it.
    const uint64_t start = FFirstStart.exchange(0, std::memory_order_acq_rel);
    const uint64_t due = (start ? start : CurrentTicks()) + uint64_t((std::max<int64_t>(Interval(), 0) + 99) / 100 * 100);
    auto deadline = std::chrono::steady_clock::now();
    while (CurrentTicks() < due && !FTickNow.load(std::memory_order_acquire)) {
      // Deadlines from the pass's start, so the steps do not drift.
      deadline += 100ms;
      if (WaitUntilTerminated(deadline)) return;
    }
    // A TickNow from here on asks for the next pass's tick.
    FTickNow.store(false, std::memory_order_release);
    Tick();
  } catch (const Exception& E) {
    DoException(E);
  }
}

void TnyxTimer::Tick() {
  switch (NotifyEvents()) {
    case neAsynchronous:
      // One tick waits on the main thread at most: a busy main thread or a
      // short interval must not pile ticks up without bound.
      if (!FTickQueued.exchange(true))
        Queue([this] {
          FTickQueued.store(false);
          if (!Terminated()) DoTimer();
        });
      break;
    case neSynchronous:
      Synchronize([this] {
        if (!Terminated()) DoTimer();
      });
      break;
    default:
      DoTimer();
      break;
  }
}

void TnyxTimer::DoTimer() {
  TnyxTimerOnTimer handler = OnTimer();
  if (!handler) return;
  try {
    TExecuting executing(*this);
    handler(this);
  } catch (const Exception& E) {
    if (!OnException()) throw;
    DoException(E);
  }
}

void TnyxTimer::DoException(const Exception& E) {
  TnyxTimerOnException handler = OnException();
  if (!handler) return;
  TExecuting executing(*this);
  handler(this, E);
}

void FreeIdThreadSafely(TnyxIdThread* AThread) {
  if (AThread == nullptr) return;
  if (AThread->IsCurrentThread() || TThread::CurrentThread() == AThread) {
    // Its own thread cannot wait for itself: it frees itself after this pass.
    AThread->FreeOnTerminate = true;
    AThread->Terminate();
    return;
  }
  if (AThread->IsExecutingOnCurrentThread()) {
    // Called by its own handler, run for it on this (the main) thread: the
    // handler has to return before the thread may go, so the free waits in
    // the main-thread queue.
    AThread->Terminate();
    Queue([AThread] { TObject::Free(AThread); });
    return;
  }
  // Waits for a running handler and the thread's end.
  TObject::Free(AThread);
}

}  // namespace nyx
