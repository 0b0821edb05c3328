// Plain sockets on the loopback address for tests that script one end of a
// connection: a listener on a port the system picks, a connected client,
// sending everything, and reading a head or everything until the peer closes.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/Latch.h"

namespace nyx::loopback {

// A listening socket on 127.0.0.1 at a port the system picks (aPort); -1 on
// failure. aReceiveBuffer (bytes, 0: the system's) is set before the bind,
// so accepted sockets start with it.
inline int Listen(uint16_t& aPort, int aBacklog = 4, int aReceiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (aReceiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, aBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  aPort = ntohs(a.sin_port);
  return fd;
}

struct TConnectOptions {
  bool IPv6 = false;         // ::1 instead of 127.0.0.1
  int ReadTimeOutSec = 0;    // SO_RCVTIMEO; 0: reads wait for good
  int ReceiveBuffer = 0;     // SO_RCVBUF before the connect; 0: the system's
};

// A socket connected to aPort on the loopback address; its descriptor, made
// even when the connect failed (aConnected says which).
inline int Connect(uint16_t aPort, bool& aConnected, const TConnectOptions& aOptions = {}) {
  const int fd = ::socket(aOptions.IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (aOptions.ReceiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &aOptions.ReceiveBuffer, sizeof aOptions.ReceiveBuffer);
  if (aOptions.ReadTimeOutSec > 0) {
    timeval tv{aOptions.ReadTimeOutSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (aOptions.IPv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(aPort);
    a.sin6_addr = ::in6addr_loopback;
    aConnected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    aConnected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  return fd;
}

// Sends all of aBytes; false when the socket took less.
inline bool SendAll(int aFd, std::string_view aBytes) {
  size_t sent = 0;
  while (sent < aBytes.size()) {
    const ssize_t n = ::send(aFd, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// Waits until aFd has something to tell (input, its end or a reset) or aMs
// pass; true when it has. Reads nothing: a reset stays for the next call.
inline bool WaitReadable(int aFd, int aMs = nyx::testing::kFailAfterMs) {
  pollfd p{aFd, POLLIN, 0};
  return ::poll(&p, 1, aMs) > 0;
}

// Reads into aIn until it holds an HTTP head's empty line; false when the
// socket ended (or its read timed out) first.
inline bool ReadHeadInto(int aFd, std::string& aIn) {
  char buf[4096];
  while (aIn.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(aFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    aIn.append(buf, size_t(n));
  }
  return true;
}

// Appends what arrives until the peer closes (or a read fails or times
// out); true when the peer closed in order.
inline bool ReadToEnd(int aFd, std::string& aOut) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(aFd, buf, sizeof buf, 0);
    if (n <= 0) return n == 0;
    aOut.append(buf, size_t(n));
  }
}

// Whether all aFd sent has reached the peer's socket (none of it is waiting
// for the peer's acknowledgement): it is there to read, though maybe unread.
inline bool SentArrived(int aFd) {
  int unacknowledged = 0;
  return ::ioctl(aFd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

// The port of aFd's own end.
inline uint16_t LocalPort(int aFd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(aFd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Whether the in-process peer of the IPv4 loopback socket aFd has read all
// aFd sent: none of it waits in aFd's send queue nor in the peer's receive
// queue (both as /proc/net/tcp shows them). Bytes sent next then reach the
// peer in a later read, which splits a request without a pause.
inline bool PeerReadAll(int aFd) {
  sockaddr_in ours{}, theirs{};
  socklen_t n = sizeof ours;
  if (::getsockname(aFd, reinterpret_cast<sockaddr*>(&ours), &n) != 0) return false;
  n = sizeof theirs;
  if (::getpeername(aFd, reinterpret_cast<sockaddr*>(&theirs), &n) != 0) return false;
  const unsigned long us = ntohs(ours.sin_port), them = ntohs(theirs.sin_port);
  const auto after = [](const std::string& aPair) { return std::stoul(aPair.substr(aPair.find(':') + 1), nullptr, 16); };
  const auto before = [](const std::string& aPair) { return std::stoul(aPair.substr(0, aPair.find(':')), nullptr, 16); };
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  bool sent = false, read = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;  // queues: "tx:rx"
    fields >> slot >> local >> remote >> state >> queues;
    if (state == "06") continue;  // TIME_WAIT: an earlier connection on the same ports
    if (after(local) == us && after(remote) == them) sent = before(queues) == 0;
    if (after(local) == them && after(remote) == us) read = after(queues) == 0;
  }
  return sent && read;
}

}  // namespace nyx::loopback
