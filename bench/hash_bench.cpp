// SHA-1 and Base64 throughput: the WebSocket handshake hashes the client key
// with the RFC 6455 GUID and sends the digest in Base64, so both run once per
// connection; larger sizes show the per-byte cost.
#include <benchmark/benchmark.h>

#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdHashMessageDigest.h"
#include "toolkit/nyxIdHashSHA.h"

using namespace nyx;

namespace {
// Repeatable input, so runs can be compared. The bytes start 17, 148, 23 (279 wrapped at 256), and
// as 131 is odd, all 256 values occur before the pattern repeats.
TIdBytes Data(size_t n) {
  TIdBytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 131 + 17);
  return d;
}
}  // namespace

static void BM_SHA1_HashBytes(benchmark::State& state) {
  TIdBytes data = Data(size_t(state.range(0)));
  // Built once outside the timed loop, so the figures cover hashing and not the set-up of the
  // object.
  TIdHashSHA1 sha1;
  for (auto _ : state) benchmark::DoNotOptimize(sha1.HashBytes(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// 60 bytes is the handshake's input: a key text of 24 characters and a GUID of 36.
BENCHMARK(BM_SHA1_HashBytes)->Arg(60)->Arg(1024)->Arg(64 * 1024);

// Calls NativeSHA1 without a TIdHashSHA1 object, at two of the sizes used above, so the results
// can be set side by side.
static void BM_SHA1_Engine(benchmark::State& state) {
  TIdBytes data = Data(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(NativeSHA1(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SHA1_Engine)->Arg(60)->Arg(64 * 1024);

static void BM_SHA256_Engine(benchmark::State& state) {
  TIdBytes data = Data(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(NativeSHA256(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SHA256_Engine)->Arg(64 * 1024);

static void BM_MD5_HashBytes(benchmark::State& state) {
  TIdBytes data = Data(size_t(state.range(0)));
  TIdHashMessageDigest5 md5;
  for (auto _ : state) benchmark::DoNotOptimize(md5.HashBytes(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MD5_HashBytes)->Arg(64 * 1024);

static void BM_Base64_Encode(benchmark::State& state) {
  TIdBytes data = Data(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(TIdEncoderMIME::EncodeBytes(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// 20 bytes is the length of a SHA-1 digest, as the handshake encodes it.
BENCHMARK(BM_Base64_Encode)->Arg(16)->Arg(20)->Arg(1024)->Arg(64 * 1024);

static void BM_Base64_Decode(benchmark::State& state) {
  String coded = TIdEncoderMIME::EncodeBytes(Data(size_t(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(TIdDecoderMIME::DecodeBytes(coded));
  // Counts coded characters, while BM_Base64_Encode counts raw bytes: 16 bytes become 24
  // characters, so the two rates have different bases.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(coded.size()));
}
BENCHMARK(BM_Base64_Decode)->Arg(16)->Arg(1024)->Arg(64 * 1024);

// Sec-WebSocket-Accept (RFC 6455 section 4.2.2): Base64 of the SHA-1 of the
// key text followed by the GUID.
static void BM_AcceptKey(benchmark::State& state) {
  const String key = "dGhlIHNhbXBsZSBub25jZQ==";
  const String guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  TIdHashSHA1 sha1;
  for (auto _ : state) {
    // Joined inside the loop, so the cost of building the text is part of the result.
    String text = key + guid;
    // The span only views the text, which must therefore outlive the call.
    TIdBytes digest = sha1.HashBytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    benchmark::DoNotOptimize(TIdEncoderMIME::EncodeBytes(digest));
  }
  // 60 bytes of input per pass; the Base64 output is not counted.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(key.size() + guid.size()));
}
BENCHMARK(BM_AcceptKey);
