// What the WebSocket server and client share to set up TLS through OpenSSL:
// the TLS method of a version option and the library generation and folder
// of the OpenSSL options.
#pragma once

#include "toolkit/nyxIdSSLOpenSSL.h"
#include "toolkit/nyxSocket_Classes.h"

namespace nyx {

// The chain depth a handler checks: a VerifyDepth of 0 or less (the
// options' default) is OpenSSL's own default, 100, since a depth of 0 would
// refuse every certificate a CA signed.
int32_t VerifyDepthOf(int32_t aVerifyDepth);

// tls1_0..tls1_3 give that one version; tlsUndefined gives aOtherwise.
TIdSSLVersion TLSMethodOf(TwsTLSVersions aVersion, TIdSSLVersion aOtherwise);

// The generation to load and the folder to load it from (the program's
// folder, a custom one, or the system's search). Once the libraries are
// loaded neither changes any more.
void ApplyOpenSSLLibraryOptions(const TnyxSocketOpenSSL_Options& aOptions);

}  // namespace nyx
