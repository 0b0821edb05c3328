// The WebSocket frame codec: encoding (writer, with masking and deflate) and
// decoding (message reader: unmasking, inflating, UTF-8 checks of text) of
// messages of 16 B, 512 B, 16 KiB and 1 MiB, next to memcpy of the same
// bytes and zlib's own raw deflate and inflate of the same payloads, in one
// run. Bytes per second count payload bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "websocket/nyxWebSocket_FrameCodec.h"

using namespace nyx;

namespace {

// Text that compresses about as well as chat or JSON does.
TIdBytes Payload(size_t n) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "{\"id\":", "42, ", "\"name\":\"x\"}, ", "delta\n"};
  std::mt19937 rng(7);
  TIdBytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 7];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

enum TFlags { fPlain = 0, fMasked = 1, fDeflate = 2 };

void SizeArgs(benchmark::internal::Benchmark* b) {
  for (int flags : {int(fPlain), int(fMasked), int(fDeflate), fMasked | fDeflate})
    for (int size : {16, 512, 16 << 10, 1 << 20}) b->Args({size, flags});
  b->ArgNames({"size", "flags"});
}

// One message as frames on the wire.
TIdBytes Encode(const TIdBytes& payload, int flags, TnyxWSDeflater* deflater, TnyxWSFrameWriter& writer,
                TIdBytes& scratch) {
  std::span<const uint8_t> data = payload;
  if (flags & fDeflate) {
    scratch.clear();
    deflater->Deflate(payload, scratch);
    data = scratch;
  }
  const auto f = writer.Build(WSHeaderByte(opText, false, flags & fDeflate), data, flags & fMasked);
  TIdBytes wire(f.Header.begin(), f.Header.end());
  wire.insert(wire.end(), f.Payload.begin(), f.Payload.end());
  return wire;
}

void BM_Encode(benchmark::State& state) {
  const TIdBytes payload = Payload(size_t(state.range(0)));
  const int flags = int(state.range(1));
  TnyxWSDeflater deflater(TnyxWSZlibSettings{});
  TnyxWSFrameWriter writer;
  TIdBytes scratch;
  for (auto _ : state) {
    std::span<const uint8_t> data = payload;
    if (flags & fDeflate) {
      scratch.clear();
      deflater.Deflate(payload, scratch);
      data = scratch;
    }
    auto f = writer.Build(WSHeaderByte(opText, false, flags & fDeflate), data, flags & fMasked);
    benchmark::DoNotOptimize(f.Header.data());
    benchmark::DoNotOptimize(f.Payload.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encode)->Apply(SizeArgs);

void BM_Decode(benchmark::State& state) {
  const TIdBytes payload = Payload(size_t(state.range(0)));
  const int flags = int(state.range(1));
  // Each round decodes a stream of messages from one deflate stream, so the
  // inflater sees them in order with context takeover.
  constexpr int kBatch = 16;
  TnyxWSDeflater deflater(TnyxWSZlibSettings{});
  TnyxWSFrameWriter writer;
  TIdBytes scratch, wire;
  for (int i = 0; i < kBatch; ++i) {
    TIdBytes one = Encode(payload, flags, &deflater, writer, scratch);
    wire.insert(wire.end(), one.begin(), one.end());
  }
  for (auto _ : state) {
    state.PauseTiming();
    TnyxWSInflater inflater(TnyxWSZlibSettings{});
    TnyxWSMessageReader reader;
    reader.Frames.Settings.RequireMask = flags & fMasked;
    reader.Frames.Settings.ExtensionActive = flags & fDeflate;
    reader.Inflater = &inflater;
    state.ResumeTiming();
    std::span<const uint8_t> rest = wire;
    while (!rest.empty()) {
      const TnyxWSMessageResult r = reader.Feed(rest);
      rest = rest.subspan(r.Consumed);
      if (r.Kind == wsmError) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(reader.Data().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * kBatch);
}
BENCHMARK(BM_Decode)->Apply(SizeArgs);

// ---- baselines ----

void BM_Memcpy(benchmark::State& state) {
  const TIdBytes payload = Payload(size_t(state.range(0)));
  TIdBytes out(payload.size());
  for (auto _ : state) {
    std::memcpy(out.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(512)->Arg(16 << 10)->Arg(1 << 20);

// zlib alone: raw deflate with a sync flush per message on one stream, and
// inflate of the same, as the extension does at level 1.
void BM_ZlibDeflate(benchmark::State& state) {
  const TIdBytes payload = Payload(size_t(state.range(0)));
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  TIdBytes out(payload.size() + 64);
  for (auto _ : state) {
    z.next_in = const_cast<Bytef*>(payload.data());
    z.avail_in = uInt(payload.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&z);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibDeflate)->Arg(16)->Arg(512)->Arg(16 << 10)->Arg(1 << 20);

void BM_ZlibInflate(benchmark::State& state) {
  const TIdBytes payload = Payload(size_t(state.range(0)));
  constexpr int kBatch = 16;
  z_stream d{};
  deflateInit2(&d, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<TIdBytes> packed(kBatch);
  for (auto& p : packed) {
    p.resize(payload.size() + 64);
    d.next_in = const_cast<Bytef*>(payload.data());
    d.avail_in = uInt(payload.size());
    d.next_out = p.data();
    d.avail_out = uInt(p.size());
    deflate(&d, Z_SYNC_FLUSH);
    p.resize(p.size() - d.avail_out);
  }
  deflateEnd(&d);
  TIdBytes out(payload.size() + 64);
  for (auto _ : state) {
    state.PauseTiming();
    z_stream z{};
    inflateInit2(&z, -15);
    state.ResumeTiming();
    for (auto& p : packed) {
      z.next_in = p.data();
      z.avail_in = uInt(p.size());
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      inflate(&z, Z_SYNC_FLUSH);
    }
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    inflateEnd(&z);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * kBatch);
}
BENCHMARK(BM_ZlibInflate)->Arg(16)->Arg(512)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace
