/*
 * Gives callers a table of Winsock functions carried out with POSIX socket calls, found by name
 * through WinsockBuiltinModule. A typical entry point checks that WSAStartup has run, claims the
 * descriptor with a TUse, translates addresses, flags or options to their POSIX form, makes the
 * system call and translates the answer back. Failures leave a Winsock code in a per-thread
 * last-error variable, while the two resolver calls return their code directly. The per-descriptor
 * counters behind TUse are shared by all threads and let closesocket put off the real close until
 * the calls it sees in progress have left. SystemErrorText turns the same codes into readable
 * messages.
 */
#include "platform/WinsockProvider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Format.h"

namespace nyx {
namespace {

// ---- errors ---------------------------------------------------------------------

thread_local int32_t tWSALastError = 0;

// Stores the code for ws_WSAGetLastError on this thread and returns SOCKET_ERROR, so an entry
// point can fail in one statement. Functions that report failure by another value, such as a null
// pointer or 0, set tWSALastError themselves.
int32_t Fail(int32_t code) {
  tWSALastError = code;
  return SOCKET_ERROR;
}

// The same as Fail for functions that return a socket, whose failure value is INVALID_SOCKET.
TSocket FailSocket(int32_t code) {
  tWSALastError = code;
  return INVALID_SOCKET;
}

// One row of the table below, which is read both ways: ErrnoToWSAError searches by Errno and
// SystemErrorText by Code. Several errnos may share a code, so for the second search the order of
// the rows decides which one is found.
struct TErrnoMap {
  int Errno;
  int32_t Code;
};

// The one translation from errno to the Winsock numbering.
constexpr TErrnoMap kErrnoMap[] = {
    {EINTR, WSAEINTR},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EBADF, WSAENOTSOCK},  // a socket handle that is not (or no longer) open
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
};

}  // namespace

// Searches the table from the top. An errno without a row, such as ENOENT or 0, becomes
// WSASYSCALLFAILURE, so a caller that may hold 0 for "no error" must test for that first, as
// ws_getsockopt does for SO_ERROR.
int32_t ErrnoToWSAError(int e) {
  for (const TErrnoMap& m : kErrnoMap)
    if (m.Errno == e) return m.Code;
  return WSASYSCALLFAILURE;
}

namespace {

// A failed call on socket fd: EAGAIN on a blocking socket means its
// SO_RCVTIMEO/SO_SNDTIMEO ran out, which Winsock reports as a time-out.
int32_t FailErrno(int fd, int e) {
  // EAGAIN alone does not tell an expired time-out from a non-blocking socket with nothing to do;
  // the descriptor's mode does. Callers without one socket to ask pass -1 and get the plain table
  // translation.
  if (e == EAGAIN && fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    // If the flags cannot be read, the error falls through to the table and is reported as
    // WSAEWOULDBLOCK.
    if (flags >= 0 && !(flags & O_NONBLOCK)) return Fail(WSAETIMEDOUT);
  }
  return Fail(ErrnoToWSAError(e));
}

// Resolver codes by name: glibc's values are negative and differ from the
// BSD numbering. A family without an address gets WSANO_DATA, never 0.
int32_t EaiToWSAError(int e) {
  switch (e) {
    // Success passes through as 0, so ws_GetNameInfoW can return the result of this function
    // without testing it first.
    case 0: return 0;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NODATA: return WSANO_DATA;
    case EAI_ADDRFAMILY: return WSANO_DATA;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_OVERFLOW: return WSAEFAULT;
    // The real cause is in errno here, so this function must be called right after the resolver
    // call, before anything else can change errno.
    case EAI_SYSTEM: return ErrnoToWSAError(errno);
    default: return WSANO_RECOVERY;
  }
}

// ---- start-up ----------------------------------------------------------------------

std::atomic<int32_t> gStartupCount{0};

// The gate at the head of the entry points that need a started Winsock. It sets the last error
// itself, so the caller only returns its own failure value. Relaxed order is enough because the
// count guards no other data.
bool Started() {
  if (gStartupCount.load(std::memory_order_relaxed) > 0) return true;
  tWSALastError = WSANOTINITIALISED;
  return false;
}

// ---- sockets in use ----------------------------------------------------------------
//
// Each descriptor has a count of the calls in progress on it. closesocket
// while calls are in progress shuts the socket down (which wakes them: a
// plain close would not, and the number could be reused by the next socket
// while they still hold it) and marks it closing; the last call to leave
// closes the descriptor.

constexpr uint32_t kClosing = 0x80000000u;
// A descriptor splits into a chunk number (the high bits) and a slot within the chunk (the low 12
// bits). With 4096 slots a chunk, descriptor 5000 is slot 904 of chunk 1.
constexpr int kChunkBits = 12;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kChunks = 1024;  // descriptors below 4M are tracked

// The chunk pointers start as null and a chunk is made the first time a call uses a descriptor in
// its range. A chunk is never freed or moved, so a slot pointer stays valid without a lock. In a
// slot the top bit is kClosing and the bits below it count the calls in progress.
std::atomic<std::atomic<uint32_t>*> gUseChunks[kChunks];

// Returns the counter of fd, or nullptr when fd is outside the tracked range. With create false,
// nullptr also means that the chunk was never made, so no call has yet been counted on any
// descriptor in it.
std::atomic<uint32_t>* UseSlot(int fd, bool create) {
  if (fd < 0 || (fd >> kChunkBits) >= kChunks) return nullptr;
  auto& chunkRef = gUseChunks[fd >> kChunkBits];
  std::atomic<uint32_t>* chunk = chunkRef.load(std::memory_order_acquire);
  if (!chunk) {
    if (!create) return nullptr;
    // The empty parentheses set the counters to zero, which is the state "no call in progress, not
    // closing". Two threads may both get here; the exchange below publishes one array and the
    // loser deletes its own.
    auto* fresh = new std::atomic<uint32_t>[kChunkSize]();
    if (chunkRef.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
      chunk = fresh;
    } else {
      delete[] fresh;  // another thread made it first; chunk now holds theirs
    }
  }
  return &chunk[fd & (kChunkSize - 1)];
}

// Gives back one count and closes the descriptor when this was the last call on a socket marked
// closing. For example, with two calls in progress the slot goes from kClosing+2 to kClosing+1,
// where nothing happens, and then to kClosing, where the close is made.
void LeaveSlot(std::atomic<uint32_t>* slot, int fd) {
  uint32_t v = slot->fetch_sub(1, std::memory_order_acq_rel) - 1;
  // The slot goes back to 0 before the close, because the system may hand the number to a new
  // socket at once and that socket must not find the closing mark. The exchange also settles who
  // closes: if another call has entered since the subtraction it fails, and that call closes the
  // descriptor when it leaves.
  if (v == kClosing && slot->compare_exchange_strong(v, 0, std::memory_order_acq_rel)) ::close(fd);
}

// One call in progress on a socket.
class TUse {
 public:
  // Claims the socket for the lifetime of the object. On failure the last error is set and Ok() is
  // false, so the entry point only has to return its failure value.
  explicit TUse(TSocket s) {
    // Socket handles here are plain descriptors, so a value that does not fit an int cannot be
    // one. It is refused before the cast, which could otherwise turn it into the number of some
    // other descriptor.
    if (s > TSocket(INT_MAX)) {
      tWSALastError = WSAENOTSOCK;
      return;
    }
    FFd = int(s);
    FSlot = UseSlot(FFd, true);
    // One atomic step both counts this call and reads the closing mark. A call that finds the mark
    // takes its count back through LeaveSlot, which may make it the one that closes the
    // descriptor. Clearing FSlot afterwards keeps the destructor from giving the count back twice.
    if (FSlot && (FSlot->fetch_add(1, std::memory_order_acq_rel) & kClosing)) {
      LeaveSlot(FSlot, FFd);
      FSlot = nullptr;
      FFd = -1;
      tWSALastError = WSAENOTSOCK;
    }
  }
  ~TUse() {
    if (FSlot) LeaveSlot(FSlot, FFd);
  }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;

