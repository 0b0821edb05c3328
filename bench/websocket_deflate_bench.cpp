// permessage-deflate costs per message: our persistent zlib stream per
// direction against re-initialising zlib for every message with a preset
// dictionary of the last 64 KiB sent (the other way to keep context), and
// the inflate side. Messages are JSON-like text of 256 B, 4 KiB and 64 KiB,
// each a little different from the one before, as chat or telemetry traffic is.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "websocket/nyxWebSocket_Extensions.h"

using namespace nyx;

namespace {

std::vector<TIdBytes> Messages(size_t size, size_t count) {
  std::vector<TIdBytes> out;
  uint32_t seed = 12345;
  for (size_t m = 0; m < count; ++m) {
    std::string text;
    while (text.size() < size) {
      seed = seed * 1103515245u + 12345u;
      text += "{\"id\":" + std::to_string(m * 1000 + text.size()) + ",\"user\":\"u" + std::to_string(seed % 97) +
              "\",\"text\":\"hello group level " + std::to_string(seed % 13) + "\"},";
    }
    text.resize(size);
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

void BM_DeflatePersistent(benchmark::State& state) {
  auto messages = Messages(size_t(state.range(0)), 64);
  TnyxWSExtension_PerMessage_Deflate ext;
  ext.Mode = appServer;
  TIdBytes out;
  size_t i = 0, wire = 0, plain = 0;
  for (auto _ : state) {
    const auto& m = messages[i++ % messages.size()];
    out.clear();
    ext.Deflate(m, out);
    wire += out.size();
    plain += m.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(plain));
  state.counters["ratio"] = double(wire) / double(plain);
}

// Re-initialised per message with the last 64 KiB of earlier plaintext as
// the dictionary, sync flush then finish, the last 6 bytes cut.
void BM_DeflateReinitWithDictionary(benchmark::State& state) {
  auto messages = Messages(size_t(state.range(0)), 64);
  TIdBytes history, out;
  size_t i = 0, wire = 0, plain = 0;
  for (auto _ : state) {
    const auto& m = messages[i++ % messages.size()];
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    if (!history.empty()) {
      size_t keep = std::min<size_t>(history.size(), 65536);
      deflateSetDictionary(&z, history.data() + history.size() - keep, uInt(keep));
    }
    out.resize(m.size() + 1024);
    z.next_in = const_cast<Bytef*>(m.data());
    z.avail_in = uInt(m.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out - 6);
    deflateEnd(&z);
    history.insert(history.end(), m.begin(), m.end());
    if (history.size() > 4 * 65536) history.erase(history.begin(), history.end() - 65536);
    wire += out.size();
    plain += m.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(plain));
  state.counters["ratio"] = double(wire) / double(plain);
}

void BM_InflatePersistent(benchmark::State& state) {
  auto messages = Messages(size_t(state.range(0)), 64);
  TnyxWSExtension_PerMessage_Deflate server;
  server.Mode = appServer;
  // One pass of the 64 messages is compressed in sequence; the benchmark
  // replays whole passes, resetting the receiver between them.
  std::vector<TIdBytes> payloads;
  for (const auto& m : messages) {
    payloads.emplace_back();
    server.Deflate(m, payloads.back());
  }
  TIdBytes out;
  size_t plain = 0;
  for (auto _ : state) {
    TnyxWSExtension_PerMessage_Deflate receiver;
    receiver.Mode = appClient;
    for (size_t k = 0; k < payloads.size(); ++k) {
      out.clear();
      receiver.Inflate(payloads[k], out);
      plain += out.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(plain));
}

}  // namespace

#define NYX_SIZES ->Arg(256)->Arg(4 << 10)->Arg(64 << 10)
BENCHMARK(BM_DeflatePersistent) NYX_SIZES;
BENCHMARK(BM_DeflateReinitWithDictionary) NYX_SIZES;
BENCHMARK(BM_InflatePersistent) NYX_SIZES;
