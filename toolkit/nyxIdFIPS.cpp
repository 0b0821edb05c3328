/*
 * Defines the process-wide hooks and the inert routines they start with, so callers can invoke a
 * hook without testing whether a provider is bound. The defaults report nothing available and hand
 * out null contexts. The FIPS checks go through the same table, so they refuse nothing until a
 * bound FIPSModeHook answers true.
 */
#include "toolkit/nyxIdFIPS.h"

#include <utility>

#include "platform/Format.h"

namespace nyx {

namespace {
bool HookFalse() { return false; }
bool HookSetFIPSMode(bool) { return false; }
// A null context tells the caller that the provider has none to offer; TIdHMAC::HashValue, for
// one, then computes the result natively.
TIdHashIntCtx HookNoHashContext() { return nullptr; }
TIdHMACIntCtx HookNoHMACContext(std::span<const uint8_t>) { return nullptr; }
void HookUpdateNothing(void*, std::span<const uint8_t>) {}
TIdBytes HookFinishEmpty(void*& ctx) {
  ctx = nullptr;
  return {};
}

template <class Hook, size_t N, class F>
constexpr std::array<Hook, N> MakeHooks(F def) {
  // Hooks can be neither copied nor moved, so an array cannot be filled from a finished hook. The
  // index pack instead constructs each element in place from the same default function.
  return [def]<size_t... I>(std::index_sequence<I...>) {
    return std::array<Hook, N>{((void)I, Hook(def))...};
  }(std::make_index_sequence<N>());
}
}  // namespace

TIdBoolHook FIPSModeHook(&HookFalse);
TIdCryptoHook<bool(bool)> SetFIPSModeHook(&HookSetFIPSMode);
TIdBoolHook HashingAvailableHook(&HookFalse);
std::array<TIdBoolHook, HashAlgorithmSlotCount> HashAlgorithmAvailableHook =
    MakeHooks<TIdBoolHook, HashAlgorithmSlotCount>(&HookFalse);
std::array<TIdNewHashContextHook, HashAlgorithmSlotCount> NewHashContextHook =
    MakeHooks<TIdNewHashContextHook, HashAlgorithmSlotCount>(&HookNoHashContext);
TIdCryptoHook<void(TIdHashIntCtx, std::span<const uint8_t>)> UpdateHashContextHook(&HookUpdateNothing);
TIdCryptoHook<TIdBytes(TIdHashIntCtx&)> FinishHashContextHook(&HookFinishEmpty);
TIdBoolHook HMACAvailableHook(&HookFalse);
std::array<TIdBoolHook, HMACAlgorithmSlotCount> HMACAlgorithmAvailableHook =
    MakeHooks<TIdBoolHook, HMACAlgorithmSlotCount>(&HookFalse);
std::array<TIdNewHMACContextHook, HMACAlgorithmSlotCount> NewHMACContextHook =
    MakeHooks<TIdNewHMACContextHook, HMACAlgorithmSlotCount>(&HookNoHMACContext);
TIdCryptoHook<void(TIdHMACIntCtx, std::span<const uint8_t>)> UpdateHMACContextHook(&HookUpdateNothing);
TIdCryptoHook<TIdBytes(TIdHMACIntCtx&)> FinishHMACContextHook(&HookFinishEmpty);

// The hooks are reset one after another, not as a unit: a thread hashing meanwhile could meet
// provider routines and defaults mixed.
void ResetCryptoHooks() {
  FIPSModeHook.Reset();
  SetFIPSModeHook.Reset();
  HashingAvailableHook.Reset();
  for (auto& h : HashAlgorithmAvailableHook) h.Reset();
  for (auto& h : NewHashContextHook) h.Reset();
  UpdateHashContextHook.Reset();
  FinishHashContextHook.Reset();
  HMACAvailableHook.Reset();
  for (auto& h : HMACAlgorithmAvailableHook) h.Reset();
  for (auto& h : NewHMACContextHook) h.Reset();
  UpdateHMACContextHook.Reset();
  FinishHMACContextHook.Reset();
}

namespace {
void CheckFIPSAllows(const char* algorithm) {
  // The mode is asked at each call, not remembered, so a change of mode counts from the next check
  // on.
  if (FIPSModeHook()) EIdFIPSAlgorithmNotAllowed::Toss(Format(RSFIPSAlgorithmNotAllowed, {algorithm}));
}
}  // namespace

void CheckFIPSAllowsMD4() { CheckFIPSAllows("MD4"); }
void CheckFIPSAllowsMD5() { CheckFIPSAllows("MD5"); }

}  // namespace nyx
