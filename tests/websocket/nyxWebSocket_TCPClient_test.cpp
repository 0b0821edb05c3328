#include "websocket/nyxWebSocket_TCPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "support/Eventually.h"
#include "support/LoopbackSockets.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

// What the read thread hands over, for the test thread to wait on.
struct TReceived {
  std::mutex Lock;
  std::condition_variable Changed;
  std::string Text;
  std::string ErrorClass;
  std::string ErrorText;
  int Errors = 0;

  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock l(Lock);
    return Changed.wait_for(l, 10s, pred);
  }
};

class TCPClientTest : public ::testing::TestWithParam<TnyxTCPMode> {
 protected:
  void SetUp() override {
    uint16_t port = 0;
    FListener = loopback::Listen(port);
    ASSERT_GE(FListener, 0);
    FClient = new TnyxIdTCPClient(nullptr);
    FClient->SetHost("127.0.0.1");
    FClient->SetPort(port);
    FClient->SetTCPMode(GetParam());
    FClient->OnRead = [this](TObject*) {
      String s;
      {
        std::lock_guard guard(*FClient);
        s = FClient->IOHandler()->InputBuffer()->ExtractToString();
      }
      {
        std::lock_guard g(FReceived.Lock);
        FReceived.Text += s;
      }
      FReceived.Changed.notify_all();
    };
    FClient->OnReadException = [this](const Exception& E) {
      {
        std::lock_guard g(FReceived.Lock);
        FReceived.ErrorClass = E.ClassName();
        FReceived.ErrorText = E.what();
        ++FReceived.Errors;
      }
      FReceived.Changed.notify_all();
    };
  }

  void TearDown() override {
    TObject::Free(FClient);
    ClosePeer();
    ::close(FListener);
  }

