#include "framework/nyxIdTCPServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdSchedulerOfThreadDefault.h"
#include "framework/nyxIdSchedulerOfThreadPool.h"
#include "framework/nyxIdTCPClient.h"
#include "SchedulerTestTask.h"
#include "support/Eventually.h"
#include "support/Latch.h"

namespace nyx {
namespace {

using nyx::testing::Eventually;

// An echo server on 127.0.0.1, on a port the system picks.
struct TEchoServer {
  TIdTCPServer* Server = new TIdTCPServer(nullptr);
  std::atomic<int> Connects{0}, Disconnects{0}, Exceptions{0};

  explicit TEchoServer(const String& ip = "127.0.0.1") {
    TIdSocketHandle* b = Server->Bindings()->Add();
    b->SetIP(ip);
    b->SetIPVersion(ip.find(':') != String::npos ? Id_IPv6 : Id_IPv4);
    b->SetPort(0);
    Server->OnConnect = [this](TIdContext*) { ++Connects; };
    Server->OnDisconnect = [this](TIdContext*) { ++Disconnects; };
    Server->OnException = [this](TIdContext*, const Exception&) { ++Exceptions; };
    Server->OnExecute = [](TIdContext* c) {
      String line = c->Connection()->IOHandler()->ReadLn();
      c->Connection()->IOHandler()->WriteLn(line);
    };
  }
  ~TEchoServer() { Server->Free(); }
  uint16_t Port() const { return Server->Bindings()->Items(0)->Port(); }
};

std::unique_ptr<TIdTCPClient, void (*)(TIdTCPClient*)> NewClient(uint16_t port, const String& host = "127.0.0.1") {
  auto* c = new TIdTCPClient(nullptr);
  c->SetHost(host);
  c->SetPort(port);
  // Generous: under a loaded sanitizer run a connect can wait for the
  // kernel's SYN-ACK retransmission before the server sees it.
  c->SetReadTimeout(30000);
  return {c, [](TIdTCPClient* p) { p->Free(); }};
}

// Clients that each had one line echoed: their connections are served.
std::vector<std::unique_ptr<TIdTCPClient, void (*)(TIdTCPClient*)>> ConnectEchoedClients(uint16_t port, int count) {
  std::vector<std::unique_ptr<TIdTCPClient, void (*)(TIdTCPClient*)>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(NewClient(port));
    clients.back()->Connect();
    clients.back()->IOHandler()->WriteLn("in");
    EXPECT_EQ(clients.back()->IOHandler()->ReadLn(), "in");
  }
  return clients;
}

TEST(TIdTCPServerEcho, ServesTwoHundredConcurrentClientsAndStopsWithThemConnected) {
  const int32_t baseThreads = TIdThread::LiveCount();
  std::atomic<int> good{0}, bad{0};
  TEchoServer echo;
  // The default backlog of 15 overflows under 8 threads connecting at once
  // (the kernel then drops SYNs and clients retry after a second).
  echo.Server->ListenQueue = 256;
  echo.Server->SetActive(true);
  ASSERT_NE(echo.Port(), 0);

  constexpr int kThreads = 8, kPerThread = 25, kRounds = 3;
  std::vector<std::vector<std::unique_ptr<TIdTCPClient, void (*)(TIdTCPClient*)>>> clients(kThreads);
  std::vector<std::thread> drivers;
  for (int t = 0; t < kThreads; ++t) {
    drivers.emplace_back([&, t] {
      try {
        for (int i = 0; i < kPerThread; ++i) {
          clients[t].push_back(NewClient(echo.Port()));
          clients[t].back()->Connect();
        }
        for (int r = 0; r < kRounds; ++r)
          for (int i = 0; i < kPerThread; ++i) {
            String msg = "client " + IntToStr(t * kPerThread + i) + " round " + IntToStr(r);
            clients[t][i]->IOHandler()->WriteLn(msg);
            if (clients[t][i]->IOHandler()->ReadLn() == msg)
              ++good;
            else
              ++bad;
          }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++bad;
      }
    });
  }
  for (auto& d : drivers) d.join();
  EXPECT_EQ(good.load(), kThreads * kPerThread * kRounds);
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(Eventually([&] { return echo.Server->Contexts()->Count() == kThreads * kPerThread; }));
  EXPECT_EQ(echo.Connects.load(), kThreads * kPerThread);

  // Deactivation with every client still connected returns, and leaves no
  // listener or connection thread behind.
  echo.Server->SetActive(false);
  EXPECT_EQ(echo.Server->Contexts()->Count(), 0);
  EXPECT_TRUE(echo.Server->ListenerThreads().empty());
  EXPECT_TRUE(Eventually([&] { return TIdThread::LiveCount() == baseThreads; }));
  EXPECT_EQ(echo.Disconnects.load(), kThreads * kPerThread);

  // The clients see their connections gone.
  for (auto& v : clients)
    for (auto& c : v) {
      EXPECT_THROW(
          {
            c->IOHandler()->WriteLn("x");
            c->IOHandler()->ReadLn();
          },
          Exception);
    }
}

TEST(TIdTCPServerEcho, StopThenStartOnTheSamePortAtOnce) {
  TEchoServer echo;
  echo.Server->SetActive(true);
  const uint16_t port = echo.Port();
  for (int round = 0; round < 3; ++round) {
    auto c = NewClient(port);
    c->Connect();
    c->IOHandler()->WriteLn("ping");
    EXPECT_EQ(c->IOHandler()->ReadLn(), "ping");
    echo.Server->SetActive(false);  // the server side closes first: TIME_WAIT stays on its port
    echo.Server->SetActive(true);
    EXPECT_EQ(echo.Port(), port);
  }
  auto c = NewClient(port);
  c->Connect();
  c->IOHandler()->WriteLn("again");
  EXPECT_EQ(c->IOHandler()->ReadLn(), "again");
}

TEST(TIdTCPServerEcho, ServesIPv6Loopback) {
  TEchoServer echo("::1");
  try {
    echo.Server->SetActive(true);
  } catch (const Exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  auto c = NewClient(echo.Port(), "::1");
  c->SetIPVersion(Id_IPv6);
  c->Connect();
  c->IOHandler()->WriteLn("six");
  EXPECT_EQ(c->IOHandler()->ReadLn(), "six");
}

TEST(TIdTCPServerLimits, MaxConnectionsHoldsUnderABurst) {
  std::atomic<int> executing{0}, peak{0};
  nyx::testing::TLatch release;
  TEchoServer echo;
  echo.Server->MaxConnections = 3;
  echo.Server->OnExecute = [&](TIdContext* c) {
    int now = ++executing;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    release.Wait();
    --executing;
    c->Connection()->Disconnect();
  };
  echo.Server->SetActive(true);
  std::vector<std::unique_ptr<TIdTCPClient, void (*)(TIdTCPClient*)>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(NewClient(echo.Port()));
    clients.back()->Connect();
  }
  ASSERT_TRUE(Eventually([&] { return executing.load() == 3; }));
  // Every other connection is closed by the server: none is left to become a
  // late context.
  ASSERT_TRUE(Eventually([&] {
    return std::count_if(clients.begin(), clients.end(), [](auto& c) { return !c->Connected(); }) == 17;
  }));
  EXPECT_EQ(echo.Connects.load(), 3);
  EXPECT_EQ(peak.load(), 3);
  release.CountDown();
  echo.Server->SetActive(false);
  EXPECT_LE(peak.load(), 3);
}

TEST(TIdTCPServerLimits, MaxConnectionsOneDisconnectsTheSecondWithoutOnConnect) {
  TEchoServer echo;
  echo.Server->MaxConnections = 1;
  echo.Server->SetActive(true);
  auto first = NewClient(echo.Port());
  first->Connect();
  first->IOHandler()->WriteLn("one");
  EXPECT_EQ(first->IOHandler()->ReadLn(), "one");
  auto second = NewClient(echo.Port());
  second->Connect();  // accepted by the kernel, then closed by the server
  EXPECT_THROW(
      {
        second->IOHandler()->WriteLn("two");
        second->IOHandler()->ReadLn();
      },
      Exception);
  EXPECT_EQ(echo.Connects.load(), 1);
}

// True when the server ended the connection; false when it only went
// quiet (a read time-out: the connection was left open).
bool ServerClosed(TIdTCPClient& client) {
  try {
    client.IOHandler()->WriteLn("anyone?");
    client.IOHandler()->ReadLn();
  } catch (const EIdReadTimeout&) {
    return false;
  } catch (const Exception&) {
    return true;
  }
  return false;
}

// A client that opens more connections than the process may have threads
// must not take the server down: the connection without a thread is
// refused and reported, the others are served.
TEST(TIdTCPServerLimits, ConnectionWithoutAThreadIsRefusedAndReported) {
  std::mutex m;
  std::vector<String> heard;
  TEchoServer echo;
  echo.Server->OnListenException = [&](TIdListenerThread*, const Exception& e) {
    std::lock_guard<std::mutex> g(m);
    heard.push_back(e.Message());
  };
  echo.Server->SetActive(true);
  auto before = NewClient(echo.Port());
  before->Connect();
  before->IOHandler()->WriteLn("before");
  EXPECT_EQ(before->IOHandler()->ReadLn(), "before");

  TIdThread::SetStartFailures(1000);  // the OS refuses every new thread
  auto refused = NewClient(echo.Port());
  refused->SetReadTimeout(3000);
  refused->Connect();  // the kernel accepts; the server has no thread for it
  EXPECT_TRUE(ServerClosed(*refused));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(m);
    return !heard.empty();
  }));
  TIdThread::SetStartFailures(0);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(heard[0].rfind("Thread creation error: ", 0), 0u) << heard[0];
  }

  auto after = NewClient(echo.Port());
  after->Connect();
  after->IOHandler()->WriteLn("after");
  EXPECT_EQ(after->IOHandler()->ReadLn(), "after");
  before->IOHandler()->WriteLn("still");
  EXPECT_EQ(before->IOHandler()->ReadLn(), "still");
  EXPECT_EQ(echo.Connects.load(), 2);
  echo.Server->SetActive(false);
  EXPECT_EQ(echo.Disconnects.load(), 2);
}

