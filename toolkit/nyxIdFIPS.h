// The crypto hook table: process-wide references through which the hashes and
// HMACs reach an external crypto provider (the TLS library), the FIPS-mode
// question and the FIPS refusals of MD4 and MD5.
//
// Every hook starts at an inert default (no FIPS mode, nothing available,
// empty results). The TLS binding points them at its own routines when it is
// bound; tests may do the same and call ResetCryptoHooks() afterwards.
// Hooks are atomic function pointers: reading them is safe from any thread,
// replacing them is meant for start-up (a hash already running keeps the
// routines it looked up). Contexts are opaque: whoever created one through
// a New...ContextHook releases it through the matching Finish...ContextHook.
//
// Raises: CheckFIPSAllowsMD4/MD5 raise EIdFIPSAlgorithmNotAllowed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "framework/nyxIdException.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdFIPSAlgorithmNotAllowed, EIdException);
NYX_DECLARE_EXCEPTION(EIdHMACHashNotAvailable, EIdException);

inline constexpr const char* RSFIPSAlgorithmNotAllowed = "Algorithm %s not permitted in FIPS mode";
inline constexpr const char* RSHMACHashNotAvailable = "HMAC hash algorithm \"%s\" is not available";

// Hash algorithm slots, in table order. MD2 is never reported available.
enum TIdHashAlgorithmSlot : uint8_t { haMD2, haMD4, haMD5, haSHA1, haSHA224, haSHA256, haSHA384, haSHA512 };
inline constexpr size_t HashAlgorithmSlotCount = 8;

// HMAC slots, in table order.
enum TIdHMACAlgorithmSlot : uint8_t { hmMD5, hmSHA1, hmSHA224, hmSHA256, hmSHA384, hmSHA512 };
inline constexpr size_t HMACAlgorithmSlotCount = 6;

using TIdHashIntCtx = void*;
using TIdHMACIntCtx = void*;

// A replaceable process-wide function reference that remembers its default.
template <class Sig>
class TIdCryptoHook;

template <class R, class... A>
class TIdCryptoHook<R(A...)> {
 public:
  using Func = R (*)(A...);
  constexpr explicit TIdCryptoHook(Func def) : FDefault(def), FFunc(def) {}
  TIdCryptoHook(const TIdCryptoHook&) = delete;
  TIdCryptoHook& operator=(const TIdCryptoHook&) = delete;

  R operator()(A... args) const { return FFunc.load(std::memory_order_acquire)(args...); }
  // nullptr restores the default.
  void Set(Func func) { FFunc.store(func ? func : FDefault, std::memory_order_release); }
  void Reset() { Set(nullptr); }
  Func Get() const { return FFunc.load(std::memory_order_acquire); }
  bool IsDefault() const { return Get() == FDefault; }

 private:
  Func FDefault;
  std::atomic<Func> FFunc;
};

using TIdBoolHook = TIdCryptoHook<bool()>;
using TIdNewHashContextHook = TIdCryptoHook<TIdHashIntCtx()>;
using TIdNewHMACContextHook = TIdCryptoHook<TIdHMACIntCtx(std::span<const uint8_t> key)>;

extern TIdBoolHook FIPSModeHook;
extern TIdCryptoHook<bool(bool)> SetFIPSModeHook;
extern TIdBoolHook HashingAvailableHook;
extern std::array<TIdBoolHook, HashAlgorithmSlotCount> HashAlgorithmAvailableHook;
extern std::array<TIdNewHashContextHook, HashAlgorithmSlotCount> NewHashContextHook;
extern TIdCryptoHook<void(TIdHashIntCtx ctx, std::span<const uint8_t> data)> UpdateHashContextHook;
// Finishes and releases the context and clears the reference.
extern TIdCryptoHook<TIdBytes(TIdHashIntCtx& ctx)> FinishHashContextHook;
extern TIdBoolHook HMACAvailableHook;
extern std::array<TIdBoolHook, HMACAlgorithmSlotCount> HMACAlgorithmAvailableHook;
extern std::array<TIdNewHMACContextHook, HMACAlgorithmSlotCount> NewHMACContextHook;
extern TIdCryptoHook<void(TIdHMACIntCtx ctx, std::span<const uint8_t> data)> UpdateHMACContextHook;
extern TIdCryptoHook<TIdBytes(TIdHMACIntCtx& ctx)> FinishHMACContextHook;

// Puts every hook back to its inert default.
void ResetCryptoHooks();

// Raise EIdFIPSAlgorithmNotAllowed "Algorithm MD4 not permitted in FIPS mode"
// (MD5) when FIPSModeHook answers true.
void CheckFIPSAllowsMD4();
void CheckFIPSAllowsMD5();

}  // namespace nyx
