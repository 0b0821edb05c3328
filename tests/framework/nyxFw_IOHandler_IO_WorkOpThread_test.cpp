/*
 * Exercises the work-operation thread pool, first on its own through a fixture with fake handlers,
 * then inside a real TCP server on loopback. In the fixture tests AddWorkOp queues a handler, the
 * pool finds its yarn through one hook, runs the task through a second and reports through a
 * third. The hooks leave run records and a report count, which the tests wait on before checking
 * threads. The server test judges by thread names gathered in the server's own events.
 */
#include "framework/nyxFw_IOHandler_IO_WorkOpThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/nyxFw_IOHandler_IO_Server_IOCP.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdTCPServer.h"
#include "io_engine_test_support.h"

namespace nyx {
namespace {

using engtest::Eventually;

// A pool driven directly: the handlers are only tokens, each with a yarn.
struct TPool {
  TnyxIdSchedulerOfIO Scheduler{nullptr};
  std::unique_ptr<TnyxFw_IO_WorkOpThreads> Owned = std::make_unique<TnyxFw_IO_WorkOpThreads>(3);
  TnyxFw_IO_WorkOpThreads& Pool = *Owned;
  std::map<TIdIOHandlerSocket*, TIdYarnOfIO*> Yarns;
  std::mutex Lock;
  std::vector<std::pair<TIdIOHandlerSocket*, std::string>> Runs;  // under Lock
  // Atomic because pool threads raise it while the test thread polls it without taking Lock.
  std::atomic<int> Reports{0};

