// MD4 (RFC 1320) and MD5 (RFC 1321) digests of 16 bytes.
//
// MD4 is always computed natively: OpenSSL 3 names MD4 but refuses to start
// it outside its legacy provider, and NTLM needs it. MD5 takes the hook path
// when the provider offers it, else the native code. Callers that must honour
// FIPS mode call CheckFIPSAllowsMD4/MD5 (nyxIdFIPS) first. One thread per
// object; raises only what the stream raises.
#pragma once

#include <cstdint>

#include "toolkit/nyxIdHash.h"

namespace nyx {

class TIdHashMessageDigest : public TIdHashNativeAndIntF {
  NYX_CLASSNAME(TIdHashMessageDigest)
};

class TIdHashMessageDigest4 : public TIdHashMessageDigest {
  NYX_CLASSNAME(TIdHashMessageDigest4)
 public:
  static bool IsIntfAvailable() { return false; }

 protected:
  bool GetIsIntfAvailable() const override { return IsIntfAvailable(); }
  TIdHashIntCtx NewDigestContext() override { return nullptr; }
  TIdBytes NativeDigestStream(TStream& stream, int64_t count) override;
};

class TIdHashMessageDigest5 : public TIdHashMessageDigest4 {
  NYX_CLASSNAME(TIdHashMessageDigest5)
 public:
  static bool IsIntfAvailable() { return HashingAvailableHook() && HashAlgorithmAvailableHook[haMD5](); }

 protected:
  bool GetIsIntfAvailable() const override { return IsIntfAvailable(); }
  TIdHashIntCtx NewDigestContext() override { return NewHashContextHook[haMD5](); }
  TIdBytes NativeDigestStream(TStream& stream, int64_t count) override;
};

// The native engines, for callers that hash without a TIdHash object.
class TIdMD4Engine : public TIdMDEngine<64, 8, false, TIdMD4Engine> {
 public:
  TIdBytes Final();
  void ProcessBlock(const uint8_t* block);

 protected:
  uint32_t FState[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
};

class TIdMD5Engine : public TIdMDEngine<64, 8, false, TIdMD5Engine> {
 public:
  TIdBytes Final();
  void ProcessBlock(const uint8_t* block);

 private:
  uint32_t FState[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
};

}  // namespace nyx
