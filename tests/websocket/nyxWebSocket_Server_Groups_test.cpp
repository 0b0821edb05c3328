/*
 * Exercises named groups of connections: membership, lookup, broadcasts by mask, and the events
 * raised when a connection joins or leaves. Most tests use fake connections that record what is
 * written to them, and compare those records and the recorded events with what each call should
 * cause. Others run adds, removals, broadcasts and disconnects on several threads and check that
 * the bookkeeping still adds up. The last test uses real loopback sockets to show that a peer
 * which stops reading delays neither the writer nor the group locks. References matter throughout:
 * a group holds one on each member, beside the creator's and the test's own.
 */
#include "websocket/nyxWebSocket_Server_Groups.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdTCPClient.h"
#include "support/LoopbackSockets.h"
#include "tests/websocket/ws_component_test_util.h"
#include "tests/websocket/ws_test_util.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"

using namespace nyx;
using wstest::NewFake;
using wstest::TFakeConnection;

namespace {

using TFakeRef = TnyxRef<TFakeConnection>;

// Fake connections freed at the end of a test (the creator's reference).
struct TFakes {
  // Each fake starts with two references, the creator's and the one held in All. Tests declare
  // their fakes ahead of the groups, so the groups are destroyed first and let go of their members
  // while the fakes still exist.
  explicit TFakes(int n) {
    for (int i = 0; i < n; ++i) All.push_back(NewFake());
  }
  ~TFakes() {
    for (auto& c : All) c->Free();
  }
  TFakeConnection* operator[](size_t i) const { return All[i].Get(); }
  std::vector<TFakeRef> All;
};

// Group is a copy of the name, so it stays readable whatever becomes of the group. Connection
// serves only for comparing addresses.
struct TEvent {
  String Kind;
  TObject* Sender;
  String Group;
  TnyxWSConnection* Connection;
  std::thread::id Thread;
};

// Records both events of a list.
struct TRecorder {
  // Takes over both event handlers of the list. Events are raised on whichever thread caused them,
  // so Push locks; the tests read Events without the lock, after the causing calls have returned
  // or their threads were joined.
  explicit TRecorder(TnyxWSServerGroups& g) {
    g.OnClientAdded = [this](TObject* s, TnyxWSServerGroupItem* grp, TnyxWSConnection* c) {
      Push({"added", s, grp->ID(), c, std::this_thread::get_id()});
    };
    g.OnClientRemoved = [this](TObject* s, TnyxWSServerGroupItem* grp, TnyxWSConnection* c) {
      Push({"removed", s, grp->ID(), c, std::this_thread::get_id()});
    };
  }
  void Push(TEvent e) {
    std::lock_guard guard(Lock);
    Events.push_back(std::move(e));
  }
  std::mutex Lock;
  std::vector<TEvent> Events;
};

// Lists the members' Guids in the order they joined. An unknown group gives an empty result just
// as an empty group does, so a test that needs the difference checks Count as well.
std::vector<String> Members(TnyxWSServerGroups& g, const String& aGroup) {
  std::vector<String> out;
  auto group = g.GetGroupByName(aGroup);
  if (!group) return out;
  // An index past the end gives null, which ends the loop without asking for a count first.
  for (int i = 0; auto item = group->Clients()->GetClientByIndex(i); ++i) out.push_back(item->Connection()->Guid());
  return out;
}

}  // namespace

