// A plain TCP server on the event engine with TLS (TnyxIdServerIOHandlerOpenSSLIOCP)
// against real clients: openssl s_client, curl and python's ssl module, and
// raw sockets that stop in the middle of a handshake or never speak.
#include "toolkit/nyxFw_IOHandler_IO_Server_OpenSSL_IOCP.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/io_engine_test_support.h"
#include "support/TestClock.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdSchedulerOfThreadDefault.h"
#include "framework/nyxIdTCPServer.h"
#include "TLSPeerSupport.h"
#include "TlsTestCerts.h"

namespace nyx {
namespace {

using engtest::Eventually;
using test::TPeerProcess;
using test::TPythonPeer;

std::string CertPath(const std::string& aName) { return test::TlsTestCerts().Path(aName); }

constexpr const char* kHttpAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\nhello over the engine";

// A TCP server on the TLS engine, on 127.0.0.1 and a port the system picks.
// OnExecute makes one pass per run: it answers one complete line ("ECHO:"
// and the line) or one HTTP request head, leaving the rest for the next run.
struct TTLSEngineServer {
  TIdTCPServer* Server = new TIdTCPServer(nullptr);
  TnyxIdSchedulerOfIO* Scheduler = new TnyxIdSchedulerOfIO(nullptr);
  TnyxIdServerIOHandlerOpenSSLIOCP* IO = new TnyxIdServerIOHandlerOpenSSLIOCP(nullptr);
  std::atomic<int> Connects{0}, Disconnects{0};
  // Set by OnConnect on the connection's handler when above 0.
  int32_t RecvBufferSize = 0;

  explicit TTLSEngineServer(int32_t AThreads = 4) {
    EXPECT_FALSE(test::TlsTestCerts().Dir().empty()) << "the openssl command could not make the test certificates";
    IO->SSLOptions()->SetMethod(sslvSSLv23);
    IO->SSLOptions()->CertFile = CertPath("server.pem");
    IO->SSLOptions()->KeyFile = CertPath("server.key");
    IO->SetThreads(AThreads);
    TIdSocketHandle* b = Server->Bindings()->Add();
    b->SetIP("127.0.0.1");
    b->SetPort(0);
    Server->ListenQueue = 2048;
    Server->SetScheduler(Scheduler);
    Server->SetIOHandler(IO);
    Server->OnConnect = [this](TIdContext* c) {
      if (RecvBufferSize > 0) c->Connection()->IOHandler()->RecvBufferSize = RecvBufferSize;
      ++Connects;
    };
    Server->OnDisconnect = [this](TIdContext*) { ++Disconnects; };
    Server->OnExecute = [](TIdContext* c) {
      TIdIOHandler* io = c->Connection()->IOHandler();
      io->CheckForDataOnSource(0);
      std::span<const uint8_t> view = io->InputBuffer()->View();
      const std::string_view text(reinterpret_cast<const char*>(view.data()), view.size());
      if (text.starts_with("GET ")) {
        const size_t end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) return;
        io->InputBuffer()->Extract(int32_t(end + 4));
        io->Write(String(kHttpAnswer));
        return;
      }
      if (text.find('\n') != std::string_view::npos) io->WriteLn("ECHO:" + io->ReadLn());
    };
  }
  ~TTLSEngineServer() {
    Server->Free();
    IO->Free();
    Scheduler->Free();
  }
  void Start() {
    Server->SetActive(true);
    ASSERT_NE(Port(), 0);
  }
  uint16_t Port() const { return Server->Bindings()->Items(0)->Port(); }
  TnyxFw_IO_Engine_IOCP_Base* Engine() const { return dynamic_cast<TnyxFw_IO_Engine_IOCP_Base*>(IO->IOEngine()); }
  // Nothing of any connection left: records, yarns, contexts.
  bool Empty() const {
    return Engine()->RecordCount() == 0 && Scheduler->ActiveYarns().Count() == 0 && Server->Contexts()->Count() == 0;
  }
  // Closes the clients: nothing of them stays, descriptors included.
  void CloseAndExpectNothingLeft(const std::vector<int>& AClients, int ADescriptors) {
    for (int fd : AClients) ::close(fd);
    EXPECT_TRUE(Eventually([&] { return Empty(); }));
    EXPECT_TRUE(Eventually([&] { return engtest::DescriptorCount() == ADescriptors; }))
        << engtest::DescriptorCount() << " vs " << ADescriptors;
  }
};

std::vector<std::string> SClient(uint16_t aPort) {
  const std::string target = "127.0.0.1:" + std::to_string(aPort);
  return {"/usr/bin/openssl", "s_client", "-connect", target, "-servername", "localhost",
          "-CAfile", CertPath("ca.pem"), "-verify_return_error"};
}

// A python client on memory buffers, so the test decides what goes out in
// one send. argv: port, CA file, mode:
// - "withflight": the first lines go in the same send as the last
//   handshake flight (TLS 1.3: the client's Finished);
// - "bighello": the ClientHello is larger than 4 KiB (a long ALPN list);
// - "plain": the lines follow the handshake in sends of their own.
// Prints FIRST <size of the ClientHello flight>, then OK and the version
// when every line came back.
const std::string kMemoryClient = R"PY(
import socket, ssl, sys
port, ca, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
if mode == 'bighello':
    ctx.set_alpn_protocols(['proto-%03d-' % i + 'x' * 50 for i in range(100)])
raw = socket.create_connection(('127.0.0.1', port), timeout=20)
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
obj = ctx.wrap_bio(inc, out, server_hostname='localhost')
lines = [b'line %d ' % i + b'x' * 1000 + b'\n' for i in range(3)]
first = True
while True:
    try:
        obj.do_handshake()
        break
    except ssl.SSLWantReadError:
        data = out.read()
        if first:
            print('FIRST', len(data), flush=True)
            first = False
        if data:
            raw.sendall(data)
        got = raw.recv(65536)
        if not got:
            print('CLOSED', flush=True)
            sys.exit(1)
        inc.write(got)
if mode == 'withflight':
    for l in lines:
        obj.write(l)
    raw.sendall(out.read())
else:
    raw.sendall(out.read())
    for l in lines:
        obj.write(l)
        raw.sendall(out.read())
want = b''.join(b'ECHO:' + l[:-1] + b'\r\n' for l in lines)
got = b''
while len(got) < len(want):
    try:
        got += obj.read(65536)
    except ssl.SSLWantReadError:
        d = raw.recv(65536)
        if not d:
            break
        inc.write(d)
print('OK' if got == want else 'BAD %r' % got[:200], obj.version(), flush=True)
)PY";

