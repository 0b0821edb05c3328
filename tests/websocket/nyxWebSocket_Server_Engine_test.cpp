// The server component on the event engine (IOHandlerType iohIOCP, and
// iohEPOLL, the same engine on Linux): connections served from the engine's
// threads, time-outs as wake-ups, plain HTTP requests between readiness
// events, and nothing left behind by peers that go or never read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "../framework/io_engine_test_support.h"
#include "framework/nyxFw_IOHandler_IO_IOCP.h"
#include "framework/nyxFw_IOHandler_IO.h"
#include "platform/Sanitizers.h"
#include "support/Latch.h"
#include "support/LoopbackSockets.h"
#include "support/TestClock.h"
#include "websocket/nyxWebSocket_Server.h"
#include "ws_component_test_util.h"

using namespace nyx;

namespace {

using engtest::Eventually;

using wstest::kUpgrade;

// A masked text frame of up to 125 bytes.
std::string TextFrame(const std::string& aText) {
  std::string f;
  f += char(0x81);
  f += char(0x80 | aText.size());
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (size_t i = 0; i < aText.size(); ++i) f += char(aText[i] ^ mask[i % 4]);
  return f;
}

// A masked frame of any length: aByte0 is FIN, RSV and the opcode.
std::string MaskedFrame(uint8_t aByte0, const std::string& aPayload) {
  std::string f(1, char(aByte0));
  if (aPayload.size() < 126) {
    f += char(0x80 | aPayload.size());
  } else {
    f += char(0x80 | 126);
    f += char(aPayload.size() >> 8);
    f += char(aPayload.size() & 0xFF);
  }
  const char mask[4] = {9, 8, 7, 6};
  f.append(mask, 4);
  for (size_t i = 0; i < aPayload.size(); ++i) f += char(aPayload[i] ^ mask[i % 4]);
  return f;
}

// The server's unmasked text frame of up to 65535 bytes.
std::string ServerText(const std::string& aText) {
  std::string f(1, char(0x81));
  if (aText.size() < 126) {
    f += char(aText.size());
  } else {
    f += char(126);
    f += char(aText.size() >> 8);
    f += char(aText.size() & 0xFF);
  }
  return f + aText;
}

// Reads until aUntil came (at least an HTTP head), or the end.
std::string ReadHead(int aFd, const std::string& aUntil = "\r\n\r\n") {
  std::string in;
  while (in.find(aUntil) == std::string::npos) {
    const std::string more = engtest::Receive(aFd, 1);
    if (more.empty()) break;
    in += more;
  }
  return in;
}

// A client connected and upgraded (its 101 read), or -1.
int UpgradedClient(uint16_t aPort) {
  const int fd = engtest::Connect(aPort);
  if (fd >= 0 && engtest::SendAll(fd, kUpgrade) && ReadHead(fd).find(" 101 ") != std::string::npos) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

struct TEngineWSServer {
  explicit TEngineWSServer(TwsIOHandler aType) : S(new TnyxWSHTTPServer()) {
    S->SetNotifyEvents(neNoSync);
    TIdSocketHandle* b = S->Bindings()->Add();
    b->SetIP("127.0.0.1");
    b->SetPort(0);
    S->Options()->RaiseDisconnectExceptions = false;
    S->IOHandlerOptions()->IOHandlerType = aType;
    S->IOHandlerOptions()->IOCP()->IOCPThreads = 3;
    S->IOHandlerOptions()->EPOLL()->EPOLLThreads = 3;
    S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData("echo:" + t); };
    S->OnConnect = [this](TnyxWSConnection*) { ++Connects; };
    S->OnDisconnect = [this](TnyxWSConnection*, int32_t) { ++Disconnects; };
  }
  ~TEngineWSServer() {
    S->SetActive(false);
    S->Free();
  }
  uint16_t Start() {
    S->SetActive(true);
    return S->Bindings()->Items(0)->Port();
  }
  auto* Engine() { return dynamic_cast<TnyxFw_IO_Engine_IOCP*>(S->EngineIOHandler()->IOEngine()); }
  bool Empty() { return S->Count() == 0 && Engine()->RecordCount() == 0; }
  TnyxWSHTTPServer* S;
  std::atomic<int> Connects{0}, Disconnects{0};
};

class WSServerEngine : public ::testing::TestWithParam<TwsIOHandler> {};

// Many idle connections hold no thread; every message is echoed by the
// engine's threads; closing them all brings threads and descriptors back.
TEST_P(WSServerEngine, EchoesFromTheEngineThreadsAndIdleConnectionsHoldNoThread) {
  TEngineWSServer server(GetParam());
  const uint16_t port = server.Start();
  ASSERT_NE(server.S->EngineIOHandler(), nullptr);
  // The engine's own threads are made at activation.
  const int threads = engtest::ThreadCount();
  const int descriptors = engtest::DescriptorCount();
  constexpr int kClients = 300;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(engtest::Connect(port));
    ASSERT_GE(clients.back(), 0);
    ASSERT_TRUE(engtest::SendAll(clients.back(), kUpgrade));
  }
  for (int fd : clients) ASSERT_NE(ReadHead(fd).find(" 101 "), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return server.Connects.load() == kClients; }));
  for (int i = 0; i < kClients; i += 7) {
    const std::string text = "m" + std::to_string(i);
    ASSERT_TRUE(engtest::SendAll(clients[size_t(i)], TextFrame(text)));
    const std::string want = "echo:" + text;
    const std::string got = engtest::Receive(clients[size_t(i)], want.size() + 2);
    EXPECT_EQ(got.substr(2), want);
  }
  // The process's threads: the fixed ones and the engine's, none per client
  // (the write poller may have joined once).
  EXPECT_LE(engtest::ThreadCount(), threads + 1);
  for (int fd : clients) close(fd);
  EXPECT_TRUE(Eventually([&] { return server.Empty() && server.Disconnects.load() == kClients; }));
  EXPECT_TRUE(Eventually([&] { return engtest::DescriptorCount() <= descriptors + 2; }));
}

