// WebSocket over TLS: our client component against our server component on
// one TLS port (WebSocket and HTTP), verification failures, peers that do
// not speak TLS, and many clients at once. Certificates come from the
// test-time set of toolkit/TlsTestCerts.h.
#include "websocket/nyxWebSocket_TLS.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Owned.h"

#include "support/Latch.h"
#include "support/LoopbackSockets.h"
#include "tests/websocket/ws_test_util.h"
#include "tests/websocket/ws_tls_server.h"
#include "toolkit/TlsTestCerts.h"
#include "toolkit/nyxFw_IOHandler_IO_Server_OpenSSL_IOCP.h"
#include "websocket/nyxWebSocket_ClientComponent.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

using wstest::WaitFor;
using tlstest::Cert;
using tlstest::TReports;
using tlstest::TTLSServer;

// A client of wss://localhost:aPort/echo that verifies against the test CA.
TnyxWSClient* NewTLSClient(uint16_t aPort, TReports& aReports, const std::string& aCA = "ca.pem") {
  auto* client = new TnyxWSClient();
  client->SetNotifyEvents(neNoSync);
  client->SetURL("wss://localhost:" + std::to_string(aPort) + "/echo");
  client->TLSOptions()->VerifyCertificate = true;
  client->TLSOptions()->RootCertFile = Cert(aCA);
  aReports.Attach(client);
  return client;
}

// A plain TCP socket to 127.0.0.1.
struct TRawSocket {
  explicit TRawSocket(uint16_t aPort) { Fd = loopback::Connect(aPort, Connected); }
  ~TRawSocket() { close(Fd); }
  void Send(const std::string& aText) { loopback::SendAll(Fd, aText); }
  // Everything until the server closes; false when it is still open after
  // the bound that only fails.
  bool ReadUntilClosed(std::string& aOut) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nyx::testing::kFailAfterMs);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{Fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(Fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      aOut.append(buf, size_t(n));
    }
    return false;
  }
  int Fd = -1;
  bool Connected = false;
};

// A TLS client that upgrades and then never reads, its receive buffer as
// small as the system allows: what the server writes to it piles up on the
// server's side.
struct TStalledTLSClient {
  explicit TStalledTLSClient(uint16_t aPort) : Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    Context->SetMethod(sslvSSLv23);
    Context->SetSSLVersions(AllSSLVersions);
    Context->BuildContext(sslCtxClient);
    Session->SetSSLContext(Context.get());
    Session->SetHostName("localhost");
    Session->Connect(TSocket(Fd));
    const std::string request =
        "GET /stalled HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    Session->Send(TIdByteSpan(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    // Byte by byte: nothing after the head is taken.
    uint8_t b = 0;
    while (Head.find("\r\n\r\n") == std::string::npos && Session->Recv(std::span<uint8_t>(&b, 1)) == 1)
      Head += char(b);
  }
  ~TStalledTLSClient() { Close(); }
  // Goes away without reading: a send that waits for it fails.
  void Close() {
    Session->Detach();
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }
  int Fd;
  TOwned<TIdSSLContext> Context{new TIdSSLContext};
  TOwned<TIdSSLSocket> Session{new TIdSSLSocket(nullptr)};
  std::string Head;
};

TEST(WebSocketTLS, CertificatesAreMade) { ASSERT_FALSE(test::TlsTestCerts().Dir().empty()); }