TEST(TnyxFw_IO_Engine_OpenSSL, OpenSSLClientEchoesAndCurlGetsAnAnswer) {
  TTLSEngineServer s;
  s.Start();
  {
    TPeerProcess client(SClient(s.Port()));
    client.Send("hello s_client\n");
    EXPECT_TRUE(client.WaitFor("ECHO:hello s_client")) << client.Output();
    EXPECT_TRUE(client.WaitFor("Verify return code: 0 \\(ok\\)")) << client.Output();
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0) << client.Output();
  }
  {
    const std::string port = std::to_string(s.Port());
    TPeerProcess curl({"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", CertPath("ca.pem"), "--resolve",
                       "localhost:" + port + ":127.0.0.1", "https://localhost:" + port + "/"});
    EXPECT_EQ(curl.Wait(), 0) << curl.Output();
    EXPECT_EQ(curl.Output(), "hello over the engine");
  }
  EXPECT_TRUE(Eventually([&] { return s.Empty(); }));
  EXPECT_EQ(s.Connects.load(), 2);
  EXPECT_TRUE(Eventually([&] { return s.Disconnects.load() == 2; }));
  s.Server->SetActive(false);
}

// Eight python clients at once, each with lines one by one and then a burst
// of 200 KiB in one send. The connections read 512 bytes at a time, so a
// record completed by one read often holds more plaintext than the read
// takes: what stays in the session is read by the next runs without new
// input from the peer. Tasks run on the engine threads, then on
// work-operation threads.
TEST(TnyxFw_IO_Engine_OpenSSL, PythonClientsInParallelWithBursts) {
  for (int32_t workOps : {0, 2}) {
    SCOPED_TRACE(workOps);
    TTLSEngineServer s(3);
    s.IO->SetWorkOpThreads(workOps);
    s.RecvBufferSize = 512;
    s.Start();
    const std::string script = R"PY(
import socket, ssl, sys, threading
ctx = ssl.create_default_context(cafile=sys.argv[2])
results = []
def run(i):
    with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20) as raw:
        with ctx.wrap_socket(raw, server_hostname='localhost') as s:
            f = s.makefile('rwb')
            for j in range(20):
                f.write(b'py %d %d\n' % (i, j)); f.flush()
                if f.readline() != b'ECHO:py %d %d\r\n' % (i, j): return
            burst = [b'%d %d ' % (i, j) + b'y' * 1000 + b'\n' for j in range(200)]
            s.sendall(b''.join(burst))
            for l in burst:
                if f.readline() != b'ECHO:' + l[:-1] + b'\r\n': return
            results.append(s.version())
ts = [threading.Thread(target=run, args=(i,)) for i in range(8)]
for t in ts: t.start()
for t in ts: t.join()
print('DONE', len(results), flush=True)
)PY";
    TPythonPeer peer(script, {std::to_string(s.Port()), CertPath("ca.pem")});
    EXPECT_TRUE(peer.Process().WaitFor("DONE 8", nullptr, 60000)) << peer.Process().Output();
    EXPECT_EQ(peer.Process().Wait(), 0);
    EXPECT_TRUE(Eventually([&] { return s.Empty(); }));
    s.Server->SetActive(false);
  }
}

