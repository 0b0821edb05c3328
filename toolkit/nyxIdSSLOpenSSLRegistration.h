// The OpenSSL provider's entry in the TLS registry and its I/O handler
// class in the framework's handler registry.
#pragma once

#include "toolkit/nyxIdSSL.h"

namespace nyx {

// The registry entry of this provider; the TLS registry starts with it.
TIdSSLRegEntry OpenSSLRegEntry();
// Puts TIdSSLIOHandlerSocketOpenSSL into the framework's I/O handler
// registry (once; later calls do nothing).
void RegisterOpenSSLIOHandlers();

}  // namespace nyx
