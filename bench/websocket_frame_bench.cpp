// Throughput of the frame hot paths: masking (word-wise against the plain
// byte-wise loop) over 1 KiB, 64 KiB and 1 MiB payloads. The UTF-8 test of
// text payloads has its own program, utf8_bench.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "websocket/nyxWebSocket_Classes_Fw.h"

using namespace nyx;

namespace {

const TnyxWSMaskKey kKey{0x37, 0xfa, 0x21, 0x3d};

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
  return b;
}

void BM_MaskCopy(benchmark::State& state) {
  const auto src = Payload(size_t(state.range(0)));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    MaskBytes(src.data(), dst.data(), src.size(), kKey, 0);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_MaskInPlaceUnaligned(benchmark::State& state) {
  // Received payloads start anywhere in the input buffer and mid-key.
  auto buf = Payload(size_t(state.range(0)) + 1);
  for (auto _ : state) {
    MaskBytesInPlace(std::span<uint8_t>(buf.data() + 1, size_t(state.range(0))), kKey, 3);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_MaskBytewiseBaseline(benchmark::State& state) {
  const auto src = Payload(size_t(state.range(0)));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    for (size_t i = 0; i < src.size(); ++i) {
      dst[i] = src[i] ^ kKey[i % 4];
      benchmark::DoNotOptimize(dst[i]);  // keeps the loop byte-wise
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

#define NYX_SIZES ->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_MaskCopy) NYX_SIZES;
BENCHMARK(BM_MaskInPlaceUnaligned) NYX_SIZES;
BENCHMARK(BM_MaskBytewiseBaseline) NYX_SIZES;
