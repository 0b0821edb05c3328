#include "framework/nyxFw_IOHandler_IO_Server.h"
#include "framework/nyxIdOutbound.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <numeric>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/nyxFw_IOHandler_IO_Server_IOCP.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdSchedulerOfThreadDefault.h"
#include "framework/nyxIdTCPServer.h"
#include "platform/Sanitizers.h"
#include "io_engine_test_support.h"
#include "support/Latch.h"

namespace nyx {
namespace {

using engtest::Eventually;

struct TStackHold {
  TStackHold() { TIdStack::IncUsage(); }
  ~TStackHold() { TIdStack::DecUsage(); }
};

// A TCP server on the event engine, on 127.0.0.1 and a port the system
// picks. Its OnExecute makes one pass per run: it takes what arrived and
// answers one complete line, leaving the rest for the next run.
struct TEngineServer {
  TIdTCPServer* Server = new TIdTCPServer(nullptr);
  TnyxIdSchedulerOfIO* Scheduler = new TnyxIdSchedulerOfIO(nullptr);
  TnyxIdServerIOHandlerIOCP* IOHandler = new TnyxIdServerIOHandlerIOCP(nullptr);
  std::atomic<int> Connects{0}, Disconnects{0}, Passes{0};
  std::mutex NamesLock;
  std::vector<std::string> PassThreads;  // under NamesLock

  explicit TEngineServer(int32_t AThreads = 4, int32_t AWorkOps = 0) {
    TIdSocketHandle* b = Server->Bindings()->Add();
    b->SetIP("127.0.0.1");
    b->SetPort(0);
    Server->ListenQueue = 512;
    IOHandler->SetThreads(AThreads);
    IOHandler->SetWorkOpThreads(AWorkOps);
    Server->SetScheduler(Scheduler);
    Server->SetIOHandler(IOHandler);
    Server->OnConnect = [this](TIdContext*) { ++Connects; };
    Server->OnDisconnect = [this](TIdContext*) { ++Disconnects; };
    Server->OnExecute = [this](TIdContext* c) {
      ++Passes;
      {
        std::lock_guard g(NamesLock);
        PassThreads.push_back(CurrentThreadOSName());
      }
      TIdIOHandler* io = c->Connection()->IOHandler();
      io->CheckForDataOnSource(0);
      if (io->InputBuffer()->IndexOf(uint8_t('\n')) >= 0) io->WriteLn(io->ReadLn());
    };
  }
  ~TEngineServer() {
    Server->Free();
    IOHandler->Free();
    Scheduler->Free();
  }
  void Start() {
    Server->SetActive(true);
    ASSERT_NE(Port(), 0);
  }
  uint16_t Port() const { return Server->Bindings()->Items(0)->Port(); }
  TnyxFw_IO_Engine_IOCP* Engine() const { return dynamic_cast<TnyxFw_IO_Engine_IOCP*>(IOHandler->IOEngine()); }
  // Nothing of any connection left: records, yarns, contexts.
  bool Empty() const {
    return Engine()->RecordCount() == 0 && Scheduler->ActiveYarns().Count() == 0 &&
           Server->Contexts()->Count() == 0;
  }
};

TEST(TnyxIdServerIOHandlerIO, GettersReplaceUnsetValues) {
  TnyxIdServerIOHandlerIOCP h(nullptr);
  EXPECT_EQ(h.Threads(), IOThreadsDefault());
  EXPECT_GE(h.Threads(), 2);
  h.SetThreads(-3);
  EXPECT_EQ(h.Threads(), IOThreadsDefault());
  h.SetThreads(100);
  EXPECT_EQ(h.Threads(), 100);  // the engine clamps it
  EXPECT_EQ(h.TimeOut(), 10000);
  h.SetTimeOut(-1);
  EXPECT_EQ(h.TimeOut(), 10000);
  EXPECT_EQ(h.AcceptExMultiplier(), 1);
  h.SetAcceptExMultiplier(-2);
  EXPECT_EQ(h.AcceptExMultiplier(), 1);
}

// Twice the CPUs the process may run on: a server pinned to one core gets
// two threads, not two per CPU of the machine.
TEST(TnyxIdServerIOHandlerIO, DefaultThreadsFollowTheAffinityMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());
  // Masks drawn from the CPUs this test may use.
  const std::vector<std::vector<int>> masks = {
      {cpus.front()},
      {cpus.back()},
      {cpus.front(), cpus.back()},
      std::vector<int>(cpus.begin(), cpus.begin() + std::min<size_t>(3, cpus.size())),
      cpus,
  };
  for (const std::vector<int>& mask : masks) {
    const std::set<int> distinct(mask.begin(), mask.end());
    int32_t fromDefault = 0, fromHandler = 0;
    // A thread of its own: the test's thread keeps its mask.
    std::thread probe([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : distinct) CPU_SET(c, &set);
      if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return;
      fromDefault = IOThreadsDefault();
      TnyxIdServerIOHandlerIOCP h(nullptr);
      fromHandler = h.Threads();
    });
    probe.join();
    EXPECT_EQ(fromDefault, 2 * int32_t(distinct.size())) << distinct.size() << " CPUs from " << *distinct.begin();
    EXPECT_EQ(fromHandler, 2 * int32_t(distinct.size()));
  }
}

TEST(TnyxFw_IO_Engine, GettersClampAndWriteBack) {
  struct TCase {
    int32_t Set, Threads;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {64, 64}, {65, 64}, {100, 64}};
  for (const TCase& c : cases) {
    TnyxFw_IO_Engine_IOCP e(nullptr);
    e.SetThreads(c.Set);
    EXPECT_EQ(e.Threads(), c.Threads) << c.Set;
  }
  TnyxFw_IO_Engine_IOCP e(nullptr);
  EXPECT_EQ(e.AcceptExMultiplier(), 1);
  e.SetAcceptExMultiplier(-1);
  EXPECT_EQ(e.AcceptExMultiplier(), 1);
  EXPECT_EQ(e.TimeOut(), 100000);
  e.SetTimeOut(-7);
  EXPECT_EQ(e.TimeOut(), -7);  // only 0 is replaced
  e.SetThreads(4);
  e.SetAcceptExMultiplier(2);
  EXPECT_EQ(e.AcceptBudget(), 8);
}

