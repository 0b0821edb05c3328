// TLS through the OpenSSL library loaded at run time.
//
// TIdSSLContext builds one OpenSSL context from its settings (method and
// version range, ciphers, verification, certificate files, ALPN, the
// password, status and verify callbacks); TIdSSLSocket runs one session
// over it, either over a socket handle or over two memory buffers whose
// encrypted bytes the caller moves itself (IO mode). The I/O handlers
// TIdSSLIOHandlerSocketOpenSSL (client side, and one per accepted
// connection) and TIdServerIOHandlerSSLOpenSSL (a TCP server's accepting
// handler, owner of the shared server context) start in pass-through mode
// (plain TCP) and switch to TLS when told.
//
// Over a socket the session sends through the socket stack, so a peer that
// went away gives a socket error, never SIGPIPE. A read waits at most as
// long as the handler's wait (Readable) or the socket's receive time-out
// and then ends as a read time-out (10060), never as an endless retry. A
// client that verifies its peer also checks the certificate against the
// server name it sent (or the host it connects to).
//
// Threads: a session is used by its connection's thread; a server context
// is shared read-only by every connection thread once built. The OpenSSL
// callbacks reach the owning handler under process-wide locks, so a
// handler's events may run on any connection thread, one at a time. The
// password and status events must not raise. Raises the exceptions below
// and the socket stack's errors.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/EnumNames.h"
#include "platform/EnumSet.h"
#include "platform/Owned.h"
#include "platform/StringList.h"
#include "toolkit/nyxIdSSL.h"
#include "toolkit/nyxIdSSLOpenSSLCerts.h"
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

class TIdSSLSocket;
class TIdSSLIOHandlerSocketOpenSSL;

// How OpenSSL's callbacks reach the handler that owns a context or session.
class IIdSSLOpenSSLCallbackHelper {
 public:
  virtual ~IIdSSLOpenSSLCallbackHelper() = default;
  virtual String QueryPassword(bool isWrite) = 0;
  virtual void ReportStatus(const SSL* session, int32_t where, int32_t ret, const String& text) = 0;
  virtual bool CheckPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error) = 0;
  // The client handler, or nullptr for the server handler.
  virtual TIdSSLIOHandlerSocketOpenSSL* OwnerIOHandler() = 0;
};

using TCallbackEvent = std::function<void(const String& msg)>;
using TCallbackExEvent = std::function<void(TObject* sender, const SSL* session, int32_t where, int32_t ret,
                                            const String& typeText, const String& msgText)>;
using TPasswordEvent = std::function<void(String& password)>;
using TPasswordEventEx = std::function<void(TObject* sender, String& password, bool isWrite)>;
using TVerifyPeerEvent = std::function<bool(TIdX509* certificate, bool ok, int32_t depth, int32_t error)>;
using TIOHandlerNotify = std::function<void(TIdSSLIOHandlerSocketOpenSSL* sender)>;
using TALPNSelectEvent = std::function<void(TObject* sender, TStrings* protocols, String& chosen)>;
using TnyxSSLIO_WriteEvent = std::function<void(TObject* sender, const TIdBytes& bytes)>;
using TnyxSSLIO_HandShakeEvent = std::function<void(TObject* sender, const TIdBytes& bytes)>;
using TnyxSSLIO_ReadEvent = std::function<void(TObject* sender, const TIdBytes& bytes)>;

// The events both OpenSSL handlers offer and the callback interface over
// them. Do... fire the event when it is set; DoVerifyPeer accepts when
// OnVerifyPeer is not set.
class TIdSSLOpenSSLEvents : public IIdSSLOpenSSLCallbackHelper {
 public:
  TCallbackEvent OnStatusInfo;
  TCallbackExEvent OnStatusInfoEx;
  TPasswordEvent OnGetPassword;
  TPasswordEventEx OnGetPasswordEx;
  TVerifyPeerEvent OnVerifyPeer;

  virtual void DoStatusInfo(const String& msg);
  virtual void DoGetPassword(String& password);
  virtual void DoGetPasswordEx(String& password, bool isWrite);
  virtual bool DoVerifyPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error);

  // OnGetPasswordEx first, OnGetPassword when that left it empty.
  String QueryPassword(bool isWrite) override;
  // DoStatusInfo, then OnStatusInfoEx with the texts of StatusTexts.
  void ReportStatus(const SSL* session, int32_t where, int32_t ret, const String& text) override;
  bool CheckPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error) override;

 protected:
  // The Sender of the events.
  virtual TObject* EventSender() = 0;
};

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

class TIdSSLCipher : public TObject {
  NYX_CLASSNAME(TIdSSLCipher)
 public:
  explicit TIdSSLCipher(TIdSSLSocket* socket) : fSSLSocket(socket) {}
  String Description() const;
  String Name() const;
  int32_t Bits() const;
  String Version() const;

 private:
  const SSL_CIPHER* Current() const;
  TIdSSLSocket* fSSLSocket;
};

class TIdSSLSocket : public TObject {
  NYX_CLASSNAME(TIdSSLSocket)
 public:
  explicit TIdSSLSocket(TObject* parent);
  ~TIdSSLSocket() override;

