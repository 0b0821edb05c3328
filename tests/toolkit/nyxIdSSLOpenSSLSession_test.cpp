// IO-mode sessions (memory buffers) driven step by step: the test moves the
// encrypted bytes between our server session and an OpenSSL client session
// that also runs over memory buffers, so every flight and every cut is the
// test's choice.
#include "toolkit/nyxIdSSLOpenSSLSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TlsTestCerts.h"

namespace nyx {
namespace {

using namespace OpenSSL;

std::string Text(const TIdBytes& aBytes) { return std::string(aBytes.begin(), aBytes.end()); }
TIdByteSpan Span(const std::string& aText) {
  return TIdByteSpan(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

// The client: an OpenSSL session over two memory buffers.
struct TMemoryClient {
  explicit TMemoryClient(TIdSSLVersion aVersion, size_t aALPNNames = 0) {
    Context->SetMethod(aVersion);
    Context->SetSSLVersions({aVersion});
    // Many long ALPN names make a ClientHello of several KiB.
    for (size_t i = 0; i < aALPNNames; ++i) Context->ALPNProtocols()->Add(std::string(200, char('a' + i % 26)));
    Context->BuildContext(sslCtxClient);
    Ssl = SSL_new(Context->Context());
    In = BIO_new(BIO_s_mem());
    Out = BIO_new(BIO_s_mem());
    SSL_set_bio(Ssl, In, Out);
    SSL_set_connect_state(Ssl);
  }
  ~TMemoryClient() { SSL_free(Ssl); }
  bool Step() { return SSL_do_handshake(Ssl) == 1; }
  TIdBytes Take() {
    TIdBytes out;
    uint8_t chunk[4096];
    for (int n; BIO_pending(Out) > 0 && (n = BIO_read(Out, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + n);
    return out;
  }
  void Give(const TIdBytes& aBytes) {
    if (!aBytes.empty()) BIO_write(In, aBytes.data(), int(aBytes.size()));
  }
  void Write(const std::string& aText) { ASSERT_EQ(SSL_write(Ssl, aText.data(), int(aText.size())), int(aText.size())); }
  std::string Read() {
    std::string text;
    char chunk[4096];
    for (int n; (n = SSL_read(Ssl, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    ERR_clear_error();
    return text;
  }

  TOwned<TIdSSLContext> Context{new TIdSSLContext};
  SSL* Ssl = nullptr;
  BIO* In = nullptr;
  BIO* Out = nullptr;
};

// Our server session in IO mode with what it hands out collected.
struct TMemoryServer {
  explicit TMemoryServer(TIdSSLVersion aVersion) {
    Context->SetMethod(aVersion);
    Context->SetSSLVersions({aVersion});
    Context->CertFile = test::TlsTestCerts().Path("server.pem");
    Context->KeyFile = test::TlsTestCerts().Path("server.key");
    Context->BuildContext(sslCtxServer);
    Session->SetIO(true);
    Session->SetSSLContext(Context.get());
    Session->OnSSLIO_HandShake = [this](TObject*, const TIdBytes& b) { Out.insert(Out.end(), b.begin(), b.end()); };
    Session->OnSSLIO_Write = [this](TObject*, const TIdBytes& b) { Out.insert(Out.end(), b.begin(), b.end()); };
    Session->OnSSLIO_Read = [this](TObject*, const TIdBytes& b) { WithHandshake += Text(b); };
    Session->Accept(INVALID_SOCKET);
  }
  TIdBytes Take() {
    TIdBytes out;
    out.swap(Out);
    return out;
  }

  TOwned<TIdSSLContext> Context{new TIdSSLContext};
  TOwned<TIdSSLSocket> Session{new TIdSSLSocket(nullptr)};
  TIdBytes Out;
  std::string WithHandshake;  // what OnSSLIO_Read delivered
};

// Runs the handshake: each flight goes over in pieces of at most aPiece
// bytes, one DoIOSSL_HandShake per piece. Once the client is through it
// sends aFirst at once, behind its last flight. The client's first flight's
// size is returned through aHello.
void Handshake(TMemoryClient& aClient, TMemoryServer& aServer, size_t aPiece, const std::string& aFirst,
               size_t& aHello, int& aSteps) {
  aHello = 0;
  aSteps = 0;
  bool clientDone = false, sent = false;
  for (int round = 0; round < 10 && !(clientDone && aServer.Session->IOSSL_HandShake() && sent); ++round) {
    if (!clientDone && aClient.Step()) clientDone = true;
    if (clientDone && !sent) {
      aClient.Write(aFirst);
      sent = true;
    }
    const TIdBytes flight = aClient.Take();
    if (aHello == 0) aHello = flight.size();
    for (size_t at = 0; at < flight.size(); at += aPiece) {
      const TIdBytes piece(flight.begin() + ptrdiff_t(at), flight.begin() + ptrdiff_t(std::min(flight.size(), at + aPiece)));
      if (aServer.Session->IOSSL_HandShake()) {
        aServer.Session->Feed(piece);
        continue;
      }
      aServer.Session->DoIOSSL_HandShake(piece);
      ++aSteps;
    }
    aClient.Give(aServer.Take());
  }
  ASSERT_TRUE(clientDone);
  ASSERT_TRUE(aServer.Session->IOSSL_HandShake());
}

// What Recv(span) gives with a buffer of aSize, while DecryptedWaiting says
// there is more.
std::string ReadAll(TIdSSLSocket& aSession, size_t aSize) {
  std::string text;
  std::vector<uint8_t> buffer(aSize);
  while (aSession.DecryptedWaiting()) {
    const int32_t n = aSession.Recv(std::span<uint8_t>(buffer));
    if (n <= 0) {
      ADD_FAILURE() << "DecryptedWaiting, but Recv gave " << n;
      break;
    }
    text.append(buffer.begin(), buffer.begin() + n);
  }
  return text;
}

struct THandshakeCase {
  TIdSSLVersion version;
  size_t piece;       // bytes per handshake step
  size_t alpnNames;   // 40: a ClientHello over 8 KiB
  const char* name;
};
void PrintTo(const THandshakeCase& c, std::ostream* os) { *os << c.name; }

class TMemoryHandshake : public ::testing::TestWithParam<THandshakeCase> {};

// The handshake completes over several steps, whatever the pieces the bytes
// come in (a ClientHello larger than 4 KiB among them); application bytes
// that come with the client's last flight are delivered in that step (TLS
// 1.3; under 1.2 the client speaks after the server's last flight).
TEST_P(TMemoryHandshake, CompletesAndDeliversWhatCameWithTheLastFlight) {
  const THandshakeCase& k = GetParam();
  TMemoryClient client(k.version, k.alpnNames);
  TMemoryServer server(k.version);
  size_t hello = 0;
  int steps = 0;
  Handshake(client, server, k.piece, "first words", hello, steps);
  EXPECT_GE(steps, 2);
  if (k.alpnNames) {
    EXPECT_GT(hello, 8192u);
  }
  if (k.version == sslvTLSv1_3) {
    EXPECT_EQ(server.WithHandshake, "first words");
    EXPECT_FALSE(server.Session->DecryptedWaiting());
  } else {
    EXPECT_EQ(server.WithHandshake + ReadAll(*server.Session, 4096), "first words");
  }
  // And back.
  const std::string answer = "answer";
  EXPECT_EQ(server.Session->Send(Span(answer)), int32_t(answer.size()));
  client.Give(server.Take());
  EXPECT_EQ(client.Read(), answer);
}

INSTANTIATE_TEST_SUITE_P(
    IO, TMemoryHandshake,
    ::testing::Values(THandshakeCase{sslvTLSv1_3, 1 << 20, 0, "TLS13_WholeFlights"},
                      THandshakeCase{sslvTLSv1_3, 4096, 40, "TLS13_BigHelloIn4KiBPieces"},
                      THandshakeCase{sslvTLSv1_3, 700, 40, "TLS13_BigHelloIn700BytePieces"},
                      THandshakeCase{sslvTLSv1_2, 1 << 20, 0, "TLS12_WholeFlights"},
                      THandshakeCase{sslvTLSv1_2, 4096, 40, "TLS12_BigHelloIn4KiBPieces"}),
    [](const auto& info) { return std::string(info.param.name); });

// Plaintext larger than the caller's buffer stays in the session until it
// is read, and DecryptedWaiting tells the caller it is there; both read
// forms give every byte in order.
TEST(TIdSSLSocketIO, PlaintextBeyondTheCallersBufferIsKeptAndTold) {
  for (TIdSSLVersion version : {sslvTLSv1_2, sslvTLSv1_3}) {
    TMemoryClient client(version);
    TMemoryServer server(version);
    size_t hello = 0;
    int steps = 0;
    Handshake(client, server, 1 << 20, "x", hello, steps);
    std::string early = server.WithHandshake + ReadAll(*server.Session, 16);
    ASSERT_EQ(early, "x");
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i * 7 % 26);
    client.Write(big);
    const TIdBytes records = client.Take();
    // A part of a record: nothing to give yet, and Recv says so.
    server.Session->Feed(TIdByteSpan(records.data(), 100));
    EXPECT_FALSE(server.Session->DecryptedWaiting());
    uint8_t one[1];
    EXPECT_EQ(server.Session->Recv(std::span<uint8_t>(one)), -1);
    EXPECT_EQ(server.Session->TranslateSSLError(-1), 2) << "want read";
    server.Session->Feed(TIdByteSpan(records.data() + 100, records.size() - 100));
    EXPECT_EQ(ReadAll(*server.Session, 1000), big);
    EXPECT_FALSE(server.Session->DecryptedWaiting());

    client.Write(big);
    TIdBytes buffer = client.Take();
    EXPECT_EQ(server.Session->Recv(buffer), int32_t(big.size()));
    EXPECT_EQ(Text(buffer), big);
  }
}

// Plaintext that arrives together with the peer's close notification is
// delivered; the close comes with the next read.
TEST(TIdSSLSocketIO, PlaintextBeforeThePeersCloseIsDelivered) {
  TMemoryClient client(sslvTLSv1_3);
  TMemoryServer server(sslvTLSv1_3);
  size_t hello = 0;
  int steps = 0;
  Handshake(client, server, 1 << 20, "x", hello, steps);
  client.Write("last words");
  SSL_shutdown(client.Ssl);
  TIdBytes buffer = client.Take();
  EXPECT_EQ(server.Session->Recv(buffer), 10);
  EXPECT_EQ(Text(buffer), "last words");
  buffer.clear();
  EXPECT_EQ(server.Session->Recv(buffer), 0);
  uint8_t one[1];
  EXPECT_EQ(server.Session->Recv(std::span<uint8_t>(one)), 0) << "closed";
}

// Our close notification goes to OnSSLIO_Write (an engine sends it and
// waits for nothing); before the handshake is done there is none.
TEST(TIdSSLSocketIO, CloseNotifyHandsOursToTheWriteEvent) {
  {
    TMemoryServer server(sslvTLSv1_3);
    server.Session->CloseNotify();
    EXPECT_TRUE(server.Take().empty());
  }
  TMemoryClient client(sslvTLSv1_3);
  TMemoryServer server(sslvTLSv1_3);
  size_t hello = 0;
  int steps = 0;
  Handshake(client, server, 1 << 20, "x", hello, steps);
  (void)server.Take();
  server.Session->CloseNotify();
  client.Give(server.Take());
  char chunk[64];
  const int n = SSL_read(client.Ssl, chunk, sizeof chunk);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(SSL_get_error(client.Ssl, n), 6) << "the client received our close notification";
}

}  // namespace
}  // namespace nyx
