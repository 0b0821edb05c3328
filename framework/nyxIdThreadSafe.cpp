/*
 * Implements a counter and a flag whose reads and writes all pass through the inherited lock, so a
 * caller needing several calls to act as one must hold Lock around them.
 */
#include "framework/nyxIdThreadSafe.h"

#include <mutex>

namespace nyx {

int32_t TIdThreadSafeInteger::GetValue() {
  std::lock_guard guard(FCriticalSection);
  return FValue;
}

void TIdThreadSafeInteger::SetValue(int32_t value) {
  std::lock_guard guard(FCriticalSection);
  FValue = value;
}

int32_t TIdThreadSafeInteger::Increment() { return Increment(1); }

int32_t TIdThreadSafeInteger::Increment(int32_t amount) {
  std::lock_guard guard(FCriticalSection);
  // The old value is read under the same lock as the write, so concurrent callers adding 1 get
  // distinct results until the counter wraps; at 2147483647 it returns that and stores
  // -2147483648.
  int32_t old = FValue;
  // Wraps like the original's 32-bit arithmetic, without signed overflow.
  FValue = int32_t(uint32_t(FValue) + uint32_t(amount));
  return old;
}

int32_t TIdThreadSafeInteger::Decrement() { return Decrement(1); }

// Adding the 32-bit negation wraps exactly like subtracting.
int32_t TIdThreadSafeInteger::Decrement(int32_t amount) { return Increment(int32_t(0u - uint32_t(amount))); }

bool TIdThreadSafeBoolean::GetValue() {
  std::lock_guard guard(FCriticalSection);
  return FValue;
}

void TIdThreadSafeBoolean::SetValue(bool value) {
  std::lock_guard guard(FCriticalSection);
  FValue = value;
}

bool TIdThreadSafeBoolean::Toggle() {
  std::lock_guard guard(FCriticalSection);
  FValue = !FValue;
  return FValue;
}

}  // namespace nyx