  // Run the handshake over the socket (or, in IO mode, set the server up);
  // raise EIdOSSLConnectError / EIdOSSLAcceptError and the session errors.
  void Accept(TSocket handle);
  void Connect(TSocket handle);
  // IO mode: one handshake step with the bytes that arrived.
  void DoIOSSL_HandShake(const TIdBytes& received);
  // Socket mode: plaintext into buffer; > 0 count, 0 closed, < 0 failure
  // (a time-out leaves 10060 as the stack's last error). IO mode: buffer
  // holds the encrypted bytes and is replaced by the plaintext.
  int32_t Recv(std::span<uint8_t> buffer);
  int32_t Recv(TIdBytes& buffer);
  int32_t Send(TIdByteSpan bytes);
  int32_t Send(const TIdBytes& buffer, int32_t offset, int32_t length);
  TIdBytes GetSessionID();
  String GetSessionIDAsString();
  void SetCipherList(const String&) {}
  // What the calling thread's last failed Recv or Send on this session ended
  // with; the session's own state may already tell of another thread's call.
  int32_t TranslateSSLError(int32_t ret) const;
  static bool IsFatal(int32_t code) { return !(code == 0 || code == 2 || code == 3 || code == 7 || code == 8); }

  TIdX509* PeerCert();
  TIdSSLCipher* Cipher();
  const String& HostName() const { return fHostName; }
  void SetHostName(const String& value) { fHostName = value; }
  bool IO() const { return FIO; }
  void SetIO(bool value) { FIO = value; }
  bool IOSSL_HandShake() const { return FIOSSL_HandShake; }
  const String& ALPNProtocol() const { return FALPNProtocol; }
  TIdSSLContext* SSLContext() const { return fSSLContext; }
  void SetSSLContext(TIdSSLContext* value) { fSSLContext = value; }
  TObject* Parent() const { return fParent; }
  SSL* Session() const { return fSSL; }
  // The calling thread's last Recv or Send (or the handshake) gave up
  // because its wait ran out.
  bool TimedOut() const;
  // Reads wait for the socket until this moment (none: the socket's own
  // receive time-out); the handler sets it from its Readable wait.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> value) { FReadDeadline = value; }
  // Lets go of the socket: later sends and receives fail (no number reuse).
  void Detach();
  // Decrypted bytes waiting in the session.
  int32_t Pending();
  // Sends the close notification and takes the peer's, then the socket
  // blocks again for plain use.
  void CloseNotify();
  // How long a handshake, a write or a read without a deadline waits (ms).
  int32_t Timeout = 30000;

  TALPNSelectEvent OnALPNSelect;
  TnyxSSLIO_HandShakeEvent OnSSLIO_HandShake;
  TnyxSSLIO_WriteEvent OnSSLIO_Write;
  TnyxSSLIO_ReadEvent OnSSLIO_Read;

 private:
  friend struct TSSLSocketCallbacks;
  void NewSession();
  void AttachSocket(TSocket handle, const char* failure);
  void ReportCipher();
  template <class E>
  [[noreturn]] void HandshakeFailed(int ret, const char* message);
  // A failed SSL_read / SSL_write / SSL_shutdown: waits (without the lock)
  // for the socket when OpenSSL wants it and gives nothing to try again,
  // else the result (0 closed, -1 the wait ran out, the call's otherwise).
  std::optional<int32_t> FailedIO(int ret, std::unique_lock<std::mutex>& lock,
                                  std::chrono::steady_clock::time_point until);
  bool WaitForHandshake(int ret, std::chrono::steady_clock::time_point until);
  void FeedBioIn(const TIdBytes& bytes);
  TIdBytes DrainBioOut(bool stopOnError);
  IIdSSLOpenSSLCallbackHelper* Helper() const;

  TObject* fParent;
  TOwned<TIdX509> fPeerCert;
  SSL* fSSL = nullptr;
  TOwned<TIdSSLCipher> fSSLCipher;
  TIdSSLContext* fSSLContext = nullptr;
  String fHostName;
  bool FIO = false;
  BIO* FBioIn = nullptr;
  BIO* FBioOut = nullptr;
  String FALPNProtocol;
  bool FIOSSL_HandShake = false;
  // The socket the session runs over, and the state its transport keeps.
  TSocket FHandle = INVALID_SOCKET;
  std::optional<std::chrono::steady_clock::time_point> FReadDeadline;
  std::atomic<bool> FTimedOut{false};  // the handshake's wait ran out
  bool FPeerClosed = false;
  // One call at a time on the session; released while waiting for the socket.
  std::mutex FLock;
};

class TIdSSLOptions : public TPersistent {
  NYX_CLASSNAME(TIdSSLOptions)
 public:
  String RootCertFile, CertFile, KeyFile, DHParamsFile;
  TIdSSLVersion Method() const { return fMethod; }
  void SetMethod(TIdSSLVersion value);
  TIdSSLVersions SSLVersions() const { return fSSLVersions; }
  void SetSSLVersions(TIdSSLVersions value);
  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode;
  int32_t VerifyDepth = 0;
  String VerifyDirs, CipherList;

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  TIdSSLVersion fMethod = sslvTLSv1;
  TIdSSLVersions fSSLVersions{sslvTLSv1};
};