// Threads made ahead serve new connections at once, even while the OS makes
// no new thread (as when it takes seconds to, with thousands of closed
// connections' threads ending at the same time).
TEST(TIdTCPServerLimits, SpareThreadsServeWhileTheOSRefusesThreads) {
  TEchoServer echo;
  echo.Server->SpareThreads = 2;
  echo.Server->SetActive(true);
  auto* scheduler = dynamic_cast<TIdSchedulerOfThreadDefault*>(echo.Server->Scheduler());
  ASSERT_NE(scheduler, nullptr);
  // The listener waits in accept with a spare, and the spares are made up.
  ASSERT_TRUE(Eventually([&] { return scheduler->ActiveYarns().Count() == 1 && scheduler->SpareCount() == 2; }));
  testing::TStartFailures failing(1000);
  for (const char* text : {"first", "second"}) {
    auto client = NewClient(echo.Port());
    client->Connect();
    client->IOHandler()->WriteLn(text);
    EXPECT_EQ(client->IOHandler()->ReadLn(), text);
  }
  EXPECT_EQ(echo.Connects.load(), 2);
  echo.Server->SetActive(false);
  EXPECT_EQ(echo.Disconnects.load(), 2);
}

TEST(TIdTCPServerActivation, PortInUseRaisesAndLeavesTheServerInactive) {
  TEchoServer first;
  first.Server->SetActive(true);
  TEchoServer second;
  second.Server->Bindings()->Items(0)->SetPort(first.Port());
  second.Server->ReuseSocket = rsFalse;
  try {
    second.Server->SetActive(true);
    FAIL() << "bound a port in use";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket.");
    // what() tells why and where.
    const String what = e.what();
    EXPECT_EQ(what.rfind("Could not bind socket. Socket Error # 10048 Address already in use (EADDRINUSE) ", 0), 0u)
        << what;
    EXPECT_TRUE(what.ends_with(":" + std::to_string(first.Port()))) << what;
  }
  EXPECT_FALSE(second.Server->Active());
  EXPECT_TRUE(second.Server->ListenerThreads().empty());
  EXPECT_EQ(second.Server->Scheduler(), nullptr) << "the implicit scheduler is released again";
}

