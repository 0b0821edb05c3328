// One OpenSSL context (SSL_CTX) built from a set of TLS settings: method and
// version range, ciphers, verification, certificate files, ALPN, and the
// password, status and verify callbacks; with the enumerations and the
// exceptions of the OpenSSL TLS modules.
//
// Threads: a context is built by one thread; once built, a server context
// is shared read-only by every connection thread.
#pragma once

#include "platform/EnumNames.h"
#include "platform/EnumSet.h"
#include "platform/Owned.h"
#include "platform/StringList.h"
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

namespace nyx {

NYX_ENUM(TIdSSLVersion, uint8_t, sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3);
using TIdSSLVersions = TSet<TIdSSLVersion>;
NYX_ENUM(TIdSSLMode, uint8_t, sslmUnassigned, sslmClient, sslmServer, sslmBoth);
// Bit values 1, 2, 4: OpenSSL's verify flags.
NYX_ENUM(TIdSSLVerifyMode, uint8_t, sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce);
using TIdSSLVerifyModeSet = TSet<TIdSSLVerifyMode>;
enum TIdSSLCtxMode : uint8_t { sslCtxClient, sslCtxServer };

inline constexpr TIdSSLVersions AllSSLVersions{sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};

NYX_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);
NYX_DECLARE_EXCEPTION(EIdOSSLModeNotSet, EIdOpenSSLError);
NYX_DECLARE_EXCEPTION(EIdOSSLGetMethodError, EIdOpenSSLError);
NYX_DECLARE_EXCEPTION(EIdOSSLCreatingContextError, EIdOpenSSLAPICryptoError);
NYX_DECLARE_EXCEPTION(EIdOSSLLoadingRootCertError, EIdOpenSSLAPICryptoError);
NYX_DECLARE_EXCEPTION(EIdOSSLLoadingCertError, EIdOpenSSLAPICryptoError);
NYX_DECLARE_EXCEPTION(EIdOSSLLoadingKeyError, EIdOpenSSLAPICryptoError);
NYX_DECLARE_EXCEPTION(EIdOSSLLoadingDHParamsError, EIdOpenSSLAPICryptoError);
NYX_DECLARE_EXCEPTION(EIdOSSLSettingCipherError, EIdOpenSSLError);
NYX_DECLARE_EXCEPTION(EIdOSSLCreatingSessionError, EIdOpenSSLError);
NYX_DECLARE_EXCEPTION(EIdOSSLDataBindingError, EIdOpenSSLAPISSLError);
NYX_DECLARE_EXCEPTION(EIdOSSLFDSetError, EIdOpenSSLAPISSLError);
NYX_DECLARE_EXCEPTION(EIdOSSLAcceptError, EIdOpenSSLAPISSLError);
NYX_DECLARE_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLAPISSLError);

inline constexpr const char* RSOSSLCouldNotLoadSSLLibrary = "Could not load SSL library.";
inline constexpr const char* RSOSSLModeNotSet = "Mode has not been set.";
inline constexpr const char* RSOSSLGetMethodError = "Error getting SSL method.";
inline constexpr const char* RSOSSLCreatingContextError = "Error creating SSL context.";
inline constexpr const char* RSOSSLLoadingRootCertError = "Could not load root certificate.";
inline constexpr const char* RSOSSLLoadingCertError = "Could not load certificate.";
inline constexpr const char* RSOSSLLoadingKeyError = "Could not load key, check password.";
inline constexpr const char* RSOSSLLoadingDHParamsError = "Could not load DH Parameters.";
inline constexpr const char* RSOSSLSettingCipherError = "SetCipher failed.";
inline constexpr const char* RSOSSLCreatingSessionError = "Error creating SSL session.";
inline constexpr const char* RSOSSLDataBindingError = "Error binding data to SSL socket.";
inline constexpr const char* RSOSSLFDSetError = "Error setting File Descriptor for SSL";
inline constexpr const char* RSOSSLAcceptError = "Error accepting connection with SSL.";
inline constexpr const char* RSOSSLConnectError = "Error connecting with SSL.";
inline constexpr const char* RSOSSLInternal = "SSL library internal error.";

class TIdSSLContext : public TObject {
  NYX_CLASSNAME(TIdSSLContext)
 public:
  // Loads OpenSSL on first use; raises EIdOSSLCouldNotLoadSSLLibrary.
  TIdSSLContext();
  ~TIdSSLContext() override;

  // Raises the context errors above; a context that exists is freed first.
  void BuildContext(TIdSSLCtxMode ctxMode);
  void ReleaseContext();
  void ApplyVerifyMode(TIdSSLVerifyModeSet mode, bool withCallback);
  bool LoadRootCert();
  bool LoadCert();
  bool LoadKey();
  bool LoadDHParams();
  TIdSSLContext* Clone() const;

  TIdSSLVersion Method() const { return fMethod; }
  void SetMethod(TIdSSLVersion value) { fMethod = value; }
  TIdSSLVersions SSLVersions() const { return fSSLVersions; }
  void SetSSLVersions(TIdSSLVersions value) { fSSLVersions = value; }
  TIdSSLMode Mode() const { return fMode; }
  void SetMode(TIdSSLMode value) { fMode = value; }
  String RootCertFile, CertFile, KeyFile, DHParamsFile, VerifyDirs, CipherList;
  TIdSSLVerifyModeSet VerifyMode;
  int32_t VerifyDepth = 0;
  bool StatusInfoOn = false;
  bool VerifyOn = false;
  // The owning handler; the callbacks reach it through it.
  TObject* Parent = nullptr;

  TStrings* ALPNProtocols();
  void SetALPNProtocols(const TStrings* value);
  SSL_CTX* Context() const { return fContext; }
  // The ALPN wire list: a length byte and the name per non-empty name.
  static TIdBytes ALPNWireList(const TStrings& names);

 private:
  const SSL_METHOD* ChooseMethod();
  void ApplyVersions();

  TIdSSLVersion fMethod = sslvTLSv1;
  TIdSSLVersions fSSLVersions{sslvTLSv1};
  TIdSSLMode fMode = sslmUnassigned;
  SSL_CTX* fContext = nullptr;
  int32_t fSessionId = 1;
  TOwned<TStringList> FALPNProtocols;
};

// The ALPN lists: made when first read; a setter copies only into a list
// that exists.
TStrings* MadeOnFirstUse(TOwned<TStringList>& list);
void CopyIfMade(TOwned<TStringList>& list, const TStrings* value);

}  // namespace nyx