  // Tells only that a descriptor was claimed, not that it is open; the system call that follows
  // finds that out. A descriptor too high to be tracked is also Ok, but has no slot, so Closing()
  // stays false for it.
  bool Ok() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  // closesocket ran while this call was in progress.
  bool Closing() const { return FSlot && (FSlot->load(std::memory_order_acquire) & kClosing); }
  // The failure of the call: a call woken by closesocket reports WSAEINTR,
  // as a blocking Winsock call cancelled by closesocket does.
  int32_t FailCall(int e) const { return Closing() ? Fail(WSAEINTR) : FailErrno(FFd, e); }
  // Runs a system call again while a signal interrupts it, but not once
  // closesocket is what woke it.
  template <class Call>
  auto Retry(Call call) const {
    // The result type follows the call, int for accept4 or poll and ssize_t for recv or send. When
    // the loop ends with a failure, errno is still that of the last attempt, ready for FailCall.
    decltype(call()) r;
    do {
      r = call();
    } while (r < 0 && errno == EINTR && !Closing());
    return r;
  }

 private:
  int FFd = -1;
  std::atomic<uint32_t>* FSlot = nullptr;
};

// ---- addresses ------------------------------------------------------------------

// Winsock address -> POSIX address; 0 or a Winsock code.
int32_t ToPosix(const TSockAddr* addr, int32_t len, sockaddr_storage& out, socklen_t& outLen) {
  // Returns the code without setting the last error, because ws_GetNameInfoW hands it straight to
  // its caller while the socket calls pass it to Fail.
  if (!addr) return WSAEFAULT;
  std::memset(&out, 0, sizeof out);
  // The family takes up the first two bytes, so the length is checked before it is read.
  if (len >= 2 && addr->Family == Id_AF_INET) {
    if (len < int32_t(sizeof(TSockAddrIn))) return WSAEFAULT;
    TSockAddrIn in;
    // The address is copied out before its fields are used, so the caller's buffer needs no
    // particular alignment. The port goes over unchanged, since both layouts hold it in network
    // byte order.
    std::memcpy(&in, addr, sizeof in);
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = in.Port;
    std::memcpy(&sin->sin_addr, in.Addr.Bytes, 4);
    outLen = sizeof(sockaddr_in);
    return 0;
  }
  if (len >= 2 && addr->Family == Id_AF_INET6) {
    if (len < int32_t(sizeof(TSockAddrIn6))) return WSAEFAULT;
    TSockAddrIn6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = in6.Port;
    sin6->sin6_flowinfo = in6.FlowInfo;
    std::memcpy(&sin6->sin6_addr, in6.Addr.Bytes, 16);
    sin6->sin6_scope_id = in6.ScopeId;
    outLen = sizeof(sockaddr_in6);
    return 0;
  }
  // Too short to hold even a family is a bad buffer; a readable but unknown family is an
  // unsupported one.
  return len < 2 ? WSAEFAULT : WSAEAFNOSUPPORT;
}

// POSIX address -> Winsock layout; returns the Winsock length (0 for a
// family Winsock would not report).
int32_t FromPosix(const sockaddr_storage& in, TSockAddrStorage& out) {
  // Clearing the whole storage keeps stale stack bytes out of the padding that is later copied to
  // the caller.
  std::memset(&out, 0, sizeof out);
  if (in.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&in);
    TSockAddrIn a{};
    a.Family = Id_AF_INET;
    a.Port = sin->sin_port;
    std::memcpy(a.Addr.Bytes, &sin->sin_addr, 4);
    std::memcpy(&out, &a, sizeof a);
    return sizeof a;
  }
  if (in.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&in);
    TSockAddrIn6 a{};
    a.Family = Id_AF_INET6;
    a.Port = sin6->sin6_port;
    a.FlowInfo = sin6->sin6_flowinfo;
    std::memcpy(a.Addr.Bytes, &sin6->sin6_addr, 16);
    a.ScopeId = sin6->sin6_scope_id;
    std::memcpy(&out, &a, sizeof a);
    return sizeof a;
  }
  out.Family = in.ss_family;  // reported as it is; callers reject it
  // Only the two bytes of the family count as filled in.
  return 2;
}

// Copies a received address to the caller's buffer; false (WSAEFAULT) when
// it does not fit.
bool StoreAddress(const sockaddr_storage& in, TSockAddr* addr, int32_t* addrLen) {
  // A caller that passes no address buffer does not want the address, which counts as success.
  // NameOf, where the address is the whole result, therefore checks for null before it gets here.
  if (!addr || !addrLen) return true;
  TSockAddrStorage w;
  int32_t n = FromPosix(in, w);
  // On entry *addrLen is the room in the caller's buffer and on success it becomes the length
  // used. When the room is too small, neither the buffer nor the length is changed.
  if (*addrLen < n) {
    tWSALastError = WSAEFAULT;
    return false;
  }
  std::memcpy(addr, &w, size_t(n));
  *addrLen = n;
  return true;
}

// The two systems number IPv6 differently, so a family must never be passed on untranslated.
// Unknown families give -1, while AF_UNSPEC is 0 on POSIX: ws_GetAddrInfoW accepts it as "either",
// and NewSocket refuses it together with -1.
int PosixFamily(int32_t af) {
  switch (af) {
    case Id_AF_UNSPEC: return AF_UNSPEC;
    case Id_AF_INET: return AF_INET;
    case Id_AF_INET6: return AF_INET6;
    default: return -1;
  }
}

// Translates bit by bit, because the same flag can have another value on the other side. Bits
// without a counterpart here are dropped without an error.
int PosixMsgFlags(int32_t flags) {
  int r = 0;
  if (flags & Id_MSG_OOB) r |= MSG_OOB;
  if (flags & Id_MSG_PEEK) r |= MSG_PEEK;
  if (flags & Id_MSG_DONTROUTE) r |= MSG_DONTROUTE;
  if (flags & Id_MSG_WAITALL) r |= MSG_WAITALL;
  if (flags & Id_MSG_NOWAIT) r |= MSG_DONTWAIT;
  return r;
}

// ---- socket options -----------------------------------------------------------------

enum TOptKind { okInt, okLinger, okMillis, okError, okRaw };

// Maps one option from its Winsock level and name to the POSIX pair. Kind tells ws_getsockopt and
// ws_setsockopt how to convert the value between the two layouts.
struct TOptMap {
  int32_t Level, Name;
  int PLevel, PName;
  TOptKind Kind;
};

