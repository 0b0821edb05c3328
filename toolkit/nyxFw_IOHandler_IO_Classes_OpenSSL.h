// The event engine's listening sockets for TLS: each accepted socket gets a
// TnyxFw_IOHandler_IO_OpenSSL_IOCP in pass-through with a server session
// over memory buffers on the TLS server I/O handler's shared options and
// context (nyxFw_IOHandler_IO_Server_OpenSSL). No TLS work happens at the
// accept: the session starts with the connection's first input.
// Otherwise as TnyxFw_IO_ListeningSocket(s) (nyxFw_IOHandler_IO_Classes).
#pragma once

#include "framework/nyxFw_IOHandler_IO_Classes.h"

namespace nyx {

class TnyxIdServerIOHandlerIOOpenSSL;

class TnyxFw_IO_ListeningSocket_OpenSSL : public TnyxFw_IO_ListeningSocket {
  NYX_CLASSNAME(TnyxFw_IO_ListeningSocket_OpenSSL)
 public:
  explicit TnyxFw_IO_ListeningSocket_OpenSSL(TnyxIdServerIOHandlerIOOpenSSL* ATLS) : FTLS(ATLS) {}

 protected:
  void MakeConnectionHandler(TIdYarn* aYarn, const TnyxFw_Accepted& aAccepted, TnyxFw_IO_Connection& aMade,
                             bool& aAdopted) override;

  TnyxIdServerIOHandlerIOOpenSSL* FTLS;
};

class TnyxFw_IO_ListeningSockets_OpenSSL : public TnyxFw_IO_ListeningSockets {
  NYX_CLASSNAME(TnyxFw_IO_ListeningSockets_OpenSSL)
 public:
  explicit TnyxFw_IO_ListeningSockets_OpenSSL(TnyxIdServerIOHandlerIOOpenSSL* ATLS) : FTLS(ATLS) {}

 protected:
  TnyxFw_IO_ListeningSocket* CreateListeningSocket() override;

  TnyxIdServerIOHandlerIOOpenSSL* FTLS;
};

}  // namespace nyx
