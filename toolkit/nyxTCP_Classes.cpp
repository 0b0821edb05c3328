#include "toolkit/nyxTCP_Classes.h"

namespace nyx {

// ---- option objects -----------------------------------------------------------------

void TnyxTCPWatchDog_Options::CopyFrom(const TnyxTCPWatchDog_Options& src) {
  Attempts = src.Attempts;
  Enabled = src.Enabled;
  Interval = src.Interval;
}

}  // namespace nyx
