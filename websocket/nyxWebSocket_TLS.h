// What the WebSocket server and client share to set up TLS through OpenSSL:
// the TLS method of a version option and the library generation and folder
// of the OpenSSL options.
#pragma once

#include "toolkit/nyxIdSSLOpenSSL.h"
#include "toolkit/nyxIdSSLOpenSSLIOHandler.h"
#include "toolkit/nyxTCP_Classes.h"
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

// A client's TLS options onto its OpenSSL handler: the library options, the
// versions, ALPN, the certificate files and whether (and how deep) the
// server's chain is checked. The callbacks and the name to check stay the
// caller's.
void ApplyClientTLSOptions(const TnyxTCPTLS_Options& aOptions, TIdSSLIOHandlerSocketOpenSSL& aHandler);

}  // namespace nyx
