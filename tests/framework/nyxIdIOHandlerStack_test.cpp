#include "framework/nyxIdIOHandlerStack.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <fstream>
#include <iterator>
#include <thread>
#include <regex>
#include <sstream>

#include "framework/nyxIdAntiFreezeBase.h"
#include "framework/nyxIdLogFile.h"
#include "platform/Threads.h"
#include "io_test_support.h"
#include "support/Eventually.h"
#include "support/Latch.h"
#include "support/LoopbackSockets.h"

using namespace nyx;
using namespace iotest;

namespace {

// A raw listening socket on 127.0.0.1 with a kernel-picked port.
class RawListener {
 public:
  explicit RawListener(int backlog = 5) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(FFd, backlog);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(FFd); }
  uint16_t port() const { return FPort; }
  // Accepts one connection (waits at most 5 s); -1 when none came.
  int Accept() {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    return ::accept(FFd, nullptr, nullptr);
  }

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// Connects once to a listener made with backlog 0, filling its one-slot
// queue: a further SYN is then never answered. Returns the descriptor.
int FillQueue(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct StackHandlerTest : ::testing::Test {
  TIdIOHandlerStack* io = nullptr;
  std::vector<std::pair<TIdStatus, String>> statuses;
  void SetUp() override {
    io = new TIdIOHandlerStack();
    io->OnStatus = [this](TObject*, TIdStatus s, const String& text) { statuses.push_back({s, text}); };
  }
  void TearDown() override { io->Free(); }
  void ConnectTo(const String& host, uint16_t port) {
    io->SetHost(host);
    io->SetPort(port);
    io->Open();
  }
};

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

String ReadFile(const String& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST_F(StackHandlerTest, ConnectsAndExchangesLines) {
  RawListener listener;
  ConnectTo("127.0.0.1", listener.port());
  int server = listener.Accept();
  ASSERT_GE(server, 0);
  ASSERT_EQ(statuses.size(), 1u);  // a literal address is not resolved
  EXPECT_EQ(statuses[0].first, hsConnecting);
  EXPECT_EQ(statuses[0].second, "Connecting to 127.0.0.1.");
  EXPECT_TRUE(io->Connected());
  EXPECT_EQ(io->Binding()->PeerPort(), listener.port());

  io->WriteLn("hello");
  EXPECT_EQ(RecvAll(server, 7), "hello\r\n");
  // The line arrives in three pieces, each a read of its own (a slow peer,
  // on purpose): the next is sent once the handler read the last.
  std::thread peer([&] {
    const auto read = [&] {
      nyx::testing::Eventually([&] { return loopback::PeerReadAll(server); }, nyx::testing::kFailAfterMs, false);
    };
    SendAll(server, "wor");
    read();
    SendAll(server, "ld\r");
    read();
    SendAll(server, "\nbye");
    ::shutdown(server, SHUT_WR);
  });
  EXPECT_EQ(io->ReadLn(), "world");
  peer.join();
  // The peer closed inside a line: the tail is not a line.
  EXPECT_THROW(io->ReadLn(), EIdConnClosedGracefully);
  ::close(server);
}

TEST_F(StackHandlerTest, PeerClosingMidReadAndConnected) {
  RawListener listener;
  ConnectTo("127.0.0.1", listener.port());
  int server = listener.Accept();
  SendAll(server, "12345");
  ::close(server);
  TIdBytes b;
  io->ReadBytes(b, 2);
  EXPECT_TRUE(io->Connected());  // closed, but 3 bytes are buffered
  io->ReadBytes(b, 3);
  EXPECT_EQ(MessageOf<EIdConnClosedGracefully>([&] { io->ReadBytes(b, 1); }), "Connection Closed Gracefully.");
  EXPECT_FALSE(io->Connected());
  EXPECT_FALSE(io->BindingAllocated());
}

TEST_F(StackHandlerTest, ResetPeerIsNotConnected) {
  RawListener listener;
  ConnectTo("127.0.0.1", listener.port());
  int server = listener.Accept();
  linger l{1, 0};
  ::setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(server);  // RST
  ASSERT_TRUE(nyx::loopback::WaitReadable(int(io->Binding()->Handle())));
  EXPECT_FALSE(io->Connected());
}

TEST_F(StackHandlerTest, ResolvesNamesAndReportsIt) {
  RawListener listener;
  ConnectTo("localhost", listener.port());
  int server = listener.Accept();
  ASSERT_GE(server, 0);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].first, hsResolving);
  EXPECT_EQ(statuses[0].second, "Resolving hostname localhost.");
  EXPECT_EQ(statuses[1].second, "Connecting to 127.0.0.1.");
  ::close(server);
}

TEST_F(StackHandlerTest, ConnectTimeout) {
  // A listener whose one-slot queue is full never answers a further SYN.
  RawListener listener(0);
  int filler = FillQueue(listener.port());
  ASSERT_GE(filler, 0);
  io->ConnectTimeout = 300;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageOf<EIdConnectTimeout>([&] { ConnectTo("127.0.0.1", listener.port()); }), "Connect timed out.");
  EXPECT_GE(ElapsedMs(start), 295);  // whole milliseconds on another clock
  EXPECT_LT(ElapsedMs(start), 60000);  // the kernel alone gives up after about two minutes
  EXPECT_FALSE(io->BindingAllocated());
  ::close(filler);
}

