// The server component over loopback: raw clients speak the protocol byte
// by byte, so what is checked is what goes on the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdInterceptThrottler.h"
#include "framework/nyxIdOutbound.h"
#include "framework/nyxIdSocketHandle.h"
#include "framework/nyxIdTCPConnection.h"
#include "platform/Sanitizers.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"
#include "websocket/nyxWebSocket_Server.h"
#include "ws_component_test_util.h"
#include "support/LoopbackSockets.h"
#include "support/TestClock.h"
#include "ws_test_util.h"

using namespace nyx;

namespace {

// A blocking loopback client: the upgrade request, then unmasked frames from
// the server and masked frames to it.
class TRawClient {
 public:
  explicit TRawClient(uint16_t aPort, bool aIPv6 = false, int aReceiveBuffer = 0, int aReadTimeOutSec = 10) {
    FFd = loopback::Connect(aPort, FConnected, {aIPv6, aReadTimeOutSec, aReceiveBuffer});
  }
  ~TRawClient() { ::close(FFd); }
  bool Connected() const { return FConnected; }
  // The server has read all we sent: what we send next comes in a later read.
  bool ServerReadAll() const { return loopback::PeerReadAll(FFd); }

  void Send(std::string_view aBytes) { loopback::SendAll(FFd, aBytes); }
  // Everything until the peer closes (or 10 s pass).
  std::string ReadAll() {
    std::string out;
    loopback::ReadToEnd(FFd, out);
    return out;
  }
  // The head of an HTTP answer, the empty line included ("" when closed).
  std::string ReadHead() {
    while (FIn.find("\r\n\r\n") == std::string::npos)
      if (!Fill()) return "";
    const size_t end = FIn.find("\r\n\r\n") + 4;
    std::string head = FIn.substr(0, end);
    FIn.erase(0, end);
    return head;
  }
  std::string Upgrade(const std::string& aExtraLines = "") {
    Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         aExtraLines + "\r\n");
    return ReadHead();
  }
  // One masked frame.
  void SendFrame(uint8_t aByte0, std::string_view aPayload) {
    TnyxWSFrameSettings f;
    f.Masked = true;
    TIdBytes frame;
    f.WriteFrameHeader(frame, aByte0, aPayload.size());
    f.AppendPayload(frame, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aPayload.data()),
                                                    aPayload.size()));
    Send(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  }
  void SendText(std::string_view aText) { SendFrame(0x81, aText); }
  // The next frame's opcode byte and payload; false when the connection ends.
  bool ReadFrame(uint8_t& aByte0, std::string& aPayload) {
    if (!Need(2)) return false;
    aByte0 = uint8_t(FIn[0]);
    uint64_t len = uint8_t(FIn[1]) & 0x7F;
    size_t at = 2;
    if (len == 126) {
      if (!Need(4)) return false;
      len = (uint64_t(uint8_t(FIn[2])) << 8) | uint8_t(FIn[3]);
      at = 4;
    } else if (len == 127) {
      if (!Need(10)) return false;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | uint8_t(FIn[size_t(i)]);
      at = 10;
    }
    if (!Need(at + len)) return false;
    aPayload = FIn.substr(at, len);
    FIn.erase(0, at + len);
    return true;
  }
  // Exactly aCount bytes, or what came before the end.
  std::string ReadBytes(size_t aCount) {
    Need(aCount);
    std::string out = FIn.substr(0, aCount);
    FIn.erase(0, out.size());
    return out;
  }
  std::string ReadText() {
    uint8_t b0 = 0;
    std::string payload;
    return ReadFrame(b0, payload) ? payload : std::string("<closed>");
  }

 private:
  bool Fill() {
    char buf[65536];
    ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    FIn.append(buf, size_t(n));
    return true;
  }
  bool Need(size_t aCount) {
    while (FIn.size() < aCount)
      if (!Fill()) return false;
    return true;
  }
  int FFd = -1;
  bool FConnected = false;
  std::string FIn;
};

// A server on loopback, port chosen by the system, events on the detecting
// threads.
struct TServer {
  explicit TServer(bool aIPv6 = false) : S(new TnyxWSHTTPServer()) {
    S->SetNotifyEvents(neNoSync);
    Binding = S->Bindings()->Add();
    if (aIPv6) {
      Binding->SetIPVersion(Id_IPv6);
      Binding->SetIP("::1");
    } else {
      Binding->SetIP("127.0.0.1");
    }
    Binding->SetPort(0);
    S->Options()->RaiseDisconnectExceptions = false;
  }
  ~TServer() {
    S->SetActive(false);
    S->Free();
  }
  uint16_t Start() {
    S->SetActive(true);
    return Binding->Port();
  }
  TnyxWSHTTPServer* S;
  TIdSocketHandle* Binding;
};

std::string Guid32Of(TnyxWSHTTPServer* aServer, int aIndex) {
  auto c = aServer->GetConnectionByIndex(aIndex);
  return c ? std::string(c->Guid()) : std::string();
}

}  // namespace

TEST(WSServer, EchoesAndReportsConnectAndDisconnect) {
  std::atomic<int> connects{0}, disconnects{0};
  TServer server;
  server.S->OnConnect = [&](TnyxWSConnection*) { ++connects; };
  server.S->OnDisconnect = [&](TnyxWSConnection*, int32_t) { ++disconnects; };
  server.S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData("echo:" + t); };
  const uint16_t port = server.Start();
  {
    TRawClient client(port);
    ASSERT_TRUE(client.Connected());
    const std::string head = client.Upgrade();
    EXPECT_NE(head.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    client.SendText("hi");
    EXPECT_EQ(client.ReadText(), "echo:hi");
    EXPECT_EQ(connects.load(), 1);
    EXPECT_EQ(server.S->Count(), 1);
    EXPECT_FALSE(server.S->GetConnectionByIndex(1)) << "an index equal to Count";
    EXPECT_FALSE(server.S->WriteData("00000000000000000000000000000000", "x"));
    EXPECT_TRUE(server.S->WriteData(Guid32Of(server.S, 0), "by guid"));
    EXPECT_EQ(client.ReadText(), "by guid");
    server.S->SetActive(true);  // already active: nothing happens
    EXPECT_EQ(server.S->Count(), 1);

  }
  EXPECT_TRUE(wstest::Eventually([&] { return disconnects.load() == 1 && server.S->Count() == 0; }));
}

