// TSharedEvent<R(Args...)>: an event member of one pointer, for objects made
// per connection, where std::function's 32 bytes each add up.
//
// It holds a reference-counted, immutable callable: copying an event shares
// the callable (one atomic increment, no allocation), so a connection that
// copies its server's events costs eight bytes for each and nothing on the
// heap. Assigning a callable allocates its one block; an empty event holds
// nothing. Used like std::function: assign a lambda, a std::function or
// nullptr (an empty std::function or null function pointer gives an empty
// event), test with `if (ev)`, call with `ev(args...)`. Calling an empty
// event throws std::bad_function_call.
//
// The callable is called through a const reference: copies share it, so it
// may not change its own state (a `mutable` lambda does not compile).
//
// Threads: copying, calling and destroying events that share a callable is
// safe from any thread at once; assigning an event while another thread
// reads that same event is a data race, as for std::function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace nyx {

template <class Signature>
class TSharedEvent;

namespace shared_event_detail {
template <class T>
struct IsFunction : std::false_type {};
template <class S>
struct IsFunction<std::function<S>> : std::true_type {};
template <class S>
struct IsFunction<TSharedEvent<S>> : std::true_type {};
}  // namespace shared_event_detail

template <class R, class... Args>
class TSharedEvent<R(Args...)> {
 public:
  TSharedEvent() noexcept = default;
  TSharedEvent(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, TSharedEvent> && std::is_invocable_r_v<R, const D&, Args...>)
  TSharedEvent(F&& aCallable) {
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || shared_event_detail::IsFunction<D>::value) {
      if (!aCallable) return;
    }
    FBlock = new TCallable<D>(std::forward<F>(aCallable));
  }

  TSharedEvent(const TSharedEvent& aOther) noexcept : FBlock(aOther.FBlock) {
    if (FBlock) FBlock->FRefs.fetch_add(1, std::memory_order_relaxed);
  }
  TSharedEvent(TSharedEvent&& aOther) noexcept : FBlock(std::exchange(aOther.FBlock, nullptr)) {}
  ~TSharedEvent() { Release(FBlock); }

  TSharedEvent& operator=(const TSharedEvent& aOther) noexcept {
    TSharedEvent(aOther).Swap(*this);
    return *this;
  }
  TSharedEvent& operator=(TSharedEvent&& aOther) noexcept {
    TSharedEvent(std::move(aOther)).Swap(*this);
    return *this;
  }
  TSharedEvent& operator=(std::nullptr_t) noexcept {
    Release(std::exchange(FBlock, nullptr));
    return *this;
  }
  template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, TSharedEvent> && std::is_invocable_r_v<R, const D&, Args...>)
  TSharedEvent& operator=(F&& aCallable) {
    TSharedEvent(std::forward<F>(aCallable)).Swap(*this);
    return *this;
  }

  void Swap(TSharedEvent& aOther) noexcept { std::swap(FBlock, aOther.FBlock); }
  explicit operator bool() const noexcept { return FBlock != nullptr; }
  friend bool operator==(const TSharedEvent& aEvent, std::nullptr_t) noexcept { return !aEvent.FBlock; }
  // True when both hold the same callable (one was copied from the other).
  bool SharesWith(const TSharedEvent& aOther) const noexcept { return FBlock == aOther.FBlock; }

  R operator()(Args... aArgs) const {
    if (!FBlock) throw std::bad_function_call();
    return FBlock->Call(std::forward<Args>(aArgs)...);
  }

 private:
  struct TBlock {
    std::atomic<uint32_t> FRefs{1};
    virtual ~TBlock() = default;
    virtual R Call(Args&&... aArgs) const = 0;
  };
  template <class F>
  struct TCallable final : TBlock {
    template <class G>
    explicit TCallable(G&& aCallable) : FCallable(std::forward<G>(aCallable)) {}
    R Call(Args&&... aArgs) const override {
      if constexpr (std::is_void_v<R>)
        std::invoke(FCallable, std::forward<Args>(aArgs)...);
      else
        return std::invoke(FCallable, std::forward<Args>(aArgs)...);
    }
    const F FCallable;
  };

  static void Release(TBlock* aBlock) noexcept {
    if (aBlock && aBlock->FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete aBlock;
  }

  TBlock* FBlock = nullptr;
};

}  // namespace nyx
