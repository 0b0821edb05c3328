// Local ownership helpers.
//
// TOwned<T> holds an object made with new and frees it with the two-step
// TObject::Free (so BeforeDestruction overrides run), never with delete.
// TScopeGuard runs a callable when the scope ends, normally or by an
// exception; Dismiss() cancels it. Neither is thread-safe; both are for one
// scope on one thread.
#pragma once

#include <memory>
#include <utility>

#include "platform/Objects.h"

namespace nyx {

struct TFreeDeleter {
  void operator()(TObject* obj) const noexcept { TObject::Free(obj); }
};

template <class T>
using TOwned = std::unique_ptr<T, TFreeDeleter>;

template <class T, class... Args>
TOwned<T> MakeOwned(Args&&... args) {
  return TOwned<T>(new T(std::forward<Args>(args)...));
}

template <class F>
class TScopeGuard {
 public:
  explicit TScopeGuard(F fn) : FFn(std::move(fn)) {}
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;
  ~TScopeGuard() noexcept(noexcept(std::declval<F&>()())) {
    if (FActive) FFn();
  }
  void Dismiss() noexcept { FActive = false; }

 private:
  F FFn;
  bool FActive = true;
};

// auto done = OnScopeExit([&] { ... });
template <class F>
[[nodiscard]] TScopeGuard<F> OnScopeExit(F fn) {
  return TScopeGuard<F>(std::move(fn));
}

}  // namespace nyx
