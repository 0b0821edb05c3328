/*
 * Runs TLS sessions over the framework's sockets through OpenSSL functions bound at run time.
 * Options are copied into a context, BuildContext turns it into an SSL_CTX, and Connect or Accept
 * makes a session from that. OpenSSL's callbacks find their way back through a pointer kept in the
 * session or context, then through its parent to the handler's events. Sockets under TLS are
 * non-blocking, and reads and writes wait outside the session's lock, so one thread can write
 * while another waits to read. A context must be built before its sessions and outlive their use
 * of it.
 */
#include "toolkit/nyxIdSSLOpenSSL.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/nyxIdStack.h"
#include "framework/nyxIdWinsock2.h"
#include "toolkit/nyxIdSSLOpenSSLCerts.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

using namespace OpenSSL;

namespace {

// OpenSSL numbers the binding does not name.
constexpr long kModeAutoRetry = 4;
constexpr long kCtrlBioFlush = 11;
constexpr long kCtrlBioDup = 12;
constexpr long kCtrlBioGetFd = 105;
constexpr int kBioFlagsRead = 0x01;
constexpr int kBioFlagsWrite = 0x02;
constexpr int kBioFlagsShouldRetry = 0x08;
// Covers the three flags above and the 0x04 between them, so clearing it leaves no retry reason
// from an earlier call.
constexpr int kBioFlagsRetryAll = 0x0F;
constexpr int kBioTypeSourceSink = 0x0400;
constexpr int kSSLErrorNone = 0;
constexpr int kSSLErrorWantRead = 2;
constexpr int kSSLErrorWantWrite = 3;
constexpr int kSSLErrorZeroReturn = 6;
constexpr int kX509ErrChainTooLong = 22;

// The calling thread's socket error (and errno) stay as they were across a
// callback, so the failure a handler looks at afterwards is its own.
class TKeepLastError {
 public:
  // Both codes are saved, since a handler's own calls may change either one. The destructor puts
  // them back on every way out of the callback.
  TKeepLastError() : FWSA(Winsock2::WSAGetLastError()), FErrno(errno) {}
  ~TKeepLastError() {
    Winsock2::WSASetLastError(FWSA);
    errno = FErrno;
  }

 private:
  int32_t FWSA;
  int FErrno;
};

// Casts across to the callback interface. The result is null for a null object or one without the
// interface, so callers test it before use.
IIdSSLOpenSSLCallbackHelper* HelperOf(TObject* object) { return dynamic_cast<IIdSSLOpenSSLCallbackHelper*>(object); }

// Slot 0 of the session's extra data holds the TIdSSLSocket, put there by NewSession. A callback
// gets null for a session that has not been bound yet.
TIdSSLSocket* SocketOf(const SSL* session) {
  return session ? static_cast<TIdSSLSocket*>(SSL_get_ex_data(session, 0)) : nullptr;
}

// The 16 scratch bytes hold the larger of the two results, an IPv6 address; only the return value
// matters. Connect uses this to decide whether a server name is sent.
bool IsIPLiteral(const String& host) {
  TIdBytes scratch(16);
  return inet_pton(AF_INET, host.c_str(), scratch.data()) == 1 || inet_pton(AF_INET6, host.c_str(), scratch.data()) == 1;
}

// Waits until the socket can be read (or written) or the moment passes.
bool WaitSocket(TSocket handle, bool forWrite, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // A moment already past gives 0, so select just polls once. With 2500 ms left the TTimeVal
  // becomes 2 seconds and 500000 microseconds. An error from select counts as not ready, the same
  // as a time-out.
  const int64_t msec = std::max<int64_t>(left.count(), 0);
  TFDSet set{};
  set.Count = 1;
  set.Handles[0] = handle;
  TTimeVal tv{int32_t(msec / 1000), int32_t((msec % 1000) * 1000)};
  return Winsock2::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv) > 0;
}

void SetNonBlocking(TSocket handle, bool on) {
  uint32_t value = on ? 1 : 0;
  Winsock2::ioctlsocket(handle, int32_t(Id_FIONBIO), &value);
}

// The ALPN lists: made when first read; a setter copies only into a list
// that exists.
TStrings* MadeOnFirstUse(TOwned<TStringList>& list) {
  if (!list) list.reset(new TStringList);
  return list.get();
}
void CopyIfMade(TOwned<TStringList>& list, const TStrings* value) {
  if (list && value) list->Assign(value);
}

String CipherLine(TIdSSLCipher* cipher) {
  return "Cipher: name = " + cipher->Name() + "; description = " + cipher->Description() +
         "; bits = " + IntToStr(cipher->Bits()) + "; version = " + cipher->Version() + "; ";
}

// The system's trusted roots, read once for the process: reading the bundle
// costs some 20 ms, and a client makes a context a connection. Null where
// this OpenSSL cannot share a store.
X509_STORE* gSystemRoots = nullptr;