TEST(WSServerGroups, AddRemoveAndLookup) {
  TFakes c(2);
  TnyxWSServerGroups g;
  TRecorder rec(g);

  EXPECT_TRUE(g.Add("room", c[0]));
  EXPECT_FALSE(g.Add("room", c[0])) << "a member already";
  EXPECT_TRUE(g.Add("room", c[1]));
  // The slash makes no hierarchy here: "room/a" is a second group beside "room", and its member
  // does not count as one of "room" through it.
  EXPECT_TRUE(g.Add("room/a", c[0]));
  ASSERT_EQ(g.Count(), 2);
  EXPECT_EQ(g.GetGroup(0)->ID(), "room");
  EXPECT_EQ(g.GetGroup(1)->ID(), "room/a");
  EXPECT_EQ(g.GetGroup(2), nullptr);
  EXPECT_EQ(g.GetGroupByName("ROOM"), nullptr) << "look-up by name is exact";
  EXPECT_EQ(Members(g, "room"), (std::vector<String>{c[0]->Guid(), c[1]->Guid()}));
  EXPECT_EQ(g.GetGroupByName("room")->Clients()->GetClientByIndex(2), nullptr);
  ASSERT_EQ(rec.Events.size(), 3u) << "the refused second add raises nothing";

  rec.Events.clear();
  // Without a group name the connection leaves every group it is in.
  g.Remove(c[0]);
  // Out of every group, the last group first; empty groups stay.
  ASSERT_EQ(rec.Events.size(), 2u);
  EXPECT_EQ(rec.Events[0].Group, "room/a");
  EXPECT_EQ(rec.Events[1].Group, "room");
  for (const auto& e : rec.Events) {
    EXPECT_EQ(e.Kind, "removed");
    EXPECT_EQ(e.Sender, &g) << "the list is the sender";
    EXPECT_EQ(e.Connection, c[0]);
  }
  EXPECT_EQ(g.Count(), 2);
  EXPECT_TRUE(Members(g, "room/a").empty());
  EXPECT_EQ(Members(g, "room"), std::vector<String>{c[1]->Guid()});

  rec.Events.clear();
  g.Remove(c[0]);
  EXPECT_TRUE(rec.Events.empty()) << "a connection in no group raises nothing";

  // A group used on its own raises its own events with itself as sender.
  auto group = g.GetGroupByName("room");
  std::vector<TObject*> senders;
  // This handler belongs to the group alone; the list keeps its recorder, so the two levels can be
  // told apart below.
  group->OnClientAdded = [&](TObject* s, TnyxWSServerGroupItem*, TnyxWSConnection*) { senders.push_back(s); };
  EXPECT_TRUE(group->Add(c[0]));
  EXPECT_FALSE(group->Add(c[0]));
  EXPECT_EQ(senders, std::vector<TObject*>{group.get()});
  EXPECT_TRUE(group->Remove(c[0]));
  EXPECT_FALSE(group->Remove(c[0]));
  // Of the four direct calls only the successful removal shows up at the list. The direct add was
  // reported to the group's own handler and not to the recorder.
  ASSERT_EQ(rec.Events.size(), 1u) << "the group's removal reaches the list";
  EXPECT_EQ(rec.Events[0].Sender, &g);
}

TEST(WSServerGroups, NothingBeforeTheFirstAdd) {
  TFakes c(1);
  TnyxWSServerGroups g;
  TRecorder rec(g);
  // A group made by other means, the connection in it.
  auto group = NewQueueItem<TnyxWSServerGroupItem>("room");
  // Fills the group directly and not through the list's Add, which is the call that would
  // initialize the list.
  group->Clients()->Add(c[0]);
  g.AddItem(group);
  g.BroadCast("*", "hello");
  g.Remove(c[0]);
  EXPECT_TRUE(c[0]->Written().empty());
  // The connection is still a member: until the list is initialized, Remove leaves the groups as
  // they are, just as BroadCast writes nothing.
  EXPECT_EQ(group->Clients()->Count(), 1);
  EXPECT_TRUE(rec.Events.empty());
  EXPECT_FALSE(g.Initialized());
}

TEST(WSServerGroups, BroadCastMasks) {
  const std::vector<String> names = {"group", "group/level", "group/level/sub-level-1", "other"};
  struct Case {
    const char* mask;
    std::set<String> reached;
  } cases[] = {
      {"*", {"group", "group/level", "group/level/sub-level-1", "other"}},
      {"group/*", {"group/level", "group/level/sub-level-1"}},
      {"GROUP", {"group"}},
      {"Group/Level", {"group/level"}},
      {"gr?up", {"group"}},
      {"*/sub-*", {"group/level/sub-level-1"}},
      {"grou", {}},
  };
  TFakes c(4);
  TnyxWSServerGroups g;
  // Connection i is in group i only, so the connections that got a text tell exactly which groups
  // the mask matched.
  for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(g.Add(names[i], c[i]));
  for (const auto& tc : cases) {
    // The mask doubles as the message. Written() keeps growing over the rows, and a different text
    // for each row tells its writes from earlier ones.
    g.BroadCast(tc.mask, tc.mask);
    std::set<String> reached;
    for (size_t i = 0; i < names.size(); ++i) {
      auto w = c[i]->Written();
      if (std::count(w.begin(), w.end(), "text:" + String(tc.mask))) reached.insert(names[i]);
    }
    EXPECT_EQ(reached, tc.reached) << "mask " << tc.mask;
  }
}

