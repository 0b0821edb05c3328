// Test support for the HTTP record tests: a time-zone scope and an I/O
// handler that keeps what is written to it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include "framework/nyxIdIOHandler.h"
#include "platform/TimeZoneScope.h"

namespace httptest {

using namespace nyx;

using nyx::test::ScopedTZ;

// Zones as POSIX rules, so no zone database is needed.
inline constexpr const char* kZones[] = {"UTC0", "IST-5:30", "EST5EDT,M3.2.0,M11.1.0",
                                         "NZST-12NZDT,M9.5.0,M4.1.0/3"};

// An open handler whose sends land in Sent; it reads nothing.
class MemoryIOHandler : public TIdIOHandler {
 public:
  MemoryIOHandler() { Open(); }
  std::string Sent;
  int32_t Writes = 0;

  bool Readable(int32_t msec) override {
    (void)msec;
    return false;
  }
  void CheckForDisconnect(bool raiseExceptionIfDisconnected, bool ignoreBuffer) override {
    (void)raiseExceptionIfDisconnected, (void)ignoreBuffer;
  }

 protected:
  int32_t ReadDataFromSource(std::span<uint8_t> buffer) override {
    (void)buffer;
    return 0;
  }
  int32_t WriteDataToTarget(TIdByteSpan bytes) override {
    ++Writes;
    Sent.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return int32_t(bytes.size());
  }
  bool SourceIsAvailable() override { return true; }
  int32_t CheckForSocketError(int32_t result) override { return result; }
  void RaiseSocketError(int32_t code) override { EIdException::Toss("socket error " + std::to_string(code)); }
};

}  // namespace httptest
