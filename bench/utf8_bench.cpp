// Throughput of the UTF-8 test of text messages over ASCII, mixed text
// (Latin, Greek, Cyrillic, CJK, emoji between ASCII words) and pure CJK, at
// 1 KiB, 64 KiB and 1 MiB: each kernel this processor runs (the scalar one
// is the reference), the whole-message test with the kernel it picks, the
// resumable checker fed in odd-sized fragments, and simdjson's validate_utf8
// for comparison when the system has it (loaded at run time, so the program
// builds and runs without it). A table of GB/s (10^9 bytes) and ratios
// closes the run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "websocket/nyxWebSocket_Classes_Fw.h"

using namespace nyx;

namespace {

enum TInput { inAscii, inMixed, inCJK };
const char* const kInputNames[] = {"ascii", "mixed", "cjk"};
const int64_t kSizes[] = {1 << 10, 64 << 10, 1 << 20};

// Deterministic text of n bytes, whole characters, padded with blanks.
std::vector<uint8_t> Text(TInput aInput, size_t n) {
  static const char* const kWords[] = {
      "the", "message", "network", "frame", "Gr\xC3\xBC\xC3\x9F" "e", "fa\xC3\xA7" "ade", "ni\xC3\xB1o",
      "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80",
      "\xF0\x9F\x9A\x80\xE2\x9C\x93", "ok"};
  std::vector<uint8_t> b;
  b.reserve(n + 16);
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (;;) {
    std::string unit;
    if (aInput == inAscii) {
      unit = "The quick brown fox jumps over the lazy dog. ";
    } else if (aInput == inMixed) {
      unit = kWords[next() % std::size(kWords)];
      unit += ' ';
    } else {
      const uint32_t cp = 0x4E00 + next() % 0x5200;  // CJK Unified Ideographs
      unit = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    }
    if (b.size() + unit.size() > n) break;
    b.insert(b.end(), unit.begin(), unit.end());
  }
  b.resize(n, ' ');
  return b;
}

using TValidator = bool (*)(std::span<const uint8_t>);

template <TnyxUTF8Kernel K>
bool Kernel(std::span<const uint8_t> aText) {
  return IsWellFormedUTF8(aText, K);
}

bool WholeMessage(std::span<const uint8_t> aText) { return IsWellFormedUTF8(aText); }

// Fragments of 1021 bytes: most cuts fall inside a character.
bool Fragments(std::span<const uint8_t> aText) {
  TnyxUTF8Checker checker;
  for (size_t i = 0; i < aText.size(); i += 1021)
    if (!checker.Write(aText.subspan(i, std::min<size_t>(1021, aText.size() - i)))) return false;
  return checker.Finish();
}

// simdjson::validate_utf8(const char*, size_t), when the library is there.
using TSimdjsonValidate = bool (*)(const char*, size_t);
TSimdjsonValidate SimdjsonValidate() {
  static const TSimdjsonValidate fn = [] {
    void* lib = dlopen("libsimdjson.so", RTLD_NOW);
    return lib ? reinterpret_cast<TSimdjsonValidate>(dlsym(lib, "_ZN8simdjson13validate_utf8EPKcm")) : nullptr;
  }();
  return fn;
}
bool Simdjson(std::span<const uint8_t> aText) {
  return SimdjsonValidate()(reinterpret_cast<const char*>(aText.data()), aText.size());
}

struct TImpl {
  const char* Name;
  TValidator Fn;
};
std::vector<TImpl> Implementations() {
  std::vector<TImpl> impls{{"scalar", Kernel<ukScalar>}};
  if (UTF8KernelSupported(ukSSE41)) impls.push_back({"sse4.1", Kernel<ukSSE41>});
  if (UTF8KernelSupported(ukAVX2)) impls.push_back({"avx2", Kernel<ukAVX2>});
  impls.push_back({"message", WholeMessage});
  impls.push_back({"fragments", Fragments});
  if (SimdjsonValidate()) impls.push_back({"simdjson", Simdjson});
  return impls;
}

void Run(benchmark::State& state, TInput aInput, TValidator aFn) {
  const auto text = Text(aInput, size_t(state.range(0)));
  if (!aFn(text)) state.SkipWithError("bench text is not UTF-8");
  for (auto _ : state) benchmark::DoNotOptimize(aFn(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Console output as usual, then GB/s per implementation side by side with
// each one's ratio to the first (the scalar kernel) and to simdjson.
class TTableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (!r.error_occurred && it != r.counters.end()) FRates[r.benchmark_name()] = it->second.value / 1e9;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto impls = Implementations();
    std::printf("\nGB/s (10^9 bytes/s); x = ratio to '%s'%s\n%-13s", impls[0].Name,
                SimdjsonValidate() ? ", s = ratio to simdjson" : "", "input");
    for (const auto& impl : impls) std::printf(" %21s", impl.Name);
    std::printf("\n");
    for (int input = 0; input < 3; ++input)
      for (int64_t size : kSizes) {
        const std::string row = std::string(kInputNames[input]) + "/" + std::to_string(size);
        std::printf("%-13s", row.c_str());
        const double base = FRates[Name(impls[0].Name, row)];
        const double simd = FRates[Name("simdjson", row)];
        for (const auto& impl : impls) {
          const double rate = FRates[Name(impl.Name, row)];
          char cell[64];
          if (simd > 0)
            std::snprintf(cell, sizeof cell, "%6.2f x%5.1f s%5.2f", rate, base > 0 ? rate / base : 0, rate / simd);
          else
            std::snprintf(cell, sizeof cell, "%6.2f x%5.1f", rate, base > 0 ? rate / base : 0);
          std::printf(" %21s", cell);
        }
        std::printf("\n");
      }
  }
  static std::string Name(const std::string& aImpl, const std::string& aRow) { return "UTF8/" + aImpl + "/" + aRow; }

 private:
  std::map<std::string, double> FRates;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& impl : Implementations())
    for (int input = 0; input < 3; ++input)
      for (int64_t size : kSizes)
        benchmark::RegisterBenchmark(("UTF8/" + std::string(impl.Name) + "/" + kInputNames[input]).c_str(), Run,
                                     TInput(input), impl.Fn)
            ->Arg(size);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TTableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