X509_STORE* SystemRootsStore() {
  static std::once_flag once;
  std::call_once(once, [] {
    // These functions are optional bindings. Without one of them gSystemRoots stays null and
    // BuildContext uses the default paths for each context instead. As call_once runs this a
    // single time, a failure is also remembered for the rest of the process.
    if (!SSL_CTX_set1_cert_store || !X509_STORE_new || !X509_STORE_set_default_paths || !X509_STORE_free) return;
    X509_STORE* made = X509_STORE_new();
    if (made && X509_STORE_set_default_paths(made) != 1) {
      X509_STORE_free(made);
      made = nullptr;
    }
    // A failed load may leave entries in this thread's error queue, where a later SSL_get_error or
    // raised exception would take them for its own.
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

// ---- OpenSSL callbacks ------------------------------------------------------------------

struct TSSLSocketCallbacks {
  static int Password(char* buf, int size, int rwflag, void* userdata) {
    // The mutex is recursive, so a handler that causes another password request on the same thread
    // does not lock itself out. Other threads wait until this request is answered.
    std::lock_guard<std::recursive_mutex> guard(OpenSSLPasswordCallbackLock());
    TKeepLastError keep;
    String password;
    auto* context = static_cast<TIdSSLContext*>(userdata);
    // userdata is the context given to OpenSSL in BuildContext, and its Parent is the handler
    // whose events answer. Without a parent the password stays empty and 0 is returned.
    if (auto* helper = context ? HelperOf(context->Parent) : nullptr) password = helper->QueryPassword(rwflag > 0);
    if (!buf || size <= 0) return 0;
    std::memset(buf, 0, size_t(size));
    // The last byte stays 0, so the password is cut rather than unterminated.
    const size_t n = std::min(password.size(), size_t(size - 1));
    std::memcpy(buf, password.data(), n);
    return int(n);
  }

  static void Status(const SSL* session, int where, int ret) {
    std::lock_guard<std::recursive_mutex> guard(OpenSSLStatusCallbackLock());
    TKeepLastError keep;
    TIdSSLSocket* socket = SocketOf(session);
    if (auto* helper = socket ? socket->Helper() : nullptr)
      helper->ReportStatus(session, where, ret,
                           Format("SSL status: \"%s\"", {String(SSL_state_string_long(session))}));
  }

  // Called by OpenSSL for the certificates of the peer's chain, with its own verdict in
  // preverifyOk. The result is 1 to go on and 0 to refuse. A store context that belongs to no
  // session keeps OpenSSL's verdict.
  static int Verify(int preverifyOk, X509_STORE_CTX* store) {
    std::lock_guard<std::recursive_mutex> guard(OpenSSLVerifyCallbackLock());
    auto* session = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!session) return preverifyOk;
    TIdSSLSocket* socket = SocketOf(session);
    const int32_t error = X509_STORE_CTX_get_error(store);
    const int32_t depth = X509_STORE_CTX_get_error_depth(store);
    bool ok = preverifyOk >= 1;
    // Depth 0 is the peer's own certificate and the numbers rise towards the root. With
    // VerifyDepth 2, depths 0 to 2 pass this test and depth 3 is refused.
    if (socket && socket->fSSLContext && depth > socket->fSSLContext->VerifyDepth) {
      ok = false;
      // OpenSSL then names the reason instead of "ok".
      if (error == 0) X509_STORE_CTX_set_error(store, kX509ErrChainTooLong);
    }
    if (auto* helper = socket ? socket->Helper() : nullptr) {
      // OpenSSL keeps ownership of the current certificate, hence false here where PeerCert passes
      // true. The wrapper lasts for this call, so a handler must not keep the pointer.
      TOwned<TIdX509> certificate(new TIdX509(X509_STORE_CTX_get_current_cert(store), false));
      try {
        ok = helper->CheckPeer(certificate.get(), ok, depth, X509_STORE_CTX_get_error(store));
      } catch (...) {
        // An exception must not travel through OpenSSL's C frames, so it ends here and counts as a
        // refusal.
        ok = false;
      }
    }
    return ok ? 1 : 0;
  }

  static int ALPNSelect(SSL* session, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    *outlen = 0;
    TIdSSLSocket* socket = SocketOf(session);
    if (!socket || !in || inlen == 0 || !socket->OnALPNSelect) return 3;  // no acknowledgement
    TStringList offered;
    // The offer is a row of names, each after its length byte. For "h2" and "http/1.1" inlen is
    // 12: i = 0 reads length 2 and moves to 3, then length 8 moves it to 12 and the loop ends. A
    // zero length or one that runs past inlen stops the parsing, and the names read so far are
    // kept.
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i++];
      if (n == 0 || i + n > inlen) break;
      offered.Add(String(reinterpret_cast<const char*>(in + i), n));
      i += n;
    }
    if (offered.Count() == 0) return 3;
    String chosen;
    socket->OnALPNSelect(socket, &offered, chosen);
    // A name has one length byte on the wire.
    if (chosen.empty() || chosen.size() > 255) return 3;
    // OpenSSL reads the chosen name after this function has returned, so out must point into the
    // session object's string and not into the local one.
    socket->FALPNProtocol = chosen;
    *out = reinterpret_cast<const unsigned char*>(socket->FALPNProtocol.data());
    *outlen = static_cast<unsigned char>(socket->FALPNProtocol.size());
    return 0;
  }

  // The socket transport: sends and receives through the socket stack, so
  // sends never raise SIGPIPE and errors are the stack's codes. A read
  // waits for the socket no longer than the session's deadline.
  static int BioWrite(BIO* bio, const char* data, int length) {
    auto* socket = static_cast<TIdSSLSocket*>(BIO_get_data(bio));
    // Retry flags left from an earlier call would make SSL_get_error report a wait where this call
    // has really failed.
    BIO_clear_flags(bio, kBioFlagsRetryAll);
    int32_t sent = Winsock2::send(socket->FHandle, data, length, 0);
    if (sent >= 0) return sent;
    // The flags make SSL_get_error answer "want write", which the callers turn into a wait for the
    // socket. A -1 without them is taken as a failure of the socket.
    if (Winsock2::WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_flags(bio, kBioFlagsWrite | kBioFlagsShouldRetry);
    return -1;
  }

  static int BioRead(BIO* bio, char* data, int length) {
    auto* socket = static_cast<TIdSSLSocket*>(BIO_get_data(bio));
    BIO_clear_flags(bio, kBioFlagsRetryAll);
    int32_t received = Winsock2::recv(socket->FHandle, data, length, 0);
    // Remembered for HandshakeFailed, which uses it to tell a peer that hung up from other
    // failures. The length test is there because a read of 0 bytes returns 0 on an open connection
    // too.
    if (received == 0 && length > 0) socket->FPeerClosed = true;
    if (received >= 0) return received;
    if (Winsock2::WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_flags(bio, kBioFlagsRead | kBioFlagsShouldRetry);
    return -1;
  }

  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr) {
    (void)num;
    switch (cmd) {
      // Nothing is buffered here, so a flush has no work, but it must answer 1: OpenSSL flushes
      // during the handshake and takes 0 or less as a failed write.
      case kCtrlBioFlush:
      case kCtrlBioDup:
        return 1;
      case kCtrlBioGetFd: {
        auto* socket = static_cast<TIdSSLSocket*>(BIO_get_data(bio));
        if (ptr) *static_cast<int*>(ptr) = int(socket->FHandle);
        return long(socket->FHandle);
      }
      default:
        return 0;
    }
  }

  static BIO_METHOD* SocketMethod() {
    // One method table serves all sessions, as it holds functions and no connection state; that
    // lives in each BIO's data pointer. If BIO_meth_new fails the null is kept, and AttachSocket
    // raises for each session.
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | kBioTypeSourceSink, "nyx socket");
      if (m) {
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
      }
      return m;  // lives to the end of the process
    }();
    return method;
  }
};

// ---- context --------------------------------------------------------------------------

TIdSSLContext::TIdSSLContext() {
  if (!LoadAndInitOpenSSL()) {
    String message = RSOSSLCouldNotLoadSSLLibrary;
    // When particular functions could not be bound, the message also names them and the library
    // folder. With no such list the plain text stands alone.
    String failed = OpenSSLFailedBindingsText();
    if (!failed.empty())
      message += "\r\n***PATH*** " + GetOpenSSLLibraryFolder() + "\r\n***VERSION*** \r\n***METHODS*** " + failed;
    EIdOSSLCouldNotLoadSSLLibrary::Toss(message);
  }
}

TIdSSLContext::~TIdSSLContext() { ReleaseContext(); }

// This drops one reference. Sessions made from the SSL_CTX hold their own, so it lives on until
// the last of them is freed. The pointer is cleared because BuildContext may be called again on
// the same object.
void TIdSSLContext::ReleaseContext() {
  if (fContext) SSL_CTX_free(fContext);
  fContext = nullptr;
}

TStrings* TIdSSLContext::ALPNProtocols() { return MadeOnFirstUse(FALPNProtocols); }

void TIdSSLContext::SetALPNProtocols(const TStrings* value) { CopyIfMade(FALPNProtocols, value); }

// Turns names into the form OpenSSL takes: a length byte before each name and no terminator. "h2"
// and "http/1.1" give 3 + 9 = 12 bytes. Names that are empty or longer than 255 bytes are left
// out, so the result can be empty even for a list with entries.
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
  // One protocol version's three functions. Bound() yields null for a function the loaded library
  // does not have, so a row may have gaps and its cells are tested before a call.
  struct TRow {
    TMethodCell client, server, both;
  };
  auto row = [](auto& c, auto& s, auto& b) { return TRow{c.Bound(), s.Bound(), b.Bound()}; };
  // Any mode other than client or server takes the version's general method, which can play either
  // part.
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
      // TLS 1.3 has no method of its own in OpenSSL, so the general one is used and the version
      // set narrows it later in ApplyVersions.
      chosen = TLS_method.Bound();
      if (!chosen) chosen = pick(tls1);
      break;
  }
  // A null here means that neither the wanted function nor its substitute was bound, or that the
  // function itself returned nothing. Both end in the same exception, so callers get a usable
  // method or none at all.
  const SSL_METHOD* method = chosen ? chosen() : nullptr;
  if (!method) EIdOSSLGetMethodError::Toss(RSOSSLGetMethodError);
  return method;
}

// Limits the new SSL_CTX in two ways: an option bit for each version that is not wanted, and from
// API 1.1 on a lowest and highest protocol number. A version must pass both to be negotiated.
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
    // A version the library lacks needs no option. For the others, absence from the set turns the
    // version off; presence clears the bit again for the negotiating method, as the library may
    // have it set by default.
    if (!e.available()) continue;
    if (!fSSLVersions.Contains(e.version))
      SetContextOptions(fContext, e.option);
    else if (fMethod == sslvSSLv23)
      ClearContextOptions(fContext, e.option);
  }
  if (GetOpenSSLAPIVersion() >= oslAPI_1_1) {
    // These are the protocol numbers of the wire: 0x0301 is TLS 1.0 and 0x0304 is TLS 1.3. For the
    // set {TLS 1.3} the floor is 0x0303, and TLS 1.2 is then kept out by its option bit from the
    // loop above, not by the floor.
    long low = 0x0301;
    if (fSSLVersions.Contains(sslvTLSv1_3) || fSSLVersions.Contains(sslvTLSv1_2))
      low = 0x0303;
    else if (fSSLVersions.Contains(sslvTLSv1_1))
      low = 0x0302;
    SSL_CTX_set_min_proto_version(fContext, low);
    // 0x1010100F is release 1.1.1, the first with TLS 1.3; an older library gets TLS 1.2 as its
    // ceiling.
    SSL_CTX_set_max_proto_version(fContext, OpenSSLVersionNumber() >= 0x1010100F ? 0x0304 : 0x0303);
  }
}

