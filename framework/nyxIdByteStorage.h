// TIdByteStorage: a growable byte array that does not zero what it grows by
// (a receive overwrites it) and frees without touching its bytes. A vector
// with a no-init allocator does the same when optimised, but unoptimised
// builds walk every byte on each resize and on destruction, which made
// tearing down thousands of connections take seconds in debug and
// sanitizer builds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace nyx {

class TIdByteStorage {
 public:
  TIdByteStorage() = default;
  TIdByteStorage(const uint8_t* first, const uint8_t* last) { assign(first, last); }
  TIdByteStorage(TIdByteStorage&& other) noexcept { swap(other); }
  TIdByteStorage& operator=(TIdByteStorage&& other) noexcept {
    TIdByteStorage(std::move(other)).swap(*this);
    return *this;
  }
  TIdByteStorage(const TIdByteStorage&) = delete;
  TIdByteStorage& operator=(const TIdByteStorage&) = delete;

  uint8_t* data() noexcept { return FData.get(); }
  const uint8_t* data() const noexcept { return FData.get(); }
  size_t size() const noexcept { return FSize; }
  size_t capacity() const noexcept { return FCapacity; }
  uint8_t& operator[](size_t i) noexcept { return FData[i]; }
  const uint8_t& operator[](size_t i) const noexcept { return FData[i]; }

  // Bytes past the old size are left as they are.
  void resize(size_t n) {
    if (n > FCapacity) Reallocate(std::max(n, 2 * FCapacity));
    FSize = n;
  }
  void resize(size_t n, uint8_t value) {
    const size_t old = FSize;
    resize(n);
    if (n > old) std::memset(FData.get() + old, value, n - old);
  }
  void assign(const uint8_t* first, const uint8_t* last) {
    const size_t n = size_t(last - first);
    FSize = 0;
    resize(n);
    if (n > 0) std::memcpy(FData.get(), first, n);
  }
  void assign(size_t n, uint8_t value) {
    FSize = 0;
    resize(n, value);
  }
  // Keeps the allocation.
  void clear() noexcept { FSize = 0; }
  void shrink_to_fit() {
    if (FCapacity > FSize) Reallocate(FSize);
  }
  void swap(TIdByteStorage& other) noexcept {
    std::swap(FData, other.FData);
    std::swap(FSize, other.FSize);
    std::swap(FCapacity, other.FCapacity);
  }

 private:
  void Reallocate(size_t capacity) {
    std::unique_ptr<uint8_t[]> next;
    if (capacity > 0) {
      next = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      if (FSize > 0) std::memcpy(next.get(), FData.get(), FSize);
    }
    FData = std::move(next);
    FCapacity = capacity;
  }

  std::unique_ptr<uint8_t[]> FData;
  size_t FSize = 0;
  size_t FCapacity = 0;
};

}  // namespace nyx
