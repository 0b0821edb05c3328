// Test support for the I/O handler tests: a loopback TCP pair made with
// plain POSIX calls (127.0.0.1, port picked by the kernel), a scripted peer
// thread, and a TIdIOHandler over a raw descriptor that counts its sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/nyxIdIOHandler.h"
#include "support/Eventually.h"
#include "support/Latch.h"
#include "support/LoopbackSockets.h"

namespace iotest {

using namespace nyx;

// A connected pair of TCP sockets on 127.0.0.1: client() and server().
class LoopbackPair {
 public:
  LoopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("loopback listener");
    FClient = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(FClient, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("connect");
    FServer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(FClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(FServer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~LoopbackPair() {
    if (FClient >= 0) ::close(FClient);
    if (FServer >= 0) ::close(FServer);
  }
  int client() const { return FClient; }
  int server() const { return FServer; }
  void CloseServer() {
    ::close(FServer);
    FServer = -1;
  }
  void CloseClient() {
    ::close(FClient);
    FClient = -1;
  }

 private:
  int FClient = -1;
  int FServer = -1;
};

inline void SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Reads until the peer closes or limit bytes arrived (a wait bounded only to fail).
inline std::string RecvAll(int fd, size_t limit = SIZE_MAX) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, nyx::testing::kFailAfterMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), limit - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// A step's pauseMs that waits for the handler instead: the chunk is sent once
// the handler has read all sent before, so it comes in a read of its own.
constexpr int cAfterRead = -1;

// A peer thread that plays a script: chunks with pauses, then optionally closes.
class ScriptedPeer {
 public:
  struct Step {
    std::string data;
    int pauseMs = 0;  // real time that is itself the input (a trickle), or cAfterRead
  };
  ScriptedPeer(LoopbackPair& pair, std::vector<Step> steps, bool closeAtEnd)
      : FThread([&pair, steps = std::move(steps), closeAtEnd] {
          for (auto& s : steps) {
            if (s.pauseMs == cAfterRead)
              nyx::testing::Eventually([&] { return nyx::loopback::PeerReadAll(pair.server()); },
                                       nyx::testing::kFailAfterMs, false);
            else if (s.pauseMs > 0)
              std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));  // the pause is the input
            SendAll(pair.server(), s.data);
          }
          if (closeAtEnd) ::shutdown(pair.server(), SHUT_WR);
        }) {}
  ~ScriptedPeer() { FThread.join(); }

 private:
  std::thread FThread;
};

// A handler over a raw connected descriptor; the socket half of the stack
// handler, written with POSIX calls so the buffered core is tested alone.
class RawSocketIOHandler : public TIdIOHandler {
 public:
  explicit RawSocketIOHandler(int fd) : FFd(fd) {}
  std::vector<int32_t> sends;  // the size of every raw send

  void Close() override {
    if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
    FFd = -1;
    TIdIOHandler::Close();
  }
  bool Readable(int32_t msec) override {
    if (FFd < 0) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
    pollfd p{FFd, POLLIN, 0};
    return ::poll(&p, 1, msec == IdTimeoutInfinite ? -1 : msec) > 0;
  }
  void CheckForDisconnect(bool raiseExceptionIfDisconnected, bool ignoreBuffer) override {
    bool disconnected = FClosedGracefully || FFd < 0;
    if (FClosedGracefully && FFd >= 0) Close();
    if (disconnected && raiseExceptionIfDisconnected && (ignoreBuffer || InputBufferIsEmpty()))
      EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  }

 protected:
  int32_t ReadDataFromSource(std::span<uint8_t> buffer) override {
    return int32_t(::recv(FFd, buffer.data(), buffer.size(), 0));
  }
  int32_t WriteDataToTarget(TIdByteSpan bytes) override {
    sends.push_back(int32_t(bytes.size()));
    return int32_t(::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  bool SourceIsAvailable() override { return FFd >= 0; }
  int32_t CheckForSocketError(int32_t result) override {
    if (result >= 0) return result;
    switch (errno) {
      case ECONNABORTED: return 10053;
      case ECONNRESET: return 10054;
      case EPIPE: return 10058;
      case EAGAIN: return 10060;
    }
    EIdException::Toss("socket error " + std::to_string(errno));
  }
  void RaiseSocketError(int32_t code) override { EIdException::Toss("socket error " + std::to_string(code)); }

 private:
  int FFd;
};

template <class E>
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "<no exception>";
}

}  // namespace iotest