// Makes the SSL_CTX anew from the fields set so far; later changes to them have no effect until it
// runs again. The steps depend on their order: versions follow the method, the password callback
// precedes the files that may need it, and the certificate precedes the key. An exception part way
// leaves fContext set, and the destructor or the next call frees it.
void TIdSSLContext::BuildContext(TIdSSLCtxMode ctxMode) {
  ReleaseContext();
  if (fMode == sslmUnassigned) fMode = ctxMode == sslCtxServer ? sslmServer : sslmClient;
  fContext = SSL_CTX_new(ChooseMethod());
  if (!fContext) EIdOpenSSLAPICryptoError::RaiseException<EIdOSSLCreatingContextError>(RSOSSLCreatingContextError);
  ApplyVersions();
  SSL_CTX_set_mode(fContext, kModeAutoRetry);
  // Set before any file is loaded, since an encrypted key asks for its password while it is being
  // read.
  SSL_CTX_set_default_passwd_cb(fContext, &TSSLSocketCallbacks::Password);
  SSL_CTX_set_default_passwd_cb_userdata(fContext, this);
  // Roots of its own are added to the context's store, so only a context
  // without them shares the system's.
  if (RootCertFile.empty() && VerifyDirs.empty() && SystemRootsStore())
    SSL_CTX_set1_cert_store(fContext, SystemRootsStore());
  else
    SSL_CTX_set_default_verify_paths(fContext);
  if ((!RootCertFile.empty() || !VerifyDirs.empty()) && !LoadRootCert())
    EIdOpenSSLAPICryptoError::RaiseException<EIdOSSLLoadingRootCertError>(RSOSSLLoadingRootCertError);
  // The certificate goes first because LoadKey ends by comparing the key with it. An empty file
  // name skips its step and is no error.
  if (!CertFile.empty() && !LoadCert()) EIdOpenSSLAPICryptoError::RaiseException<EIdOSSLLoadingCertError>(RSOSSLLoadingCertError);
  if (!KeyFile.empty() && !LoadKey()) EIdOpenSSLAPICryptoError::RaiseException<EIdOSSLLoadingKeyError>(RSOSSLLoadingKeyError);
  if (!DHParamsFile.empty() && !LoadDHParams())
    EIdOpenSSLAPICryptoError::RaiseException<EIdOSSLLoadingDHParamsError>(RSOSSLLoadingDHParamsError);
  // A certificate without a chain of its own is completed from the store on
  // every handshake (with the default paths a scan of the system's
  // certificate folder each time): complete it once here, to the same chain.
  if (!CertFile.empty() && !SSL_CTX_get_extra_chain_certs(fContext)) {
    SSL_CTX_build_cert_chain(fContext, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR);
    // Completing the chain is optional, so its result is not tested, and whatever it queued must
    // not be blamed on a later call.
    ERR_clear_error();
  }
  if (StatusInfoOn) SSL_CTX_set_info_callback(fContext, &TSSLSocketCallbacks::Status);
  if (!CipherList.empty() && SSL_CTX_set_cipher_list(fContext, CipherList.c_str()) < 1)
    EIdOSSLSettingCipherError::Toss(RSOSSLSettingCipherError);
  if (!VerifyMode.Empty()) ApplyVerifyMode(VerifyMode, VerifyOn);
  if (ctxMode == sslCtxServer) {
    // OpenSSL ties resumable sessions to this id. A server that asks for client certificates but
    // sets no id would have its clients' attempts to resume fail.
    uint8_t id[4];
    std::memcpy(id, &fSessionId, sizeof id);
    SSL_CTX_set_session_id_context(fContext, id, sizeof id);
  }
  // These are the authority names a server sends when it asks for a client certificate, so that
  // the client can choose a fitting one. The SSL_CTX takes over the list and frees it.
  if (!RootCertFile.empty())
    if (OPENSSL_STACK* names = LoadClientCAFile(RootCertFile)) SSL_CTX_set_client_CA_list(fContext, names);
  if (ctxMode == sslCtxClient) {
    if (FALPNProtocols && FALPNProtocols->Count() > 0 && SSL_CTX_set_alpn_protos) {
      // All names may have been left out as unusable, and then nothing is set.
      // SSL_CTX_set_alpn_protos returns 0 for success, the reverse of most OpenSSL calls, hence
      // the test for != 0.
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
  // The set's bits are handed over as OpenSSL's verify flags, so the order of the enumeration must
  // match them; & 7 keeps the lowest three. Without the callback OpenSSL's own verdict decides.
  SSL_CTX_set_verify(fContext, int(mode.Bits() & 7), withCallback ? &TSSLSocketCallbacks::Verify : nullptr);
  SSL_CTX_set_verify_depth(fContext, VerifyDepth);
}

// Adds to the store of this context. BuildContext calls it when a root file or directory is set,
// and in that case the context does not share the system store, where the addition would show up
// in other contexts.
bool TIdSSLContext::LoadRootCert() {
  return LoadStoreLocations(SSL_CTX_get_cert_store(fContext), RootCertFile, VerifyDirs) > 0;
}

// A PKCS#12 file is known by its name. Other files are read as a chain, the server's certificate
// first, if the library offers that; the last resort reads a single PEM certificate.
bool TIdSSLContext::LoadCert() {
  if (IsPKCS12FileName(CertFile)) return UsePKCS12Certificate(fContext, CertFile) > 0;
  if (SSL_CTX_use_certificate_chain_file) return UseCertificateChainFile(fContext, CertFile) > 0;
  return UseCertificateFile(fContext, CertFile, SSL_FILETYPE_PEM) > 0;
}

bool TIdSSLContext::LoadKey() {
  const bool loaded = IsPKCS12FileName(KeyFile) ? UsePKCS12PrivateKey(fContext, KeyFile) > 0
                                                : UsePrivateKeyFile(fContext, KeyFile, SSL_FILETYPE_PEM) > 0;
  // The check compares the key with the certificate already in the context. It therefore also
  // fails when a key is given and no certificate was loaded before it.
  return loaded && SSL_CTX_check_private_key(fContext) > 0;
}

bool TIdSSLContext::LoadDHParams() { return LoadDHParamsFile(fContext, DHParamsFile, SSL_FILETYPE_PEM) > 0; }

// Copies settings and not the built SSL_CTX, so the copy needs its own BuildContext. Parent is not
// carried over either: set it first if a key file needs a password, or the callback finds nobody
// to ask. The caller owns the result.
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

// ---- cipher ----------------------------------------------------------------------------

const SSL_CIPHER* TIdSSLCipher::Current() const {
  // Null before a session exists and until the handshake has settled on a cipher. The getters
  // below then answer with empty text or 0.
  return fSSLSocket && fSSLSocket->Session() ? SSL_get_current_cipher(fSSLSocket->Session()) : nullptr;
}

String TIdSSLCipher::Description() const {
  char buf[1024] = {};
  if (const SSL_CIPHER* c = Current()) SSL_CIPHER_description(c, buf, sizeof buf);
  return buf;
}

String TIdSSLCipher::Name() const {
  const SSL_CIPHER* c = Current();
  const char* name = c ? SSL_CIPHER_get_name(c) : nullptr;
  return name ? name : "";
}

int32_t TIdSSLCipher::Bits() const {
  int bits = 0;
  // The number kept is the one written to bits, the algorithm's key length. The function's return
  // value is the count of secret bits, which can be lower for weakened ciphers.
  if (const SSL_CIPHER* c = Current()) SSL_CIPHER_get_bits(c, &bits);
  return bits;
}

String TIdSSLCipher::Version() const {
  const SSL_CIPHER* c = Current();
  const char* version = c ? SSL_CIPHER_get_version(c) : nullptr;
  return version ? version : "";
}

// ---- session ---------------------------------------------------------------------------

TIdSSLSocket::TIdSSLSocket(TObject* parent) : fParent(parent) {}

TIdSSLSocket::~TIdSSLSocket() {
  if (fSSL) {
    // A memory-buffer session that never finished its handshake has
    // nothing to close.
    if (!(FIO && !FIOSSL_HandShake)) SSL_shutdown(fSSL);
    SSL_free(fSSL);  // frees the buffers attached to it too
  }
  // Sockets were made non-blocking by AttachSocket, and plain reads after TLS expect them to
  // block. After Detach the handle is INVALID_SOCKET, so a number that may belong to another
  // connection by now is left alone.
  if (!FIO && FHandle != INVALID_SOCKET) SetNonBlocking(FHandle, false);
}

IIdSSLOpenSSLCallbackHelper* TIdSSLSocket::Helper() const { return HelperOf(fParent); }

TIdX509* TIdSSLSocket::PeerCert() {
  // SSL_get_peer_certificate hands out a reference of its own, which the wrapper releases (true).
  // The wrapper is made once and kept; the result stays null while the peer has shown no
  // certificate, and the next call looks again.
  if (!fPeerCert && fSSL)
    if (X509* cert = SSL_get_peer_certificate(fSSL)) fPeerCert.reset(new TIdX509(cert, true));
  return fPeerCert.get();
}

TIdSSLCipher* TIdSSLSocket::Cipher() {
  if (!fSSLCipher && fSSL) fSSLCipher.reset(new TIdSSLCipher(this));
  return fSSLCipher.get();
}

namespace {
// A reader and a writer share a session, and SSL_get_error reads the
// session's last state: each thread keeps what its own call ended with, as
// OpenSSL keeps its error queue per thread.
struct TLastIO {
  // Which session the thread's last operation was on. The other two fields count for that session
  // alone, so readers compare this pointer first.
  const TIdSSLSocket* Socket = nullptr;
  int32_t Code = 0;
  bool TimedOut = false;
};
thread_local TLastIO tLastIO;
}  // namespace

int32_t TIdSSLSocket::TranslateSSLError(int32_t ret) const {
  // This thread's own record goes first, because another thread may have used the session since
  // and SSL_get_error would then mix up the two calls. A thread without a record for this session
  // falls back to asking OpenSSL.
  if (tLastIO.Socket == this) return tLastIO.Code;
  return fSSL ? SSL_get_error(fSSL, ret) : SSL_ERROR_SYSCALL;
}

// Reads and writes leave their time-out in the thread's record. A handshake has no such record and
// sets FTimedOut instead.
bool TIdSSLSocket::TimedOut() const { return tLastIO.Socket == this ? tLastIO.TimedOut : FTimedOut.load(); }

void TIdSSLSocket::NewSession() {
  Assert(fSSL == nullptr, "TIdSSLSocket: session exists");
  Assert(fSSLContext != nullptr && fSSLContext->Context() != nullptr, "TIdSSLSocket: no context");
  if (tLastIO.Socket == this) tLastIO = {};  // left by a former object at this address
  fSSL = SSL_new(fSSLContext->Context());
  if (!fSSL) EIdOSSLCreatingSessionError::Toss(RSOSSLCreatingSessionError);
  // Slot 0 is what SocketOf reads. It must be filled before the handshake starts, since the
  // status, verify and ALPN callbacks run during it.
  const int ret = SSL_set_ex_data(fSSL, 0, this);
  if (ret < 1) EIdOpenSSLAPISSLError::RaiseException<EIdOSSLDataBindingError>(fSSL, ret, RSOSSLDataBindingError);
}

void TIdSSLSocket::AttachSocket(TSocket handle, const char* failure) {
  FHandle = handle;
  BIO_METHOD* method = TSSLSocketCallbacks::SocketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) EIdOpenSSLAPISSLError::RaiseException<EIdOSSLFDSetError>(fSSL, 0, failure);
  // The BIO reaches the socket through this pointer on each read and write, so the TIdSSLSocket
  // must outlive the session. Its destructor sees to that by freeing fSSL itself.
  BIO_set_data(bio, this);
  // A BIO made from a custom method starts out as not initialised, and OpenSSL refuses to read or
  // write through it until this is set.
  BIO_set_init(bio, 1);
  // The same BIO serves both directions, and the session takes over the single reference, so
  // SSL_free releases it once.
  SSL_set_bio(fSSL, bio, bio);
  // Waits happen outside the session's lock (WaitAndRetry), so another
  // thread may write while this one waits to read.
  SetNonBlocking(handle, true);
}

void TIdSSLSocket::ReportCipher() {
  if (IIdSSLOpenSSLCallbackHelper* helper = Helper())
    if (TIdSSLIOHandlerSocketOpenSSL* owner = helper->OwnerIOHandler()) owner->DoStatusInfo(CipherLine(Cipher()));
}

// A handshake step that needs the socket: true once it can go on, false
// for a failure (FTimedOut set when the time ran out).
bool TIdSSLSocket::WaitForHandshake(int ret, std::chrono::steady_clock::time_point until) {
  const int code = SSL_get_error(fSSL, ret);
  // Any other code is a real failure, and FTimedOut stays false so that HandshakeFailed does not
  // report it as a time-out.
  if (code != kSSLErrorWantRead && code != kSSLErrorWantWrite) return false;
  if (WaitSocket(FHandle, code == kSSLErrorWantWrite, until)) return true;
  FTimedOut = true;
  return false;
}

// A peer that stops answering during the handshake: the socket's time-out,
// as a plain connection reports it.
template <class E>
void TIdSSLSocket::HandshakeFailed(int ret, const char* message) {
  if (FTimedOut) StackInstance()->RaiseSocketError(WSAETIMEDOUT);
  // A peer that closed in the middle: OpenSSL may report it as a failed
  // read (-1) with nothing queued.
  if (FPeerClosed && SSL_get_error(fSSL, ret) == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    EIdOpenSSLAPISSLError::RaiseExceptionCode<E>(SSL_ERROR_SYSCALL, 0, message);
  EIdOpenSSLAPISSLError::RaiseException<E>(fSSL, ret, message);
}

void TIdSSLSocket::Connect(TSocket handle) {
  IIdSSLOpenSSLCallbackHelper* helper = Helper();
  TIdSSLIOHandlerSocketOpenSSL* owner = helper ? helper->OwnerIOHandler() : nullptr;
  NewSession();
  AttachSocket(handle, RSOSSLFDSetError);
  // A second connection of the same handler (its clone) resumes its session.
  if (owner && owner->SSLSocket() && owner->SSLSocket() != this && owner->SSLSocket()->fSSL)
    SSL_copy_session_id(fSSL, owner->SSLSocket()->fSSL);
  // An address is no server name (RFC 6066); it is still what the
  // certificate must name.
  if (!fHostName.empty() && !IsIPLiteral(fHostName))
    SSL_set_tlsext_host_name(fSSL, fHostName);
  // The name is compared with the certificate when the peer is verified at all; it has to be set
  // before SSL_connect, as the check is part of the handshake.
  if (fSSLContext->VerifyMode.Contains(sslvrfPeer) && !fHostName.empty() && SSL_set1_host)
    SSL_set1_host(fSSL, fHostName.c_str());
  FTimedOut = FPeerClosed = false;
  // A single end time covers the whole handshake. With Timeout 30000, a first wait of 20 seconds
  // leaves 10 for all later steps, so a peer that answers in small pieces cannot stretch it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (int ret; (ret = SSL_connect(fSSL)) < 1;)
    if (!WaitForHandshake(ret, until)) HandshakeFailed<EIdOSSLConnectError>(ret, RSOSSLConnectError);
  ReportCipher();
}

void TIdSSLSocket::Accept(TSocket handle) {
  NewSession();
  if (FIO) {
    FBioIn = BIO_new(BIO_s_mem());
    FBioOut = BIO_new(BIO_s_mem());
    if (!FBioIn || !FBioOut) {
      // The session does not own the buffers before SSL_set_bio, so what was made has to be freed
      // by hand here. After that call SSL_free does it.
      if (FBioIn) BIO_free(FBioIn);
      if (FBioOut) BIO_free(FBioOut);
      FBioIn = FBioOut = nullptr;
      EIdOpenSSLAPISSLError::RaiseException<EIdOSSLFDSetError>(fSSL, 0, RSOSSLFDSetError);
    }
    FHandle = handle;
    SSL_set_bio(fSSL, FBioIn, FBioOut);
    SSL_set_accept_state(fSSL);
    const int ret = SSL_do_handshake(fSSL);
    // With empty buffers the first step normally ends in "want read", which is no failure. The
    // handshake goes on in DoIOSSL_HandShake as the peer's bytes arrive, so the cipher reported
    // below may still be empty.
    if (ret < 1 && IsFatal(SSL_get_error(fSSL, ret))) EIdOpenSSLAPISSLError::RaiseException<EIdOSSLAcceptError>(fSSL, ret, RSOSSLAcceptError);
  } else {
    AttachSocket(handle, RSOSSLFDSetError);
    FTimedOut = FPeerClosed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
    for (int ret; (ret = SSL_accept(fSSL)) < 1;)
      if (!WaitForHandshake(ret, until)) HandshakeFailed<EIdOSSLAcceptError>(ret, RSOSSLAcceptError);
  }
  ReportCipher();
}

// Puts the peer's encrypted bytes into the input buffer. A write may take fewer than offered, so
// the loop continues from done. A refusal that cannot be retried raises.
void TIdSSLSocket::FeedBioIn(const TIdBytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const int n = BIO_write(FBioIn, bytes.data() + done, int(bytes.size() - done));
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (!BIO_should_retry(FBioIn)) EIdException::Toss("Connection closed");
  }
}

// Takes all the encrypted output that waits for the peer, in pieces of up to 4096 bytes. On a
// failed read, stopOnError returns what was collected; otherwise it raises.
TIdBytes TIdSSLSocket::DrainBioOut(bool stopOnError) {
  TIdBytes out;
  uint8_t chunk[4096];
  while (BIO_pending(FBioOut) > 0) {
    const int n = BIO_read(FBioOut, chunk, sizeof chunk);
    if (n <= 0) {
      if (stopOnError) break;
      EIdException::Toss(RSOSSLInternal);
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

// Moves the handshake on by one delivery of the peer's bytes. It feeds the input, takes a step,
// passes the answer to OnSSLIO_HandShake, and once finished decrypts what came along for
// OnSSLIO_Read. The caller repeats it until the handshake is done.
void TIdSSLSocket::DoIOSSL_HandShake(const TIdBytes& received) {
  Assert(FIO && fSSL != nullptr, "TIdSSLSocket: not a memory-buffer session");
  FeedBioIn(received);
  const int ret = SSL_do_handshake(fSSL);
  if (ret == 1)
    FIOSSL_HandShake = true;
  else if (IsFatal(SSL_get_error(fSSL, ret)))
    EIdException::Toss(RSOSSLInternal);
  // Drained whether or not the handshake is finished: the peer waits for these bytes before it
  // sends more, and the last step can produce output too.
  TIdBytes out = DrainBioOut(false);
  if (!out.empty() && OnSSLIO_HandShake) OnSSLIO_HandShake(this, out);
  if (!FIOSSL_HandShake) return;
  // Application bytes that came with the end of the handshake.
  TIdBytes data(4096);
  size_t fill = 0;
  for (;;) {
    const int n = SSL_read(fSSL, data.data() + fill, int(data.size() - fill));
    if (n > 0) {
      fill += size_t(n);
      // Keeps room for the next read, as SSL_read with a length of 0 would not return data. With
      // 3000 of 4096 bytes filled the buffer grows to 8192, which leaves 5192.
      if (fill > data.size() / 2) data.resize(data.size() + 4096);
      continue;
    }
    const int code = SSL_get_error(fSSL, n);
    if (code == kSSLErrorWantRead || code == kSSLErrorZeroReturn) break;
    if (IsFatal(code)) EIdException::Toss(RSOSSLInternal);
    break;
  }
  data.resize(fill);
  if (fill > 0 && OnSSLIO_Read) OnSSLIO_Read(this, data);
}

// Returns as soon as one SSL_read yields data, so a large buffer may come back partly filled. A
// result of 0 means that the peer closed or that there is no session; below 0 is a failure, with
// its code left in tLastIO.
int32_t TIdSSLSocket::Recv(std::span<uint8_t> buffer) {
  std::unique_lock<std::mutex> lock(FLock);
  tLastIO = {this, kSSLErrorNone, false};
  if (!fSSL) return 0;
  // A wait before (the handler's Readable) bounds the read; else the
  // socket's time-out.
  const auto until = FReadDeadline.value_or(std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout));
  for (;;) {
    // OpenSSL takes an int, so a larger buffer is offered only up to INT32_MAX.
    const int ret = SSL_read(fSSL, buffer.data(), int(std::min<size_t>(buffer.size(), INT32_MAX)));
    if (ret > 0) return ret;
    if (std::optional<int32_t> result = FailedIO(ret, lock, until)) return *result;
  }
}

// Later sends and receives of this session then fail on an invalid handle instead of reaching a
// new connection that was given the same number. Taking FLock waits for an OpenSSL call that is
// under way.
void TIdSSLSocket::Detach() {
  std::lock_guard<std::mutex> guard(FLock);
  FHandle = INVALID_SOCKET;
}

int32_t TIdSSLSocket::Pending() {
  std::lock_guard<std::mutex> guard(FLock);
  return fSSL && SSL_pending ? SSL_pending(fSSL) : 0;
}

void TIdSSLSocket::CloseNotify() {
  std::unique_lock<std::mutex> lock(FLock);
  if (!fSSL) return;
  tLastIO = {this, kSSLErrorNone, false};
  // Ours out, then the peer's in, so no TLS byte is left for plain reads.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  // SSL_shutdown gives 0 once our notice is out and the peer's is still due, so it is called
  // again. A negative result goes to FailedIO, which waits for the socket. The loop ends at 1, on
  // a failure, or when the time is up.
  for (int ret; (ret = SSL_shutdown(fSSL)) != 1 && std::chrono::steady_clock::now() < until;)
    if (ret < 0 && FailedIO(ret, lock, until)) break;
  // Plain traffic follows on the same socket, and it expects calls that block.
  if (!FIO) SetNonBlocking(FHandle, false);
}

std::optional<int32_t> TIdSSLSocket::FailedIO(int ret, std::unique_lock<std::mutex>& lock,
                                              std::chrono::steady_clock::time_point until) {
  // The caller (Recv, Send, CloseNotify) made tLastIO this call's.
  const int code = SSL_get_error(fSSL, ret);
  tLastIO.Code = code;
  // The lock is held on entry and again on return. An empty result tells the caller to repeat its
  // OpenSSL call with the same arguments; a value is what the caller has to return.
  if (code == kSSLErrorWantRead || code == kSSLErrorWantWrite) {
    // Waiting without the lock lets another thread use the session.
    const TSocket handle = FHandle;
    // The handle was copied while still locked, because Detach may change FHandle during the wait.
    lock.unlock();
    const bool ready = WaitSocket(handle, code == kSSLErrorWantWrite, until);
    lock.lock();
    // The wait ran out: a time-out for the handler (10060), not another try.
    if (!ready) {
      tLastIO.TimedOut = true;
      // Left on this thread for the handler: CheckForSocketError sees TimedOut and passes the
      // matter to the socket layer, which then finds this code.
      Winsock2::WSASetLastError(WSAETIMEDOUT);
      return -1;
    }
    if (!fSSL) return 0;
    return std::nullopt;
  }
  // A close announced by the peer becomes 0, an orderly end. Other failures keep OpenSSL's result,
  // and the reason stays in tLastIO.
  return code == kSSLErrorZeroReturn ? 0 : ret;
}

// For a memory-buffer session, buffer comes in with encrypted bytes and goes out with the
// decrypted ones. An incomplete record is no error: its bytes stay in the session until the next
// call, and the result may be 0.
int32_t TIdSSLSocket::Recv(TIdBytes& buffer) {
  if (!FIO) return Recv(std::span<uint8_t>(buffer));
  TIdBytes encrypted;
  encrypted.swap(buffer);
  buffer.assign(4096, 0);
  if (!encrypted.empty()) FeedBioIn(encrypted);
  size_t total = 0;
  for (;;) {
    const int ret = SSL_read(fSSL, buffer.data() + total, int(buffer.size() - total));
    if (ret > 0) {
      total += size_t(ret);
      // Grown as soon as it is full, so the next SSL_read is not called with a length of 0.
      if (total == buffer.size()) buffer.resize(buffer.size() + 4096);
      continue;
    }
    const int code = SSL_get_error(fSSL, ret);
    if (code == kSSLErrorWantRead) {
      buffer.resize(total);
      return int32_t(total);
    }
    if (code == kSSLErrorWantWrite) continue;
    if (code == kSSLErrorZeroReturn) {
      buffer.resize(total);
      return 0;
    }
    buffer.clear();
    return -1;
  }
}

// Returns when everything is written or something fails. After a wait the same bytes are offered
// again from total, which OpenSSL requires of a write it could not finish. A time-out returns -1,
// even if earlier parts have gone out.
int32_t TIdSSLSocket::Send(TIdByteSpan bytes) {
  std::unique_lock<std::mutex> lock(FLock);
  tLastIO = {this, kSSLErrorNone, false};
  if (!fSSL) return 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  size_t total = 0;
  while (total < bytes.size()) {
    const int ret = SSL_write(fSSL, bytes.data() + total, int(std::min<size_t>(bytes.size() - total, INT32_MAX)));
    if (ret > 0)
      total += size_t(ret);
    else if (std::optional<int32_t> result = FailedIO(ret, lock, until))
      return *result;
  }
  if (FIO) {
    TIdBytes out = DrainBioOut(true);
    // The event runs while FLock is held, and that mutex is not recursive. A handler must not call
    // Send, Pending or CloseNotify on this session, or it blocks itself.
    if (OnSSLIO_Write) OnSSLIO_Write(this, out);
  }
  return int32_t(total);
}

int32_t TIdSSLSocket::Send(const TIdBytes& buffer, int32_t offset, int32_t length) {
  // The sum is made in size_t: two int32 values near their limit would overflow as int, while
  // 4294967294, the largest sum, fits in 32 unsigned bits.
  if (offset < 0 || length < 0 || size_t(offset) + size_t(length) > buffer.size()) return -1;
  return Send(TIdByteSpan(buffer.data() + offset, size_t(length)));
}

// Copies the id out, since the data belongs to OpenSSL's session. The result is empty before a
// session exists or when a needed function is not bound.
TIdBytes TIdSSLSocket::GetSessionID() {
  TIdBytes id;
  if (!fSSL || !SSL_get_session || !SSL_SESSION_get_id) return id;
  if (SSL_SESSION* session = SSL_get_session(fSSL)) {
    unsigned int length = 0;
    const unsigned char* data = SSL_SESSION_get_id(session, &length);
    if (data) id.assign(data, data + length);
  }
  return id;
}

String TIdSSLSocket::GetSessionIDAsString() {
  static const char digits[] = "0123456789abcdef";
  String text;
  for (uint8_t b : GetSessionID()) {
    // The high half of the byte goes first: 0x3f gives digits[3] and digits[15], the text "3f".
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// ---- options ---------------------------------------------------------------------------

void TIdSSLOptions::SetMethod(TIdSSLVersion value) {
  fMethod = value;
  // The version set follows the method: the negotiating method allows all versions, a fixed one
  // just itself. A set chosen earlier is lost, so SetSSLVersions has to come after this call.
  fSSLVersions = value == sslvSSLv23 ? AllSSLVersions : TIdSSLVersions{value};
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions value) {
  fSSLVersions = value;
  const TIdSSLVersions real = value * AllSSLVersions;
  // Clearing the lowest bit leaves 0 for exactly one version: 8 & 7 is 0, while 12 & 11 is 8. The
  // comparison with value keeps a set that also names sslvSSLv23 out of this case.
  const bool onlyOne = real.Bits() != 0 && (real.Bits() & (real.Bits() - 1)) == 0 && real == value;
  if (onlyOne) {
    for (TIdSSLVersion v : {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3})
      if (value.Contains(v)) fMethod = v;
    return;
  }
  // Several versions need the negotiating method. {sslvSSLv23, sslvTLSv1_2} ends as that method
  // with just TLS 1.2 in the set, since the marker is taken out; the marker alone stands for all
  // versions.
  fMethod = sslvSSLv23;
  const bool hadAny = value.Contains(sslvSSLv23);
  fSSLVersions.Exclude(sslvSSLv23);
  if (hadAny && fSSLVersions.Empty()) fSSLVersions = AllSSLVersions;
}

void TIdSSLOptions::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TIdSSLOptions*>(dest);
  if (!d) {
    TPersistent::AssignTo(dest);
    return;
  }
  d->RootCertFile = RootCertFile;
  d->CertFile = CertFile;
  d->KeyFile = KeyFile;
  d->DHParamsFile = DHParamsFile;
  // The order matters: SetMethod resets the versions. For the negotiating method with TLS 1.2 and
  // 1.3 it first allows all, and SetSSLVersions then narrows the set to those two.
  d->SetMethod(fMethod);
  d->SetSSLVersions(fSSLVersions);
  d->Mode = Mode;
  d->VerifyMode = VerifyMode;
  d->VerifyDepth = VerifyDepth;
  d->VerifyDirs = VerifyDirs;
  d->CipherList = CipherList;
}

// The caller still has to set Parent, VerifyOn, StatusInfoOn and any ALPN names, which are not
// options, and then call BuildContext, which reads them all.
void CopySSLOptionsToContext(const TIdSSLOptions& options, TIdSSLContext& context) {
  context.RootCertFile = options.RootCertFile;
  context.CertFile = options.CertFile;
  context.KeyFile = options.KeyFile;
  context.DHParamsFile = options.DHParamsFile;
  context.VerifyDepth = options.VerifyDepth;
  context.VerifyMode = options.VerifyMode;
  context.VerifyDirs = options.VerifyDirs;
  context.CipherList = options.CipherList;
  context.SetMethod(options.Method());
  context.SetSSLVersions(options.SSLVersions());
  context.SetMode(options.Mode);
}

// ---- status texts ----------------------------------------------------------------------

void StatusTexts(const SSL* session, int32_t where, int32_t ret, String& typeText, String& msgText) {
  auto exitText = [ret](const char* side) {
    return String(side) + (ret < 0 ? " Error" : ret > 0 ? " Exit" : " Failed");
  };
  auto state = [session] { return String(SSL_state_string_long(session)); };
  typeText.clear();
  msgText.clear();
  // The values combine a side and an event: 0x1000 for connect or 0x2000 for accept, with 0x01 for
  // a step and 0x02 for leaving. 0x4000 marks an alert, 0x04 read or 0x08 written. Other values
  // leave both texts empty.
  switch (where) {
    case 0x10:
      typeText = "Handshake Start";
      msgText = state();
      break;
    case 0x20:
      typeText = "Handshake Done";
      msgText = state();
      break;
    case 0x1001:
      typeText = "Connect Loop";
      msgText = state();
      break;
    case 0x1002:
      typeText = exitText("Connect");
      msgText = state();
      break;
    case 0x2001:
      typeText = "Accept Loop";
      msgText = state();
      break;
    case 0x2002:
      typeText = exitText("Accept");
      msgText = state();
      break;
    case 0x4004:
      // For an alert, ret holds the level in its high byte and the reason in its low one: 0x0228
      // is a fatal alert (2) with reason 40, a handshake failure.
      typeText = Format("%s Read Alert", {String(SSL_alert_type_string_long(ret))});
      msgText = SSL_alert_desc_string_long(ret);
      break;
    case 0x4008:
      typeText = Format("%s Write Alert", {String(SSL_alert_type_string_long(ret))});
      msgText = SSL_alert_desc_string_long(ret);
      break;
    default:
      break;
  }
}

// ---- events of both handlers ------------------------------------------------------------

void TIdSSLOpenSSLEvents::DoStatusInfo(const String& msg) {
  if (OnStatusInfo) OnStatusInfo(msg);
}
void TIdSSLOpenSSLEvents::DoGetPassword(String& password) {
  if (OnGetPassword) OnGetPassword(password);
}
void TIdSSLOpenSSLEvents::DoGetPasswordEx(String& password, bool isWrite) {
  if (OnGetPasswordEx) OnGetPasswordEx(EventSender(), password, isWrite);
}
bool TIdSSLOpenSSLEvents::DoVerifyPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error) {
  return OnVerifyPeer ? OnVerifyPeer(certificate, ok, depth, error) : true;
}

String TIdSSLOpenSSLEvents::QueryPassword(bool isWrite) {
  String password;
  DoGetPasswordEx(password, isWrite);
  // The extended event is asked first, and an empty answer from it counts as none. If both stay
  // empty, OpenSSL is given a password of length 0.
  if (password.empty()) DoGetPassword(password);
  return password;
}

void TIdSSLOpenSSLEvents::ReportStatus(const SSL* session, int32_t where, int32_t ret, const String& text) {
  DoStatusInfo(text);
  // The detailed texts are built just when someone listens, as this runs for each step of a
  // handshake.
  if (!OnStatusInfoEx) return;
  String typeText, msgText;
  StatusTexts(session, where, ret, typeText, msgText);
  OnStatusInfoEx(EventSender(), session, where, ret, typeText, msgText);
}

bool TIdSSLOpenSSLEvents::CheckPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error) {
  return DoVerifyPeer(certificate, ok, depth, error);
}

// ---- client handler --------------------------------------------------------------------

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TComponent* owner) : TIdSSLIOHandlerSocketBase(owner) {
  FOwnOptions.reset(new TIdSSLOptions_Internal);
  FOwnOptions->Parent = this;
  fxSSLOptions = FOwnOptions.get();
}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() { FreeSSLObjects(); }

void TIdSSLIOHandlerSocketOpenSSL::UseSharedSSLOptions(TIdSSLOptions* options) {
  // The shared options are not owned and must outlive this handler's use of them. Null goes back
  // to its own set.
  fxSSLOptions = options ? options : FOwnOptions.get();
}

std::shared_ptr<TIdSSLSocket> TIdSSLIOHandlerSocketOpenSSL::CurrentSocket() {
  std::lock_guard<std::mutex> guard(FSocketLock);
  // The copy counts as a user of the session, so it stays alive for the caller even if another
  // thread replaces it in the meantime.
  return fSSLSocket;
}

void TIdSSLIOHandlerSocketOpenSSL::SetSSLSocket(TIdSSLSocket* value) {
  // Declared before the guard and so destroyed after it: the old session's shutdown and clean-up
  // run when FSocketLock is free again.
  std::shared_ptr<TIdSSLSocket> old;
  std::lock_guard<std::mutex> guard(FSocketLock);
  old.swap(fSSLSocket);  // a writer still inside the old one keeps it alive
  fSSLSocket.reset(value);
}

void TIdSSLIOHandlerSocketOpenSSL::FreeSSLObjects() {
  {
    // A writer still inside the session must not reach the socket's number
    // once this thread has closed it (a new socket may get it).
    std::lock_guard<std::mutex> guard(FSocketLock);
    if (fSSLSocket && fSSLSocket.use_count() > 1) fSSLSocket->Detach();
  }
  // The session goes before the context, since it keeps a plain pointer to it that the verify
  // callback reads.
  SetSSLSocket(nullptr);
  SetSSLContext(nullptr);
}

void TIdSSLIOHandlerSocketOpenSSL::SetSSLContext(TIdSSLContext* value) {
  // A borrowed context is not looked at: an accepting server frees its own
  // when it stops, and this handler may be freed after that.
  if (FOwnsSSLContext && fSSLContext != value) TObject::Free(fSSLContext);
  // A context that comes in here counts as borrowed. InitClientContext sets the flag itself for
  // the one it makes.
  FOwnsSSLContext = false;
  fSSLContext = value;
}

TStrings* TIdSSLIOHandlerSocketOpenSSL::ALPNProtocols() { return MadeOnFirstUse(FALPNProtocols); }

void TIdSSLIOHandlerSocketOpenSSL::SetALPNProtocols(const TStrings* value) { CopyIfMade(FALPNProtocols, value); }

String TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() const {
  if (!fSSLSocket || !fSSLSocket->Session() || !SSL_get0_alpn_selected) return String();
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(fSSLSocket->Session(), &data, &length);
  // The name is not terminated and belongs to the session, so it is copied by its length. It is
  // empty when no protocol was agreed.
  return data ? String(reinterpret_cast<const char*>(data), length) : String();
}

String TIdSSLIOHandlerSocketOpenSSL::GetSSLVersion() const {
  if (!fSSLSocket || !fSSLSocket->Session() || !SSL_get_version) return String();
  const char* version = SSL_get_version(fSSLSocket->Session());
  return version ? version : "";
}

void TIdSSLIOHandlerSocketOpenSSL::InitClientContext() {
  // A context that is already there stays, be it an earlier one of this handler or one lent by a
  // server. Options changed after that do not reach it.
  if (fSSLContext) return;
  TOwned<TIdSSLContext> context(new TIdSSLContext);
  context->Parent = this;
  CopySSLOptionsToContext(*fxSSLOptions, *context);
  // The events are looked at once, here. One assigned after the context is built does not install
  // its OpenSSL callback.
  context->VerifyOn = bool(OnVerifyPeer);
  context->StatusInfoOn = bool(OnStatusInfo) || bool(OnStatusInfoEx);
  if (FALPNProtocols) context->ALPNProtocols()->Assign(FALPNProtocols.get());
  context->BuildContext(sslCtxClient);
  // Handed over after BuildContext has succeeded; if it raises, the local owner frees the
  // half-made context and a later call can try again.
  fSSLContext = context.release();
  FOwnsSSLContext = true;
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectToHost() {
  try {
    InitClientContext();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    // In plain mode a missing TLS library is no obstacle. fSSLContext then stays null, and
    // SetPassThrough raises if TLS is asked for later.
    if (!fPassThrough) throw;
  }
  {
    // A proxy's negotiation runs in plain text.
    const bool passThrough = fPassThrough;
    // Restores the mode at the end of this block, also when connecting fails, so StartSSL below
    // sees what the caller had chosen.
    auto restore = OnScopeExit([this, passThrough] { fPassThrough = passThrough; });
    fPassThrough = true;
    TIdSSLIOHandlerSocketBase::ConnectToHost();
  }
  DoBeforeConnect();
  StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  if (!fPassThrough) OpenTLSConnection();
}

void TIdSSLIOHandlerSocketOpenSSL::Open() { TIdSSLIOHandlerSocketBase::Open(); }

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  // Another thread only shuts the socket down: the session belongs to the
  // thread that reads it, which frees it when it closes.
  if (!FBinding || FBinding->IsOwner()) FreeSSLObjects();
  TIdSSLIOHandlerSocketBase::Close();
}

void TIdSSLIOHandlerSocketOpenSSL::AfterAccept() {
  TIdSSLIOHandlerSocketBase::AfterAccept();
  try {
    try {
      InitClientContext();
    } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
      if (!fPassThrough) throw;
    }
    StartSSL();
  } catch (...) {
    // The caller gets the exception and no usable connection, so the socket and session are
    // released here first.
    Close();
    throw;
  }
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int32_t msec) {
  if (fPassThrough) return TIdSSLIOHandlerSocketBase::Readable(msec);
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket || !socket->Session()) return false;
  // Bytes already decrypted sit inside the session, where a wait on the socket cannot see them.
  // Without this test a reader could wait for data it already has.
  if (socket->Pending() > 0) return true;
  const auto start = std::chrono::steady_clock::now();
  const bool ready = TIdSSLIOHandlerSocketBase::Readable(msec);
  // Readable bytes may be a record that is no data (a session ticket) or
  // part of one: the read that follows waits no longer than this wait.
  if (ready && msec >= 0) socket->SetReadDeadline(start + std::chrono::milliseconds(msec));
  return ready;
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool value) {
  if (value == fPassThrough) return;
  if (value) {
    // Has to come while the session is still there and before plain reads begin, as the peer's
    // closing notice would otherwise turn up among the plain bytes.
    if (std::shared_ptr<TIdSSLSocket> socket = CurrentSocket()) socket->CloseNotify();
    if (BindingAllocated()) {
      // Undoes the time-outs that OpenTLSConnection put on the socket; 0 means no limit.
      FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, 0);
      FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 0);
    }
  } else if (BindingAllocated()) {
    if (!fSSLContext) EIdOSSLCouldNotLoadSSLLibrary::Toss(RSOSSLCouldNotLoadSSLLibrary);
    OpenTLSConnection();
  }
  // Set last, so a handshake that raises leaves the handler in plain mode. Without a socket just
  // the flag changes, and ConnectToHost or AfterAccept starts TLS later.
  fPassThrough = value;
}

