// TLS load driver: drives one TLS 1.3 echo server on 127.0.0.1 and prints
// one JSON line of figures. The client side is the system's OpenSSL,
// linked directly, over blocking sockets with one thread per connection:
// the driver's own work per figure is the client half of the same
// cryptography, so its CPU use is reported next to the server's.
//
//   tls_load handshake --port P [--conns 32] [--seconds 3]
//   tls_load echo      --port P [--conns 1] [--size 16384] [--seconds 3]
//   common: [--pid PID] [--timeout 20]
//
// handshake: each connection loops: connect, a full TLS 1.3 handshake (no
// session is ever offered for resumption), one byte sent and its echo read
// (so the server has finished its side, session tickets included), close
// notification, close. echo: each connection keeps one block in flight:
// send it, read the whole echo back, check its length and sequence tag,
// send the next. The server's certificate is not verified (the handshake
// still checks its signature); that work would only load the driver.
// With --pid the server's CPU use over the run is reported (server_cores).
// Exit status 1 when a check failed or the run timed out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/LoadDriver.h"

namespace {

struct Options {
  std::string Mode;
  int Port = 0;
  int Conns = -1;  // handshake: 32, echo: 1
  size_t Size = 16384;
  double Seconds = 3;
  int Pid = 0;
  double Timeout = 20;
};
Options gOpt;

using namespace nyxbench;

std::string SSLError(const char* call, SSL* ssl, int ret) {
  char b[256];
  const unsigned long e = ERR_get_error();
  if (e != 0)
    ERR_error_string_n(e, b, sizeof b);
  else
    std::snprintf(b, sizeof b, "SSL error %d, errno %d", ssl ? SSL_get_error(ssl, ret) : 0, errno);
  ERR_clear_error();
  return std::string(call) + ": " + b;
}

// --- connections ----------------------------------------------------------------------

SSL_CTX* NewClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Nothing kept for resumption: every handshake is a full one.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return ctx;
}

// One TLS connection over a blocking socket whose reads and writes give up
// after --timeout.
class Conn {
 public:
  ~Conn() { Close(false); }

