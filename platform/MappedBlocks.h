// Large byte blocks apart from the allocator's arenas.
//
// glibc keeps freed blocks in its per-thread arenas, and once a large block
// was freed it raises its mmap threshold (up to 32 MiB), so later blocks of
// that size come from an arena too; malloc_trim does not shrink the arenas
// of other threads. A few large messages on a server's threads then left
// the process hundreds of MiB above its baseline for good. Blocks of
// cMappedBlockFrom bytes and more are therefore mapped pages of their own,
// unmapped when freed; smaller ones still come from the allocator.
//
// TMappedAllocator puts that rule under a std::vector; it default-initialises
// (a resize leaves new bytes as they are: they are about to be overwritten),
// so code that needs zeros says so (resize(n, 0)). TMappedBytes is the byte
// vector of the large-message paths.
//
// Raises std::bad_alloc when the system refuses a mapping. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace nyx {

inline constexpr size_t cMappedBlockFrom = size_t(256) << 10;

inline bool IsMappedBlockSize(size_t aBytes) noexcept { return aBytes >= cMappedBlockFrom; }
// aBytes rounded up to whole pages (what a mapping of that size holds).
size_t MappedBlockSize(size_t aBytes) noexcept;
// A new block of MappedBlockSize(aBytes) bytes of zeroed pages.
void* MapBlock(size_t aBytes);
// The block grown or shrunk to aNewBytes, its pages moved rather than
// copied; aOldBytes as given to MapBlock or an earlier RemapBlock.
void* RemapBlock(void* aBlock, size_t aOldBytes, size_t aNewBytes);
void UnmapBlock(void* aBlock, size_t aBytes) noexcept;

template <class T>
class TMappedAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  TMappedAllocator() noexcept = default;
  template <class U>
  TMappedAllocator(const TMappedAllocator<U>&) noexcept {}

  T* allocate(size_t aCount) {
    if (aCount > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = aCount * sizeof(T);
    if (IsMappedBlockSize(bytes)) return static_cast<T*>(MapBlock(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* aBlock, size_t aCount) noexcept {
    const size_t bytes = aCount * sizeof(T);
    if (IsMappedBlockSize(bytes))
      UnmapBlock(aBlock, bytes);
    else
      ::operator delete(aBlock);
  }

  // Default-initialised elements: growing a byte buffer writes nothing.
  template <class U>
  void construct(U* aPlace) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(aPlace)) U;
  }
  template <class U, class... A>
  void construct(U* aPlace, A&&... aArgs) {
    ::new (static_cast<void*>(aPlace)) U(std::forward<A>(aArgs)...);
  }

  template <class U>
  bool operator==(const TMappedAllocator<U>&) const noexcept {
    return true;
  }
};

using TMappedBytes = std::vector<uint8_t, TMappedAllocator<uint8_t>>;

}  // namespace nyx
