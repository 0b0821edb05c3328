/*
 * Wraps mmap, mremap and munmap, rounding sizes to whole pages in each call, so callers pass the
 * byte count they asked for.
 */
#include "platform/MappedBlocks.h"

#include <sys/mman.h>
#include <unistd.h>

namespace nyx {

namespace {

size_t PageSize() noexcept {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

size_t MappedBlockSize(size_t aBytes) noexcept {
  const size_t page = PageSize();
  // The mask works because page sizes are powers of two: with 4096, 5000 becomes 9095 and then
  // 8192. Zero stays 0.
  return (aBytes + page - 1) & ~(page - 1);
}

void* MapBlock(size_t aBytes) {
  void* block = ::mmap(nullptr, MappedBlockSize(aBytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void* RemapBlock(void* aBlock, size_t aOldBytes, size_t aNewBytes) {
  void* moved = ::mremap(aBlock, MappedBlockSize(aOldBytes), MappedBlockSize(aNewBytes), MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) throw std::bad_alloc();
  return moved;
}

void UnmapBlock(void* aBlock, size_t aBytes) noexcept {
  if (aBlock != nullptr) ::munmap(aBlock, MappedBlockSize(aBytes));
}

}  // namespace nyx