// Which connections a broadcast reaches: by sub-protocol, Include and
// Exclude.
TEST(WSServer, BroadcastChoosesByProtocolIncludeAndExclude) {
  TServer server;
  server.S->RegisterProtocol("chat");
  const uint16_t port = server.Start();
  TRawClient a(port), b(port), chat(port);
  ASSERT_NE(a.Upgrade().find(" 101 "), std::string::npos);
  ASSERT_NE(b.Upgrade().find(" 101 "), std::string::npos);
  ASSERT_NE(chat.Upgrade("Sec-WebSocket-Protocol: chat\r\n").find("Sec-WebSocket-Protocol: chat"), std::string::npos);
  // The "chat" connection's events go to its protocol object.
  ASSERT_TRUE(wstest::Eventually([&] { return server.S->Snapshot().size() == 3; }));
  // Guids by protocol.
  String ga, gchat;
  std::vector<String> plain;
  for (int i = 0; i < 3; ++i) {
    auto c = server.S->GetConnectionByIndex(i);
    (c->Protocol == "chat" ? gchat : ga) = c->Guid();
    if (c->Protocol.empty()) plain.push_back(c->Guid());
  }
  ASSERT_EQ(plain.size(), 2u);

  server.S->Broadcast("to plain", "", "", "", "");
  server.S->Broadcast("to chat", "", "CHAT", "", "");
  server.S->Broadcast("only first", "", "", "", plain[0] + "," + gchat);
  server.S->Broadcast("all but first", "", "", plain[0], "");
  // A marker ends each client's stream of broadcasts.
  server.S->Broadcast("end", "", "", "", "");
  server.S->Broadcast("end", "", "chat", "", "");

  auto received = [](TRawClient& c) {
    std::vector<std::string> got;
    for (std::string t; (t = c.ReadText()) != "end" && t != "<closed>";) got.push_back(t);
    return got;
  };
  const auto ra = received(a), rb = received(b), rchat = received(chat);
  // a and b are the two plain ones in some order.
  const std::vector<std::string> first = {"to plain", "only first"}, other = {"to plain", "all but first"};
  EXPECT_TRUE((ra == first && rb == other) || (ra == other && rb == first));
  EXPECT_EQ(rchat, std::vector<std::string>{"to chat"});
}

// A prepared message compressed once serves peers whose deflate streams
// have history; each peer's own next message must still inflate.
TEST(WSServer, PreparedMessageIsCompressedOnceAndKeepsEachStreamSound) {
  std::atomic<int> connects{0};
  TServer server;
  server.S->Extensions()->PerMessage_Deflate()->Enabled = true;
  server.S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData("own:" + t); };
  server.S->OnConnect = [&](TnyxWSConnection*) { ++connects; };
  const uint16_t port = server.Start();
  // A python-style offer; the inflate side is checked by a reader in
  // client mode fed with the raw bytes.
  constexpr int kClients = 3;
  std::vector<std::unique_ptr<TRawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TRawClient>(port));
    const std::string head = clients.back()->Upgrade("Sec-WebSocket-Extensions: permessage-deflate\r\n");
    ASSERT_NE(head.find("permessage-deflate"), std::string::npos) << head;
  }
  ASSERT_TRUE(wstest::Eventually([&] { return connects.load() == kClients; }));
  const String text(2000, 'a');
  std::vector<std::unique_ptr<TnyxWSInflater>> inflaters;
  for (int i = 0; i < kClients; ++i) inflaters.push_back(std::make_unique<TnyxWSInflater>(TnyxWSZlibSettings{}));
  auto inflate = [&](int i, const std::string& payload) {
    TIdBytes out;
    inflaters[size_t(i)]->Inflate(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), out);
    return std::string(out.begin(), out.end());
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) clients[size_t(i)]->SendText("x" + std::to_string(round) + text);
    for (int i = 0; i < kClients; ++i) {
      uint8_t b0 = 0;
      std::string payload;
      ASSERT_TRUE(clients[size_t(i)]->ReadFrame(b0, payload));
      EXPECT_EQ(b0, 0xC1) << "RSV1 on a compressed text";
      EXPECT_EQ(inflate(i, payload), "own:x" + std::to_string(round) + text);
    }
    TnyxWSPreparedMessage prepared(opText, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                                   text.size()));
    for (const auto& c : server.S->Snapshot()) c->WritePrepared(prepared);
    EXPECT_EQ(prepared.DeflateCount(), 1);
    for (int i = 0; i < kClients; ++i) {
      uint8_t b0 = 0;
      std::string payload;
      ASSERT_TRUE(clients[size_t(i)]->ReadFrame(b0, payload));
      EXPECT_EQ(inflate(i, payload), text);
    }
  }
}

