/*
 * Carries TLS options over to the OpenSSL library and to a client's handler. ApplyClientTLSOptions
 * sets the library's version and folder first, then the protocol versions, ALPN, certificate files
 * and verification, with TLSMethodOf and VerifyDepthOf translating single values on the way.
 */
#include "websocket/nyxWebSocket_TLS.h"

#include "toolkit/nyxBase_Helpers.h"

namespace nyx {

// For example, -1 and 0 both give 100, while 3 stays 3.
int32_t VerifyDepthOf(int32_t aVerifyDepth) { return aVerifyDepth > 0 ? aVerifyDepth : 100; }

TIdSSLVersion TLSMethodOf(TwsTLSVersions aVersion, TIdSSLVersion aOtherwise) {
  switch (aVersion) {
    case tls1_0: return sslvTLSv1;
    case tls1_1: return sslvTLSv1_1;
    case tls1_2: return sslvTLSv1_2;
    case tls1_3: return sslvTLSv1_3;
    default: return aOtherwise;
  }
}

void ApplyOpenSSLLibraryOptions(const TnyxSocketOpenSSL_Options& aOptions) {
  SetOpenSSLAPIVersion(aOptions.APIVersion);
  switch (aOptions.LibPath) {
    case oslpDefaultFolder: SetOpenSSLFolder(ApplicationFolder()); break;
    case oslpCustomPath: SetOpenSSLFolder(aOptions.LibPathCustom); break;
    // Other choices leave the folder setting untouched.
    default: break;
  }
}

void ApplyClientTLSOptions(const TnyxTCPTLS_Options& aOptions, TIdSSLIOHandlerSocketOpenSSL& aHandler) {
  aHandler.SetPassThrough(false);
  ApplyOpenSSLLibraryOptions(*aOptions.OpenSSL_Options());
  TIdSSLOptions* ssl = aHandler.SSLOptions();
  // An undefined version offers all four; a named one pins the handler to it. The sslvSSLv23
  // fallback is reached only by a value outside the enumerated cases.
  if (aOptions.Version == tlsUndefined)
    ssl->SetSSLVersions(TIdSSLVersions{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3});
  else
    ssl->SetMethod(TLSMethodOf(aOptions.Version, sslvSSLv23));
  // The handler's setter copies only into a list it already has.
  if (aOptions.ALPNProtocols()->Count() > 0) aHandler.ALPNProtocols()->Assign(aOptions.ALPNProtocols());
  ssl->Mode = sslmClient;
  ssl->RootCertFile = aOptions.RootCertFile;
  ssl->CertFile = aOptions.CertFile;
  ssl->KeyFile = aOptions.KeyFile;
  if (aOptions.VerifyCertificate) {
    ssl->VerifyMode = TIdSSLVerifyModeSet{sslvrfPeer};
    ssl->VerifyDepth = VerifyDepthOf(aOptions.VerifyDepth);
  } else {
    ssl->VerifyMode = TIdSSLVerifyModeSet{};
  }
}

}  // namespace nyx