  TPool() {
    Pool.OnHandlerYarn = [this](TIdIOHandlerSocket* h) -> TIdYarn* {
      auto it = Yarns.find(h);
      return it == Yarns.end() ? nullptr : it->second;
    };
    Pool.OnRunTask = [this](TIdIOHandlerSocket* h) {
      std::lock_guard g(Lock);
      Runs.emplace_back(h, CurrentThreadOSName());
      return true;
    };
    Pool.OnExecuteTask = [this](TObject*, TIdIOHandlerSocket*, bool) { ++Reports; };
    // Comes after the three hooks are set, so no pool thread can meet an empty one.
    Pool.Initialize();
  }
  ~TPool() {
    Owned.reset();  // its threads use this fixture
    // The yarns go only after the pool's threads are gone, and before Scheduler, which is declared
    // first and so destroyed last.
    for (auto& [h, y] : Yarns) y->Free();
  }
  TIdIOHandlerSocket* Token(int i) {
    // The address is made up and serves only as a map key, so it must not be dereferenced;
    // Token(2) is 0x1020. Asking again for the same index returns the same pointer and keeps its
    // first yarn.
    auto* h = reinterpret_cast<TIdIOHandlerSocket*>(uintptr_t(0x1000 + 16 * i));
    if (!Yarns.count(h)) Yarns[h] = static_cast<TIdYarnOfIO*>(Scheduler.AcquireYarn());
    return h;
  }
};

TEST(TnyxFw_IO_WorkOpThreads, ThreadsAreNamedAndParkedUntilTheirFirstWork) {
  TPool p;
  ASSERT_EQ(p.Pool.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.Pool.Items(i)->Name(), "Thread WorkOp " + IntToStr(i));
    EXPECT_FALSE(p.Pool.Items(i)->Started());
  }
  TIdIOHandlerSocket* h = p.Token(0);
  ASSERT_TRUE(p.Pool.AddWorkOp(h));
  ASSERT_TRUE(Eventually([&] { return p.Reports.load() == 1; }));
  int started = 0;
  for (int i = 0; i < 3; ++i) started += p.Pool.Items(i)->Started() ? 1 : 0;
  EXPECT_EQ(started, 1);  // the others never got work
  // FThreadId in the yarn is the index of the pinned thread, so this ties the one started thread
  // to this handler.
  EXPECT_TRUE(p.Pool.Items(p.Yarns[h]->FThreadId)->Started());
}

// Every task of one connection runs on its pinned thread, in order.
TEST(TnyxFw_IO_WorkOpThreads, AConnectionStaysOnItsThreadInOrder) {
  TPool p;
  for (int round = 0; round < 20; ++round)
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(p.Pool.AddWorkOp(p.Token(i)));
  // 20 rounds of 6 handlers give 120 reports; waiting for them all means Runs is complete before
  // it is grouped.
  ASSERT_TRUE(Eventually([&] { return p.Reports.load() == 120; }));
  std::map<TIdIOHandlerSocket*, std::set<std::string>> threads;
  {
    std::lock_guard g(p.Lock);
    for (auto& [h, name] : p.Runs) threads[h].insert(name);
  }
  for (auto& [h, names] : threads) {
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(*names.begin(), "Thread WorkOp " + std::to_string(p.Yarns[h]->FThreadId));
  }
}

TEST(TnyxFw_IO_WorkOpThreads, WorkAfterTerminateIsRefusedAndUnknownHandlersAreNotQueued) {
  TPool p;
  // 0x10 lies below every address Token makes, so the yarn hook returns null.
  EXPECT_FALSE(p.Pool.AddWorkOp(reinterpret_cast<TIdIOHandlerSocket*>(uintptr_t(0x10))));  // no yarn
  p.Pool.Terminate();
  // This handler does have a yarn, so the refusal comes from Terminate alone.
  EXPECT_FALSE(p.Pool.AddWorkOp(p.Token(0)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.Pool.Items(i)->Started());
}

// The entry leaves the queue before its task runs: the report may free the
// handler, and a new one at the same address may be queued behind it.
TEST(TnyxFw_IO_WorkOpThreads, AnEntryIsTakenOffBeforeItsTaskRuns) {
  TPool p;
  // Starts at -1 so that a hook that never ran cannot pass for an empty queue.
  std::atomic<int> queuedDuringRun{-1};
  TIdIOHandlerSocket* h = p.Token(0);
  p.Pool.OnRunTask = [&](TIdIOHandlerSocket*) {
    queuedDuringRun = int(p.Pool.Items(p.Yarns[h]->FThreadId)->QueuedCount());
    return true;
  };
  ASSERT_TRUE(p.Pool.AddWorkOp(h));
  ASSERT_TRUE(Eventually([&] { return p.Reports.load() == 1; }));
  EXPECT_EQ(queuedDuringRun.load(), 0);
}

// With three work-operation threads a connection's passes all run on one of
// them; a task that ends the connection is released there, and no further
// notice is armed for it.
TEST(TnyxFw_IO_WorkOpThreads, ServerPassesRunOnThePinnedThread) {
  TIdTCPServer* server = new TIdTCPServer(nullptr);
  auto* scheduler = new TnyxIdSchedulerOfIO(nullptr);
  auto* io = new TnyxIdServerIOHandlerIOCP(nullptr);
  io->SetThreads(2);
  io->SetWorkOpThreads(3);
  TIdSocketHandle* b = server->Bindings()->Add();
  b->SetIP("127.0.0.1");
  server->SetScheduler(scheduler);
  server->SetIOHandler(io);
  std::mutex lock;
  std::set<std::string> passThreads, disconnectThreads;
  server->OnExecute = [&](TIdContext* c) {
    {
      // The inner block drops the lock before Disconnect below: if OnDisconnect runs on this same
      // thread, it takes the same mutex, which cannot be locked twice.
      std::lock_guard g(lock);
      passThreads.insert(CurrentThreadOSName());
    }
    TIdIOHandler* h = c->Connection()->IOHandler();
    h->CheckForDataOnSource(0);
    // Without a full line the pass ends instead of blocking the pinned thread in ReadLn; the
    // partial input stays buffered for a later pass.
    if (h->InputBuffer()->IndexOf(uint8_t('\n')) < 0) return;
    String line = h->ReadLn();
    if (line == "bye") {
      c->Connection()->Disconnect();
      return;
    }
    h->WriteLn(line);
  };
  server->OnDisconnect = [&](TIdContext*) {
    std::lock_guard g(lock);
    disconnectThreads.insert(CurrentThreadOSName());
  };
  server->SetActive(true);
  EXPECT_EQ(io->IOEngine()->WorkOpThreadList()->Count(), 3);
  // The test sets no port, so it asks the binding for one once the server is active.
  int fd = engtest::Connect(b->Port());
  for (int i = 0; i < 10; ++i) {
    const std::string line = "line " + std::to_string(i);
    ASSERT_TRUE(engtest::SendAll(fd, line + "\n"));
    ASSERT_EQ(engtest::Receive(fd, line.size() + 2), line + "\r\n");
  }
  ASSERT_TRUE(engtest::SendAll(fd, "bye\n"));
  EXPECT_TRUE(engtest::PeerClosed(fd));
  auto* engine = dynamic_cast<TnyxFw_IO_Engine_IOCP*>(io->IOEngine());
  // The peer can see the close before the server has finished its release, so the sets are
  // compared only once no record or active yarn is left.
  ASSERT_TRUE(Eventually([&] { return engine->RecordCount() == 0 && scheduler->ActiveYarns().Count() == 0; }));
  {
    std::lock_guard g(lock);
    ASSERT_EQ(passThreads.size(), 1u);
    const std::string name = *passThreads.begin();
    // Which thread gets the connection is left open; only that it is a single pool thread matters.
    EXPECT_TRUE(name == "Thread WorkOp 0" || name == "Thread WorkOp 1" || name == "Thread WorkOp 2") << name;
    EXPECT_EQ(disconnectThreads, passThreads);
  }
  close(fd);
  // The server goes first because it was given both the handler and the scheduler.
  server->Free();
  io->Free();
  scheduler->Free();
}

TEST(TnyxFw_IO_WorkOpThreads, WithoutWorkOpThreadsThereIsNoPool) {
  TnyxIdServerIOHandlerIOCP io(nullptr);
  io.SetThreads(1);
  // SetWorkOpThreads was not called, so the list is null rather than an empty pool, and code using
  // it has to check for that.
  EXPECT_EQ(io.GetIOEngine()->WorkOpThreadList(), nullptr);
  io.Shutdown();
}

}  // namespace
}  // namespace nyx
