// Test support for the event engine tests: raw loopback clients, the
// process's threads and descriptors as /proc shows them, and waiting for a
// condition with a bound.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"

namespace engtest {

inline bool Eventually(const std::function<bool()>& aPred, int aMs = nyx::testing::kFailAfterMs) {
  return nyx::testing::Eventually(aPred, aMs, false);
}

inline int CountEntries(const char* aDir) {
  int n = 0;
  if (DIR* d = opendir(aDir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Threads and open descriptors of this process.
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
inline int DescriptorCount() { return CountEntries("/proc/self/fd") - 1; }  // opendir's own
// Open sockets only: what a connection holds. Process-wide helpers made on
// first use (the write poller's epoll and eventfd) stay out of the count.
inline int SocketCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

// The OS names of this process's threads.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// A blocking client socket connected to 127.0.0.1:aPort, or -1.
inline int Connect(uint16_t aPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(aPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int aFd, const std::string& aText) {
  size_t done = 0;
  while (done < aText.size()) {
    ssize_t n = ::send(aFd, aText.data() + done, aText.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads until aCount bytes came, the peer closed or aMs passed.
inline std::string Receive(int aFd, size_t aCount, int aMs = nyx::testing::kFailAfterMs) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (got.size() < aCount) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{aFd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    char buf[65536];
    // No more than asked: what follows is the next read's, however it came.
    ssize_t n = ::recv(aFd, buf, std::min(sizeof buf, aCount - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// True when the peer closed (end of stream or reset) within aMs.
inline bool PeerClosed(int aFd, int aMs = nyx::testing::kFailAfterMs) {
  pollfd p{aFd, POLLIN, 0};
  if (::poll(&p, 1, aMs) <= 0) return false;
  char c;
  return ::recv(aFd, &c, 1, 0) <= 0;
}

}  // namespace engtest
