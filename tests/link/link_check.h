// Support of the link tests. Each test is a plain program (no test
// framework) linked against the static libraries only, so it gets exactly
// the object files an application's linker would keep: a registry filled by
// a static initialiser in an object nobody references shows up here as a
// failure. Every program ends by itself (socket waits are bounded).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#define LINK_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::exit(1);                                                                       \
    }                                                                                     \
  } while (0)

namespace nyxlink {

// Runs the body; an exception that escapes is a failure with its message.
template <class Body>
int Run(Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "raised: %s\n", e.what());
    return 1;
  }
  return 0;
}

// A POSIX listener on 127.0.0.1 with a port the kernel picks; the peer side
// is written without the library so only the component under test links it.
class TLoopbackListener {
 public:
  TLoopbackListener() {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    LINK_CHECK(FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(FFd, 4) == 0 &&
               ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    FPort = ntohs(a.sin_port);
  }
  ~TLoopbackListener() { ::close(FFd); }
  uint16_t Port() const { return FPort; }
  // A connected socket, or -1 after 10 s without a client.
  int Accept() {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return -1;
    return ::accept(FFd, nullptr, nullptr);
  }

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// A socket connected to 127.0.0.1:port, or -1.
inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

inline bool SendText(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// One line without its CR LF; stops at the peer's close or after 10 s.
inline std::string RecvLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1 || c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

}  // namespace nyxlink