TEST(TIdTCPServerActivation, SchedulerCannotChangeWhileActive) {
  TEchoServer echo;
  echo.Server->SetActive(true);
  auto* s = new TIdSchedulerOfThreadDefault(nullptr);
  try {
    echo.Server->SetScheduler(s);
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "Cannot change the scheduler while the server is Active.");
  }
  echo.Server->SetActive(false);
  echo.Server->SetScheduler(s);  // allowed again, and referenced, not owned
  echo.Server->SetActive(true);
  echo.Server->SetActive(false);
  echo.Server->SetScheduler(nullptr);
  s->Free();
}

TEST(TIdTCPServerActivation, DefaultBindingsAndListenerNames) {
  auto* server = new TIdTCPServer(nullptr);
  // Port 0 on both families: each binding gets its own port, which is fine here.
  server->SetDefaultPort(0);
  server->OnExecute = [](TIdContext* c) { c->Connection()->Disconnect(); };
  std::vector<String> names;
  std::mutex m;
  server->OnBeforeListenerRun = [&](TIdThread* t) {
    std::lock_guard<std::mutex> g(m);
    names.push_back(t->Name());
  };
  // Without bindings the server makes one per family on every address; the
  // test moves them to loopback before they are bound.
  server->OnBeforeBind = [](TIdSocketHandle* b) { b->SetIP(b->IPVersion() == Id_IPv6 ? "::1" : "127.0.0.1"); };
  server->SetActive(true);
  const bool ipv6 = StackInstance()->SupportsIPv6();
  EXPECT_EQ(server->Bindings()->Count(), ipv6 ? 2 : 1);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(m);
    return names.size() == size_t(server->Bindings()->Count());
  }));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names[0], "IdCustomTCPServer Listener #1");
  if (ipv6) {
    EXPECT_EQ(names[1], "IdCustomTCPServer Listener #2");
    EXPECT_EQ(server->Bindings()->Items(1)->IPVersion(), Id_IPv6);
  }
  EXPECT_EQ(server->Scheduler()->Name(), "Scheduler");
  server->SetActive(false);
  server->Free();
}