TEST(WebSocketTLS, OurClientAndServerExchangeTextAndBinaryOverTLS) {
  // A thread per connection, and the event engine under both names.
  for (auto [deflate, engine] : {std::pair{false, iohDefault}, std::pair{true, iohDefault}, std::pair{false, iohIOCP},
                                 std::pair{true, iohIOCP}, std::pair{true, iohEPOLL}}) {
    SCOPED_TRACE(::testing::Message() << "deflate " << deflate << ", I/O handler " << int(engine));
    TTLSServer server("server.pem", "server.key", deflate, engine);
    const uint16_t port = server.Start();
    EXPECT_TRUE(server.S->SSL());
    if (engine != iohDefault) {
      EXPECT_NE(dynamic_cast<TnyxIdServerIOHandlerOpenSSLIOCP*>(server.S->HandlerSSL()), nullptr);
      EXPECT_EQ(server.S->HTTPServer()->IOHandler(), server.S->HandlerSSL());
    }
    TReports reports;
    TnyxWSClient* client = NewTLSClient(port, reports);
    client->Extensions()->PerMessage_Deflate()->Enabled = deflate;
    std::mutex lock;
    std::vector<std::string> texts, binaries;
    client->OnMessage = [&](TnyxWSConnection*, const String& t) {
      std::lock_guard g(lock);
      texts.push_back(t);
    };
    client->OnBinary = [&](TnyxWSConnection*, TMemoryStream* s) {
      std::lock_guard g(lock);
      binaries.emplace_back(reinterpret_cast<const char*>(s->Memory()), size_t(s->Size()));
    };
    ASSERT_TRUE(client->Connect(10000)) << reports.All() << server.Reports.All();
    const std::string big = std::string(200000, 'a') + "end";
    client->WriteData("hello \xc3\xbc");
    client->WriteData(big);
    TMemoryStream bytes;
    std::string binary(70000, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = char(i * 7);
    bytes.WriteBuffer(binary.data(), int64_t(binary.size()));
    client->WriteData(&bytes);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard g(lock);
      return texts.size() == 2 && binaries.size() == 1;
    })) << texts.size() << " texts, " << binaries.size() << " binaries; " << reports.All() << server.Reports.All();
    EXPECT_EQ(texts[0], "hello \xc3\xbc");
    EXPECT_EQ(texts[1], big);
    EXPECT_EQ(binaries[0], binary);
    auto connection = client->Connection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->Extensions()->PerMessage_Deflate()->Enabled, deflate);
    EXPECT_TRUE(client->Disconnect(10000));
    client->Free();
    EXPECT_EQ(reports.All(), "");
  }
}

TEST(WebSocketTLS, VersionsMeetOrFailWithTheirErrors) {
  // A side that leaves the version open meets TLS 1.2 and 1.3-only peers;
  // fixed versions that differ fail on both sides.
  struct Case {
    TwsTLSVersions Server, Client;
    const char* ClientError;  // nullptr: connects
    const char* ServerError;
  } cases[] = {
      {tlsUndefined, tlsUndefined, nullptr, nullptr},
      {tls1_2, tlsUndefined, nullptr, nullptr},
      {tls1_3, tlsUndefined, nullptr, nullptr},
      {tlsUndefined, tls1_2, nullptr, nullptr},
      {tlsUndefined, tls1_3, nullptr, nullptr},
      {tls1_2, tls1_2, nullptr, nullptr},
      {tls1_3, tls1_3, nullptr, nullptr},
      {tls1_3, tls1_2, "protocol version", "unsupported protocol"},
      {tls1_2, tls1_3, "handshake failure", "no shared cipher"},
  };
  for (const Case& k : cases) {
    const std::string name = std::string(EnumToName(k.Server)) + "/" + std::string(EnumToName(k.Client));
    TTLSServer server;
    server.S->SSLOptions()->Version = k.Server;
    server.S->SetSSL(false);
    server.S->SetSSL(true);
    const uint16_t port = server.Start();
    TReports reports;
    TnyxWSClient* client = NewTLSClient(port, reports);
    client->TLSOptions()->Version = k.Client;
    EXPECT_EQ(client->Connect(10000), k.ClientError == nullptr) << name << ": " << reports.All();
    if (k.ClientError) {
      EXPECT_NE(reports.All().find(k.ClientError), std::string::npos) << name << ": " << reports.All();
      EXPECT_TRUE(WaitFor([&] { return server.Reports.All().find(k.ServerError) != std::string::npos; }))
          << name << ": " << server.Reports.All();
    }
    client->Free();
  }
}

