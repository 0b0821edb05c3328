// Test support for the tests that read the local time zone: sets TZ for one
// test and puts the old value back.
#pragma once

#include <stdlib.h>
#include <time.h>

#include "platform/SysUtils.h"

namespace nyx::test {

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    const char* old = getenv("TZ");
    FHad = old != nullptr;
    if (old) FOld = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (FHad)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool FHad = false;
  String FOld;
};

}  // namespace nyx::test