// One client that never reads must not hold up a broadcast to the others
// for more than the send time-out: its send buffer fills, the write to it
// gives up, it is dropped and every other client gets every message.
TEST(WSServer, ClientThatNeverReadsDoesNotStallABroadcast) {
  std::atomic<int> connects{0}, disconnects{0};
  TServer server;
  server.S->Options()->SafetyWriteTimeOut = 2000;
  server.S->OnConnect = [&](TnyxWSConnection* c) {
    // The first is the stalled client and keeps the server's bounds. A reader
    // starved by a busy machine must not be taken for it: its queue may hold
    // every message and stand still longer.
    if (connects++ == 0) return;
    auto* fw = dynamic_cast<TnyxWSConnection_Fw*>(c);
    TIdTCPConnection* tcp = fw ? fw->TCPConnection() : nullptr;
    if (!tcp || !tcp->Socket() || !tcp->Socket()->Binding()) return;
    if (auto queue = tcp->Socket()->Binding()->Outbound()) {
      queue->Limit = size_t(16) << 20;
      queue->StallTimeOut = 120000;
    }
  };
  server.S->OnDisconnect = [&](TnyxWSConnection*, int32_t) { ++disconnects; };
  const uint16_t port = server.Start();
  TRawClient stalled(port, false, 4096);
  ASSERT_NE(stalled.Upgrade().find(" 101 "), std::string::npos);
  // Its connect event runs on its own thread after the answer: the readers
  // come once it ran, so the first event is the stalled client's.
  ASSERT_TRUE(wstest::Eventually([&] { return connects.load() == 1; }));
  // More than the stalled socket's buffers on both ends can take (loopback
  // send buffers grow to 4 MiB).
#if NYX_SANITIZED
  constexpr int kReaders = 20;
#else
  constexpr int kReaders = 100;
#endif
  constexpr int kMessages = 160, kSize = 65536;
  std::vector<std::unique_ptr<TRawClient>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<TRawClient>(port));
    ASSERT_NE(readers.back()->Upgrade().find(" 101 "), std::string::npos);
  }
  ASSERT_TRUE(wstest::Eventually([&] { return connects.load() == kReaders + 1; }));
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (auto& r : readers)
    threads.emplace_back([&, c = r.get()] {
      int n = 0;
      while (n < kMessages && c->ReadText().size() == size_t(kSize)) ++n;
      if (n == kMessages) ++complete;
    });
  const String message(kSize, 'm');
  for (int i = 0; i < kMessages; ++i) server.S->Broadcast(message);
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete.load(), kReaders);
  // The connection leaves the server's list after its disconnect event.
  EXPECT_TRUE(wstest::Eventually([&] { return disconnects.load() >= 1 && server.S->Count() == kReaders; }))
      << "the stalled client is dropped; connections left: " << server.S->Count();
}

// The first request: a head split across segments is read whole before it
// is classified; a socket that stays silent is let go after the head time,
// which only the clock ends.
TEST(WSServer, FirstRequestWaitsForTheWholeHeadWithinTheHeadTime) {
  nyx::testing::TnyxTestClock clock;
  TServer server;
  server.S->HandshakeTimeOut = 2000;
  std::atomic<int> accepted{0};
  server.S->OnTCPConnect = [&](TnyxWSConnection*, bool&) { ++accepted; };
  const uint16_t port = server.Start();
  TRawClient split(port);
  split.Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // The rest comes in a later read.
  ASSERT_TRUE(wstest::Eventually([&] { return split.ServerReadAll(); }));
  split.Send("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_NE(split.ReadHead().find("HTTP/1.1 101 "), std::string::npos);

  // Both wait out the head time together: their time started at the accept.
  TRawClient silent(port);
  TRawClient slow(port);
  slow.Send("GET /chat HTTP/1.1\r\n");
  ASSERT_TRUE(wstest::Eventually([&] { return accepted.load() == 3 && slow.ServerReadAll(); }));
  clock.Advance(2000);
  EXPECT_EQ(silent.ReadAll(), "") << "closed without an answer";
  EXPECT_EQ(slow.ReadAll(), "");
}

// Connections that close together end their threads together; a fresh
// client is served all the same while they end: their ends hold up neither
// the accept path nor the next connection's thread. (The time it takes is
// measured by bench/ws_mass_close.py; the bound here only fails the test.)
TEST(WSServer, AFreshClientIsServedWhileClosedConnectionsEnd) {
#if defined(NYX_SANITIZED)
  constexpr int kClosing = 200;
#else
  constexpr int kClosing = 2000;
#endif
  // The handler's state outlives the server, which ends the fresh client
  // through the same handler when it stops.
  std::mutex lock;
  std::condition_variable changed;
  int held = 0;
  bool release = false;
  TServer server;
  // Each closing connection waits here, so that all their threads end at
  // once when the test lets them go.
  server.S->OnDisconnect = [&](TnyxWSConnection*, int32_t) {
    std::unique_lock l(lock);
    ++held;
    changed.notify_all();
    changed.wait_for(l, std::chrono::seconds(30), [&] { return release; });
  };
  const uint16_t port = server.Start();
  std::vector<std::unique_ptr<TRawClient>> clients;
  for (int i = 0; i < kClosing; ++i) {
    clients.push_back(std::make_unique<TRawClient>(port));
    ASSERT_NE(clients.back()->Upgrade().find(" 101 "), std::string::npos) << i;
  }
  clients.clear();
  {
    std::unique_lock l(lock);
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(30), [&] { return held == kClosing; })) << held;
    release = true;
  }
  changed.notify_all();
  TRawClient fresh(port, false, 0, 30);
  EXPECT_NE(fresh.Upgrade().find(" 101 "), std::string::npos);
}

// A head the HTTP/1.1 server would refuse as malformed gets the same 400,
// never the upgrade, whichever line is broken.
TEST(WSServer, MalformedUpgradeHeadIsAnswered400) {
  const std::string head =
      "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const char* lines[] = {"X-No-Colon\r\n", "Sec-WebSocket-Version : 13\r\n", " folded\r\n"};
  TServer server;
  const uint16_t port = server.Start();
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    TRawClient client(port);
    client.Send(head + line + "\r\n");
    EXPECT_EQ(client.ReadAll().substr(0, 25), "HTTP/1.1 400 Bad Request\r");
  }
}

