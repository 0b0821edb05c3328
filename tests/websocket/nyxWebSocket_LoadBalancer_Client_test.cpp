#include "websocket/nyxWebSocket_LoadBalancer_Client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Threads.h"
#include "support/Eventually.h"
#include "support/LoopbackSockets.h"
#include "support/ScriptedProxy.h"
#include "toolkit/nyxWebSocket_LoadBalancer.h"
#include "websocket/nyxWebSocket_Handshake.h"
#include "websocket/nyxWebSocket_LoadBalancer_Lookup.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

// Waits (serving the main-thread queue) until aDone holds, at most 10 s.
using testing::Eventually;

std::string StreamText(TStream* aStream) {
  TMemoryStream copy;
  CopyWholeStream(*aStream, copy);
  return std::string(reinterpret_cast<const char*>(copy.Memory()), size_t(copy.Size()));
}

// What the balancer received, one line per message: "data <guid>",
// "binding <host>:<port> tls|plain", "connection+ <guid>" or
// "connection- <guid>", "ready", "text <guid>|<text>", "binary <guid>|<payload>".
std::string Describe(const std::string& aText) {
  if (aText == LoadBalancerReadyText) return "ready";
  if (aText.find("\"" + std::string(LoadBalancerMethodServerData) + "\"") != std::string::npos) {
    TnyxWSLoadBalancerServerData d;
    d.Read(aText);
    return "data " + d.Guid;
  }
  if (aText.find("\"" + std::string(LoadBalancerMethodServerBinding) + "\"") != std::string::npos) {
    TnyxWSLoadBalancerServerBinding b;
    b.Read(aText);
    return "binding " + b.Host + ":" + std::to_string(b.Port) + (b.SSL ? " tls" : " plain");
  }
  if (aText.find("\"" + std::string(LoadBalancerMethodClientConnection) + "\"") != std::string::npos) {
    TnyxWSLoadBalancerClientConnection c;
    c.Read(aText);
    return std::string(c.Active ? "connection+ " : "connection- ") + c.Guid;
  }
  TnyxWSLoadBalancerMessage m;
  if (!m.Read(aText)) return "malformed";
  return "text " + m.Guid + "|" + m.Text;
}

