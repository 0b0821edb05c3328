#include "websocket/nyxWebSocket_ClientComponent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Threads.h"
#include "support/Eventually.h"
#include "support/LoopbackSockets.h"
#include "support/TestClock.h"
#include "toolkit/nyxBase_Helpers.h"
#include "http/nyxHTTP_Classes.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (serving the main-thread queue) until aDone holds, at most 10 s.
using testing::Eventually;

// What the client reported, read under the lock.
struct TLog {
  std::mutex Lock;
  int Connects = 0;
  int Disconnects = 0;
  int LastCode = 0;
  std::vector<std::string> Texts;
  std::vector<std::string> Binaries;
  std::vector<std::string> Exceptions;

  void Attach(TnyxWSClient* aClient) {
    aClient->OnConnect = [this](TnyxWSConnection*) { Add([&] { ++Connects; }); };
    aClient->OnDisconnect = [this](TnyxWSConnection*, int32_t code) {
      Add([&] {
        ++Disconnects;
        LastCode = code;
      });
    };
    aClient->OnMessage = [this](TnyxWSConnection*, const String& t) { Add([&] { Texts.push_back(t); }); };
    aClient->OnBinary = [this](TnyxWSConnection*, TMemoryStream* s) {
      Add([&] { Binaries.emplace_back(reinterpret_cast<const char*>(s->Memory()), size_t(s->Size())); });
    };
    aClient->OnException = [this](TnyxWSConnection*, const Exception& e) {
      Add([&] { Exceptions.push_back(e.ClassName() + ": " + e.Message()); });
    };
  }
  void Add(const std::function<void()>& f) {
    std::lock_guard g(Lock);
    f();
  }
  template <class T>
  T Get(const std::function<T()>& f) {
    std::lock_guard g(Lock);
    return f();
  }
  int ConnectCount() { return Get<int>([&] { return Connects; }); }
  int DisconnectCount() { return Get<int>([&] { return Disconnects; }); }
  size_t TextCount() { return Get<size_t>([&] { return Texts.size(); }); }
  std::string AllExceptions() {
    return Get<std::string>([&] {
      std::string all;
      for (const auto& e : Exceptions) all += e + "\n";
      return all;
    });
  }
};

// The echo server component on 127.0.0.1; port 0 picks one, a given port is
// taken again after a stop.
struct TEchoServer {
  explicit TEchoServer(uint16_t aPort = 0) : S(new TnyxWSHTTPServer()) {
    S->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = S->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(aPort);
    S->Options()->RaiseDisconnectExceptions = false;
    S->Options()->CleanDisconnect = true;
    S->OnMessage = [](TnyxWSConnection* c, const String& t) {
      if (t.starts_with("close:"))
        c->Close(int32_t(std::stol(t.substr(6))));
      else
        c->WriteData(t);
    };
    S->OnBinary = [](TnyxWSConnection* c, TMemoryStream* d) { c->WriteData(d); };
    S->SetActive(true);
    Port = S->Bindings()->Items(0)->Port();
  }
  ~TEchoServer() {
    S->SetActive(false);
    S->Free();
  }
  TnyxWSHTTPServer* S;
  uint16_t Port = 0;
};

TnyxWSClient* NewClient(TLog& aLog, uint16_t aPort, TwsNotifyEvent aMode) {
  auto* client = new TnyxWSClient();
  client->SetNotifyEvents(aMode);
  client->SetURL("ws://127.0.0.1:" + std::to_string(aPort) + "/echo");
  aLog.Attach(client);
  return client;
}

class ClientComponentTest : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(ClientComponentTest, ExchangesMessagesAndReportsTheServersClose) {
  TEchoServer server;
  TLog log;
  TnyxWSClient* client = NewClient(log, server.Port, GetParam());
  ASSERT_TRUE(client->Connect(10000)) << log.AllExceptions();
  ASSERT_TRUE(Eventually([&] { return log.ConnectCount() == 1; }));
  client->WriteData("hello \xc3\xbc");
  TMemoryStream bytes;
  const std::string binary("\x00\x01\xff", 3);
  bytes.WriteBuffer(binary.data(), int64_t(binary.size()));
  client->WriteData(&bytes);
  EXPECT_TRUE(client->Ping(""));
  ASSERT_TRUE(Eventually([&] { return log.TextCount() == 1 && log.Get<size_t>([&] { return log.Binaries.size(); }); }));
  EXPECT_EQ(log.Texts[0], "hello \xc3\xbc");
  EXPECT_EQ(log.Binaries[0], binary);
  EXPECT_EQ(client->WriteAndWaitData("again", 5000), "again");

  client->WriteData("close:4001");
  ASSERT_TRUE(Eventually([&] { return log.DisconnectCount() == 1; }));
  EXPECT_EQ(log.LastCode, 4001);
  EXPECT_FALSE(client->Connection());
  EXPECT_FALSE(client->Active());
  client->Free();
}

