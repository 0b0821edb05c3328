// Dates read from the wire.
#include <cstdlib>
#include <ctime>

#include "toolkit/nyxIdInternetDates.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    setenv("TZ", "UTC", 1);
    tzset();
    nyx::TDateTime t = nyx::InternetDateToLocalTime("Sun, 06 Nov 1994 08:49:37 GMT");
    LINK_CHECK(t > 34644.36 && t < 34644.37);  // 1994-11-06 08:49:37 as a day count
    LINK_CHECK(nyx::InternetDateToLocalTime("not a date") == 0);
  });
}