TEST_F(StackHandlerTest, RefusedWithAndWithoutTimeout) {
  uint16_t port;
  {
    RawListener gone;
    port = gone.port();
  }
  for (int32_t timeout : {0, 1000}) {
    io->ConnectTimeout = timeout;
    try {
      ConnectTo("127.0.0.1", port);
      FAIL() << "connected to a closed port";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), WSAECONNREFUSED) << timeout;
    }
  }
}

TEST_F(StackHandlerTest, ConnectWithTimeoutThenBlockingIO) {
  RawListener listener;
  io->ConnectTimeout = 2000;
  ConnectTo("127.0.0.1", listener.port());
  int server = listener.Accept();
  EXPECT_EQ(io->Binding()->PeerIP(), "127.0.0.1");
  EXPECT_GT(io->Binding()->Port(), 0);
  // Late on purpose: the read finds nothing at first and must block.
  const std::atomic<pid_t> reader{nyx::testing::CurrentThreadId()};
  std::thread peer([&] {
    nyx::testing::EventuallyBlocked(reader);
    SendAll(server, "late\n");
  });
  EXPECT_EQ(io->ReadLn(), "late");  // the socket is blocking again
  peer.join();
  ::close(server);
}

TEST(TIdIOHandlerSocket, DestinationAndSettings) {
  TIdIOHandlerStack io;
  io.SetDestination("alpha:8080");
  EXPECT_EQ(io.Host(), "alpha");
  EXPECT_EQ(io.Port(), 8080);
  EXPECT_EQ(io.GetDestination(), "alpha:8080");
  io.DefaultPort = 8080;
  EXPECT_EQ(io.GetDestination(), "alpha");
  io.SetDestination("[::1]:x");
  EXPECT_EQ(io.Host(), "[::1]");
  EXPECT_EQ(io.Port(), 8080);  // not a number: the default port
  io.SetDestination("nocolon");
  EXPECT_EQ(io.Host(), "[::1]");
  EXPECT_EQ(io.LingerState(), -1);
  EXPECT_TRUE(io.UseNagle());
  io.SetIO(true);
  io.SetHost("");
  io.Open();  // no host: only prepares the binding
  EXPECT_TRUE(io.Binding()->IO);
  EXPECT_FALSE(io.BindingAllocated());
  EXPECT_EQ(io.ReadTimeout, -1);
}

TEST(TIdIOHandlerSocket, DefaultClassIsTheStackHandler) {
  TIdIOHandler* h = TIdIOHandler::MakeDefaultIOHandler();
  EXPECT_EQ(h->ClassName(), "TIdIOHandlerStack");
  h->Free();
}