// What a head announces after it (a Hixie-76 key 3, an XHR post's body) may
// come in a later segment: the first request is answered once it is whole,
// or ends with its time-out text when the head time runs out first.
TEST(WSServer, LatePartsOfAFirstRequestAreWaitedForWithinTheHeadTime) {
  const std::string hixie =
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n";
  struct TCase {
    const char* Name;
    bool Post;         // an XHR post to the first connection, else the Hixie-76 upgrade
    const char* Late;  // sent after a pause; nullptr: never
    const char* Answer;
    const char* Error;
  } cases[] = {
      {"key 3 later", false, "^n:ds[4U", "8jKS'y:G*Co,Wxa-", ""},
      {"no key 3", false, nullptr, "", "Error Decoding Header: WebSocket-Key3"},
      {"body later", true, "hello", "HTTP/1.1 200 ", ""},
      {"no body", true, nullptr, "", "Request body timed out."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The clock stands still while the late part comes; where it never
    // comes, the clock is moved past the head time.
    nyx::testing::TnyxTestClock clock;
    TServer server;
    server.S->HandshakeTimeOut = 1500;
    server.S->Specifications()->Drafts()->Hixie76 = true;
    std::mutex lock;
    String received, error;
    server.S->OnMessage = [&](TnyxWSConnection*, const String& t) {
      std::lock_guard g(lock);
      received = t;
    };
    server.S->OnError = [&](TnyxWSConnection*, const String& e) {
      std::lock_guard g(lock);
      error = e;
    };
    const uint16_t port = server.Start();
    TRawClient member(port);
    std::string guid;
    if (c.Post) {
      ASSERT_NE(member.Upgrade().find(" 101 "), std::string::npos);
      // The member's is the only connection until the next one's thread starts.
      guid = Guid32Of(server.S, 0);
      ASSERT_FALSE(guid.empty());
    }
    TRawClient client(port);
    if (c.Post) {
      client.Send("POST /nyx/xhr/" + guid + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n");
    } else {
      client.Send(hixie);
    }
    // The server has read the first part: the late one comes in a later read.
    ASSERT_TRUE(wstest::Eventually([&] { return client.ServerReadAll(); }));
    if (c.Late)
      client.Send(c.Late);
    else
      clock.Advance(1500);
    // A Hixie-76 answer ends with the 16 bytes of its hash.
    std::string answer = c.Late ? client.ReadHead() : client.ReadAll();
    if (c.Late && !c.Post) answer += client.ReadBytes(16);
    EXPECT_NE(answer.find(c.Answer), std::string::npos) << answer;
    // The error event may come just after the socket's end.
    EXPECT_TRUE(wstest::Eventually([&] {
      std::lock_guard g(lock);
      return error == c.Error;
    })) << error;
    std::lock_guard g(lock);
    EXPECT_EQ(received, c.Post && c.Late ? "hello" : "");
  }
}

TEST(WSServer, BuiltInFilesAreAnsweredWithThePlaceholdersFilled) {
  struct Case {
    const char* Request;
    bool HTMLFiles;
    const char* Expect;  // in the answer
    const char* Absent;  // not in it
  } cases[] = {
      {"GET /nyxWebSockets.js HTTP/1.1", false, "Content-Type: text/javascript; charset=utf-8", "{%"},
      {"GET /NYXWEBSOCKETS.JS HTTP/1.1", false, "HTTP/1.1 200 ", "EventSource emulation"},
      {"GET /nyxWebSockets.html HTTP/1.1", true, "ws://127.0.0.1:", "{%host%}"},
      // Not answered by the server itself: the request goes on to the
      // application.
      {"GET /nyxWebSockets.html HTTP/1.1", false, "from the application", "<html"},
      {"GET /app.css HTTP/1.1", true, "from the application", "text/css"},
      {"GET /NYXWEBSOCKETS.JS HTTP/1.1", false, "nyxWebSockets", "from the application"},
  };
  for (const auto& c : cases) {
    TServer server;
    server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
      r->ContentText = "from the application";
    };
    server.S->Options()->HTMLFiles = c.HTMLFiles;
    server.S->FallBack()->ServerSentEvents()->Enabled = false;
    const uint16_t port = server.Start();
    TRawClient client(port);
    client.Send(std::string(c.Request) + "\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = client.ReadAll();
    EXPECT_NE(answer.find(c.Expect), std::string::npos) << c.Request << "\n" << answer.substr(0, 300);
    EXPECT_EQ(answer.find(c.Absent), std::string::npos) << c.Request;
  }
}

TEST(WSServer, TestPageOverIPv6HasItsHostInBrackets) {
  TServer server(true);
  server.S->Options()->HTMLFiles = true;
  uint16_t port = 0;
  try {
    port = server.Start();
  } catch (const Exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  TRawClient client(port, true);
  client.Send("GET /nyxWebSockets.html HTTP/1.1\r\nHost: [::1]\r\n\r\n");
  const std::string answer = client.ReadAll();
  // The framework writes the address in full ("0:0:0:0:0:0:0:1").
  const size_t at = answer.find("value=\"ws://[");
  ASSERT_NE(at, std::string::npos) << answer.substr(0, 600);
  EXPECT_NE(answer.find("]:" + std::to_string(port) + "\"", at), std::string::npos);
}

// The server-sent-events fall-back: the stream's first records, and a post
// to /nyx/xhr/<guid> delivered as that connection's message.
TEST(WSServer, ServerSentEventsAndLongPollingPosts) {
  std::atomic<int> connects{0};
  TServer server;
  server.S->FallBack()->ServerSentEvents()->Enabled = true;
  String received;
  std::mutex lock;
  server.S->OnConnect = [&](TnyxWSConnection*) { ++connects; };
  server.S->OnMessage = [&](TnyxWSConnection*, const String& t) {
    std::lock_guard g(lock);
    received = t;
  };
  const uint16_t port = server.Start();
  TRawClient sse(port);
  sse.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(wstest::Eventually([&] { return connects.load() == 1; }));
  const String guid = server.S->GetConnectionByIndex(0)->Guid();
  std::string stream;
  while (stream.find(std::string("data: ") + guid) == std::string::npos) {
    const std::string head = sse.ReadHead();
    if (head.empty()) break;
    stream += head;
  }
  EXPECT_NE(stream.find("retry: 3000000"), std::string::npos) << stream;
  EXPECT_NE(stream.find(guid), std::string::npos) << stream;

  TRawClient post(port);
  post.Send("POST /nyx/xhr/" + guid + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(post.ReadAll().find("HTTP/1.1 200 "), std::string::npos);
  std::lock_guard g(lock);
  EXPECT_EQ(received, "hello");
}

// A fall-back post names the connection its body goes to: one that names
// none there is answered 404 and delivers nothing.
TEST(WSServer, APostForAConnectionThatIsNotThereIsAnswered404) {
  TServer server;
  std::atomic<int> messages{0};
  server.S->OnMessage = [&](TnyxWSConnection*, const String&) { ++messages; };
  const uint16_t port = server.Start();
  for (const char* target : {"/nyx/xhr/", "/nyx/xhr/00000000000000000000000000000000"}) {
    SCOPED_TRACE(target);
    TRawClient post(port);
    post.Send(std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(post.ReadAll(), "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  }
  EXPECT_EQ(messages.load(), 0);
}

TEST(WSServer, StartAndStopRunOnAHelperThread) {
  std::atomic<int> startups{0}, shutdowns{0};
  TServer server;
  server.S->OnStartup = [&](TObject*) { ++startups; };
  server.S->OnShutdown = [&](TObject*) { ++shutdowns; };
  server.S->Start();
  ASSERT_TRUE(wstest::Eventually([&] { return server.S->Active(); }));
  EXPECT_EQ(server.S->WatchDogMonitorSecret().size(), 32u);
  server.S->ReStart();
  ASSERT_TRUE(wstest::Eventually([&] { return startups.load() == 2 && server.S->Active(); }));
  server.S->Stop();
  ASSERT_TRUE(wstest::Eventually([&] { return !server.S->Active() && shutdowns.load() == 2; }));
  EXPECT_EQ(server.S->WatchDogMonitorSecret(), "");
}

// The watchdog's monitor connects to the server itself as an internal
// connection (no events for the application); a server it cannot reach is
// restarted.
TEST(WSServer, WatchDogMonitorConnectsToItselfAndRestartsWhenRefused) {
  std::atomic<int> startups{0}, accepted{0}, connects{0};
  std::atomic<bool> refuse{false};
  auto watch = [&](TServer& aServer) {
    aServer.S->OnStartup = [&](TObject*) { ++startups; };
    aServer.S->OnConnect = [&](TnyxWSConnection*) { ++connects; };
    aServer.S->OnTCPConnect = [&](TnyxWSConnection*, bool& accept) {
      ++accepted;
      accept = !refuse.load();
    };
    aServer.S->WatchDog()->Monitor()->Enabled = true;
    aServer.S->WatchDog()->Monitor()->Timeout = 2;
  };
  {
    // The timer runs the monitor by itself, once a second.
    TServer server;
    watch(server);
    server.S->WatchDog()->Enabled = true;
    server.S->WatchDog()->Interval = 1;
    server.Start();
    ASSERT_TRUE(wstest::Eventually([&] { return accepted.load() >= 2; }));
    EXPECT_EQ(connects.load(), 0) << "the monitor is internal";
    EXPECT_EQ(startups.load(), 1);
  }
  startups = 0;
  TServer server;
  watch(server);
  // The secret counts only with the watchdog on; its timer stays out of the
  // way here.
  server.S->WatchDog()->Enabled = true;
  server.S->WatchDog()->Interval = 3600;
  EXPECT_TRUE(server.S->DoWatchDogMonitor()) << "not started: nothing to check";
  server.Start();
  EXPECT_TRUE(server.S->DoWatchDogMonitor());
  refuse = true;
  EXPECT_FALSE(server.S->DoWatchDogMonitor());
  EXPECT_TRUE(wstest::Eventually([&] { return startups.load() == 2 && server.S->Active(); }));
  refuse = false;
  EXPECT_TRUE(server.S->DoWatchDogMonitor());
  EXPECT_EQ(connects.load(), 0);
}

// A restart on the helper thread (as the watchdog asks for one) and the
// owner's stop at the same moment: each runs whole, one after the other, so
// the last restart leaves the server serving, and freeing it meanwhile is
// safe.
TEST(WSServer, ARestartBesideTheOwnersStopRunsOneAtATime) {
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> startups{0};
    TServer server;
    server.S->OnStartup = [&](TObject*) { ++startups; };
    server.Start();
    server.S->ReStart();
    server.S->SetActive(false);
    server.S->ReStart();
    if (round % 2) continue;  // freed while the restarts may still run
    ASSERT_TRUE(wstest::Eventually([&] { return startups.load() == 3 && server.S->Active(); }));
    TRawClient client(server.Binding->Port());
    EXPECT_NE(client.Upgrade().find(" 101 "), std::string::npos);
  }
}

// Pings carry the local time as 17 digits; a peer that answers none is
// reported and dropped once the time-out has passed since the ping.
TEST(WSServer, HeartBeatPingsAndDropsASilentPeer) {
  std::atomic<int> connects{0}, timeouts{0};
  TServer server;
  server.S->HeartBeat()->Enabled = true;
  server.S->HeartBeat()->Interval = 1;
  server.S->HeartBeat()->Timeout = 1;
  server.S->OnConnect = [&](TnyxWSConnection*) { ++connects; };
  server.S->OnException = [&](TnyxWSConnection*, const Exception& e) {
    if (e.Message() == RSWSHeartBeatTimeout) ++timeouts;
  };
  const uint16_t port = server.Start();
  TRawClient client(port);
  ASSERT_NE(client.Upgrade().find(" 101 "), std::string::npos);
  uint8_t b0 = 0;
  std::string payload;
  ASSERT_TRUE(client.ReadFrame(b0, payload));
  EXPECT_EQ(b0, 0x89) << "a ping";
  EXPECT_EQ(payload.size(), 17u);
  EXPECT_EQ(payload.find_first_not_of("0123456789"), std::string::npos) << payload;
  // No pong: the next sweep reports it and the connection goes.
  EXPECT_TRUE(wstest::Eventually([&] { return timeouts.load() >= 1; }));
  EXPECT_TRUE(wstest::Eventually([&] { return server.S->Count() == 0; }));
}

// The sweep after a ping keeps a peer that answered and drops one that did
// not, once the time-out has passed since the ping. The test moves the
// library clock: pings at 3 s, the sweep at 5 s.
TEST(WSServer, HeartBeatKeepsAPeerThatAnswersAndDropsASilentOne) {
  nyx::testing::TnyxTestClock clock;
  std::atomic<int> timeouts{0};
  TServer server;
  server.S->HeartBeat()->Enabled = true;
  server.S->HeartBeat()->Interval = 3;
  server.S->HeartBeat()->Timeout = 2;
  server.S->OnException = [&](TnyxWSConnection*, const Exception& e) {
    if (e.Message() == RSWSHeartBeatTimeout) ++timeouts;
  };
  server.S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
  const uint16_t port = server.Start();
  TRawClient answering(port), silent(port);
  ASSERT_NE(answering.Upgrade().find(" 101 "), std::string::npos);
  ASSERT_NE(silent.Upgrade().find(" 101 "), std::string::npos);
  // Both enabled, so the heartbeat's broadcast reaches them.
  ASSERT_TRUE(wstest::Eventually([&] { return server.S->Snapshot().size() == 2; }));
  clock.AdvanceSeconds(3);
  uint8_t b0 = 0;
  std::string payload;
  ASSERT_TRUE(silent.ReadFrame(b0, payload));
  EXPECT_EQ(b0, 0x89);
  ASSERT_TRUE(answering.ReadFrame(b0, payload));
  ASSERT_EQ(b0, 0x89);
  answering.SendFrame(0x8A, payload);
  ASSERT_TRUE(wstest::Eventually([&] {
    int ponged = 0;
    for (const auto& c : server.S->Snapshot()) ponged += c->LastPong() != 0;
    return ponged == 1 && server.S->HeartBeatTimeoutRunning();
  }));
  clock.AdvanceSeconds(2);
  EXPECT_TRUE(wstest::Eventually([&] { return timeouts.load() == 1 && server.S->Count() == 1; }));
  // The one that answered is still served.
  answering.SendText("still here");
  ASSERT_TRUE(answering.ReadFrame(b0, payload));
  EXPECT_EQ(b0, 0x81);
  EXPECT_EQ(payload, "still here");
  EXPECT_EQ(timeouts.load(), 1);
}

// Connect and disconnect events delivered through the main-thread queue;
// a disconnected member leaves its groups; a refused TCP connect is an
// error and the socket goes.
TEST(WSServer, QueuedEventsGroupsAndRefusedConnects) {
  std::vector<std::string> events;
  std::mutex lock;
  auto log = [&](std::string e) {
    std::lock_guard g(lock);
    events.push_back(std::move(e));
  };
  std::atomic<bool> refuse{false};
  TServer server;
  server.S->SetNotifyEvents(neAsynchronous);
  server.S->OnTCPConnect = [&](TnyxWSConnection*, bool& accept) { accept = !refuse.load(); };
  server.S->OnConnect = [&](TnyxWSConnection* c) {
    EXPECT_TRUE(IsMainThread());
    server.S->Groups()->Add("room/1", c);
    log("connect");
  };
  server.S->OnDisconnect = [&](TnyxWSConnection*, int32_t) { log("disconnect"); };
  server.S->OnError = [&](TnyxWSConnection*, const String& e) { log("error:" + std::string(e)); };
  std::atomic<int> removed{0};
  server.S->Groups()->OnClientRemoved = [&](TObject*, TnyxWSServerGroupItem*, TnyxWSConnection*) { ++removed; };
  const uint16_t port = server.Start();
  {
    TRawClient client(port);
    ASSERT_NE(client.Upgrade().find(" 101 "), std::string::npos);
    ASSERT_TRUE(wstest::Eventually([&] { return server.S->Groups()->GetGroupByName("room/1") != nullptr; }));
    EXPECT_EQ(server.S->Groups()->GetGroupByName("room/1")->Clients()->Count(), 1);
  }
  EXPECT_TRUE(wstest::Eventually([&] { return removed.load() == 1; }));
  EXPECT_EQ(server.S->Groups()->GetGroupByName("room/1")->Clients()->Count(), 0);
  EXPECT_TRUE(wstest::Eventually([&] {
    std::lock_guard g(lock);
    return events.size() == 2;
  }));
  refuse = true;
  TRawClient refused(port);
  EXPECT_EQ(refused.ReadAll(), "");
  EXPECT_TRUE(wstest::Eventually([&] {
    std::lock_guard g(lock);
    return events.size() == 3;
  }));
  std::lock_guard g(lock);
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "disconnect", std::string("error:") + RSWSConnectionRejected}));
}

// An Add that comes while the server takes a closing connection out of its
// groups (here: from the removal's own handler, the narrowest window) is
// refused, so no group keeps a dead member.
TEST(WSServer, AnAddDuringTheDisconnectLeavesNoDeadMember) {
  std::atomic<int> removed{0};
  std::atomic<bool> markedBeforeRemoval{false}, lateAddTaken{true};
  TServer server;
  server.S->OnConnect = [&](TnyxWSConnection* c) { server.S->Groups()->Add("room", c); };
  server.S->Groups()->OnClientRemoved = [&](TObject*, TnyxWSServerGroupItem*, TnyxWSConnection* c) {
    markedBeforeRemoval = c->Disconnected();
    lateAddTaken = server.S->Groups()->Add("late", c);
    ++removed;
  };
  const uint16_t port = server.Start();
  {
    TRawClient client(port);
    ASSERT_NE(client.Upgrade().find(" 101 "), std::string::npos);
    ASSERT_TRUE(wstest::Eventually([&] { return server.S->Groups()->GetGroupByName("room") != nullptr; }));
  }
  ASSERT_TRUE(wstest::Eventually([&] { return removed.load() == 1; }));
  EXPECT_TRUE(markedBeforeRemoval.load());
  EXPECT_FALSE(lateAddTaken.load());
  auto late = server.S->Groups()->GetGroupByName("late");
  EXPECT_TRUE(!late || late->Clients()->Count() == 0);
}

// The Flash policy request is answered with the policy, a NUL and CR LF,
// and the socket is kept; switched off, the socket is closed unanswered.
TEST(WSServer, FlashPolicyRequest) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    TServer server;
    server.S->FallBack()->Flash()->Enabled = enabled;
    server.S->FallBack()->Flash()->Domain = "example.com";
    server.S->FallBack()->Flash()->Ports = "843";
    const uint16_t port = server.Start();
    TRawClient client(port);
    client.Send(std::string("<policy-file-request/>\0", 23));
    if (enabled) {
      const std::string policy =
          "<cross-domain-policy><allow-access-from domain=\"example.com\" to-ports=\"843\" /></cross-domain-policy>";
      EXPECT_EQ(client.ReadBytes(policy.size() + 3), policy + std::string("\0\r\n", 3));
      EXPECT_EQ(server.S->Count(), 1) << "kept until the peer closes";
    } else {
      EXPECT_EQ(client.ReadAll(), "");
    }
  }
}

// The dispatcher's last row: input that is no HTTP goes to
// OnUnknownProtocol; accepted, the socket is a raw TCP connection (binary
// messages both ways), refused, it is closed unanswered.
TEST(WSServer, UnknownProtocolIsAcceptedOrClosedByTheApplication) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    std::atomic<int> asked{0}, connects{0};
    TServer server;
    server.S->OnUnknownProtocol = [&](TnyxWSConnection*, bool& aAccept) {
      ++asked;
      aAccept = accept;
    };
    server.S->OnConnect = [&](TnyxWSConnection*) { ++connects; };
    server.S->OnBinary = [](TnyxWSConnection* c, TMemoryStream* d) { c->WriteData(d); };
    const uint16_t port = server.Start();
    TRawClient client(port);
    client.Send("hello raw\n");
    if (accept) {
      EXPECT_EQ(client.ReadBytes(10), "hello raw\n");
      EXPECT_EQ(connects.load(), 1);
      client.Send("again\n");
      EXPECT_EQ(client.ReadBytes(6), "again\n");
    } else {
      EXPECT_EQ(client.ReadAll(), "");
      EXPECT_EQ(connects.load(), 0);
    }
    EXPECT_EQ(asked.load(), 1);
  }
}

