// Run-time binding of the Winsock 2 library "WS2_32.DLL".
//
// The framework never links the socket library at build time: every entry
// point below is a cell (namespace nyx::Winsock2) holding the address of the
// function. A cell starts empty; the first call looks the name up in the
// loaded library, stores the address and calls it; later calls go straight
// to the library. A call before LoadWinsock raises EIdWinsockStubError 10093,
// a name the library lacks raises it with 10022. On Linux "WS2_32.DLL" is the
// built-in provider over POSIX sockets (platform/WinsockProvider.h), which
// also defines the Winsock types, constants and error codes used here.
//
// Threads: cells may be called from any thread, including several making
// their first call at once. A cell's address is an atomic pointer: binders
// store it with release order and calls read it with acquire order, so a
// racing bind just stores the same address twice. Optional entries are asked
// with Find(), which gives nullptr instead of raising; test it before use.
// LoadWinsock/UnloadWinsock run under the socket stack's creation lock and at
// process end; UnloadWinsock empties every cell, so a late call raises 10093
// instead of jumping into a library that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "framework/nyxIdException.h"
#include "platform/Format.h"
#include "platform/WinsockProvider.h"

namespace nyx {

// Binding of the socket library failed, or an entry point is missing.
class EIdWinsockStubError : public EIdException {
 public:
  using EIdException::EIdException;
  EIdWinsockStubError() : EIdException(String()) {}
  static constexpr const char* StaticClassName() { return "EIdWinsockStubError"; }
  String ClassName() const override { return "EIdWinsockStubError"; }
  [[noreturn]] static void Toss(const String& message) { throw EIdWinsockStubError(message); }

  // The title is FormatEnglish(titleFormat, args); with a non-zero code the
  // message is the title, ": " and the system's text for the code.
  static EIdWinsockStubError Build(uint32_t win32Error, const String& titleFormat,
                                   std::initializer_list<TVarRec> args);

  uint32_t Win32Error() const { return FWin32Error; }
  const String& Win32ErrorMessage() const { return FWin32ErrorMessage; }
  const String& Title() const { return FTitle; }

 private:
  uint32_t FWin32Error = 0;
  String FWin32ErrorMessage;
  String FTitle;
};

inline constexpr const char* RSWinsockLoadError = "Error on loading Winsock2 library (%s)";
inline constexpr const char* RSWinsockCallError = "Error on call to Winsock2 library function %s";

// Loads "WS2_32.DLL" and starts it (WSAStartup 2.2); nothing when loaded.
// Raises EIdWinsockStubError "Error on loading Winsock2 library (WS2_32.DLL)".
void LoadWinsock();
// WSACleanup and unload; meant for the end of the process (and tests).
void UnloadWinsock();
bool WinsockLoaded();
HMODULE WinsockLibraryHandle();

// The address of an extension function by its GUID (16 bytes), asked through
// WSAIoctl on the socket; raises EIdWinsockStubError on failure.
void* GetExtensionFunction(TSocket socket, const String& name, const uint8_t (&guid)[16]);

bool IsInFDSet(TSocket socket, TFDSet& set);
inline void ClearFDSet(TFDSet& set) { set.Count = 0; }
// Zeros the address and sets bytes 10 and 11 to 0xFF (::ffff:0:0/96).
void SetIPv4MappedPrefix(TIn6Addr& address);

// Address constants of the Winsock headers.
inline constexpr TInAddr in4addr_any{{0, 0, 0, 0}};
inline constexpr TInAddr in4addr_loopback{{127, 0, 0, 1}};
inline constexpr TInAddr in4addr_broadcast{{255, 255, 255, 255}};
inline constexpr TIn6Addr in6addr_any{};
inline constexpr TIn6Addr in6addr_loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// Resolves an entry point of the loaded library or raises (the binders' step).
void* BindWinsockEntry(const char* name);
// The same, but nullptr when the library is not loaded or lacks the name.
void* FindWinsockEntry(const char* name);

// One cell of the table: calling it (through the conversion to its procedure
// type) binds on first use and then calls the bound address.
template <class Proc>
class TWinsockCell;

template <class R, class... A>
class TWinsockCell<R (*)(A...)> {
 public:
  using TProc = R (*)(A...);
  explicit constexpr TWinsockCell(const char* name) : FName(name) {}
  TWinsockCell(const TWinsockCell&) = delete;
  TWinsockCell& operator=(const TWinsockCell&) = delete;