TEST_F(StackHandlerTest, TrafficLogOverARealConnection) {
  String name = "/tmp/nyx_stack_log_" + std::to_string(getpid()) + ".log";
  DeleteFile(name);
  {
    TIdLogFile log;
    log.SetFilename(name);
    log.LogTime = false;
    log.SetActive(true);
    io->SetIntercept(&log);
    RawListener listener;
    ConnectTo("127.0.0.1", listener.port());
    log.Connect(io);
    int server = listener.Accept();
    io->Write("GET / HTTP/1.1\r\n\r\n");
    RecvAll(server, 18);
    SendAll(server, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(io->ReadLn(), "HTTP/1.1 200 OK");
    io->Close();
    ::close(server);
    io->SetIntercept(nullptr);
  }
  EXPECT_EQ(ReadFile(name),
            "Stat Connected.\r\n"
            "Sent : GET / HTTP/1.1<EOL><EOL>\r\n"
            "Recv : HTTP/1.1 200 OK<EOL>\r\n"
            "Stat Disconnected.\r\n");
  DeleteFile(name);
}

// A python3 peer: sends a line in pieces, then reads a large block written
// with and without write buffering and answers with its length and a hash.
TEST_F(StackHandlerTest, PythonPeer) {
  const char* script = R"PY(
import socket, sys, time, hashlib
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
print(l.getsockname()[1], flush=True)
l.settimeout(10)
c, _ = l.accept(); c.settimeout(10)
for piece in (b'py', b'thon li', b'ne\r', b'\n'):
    c.sendall(piece); time.sleep(0.02)  # a slow peer: the pauses are the input
for n in (3000000, 3000000):
    got = b''
    while len(got) < n:
        chunk = c.recv(65536)
        if not chunk: break
        got += chunk
    c.sendall(b'%d %s\n' % (len(got), hashlib.sha1(got).hexdigest().encode()))
c.close()
)PY";
  String path = "/tmp/nyx_py_peer_" + std::to_string(getpid()) + ".py";
  {
    std::ofstream f(path);
    f << script;
  }
  FILE* proc = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
  ASSERT_NE(proc, nullptr);
  int port = 0;
  ASSERT_EQ(fscanf(proc, "%d", &port), 1);
  ConnectTo("127.0.0.1", uint16_t(port));
  EXPECT_EQ(io->ReadLn(), "python line");

  TIdBytes block(3000000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 31 + (i >> 9));
  String expectedHash;
  {
    // sha1 of the block, by python as well, to stay independent of our hashes
    String blockPath = path + ".bin";
    std::ofstream(blockPath, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), block.size());
    FILE* h = ::popen(("/usr/bin/python3 -c \"import hashlib,sys;print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest())\" " +
                       blockPath).c_str(), "r");
    char hex[64] = {};
    ASSERT_EQ(fscanf(h, "%63s", hex), 1);
    ::pclose(h);
    DeleteFile(blockPath);
    expectedHash = hex;
  }
  io->Write(block);
  EXPECT_EQ(io->ReadLn(), "3000000 " + expectedHash);
  io->WriteBufferOpen(16384);
  for (size_t off = 0; off < block.size(); off += 1000) io->Write(block, 1000, int32_t(off));
  io->WriteBufferClose();
  EXPECT_EQ(io->ReadLn(), "3000000 " + expectedHash);
  EXPECT_EQ(MessageOf<EIdConnClosedGracefully>([&] { io->ReadLn(); }), "Connection Closed Gracefully.");
  ::pclose(proc);
  DeleteFile(path);
}

TEST_F(StackHandlerTest, WriteFileWithAndWithoutTheSystemCall) {
  String name = "/tmp/nyx_writefile_" + std::to_string(getpid()) + ".bin";
  String content;
  for (int i = 0; i < 100000; ++i) content += char('a' + i % 26);
  std::ofstream(name, std::ios::binary) << content;
  RawListener listener;
  ConnectTo("127.0.0.1", listener.port());
  int server = listener.Accept();
  EXPECT_EQ(io->WriteFile(name, true), int64_t(content.size()));  // one system call
  EXPECT_EQ(RecvAll(server, content.size()), content);
  EXPECT_EQ(io->WriteFile(name, false), int64_t(content.size()));  // through the buffered core
  EXPECT_EQ(RecvAll(server, content.size()), content);
  EXPECT_EQ(io->WriteFile(name + ".missing", true), 0);
  ::close(server);
  DeleteFile(name);
}

