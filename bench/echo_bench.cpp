// Round trips per second against a TIdTCPServer echo server on 127.0.0.1,
// run in this process: one line out, the same line back, per iteration;
// and pipelined: a burst of lines out in one write, then all of them back.
// The single-client runs also report, per round trip and for both ends
// together, the socket system calls (syscalls/rt) and heap allocations
// (allocs/rt). Also: connect + one round trip + disconnect, and how long
// deactivation takes with 200 clients connected.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "framework/nyxIdTCPClient.h"
#include "framework/nyxIdTCPServer.h"
#include "support/CallCounter.h"

using namespace nyx;

namespace {

struct TEcho {
  TIdTCPServer* Server = new TIdTCPServer(nullptr);
  TEcho() {
    Server->ListenQueue = 1024;
    TIdSocketHandle* b = Server->Bindings()->Add();
    b->SetIP("127.0.0.1");
    b->SetPort(0);
    // Replies leave at once, as a request/response server sends them.
    Server->OnConnect = [](TIdContext* c) { c->Binding()->SetUseNagle(false); };
    Server->OnExecute = [](TIdContext* c) {
      TIdIOHandler* io = c->Connection()->IOHandler();
      io->WriteLn(io->ReadLn());
    };
    Server->SetActive(true);
  }
  ~TEcho() { Server->Free(); }
  uint16_t Port() const { return Server->Bindings()->Items(0)->Port(); }
};

TEcho& Echo() {
  static TEcho* echo = new TEcho;  // lives for the whole run
  return *echo;
}

using TClientPtr = std::unique_ptr<TIdTCPClient, void (*)(TIdTCPClient*)>;
TClientPtr Connected(uint16_t port) {
  TClientPtr c(new TIdTCPClient(nullptr), [](TIdTCPClient* p) { p->Free(); });
  c->SetHost("127.0.0.1");
  c->SetPort(port);
  c->SetReadTimeout(5000);
  c->SetUseNagle(false);
  c->Connect();
  return c;
}

// Counts calls and allocations over the timed loop of a one-client run.
class TCallMeter {
 public:
  explicit TCallMeter(benchmark::State& state)
      : FState(state), FCalls(benchcount::SocketCalls()), FAllocs(benchcount::Allocations()) {}
  void Report(int64_t roundTrips) {
    if (FState.threads() != 1 || roundTrips == 0) return;
    FState.counters["syscalls/rt"] = double(benchcount::SocketCalls() - FCalls) / double(roundTrips);
    FState.counters["allocs/rt"] = double(benchcount::Allocations() - FAllocs) / double(roundTrips);
  }

 private:
  benchmark::State& FState;
  uint64_t FCalls;
  uint64_t FAllocs;
};

void BM_RoundTrip(benchmark::State& state) {
  TClientPtr c = Connected(Echo().Port());
  const String line(size_t(state.range(0)), 'x');
  TCallMeter meter(state);
  for (auto _ : state) {
    c->IOHandler()->WriteLn(line);
    String back = c->IOHandler()->ReadLn();
    if (back.size() != line.size()) state.SkipWithError("wrong echo");
  }
  meter.Report(int64_t(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_RoundTrip)->Arg(16)->Arg(1024)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// A burst of 64 lines leaves in one write; then the 64 echoes are read.
void BM_PipelinedRoundTrip(benchmark::State& state) {
  constexpr int kBurst = 64;
  TClientPtr c = Connected(Echo().Port());
  const String line(size_t(state.range(0)), 'x');
  String burst;
  for (int i = 0; i < kBurst; ++i) burst += line + "\r\n";
  TCallMeter meter(state);
  for (auto _ : state) {
    c->IOHandler()->Write(burst);
    for (int i = 0; i < kBurst; ++i)
      if (c->IOHandler()->ReadLn().size() != line.size()) state.SkipWithError("wrong echo");
  }
  meter.Report(int64_t(state.iterations()) * kBurst);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_PipelinedRoundTrip)->Arg(16)->Arg(1024)->UseRealTime();

void BM_ConnectRoundTripDisconnect(benchmark::State& state) {
  const uint16_t port = Echo().Port();
  for (auto _ : state) {
    TClientPtr c = Connected(port);
    c->IOHandler()->WriteLn("hello");
    benchmark::DoNotOptimize(c->IOHandler()->ReadLn());
    c->Disconnect();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectRoundTripDisconnect)->Threads(1)->Threads(8)->UseRealTime();

// Time of Active := false with 200 clients connected (manual time).
void BM_Deactivate200Connected(benchmark::State& state) {
  for (auto _ : state) {
    TEcho echo;
    std::vector<TClientPtr> clients;
    for (int i = 0; i < 200; ++i) clients.push_back(Connected(echo.Port()));
    for (int i = 0; i < 5000 && echo.Server->Contexts()->Count() < 200; ++i) Sleep(1);
    const uint64_t t0 = GetTickCount64();
    echo.Server->SetActive(false);
    state.SetIterationTime(double(GetTickCount64() - t0) / 1000.0);
  }
}
BENCHMARK(BM_Deactivate200Connected)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