// Another thread writes to a connection while the engine reads and answers
// it (the writers take turns, as the framework asks; the reader does not
// wait for them): records from both leave whole and in order of their
// writes.
TEST(TnyxFw_IO_Engine_OpenSSL, AWriterThreadBesideTheEngine) {
  // Declared before the server, whose stop may still run its handlers.
  std::atomic<TIdIOHandler*> connection{nullptr};
  std::mutex writes;
  TTLSEngineServer s(2);
  s.Server->OnConnect = [&](TIdContext* c) { connection = c->Connection()->IOHandler(); };
  s.Server->OnExecute = [&](TIdContext* c) {
    TIdIOHandler* io = c->Connection()->IOHandler();
    io->CheckForDataOnSource(0);
    if (io->InputBuffer()->IndexOf(uint8_t('\n')) < 0) return;
    const String line = io->ReadLn();
    std::lock_guard guard(writes);
    io->WriteLn("ECHO:" + line);
  };
  // The application takes its turn with the writer before the connection
  // goes: its last write happens before the handler is freed.
  s.Server->OnDisconnect = [&, counted = s.Server->OnDisconnect](TIdContext* c) {
    { std::lock_guard guard(writes); }
    counted(c);
  };
  s.Start();
  const std::string script = R"PY(
import os, socket, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[2])
with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20) as raw:
    with ctx.wrap_socket(raw, server_hostname='localhost') as s:
        f = s.makefile('rwb')
        f.write(b''.join(b'line %d\n' % i for i in range(200))); f.flush()
        echoes, ticks, bad = 0, 0, 0
        while echoes < 200 or ticks < 200:
            l = f.readline()
            if not l: break
            if l == b'ECHO:line %d\r\n' % echoes: echoes += 1
            elif l == b'TICK %d\r\n' % ticks: ticks += 1
            else: bad += 1
        print('DONE', echoes, ticks, bad, flush=True)
        # Closing while the writer's last call is still returning would free
        # the connection under it: wait until the test says it returned.
        for _ in range(2000):
            if os.path.exists(sys.argv[3]): break
            time.sleep(0.01)
)PY";
  const std::string writerDone =
      (std::filesystem::temp_directory_path() / ("nyx-writer-done-" + std::to_string(getpid()))).string();
  std::filesystem::remove(writerDone);
  TPythonPeer peer(script, {std::to_string(s.Port()), CertPath("ca.pem"), writerDone});
  ASSERT_TRUE(Eventually([&] { return connection.load() != nullptr; }));
  // The client stays until the writer's calls returned, so the connection
  // outlives the writer.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      std::lock_guard guard(writes);
      connection.load()->WriteLn("TICK " + std::to_string(i));
    }
  });
  writer.join();
  std::ofstream(writerDone).put('x');
  EXPECT_TRUE(peer.Process().WaitFor("DONE 200 200 0")) << peer.Process().Output();
  EXPECT_EQ(peer.Process().Wait(), 0);
  EXPECT_TRUE(Eventually([&] { return s.Empty(); }));
  s.Server->SetActive(false);
  std::filesystem::remove(writerDone);
}

