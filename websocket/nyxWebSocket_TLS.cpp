#include "websocket/nyxWebSocket_TLS.h"

#include "toolkit/nyxBase_Helpers.h"

namespace nyx {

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
    default: break;
  }
}

}  // namespace nyx
