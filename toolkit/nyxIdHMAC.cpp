/*
 * Computes keyed digests through the provider's HMAC hooks when they yield a context, and
 * otherwise with the native hash and the two padded passes of RFC 2104. Initialize must run first,
 * since the native path relies on the block size and the key builder on the hash size. A missing
 * key is replaced by a random one.
 */
#include "toolkit/nyxIdHMAC.h"

#include <algorithm>

namespace nyx {

TIdBytes TIdHMACKeyBuilder::Key(int32_t size) {
  TIdBytes out(size_t(std::max(size, 0)));
  // Values 0..254, as the original generator gave; 255 is drawn again so
  // the others stay uniform.
  size_t filled = 0;
  uint8_t pool[64];
  while (filled < out.size()) {
    SecureRandomBytes(pool, sizeof pool);
    // Each round yields up to 64 bytes; what exceeds the requested size is dropped.
    for (uint8_t b : pool)
      if (b != 255 && filled < out.size()) out[filled++] = b;
  }
  return out;
}

TIdBytes TIdHMACKeyBuilder::IV(int32_t size) { return Key(size); }

void TIdHMAC::Initialize() {
  FKey.clear();
  SetHashParameters();
  if (!HMACAvailableHook()) CreateNativeHash();
}

void TIdHMAC::PrepareKey() {
  // The generated key stays in FKey, so later calls use the same one.
  if (FKey.empty()) FKey = TIdHMACKeyBuilder::Key(FHashSize);
}

TIdBytes TIdHMAC::NativeHashValue(std::span<const uint8_t> buffer) {
  // The provider does HMAC in general but not this digest: make the native
  // hash now (raises when even that is missing).
  if (!FHash) CreateNativeHash();
  TIdBytes key = FKey;
  // With a 64-byte block, a 65-byte key is replaced by its digest, while a 64-byte key is used as
  // it is. Both then end up exactly one block long.
  if (int32_t(key.size()) > FBlockSize) key = FHash->HashBytes(key);  // RFC 2104 section 2
  key.resize(size_t(FBlockSize), 0);

  TIdBytes inner(size_t(FBlockSize) + buffer.size());
  for (int32_t i = 0; i < FBlockSize; ++i) inner[size_t(i)] = key[size_t(i)] ^ 0x36;
  std::copy(buffer.begin(), buffer.end(), inner.begin() + FBlockSize);
  TIdBytes innerHash = FHash->HashBytes(inner);

  TIdBytes outer(size_t(FBlockSize) + innerHash.size());
  for (int32_t i = 0; i < FBlockSize; ++i) outer[size_t(i)] = key[size_t(i)] ^ 0x5C;
  std::copy(innerHash.begin(), innerHash.end(), outer.begin() + FBlockSize);
  std::fill(key.begin(), key.end(), 0);
  std::fill(inner.begin(), inner.begin() + FBlockSize, 0);
  return FHash->HashBytes(outer);
}

TIdBytes TIdHMAC::HashValue(std::span<const uint8_t> buffer, int32_t truncateTo) {
  PrepareKey();
  TIdBytes result;
  TIdHMACIntCtx ctx = IsHMACHookAvailable() ? NewHMACContext(FKey) : nullptr;
  if (ctx) {
    try {
      UpdateHMACContextHook(ctx, buffer);
    } catch (...) {
      // Finishing is the only way to release a context, so it is done here too and its digest
      // discarded.
      FinishHMACContextHook(ctx);
      throw;
    }
    result = FinishHMACContextHook(ctx);
  } else {
    result = NativeHashValue(buffer);
  }
  // A negative or too large truncateTo keeps the full digest; 0 gives an empty result.
  if (truncateTo >= 0 && size_t(truncateTo) < result.size()) result.resize(size_t(truncateTo));
  return result;
}

}  // namespace nyx
