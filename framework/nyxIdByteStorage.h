// TIdByteStorage: a growable byte array that does not zero what it grows by
// (a receive overwrites it) and frees without touching its bytes. A vector
// with a no-init allocator does the same when optimised, but unoptimised
// builds walk every byte on each resize and on destruction, which made
// tearing down thousands of connections take seconds in debug and
// sanitizer builds.
//
// Blocks of cMappedStorageFrom bytes and more are mapped pages of their own
// (platform/MappedBlocks.h says why), grown with mremap, no copy, and go back
// to the system when freed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/MappedBlocks.h"

namespace nyx {

inline constexpr size_t cMappedStorageFrom = cMappedBlockFrom;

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
  ~TIdByteStorage() { Free(FData, FCapacity); }

  uint8_t* data() noexcept { return FData; }
  const uint8_t* data() const noexcept { return FData; }
  size_t size() const noexcept { return FSize; }
  size_t capacity() const noexcept { return FCapacity; }
  uint8_t& operator[](size_t i) noexcept { return FData[i]; }
  const uint8_t& operator[](size_t i) const noexcept { return FData[i]; }
  // The block is pages of its own (returned to the system when freed).
  bool mapped() const noexcept { return Mapped(FCapacity); }

  // Bytes past the old size are left as they are.
  void resize(size_t n) {
    if (n > FCapacity) Reallocate(std::max(n, 2 * FCapacity));
    FSize = n;
  }
  void resize(size_t n, uint8_t value) {
    const size_t old = FSize;
    resize(n);
    if (n > old) std::memset(FData + old, value, n - old);
  }
  void assign(const uint8_t* first, const uint8_t* last) {
    const size_t n = size_t(last - first);
    FSize = 0;
    resize(n);
    if (n > 0) std::memcpy(FData, first, n);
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
  static bool Mapped(size_t capacity) noexcept { return IsMappedBlockSize(capacity); }
  static void Free(uint8_t* data, size_t capacity) noexcept {
    if (data == nullptr) return;
    if (Mapped(capacity))
      UnmapBlock(data, capacity);
    else
      std::free(data);
  }

  void Reallocate(size_t capacity) {
    if (Mapped(capacity)) capacity = MappedBlockSize(capacity);
    if (Mapped(capacity) && Mapped(FCapacity)) {
      // The kernel moves the pages; nothing is copied.
      FData = static_cast<uint8_t*>(RemapBlock(FData, FCapacity, capacity));
      FCapacity = capacity;
      return;
    }
    uint8_t* next = nullptr;
    if (Mapped(capacity)) {
      next = static_cast<uint8_t*>(MapBlock(capacity));
    } else if (capacity > 0) {
      next = static_cast<uint8_t*>(std::malloc(capacity));
      if (next == nullptr) throw std::bad_alloc();
    }
    if (FSize > 0 && next != nullptr) std::memcpy(next, FData, std::min(FSize, capacity));
    Free(FData, FCapacity);
    FData = next;
    FCapacity = capacity;
  }

  uint8_t* FData = nullptr;
  size_t FSize = 0;
  size_t FCapacity = 0;
};

}  // namespace nyx