// An option missing from this table is refused with WSAENOPROTOOPT, so supporting another one
// starts with a row here. IPV6_PKTINFO and IPV6_HOPLIMIT map to the RECV names, because those are
// what switch on the delivery of that data with received packets on Linux.
constexpr TOptMap kOptions[] = {
    {Id_SOL_SOCKET, Id_SO_DEBUG, SOL_SOCKET, SO_DEBUG, okInt},
    {Id_SOL_SOCKET, Id_SO_ACCEPTCONN, SOL_SOCKET, SO_ACCEPTCONN, okInt},
    {Id_SOL_SOCKET, Id_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, okInt},
    {Id_SOL_SOCKET, Id_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, okInt},
    {Id_SOL_SOCKET, Id_SO_DONTROUTE, SOL_SOCKET, SO_DONTROUTE, okInt},
    {Id_SOL_SOCKET, Id_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST, okInt},
    {Id_SOL_SOCKET, Id_SO_LINGER, SOL_SOCKET, SO_LINGER, okLinger},
    {Id_SOL_SOCKET, Id_SO_OOBINLINE, SOL_SOCKET, SO_OOBINLINE, okInt},
    {Id_SOL_SOCKET, Id_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, okInt},
    {Id_SOL_SOCKET, Id_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, okInt},
    {Id_SOL_SOCKET, Id_SO_SNDLOWAT, SOL_SOCKET, SO_SNDLOWAT, okInt},
    {Id_SOL_SOCKET, Id_SO_RCVLOWAT, SOL_SOCKET, SO_RCVLOWAT, okInt},
    {Id_SOL_SOCKET, Id_SO_SNDTIMEO, SOL_SOCKET, SO_SNDTIMEO, okMillis},
    {Id_SOL_SOCKET, Id_SO_RCVTIMEO, SOL_SOCKET, SO_RCVTIMEO, okMillis},
    {Id_SOL_SOCKET, Id_SO_ERROR, SOL_SOCKET, SO_ERROR, okError},
    {Id_SOL_SOCKET, Id_SO_TYPE, SOL_SOCKET, SO_TYPE, okInt},
    {Id_IPPROTO_IP, Id_IP_OPTIONS, IPPROTO_IP, IP_OPTIONS, okRaw},
    {Id_IPPROTO_IP, Id_IP_HDRINCL, IPPROTO_IP, IP_HDRINCL, okInt},
    {Id_IPPROTO_IP, Id_IP_TOS, IPPROTO_IP, IP_TOS, okInt},
    {Id_IPPROTO_IP, Id_IP_TTL, IPPROTO_IP, IP_TTL, okInt},
    {Id_IPPROTO_IP, Id_IP_MULTICAST_IF, IPPROTO_IP, IP_MULTICAST_IF, okRaw},
    {Id_IPPROTO_IP, Id_IP_MULTICAST_TTL, IPPROTO_IP, IP_MULTICAST_TTL, okInt},
    {Id_IPPROTO_IP, Id_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP, okInt},
    {Id_IPPROTO_IP, Id_IP_ADD_MEMBERSHIP, IPPROTO_IP, IP_ADD_MEMBERSHIP, okRaw},
    {Id_IPPROTO_IP, Id_IP_DROP_MEMBERSHIP, IPPROTO_IP, IP_DROP_MEMBERSHIP, okRaw},
    {Id_IPPROTO_IP, Id_IP_PKTINFO, IPPROTO_IP, IP_PKTINFO, okInt},
    {Id_IPPROTO_IP, Id_IP_RECVTTL, IPPROTO_IP, IP_RECVTTL, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_UNICAST_HOPS, IPPROTO_IPV6, IPV6_UNICAST_HOPS, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_MULTICAST_IF, IPPROTO_IPV6, IPV6_MULTICAST_IF, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_MULTICAST_HOPS, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_MULTICAST_LOOP, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_ADD_MEMBERSHIP, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, okRaw},
    {Id_IPPROTO_IPV6, Id_IPV6_DROP_MEMBERSHIP, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, okRaw},
    {Id_IPPROTO_IPV6, Id_IPV6_PKTINFO, IPPROTO_IPV6, IPV6_RECVPKTINFO, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_HOPLIMIT, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, okInt},
    {Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY, okInt},
    {Id_IPPROTO_TCP, Id_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, okInt},
    {Id_IPPROTO_TCP, Id_TCP_KEEPIDLE, IPPROTO_TCP, TCP_KEEPIDLE, okInt},
    {Id_IPPROTO_TCP, Id_TCP_KEEPCNT, IPPROTO_TCP, TCP_KEEPCNT, okInt},
    {Id_IPPROTO_TCP, Id_TCP_KEEPINTVL, IPPROTO_TCP, TCP_KEEPINTVL, okInt},
};

const TOptMap* FindOption(int32_t level, int32_t name) {
  for (const TOptMap& m : kOptions)
    if (m.Level == level && m.Name == name) return &m;
  return nullptr;
}

// ---- entry points ------------------------------------------------------------------

int32_t ws_WSAStartup(uint16_t versionRequested, TWSAData* data) {
  // The low byte of the version is its major number. Any major version from 1 on is accepted and
  // answered with 2.2, whatever was asked for.
  if ((versionRequested & 0xFF) < 1) return WSAVERNOTSUPPORTED;
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wVersion = 0x0202;
  data->wHighVersion = 0x0202;
  std::strcpy(data->szDescription, "nyx Winsock over POSIX sockets");
  std::strcpy(data->szSystemStatus, "Running");
  // Counted only once every check has passed, so a failed start needs no WSACleanup and each
  // successful one needs its own.
  gStartupCount.fetch_add(1);
  return 0;
}

int32_t ws_WSACleanup() {
  int32_t n = gStartupCount.load();
  // The count is lowered only while it is above zero. If two threads clean up at a count of 1, one
  // exchange succeeds, the other reloads n as 0, leaves the loop and reports WSANOTINITIALISED.
  // Open sockets are not touched.
  while (n > 0 && !gStartupCount.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

int32_t ws_WSAGetLastError() { return tWSALastError; }
void ws_WSASetLastError(int32_t code) { tWSALastError = code; }

// The type is passed to the system as it is, which works because stream, datagram and raw sockets
// have the same numbers in both systems; the check keeps out the rest, including POSIX flag bits.
// The address family does need translating.
TSocket NewSocket(int32_t af, int32_t type, int32_t protocol) {
  if (!Started()) return INVALID_SOCKET;
  int family = PosixFamily(af);
  if (family <= 0) return FailSocket(WSAEAFNOSUPPORT);
  if (type != Id_SOCK_STREAM && type != Id_SOCK_DGRAM && type != Id_SOCK_RAW)
    return FailSocket(WSAESOCKTNOSUPPORT);
  // Winsock handles are not inherited by programs started later.
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    // There is no socket yet whose mode could be asked, hence -1. The call serves only to set the
    // last error, since its SOCKET_ERROR result is not a socket value.
    FailErrno(-1, errno);
    return INVALID_SOCKET;
  }
  if (family == AF_INET6) {
    // As on Windows: an IPv6 socket takes IPv6 only, so an IPv4 and an IPv6
    // listener can share one port.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  return TSocket(fd);
}

TSocket ws_socket(int32_t af, int32_t type, int32_t protocol) { return NewSocket(af, type, protocol); }

TSocket ws_WSASocketW(int32_t af, int32_t type, int32_t protocol, void*, uint32_t, uint32_t) {
  return NewSocket(af, type, protocol);
}

int32_t ws_closesocket(TSocket s) {
  if (!Started()) return SOCKET_ERROR;
  if (s > TSocket(INT_MAX)) return Fail(WSAENOTSOCK);
  int fd = int(s);
  // Nothing is created here: without a slot no call in progress is known, which the next line
  // treats as a count of 0. The slot is therefore not null wherever old is not 0.
  std::atomic<uint32_t>* slot = UseSlot(fd, false);
  uint32_t old = slot ? slot->load(std::memory_order_acquire) : 0;
  for (;;) {
    // The mark is tested before the count, so a second closesocket fails while the first still
    // waits for its calls to leave, instead of shutting the socket down again.
    if (old & kClosing) return Fail(WSAENOTSOCK);  // already closed
    if (old == 0) {
      if (::close(fd) < 0) return Fail(errno == EINTR ? WSAEINTR : WSAENOTSOCK);
      return 0;
    }
    // Setting the mark only succeeds if the counter has not changed. Otherwise old is reloaded and
    // the loop decides again, which matters when the last call has just left: nobody would then
    // remain to do the close, so it has to be done here.
    if (slot->compare_exchange_weak(old, old | kClosing, std::memory_order_acq_rel)) {
      // Wakes the calls still blocked on it; the last one to leave closes it.
      ::shutdown(fd, SHUT_RDWR);
      return 0;
    }
  }
}

int32_t ws_bind(TSocket s, const TSockAddr* addr, int32_t addrLen) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  sockaddr_storage sa;
  socklen_t len = 0;
  if (int32_t e = ToPosix(addr, addrLen, sa, len)) return Fail(e);
  if (::bind(use.Fd(), reinterpret_cast<sockaddr*>(&sa), len) < 0) return use.FailCall(errno);
  return 0;
}

int32_t ws_listen(TSocket s, int32_t backlog) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (::listen(use.Fd(), backlog) < 0) return use.FailCall(errno);
  return 0;
}