// A balancer for the tests, on our own server: it logs what each relay
// sends, learns from the connection notices which relay holds which Guid,
// and sends envelopes back: without a Guid to every relay (the sender
// too), with one to the relay that holds it. Echo false keeps them. It also
// answers the clients' look-up with LookupAnswer.
struct TTestBalancer {
  TTestBalancer() : S(new TnyxWSHTTPServer()) {
    S->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = S->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    S->Options()->RaiseDisconnectExceptions = false;
    S->OnConnect = [this](TnyxWSConnection* c) {
      std::lock_guard g(Lock);
      Relays.emplace_back(c);
      // A new connection may reuse a gone one's address.
      Logs[c].clear();
    };
    S->OnDisconnect = [this](TnyxWSConnection* c, int32_t) {
      std::lock_guard g(Lock);
      std::erase_if(Relays, [c](const TnyxRef<TnyxWSConnection>& r) { return r.Get() == c; });
    };
    S->OnMessage = [this](TnyxWSConnection* c, const String& t) { OnText(c, t); };
    S->OnBinary = [this](TnyxWSConnection* c, TMemoryStream* d) { OnBinary(c, d); };
    S->OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      std::lock_guard g(Lock);
      if (q->Document != LoadBalancerLookupPath) {
        r->SetResponseNo(404);
        return;
      }
      r->SetResponseNo(LookupStatus);
      r->ContentText = LookupAnswer;
      r->SetContentType("application/json");
    };
    S->SetActive(true);
    Port = S->Bindings()->Items(0)->Port();
  }
  ~TTestBalancer() {
    {
      std::lock_guard g(Lock);
      Relays.clear();
    }
    S->SetActive(false);
    S->Free();
  }

  void OnText(TnyxWSConnection* c, const String& t) {
    std::vector<TnyxRef<TnyxWSConnection>> to;
    {
      std::lock_guard g(Lock);
      const std::string line = Describe(t);
      Logs[c].push_back(line);
      if (line.starts_with("connection+ ")) Owner[line.substr(12)] = TnyxRef<TnyxWSConnection>(c);
      if (line.starts_with("connection- ")) Owner.erase(line.substr(12));
      if (!line.starts_with("text ") || !Echo) return;
      TnyxWSLoadBalancerMessage m;
      m.Read(t);
      to = Targets(m.Guid);
    }
    for (auto& r : to) r->WriteData(t);
  }
  void OnBinary(TnyxWSConnection* c, TMemoryStream* d) {
    TMemoryStream copy;
    CopyWholeStream(*d, copy);
    TnyxWSLoadBalancerBinary m;
    m.Read(copy);
    std::vector<TnyxRef<TnyxWSConnection>> to;
    {
      std::lock_guard g(Lock);
      Logs[c].push_back("binary " + m.Guid + "|" + StreamText(&copy));
      if (!Echo) return;
      to = Targets(m.Guid);
    }
    for (auto& r : to) r->WriteData(d);
  }
  std::vector<TnyxRef<TnyxWSConnection>> Targets(const String& aGuid) {
    if (aGuid.empty()) return Relays;
    auto it = Owner.find(aGuid);
    if (it == Owner.end()) return {};
    return {it->second};
  }

  // Sends to every relay as it is.
  void SendToRelays(const String& aText) {
    for (auto& r : RelaysNow()) r->WriteData(aText);
  }
  void SendToRelays(const std::string& aBytes, bool) {
    for (auto& r : RelaysNow()) {
      TMemoryStream s;
      s.Write(aBytes.data(), int64_t(aBytes.size()));
      r->WriteData(&s);
    }
  }
  std::vector<TnyxRef<TnyxWSConnection>> RelaysNow() {
    std::lock_guard g(Lock);
    return Relays;
  }
  // The log of each relay that sent the ready text, oldest relay first.
  std::vector<std::vector<std::string>> ReadyLogs() {
    std::lock_guard g(Lock);
    std::vector<std::vector<std::string>> out;
    for (const auto& r : Relays) {
      const auto& log = Logs[r.Get()];
      if (std::find(log.begin(), log.end(), "ready") != log.end()) out.push_back(log);
    }
    return out;
  }
  bool Owns(const std::vector<std::string>& aGuids) {
    std::lock_guard g(Lock);
    return std::all_of(aGuids.begin(), aGuids.end(), [&](const std::string& k) { return Owner.count(k) > 0; });
  }
  bool Logged(const std::string& aLine) {
    std::lock_guard g(Lock);
    for (const auto& [c, log] : Logs)
      if (std::find(log.begin(), log.end(), aLine) != log.end()) return true;
    return false;
  }

  TnyxWSHTTPServer* S;
  uint16_t Port = 0;
  std::mutex Lock;
  std::vector<TnyxRef<TnyxWSConnection>> Relays;
  std::map<TnyxWSConnection*, std::vector<std::string>> Logs;
  std::map<std::string, TnyxRef<TnyxWSConnection>> Owner;
  bool Echo = true;
  int32_t LookupStatus = 200;
  String LookupAnswer;
};

// A server component behind the balancer; it records the Guids of its
// connections in connect order and what the balancer side reported.
struct TRelayServer {
  explicit TRelayServer(uint16_t aBalancerPort, const std::function<void(TnyxWSHTTPServer*)>& aSetUp = nullptr)
      : S(new TnyxWSHTTPServer()) {
    S->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = S->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    S->Options()->RaiseDisconnectExceptions = false;
    S->LoadBalancer()->Enabled = true;
    S->LoadBalancer()->Host = "127.0.0.1";
    S->LoadBalancer()->Port = aBalancerPort;
    S->OnConnect = [this](TnyxWSConnection* c) {
      std::lock_guard g(Lock);
      Guids.push_back(c->Guid());
    };
    S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData("echo:" + t); };
    S->OnLoadBalancerConnect = [this](TnyxWSConnection*) { ++RelayConnects; };
    S->OnLoadBalancerDisconnect = [this](TnyxWSConnection*, int32_t) { ++RelayDisconnects; };
    S->OnLoadBalancerError = [this](TObject*, const String& e) {
      std::lock_guard g(Lock);
      Errors.push_back(e);
    };
    if (aSetUp) aSetUp(S);
    S->SetActive(true);
    Port = S->Bindings()->Items(0)->Port();
  }
  ~TRelayServer() {
    S->SetActive(false);
    S->Free();
  }
  size_t GuidCount() {
    std::lock_guard g(Lock);
    return Guids.size();
  }
  std::string Guid(size_t i) {
    std::lock_guard g(Lock);
    return Guids.at(i);
  }
  std::string AllErrors() {
    std::lock_guard g(Lock);
    std::string all;
    for (const auto& e : Errors) all += e + "\n";
    return all;
  }

  TnyxWSHTTPServer* S;
  uint16_t Port = 0;
  std::mutex Lock;
  std::vector<std::string> Guids;
  std::vector<std::string> Errors;
  std::atomic<int> RelayConnects{0};
  std::atomic<int> RelayDisconnects{0};
};

