// Helpers shared by the digest, HMAC and coder tests: hex and text to bytes,
// a stream that hands out a few bytes per read, and crypto hooks backed by
// the native engines so the provider paths can run without OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Streams.h"
#include "toolkit/nyxIdFIPS.h"
#include "toolkit/nyxIdHashMessageDigest.h"
#include "toolkit/nyxIdHashSHA.h"

namespace nyx::test {

inline TIdBytes Bytes(std::string_view s) { return TIdBytes(s.begin(), s.end()); }

inline TIdBytes HexBytes(std::string_view hex) {
  TIdBytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline String Upper(std::string_view s) { return UpperCase(s); }

// A memory stream that returns at most Step bytes per Read, to exercise
// block buffering across reads.
class TTrickleStream : public TMemoryStream {
 public:
  TTrickleStream(const TIdBytes& data, int64_t step) : FStep(step) {
    WriteBytes(data);
    SetPosition(0);
  }
  int64_t Read(void* buffer, int64_t count) override { return TMemoryStream::Read(buffer, std::min(count, FStep)); }

 private:
  int64_t FStep;
};

// Hash hooks over the native engines: what a provider binding would install.
struct TNativeHashCtx {
  virtual ~TNativeHashCtx() = default;
  virtual void Update(std::span<const uint8_t> d) = 0;
  virtual TIdBytes Final() = 0;
};
template <class E>
struct TNativeHashCtxOf : TNativeHashCtx {
  E engine;
  template <class... A>
  explicit TNativeHashCtxOf(A... a) : engine(a...) {}
  void Update(std::span<const uint8_t> d) override { engine.Update(d); }
  TIdBytes Final() override { return engine.Final(); }
};

inline int gUpdateCalls = 0;
inline std::vector<size_t> gUpdateSizes;

inline void InstallNativeHashHooks() {
  HashingAvailableHook.Set([] { return true; });
  for (auto slot : {haMD5, haSHA1, haSHA224, haSHA256, haSHA384, haSHA512})
    HashAlgorithmAvailableHook[slot].Set([] { return true; });
  NewHashContextHook[haMD5].Set([]() -> TIdHashIntCtx { return new TNativeHashCtxOf<TIdMD5Engine>(); });
  NewHashContextHook[haSHA1].Set([]() -> TIdHashIntCtx { return new TNativeHashCtxOf<TIdSHA1Engine>(); });
  NewHashContextHook[haSHA224].Set([]() -> TIdHashIntCtx { return new TNativeHashCtxOf<TIdSHA256Engine>(true); });
  NewHashContextHook[haSHA256].Set([]() -> TIdHashIntCtx { return new TNativeHashCtxOf<TIdSHA256Engine>(false); });
  NewHashContextHook[haSHA384].Set([]() -> TIdHashIntCtx { return new TNativeHashCtxOf<TIdSHA512Engine>(true); });
  NewHashContextHook[haSHA512].Set([]() -> TIdHashIntCtx { return new TNativeHashCtxOf<TIdSHA512Engine>(false); });
  UpdateHashContextHook.Set([](TIdHashIntCtx ctx, std::span<const uint8_t> d) {
    ++gUpdateCalls;
    gUpdateSizes.push_back(d.size());
    static_cast<TNativeHashCtx*>(ctx)->Update(d);
  });
  FinishHashContextHook.Set([](TIdHashIntCtx& ctx) {
    std::unique_ptr<TNativeHashCtx> c(static_cast<TNativeHashCtx*>(ctx));
    ctx = nullptr;
    return c->Final();
  });
}

}  // namespace nyx::test