  // The bound address, binding it first; raises like BindWinsockEntry.
  operator TProc() const {
    TProc proc = FProc.load(std::memory_order_acquire);
    return proc ? proc : Bind();
  }
  // For optional entries: the address, bound now if it can be, or nullptr.
  TProc Find() const {
    TProc proc = FProc.load(std::memory_order_acquire);
    if (proc) return proc;
    proc = reinterpret_cast<TProc>(FindWinsockEntry(FName));
    if (proc) FProc.store(proc, std::memory_order_release);
    return proc;
  }
  // What the cell holds now (nullptr before its first call).
  TProc Bound() const { return FProc.load(std::memory_order_acquire); }
  const char* Name() const { return FName; }
  void Unbind() { FProc.store(nullptr, std::memory_order_release); }

 private:
  TProc Bind() const {
    auto proc = reinterpret_cast<TProc>(BindWinsockEntry(FName));
    FProc.store(proc, std::memory_order_release);
    return proc;
  }

  const char* FName;
  mutable std::atomic<TProc> FProc{nullptr};
};

// Procedure types of entry points the provider does not offer; calling them
// raises EIdWinsockStubError 10022, as a library without them would.
using TWSAIsBlockingProc = int32_t (*)();
using TWSACancelBlockingCallProc = int32_t (*)();
using TWSAUnhookBlockingHookProc = int32_t (*)();
using TWSACreateEventProc = void* (*)();
using TWSACloseEventProc = int32_t (*)(void* event);
using TWSASetEventProc = int32_t (*)(void* event);
using TWSAResetEventProc = int32_t (*)(void* event);
using TWSAEventSelectProc = int32_t (*)(TSocket s, void* event, int32_t networkEvents);
using TWSAAsyncSelectProc = int32_t (*)(TSocket s, void* window, uint32_t message, int32_t events);
using TWSACancelAsyncRequestProc = int32_t (*)(void* request);
using TWSAHtonlProc = int32_t (*)(TSocket s, uint32_t host, uint32_t* net);
using TWSAHtonsProc = int32_t (*)(TSocket s, uint16_t host, uint16_t* net);
using TWSANtohlProc = int32_t (*)(TSocket s, uint32_t net, uint32_t* host);
using TWSANtohsProc = int32_t (*)(TSocket s, uint16_t net, uint16_t* host);

// Every cell of the table. The cells live in namespace nyx::Winsock2 so they
// never meet the C library's functions and macros of the same names.
#define NYX_WINSOCK_CELLS(X)                                                                               \
  X(WSAStartup) X(WSACleanup) X(WSAGetLastError) X(WSASetLastError) X(accept) X(bind) X(closesocket)     \
  X(connect) X(ioctlsocket) X(getpeername) X(getsockname) X(getsockopt) X(setsockopt) X(htonl) X(htons) \
  X(ntohl) X(ntohs) X(inet_addr) X(inet_ntoa) X(listen) X(recv) X(recvfrom) X(select) X(send) X(sendto)  \
  X(shutdown) X(socket) X(gethostname) X(getservbyport) X(getservbyname) X(__WSAFDIsSet) X(WSAIoctl)     \
  X(WSASocketW) X(GetAddrInfoW) X(FreeAddrInfoW) X(GetNameInfoW) X(WSAIsBlocking)                        \
  X(WSACancelBlockingCall) X(WSAUnhookBlockingHook) X(WSACreateEvent) X(WSACloseEvent) X(WSASetEvent)    \
  X(WSAResetEvent) X(WSAEventSelect) X(WSAAsyncSelect) X(WSACancelAsyncRequest) X(WSAHtonl) X(WSAHtons)  \
  X(WSANtohl) X(WSANtohs) X(WSASend)

#define NYX_WINSOCK_DECLARE_CELL(name) extern ::nyx::TWinsockCell<::nyx::T##name##Proc> name;
namespace Winsock2 {
NYX_WINSOCK_CELLS(NYX_WINSOCK_DECLARE_CELL)
}  // namespace Winsock2
#undef NYX_WINSOCK_DECLARE_CELL

}  // namespace nyx
