/*
 * Runs the toolkit's locks, lists, components and timers on real threads and checks what other
 * threads can observe of them. Waits are bounded polls: Eventually drains the main-thread queue as
 * it polls, while EventuallyOffMain leaves queued calls where they are, so the choice decides
 * whether a main-thread tick can run during a wait. The timer tests mostly share one path:
 * NewTimer configures a stopped timer, SetOnTimer installs a handler, SetEnabled(true) starts the
 * thread and FreeTimerSafely ends it. That last call must come before the locals captured by the
 * handler go out of scope. Results cross threads through atomics, a mutex or a join.
 */
#include "toolkit/nyxBase_Classes.h"
#include "support/TestClock.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nyx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until pred holds, draining the main-thread queue meanwhile.
using nyx::testing::Eventually;

// The same for threads other than the main one (no draining).
bool EventuallyOffMain(const std::function<bool()>& pred) { return Eventually(pred, nyx::testing::kFailAfterMs, false); }

// The cast drops the fraction, so 199.9 ms reads as 199. Tests that compare with a lower bound
// therefore allow 2 ms of slack.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A timer that reports its destruction and counts its passes.
class TProbeTimer : public TnyxTimer {
 public:
  // The flag belongs to the caller and must outlive the timer; null means that nobody wants to
  // know about the destruction.
  explicit TProbeTimer(std::atomic<bool>* destroyed = nullptr) : FDestroyed(destroyed) {}
  ~TProbeTimer() override {
    // Set when destruction begins, before the base class destructor has run.
    if (FDestroyed) FDestroyed->store(true);
  }
  std::atomic<int> Passes{0};

 protected:
  void Run() override {
    TnyxTimer::Run();
    // Counted after the base pass, so the number covers completed passes; a pass left by an
    // exception is not included.
    ++Passes;
  }

 private:
  std::atomic<bool>* FDestroyed;
};

// A timer that is not started yet: the setters apply to its first pass.
TProbeTimer* NewTimer(TwsNotifyEvent mode, int32_t interval, std::atomic<bool>* destroyed = nullptr) {
  // The caller owns the result and ends it with FreeTimerSafely. The interval is set before the
  // start because a countdown already under way keeps the value it began with.
  auto* t = new TProbeTimer(destroyed);
  t->SetNotifyEvents(mode);
  t->SetInterval(interval);
  return t;
}

const TwsNotifyEvent kModes[] = {neNoSync, neAsynchronous, neSynchronous};

// ---- locks ------------------------------------------------------------------------------

