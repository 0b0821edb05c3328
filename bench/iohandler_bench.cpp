// Buffered read and write throughput of the plain-TCP I/O handler over
// loopback. The peer is a plain POSIX socket on its own thread that only
// drains or only feeds, so the numbers are the handler's cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "framework/nyxIdIOHandlerStack.h"

using namespace nyx;

namespace {

// A connected pair: the handler (client) and the raw peer descriptor.
struct Connection {
  TIdIOHandlerStack* io = nullptr;
  int peer = -1;
  Connection() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    io = new TIdIOHandlerStack();
    io->SetHost("127.0.0.1");
    io->SetPort(ntohs(a.sin_port));
    io->Open();
    peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~Connection() {
    io->Free();
    ::close(peer);
  }
};

// The peer drains everything until the handler closes.
void Drain(int fd) {
  static thread_local char buf[1 << 16];
  while (::recv(fd, buf, sizeof(buf), 0) > 0) {
  }
}

// The peer sends the same block until the connection breaks.
void Feed(int fd, const std::string& block, const std::atomic<bool>& stop) {
  while (!stop) {
    size_t done = 0;
    while (done < block.size()) {
      ssize_t n = ::send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += size_t(n);
    }
  }
}

void BM_ReadLn(benchmark::State& state) {
  const size_t lineLen = size_t(state.range(0));
  Connection c;
  std::string line(lineLen - 2, 'x');
  line += "\r\n";
  std::string block;
  while (block.size() < (1 << 16)) block += line;
  std::atomic<bool> stop{false};
  std::thread feeder(Feed, c.peer, std::cref(block), std::cref(stop));
  for (auto _ : state) benchmark::DoNotOptimize(c.io->ReadLn());
  state.SetBytesProcessed(int64_t(state.iterations() * lineLen));
  stop = true;
  ::shutdown(c.peer, SHUT_RDWR);
  feeder.join();
}
BENCHMARK(BM_ReadLn)->Arg(64)->Arg(1024)->UseRealTime();

void BM_ReadBytes(benchmark::State& state) {
  const int32_t count = int32_t(state.range(0));
  Connection c;
  std::string block(1 << 16, 'y');
  std::atomic<bool> stop{false};
  std::thread feeder(Feed, c.peer, std::cref(block), std::cref(stop));
  TIdBytes buffer;
  for (auto _ : state) {
    c.io->ReadBytes(buffer, count, false);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count);
  stop = true;
  ::shutdown(c.peer, SHUT_RDWR);
  feeder.join();
}
BENCHMARK(BM_ReadBytes)->Arg(16)->Arg(4096)->Arg(65536)->UseRealTime();

// Small writes, each sent at once.
void BM_WriteDirect(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  Connection c;
  std::thread drainer(Drain, c.peer);
  TIdBytes data(size, 'z');
  for (auto _ : state) c.io->Write(data);
  state.SetBytesProcessed(int64_t(state.iterations() * size));
  c.io->Close();
  drainer.join();
}
BENCHMARK(BM_WriteDirect)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

// Small writes collected in the write buffer and sent in threshold chunks.
void BM_WriteBuffered(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  Connection c;
  std::thread drainer(Drain, c.peer);
  TIdBytes data(size, 'z');
  c.io->WriteBufferOpen(32768);
  for (auto _ : state) c.io->Write(data);
  c.io->WriteBufferClose();
  state.SetBytesProcessed(int64_t(state.iterations() * size));
  c.io->Close();
  drainer.join();
}
BENCHMARK(BM_WriteBuffered)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
