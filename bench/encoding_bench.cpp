// Text <-> bytes on the paths every header and frame takes: the direct
// UTF-8, ASCII and 8-bit paths against the generic one through UTF-16 units.
#include <benchmark/benchmark.h>

#include "framework/nyxIdGlobal.h"
#include "platform/CodePages.h"

using namespace nyx;

namespace {

String HeaderText(size_t size) {
  String s;
  while (s.size() < size) s += "Sec-WebSocket-Protocol: chat, superchat\r\n";
  s.resize(size);
  return s;
}

String MixedText(size_t size) {
  String s;
  while (s.size() < size) s += "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ";
  return s;
}

void BM_TextToBytes(benchmark::State& state, const IIdTextEncodingPtr& (*encoding)(), bool mixed) {
  String text = mixed ? MixedText(size_t(state.range(0))) : HeaderText(size_t(state.range(0)));
  const IIdTextEncodingPtr& enc = encoding();
  for (auto _ : state) benchmark::DoNotOptimize(TextToBytes(text, enc));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The generic path the direct ones replace: text to UTF-16 units, then the primitive.
void BM_TextToBytesViaUtf16(benchmark::State& state) {
  String text = MixedText(size_t(state.range(0)));
  const IIdTextEncodingPtr& enc = GetEncodingUTF8();
  for (auto _ : state) benchmark::DoNotOptimize(enc->GetBytes(Utf8ToUtf16(text)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_BytesToTextUTF8(benchmark::State& state) {
  String text = MixedText(size_t(state.range(0)));
  TIdBytes bytes(text.begin(), text.end());
  for (auto _ : state) benchmark::DoNotOptimize(BytesToText(bytes, GetEncodingUTF8()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_TextToBytes, ascii_header, &GetEncodingASCII, false)->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(BM_TextToBytes, utf8_header, &GetEncodingUTF8, false)->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(BM_TextToBytes, utf8_mixed, &GetEncodingUTF8, true)->Arg(4096);
BENCHMARK_CAPTURE(BM_TextToBytes, eightbit_mixed, &GetEncoding8Bit, true)->Arg(4096);
BENCHMARK(BM_TextToBytesViaUtf16)->Arg(4096);
BENCHMARK(BM_BytesToTextUTF8)->Arg(4096);
