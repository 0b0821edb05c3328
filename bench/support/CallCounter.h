// Counts, for benchmarks, the heap allocations and the socket system calls
// of the whole process (every thread). Linking CallCounter.cpp into a
// benchmark replaces the global operator new and interposes the C
// library's socket calls; nothing else is affected.
#pragma once

#include <cstdint>

namespace benchcount {

uint64_t Allocations();
uint64_t SocketCalls();

}  // namespace benchcount