// A member: a client of one server, with what it received.
struct TMember {
  TMember(TRelayServer& aServer) : C(new TnyxWSClient()) {
    C->SetNotifyEvents(neNoSync);
    C->SetURL("ws://127.0.0.1:" + std::to_string(aServer.Port) + "/");
    C->OnMessage = [this](TnyxWSConnection*, const String& t) {
      std::lock_guard g(Lock);
      Texts.push_back(t);
    };
    C->OnBinary = [this](TnyxWSConnection*, TMemoryStream* s) {
      std::lock_guard g(Lock);
      Binaries.push_back(StreamText(s));
    };
    const size_t before = aServer.GuidCount();
    Connected = C->Connect(10000) && Eventually([&] { return aServer.GuidCount() > before; });
    if (Connected) Guid = aServer.Guid(before);
  }
  ~TMember() { C->Free(); }
  bool Has(const std::string& aText) {
    std::lock_guard g(Lock);
    return std::find(Texts.begin(), Texts.end(), aText) != Texts.end();
  }
  std::vector<std::string> SortedTexts() {
    std::lock_guard g(Lock);
    auto t = Texts;
    std::sort(t.begin(), t.end());
    return t;
  }
  std::vector<std::string> SortedBinaries() {
    std::lock_guard g(Lock);
    auto b = Binaries;
    std::sort(b.begin(), b.end());
    return b;
  }

  TnyxWSClient* C;
  bool Connected = false;
  std::string Guid;
  std::mutex Lock;
  std::vector<std::string> Texts;
  std::vector<std::string> Binaries;
};

// ---- registration ----------------------------------------------------------------------

TEST(LoadBalancerRelay, RegistersInOrderAnnouncesConnectionsAndRegistersAgainAfterADrop) {
  TTestBalancer balancer;
  TRelayServer server(balancer.Port, [](TnyxWSHTTPServer* s) {
    TIdSocketHandle* second = s->Bindings()->Add();
    second->SetIP("127.0.0.1");
    second->SetPort(0);
    s->LoadBalancer()->Guid = "server-one";
    s->LoadBalancer()->AutoRegisterBindings = true;
    s->LoadBalancer()->AutoRestart = 1;
    // Only the well-formed entries count; a port that is not a number is
    // no entry either.
    for (const char* entry : {"ws:relay.example:8080", "bad", "ws:h:notaport", "a:b:c:d", "WSS:/secure.example/:443"})
      s->LoadBalancer()->Bindings()->Add(entry);
  });
  const std::string port1 = std::to_string(server.S->Bindings()->Items(0)->Port());
  const std::string port2 = std::to_string(server.S->Bindings()->Items(1)->Port());
  const std::vector<std::string> registration = {"data server-one",
                                                 "binding 127.0.0.1:" + port1 + " plain",
                                                 "binding 127.0.0.1:" + port2 + " plain",
                                                 "binding relay.example:8080 plain",
                                                 "binding secure.example:443 tls"};
  ASSERT_TRUE(Eventually([&] { return balancer.ReadyLogs().size() == 1; })) << server.AllErrors();
  std::vector<std::string> expected = registration;
  expected.push_back("ready");
  EXPECT_EQ(balancer.ReadyLogs()[0], expected);

  // Each connection is announced from its own thread: the second connects
  // once the first is announced, so the order is the test's.
  TMember one(server);
  ASSERT_TRUE(one.Connected);
  ASSERT_TRUE(Eventually([&] { return balancer.Logged("connection+ " + one.Guid); }));
  TMember two(server);
  ASSERT_TRUE(two.Connected);
  ASSERT_TRUE(Eventually([&] { return balancer.Owns({one.Guid, two.Guid}); }));
  two.C->Disconnect(5000);
  ASSERT_TRUE(Eventually([&] { return balancer.Logged("connection- " + two.Guid); }));
  expected.insert(expected.end(), {"connection+ " + one.Guid, "connection+ " + two.Guid, "connection- " + two.Guid});
  EXPECT_EQ(balancer.ReadyLogs()[0], expected);

  // The balancer drops the relay; it comes back by itself and registers the
  // connection that is still there.
  balancer.RelaysNow().at(0)->Disconnect();
  ASSERT_TRUE(Eventually([&] { return server.RelayDisconnects.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return server.RelayConnects.load() == 2 && balancer.ReadyLogs().size() == 1; }));
  expected = registration;
  expected.insert(expected.end(), {"connection+ " + one.Guid, "ready"});
  EXPECT_EQ(balancer.ReadyLogs()[0], expected);
}