TEST(TnyxCriticalSection, ReentrantForItsHolderAndExclusiveForOthers) {
  TnyxCriticalSection cs;
  cs.Acquire();
  EXPECT_TRUE(cs.TryAcquire());  // again, same thread
  // Starts as true so that the false expected below can only come from the other thread's failed
  // attempt.
  bool otherGot = true;
  std::thread([&] { otherGot = cs.TryAcquire(); }).join();
  EXPECT_FALSE(otherGot);
  // Two successful acquires need two releases; after the first one this thread still holds the
  // lock.
  cs.Release();
  cs.Release();
  std::thread([&] {
    otherGot = cs.TryAcquire();
    // The lock belongs to the thread that took it, so it is given back before that thread ends.
    if (otherGot) cs.Release();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(TnyxThreadSafe, EnterCSExcludesOtherThreads) {
  TnyxThreadSafe guarded;
  int counter = 0;  // plain on purpose: only the lock protects it
  std::vector<std::thread> threads;
  // Four threads adding 2000 each must give 8000. An increment lost to a race would leave the
  // total lower.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        guarded.EnterCS();
        guarded.EnterCS();  // re-entrant
        ++counter;
        // The inner leave must keep the lock held; the outer one lets the next thread in.
        guarded.LeaveCS();
        guarded.LeaveCS();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

// ---- TnyxThreadList ---------------------------------------------------------------------

TEST(TnyxThreadList, DuplicatesDecideWhatASecondAddDoes) {
  // Each row gives the list size after the same pointer was added twice, and whether the second
  // add raises. With dupError the first entry stays, so the size is 1.
  struct Case {
    TDuplicates Mode;
    size_t Count;
    bool Raises;
  };
  const Case cases[] = {{dupIgnore, 1, false}, {dupAccept, 2, false}, {dupError, 1, true}};
  int item = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Mode));
    TnyxThreadList<> list;
    list.SetDuplicates(c.Mode);
    list.Add(&item);
    if (c.Raises) {
      try {
        list.Add(&item);
        ADD_FAILURE() << "no EListError";
      } catch (const EListError& e) {
        // The message carries the item's address in hexadecimal without padding, so the expected
        // text is built from the address at run time.
        EXPECT_EQ(e.Message(), "List does not allow duplicates ($0" +
                                   IntToHex(reinterpret_cast<uintptr_t>(&item), 1) + ")");
      }
    } else {
      list.Add(&item);
    }
    TnyxThreadList<>::TLocked locked(list);  // the lock was released after the raise
    EXPECT_EQ(locked.Items().size(), c.Count);
  }
}

TEST(TnyxThreadList, DefaultsListTypeAndKeysAreIgnored) {
  TnyxThreadList<> list;
  EXPECT_EQ(list.Duplicates(), dupIgnore);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  // The call is accepted but changes nothing: the type read back is still tdlOnlyThread.
  list.SetListType(tdlOnlyDictionary);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  EXPECT_EQ(EnumToName(tdlOnlyDictionary), "tdlOnlyDictionary");
  int a = 0;
  // The pointer is stored but its key is dropped, so the lookup by key gives null although the
  // list is not empty.
  list.AddKey(&a, "key");
  EXPECT_EQ(list.GetValue("key"), nullptr);
  EXPECT_FALSE(list.IsEmpty());
  // The key differs from the one given to AddKey, yet the item goes: the key plays no part in the
  // removal.
  list.DeleteKey(0, "other");
  EXPECT_TRUE(list.IsEmpty());
}

TEST(TnyxThreadList, RemoveSearchesFromEitherEndAndDeleteChecksTheIndex) {
  int a = 0, b = 0, absent = 0;
  TnyxThreadList<> list;
  list.SetDuplicates(dupAccept);
  // dupAccept lets the pointers repeat, giving a b a b. Removing the absent pointer changes
  // nothing, taking an a from the end leaves a b b, and taking one b leaves a b.
  for (int* p : {&a, &b, &a, &b}) list.Add(p);
  list.Remove(&absent);
  list.RemoveItem(&a, FromEnd);
  list.Remove(&b);
  {
    TnyxThreadList<>::TLocked locked(list);
    EXPECT_EQ(locked.Items(), (std::vector<void*>{&a, &b}));
  }
  try {
    // Two items are left, so 0 and 1 are valid and 2 is the first index past the end.
    list.Delete(2);
    ADD_FAILURE() << "no EListError";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (2)");
  }
  EXPECT_THROW(list.Delete(-1), EListError);
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(TnyxThreadList, HolderOfLockListMayAddWhileOthersWait) {
  int a = 0, b = 0;
  TnyxThreadList<> list;
  // A reference to the list's own storage, not a copy: the Add below shows up in it. It may be
  // used only until UnlockList.
  std::vector<void*>& items = list.LockList();
  list.Add(&a);  // same thread: no self-deadlock
  std::atomic<bool> otherAdded{false};
  // Zero means that the other thread has not reported its id yet; the wait below tests for that
  // before asking whether the thread is blocked.
  std::atomic<pid_t> otherTid{0};
  std::thread other([&] {
    otherTid = nyx::testing::CurrentThreadId();
    list.Add(&b);
    otherAdded = true;
  });
  // It waits for the lock (or, wrongly, got past it).
  EventuallyOffMain([&] {
    return otherAdded.load() || (otherTid.load() && nyx::testing::ThreadIsBlocked(otherTid.load()));
  });
  EXPECT_FALSE(otherAdded.load());
  EXPECT_EQ(items.size(), 1u);
  // Must come before the join, since the other thread cannot finish its Add while this one holds
  // the lock.
  list.UnlockList();
  other.join();
  EXPECT_TRUE(otherAdded.load());
  TnyxThreadList<>::TLocked locked(list);
  EXPECT_EQ(locked.Items().size(), 2u);
}

TEST(TnyxThreadList, ConcurrentChangesAndIsEmpty) {
  TnyxThreadList<> list;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)list.IsEmpty();
      // Held for the whole loop, because a writer's Add or Remove could otherwise move the items
      // while they are being read.
      TnyxThreadList<>::TLocked locked(list);
      for (void* p : locked.Items()) EXPECT_NE(p, nullptr);
    }
  });
  std::vector<std::thread> writers;
  // Supplies 800 distinct addresses and is never resized, so the pointers stay valid and the
  // default dupIgnore has no duplicate to drop.
  std::vector<int> slots(4 * 200);
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) list.Add(&slots[size_t(t * 200 + i)]);
      // Each writer removes just its own pointers, alternating the search direction, so the list
      // must end up empty however the threads interleave.
      for (int i = 0; i < 200; ++i) list.RemoveItem(&slots[size_t(t * 200 + i)], i % 2 ? FromEnd : FromBeginning);
    });
  for (auto& w : writers) w.join();
  // Set after the writers are joined, so that the reader keeps competing with them for as long as
  // they run.
  stop = true;
  reader.join();
  EXPECT_TRUE(list.IsEmpty());
}