TEST(WSServerGroups, BroadCastOrderAndDuplicates) {
  TFakes c(1);
  TnyxWSServerGroups g;
  ASSERT_TRUE(g.Add("a", c[0]));
  ASSERT_TRUE(g.Add("b", c[0]));
  g.BroadCast("*", "x");
  // One text per matching group, the same connection twice.
  EXPECT_EQ(c[0]->Written(), (std::vector<String>{"text:x", "text:x"}));
}

namespace {
class TFailingConnection : public TFakeConnection {
 public:
  // Fails at the point where a broadcast hands over its text, like a connection whose write goes
  // wrong.
  void DoWriteData(const String&, int32_t, TwsStreaming) override { throw TnyxWSException("Error writing message x."); }
};
}  // namespace

TEST(WSServerGroups, AFailingMemberDoesNotStopTheOthers) {
  TFakes c(2);
  TnyxRef<TFailingConnection> bad(new TFailingConnection);
  TnyxWSServerGroups g;
  ASSERT_TRUE(g.Add("room", c[0]));
  // The failing member sits between two good ones. c[1] comes after it, so its texts prove that
  // the broadcast carried on past the exception.
  ASSERT_TRUE(g.Add("room", bad.Get()));
  ASSERT_TRUE(g.Add("room", c[1]));
  EXPECT_NO_THROW(g.BroadCast("room", "one"));
  // The group's own BroadCast has to swallow the failure too, not only the list's.
  EXPECT_NO_THROW(g.GetGroupByName("room")->BroadCast("two"));
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(c[i]->Written(), (std::vector<String>{"text:one", "text:two"}));
  bad->Free();
}

TEST(WSServerGroups, DisconnectedOrFreedConnectionsAreRefused) {
  // A late connect event (delivered after the disconnect was handled) must
  // not leave a member behind its connection.
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. That also lets the loop
    // recognise the "freed" row by comparing pointers.
    void (*end)(TFakeConnection*);
  } cases[] = {
      {"disconnected", [](TFakeConnection* x) { x->SetDisconnected(true); }},
      {"freed", [](TFakeConnection* x) { x->Free(); }},
  };
  for (const auto& tc : cases) {
    TFakeRef conn = NewFake();
    TnyxWSServerGroups g;
    TRecorder rec(g);
    tc.end(conn.Get());
    g.Remove(conn.Get());  // the disconnect handling
    EXPECT_FALSE(g.Add("room", conn.Get())) << tc.name;
    EXPECT_EQ(g.Count(), 0) << tc.name << ": no group made";
    EXPECT_TRUE(rec.Events.empty()) << tc.name;
    // Two references exist at the start, the creator's and conn's own. Free gives up the
    // creator's, so that row ends at 1 and the other at 2; one more would mean the refused Add had
    // kept a reference.
    EXPECT_EQ(conn->RefCount(), tc.end == cases[1].end ? 1 : 2) << tc.name << ": no reference kept";
    // Gives up the creator's reference only where the row has not already done so.
    if (!conn->Freed()) conn->Free();
  }
}

TEST(WSServerGroups, MembersAreHeldAndDisconnectedOnesSkipped) {
  TFakeRef conn = NewFake();
  TFakes other(1);
  TnyxWSServerGroups g;
  ASSERT_TRUE(g.Add("room", conn.Get()));
  ASSERT_TRUE(g.Add("room", other[0]));
  EXPECT_EQ(conn->RefCount(), 3) << "creator, test, member";
  // Marked as disconnected but not yet removed, which is the state between a lost connection and
  // its handling. Broadcasts must pass over it.
  conn->SetDisconnected(true);
  g.BroadCast("room", "a");
  // Gives up the creator's reference while the connection is still a member. The member's
  // reference keeps the object valid for the broadcast that follows.
  conn->Free();
  g.BroadCast("room", "b");
  EXPECT_TRUE(conn->Written().empty());
  EXPECT_EQ(other[0]->Written(), (std::vector<String>{"text:a", "text:b"}));
  g.Remove(conn.Get());
  EXPECT_EQ(conn->RefCount(), 1) << "the member's reference went with it";
}

