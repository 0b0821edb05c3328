/*
 * Makes the connection's binary stream on demand, measures and frees what the last messages hold,
 * and copies watchdog settings; text storage is handled under FMsgLock, the stream outside it.
 */
#include "toolkit/nyxTCP_Classes.h"

namespace nyx {

// ---- connection -----------------------------------------------------------------------

TMemoryStream* TnyxTCPConnection_Base::MsgBinaryReceived() {
  // Threads racing for the first read all get one stream; if making it raises, the next call tries
  // again.
  std::call_once(FMsgBinaryOnce, [this] { FMsgBinaryReceived = MakeOwned<TMemoryStream>(); });
  return FMsgBinaryReceived.get();
}

void TnyxTCPConnection_Base::ReleaseStorage() {
  {
    std::lock_guard guard(FMsgLock);
    // The swap gives the buffer back, where clear() could keep its capacity.
    String().swap(FMsgReceived);
  }
  // Only a stream already made: reading the property would make one.
  if (FMsgBinaryReceived) FMsgBinaryReceived->Clear();
}

size_t TnyxTCPConnection_Base::StorageCapacity() {
  size_t n = 0;
  {
    std::lock_guard guard(FMsgLock);
    n += FMsgReceived.capacity();
  }
  if (FMsgBinaryReceived) n += size_t(FMsgBinaryReceived->Capacity());
  return n;
}

// ---- option objects -----------------------------------------------------------------

void TnyxTCPWatchDog_Options::CopyFrom(const TnyxTCPWatchDog_Options& src) {
  Attempts = src.Attempts;
  Enabled = src.Enabled;
  Interval = src.Interval;
}

}  // namespace nyx