// ---- TnyxThreadSafeStringList ----------------------------------------------------------

TEST(TnyxThreadSafeStringList, OperatesAsAStringList) {
  TnyxThreadSafeStringList list;
  EXPECT_EQ(list.Add("alpha=1"), 0);
  EXPECT_EQ(list.Add("beta=2"), 1);
  EXPECT_EQ(list.IndexOf("BETA=2"), 1);  // the string list's own case rule
  EXPECT_EQ(list.IndexOfName("beta"), 1);
  EXPECT_EQ(list.Values("alpha"), "1");
  EXPECT_EQ(list.StringAt(0), "alpha=1");
  list.Delete(0);
  // The last line also ends in a line break, so a single entry gives its text followed by CR LF.
  EXPECT_EQ(list.Text(), "beta=2\r\n");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.IndexOfName("beta"), -1);
}

TEST(TnyxThreadSafeStringList, ReadersAndWritersOnSeveralThreads) {
  TnyxThreadSafeStringList list;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        list.Add("k" + IntToStr(w) + "_" + IntToStr(i) + "=v");
        if (i % 3 == 0) {
          // Count and Delete have to be one step: between two separately locked calls the other
          // writer could change the list.
          list.Lock();
          if (list.Count() > 0) list.Delete(0);
          list.Unlock();
        }
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (!stop) {
        (void)list.Text();
        (void)list.IndexOfName("k0_5");
        (void)list.Values("k1_7");
        (void)list.CommaText();
        // Keeps item 0 in place between the Count check and the Get; a writer could otherwise
        // delete the last item in between.
        list.Lock();
        if (list.Count() > 0) {
          EXPECT_FALSE(list.Get(0).empty());
        }
        list.Unlock();
      }
    });
  // The first two threads are the writers. They finish on their own, while the readers, from index
  // 2 on, loop until stop is set.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  // Each writer adds 300 entries and deletes on i = 0, 3, ..., 297, which is 100 times. An add
  // precedes each delete, so the list is never empty there and 400 entries remain.
  EXPECT_EQ(list.Count(), 2 * (300 - 100));
}

// ---- TnyxComponent_Base -----------------------------------------------------------------

class TStateProbe : public TnyxComponent_Base {
 public:
  explicit TStateProbe(TComponent* owner, std::vector<bool>* seen) : TnyxComponent_Base(owner), FSeen(seen) {}
  // Records the states before calling the base method, which shows that IsDestroying is already
  // true when this hook is entered.
  void BeforeDestruction() override {
    FSeen->push_back(IsDestroying());
    if (Watch) FSeen->push_back(Watch->IsDestroying());
    TnyxComponent_Base::BeforeDestruction();
  }
  // Not owned, and may be null. It must still be alive when this component's BeforeDestruction
  // runs.
  TnyxComponent_Base* Watch = nullptr;

 private:
  std::vector<bool>* FSeen;
};

TEST(TnyxComponent_Base, VersionLoadingAndDestroyingStates) {
  std::vector<bool> seen;
  auto* root = new TStateProbe(nullptr, &seen);
  // A plain TComponent sits between the two probes, so the destroying state has to reach the
  // grandchild through a class that is not a TnyxComponent_Base.
  auto* plain = new TComponent(root);
  auto* grandchild = new TStateProbe(plain, &seen);
  EXPECT_EQ(root->Version(), "4.6.1");
  EXPECT_FALSE(root->IsDesigning());
  EXPECT_FALSE(root->IsLoading());
  root->BeginLoading();
  EXPECT_TRUE(root->IsLoading());
  root->EndLoading();
  EXPECT_FALSE(root->IsLoading());
  EXPECT_FALSE(grandchild->IsDestroying());
  root->Watch = grandchild;
  root->Free();
  // The root; the component it owns through a plain one, marked before its
  // owners are torn down; that component in its own turn.
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
}