TEST(TnyxIdServerIOHandlerIO, TakesOnlyTheIOScheduler) {
  TnyxIdServerIOHandlerIOCP h(nullptr);
  TIdSchedulerOfThreadDefault threads(nullptr);
  TnyxIdSchedulerOfIO io(nullptr);
  try {
    h.SetScheduler(&threads);
    FAIL() << "accepted a thread scheduler";
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.Message().c_str(), "Scheduler not a IO scheduler");
  }
  EXPECT_NO_THROW(h.SetScheduler(nullptr));
  EXPECT_NO_THROW(h.SetScheduler(&io));
  EXPECT_TRUE(io.IsIOScheduler());
  h.SetScheduler(nullptr);
}

TEST(TnyxIdServerIOHandlerIO, StopListeningWithoutAnEngineMakesOneStopped) {
  TnyxIdServerIOHandlerIOCP h(nullptr);
  h.SetThreads(2);
  h.StopListening();
  ASSERT_NE(h.IOEngine(), nullptr);
  EXPECT_TRUE(h.IOEngine()->StopListening());
  h.Shutdown();
  EXPECT_EQ(h.IOEngine(), nullptr);
}

TEST(TnyxFw_IO_ListeningSockets, AddSocketFindsTheSameBindingAgain) {
  TStackHold stack;
  TnyxFw_IO_ListeningSockets list;
  TIdSocketHandle binding;
  binding.AllocateSocket();
  TnyxFw_IO_ListeningSocket* a = list.AddSocket(&binding);
  EXPECT_EQ(list.AddSocket(&binding), a);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(a->ID(), IntToStr(int64_t(binding.Handle())));
}

// An engine that counts what each readiness notice of its listening
// socket accepts, and closes the sockets instead of serving them.
struct TBudgetEngine : TnyxFw_IO_Engine_IOCP {
  using TnyxFw_IO_Engine_IOCP::TnyxFw_IO_Engine_IOCP;
  std::mutex Lock;
  std::vector<int32_t> Batches;  // under Lock
  std::atomic<int> Accepted{0};

  int32_t AcceptBatch(const TnyxFw_IO_DataRef& AListener) override {
    const int32_t n = TnyxFw_IO_Engine_IOCP::AcceptBatch(AListener);
    std::lock_guard g(Lock);
    Batches.push_back(n);
    return n;
  }
  void AcceptCompleted(const TnyxFw_IO_DataRef&, const TnyxFw_Accepted& AAccepted) override {
    StackInstance()->Disconnect(AAccepted.Socket);
    ++Accepted;
  }
};

// Threads 4 x AcceptExMultiplier 2: one notice accepts at most 8 of the
// connections waiting in the backlog, then the listener is armed again.
TEST(TnyxFw_IO_Engine, EachListenerNoticeAcceptsAtMostTheBudget) {
  TStackHold stack;
  TIdSocketHandle binding;
  binding.SetIP("127.0.0.1");
  binding.AllocateSocket();
  binding.Bind();
  binding.Listen(64);
  constexpr int kWaiting = 20;
  std::vector<int> clients;
  for (int i = 0; i < kWaiting; ++i) clients.push_back(engtest::Connect(binding.Port()));
  // A client's connect() can return before the listener has queued its
  // side of the handshake (the last ACK may wait in a busy softirq). Of a
  // listening socket, TCP_INFO's unacked field is its accept queue length.
  ASSERT_TRUE(Eventually([&] {
    tcp_info info{};
    socklen_t size = sizeof(info);
    return getsockopt(int(binding.Handle()), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_unacked == uint32_t(kWaiting);
  }));

  auto* engine = new TBudgetEngine(nullptr);
  engine->SetThreads(4);
  engine->SetAcceptExMultiplier(2);
  engine->Initialize();
  TnyxFw_IO_ListeningSocket listening;
  listening.SetSocket(&binding);
  engine->ListenSocket(&listening);
  // A batch is counted once its last accept has failed with EAGAIN, after
  // its connections: wait for the counts, not for the connections.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(engine->Lock);
    return std::accumulate(engine->Batches.begin(), engine->Batches.end(), 0) == kWaiting;
  }));
  EXPECT_EQ(engine->Accepted.load(), kWaiting);
  {
    std::lock_guard g(engine->Lock);
    ASSERT_GE(engine->Batches.size(), 3u);
    EXPECT_EQ(engine->Batches[0], 8);
    for (int32_t n : engine->Batches) EXPECT_LE(n, 8);
  }
  engine->SetStopListening(true);
  engine->Free();
  for (int fd : clients) close(fd);
}

