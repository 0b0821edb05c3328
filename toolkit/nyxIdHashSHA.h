// SHA-1 and SHA-2 (FIPS 180-4).
//
// TIdHashSHA1 is native (always available) and takes the hook path when the
// provider offers SHA-1. TIdHashSHA256/384/512 work only through the hooks:
// without a bound provider IsAvailable() is false and they hash to nothing.
// The native SHA-2 engines below serve callers that need a SHA-2 digest
// without the provider (the shared SHA-2 routines fall back to them). One
// thread per object; raises only what the stream raises.
#pragma once

#include <cstdint>
#include <span>

#include "toolkit/nyxIdHash.h"

namespace nyx {

class TIdHashSHA1 : public TIdHashNativeAndIntF {
  NYX_CLASSNAME(TIdHashSHA1)
 public:
  static bool IsAvailable() { return true; }
  static bool IsIntfAvailable() { return HashingAvailableHook() && HashAlgorithmAvailableHook[haSHA1](); }

 protected:
  bool GetIsIntfAvailable() const override { return IsIntfAvailable(); }
  TIdHashIntCtx NewDigestContext() override { return NewHashContextHook[haSHA1](); }
  TIdBytes NativeDigestStream(TStream& stream, int64_t count) override;
};

// SHA-2 through the provider only.
template <TIdHashAlgorithmSlot Slot>
class TIdHashSHA2IntF : public TIdHashIntF {
 public:
  static bool IsAvailable() { return IsIntfAvailable(); }
  static bool IsIntfAvailable() { return HashingAvailableHook() && HashAlgorithmAvailableHook[Slot](); }

 protected:
  bool GetIsIntfAvailable() const override { return IsIntfAvailable(); }
  TIdHashIntCtx NewDigestContext() override { return NewHashContextHook[Slot](); }
};

class TIdHashSHA256 : public TIdHashSHA2IntF<haSHA256> {
  NYX_CLASSNAME(TIdHashSHA256)
};
class TIdHashSHA384 : public TIdHashSHA2IntF<haSHA384> {
  NYX_CLASSNAME(TIdHashSHA384)
};
class TIdHashSHA512 : public TIdHashSHA2IntF<haSHA512> {
  NYX_CLASSNAME(TIdHashSHA512)
};

// ---- native engines ------------------------------------------------------------------

class TIdSHA1Engine : public TIdMDEngine<64, 8, true, TIdSHA1Engine> {
 public:
  TIdBytes Final();
  void ProcessBlock(const uint8_t* block);

 private:
  uint32_t FState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
};

// SHA-256, or SHA-224 when made with is224.
class TIdSHA256Engine : public TIdMDEngine<64, 8, true, TIdSHA256Engine> {
 public:
  explicit TIdSHA256Engine(bool is224 = false);
  TIdBytes Final();
  void ProcessBlock(const uint8_t* block);

 private:
  uint32_t FState[8];
  size_t FDigestSize;
};

// SHA-512, or SHA-384 when made with is384. The length field is 128 bits;
// its high half stays zero (inputs below 2^61 bytes).
class TIdSHA512Engine : public TIdMDEngine<128, 16, true, TIdSHA512Engine> {
 public:
  explicit TIdSHA512Engine(bool is384 = false);
  // SHA-512/256 (FIPS 180-4 section 5.3.6.2): its own initial state, the
  // first 32 octets of the result.
  static TIdSHA512Engine SHA512_256();
  TIdBytes Final();
  void ProcessBlock(const uint8_t* block);

 private:
  uint64_t FState[8];
  size_t FDigestSize;
};

TIdBytes NativeSHA1(std::span<const uint8_t> data);
TIdBytes NativeSHA224(std::span<const uint8_t> data);
TIdBytes NativeSHA256(std::span<const uint8_t> data);
TIdBytes NativeSHA384(std::span<const uint8_t> data);
TIdBytes NativeSHA512(std::span<const uint8_t> data);
TIdBytes NativeSHA512_256(std::span<const uint8_t> data);

}  // namespace nyx