// Owns a timer whose handler, on the timer thread, asks the owner's state.
class TTimerOwner : public TnyxComponent_Base {
 public:
  // The handler captures this, so the timer thread must be finished before the object is torn
  // down.
  TTimerOwner() {
    FTimer = NewTimer(neNoSync, 0);
    FTimer->SetOnTimer([this](TObject*) {
      if (!IsDestroying()) ++Ticks;
    });
    FTimer->SetEnabled(true);
  }
  void BeforeDestruction() override {
    // Comes before the base call: once it returns, no handler is running and the timer thread no
    // longer touches this object.
    FreeTimerSafely(FTimer);
    TnyxComponent_Base::BeforeDestruction();
  }
  std::atomic<int> Ticks{0};

 private:
  TProbeTimer* FTimer;
};

TEST(TnyxComponent_Base, IsDestroyingIsSafeToAskFromATimerThread) {
  auto* owner = new TTimerOwner;
  // Several ticks prove that the handler is running repeatedly, so the Free below happens against
  // a busy timer thread.
  ASSERT_TRUE(Eventually([&] { return owner->Ticks.load() > 5; }));
  owner->Free();  // the handler keeps asking while this runs
}

// Calls queued for a component must not run while its owned components are
// freed (that freeing may drain the main-thread queue).
class TDrainingChild : public TnyxComponent_Base {
 public:
  using TnyxComponent_Base::TnyxComponent_Base;
  void BeforeDestruction() override {
    // Runs whatever is still queued while the owner is being torn down, the moment at which a call
    // left for the owner would do harm.
    CheckSynchronize();
    TnyxComponent_Base::BeforeDestruction();
  }
};

class TTornDown : public TnyxComponent_Base {
 public:
  // The child is not kept in a field: its owner frees it, and that is what triggers the drain
  // during destruction.
  explicit TTornDown(bool* ranOnTornDown) : FRanOnTornDown(ranOnTornDown) { new TDrainingChild(this); }
  void QueueWork() {
    // The second argument ties the call to this component, which lets destruction find it and drop
    // it from the queue.
    Queue([this] { *FRanOnTornDown = FTornDown; }, this);
  }
  void BeforeDestruction() override {
    // Set before the base teardown, so a queued call that ran during or after it would report
    // true.
    FTornDown = true;
    TnyxComponent_Base::BeforeDestruction();
  }

 private:
  bool* FRanOnTornDown;
  bool FTornDown = false;
};

TEST(TnyxComponent_Base, QueuedCallsAreDroppedBeforeOwnedComponentsGo) {
  bool ranOnTornDown = false;
  auto* c = new TTornDown(&ranOnTornDown);
  c->QueueWork();
  c->Free();
  // A second drain, after the component is gone, would expose a call that had merely been
  // postponed and not dropped.
  CheckSynchronize();
  EXPECT_FALSE(ranOnTornDown);
  EXPECT_EQ(QueuedCallCount(), 0u);
}

// ---- TnyxIdThread ------------------------------------------------------------------------

class TIdProbe : public TnyxIdThread {
 public:
  TIdProbe() : TnyxIdThread(true, true, "probe") {}
  // Starts as true, so the false expected later proves that BeforeThreadLoop ran and saw no
  // recorded thread.
  std::atomic<bool> CurrentBeforeFirstPass{true};
  std::atomic<bool> CurrentInPass{false};
  std::atomic<uint32_t> OSId{0};

 protected:
  void BeforeThreadLoop() override { CurrentBeforeFirstPass = IsCurrentThread(); }
  void Run() override {
    // The base pass records the thread id, so it must run before IsCurrentThread is asked.
    TnyxIdThread::Run();
    CurrentInPass = IsCurrentThread();
    OSId = uint32_t(::gettid());
    // Ends the loop after one pass; without it WaitFor in the test would not return.
    Terminate();
  }
};

TEST(TnyxIdThread, RecordsItsOSThreadOnTheFirstPass) {
  auto* t = new TIdProbe;
  EXPECT_EQ(t->ThreadId(), 0u);
  EXPECT_FALSE(t->IsCurrentThread());
  t->SetDebugName("HeartBeat");
  EXPECT_EQ(t->DebugName(), "HeartBeat");
  t->Start();
  t->WaitFor();
  EXPECT_FALSE(t->CurrentBeforeFirstPass.load());
  EXPECT_TRUE(t->CurrentInPass.load());
  EXPECT_NE(t->ThreadId(), 0u);
  // The recorded id is the operating system's own thread id, and it stays readable after the
  // thread has ended.
  EXPECT_EQ(t->ThreadId(), t->OSId.load());
  EXPECT_FALSE(t->IsCurrentThread());
  EXPECT_FALSE(t->IsExecuting());
  t->Free();
}

