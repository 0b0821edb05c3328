// Operating system, thread and time helpers: library entry points, the
// reported system version, thread naming and priority, sleeping and the
// 64-bit millisecond tick count. Keep no state; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>
#include <thread>

#include "platform/LibLoader.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"

namespace nyx {

// The address of an exported function of a loaded library, or nullptr.
void* GetLibraryProc(HMODULE module, std::string_view name);
// The system reports itself as Windows 10.0 on the NT platform (2), so every
// version branch takes its modern path.
bool IsWindowsVersionAtLeast(uint32_t major, uint32_t minor);
uint32_t GetWin32MajorVersion();
uint32_t GetWin32MinorVersion();
uint32_t GetWin32Platform();
bool RunningInMainThread();
bool IsCurrentThread(const TThread* thread);
void SetThreadPriorityOf(TThread* thread, TThreadPriority priority);
void SleepMs(uint32_t milliseconds);
// Names a thread for debuggers. Only the calling thread can be named on
// Linux; a name for another thread is ignored. The OS keeps 15 bytes of it.
void SetThreadDebugName(const String& name, TThreadID threadId = std::this_thread::get_id());
// Milliseconds since an arbitrary start (CLOCK_MONOTONIC); never wraps.
uint64_t GetTickCount64Ms();
// newer - older modulo 2^64.
uint64_t TicksElapsed64(uint64_t older, uint64_t newer);
uint64_t TicksSince64(uint64_t older);
// Raises exception with the exception being handled as its inner exception.
template <class E>
[[noreturn]] void RaiseAsOuterException(E exception) {
  exception.SetInnerException(std::current_exception());
  throw exception;
}
// Nothing to tell on Linux: objects meant to live until exit are simply kept.
void RegisterExpectedLeak(const void* object);
inline uint16_t HostToLittleEndian16(uint16_t value) { return value; }
inline uint32_t HostToLittleEndian32(uint32_t value) { return value; }

}  // namespace nyx
