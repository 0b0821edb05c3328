// Cost of the socket layer: a send and a receive over a loopback connection
// through the stack (Winsock cells, provider, use tracking) against the same
// pair of system calls made directly.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include "framework/nyxIdStackWindows.h"

namespace nyx {
namespace {

// Compares the cost of one send, and the receives that drain it, through the stack and by direct
// system calls. Both benchmarks build a Pair and work its two connected ends from a single thread,
// so each round must be received in full before the next send. The raw variant takes its
// descriptors from the same kind of Pair, which keeps the connection setup equal.
struct Pair {
  TIdStack* stack;
  TIdStackSocketHandle listener, client, server;
  Pair() {
    TIdStack::IncUsage();
    stack = StackInstance();
    listener = stack->NewSocketHandle(Id_SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port; GetSocketName reads it back for Connect.
    stack->Bind(listener, "127.0.0.1", 0);
    stack->Listen(listener, 1);
    String ip;
    TIdPort port;
    stack->GetSocketName(listener, ip, port);
    client = stack->NewSocketHandle(Id_SOCK_STREAM, 0);
    // This returns before Accept runs because the kernel completes the handshake into the listen
    // backlog.
    stack->Connect(client, "127.0.0.1", port);
    server = stack->Accept(listener, ip, port);
  }
  ~Pair() {
    stack->Disconnect(client);
    stack->Disconnect(server);
    stack->Disconnect(listener);
    TIdStack::DecUsage();
  }
};

void BM_StackSendReceive(benchmark::State& state) {
  Pair p;
  TIdBytes out(size_t(state.range(0)), 'x'), in(out.size());
  for (auto _ : state) {
    p.stack->Send(p.client, out);
    int32_t got = 0;
    while (got < int32_t(out.size())) got += p.stack->Receive(p.server, in);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StackSendReceive)->Arg(1)->Arg(16384);

void BM_RawSendReceive(benchmark::State& state) {
  Pair p;
  std::vector<char> out(size_t(state.range(0)), 'x'), in(out.size());
  int c = int(p.client), s = int(p.server);
  for (auto _ : state) {
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ssize_t got = 0;
    // TCP may deliver 16384 bytes in several pieces, so they are summed.
    while (got < ssize_t(out.size())) {
      ssize_t n = ::recv(s, in.data(), in.size(), 0);
      if (n <= 0) {
        state.SkipWithError("recv failed");
        return;
      }
      got += n;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawSendReceive)->Arg(1)->Arg(16384);

}  // namespace
}  // namespace nyx