TEST(WebSocketTLS, VerificationFailuresAreConnectErrors) {
  struct Case {
    const char* Name;
    const char* ServerCert;
    const char* ServerKey;
    int32_t Error;  // X509_V_ERR_...
  } cases[] = {
      {"unknown CA", "other-server.pem", "other-server.key", 20},
      {"wrong host name", "far.pem", "far.key", 62},
  };
  for (const Case& k : cases) {
    TTLSServer server(k.ServerCert, k.ServerKey);
    const uint16_t port = server.Start();
    for (bool overrule : {false, true}) {
      TReports reports;
      TnyxWSClient* client = NewTLSClient(port, reports);
      std::vector<int32_t> errors;
      client->OnSSLVerifyPeer = [&](TObject*, TIdX509*, bool ok, int32_t, int32_t error, bool& accept) {
        if (!ok) errors.push_back(error);
        if (overrule) accept = true;
      };
      EXPECT_EQ(client->Connect(10000), overrule) << k.Name << "\n" << reports.All();
      ASSERT_FALSE(errors.empty()) << k.Name;
      EXPECT_EQ(errors.front(), k.Error) << k.Name;
      if (!overrule) {
        EXPECT_NE(reports.All().find(RSOSSLConnectError), std::string::npos) << k.Name << ": " << reports.All();
        EXPECT_NE(reports.All().find("certificate verify failed"), std::string::npos) << k.Name << ": " << reports.All();
        EXPECT_FALSE(client->Connected());
      }
      client->Free();
    }
  }
}

TEST(WebSocketTLS, AClientThatDoesNotVerifyAcceptsAnyCertificate) {
  TTLSServer server("other-server.pem", "other-server.key");
  const uint16_t port = server.Start();
  TReports reports;
  TnyxWSClient* client = NewTLSClient(port, reports);
  client->TLSOptions()->VerifyCertificate = false;
  EXPECT_TRUE(client->Connect(10000)) << reports.All();
  client->Free();
}

TEST(WebSocketTLS, PlainPeersOnTheTLSPortAreDroppedWithAReport) {
  TTLSServer server;
  server.S->HandshakeTimeOut = 1000;  // bounds the silent peer below
  const uint16_t port = server.Start();
  {
    // A plain HTTP request is no TLS handshake.
    TRawSocket raw(port);
    ASSERT_TRUE(raw.Connected);
    raw.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(raw.ReadUntilClosed(answer));
    EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << answer;
  }
  {
    // Silence is bounded by the handshake time-out.
    TRawSocket raw(port);
    ASSERT_TRUE(raw.Connected);
    std::string answer;
    EXPECT_TRUE(raw.ReadUntilClosed(answer));
  }
  // A plain WebSocket client fails to connect rather than hanging.
  TReports reports;
  auto* client = new TnyxWSClient();
  client->SetNotifyEvents(neNoSync);
  client->SetURL("ws://127.0.0.1:" + std::to_string(port) + "/echo");
  client->ReadTimeout = 2000;
  reports.Attach(client);
  EXPECT_FALSE(client->Connect(5000));
  client->Free();
  ASSERT_TRUE(WaitFor([&] { return server.Reports.All().find(RSOSSLAcceptError) != std::string::npos; }))
      << server.Reports.All();
  EXPECT_EQ(server.S->Count(), 0);
}