// ---- TnyxTimer ---------------------------------------------------------------------------

TEST(TnyxTimer, Defaults) {
  auto* t = new TnyxTimer;
  EXPECT_EQ(t->Interval(), 60000);
  EXPECT_EQ(t->NotifyEvents(), neNoSync);
  EXPECT_FALSE(t->Enabled());
  EXPECT_FALSE(t->IsExecuting());
  EXPECT_FALSE(t->Started());
  t->Free();  // never started: nothing to stop
}

TEST(TnyxTimer, NewThreadRunsFromConstructionAndStopsWithoutWaitingTheInterval) {
  // The library clock stands still, so the 60 s countdown never ends by
  // itself: a Free that returns woke it.
  nyx::testing::TnyxTestClock clock;
  auto* t = NewThread<TnyxTimer>();
  ASSERT_TRUE(Eventually([&] { return t->ThreadId() != 0; }));  // the first pass runs, not enabled
  FreeTimerSafely(t);
  EXPECT_EQ(t, nullptr);
}

TEST(TnyxTimer, NoSyncTicksOnTheTimerThread) {
  auto* t = NewTimer(neNoSync, 0);
  std::atomic<int> ticks{0};
  // The flags start as true and are combined with and, so a single bad tick leaves its flag false
  // for good.
  std::atomic<bool> onOwnThread{true}, executing{true}, sender{true};
  // The handler keeps its own copy of the pointer because FreeTimerSafely clears t on the main
  // thread while a tick may be running.
  t->SetOnTimer([&, self = t](TObject* s) {
    onOwnThread = onOwnThread && self->IsCurrentThread() && !IsMainThread();
    executing = executing && self->IsExecuting();
    sender = sender && s == self;
    ++ticks;
  });
  t->SetEnabled(true);
  EXPECT_TRUE(t->Enabled());
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 3; }));
  EXPECT_TRUE(onOwnThread.load());
  EXPECT_TRUE(executing.load());
  EXPECT_TRUE(sender.load());
  FreeTimerSafely(t);
}

TEST(TnyxTimer, CountdownGoesInWhole100msSteps) {
  struct Case {
    int32_t Interval;
    int64_t AtLeastMs;
  };
  // Intervals are rounded up to whole steps: 150 ms takes two steps, so 200 ms; 100 ms takes one;
  // a negative interval does not wait.
  for (const Case& c : {Case{150, 200}, Case{100, 100}, Case{-5, 0}}) {
    SCOPED_TRACE(c.Interval);
    auto* t = NewTimer(neNoSync, c.Interval);
    std::atomic<int64_t> firstTickMs{-1};
    // Taken before the timer starts, so a slow thread start can only lengthen the measured time
    // and never break the lower bound.
    auto start = Clock::now();
    t->SetOnTimer([&](TObject*) {
      int64_t expected = -1;
      // Stores the time only while the value is still -1, so later ticks cannot overwrite the
      // first.
      firstTickMs.compare_exchange_strong(expected, MsSince(start));
    });
    t->SetEnabled(true);
    ASSERT_TRUE(Eventually([&] { return firstTickMs.load() >= 0; }));
    EXPECT_GE(firstTickMs.load(), c.AtLeastMs - 2);
    FreeTimerSafely(t);
  }
}

// The countdown follows the library clock: an hour-long interval ticks once
// a test has moved its clock by the hour, never at less.
TEST(TnyxTimer, CountdownFollowsTheLibraryClock) {
  nyx::testing::TnyxTestClock clock;
  auto* t = NewTimer(neNoSync, 3600000);
  nyx::testing::TLatch ticked;
  std::atomic<uint64_t> tickedAt{0};
  t->SetOnTimer([&](TObject*) {
    // Keeps the first tick's time; zero stands for no tick yet, which works because the clock has
    // moved by the time a tick is due.
    if (tickedAt.load() == 0) tickedAt = clock.Elapsed();
    ticked.CountDown();
  });
  t->SetEnabled(true);  // the first countdown starts here
  // Stops one millisecond short of the hour. The next step completes 3600000, the time the first
  // tick must report.
  clock.Advance(3599999);
  clock.Advance(1);
  EXPECT_TRUE(ticked.Wait());
  EXPECT_EQ(tickedAt.load(), 3600000u);
  FreeTimerSafely(t);
}