// The engine's threads carry their names; a server's many connections run
// on them and add none.
TEST(TnyxFw_IO_Engine, ServesManyClientsFromItsOwnThreadsAndReleasesEverything) {
  TEngineServer s(3);
  s.Start();
  auto named = [](const char* aName) {
    const std::vector<std::string> names = engtest::ThreadNames();
    return std::count(names.begin(), names.end(), aName);
  };
  // Each thread names itself as it starts.
  EXPECT_TRUE(Eventually([&] { return named("Thread_IO 0") + named("Thread_IO 1") + named("Thread_IO 2") == 3; }));
  EXPECT_EQ(named("Thread_IO 3"), 0);

  const int threads = engtest::ThreadCount();
  const int descriptors = engtest::DescriptorCount();
  constexpr int kClients = 200;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(engtest::Connect(s.Port()));
    ASSERT_GE(clients.back(), 0);
  }
  // Idle connections hold records and yarns, no threads.
  ASSERT_TRUE(Eventually([&] { return s.Engine()->RecordCount() == size_t(kClients); }));
  EXPECT_EQ(engtest::ThreadCount(), threads);
  EXPECT_EQ(s.Connects.load(), 0);  // announced with their first bytes

  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(engtest::SendAll(clients[i], "hello " + std::to_string(i) + "\n"));
  for (int i = 0; i < kClients; ++i) {
    const std::string want = "hello " + std::to_string(i) + "\r\n";
    EXPECT_EQ(engtest::Receive(clients[i], want.size()), want);
  }
  EXPECT_EQ(s.Connects.load(), kClients);
  EXPECT_EQ(s.Server->Contexts()->Count(), kClients);
  EXPECT_EQ(engtest::ThreadCount(), threads);
  {
    std::lock_guard g(s.NamesLock);
    for (const std::string& n : s.PassThreads) EXPECT_EQ(n.rfind("Thread_IO ", 0), 0u) << n;
  }

  for (int fd : clients) close(fd);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  EXPECT_TRUE(Eventually([&] { return s.Disconnects.load() == kClients; }));
  EXPECT_TRUE(Eventually([&] { return engtest::DescriptorCount() == descriptors; }))
      << engtest::DescriptorCount() << " vs " << descriptors;
  s.Server->SetActive(false);
}

// Lines that arrive together are answered one per pass: what a pass leaves
// in the buffer runs again at once, without new input from the peer.
TEST(TnyxFw_IO_Engine, InputLeftInTheBufferRunsAgainWithoutNewData) {
  TEngineServer s(2);
  s.Start();
  int fd = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(fd, "one\ntwo\nthree\n"));
  EXPECT_EQ(engtest::Receive(fd, 17), "one\r\ntwo\r\nthree\r\n");
  close(fd);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  s.Server->SetActive(false);
}

// Connections that take turns on one engine thread receive into the same
// block. Every other connection receives a few bytes per run, so its lines
// arrive over many runs; the others get all their lines at once and answer
// one per run. What a run leaves (half a line, or whole lines) must come
// through the other connections' runs in between intact.
TEST(TnyxFw_IO_Engine, PartialInputSurvivesOtherConnectionsRunsOnTheSameThread) {
  TEngineServer s(1);
  s.Server->OnConnect = [&s](TIdContext* c) {
    if (++s.Connects % 2 == 0) c->Connection()->IOHandler()->RecvBufferSize = 5;
  };
  s.Start();
  constexpr int kClients = 24, kLines = 6;
  std::vector<int> clients;
  std::vector<std::string> answers(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(engtest::Connect(s.Port()));
    ASSERT_GE(clients.back(), 0);
  }
  for (int i = 0; i < kClients; ++i) {
    std::string sent;
    for (int j = 0; j < kLines; ++j) {
      const std::string line = "client " + std::to_string(i) + " line " + std::to_string(j) + " " +
                               std::string(size_t(i + j), char('a' + (i + j) % 26));
      sent += line + "\n";
      answers[size_t(i)] += line + "\r\n";
    }
    ASSERT_TRUE(engtest::SendAll(clients[size_t(i)], sent));
  }
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(engtest::Receive(clients[size_t(i)], answers[size_t(i)].size()), answers[size_t(i)]) << i;
  for (int fd : clients) close(fd);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  s.Server->SetActive(false);
}

// A run whose receive emptied the socket leaves the watch as it is: bytes
// that arrive while the task still runs (after its one receive) are served
// by a run of their own, whichever engine thread their notice reached.
TEST(TnyxFw_IO_Engine, InputThatArrivesAfterARunEmptiedTheSocketRunsItAgain) {
  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    std::binary_semaphore taken{0}, sent{0};
    std::atomic<bool> stuck{false};
    TEngineServer s(threads);
    s.Server->OnExecute = [&](TIdContext* c) {
      TIdIOHandler* io = c->Connection()->IOHandler();
      io->CheckForDataOnSource(0);
      if (io->InputBuffer()->IndexOf(uint8_t('\n')) < 0) return;
      const String line = io->ReadLn();
      if (line.rfind("first", 0) == 0) {
        taken.release();
        // Generous bound, only to fail.
        if (!sent.try_acquire_for(std::chrono::seconds(20))) stuck = true;
      }
      io->WriteLn(line);
    };
    s.Start();
    int fd = engtest::Connect(s.Port());
    for (int i = 0; i < 50; ++i) {
      const std::string first = "first " + std::to_string(i), second = "second " + std::to_string(i);
      ASSERT_TRUE(engtest::SendAll(fd, first + "\n"));
      ASSERT_TRUE(taken.try_acquire_for(std::chrono::seconds(20)));
      ASSERT_TRUE(engtest::SendAll(fd, second + "\n"));
      sent.release();
      ASSERT_EQ(engtest::Receive(fd, first.size() + second.size() + 4), first + "\r\n" + second + "\r\n");
    }
    EXPECT_FALSE(stuck.load());
    close(fd);
    ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
    s.Server->SetActive(false);
  }
}

// A connection whose record number is what an engine once used as its
// shutdown key is served like any other: its requeue and its wake-up run
// its task and end no engine thread.
TEST(TnyxFw_IO_Engine, NoRecordNumberIsTakenForAShutdown) {
  TEngineServer s(1);
  s.Server->OnExecute = [](TIdContext* c) {
    auto* io = dynamic_cast<TnyxFw_IOHandler_IO*>(c->Connection()->IOHandler());
    io->CheckForDataOnSource(0);
    if (io->InputBuffer()->IndexOf(uint8_t('\n')) >= 0) {
      const String line = io->ReadLn();
      if (line == "wake") io->WakeAfter(0);
      io->WriteLn(line);
    } else if (io->InputBufferIsEmpty()) {
      io->WriteLn("woken");
    }
  };
  s.Start();
  const uint64_t saved = TnyxFw_IO_Data::SetNextId(0xF0F0F0F0);
  int fd = engtest::Connect(s.Port());
  ASSERT_TRUE(Eventually([&] { return s.Engine()->RecordCount() == 1; }));
  TnyxFw_IO_Data::SetNextId(saved);
  // The second line runs through a requeue posted under the record's number.
  ASSERT_TRUE(engtest::SendAll(fd, "one\ntwo\n"));
  EXPECT_EQ(engtest::Receive(fd, 10), "one\r\ntwo\r\n");
  ASSERT_TRUE(engtest::SendAll(fd, "wake\n"));
  EXPECT_EQ(engtest::Receive(fd, 13), "wake\r\nwoken\r\n");
  close(fd);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  s.Server->SetActive(false);
}