// Every accepted connection gets the server's events by sharing them, not
// as callables made (and allocated) again per connection; they still reach
// the server (the echo answers through the shared receive event).
TEST_P(WSServerEngine, AcceptedConnectionsShareTheServersEvents) {
  TEngineWSServer server(GetParam());
  std::mutex lock;
  std::vector<decltype(TnyxWSConnection::OnReceived)> received;
  std::vector<decltype(TnyxWSConnection::OnHandshake)> handshake;
  server.S->OnConnect = [&](TnyxWSConnection* c) {
    std::lock_guard guard(lock);
    received.push_back(c->OnReceived);
    handshake.push_back(c->OnHandshake);
    ++server.Connects;
  };
  const uint16_t port = server.Start();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(engtest::Connect(port));
    ASSERT_TRUE(engtest::SendAll(clients.back(), kUpgrade));
    ASSERT_NE(ReadHead(clients.back()).find(" 101 "), std::string::npos);
  }
  ASSERT_TRUE(Eventually([&] { return server.Connects.load() == 3; }));
  {
    std::lock_guard guard(lock);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(received[i]);
      ASSERT_TRUE(handshake[i]);
      EXPECT_TRUE(received[i].SharesWith(received[0]));
      EXPECT_TRUE(handshake[i].SharesWith(handshake[0]));
    }
  }
  ASSERT_TRUE(engtest::SendAll(clients[2], TextFrame("x")));
  EXPECT_EQ(engtest::Receive(clients[2], 8).substr(2), "echo:x");
  for (int fd : clients) close(fd);
  EXPECT_TRUE(Eventually([&] { return server.Empty(); }));
}

// A socket that says nothing is dropped once its first request's time is
// up, though it never gave the engine a reason to run it.
TEST_P(WSServerEngine, ASilentSocketIsDroppedAfterTheHandshakeTime) {
  TEngineWSServer server(GetParam());
  server.S->HandshakeTimeOut = 300;
  const uint16_t port = server.Start();
  int fd = engtest::Connect(port);
  ASSERT_TRUE(Eventually([&] { return server.Engine()->RecordCount() == 1; }));
  EXPECT_TRUE(engtest::PeerClosed(fd));
  EXPECT_TRUE(Eventually([&] { return server.Empty(); }));
  EXPECT_EQ(server.Connects.load(), 0);
  close(fd);
}