// TickNow ends an hour-long countdown with the library clock standing
// still, on the thread NotifyEvents names; each ask makes one tick.
TEST(TnyxTimer, TickNowEndsTheCountdownAtOnce) {
  nyx::testing::TnyxTestClock clock;
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE(EnumToName(mode));
    auto* t = NewTimer(mode, 3600000);
    std::atomic<int> ticks{0};
    std::atomic<int> wrongThread{0};
    t->SetOnTimer([&](TObject*) {
      // neNoSync must tick off the main thread and neAsynchronous on it; a tick on the other side
      // is counted as wrong.
      if (IsMainThread() != (mode == neAsynchronous)) ++wrongThread;
      ++ticks;
    });
    auto ticked = [&](int n) {
      return Eventually([&] {
        if (mode == neAsynchronous) CheckSynchronize();
        return ticks.load() >= n;
      });
    };
    t->TickNow();  // not running yet: asks nothing
    t->SetEnabled(true);
    t->TickNow();
    EXPECT_TRUE(ticked(1));
    t->TickNow();
    EXPECT_TRUE(ticked(2));
    FreeTimerSafely(t);
    // Exactly two: the request made before the start was not saved up, and with the clock standing
    // still no countdown adds a tick of its own.
    EXPECT_EQ(ticks.load(), 2);
    EXPECT_EQ(wrongThread.load(), 0);
  }
}

TEST(TnyxTimer, IntervalChangedDuringACountdownAppliesFromTheNextPass) {
  auto* t = NewTimer(neNoSync, 300);
  std::vector<int64_t> ticksMs;
  // Guards the vector, which the timer thread appends to while the main thread polls its size.
  std::mutex m;
  auto start = Clock::now();
  t->SetOnTimer([&](TObject*) {
    std::lock_guard g(m);
    ticksMs.push_back(MsSince(start));
  });
  t->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return t->ThreadId() != 0; }));  // first pass has read 300
  t->SetInterval(0);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(m);
    return ticksMs.size() >= 3;
  }));
  // Once the timer is gone nothing appends any more, so the vector can be read below without the
  // mutex.
  FreeTimerSafely(t);
  // The first tick still waited the 300 ms read at the start, less 2 ms for rounding; the change
  // to 0 shows only in the ticks after it.
  EXPECT_GE(ticksMs.front(), 298);
}

TEST(TnyxTimer, DisablingEndsTheThreadForGoodWithoutATick) {
  std::atomic<int> ticks{0};
  // The countdown runs from SetEnabled: a thread that a loaded machine starts
  // late must not be due already.
  auto* t = NewTimer(neNoSync, 60000);
  t->SetOnTimer([&](TObject*) { ++ticks; });
  t->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return t->ThreadId() != 0; }));
  t->SetEnabled(false);
  t->WaitFor();  // ends within a step, not after the interval
  EXPECT_TRUE(t->Finished());
  // Enabling again sets the flag, but the finished thread does not come back: Enabled and Finished
  // are both true from here on.
  t->SetEnabled(true);
  EXPECT_TRUE(t->Enabled());
  EXPECT_TRUE(t->Finished());
  EXPECT_EQ(ticks.load(), 0);
  FreeTimerSafely(t);
}

TEST(TnyxTimer, ExceptionWithoutOnExceptionNeverStopsTheThread) {
  std::atomic<int> ticks{0};
  auto* t = NewTimer(neNoSync, 0);
  t->SetOnTimer([&](TObject*) {
    ++ticks;
    throw EConvertError("tick failed");
  });
  t->SetEnabled(true);
  // A third tick can only come if the thread survived the exceptions thrown by the first two.
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 3; }));
  EXPECT_FALSE(t->Finished());
  FreeTimerSafely(t);
}

TEST(TnyxTimer, ExceptionGoesToOnExceptionWhileExecuting) {
  std::atomic<int> reports{0};
  std::atomic<bool> fine{true};
  auto* t = NewTimer(neNoSync, 0);
  t->SetOnTimer([](TObject*) { throw EConvertError("tick failed"); });
  t->SetOnException([&, self = t](TObject* sender, const Exception& e) {
    // The report arrives while the timer still counts as executing, with the timer as sender and
    // the original message.
    fine = fine && sender == self && e.Message() == "tick failed" && self->IsExecuting();
    ++reports;
  });
  t->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return reports.load() >= 2; }));
  EXPECT_TRUE(fine.load());
  FreeTimerSafely(t);
}

