// HMAC (RFC 2104) over the library's digests: through the provider's HMAC
// hooks when they are available, else natively over a TIdHash.
//
// The SHA-2 HMACs need a SHA-2 TIdHash, which only the provider supplies:
// without it, making TIdHMACSHA256/384/512 raises EIdHMACHashNotAvailable
// 'HMAC hash algorithm "SHA-256" is not available' (SHA-384, SHA-512).
// TIdHMACMD5 and TIdHMACSHA1 always work (native MD5 and SHA-1).
// An HMAC object belongs to one thread. An empty key is replaced by a fresh
// random key of the hash size, which stays in Key().
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/Format.h"
#include "platform/Objects.h"
#include "toolkit/nyxIdHash.h"
#include "toolkit/nyxIdHashMessageDigest.h"
#include "toolkit/nyxIdHashSHA.h"

namespace nyx {

// Random keys and IVs: size bytes, each from 0 to 254, from the kernel's
// cryptographic source (a key nobody set must not be guessable).
class TIdHMACKeyBuilder {
 public:
  static TIdBytes Key(int32_t size);
  static TIdBytes IV(int32_t size);
};

class TIdHMAC : public TObject {
  NYX_CLASSNAME(TIdHMAC)
 public:
  const TIdBytes& Key() const { return FKey; }
  void SetKey(TIdBytes key) { FKey = std::move(key); }
  int32_t HashSize() const { return FHashSize; }
  int32_t BlockSize() const { return FBlockSize; }
  const String& HashName() const { return FHashName; }

  // The MAC of buffer; truncateTo >= 0 cuts it to that many bytes.
  TIdBytes HashValue(std::span<const uint8_t> buffer, int32_t truncateTo = -1);

 protected:
  TIdHMAC() = default;
  // The construction steps: parameters, then the native hash unless the
  // provider does HMAC. Concrete classes call it from their constructor.
  void Initialize();

  virtual void CreateNativeHash() = 0;
  virtual void SetHashParameters() = 0;
  virtual bool IsHMACHookAvailable() const { return HMACAvailableHook(); }
  virtual TIdHMACIntCtx NewHMACContext(std::span<const uint8_t> key) = 0;

  int32_t FHashSize = 0;
  int32_t FBlockSize = 0;
  TIdBytes FKey;
  std::unique_ptr<TIdHash> FHash;
  String FHashName;

 private:
  void PrepareKey();
  TIdBytes NativeHashValue(std::span<const uint8_t> buffer);
};

// One concrete HMAC per digest.
template <class Traits>
class TIdHMACOf : public TIdHMAC {
 public:
  TIdHMACOf() { Initialize(); }

 protected:
  void CreateNativeHash() override {
    if (!Traits::Hash::IsAvailable())
      EIdHMACHashNotAvailable::Toss(Format(RSHMACHashNotAvailable, {Traits::DisplayName}));
    FHash = std::make_unique<typename Traits::Hash>();
  }
  void SetHashParameters() override {
    FHashSize = Traits::HashSize;
    FBlockSize = Traits::BlockSize;
    FHashName = Traits::HashName;
  }
  bool IsHMACHookAvailable() const override {
    return HMACAvailableHook() && HMACAlgorithmAvailableHook[Traits::Slot]();
  }
  TIdHMACIntCtx NewHMACContext(std::span<const uint8_t> key) override {
    return NewHMACContextHook[Traits::Slot](key);
  }
};

struct TIdHMACMD5Traits {
  using Hash = TIdHashMessageDigest5;
  static constexpr TIdHMACAlgorithmSlot Slot = hmMD5;
  static constexpr int32_t HashSize = 16, BlockSize = 64;
  static constexpr const char* HashName = "MD5";
  static constexpr const char* DisplayName = "MD5";
};
struct TIdHMACSHA1Traits {
  using Hash = TIdHashSHA1;
  static constexpr TIdHMACAlgorithmSlot Slot = hmSHA1;
  static constexpr int32_t HashSize = 20, BlockSize = 64;
  static constexpr const char* HashName = "SHA1";
  static constexpr const char* DisplayName = "SHA-1";
};
struct TIdHMACSHA256Traits {
  using Hash = TIdHashSHA256;
  static constexpr TIdHMACAlgorithmSlot Slot = hmSHA256;
  static constexpr int32_t HashSize = 32, BlockSize = 64;
  static constexpr const char* HashName = "SHA256";
  static constexpr const char* DisplayName = "SHA-256";
};
struct TIdHMACSHA384Traits {
  using Hash = TIdHashSHA384;
  static constexpr TIdHMACAlgorithmSlot Slot = hmSHA384;
  static constexpr int32_t HashSize = 48, BlockSize = 128;
  static constexpr const char* HashName = "SHA384";
  static constexpr const char* DisplayName = "SHA-384";
};
struct TIdHMACSHA512Traits {
  using Hash = TIdHashSHA512;
  static constexpr TIdHMACAlgorithmSlot Slot = hmSHA512;
  static constexpr int32_t HashSize = 64, BlockSize = 128;
  static constexpr const char* HashName = "SHA512";
  static constexpr const char* DisplayName = "SHA-512";
};

class TIdHMACMD5 : public TIdHMACOf<TIdHMACMD5Traits> {
  NYX_CLASSNAME(TIdHMACMD5)
};
class TIdHMACSHA1 : public TIdHMACOf<TIdHMACSHA1Traits> {
  NYX_CLASSNAME(TIdHMACSHA1)
};
class TIdHMACSHA256 : public TIdHMACOf<TIdHMACSHA256Traits> {
  NYX_CLASSNAME(TIdHMACSHA256)
};
class TIdHMACSHA384 : public TIdHMACOf<TIdHMACSHA384Traits> {
  NYX_CLASSNAME(TIdHMACSHA384)
};
class TIdHMACSHA512 : public TIdHMACOf<TIdHMACSHA512Traits> {
  NYX_CLASSNAME(TIdHMACSHA512)
};

}  // namespace nyx
