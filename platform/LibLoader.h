// Library loading by name: LoadLibrary, GetProcAddress and FreeLibrary.
//
// A name that belongs to a built-in module (the Winsock provider "WS2_32.DLL",
// or one registered with RegisterBuiltinModule) resolves to that module's
// table of entry points; names are compared ignoring ASCII case, as Windows
// does for library names. Any other name is opened as a shared object with
// dlopen and its entry points are found with dlsym.
//
// Loading the same name again returns the same handle and counts a reference;
// FreeLibrary gives one back and unloads on the last. Every routine may be
// called from any thread (one internal lock). Failures never raise: they
// return nullptr / false and leave an error code for GetLastLibError on the
// calling thread (126 no such module, 127 no such entry point, 6 bad handle).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/SysUtils.h"

namespace nyx {

struct TLibModule;  // opaque
using HMODULE = TLibModule*;

// Error codes of the loader, in the Windows numbering callers compare with.
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;

// One exported entry point of a built-in module.
struct TBuiltinEntry {
  const char* Name;
  void* Address;
};

// A module compiled into the program. Entries is searched by exact name.
struct TBuiltinModule {
  const char* Name;
  std::span<const TBuiltinEntry> Entries;
};

// Makes a built-in module known under its name (replacing one of the same
// name). The module must outlive every handle loaded from it.
void RegisterBuiltinModule(const TBuiltinModule* module);
void UnregisterBuiltinModule(const TBuiltinModule* module);

// nullptr on failure (GetLastLibError: 126).
HMODULE LoadLibrary(std::string_view name);
// nullptr when the entry point is missing (127) or the handle is bad (6).
void* GetProcAddress(HMODULE module, std::string_view procName);
// false for a handle that is not loaded (6).
bool FreeLibrary(HMODULE module);
// The handle of an already loaded module, or nullptr; counts no reference.
HMODULE GetModuleHandle(std::string_view name);

// The loader's last error on this thread, and a text for it (dlerror's text
// for a failed dlopen, so the cause is not lost).
uint32_t GetLastLibError();
String GetLastLibErrorText();

}  // namespace nyx
