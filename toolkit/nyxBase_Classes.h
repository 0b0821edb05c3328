// Library base: the root of the library's components, the framework thread
// that knows its OS thread, the timer thread, and the locks and locked lists
// the library's classes share.
//
// Locks. Every lock here is re-entrant for the thread that holds it
// (TCriticalSection over std::recursive_mutex). TnyxCriticalSection::Acquire
// blocks until the lock is held; it never carries on without it.
//
// TnyxThreadList<T>: a list under its own lock. Every operation, IsEmpty
// included, holds the lock for its own duration; LockList hands the lock to
// the caller until UnlockList (or use TLocked). The lock is the innermost one
// of an operation: nothing here takes a second lock, so a caller may nest this
// list's lock inside its own. Add with Duplicates = dupError raises EListError
// "List does not allow duplicates ($0<address in hex>)" and leaves the list
// unchanged. Nobody may still wait for the list's lock when it is destroyed.
//
// TnyxThreadSafeStringList: every accessor takes the list's lock, composite
// ones (Text, IndexOfName, Values, ...) for their whole run. A reference
// handed out by Get/Strings stays valid only while the caller holds the lock
// (Lock/Unlock) and changes nothing meanwhile; StringAt returns a copy.
//
// TnyxComponent_Base: IsDestroying may be asked from any thread (a timer or
// connection thread testing its owner); it turns true when Free starts, for
// the component and every library component it owns. IsLoading and
// IsDesigning read the component state and belong to the component's thread.
// Freeing drops the main-thread calls queued with the component as owner.
//
// TnyxIdThread: a TIdThread that records the OS thread id (gettid) of its
// first Run pass, and marks while one of its handlers runs (IsExecuting), on
// whichever thread runs it.
//
// TnyxTimer: a looping thread whose pass counts Interval down in 100 ms steps
// of the library clock (CurrentTicks, platform/Clock.h; a tick of Interval
// 150 comes after 200 ms; Interval <= 0 ticks at once), looking at the clock
// every 100 ms, so a test that moves the clock sees the tick within a step
// (the first pass after SetEnabled(true) counts from that call); then it
// ticks by NotifyEvents: neNoSync calls OnTimer on the timer thread,
// neAsynchronous queues it to the main thread and goes on (at most one tick
// waits there at a time), neSynchronous runs it on the main thread and waits.
// A pass reads Interval once, at its start. Terminate (SetEnabled(false),
// Free) wakes a countdown at once through a condition variable; the pass ends
// without a tick and the thread ends for good. A tick that reaches the main
// thread after its timer was terminated does nothing, and freeing the timer
// drops its waiting ticks and waits for one that is running there.
// NewThread<TnyxTimer>() starts the thread at once, as the original does, so
// its first pass counts the default 60000 ms unless Interval was set before
// that pass began; `new TnyxTimer` followed by the setters and
// SetEnabled(true) starts it only then, with the chosen Interval. Interval,
// NotifyEvents, Enabled and IsExecuting are atomics; the handlers and
// DebugName are set under a lock and may be set while the thread runs.
// Exceptions of the Exception family raised by a pass go to DoException; any
// other exception ends the thread (kept as its TerminatingException). A
// queued tick's exception with no OnException reaches the main loop.
//
// FreeTimerSafely(T*&) clears the reference and stops and frees a
// TnyxIdThread from any thread:
//  - on the thread's own thread (inside a neNoSync handler, say) it returns at
//    once; the thread frees itself when its current pass ends;
//  - inside one of the thread's handlers run for it on the main thread it
//    returns at once; the thread is freed by a later main-thread call, after
//    the handler has returned;
//  - from any other thread it waits until a running handler has returned and
//    the thread has ended (the main thread runs queued calls meanwhile), so
//    the caller may then free what the handler uses. Do not call it while
//    holding a lock the handler takes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "framework/nyxIdThread.h"
#include "platform/EnumNames.h"
#include "platform/Objects.h"
#include "platform/StringList.h"
#include "platform/SyncObjs.h"
#include "platform/Threads.h"
#include "toolkit/nyxWebSocket_Types.h"