TEST(WebSocketTLS, HTTPRequestsOnTheTLSPortReachTheDispatcher) {
  // Without HTTP2Options.Enabled a client that offers h2 by ALPN gets
  // HTTP/1.1 and nothing announces h2; with it, h2 is chosen by ALPN and
  // HTTP/1.1 answers carry the Alt-Svc line for this port.
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2);
    TTLSServer server;
    server.S->HTTP2Options()->Enabled = http2;
    server.S->HTTP2Options()->AltSvc()->Enabled = true;
    const uint16_t port = server.Start();
    for (const char* version : {"--http1.1", "--http2"}) {
      SCOPED_TRACE(version);
      const bool h2 = http2 && std::string(version) == "--http2";
      const std::string out = test::RunCommand("curl -sS -i -v " + std::string(version) +
                                               " --max-time 20 --cacert '" + Cert("ca.pem") + "' https://localhost:" +
                                               std::to_string(port) + "/page 2>&1");
      EXPECT_EQ(out.find("HTTP/1.1 200") != std::string::npos, !h2) << out;
      EXPECT_EQ(out.find("HTTP/2 200") != std::string::npos, h2) << out;
      EXPECT_EQ(out.find("accepted h2") != std::string::npos || out.find("ALPN: server accepted h2") != std::string::npos,
                h2)
          << out;
      EXPECT_NE(out.find("\r\n\r\nover tls:/page"), std::string::npos) << out;
      const std::string altSvc = "Alt-Svc: h2=\":" + std::to_string(port) + "\"";
      EXPECT_EQ(out.find(altSvc) != std::string::npos, http2 && !h2) << out;
    }
  }
}

TEST(WebSocketTLS, HTTPSRequestBodiesAreReadWholeInBothModes) {
  // Bodies over more than one TLS record, each sent twice on one kept
  // connection: on the engine every record the socket brought is read
  // before the connection waits for readiness again, as on a thread.
  const std::string dir = test::TlsTestCerts().Dir();
  ASSERT_FALSE(dir.empty());
  struct TCase {
    size_t Size;
  };
  const TCase cases[] = {{1}, {16000}, {17000}, {3000000}};
  for (TwsIOHandler mode : {iohDefault, iohIOCP}) {
    TTLSServer server("server.pem", "server.key", false, mode);
    // No body may take its time-out to arrive: a hang fails the test.
    server.S->HTTPServer()->BodyTimeOut = 60000;
    server.S->HTTPServer()->HeadTimeOut = 60000;
    server.S->SetKeepAlive(true);
    server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      uint64_t sum = 0;
      int64_t size = 0;
      if (q->PostStream) {
        std::string body(size_t(q->PostStream->Size()), '\0');
        q->PostStream->SetPosition(0);
        q->PostStream->ReadBuffer(body.data(), int64_t(body.size()));
        for (size_t i = 0; i < body.size(); ++i) sum += uint8_t(body[i]) * (i % 251 + 1);
        size = int64_t(body.size());
      }
      r->ContentText = "body " + IntToStr(size) + " " + IntToStr(int64_t(sum));
    };
    const uint16_t port = server.Start();
    for (const TCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << "I/O handler " << int(mode) << ", " << c.Size << " bytes");
      std::string body(c.Size, '\0');
      uint64_t sum = 0;
      for (size_t i = 0; i < body.size(); ++i) {
        body[i] = char(i * 131 + i / 7);
        sum += uint8_t(body[i]) * (i % 251 + 1);
      }
      const std::string file = dir + "/body-" + std::to_string(getpid()) + "-" + std::to_string(c.Size);
      {
        std::ofstream out(file, std::ios::binary);
        out.write(body.data(), std::streamsize(body.size()));
      }
      const std::string url = "https://localhost:" + std::to_string(port) + "/post";
      const std::string out = test::RunCommand(
          "curl -sS --max-time 30 --cacert '" + Cert("ca.pem") + "' -H 'Content-Type: application/octet-stream'" +
          " --data-binary @'" + file + "' -w ' %{http_code} %{num_connects}\\n' " + url + " " + url + " 2>&1");
      std::remove(file.c_str());
      const std::string answer = "body " + std::to_string(c.Size) + " " + std::to_string(sum);
      EXPECT_EQ(out, answer + " 200 1\n" + answer + " 200 0\n");
    }
  }
}

