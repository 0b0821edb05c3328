#include "framework/nyxIdOutbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "framework/nyxIdStack.h"
#include "support/Eventually.h"
#include "support/TestClock.h"
#include "tests/framework/io_test_support.h"

using namespace nyx;

namespace {

// The server end of a loopback pair writes through a queue; the client end
// is the peer, which reads only when the test says so. Its buffers hold a
// few MiB at most, so the blocks below are larger.
constexpr size_t kMiB = size_t(1) << 20;

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TIdStack::IncUsage();
    Queue = std::make_shared<TIdOutbound>(TIdStackSocketHandle(Pair.server()));
  }
  void TearDown() override {
    Queue->Detach(0);
    TIdStack::DecUsage();
  }

  // Reads until aCount bytes came or the stream ended.
  TIdBytes ReadPeer(size_t aCount) {
    TIdBytes got;
    uint8_t buf[65536];
    while (got.size() < aCount) {
      ssize_t n = ::recv(Pair.client(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  static bool WaitFor(const std::function<bool()>& aDone) {
    return nyx::testing::Eventually(aDone, nyx::testing::kFailAfterMs, false);
  }

  iotest::LoopbackPair Pair;
  std::shared_ptr<TIdOutbound> Queue;
};

TIdBytes Pattern(size_t aSize, uint8_t aSeed) {
  TIdBytes b(aSize);
  for (size_t i = 0; i < aSize; ++i) b[i] = uint8_t(aSeed + i * 7);
  return b;
}

}  // namespace

TEST_F(OutboundTest, AWriterNeverWaitsAndThePeerGetsEverythingInOrder) {
  // Shared and copied blocks, far more than the socket holds.
  Queue->Limit = 64 * kMiB;
  auto shared = std::make_shared<const TIdBytes>(Pattern(3 * kMiB, 1));
  const TIdBytes own = Pattern(2 * kMiB + 5, 2);
  TIdBytes expected;
  for (int i = 0; i < 4; ++i) {
    auto written = std::async(std::launch::async, [&] {
      return Queue->Write({{*shared, shared}, {own, nullptr}});
    });
    ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a write waited for the peer";
    EXPECT_EQ(written.get(), 0);
    expected.insert(expected.end(), shared->begin(), shared->end());
    expected.insert(expected.end(), own.begin(), own.end());
  }
  EXPECT_GT(Queue->Queued(), 0u);
  // The poller sends the rest as the peer reads.
  EXPECT_EQ(ReadPeer(expected.size()), expected);
  EXPECT_TRUE(WaitFor([&] { return Queue->Empty(); }));
}

TEST_F(OutboundTest, ConcurrentWritersNeverCutIntoEachOthersBlocks) {
  constexpr int kThreads = 4, kBlocks = 50;
  constexpr size_t kSize = 100000;
  Queue->Limit = 64 * kMiB;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        TIdBytes block(kSize, uint8_t(t));
        Queue->Write({{block, nullptr}});
      }
    });
  const TIdBytes got = ReadPeer(size_t(kThreads * kBlocks) * kSize);
  for (auto& w : writers) w.join();
  ASSERT_EQ(got.size(), size_t(kThreads * kBlocks) * kSize);
  for (size_t at = 0; at < got.size(); at += kSize)
    for (size_t i = 1; i < kSize; ++i) ASSERT_EQ(got[at + i], got[at]) << "block at " << at << " was cut";
}

