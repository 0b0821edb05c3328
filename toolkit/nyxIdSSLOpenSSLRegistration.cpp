/*
 * Asking for the provider's TLS entry also registers its client handler class with the framework;
 * the server class travels only in the entry.
 */
#include "toolkit/nyxIdSSLOpenSSLRegistration.h"

#include "toolkit/nyxIdSSLOpenSSLServerIOHandler.h"

namespace nyx {

// ---- registration ----------------------------------------------------------------------

TIdSSLRegEntry OpenSSLRegEntry() {
  RegisterOpenSSLIOHandlers();
  return {"OpenSSL",
          "The OpenSSL Project",
          "Apache License 2.0",
          "TLS through the system's OpenSSL library, loaded at run time",
          "https://www.openssl.org/",
          SSLIOHandlerClassOf<TIdSSLIOHandlerSocketOpenSSL>(),
          ServerSSLIOHandlerClassOf<TIdServerIOHandlerSSLOpenSSL>()};
}

void RegisterOpenSSLIOHandlers() {
  // The static's initialiser runs once even when threads race here; if registration throws, it
  // stays uninitialised and the next call tries again.
  static const bool registered = [] {
    TIdIOHandler::RegisterIOHandler(IOHandlerClassOf<TIdSSLIOHandlerSocketOpenSSL>());
    return true;
  }();
  (void)registered;
}

}  // namespace nyx
