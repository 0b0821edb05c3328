// Throughput of the frame hot paths: masking (word-wise against the plain
// byte-wise loop) and the UTF-8 test of text payloads (ASCII and mixed
// multi-byte text), over 1 KiB, 64 KiB and 1 MiB payloads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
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

// ASCII text, or text mixing 1-, 2-, 3- and 4-byte characters (Latin,
// Greek, CJK, emoji), cut back to whole characters.
std::vector<uint8_t> Text(size_t n, bool mixed) {
  static const std::string ascii = "The quick brown fox jumps over the lazy dog. ";
  static const std::string multi = "Gr\xC3\xBC\xC3\x9F" "e \xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5 "
                                   "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 ok ";
  const std::string& unit = mixed ? multi : ascii;
  std::vector<uint8_t> b;
  b.reserve(n + unit.size());
  while (b.size() + unit.size() <= n) b.insert(b.end(), unit.begin(), unit.end());
  while (b.size() < n) b.push_back(' ');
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

void BM_UTF8(benchmark::State& state, bool mixed) {
  const auto text = Text(size_t(state.range(0)), mixed);
  if (!IsWellFormedUTF8(text)) state.SkipWithError("bench text is not UTF-8");
  for (auto _ : state) benchmark::DoNotOptimize(IsWellFormedUTF8(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
void BM_UTF8Ascii(benchmark::State& state) { BM_UTF8(state, false); }
void BM_UTF8Mixed(benchmark::State& state) { BM_UTF8(state, true); }

}  // namespace

#define NYX_SIZES ->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_MaskCopy) NYX_SIZES;
BENCHMARK(BM_MaskInPlaceUnaligned) NYX_SIZES;
BENCHMARK(BM_MaskBytewiseBaseline) NYX_SIZES;
BENCHMARK(BM_UTF8Ascii) NYX_SIZES;
BENCHMARK(BM_UTF8Mixed) NYX_SIZES;
