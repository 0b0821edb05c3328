// TIdHTTPServer: the HTTP server component with every event of
// TIdCustomHTTPServer open to the application (OnCreatePostStream,
// OnDoneWithPostStream, OnCommandGet and the rest). No code of its own.
#pragma once

#include "http/nyxIdCustomHTTPServer.h"

namespace nyx {

class TIdHTTPServer : public TIdCustomHTTPServer {
  NYX_CLASSNAME(TIdHTTPServer)
 public:
  explicit TIdHTTPServer(TComponent* AOwner = nullptr) : TIdCustomHTTPServer(AOwner) {}
};

}  // namespace nyx