// A peer that goes away in the middle of a message, with a FIN or a reset,
// leaves no record, yarn, context or descriptor behind.
TEST(TnyxFw_IO_Engine, PeerGoneMidMessageLeavesNothingBehind) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "fin");
    TEngineServer s(2);
    s.Start();
    const int sockets = engtest::SocketCount();
    int fd = engtest::Connect(s.Port());
    ASSERT_TRUE(engtest::SendAll(fd, "complete\nhalf a li"));
    EXPECT_EQ(engtest::Receive(fd, 10), "complete\r\n");
    if (reset) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
    ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
    EXPECT_EQ(s.Disconnects.load(), 1);
    EXPECT_TRUE(Eventually([&] { return engtest::SocketCount() == sockets; }));
    s.Server->SetActive(false);
  }
}

// Bytes and the peer's FIN that wait together before a connection's first
// run come in one notice: the run's short read takes the bytes (half a
// line: nothing taken from the buffer, so no requeue), the end brings no
// edge of its own, and the connection must still be run again to see it
// (it stayed open for good, hidden only by a wake-up).
TEST(TnyxFw_IO_Engine, BytesAndTheEndInOneNoticeStillEndTheConnection) {
  TEngineServer s(1);
  std::binary_semaphore holding{0}, go{0};
  s.Server->OnExecute = [&](TIdContext* c) {
    TIdIOHandler* io = c->Connection()->IOHandler();
    io->CheckForDataOnSource(0);
    if (io->InputBuffer()->IndexOf(uint8_t('\n')) < 0) return;
    const String line = io->ReadLn();
    if (line == "hold") {
      // Keeps the one engine thread until the other peer has sent all.
      holding.release();
      ASSERT_TRUE(go.try_acquire_for(std::chrono::milliseconds(nyx::testing::kFailAfterMs)));
    }
    io->WriteLn(line);
  };
  s.Start();
  const int holder = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(holder, "hold\n"));
  ASSERT_TRUE(holding.try_acquire_for(std::chrono::milliseconds(nyx::testing::kFailAfterMs)));
  const int fd = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(fd, "half a li"));
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  go.release();
  EXPECT_EQ(engtest::Receive(holder, 6), "hold\r\n");
  close(holder);
  ASSERT_TRUE(Eventually([&] { return s.Connects.load() == 2; }));
  EXPECT_TRUE(Eventually([&] { return s.Empty(); })) << s.Engine()->RecordCount();
  EXPECT_EQ(s.Disconnects.load(), 2);
  close(fd);
  s.Server->SetActive(false);
}

// A notice for a released connection finds its record closed: the key, a
// number of its own, never reaches the next connection that gets the same
// descriptor number.
TEST(TnyxFw_IO_Engine, AStaleKeyNeverReachesTheNextConnectionOnTheDescriptor) {
  TEngineServer s(2);
  s.Start();
  int a = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(a, "a\n"));
  ASSERT_EQ(engtest::Receive(a, 3), "a\r\n");
  TnyxFw_IO_DataRef old;
  TSocket oldSocket = INVALID_SOCKET;
  {
    TIdContextThreadList::TLocked locked(*s.Server->Contexts());
    ASSERT_EQ(locked.Items().size(), 1u);
    auto* h = dynamic_cast<TnyxFw_IOHandler_IO*>(locked.Items()[0]->Connection()->IOHandler());
    ASSERT_NE(h, nullptr);
    old = h->IORecord();
    oldSocket = h->Binding()->Handle();
  }
  close(a);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  // The record outlives its connection, marked released and out of the port.
  {
    std::lock_guard g(old->Lock);
    EXPECT_TRUE(old->Released);
    EXPECT_TRUE(old->Closed);
    EXPECT_EQ(old->Handler, nullptr);
  }
  EXPECT_TRUE(Eventually([&] { return old.use_count() == 1; }));

  int b = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(b, "b\n"));
  ASSERT_EQ(engtest::Receive(b, 3), "b\r\n");
  const int passes = s.Passes.load();
  TSocket newSocket = INVALID_SOCKET;
  {
    TIdContextThreadList::TLocked locked(*s.Server->Contexts());
    ASSERT_EQ(locked.Items().size(), 1u);
    newSocket = locked.Items()[0]->Connection()->Socket()->Binding()->Handle();
  }
  EXPECT_EQ(newSocket, oldSocket);  // the system hands the number out again
  s.Engine()->CompletionPort()->Post(old->Id);
  // A window for an absence: a stale key that is dropped gives no sign.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.Passes.load(), passes);
  close(b);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  s.Server->SetActive(false);
}

TEST(TnyxFw_IO_Engine, MaxConnectionsRefusesWithoutRunningTheContext) {
  TEngineServer s(2);
  s.Server->MaxConnections = 2;
  s.Start();
  int a = engtest::Connect(s.Port()), b = engtest::Connect(s.Port());
  ASSERT_TRUE(Eventually([&] { return s.Engine()->RecordCount() == 2; }));
  int c = engtest::Connect(s.Port());
  EXPECT_TRUE(engtest::PeerClosed(c));
  EXPECT_EQ(s.Connects.load(), 0);
  EXPECT_EQ(s.Engine()->RecordCount(), 2u);
  // An idle connection that goes gives its slot back (its end of stream is
  // its first input: announced, then gone).
  close(a);
  ASSERT_TRUE(Eventually([&] { return s.Engine()->RecordCount() == 1 && s.Disconnects.load() == 1; }));
  int d = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(d, "d\n"));
  EXPECT_EQ(engtest::Receive(d, 3), "d\r\n");
  EXPECT_EQ(s.Connects.load(), 2);
  s.Server->SetActive(false);
  // b was never announced, so it is not announced gone either.
  EXPECT_EQ(s.Disconnects.load(), 2);
  for (int fd : {b, c, d}) close(fd);
}

