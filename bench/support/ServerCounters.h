// The counters that count_preload (loaded into a server with LD_PRELOAD)
// keeps in a shared file, and a reader for them. The server writes them,
// any other process maps the same file and reads them at any time.
//
//   NYX_COUNT_FILE=/tmp/c LD_PRELOAD=<build>/bench/libnyx_count_preload.so server ...
//
// Heap: every malloc, calloc, realloc, aligned allocation (operator new
// comes through malloc) and the bytes asked for. Copies: calls of memcpy,
// memmove and mempcpy that go through the dynamic linker, and their bytes;
// copies the compiler writes inline (small fixed sizes) and the C library's
// own inside calls are not seen, and neither are the kernel's.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace nyxbench {

struct TServerCounters {
  static constexpr uint64_t cMagic = 0x6e7978636f756e74ull;  // "nyxcount"
  uint64_t Magic;
  std::atomic<uint64_t> Allocations;
  std::atomic<uint64_t> AllocatedBytes;
  std::atomic<uint64_t> Copies;
  std::atomic<uint64_t> CopiedBytes;
};

struct TCounterValues {
  uint64_t Allocations = 0, AllocatedBytes = 0, Copies = 0, CopiedBytes = 0;
  TCounterValues operator-(const TCounterValues& o) const {
    return {Allocations - o.Allocations, AllocatedBytes - o.AllocatedBytes, Copies - o.Copies,
            CopiedBytes - o.CopiedBytes};
  }
};

// Maps a counter file read-only; Ok() false when there is none (yet).
class TCounterFile {
 public:
  explicit TCounterFile(const std::string& aPath) {
    const int fd = aPath.empty() ? -1 : open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* p = mmap(nullptr, sizeof(TServerCounters), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) FCounters = static_cast<const TServerCounters*>(p);
  }
  ~TCounterFile() {
    if (FCounters) munmap(const_cast<TServerCounters*>(FCounters), sizeof(TServerCounters));
  }
  TCounterFile(const TCounterFile&) = delete;
  TCounterFile& operator=(const TCounterFile&) = delete;

  bool Ok() const { return FCounters && FCounters->Magic == TServerCounters::cMagic; }
  TCounterValues Read() const {
    if (!Ok()) return {};
    return {FCounters->Allocations.load(), FCounters->AllocatedBytes.load(), FCounters->Copies.load(),
            FCounters->CopiedBytes.load()};
  }

 private:
  const TServerCounters* FCounters = nullptr;
};

}  // namespace nyxbench
