// Loaded into a server with LD_PRELOAD: counts its heap allocations and its
// memcpy/memmove calls (see ServerCounters.h) into the file named by
// NYX_COUNT_FILE, which a driver reads while the server runs. Without the
// variable everything is forwarded uncounted.
//
// Allocations forward to the C library's own entry points (__libc_malloc
// and the like), so dlsym, which may allocate, is never needed for them.
// The copy functions are found with dlsym on first use; a copy before that
// is done byte by byte here (this file is built without the compiler's
// own memcpy patterns, so that loop stays a loop).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "ServerCounters.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

nyxbench::TServerCounters* gCounters = nullptr;

inline void CountAllocation(size_t aBytes) {
  if (nyxbench::TServerCounters* c = gCounters) {
    c->Allocations.fetch_add(1, std::memory_order_relaxed);
    c->AllocatedBytes.fetch_add(aBytes, std::memory_order_relaxed);
  }
}

inline void CountCopy(size_t aBytes) {
  if (nyxbench::TServerCounters* c = gCounters) {
    c->Copies.fetch_add(1, std::memory_order_relaxed);
    c->CopiedBytes.fetch_add(aBytes, std::memory_order_relaxed);
  }
}

__attribute__((constructor(101))) void MapCounters() {
  const char* path = std::getenv("NYX_COUNT_FILE");
  if (!path || !*path) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* p = MAP_FAILED;
  if (ftruncate(fd, sizeof(nyxbench::TServerCounters)) == 0)
    p = mmap(nullptr, sizeof(nyxbench::TServerCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return;
  auto* c = static_cast<nyxbench::TServerCounters*>(p);
  c->Magic = nyxbench::TServerCounters::cMagic;
  gCounters = c;
}

using TCopy = void* (*)(void*, const void*, size_t);

void* ByteCopy(void* aDst, const void* aSrc, size_t aCount) {
  auto* d = static_cast<volatile unsigned char*>(aDst);
  const auto* s = static_cast<const unsigned char*>(aSrc);
  if (d < s || d >= s + aCount) {
    for (size_t i = 0; i < aCount; ++i) d[i] = s[i];
  } else {
    for (size_t i = aCount; i-- > 0;) d[i] = s[i];
  }
  return aDst;
}

// The C library's function of that name, or ByteCopy while it is being
// looked up (on this thread).
TCopy Real(std::atomic<TCopy>& aSlot, const char* aName) {
  TCopy f = aSlot.load(std::memory_order_relaxed);
  if (f) return f;
  thread_local bool tLooking = false;
  if (tLooking) return ByteCopy;
  tLooking = true;
  f = reinterpret_cast<TCopy>(dlsym(RTLD_NEXT, aName));
  tLooking = false;
  if (!f) return ByteCopy;
  aSlot.store(f, std::memory_order_relaxed);
  return f;
}

std::atomic<TCopy> gMemcpy{nullptr}, gMemmove{nullptr}, gMempcpy{nullptr};

}  // namespace

extern "C" {

void* malloc(size_t aSize) {
  CountAllocation(aSize);
  return __libc_malloc(aSize);
}

void* calloc(size_t aCount, size_t aSize) {
  CountAllocation(aCount * aSize);
  return __libc_calloc(aCount, aSize);
}

void* realloc(void* aOld, size_t aSize) {
  CountAllocation(aSize);
  return __libc_realloc(aOld, aSize);
}

void* memalign(size_t aAlign, size_t aSize) {
  CountAllocation(aSize);
  return __libc_memalign(aAlign, aSize);
}

void* aligned_alloc(size_t aAlign, size_t aSize) { return memalign(aAlign, aSize); }

int posix_memalign(void** aOut, size_t aAlign, size_t aSize) {
  if (aAlign < sizeof(void*) || (aAlign & (aAlign - 1))) return EINVAL;
  void* p = memalign(aAlign, aSize);
  if (!p) return ENOMEM;
  *aOut = p;
  return 0;
}

void* memcpy(void* aDst, const void* aSrc, size_t aCount) {
  CountCopy(aCount);
  return Real(gMemcpy, "memcpy")(aDst, aSrc, aCount);
}

void* memmove(void* aDst, const void* aSrc, size_t aCount) {
  CountCopy(aCount);
  return Real(gMemmove, "memmove")(aDst, aSrc, aCount);
}

void* mempcpy(void* aDst, const void* aSrc, size_t aCount) {
  CountCopy(aCount);
  TCopy f = Real(gMempcpy, "mempcpy");
  if (f == ByteCopy) return static_cast<char*>(ByteCopy(aDst, aSrc, aCount)) + aCount;
  return f(aDst, aSrc, aCount);
}

// What _FORTIFY_SOURCE builds call instead.
void* __memcpy_chk(void* aDst, const void* aSrc, size_t aCount, size_t aRoom) {
  if (aCount > aRoom) std::abort();
  return memcpy(aDst, aSrc, aCount);
}

void* __memmove_chk(void* aDst, const void* aSrc, size_t aCount, size_t aRoom) {
  if (aCount > aRoom) std::abort();
  return memmove(aDst, aSrc, aCount);
}

}  // extern "C"