void TIdSSLIOHandlerSocketOpenSSL::OpenTLSConnection() {
  Assert(BindingAllocated(), "TIdSSLIOHandlerSocketOpenSSL: no socket");
  // A session closed by a switch to plain text is not started again.
  if (fSSLSocket && fSSLSocket->Session()) {
    // The new session keeps the parent and the ALPN event, because a server's connection reports
    // to the server handler through them and not to this object.
    auto* fresh = new TIdSSLSocket(fSSLSocket->Parent());
    fresh->OnALPNSelect = fSSLSocket->OnALPNSelect;
    SetSSLSocket(fresh);
  }
  if (!fSSLSocket) SetSSLSocket(new TIdSSLSocket(this));
  Assert(fSSLSocket->SSLContext() == nullptr, "TIdSSLIOHandlerSocketOpenSSL: context set");
  fSSLSocket->SetSSLContext(fSSLContext);
  // Without a read time-out, or with one below 1, TLS waits are still bounded at 30 seconds.
  const int32_t timeout = ReadTimeout < 1 ? 30000 : ReadTimeout;
  FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, timeout);
  FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, timeout);
  fSSLSocket->Timeout = timeout;
  TIdSSLMode mode = fSSLContext->Mode();
  // A context for both roles does not say which side this is, so IsPeer decides: true accepts,
  // false connects.
  if (mode != sslmClient && mode != sslmServer) mode = fIsPeer ? sslmServer : sslmClient;
  if (mode == sslmClient) {
    String host;
    if (!FURIToCheck.empty()) {
      TIdURI uri(FURIToCheck);
      host = uri.Host;
    }
    // The host of URIToCheck goes first, as the address connected to may differ from the name the
    // certificate has to carry.
    if (host.empty()) host = FHost;
    fSSLSocket->SetHostName(host);
    fSSLSocket->Connect(FBinding->Handle());
  } else {
    fSSLSocket->SetHostName(String());
    fSSLSocket->Accept(FBinding->Handle());
  }
  // Reached when the handshake has succeeded; from here on reads and writes go through the
  // session.
  fPassThrough = false;
}