TEST(WSServerGroups, EventsRunOnTheCausingThread) {
  TFakes c(1);
  TnyxWSServerGroups g;
  TRecorder rec(g);
  // Each thread is joined before the next step, so the ids and the recorded events can be read
  // without further locking.
  std::thread::id adder, remover;
  std::thread([&] {
    adder = std::this_thread::get_id();
    g.Add("room", c[0]);
  }).join();
  std::thread([&] {
    remover = std::this_thread::get_id();
    g.Remove(c[0]);
  }).join();
  ASSERT_EQ(rec.Events.size(), 2u);
  EXPECT_EQ(rec.Events[0].Thread, adder);
  EXPECT_EQ(rec.Events[1].Thread, remover);
}

namespace {
// Asks, from another thread, whether the list's lock is free now, without
// blocking the caller for long; the test joins the askers at its end.
class TLockProbe : public TFakeConnection {
 public:
  TnyxWSServerGroups* Groups = nullptr;
  std::atomic<int> Writes{0};
  std::atomic<int> WritesUnderLock{0};
  std::vector<std::thread> Askers;
  // The question is put from a second thread, because a recursive lock would let the writing
  // thread in again and hide that it is held. The base class still records the text at the end.
  void DoWriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) override {
    ++Writes;
    // Shared with the asking thread, which may answer only after this call has given up waiting
    // and returned.
    auto answer = std::make_shared<std::promise<void>>();
    auto free = answer->get_future();
    Askers.emplace_back([g = Groups, answer] {
      g->GetGroup(0);
      answer->set_value();
    });
    // The ten seconds pass only if the lock is held. The write then goes on, the lock is released
    // and the asker can finish, so the test reports a count and does not hang.
    if (free.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++WritesUnderLock;
    TFakeConnection::DoWriteData(aText, aSize, aStreaming);
  }
};
}  // namespace

TEST(WSServerGroups, HandlerBroadcastsAreWrittenAfterTheLockIsLeft) {
  TFakes c(1);
  TnyxRef<TLockProbe> probe(new TLockProbe);
  TnyxWSServerGroups g;
  probe->Groups = &g;
  g.OnClientAdded = [&](TObject*, TnyxWSServerGroupItem* grp, TnyxWSConnection* conn) {
    grp->BroadCast("welcome " + conn->Guid());
  };
  g.OnClientRemoved = [&](TObject*, TnyxWSServerGroupItem* grp, TnyxWSConnection*) {
    // The count is taken inside the event and already leaves out the member that is going: with
    // two in the room, the text says "1 remain".
    g.BroadCast(grp->ID(), "left, " + std::to_string(grp->Clients()->Count()) + " remain");
  };
  ASSERT_TRUE(g.Add("room", probe.Get()));
  ASSERT_TRUE(g.Add("room", c[0]));
  g.Remove(c[0]);
  // All askers must have finished before the probe and the list they use are destroyed.
  for (auto& t : probe->Askers) t.join();
  // One welcome when the probe joins, a second when c[0] joins the same room, and one text when
  // c[0] leaves.
  EXPECT_EQ(probe->Writes, 3);
  EXPECT_EQ(probe->WritesUnderLock, 0);
  EXPECT_EQ(probe->Written(), (std::vector<String>{"text:welcome " + probe->Guid(), "text:welcome " + c[0]->Guid(),
                                                    "text:left, 1 remain"}));
  probe->Free();
}

TEST(WSServerGroups, ConcurrentAddsOfANewNameMakeOneGroup) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    TFakes c(kThreads);
    TnyxWSServerGroups g;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Holds every thread until all eight have started, so that their adds fall close together.
        // This gives the look-up and creation of the same new name a real chance to overlap.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        EXPECT_TRUE(g.Add("new", c[size_t(i)]));
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(g.Count(), 1);
    EXPECT_EQ(g.GetGroup(0)->Clients()->Count(), kThreads);
  }
}

