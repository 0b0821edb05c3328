// A thread-per-connection server holding thousands of idle connections at
// once, as a WebSocket server must.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "framework/nyxIdSchedulerOfThread.h"
#include "framework/nyxIdTCPServer.h"
#include "support/Eventually.h"

namespace nyx {
namespace {

constexpr int kConnections = 5000;
// Both ends of every connection live in this process, and a few more.
constexpr rlim_t kFilesNeeded = 2 * kConnections + 500;

bool Eventually(const std::function<bool()>& pred, int ms = nyx::testing::kFailAfterMs) {
  return nyx::testing::Eventually(pred, ms);
}

// A "Name:  value kB" line of /proc/self/status, or -1.
long ProcStatus(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return -1;
}

// A blocking loopback client socket with a receive time limit, or -1.
int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads up to and including LF.
std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    s += c;
    if (c == '\n') break;
  }
  return s;
}

// The server and the client ends, released however the test ends.
struct THeld {
  TIdTCPServer* Server = new TIdTCPServer(nullptr);
  std::vector<int> Clients;
  rlimit SavedFiles{};
  void CloseClients() {
    for (int fd : Clients) close(fd);
    Clients.clear();
  }
  ~THeld() {
    CloseClients();
    Server->Free();
    setrlimit(RLIMIT_NOFILE, &SavedFiles);
  }
};

// Every connection is echoed once while all of them are open; then the
// clients leave and the server stops cleanly. Connection threads run on the
// scheduler's small stacks, so an idle connection costs little memory: the
// figure is printed, never asserted.
TEST(TIdTCPServerHold, FiveThousandConcurrentConnectionsEachEchoedWhileAllAreOpen) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kFilesNeeded)
    GTEST_SKIP() << "the open-file hard limit " << files.rlim_max << " is below " << kFilesNeeded;
  const int32_t baseThreads = TIdThread::LiveCount();
  THeld held;
  held.SavedFiles = files;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  TIdTCPServer* server = held.Server;
  std::vector<int>& clients = held.Clients;
  TIdSocketHandle* b = server->Bindings()->Add();
  b->SetIP("127.0.0.1");
  b->SetPort(0);
  server->ListenQueue = 1024;
  std::atomic<size_t> smallestStack{SIZE_MAX}, largestStack{0};
  server->OnConnect = [&](TIdContext*) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    for (size_t v = smallestStack; size < v && !smallestStack.compare_exchange_weak(v, size);) {
    }
    for (size_t v = largestStack; size > v && !largestStack.compare_exchange_weak(v, size);) {
    }
  };
  server->OnExecute = [](TIdContext* c) { c->Connection()->IOHandler()->WriteLn(c->Connection()->IOHandler()->ReadLn()); };
  server->SetActive(true);
  const uint16_t port = b->Port();
  ASSERT_NE(port, 0);
  const long rssBefore = ProcStatus("VmRSS"), vmBefore = ProcStatus("VmSize");

  // Connected in batches the listen queue holds, each let into the server
  // before the next: an overflowing queue drops SYNs, and clients would wait
  // a second for their retry.
  clients.reserve(kConnections);
  constexpr int kBatch = 500;
  bool connected = true;
  while (connected && int(clients.size()) < kConnections) {
    for (int i = 0; i < kBatch && int(clients.size()) < kConnections; ++i) {
      int fd = ConnectTo(port);
      if (fd < 0) {
        ADD_FAILURE() << "connect " << clients.size() << ": " << std::strerror(errno);
        connected = false;
        break;
      }
      clients.push_back(fd);
    }
    connected = connected &&
                Eventually([&] { return server->Contexts()->Count() == int32_t(clients.size()); });
  }
  ASSERT_TRUE(connected) << clients.size() << " connected, " << server->Contexts()->Count() << " served";

  // One echo per connection while all are open: every request is sent
  // before any answer is read.
  int echoed = 0;
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(SendAll(clients[i], "line " + std::to_string(i) + "\n")) << i;
  for (size_t i = 0; i < clients.size(); ++i)
    if (ReadLine(clients[i]) == "line " + std::to_string(i) + "\r\n") ++echoed;
  EXPECT_EQ(echoed, kConnections);
  EXPECT_EQ(server->Contexts()->Count(), kConnections);

  const long rssHeld = ProcStatus("VmRSS"), vmHeld = ProcStatus("VmSize");
  std::printf("[ memory   ] %d connections held: VmRSS %ld kB -> %ld kB, %.1f KiB per idle connection; "
              "VmSize %ld MiB -> %ld MiB; %ld threads on stacks of %zu..%zu bytes\n",
              kConnections, rssBefore, rssHeld, double(rssHeld - rssBefore) / kConnections, vmBefore / 1024,
              vmHeld / 1024, ProcStatus("Threads"), smallestStack.load(), largestStack.load());
  std::fflush(stdout);
  // The connection threads run on the scheduler's stacks (glibc may reuse a
  // cached stack up to four times the size asked for).
  EXPECT_GE(smallestStack.load(), IdDefaultThreadStackSize);
  EXPECT_LE(largestStack.load(), 4 * IdDefaultThreadStackSize);

  held.CloseClients();
  EXPECT_TRUE(Eventually([&] { return server->Contexts()->Count() == 0; }))
      << server->Contexts()->Count() << " connections left";
  server->SetActive(false);
  EXPECT_EQ(server->Contexts()->Count(), 0);
  EXPECT_TRUE(server->ListenerThreads().empty());
  EXPECT_TRUE(Eventually([&] { return TIdThread::LiveCount() == baseThreads; }));
}

}  // namespace
}  // namespace nyx