TEST(WebSocketTLS, ThePortQueryDecidesWhereTLSRuns) {
  // SSLOptions.Port names the TLS port: another port stays plain.
  TTLSServer server;
  server.S->SSLOptions()->Port = 1;
  const uint16_t port = server.Start();
  TRawSocket raw(port);
  raw.Send("GET /plain HTTP/1.0\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(raw.ReadUntilClosed(answer));
  EXPECT_NE(answer.find("over tls:/plain"), std::string::npos) << answer;
}

TEST(WebSocketTLS, OptionsReachTheHandlers) {
  TTLSServer server;
  server.S->SSLOptions()->Version = tls1_2;
  server.S->SetSSL(false);
  EXPECT_EQ(server.S->HandlerSSL(), nullptr);
  server.S->SetSSL(true);
  auto* handler = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(server.S->HandlerSSL());
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->SSLOptions()->Method(), sslvTLSv1_2);
  EXPECT_EQ(handler->SSLOptions()->Mode, sslmServer);
  // On Linux epoll is the event engine: TLS runs on it, with the same options.
  server.S->IOHandlerOptions()->IOHandlerType = iohEPOLL;
  server.S->SetSSL(false);
  server.S->SetSSL(true);
  EXPECT_TRUE(server.S->SSL());
  auto* engine = dynamic_cast<TnyxIdServerIOHandlerOpenSSLIOCP*>(server.S->HandlerSSL());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->SSLOptions()->Method(), sslvTLSv1_2);
  EXPECT_EQ(engine->SSLOptions()->Mode, sslmServer);
  EXPECT_EQ(TLSMethodOf(tls1_3, sslvSSLv23), sslvTLSv1_3);
  EXPECT_EQ(TLSMethodOf(tlsUndefined, sslvSSLv23), sslvSSLv23);
  EXPECT_EQ(VerifyDepthOf(0), 100);
  EXPECT_EQ(VerifyDepthOf(2), 2);
}

// The echo over TLS with many clients at once: every client connects,
// waits until all are connected, then echoes a text and a binary. The
// clients' handlers come from OnSSLGetHandler and share one context that
// verifies against the test CA: a context of its own parses the system's CA
// bundle, which with OpenSSL 3.0 costs each connect tens of milliseconds.
// A client that never reads holds up no broadcast to the others: the
// server's records for it wait in its socket's queue (the write time-out is
// long, so only the queue's bound can drop it), the reading client gets
// every message while the stalled one is still connected, and once its
// queue is past the bound the stalled one is dropped.
TEST(WebSocketTLS, AClientThatNeverReadsHoldsUpNoBroadcast) {
  // Declared before the server and the client, whose ends may still fire
  // their events.
  std::atomic<int> connects{0}, disconnects{0}, got{0};
  TTLSServer server;
  server.S->Options()->WriteTimeOut = 600000;
  server.S->OnConnect = [&](TnyxWSConnection*) { ++connects; };
  server.S->OnDisconnect = [&](TnyxWSConnection*, int32_t) { ++disconnects; };
  const uint16_t port = server.Start();
  TStalledTLSClient stalled(port);
  ASSERT_NE(stalled.Head.find(" 101 "), std::string::npos) << stalled.Head;
  TReports reports;
  TnyxWSClient* reader = NewTLSClient(port, reports);
  auto freeReader = OnScopeExit([reader] { reader->Free(); });
  constexpr size_t kSize = 65536;
  reader->OnMessage = [&](TnyxWSConnection*, const String& t) {
    if (t.size() == kSize) ++got;
  };
  ASSERT_TRUE(reader->Connect(10000)) << reports.All() << server.Reports.All();
  ASSERT_TRUE(WaitFor([&] { return connects.load() == 2; }));
  const String message(kSize, 'm');
  // More than the stalled socket's buffers on both ends take (a loopback
  // send buffer grows to 4 MiB), less than its queue may hold (8 MiB).
  constexpr int kWithin = 96;
  std::thread broadcaster([&] {
    for (int i = 0; i < kWithin; ++i) server.S->Broadcast(message);
  });
  // Beside a busy test on two cores under TSan the messages take tens of
  // seconds to go through: the waits allow for that.
  constexpr auto kUnderLoad = std::chrono::seconds(120);
  const bool all = WaitFor([&] { return got.load() == kWithin; }, kUnderLoad);
  EXPECT_TRUE(all) << got.load() << " of " << kWithin << " while the stalled client held the broadcast up";
  EXPECT_EQ(disconnects.load(), 0) << "the stalled client is still connected";
  if (!all) stalled.Close();  // a write waiting for it fails
  broadcaster.join();
  // Past the queue's bound the stalled client is dropped, as for plain sockets.
  constexpr int kBeyond = 160;
  for (int i = 0; i < kBeyond; ++i) server.S->Broadcast(message);
  EXPECT_TRUE(WaitFor([&] { return disconnects.load() >= 1; }, kUnderLoad)) << "the stalled client is dropped";
  EXPECT_TRUE(WaitFor([&] { return got.load() == kWithin + kBeyond; }, kUnderLoad)) << got.load();
  EXPECT_TRUE(reader->Disconnect(10000));
}