TEST(WSServerGroups, ConcurrentAddRemoveBroadcastAndDisconnects) {
  constexpr int kConns = 24;
  TFakes c(kConns);
  TnyxWSServerGroups g;
  std::atomic<int> added{0}, removed{0};
  g.OnClientAdded = [&](TObject*, TnyxWSServerGroupItem*, TnyxWSConnection*) { ++added; };
  g.OnClientRemoved = [&](TObject*, TnyxWSServerGroupItem* grp, TnyxWSConnection*) {
    ++removed;
    // Broadcasting from inside the removal event, while other threads change the same groups,
    // would show a deadlock or a list altered during a walk.
    grp->BroadCast("left");
  };
  const char* names[] = {"a", "a/b", "a/b/c", "d"};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same choices in each run; only the interleaving of the
      // threads varies.
      std::mt19937 rng{unsigned(t)};
      while (!stop) {
        TnyxWSConnection* conn = c[rng() % kConns];
        // Two draws in three add and one removes from every group, so the groups stay filled
        // during the run.
        if (rng() % 3)
          g.Add(names[rng() % 4], conn);
        else
          g.Remove(conn);
      }
    });
  // The mask reaches "a", "a/b" and "a/b/c" but not "d", so some groups change without being
  // broadcast to.
  threads.emplace_back([&] {
    while (!stop) g.BroadCast("a*", "hi");
  });
  // The disconnects, as the server handles them: mark, then leave every group.
  threads.emplace_back([&] {
    for (int i = 0; i < kConns; i += 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // spread over the churn
      // Marking comes before removing. From the mark on, an Add is refused; the other way round,
      // an Add on another thread could slip in after the removal and leave a member whose
      // connection is gone.
      c[size_t(i)]->SetDisconnected(true);
      g.Remove(c[size_t(i)]);
      c[size_t(i)]->Free();
    }
    // The other threads run until the last disconnect has been handled: 12 of the 24 connections
    // at 2 ms or more each.
    stop = true;
  });
  for (auto& t : threads) t.join();

  int members = 0;
  for (int i = 0; auto group = g.GetGroup(i); ++i)
    for (int j = 0; auto m = group->Clients()->GetClientByIndex(j); ++j) {
      ++members;
      EXPECT_FALSE(m->Connection()->Disconnected()) << "a member outlived its connection";
    }
  // Each successful add and each actual removal raises one event, so their difference must equal
  // what is left. A connection in two groups counts twice on both sides.
  EXPECT_EQ(added - removed, members);
}

// ---- over real connections ------------------------------------------------------------

namespace {

class TLoopConnection : public TnyxWSConnection_Fw {
 public:
  String GetURL() override { return "/"; }
  // With no handshake the peer's stream starts directly with frames, which the byte comparison in
  // the test relies on.
  void DoHandShake() override {}
};

// One server-side connection (ours, over a framework client socket) and the
// plain socket of its peer, on 127.0.0.1.
struct TLoopMember {
  TLoopMember(int aListen, int aPort) {
    Client = new TIdTCPClient(nullptr);
    Client->SetHost("127.0.0.1");
    Client->SetPort(aPort);
    // Connecting before accepting works on a single thread, because the listening socket's queue
    // completes the connection. Members are built one after the other, so the accepted socket is
    // the peer of this client.
    Client->Connect();
    Peer = ::accept(aListen, nullptr, nullptr);
    Conn = TnyxRef<TLoopConnection>(new TLoopConnection);
    Conn->SetTransport(trpRFC6455);
    Conn->SetEnabled(true);
    Conn->SetTCPConnection(Client);
  }
  ~TLoopMember() {
    // The connection goes first, as it was given the client to work with.
    Conn->Free();
    Client->Free();
    if (Peer >= 0) ::close(Peer);
  }
  TIdTCPClient* Client;
  int Peer = -1;
  TnyxRef<TLoopConnection> Conn;
};

}  // namespace

