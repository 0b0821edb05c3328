/*
 * Checks what WebSocket components have in common: sub-protocol registration, event routing,
 * timers, option defaults, queue flushing and the handshake event. Apart from the resource test,
 * each test builds its own TComp, so no registration, option or running timer carries over to the
 * next. Where a connection is needed, a fake one records what would be written, and the test calls
 * the component's Do... methods on it directly. Events are therefore checked without a socket, and
 * timer events without waiting for a timer.
 */
#include "websocket/nyxWebSocket_Component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ws_component_test_util.h"

namespace nyx {
namespace {

using wstest::DrainMainQueue;
using wstest::Eventually;
using wstest::NewFake;

// Gives the base its overrides: the watchdog options are a public member, so a test can change
// them between starts, and the heartbeat events do nothing, so a timer that fires cannot disturb a
// result.
class TTestComponent : public TnyxWSComponent {
 public:
  TnyxWSWatchDog_Options* GetWatchDog() override { return &WatchDogOptions; }
  void OnHeartBeatEvent(TObject*) override {}
  void OnHeartBeatTimeoutEvent(TObject*) override {}
  TnyxWSWatchDog_Options WatchDogOptions;
};

// With neNoSync the tests can check an event's effect straight after the notifying call; the
// handshake test switches to neAsynchronous itself.
struct TComp : wstest::THeld<TTestComponent> {
  TComp() : THeld(neNoSync) {}
};

TEST(WSComponent, ProtocolMatchIgnoresCaseAndReadsCommaLists) {
  TComp comp;
  comp->RegisterAPI(nullptr);
  comp->DoRegisterProtocol("chat");
  comp->DoRegisterProtocol("a,b");
  // One object per registered string, in order of registration: "a,b" stays a single object that
  // answers to two names.
  auto objects = comp->ProtocolObjects();
  ASSERT_EQ(objects.size(), 2u);
  objects[0]->Guid = "guid1";
  objects[1]->Guid = "g2";
  struct TCase {
    const char* Text;
    int Object;
    bool Match;
  } cases[] = {
      {"GUID1.Chat", 0, true}, {"chat", 0, true},  {"guid2.chat", 0, false}, {"chatx", 0, false},
      {"g2.B", 1, true},       {"a", 1, true},     {"a,b", 1, true},         {"c", 1, false},
  };
  // A name matches bare or behind its object's Guid and a dot: "GUID1.Chat" fits guid1 with chat,
  // while "guid2.chat" fails on the prefix alone. The whole list "a,b" matches as well.
  for (const auto& c : cases)
    EXPECT_EQ(comp->IsProtocolMatch(c.Text, objects[size_t(c.Object)]), c.Match) << c.Text;
  // The list splits comma names and repeats the Guid for each, so "a,b" under g2 becomes
  // "g2.a,g2.b".
  EXPECT_EQ(comp->GetProtocolList(), "guid1.chat,g2.a,g2.b");
}

TEST(WSComponent, RegisteringTwiceMakesOneObjectAndUnregisteringFreesIt) {
  TComp comp;
  comp->DoRegisterProtocol("chat");
  comp->DoRegisterProtocol("chat");
  ASSERT_EQ(comp->ProtocolObjects().size(), 1u);
  // The component count follows the protocol object: one after two registrations, zero once it is
  // unregistered.
  EXPECT_EQ(comp->ComponentCount(), 1);
  comp->DoUnRegisterProtocol("chat");
  EXPECT_TRUE(comp->ProtocolObjects().empty());
  EXPECT_EQ(comp->ComponentCount(), 0);
}

TEST(WSComponent, EventsOfASubProtocolGoToItsObjectOnly) {
  TComp comp;
  std::vector<String> got;
  comp->OnMessage = [&](TnyxWSConnection*, const String& t) { got.push_back("component " + t); };
  comp->OnDisconnect = [&](TnyxWSConnection*, int32_t) { got.push_back("component disconnect"); };
  comp->DoRegisterProtocol("chat");
  comp->ProtocolObjects()[0]->OnMessage = [&](TnyxWSConnection*, const String& t) { got.push_back("chat " + t); };
  auto chat = NewFake();
  chat->Protocol = "chat";
  auto other = NewFake();
  other->Protocol = "game";
  auto plain = NewFake();
  for (auto* c : {chat.Get(), other.Get(), plain.Get()}) {
    c->SetMsgReceived("hi");
    comp->DoNotifyMessage(c);
  }
  comp->DoNotifyDisconnect(other.Get());
  // Three messages leave just two entries: chat's goes to its object and not to the component too,
  // and of the other two connections only one is reported.
  EXPECT_EQ(got, (std::vector<String>{"chat hi", "component hi", "component disconnect"}));
  // Notifying the disconnect has already freed this connection, so the test frees just the other
  // two.
  EXPECT_TRUE(other->Freed());
  chat->Free();
  plain->Free();
}

TEST(WSComponent, TimersStartOnlyWithPositiveSettingsAndTheWatchDogCountsItsAttempts) {
  TComp comp;
  comp->HeartBeat()->Enabled = true;
  // Enabled alone is not enough: a zero Interval or Timeout keeps its timer from starting.
  comp->HeartBeat()->Interval = 0;
  comp->HeartBeat()->Timeout = 0;
  comp->StartHeartBeat();
  comp->StartHeartBeatTimeout();
  EXPECT_FALSE(comp->HeartBeatRunning());
  EXPECT_FALSE(comp->HeartBeatTimeoutRunning());
  comp->HeartBeat()->Interval = 300;
  comp->HeartBeat()->Timeout = 5;
  comp->StartHeartBeat();
  comp->StartHeartBeatTimeout();
  EXPECT_TRUE(comp->HeartBeatRunning());
  EXPECT_TRUE(comp->HeartBeatTimeoutRunning());
  comp->StopHeartBeat();
  EXPECT_FALSE(comp->HeartBeatRunning());
  // A stopped timer runs again at its next start.
  comp->StartHeartBeat();
  EXPECT_TRUE(comp->HeartBeatRunning());

  comp->WatchDogOptions.Enabled = true;
  comp->WatchDogOptions.Interval = 60;
  comp->WatchDogOptions.Attempts = 3;
  comp->StartWatchDog();
  ASSERT_TRUE(comp->WatchDogRunning());
  // Events are raised by hand. With Attempts at 3, two leave the watchdog running and the third
  // stops it.
  comp->OnWatchDogEvent(nullptr);
  comp->OnWatchDogEvent(nullptr);
  EXPECT_TRUE(comp->WatchDogRunning());
  comp->OnWatchDogEvent(nullptr);
  EXPECT_FALSE(comp->WatchDogRunning());
}

TEST(WSComponent, DefaultsOfTheSharedOptions) {
  TComp comp;
  EXPECT_FALSE(comp->HeartBeat()->Enabled);
  EXPECT_EQ(comp->HeartBeat()->Interval, 300);
  EXPECT_EQ(comp->HeartBeat()->Timeout, 0);
  EXPECT_EQ(comp->TCPKeepAlive()->Time, 7200000);
  EXPECT_EQ(comp->TCPKeepAlive()->Interval, 1000);
  EXPECT_TRUE(comp->Specifications()->RFC6455);
  EXPECT_FALSE(comp->Specifications()->RFC8441);
  EXPECT_TRUE(comp->Specifications()->Drafts()->Hixie76);
}

TEST(WSComponent, FlushSendsEachLevelInOrderAndKeepsNothingBack) {
  TComp comp;
  auto conn = NewFake();
  conn->SetEnabled(true);
  conn->QueueOptions()->Text()->Level = qmLevel2;
  conn->QueueOptions()->Ping()->Level = qmLevel0;
  conn->WriteData("late");
  conn->Ping("p");
  // Changing the level affects later writes only: "late" stays in level 2 while "a" and "b" enter
  // level 1. The flush then goes level 0, 1, 2, so the ping leads and "late", written first, comes
  // last.
  conn->QueueOptions()->Text()->Level = qmLevel1;
  conn->WriteData("a");
  conn->WriteData("b");
  comp->DoFlushQueues(conn.Get());
  EXPECT_EQ(conn->Written(), (std::vector<String>{"ping:p", "text:a", "text:b", "text:late"}));
  EXPECT_TRUE(conn->QueueLevel1()->IsEmpty());
  conn->Free();
}

// Levels given as a whole: a connection that queued goes back to writing
// at once when given levels that queue nothing, its queue kept for a flush.
TEST(WSComponent, QueueLevelsGivenAsAWholeTakeEffectBothWays) {
  TComp comp;
  auto conn = NewFake();
  conn->SetEnabled(true);
  conn->SetQueueOptions(TnyxWSQueueOptions());
  conn->WriteData("first");
  TnyxWSQueueOptions levels;
  levels.Text()->Level = qmLevel1;
  conn->SetQueueOptions(levels);
  conn->WriteData("queued");
  EXPECT_EQ(conn->Written(), (std::vector<String>{"text:first"}));
  // Going back to the default levels does not drain the queue, so "direct" overtakes "queued",
  // which waits for the flush.
  conn->SetQueueOptions(TnyxWSQueueOptions());
  conn->WriteData("direct");
  comp->DoFlushQueues(conn.Get());
  EXPECT_EQ(conn->Written(), (std::vector<String>{"text:first", "text:direct", "text:queued"}));
  conn->Free();
}

TEST(WSComponent, HandshakeRunsOnTheMainThreadWhileTheCallerWaits) {
  TComp comp;
  comp->SetNotifyEvents(neAsynchronous);
  std::atomic<bool> onMain{false};
  comp->OnHandshake = [&](TnyxWSConnection*, TStringList*& h) {
    onMain = IsMainThread();
    h->Add("X-Test: 1");
  };
  auto conn = NewFake();
  std::atomic<bool> done{false};
  String seen;
  std::thread t([&] {
    comp->DoNotifyHandshake(conn.Get());
    // Read right after the call: the header is there only if the call waited for the handler, even
    // with neAsynchronous.
    seen = conn->HeadersResponse()->Text();
    done = true;
  });
  // The wait comes before the join because the worker is blocked until the main thread runs its
  // handler; joining first would leave both waiting.
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  t.join();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(seen, "X-Test: 1\r\n");
  // On the main thread it runs inline.
  comp->DoNotifyHandshake(conn.Get());
  // The second handshake adds its header to the same list, which is not cleared in between.
  EXPECT_EQ(conn->HeadersResponse()->Count(), 2);
  conn->Free();
}

TEST(WSComponent, MissingResourceLeavesTheStreamAndAnEmptyNameGivesNothing) {
  TMemoryStream stream;
  stream.WriteBuffer("keep", 4);
  // A failed lookup must not clear or overwrite the caller's stream: its four bytes remain.
  EXPECT_FALSE(GetResourceStream("NO_SUCH_RESOURCE_NAME", stream));
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_EQ(GetResourceString(""), "");
}

}  // namespace
}  // namespace nyx