// The client's first lines come in the same send as its last handshake
// flight. They are answered without anything more from the client, though
// the connection reads only 512 bytes at a time: what the handshake step
// decrypted is kept and read by the following runs.
TEST(TnyxFw_IO_Engine_OpenSSL, DataWithTheLastFlightAndLargeClientHellos) {
  struct TCase {
    const char* Mode;
    bool BigHello;
  } cases[] = {{"withflight", false}, {"bighello", true}, {"plain", false}};
  TTLSEngineServer s;
  s.RecvBufferSize = 512;
  s.Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mode);
    TPythonPeer peer(kMemoryClient, {std::to_string(s.Port()), CertPath("ca.pem"), c.Mode});
    std::string first;
    ASSERT_TRUE(peer.Process().WaitFor("FIRST ([0-9]+)", &first)) << peer.Process().Output();
    EXPECT_EQ(std::stoi(first) > 4096, c.BigHello) << first;
    EXPECT_TRUE(peer.Process().WaitFor("OK TLSv1.3")) << peer.Process().Output();
    EXPECT_EQ(peer.Process().Wait(), 0) << peer.Process().Output();
  }
  EXPECT_TRUE(Eventually([&] { return s.Empty(); }));
  s.Server->SetActive(false);
}

// The start of a ClientHello: a record header that promises 512 bytes and
// the first few of them. A server session waits for the rest.
const std::string kHalfClientHello =
    std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(32, 'r');

// ACount clients that each send kHalfClientHello and stop there.
std::vector<int> ConnectHalfway(uint16_t APort, int ACount) {
  std::vector<int> clients;
  for (int i = 0; i < ACount; ++i) {
    clients.push_back(engtest::Connect(APort));
    EXPECT_TRUE(clients.back() >= 0 && engtest::SendAll(clients.back(), kHalfClientHello));
  }
  return clients;
}

// A client that connects and says nothing gets nothing: the server does not
// speak first. A thousand handshakes standing halfway hold no thread, and a
// fresh client is served meanwhile.
TEST(TnyxFw_IO_Engine_OpenSSL, SilentAndHalfwayHandshakesHoldNothingBack) {
  TTLSEngineServer s(2);
  s.IO->HandshakeTimeOut = 0;
  s.Start();
  const int threads = engtest::ThreadCount();
  const int descriptors = engtest::DescriptorCount();
  const int silent = engtest::Connect(s.Port());
  ASSERT_GE(silent, 0);
  constexpr int kHalfway = 1000;
  std::vector<int> halfway = ConnectHalfway(s.Port(), kHalfway);
  // A thousand accepts and first reads take a while under a sanitizer on a
  // busy machine: the wait is generous, the count exact.
  ASSERT_TRUE(Eventually([&] { return s.Engine()->RecordCount() == size_t(kHalfway + 1); }, 60000))
      << s.Engine()->RecordCount();
  EXPECT_EQ(engtest::ThreadCount(), threads);

  {
    TPeerProcess client(SClient(s.Port()));
    client.Send("fresh\n");
    EXPECT_TRUE(client.WaitFor("ECHO:fresh")) << client.Output();
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0) << client.Output();
  }

  // Nothing came to the silent one or the halfway ones, and they are open.
  for (int fd : std::vector<int>{silent, halfway.front(), halfway.back()}) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << fd;
  }
  EXPECT_EQ(s.Connects.load(), 1);
  halfway.push_back(silent);
  s.CloseAndExpectNothingLeft(halfway, descriptors);
  s.Server->SetActive(false);
}

// With HandshakeTimeOut, a connection that stays silent or stops halfway
// through its handshake is closed when the time runs out, leaving no record
// or descriptor; one whose handshake was done in time stays.
TEST(TnyxFw_IO_Engine_OpenSSL, HandshakeTimeOutClosesSilentAndHalfwayConnections) {
  TTLSEngineServer s(2);
  // Room for openssl's own client to finish its handshake on a busy machine
  // (it was seen to take more than 300 ms there).
  s.IO->HandshakeTimeOut = 5000;
  s.Start();
  const int descriptors = engtest::DescriptorCount();
  std::vector<int> clients;
  {
    TPeerProcess established(SClient(s.Port()));
    established.Send("one\n");
    ASSERT_TRUE(established.WaitFor("ECHO:one")) << established.Output();

    clients = ConnectHalfway(s.Port(), 1000);
    clients.push_back(engtest::Connect(s.Port()));  // silent
    for (int fd : clients) EXPECT_TRUE(engtest::PeerClosed(fd, 30000)) << fd;
    ASSERT_TRUE(Eventually([&] { return s.Engine()->RecordCount() == 1; }));
    EXPECT_EQ(s.Connects.load(), 1);

    established.Send("two\n");
    EXPECT_TRUE(established.WaitFor("ECHO:two")) << established.Output();
    established.CloseInput();
    EXPECT_EQ(established.Wait(), 0) << established.Output();
  }
  s.CloseAndExpectNothingLeft(clients, descriptors);
  s.Server->SetActive(false);
}

