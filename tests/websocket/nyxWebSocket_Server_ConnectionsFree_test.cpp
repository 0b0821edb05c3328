// Closed connections waiting for the deferred release are bounded: peers
// that connect and close faster than the release interval bring the release
// forward instead of piling connections up for the whole interval.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "../framework/io_engine_test_support.h"
#include "support/TestClock.h"
#include "websocket/nyxWebSocket_Server.h"
#include "ws_component_test_util.h"

using namespace nyx;

namespace {

using engtest::Eventually;

using wstest::kUpgrade;

// A server whose release timer only ticks after an hour: the library clock
// stands still, so only the bound can release anything.
struct TChurnServer {
  TChurnServer(TwsIOHandler aType, TwsNotifyEvent aMode, int32_t aMaxWaiting) : Mode(aMode), S(new TnyxWSHTTPServer()) {
    S->SetNotifyEvents(aMode);
    TIdSocketHandle* b = S->Bindings()->Add();
    b->SetIP("127.0.0.1");
    b->SetPort(0);
    S->Options()->RaiseDisconnectExceptions = false;
    S->IOHandlerOptions()->IOHandlerType = aType;
    S->Optimizations()->ConnectionsFree()->Interval = 3600;
    S->Optimizations()->ConnectionsFree()->MaxWaiting = aMaxWaiting;
    S->OnDisconnect = [this](TnyxWSConnection* c, int32_t) {
      // Still whole while its disconnect is handled.
      if (c->Freed() || c->Guid().empty()) ++UnreadableInHandler;
      std::lock_guard guard(Lock);
      Seen.emplace_back(c);
    };
  }
  ~TChurnServer() {
    S->SetActive(false);
    S->Free();
  }
  uint16_t Start() {
    S->SetActive(true);
    return S->Bindings()->Items(0)->Port();
  }
  // Waits for aDone, running the main-thread queue where the ticks go.
  bool Until(const std::function<bool()>& aDone) {
    return Eventually([&] {
      if (Mode == neAsynchronous) CheckSynchronize();
      return aDone();
    });
  }
  size_t SeenCount() {
    std::lock_guard guard(Lock);
    return Seen.size();
  }
  size_t FreedCount() {
    std::lock_guard guard(Lock);
    size_t n = 0;
    for (auto& c : Seen) n += c->Freed() ? 1 : 0;
    return n;
  }

  nyx::testing::TnyxTestClock Clock;
  TwsNotifyEvent Mode;
  TnyxWSHTTPServer* S;
  std::mutex Lock;
  std::vector<TnyxRef<TnyxWSConnection>> Seen;  // keeps the objects to look at after their release
  std::atomic<int> UnreadableInHandler{0};
};

// One peer: upgrade, read the answer, close.
bool ConnectAndClose(uint16_t aPort) {
  const int fd = engtest::Connect(aPort);
  if (fd < 0) return false;
  bool ok = engtest::SendAll(fd, kUpgrade);
  std::string head;
  while (ok && head.find("\r\n\r\n") == std::string::npos) {
    const std::string more = engtest::Receive(fd, 1);
    ok = !more.empty();
    head += more;
  }
  close(fd);
  return ok && head.find(" 101 ") != std::string::npos;
}

// One closed connection at a time: the list climbs to the bound, is
// released at once, and climbs again; nothing waits for the hour.
TEST(WSServerConnectionsFree, TheWaitingListNeverPassesItsBound) {
  constexpr int32_t kMax = 4;
  for (TwsIOHandler type : {iohDefault, iohEPOLL}) {
    for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
      SCOPED_TRACE(std::string(EnumToName(type)) + " " + std::string(EnumToName(mode)));
      TChurnServer server(type, mode, kMax);
      const uint16_t port = server.Start();
      for (int i = 1; i <= 3 * kMax + 2; ++i) {
        ASSERT_TRUE(ConnectAndClose(port));
        ASSERT_TRUE(server.Until([&] { return server.SeenCount() == size_t(i); }));
        ASSERT_TRUE(server.Until([&] { return server.S->ConnectionsFreeCount() == i % kMax; }))
            << i << ": " << server.S->ConnectionsFreeCount();
        EXPECT_TRUE(server.Until([&] { return server.FreedCount() == size_t(i - i % kMax); })) << i;
      }
      EXPECT_EQ(server.UnreadableInHandler.load(), 0);
    }
  }
}

// Without a bound (0) the list waits for the tick, as before.
TEST(WSServerConnectionsFree, ZeroKeepsEveryConnectionForTheTick) {
  TChurnServer server(iohEPOLL, neNoSync, 0);
  const uint16_t port = server.Start();
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(ConnectAndClose(port));
  ASSERT_TRUE(server.Until([&] { return server.S->ConnectionsFreeCount() == 6; }));
  EXPECT_EQ(server.FreedCount(), 0u);
  server.Clock.Advance(3600000);
  EXPECT_TRUE(server.Until([&] { return server.FreedCount() == 6; }));
}

// Peers on several threads at once: every release runs where a tick runs,
// and once they are done fewer than the bound wait.
TEST(WSServerConnectionsFree, ConcurrentChurnIsReleasedByTheBound) {
  constexpr int32_t kMax = 8;
  constexpr int kPeers = 4, kEach = 40;
  TChurnServer server(iohEPOLL, neNoSync, kMax);
  const uint16_t port = server.Start();
  std::atomic<int> failed{0};
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p)
    peers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!ConnectAndClose(port)) ++failed;
    });
  for (auto& t : peers) t.join();
  EXPECT_EQ(failed.load(), 0);
  const size_t total = size_t(kPeers * kEach);
  ASSERT_TRUE(server.Until([&] { return server.SeenCount() == total; }));
  ASSERT_TRUE(server.Until([&] { return server.S->ConnectionsFreeCount() < kMax; }));
  EXPECT_TRUE(server.Until([&] { return server.FreedCount() + size_t(server.S->ConnectionsFreeCount()) == total; }));
  EXPECT_GE(server.FreedCount(), total - kMax);
  EXPECT_EQ(server.UnreadableInHandler.load(), 0);
}

}  // namespace