namespace {
struct CountingAntiFreeze : TIdAntiFreezeBase {
  int processed = 0;
  void Process() override { ++processed; }
};
}  // namespace

TEST_F(StackHandlerTest, WaitsInSlicesWhileAnAntiFreezeIsActive) {
  TThreadID previous = MainThreadID();
  SetMainThread(std::this_thread::get_id());
  auto* freeze = new CountingAntiFreeze();
  freeze->IdleTimeOut = 20;
  RawListener listener;
  ConnectTo("127.0.0.1", listener.port());
  int server = listener.Accept();
  io->ReadTimeout = 200;
  TIdBytes b;
  EXPECT_THROW(io->ReadBytes(b, 1), EIdReadTimeout);
  // About one per 20 ms slice; a loaded machine stretches slices, so ask
  // only that the wait was sliced at all.
  EXPECT_GE(freeze->processed, 2);

  // The connect wait runs in steps as well.
  RawListener full(0);
  int filler = FillQueue(full.port());
  ASSERT_GE(filler, 0);
  TIdIOHandlerStack other;
  other.ConnectTimeout = 200;
  other.SetHost("127.0.0.1");
  other.SetPort(full.port());
  freeze->processed = 0;
  EXPECT_THROW(other.Open(), EIdConnectTimeout);
  EXPECT_GE(freeze->processed, 2);
  ::close(filler);
  freeze->Free();
  SetMainThread(previous);
  ::close(server);
}

// A peer that sends far faster than the handler consumes: the liveness
// check between two messages must not pull everything into memory, and
// nothing is lost when reading resumes.
TEST_F(StackHandlerTest, LivenessChecksStopReadingPastTheInputLimit) {
  RawListener listener;
  ConnectTo("127.0.0.1", listener.port());
  int server = listener.Accept();
  ASSERT_GE(server, 0);
  io->InputBufferLimit = 64 * 1024;
  const int lines = 200000;  // ~2.4 MiB of 12-byte lines
  std::thread peer([&] {
    std::string block;
    for (int i = 0; i < lines; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "%010d\r\n", i);
      block += line;
      if (block.size() > 60000) {
        SendAll(server, block);
        block.clear();
      }
    }
    SendAll(server, block);
  });
  int32_t peak = 0;
  for (int i = 0; i < lines; ++i) {
    ASSERT_TRUE(io->Connected());  // what a server does after every message
    peak = std::max(peak, io->InputBuffer()->Size());
    char want[16];
    std::snprintf(want, sizeof want, "%010d", i);
    ASSERT_EQ(io->ReadLn(), want);
  }
  peer.join();
  EXPECT_LE(peak, io->InputBufferLimit + io->RecvBufferSize);
  ::close(server);
}

// One thread reads and, when the peer goes away, closes the handler; others
// write buffered frames under their own lock meanwhile. Nothing may touch
// freed memory (run under the sanitizers), and every writer ends with a
// clean error.
TEST_F(StackHandlerTest, ReaderClosesWhileWritersBufferFrames) {
  for (int round = 0; round < 20; ++round) {
    RawListener listener;
    auto* client = new TIdIOHandlerStack();
    client->SetHost("127.0.0.1");
    client->SetPort(listener.port());
    client->Open();
    int server = listener.Accept();
    ASSERT_GE(server, 0);
    std::mutex writeLock;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
      writers.emplace_back([&] {
        const TIdBytes payload(300, 'p');
        while (!stop) {
          std::lock_guard<std::mutex> guard(writeLock);
          try {
            client->WriteBufferOpen();
            client->Write(uint16_t(300));
            client->Write(payload);
            client->WriteBufferClose();
          } catch (const std::exception&) {
            client->WriteBufferCancel();
            return;
          }
        }
      });
    std::thread reader([&] {
      try {
        for (;;) client->ReadByte();
      } catch (const std::exception&) {
      }
      client->Close();
    });
    // Read a little of what the writers send, then go away.
    RecvAll(server, 4096 + size_t(round) * 997);
    linger l{1, 0};
    ::setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(server);
    reader.join();
    stop = true;
    for (auto& t : writers) t.join();
    client->Free();
  }
}