// ReadEmptySource drops a socket that stays silent for that many passes,
// long before the handshake time would.
TEST(WSServer, ReadEmptySourceDropsASilentSocket) {
  TServer server;
  server.S->HandshakeTimeOut = 120000;
  server.S->ReadEmptySource = 5;
  const uint16_t port = server.Start();
  TRawClient silent(port);
  ASSERT_TRUE(wstest::Eventually([&] { return server.S->Count() == 1; }));
  EXPECT_TRUE(wstest::Eventually([&] { return server.S->Count() == 0; }));
  EXPECT_EQ(silent.ReadAll(), "");
}

// DisconnectAll ends every connection; each is reported once.
TEST(WSServer, DisconnectAllEndsEveryConnection) {
  std::atomic<int> connects{0}, disconnects{0};
  TServer server;
  server.S->OnConnect = [&](TnyxWSConnection*) { ++connects; };
  server.S->OnDisconnect = [&](TnyxWSConnection*, int32_t) { ++disconnects; };
  const uint16_t port = server.Start();
  TRawClient a(port), b(port);
  ASSERT_NE(a.Upgrade().find(" 101 "), std::string::npos);
  ASSERT_NE(b.Upgrade().find(" 101 "), std::string::npos);
  ASSERT_TRUE(wstest::Eventually([&] { return connects.load() == 2; }));
  server.S->DisconnectAll();
  EXPECT_EQ(a.ReadText(), "<closed>");
  EXPECT_EQ(b.ReadText(), "<closed>");
  EXPECT_TRUE(wstest::Eventually([&] { return disconnects.load() == 2 && server.S->Count() == 0; }));
  EXPECT_TRUE(server.S->Active()) << "the server goes on listening";
  TRawClient c(port);
  EXPECT_NE(c.Upgrade().find(" 101 "), std::string::npos);
}