namespace nyx {

inline constexpr const char* RSnyxComponentVersion = "4.6.1";

// ---- locks --------------------------------------------------------------------------

class TnyxCriticalSection : public TCriticalSection {
  NYX_CLASSNAME(TnyxCriticalSection)
 public:
  // True when the calling thread holds the lock now.
  bool TryAcquire() { return TryEnter(); }
};

// An object owning one lock.
class TnyxThreadSafeBase : public TObject {
  NYX_CLASSNAME(TnyxThreadSafeBase)
 protected:
  virtual void DoEnterCS() { FCS.Enter(); }
  virtual void DoLeaveCS() { FCS.Leave(); }

  TnyxCriticalSection FCS;
};

class TnyxThreadSafe : public TnyxThreadSafeBase {
  NYX_CLASSNAME(TnyxThreadSafe)
 public:
  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
  // Lockable, for std::lock_guard.
  void lock() { EnterCS(); }
  void unlock() { LeaveCS(); }
};

// ---- locked lists -------------------------------------------------------------------

NYX_ENUM(TnyxThreadListType, uint8_t, tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary);
// The end RemoveItem searches from.
enum TListDirection : uint8_t { FromBeginning, FromEnd };

// "List does not allow duplicates ($0<hex>)".
[[noreturn]] void RaiseDuplicateItem(const void* item);
// "List index out of bounds (<index>)".
[[noreturn]] void RaiseListIndex(int32_t index);

namespace detail {
inline const void* ItemAddress(const void* item) { return item; }
template <class U>
const void* ItemAddress(const std::shared_ptr<U>& item) {
  return item.get();
}
}  // namespace detail

// A list of T (a pointer, or a shared_ptr for the keyed queues) under its own
// lock. TnyxThreadList<> is the untyped pointer list.
template <class T = void*>
class TnyxThreadList : public TObject {
 public:
  using TItems = std::vector<T>;

  String ClassName() const override { return "TnyxThreadList"; }
  ~TnyxThreadList() override {
    std::lock_guard guard(FLock);
    FList.clear();
  }

  TItems& LockList() {
    FLock.Acquire();
    return FList;
  }
  void UnlockList() { FLock.Release(); }

  // LockList for a scope.
  class TLocked {
   public:
    explicit TLocked(TnyxThreadList& list) : FOwner(list), FItems(list.LockList()) {}
    ~TLocked() { FOwner.UnlockList(); }
    TLocked(const TLocked&) = delete;
    TLocked& operator=(const TLocked&) = delete;
    TItems& Items() const { return FItems; }

   private:
    TnyxThreadList& FOwner;
    TItems& FItems;
  };

  void Add(const T& Item) {
    std::lock_guard guard(FLock);
    if (FDuplicates != dupAccept && std::find(FList.begin(), FList.end(), Item) != FList.end()) {
      if (FDuplicates == dupError) RaiseDuplicateItem(detail::ItemAddress(Item));
      return;
    }
    FList.push_back(Item);
  }
  // The key is ignored: the list is a plain thread list in every use.
  void AddKey(const T& Item, const String& /*aKey*/) { Add(Item); }
  // Raises EListError "List index out of bounds (<index>)" for a bad index.
  void Delete(int32_t Index) {
    [[maybe_unused]] T removed{};
    {
      std::lock_guard guard(FLock);
      if (Index < 0 || size_t(Index) >= FList.size()) RaiseListIndex(Index);
      removed = std::move(FList[size_t(Index)]);
      FList.erase(FList.begin() + Index);
    }
  }
  void DeleteKey(int32_t Index, const String& /*aKey*/) { Delete(Index); }
  void Remove(const T& Item) { RemoveItem(Item, FromBeginning); }
  // Removes the first occurrence found from the given end; nothing when absent.
  void RemoveItem(const T& Item, TListDirection Direction) {
    [[maybe_unused]] T removed{};
    std::lock_guard guard(FLock);
    if (Direction == FromBeginning) {
      auto it = std::find(FList.begin(), FList.end(), Item);
      if (it == FList.end()) return;
      removed = std::move(*it);
      FList.erase(it);
    } else {
      auto it = std::find(FList.rbegin(), FList.rend(), Item);
      if (it == FList.rend()) return;
      removed = std::move(*it);
      FList.erase(std::next(it).base());
    }
  }
  // Always empty: no dictionary stands behind the list.
  T GetValue(const String& /*aKey*/) const { return T{}; }
  // Empties the list; frees nothing it refers to.
  virtual void Clear() {
    TItems old;
    {
      std::lock_guard guard(FLock);
      old.swap(FList);
    }
  }
  bool IsEmpty() const {
    std::lock_guard guard(FLock);
    return FList.empty();
  }