// ---- routing ---------------------------------------------------------------------------

TEST(LoadBalancerRelay, TwoServersDeliverEachOthersBroadcastsAndWritesExactlyOnce) {
  TTestBalancer balancer;
  TRelayServer first(balancer.Port), second(balancer.Port);
  ASSERT_TRUE(Eventually([&] { return balancer.ReadyLogs().size() == 2; }));
  TMember a1(first), a2(first), b1(second);
  ASSERT_TRUE(a1.Connected && a2.Connected && b1.Connected);
  ASSERT_TRUE(Eventually([&] { return balancer.Owns({a1.Guid, a2.Guid, b1.Guid}); }));

  first.S->Broadcast("from-first");
  second.S->Broadcast("from-second");
  first.S->Broadcast("all-but-a1", "", "", a1.Guid, "");
  TMemoryStream data;
  data.Write("bin-second", 10);
  second.S->Broadcast(&data, "", "", "", "", 0, stmNone);
  // The caller's stream is left as it was.
  EXPECT_EQ(StreamText(&data), "bin-second");
  // Targeted: held elsewhere (relayed), held here (written at once), held
  // by nobody (relayed, and the balancer drops it).
  EXPECT_TRUE(first.S->WriteData(b1.Guid, "to-b1"));
  EXPECT_TRUE(second.S->WriteData(a2.Guid, "to-a2"));
  EXPECT_TRUE(first.S->WriteData("0123456789abcdef0123456789abcdef", "to-nobody"));
  TMemoryStream targeted;
  targeted.Write("bin-to-a1", 9);
  EXPECT_TRUE(second.S->WriteData(a1.Guid, &targeted, 0, stmNone));

  // Each server's messages keep their order on their way: once the last one
  // of each arrived everywhere, everything before it has too.
  first.S->Broadcast("end-first");
  second.S->Broadcast("end-second");
  for (TMember* m : {&a1, &a2, &b1})
    ASSERT_TRUE(Eventually([&] { return m->Has("end-first") && m->Has("end-second"); }));
  using V = std::vector<std::string>;
  EXPECT_EQ(a1.SortedTexts(), (V{"end-first", "end-second", "from-first", "from-second"}));
  EXPECT_EQ(a2.SortedTexts(), (V{"all-but-a1", "end-first", "end-second", "from-first", "from-second", "to-a2"}));
  EXPECT_EQ(b1.SortedTexts(), (V{"all-but-a1", "end-first", "end-second", "from-first", "from-second", "to-b1"}));
  EXPECT_EQ(a1.SortedBinaries(), (V{"bin-second", "bin-to-a1"}));
  EXPECT_EQ(a2.SortedBinaries(), (V{"bin-second"}));
  EXPECT_EQ(b1.SortedBinaries(), (V{"bin-second"}));
  EXPECT_EQ(first.AllErrors() + second.AllErrors(), "");
}

TEST(LoadBalancerRelay, ABroadcastGoesOnlyToTheBalancerAndIsDeliveredWhenItComesBack) {
  TTestBalancer balancer;
  balancer.Echo = false;
  TRelayServer server(balancer.Port);
  ASSERT_TRUE(Eventually([&] { return balancer.ReadyLogs().size() == 1; }));
  TMember member(server);
  ASSERT_TRUE(member.Connected);
  ASSERT_TRUE(Eventually([&] { return balancer.Owns({member.Guid}); }));

  server.S->Broadcast("held", "news", "", "", "");
  ASSERT_TRUE(Eventually([&] { return balancer.Logged("text |held"); }));
  // A local write after it overtakes nothing: the broadcast was not written
  // here.
  EXPECT_TRUE(server.S->WriteData(member.Guid, "marker"));
  ASSERT_TRUE(Eventually([&] { return member.Has("marker"); }));
  EXPECT_EQ(member.SortedTexts(), std::vector<std::string>{"marker"});

  // The balancer sends it back: delivered here, with its channel (the
  // member is not subscribed to "news", so only the second one reaches it).
  TnyxWSLoadBalancerMessage m;
  String envelope;
  m.Text = "held";
  m.Channel = "news";
  m.Write(envelope);
  balancer.SendToRelays(envelope);
  m.Text = "back";
  m.Channel = "";
  m.Write(envelope);
  balancer.SendToRelays(envelope);
  ASSERT_TRUE(Eventually([&] { return member.Has("back"); }));
  EXPECT_EQ(member.SortedTexts(), (std::vector<std::string>{"back", "marker"}));
}