  bool Open(SSL_CTX* ctx) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      Fail(std::string("socket: ") + std::strerror(errno));
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{};
    tv.tv_sec = time_t(gOpt.Timeout);
    tv.tv_usec = suseconds_t((gOpt.Timeout - double(tv.tv_sec)) * 1e6);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(gOpt.Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Fail(std::string("connect: ") + std::strerror(errno));
      return false;
    }
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
      Fail(SSLError("SSL_new", nullptr, 0));
      return false;
    }
    const int r = SSL_connect(ssl_);
    if (r != 1) {
      Fail(SSLError("SSL_connect", ssl_, r));
      return false;
    }
    if (SSL_version(ssl_) != TLS1_3_VERSION || SSL_session_reused(ssl_)) {
      Fail(std::string("not a full TLS 1.3 handshake: ") + SSL_get_version(ssl_));
      return false;
    }
    return true;
  }

  bool WriteAll(const uint8_t* p, size_t n) {
    const int r = SSL_write(ssl_, p, int(n));
    if (r != int(n)) {
      Fail(SSLError("SSL_write", ssl_, r));
      return false;
    }
    return true;
  }

  // Reads exactly n bytes into p.
  bool ReadAll(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl_, p + got, int(n - got));
      if (r <= 0) {
        Fail(r == 0 || SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? std::string("server closed the connection")
                                                                         : SSLError("SSL_read", ssl_, r));
        return false;
      }
      got += size_t(r);
    }
    return true;
  }

  // With notify, sends the close notification first (without waiting for
  // the server's).
  void Close(bool notify) {
    if (ssl_) {
      if (notify) SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  const char* Cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Runs body(index, stop) on gOpt.Conns threads for gOpt.Seconds once all are
// ready (ready(index) returning false leaves that thread out), calling
// onGo just before; the whole run is bounded by --timeout past its end.
template <class Ready, class Body, class OnGo>
double RunThreads(Ready&& ready, Body&& body, OnGo&& onGo, bool& timedOut) {
  std::atomic<int> waiting{gOpt.Conns};
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> running{gOpt.Conns};
  std::vector<std::thread> threads;
  for (int i = 0; i < gOpt.Conns; ++i)
    threads.emplace_back([&, i] {
      const bool ok = ready(i);
      waiting.fetch_sub(1);
      while (!go.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (ok) body(i, stop);
      running.fetch_sub(1);
    });
  while (waiting.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  onGo();
  const double t0 = Now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(gOpt.Seconds));
  stop.store(true);
  const double t1 = Now();
  while (running.load() > 0 && Now() < t1 + gOpt.Timeout) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  timedOut = running.load() > 0;
  if (timedOut) {
    // Threads stuck in a read end with the socket's time-out; none is left
    // behind when the process exits.
    std::fflush(stdout);
    for (auto& t : threads) t.detach();
  } else {
    for (auto& t : threads) t.join();
  }
  return t1 - t0;
}

int Finish(bool timedOut) {
  if (timedOut) Fail("timed out");
  if (gErrors.load() > 0) {
    std::fprintf(stderr, "tls_load: %s (%ld errors)\n", gError.c_str(), gErrors.load());
    std::fflush(nullptr);
    _exit(1);
  }
  std::fflush(nullptr);
  _exit(0);  // detached threads may still be in a read
}

int RunHandshake(SSL_CTX* ctx) {
  if (gOpt.Conns < 0) gOpt.Conns = 32;
  std::atomic<unsigned long long> done{0};
  std::string cipher;
  std::mutex cipherLock;
  std::optional<CpuMeter> cpu;
  bool timedOut = false;
  const double wall = RunThreads([](int) { return true; },
                                 [&](int i, std::atomic<bool>& stop) {
                                   uint8_t out = uint8_t(i), in = 0;
                                   while (!stop.load(std::memory_order_relaxed)) {
                                     Conn c;
                                     if (!c.Open(ctx) || !c.WriteAll(&out, 1) || !c.ReadAll(&in, 1)) return;
                                     if (in != out) {
                                       Fail("echo of the byte differs");
                                       return;
                                     }
                                     if (i == 0 && cipher.empty()) {
                                       std::lock_guard<std::mutex> g(cipherLock);
                                       cipher = c.Cipher();
                                     }
                                     c.Close(true);
                                     done.fetch_add(1, std::memory_order_relaxed);
                                   }
                                 },
                                 [&] { cpu.emplace(gOpt.Pid); }, timedOut);
  const std::string cpuJson = cpu->Json();
  std::printf("{\"mode\":\"handshake\",\"conns\":%d,\"seconds\":%.2f,\"handshakes\":%llu,\"handshakes_per_s\":%.0f,"
              "\"cipher\":\"%s\",%s,\"errors\":%ld}\n",
              gOpt.Conns, wall, done.load(), double(done.load()) / wall, cipher.c_str(), cpuJson.c_str(),
              gErrors.load());
  return Finish(timedOut);
}

int RunEcho(SSL_CTX* ctx) {
  if (gOpt.Conns < 0) gOpt.Conns = 1;
  if (gOpt.Size < 8) gOpt.Size = 8;
  std::vector<Conn> conns(size_t(gOpt.Conns));
  std::atomic<unsigned long long> blocks{0};
  std::optional<CpuMeter> cpu;  // from when every connection is open
  bool timedOut = false;
  const double wall = RunThreads(
      [&](int i) { return conns[size_t(i)].Open(ctx); },
      [&](int i, std::atomic<bool>& stop) {
        Conn& c = conns[size_t(i)];
        std::vector<uint8_t> out(gOpt.Size), in(gOpt.Size);
        for (size_t k = 0; k < out.size(); ++k) out[k] = uint8_t(k * 31 + size_t(i));
        for (uint64_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
          std::memcpy(out.data(), &seq, 8);
          if (!c.WriteAll(out.data(), out.size()) || !c.ReadAll(in.data(), in.size())) return;
          if (std::memcmp(in.data(), out.data(), 8) != 0 || in.back() != out.back()) {
            Fail("echo differs from the block sent");
            return;
          }
          blocks.fetch_add(1, std::memory_order_relaxed);
        }
      },
      [&] { cpu.emplace(gOpt.Pid); }, timedOut);
  const std::string cpuJson = cpu->Json();
  const double rate = double(blocks.load()) / wall;
  std::printf("{\"mode\":\"echo\",\"conns\":%d,\"size\":%zu,\"seconds\":%.2f,\"blocks\":%llu,\"blocks_per_s\":%.0f,"
              "\"mb_per_s\":%.2f,%s,\"errors\":%ld}\n",
              gOpt.Conns, gOpt.Size, wall, blocks.load(), rate, rate * double(gOpt.Size) / 1e6, cpuJson.c_str(),
              gErrors.load());
  if (!timedOut)
    for (auto& c : conns) c.Close(true);
  return Finish(timedOut);
}

int Usage() {
  std::fprintf(stderr,
               "usage: tls_load handshake|echo --port P [--conns N] [--size B] [--seconds S] [--pid PID] "
               "[--timeout S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  gOpt.Mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (a == "--port")
      gOpt.Port = std::atoi(v);
    else if (a == "--conns")
      gOpt.Conns = std::atoi(v);
    else if (a == "--size")
      gOpt.Size = size_t(std::atol(v));
    else if (a == "--seconds")
      gOpt.Seconds = std::atof(v);
    else if (a == "--pid")
      gOpt.Pid = std::atoi(v);
    else if (a == "--timeout")
      gOpt.Timeout = std::atof(v);
    else
      return Usage();
  }
  if (gOpt.Port <= 0 || gOpt.Port > 65535 || gOpt.Conns == 0 || gOpt.Size > (64u << 20)) return Usage();
  RaiseFileLimit();
  SSL_CTX* ctx = NewClientContext();
  if (!ctx) {
    std::fprintf(stderr, "tls_load: no client context\n");
    return 1;
  }
  if (gOpt.Mode == "handshake") return RunHandshake(ctx);
  if (gOpt.Mode == "echo") return RunEcho(ctx);
  return Usage();
}