// A dialect switched off: the handshake is answered, then the connection
// is dropped without a connect event.
TEST(WSServer, ASwitchedOffDialectIsDroppedAfterItsHandshake) {
  std::atomic<int> connects{0};
  TServer server;
  server.S->Specifications()->RFC6455 = false;
  server.S->OnConnect = [&](TnyxWSConnection*) { ++connects; };
  const uint16_t port = server.Start();
  TRawClient client(port);
  EXPECT_NE(client.Upgrade().find(" 101 "), std::string::npos);
  EXPECT_EQ(client.ReadText(), "<closed>");
  EXPECT_TRUE(wstest::Eventually([&] { return server.S->Count() == 0; }));
  EXPECT_EQ(connects.load(), 0);
}

// MaxConnections: a socket beyond it is closed at once; once one goes,
// another is taken.
TEST(WSServer, MaxConnectionsRefusesTheSocketBeyond) {
  TServer server;
  server.S->SetMaxConnections(1);
  const uint16_t port = server.Start();
  {
    TRawClient first(port);
    ASSERT_NE(first.Upgrade().find(" 101 "), std::string::npos);
    TRawClient second(port);
    EXPECT_EQ(second.Upgrade(), "") << "closed unanswered";
    EXPECT_EQ(server.S->Count(), 1);
  }
  ASSERT_TRUE(wstest::Eventually([&] { return server.S->Count() == 0; }));
  TRawClient third(port);
  EXPECT_NE(third.Upgrade().find(" 101 "), std::string::npos);
}