TEST(TnyxTimer, AForeignExceptionEndsTheThread) {
  std::atomic<int> reports{0};
  auto* t = NewTimer(neNoSync, 0);
  // Not derived from the library's Exception, so it passes OnException by and ends the thread; its
  // text is kept in TerminatingException.
  t->SetOnTimer([](TObject*) { throw std::runtime_error("not ours"); });
  t->SetOnException([&](TObject*, const Exception&) { ++reports; });
  t->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return t->Finished(); }));
  EXPECT_EQ(t->TerminatingException(), "not ours");
  EXPECT_EQ(reports.load(), 0);
  FreeTimerSafely(t);
}

TEST(TnyxTimer, AsynchronousTicksRunOnTheMainThreadOneWaitingAtATime) {
  std::atomic<int> ticks{0};
  std::atomic<bool> onMain{true};
  auto* t = NewTimer(neAsynchronous, 0);
  t->SetOnTimer([&, self = t](TObject*) {
    onMain = onMain && IsMainThread() && self->IsExecuting();
    ++ticks;
  });
  t->SetEnabled(true);
  // Polls without draining, so the queued tick stays in the queue for the checks below.
  ASSERT_TRUE(EventuallyOffMain([] { return QueuedCallCount() >= 1; }));
  // More passes, each with a tick due.
  const int passes = t->Passes.load();
  // Three more completed passes with interval 0 would each have queued a tick; the queue still
  // holds one because a waiting tick is not doubled.
  ASSERT_TRUE(EventuallyOffMain([&] { return t->Passes.load() >= passes + 3; }));
  EXPECT_EQ(QueuedCallCount(), 1u);
  EXPECT_EQ(ticks.load(), 0);
  CheckSynchronize();
  EXPECT_EQ(ticks.load(), 1);
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 3; }));
  EXPECT_TRUE(onMain.load());
  FreeTimerSafely(t);
}

TEST(TnyxTimer, SynchronousTickWaitsForTheMainThread) {
  std::atomic<int> ticks{0};
  std::atomic<bool> onMain{true};
  auto* t = NewTimer(neSynchronous, 0);
  t->SetOnTimer([&](TObject*) {
    onMain = onMain && IsMainThread();
    ++ticks;
  });
  t->SetEnabled(true);
  ASSERT_TRUE(EventuallyOffMain([] { return QueuedCallCount() >= 1; }));
  // A tick is already queued, so the first pass has begun and the thread id is known.
  const std::atomic<pid_t> timerTid{pid_t(t->ThreadId())};
  ASSERT_TRUE(nyx::testing::EventuallyBlocked(timerTid));
  EXPECT_EQ(QueuedCallCount(), 1u);  // the timer thread waits for it
  // Each round lets the timer queue one tick and then runs it. The timer thread stays blocked
  // until then, so a drain yields exactly one tick.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(EventuallyOffMain([] { return QueuedCallCount() >= 1; }));
    CheckSynchronize();
    EXPECT_EQ(ticks.load(), i);
  }
  EXPECT_TRUE(onMain.load());
  FreeTimerSafely(t);
}

TEST(TnyxTimer, FreeTimerSafelyOfNilDoesNothing) {
  TnyxTimer* t = nullptr;
  FreeTimerSafely(t);
  EXPECT_EQ(t, nullptr);
}

TEST(TnyxTimer, FreeTimerSafelyInsideOnTimerReturnsAtOnceAndTheTimerGoesAfterTheHandler) {
  for (TwsNotifyEvent mode : kModes) {
    SCOPED_TRACE(EnumToName(mode));
    std::atomic<bool> destroyed{false};
    std::atomic<int> ticks{0};
    std::atomic<bool> clearedAndAlive{false};
    TProbeTimer* ref = NewTimer(mode, 0, &destroyed);
    ref->SetOnTimer([&](TObject* sender) {
      // A later tick would find ref already cleared; it is only counted, so that the check for a
      // single tick can catch it.
      if (++ticks > 1) return;
      // Called on the thread that runs the handler, so waiting for the handler to finish would
      // mean waiting for itself; the destruction is put off instead.
      FreeTimerSafely(ref);
      // Still alive: the handler has not returned yet.
      clearedAndAlive = ref == nullptr && !destroyed && static_cast<TProbeTimer*>(sender)->Terminated();
    });
    ref->SetEnabled(true);
    // Has to drain the queue, because in two of the three modes the handler runs on the main
    // thread.
    ASSERT_TRUE(Eventually([&] { return destroyed.load(); }));
    EXPECT_TRUE(clearedAndAlive.load());
    EXPECT_EQ(ticks.load(), 1);
  }
  CheckSynchronize();
}