TEST(WebSocketTLS, TwoHundredConcurrentClientsEchoOverTLS) {
  constexpr int kClients = 200;
  TIdSSLContext shared;
  TIdSSLOptions options;
  options.SetSSLVersions(TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3});
  options.Mode = sslmClient;
  options.RootCertFile = Cert("ca.pem");
  options.VerifyMode = TIdSSLVerifyModeSet{sslvrfPeer};
  options.VerifyDepth = 9;
  CopySSLOptionsToContext(options, shared);
  shared.BuildContext(sslCtxClient);
  std::atomic<int> supplied{0};
  TTLSServer server;
  server.S->HandshakeTimeOut = 30000;
  const uint16_t port = server.Start();
  std::atomic<int> connected{0}, echoed{0};
  std::mutex failLock;
  std::string failures;
  std::vector<std::thread> threads;
  threads.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      TReports reports;
      TnyxWSClient* client = NewTLSClient(port, reports);
      client->OnSSLGetHandler = [&](TObject*, TwsSSLHandler, TIdSSLIOHandlerSocketBase*& handler) {
        auto* h = new TIdSSLIOHandlerSocketOpenSSL();
        h->SetPassThrough(false);
        h->SetSSLContext(&shared);
        h->SetURIToCheck("https://localhost/");
        handler = h;
        ++supplied;
      };
      std::atomic<int> got{0};
      const std::string text = "client " + std::to_string(i);
      const std::string binary(1000 + i, char(i));
      client->OnMessage = [&](TnyxWSConnection*, const String& t) {
        if (t == text) ++got;
      };
      client->OnBinary = [&](TnyxWSConnection*, TMemoryStream* s) {
        if (std::string(reinterpret_cast<const char*>(s->Memory()), size_t(s->Size())) == binary) ++got;
      };
      bool ok = client->Connect(60000);
      if (ok) {
        ++connected;
        WaitFor([&] { return connected.load() == kClients; });
        client->WriteData(text);
        TMemoryStream bytes;
        bytes.WriteBuffer(binary.data(), int64_t(binary.size()));
        client->WriteData(&bytes);
        ok = WaitFor([&] { return got.load() == 2; });
        if (ok) ++echoed;
      }
      if (!ok) {
        std::lock_guard g(failLock);
        failures += "client " + std::to_string(i) + ": " + reports.All();
      }
      client->Free();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(connected.load(), kClients) << failures;
  EXPECT_EQ(echoed.load(), kClients) << failures;
  EXPECT_EQ(supplied.load(), kClients);
}

}  // namespace
}  // namespace nyx