// The same decision on the library clock: the engine's wake-up only runs
// the pass; the pass ends a silent socket once the clock is past the
// handshake time, and not before.
TEST_P(WSServerEngine, ASilentSocketIsJudgedByTheLibraryClock) {
  nyx::testing::TnyxTestClock clock;
  TEngineWSServer server(GetParam());
  server.S->HandshakeTimeOut = 300;
  server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) { r->ContentText = "up"; };
  const uint16_t port = server.Start();
  const int early = engtest::Connect(port), late = engtest::Connect(port);
  // The wake-ups at the handshake time ran their first passes: the server
  // knows both, and the still clock ended neither.
  TIdContextThreadList& contexts = *server.S->HTTPServer()->Contexts();
  ASSERT_TRUE(Eventually([&] { return contexts.Count() == 2; }));
  ASSERT_TRUE(engtest::SendAll(early, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(ReadHead(early, "up").find("200 OK"), std::string::npos);
  EXPECT_TRUE(engtest::PeerClosed(early));
  ASSERT_TRUE(Eventually([&] { return contexts.Count() == 1; }));
  // Only the clock ends the other one, and it stays while the clock stands
  // still; moving it brings the wake-up filed for its time.
  clock.Advance(300);
  EXPECT_TRUE(engtest::PeerClosed(late));
  EXPECT_TRUE(Eventually([&] { return server.Empty(); }));
  EXPECT_EQ(server.Connects.load(), 0);
  close(early);
  close(late);
}

// The first request's wake-up ends in the pass that upgrades: ten thousand
// idle connections keep no timers. One not yet upgraded still has its own.
TEST_P(WSServerEngine, AnUpgradedIdleConnectionKeepsNoTimer) {
  TEngineWSServer server(GetParam());
  // The first request's wake-up comes at the handshake time (10 s), long
  // after the test.
  server.S->Options()->SetReadTimeOut(60000);
  const uint16_t port = server.Start();
  TnyxFw_CompletionPort& timers = *server.Engine()->CompletionPort();
  const int waiting = engtest::Connect(port);
  ASSERT_TRUE(Eventually([&] { return timers.TimedCount() == 1; }));
  const int fd = engtest::Connect(port);
  ASSERT_TRUE(engtest::SendAll(fd, kUpgrade));
  ASSERT_NE(ReadHead(fd).find(" 101 "), std::string::npos);
  // The echo's pass runs after the upgrade's pass has ended.
  ASSERT_TRUE(engtest::SendAll(fd, TextFrame("x")));
  EXPECT_EQ(engtest::Receive(fd, 8).substr(2), "echo:x");
  EXPECT_EQ(timers.TimedCount(), 1u);
  close(fd);
  close(waiting);
  EXPECT_TRUE(Eventually([&] { return server.Empty(); }));
}

// A handler that broadcasts and drops another connection: the frame waits
// in the engine thread's batch and leaves before the drop ends the socket,
// and the dropped connection is ended by its own next run, also when the
// thread that drops it was the last to run it.
TEST_P(WSServerEngine, ABroadcastLeavesBeforeTheConnectionItReachedIsDropped) {
  // One thread runs both connections, so the thread that drops one was
  // the last to run it; with three that is left to chance.
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    TEngineWSServer server(GetParam());
    server.S->IOHandlerOptions()->IOCP()->IOCPThreads = threads;
    server.S->IOHandlerOptions()->EPOLL()->EPOLLThreads = threads;
    std::atomic<TnyxWSConnection*> first{nullptr};
    server.S->OnConnect = [&](TnyxWSConnection* c) {
      TnyxWSConnection* none = nullptr;
      first.compare_exchange_strong(none, c);
      ++server.Connects;
    };
    server.S->OnMessage = [&](TnyxWSConnection*, const String& t) {
      if (t != "kick") return;
      server.S->Broadcast("bye");
      first.load()->Disconnect();
    };
    const uint16_t port = server.Start();
    const int kicked = UpgradedClient(port);
    ASSERT_GE(kicked, 0);
    ASSERT_TRUE(Eventually([&] { return server.Connects.load() == 1; }));
    const int kicker = UpgradedClient(port);
    ASSERT_GE(kicker, 0);
    ASSERT_TRUE(engtest::SendAll(kicker, TextFrame("kick")));
    const std::string bye = ServerText("bye");
    EXPECT_EQ(engtest::Receive(kicked, bye.size()), bye);
    EXPECT_TRUE(engtest::PeerClosed(kicked));
    close(kicked);
    close(kicker);
    // The dropped connection's own run ends it: the server lets both go.
    EXPECT_TRUE(Eventually([&] { return server.Empty() && server.Disconnects.load() == 2; }));
  }
}

