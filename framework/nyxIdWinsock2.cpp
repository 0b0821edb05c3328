/*
 * Loads the socket library, publishes its handle in one atomic variable and resolves entry points
 * against it. Cells call BindWinsockEntry or FindWinsockEntry on first use, and both depend on
 * that handle. Loading and unloading must therefore change the handle and the cells in a fixed
 * order, and callers must serialise those two operations.
 */
#include "framework/nyxIdWinsock2.h"

#include <atomic>
#include <cstring>

#include "framework/nyxIdText.h"

namespace nyx {

EIdWinsockStubError EIdWinsockStubError::Build(uint32_t win32Error, const String& titleFormat,
                                               std::initializer_list<TVarRec> args) {
  EIdWinsockStubError e;
  e.FTitle = FormatEnglish(titleFormat, args);
  e.FWin32Error = win32Error;
  if (win32Error != 0) {
    e.FWin32ErrorMessage = SystemErrorText(win32Error);
    e.SetMessage(e.FTitle + ": " + e.FWin32ErrorMessage);
  } else {
    e.SetMessage(e.FTitle);
  }
  return e;
}

namespace {
std::atomic<HMODULE> gWinsockHandle{nullptr};
}

void* BindWinsockEntry(const char* name) {
  HMODULE handle = gWinsockHandle.load(std::memory_order_acquire);
  // No handle gives 10093, while a loaded library without the name gives 10022 below.
  if (!handle) throw EIdWinsockStubError::Build(WSANOTINITIALISED, RSWinsockCallError, {name});
  void* address = GetProcAddress(handle, name);
  if (!address) throw EIdWinsockStubError::Build(WSAEINVAL, RSWinsockCallError, {name});
  return address;
}

void* FindWinsockEntry(const char* name) {
  HMODULE handle = gWinsockHandle.load(std::memory_order_acquire);
  return handle ? GetProcAddress(handle, name) : nullptr;
}

// Constant-initialised: no cell waits for a static initialiser.
namespace Winsock2 {
// For example, X(send) defines a cell named send of type TWinsockCell<TsendProc>, holding the
// lookup name "send".
#define NYX_WINSOCK_DEFINE_CELL(name) constinit TWinsockCell<T##name##Proc> name{#name};
NYX_WINSOCK_CELLS(NYX_WINSOCK_DEFINE_CELL)
#undef NYX_WINSOCK_DEFINE_CELL
}  // namespace Winsock2

namespace {

void UnbindWinsockCells() {
#define NYX_WINSOCK_UNBIND_CELL(name) Winsock2::name.Unbind();
  NYX_WINSOCK_CELLS(NYX_WINSOCK_UNBIND_CELL)
#undef NYX_WINSOCK_UNBIND_CELL
}

}  // namespace

void LoadWinsock() {
  // Repeated loads are not counted, so a single UnloadWinsock undoes them all.
  if (gWinsockHandle.load(std::memory_order_acquire)) return;
  HMODULE handle = LoadLibrary(WINSOCK2_DLL);
  if (!handle) throw EIdWinsockStubError::Build(GetLastLibError(), RSWinsockLoadError, {WINSOCK2_DLL});
  // Published before WSAStartup because that call goes through a cell, whose first use needs the
  // handle.
  gWinsockHandle.store(handle, std::memory_order_release);
  auto unload = [handle] {
    gWinsockHandle.store(nullptr);
    UnbindWinsockCells();
    FreeLibrary(handle);
  };
  TWSAData data;
  int32_t result;
  try {
    result = Winsock2::WSAStartup(0x0202, &data);
  } catch (...) {
    unload();
    throw;
  }
  // WSAStartup returns its error code directly, so WSAGetLastError is not consulted.
  if (result != 0) {
    unload();
    throw EIdWinsockStubError::Build(uint32_t(result), RSWinsockLoadError, {WINSOCK2_DLL});
  }
}

void UnloadWinsock() {
  HMODULE handle = gWinsockHandle.load(std::memory_order_acquire);
  if (!handle) return;
  Winsock2::WSACleanup();
  // Cleared before the cells are emptied; otherwise a call could find an empty cell and bind it
  // again from the library about to be freed.
  gWinsockHandle.store(nullptr, std::memory_order_release);
  UnbindWinsockCells();
  FreeLibrary(handle);
}

bool WinsockLoaded() { return gWinsockHandle.load(std::memory_order_acquire) != nullptr; }

HMODULE WinsockLibraryHandle() { return gWinsockHandle.load(std::memory_order_acquire); }

void* GetExtensionFunction(TSocket socket, const String& name, const uint8_t (&guid)[16]) {
  void* address = nullptr;
  uint32_t bytes = 0;
  uint8_t in[16];
  std::memcpy(in, guid, sizeof in);
  // On failure the code is fetched through WSAGetLastError at once, before another socket call can
  // replace it.
  if (Winsock2::WSAIoctl(socket, Id_SIO_GET_EXTENSION_FUNCTION_POINTER, in, sizeof in, &address,
                         sizeof address, &bytes, nullptr, nullptr) != 0)
    throw EIdWinsockStubError::Build(uint32_t(Winsock2::WSAGetLastError()), RSWinsockCallError, {name});
  return address;
}

bool IsInFDSet(TSocket socket, TFDSet& set) { return Winsock2::__WSAFDIsSet(socket, &set) != 0; }

void SetIPv4MappedPrefix(TIn6Addr& address) {
  // This also clears bytes 12 to 15, so write the IPv4 address there after the call.
  std::memset(address.Bytes, 0, sizeof address.Bytes);
  address.Bytes[10] = 0xFF;
  address.Bytes[11] = 0xFF;
}

}  // namespace nyx
