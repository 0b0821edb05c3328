#include "toolkit/nyxIdSSLOpenSSLIOHandler.h"

#include "framework/nyxIdWinsock2.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

using namespace OpenSSL;

namespace {

constexpr int kSSLErrorNone = 0;

}  // namespace

// ---- options ---------------------------------------------------------------------------

void TIdSSLOptions::SetMethod(TIdSSLVersion value) {
  fMethod = value;
  fSSLVersions = value == sslvSSLv23 ? AllSSLVersions : TIdSSLVersions{value};
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions value) {
  fSSLVersions = value;
  const TIdSSLVersions real = value * AllSSLVersions;
  const bool onlyOne = real.Bits() != 0 && (real.Bits() & (real.Bits() - 1)) == 0 && real == value;
  if (onlyOne) {
    for (TIdSSLVersion v : {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3})
      if (value.Contains(v)) fMethod = v;
    return;
  }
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
  d->SetMethod(fMethod);
  d->SetSSLVersions(fSSLVersions);
  d->Mode = Mode;
  d->VerifyMode = VerifyMode;
  d->VerifyDepth = VerifyDepth;
  d->VerifyDirs = VerifyDirs;
  d->CipherList = CipherList;
}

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

// ---- client handler --------------------------------------------------------------------

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TComponent* owner) : TIdSSLIOHandlerSocketBase(owner) {
  FOwnOptions.reset(new TIdSSLOptions_Internal);
  FOwnOptions->Parent = this;
  fxSSLOptions = FOwnOptions.get();
}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() { FreeSSLObjects(); }

void TIdSSLIOHandlerSocketOpenSSL::UseSharedSSLOptions(TIdSSLOptions* options) {
  fxSSLOptions = options ? options : FOwnOptions.get();
}

std::shared_ptr<TIdSSLSocket> TIdSSLIOHandlerSocketOpenSSL::CurrentSocket() {
  std::lock_guard<std::mutex> guard(FSocketLock);
  return fSSLSocket;
}

void TIdSSLIOHandlerSocketOpenSSL::SetSSLSocket(TIdSSLSocket* value) {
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
  SetSSLSocket(nullptr);
  SetSSLContext(nullptr);
}

void TIdSSLIOHandlerSocketOpenSSL::SetSSLContext(TIdSSLContext* value) {
  // A borrowed context is not looked at: an accepting server frees its own
  // when it stops, and this handler may be freed after that.
  if (FOwnsSSLContext && fSSLContext != value) TObject::Free(fSSLContext);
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
  return data ? String(reinterpret_cast<const char*>(data), length) : String();
}

String TIdSSLIOHandlerSocketOpenSSL::GetSSLVersion() const {
  if (!fSSLSocket || !fSSLSocket->Session() || !SSL_get_version) return String();
  const char* version = SSL_get_version(fSSLSocket->Session());
  return version ? version : "";
}

void TIdSSLIOHandlerSocketOpenSSL::InitClientContext() {
  if (fSSLContext) return;
  TOwned<TIdSSLContext> context(new TIdSSLContext);
  context->Parent = this;
  CopySSLOptionsToContext(*fxSSLOptions, *context);
  context->VerifyOn = bool(OnVerifyPeer);
  context->StatusInfoOn = bool(OnStatusInfo) || bool(OnStatusInfoEx);
  if (FALPNProtocols) context->ALPNProtocols()->Assign(FALPNProtocols.get());
  context->BuildContext(sslCtxClient);
  fSSLContext = context.release();
  FOwnsSSLContext = true;
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectToHost() {
  try {
    InitClientContext();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    if (!fPassThrough) throw;
  }
  {
    // A proxy's negotiation runs in plain text.
    const bool passThrough = fPassThrough;
    auto restore = OnScopeExit([this, passThrough] { fPassThrough = passThrough; });
    fPassThrough = true;
    TIdSSLIOHandlerSocketBase::ConnectToHost();
  }
  // A proxy that closed after asking for credentials was connected to again,
  // and that close freed the context.
  if (!fPassThrough) InitClientContext();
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
    Close();
    throw;
  }
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int32_t msec) {
  if (fPassThrough) return TIdSSLIOHandlerSocketBase::Readable(msec);
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket || !socket->Session()) return false;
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
    if (std::shared_ptr<TIdSSLSocket> socket = CurrentSocket()) socket->CloseNotify();
    if (BindingAllocated()) {
      FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, 0);
      FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 0);
    }
  } else if (BindingAllocated()) {
    if (!fSSLContext) EIdOSSLCouldNotLoadSSLLibrary::Toss(RSOSSLCouldNotLoadSSLLibrary);
    OpenTLSConnection();
  }
  fPassThrough = value;
}