TSocket ws_accept(TSocket s, TSockAddr* addr, int32_t* addrLen) {
  if (!Started()) return INVALID_SOCKET;
  TUse use(s);
  if (!use.Ok()) return INVALID_SOCKET;
  sockaddr_storage sa;
  socklen_t len = sizeof sa;
  // A blocking accept that runs into SO_RCVTIMEO ends as WSAETIMEDOUT and one on a non-blocking
  // socket as WSAEWOULDBLOCK; FailErrno tells them apart. The accepted descriptor is made
  // close-on-exec like those from NewSocket.
  int fd = use.Retry([&] { return ::accept4(use.Fd(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC); });
  if (fd < 0) {
    use.FailCall(errno);
    return INVALID_SOCKET;
  }
  // The connection is already accepted at this point. Its descriptor must be closed when the
  // address does not fit, because the caller never learns its number and it would leak.
  if (!StoreAddress(sa, addr, addrLen)) {
    ::close(fd);
    return INVALID_SOCKET;
  }
  return TSocket(fd);
}

int32_t ws_connect(TSocket s, const TSockAddr* addr, int32_t addrLen) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  sockaddr_storage sa;
  socklen_t len = 0;
  if (int32_t e = ToPosix(addr, addrLen, sa, len)) return Fail(e);
  if (::connect(use.Fd(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return 0;
  int e = errno;
  // An interrupted connect must not simply be repeated: the attempt is still running and a second
  // call would fail with EALREADY. This is why it does not go through Retry.
  if (e == EINTR && !use.Closing()) {
    // The connect goes on in the background; wait for its outcome.
    pollfd p{use.Fd(), POLLOUT, 0};
    int r = use.Retry([&] { return ::poll(&p, 1, -1); });
    int err = 0;
    socklen_t errLen = sizeof err;
    // The socket becoming writable only says that the attempt is over. SO_ERROR holds the result,
    // with 0 for connected; any other value replaces the EINTR in e and is reported below.
    if (r > 0 && ::getsockopt(use.Fd(), SOL_SOCKET, SO_ERROR, &err, &errLen) == 0) {
      if (err == 0) return 0;
      e = err;
    }
  }
  // A non-blocking connect under way is reported as "would block" by Winsock.
  if (e == EINPROGRESS) return Fail(WSAEWOULDBLOCK);
  return use.FailCall(e);
}

int32_t ws_recv(TSocket s, char* buf, int32_t len, int32_t flags) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  // A null buffer is accepted with length 0 only. A negative length is refused before it is cast
  // to size_t, where it would become a huge one.
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  ssize_t r = use.Retry([&] { return ::recv(use.Fd(), buf, size_t(len), PosixMsgFlags(flags)); });
  // A receive asked not to wait found nothing: that is no time-out.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & Id_MSG_NOWAIT) && !use.Closing())
    return Fail(WSAEWOULDBLOCK);
  if (r < 0) return use.FailCall(errno);
  // The shutdown made by closesocket ends a blocked recv with 0, which looks like an orderly end
  // from the peer, so it is reported as a cancelled call instead. A request for 0 bytes returns 0
  // legitimately and is left alone.
  if (r == 0 && len > 0 && use.Closing()) return Fail(WSAEINTR);
  return int32_t(r);
}

int32_t ws_recvfrom(TSocket s, char* buf, int32_t len, int32_t flags, TSockAddr* from, int32_t* fromLen) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  sockaddr_storage sa{};
  socklen_t saLen = sizeof sa;
  ssize_t r = use.Retry([&] {
    return ::recvfrom(use.Fd(), buf, size_t(len), PosixMsgFlags(flags), reinterpret_cast<sockaddr*>(&sa), &saLen);
  });
  if (r < 0) return use.FailCall(errno);
  // A stream socket yields no sender address, in which case saLen comes back as 0 and the caller's
  // buffer is left as it was.
  if (from && fromLen && saLen > 0 && !StoreAddress(sa, from, fromLen)) return SOCKET_ERROR;
  return int32_t(r);
}

int32_t ws_send(TSocket s, const char* buf, int32_t len, int32_t flags) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  // MSG_NOSIGNAL: a peer that has gone away gives an error, not SIGPIPE.
  ssize_t r = use.Retry([&] { return ::send(use.Fd(), buf, size_t(len), PosixMsgFlags(flags) | MSG_NOSIGNAL); });
  if (r < 0) return use.FailCall(errno);
  // The count may be smaller than len, for instance on a non-blocking socket with little room, so
  // the caller has to send the rest itself.
  return int32_t(r);
}

int32_t ws_sendto(TSocket s, const char* buf, int32_t len, int32_t flags, const TSockAddr* to, int32_t toLen) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  sockaddr_storage sa;
  socklen_t saLen = 0;
  // Without a target address both the pointer and the length stay empty, and the call acts as a
  // send on a connected socket.
  if (to) {
    if (int32_t e = ToPosix(to, toLen, sa, saLen)) return Fail(e);
  }
  ssize_t r = use.Retry([&] {
    return ::sendto(use.Fd(), buf, size_t(len), PosixMsgFlags(flags) | MSG_NOSIGNAL,
                    to ? reinterpret_cast<sockaddr*>(&sa) : nullptr, saLen);
  });
  if (r < 0) return use.FailCall(errno);
  return int32_t(r);
}

// The gather form of send: one sendmsg over all buffers, so a header and its
// payload leave in one call without being copied together.
int32_t ws_WSASend(TSocket s, LPWSABUF buffers, uint32_t count, uint32_t* bytesSent, uint32_t flags,
                   void* overlapped, void* completion) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  // Only the synchronous form is offered: asking for overlapped completion is refused rather than
  // quietly carried out while the caller waits.
  if (overlapped || completion) return Fail(WSAEINVAL);
  if (!bytesSent || (!buffers && count > 0)) return Fail(WSAEFAULT);
  constexpr uint32_t kMaxBuffers = 1024;  // Linux's IOV_MAX
  if (count > kMaxBuffers) return Fail(WSAEMSGSIZE);
  // A frame is two buffers: they stay on a small stack area (a deep one
  // would stay resident in every connection thread's stack).
  constexpr uint32_t kInline = 8;
  iovec inlineIov[kInline];
  std::unique_ptr<iovec[]> heapIov;
  iovec* iov = inlineIov;
  if (count > kInline) {
    heapIov.reset(new iovec[count]);
    iov = heapIov.get();
  }
  // The sum is kept in 64 bits because the lengths are 32-bit each and could wrap. Two buffers of
  // 1 GiB give 2147483648, one more than INT32_MAX, and are refused below before anything is sent.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!buffers[i].buf && buffers[i].len > 0) return Fail(WSAEFAULT);
    iov[i] = {buffers[i].buf, buffers[i].len};
    total += buffers[i].len;
  }
  // The count sent must fit the int32 byte counts the stack computes with.
  if (total > uint64_t(INT32_MAX)) return Fail(WSAEMSGSIZE);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  // MSG_NOSIGNAL: a peer that has gone away gives an error, not SIGPIPE.
  ssize_t r = use.Retry([&] { return ::sendmsg(use.Fd(), &msg, PosixMsgFlags(int32_t(flags)) | MSG_NOSIGNAL); });
  // A send asked not to wait found no room: that is no time-out.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & uint32_t(Id_MSG_NOWAIT)) && !use.Closing())
    return Fail(WSAEWOULDBLOCK);
  if (r < 0) return use.FailCall(errno);
  *bytesSent = uint32_t(r);
  return 0;
}

