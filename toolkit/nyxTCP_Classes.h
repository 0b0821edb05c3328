// TCP-level links of the library's class chains: the option classes the TCP
// components publish (each the socket-level class of the same role, see
// toolkit/nyxSocket_Classes.h) and the TCP watchdog settings.
#pragma once

#include <cstdint>

#include "toolkit/nyxSocket_Classes.h"

namespace nyx {

// ---- option objects -----------------------------------------------------------------

class TnyxTCPKeepAlive : public TnyxSocketKeepAlive {
  NYX_CLASSNAME(TnyxTCPKeepAlive)
};

class TnyxTCPLogFile : public TnyxSocketLogFile {
  NYX_CLASSNAME(TnyxTCPLogFile)
};

class TnyxTCPThrottle : public TnyxSocketThrottle {
  NYX_CLASSNAME(TnyxTCPThrottle)
};

class TnyxTCPOpenSSL_Options : public TnyxSocketOpenSSL_Options {
  NYX_CLASSNAME(TnyxTCPOpenSSL_Options)
};

class TnyxTCPTLS_Options_Base : public TnyxSocketTLS_Options_Base {
  NYX_CLASSNAME(TnyxTCPTLS_Options_Base)
};

class TnyxTCPTLS_Options : public TnyxSocketTLS_Options {
  NYX_CLASSNAME(TnyxTCPTLS_Options)
};

class TnyxTCPProxy_Options : public TnyxSocketProxy_Options {
  NYX_CLASSNAME(TnyxTCPProxy_Options)
};

// Watchdog: Interval is in seconds.
class TnyxTCPWatchDog_Options : public TnyxOptionObject<TnyxTCPWatchDog_Options> {
  NYX_CLASSNAME(TnyxTCPWatchDog_Options)
 public:
  int32_t Attempts = 0;
  bool Enabled = false;
  int32_t Interval = 60;
  void CopyFrom(const TnyxTCPWatchDog_Options& src);
};

}  // namespace nyx
