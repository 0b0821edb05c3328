#include "toolkit/nyxTCP_Classes.h"

namespace nyx {

// ---- connection -----------------------------------------------------------------------

TMemoryStream* TnyxTCPConnection_Base::MsgBinaryReceived() {
  std::call_once(FMsgBinaryOnce, [this] { FMsgBinaryReceived = MakeOwned<TMemoryStream>(); });
  return FMsgBinaryReceived.get();
}

// ---- option objects -----------------------------------------------------------------

void TnyxTCPWatchDog_Options::CopyFrom(const TnyxTCPWatchDog_Options& src) {
  Attempts = src.Attempts;
  Enabled = src.Enabled;
  Interval = src.Interval;
}

}  // namespace nyx