TEST(TnyxTimer, TickQueuedForAFreedTimerDoesNothing) {
  for (bool freeOnMain : {false, true}) {
    SCOPED_TRACE(freeOnMain ? "freed on the main thread" : "freed on another thread");
    std::atomic<bool> destroyed{false};
    std::atomic<int> ticks{0};
    TProbeTimer* t = NewTimer(neAsynchronous, 0, &destroyed);
    t->SetOnTimer([&](TObject*) { ++ticks; });
    t->SetEnabled(true);
    ASSERT_TRUE(EventuallyOffMain([] { return QueuedCallCount() >= 1; }));
    if (freeOnMain)
      FreeTimerSafely(t);  // drains the queue while it waits for the thread
    else
      std::thread([&] { FreeTimerSafely(t); }).join();
    EXPECT_TRUE(destroyed.load());
    // After a free on the other thread, which drains nothing, this is the first chance for the old
    // tick to run; it must not reach the handler.
    CheckSynchronize();
    EXPECT_EQ(ticks.load(), 0);
    EXPECT_EQ(QueuedCallCount(), 0u);
  }
}

// What a timer's owner keeps for its handler; freed once FreeTimerSafely returns.
struct TOwnerState {
  int Value = 0;
};

TEST(TnyxTimer, FreeFromAnotherThreadWaitsForTheRunningHandler) {
  for (TwsNotifyEvent mode : kModes) {
    SCOPED_TRACE(EnumToName(mode));
    // Deleted by the freeing thread as soon as FreeTimerSafely returns, so a free that came back
    // early would leave the handler writing to released memory.
    auto* state = new TOwnerState;
    std::atomic<bool> entered{false}, done{false}, doneAtReturn{false}, finished{false};
    std::atomic<pid_t> freerTid{0};
    TProbeTimer* t = NewTimer(mode, 0);
    t->SetOnTimer([&, state](TObject* sender) {
      // Only the first tick plays out the scene; later ones return at once.
      if (entered.exchange(true)) return;
      auto* self = static_cast<TProbeTimer*>(sender);
      // Terminated shows that the free has begun, so the handler is certain to overlap with it.
      EventuallyOffMain([&] { return self->Terminated(); });
      // A free that does not wait runs on to its end; one that waits sleeps.
      EventuallyOffMain([&] { return finished.load() || nyx::testing::ThreadIsBlocked(freerTid.load()); });
      state->Value = 1;
      done = true;
    });
    t->SetEnabled(true);
    std::thread freer([&] {
      freerTid = nyx::testing::CurrentThreadId();
      EventuallyOffMain([&] { return entered.load(); });
      FreeTimerSafely(t);
      // Read straight after the free returns: true means that the handler had already reached its
      // end.
      doneAtReturn = done.load();
      delete state;
      finished = true;
    });
    // Drains while it waits, since in the two main-thread modes the handler runs here. Joining
    // first would block the thread that both sides need.
    EXPECT_TRUE(Eventually([&] { return finished.load(); }));
    freer.join();
    EXPECT_TRUE(doneAtReturn.load());
  }
  CheckSynchronize();
}

TEST(TnyxTimer, MainThreadFreeingDrainsCallsOfTheRunningHandler) {
  std::atomic<bool> entered{false}, synchronized{false};
  TProbeTimer* t = NewTimer(neNoSync, 0);
  t->SetOnTimer([&](TObject*) {
    if (entered.exchange(true)) return;
    // Blocks the timer thread until the main thread runs the call.
    Synchronize([&] { synchronized = true; });
  });
  t->SetEnabled(true);
  // Waits without draining, so the handler's call is left for FreeTimerSafely to run.
  ASSERT_TRUE(EventuallyOffMain([&] { return entered.load(); }));
  FreeTimerSafely(t);  // would deadlock if it did not run the handler's call
  EXPECT_TRUE(synchronized.load());
}

}  // namespace
}  // namespace nyx
