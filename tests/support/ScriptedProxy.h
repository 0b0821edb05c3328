// A scripted proxy for the proxy client tests: listens on 127.0.0.1 (port
// picked by the kernel) and plays one script per accepted connection, in
// order: read a number of bytes or up to a marker, send bytes, close, or
// hold the connection until the client closes it. What each connection
// received is kept. Every wait is bounded (kFailAfterMs), so a test always ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Latch.h"

namespace proxytest {

struct Step {
  enum Kind { kRead, kReadUntil, kSend, kClose, kHold } kind;
  size_t count = 0;
  std::string data;
};
inline Step Read(size_t aCount) { return {Step::kRead, aCount, {}}; }
inline Step ReadUntil(std::string aMarker) { return {Step::kReadUntil, 0, std::move(aMarker)}; }
inline Step Send(std::string aData) { return {Step::kSend, 0, std::move(aData)}; }
inline Step Close() { return {Step::kClose, 0, {}}; }
inline Step Hold() { return {Step::kHold, 0, {}}; }
inline std::string Bytes(std::initializer_list<uint8_t> aBytes) { return std::string(aBytes.begin(), aBytes.end()); }

// "05 01 00" -> the three bytes; blanks between bytes are optional.
inline std::string Hex(std::string_view aHex) {
  std::string out;
  int high = -1;
  for (char c : aHex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += char(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

using Script = std::vector<Step>;

class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<Script> aScripts) : FScripts(std::move(aScripts)) {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(FListener, 8);
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~ScriptedProxy() {
    Join();
    ::close(FListener);
  }
  uint16_t Port() const { return FPort; }
  // The bytes connection aIndex received (waits for its script to end).
  std::string Received(size_t aIndex) {
    Join();
    std::lock_guard<std::mutex> guard(FLock);
    return aIndex < FReceived.size() ? FReceived[aIndex] : std::string();
  }
  size_t Connections() {
    Join();
    std::lock_guard<std::mutex> guard(FLock);
    return FReceived.size();
  }

 private:
  void Join() {
    if (FThread.joinable()) {
      ::shutdown(FListener, SHUT_RDWR);
      FThread.join();
    }
  }
  static bool Wait(int aFd) {
    pollfd p{aFd, POLLIN, 0};
    return ::poll(&p, 1, nyx::testing::kFailAfterMs) > 0;
  }
  void Run() {
    for (const Script& script : FScripts) {
      pollfd p{FListener, POLLIN, 0};
      if (::poll(&p, 1, nyx::testing::kFailAfterMs) <= 0) return;
      int fd = ::accept(FListener, nullptr, nullptr);
      if (fd < 0) return;
      std::string got;
      for (const Step& step : script) {
        if (!Play(fd, step, got)) break;
      }
      {
        std::lock_guard<std::mutex> guard(FLock);
        FReceived.push_back(got);
      }
      ::close(fd);
    }
  }
  bool Play(int aFd, const Step& aStep, std::string& aGot) {
    char c;
    switch (aStep.kind) {
      case Step::kRead:
        for (size_t n = 0; n < aStep.count; ++n) {
          if (!Wait(aFd) || ::recv(aFd, &c, 1, 0) != 1) return false;
          aGot += c;
        }
        return true;
      case Step::kReadUntil:
        while (aGot.size() < aStep.data.size() ||
               aGot.compare(aGot.size() - aStep.data.size(), aStep.data.size(), aStep.data) != 0) {
          if (!Wait(aFd) || ::recv(aFd, &c, 1, 0) != 1) return false;
          aGot += c;
        }
        return true;
      case Step::kSend:
        return ::send(aFd, aStep.data.data(), aStep.data.size(), MSG_NOSIGNAL) == ssize_t(aStep.data.size());
      case Step::kClose:
        return false;
      case Step::kHold:
        while (Wait(aFd)) {
          char buf[256];
          const ssize_t n = ::recv(aFd, buf, sizeof buf, 0);
          if (n <= 0) break;
          aGot.append(buf, size_t(n));
        }
        return false;
    }
    return false;
  }

  std::vector<Script> FScripts;
  int FListener = -1;
  uint16_t FPort = 0;
  std::thread FThread;
  std::mutex FLock;
  std::vector<std::string> FReceived;
};

}  // namespace proxytest