  TDuplicates Duplicates() const {
    std::lock_guard guard(FLock);
    return FDuplicates;
  }
  void SetDuplicates(TDuplicates Value) {
    std::lock_guard guard(FLock);
    FDuplicates = Value;
  }
  TnyxThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TnyxThreadListType /*Value*/) {}

 protected:
  mutable TnyxCriticalSection FLock;
  TItems FList;

 private:
  TDuplicates FDuplicates = dupIgnore;
};

class TnyxThreadSafeStringList : public TStringList {
  NYX_CLASSNAME(TnyxThreadSafeStringList)
 public:
  TnyxThreadSafeStringList() = default;
  ~TnyxThreadSafeStringList() override;

  void Lock() const { FLock.Acquire(); }
  void Unlock() const { FLock.Release(); }
  // A copy of the text at index, taken under the lock.
  String StringAt(int index) const;

  int Count() const override;
  const String& Get(int index) const override;
  void Put(int index, const String& s) override;
  TObject* GetObject(int index) const override;
  void PutObject(int index, TObject* obj) override;
  void Insert(int index, const String& s) override;
  void Delete(int index) override;
  void Clear() override;
  int Add(const String& s) override;
  int AddObject(const String& s, TObject* obj) override;
  void AddStrings(const TStrings& other) override;
  void Exchange(int a, int b) override;
  int IndexOf(const String& s) const override;
  void Assign(const TPersistent* source) override;
  using TStringList::Assign;

  // Composite operations of the base, each under the lock for its whole run.
  int IndexOfName(const String& name) const;
  int IndexOfObject(const TObject* obj) const;
  String Names(int index) const;
  String Values(const String& name) const;
  void SetValue(const String& name, const String& value);
  String ValueFromIndex(int index) const;
  String Text() const;
  void SetText(std::string_view text);
  String DelimitedText() const;
  void SetDelimitedText(std::string_view text);
  String CommaText() const;
  void SetCommaText(std::string_view text);
  std::vector<String> ToVector() const;
  bool Find(const String& s, int& index) const;
  void Sort();
  void SetSorted(bool value);

 private:
  mutable TnyxCriticalSection FLock;
};

// ---- component base ------------------------------------------------------------------

class TnyxComponent_Base : public TComponent {
  NYX_CLASSNAME(TnyxComponent_Base)
 public:
  explicit TnyxComponent_Base(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

  // Always "4.6.1".
  String Version() const { return RSnyxComponentVersion; }

  virtual bool IsDesigning() const { return TComponent::IsDesigning(); }
  // Any thread.
  virtual bool IsDestroying() const { return FDestroying.load(std::memory_order_acquire); }
  virtual bool IsLoading() const { return TComponent::IsLoading(); }

  void BeforeDestruction() override;
  void Free() { TObject::Free(this); }

 protected:
  void FreeInstance() override;

 private:
  // Marks the library components in component's tree, as the component
  // state's csDestroying marks them.
  static void MarkDestroying(TComponent* component);

  std::atomic<bool> FDestroying{false};
};

// ---- framework thread with its OS thread id ------------------------------------------

class TnyxIdThread : public TIdThread {
  NYX_CLASSNAME(TnyxIdThread)
 public:
  explicit TnyxIdThread(bool ACreateSuspended = true, bool ALoop = true, const String& AName = "");

