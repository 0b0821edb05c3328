// JSON model throughput on a 1 MiB document of mixed content: Read (the old
// tree freed on the way, as a reused document does) and GetText. The text is
// the file named by NYX_JSON_DOC when set (json_compare.py passes the
// document it also gives python and node), else one made here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "toolkit/nyxJSON.h"

using namespace nyx;

namespace {

// Records of names, numbers, Booleans, nulls, plain and escaped text,
// non-ASCII text and small nested arrays, up to about aSize bytes.
String MakeDocument(size_t aSize) {
  String out = "[";
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; out.size() < aSize; ++i) {
    if (i) out += ',';
    out += "{\"id\":" + std::to_string(next() % 1000000) + ",\"name\":\"user_" + std::to_string(i) +
           "\",\"score\":" + std::to_string(next() % 10000) + "." + std::to_string(next() % 100) +
           ",\"active\":" + (next() % 2 ? "true" : "false") + ",\"parent\":null" +
           ",\"text\":\"Line one\\nline \\\"two\\\" \\u00e9t\\u00e9 and some plain words to read\"" +
           ",\"city\":\"M\xC3\xBCnchen \xE6\x9D\xB1\xE4\xBA\xAC\",\"tags\":[\"a\",\"bb\",\"ccc\"],\"pos\":[" +
           std::to_string(next() % 1000) + "," + std::to_string(next() % 1000) + "]}";
  }
  return out + "]";
}

const String& Document() {
  static const String text = [] {
    if (const char* path = std::getenv("NYX_JSON_DOC")) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream buf;
      buf << in.rdbuf();
      return String(buf.str());
    }
    return MakeDocument(1 << 20);
  }();
  return text;
}

}  // namespace

static void BM_JSON_Read(benchmark::State& state) {
  const String& text = Document();
  TnyxJSON doc;
  for (auto _ : state) {
    if (!doc.Read(text)) state.SkipWithError("the document did not read completely");
    benchmark::DoNotOptimize(doc.GetCount());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JSON_Read)->Unit(benchmark::kMillisecond);

static void BM_JSON_GetText(benchmark::State& state) {
  const String& text = Document();
  TnyxJSON doc;
  doc.Read(text);
  for (auto _ : state) benchmark::DoNotOptimize(doc.GetText());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JSON_GetText)->Unit(benchmark::kMillisecond);