// Deactivating with connections still open (busy or idle) ends them all.
TEST(TnyxFw_IO_Engine, DeactivationEndsOpenConnectionsAndCanStartAgain) {
  TEngineServer s(2);
  s.Start();
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(engtest::Connect(s.Port()));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(engtest::SendAll(clients[i], "x\n"));
    ASSERT_EQ(engtest::Receive(clients[i], 3), "x\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return s.Engine()->RecordCount() == 20; }));
  s.Server->SetActive(false);
  EXPECT_EQ(s.Scheduler->ActiveYarns().Count(), 0);
  EXPECT_EQ(s.Server->Contexts()->Count(), 0);
  EXPECT_EQ(s.IOHandler->IOEngine(), nullptr);
  EXPECT_EQ(s.Disconnects.load(), 10);
  for (int fd : clients) EXPECT_TRUE(engtest::PeerClosed(fd));
  for (int fd : clients) close(fd);

  s.Server->Bindings()->Items(0)->SetPort(0);
  s.Start();
  int fd = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(fd, "again\n"));
  EXPECT_EQ(engtest::Receive(fd, 7), "again\r\n");
  close(fd);
  s.Server->SetActive(false);
}

// A connection that asked for a wake-up runs again without input; a later
// request replaces the earlier one, and a connection that goes takes its
// wake-up with it.
TEST(TnyxFw_IO_Engine, WakeAfterRunsTheTaskAgainWithoutInput) {
  for (int workOps : {0, 2}) {
    SCOPED_TRACE(workOps);
    std::atomic<int> wakes{0};
    TEngineServer s(2, workOps);
    s.Server->OnExecute = [&](TIdContext* c) {
      auto* io = dynamic_cast<TnyxFw_IOHandler_IO*>(c->Connection()->IOHandler());
      io->CheckForDataOnSource(0);
      if (io->InputBuffer()->IndexOf(uint8_t('\n')) >= 0) {
        const String line = io->ReadLn();
        if (line == "wake") {
          io->WakeAfter(60000);
          io->WakeAfter(30);  // replaces the first
        } else if (line == "long") {
          io->WakeAfter(60000);
        }
        io->WriteLn(line);
      } else if (io->InputBufferIsEmpty()) {
        io->WriteLn("woken " + IntToStr(++wakes));
      }
    };
    s.Start();
    int fd = engtest::Connect(s.Port());
    ASSERT_TRUE(engtest::SendAll(fd, "wake\n"));
    EXPECT_EQ(engtest::Receive(fd, 6), "wake\r\n");
    EXPECT_EQ(engtest::Receive(fd, 9), "woken 1\r\n");
    // One wake-up only, the replaced one is gone.
    EXPECT_EQ(s.Engine()->CompletionPort()->TimedCount(), 0u);
    ASSERT_TRUE(engtest::SendAll(fd, "long\n"));
    EXPECT_EQ(engtest::Receive(fd, 6), "long\r\n");
    // Filed as the run ends, which may come after the answer is read.
    EXPECT_TRUE(Eventually([&] { return s.Engine()->CompletionPort()->TimedCount() == 1u; }));
    close(fd);
    ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
    EXPECT_EQ(s.Engine()->CompletionPort()->TimedCount(), 0u);
    EXPECT_EQ(wakes.load(), 1);
    s.Server->SetActive(false);
  }
}

// A run whose writes the peer took leaves no write queue behind, and the
// next write makes another: an idle connection keeps none.
TEST(TnyxFw_IO_Engine, AnIdleConnectionKeepsNoWriteQueue) {
  TEngineServer s(2);
  std::atomic<TIdSocketHandle*> binding{nullptr};
  const auto echo = s.Server->OnExecute;
  s.Server->OnExecute = [&](TIdContext* c) {
    binding = c->Connection()->Socket()->Binding();
    echo(c);
  };
  s.Start();
  int fd = engtest::Connect(s.Port());
  for (const char* line : {"one", "two"}) {
    ASSERT_TRUE(engtest::SendAll(fd, std::string(line) + "\n"));
    EXPECT_EQ(engtest::Receive(fd, 5), std::string(line) + "\r\n");
    EXPECT_TRUE(Eventually([&] { return binding.load() && binding.load()->FindOutbound() == nullptr; }));
  }
  close(fd);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  s.Server->SetActive(false);
}

// One that sends nothing is still run once at the time-out.
TEST(TnyxFw_IO_Engine, ASilentConnectionRunsOnceAtItsFirstInputTimeOut) {
  TEngineServer s(2);
  s.IOHandler->FirstInputTimeOut = 20;
  s.Start();
  int fd = engtest::Connect(s.Port());
  EXPECT_TRUE(Eventually([&] { return s.Passes.load() == 1; }));
  EXPECT_EQ(s.Engine()->CompletionPort()->TimedCount(), 0u);
  close(fd);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  s.Server->SetActive(false);
}