TEST_P(ClientComponentTest, DisconnectEndsTheConnectionOnce) {
  TEchoServer server;
  TLog log;
  TnyxWSClient* client = NewClient(log, server.Port, GetParam());
  client->Options()->CleanDisconnect = true;
  ASSERT_TRUE(client->Connect(10000)) << log.AllExceptions();
  EXPECT_TRUE(client->Disconnect(10000));
  EXPECT_FALSE(client->Connection());
  ASSERT_TRUE(Eventually([&] { return log.DisconnectCount() == 1; }));
  // A second Disconnect finds nothing to end.
  EXPECT_TRUE(client->Disconnect(1000));
  CheckSynchronize(20);
  EXPECT_EQ(log.DisconnectCount(), 1);
  client->Free();
}

TEST_P(ClientComponentTest, WatchDogReconnectsAfterTheServerCameBack) {
  auto server = std::make_unique<TEchoServer>();
  const uint16_t port = server->Port;
  TLog log;
  TnyxWSClient* client = NewClient(log, port, GetParam());
  client->WatchDog()->Enabled = true;
  client->WatchDog()->Interval = 1;
  ASSERT_TRUE(client->Connect(10000)) << log.AllExceptions();
  ASSERT_TRUE(Eventually([&] { return log.ConnectCount() == 1; }));

  server.reset();
  ASSERT_TRUE(Eventually([&] { return log.DisconnectCount() == 1; }));
  // At least one try finds nobody listening.
  ASSERT_TRUE(Eventually([&] { return !log.Get<bool>([&] { return log.Exceptions.empty(); }); }));
  server = std::make_unique<TEchoServer>(port);
  ASSERT_TRUE(Eventually([&] { return log.ConnectCount() == 2; })) << log.AllExceptions();
  ASSERT_TRUE(Eventually([&] {
    auto c = client->Connection();
    return c && c->Enabled();
  }));
  EXPECT_EQ(client->WriteAndWaitData("back", 5000), "back");
  client->Free();
}

// A write that fails on the application's thread ends the connection as a
// failure the read thread sees does: one OnDisconnect, nothing left
// connected, and the watchdog connects again.
TEST_P(ClientComponentTest, AWriteFailingOffTheReadThreadEndsTheConnectionOnce) {
  TEchoServer server;
  server.S->OnMessage = [](TnyxWSConnection* c, const String& t) {
    if (t == "drop") c->Disconnect(TnyxWSConnection::cWSCloseNormalCode);
  };
  for (const bool watchDog : {false, true}) {
    SCOPED_TRACE(watchDog ? "watchdog" : "no watchdog");
    TLog log;
    TnyxWSClient* client = NewClient(log, server.Port, GetParam());
    client->WatchDog()->Enabled = watchDog;
    client->WatchDog()->Interval = 1;
    ASSERT_TRUE(client->Connect(10000)) << log.AllExceptions();
    ASSERT_TRUE(Eventually([&] { return log.ConnectCount() == 1; }));
    const TnyxRef<TnyxWSConnectionClient> first = client->Connection();
    {
      // The TCP client's lock keeps the read thread from seeing the
      // server's drop: the writer finds the failure first.
      std::lock_guard hold(*client->TCPClient());
      client->WriteData("drop");
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!first->Disconnected() && std::chrono::steady_clock::now() < end) client->WriteData(String(1000, 'x'));
      ASSERT_TRUE(first->Disconnected());
    }
    ASSERT_TRUE(Eventually([&] { return log.DisconnectCount() == 1; })) << log.AllExceptions();
    if (watchDog) {
      ASSERT_TRUE(Eventually([&] { return log.ConnectCount() == 2; })) << log.AllExceptions();
      ASSERT_TRUE(Eventually([&] {
        auto c = client->Connection();
        return c && c->Enabled();
      }));
      EXPECT_NE(client->Connection(), first);
      EXPECT_TRUE(client->Connected());
    } else {
      EXPECT_FALSE(client->Connection());
      EXPECT_FALSE(client->Connected());
      EXPECT_FALSE(client->Active());
    }
    CheckSynchronize(20);
    EXPECT_EQ(log.DisconnectCount(), 1);
    client->Free();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientComponentTest, ::testing::Values(neNoSync, neAsynchronous),
                         [](const auto& info) { return std::string(EnumToName(info.param)); });

// ---- failures ------------------------------------------------------------------------------