void TIdSSLIOHandlerSocketOpenSSL::OpenTLSConnection() {
  Assert(BindingAllocated(), "TIdSSLIOHandlerSocketOpenSSL: no socket");
  // A session closed by a switch to plain text is not started again.
  if (fSSLSocket && fSSLSocket->Session()) {
    auto* fresh = new TIdSSLSocket(fSSLSocket->Parent());
    fresh->OnALPNSelect = fSSLSocket->OnALPNSelect;
    SetSSLSocket(fresh);
  }
  if (!fSSLSocket) SetSSLSocket(new TIdSSLSocket(this));
  Assert(fSSLSocket->SSLContext() == nullptr, "TIdSSLIOHandlerSocketOpenSSL: context set");
  fSSLSocket->SetSSLContext(fSSLContext);
  const int32_t timeout = ReadTimeout < 1 ? 30000 : ReadTimeout;
  // An engine's socket (IO) is never waited on: its session runs over
  // memory buffers, so the time-outs would be two system calls for nothing.
  if (!IO()) {
    FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, timeout);
    FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, timeout);
  }
  fSSLSocket->Timeout = timeout;
  // Plain bytes still waiting for the peer go first: the handshake joins
  // them. Otherwise the queue is made on the first write, when the owner
  // has set its stall time-out.
  fSSLSocket->SetWriteQueue(FBinding->FindOutbound());
  TIdSSLMode mode = fSSLContext->Mode();
  if (mode != sslmClient && mode != sslmServer) mode = fIsPeer ? sslmServer : sslmClient;
  if (mode == sslmClient) {
    String host;
    if (!FURIToCheck.empty()) {
      TIdURI uri(FURIToCheck);
      host = uri.Host;
    }
    if (host.empty()) host = Host();
    fSSLSocket->SetHostName(host);
    fSSLSocket->Connect(FBinding->Handle());
  } else {
    fSSLSocket->SetHostName(String());
    fSSLSocket->Accept(FBinding->Handle());
  }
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
  auto clear = OnScopeExit([&socket] { socket->SetReadDeadline(std::nullopt); });
  return socket->Recv(buffer);
}

int32_t TIdSSLIOHandlerSocketOpenSSL::WriteDataToTLS(TIdByteSpan bytes) {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!socket) return 0;
  // The records wait in the socket's queue for a peer that reads slowly,
  // as plain writes do.
  if (!socket->HasWriteQueue() && FBinding)
    if (std::shared_ptr<TIdOutbound> queue = FBinding->Outbound()) socket->SetWriteQueue(std::move(queue));
  // The socket's owner (the connection's own thread, a client's caller) waits
  // for room as its peer reads; other threads' writes (broadcasts) never
  // wait, and the queue's bound drops a peer that stopped reading.
  return socket->Send(bytes, FBinding && FBinding->IsOwner(), WriteDeadline);
}

int32_t TIdSSLIOHandlerSocketOpenSSL::CheckForSocketError(int32_t result) {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (fPassThrough || !socket || !socket->Session()) return TIdSSLIOHandlerSocketBase::CheckForSocketError(result);
  // A wait that ran out left the stack's time-out code behind.
  if (socket->TimedOut()) return TIdSSLIOHandlerSocketBase::CheckForSocketError(result);
  const int32_t code = socket->TranslateSSLError(result);
  if (code == kSSLErrorNone) return 0;
  if (code != SSL_ERROR_SYSCALL) EIdOpenSSLAPISSLError::RaiseExceptionCode<EIdOpenSSLAPISSLError>(code, result, String());
  return TIdSSLIOHandlerSocketBase::CheckForSocketError(-1);
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseSocketError(int32_t errorCode) {
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  if (!fPassThrough && socket && errorCode != WSAECONNABORTED && errorCode != WSAECONNRESET &&
      errorCode != WSAESHUTDOWN && errorCode != WSAETIMEDOUT)
    EIdOpenSSLAPISSLError::RaiseException<EIdOpenSSLAPISSLError>(socket->Session(), errorCode, String());
  TIdSSLIOHandlerSocketBase::RaiseSocketError(errorCode);
}

TIdSSLIOHandlerSocketBase* TIdSSLIOHandlerSocketOpenSSL::Clone() {
  auto* h = new TIdSSLIOHandlerSocketOpenSSL;
  h->SSLOptions()->Assign(fxSSLOptions);
  h->OnStatusInfo = [this](const String& msg) { DoStatusInfo(msg); };
  h->OnGetPassword = [this](String& password) { DoGetPassword(password); };
  h->OnVerifyPeer = [this](TIdX509* cert, bool ok, int32_t depth, int32_t error) {
    return DoVerifyPeer(cert, ok, depth, error);
  };
  h->OnGetPasswordEx = OnGetPasswordEx;
  h->SetSSLSocket(new TIdSSLSocket(this));
  return h;
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnect() {
  if (OnBeforeConnect) OnBeforeConnect(this);
}

}  // namespace nyx