// Wake-ups that race with input never run one connection's task on two
// threads at once, and lose no input.
TEST(TnyxFw_IO_Engine, WakeUpsAndInputNeverRunATaskTwiceAtOnce) {
  std::atomic<int> inside{0}, overlaps{0};
  TEngineServer s(4);
  s.Server->OnExecute = [&](TIdContext* c) {
    if (++inside > 1) ++overlaps;
    auto* io = dynamic_cast<TnyxFw_IOHandler_IO*>(c->Connection()->IOHandler());
    io->WakeAfter(0);
    io->CheckForDataOnSource(0);
    // Widens the window in which a wake-up could run the task a second time.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (io->InputBuffer()->IndexOf(uint8_t('\n')) >= 0) io->WriteLn(io->ReadLn());
    --inside;
  };
  s.Start();
  int fd = engtest::Connect(s.Port());
  for (int i = 0; i < 100; ++i) {
    const std::string line = "line " + std::to_string(i);
    ASSERT_TRUE(engtest::SendAll(fd, line + "\n"));
    ASSERT_EQ(engtest::Receive(fd, line.size() + 2), line + "\r\n");
  }
  EXPECT_EQ(overlaps.load(), 0);
  close(fd);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  s.Server->SetActive(false);
}

// A wake-up a run pushes later is kept in the connection's record: the
// port's earlier post (here the first-input time-out) files itself again
// instead of running the task, and the port holds one post for it.
TEST(TnyxFw_IO_Engine, AWakeUpPushedLaterByARunDoesNotRunAtTheEarlierTime) {
  TEngineServer s(1);  // one thread: posts are taken in the order they fall due
  // Long enough that the first connection's line is run before its post.
  s.IOHandler->FirstInputTimeOut = 100;
  std::mutex lock;
  std::map<TIdContext*, int> runs;  // under lock
  std::atomic<TIdContext*> pushedContext{nullptr};
  std::counting_semaphore<16> silentRan(0);
  s.Server->OnExecute = [&](TIdContext* c) {
    {
      std::lock_guard g(lock);
      ++runs[c];
    }
    auto* io = dynamic_cast<TnyxFw_IOHandler_IO*>(c->Connection()->IOHandler());
    io->CheckForDataOnSource(0);
    if (io->InputBuffer()->IndexOf(uint8_t('\n')) >= 0) {
      pushedContext = c;
      io->WakeAfter(60000);
      io->WriteLn(io->ReadLn());
    } else if (c != pushedContext.load()) {
      silentRan.release();
    }
  };
  s.Start();
  int pushed = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(pushed, "later\n"));
  EXPECT_EQ(engtest::Receive(pushed, 7), "later\r\n");
  // Accepted after the first, so its first-input post falls due later.
  int silent = engtest::Connect(s.Port());
  ASSERT_TRUE(silentRan.try_acquire_for(std::chrono::seconds(20)));
  {
    std::lock_guard g(lock);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& [context, count] : runs) EXPECT_EQ(count, 1);
  }
  EXPECT_EQ(s.Engine()->CompletionPort()->TimedCount(), 1u);
  close(silent);
  close(pushed);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  EXPECT_EQ(s.Engine()->CompletionPort()->TimedCount(), 0u);
  s.Server->SetActive(false);
}