// A listening socket on 127.0.0.1 whose one connection a script serves.
struct TScriptedServer {
  explicit TScriptedServer(std::function<void(int)> aScript) {
    Fd = loopback::Listen(Port, 1);
    if (Fd < 0) return;
    Thread = std::thread([this, script = std::move(aScript)] {
      const int peer = ::accept(Fd, nullptr, nullptr);
      if (peer < 0) return;
      // A client that never closes cannot hold the test up for good.
      timeval wait{15, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      script(peer);
      ::close(peer);
    });
  }
  ~TScriptedServer() {
    ::shutdown(Fd, SHUT_RDWR);
    if (Thread.joinable()) Thread.join();
    ::close(Fd);
  }
  // The request head, then what came after it until the client closed.
  static std::string ReadHead(int aPeer, std::string* aAfter) {
    std::string in;
    loopback::ReadHeadInto(aPeer, in);
    if (aAfter) loopback::ReadToEnd(aPeer, *aAfter);
    return in;
  }
  int Fd = -1;
  uint16_t Port = 0;
  std::thread Thread;
};

// A port on 127.0.0.1 bound but never listening: connects are refused.
struct TDeadPort {
  TDeadPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin_port);
  }
  ~TDeadPort() { ::close(Fd); }
  int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t Port = 0;
};

struct TFailureCase {
  const char* Name;
  // The server's answer to the request head; null: no server on the port.
  const char* Answer;
  const char* Error;
};

class ClientFailureTest : public ::testing::TestWithParam<TFailureCase> {};

TEST_P(ClientFailureTest, GivesItsErrorAndLeavesNoThreadBehind) {
  const TFailureCase& c = GetParam();
  // ThreadSanitizer starts a thread of its own with the first thread the
  // process makes; let that happen before counting.
  std::thread([] {}).join();
  const int threadsBefore = ThreadCount();
  std::string after;
  std::unique_ptr<TScriptedServer> server;
  TDeadPort deadPort;
  uint16_t port = 0;
  if (c.Answer) {
    server = std::make_unique<TScriptedServer>([&](int peer) {
      TScriptedServer::ReadHead(peer, nullptr);
      const std::string answer = c.Answer;
      if (!answer.empty()) ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (answer.empty()) return;  // closes during the handshake
      TScriptedServer::ReadHead(peer, &after);
    });
    port = server->Port;
  } else {
    port = deadPort.Port;
  }
  const int threadsWithServer = ThreadCount();
  TLog log;
  TnyxWSClient* client = NewClient(log, port, neNoSync);
  EXPECT_FALSE(client->Connect(5000));
  ASSERT_TRUE(Eventually([&] { return log.AllExceptions().find(c.Error) != std::string::npos; }))
      << log.AllExceptions();
  EXPECT_EQ(log.ConnectCount(), 0);
  EXPECT_FALSE(client->Connection());
  // The read thread has ended without the component being freed.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsWithServer; })) << ThreadCount();
  client->Free();
  server.reset();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore; }));
  // Nothing followed the request once the answer was refused.
  EXPECT_EQ(after, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFailureTest,
    ::testing::Values(
        TFailureCase{"RefusedPort", nullptr, "Connection refused"},
        TFailureCase{"WrongAcceptKey",
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                     "Handshake Error: Invalid Accept Key"},
        TFailureCase{"ClosedDuringHandshake", "", "Connection Closed Gracefully."},
        // ws:// to a TLS port: a TLS alert where the answer belongs.
        TFailureCase{"TLSAlertForAnAnswer", "\x15\x03\x03\x01\x02\x02\x46",
                     "The server did not answer in plain text (a TLS port? use wss://)."}),
    [](const auto& info) { return std::string(info.param.Name); });

// Without disconnect exceptions a close before the answer is still told:
// the connect failed.
TEST(ClientComponent, AServerClosingBeforeItsAnswerIsReportedWithoutDisconnectExceptions) {
  TScriptedServer server([](int peer) { TScriptedServer::ReadHead(peer, nullptr); });
  TLog log;
  TnyxWSClient* client = NewClient(log, server.Port, neNoSync);
  client->Options()->RaiseDisconnectExceptions = false;
  EXPECT_FALSE(client->Connect(5000));
  EXPECT_TRUE(Eventually([&] {
    return log.AllExceptions().find("The server closed the connection without an answer.") != std::string::npos;
  })) << log.AllExceptions();
  client->Free();
}

// The answer of a scripted server to an upgrade request, with its accept key.
std::string UpgradeAnswer(const std::string& aHead) {
  const size_t at = aHead.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return "";
  const std::string key = aHead.substr(at + 19, aHead.find("\r\n", at) - at - 19);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + TnyxWSHandshake::GetAcceptKey(key) + "\r\n\r\n";
}

