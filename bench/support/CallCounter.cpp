// No system headers with the socket declarations here: the definitions
// below stand in for the C library's, and forward to them through dlsym.
#include "CallCounter.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Counts heap allocations and socket calls across the process by defining the global operator new
// and the socket functions under their own names. Each replacement bumps a relaxed atomic, then
// has malloc or the next definition in the dynamic linker's search order do the work. The totals
// only grow, so a measurement is the difference of two readings.
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gSocketCalls{0};

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace benchcount {
uint64_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }
uint64_t SocketCalls() { return gSocketCalls.load(std::memory_order_relaxed); }
}  // namespace benchcount

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array counts once.
void* operator new[](std::size_t n) { return operator new(n); }
// Pairs with the malloc above, as must the other delete forms.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Each stand-in counts one call and forwards it.
#define COUNTED(ret, name, params, args)                              \
  extern "C" ret name params {                                        \
    gSocketCalls.fetch_add(1, std::memory_order_relaxed);             \
    static auto real = Next<ret(*) params>(#name);                    \
    return real args;                                                 \
  }

struct pollfd;
struct msghdr;
struct sockaddr;
using socklen_t = unsigned int;
using nfds_t = unsigned long;
using ssize_t = long;

// The count comes before the forward, so failed calls count too; the real function is looked up on
// the first call only.
COUNTED(ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
COUNTED(ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
COUNTED(ssize_t, recvmsg, (int fd, msghdr* m, int f), (fd, m, f))
COUNTED(ssize_t, sendmsg, (int fd, const msghdr* m, int f), (fd, m, f))
COUNTED(int, poll, (pollfd * p, nfds_t n, int t), (p, n, t))
COUNTED(int, accept, (int fd, sockaddr* a, socklen_t* l), (fd, a, l))
COUNTED(int, accept4, (int fd, sockaddr* a, socklen_t* l, int f), (fd, a, l, f))
COUNTED(int, connect, (int fd, const sockaddr* a, socklen_t l), (fd, a, l))
COUNTED(int, shutdown, (int fd, int how), (fd, how))
COUNTED(int, close, (int fd), (fd))
COUNTED(int, setsockopt, (int fd, int l, int o, const void* v, socklen_t n), (fd, l, o, v, n))
COUNTED(int, getsockopt, (int fd, int l, int o, void* v, socklen_t* n), (fd, l, o, v, n))
COUNTED(int, getsockname, (int fd, sockaddr* a, socklen_t* l), (fd, a, l))
COUNTED(int, getpeername, (int fd, sockaddr* a, socklen_t* l), (fd, a, l))
COUNTED(int, socket, (int d, int t, int p), (d, t, p))