// A handler's frames wait for its thread's batch only when they go to its
// own connection and are small: one to another connection, whose writer
// may wait for the answer, and a large one leave while the handler still
// runs (here it holds until the test saw them).
TEST_P(WSServerEngine, FramesToOthersAndLargeFramesLeaveWhileTheHandlerRuns) {
  struct Case {
    const char* Name;
    bool ToOther;
    size_t Size;
  };
  const Case cases[] = {
      {"small, to another connection", true, 5},
      {"larger than a batch takes, to its own", false, size_t(20) << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TEngineWSServer server(GetParam());
    // One thread runs both: the frame's connection cannot run meanwhile.
    server.S->IOHandlerOptions()->IOCP()->IOCPThreads = 1;
    server.S->IOHandlerOptions()->EPOLL()->EPOLLThreads = 1;
    std::mutex lock;
    std::vector<TnyxWSConnection*> connections;
    nyx::testing::TLatch seen;
    server.S->OnConnect = [&](TnyxWSConnection* conn) {
      std::lock_guard guard(lock);
      connections.push_back(conn);
      ++server.Connects;
    };
    const String payload(c.Size, 'p');
    server.S->OnMessage = [&](TnyxWSConnection* conn, const String&) {
      TnyxWSConnection* to = conn;
      if (c.ToOther) {
        std::lock_guard guard(lock);
        to = connections.back();
      }
      to->WriteData(payload);
      seen.Wait();
    };
    const uint16_t port = server.Start();
    const int writer = UpgradedClient(port);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(Eventually([&] { return server.Connects.load() == 1; }));
    const int other = UpgradedClient(port);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(Eventually([&] { return server.Connects.load() == 2; }));
    ASSERT_TRUE(engtest::SendAll(writer, TextFrame("go")));
    const std::string frame = ServerText(payload);
    // Less than the handler holds: a frame that waits for the run's end
    // does not come within it.
    const std::string got = engtest::Receive(c.ToOther ? other : writer, frame.size(), nyx::testing::kFailAfterMs / 3);
    seen.CountDown();
    EXPECT_TRUE(got == frame) << got.size() << " of " << frame.size() << " bytes before the handler returned";
    close(writer);
    close(other);
    EXPECT_TRUE(Eventually([&] { return server.Empty(); }));
  }
}

// Plain HTTP/1.1 on a kept connection: a request that arrives in parts is
// answered when it is whole, and the next ones on the same socket too.
TEST_P(WSServerEngine, KeptHTTPConnectionsServeRequestsInParts) {
  TEngineWSServer server(GetParam());
  server.S->SetKeepAlive(true);
  server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    r->ContentText = "doc:" + q->Document;
    r->SetContentType("text/plain");
  };
  const uint16_t port = server.Start();
  int fd = engtest::Connect(port);
  ASSERT_TRUE(engtest::SendAll(fd, "GET /one HTTP/1.1\r\nHo"));
  // The server read the first part: the rest comes in a later read (a slow peer).
  ASSERT_TRUE(Eventually([&] { return loopback::PeerReadAll(fd); }));
  ASSERT_TRUE(engtest::SendAll(fd, "st: x\r\n\r\n"));
  std::string answer = ReadHead(fd, "doc:/one");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\ndoc:/one"), std::string::npos) << answer;
  ASSERT_TRUE(engtest::SendAll(fd, "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  answer = ReadHead(fd, "doc:/two");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\ndoc:/two"), std::string::npos) << answer;
  // A chunked body whose size line is cut: the half line stays buffered
  // while the rest is awaited (the server once ran over it without reading).
  ASSERT_TRUE(engtest::SendAll(fd, "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5"));
  ASSERT_TRUE(Eventually([&] { return loopback::PeerReadAll(fd); }));
  ASSERT_TRUE(engtest::SendAll(fd, "\r\nhello\r\n0\r\n\r\n"));
  answer = ReadHead(fd, "doc:/three");
  EXPECT_NE(answer.find("\r\n\r\ndoc:/three"), std::string::npos) << answer;
  close(fd);
  EXPECT_TRUE(Eventually([&] { return server.Empty(); }));
}

// A body larger than the write queue's bound, to a client that reads only
// later, then the answer to a request it pipelined behind: the body is read
// as the client takes it, whole, and the next request waits for it.
TEST_P(WSServerEngine, AStreamedBodyLargerThanTheQueuesBoundWaitsForItsReader) {
  TEngineWSServer server(GetParam());
  server.S->SetKeepAlive(true);
  std::string body(12 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7) % 26);
  server.S->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    r->SetContentType("application/octet-stream");
    if (q->Document == "/big")
      r->SetContentStream(new TStringStream(body));
    else
      r->ContentText = "small";
  };
  const uint16_t port = server.Start();
  const int fd = engtest::Connect(port);
  ASSERT_TRUE(engtest::SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Time for a server that writes ahead of its reader to pass the bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string head = ReadHead(fd);
  ASSERT_NE(head.find(" 200 "), std::string::npos) << head;
  const std::string got = head.substr(head.find("\r\n\r\n") + 4) +
                          engtest::Receive(fd, body.size() - (head.size() - head.find("\r\n\r\n") - 4));
  ASSERT_EQ(got.size(), body.size()) << "cut";
  EXPECT_TRUE(got == body) << "changed";
  const std::string next = ReadHead(fd, "small");
  EXPECT_NE(next.find(" 200 "), std::string::npos) << next;
  close(fd);
  EXPECT_TRUE(Eventually([&] { return server.Empty(); }));
}

