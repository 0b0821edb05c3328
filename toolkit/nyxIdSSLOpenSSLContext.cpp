#include "toolkit/nyxIdSSLOpenSSLContext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "toolkit/nyxIdSSLOpenSSLCallbacks.h"
#include "toolkit/nyxIdSSLOpenSSLCerts.h"

namespace nyx {

namespace {

// The specified text and behind it (as its inner exception) the file, and
// why it could not be read if it could not; OpenSSL's reason only when the
// file was read (for a missing file it says no more than "reason(2)").
template <class E>
[[noreturn]] void RaiseFileError(const char* aText, const String& aFile) {
  FILE* f = std::fopen(aFile.c_str(), "rb");
  if (!f) {
    const String detail = aFile + ": " + std::strerror(errno);
    OpenSSL::ERR_clear_error();
    E e(aText);
    e.SetInnerException(std::make_exception_ptr(Exception(detail)));
    throw e;
  }
  std::fclose(f);
  try {
    EIdOpenSSLAPICryptoError::RaiseException<E>(aText);
  } catch (E& e) {
    e.SetInnerException(std::make_exception_ptr(Exception(aFile)));
    throw;
  }
}

}  // namespace

using namespace OpenSSL;

namespace {

// OpenSSL numbers the binding does not name.
constexpr long kModeAutoRetry = 4;

// The system's trusted roots, read once for the process: reading the bundle
// costs some 20 ms, and a client makes a context a connection. Null where
// this OpenSSL cannot share a store.
X509_STORE* gSystemRoots = nullptr;

X509_STORE* SystemRootsStore() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!SSL_CTX_set1_cert_store || !X509_STORE_new || !X509_STORE_set_default_paths || !X509_STORE_free) return;
    X509_STORE* made = X509_STORE_new();
    if (made && X509_STORE_set_default_paths(made) != 1) {
      X509_STORE_free(made);
      made = nullptr;
    }
    ERR_clear_error();
    if (!made) return;
    gSystemRoots = made;
    // Our reference goes at exit before OpenSSL's own clean-up (registered
    // earlier, so run later) takes down what the store was made with.
    std::atexit([] { X509_STORE_free(gSystemRoots); });
  });
  return gSystemRoots;
}

}  // namespace

TStrings* MadeOnFirstUse(TOwned<TStringList>& list) {
  if (!list) list.reset(new TStringList);
  return list.get();
}
void CopyIfMade(TOwned<TStringList>& list, const TStrings* value) {
  if (list && value) list->Assign(value);
}

// ---- context --------------------------------------------------------------------------

TIdSSLContext::TIdSSLContext() {
  if (!LoadAndInitOpenSSL()) {
    String message = RSOSSLCouldNotLoadSSLLibrary;
    String failed = OpenSSLFailedBindingsText();
    if (!failed.empty())
      message += "\r\n***PATH*** " + GetOpenSSLLibraryFolder() + "\r\n***VERSION*** \r\n***METHODS*** " + failed;
    EIdOSSLCouldNotLoadSSLLibrary::Toss(message);
  }
}

TIdSSLContext::~TIdSSLContext() { ReleaseContext(); }

void TIdSSLContext::ReleaseContext() {
  if (fContext) SSL_CTX_free(fContext);
  fContext = nullptr;
}

TStrings* TIdSSLContext::ALPNProtocols() { return MadeOnFirstUse(FALPNProtocols); }

void TIdSSLContext::SetALPNProtocols(const TStrings* value) { CopyIfMade(FALPNProtocols, value); }

TIdBytes TIdSSLContext::ALPNWireList(const TStrings& names) {
  TIdBytes wire;
  for (int32_t i = 0; i < names.Count(); ++i) {
    const String& name = names[i];
    // A name longer than its length byte cannot be sent.
    if (name.empty() || name.size() > 255) continue;
    wire.push_back(uint8_t(name.size()));
    wire.insert(wire.end(), name.begin(), name.end());
  }
  return wire;
}