// A bounded wait is the receive itself (the socket's receive time-out), not
// a readiness check and a read: it ends on data, on the time-out, and on a
// close from another thread; a wait without limit afterwards keeps none of
// the time-out.
TEST_F(StackHandlerTest, BoundedReadsWaitInTheReceive) {
  RawListener listener;
  ConnectTo("127.0.0.1", listener.port());
  const int server = listener.Accept();
  ASSERT_GE(server, 0);
  const auto receiveTimeOut = [&] {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(int(io->Binding()->Handle()), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
  };
  // Nothing there: a look without waiting and a short wait both say so.
  EXPECT_FALSE(io->CheckForDataOnSource(0));
  EXPECT_FALSE(io->CheckForDataOnSource(20));
  io->ReadTimeout = 20;
  EXPECT_THROW(io->ReadByte(), EIdReadTimeout);
  // What has come is taken by either.
  SendAll(server, "ab");
  EXPECT_TRUE(io->CheckForDataOnSource(10000));
  EXPECT_EQ(io->ReadString(2), "ab");
  EXPECT_GT(receiveTimeOut(), 0);
  SendAll(server, "c");
  io->ReadTimeout = 0;
  EXPECT_EQ(io->ReadByte(), 'c');
  EXPECT_EQ(receiveTimeOut(), 0) << "a read without limit must not time out";
  // Another thread's close wakes the owner blocked in a bounded receive.
  const pid_t reader = pid_t(::syscall(SYS_gettid));
  std::thread closer([&] {
    // Waits until the reader sleeps in the kernel, at most ~10 s.
    for (int i = 0; i < 100000; ++i) {
      std::ifstream stat("/proc/self/task/" + std::to_string(reader) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const size_t close = text.rfind(')');
      if (close != std::string::npos && text.compare(close + 2, 1, "S") == 0) break;
      std::this_thread::yield();
    }
    io->Binding()->CloseSocket();
  });
  EXPECT_FALSE(io->CheckForDataOnSource(60000));
  closer.join();
  EXPECT_TRUE(io->ClosedGracefully());
  ::close(server);
}

// Another user of the socket (a TLS switch back to plain text) sets the
// receive time-out itself: the next bounded read still ends in time.
TEST_F(StackHandlerTest, ABoundedReadFollowsAReceiveTimeOutSetFromOutside) {
  RawListener listener;
  ConnectTo("127.0.0.1", listener.port());
  const int server = listener.Accept();
  ASSERT_GE(server, 0);
  io->ReadTimeout = 20;
  EXPECT_THROW(io->ReadByte(), EIdReadTimeout);
  io->Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, 0);
  // Were the read to wait without limit, this byte would end it, late.
  nyx::testing::TLatch done;
  std::thread rescue([&] {
    if (!done.Wait(20000)) SendAll(server, "z");
  });
  EXPECT_THROW(io->ReadByte(), EIdReadTimeout);
  done.CountDown();
  rescue.join();
  ::close(server);
}

// A peer that resets the connection ends a bounded wait with "no data", as
// the look before the wait used to report it, not with an error.
TEST_F(StackHandlerTest, BoundedWaitOnAResetConnectionSaysNo) {
  RawListener listener;
  ConnectTo("127.0.0.1", listener.port());
  const int server = listener.Accept();
  ASSERT_GE(server, 0);
  SendAll(server, "x");
  EXPECT_TRUE(io->CheckForDataOnSource(10000));
  linger l{1, 0};
  ::setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(server);
  EXPECT_NO_THROW(EXPECT_FALSE(io->CheckForDataOnSource(10000)));
  EXPECT_EQ(io->InputBuffer()->Size(), 1) << "what came before the reset stays readable";
}