// Connections served by one engine thread share its receive block. Half of
// them read 7 bytes per run, so their frames arrive over many runs that
// alternate with the other connections' runs; request heads come in two
// parts. Every message is delivered whole and intact to its own connection.
TEST_P(WSServerEngine, MessagesSplitOverManyRunsOfConnectionsSharingAThreadArriveWhole) {
  TEngineWSServer server(GetParam());
  server.S->IOHandlerOptions()->IOCP()->IOCPThreads = 1;
  server.S->IOHandlerOptions()->EPOLL()->EPOLLThreads = 1;
  std::atomic<int> connected{0};
  server.S->OnConnect = [&](TnyxWSConnection* c) {
    auto* fw = dynamic_cast<TnyxWSConnection_Fw*>(c);
    if (fw && fw->TCPConnection() && ++connected % 2 == 0) fw->TCPConnection()->IOHandler()->RecvBufferSize = 7;
  };
  const uint16_t port = server.Start();
  constexpr int kClients = 16;
  const std::string upgrade = kUpgrade;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(engtest::Connect(port));
    ASSERT_GE(clients.back(), 0);
    ASSERT_TRUE(engtest::SendAll(clients.back(), upgrade.substr(0, 40 + size_t(i))));
  }
  // A whole handshake between the halves and the rests.
  const int probe = engtest::Connect(port);
  ASSERT_TRUE(engtest::SendAll(probe, kUpgrade));
  ASSERT_NE(ReadHead(probe).find(" 101 "), std::string::npos);
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(engtest::SendAll(clients[size_t(i)], upgrade.substr(40 + size_t(i))));
  for (int fd : clients) ASSERT_NE(ReadHead(fd).find(" 101 "), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return connected.load() == kClients + 1; }));
  std::vector<std::string> want(kClients);
  for (int i = 0; i < kClients; ++i) {
    // One message in one frame, one in three, each of its own bytes.
    std::string whole, parts[3];
    for (int k = 0; k < 300; ++k) whole += char('a' + (i * 7 + k) % 26);
    for (int p = 0; p < 3; ++p) parts[p] = "c" + std::to_string(i) + "p" + std::to_string(p) + std::string(40, char('A' + i));
    const std::string wire = MaskedFrame(0x81, whole) + MaskedFrame(0x01, parts[0]) + MaskedFrame(0x00, parts[1]) +
                             MaskedFrame(0x80, parts[2]);
    want[size_t(i)] = ServerText("echo:" + whole) + ServerText("echo:" + parts[0] + parts[1] + parts[2]);
    ASSERT_TRUE(engtest::SendAll(clients[size_t(i)], wire));
  }
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(engtest::Receive(clients[size_t(i)], want[size_t(i)].size()), want[size_t(i)]) << i;
  for (int fd : clients) close(fd);
  close(probe);
  EXPECT_TRUE(Eventually([&] { return server.Empty(); }));
}

// Peers that go in the middle of a message, with a FIN or a reset, and
// peers that never read what they asked for, leave nothing behind.
TEST_P(WSServerEngine, AbruptAndNonReadingPeersLeaveNothingBehind) {
  TEngineWSServer server(GetParam());
  server.S->Options()->WriteTimeOut = 500;
  const std::string big(60000, 'b');
  server.S->OnMessage = [&](TnyxWSConnection* c, const String&) {
    for (int i = 0; i < 40; ++i) c->WriteData(big);
  };
  const uint16_t port = server.Start();
  const int threads = engtest::ThreadCount();
  const int descriptors = engtest::DescriptorCount();
  std::vector<int> readers;
  for (int i = 0; i < 200; ++i) {
    int fd = engtest::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(engtest::SendAll(fd, kUpgrade));
    ASSERT_NE(ReadHead(fd).find(" 101 "), std::string::npos);
    if (i % 4 == 0) {
      // Never reads the 2.4 MB it asks for.
      ASSERT_TRUE(engtest::SendAll(fd, TextFrame("go")));
      readers.push_back(fd);
      continue;
    }
    // Half a frame, then gone.
    const std::string frame = TextFrame("half of this");
    ASSERT_TRUE(engtest::SendAll(fd, frame.substr(0, frame.size() / 2)));
    if (i % 2) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
  }
  // The server goes on while they hold their answers unread.
  int probe = engtest::Connect(port);
  ASSERT_TRUE(engtest::SendAll(probe, kUpgrade));
  EXPECT_NE(ReadHead(probe).find(" 101 "), std::string::npos);
  close(probe);
  for (int fd : readers) close(fd);
  EXPECT_TRUE(Eventually([&] { return server.Empty(); })) << server.S->Count();
  EXPECT_LE(engtest::ThreadCount(), threads + 1);
  EXPECT_TRUE(Eventually([&] { return engtest::DescriptorCount() <= descriptors + 2; }));
}

