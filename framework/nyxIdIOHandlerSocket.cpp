/*
 * Prepares a socket handle for each open, copies the binding settings to it and decides whether
 * the connect goes straight to Host or through a transparent proxy. Open runs the base open, then
 * OpenBinding, then the virtual ConnectToHost, which relies on the binding being there. Nagle,
 * reuse, linger and IO live both in the handler and in the binding: setters write both, getters
 * prefer the binding once it exists. FImplicitTransparentProxy decides whether dropping a proxy
 * frees it or merely ends its free notification.
 */
#include "framework/nyxIdIOHandlerSocket.h"

#include "framework/nyxIdSocks.h"
#include "framework/nyxIdStackWindows.h"
#include "platform/Owned.h"

namespace nyx {

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* owner) : TIdIOHandler(owner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() = default;

void TIdIOHandlerSocket::Open() {
  TIdIOHandler::Open();
  OpenBinding();
  if (!Host().empty() && FPort > 0) ConnectToHost();
}

void TIdIOHandlerSocket::OpenBinding() {
  // Keeping the same object means a pointer taken from Binding() survives a second Open.
  if (FBinding) {
    FBinding->Reset(true);
  } else {
    FBinding = std::make_unique<TIdSocketHandle>();
    FBinding->IO = FIO;
  }
  FBinding->ClientPortMin = BoundPortMin;
  FBinding->ClientPortMax = BoundPortMax;
}

void TIdIOHandlerSocket::ConnectToHost() {
  NotifyBeforeBind();
  // The socket is made for the address it connects to: the proxy's.
  const TIdCustomTransparentProxy* proxy = ActiveTransparentProxy();
  // Must precede AllocateSocket, because a socket's address family is fixed at creation. An IPv6
  // proxy in front of an IPv4 Host gets an IPv6 socket.
  FBinding->SetIPVersion(proxy ? proxy->IPVersion : IPVersion);
  FBinding->AllocateSocket(Id_SOCK_STREAM, 0);
  NotifySocketAllocated();
  if (!BoundIP.empty()) FBinding->SetIP(BoundIP);
  FBinding->SetPort(BoundPort);
  // Copied again after OpenBinding, so a range changed by an OnBeforeBind or OnSocketAllocated
  // handler still counts for Bind.
  FBinding->ClientPortMin = BoundPortMin;
  FBinding->ClientPortMax = BoundPortMax;
  FBinding->ReuseSocket = FReuseSocket;
  FBinding->Bind();
  FBinding->SetUseNagle(FUseNagle);
  FBinding->SetLingerState(FLingerState);
  NotifyAfterBind();
}

void TIdIOHandlerSocket::Close() {
  // Another thread only shuts the socket down; the owner, whose read then
  // fails, closes it and tells the intercepts, which belong to its thread.
  const bool owner = !FBinding || FBinding->IsOwner();
  // Ownership was read before this call, so CloseHandler gets the answer as it stood when Close
  // began; without a binding the caller counts as owner.
  if (FBinding) FBinding->CloseSocket();
  CloseHandler(owner);
}

void TIdIOHandlerSocket::AfterAccept() {
  TIdIOHandler::AfterAccept();
  if (FBinding) IPVersion = FBinding->IPVersion();
}

bool TIdIOHandlerSocket::Connected() {
  // Unread input keeps the answer true after the handle is gone, so a reader can drain what has
  // already arrived.
  return (BindingAllocated() && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

int64_t TIdIOHandlerSocket::WriteFile(const String& file, bool enableTransferFile) {
  if (!FileExists(file)) return 0;
  // The kernel's copy goes straight to the socket: not while queued bytes
  // wait to go before it.
  const std::shared_ptr<TIdOutbound> queue = WriteQueue(false);
  // An engine's handler sends a file as its reader takes it (WritePaced).
  if (ServeFileHook && !KeepsPacedOutput() && !WriteBufferingActive() && enableTransferFile && BindingAllocated() &&
      (!queue || queue->Empty()))
    return int64_t(ServeFileHook(FBinding->Handle(), file));
  // One failed condition is enough to land here, such as bytes still queued although
  // enableTransferFile is true.
  return TIdIOHandler::WriteFile(file, enableTransferFile);
}

std::shared_ptr<TIdOutbound> TIdIOHandlerSocket::PacingQueue() {
  return BindingAllocated() ? FBinding->FindOutbound() : nullptr;
}

int32_t TIdIOHandlerSocket::CheckForSocketError(int32_t result) {
  return StackInstance()->CheckForSocketError(result, {WSAESHUTDOWN, WSAECONNABORTED, WSAECONNRESET, WSAETIMEDOUT});
}

void TIdIOHandlerSocket::RaiseSocketError(int32_t errorCode) {
  StackInstance()->RaiseSocketError(errorCode);
  EIdException::Toss("socket error");  // not reached
}

String TIdIOHandlerSocket::GetDestination() const {
  String result = Host();
  if (FPort > 0 && FPort != DefaultPort) result += ":" + IntToStr(FPort);
  return result;
}

void TIdIOHandlerSocket::SetDestination(const String& value) {
  // Splits at the last colon: "[::1]:8080" gives host "[::1]" and port 8080, while "host:http"
  // falls back to DefaultPort.
  size_t colon = value.rfind(':');
  if (colon == String::npos) return;
  SetHost(value.substr(0, colon));
  String portText = Trim(value.substr(colon + 1, 255));
  int32_t port = 0;
  SetPort(TryStrToInt(portText, port) ? port : DefaultPort);
}

bool TIdIOHandlerSocket::UseNagle() const { return FBinding ? FBinding->UseNagle() : FUseNagle; }
// The stored value is what the next ConnectToHost applies; an existing binding gets it at once.
void TIdIOHandlerSocket::SetUseNagle(bool value) {
  FUseNagle = value;
  if (FBinding) FBinding->SetUseNagle(value);
}
TIdReuseSocket TIdIOHandlerSocket::ReuseSocket() const { return FBinding ? FBinding->ReuseSocket : FReuseSocket; }
void TIdIOHandlerSocket::SetReuseSocket(TIdReuseSocket value) {
  FReuseSocket = value;
  if (FBinding) FBinding->ReuseSocket = value;
}
int32_t TIdIOHandlerSocket::LingerState() const { return FBinding ? FBinding->LingerState() : FLingerState; }
void TIdIOHandlerSocket::SetLingerState(int32_t value) {
  FLingerState = value;
  if (FBinding) FBinding->SetLingerState(value);
}
bool TIdIOHandlerSocket::IO() const { return FBinding ? FBinding->IO : FIO; }
void TIdIOHandlerSocket::SetIO(bool value) {
  FIO = value;
  if (FBinding) FBinding->IO = value;
}

TIdCustomTransparentProxy* TIdIOHandlerSocket::TransparentProxy() {
  // Reading this can create a proxy, which is why ActiveTransparentProxy looks at the field
  // instead.
  if (!FTransparentProxy) {
    FTransparentProxy = new TIdSocksInfo(this);
    FImplicitTransparentProxy = true;
  }
  return FTransparentProxy;
}

void TIdIOHandlerSocket::SetTransparentProxy(TIdCustomTransparentProxy* aValue) {
  // Without this return, handing back the handler's own proxy would free it below and then store
  // the dead pointer.
  if (aValue == FTransparentProxy) return;
  if (aValue && !aValue->Owner()) {
    // A copy of the caller's proxy, of its class, kept by the handler.
    if (FTransparentProxy && (!FImplicitTransparentProxy || FTransparentProxy->ClassName() != aValue->ClassName()))
      SetTransparentProxy(nullptr);
    // An owned copy of the same class is kept and just reassigned; otherwise the recursive call
    // has left the field null.
    if (!FTransparentProxy) {
      FTransparentProxy = aValue->CreateLike(this);
      FImplicitTransparentProxy = true;
    }
    FTransparentProxy->Assign(aValue);
    return;
  }
  if (FTransparentProxy) {
    TIdCustomTransparentProxy* old = FTransparentProxy;
    // Cleared before the free, so a removal notice sent meanwhile no longer matches the field in
    // Notification.
    FTransparentProxy = nullptr;
    if (FImplicitTransparentProxy)
      old->Free();
    else
      old->RemoveFreeNotification(this);
    FImplicitTransparentProxy = false;
  }
  if (aValue) {
    FTransparentProxy = aValue;
    // Lets Notification clear the pointer if the proxy's owner destroys it first.
    aValue->FreeNotification(this);
  }
}

TIdCustomTransparentProxy* TIdIOHandlerSocket::ActiveTransparentProxy() const {
  if (FProxySuspended || !FTransparentProxy || !FTransparentProxy->Enabled()) return nullptr;
  return FTransparentProxy;
}

void TIdIOHandlerSocket::OpenStraight(const String& aHost, uint16_t aPort, TIdIPVersion aIPVersion) {
  const String host = Host();
  const int32_t port = FPort;
  const TIdIPVersion version = IPVersion;
  // Set up before the fields change, so they are restored even when Open throws.
  auto restore = OnScopeExit([&] {
    StoreHost(host);
    FPort = port;
    IPVersion = version;
    FProxySuspended = false;
  });
  StoreHost(aHost);
  FPort = aPort;
  IPVersion = aIPVersion;
  FProxySuspended = true;
  Open();
}

void TIdIOHandlerSocket::Notification(TComponent* aComponent, TOperation aOperation) {
  if (aOperation == opRemove && aComponent == FTransparentProxy) {
    FTransparentProxy = nullptr;
    FImplicitTransparentProxy = false;
  }
  TIdIOHandler::Notification(aComponent, aOperation);
}

void TIdIOHandlerSocket::BeforeDestruction() {
  // Done ahead of the base teardown, so a referenced proxy drops its link to this handler.
  SetTransparentProxy(nullptr);
  TIdIOHandler::BeforeDestruction();
}

}  // namespace nyx