// With the throttle on, each socket reads and writes through a throttling
// intercept of that speed, and messages still get through.
TEST(WSServer, ThrottledConnectionsStillEcho) {
  std::atomic<int32_t> bits{-1};
  TServer server;
  server.S->Throttle()->Enabled = true;
  server.S->Throttle()->BitsPerSec = 8000000;
  server.S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
  // Looked at on the connection's own thread, which owns its I/O handler.
  server.S->OnTCPConnect = [&](TnyxWSConnection* c, bool&) {
    auto* server = static_cast<TnyxWSConnectionServer*>(c);
    auto* t = dynamic_cast<TIdInterceptThrottler*>(server->Context->Connection()->IOHandler()->Intercept());
    bits = t ? t->BitsPerSec() : 0;
  };
  const uint16_t port = server.Start();
  TRawClient client(port);
  ASSERT_NE(client.Upgrade().find(" 101 "), std::string::npos);
  client.SendText("slow");
  EXPECT_EQ(client.ReadText(), "slow");
  EXPECT_EQ(bits.load(), 8000000);
}

// One port: a WebSocket upgrade and plain HTTP requests, pipelined ones
// included (the first request's head is left for the HTTP server whole).
TEST(WSServer, UpgradeAndPlainHTTPShareThePort) {
  std::atomic<int> gets{0};
  TServer server;
  server.S->SetKeepAlive(true);
  server.S->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    ++gets;
    r->ContentText = "doc:" + q->Document;
  };
  server.S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
  const uint16_t port = server.Start();
  TRawClient ws(port);
  ASSERT_NE(ws.Upgrade().find(" 101 "), std::string::npos);
  ws.SendText("still here");
  EXPECT_EQ(ws.ReadText(), "still here");

  TRawClient http(port);
  http.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /nyxWebSockets.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answers = http.ReadAll();
  EXPECT_NE(answers.find("doc:/a"), std::string::npos) << answers;
  // Only a socket's first request is answered from the built-in files.
  EXPECT_NE(answers.find("doc:/nyxWebSockets.js"), std::string::npos) << answers;
  EXPECT_EQ(gets.load(), 2);
}