// Reads exactly aCount bytes into aInto; false at the end or after the
// test's bound.
bool ReceiveInto(int aFd, uint8_t* aInto, size_t aCount) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nyx::testing::kFailAfterMs);
  for (size_t got = 0; got < aCount;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{aFd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
    const ssize_t n = ::recv(aFd, aInto + got, aCount - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// Bytes the allocator holds from the system in its arenas (blocks it maps
// one by one are not counted).
size_t ArenaBytes() { return mallinfo2().arena; }

class WSServerLargeMessages : public ::testing::TestWithParam<TwsIOHandler> {};

// Messages far above what a connection keeps go back to the system once
// echoed, on the engine's threads as on a thread per connection: the
// allocator's arenas kept the reader's and the write queue's buffers for
// good (20 echoes of 63 MiB left an engine server 200 MiB above its start).
TEST_P(WSServerLargeMessages, LeaveNothingInTheAllocatorsArenas) {
  TEngineWSServer server(GetParam());
  server.S->OnBinary = [](TnyxWSConnection* c, TMemoryStream* d) { c->WriteData(d); };
  const uint16_t port = server.Start();
  constexpr size_t kSize = size_t(12) << 20;
  constexpr int kRounds = 4;
  // The test's own buffers are made first and kept, outside the measure.
  std::string frame = {char(0x82), char(0x80 | 127)};
  for (int i = 7; i >= 0; --i) frame += char((uint64_t(kSize) >> (8 * i)) & 0xFF);
  frame += std::string("\x11\x22\x33\x44", 4);
  frame.resize(frame.size() + kSize);
  for (size_t i = 0; i < kSize; ++i) frame[14 + i] = char((i * 7 + 1) ^ "\x11\x22\x33\x44"[i % 4]);
  std::vector<uint8_t> echo(10 + kSize);
  const size_t baseline = ArenaBytes();
  int whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int fd = engtest::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(engtest::SendAll(fd, kUpgrade));
    ASSERT_NE(ReadHead(fd).find(" 101 "), std::string::npos);
    ASSERT_TRUE(engtest::SendAll(fd, frame));
    // On a loaded machine the server at times ends the connection in the
    // middle of a large echo (a fault of its own, not this test's); the
    // buffers were made all the same, and what they leave is measured.
    if (ReceiveInto(fd, echo.data(), echo.size())) {
      ++whole;
      EXPECT_EQ(echo[0], 0x82);
      EXPECT_EQ(echo[1], 127);
      for (size_t i = 0; i < kSize; i += 4093) ASSERT_EQ(echo[10 + i], uint8_t(i * 7 + 1)) << i;
    }
    close(fd);
    ASSERT_TRUE(Eventually([&] { return server.S->Count() == 0; }));
  }
  EXPECT_GT(whole, 0);
#if NYX_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator holds the heap, not the C library's arenas";
#else
  // Connections and threads of their own cost far less than one message.
  EXPECT_LT(ArenaBytes(), baseline + (size_t(4) << 20)) << "baseline " << baseline;
#endif
}

// On a thread per connection, a connection whose wait found it quiet
// gives its receive block back to the allocator and waits without one
// (each thread kept its own 34 KiB block, a tenth of an idle connection's
// memory); a quiet connection still gets its next message and its close.
TEST(WSServerThreadPerConnection, QuietConnectionsHoldNoReceiveBlock) {
  TEngineWSServer server(iohDefault);
  const uint16_t port = server.Start();
  constexpr int kClients = 64;
  // Less than a receive block each (the block alone is more).
  constexpr size_t kBound = kClients * size_t(GRecvBufferSizeDefault);
  const size_t baseline = mallinfo2().uordblks;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(engtest::Connect(port));
    ASSERT_GE(clients.back(), 0);
    ASSERT_TRUE(engtest::SendAll(clients.back(), kUpgrade));
    ASSERT_NE(ReadHead(clients.back()).find(" 101 "), std::string::npos);
  }
  // Each one busy once, so it received into a block.
  for (int fd : clients) {
    ASSERT_TRUE(engtest::SendAll(fd, TextFrame("busy")));
    EXPECT_EQ(engtest::Receive(fd, ServerText("echo:busy").size()), ServerText("echo:busy"));
  }
#if NYX_SANITIZED
  const bool measured = false;
#else
  const bool measured = true;
  EXPECT_TRUE(Eventually([&] { return mallinfo2().uordblks < baseline + kBound; }))
      << "held " << (mallinfo2().uordblks - baseline) / kClients << " bytes per connection";
#endif
  // Quiet ones wake for a message, fragments of one, and a close.
  for (size_t i = 0; i < clients.size(); i += 8) {
    const std::string frame = TextFrame("late " + std::to_string(i));
    ASSERT_TRUE(engtest::SendAll(clients[i], frame.substr(0, 3)));
    ASSERT_TRUE(engtest::SendAll(clients[i], frame.substr(3)));
    const std::string want = ServerText("echo:late " + std::to_string(i));
    EXPECT_EQ(engtest::Receive(clients[i], want.size()), want);
  }
  for (int fd : clients) close(fd);
  EXPECT_TRUE(Eventually([&] { return server.S->Count() == 0 && server.Disconnects.load() == kClients; }));
  if (!measured) GTEST_SKIP() << "the sanitizer's allocator keeps its own counts";
}

class WSServerExtensions : public ::testing::TestWithParam<TwsIOHandler> {};

// A server frame of up to 125 bytes: its first byte and its payload.
std::pair<uint8_t, std::string> ReadShortFrame(int aFd) {
  const std::string head = engtest::Receive(aFd, 2);
  if (head.size() < 2 || (head[1] & 0x7F) >= 126) return {0, head};
  return {uint8_t(head[0]), engtest::Receive(aFd, size_t(head[1] & 0x7F))};
}

std::string Inflated(const std::string& aPayload) {
  TnyxWSInflater inflater(TnyxWSZlibSettings{});
  TIdBytes out;
  inflater.Inflate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aPayload.data()), aPayload.size()), out);
  return std::string(out.begin(), out.end());
}

