// What the load drivers (ws_load, tls_load) share: the clock, the first
// failure of a run, the CPU use of the server and of the driver itself, and
// the open-file limit.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace nyxbench {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// First failure wins; later ones only count.
inline std::mutex gErrorLock;
inline std::string gError;
inline std::atomic<long> gErrors{0};
inline void Fail(const std::string& what) {
  gErrors.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(gErrorLock);
  if (gError.empty()) gError = what;
}

inline double ProcessCpuSeconds(int pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // utime and stime are the 12th and 13th fields after the command name,
  // which may hold blanks and parentheses.
  const size_t p = s.rfind(')');
  if (p == std::string::npos || p + 2 > s.size()) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(s.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Server (pid, none when 0) and driver CPU from construction on.
struct CpuMeter {
  explicit CpuMeter(int pid) : Pid(pid) {}
  int Pid;
  double Wall0 = Now(), Server0 = ProcessCpuSeconds(Pid), Self0 = SelfCpuSeconds();
  // "server_cores":..,"driver_cores":.. (server -1 without a pid).
  std::string Json() const {
    const double wall = Now() - Wall0;
    char b[160];
    std::snprintf(b, sizeof b, "\"server_cores\":%.2f,\"driver_cores\":%.2f",
                  Pid > 0 ? (ProcessCpuSeconds(Pid) - Server0) / wall : -1.0, (SelfCpuSeconds() - Self0) / wall);
    return b;
  }
};

// Many connections need many descriptors: the soft limit goes up to the
// hard one.
inline void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace nyxbench