TEST(WSServerGroupsLoopback, APeerThatStopsReadingHoldsUpNoWriterAndIsDroppedPastItsBound) {
  // Small receive windows, so the peer that never reads fills up soon.
  uint16_t port = 0;
  const int lfd = loopback::Listen(port, 8, 4096);
  ASSERT_GE(lfd, 0);
  TLoopMember first(lfd, port), stalled(lfd, port), last(lfd, port), other(lfd, port);
  ::close(lfd);
  ASSERT_GE(first.Peer, 0);
  ASSERT_GE(stalled.Peer, 0);
  ASSERT_GE(last.Peer, 0);
  ASSERT_GE(other.Peer, 0);

  TnyxWSServerGroups g;
  // The stalled peer is in the middle, so the full stream received by "last" shows that members
  // behind it are served. "other" stays out of this room.
  for (auto* m : {&first, &stalled, &last}) ASSERT_TRUE(g.Add("room", m->Conn.Get()));

  // Far more than the stalled peer's buffers hold (its socket's send buffer
  // grows to 4 MiB at most).
  constexpr int kMessages = 200;
  const String payload(60000, 'x');
  TIdBytes frame(4 + payload.size());
  // The expected frame, built by hand: a final text frame, unmasked as a server sends it. A length
  // of 60000 is above 125, so the marker 126 and two length bytes follow, high byte first: 60000
  // is 0xEA60, giving EA and 60.
  frame[0] = 0x81;
  frame[1] = 126;
  frame[2] = uint8_t(60000 >> 8);
  frame[3] = uint8_t(60000 & 0xFF);
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  // 200 frames of 60004 bytes make 12,000,800 bytes. That is far beyond the 4 MiB of send buffer
  // and the 1 MiB of queue allowed to the stalled peer, so it must run over.
  const size_t expected = size_t(kMessages) * frame.size();

  // A reader checks every byte against the repeated frame.
  auto reader = [&](int fd, std::atomic<size_t>& got, std::atomic<bool>& intact) {
    std::vector<uint8_t> buf(1 << 16);
    size_t pos = 0;
    while (pos < expected) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // A closed or failed socket ends the reader early; its count then falls short of the
      // expected total and the test fails.
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buf[size_t(i)] != frame[(pos + size_t(i)) % frame.size()]) intact = false;
      pos += size_t(n);
      got = pos;
    }
  };
  std::atomic<size_t> gotFirst{0}, gotLast{0}, gotOther{0};
  std::atomic<bool> intactFirst{true}, intactLast{true}, intactOther{true};
  // The readers start ahead of the writer so that their peers are drained from the first message.
  // std::ref is needed because std::thread copies its arguments.
  std::thread r1(reader, first.Peer, std::ref(gotFirst), std::ref(intactFirst));
  std::thread r2(reader, last.Peer, std::ref(gotLast), std::ref(intactLast));

  // The peer that never reads may hold 1 MiB beyond what its socket takes.
  stalled.Client->Socket()->Binding()->Outbound()->Limit = size_t(1) << 20;
  // The readers take everything in the end, but through their small windows
  // the writer outruns them: 12 MB, of which a reader slow to start (two
  // busy cores) could leave more than the default bound queued.
  for (auto* m : {&first, &last}) m->Client->Socket()->Binding()->Outbound()->Limit = size_t(64) << 20;

  // The writer never waits for the stalled peer: it ends by itself.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) g.BroadCast("room", payload);
  });

  // Meanwhile the groups stay usable from another thread.
  auto elsewhere = std::async(std::launch::async, [&] {
    EXPECT_TRUE(g.Add("elsewhere", other.Conn.Get()));
    // The capitals are deliberate: a broadcast mask ignores case, so this still reaches
    // "elsewhere".
    g.BroadCast("ELSEWHERE", "x");
    g.Remove(other.Conn.Get());
    // Dropping the stalled peer does not take it out of the group, as nothing here calls Remove
    // for it. The count is 3 whether or not the drop has happened yet.
    return g.GetGroupByName("room")->Clients()->Count();
  });
  const bool free = elsewhere.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(free) << "a write holds the group locks";
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a broadcast waits for the peer that stopped reading";
  writer.wait();
  r1.join();
  r2.join();
  // Past its bound the stalled peer is dropped, as a send time-out drops it.
  EXPECT_TRUE(stalled.Conn->Disconnected());
  // get() would block if the task were still stuck, so it is called only when the wait above saw
  // it finish.
  if (free) {
    EXPECT_EQ(elsewhere.get(), 3);
  }
  EXPECT_EQ(gotFirst, expected);
  EXPECT_EQ(gotLast, expected);
  EXPECT_TRUE(intactFirst);
  EXPECT_TRUE(intactLast);
  uint8_t small_frame[3] = {};
  EXPECT_EQ(::recv(other.Peer, small_frame, 3, MSG_WAITALL), 3);
  // The frame for "x": 81 is a final text frame, 01 its length, 78 the letter. It shows that the
  // write made beside the stalled room did arrive.
  EXPECT_EQ(wstest::ToHex(small_frame), "810178");
  (void)gotOther;
  (void)intactOther;
}