// A peer that reads nothing: large answers, or many tiny ones (pongs),
// whose waiting parts cost far more than their bytes.
TEST(OutboundLimitTest, PastItsLimitTheSocketFailsAndLetsGoOfWhatWaited) {
  struct Case {
    const char* Name;
    size_t Size;
    int MaxQueuedWrites;  // taken once the socket's buffers are full
  };
  const Case cases[] = {
      {"large", kMiB, 30},
      // Counted by their bytes alone, 65,536 of them would wait.
      {"tiny", 16, int(kMiB / (16 + TIdOutbound::BlockCost)) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdStack::IncUsage();
    iotest::LoopbackPair pair;
    auto queue = std::make_shared<TIdOutbound>(TIdStackSocketHandle(pair.server()));
    queue->Limit = kMiB;
    const TIdBytes block = Pattern(c.Size, 3);
    int32_t code = 0;
    int writes = 0;
    int queued = 0;
    while (queued <= c.MaxQueuedWrites && code == 0) {
      if (queue->Queued() > 0) ++queued;
      code = queue->Write({{block, nullptr}});
      ++writes;
    }
    EXPECT_EQ(code, WSAETIMEDOUT) << queued << " writes waited";
    if (code == WSAETIMEDOUT) {
      EXPECT_EQ(queue->Queued(), 0u);
      // Every later write reports it, and the peer sees the end once it
      // read what was sent before.
      EXPECT_EQ(queue->Write({{block, nullptr}}), WSAETIMEDOUT);
      TIdBytes got;
      uint8_t buf[65536];
      for (ssize_t n; (n = ::recv(pair.client(), buf, sizeof buf, 0)) > 0;) got.insert(got.end(), buf, buf + n);
      EXPECT_LT(got.size(), size_t(writes) * block.size());
    }
    queue->Detach(0);
    TIdStack::DecUsage();
  }
}

TEST_F(OutboundTest, AQueueThatStandsStillPastItsStallTimeOutFails) {
  nyx::testing::TnyxTestClock clock;
  Queue->StallTimeOut = 5000;
  const TIdBytes block = Pattern(16 * kMiB, 4);
  ASSERT_EQ(Queue->Write({{block, nullptr}}), 0);
  ASSERT_GT(Queue->Queued(), 0u);
  // The decision, one step at a time.
  Queue->CheckStall(clock.Now() + 4999);
  EXPECT_EQ(Queue->FailCode(), 0) << "failed before its time";
  Queue->CheckStall(clock.Now() + 5000);
  EXPECT_EQ(Queue->FailCode(), WSAETIMEDOUT);
}

TEST_F(OutboundTest, ThePollerChecksForStallsAsTheClockMoves) {
  nyx::testing::TnyxTestClock clock;
  Queue->StallTimeOut = 5000;
  const TIdBytes block = Pattern(16 * kMiB, 4);
  ASSERT_EQ(Queue->Write({{block, nullptr}}), 0);
  ASSERT_GT(Queue->Queued(), 0u);
  clock.Advance(6000);
  EXPECT_TRUE(WaitFor([&] { return Queue->FailCode() == WSAETIMEDOUT; }));
}

TEST_F(OutboundTest, DetachSendsWhatWaitsThenRefusesWrites) {
  const TIdBytes block = Pattern(16 * kMiB, 5);
  ASSERT_EQ(Queue->Write({{block, nullptr}}), 0);
  auto reader = std::async(std::launch::async, [&] { return ReadPeer(block.size()); });
  // A drain that runs out of time leaves the rest unsent: the end of the
  // stream then ends the reader with what came.
  Queue->Detach(60000);
  ::shutdown(Pair.server(), SHUT_WR);
  EXPECT_EQ(reader.get(), block);
  EXPECT_NE(Queue->Write({{block, nullptr}}), 0);
}

TEST_F(OutboundTest, APeerThatResetsFailsTheQueue) {
  const TIdBytes block = Pattern(16 * kMiB, 6);
  ASSERT_EQ(Queue->Write({{block, nullptr}}), 0);
  linger hard{1, 0};
  ::setsockopt(Pair.client(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Pair.CloseClient();
  EXPECT_TRUE(WaitFor([&] { return Queue->FailCode() != 0; }));
  EXPECT_EQ(Queue->Queued(), 0u);
}

// Each write overflows a small send buffer while the peer reads all the
// time, so the socket often has room again when its queue is armed and
// reports at once; several queues arm side by side. A report the poller
// cannot match to its queue is never repeated: that queue stalls.
TEST(OutboundArm, AQueueArmedWhileItsSocketHasRoomIsSentOn) {
  constexpr int kQueues = 6, kRounds = 300;
  constexpr size_t kBlock = 48 * 1024;
  TIdStack::IncUsage();
  std::vector<std::thread> writers;
  std::atomic<int> stalled{0};
  for (int q = 0; q < kQueues; ++q)
    writers.emplace_back([&] {
      iotest::LoopbackPair pair;
      const int small = 4096;
      ::setsockopt(pair.server(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      auto queue = std::make_shared<TIdOutbound>(TIdStackSocketHandle(pair.server()));
      std::atomic<size_t> read{0};
      std::thread reader([&] {
        uint8_t buf[65536];
        for (ssize_t n; (n = ::recv(pair.client(), buf, sizeof buf, 0)) > 0;) read += size_t(n);
      });
      const TIdBytes block(kBlock, uint8_t('q'));
      for (int round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(queue->Write({{block, nullptr}}), 0);
        if (!nyx::testing::Eventually([&] { return read.load() == round * kBlock; }, nyx::testing::kFailAfterMs,
                                      false)) {
          ++stalled;
          break;
        }
      }
      queue->Detach(0);
      ::shutdown(pair.server(), SHUT_RDWR);
      reader.join();
    });
  for (auto& w : writers) w.join();
  TIdStack::DecUsage();
  EXPECT_EQ(stalled.load(), 0) << "a queue was armed and never sent on";
}

namespace {

// Bytes the peer has now, without waiting (a loopback send lands in the
// peer's buffer before it returns).
size_t ReadableNow(int aSocket) {
  uint8_t buf[65536];
  size_t total = 0;
  for (ssize_t n; (n = ::recv(aSocket, buf, sizeof buf, MSG_DONTWAIT)) > 0;) total += size_t(n);
  return total;
}

}  // namespace

// Writes deferred into a batch wait in their queues (nothing reaches the
// peers) until the flush; a write from another thread meanwhile goes after
// them; a write outside the defer scope, or on a thread without a batch,
// goes at once.
TEST_F(OutboundTest, DeferredWritesWaitForTheBatchAndKeepTheirOrder) {
  iotest::LoopbackPair other;
  auto second = std::make_shared<TIdOutbound>(TIdStackSocketHandle(other.server()));
  auto shared = std::make_shared<const TIdBytes>(Pattern(700, 1));
  const TIdBytes own = Pattern(300, 2), later = Pattern(200, 3), after = Pattern(100, 4);
  {
    TIdOutboundDefer none;
    EXPECT_FALSE(none.Active());
    ASSERT_EQ(second->Write({{own, nullptr}}), 0);
    EXPECT_EQ(ReadableNow(other.client()), own.size()) << "deferred without a batch";
  }
  {
    TIdOutboundBatch batch;
    EXPECT_EQ(TIdOutboundBatch::Current(), &batch);
    {
      TIdOutboundDefer defer;
      ASSERT_TRUE(defer.Active());
      ASSERT_EQ(Queue->Write({{{}, nullptr}, {*shared, shared}}), 0);
      ASSERT_EQ(Queue->Write({{own, nullptr}}), 0);
      ASSERT_EQ(second->Write({{*shared, shared}}), 0);
    }
    EXPECT_TRUE(batch.Pending());
    EXPECT_EQ(ReadableNow(Pair.client()), 0u);
    EXPECT_EQ(ReadableNow(other.client()), 0u);
    EXPECT_EQ(Queue->Queued(), shared->size() + own.size());
    std::thread([&] { EXPECT_EQ(Queue->Write({{later, nullptr}}), 0); }).join();
    ASSERT_EQ(second->Write({{after, nullptr}}), 0);
    batch.Flush();
    EXPECT_FALSE(batch.Pending());
  }
  EXPECT_EQ(TIdOutboundBatch::Current(), nullptr);
  TIdBytes expected(shared->begin(), shared->end());
  expected.insert(expected.end(), own.begin(), own.end());
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(ReadPeer(expected.size()), expected);
  TIdBytes second_expected(shared->begin(), shared->end());
  second_expected.insert(second_expected.end(), after.begin(), after.end());
  TIdBytes got(second_expected.size());
  ASSERT_EQ(::recv(other.client(), got.data(), got.size(), MSG_WAITALL), ssize_t(got.size()));
  EXPECT_EQ(got, second_expected);
  second->Detach(0);
}

// Another thread sends what a batch holds while its owner is held up (the
// engine's lookout): the bytes leave in order, and the owner's next deferred
// write makes the batch hold again and says so once.
TEST_F(OutboundTest, ABatchFlushedAsideSendsWhatItHoldsAndHoldsAgain) {
  const TIdBytes first = Pattern(300, 7), second = Pattern(200, 8), third = Pattern(100, 9);
  int holds = 0;
  {
    TIdOutboundBatch batch;
    batch.OnHoldContext = &holds;
    batch.OnHold = [](void* aHolds) { ++*static_cast<int*>(aHolds); };
    {
      TIdOutboundDefer defer;
      ASSERT_EQ(Queue->Write({{first, nullptr}}), 0);
      ASSERT_EQ(Queue->Write({{second, nullptr}}), 0);
    }
    EXPECT_EQ(holds, 1);
    EXPECT_EQ(ReadableNow(Pair.client()), 0u);
    std::thread([&] { batch.FlushAside(); }).join();
    EXPECT_FALSE(batch.Pending());
    TIdBytes expected(first);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(ReadPeer(expected.size()), expected);
    {
      TIdOutboundDefer defer;
      ASSERT_EQ(Queue->Write({{third, nullptr}}), 0);
    }
    EXPECT_EQ(holds, 2);
    EXPECT_TRUE(batch.Pending());
    batch.Flush();
  }
  EXPECT_EQ(ReadPeer(third.size()), third);
}

// A thread that never runs out of work still sends: after MaxRuns runs, or
// once MaxBytes wait, and at the batch's end.
TEST_F(OutboundTest, ABatchFlushesAfterItsRunsItsBytesAndAtItsEnd) {
  const TIdBytes small = Pattern(64, 5);
  auto big = std::make_shared<const TIdBytes>(Pattern(TIdOutboundBatch::MaxBytes, 6));
  Queue->Limit = 64 * kMiB;
  size_t sent = 0;
  {
    TIdOutboundBatch batch;
    {
      TIdOutboundDefer defer;
      ASSERT_EQ(Queue->Write({{small, nullptr}}), 0);
    }
    for (uint32_t i = 1; i < TIdOutboundBatch::MaxRuns; ++i) batch.AfterRun();
    EXPECT_EQ(ReadableNow(Pair.client()), 0u) << "flushed before its runs";
    batch.AfterRun();
    EXPECT_EQ(ReadableNow(Pair.client()), small.size());
    {
      TIdOutboundDefer defer;
      ASSERT_EQ(Queue->Write({{*big, big}}), 0);
    }
    EXPECT_FALSE(batch.Pending()) << "MaxBytes stayed deferred";
    sent += ReadPeer(big->size()).size();
    {
      TIdOutboundDefer defer;
      ASSERT_EQ(Queue->Write({{small, nullptr}}), 0);
    }
  }
  EXPECT_EQ(sent, big->size());
  EXPECT_EQ(ReadPeer(small.size()), small);
}

// A peer that stops reading: the flush gives its rest to the poller and the
// queue's bound fails it, while the other member gets every byte.
TEST_F(OutboundTest, ADeferredSlowPeerCostsTheOthersNothing) {
  iotest::LoopbackPair fast;
  auto member = std::make_shared<TIdOutbound>(TIdStackSocketHandle(fast.server()));
  member->Limit = 64 * kMiB;
  Queue->Limit = 2 * kMiB;
  auto block = std::make_shared<const TIdBytes>(Pattern(256 * 1024, 7));
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    uint8_t buf[65536];
    for (ssize_t n; (n = ::recv(fast.client(), buf, sizeof buf, 0)) > 0;) got += size_t(n);
  });
  constexpr int kRounds = 64;
  int32_t slow = 0;
  {
    TIdOutboundBatch batch;
    for (int i = 0; i < kRounds; ++i) {
      {
        TIdOutboundDefer defer;
        if (slow == 0) slow = Queue->Write({{*block, block}});
        ASSERT_EQ(member->Write({{*block, block}}), 0);
      }
      batch.Flush();
    }
  }
  EXPECT_EQ(slow, WSAETIMEDOUT);
  EXPECT_EQ(Queue->Queued(), 0u);
  EXPECT_TRUE(WaitFor([&] { return got.load() == kRounds * block->size(); })) << got.load();
  member->Detach(0);
  ::shutdown(fast.server(), SHUT_RDWR);
  reader.join();
}

// ---- producers that wait for room ----

// A fixed, small send buffer: once it is full the peer takes nothing more
// until it reads (loopback's own buffers would otherwise grow meanwhile).
void SmallSendBuffer(int aFd) {
  const int size = 64 << 10;
  ::setsockopt(aFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

TEST_F(OutboundTest, AProducerWaitsForRoomAndGoesOnAsThePeerReads) {
  SmallSendBuffer(Pair.server());
  const TIdBytes block = Pattern(16 * kMiB, 5);
  ASSERT_EQ(Queue->Write({{block, nullptr}}), 0);
  ASSERT_TRUE(Queue->AboveHighWater());
  auto waited = std::async(std::launch::async, [&] { return Queue->WaitForRoom(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "went on while the peer read nothing";
  // The peer reads: the wait ends once no more than the low mark waits.
  std::thread reader([&] { ReadPeer(block.size()); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0);
  EXPECT_LE(Queue->Queued(), TIdOutbound::LowWater);
  reader.join();
}

TEST_F(OutboundTest, AProducerThatWaitsOnAPeerTakingNothingFailsAfterTheStallTime) {
  nyx::testing::TnyxTestClock clock;
  Queue->StallTimeOut = 30000;
  SmallSendBuffer(Pair.server());
  const TIdBytes block = Pattern(16 * kMiB, 6);
  ASSERT_EQ(Queue->Write({{block, nullptr}}), 0);
  auto waited = std::async(std::launch::async, [&] { return Queue->WaitForRoom(); });
  clock.Advance(29000);
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "gave up before its time";
  clock.Advance(1000);
  // The kernel may still have taken a few bytes after the write (progress):
  // the stall counts from the last of them.
  for (int i = 0; i < 10 && waited.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready; ++i)
    clock.Advance(30000);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waited.get(), WSAETIMEDOUT);
  EXPECT_EQ(Queue->Queued(), 0u) << "what waited is let go";
}

TEST(OutboundRoomNotice, ComesAtTheLowMarkOnAFailureAndNeverAfterTheQueueIsLetGo) {
  struct Case {
    const char* Name;
    std::function<void(iotest::LoopbackPair&, TIdOutbound&)> Then;
    bool Notified;
  };
  const auto readAll = [](iotest::LoopbackPair& aPair, TIdOutbound&) {
    uint8_t buf[65536];
    for (size_t got = 0; got < 8 * kMiB;) {
      const ssize_t n = ::recv(aPair.client(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
  };
  const Case cases[] = {
      {"the peer reads", readAll, true},
      {"the queue stalls", [](iotest::LoopbackPair&, TIdOutbound& q) { q.CheckStall(~uint64_t(0) >> 1); }, true},
      {"the owner lets it go", [](iotest::LoopbackPair&, TIdOutbound& q) { q.Detach(0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdStack::IncUsage();
    iotest::LoopbackPair pair;
    auto queue = std::make_shared<TIdOutbound>(TIdStackSocketHandle(pair.server()));
    queue->StallTimeOut = 1;
    const TIdBytes block = Pattern(8 * kMiB, 7);
    ASSERT_EQ(queue->Write({{block, nullptr}}), 0);
    std::atomic<int> notices{0};
    ASSERT_TRUE(queue->NoticeWhenRoom([&] { ++notices; }));
    EXPECT_EQ(notices.load(), 0);
    c.Then(pair, *queue);
    if (c.Notified) {
      EXPECT_TRUE(nyx::testing::Eventually([&] { return notices.load() == 1; }, nyx::testing::kFailAfterMs, false));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(notices.load(), 0);
    }
    // With room (or no queue to wait on), nothing is armed: the caller goes on.
    EXPECT_FALSE(queue->NoticeWhenRoom([] {}));
    queue->Detach(0);
    TIdStack::DecUsage();
  }
}

TEST(OutboundLimitTest, TheLaterPartsOfOneWriteAreTakenWholePastTheBound) {
  TIdStack::IncUsage();
  iotest::LoopbackPair pair;
  auto queue = std::make_shared<TIdOutbound>(TIdStackSocketHandle(pair.server()));
  queue->Limit = kMiB;
  SmallSendBuffer(pair.server());
  const TIdBytes record = Pattern(16 << 10, 8);
  // A TLS session's records of one message: the first is judged, the rest
  // continue it, so the message is never cut in the middle.
  ASSERT_EQ(queue->Write({{record, nullptr}}), 0);
  for (int i = 0; i < 256; ++i) {
    const TIdOutboundPart part{record, nullptr};
    ASSERT_EQ(queue->Write({&part, 1}, true), 0) << "record " << i;
  }
  EXPECT_GT(queue->Queued(), kMiB);
  // The next write is a new one, and meets the bound.
  EXPECT_EQ(queue->Write({{record, nullptr}}), WSAETIMEDOUT);
  queue->Detach(0);
  TIdStack::DecUsage();
}