TEST(ClientComponent, AMaskedFrameFromTheServerIsUnmaskedAndTaken) {
  TScriptedServer server([](int peer) {
    // "Hi" masked with the key 01 02 03 04: a server should not mask
    // (RFC 6455 section 5.1), but a lenient client reads it.
    const std::string bytes = UpgradeAnswer(TScriptedServer::ReadHead(peer, nullptr)) +
                              std::string("\x81\x82\x01\x02\x03\x04\x49\x6b", 8);
    ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string after;
    TScriptedServer::ReadHead(peer, &after);
  });
  TLog log;
  TnyxWSClient* client = NewClient(log, server.Port, neNoSync);
  client->Connect(5000);
  ASSERT_TRUE(Eventually([&] { return log.TextCount() == 1; })) << log.AllExceptions();
  EXPECT_EQ(log.Get<std::string>([&] { return log.Texts[0]; }), "Hi");
  EXPECT_EQ(log.DisconnectCount(), 0);
  EXPECT_EQ(log.AllExceptions(), "");
  client->Free();
}

// On the real clock: a server that answers every ping keeps the connection
// past several time-out sweeps. Threads on a loaded machine may lag each
// other by seconds here, which no moved clock could stand for.
TEST(ClientComponent_Timing, HeartBeatKeepsAServerThatAnswers) {
  TEchoServer server;  // answers every ping
  TLog log;
  TnyxWSClient* client = NewClient(log, server.Port, neNoSync);
  client->HeartBeat()->Enabled = true;
  client->HeartBeat()->Interval = 1;
  client->HeartBeat()->Timeout = 2;
  ASSERT_TRUE(client->Connect(5000));
  auto c = client->Connection();
  ASSERT_TRUE(c);
  // Four answered pings: more than one sweep has run.
  TDateTime last = 0;
  for (int ping = 1; ping <= 4; ++ping) {
    SCOPED_TRACE(ping);
    ASSERT_TRUE(Eventually([&] {
      const TDateTime sent = c->LastPing();
      if (sent <= last || c->LastPong() < sent) return false;
      last = sent;
      return true;
    })) << log.AllExceptions();
  }
  EXPECT_EQ(log.DisconnectCount(), 0) << log.AllExceptions();
  EXPECT_EQ(log.AllExceptions(), "");
  client->Free();
}

// The client's heartbeat pings the server when the library clock has moved
// by its interval; a server that never answers is reported and dropped once
// the time-out has passed since the ping, not before. The test moves the
// clock.
TEST(ClientComponent, HeartBeatPingsAndTimesOutASilentServer) {
  nyx::testing::TnyxTestClock clock;
  std::atomic<int> pingsSeen{0};
  TScriptedServer silent([&](int peer) {
    const std::string bytes = UpgradeAnswer(TScriptedServer::ReadHead(peer, nullptr));
    ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Reads the pings (masked, opcode 9) and answers none.
    char buf[256];
    for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, 0)) > 0;)
      if (uint8_t(buf[0]) == 0x89) ++pingsSeen;
  });
  TLog log;
  TnyxWSClient* client = NewClient(log, silent.Port, neNoSync);
  client->HeartBeat()->Enabled = true;
  client->HeartBeat()->Interval = 1;
  client->HeartBeat()->Timeout = 1;
  ASSERT_TRUE(client->Connect(5000));
  auto connection = client->Connection();
  clock.AdvanceSeconds(1);
  ASSERT_TRUE(Eventually([&] { return pingsSeen.load() >= 1 && client->HeartBeatTimeoutRunning(); }));
  // Below the time-out since the ping: nothing to report.
  clock.Advance(999);
  EXPECT_EQ(log.AllExceptions(), "");
  clock.Advance(1);
  ASSERT_TRUE(Eventually([&] { return log.AllExceptions().find(RSWSClientHeartBeatTimeout) != std::string::npos; }))
      << log.AllExceptions();
  EXPECT_TRUE(Eventually([&] { return connection->Disconnected(); }));
  // The time-out, found on the timer's thread, ends the connection too.
  EXPECT_TRUE(Eventually([&] { return log.DisconnectCount() == 1; }));
  EXPECT_FALSE(client->Connection());
  client->Free();
}

// A ping that waits for its pong, and a write that waits for an answer, give
// up when the library clock has passed their time-out; the test moves it.
TEST(ClientComponent, WaitsForAPongOrAnAnswerEndWithTheirTimeOut) {
  nyx::testing::TnyxTestClock clock;
  TScriptedServer silent([&](int peer) {
    const std::string bytes = UpgradeAnswer(TScriptedServer::ReadHead(peer, nullptr));
    ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[256];
    while (::recv(peer, buf, sizeof buf, 0) > 0) {
    }
  });
  TLog log;
  TnyxWSClient* client = NewClient(log, silent.Port, neNoSync);
  ASSERT_TRUE(client->Connect(5000));
  for (const bool ping : {true, false}) {
    SCOPED_TRACE(ping ? "ping" : "write and wait");
    std::atomic<bool> done{false}, result{true};
    const uint64_t start = clock.Elapsed();
    std::thread waiter([&] {
      result = ping ? client->Ping(5000, "anyone") : !client->WriteAndWaitData("anyone", 5000).empty();
      done = true;
    });
    EXPECT_TRUE(nyx::testing::AdvanceUntil(clock, 500, [&] { return done.load(); }, false));
    waiter.join();
    EXPECT_FALSE(result.load());
    EXPECT_GE(clock.Elapsed() - start, 5000u);
  }
  client->Free();
}

