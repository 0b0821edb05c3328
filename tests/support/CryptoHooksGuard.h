// Saves every crypto hook and puts it back on scope exit. Loading OpenSSL
// points the hooks at it once per process, so a test that replaces or
// resets them must leave what it found: when the whole program runs in one
// process, later tests still see the OpenSSL routines.
#pragma once

#include <functional>
#include <vector>

#include "toolkit/nyxIdFIPS.h"

namespace nyx::test {

class TCryptoHooksGuard {
 public:
  // aResetToDefaults: start from the inert table, as a fresh process would.
  explicit TCryptoHooksGuard(bool aResetToDefaults = true) {
    Save(FIPSModeHook);
    Save(SetFIPSModeHook);
    Save(HashingAvailableHook);
    for (auto& h : HashAlgorithmAvailableHook) Save(h);
    for (auto& h : NewHashContextHook) Save(h);
    Save(UpdateHashContextHook);
    Save(FinishHashContextHook);
    Save(HMACAvailableHook);
    for (auto& h : HMACAlgorithmAvailableHook) Save(h);
    for (auto& h : NewHMACContextHook) Save(h);
    Save(UpdateHMACContextHook);
    Save(FinishHMACContextHook);
    if (aResetToDefaults) ResetCryptoHooks();
  }
  ~TCryptoHooksGuard() {
    for (auto& restore : FRestore) restore();
  }
  TCryptoHooksGuard(const TCryptoHooksGuard&) = delete;
  TCryptoHooksGuard& operator=(const TCryptoHooksGuard&) = delete;

 private:
  template <class Hook>
  void Save(Hook& aHook) {
    FRestore.push_back([&aHook, saved = aHook.Get()] { aHook.Set(saved); });
  }

  std::vector<std::function<void()>> FRestore;
};

}  // namespace nyx::test