int32_t ws_shutdown(TSocket s, int32_t how) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  // The directions are numbered from 0 in both systems but are translated by name; an unknown
  // value becomes -1 and is refused.
  int h = how == Id_SD_RECEIVE ? SHUT_RD : how == Id_SD_SEND ? SHUT_WR : how == Id_SD_BOTH ? SHUT_RDWR : -1;
  if (h < 0) return Fail(WSAEINVAL);
  if (::shutdown(use.Fd(), h) < 0) return use.FailCall(errno);
  return 0;
}

// Common body of ws_getpeername and ws_getsockname, which differ only in the system call chosen by
// peer.
int32_t NameOf(TSocket s, TSockAddr* addr, int32_t* addrLen, bool peer) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (!addr || !addrLen) return Fail(WSAEFAULT);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int r = peer ? ::getpeername(use.Fd(), reinterpret_cast<sockaddr*>(&sa), &len)
               : ::getsockname(use.Fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  if (r < 0) return use.FailCall(errno);
  if (!StoreAddress(sa, addr, addrLen)) return SOCKET_ERROR;
  return 0;
}

int32_t ws_getpeername(TSocket s, TSockAddr* addr, int32_t* addrLen) { return NameOf(s, addr, addrLen, true); }
int32_t ws_getsockname(TSocket s, TSockAddr* addr, int32_t* addrLen) { return NameOf(s, addr, addrLen, false); }

int32_t ws_getsockopt(TSocket s, int32_t level, int32_t optName, char* optVal, int32_t* optLen) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (!optVal || !optLen || *optLen < 0) return Fail(WSAEFAULT);
  const TOptMap* m = FindOption(level, optName);
  if (!m) return Fail(WSAENOPROTOOPT);
  switch (m->Kind) {
    case okInt:
    case okError: {
      if (*optLen < 1) return Fail(WSAEFAULT);
      int v = 0;
      socklen_t l = sizeof v;
      if (::getsockopt(use.Fd(), m->PLevel, m->PName, &v, &l) < 0) return use.FailCall(errno);
      // The pending error is an errno and must be translated, so ECONNREFUSED reads as
      // WSAECONNREFUSED. Zero is left alone, as the table search would turn "no error" into
      // WSASYSCALLFAILURE. Reading this option also clears it on the socket.
      if (m->Kind == okError && v != 0) v = ErrnoToWSAError(v);
      // A caller may ask for fewer than four bytes, as with a one-byte BOOL. It then gets the
      // first bytes of the value, and optLen tells how many were written.
      int32_t n = *optLen < 4 ? *optLen : 4;
      int32_t v32 = v;
      std::memcpy(optVal, &v32, size_t(n));
      *optLen = n;
      return 0;
    }
    case okLinger: {
      if (*optLen < int32_t(sizeof(TLinger))) return Fail(WSAEFAULT);
      linger l{};
      socklen_t ll = sizeof l;
      if (::getsockopt(use.Fd(), m->PLevel, m->PName, &l, &ll) < 0) return use.FailCall(errno);
      TLinger w{uint16_t(l.l_onoff ? 1 : 0), uint16_t(l.l_linger)};
      std::memcpy(optVal, &w, sizeof w);
      *optLen = sizeof w;
      return 0;
    }
    case okMillis: {
      if (*optLen < 4) return Fail(WSAEFAULT);
      timeval tv{};
      socklen_t l = sizeof tv;
      if (::getsockopt(use.Fd(), m->PLevel, m->PName, &tv, &l) < 0) return use.FailCall(errno);
      // Winsock gives time-outs as 32-bit milliseconds and POSIX as seconds and microseconds: 2 s
      // and 500000 us read as 2500.
      uint32_t ms = uint32_t(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      std::memcpy(optVal, &ms, 4);
      *optLen = 4;
      return 0;
    }
    case okRaw: {
      // Raw values are passed through byte for byte, so the caller must use the layout that the
      // system itself uses.
      socklen_t l = socklen_t(*optLen);
      if (::getsockopt(use.Fd(), m->PLevel, m->PName, optVal, &l) < 0) return use.FailCall(errno);
      *optLen = int32_t(l);
      return 0;
    }
  }
  return Fail(WSAENOPROTOOPT);
}

int32_t ws_setsockopt(TSocket s, int32_t level, int32_t optName, const char* optVal, int32_t optLen) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (!optVal || optLen < 0) return Fail(WSAEFAULT);
  const TOptMap* m = FindOption(level, optName);
  // SO_ERROR can only be read, so setting it is refused here. Its label in the switch below is
  // never reached.
  if (!m || m->Kind == okError) return Fail(WSAENOPROTOOPT);
  int r = 0;
  switch (m->Kind) {
    case okInt:
    case okError: {
      if (optLen < 1) return Fail(WSAEFAULT);
      // Winsock takes a BOOL as one byte too.
      int v = 0;
      // From four bytes on the value is read as a 32-bit integer; with one to three bytes only the
      // first counts.
      if (optLen >= 4) {
        int32_t v32;
        std::memcpy(&v32, optVal, 4);
        v = v32;
      } else {
        v = uint8_t(optVal[0]);
      }
      r = ::setsockopt(use.Fd(), m->PLevel, m->PName, &v, sizeof v);
      break;
    }
    case okLinger: {
      if (optLen < int32_t(sizeof(TLinger))) return Fail(WSAEFAULT);
      TLinger w;
      std::memcpy(&w, optVal, sizeof w);
      linger l{w.OnOff ? 1 : 0, int(w.Seconds)};
      r = ::setsockopt(use.Fd(), m->PLevel, m->PName, &l, sizeof l);
      break;
    }
    case okMillis: {
      if (optLen < 4) return Fail(WSAEFAULT);
      uint32_t ms;
      std::memcpy(&ms, optVal, 4);
      // 1500 ms becomes 1 s and 500000 us. Zero stays zero, which means "no time-out" on both
      // sides.
      timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
      r = ::setsockopt(use.Fd(), m->PLevel, m->PName, &tv, sizeof tv);
      break;
    }
    case okRaw:
      r = ::setsockopt(use.Fd(), m->PLevel, m->PName, optVal, socklen_t(optLen));
      break;
  }
  if (r < 0) return use.FailCall(errno);
  return 0;
}

int32_t ws_ioctlsocket(TSocket s, int32_t cmd, uint32_t* arg) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (!arg) return Fail(WSAEFAULT);
  switch (uint32_t(cmd)) {
    case Id_FIONBIO: {
      // One call where reading and writing the flags took two (the event
      // engine sets every accepted socket non-blocking).
      int on = *arg ? 1 : 0;
      if (::ioctl(use.Fd(), FIONBIO, &on) < 0) return use.FailCall(errno);
      return 0;
    }
    case Id_FIONREAD: {
      int n = 0;
      if (::ioctl(use.Fd(), FIONREAD, &n) < 0) return use.FailCall(errno);
      *arg = uint32_t(n);
      return 0;
    }
    case Id_SIOCATMARK: {
      int atMark = sockatmark(use.Fd());
      if (atMark < 0) return use.FailCall(errno);
      *arg = uint32_t(atMark);
      return 0;
    }
    default:
      return Fail(WSAEINVAL);
  }
}