// Files of the document root; nothing outside it, however the path is
// spelt, and no link out of it.
TEST(WSServer, DocumentRootServesFilesAndRefusesPathsOutsideIt) {
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("nyx-docroot-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "www" / "sub");
  {
    std::ofstream(base / "www" / "sub" / "page.html") << "<p>inside</p>";
    std::ofstream(base / "secret.txt") << "outside";
  }
  std::filesystem::create_symlink(base / "secret.txt", base / "www" / "link.txt");
  TServer server;
  server.S->SetDocumentRoot((base / "www").string() + "/");
  EXPECT_EQ(server.S->DocumentRoot(), (base / "www").string());
  const uint16_t port = server.Start();
  struct Case {
    const char* Target;
    const char* Expect;
  } cases[] = {
      {"/sub/page.html", "<p>inside</p>"},
      {"/../secret.txt", "HTTP/1.1 404 "},
      {"/sub/../../secret.txt", "HTTP/1.1 404 "},
      {"/%2e%2e/secret.txt", "HTTP/1.1 404 "},
      {"/sub/%2E%2E/%2e%2e/secret.txt", "HTTP/1.1 404 "},
      {"/link.txt", "HTTP/1.1 404 "},
  };
  for (const auto& c : cases) {
    TRawClient client(port);
    client.Send(std::string("GET ") + c.Target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.ReadAll();
    EXPECT_NE(answer.find(c.Expect), std::string::npos) << c.Target << "\n" << answer;
    EXPECT_EQ(answer.find("outside"), std::string::npos) << c.Target;
  }
  std::filesystem::remove_all(base);
}

TEST(WSServer, BasicAuthenticationOfPlainRequests) {
  TServer server;
  server.S->Authentication()->Enabled = true;
  server.S->Authentication()->Basic()->Enabled = true;
  server.S->Authentication()->AuthUsers()->Add("user=pass");
  server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) { r->ContentText = "in"; };
  const uint16_t port = server.Start();
  struct Case {
    const char* Authorization;
    const char* Expect;
  } cases[] = {
      {"", "WWW-Authenticate: Basic realm=\"nyxWebSockets 4.6.1\""},
      {"Authorization: Basic dXNlcjp3cm9uZw==\r\n", "HTTP/1.1 401 "},  // user:wrong
      {"Authorization: Basic dXNlcjpwYXNz\r\n", "\r\n\r\nin"},          // user:pass
  };
  for (const auto& c : cases) {
    TRawClient client(port);
    client.Send(std::string("GET /x HTTP/1.1\r\nHost: x\r\n") + c.Authorization + "\r\n");
    const std::string answer = client.ReadAll();
    EXPECT_NE(answer.find(c.Expect), std::string::npos) << c.Authorization << "\n" << answer;
  }
}

// A connection whose heartbeat the application handles gets no ping and is
// left out of the time-out sweep.
TEST(WSServer, HandledHeartBeatSkipsPingsAndTheSweep) {
  nyx::testing::TnyxTestClock clock;
  std::atomic<int> asked{0}, timeouts{0};
  TServer server;
  server.S->HeartBeat()->Enabled = true;
  server.S->HeartBeat()->Interval = 1;
  server.S->HeartBeat()->Timeout = 1;
  server.S->OnBeforeHeartBeat = [&](TObject*, TnyxWSConnection*, bool& handled) {
    ++asked;
    handled = true;
  };
  server.S->OnException = [&](TnyxWSConnection*, const Exception&) { ++timeouts; };
  server.S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
  const uint16_t port = server.Start();
  TRawClient client(port);
  ASSERT_NE(client.Upgrade().find(" 101 "), std::string::npos);
  // Two heartbeats, and sweeps after them, as the clock moves.
  ASSERT_TRUE(nyx::testing::AdvanceUntil(clock, 100, [&] { return asked.load() >= 2; }));
  clock.AdvanceSeconds(2);
  // The next frame is the echo, not a ping.
  client.SendText("after");
  uint8_t b0 = 0;
  std::string payload;
  ASSERT_TRUE(client.ReadFrame(b0, payload));
  EXPECT_EQ(b0, 0x81);
  EXPECT_EQ(payload, "after");
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(server.S->Count(), 1);
}

// With the thread pool on, activation keeps the pool as the scheduler and
// connections are served by pooled threads.
TEST(WSServer, ThreadPoolStaysTheSchedulerAfterActivation) {
  TServer server;
  server.S->ThreadPoolOptions()->PoolSize = 4;
  server.S->SetThreadPool(true);
  server.S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
  const uint16_t port = server.Start();
  EXPECT_TRUE(server.S->ThreadPool());
  for (int i = 0; i < 3; ++i) {
    TRawClient client(port);
    ASSERT_NE(client.Upgrade().find(" 101 "), std::string::npos);
    client.SendText("pooled");
    EXPECT_EQ(client.ReadText(), "pooled");
  }
  // The scheduler is only changed while stopped.
  EXPECT_THROW(server.S->SetThreadPool(false), Exception);
  server.S->SetActive(false);
  server.S->SetThreadPool(false);
  EXPECT_FALSE(server.S->ThreadPool());
}