// A raw TCP client whose connection is attached after the TCP connect only
// once the peer's first bytes are there: they must wait for it.
class TSlowAttachClient : public TnyxWSClient {
 public:
  nyx::testing::TLatch PeerSent;

 protected:
  void OnClientTCPConnectedEvent() override {
    PeerSent.Wait();
    TnyxWSClient::OnClientTCPConnectedEvent();
  }
};

TEST(ClientComponent, ATCPClientKeepsWhatThePeerSendsOnAccept) {
  const std::string greeting = "220 ready\r\n";
  auto* client = new TSlowAttachClient();
  TScriptedServer server([&](int peer) {
    ::send(peer, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    nyx::testing::Eventually([&] { return loopback::SentArrived(peer); }, nyx::testing::kFailAfterMs, false);
    client->PeerSent.CountDown();
    std::string after;
    TScriptedServer::ReadHead(peer, &after);
  });
  TLog log;
  client->SetNotifyEvents(neNoSync);
  client->SetURL("tcp://127.0.0.1:" + std::to_string(server.Port));
  log.Attach(client);
  client->Connect(5000);
  auto received = [&] {
    return log.Get<std::string>([&] {
      std::string all;
      for (const auto& b : log.Binaries) all += b;
      return all;
    });
  };
  ASSERT_TRUE(Eventually([&] { return received().size() >= greeting.size(); })) << log.AllExceptions();
  EXPECT_EQ(received(), greeting);
  client->Free();
}

TEST(ClientComponent, BytesAfterTheServersCloseEndTheConnection) {
  // A close frame and then a text frame, with the socket left open: the
  // client answers the close, drops what follows and ends the connection
  // rather than waking for those bytes again and again.
  std::atomic<bool> sawEnd{false};
  TScriptedServer server([&](int peer) {
    const std::string bytes = UpgradeAnswer(TScriptedServer::ReadHead(peer, nullptr)) +
                              std::string("\x88\x02\x03\xe8\x81\x02Hi", 8);
    ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string after;
    TScriptedServer::ReadHead(peer, &after);
    sawEnd = true;
  });
  TLog log;
  TnyxWSClient* client = NewClient(log, server.Port, neNoSync);
  client->Options()->CleanDisconnect = true;
  client->Connect(5000);
  EXPECT_TRUE(Eventually([&] { return log.DisconnectCount() == 1; })) << log.AllExceptions();
  EXPECT_EQ(log.LastCode, 1000);
  EXPECT_TRUE(Eventually([&] { return sawEnd.load(); }));
  EXPECT_EQ(log.TextCount(), 0u);
  client->Free();
}

TEST(ClientComponent, ARedirectConnectsToTheNewLocation) {
  TEchoServer echo;
  TScriptedServer redirect([&](int peer) {
    TScriptedServer::ReadHead(peer, nullptr);
    const std::string answer =
        "HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:" + std::to_string(echo.Port) + "/moved\r\n\r\n";
    ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::string after;
    TScriptedServer::ReadHead(peer, &after);
  });
  TLog log;
  TnyxWSClient* client = NewClient(log, redirect.Port, neNoSync);
  client->Connect(1000);
  ASSERT_TRUE(Eventually([&] { return log.ConnectCount() == 1; })) << log.AllExceptions();
  EXPECT_EQ(client->Port, echo.Port);
  EXPECT_EQ(client->Options()->Parameters(), "/moved");
  EXPECT_EQ(client->WriteAndWaitData("there", 5000), "there");
  client->Free();
}

TEST(ClientComponent, WatchDogStopsAfterItsAttempts) {
  TDeadPort deadPort;
  TLog log;
  TnyxWSClient* client = NewClient(log, deadPort.Port, neNoSync);
  client->WatchDog()->Enabled = true;
  client->WatchDog()->Interval = 1;
  client->WatchDog()->Attempts = 3;
  nyx::testing::TnyxTestClock clock;
  EXPECT_FALSE(client->Connect(1000));
  // The first connect and three tries of the watchdog, one a second of the
  // library clock.
  auto failures = [&] { return log.Get<size_t>([&] { return log.Exceptions.size(); }); };
  for (size_t tries = 1; tries <= 3; ++tries) {
    ASSERT_TRUE(nyx::testing::AdvanceUntil(clock, 100, [&] { return failures() == 1 + tries; }));
  }
  EXPECT_TRUE(Eventually([&] { return !client->WatchDogRunning(); }));
  // Stopped for good: moving the clock brings no further try.
  clock.AdvanceSeconds(10);
  EXPECT_EQ(failures(), 4u);
  EXPECT_EQ(client->WatchDogAttempts(), 3);
  client->Free();
}

TEST(ClientComponent, UnbuiltPathsAreRefusedWithAClearError) {
  struct TCase {
    std::function<void(TnyxWSClient*)> Set;
    const char* Error;
  };
  const std::vector<TCase> cases = {
      {[](TnyxWSClient* c) {
         c->SetURL("wss://127.0.0.1:1/");
         c->TLSOptions()->IOHandler = iohSChannel;
       },
       "TLS through SChannel is not available on this system."},
  };
  for (const TCase& k : cases) {
    TLog log;
    TnyxWSClient* client = NewClient(log, 1, neNoSync);
    k.Set(client);
    EXPECT_FALSE(client->Connect(1000));
    EXPECT_NE(log.AllExceptions().find(k.Error), std::string::npos) << log.AllExceptions();
    EXPECT_FALSE(client->Connected());
    client->Free();
  }
}

// Session login: the client asks the server for a session over HTTP with its
// user and password, then opens the WebSocket with the session's ID; wrong
// credentials fail the connect with the server's answer.
TEST(ClientComponent, SessionLoginOpensTheConnectionWithTheSessionID) {
  std::mutex lock;
  std::vector<String> users;
  TEchoServer server;
  server.S->Authentication()->Enabled = true;
  server.S->Authentication()->Session()->Enabled = true;
  server.S->Authentication()->AuthUsers()->Add("alice=Secret");
  server.S->OnConnect = [&](TnyxWSConnection* c) {
    std::lock_guard g(lock);
    users.push_back(dynamic_cast<TnyxWSConnectionServer*>(c)->Authentication()->User);
  };
  for (const char* password : {"Secret", "wrong"}) {
    SCOPED_TRACE(password);
    const bool right = std::string(password) == "Secret";
    TLog log;
    TnyxWSClient* client = NewClient(log, server.Port, neNoSync);
    client->Authentication()->Enabled = true;
    client->Authentication()->Session()->Enabled = true;
    client->Authentication()->User = "alice";
    client->Authentication()->Password = password;
    EXPECT_EQ(client->Connect(10000), right) << log.AllExceptions();
    if (right) {
      EXPECT_EQ(client->Authentication()->Session()->ID.size(), 32u);
      client->WriteData("hello");
      EXPECT_TRUE(Eventually([&] { return log.TextCount() == 1; }));
    } else {
      EXPECT_NE(log.AllExceptions().find("404"), std::string::npos) << log.AllExceptions();
    }
    client->Free();
  }
  std::lock_guard g(lock);
  EXPECT_EQ(users, std::vector<String>{"alice"});
}

// ---- a connection freed while its read thread reads ------------------------------------------

TEST(ClientComponent, AConnectionFreedWhileBeingReadIsNotTouchedAgain) {
  std::atomic<bool> flood{true};
  nyx::testing::TLatch flooded;
  TEchoServer server;
  // The server keeps sending, so the client's read thread is reading.
  server.S->OnMessage = [&](TnyxWSConnection* c, const String&) {
    std::thread([&flood, &flooded, ref = TnyxRef<TnyxWSConnection>(c)] {
      while (flood.load() && !ref->Freed() && !ref->Disconnected()) {
        try {
          ref->WriteData(String(2000, 'x'));
        } catch (...) {
          break;
        }
      }
      flooded.CountDown();
    }).detach();
  };
  TLog log;
  TnyxWSClient* client = NewClient(log, server.Port, neNoSync);
  ASSERT_TRUE(client->Connect(10000)) << log.AllExceptions();
  client->WriteData("go");
  ASSERT_TRUE(Eventually([&] { return log.TextCount() > 10; }));
  client->Connection()->Free();
  ASSERT_TRUE(Eventually([&] { return log.DisconnectCount() == 1; }));
  const size_t seen = log.TextCount();
  EXPECT_FALSE(client->Connection());
  flood = false;
  client->Free();  // its read thread has ended: whatever it would deliver is in
  EXPECT_EQ(log.TextCount(), seen);
  // The server's writer is done before the flag and the latch go.
  EXPECT_TRUE(flooded.Wait());
}

// ---- stopping from two threads ---------------------------------------------------------------

// A handler on the read thread stops the client while another thread does:
// that thread joins the read thread holding the client's lock, so the
// handler's stop must give way rather than wait for the lock.
TEST(ClientComponent, AHandlerStoppingTheClientWhileAnotherThreadDoesEndsBoth) {
  TEchoServer server;
  TLog log;
  TnyxWSClient* client = NewClient(log, server.Port, neNoSync);
  std::atomic<int> stage{0};  // 1: the handler runs
  nyx::testing::TLatch stopping;  // the other thread is about to stop the client
  std::atomic<bool> handlerDone{false};
  std::atomic<pid_t> stopperTid{0};
  client->OnMessage = [&](TnyxWSConnection*, const String&) {
    if (stage.exchange(1) != 0) return;
    stopping.Wait();
    // The other thread's stop waits (for the lock or for this thread).
    Eventually([&] { return stopperTid.load() && nyx::testing::ThreadIsBlocked(stopperTid.load()); },
               nyx::testing::kFailAfterMs, false);
    client->SetActive(false);
    handlerDone = true;
  };
  ASSERT_TRUE(client->Connect(10000)) << log.AllExceptions();
  client->WriteData("go");
  ASSERT_TRUE(Eventually([&] { return stage.load() == 1; }));
  // A deadlock cannot be undone: the process ends with a clear message.
  nyx::testing::TLatch ended;
  std::thread watchdog([&] {
    if (ended.Wait()) return;
    std::fprintf(stderr, "deadlock: the stop and the handler wait for each other\n");
    std::abort();
  });
  stopping.CountDown();
  std::thread stopper([&] {
    stopperTid = nyx::testing::CurrentThreadId();
    client->SetActive(false);
  });
  stopper.join();
  ended.CountDown();
  watchdog.join();
  EXPECT_TRUE(handlerDone.load());
  EXPECT_FALSE(client->Connection());
  client->Free();
}

// A handler on the main thread stops the client, and so does another
// thread. Another thread first: it holds the client's lock while it joins
// the read thread, which (neSynchronous) waits for the handler; the
// handler's stop must give way. The handler first: the other thread's stop
// waits for it and then finds nothing left to stop. (A handler's own stop
// under neSynchronous joins the read thread that waits for it, so that
// order runs with queued events only.)
TEST(ClientComponent, StopsFromAMainThreadHandlerAndAnotherThreadBothReturn) {
  struct TCase {
    const char* Name;
    TwsNotifyEvent Mode;
    bool OtherFirst;
  };
  const TCase cases[] = {{"waiting read thread, other thread first", neSynchronous, true},
                         {"queued events, other thread first", neAsynchronous, true},
                         {"queued events, handler first", neAsynchronous, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TEchoServer server;
    TLog log;
    TnyxWSClient* client = NewClient(log, server.Port, c.Mode);
    std::thread stopper;
    std::atomic<bool> handlerDone{false}, stopped{false}, handled{false};
    auto stopFromOtherThread = [&] {
      stopper = std::thread([&] {
        client->SetActive(false);
        stopped = true;
      });
    };
    client->OnMessage = [&](TnyxWSConnection*, const String&) {
      if (handled.exchange(true)) return;
      if (c.OtherFirst) {
        TnyxTCPReadThread* reader = client->TCPClient()->CurrentTCPRead();
        stopFromOtherThread();
        // The other thread tells the read thread to stop while it holds the
        // lock, then joins it.
        Eventually([&] { return reader->Terminated() || stopped.load(); }, nyx::testing::kFailAfterMs, false);
        client->SetActive(false);
      } else {
        client->SetActive(false);
        stopFromOtherThread();
      }
      handlerDone = true;
    };
    ASSERT_TRUE(client->Connect(10000)) << log.AllExceptions();
    // A deadlock cannot be undone: the process ends with a clear message.
    nyx::testing::TLatch finished;
    std::thread watchdog([&] {
      if (finished.Wait()) return;
      std::fprintf(stderr, "deadlock: the two stops wait for each other\n");
      std::abort();
    });
    client->WriteData("go");
    // The main thread serves the queue: the handler, then the disconnect.
    EXPECT_TRUE(Eventually([&] { return handlerDone.load() && stopped.load(); }));
    finished.CountDown();
    watchdog.join();
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(Eventually([&] { return log.DisconnectCount() == 1; }));
    EXPECT_FALSE(client->Connection());
    client->Free();
  }
}

// ---- the token component ---------------------------------------------------------------------

// Reports what the test says, on the test's thread; Start does nothing.
class TTokenProducer : public TnyxHTTPComponentClientAuthToken_Base {
 public:
  using TnyxHTTPComponentClientAuthToken_Base::TnyxHTTPComponentClientAuthToken_Base;
  void Start() override { ++Starts; }
  void ReportError(const String& aError) { DoAuthTokenError(aError, "d", ""); }
  void ReportToken(const String& aToken) { DoAuthToken("Bearer", aToken, ""); }
  std::atomic<int> Starts{0};
};

TnyxWSClient* NewTokenClient(TLog& aLog, TTokenProducer& aProducer) {
  // Nothing listens there: a token would only start a connect that fails.
  TnyxWSClient* client = NewClient(aLog, 1, neNoSync);
  client->Authentication()->Enabled = true;
  client->Authentication()->Token()->Enabled = true;
  client->Authentication()->Token()->JWT = &aProducer;
  return client;
}

// The token component is the user's and may outlive the client: once the
// client is freed its reports go nowhere, whether they come after the free
// or from another thread while the client goes.
TEST(ClientComponent, ATokenComponentReportingAfterTheClientWentTouchesNothing) {
  TTokenProducer producer(nullptr);
  {
    TLog log;
    TnyxWSClient* client = NewTokenClient(log, producer);
    client->SetActive(true);
    ASSERT_EQ(producer.Starts.load(), 1);
    producer.ReportError("first");
    EXPECT_NE(log.AllExceptions().find("first d"), std::string::npos) << "a live client hears its component";
    client->Free();
    const std::string before = log.AllExceptions();
    producer.ReportError("late");
    producer.ReportToken("late");
    EXPECT_EQ(log.AllExceptions(), before);
  }
  for (int round = 0; round < 20; ++round) {
    TLog log;
    TnyxWSClient* client = NewTokenClient(log, producer);
    client->SetActive(true);
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread reporter([&] {
      while (!stop.load()) {
        producer.ReportError("r");
        ++reports;
      }
    });
    while (reports.load() < 3) std::this_thread::yield();
    client->Free();
    const int after = reports.load();
    while (reports.load() < after + 3) std::this_thread::yield();
    stop = true;
    reporter.join();
  }
}

// ---- settings --------------------------------------------------------------------------------

TEST(ClientComponent, URLSetterSplitsTheURL) {
  struct TCase {
    const char* URL;
    const char* Host;
    int32_t Port;
    bool TLS;
    bool RFC6455;
    const char* Parameters;
  };
  const TCase cases[] = {
      {"wss://h/p?x=1", "h", 443, true, true, "/p?x=1"},
      {"tcp://h:9000", "h", 9000, false, false, "/"},
      {"WSS://h", "h", 80, false, true, "/"},
      {"ws://127.0.0.1:8080/a/b", "127.0.0.1", 8080, false, true, "/a/b"},
      {"tcps://h/x", "h", 443, true, false, "/x"},
  };
  for (const TCase& k : cases) {
    auto* client = new TnyxWSClient();
    client->SetURL(k.URL);
    EXPECT_EQ(client->Host, k.Host) << k.URL;
    EXPECT_EQ(client->Port, k.Port) << k.URL;
    EXPECT_EQ(client->TLS, k.TLS) << k.URL;
    EXPECT_EQ(client->Specifications()->RFC6455, k.RFC6455) << k.URL;
    EXPECT_EQ(client->Options()->Parameters(), k.Parameters) << k.URL;
    client->Free();
  }
}

TEST(ClientComponent, URLSetterRefusesWhatItCannotConnectTo) {
  struct TCase {
    const char* URL;
    const char* Named;  // besides the URL
  };
  const TCase cases[] = {
      {"ftp://127.0.0.1:21/", "Unknown scheme \"ftp\""},
      {"http://127.0.0.1/", "Unknown scheme \"http\""},
      {"127.0.0.1:8080/", "No scheme"},
      {"ws:///path", "No host"},
      {"ws://127.0.0.1:99999/", "Invalid port \"99999\""},
      {"ws://127.0.0.1:0/", "Invalid port \"0\""},
      {"ws://127.0.0.1:80a/", "Invalid port \"80a\""},
      {"wss://h:123456/", "Invalid port \"123456\""},
  };
  for (const TCase& k : cases) {
    auto* client = new TnyxWSClient();
    client->SetURL("ws://before:1234/kept");
    try {
      client->SetURL(k.URL);
      ADD_FAILURE() << "took " << k.URL;
    } catch (const TnyxWSException& e) {
      EXPECT_NE(e.Message().find(k.Named), String::npos) << e.Message();
      EXPECT_NE(e.Message().find(String("\"") + k.URL + "\""), String::npos) << e.Message();
    }
    // Nothing was taken from the refused URL.
    EXPECT_EQ(client->Host, "before") << k.URL;
    EXPECT_EQ(client->Port, 1234) << k.URL;
    EXPECT_EQ(client->Options()->Parameters(), "/kept") << k.URL;
    client->Free();
  }
}

TEST(ClientComponent, ConnectZeroActivatesButReturnsAtOnce) {
  TEchoServer server;
  TLog log;
  TnyxWSClient* client = NewClient(log, server.Port, neNoSync);
  EXPECT_FALSE(client->Ping("x"));
  EXPECT_FALSE(client->Connect(0));
  EXPECT_TRUE(client->Active());
  EXPECT_TRUE(Eventually([&] { return log.ConnectCount() == 1; }));
  client->Specifications()->Drafts()->Hixie76 = true;
  EXPECT_FALSE(client->Specifications()->Drafts()->Hixie76);
  client->Free();
}

}  // namespace
}  // namespace nyx