// sendfile has no MSG_NOSIGNAL: SIGPIPE is held back on this thread while it
// runs, and one raised meanwhile is taken off again.
class TNoSigPipe {
 public:
  TNoSigPipe() {
    sigemptyset(&FPipe);
    sigaddset(&FPipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else. The destructor then leaves it in
    // place, since it could not be told from one raised by sendfile.
    FWasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &FPipe, &FOld);
  }
  ~TNoSigPipe() {
    if (!FWasPending) {
      timespec zero{0, 0};
      // With a zero time-out this takes a pending signal if there is one and returns at once if
      // not. It has to happen before the old mask is restored, because unblocking would deliver
      // the signal and its default action ends the process.
      while (sigtimedwait(&FPipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }
  TNoSigPipe(const TNoSigPipe&) = delete;
  TNoSigPipe& operator=(const TNoSigPipe&) = delete;

 private:
  sigset_t FPipe, FOld;
  bool FWasPending = false;
};

// Follows the BOOL convention, 1 for success and 0 for failure with the last error set, unlike its
// neighbours that return SOCKET_ERROR. It is not in the module's table; callers get its address
// through ws_WSAIoctl.
int32_t ws_TransmitFile(TSocket s, intptr_t file, uint32_t bytesToWrite, uint32_t, void* overlapped, void* buffers,
                        uint32_t) {
  if (!Started()) return 0;
  TUse use(s);
  if (!use.Ok()) return 0;
  if (overlapped || buffers) {
    tWSALastError = WSAEOPNOTSUPP;
    return 0;
  }
  int fd = int(file);
  // A size of 0 means "up to the end of the file", expressed as a limit that is never reached, so
  // the loop ends at the end-of-file result instead.
  uint64_t left = bytesToWrite ? bytesToWrite : UINT64_MAX;
  TNoSigPipe guard;
  while (left > 0) {
    size_t chunk = size_t(std::min<uint64_t>(left, 1u << 30));
    // The null offset makes sendfile read from the file's current position and move it forward.
    // Each round thus continues where the last one stopped, also after a partial send, and the
    // caller's file position has moved afterwards.
    ssize_t n = ::sendfile(use.Fd(), fd, nullptr, chunk);
    if (n == 0) break;  // end of file
    if (n < 0) {
      if (errno == EINTR && !use.Closing()) continue;
      if (errno == EAGAIN) {  // a non-blocking socket: wait until it takes more
        pollfd p{use.Fd(), POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      use.FailCall(errno);
      return 0;
    }
    left -= uint64_t(n);
  }
  return 1;
}

int32_t ws_WSAIoctl(TSocket s, uint32_t code, void* inBuf, uint32_t inLen, void* outBuf, uint32_t outLen,
                    uint32_t* bytesReturned,
                    void* overlapped, void*) {
  if (!Started()) return SOCKET_ERROR;
  TUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (overlapped) return Fail(WSAEOPNOTSUPP);
  if (bytesReturned) *bytesReturned = 0;
  if (code == Id_SIO_GET_EXTENSION_FUNCTION_POINTER) {
    if (!inBuf || inLen < 16 || !outBuf || outLen < sizeof(void*)) return Fail(WSAEFAULT);
    void* proc = nullptr;
    // The function is asked for by a 16-byte identifier, and TransmitFile is the only one known
    // here. Any other identifier gets WSAEINVAL.
    if (std::memcmp(inBuf, WSAID_TRANSMITFILE, 16) == 0) proc = reinterpret_cast<void*>(&ws_TransmitFile);
    if (!proc) return Fail(WSAEINVAL);
    std::memcpy(outBuf, &proc, sizeof proc);
    if (bytesReturned) *bytesReturned = sizeof proc;
    return 0;
  }
  if (code == Id_SIO_KEEPALIVE_VALS) {
    if (!inBuf || inLen < sizeof(TTcpKeepAlive)) return Fail(WSAEFAULT);
    TTcpKeepAlive k;
    std::memcpy(&k, inBuf, sizeof k);
    int on = k.OnOff ? 1 : 0;
    if (::setsockopt(use.Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) return use.FailCall(errno);
    if (on) {
      // Linux counts in whole seconds; round up so a short time is not 0.
      int idle = int((uint64_t(k.KeepAliveTime) + 999) / 1000);
      // Adding 999 before the division rounds up: 1500 ms gives 2 s and 1 ms gives 1 s. The sum is
      // made in 64 bits so that a value near the 32-bit limit cannot wrap to a small one.
      int intvl = int((uint64_t(k.KeepAliveInterval) + 999) / 1000);
      // A time of 0 ms still rounds to 0, so both values are raised to the one second that is the
      // smallest the system accepts.
      if (idle < 1) idle = 1;
      if (intvl < 1) intvl = 1;
      if (::setsockopt(use.Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
          ::setsockopt(use.Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) < 0)
        return use.FailCall(errno);
    }
    return 0;
  }
  return Fail(WSAEOPNOTSUPP);
}

// select over poll: Linux's select cannot watch descriptors from 1024 on.
int32_t ws_select(int32_t, TFDSet* readFds, TFDSet* writeFds, TFDSet* exceptFds, const TTimeVal* timeout) {
  if (!Started()) return SOCKET_ERROR;
  TFDSet* sets[3] = {readFds, writeFds, exceptFds};
  // A wait for one socket is on every read's path: a few entries stay on
  // the stack, more go to the heap (a deep frame would stay resident in
  // every connection thread's stack).
  size_t wanted = 0;
  // Adds up the entries of all sets, an upper bound for the arrays since a socket in several sets
  // shares one entry. Each count is capped at one above the limit, so an invalid Count cannot
  // cause a huge allocation before the loop below refuses it.
  for (TFDSet* set : sets)
    if (set) wanted += std::min<size_t>(set->Count, FD_SETSIZE_WINSOCK + 1);
  constexpr size_t kInline = 4;
  pollfd inlineFds[kInline];
  // The claims are held until the function returns, so a closesocket that sees them cannot release
  // a descriptor number while poll still watches it. TUse cannot be copied, so optional lets each
  // one be built in place and dropped again; every return path releases them.
  std::optional<TUse> inlineUses[kInline];
  std::unique_ptr<pollfd[]> heapFds;
  std::unique_ptr<std::optional<TUse>[]> heapUses;
  pollfd* fds = inlineFds;
  std::optional<TUse>* uses = inlineUses;
  if (wanted > kInline) {
    heapFds.reset(new pollfd[wanted]);
    heapUses.reset(new std::optional<TUse>[wanted]);
    fds = heapFds.get();
    uses = heapUses.get();
  }
  size_t nfds = 0;
  // Finds the entry of a descriptor, or returns nfds when there is none. The search is linear,
  // which is cheap for the few sockets usually watched.
  auto indexOf = [&](int fd) -> size_t {
    for (size_t i = 0; i < nfds; ++i)
      if (fds[i].fd == fd) return i;
    return nfds;
  };
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    if (sets[k]->Count > FD_SETSIZE_WINSOCK) return Fail(WSAEINVAL);
    for (uint32_t i = 0; i < sets[k]->Count; ++i) {
      // The claim is built in the first free place, before it is known whether the socket is new.
      // That place exists, because nfds never exceeds the number of handles handled so far, which
      // is below wanted here.
      TUse& use = uses[nfds].emplace(sets[k]->Handles[i]);
      if (!use.Ok()) return SOCKET_ERROR;
      size_t at = indexOf(use.Fd());
      if (at == nfds) {
        fds[nfds++] = {use.Fd(), 0, 0};
      } else {
        uses[nfds].reset();  // already watched
      }
      // A socket listed in several sets gathers its events in one entry: in the read and write
      // sets it waits for POLLIN and POLLOUT together.
      fds[at].events |= k == 0 ? POLLIN : k == 1 ? POLLOUT : POLLPRI;
    }
  }
  if (nfds == 0) return Fail(WSAEINVAL);
  int64_t waitMs = -1;
  // No timeout structure leaves -1, which poll takes as "wait forever". One second and 500000 us
  // give 1500 ms.
  if (timeout) waitMs = int64_t(timeout->Sec) * 1000 + timeout->USec / 1000;
  if (waitMs < -1) waitMs = 0;
  uint64_t until = waitMs >= 0 ? GetTickCount64() + uint64_t(waitMs) : 0;
  int r;
  for (;;) {
    int slice = waitMs < 0 ? -1 : int(std::min<int64_t>(waitMs, INT_MAX));
    r = ::poll(fds, nfds, slice);
    if (r >= 0 || errno != EINTR) break;
    if (waitMs >= 0) {
      uint64_t now = GetTickCount64();
      // After a signal only the rest of the time is waited: with 1500 ms asked for and 400 ms
      // gone, 1100 remain. Starting again with the full time could stretch the wait without end if
      // signals keep coming.
      waitMs = now >= until ? 0 : int64_t(until - now);
    }
  }
  if (r < 0) return FailErrno(-1, errno);
  for (size_t i = 0; i < nfds; ++i)
    if (fds[i].revents & POLLNVAL) return Fail(WSAENOTSOCK);
  int32_t total = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < sets[k]->Count; ++i) {
      // The entry is always found, since the first pass over the same sets entered every handle.
      const pollfd& p = fds[indexOf(int(sets[k]->Handles[i]))];
      bool ready;
      if (k == 0)  // readable also when recv would report an error or the end
        ready = p.revents & (POLLIN | POLLHUP | POLLERR);
      else if (k == 1)  // Winsock: writable means a connect succeeded
        ready = (p.revents & POLLOUT) && !(p.revents & POLLERR);
      else  // Winsock: exceptions are out-of-band data or a failed connect
        ready = p.revents & (POLLPRI | POLLERR);
      // Ready handles are moved to the front of the caller's own set. Since kept never runs ahead
      // of i, no handle is overwritten before it has been looked at. After a time-out every set
      // ends up empty.
      if (ready) sets[k]->Handles[kept++] = sets[k]->Handles[i];
    }
    sets[k]->Count = kept;
    // Winsock counts a socket once for each set it is ready in, so the total is added up here;
    // poll's own result counts it once.
    total += int32_t(kept);
  }
  return total;
}

int32_t ws___WSAFDIsSet(TSocket s, TFDSet* set) {
  if (!set) return 0;
  for (uint32_t i = 0; i < set->Count && i < FD_SETSIZE_WINSOCK; ++i)
    if (set->Handles[i] == s) return 1;
  return 0;
}

uint32_t ws_htonl(uint32_t v) { return htonl(v); }
uint16_t ws_htons(uint16_t v) { return htons(v); }
uint32_t ws_ntohl(uint32_t v) { return ntohl(v); }
uint16_t ws_ntohs(uint16_t v) { return ntohs(v); }

uint32_t ws_inet_addr(const char* text) {
  if (!text) return INADDR_NONE_WINSOCK;
  in_addr a;
  // inet_aton also takes the shortened forms, so "127.1" means 127.0.0.1. The result is in network
  // byte order, as the caller expects.
  if (inet_aton(text, &a) == 0) return INADDR_NONE_WINSOCK;
  return a.s_addr;
}

char* ws_inet_ntoa(TInAddr addr) {
  thread_local char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr.Bytes[0], addr.Bytes[1], addr.Bytes[2], addr.Bytes[3]);
  return buf;
}

int32_t ws_gethostname(char* name, int32_t len) {
  if (!Started()) return SOCKET_ERROR;
  if (!name || len <= 0) return Fail(WSAEFAULT);
  if (::gethostname(name, size_t(len)) < 0) return Fail(WSAEFAULT);
  // A name cut to the buffer's size need not be terminated by the system, so the last byte is
  // always set.
  name[len - 1] = '\0';
  return 0;
}

// getservbyname/getservbyport answer in a buffer of the calling thread, valid
// until its next call, as Winsock's do.
struct TServBuffer {
  // The name, alias and protocol pointers in Posix, and their copies in Result, point to text kept
  // in Data. All three must therefore live equally long and the structure must not be copied.
  servent Posix;
  char Data[1024];
  TServEnt Result;
};

TServEnt* ServResult(TServBuffer& b) {
  b.Result.Name = b.Posix.s_name;
  b.Result.Aliases = b.Posix.s_aliases;
  // The port stays in network byte order and is only cut to 16 bits. It may look negative: 443 is
  // stored as 0xBB01 on a little-endian machine, which reads as -17663, but the bits are right for
  // ntohs.
  b.Result.Port = int16_t(b.Posix.s_port);
  b.Result.Proto = b.Posix.s_proto;
  return &b.Result;
}

TServEnt* ws_getservbyname(const char* name, const char* proto) {
  if (!Started()) return nullptr;
  if (!name) {
    tWSALastError = WSAEFAULT;
    return nullptr;
  }
  // This buffer is separate from the one in ws_getservbyport, so a lookup by port does not disturb
  // a result obtained by name. A null proto matches a service of any protocol.
  thread_local TServBuffer b;
  servent* found = nullptr;
  if (getservbyname_r(name, proto, &b.Posix, b.Data, sizeof b.Data, &found) != 0 || !found) {
    tWSALastError = WSANO_DATA;
    return nullptr;
  }
  return ServResult(b);
}

TServEnt* ws_getservbyport(int32_t port, const char* proto) {
  if (!Started()) return nullptr;
  thread_local TServBuffer b;
  servent* found = nullptr;
  if (getservbyport_r(port, proto, &b.Posix, b.Data, sizeof b.Data, &found) != 0 || !found) {
    tWSALastError = WSANO_DATA;
    return nullptr;
  }
  return ServResult(b);
}

// ---- name resolution ---------------------------------------------------------------

int PosixAIFlags(int32_t f) {
  int r = 0;
  if (f & Id_AI_PASSIVE) r |= AI_PASSIVE;
  if (f & Id_AI_CANONNAME) r |= AI_CANONNAME;
  if (f & Id_AI_NUMERICHOST) r |= AI_NUMERICHOST;
  if (f & Id_AI_NUMERICSERV) r |= AI_NUMERICSERV;
  if (f & Id_AI_ALL) r |= AI_ALL;
  if (f & Id_AI_ADDRCONFIG) r |= AI_ADDRCONFIG;
  if (f & Id_AI_V4MAPPED) r |= AI_V4MAPPED;
  return r;
}

int32_t WinsockAIFlags(int f) {
  int32_t r = 0;
  if (f & AI_PASSIVE) r |= Id_AI_PASSIVE;
  if (f & AI_CANONNAME) r |= Id_AI_CANONNAME;
  if (f & AI_NUMERICHOST) r |= Id_AI_NUMERICHOST;
  if (f & AI_NUMERICSERV) r |= Id_AI_NUMERICSERV;
  return r;
}

// Releases a list made by ws_GetAddrInfoW, and the forms of delete match the allocations made
// there. It must not be given a list from the system's own getaddrinfo. An empty list is fine.
void ws_FreeAddrInfoW(TAddrInfoW* info) {
  while (info) {
    // The link has to be read before its node is deleted.
    TAddrInfoW* next = info->Next;
    delete[] info->CanonName;
    delete[] reinterpret_cast<uint8_t*>(info->Addr);
    delete info;
    info = next;
  }
}

int32_t ws_GetAddrInfoW(const char* nodeName, const char* serviceName, const TAddrInfoW* hints,
                        TAddrInfoW** result) {
  // The error is the return value here, so callers need not ask ws_WSAGetLastError.
  if (!Started()) return WSANOTINITIALISED;
  if (!result) return WSAEFAULT;
  *result = nullptr;
  if (!nodeName && !serviceName) return WSAHOST_NOT_FOUND;
  addrinfo h{};
  if (hints) {
    int family = PosixFamily(hints->Family);
    // Only an unknown family is refused; AF_UNSPEC is 0 and asks for both IPv4 and IPv6.
    if (family < 0) return WSAEAFNOSUPPORT;
    h.ai_family = family;
    h.ai_socktype = hints->SockType;
    h.ai_protocol = hints->Protocol;
    h.ai_flags = PosixAIFlags(hints->Flags);
  }
  addrinfo* list = nullptr;
  // Without hints the resolver gets a null pointer rather than the zeroed structure, because glibc
  // applies other default flags in that case.
  int e = ::getaddrinfo(nodeName, serviceName, hints ? &h : nullptr, &list);
  if (e != 0) return EaiToWSAError(e);
  TAddrInfoW* head = nullptr;
  // Tail points to the link that the next node goes into, at first head itself. Appending this way
  // needs no special case for the first node and keeps the resolver's order, which is its order of
  // preference.
  TAddrInfoW** tail = &head;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Families without a Winsock layout here are skipped. If nothing is left, the caller gets
    // WSANO_DATA instead of an empty list.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
    TSockAddrStorage w;
    int32_t n = FromPosix(ss, w);
    auto* item = new TAddrInfoW{};
    item->Flags = WinsockAIFlags(a->ai_flags);
    item->Family = a->ai_family == AF_INET ? Id_AF_INET : Id_AF_INET6;
    item->SockType = a->ai_socktype;
    item->Protocol = a->ai_protocol;
    item->AddrLen = size_t(n);
    // Every node owns copies of its address and canonical name, so the result does not depend on
    // the system's list, which is freed after the loop.
    auto* addr = new uint8_t[size_t(n)];
    std::memcpy(addr, &w, size_t(n));
    item->Addr = reinterpret_cast<TSockAddr*>(addr);
    if (a->ai_canonname) {
      size_t cl = std::strlen(a->ai_canonname) + 1;
      item->CanonName = new char[cl];
      std::memcpy(item->CanonName, a->ai_canonname, cl);
    }
    *tail = item;
    tail = &item->Next;
  }
  ::freeaddrinfo(list);
  if (!head) return WSANO_DATA;
  *result = head;
  return 0;
}

int32_t ws_GetNameInfoW(const TSockAddr* addr, int32_t addrLen, char* host, uint32_t hostLen, char* serv,
                        uint32_t servLen, int32_t flags) {
  if (!Started()) return WSANOTINITIALISED;
  sockaddr_storage sa;
  socklen_t len = 0;
  if (int32_t e = ToPosix(addr, addrLen, sa, len)) return e;
  // At least one of the two buffers must be usable, as there would otherwise be nowhere to put an
  // answer.
  if ((!host || hostLen == 0) && (!serv || servLen == 0)) return WSAHOST_NOT_FOUND;
  int f = 0;
  if (flags & Id_NI_NOFQDN) f |= NI_NOFQDN;
  if (flags & Id_NI_NUMERICHOST) f |= NI_NUMERICHOST;
  if (flags & Id_NI_NAMEREQD) f |= NI_NAMEREQD;
  if (flags & Id_NI_NUMERICSERV) f |= NI_NUMERICSERV;
  if (flags & Id_NI_DGRAM) f |= NI_DGRAM;
  // A buffer left out gets length 0, which tells getnameinfo not to look that part up. One that is
  // too small ends in EAI_OVERFLOW, reported as WSAEFAULT.
  int e = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, host ? hostLen : 0, serv,
                        serv ? servLen : 0, f);
  return EaiToWSAError(e);
}

}  // namespace