const SSL_METHOD* TIdSSLContext::ChooseMethod() {
  if (fMode == sslmUnassigned) EIdOSSLModeNotSet::Toss(RSOSSLModeNotSet);
  const bool modern = GetOpenSSLAPIVersion() >= oslAPI_1_1;
  // SSLv2 and SSLv3 are gone from 1.1 on; TLS 1.2 stands in for them.
  if (modern && (fMethod == sslvSSLv2 || fMethod == sslvSSLv3)) fMethod = sslvTLSv1_2;
  // "Any version" stays the negotiating method (SSLv23_method is TLS_method
  // from 1.1 on), bounded by the version set, so TLS 1.3 peers get in.
  if (modern && fMethod == sslvSSLv23) {
    const SSL_METHOD* (*any)() = TLS_method.Bound();
    const SSL_METHOD* method = any ? any() : nullptr;
    if (!method) EIdOSSLGetMethodError::Toss(RSOSSLGetMethodError);
    return method;
  }
  using TMethodCell = const SSL_METHOD* (*)();
  struct TRow {
    TMethodCell client, server, both;
  };
  auto row = [](auto& c, auto& s, auto& b) { return TRow{c.Bound(), s.Bound(), b.Bound()}; };
  auto pick = [this](const TRow& r) -> TMethodCell {
    return fMode == sslmClient ? r.client : fMode == sslmServer ? r.server : r.both;
  };
  const TRow tls1 = row(TLSv1_client_method, TLSv1_server_method, TLSv1_method);
  TMethodCell chosen = nullptr;
  switch (fMethod) {
    case sslvSSLv2:
      chosen = pick(row(SSLv2_client_method, SSLv2_server_method, SSLv2_method));
      break;
    case sslvSSLv23:
      chosen = pick(row(SSLv23_client_method, SSLv23_server_method, SSLv23_method));
      break;
    case sslvSSLv3:
      chosen = pick(row(SSLv3_client_method, SSLv3_server_method, SSLv3_method));
      break;
    case sslvTLSv1:
      chosen = pick(tls1);
      break;
    case sslvTLSv1_1:
      chosen = pick(row(TLSv1_1_client_method, TLSv1_1_server_method, TLSv1_1_method));
      if (!chosen) chosen = pick(tls1);
      break;
    case sslvTLSv1_2:
      chosen = pick(row(TLSv1_2_client_method, TLSv1_2_server_method, TLSv1_2_method));
      if (!chosen) chosen = pick(tls1);
      break;
    case sslvTLSv1_3:
      chosen = TLS_method.Bound();
      if (!chosen) chosen = pick(tls1);
      break;
  }
  const SSL_METHOD* method = chosen ? chosen() : nullptr;
  if (!method) EIdOSSLGetMethodError::Toss(RSOSSLGetMethodError);
  return method;
}

void TIdSSLContext::ApplyVersions() {
  struct TExclusion {
    TIdSSLVersion version;
    bool (*available)();
    uint64_t option;
  };
  static const TExclusion exclusions[] = {
      {sslvSSLv2, IsOpenSSL_SSLv2_Available, 0x01000000},   {sslvSSLv3, IsOpenSSL_SSLv3_Available, 0x02000000},
      {sslvTLSv1, IsOpenSSL_TLSv1_0_Available, 0x04000000},   {sslvTLSv1_1, IsOpenSSL_TLSv1_1_Available, 0x10000000},
      {sslvTLSv1_2, IsOpenSSL_TLSv1_2_Available, 0x08000000}, {sslvTLSv1_3, IsOpenSSL_TLSv1_3_Available, 0x20000000},
  };
  for (const TExclusion& e : exclusions) {
    if (!e.available()) continue;
    if (!fSSLVersions.Contains(e.version))
      SetContextOptions(fContext, e.option);
    else if (fMethod == sslvSSLv23)
      ClearContextOptions(fContext, e.option);
  }
  if (GetOpenSSLAPIVersion() >= oslAPI_1_1) {
    long low = 0x0301;
    if (fSSLVersions.Contains(sslvTLSv1_3) || fSSLVersions.Contains(sslvTLSv1_2))
      low = 0x0303;
    else if (fSSLVersions.Contains(sslvTLSv1_1))
      low = 0x0302;
    SSL_CTX_set_min_proto_version(fContext, low);
    SSL_CTX_set_max_proto_version(fContext, OpenSSLVersionNumber() >= 0x1010100F ? 0x0304 : 0x0303);
  }
}