TEST(LoadBalancerRelay, MalformedEnvelopesFromTheBalancerAreReportedAndDropped) {
  TTestBalancer balancer;
  TRelayServer server(balancer.Port);
  ASSERT_TRUE(Eventually([&] { return balancer.ReadyLogs().size() == 1; }));
  TMember member(server);
  ASSERT_TRUE(member.Connected);

  struct TCase {
    std::string Bytes;
    bool Binary;
    bool Malformed;
  };
  const std::vector<TCase> cases = {
      {"abc", false, true},                                  // no length
      {"999{\"guid\":\"\"}x", false, true},                  // a length beyond the text
      {"013{\"guid\":[1]}", false, true},                    // a member of the wrong kind
      {"000hello", false, false},                            // an empty header: a broadcast
      {"0000000099tooshort", true, true},                    // a Guid length beyond the bytes
      {"0000000000payload", true, false},                    // a broadcast: the header goes
      {"no header at all", true, false},                     // no envelope: goes out whole
  };
  for (const TCase& k : cases) {
    if (k.Binary)
      balancer.SendToRelays(k.Bytes, true);
    else
      balancer.SendToRelays(String(k.Bytes));
  }
  TnyxWSLoadBalancerMessage m;
  String envelope;
  m.Text = "end";
  m.Write(envelope);
  balancer.SendToRelays(envelope);
  ASSERT_TRUE(Eventually([&] { return member.Has("end"); })) << server.AllErrors() << server.RelayDisconnects.load();
  EXPECT_EQ(member.SortedTexts(), (std::vector<std::string>{"end", "hello"}));
  EXPECT_EQ(member.SortedBinaries(), (std::vector<std::string>{"no header at all", "payload"}));
  const std::string errors = server.AllErrors();
  size_t count = 0;
  for (size_t at = 0; (at = errors.find("Malformed load balancer message", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 4u) << errors;
  EXPECT_EQ(server.RelayDisconnects.load(), 0);
}

// ---- a balancer that stalls or drops ------------------------------------------------------

// Answers the upgrade and then reads nothing until it is freed.
struct TStalledBalancer {
  TStalledBalancer() {
    Fd = loopback::Listen(Port, 1, 4096);
    Thread = std::thread([this] {
      const int peer = ::accept(Fd, nullptr, nullptr);
      if (peer < 0) return;
      std::string head;
      loopback::ReadHeadInto(peer, head);
      const size_t at = head.find("Sec-WebSocket-Key: ");
      const std::string key = at == std::string::npos ? "" : head.substr(at + 19, head.find("\r\n", at) - at - 19);
      loopback::SendAll(peer, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                                  TnyxWSHandshake::GetAcceptKey(key) + "\r\n\r\n");
      std::unique_lock lock(Lock);
      Done.wait_for(lock, 20s, [this] { return Stop; });
      ::close(peer);
    });
  }
  ~TStalledBalancer() {
    {
      std::lock_guard g(Lock);
      Stop = true;
    }
    Done.notify_all();
    ::shutdown(Fd, SHUT_RDWR);
    Thread.join();
    ::close(Fd);
  }
  int Fd = -1;
  uint16_t Port = 0;
  std::thread Thread;
  std::mutex Lock;
  std::condition_variable Done;
  bool Stop = false;
};

TEST(LoadBalancerRelay, TheServerGoesOnServingItsOwnConnectionsWhenTheBalancerStallsOrDrops) {
  struct TCase {
    const char* Name;
    bool Stall;
  };
  for (const TCase& k : {TCase{"stall", true}, TCase{"drop", false}}) {
    SCOPED_TRACE(k.Name);
    TStalledBalancer stalled;
    TTestBalancer balancer;
    TRelayServer server(k.Stall ? stalled.Port : balancer.Port, [](TnyxWSHTTPServer* s) {
      // A stalled balancer is given up after this.
      s->ClientLoadBalancer()->WriteTimeout = 300;
      // The member's queue may wait on a busy machine; it is not under test.
      s->Options()->SafetyWriteTimeOut = 60000;
    });
    ASSERT_TRUE(Eventually([&] { return server.RelayConnects.load() == 1; }));
    TMember member(server);
    ASSERT_TRUE(member.Connected);
    if (k.Stall) {
      // More than the balancer's socket takes (a peer that never reads takes
      // about 4 MiB on loopback): the rest waits in the queue, and none of
      // these calls waits for the balancer. Where the balancer is given up
      // before the last of them, the rest is delivered to the member: less
      // than its queue's bound, or it would be dropped as a slow reader.
      const String big(256 * 1024, 'x');
      for (int i = 0; i < 24; ++i) server.S->Broadcast(big);
    } else {
      ASSERT_TRUE(Eventually([&] { return balancer.Owns({member.Guid}); }));
      balancer.RelaysNow().at(0)->Disconnect();
    }
    // The member is served meanwhile (after what broadcasts came to it).
    member.C->WriteData("hello");
    ASSERT_TRUE(Eventually([&] { return member.Has("echo:hello"); }, 60000)) << server.AllErrors();
    ASSERT_TRUE(Eventually([&] { return server.RelayDisconnects.load() == 1; })) << server.AllErrors();
    // Without a balancer a broadcast is delivered here.
    server.S->Broadcast("after");
    ASSERT_TRUE(Eventually([&] { return member.Has("after"); }));
  }
}

// ---- the client's look-up ------------------------------------------------------------------

TEST(LoadBalancerLookup, TheClientConnectsToTheServerTheBalancerOrTheListNames) {
  TTestBalancer balancer;
  TRelayServer target(balancer.Port);
  const std::string good = "ws:127.0.0.1:" + std::to_string(target.Port);
  struct TCase {
    const char* Name;
    String Answer;
    int32_t Status;
    std::vector<std::string> Servers;
    bool Connects;
    const char* Error;  // in OnLoadBalancerError; "" for none
  };
  TnyxWSLoadBalancerServerBinding binding;
  binding.Host = "127.0.0.1";
  binding.Port = target.Port;
  String answer;
  binding.Write(answer);
  const std::vector<TCase> cases = {
      {"answer", answer, 200, {}, true, ""},
      {"answer wins over the list", answer, 200, {"ws:127.0.0.1:1"}, true, ""},
      {"refused look-up, list", answer, 404, {good, "WS:127.0.0.1:" + std::to_string(target.Port)}, true, "404"},
      {"empty answer, list", "", 204, {good}, true, ""},
      {"not a binding", "{\"port\":\"x\"}", 200, {}, false, "not a server binding"},
      {"malformed list only", "", 503, {"junk", "ws:h:notaport", "a:b:c:d", "ws::1"}, false, "503"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    {
      std::lock_guard g(balancer.Lock);
      balancer.LookupAnswer = k.Answer;
      balancer.LookupStatus = k.Status;
    }
    std::mutex lock;
    std::string errors;
    auto* client = new TnyxWSClient();
    client->SetNotifyEvents(neNoSync);
    // Where it goes without a choice: nowhere (port 1 refuses).
    client->SetURL("ws://127.0.0.1:1/");
    client->LoadBalancer()->Enabled = true;
    client->LoadBalancer()->Host = "127.0.0.1";
    client->LoadBalancer()->Port = balancer.Port;
    for (const auto& s : k.Servers) client->LoadBalancer()->Servers()->Add(s);
    client->OnLoadBalancerError = [&](TObject*, const String& e) {
      std::lock_guard g(lock);
      errors += e + "\n";
    };
    EXPECT_EQ(client->Connect(5000), k.Connects);
    EXPECT_EQ(client->Port, k.Connects ? target.Port : 1);
    {
      std::lock_guard g(lock);
      if (*k.Error)
        EXPECT_NE(errors.find(k.Error), std::string::npos) << errors;
      else
        EXPECT_EQ(errors, "");
    }
    client->Free();
  }
}

// The look-up itself, without the connect that follows it.
class TLookupClient : public TnyxWSClient {
 public:
  using TnyxWSClient::DoLoadBalancer;
};

// A client that must go through its proxy asks the balancer through it too:
// the scripted proxy plays the balancer (127.0.0.1:4321, 0x10e1) behind the
// tunnel and records what it was asked.
TEST(LoadBalancerLookup, GoesThroughTheClientsProxy) {
  using namespace proxytest;
  TnyxWSLoadBalancerServerBinding binding;
  binding.Host = "127.0.0.1";
  binding.Port = 5555;
  String body;
  binding.Write(body);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string lookup = "GET /nyx@lb@client@get@binding HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n";
  struct TCase {
    const char* Name;
    std::string Proxy;
    Script Negotiation;
    std::string Asked;
  };
  const TCase cases[] = {
      {"HTTP CONNECT",
       "http://127.0.0.1:PORT",
       {ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 Connection established\r\n\r\n")},
       "CONNECT 127.0.0.1:4321 HTTP/1.0\r\n\r\n"},
      {"SOCKS 5",
       "socks5://127.0.0.1:PORT",
       {Read(3), Send(Hex("05 00")), Read(10), Send(Hex("05 00 00 01 00000000 0000"))},
       Hex("05 01 00") + Hex("05 01 00 01 7f000001 10e1")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Script script = c.Negotiation;
    // The look-up's head ends with its last line (the CONNECT's end is
    // in the bytes already read).
    script.push_back(ReadUntil("Connection: close\r\n\r\n"));
    script.push_back(Send(answer));
    script.push_back(Close());
    ScriptedProxy proxy({script});
    auto* client = new TLookupClient();
    client->SetNotifyEvents(neNoSync);
    client->SetURL("ws://127.0.0.1:1/");
    client->LoadBalancer()->Enabled = true;
    client->LoadBalancer()->Host = "127.0.0.1";
    client->LoadBalancer()->Port = 4321;
    std::string url = c.Proxy;
    url.replace(url.find("PORT"), 4, std::to_string(proxy.Port()));
    String error;
    ASSERT_TRUE(client->Proxy()->AddURL(url, error)) << error;
    String errors;
    client->OnLoadBalancerError = [&](TObject*, const String& e) { errors += e + "\n"; };
    EXPECT_TRUE(client->DoLoadBalancer()) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(client->Host, "127.0.0.1");
    EXPECT_EQ(client->Port, 5555);
    const std::string asked = proxy.Received(0);
    EXPECT_EQ(asked.substr(0, c.Asked.size() + lookup.size()), c.Asked + lookup);
    client->Free();
  }
}

// The look-up's answer reader, fed one more byte at a time.
TEST(LoadBalancerLookup, TheAnswerReaderTakesBoundedAnswersApartInAnyPieces) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    bool EndsWithClose;
    TnyxWSLookupStatus Status;
    std::string BodyOrError;
  };
  const std::string big(70000, 'b');
  const std::vector<TCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, lsComplete, "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=1\r\nlo\r\n0\r\n\r\n", false,
       lsComplete, "hello"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nhello", true, lsComplete, "hello"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, lsComplete, ""},
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, lsFailed, "404 Not Found"},
      {"no status line", "hello there\r\n\r\n", false, lsFailed, "no status line"},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", false, lsFailed, "too large"},
      {"too large until close", "HTTP/1.1 200 OK\r\n\r\n" + big, false, lsFailed, "too large"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, lsFailed, "malformed"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, lsFailed,
       "cannot be framed"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, lsFailed, "ended inside its body"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-", true, lsFailed, "ended inside its head"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TnyxWSLookupAnswerReader reader;
    const auto* bytes = reinterpret_cast<const uint8_t*>(k.Bytes.data());
    TnyxWSLookupStatus status = lsNeedMore;
    size_t n = 0;
    for (; n <= k.Bytes.size() && status == lsNeedMore; ++n)
      status = reader.Feed({bytes, n}, k.EndsWithClose && n == k.Bytes.size());
    EXPECT_EQ(status, k.Status);
    if (k.Status == lsComplete) {
      // Not before its last byte.
      EXPECT_EQ(n, k.Bytes.size() + 1);
      EXPECT_EQ(reader.Body(), k.BodyOrError);
    } else {
      EXPECT_NE(reader.Error().find(k.BodyOrError), std::string::npos) << reader.Error();
    }
  }
}

}  // namespace
}  // namespace nyx