// Deactivation shuts the listening sockets down, which ends each
// listener's accept wait at once instead of after its slice.
TEST(TIdTCPServerActivation, DeactivationWakesTheListenerWithoutWaitingOutItsSlice) {
  TEchoServer echo;
  auto* io = new TIdServerIOHandlerStack(echo.Server);
  io->AcceptWaitSlice = 600000;  // far longer than deactivation may take
  echo.Server->SetIOHandler(io);
  std::atomic<pid_t> listenerTid{0};
  echo.Server->OnBeforeListenerRun = [&](TIdThread*) { listenerTid = nyx::testing::CurrentThreadId(); };
  echo.Server->SetActive(true);
  auto c = NewClient(echo.Port());
  c->Connect();
  c->IOHandler()->WriteLn("hello");
  EXPECT_EQ(c->IOHandler()->ReadLn(), "hello");
  // Served: the listener goes back to wait for the next connection.
  ASSERT_TRUE(nyx::testing::EventuallyBlocked(listenerTid));
  const auto start = std::chrono::steady_clock::now();
  echo.Server->SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
      << "the listener waited out its accept slice";
  EXPECT_TRUE(echo.Server->ListenerThreads().empty());
  EXPECT_EQ(echo.Disconnects.load(), 1);
}

// A connection ended by the deactivation reports its exception before its
// thread lets go of the server: once SetActive(false) returns, the server may
// be freed, and no event of it may run any more.
TEST(TIdTCPServerActivation, DeactivationReturnsAfterTheConnectionsExceptionEvents) {
  struct TSeen {
    std::atomic<bool> Deactivated{false};
    std::atomic<int> Heard{0}, Late{0}, Reads{0};
  };
  auto seen = std::make_shared<TSeen>();  // outlives a handler that runs late
  TEchoServer echo;
  echo.Server->OnException = [seen](TIdContext*, const Exception&) {
    Sleep(100);  // a slow handler
    if (seen->Deactivated) ++seen->Late;
    ++seen->Heard;
  };
  echo.Server->OnExecute = [seen](TIdContext* c) {
    ++seen->Reads;
    c->Connection()->IOHandler()->WriteLn(c->Connection()->IOHandler()->ReadLn());
  };
  echo.Server->SetActive(true);
  auto clients = ConnectEchoedClients(echo.Port(), 3);
  // Every connection waits in its second read: a deactivation between two
  // passes would end a connection quietly (it is no longer connected).
  ASSERT_TRUE(Eventually([&] { return seen->Reads.load() == 6; }));
  echo.Server->SetActive(false);  // each connection's read ends with an exception
  seen->Deactivated = true;
  EXPECT_EQ(seen->Heard.load(), 3);
  EXPECT_TRUE(Eventually([&] { return seen->Heard.load() >= 3; }));
  EXPECT_EQ(seen->Late.load(), 0);
}

