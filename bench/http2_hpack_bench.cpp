// HPACK encode and decode, in header fields per second, for a browser-like
// request and a response repeated over one connection (dynamic-table hits),
// with each Huffman strategy.
#include <benchmark/benchmark.h>

#include "http/nyxHTTP2_HPACK.h"

using namespace nyx;

namespace {

const TnyxHTTP2_HeaderFields& Request() {
  // Built on the first call and shared afterwards, so the timed loops do not pay for building the
  // strings.
  static const TnyxHTTP2_HeaderFields fields = {
      {":method", "GET", false},
      {":scheme", "https", false},
      {":authority", "www.example.com", false},
      {":path", "/assets/app.js?v=12345", false},
      {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0", false},
      {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
      {"accept-encoding", "gzip, deflate, br", false},
      {"accept-language", "en-US,en;q=0.9", false},
      {"cookie", "session=0123456789abcdef0123456789abcdef; theme=dark", false},
      {"x-request-id", "7f3c2a1b-9d8e-4f6a-b5c4-3d2e1f0a9b8c", false},
  };
  return fields;
}

void BM_Encode(benchmark::State& state) {
  // One coder serves all passes, so its dynamic table carries over: the first pass adds entries
  // and later ones can refer to them.
  TnyxHTTP2_HPACK coder;
  coder.HuffmanStrategy = static_cast<TnyxHPackHuffmanStrategy>(state.range(0));
  TIdBytes block;
  for (auto _ : state) {
    block.clear();
    coder.Encode(Request(), block);
    benchmark::DoNotOptimize(block.data());
  }
  // Ten fields per pass, so the rate is in header fields and not in blocks.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Request().size()));
}
BENCHMARK(BM_Encode)->Arg(h2huNever)->Arg(h2huAlways)->Arg(h2huIfSmaller);

// First blocks fill the table; later ones are mostly indexed.
void BM_Decode(benchmark::State& state) {
  TnyxHTTP2_HPACK encoder;
  // Only the encoder needs the strategy; in HPACK each string literal carries a flag that tells
  // the decoder whether it is Huffman coded.
  encoder.HuffmanStrategy = static_cast<TnyxHPackHuffmanStrategy>(state.range(0));
  std::vector<TIdBytes> blocks(64);
  // One encoder writes the blocks in order, so later ones refer to table entries made by earlier
  // ones and must be decoded in the same order.
  for (auto& b : blocks) encoder.Encode(Request(), b);
  TnyxHTTP2_HPACK decoder;
  TnyxHTTP2_HeaderFields out;
  size_t i = 0;
  for (auto _ : state) {
    // Block 0 was written against an empty table, so a new decoder is needed before the 64 blocks
    // are replayed. The swap is kept out of the measured time.
    if (i == blocks.size()) {
      state.PauseTiming();
      decoder = TnyxHTTP2_HPACK();
      i = 0;
      state.ResumeTiming();
    }
    decoder.Decode(blocks[i++], out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Request().size()));
}
BENCHMARK(BM_Decode)->Arg(h2huNever)->Arg(h2huAlways)->Arg(h2huIfSmaller);

// Literal-heavy: a fresh coder per block, nothing indexed yet.
void BM_DecodeLiterals(benchmark::State& state) {
  TnyxHTTP2_HPACK encoder;
  encoder.HuffmanStrategy = h2huAlways;
  TIdBytes block;
  encoder.Encode(Request(), block);
  TnyxHTTP2_HeaderFields out;
  for (auto _ : state) {
    // Made anew in each pass so that its table starts empty, as the encoder's did; its
    // construction is therefore timed too.
    TnyxHTTP2_HPACK decoder;
    decoder.Decode(block, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Request().size()));
}
BENCHMARK(BM_DecodeLiterals);

}  // namespace