// The handshake time-out is judged by the library clock: a handshake that
// trickles in is closed at its first byte after the limit, a byte that would
// otherwise only have been waited for. The test moves the clock; the limit is
// far beyond any real wait, so no real-time wake decides.
TEST(TnyxFw_IO_Engine_OpenSSL, HandshakeTimeOutIsJudgedByTheLibraryClock) {
  nyx::testing::TnyxTestClock clock;
  TTLSEngineServer s(2);
  s.IO->HandshakeTimeOut = 3600000;
  s.Start();
  const int descriptors = engtest::DescriptorCount();
  std::vector<int> clients = ConnectHalfway(s.Port(), 1);
  ASSERT_TRUE(Eventually([&] { return s.Engine()->RecordCount() == 1; }));
  clock.Advance(3600000);
  // The hello's next field, the session id's length: well formed, not the end.
  ASSERT_TRUE(engtest::SendAll(clients[0], std::string(1, '\0')));
  EXPECT_TRUE(engtest::PeerClosed(clients[0]));
  EXPECT_EQ(s.Connects.load(), 0);
  s.CloseAndExpectNothingLeft(clients, descriptors);
  s.Server->SetActive(false);
}

// A broken handshake and a peer that goes away in the middle of one: each
// connection is released, never announced.
TEST(TnyxFw_IO_Engine_OpenSSL, FailedAndAbandonedHandshakesAreReleased) {
  TTLSEngineServer s(2);
  s.Start();
  const int descriptors = engtest::DescriptorCount();
  int garbage = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(garbage, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(engtest::PeerClosed(garbage));
  int gone = engtest::Connect(s.Port());
  ASSERT_TRUE(engtest::SendAll(gone, kHalfClientHello));
  s.CloseAndExpectNothingLeft({gone, garbage}, descriptors);
  EXPECT_EQ(s.Connects.load(), 0);
  EXPECT_EQ(s.Disconnects.load(), 0);
  s.Server->SetActive(false);
}

TEST(TnyxIdServerIOHandlerOpenSSLIOCP, GettersAndSchedulerCheck) {
  TnyxIdServerIOHandlerOpenSSLIOCP h(nullptr);
  EXPECT_EQ(h.Threads(), IOThreadsDefault());
  EXPECT_EQ(h.TimeOut(), 10000);
  EXPECT_EQ(h.AcceptExMultiplier(), 1);
  h.SetAcceptExMultiplier(-1);
  EXPECT_EQ(h.AcceptExMultiplier(), 1);
  EXPECT_EQ(h.HandshakeTimeOut, 10000);
  TIdSchedulerOfThreadDefault threads(nullptr);
  try {
    h.SetScheduler(&threads);
    FAIL() << "accepted a thread scheduler";
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.Message().c_str(), "Scheduler not a IO scheduler");
  }
  h.StopListening();
  ASSERT_NE(h.IOEngine(), nullptr);
  EXPECT_NE(dynamic_cast<TnyxFw_IO_Engine_OpenSSL_IOCP*>(h.IOEngine()), nullptr);
  EXPECT_TRUE(h.IOEngine()->StopListening());
  h.Shutdown();
  EXPECT_EQ(h.IOEngine(), nullptr);
}

// Without a session the locked handler neither waits nor reads.
TEST(TnyxIdSSLIOHandlerSocketOpenSSL, WithoutASessionNothingWaitsOrReads) {
  struct TProbe : TnyxIdSSLIOHandlerSocketOpenSSL {
    int32_t Read() {
      uint8_t b[8];
      return ReadDataFromTLS(b);
    }
    int32_t Check(int32_t AResult) { return CheckForSocketError(AResult); }
    void TLSMode() { fPassThrough = false; }
  } h;
  h.TLSMode();
  EXPECT_FALSE(h.Readable(5000));
  EXPECT_EQ(h.Read(), -1);
  EXPECT_EQ(h.Check(-1), -1);
}

}  // namespace
}  // namespace nyx
