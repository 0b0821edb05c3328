// The source of security-sensitive random bytes (masking keys, handshake
// keys) with a seam for tests: a test may replace the source to pin the
// bytes and compare whole frames; nothing else ever does.
//
// The default source is SecureRandomBytes (the kernel's getrandom). The
// current source is an atomic function pointer, so reading it needs no lock;
// replacing it while other threads draw bytes is safe but only sensible in
// tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/SysUtils.h"

namespace nyx {

using TRandomBytesFunc = void (*)(void* buf, size_t len);

namespace random_detail {
inline std::atomic<TRandomBytesFunc>& Source() {
  static std::atomic<TRandomBytesFunc> source{&SecureRandomBytes};
  return source;
}
// The key stream block behind FastRandomFill, for its known-answer test.
void ChaCha20Block(const uint8_t (&key)[32], const uint8_t (&nonce)[12], uint32_t counter, uint8_t (&out)[64]);
}  // namespace random_detail

// Fills buf from the current source.
inline void SecureRandomFill(void* buf, size_t len) {
  random_detail::Source().load(std::memory_order_acquire)(buf, len);
}

// Bytes that must be unpredictable but are drawn per message (WebSocket
// masking keys): a per-thread ChaCha20 stream seeded once from the secure
// source, so a frame costs no system call. While a test has replaced the
// source the bytes come straight from it, so tests can still pin them. A
// forked child reseeds before its first draw.
void FastRandomFill(void* buf, size_t len);

// Replaces the source; nullptr restores SecureRandomBytes. Returns the
// previous source.
inline TRandomBytesFunc SetSecureRandomSource(TRandomBytesFunc func) {
  return random_detail::Source().exchange(func ? func : &SecureRandomBytes, std::memory_order_acq_rel);
}

// Replaces the source for the lifetime of the object (tests).
class TScopedRandomSource {
 public:
  explicit TScopedRandomSource(TRandomBytesFunc func) : FPrevious(SetSecureRandomSource(func)) {}
  ~TScopedRandomSource() { SetSecureRandomSource(FPrevious); }
  TScopedRandomSource(const TScopedRandomSource&) = delete;
  TScopedRandomSource& operator=(const TScopedRandomSource&) = delete;

 private:
  TRandomBytesFunc FPrevious;
};

}  // namespace nyx
