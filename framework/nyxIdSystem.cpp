/*
 * Wraps platform calls for library lookup, threads, sleeping and the tick count in small free
 * functions, and answers version questions from fixed constants instead of asking the system.
 */
#include "framework/nyxIdSystem.h"

namespace nyx {

void* GetLibraryProc(HMODULE module, std::string_view name) {
  return module ? GetProcAddress(module, name) : nullptr;
}

uint32_t GetWin32MajorVersion() { return 10; }
uint32_t GetWin32MinorVersion() { return 0; }
uint32_t GetWin32Platform() { return 2; }

bool IsWindowsVersionAtLeast(uint32_t major, uint32_t minor) {
  // The minor version counts only when the majors tie: with the fixed 10.0, (6, 3) and (10, 0)
  // pass and (10, 1) does not.
  return GetWin32MajorVersion() > major || (GetWin32MajorVersion() == major && GetWin32MinorVersion() >= minor);
}

bool RunningInMainThread() { return IsMainThread(); }

bool IsCurrentThread(const TThread* thread) {
  return thread && thread->ThreadID() == std::this_thread::get_id();
}

void SetThreadPriorityOf(TThread* thread, TThreadPriority priority) {
  Assert(thread != nullptr, "nyxIdGlobal: SetThreadPriorityOf: no thread");
  thread->SetPriority(priority);
}

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

void SetThreadDebugName(const String& name, TThreadID threadId) {
  if (threadId == std::this_thread::get_id()) NameCurrentThread(name);
}

uint64_t GetTickCount64Ms() { return GetTickCount64(); }
// Unsigned, so swapped arguments wrap instead of going negative: (5, 3) gives 2^64 - 2.
uint64_t TicksElapsed64(uint64_t older, uint64_t newer) { return newer - older; }
uint64_t TicksSince64(uint64_t older) { return TicksElapsed64(older, GetTickCount64Ms()); }

void RegisterExpectedLeak(const void*) {}

}  // namespace nyx