  // Connects the client and accepts its socket as the peer.
  void ConnectPeer() {
    FClient->Connect();
    FPeer = ::accept(FListener, nullptr, nullptr);
    ASSERT_GE(FPeer, 0);
  }
  void ClosePeer() {
    if (FPeer >= 0) ::close(FPeer);
    FPeer = -1;
  }
  void Send(const std::string& s) { ASSERT_EQ(::send(FPeer, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // On failure, says what came instead and what the read thread reported.
  ::testing::AssertionResult WaitForText(const std::string& s) {
    if (FReceived.WaitUntil([&] { return FReceived.Text == s; })) return ::testing::AssertionSuccess();
    std::lock_guard g(FReceived.Lock);
    return ::testing::AssertionFailure() << "received \"" << FReceived.Text << "\", " << FReceived.Errors
                                         << " error(s): " << FReceived.ErrorClass << " " << FReceived.ErrorText;
  }

  int FListener = -1;
  int FPeer = -1;
  TnyxIdTCPClient* FClient = nullptr;
  TReceived FReceived;
};

TEST_P(TCPClientTest, ReadThreadHandsOverWhatArrives) {
  std::atomic<int> passes{0};
  FClient->OnThread = [&](TObject* Sender) {
    EXPECT_EQ(Sender, FClient);
    ++passes;
  };
  ConnectPeer();
  Send("hello ");
  Send("world");
  EXPECT_TRUE(WaitForText("hello world"));
  EXPECT_GT(passes.load(), 0);
  EXPECT_EQ(FClient->TCPRead()->TCPMode(), GetParam());
}

// The peer's close reaches OnReadException; the default thread ends, the
// command thread stays and stops reading.
TEST_P(TCPClientTest, PeerCloseIsReportedOnce) {
  ConnectPeer();
  Send("last");
  ASSERT_TRUE(WaitForText("last"));
  ClosePeer();
  ASSERT_TRUE(FReceived.WaitUntil([&] { return FReceived.Errors > 0; }));
  TnyxTCPReadThread* thread = FClient->CurrentTCPRead();
  ASSERT_NE(thread, nullptr);
  if (GetParam() == tcpmDefault) {
    thread->WaitFor();
    EXPECT_TRUE(thread->Finished());
  } else {
    EXPECT_FALSE(thread->ReadSocket());
    EXPECT_FALSE(thread->Finished());
  }
  std::lock_guard g(FReceived.Lock);
  EXPECT_EQ(FReceived.Errors, 1);
  EXPECT_EQ(FReceived.ErrorClass, "EIdConnClosedGracefully");
  EXPECT_EQ(FReceived.ErrorText, "Connection Closed Gracefully.");
}

// Disconnect returns only once no pass reads any longer: a handler still
// running holds it back, and the input buffer is empty afterwards.
TEST_P(TCPClientTest, DisconnectWaitsForTheRunningReadHandler) {
  std::atomic<bool> finished{false};
  nyx::testing::TLatch entered, release;
  FClient->OnRead = [&](TObject*) {
    entered.CountDown();
    EXPECT_TRUE(release.Wait());
    finished = true;
  };
  ConnectPeer();
  Send("unread");
  ASSERT_TRUE(entered.Wait());
  const pid_t mainTid = nyx::testing::CurrentThreadId();
  std::atomic<bool> disconnecting{false};
  std::thread releaser([&] {
    // Once Disconnect waits (or, wrongly, returned).
    nyx::testing::Eventually([&] { return disconnecting.load() && nyx::testing::ThreadIsBlocked(mainTid); },
                             nyx::testing::kFailAfterMs, false);
    release.CountDown();
  });
  disconnecting = true;
  FClient->Disconnect();
  EXPECT_TRUE(finished.load());
  releaser.join();
  EXPECT_TRUE(FClient->IOHandler()->InputBufferIsEmpty());
  EXPECT_FALSE(FClient->Connected());
  TnyxTCPReadThread* thread = FClient->CurrentTCPRead();
  ASSERT_NE(thread, nullptr);
  if (GetParam() == tcpmDefault)
    EXPECT_TRUE(thread->Finished());
  else
    EXPECT_FALSE(thread->ReadSocket());
}

// A read handler that synchronises with the main thread while the main
// thread disconnects: the wait keeps serving the main-thread queue.
TEST_P(TCPClientTest, DisconnectOnTheMainThreadServesSynchronize) {
  ASSERT_TRUE(IsMainThread());
  nyx::testing::TLatch entered;
  bool ranOnMain = false;
  FClient->OnRead = [&](TObject*) {
    entered.CountDown();
    Synchronize([&] { ranOnMain = IsMainThread(); });
  };
  ConnectPeer();
  Send("x");
  ASSERT_TRUE(entered.Wait());
  FClient->Disconnect();
  EXPECT_TRUE(ranOnMain);
}

// Freeing a connected client stops and joins
// the thread first, so no pass runs on a freed client.
TEST_P(TCPClientTest, FreeingTheClientJoinsTheReadThread) {
  int32_t before = TIdThread::LiveCount();
  ConnectPeer();
  Send("data");
  ASSERT_TRUE(WaitForText("data"));
  EXPECT_EQ(TIdThread::LiveCount(), before + 1);
  TObject::Free(FClient);
  FClient = nullptr;
  EXPECT_EQ(TIdThread::LiveCount(), before);
}

// Connecting again: the default mode replaces the thread (the old one is
// freed first), the command mode keeps its one thread.
TEST_P(TCPClientTest, ReconnectReplacesOrKeepsTheThread) {
  int32_t before = TIdThread::LiveCount();
  ConnectPeer();
  Send("one");
  ASSERT_TRUE(WaitForText("one"));
  TnyxTCPReadThread* first = FClient->CurrentTCPRead();
  FClient->Disconnect();
  ClosePeer();
  ConnectPeer();
  Send("two");
  ASSERT_TRUE(WaitForText("onetwo"));
  EXPECT_EQ(TIdThread::LiveCount(), before + 1);
  if (GetParam() == tcpmCommands) {
    EXPECT_EQ(FClient->CurrentTCPRead(), first);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TCPClientTest, ::testing::Values(tcpmDefault, tcpmCommands),
                         [](const auto& info) { return std::string(EnumToName(info.param)); });

// A connection without its read thread must not pass for a working one.
TEST(TCPClient, ConnectFailsWhenTheReadThreadCannotStart) {
  uint16_t port = 0;
  int listener = loopback::Listen(port);
  ASSERT_GE(listener, 0);
  auto* client = new TnyxIdTCPClient(nullptr);
  client->SetHost("127.0.0.1");
  client->SetPort(port);
  TIdThread::SetStartFailures(1);
  EXPECT_THROW(client->Connect(), EThread);
  TIdThread::SetStartFailures(0);
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->CurrentTCPRead(), nullptr);
  TObject::Free(client);
  ::close(listener);
}

// A stop asked for before the thread's first pass still ends it.
TEST(TCPClient, TerminateBeforeTheFirstPassEndsTheThread) {
  auto* client = new TnyxIdTCPClient(nullptr);
  TnyxTCPReadThread* thread = client->TCPRead();
  thread->Terminate();
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
  TObject::Free(client);
}

}  // namespace
}  // namespace nyx