void TIdSSLContext::BuildContext(TIdSSLCtxMode ctxMode) {
  ReleaseContext();
  if (fMode == sslmUnassigned) fMode = ctxMode == sslCtxServer ? sslmServer : sslmClient;
  fContext = SSL_CTX_new(ChooseMethod());
  if (!fContext) EIdOpenSSLAPICryptoError::RaiseException<EIdOSSLCreatingContextError>(RSOSSLCreatingContextError);
  ApplyVersions();
  SSL_CTX_set_mode(fContext, kModeAutoRetry);
  SSL_CTX_set_default_passwd_cb(fContext, &TSSLSocketCallbacks::Password);
  SSL_CTX_set_default_passwd_cb_userdata(fContext, this);
  // Roots of its own are added to the context's store, so only a context
  // without them shares the system's.
  if (RootCertFile.empty() && VerifyDirs.empty() && SystemRootsStore())
    SSL_CTX_set1_cert_store(fContext, SystemRootsStore());
  else
    SSL_CTX_set_default_verify_paths(fContext);
  if ((!RootCertFile.empty() || !VerifyDirs.empty()) && !LoadRootCert())
    RaiseFileError<EIdOSSLLoadingRootCertError>(RSOSSLLoadingRootCertError,
                                                RootCertFile.empty() ? VerifyDirs : RootCertFile);
  if (!CertFile.empty() && !LoadCert()) RaiseFileError<EIdOSSLLoadingCertError>(RSOSSLLoadingCertError, CertFile);
  if (!KeyFile.empty() && !LoadKey()) RaiseFileError<EIdOSSLLoadingKeyError>(RSOSSLLoadingKeyError, KeyFile);
  if (!DHParamsFile.empty() && !LoadDHParams())
    EIdOpenSSLAPICryptoError::RaiseException<EIdOSSLLoadingDHParamsError>(RSOSSLLoadingDHParamsError);
  // A certificate without a chain of its own is completed from the store on
  // every handshake (with the default paths a scan of the system's
  // certificate folder each time): complete it once here, to the same chain.
  if (!CertFile.empty() && !SSL_CTX_get_extra_chain_certs(fContext)) {
    SSL_CTX_build_cert_chain(fContext, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR);
    ERR_clear_error();
  }
  if (StatusInfoOn) SSL_CTX_set_info_callback(fContext, &TSSLSocketCallbacks::Status);
  if (!CipherList.empty() && SSL_CTX_set_cipher_list(fContext, CipherList.c_str()) < 1)
    EIdOSSLSettingCipherError::Toss(RSOSSLSettingCipherError);
  if (!VerifyMode.Empty()) ApplyVerifyMode(VerifyMode, VerifyOn);
  if (ctxMode == sslCtxServer) {
    uint8_t id[4];
    std::memcpy(id, &fSessionId, sizeof id);
    SSL_CTX_set_session_id_context(fContext, id, sizeof id);
  }
  if (!RootCertFile.empty())
    if (OPENSSL_STACK* names = LoadClientCAFile(RootCertFile)) SSL_CTX_set_client_CA_list(fContext, names);
  if (ctxMode == sslCtxClient) {
    if (FALPNProtocols && FALPNProtocols->Count() > 0 && SSL_CTX_set_alpn_protos) {
      TIdBytes wire = ALPNWireList(*FALPNProtocols);
      if (!wire.empty() && SSL_CTX_set_alpn_protos(fContext, wire.data(), unsigned(wire.size())) != 0)
        EIdException::Toss("Error Updating ALPN Protocols");
    }
  } else if (SSL_CTX_set_alpn_select_cb) {
    SSL_CTX_set_alpn_select_cb(fContext, &TSSLSocketCallbacks::ALPNSelect, this);
  }
}

void TIdSSLContext::ApplyVerifyMode(TIdSSLVerifyModeSet mode, bool withCallback) {
  if (!fContext) return;
  SSL_CTX_set_verify(fContext, int(mode.Bits() & 7), withCallback ? &TSSLSocketCallbacks::Verify : nullptr);
  SSL_CTX_set_verify_depth(fContext, VerifyDepth);
}

bool TIdSSLContext::LoadRootCert() {
  return LoadStoreLocations(SSL_CTX_get_cert_store(fContext), RootCertFile, VerifyDirs) > 0;
}

bool TIdSSLContext::LoadCert() {
  if (IsPKCS12FileName(CertFile)) return UsePKCS12Certificate(fContext, CertFile) > 0;
  if (SSL_CTX_use_certificate_chain_file) return UseCertificateChainFile(fContext, CertFile) > 0;
  return UseCertificateFile(fContext, CertFile, SSL_FILETYPE_PEM) > 0;
}

bool TIdSSLContext::LoadKey() {
  const bool loaded = IsPKCS12FileName(KeyFile) ? UsePKCS12PrivateKey(fContext, KeyFile) > 0
                                                : UsePrivateKeyFile(fContext, KeyFile, SSL_FILETYPE_PEM) > 0;
  return loaded && SSL_CTX_check_private_key(fContext) > 0;
}

bool TIdSSLContext::LoadDHParams() { return LoadDHParamsFile(fContext, DHParamsFile, SSL_FILETYPE_PEM) > 0; }

TIdSSLContext* TIdSSLContext::Clone() const {
  auto* c = new TIdSSLContext;
  c->StatusInfoOn = StatusInfoOn;
  c->VerifyOn = VerifyOn;
  c->fMethod = fMethod;
  c->fSSLVersions = fSSLVersions;
  c->fMode = fMode;
  c->RootCertFile = RootCertFile;
  c->CertFile = CertFile;
  c->KeyFile = KeyFile;
  c->VerifyMode = VerifyMode;
  c->VerifyDepth = VerifyDepth;
  return c;
}

}  // namespace nyx