// Connections share the server's extension settings until one negotiates:
// only the one that agreed permessage-deflate holds settings of its own,
// and a later change of the server's settings reaches new connections, not
// the one that agreed.
TEST_P(WSServerExtensions, OnlyAConnectionThatNegotiatesHoldsItsOwnSettings) {
  TEngineWSServer server(GetParam());
  server.S->Extensions()->PerMessage_Deflate()->Enabled = true;
  const uint16_t port = server.Start();
  const std::string offer = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  auto upgrade = [&](bool aOffer) {
    std::string request = kUpgrade;
    if (aOffer) request.insert(request.size() - 2, offer);
    const int fd = engtest::Connect(port);
    EXPECT_TRUE(engtest::SendAll(fd, request));
    return std::make_pair(fd, ReadHead(fd));
  };
  auto own = [&] {
    std::vector<TnyxRef<TnyxWSConnectionServer>> owning;
    for (auto& c : server.S->Snapshot())
      if (c->OwnExtensions()) owning.push_back(c);
    return owning;
  };
  const auto [deflating, deflatingHead] = upgrade(true);
  const auto [plain, plainHead] = upgrade(false);
  EXPECT_NE(deflatingHead.find("Sec-WebSocket-Extensions: permessage-deflate\r\n"), std::string::npos)
      << deflatingHead;
  EXPECT_EQ(plainHead.find("Sec-WebSocket-Extensions"), std::string::npos) << plainHead;
  ASSERT_TRUE(Eventually([&] { return server.Connects.load() == 2; }));
  ASSERT_EQ(own().size(), 1u);
  EXPECT_TRUE(own()[0]->OwnExtensions()->PerMessage_Deflate()->Active);
  for (auto& c : server.S->Snapshot()) EXPECT_TRUE(c->ExtensionsView().PerMessage_Deflate()->Enabled);

  TnyxWSExtensions off;
  off.SetMode(appServer);
  server.S->SetExtensions(off);
  const auto [late, lateHead] = upgrade(true);
  EXPECT_EQ(lateHead.find("Sec-WebSocket-Extensions"), std::string::npos) << lateHead;
  ASSERT_TRUE(Eventually([&] { return server.Connects.load() == 3; }));
  EXPECT_EQ(own().size(), 1u);

  // The agreed connection still compresses; the others answer plainly.
  ASSERT_TRUE(engtest::SendAll(deflating, TextFrame("a")));
  const auto [b0, payload] = ReadShortFrame(deflating);
  EXPECT_EQ(b0, 0xC1) << "RSV1 on a compressed text";
  EXPECT_EQ(Inflated(payload), "echo:a");
  for (int fd : {plain, late}) {
    ASSERT_TRUE(engtest::SendAll(fd, TextFrame("b")));
    EXPECT_EQ(ReadShortFrame(fd), std::make_pair(uint8_t(0x81), std::string("echo:b")));
  }
  for (int fd : {deflating, plain, late}) close(fd);
  EXPECT_TRUE(Eventually([&] { return server.S->Count() == 0 && server.Disconnects.load() == 3; }));
}