// Wake-ups asked by a connection's own runs (left in the record for the
// run's end), by a thread outside the engine (filed at once) and cancelled,
// all racing their posts on four engine threads: every line is answered,
// no task runs twice at once, and nothing stays in the port. Under TSan
// this shows the record's wake fields ordered.
TEST(TnyxFw_IO_Engine, WakeUpsFromRunsAndOtherThreadsRaceTheirPosts) {
  std::atomic<int> inside{0}, overlaps{0};
  std::atomic<TnyxFw_IOHandler_IO*> handler{nullptr};
  TEngineServer s(4);
  s.Server->OnExecute = [&](TIdContext* c) {
    if (++inside > 1) ++overlaps;
    auto* io = dynamic_cast<TnyxFw_IOHandler_IO*>(c->Connection()->IOHandler());
    handler = io;
    io->CheckForDataOnSource(0);
    if (io->InputBuffer()->IndexOf(uint8_t('\n')) >= 0) {
      const String line = io->ReadLn();
      const int n = std::stoi(line.substr(5));
      if (n % 5 == 4) {
        io->CancelWake();
      } else {
        io->WakeAfter(60000);
        io->WakeAfter(uint32_t(n % 3));  // replaces it
      }
      io->WriteLn(line);
    }
    --inside;
  };
  s.Start();
  int fd = engtest::Connect(s.Port());
  std::atomic<bool> stop{false};
  std::thread outside([&] {
    for (uint32_t i = 0; !stop; ++i) {
      if (TnyxFw_IOHandler_IO* io = handler.load()) {
        if (i % 4 == 3)
          io->CancelWake();
        else
          io->WakeAfter(i % 2);
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string line = "line " + std::to_string(i);
    ASSERT_TRUE(engtest::SendAll(fd, line + "\n"));
    ASSERT_EQ(engtest::Receive(fd, line.size() + 2), line + "\r\n");
  }
  stop = true;
  outside.join();
  EXPECT_EQ(overlaps.load(), 0);
  close(fd);
  ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
  EXPECT_EQ(s.Engine()->CompletionPort()->TimedCount(), 0u);
  s.Server->SetActive(false);
}

// An answer larger than the socket takes at once, then the close: the peer
// that reads slowly still gets every byte and then the end, and no engine
// thread waited for it.
TEST(TnyxFw_IO_Engine, ACloseSendsWhatThePeerHasNotTakenYet) {
  TEngineServer s(2);
  // More than the two sockets' buffers hold before the peer reads, and no
  // more than the outbound queue takes (a write past its bound fails; how
  // much the kernel took first depends on the machine's load).
  constexpr size_t kAnswer = IdOutboundLimitDefault;
  const std::string answer(kAnswer, 'a');
  s.Server->OnExecute = [&](TIdContext* c) {
    TIdIOHandler* io = c->Connection()->IOHandler();
    io->CheckForDataOnSource(0);
    if (io->InputBuffer()->IndexOf(uint8_t('\n')) < 0) return;
    io->ReadLn();
    io->Write(TIdByteSpan(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    c->Connection()->Disconnect(false);
  };
  s.Start();
  // Sockets are counted, not descriptors: the write poller makes its own
  // (an epoll and an eventfd) by its first use, in whichever round the
  // kernel's buffers did not take the whole answer.
  for (int round = 0; round < 2; ++round) {
    const int sockets = engtest::SocketCount();
    int fd = engtest::Connect(s.Port());
    ASSERT_TRUE(engtest::SendAll(fd, "go\n"));
    // The connection is released while most of the answer still waits: the
    // peer has read nothing yet, and the sockets hold far less than the answer.
    ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
    // Megabytes through a sanitizer build on a busy machine: a generous wait.
    const std::string got = engtest::Receive(fd, kAnswer, 60000);
    EXPECT_EQ(got.size(), kAnswer);
    EXPECT_TRUE(got == answer);
    // The poller closed the socket after the last byte.
    EXPECT_TRUE(engtest::PeerClosed(fd));
    close(fd);
    EXPECT_TRUE(Eventually([&] { return engtest::SocketCount() == sockets; }));
  }
  s.Server->SetActive(false);
}

// One thread takes two connections' notices in one batch and its first run
// is held up: the other connection is answered while it is held, by another
// engine thread (slow one first: its notice waited in the batch) or by the
// answer leaving the held thread's write batch (fast one first: answered,
// the answer deferred as an HTTP answer is). Every other engine thread is
// made busy while the two requests arrive, so that one thread takes both.
TEST(TnyxFw_IO_Engine, AHeldRunHoldsNoOtherConnectionBack) {
  struct TCase {
    int32_t Threads;
    bool SlowFirst;
  };
  // One thread: the fast one's notice waits behind the held run by nature,
  // but an answer it already made leaves.
  for (const TCase& c : {TCase{2, true}, TCase{2, false}, TCase{4, true}, TCase{4, false}, TCase{1, false}}) {
    SCOPED_TRACE(std::to_string(c.Threads) + (c.SlowFirst ? " slow first" : " fast first"));
    const int blockers = c.Threads;
    std::vector<std::unique_ptr<testing::TLatch>> gates;
    for (int i = 0; i < blockers + 1; ++i) gates.push_back(std::make_unique<testing::TLatch>());
    testing::TLatch& holdGate = *gates.back();
    std::atomic<int> entered{0};
    testing::TSignal changed;
    TEngineServer s(c.Threads);
    s.Server->OnExecute = [&](TIdContext* ctx) {
      TIdIOHandler* io = ctx->Connection()->IOHandler();
      io->CheckForDataOnSource(0);
      if (io->InputBuffer()->IndexOf(uint8_t('\n')) < 0) return;
      const String line = io->ReadLn();
      if (line != "fast") {
        ++entered;
        changed.Notify();
        testing::TLatch& gate = line == "hold" ? holdGate : *gates[size_t(std::stoi(line.substr(6)))];
        EXPECT_TRUE(gate.Wait());
      }
      // Small answers on an engine thread are deferred (as the HTTP server's).
      TIdOutboundDefer defer;
      io->WriteLn(line);
    };
    s.Start();
    std::vector<int> fds;
    for (int i = 0; i < blockers + 2; ++i) {
      fds.push_back(engtest::Connect(s.Port()));
      ASSERT_GE(fds.back(), 0);
    }
    const int slow = fds[size_t(blockers)], fast = fds[size_t(blockers) + 1];
    ASSERT_TRUE(Eventually([&] { return s.Engine()->RecordCount() == size_t(blockers + 2); }));
    // One at a time, so each takes a thread of its own.
    for (int i = 0; i < blockers; ++i) {
      ASSERT_TRUE(engtest::SendAll(fds[size_t(i)], "block " + std::to_string(i) + "\n"));
      ASSERT_TRUE(changed.WaitUntil([&] { return entered.load() == i + 1; }));
    }
    for (int fd : c.SlowFirst ? std::vector<int>{slow, fast} : std::vector<int>{fast, slow}) {
      ASSERT_TRUE(engtest::SendAll(fd, fd == slow ? "hold\n" : "fast\n"));
      // Taken by the server's socket (acknowledged) before the next one.
      ASSERT_TRUE(Eventually([&] {
        int unsent = -1;
        return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
      }));
    }
    // One thread comes free and takes both notices; then the held run holds
    // it, and the others come free.
    gates[0]->CountDown();
    ASSERT_TRUE(changed.WaitUntil([&] { return entered.load() == blockers + 1; }));
    for (int i = 1; i < blockers; ++i) gates[size_t(i)]->CountDown();
    // While the other run is held (the bound only fails the test).
    EXPECT_EQ(engtest::Receive(fast, 6, 20000), "fast\r\n");
    holdGate.CountDown();
    EXPECT_EQ(engtest::Receive(slow, 6), "hold\r\n");
    for (int i = 0; i < blockers; ++i) {
      const std::string want = "block " + std::to_string(i) + "\r\n";
      EXPECT_EQ(engtest::Receive(fds[size_t(i)], want.size()), want);
    }
    for (int fd : fds) close(fd);
    ASSERT_TRUE(Eventually([&] { return s.Empty(); }));
    s.Server->SetActive(false);
  }
}

// Out of descriptors, the listener backs off instead of being woken again
// and again by the connection it cannot accept; it accepts once it can.
TEST(TnyxFw_IO_Engine, AListenerOutOfDescriptorsBacksOff) {
#if NYX_SANITIZED
  // The sanitizers' runtimes need descriptors of their own (UBSan probes
  // memory through a pipe) and report nonsense without them.
  GTEST_SKIP() << "needs every descriptor taken, which a sanitizer runtime cannot bear";
#endif
  TStackHold stack;
  TIdSocketHandle binding;
  binding.SetIP("127.0.0.1");
  binding.AllocateSocket();
  binding.Bind();
  binding.Listen(64);
  auto* engine = new TBudgetEngine(nullptr);
  engine->SetThreads(2);
  std::atomic<int> errors{0};
  engine->OnException = [&](TIdThread*, const Exception&) { ++errors; };
  engine->Initialize();
  TnyxFw_IO_ListeningSocket listening;
  listening.SetSocket(&binding);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(engtest::Connect(binding.Port()));
  // Every descriptor below the limit taken: the accept has none.
  rlimit low = saved;
  low.rlim_cur = rlim_t(engtest::DescriptorCount() + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int f; (f = dup(0)) >= 0;) fillers.push_back(f);
  const auto start = std::chrono::steady_clock::now();
  engine->ListenSocket(&listening);
  // A few tries, then their rate over the time they took (however long a
  // busy machine made it): about one per back-off, where a listener that
  // does not back off fails thousands of times at once.
  ASSERT_TRUE(Eventually([&] { return errors.load() >= 6; }));
  const int failures = errors.load();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (int f : fillers) close(f);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Each failed try is reported: about one per back-off, not thousands.
  EXPECT_GE(failures, 6);
  EXPECT_LE(failures, 2 + took.count() / 50) << failures << " tries in " << took.count() << " ms";
  int accepted = 0;
  for (int fd : clients) accepted += fd >= 0;
  EXPECT_TRUE(Eventually([&] { return engine->Accepted.load() == accepted; }));
  engine->SetStopListening(true);
  engine->Free();
  for (int fd : clients)
    if (fd >= 0) close(fd);
}

}  // namespace
}  // namespace nyx

namespace nyx {

// What the engine's connections learn of their sockets from accept alone:
// each client, arriving together, finds its own address as the peer, the
// listener's as the local end (asked of the system when the listener takes
// any address), and the options the listener hands on - TCP_NODELAY either
// way, the send time-out set before listening, the receive time-out the
// engine gives - reported as what the socket really has, also when the
// listener's TCP_NODELAY changed while it listened. A connection that
// sets another send time-out, or sets it back, gets it.
TEST(TnyxFw_IO_Engine, AcceptedSocketsReportTheirPeerAndKeepTheListenersOptions) {
  struct TCase {
    const char* ListenIP;
    bool UseNagle;
    int32_t ListenerSendTimeOut;  // ms, 0: none
    int32_t ConnectionSendTimeOut;  // set by OnConnect; -1: left alone
    bool NagleSetListening;  // UseNagle given to the listening socket
  };
  const TCase cases[] = {
      {"127.0.0.1", false, 0, -1, false},
      {"127.0.0.1", true, 3000, -1, false},
      {"0.0.0.0", false, 3000, 3000, false},
      {"127.0.0.1", false, 3000, 7000, false},
      {"0.0.0.0", true, 3000, 0, false},
      {"127.0.0.1", false, 3000, -1, true},
  };
  auto timeOutOf = [](int fd, int option) {
    timeval tv{};
    socklen_t size = sizeof tv;
    getsockopt(fd, SOL_SOCKET, option, &tv, &size);
    return int32_t(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.ListenIP) + " nagle " + std::to_string(c.UseNagle) + " send " +
                 std::to_string(c.ListenerSendTimeOut) + " / " + std::to_string(c.ConnectionSendTimeOut));
    TEngineServer s(2);
    s.Server->Bindings()->Items(0)->SetIP(c.ListenIP);
    s.Server->UseNagle = c.NagleSetListening ? !c.UseNagle : c.UseNagle;
    s.Server->AcceptedSendTimeOut = c.ListenerSendTimeOut;
    struct TSeen {
      String PeerIP, IP;
      uint16_t PeerPort = 0, Port = 0;
      int32_t Type = 0;
      bool UseNagle = true;
      int NoDelay = 0;
      int32_t SendTimeOut = 0, RecvTimeOut = 0;
    };
    std::mutex lock;
    std::vector<TSeen> seen;  // under lock
    s.Server->OnConnect = [&](TIdContext* ctx) {
      TIdSocketHandle* b = ctx->Binding();
      if (c.ConnectionSendTimeOut >= 0) b->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, c.ConnectionSendTimeOut);
      const int fd = int(b->Handle());
      TSeen one{b->PeerIP(), b->IP(), b->PeerPort(), b->Port(), b->SocketType(), b->UseNagle()};
      socklen_t size = sizeof one.NoDelay;
      getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one.NoDelay, &size);
      one.SendTimeOut = timeOutOf(fd, SO_SNDTIMEO);
      one.RecvTimeOut = timeOutOf(fd, SO_RCVTIMEO);
      std::lock_guard g(lock);
      seen.push_back(one);
    };
    s.Start();
    if (c.NagleSetListening) s.Server->Bindings()->Items(0)->SetUseNagle(c.UseNagle);
    constexpr int kClients = 6;
    std::vector<int> clients;
    std::set<uint16_t> ports;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(engtest::Connect(s.Port()));
      // A connection meets the server with its first bytes.
      ASSERT_EQ(send(clients.back(), "x\n", 2, MSG_NOSIGNAL), 2);
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ASSERT_EQ(getsockname(clients.back(), reinterpret_cast<sockaddr*>(&local), &len), 0);
      ports.insert(ntohs(local.sin_port));
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard g(lock);
      return seen.size() == size_t(kClients);
    }));
    const int32_t sendTimeOut = c.ConnectionSendTimeOut >= 0 ? c.ConnectionSendTimeOut : c.ListenerSendTimeOut;
    std::set<uint16_t> peers;
    for (const TSeen& one : seen) {
      EXPECT_EQ(one.PeerIP, "127.0.0.1");
      EXPECT_EQ(one.IP, "127.0.0.1");
      EXPECT_EQ(one.Port, s.Port());
      EXPECT_EQ(one.Type, Id_SOCK_STREAM);
      EXPECT_EQ(one.UseNagle, c.UseNagle);
      EXPECT_EQ(one.NoDelay, c.UseNagle ? 0 : 1);
      EXPECT_EQ(one.SendTimeOut, sendTimeOut);
      EXPECT_EQ(one.RecvTimeOut, 10000);
      peers.insert(one.PeerPort);
    }
    EXPECT_EQ(peers, ports);
    for (int fd : clients) close(fd);
  }
}

}  // namespace nyx
