/*
 * Keeps a process-wide registry of built-in modules and of loaded ones, and resolves names and
 * entry points against it. LoadLibrary looks among the loaded modules first, then the built-ins,
 * then tries dlopen; the handle it returns is the address of the registry's own TLibModule. The
 * other routines check a handle against that list before they use it. The registry is guarded by
 * one lock, while the last error is kept per thread outside it.
 */
#include "platform/LibLoader.h"

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/WinsockProvider.h"

namespace nyx {

// A loaded module, with either Builtin or DlHandle set. Its address is the handle callers hold, so
// it must not move while loaded.
struct TLibModule {
  String Name;
  const TBuiltinModule* Builtin = nullptr;  // or
  void* DlHandle = nullptr;
  uint32_t RefCount = 0;
};

namespace {

struct TLoaderState {
  std::mutex Lock;
  std::vector<const TBuiltinModule*> Builtins;
  // Held by pointer so that growth of the vector leaves the handles valid.
  std::vector<std::unique_ptr<TLibModule>> Loaded;
};

// Leaked on purpose: modules may be freed from end-of-process steps that run
// after static destructors would have torn the registry down.
TLoaderState& State() {
  static TLoaderState* state = [] {
    auto* s = new TLoaderState;
    // Runs inside the static's one-time initialisation, so the Winsock module is known before the
    // first lookup.
    s->Builtins.push_back(&WinsockBuiltinModule());
    return s;
  }();
  return *state;
}

thread_local uint32_t tLastError = 0;
thread_local String tLastErrorText;

// Sets code and text together, so a failure without a text also clears the one left by an earlier
// failure. Successful calls do not reset either.
void SetLastLibError(uint32_t code, String text = {}) {
  tLastError = code;
  tLastErrorText = std::move(text);
}

// Call with the lock held, as with the other helpers that take the state.
const TBuiltinModule* FindBuiltin(TLoaderState& s, std::string_view name) {
  for (const TBuiltinModule* m : s.Builtins)
    if (SameText(m->Name, name)) return m;
  return nullptr;
}

TLibModule* FindLoaded(TLoaderState& s, std::string_view name) {
  for (auto& m : s.Loaded)
    if (SameText(m->Name, name)) return m.get();
  return nullptr;
}

auto LoadedEntry(TLoaderState& s, HMODULE module) {
  // Compares addresses without reading through the handle, so an already freed one can be tested
  // too.
  return std::find_if(s.Loaded.begin(), s.Loaded.end(), [&](auto& m) { return m.get() == module; });
}

bool IsLoaded(TLoaderState& s, HMODULE module) { return LoadedEntry(s, module) != s.Loaded.end(); }

}  // namespace

void RegisterBuiltinModule(const TBuiltinModule* module) {
  Assert(module != nullptr && module->Name != nullptr, "RegisterBuiltinModule: no module");
  auto& s = State();
  std::lock_guard guard(s.Lock);
  // Removes a namesake before adding, so one entry per name remains. Modules already loaded keep
  // pointing at the table they were opened with.
  std::erase_if(s.Builtins, [&](const TBuiltinModule* m) { return SameText(m->Name, module->Name); });
  s.Builtins.push_back(module);
}

void UnregisterBuiltinModule(const TBuiltinModule* module) {
  auto& s = State();
  std::lock_guard guard(s.Lock);
  std::erase(s.Builtins, module);
}

HMODULE LoadLibrary(std::string_view name) {
  auto& s = State();
  std::lock_guard guard(s.Lock);
  // Because loaded modules come first, a built-in registered under a name already in use takes
  // effect after that name's last FreeLibrary.
  if (TLibModule* m = FindLoaded(s, name)) {
    ++m->RefCount;
    return m;
  }
  auto m = std::make_unique<TLibModule>();
  m->Name = String(name);
  m->Builtin = FindBuiltin(s, name);
  if (!m->Builtin) {
    // RTLD_NOW makes unresolved functions fail here, where the error can be reported, rather than
    // at their first call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded
    // later.
    m->DlHandle = dlopen(m->Name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->DlHandle) {
      const char* why = dlerror();
      SetLastLibError(ERROR_MOD_NOT_FOUND, why ? String(why) : String());
      return nullptr;
    }
  }
  m->RefCount = 1;
  s.Loaded.push_back(std::move(m));
  return s.Loaded.back().get();
}

void* GetProcAddress(HMODULE module, std::string_view procName) {
  auto& s = State();
  std::lock_guard guard(s.Lock);
  if (!module || !IsLoaded(s, module)) {
    SetLastLibError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (module->Builtin) {
    for (const TBuiltinEntry& e : module->Builtin->Entries)
      if (procName == e.Name) return e.Address;
    SetLastLibError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Drops any older pending message, so that the text read below belongs to this dlsym.
  dlerror();
  void* address = dlsym(module->DlHandle, String(procName).c_str());
  if (!address) {
    const char* why = dlerror();
    SetLastLibError(ERROR_PROC_NOT_FOUND, why ? String(why) : String());
  }
  return address;
}

bool FreeLibrary(HMODULE module) {
  auto& s = State();
  std::lock_guard guard(s.Lock);
  auto it = LoadedEntry(s, module);
  if (it == s.Loaded.end()) {
    SetLastLibError(ERROR_INVALID_HANDLE);
    return false;
  }
  // A built-in has no DlHandle, so its last release just drops the registry entry.
  if (--(*it)->RefCount == 0) {
    if ((*it)->DlHandle) dlclose((*it)->DlHandle);
    s.Loaded.erase(it);
  }
  return true;
}

HMODULE GetModuleHandle(std::string_view name) {
  auto& s = State();
  std::lock_guard guard(s.Lock);
  // A name that is not loaded gives nullptr and leaves the last error as it was.
  return FindLoaded(s, name);
}

uint32_t GetLastLibError() { return tLastError; }

String GetLastLibErrorText() {
  // dlerror's own text goes before the stock sentence, which serves when none was stored.
  if (!tLastErrorText.empty()) return tLastErrorText;
  switch (tLastError) {
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    default: return {};
  }
}

}  // namespace nyx