// Pairs the exported name with its ws_ function, so bind gives "bind" and ws_bind. The function
// ws___WSAFDIsSet has three underscores because two of them belong to the exported name. The cast
// drops the signature, so a change to a function's parameters must be matched wherever its address
// is used; the compiler will not notice.
#define NYX_WS_ENTRY(name) {#name, reinterpret_cast<void*>(&ws_##name)}

const TBuiltinModule& WinsockBuiltinModule() {
  // Both tables are static, so the returned reference stays valid for the rest of the program. A
  // new entry point can be found by name only once it is listed here.
  static const TBuiltinEntry kEntries[] = {
    NYX_WS_ENTRY(WSAStartup),     NYX_WS_ENTRY(WSACleanup),      NYX_WS_ENTRY(WSAGetLastError),
    NYX_WS_ENTRY(WSASetLastError), NYX_WS_ENTRY(accept),         NYX_WS_ENTRY(bind),
    NYX_WS_ENTRY(closesocket),    NYX_WS_ENTRY(connect),         NYX_WS_ENTRY(ioctlsocket),
    NYX_WS_ENTRY(getpeername),    NYX_WS_ENTRY(getsockname),     NYX_WS_ENTRY(getsockopt),
    NYX_WS_ENTRY(setsockopt),     NYX_WS_ENTRY(htonl),           NYX_WS_ENTRY(htons),
    NYX_WS_ENTRY(ntohl),          NYX_WS_ENTRY(ntohs),           NYX_WS_ENTRY(inet_addr),
    NYX_WS_ENTRY(inet_ntoa),      NYX_WS_ENTRY(listen),          NYX_WS_ENTRY(recv),
    NYX_WS_ENTRY(recvfrom),       NYX_WS_ENTRY(select),          NYX_WS_ENTRY(send),
    NYX_WS_ENTRY(sendto),         NYX_WS_ENTRY(shutdown),        NYX_WS_ENTRY(socket),
    NYX_WS_ENTRY(gethostname),    NYX_WS_ENTRY(getservbyport),   NYX_WS_ENTRY(getservbyname),
    NYX_WS_ENTRY(__WSAFDIsSet),   NYX_WS_ENTRY(WSAIoctl),        NYX_WS_ENTRY(WSASocketW),
    NYX_WS_ENTRY(GetAddrInfoW),   NYX_WS_ENTRY(FreeAddrInfoW),   NYX_WS_ENTRY(GetNameInfoW),
    NYX_WS_ENTRY(WSASend),
};

  static const TBuiltinModule kModule{WINSOCK2_DLL, kEntries};
  return kModule;
}