// What a connection owns (its context's data, its socket, a TLS session) is
// freed before the deactivation returns, also when freeing it is slow: a
// program that ends right after may tear down what that clean-up needs
// (OpenSSL's state at exit), and a pooled thread keeps nothing.
TEST(TIdTCPServerActivation, DeactivationReturnsAfterTheConnectionsAreFreed) {
  struct TCounted : TObject {
    std::shared_ptr<std::atomic<int>> Freed;
    explicit TCounted(std::shared_ptr<std::atomic<int>> f) : Freed(std::move(f)) {}
    ~TCounted() override {
      // The stimulus, not a wait: a clean-up slower than the release of
      // the connection's yarn.
      Sleep(100);
      ++*Freed;
    }
  };
  struct TCase {
    const char* Name;
    bool Pool;
  };
  for (const TCase& c : {TCase{"a thread per connection", false}, TCase{"a pool of threads", true}}) {
    SCOPED_TRACE(c.Name);
    auto freed = std::make_shared<std::atomic<int>>(0);
    TEchoServer echo;
    if (c.Pool) {
      auto* pool = new TIdSchedulerOfThreadPool(echo.Server);
      pool->PoolSize = 4;
      echo.Server->SetScheduler(pool);
    }
    echo.Server->OnConnect = [freed](TIdContext* ctx) { ctx->SetData(new TCounted(freed)); };
    echo.Server->SetActive(true);
    auto clients = ConnectEchoedClients(echo.Port(), 3);
    // One leaves on its own first: its thread goes back to the pool.
    clients.front()->Disconnect();
    ASSERT_TRUE(Eventually([&] { return freed->load() == 1; }));
    echo.Server->SetActive(false);
    EXPECT_EQ(freed->load(), 3);
  }
}

// The mode follows what the scheduler says it is, not its class name: a
// completion-port scheduler makes the server bind and listen itself and hand
// each listening socket to its I/O handler, with no listener threads.
TEST(TIdTCPServerActivation, CompletionPortSchedulerMakesTheServerListenItself) {
  struct TIOScheduler : TIdSchedulerOfThreadDefault {
    using TIdSchedulerOfThreadDefault::TIdSchedulerOfThreadDefault;
    bool IsIOScheduler() const override { return true; }
  };
  struct TRecordingIOHandler : TIdServerIOHandler {
    using TIdServerIOHandler::TIdServerIOHandler;
    std::vector<TIdSocketHandle*> Listening;
    int Stops = 0;
    void Listen(TIdSocketHandle* ASocket) override { Listening.push_back(ASocket); }
    void StopListening() override { ++Stops; }
  };
  TEchoServer echo;
  auto* scheduler = new TIOScheduler(echo.Server);
  auto* io = new TRecordingIOHandler(echo.Server);
  echo.Server->SetScheduler(scheduler);
  echo.Server->SetIOHandler(io);
  echo.Server->SetActive(true);
  TIdSocketHandle* binding = echo.Server->Bindings()->Items(0);
  EXPECT_TRUE(echo.Server->ListenerThreads().empty());
  ASSERT_EQ(io->Listening.size(), 1u);
  EXPECT_EQ(io->Listening[0], binding);
  EXPECT_TRUE(binding->IO);
  EXPECT_TRUE(binding->HandleAllocated());
  EXPECT_NE(echo.Port(), 0);
  EXPECT_EQ(io->Server(), echo.Server);
  echo.Server->SetActive(false);
  EXPECT_EQ(io->Stops, 1);
  EXPECT_FALSE(binding->HandleAllocated());
}

TEST(TIdTCPServerActivation, ActiveInAStoredFormWaitsForLoaded) {
  TEchoServer echo;
  echo.Server->BeginLoading();
  echo.Server->SetActive(true);
  EXPECT_TRUE(echo.Server->ListenerThreads().empty());
  echo.Server->EndLoading();
  EXPECT_TRUE(echo.Server->Active());
  EXPECT_EQ(echo.Server->ListenerThreads().size(), 1u);
}

TEST(TIdTCPServerEvents, ExceptionInOnExecuteEndsOnlyThatConnection) {
  // Declared before the server: its shutdown still reports into them.
  String heard;
  std::mutex m;
  TEchoServer echo;
  echo.Server->OnException = [&](TIdContext*, const Exception& e) {
    std::lock_guard<std::mutex> g(m);
    heard = e.Message();
  };
  echo.Server->OnExecute = [](TIdContext* c) {
    String line = c->Connection()->IOHandler()->ReadLn();
    if (line == "fail") throw EIdException("handler failed");
    c->Connection()->IOHandler()->WriteLn(line);
  };
  echo.Server->SetActive(true);
  auto a = NewClient(echo.Port()), b = NewClient(echo.Port());
  a->Connect();
  b->Connect();
  a->IOHandler()->WriteLn("fail");
  ASSERT_TRUE(Eventually([&] { return echo.Disconnects.load() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(m);
    return heard == "handler failed";
  }));
  b->IOHandler()->WriteLn("still here");
  EXPECT_EQ(b->IOHandler()->ReadLn(), "still here");
}

}  // namespace
}  // namespace nyx