bool TIdSSLIOHandlerSocketOpenSSL::FeedHandshakeBytes(const TIdBytes& bytes) {
  if (!fSSLSocket) return false;
  fSSLSocket->DoIOSSL_HandShake(bytes);
  return fSSLSocket->IOSSL_HandShake();
}

int32_t TIdSSLIOHandlerSocketOpenSSL::ReadDataFromTLS(std::span<uint8_t> buffer) {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket) return 0;
  // The deadline from Readable holds for one read, also when Recv fails; later reads go by the
  // socket's time-out again.
  auto clear = OnScopeExit([&socket] { socket->SetReadDeadline(std::nullopt); });
  return socket->Recv(buffer);
}

int32_t TIdSSLIOHandlerSocketOpenSSL::WriteDataToTLS(TIdByteSpan bytes) {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  return socket ? socket->Send(bytes) : 0;
}

int32_t TIdSSLIOHandlerSocketOpenSSL::CheckForSocketError(int32_t result) {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (fPassThrough || !socket || !socket->Session()) return TIdSSLIOHandlerSocketBase::CheckForSocketError(result);
  // A wait that ran out left the stack's time-out code behind.
  if (socket->TimedOut()) return TIdSSLIOHandlerSocketBase::CheckForSocketError(result);
  const int32_t code = socket->TranslateSSLError(result);
  if (code == kSSLErrorNone) return 0;
  // TLS failures raise here with the code this thread's call ended with. SSL_ERROR_SYSCALL means
  // that the socket itself failed, and the base class reports it as for a plain connection.
  if (code != SSL_ERROR_SYSCALL) EIdOpenSSLAPISSLError::RaiseExceptionCode<EIdOpenSSLAPISSLError>(code, result, String());
  return TIdSSLIOHandlerSocketBase::CheckForSocketError(-1);
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseSocketError(int32_t errorCode) {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  // These four codes tell of a lost or silent connection and raise the same exception as without
  // TLS. Others are reported with the session's own error.
  if (!fPassThrough && socket && errorCode != WSAECONNABORTED && errorCode != WSAECONNRESET &&
      errorCode != WSAESHUTDOWN && errorCode != WSAETIMEDOUT)
    EIdOpenSSLAPISSLError::RaiseException<EIdOpenSSLAPISSLError>(socket->Session(), errorCode, String());
  TIdSSLIOHandlerSocketBase::RaiseSocketError(errorCode);
}

TIdSSLIOHandlerSocketBase* TIdSSLIOHandlerSocketOpenSSL::Clone() {
  auto* h = new TIdSSLIOHandlerSocketOpenSSL;
  h->SSLOptions()->Assign(fxSSLOptions);
  // The forwarding events capture this handler, so it must outlive the clone. OnGetPasswordEx is
  // copied instead, as it stands now.
  h->OnStatusInfo = [this](const String& msg) { DoStatusInfo(msg); };
  h->OnGetPassword = [this](String& password) { DoGetPassword(password); };
  h->OnVerifyPeer = [this](TIdX509* cert, bool ok, int32_t depth, int32_t error) {
    return DoVerifyPeer(cert, ok, depth, error);
  };
  h->OnGetPasswordEx = OnGetPasswordEx;
  // The clone's session has this handler as its parent. Connect reaches this handler's session
  // that way and copies its id, so the second connection can resume it.
  h->SetSSLSocket(new TIdSSLSocket(this));
  return h;
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnect() {
  if (OnBeforeConnect) OnBeforeConnect(this);
}

// ---- server handler --------------------------------------------------------------------

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL(TComponent* owner) : TIdServerIOHandlerSSLBase(owner) {
  FOptions.reset(new TIdSSLOptions_Internal);
  FOptions->Parent = this;
  // Accepted sockets get a handler in plain mode that shares this
  // handler's options and context; TLS starts when PassThrough goes false,
  // on the connection's own thread.
  IOHandlerSocketClass = [this](TComponent*) -> TIdIOHandlerSocket* {
    Assert(fSSLContext != nullptr, "TIdServerIOHandlerSSLOpenSSL: not initialised");
    auto* h = new TIdSSLIOHandlerSocketOpenSSL;
    h->UseSharedSSLOptions(FOptions.get());
    h->SetIsPeer(true);
    // The server handler is the parent, so the password, verify and status events of all accepted
    // connections arrive at the server's own events.
    auto* socket = new TIdSSLSocket(this);
    socket->OnALPNSelect = [this](TObject*, TStrings* offered, String& chosen) {
      if (OnALPNSelect) OnALPNSelect(this, offered, chosen);
    };
    h->SetSSLSocket(socket);
    // Lent, not given: SetSSLContext marks it as borrowed, and InitClientContext then builds none
    // for the connection.
    h->SetSSLContext(fSSLContext.get());
    return h;
  };
}

TIdServerIOHandlerSSLOpenSSL::~TIdServerIOHandlerSSLOpenSSL() = default;

void TIdServerIOHandlerSSLOpenSSL::Init() {
  Assert(fSSLContext == nullptr, "TIdServerIOHandlerSSLOpenSSL: context exists");
  TOwned<TIdSSLContext> context(new TIdSSLContext);
  context->Parent = this;
  CopySSLOptionsToContext(*FOptions, *context);
  context->VerifyOn = bool(OnVerifyPeer);
  context->StatusInfoOn = bool(OnStatusInfo) || bool(OnStatusInfoEx);
  context->BuildContext(sslCtxServer);
  // Stored once it is completely built. If a certificate fails to load, fSSLContext stays null and
  // Init can be called again.
  fSSLContext = std::move(context);
}

void TIdServerIOHandlerSSLOpenSSL::Shutdown() {
  // Init asserts that there is no context, so this has to run before the server is started again.
  fSSLContext.reset();
  TIdServerIOHandlerSSLBase::Shutdown();
}

TIdIOHandler* TIdServerIOHandlerSSLOpenSSL::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                                   TIdYarn* AYarn) {
  Assert(ASocket != nullptr && fSSLContext != nullptr, "TIdServerIOHandlerSSLOpenSSL: not listening");
  return TIdServerIOHandlerSSLBase::Accept(ASocket, AListenerThread, AYarn);
}

TIdSSLIOHandlerSocketOpenSSL* TIdServerIOHandlerSSLOpenSSL::NewPassThroughHandler() {
  auto* h = new TIdSSLIOHandlerSocketOpenSSL;
  // The options are copied here, unlike those of accepted sockets, so the caller can change them
  // without touching the server's. The password event refers back to this server handler, which
  // must outlive the new one.
  h->SSLOptions()->Assign(FOptions.get());
  h->OnGetPassword = [this](String& password) { DoGetPassword(password); };
  h->OnGetPasswordEx = OnGetPasswordEx;
  return h;
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler() { return NewPassThroughHandler(); }

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPort() {
  TIdSSLIOHandlerSocketOpenSSL* h = NewPassThroughHandler();
  h->SetIsPeer(true);
  // Lets IsPeer choose the role where the context follows these options. The context set below is
  // the server's own and is borrowed.
  h->SSLOptions()->Mode = sslmBoth;
  h->SetSSLContext(fSSLContext.get());
  return h;
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPasv() {
  TIdSSLIOHandlerSocketOpenSSL* h = NewPassThroughHandler();
  h->SetIsPeer(true);
  // No context is set, so InitClientContext builds one from the copied options. Its mode stays
  // sslmBoth, and IsPeer then makes OpenTLSConnection accept.
  h->SSLOptions()->Mode = sslmBoth;
  return h;
}

// ---- registration ----------------------------------------------------------------------

TIdSSLRegEntry OpenSSLRegEntry() {
  // Makes the class known to the framework as well. Nothing here needs the OpenSSL library itself;
  // TIdSSLContext loads it when one is made.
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
  // The static runs its initialiser once, under the language's own lock, so repeated calls from
  // several threads still register the class a single time.
  static const bool registered = [] {
    TIdIOHandler::RegisterIOHandler(IOHandlerClassOf<TIdSSLIOHandlerSocketOpenSSL>());
    return true;
  }();
  (void)registered;
}

}  // namespace nyx