class TIdSSLOptions_Internal : public TIdSSLOptions {
  NYX_CLASSNAME(TIdSSLOptions_Internal)
 public:
  TObject* Parent = nullptr;
};

class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase, public TIdSSLOpenSSLEvents {
  NYX_CLASSNAME(TIdSSLIOHandlerSocketOpenSSL)
 public:
  explicit TIdSSLIOHandlerSocketOpenSSL(TComponent* owner = nullptr);
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  void Open() override;
  void Close() override;
  void AfterAccept() override;
  bool Readable(int32_t msec = IdTimeoutDefault) override;
  void SetPassThrough(bool value) override;
  TIdSSLIOHandlerSocketBase* Clone() override;
  void StartSSL() override;

  TIdSSLOptions* SSLOptions() const { return fxSSLOptions; }
  // Shares options the caller keeps alive (an accepting server's).
  void UseSharedSSLOptions(TIdSSLOptions* options);
  TIdSSLSocket* SSLSocket() const { return fSSLSocket.get(); }
  void SetSSLSocket(TIdSSLSocket* value);
  TIdSSLContext* SSLContext() const { return fSSLContext; }
  // A context this handler borrows (nullptr drops it); the owner frees it.
  void SetSSLContext(TIdSSLContext* value);
  TStrings* ALPNProtocols();
  void SetALPNProtocols(const TStrings* value);
  bool SSL_HandShake() const { return fSSLSocket && fSSLSocket->IOSSL_HandShake(); }
  String GetALPNProtocol() const;
  String GetSSLVersion() const;

  TIOHandlerNotify OnBeforeConnect;

  virtual void DoBeforeConnect();
  virtual void OpenTLSConnection();
  virtual bool FeedHandshakeBytes(const TIdBytes& bytes);
  TIdSSLIOHandlerSocketOpenSSL* OwnerIOHandler() override { return this; }

 protected:
  TObject* EventSender() override { return this; }
  void ConnectToHost() override;
  int32_t ReadDataFromTLS(std::span<uint8_t> buffer) override;
  int32_t WriteDataToTLS(TIdByteSpan bytes) override;
  int32_t CheckForSocketError(int32_t result) override;
  [[noreturn]] void RaiseSocketError(int32_t errorCode) override;
  void InitClientContext();
  void FreeSSLObjects();
  std::shared_ptr<TIdSSLSocket> CurrentSocket();

 private:
  TIdSSLContext* fSSLContext = nullptr;
  bool FOwnsSSLContext = false;  // made by InitClientContext, else borrowed
  TIdSSLOptions* fxSSLOptions = nullptr;  // owned when it is FOwnOptions
  TOwned<TIdSSLOptions_Internal> FOwnOptions;
  // Shared with a writer on another thread that is inside it while the
  // reading thread closes.
  std::shared_ptr<TIdSSLSocket> fSSLSocket;
  std::mutex FSocketLock;  // guards the pointer
  bool fSSLLayerClosed = true;
  TOwned<TStringList> FALPNProtocols;
};

class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandlerSSLBase, public TIdSSLOpenSSLEvents {
  NYX_CLASSNAME(TIdServerIOHandlerSSLOpenSSL)
 public:
  explicit TIdServerIOHandlerSSLOpenSSL(TComponent* owner = nullptr);
  ~TIdServerIOHandlerSSLOpenSSL() override;

  void Init() override;
  void Shutdown() override;
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
  using TIdServerIOHandlerSSLBase::MakeClientIOHandler;
  TIdSSLIOHandlerSocketBase* MakeClientIOHandler() override;
  TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() override;
  TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() override;

  TIdSSLOptions* SSLOptions() const { return FOptions.get(); }
  TIdSSLContext* SSLContext() const { return fSSLContext.get(); }
  bool IO = false;

  TALPNSelectEvent OnALPNSelect;
  TIdSSLIOHandlerSocketOpenSSL* OwnerIOHandler() override { return nullptr; }

 protected:
  TObject* EventSender() override { return this; }

 private:
  TIdSSLIOHandlerSocketOpenSSL* NewPassThroughHandler();
  TOwned<TIdSSLOptions_Internal> FOptions;
  TOwned<TIdSSLContext> fSSLContext;
};

// Copies a handler's settings into a context (the ALPN list is the caller's).
void CopySSLOptionsToContext(const TIdSSLOptions& options, TIdSSLContext& context);

// The registry entry of this provider; the TLS registry starts with it.
TIdSSLRegEntry OpenSSLRegEntry();
// Puts TIdSSLIOHandlerSocketOpenSSL into the framework's I/O handler
// registry (once; later calls do nothing).
void RegisterOpenSSLIOHandlers();

// The type texts of OnStatusInfoEx for an info-callback position.
void StatusTexts(const SSL* session, int32_t where, int32_t ret, String& typeText, String& msgText);

}  // namespace nyx