#undef NYX_WS_ENTRY

String SystemErrorText(uint32_t code) {
  // These codes are answered first, since they have no errno that could supply a text or, like
  // WSASYSCALLFAILURE, stand for no particular one.
  switch (code) {
    case 0: return "The operation completed successfully.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case uint32_t(WSA_NOT_ENOUGH_MEMORY): return "Not enough memory is available.";
    case uint32_t(WSASYSNOTREADY): return "The network subsystem is unavailable.";
    case uint32_t(WSAVERNOTSUPPORTED): return "The requested Winsock version is not supported.";
    case uint32_t(WSANOTINITIALISED): return "Winsock has not been started (WSAStartup was not called).";
    case uint32_t(WSASYSCALLFAILURE): return "A system call that should never fail has failed.";
    case uint32_t(WSATYPE_NOT_FOUND): return "The specified class was not found.";
    case uint32_t(WSAHOST_NOT_FOUND): return "No such host is known.";
    case uint32_t(WSATRY_AGAIN): return "A temporary error occurred during host name resolution.";
    case uint32_t(WSANO_RECOVERY): return "A non-recoverable error occurred during a database lookup.";
    case uint32_t(WSANO_DATA): return "The requested name is valid, but no data of the requested type was found.";
    default: break;
  }
  // A Winsock code that stands for an errno reads as that errno's text.
  for (const TErrnoMap& m : kErrnoMap)
    if (uint32_t(m.Code) == code) return SysErrorMessage(m.Errno);
  // Reached only by codes that neither list knows; 12345 reads as "Unknown error 12345".
  return Format("Unknown error %u", {code});
}

}  // namespace nyx