  // A label for debugging; nothing reads it back.
  String DebugName() const;
  void SetDebugName(const String& Value);
  // The OS thread id of the running thread; 0 until its first Run pass.
  uint32_t ThreadId() const { return FThreadId.load(std::memory_order_acquire); }
  // The calling OS thread is the one that ran the first pass (false before).
  bool IsCurrentThread() const;
  // One of this thread's handlers runs now.
  bool IsExecuting() const { return FIsExecuting.load(std::memory_order_acquire); }
  // One of this thread's handlers runs now on the calling thread.
  bool IsExecutingOnCurrentThread() const;

 protected:
  // Records the OS thread id on the first pass.
  void Run() override;

  // Marks a handler as running for its scope (IsExecuting), on the thread
  // that runs it.
  class TExecuting {
   public:
    explicit TExecuting(TnyxIdThread& AThread);
    ~TExecuting();
    TExecuting(const TExecuting&) = delete;
    TExecuting& operator=(const TExecuting&) = delete;

   private:
    TnyxIdThread& FThread;
    bool FWasExecuting;
    std::thread::id FPreviousThread;
  };

 private:
  mutable std::mutex FDebugNameMutex;
  String FDebugName;
  std::atomic<uint32_t> FThreadId{0};
  std::atomic<bool> FIsExecuting{false};
  std::atomic<std::thread::id> FExecutingThread{};
};

// ---- timer thread ----------------------------------------------------------------------

using TnyxTimerOnTimer = std::function<void(TObject* Sender)>;
using TnyxTimerOnException = std::function<void(TObject* Sender, const Exception& E)>;

class TnyxTimer : public TnyxIdThread {
  NYX_CLASSNAME(TnyxTimer)
 public:
  // A running, looping thread without a name: Interval 60000, neNoSync,
  // Enabled false. Make it with NewThread<TnyxTimer>() (see the contract).
  TnyxTimer();
  void BeforeDestruction() override;

  bool Enabled() const { return FEnabled.load(std::memory_order_acquire); }
  // True starts a thread that was never started; false terminates it for
  // good (a later true stores the flag and starts nothing).
  void SetEnabled(bool Value);
  int32_t Interval() const { return FInterval.load(std::memory_order_acquire); }
  // Applies from the next pass.
  void SetInterval(int32_t Value) { FInterval.store(Value, std::memory_order_release); }
  // Ends the running countdown now, so the tick comes at once by
  // NotifyEvents; the next countdown is a whole Interval. Calls made before
  // that tick make one tick. Nothing on a timer that is not running.
  void TickNow();
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(std::memory_order_acquire); }
  void SetNotifyEvents(TwsNotifyEvent Value) { FNotifyEvents.store(Value, std::memory_order_release); }
  TnyxTimerOnTimer OnTimer() const;
  void SetOnTimer(TnyxTimerOnTimer Value);
  TnyxTimerOnException OnException() const;
  void SetOnException(TnyxTimerOnException Value);

 protected:
  // One pass: countdown, then the tick by NotifyEvents.
  void Run() override;
  void TerminatedSet() override;
  // Calls OnTimer while IsExecuting; its Exception goes to DoException when
  // OnException is assigned, else it propagates.
  virtual void DoTimer();
  // Calls OnException while IsExecuting.
  virtual void DoException(const Exception& E);

 private:
  // Waits until deadline or TickNow; true when the thread was terminated.
  bool WaitUntilTerminated(std::chrono::steady_clock::time_point deadline);
  void Tick();

  std::atomic<bool> FEnabled{false};
  std::atomic<int32_t> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  std::atomic<bool> FTickQueued{false};
  std::atomic<bool> FTickNow{false};
  std::atomic<uint64_t> FFirstStart{0};  // the ticks of SetEnabled(true), for the first pass
  mutable std::mutex FEventsMutex;
  TnyxTimerOnTimer FOnTimer;
  TnyxTimerOnException FOnException;
  std::mutex FWaitMutex;
  std::condition_variable FWaitCond;
};

// See the contract above. Accepts any TnyxIdThread.
void FreeIdThreadSafely(TnyxIdThread* AThread);

template <class T>
void FreeTimerSafely(T*& Timer) {
  static_assert(std::is_base_of_v<TnyxIdThread, T>, "FreeTimerSafely takes a TnyxIdThread");
  T* timer = Timer;
  Timer = nullptr;
  FreeIdThreadSafely(timer);
}

}  // namespace nyx