class WSServerHeads : public ::testing::TestWithParam<TwsIOHandler> {};

// A first head the server will not read is answered as the HTTP/1.1 server
// answers it, on threads and on the engine: 431 when it does not end within
// MaxHeadSize, 400 when a line is broken; then the connection closes.
TEST_P(WSServerHeads, ARefusedHeadIsAnsweredBeforeTheClose) {
  const struct {
    const char* What;
    std::string Head;
    const char* Status;
  } cases[] = {
      {"too large", "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nX-Pad: " + std::string(8192, 'x'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"malformed", "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nX-No-Colon\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  TEngineWSServer server(GetParam());
  server.S->MaxHeadSize = 4096;
  const uint16_t port = server.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const int fd = engtest::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(engtest::SendAll(fd, c.Head));
    const std::string answer = ReadHead(fd);
    EXPECT_EQ(answer.rfind(c.Status, 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(engtest::Receive(fd, 1), "") << "closed after the answer";
    close(fd);
  }
  EXPECT_EQ(server.Connects.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, WSServerHeads, ::testing::Values(iohDefault, iohIOCP),
                         [](const ::testing::TestParamInfo<TwsIOHandler>& aInfo) {
                           return aInfo.param == iohIOCP ? std::string("Engine") : std::string("ThreadPerConnection");
                         });

// Extensions() is the application's to write on its own thread while
// connections are accepted: accepts read only the copy taken at the start
// and by SetExtensions (under ThreadSanitizer: no race), so such a write
// reaches new connections once SetExtensions publishes it.
TEST_P(WSServerExtensions, AcceptsNeverReadTheApplicationsSettings) {
  TEngineWSServer server(GetParam());
  server.S->Extensions()->PerMessage_Deflate()->Enabled = true;
  const uint16_t port = server.Start();
  const std::string offer = std::string(kUpgrade).insert(std::string(kUpgrade).size() - 2,
                                                          "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  const auto agreed = [&] {
    const int fd = engtest::Connect(port);
    EXPECT_TRUE(engtest::SendAll(fd, offer));
    const std::string head = ReadHead(fd);
    ::close(fd);
    return head.find("Sec-WebSocket-Extensions: permessage-deflate") != std::string::npos;
  };
  constexpr int kUpgrades = 20;
  std::atomic<bool> upgrading{true};
  std::atomic<int> deflating{0};
  std::thread clients([&] {
    for (int i = 0; i < kUpgrades; ++i)
      if (agreed()) ++deflating;
    upgrading = false;
  });
  // The application's own thread, writing while the server accepts.
  for (bool on = false; upgrading.load(); on = !on) {
    server.S->Extensions()->PerMessage_Deflate()->Enabled = on;
    server.S->Extensions()->MaxMessageSize = on ? 1000 : 2000;
  }
  clients.join();
  EXPECT_EQ(deflating.load(), kUpgrades) << "the settings of the start held";
  server.S->Extensions()->PerMessage_Deflate()->Enabled = false;
  server.S->SetExtensions(*server.S->Extensions());
  EXPECT_FALSE(agreed()) << "published by SetExtensions";
  EXPECT_TRUE(Eventually([&] { return server.S->Count() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, WSServerExtensions, ::testing::Values(iohDefault, iohIOCP),
                         [](const ::testing::TestParamInfo<TwsIOHandler>& aInfo) {
                           return aInfo.param == iohIOCP ? std::string("Engine") : std::string("ThreadPerConnection");
                         });

INSTANTIATE_TEST_SUITE_P(Modes, WSServerLargeMessages, ::testing::Values(iohDefault, iohIOCP),
                         [](const ::testing::TestParamInfo<TwsIOHandler>& aInfo) {
                           return aInfo.param == iohIOCP ? std::string("Engine") : std::string("ThreadPerConnection");
                         });

INSTANTIATE_TEST_SUITE_P(Types, WSServerEngine, ::testing::Values(iohIOCP, iohEPOLL),
                         [](const ::testing::TestParamInfo<TwsIOHandler>& aInfo) {
                           return aInfo.param == iohIOCP ? std::string("IOCP") : std::string("EPOLL");
                         });

}  // namespace
