#include "http/nyxIdHTTPSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>

#include "platform/Owned.h"
#include "platform/RandomSource.h"
#include "support/Latch.h"
#include "support/TestClock.h"

using namespace nyx;

namespace {

// A list that counts its session events.
struct CountingList {
  CountingList() : list(new TIdHTTPDefaultSessionList()) {
    list->OnSessionStart = [this](TIdHTTPSession*) { ++started; };
    list->OnSessionEnd = [this](TIdHTTPSession* s) {
      ++ended;
      std::lock_guard<std::mutex> g(lock);
      endedIds.insert(s->SessionID());
    };
  }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::mutex lock;
  std::multiset<String> endedIds;
  // Last, so the sessions it ends on the way out find the counters alive.
  TOwned<TIdHTTPDefaultSessionList> list;
};

// The random bytes a test hands out, in order, repeating.
std::vector<uint8_t> gBytes;
size_t gNext = 0;
void PinnedBytes(void* buf, size_t len) {
  auto* out = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) out[i] = gBytes[gNext++ % gBytes.size()];
}

}  // namespace

TEST(HTTPSession, IdsAreFifteenLettersOfTheAlphabet) {
  std::regex form("[qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1-9]{15}");
  std::set<String> seen;
  for (int i = 0; i < 2000; ++i) {
    String id = NewSessionID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// Ids come from the secure source, each byte mapped without bias: bytes of
// 244 and more are dropped, the rest taken modulo 61.
TEST(HTTPSession, IdsDrawFromTheSecureSource) {
  gBytes = {0, 255, 60, 244, 61, 121, 243};
  gNext = 0;
  TScopedRandomSource pinned(&PinnedBytes);
  // 0->q, 60->9, 61->q, 121->9, 243->9 (243 % 61 = 60)
  EXPECT_EQ(NewSessionID(), "q9q99q9q99q9q99");
}

TEST(HTTPSession, LookupByIdAndHost) {
  CountingList c;
  TIdHTTPSession* a = c.list->CreateSession("10.0.0.1", "SameId");
  TIdHTTPSession* b = c.list->CreateSession("10.0.0.2", "SameId");
  EXPECT_EQ(c.started, 2);
  EXPECT_EQ(a->SessionID(), "SameId");
  EXPECT_EQ(a->RemoteHost(), "10.0.0.1");
  EXPECT_EQ(c.list->GetSession("sameid", "10.0.0.2"), b);
  EXPECT_EQ(c.list->GetSession("SAMEID", ""), a);
  EXPECT_EQ(c.list->GetSession("SameId", "10.0.0.3"), nullptr);
  EXPECT_EQ(c.list->GetSession("Other", ""), nullptr);

  a->SetLastTimeStamp(0);
  c.list->GetSession("SameId", "10.0.0.1");
  EXPECT_GT(a->GetLastTimeStamp(), Now() - 1.0 / SecsPerDay);

  TIdHTTPSession* u = c.list->CreateUniqueSession("10.0.0.1");
  EXPECT_EQ(u->SessionID().size(), 15u);
  EXPECT_EQ(c.list->GetSession(u->SessionID(), "10.0.0.1"), u);
  EXPECT_EQ(c.list->SessionList().Count(), 3);
}

TEST(HTTPSession, EveryWayOfEndingFiresTheEndOnce) {
  CountingList c;
  c.list->SessionTimeout = 60000;
  TIdHTTPSession* freed = c.list->CreateSession("h", "freed");
  TIdHTTPSession* stale = c.list->CreateSession("h", "stale");
  c.list->CreateSession("h", "fresh");
  c.list->CreateSession("h", "cleared");

  // Freeing a session (CloseSession, EndSession) ends it and leaves the
  // list; by the time it ends no lookup finds it any more.
  freed->Content().Add("x=1");
  TIdHTTPSession* foundAtEnd = freed;
  String contentAtEnd;
  TOnSessionEndEvent counting = c.list->OnSessionEnd;
  c.list->OnSessionEnd = [&](TIdHTTPSession* s) {
    foundAtEnd = c.list->GetSession(s->SessionID(), "");
    contentAtEnd = s->Content().Text();
    counting(s);
  };
  TObject::Free(freed);
  c.list->OnSessionEnd = counting;
  EXPECT_EQ(c.ended, 1);
  EXPECT_EQ(foundAtEnd, nullptr);
  EXPECT_EQ(contentAtEnd, "x=1\r\n");
  EXPECT_EQ(c.list->SessionList().Count(), 3);

  stale->SetLastTimeStamp(IncSecond(CurrentDateTime(), -61));
  EXPECT_TRUE(stale->IsSessionStale());
  c.list->PurgeStaleSessions(false);
  EXPECT_EQ(c.ended, 2);
  EXPECT_EQ(c.list->GetSession("stale", ""), nullptr);
  EXPECT_NE(c.list->GetSession("fresh", ""), nullptr);

  c.list->Clear();
  EXPECT_EQ(c.ended, 4);
  EXPECT_EQ(c.list->SessionList().Count(), 0);
  EXPECT_EQ(c.endedIds, (std::multiset<String>{"freed", "stale", "fresh", "cleared"}));

  // Freeing the list ends what is left.
  c.list->CreateSession("h", "last");
  c.list.reset();
  EXPECT_EQ(c.ended, 5);

  TIdHTTPSession orphan(nullptr, "o", "h");
  EXPECT_TRUE(orphan.IsSessionStale());
}

// Idle time is the ticks since the last use, strictly over the time-out;
// a lookup is a use; a stamp dated back counts as that much idle time.
TEST(HTTPSession, IdleTimeIsMeasuredOnTheTicks) {
  nyx::testing::TnyxTestClock clock;
  CountingList c;
  c.list->SessionTimeout = 200;
  TIdHTTPSession* s = c.list->CreateSession("h", "s");
  struct Step {
    uint64_t advanceMs;
    bool lookUp;
    bool stale;
  };
  const Step steps[] = {
      {200, false, false},  // exactly the time-out: not over it
      {1, false, true},
      {0, true, false},  // a lookup makes it fresh again
      {150, true, false},
      {150, false, false},
      {51, false, true},
  };
  for (const Step& step : steps) {
    clock.Advance(step.advanceMs);
    if (step.lookUp) {
      EXPECT_EQ(c.list->GetSession("s", ""), s);
    }
    EXPECT_EQ(s->IsSessionStale(), step.stale) << "at " << clock.Elapsed() << " ms";
  }
  s->SetLastTimeStamp(IncMilliSecond(CurrentDateTime(), -150));
  EXPECT_FALSE(s->IsSessionStale());
  clock.Advance(51);
  EXPECT_TRUE(s->IsSessionStale());
}

// A step of the wall clock (a correction, a daylight-saving change) is no
// idle time: only the ticks count.
TEST(HTTPSession, AWallClockStepNeitherEndsNorKeepsSessions) {
  static std::atomic<uint64_t> ticks{5000000};
  const TnyxTicksFunc source = [] { return ticks.load(); };
  const int64_t wallMs = 1781000000000;
  TnyxScopedTicksSource atStart(source, wallMs);
  CountingList c;
  c.list->SessionTimeout = 60000;
  TIdHTTPSession* s = c.list->CreateSession("h", "s");
  {
    TnyxScopedTicksSource anHourOn(source, wallMs + 3600000);
    EXPECT_FALSE(s->IsSessionStale());
    c.list->PurgeStaleSessions(false);
    EXPECT_EQ(c.ended, 0);
  }
  {
    TnyxScopedTicksSource anHourBack(source, wallMs - 3600000);
    ticks += 60001;
    EXPECT_TRUE(s->IsSessionStale());
    c.list->PurgeStaleSessions(false);
    EXPECT_EQ(c.ended, 1);
  }
}

// Two sessions under a cleaner: "idle", and "busy", held as a request holds
// its session however stale it gets. Run passes, then call Finish.
struct CleanerScene {
  CleanerScene() {
    c.list->SessionTimeout = 200;
    c.list->CreateSession("h", "idle");
    busy = c.list->CreateSession("h", "busy");
    busy->AddRef();
    const TOnSessionEndEvent counting = c.list->OnSessionEnd;
    c.list->OnSessionEnd = [this, counting](TIdHTTPSession* s) {
      counting(s);
      firstEnd.CountDown();
    };
    cleaner = NewThread<TIdHTTPSessionCleanerThread>(c.list.get());
  }
  // After the first end: only "idle" ended. Then stopping ends "busy" too.
  void Finish() {
    EXPECT_TRUE(firstEnd.Wait());
    EXPECT_EQ(c.ended, 1);
    {
      std::lock_guard<std::mutex> g(c.lock);
      EXPECT_EQ(c.endedIds, std::multiset<String>{"idle"});
    }
    EXPECT_EQ(c.list->GetSession("idle", ""), nullptr);
    EXPECT_EQ(c.list->GetSession("busy", ""), busy);
    cleaner->TerminateAndWaitFor();
    cleaner->Free();
    EXPECT_EQ(c.ended, 2);
    EXPECT_EQ(c.list->SessionList().Count(), 0);
    busy->Release();
  }
  CountingList c;
  TIdHTTPSession* busy = nullptr;
  nyx::testing::TLatch firstEnd;
  TIdHTTPSessionCleanerThread* cleaner = nullptr;
};

// The cleaner's pass on the moved clock: woken rather than waited for, it
// ends what is idle past the time-out; stopped, it ends the rest at once
// although its pause is an hour.
TEST(HTTPSession, TheCleanerEndsWhatTheClockMadeIdle) {
  nyx::testing::TnyxTestClock clock;
  CleanerScene scene;
  scene.cleaner->SetInterval(3600000);
  clock.Advance(201);
  scene.cleaner->Wake();
  scene.Finish();
}

// The real clock and the real pause: the wiring fires.
TEST(HTTPSession, ACleanerEndsIdleSessionsAndAllAtItsEnd) {
  CleanerScene scene;
  EXPECT_EQ(scene.cleaner->Priority(), tpLowest);
  scene.Finish();
}
