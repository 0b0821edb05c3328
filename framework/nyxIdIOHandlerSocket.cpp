#include "framework/nyxIdIOHandlerSocket.h"

#include "framework/nyxIdStackWindows.h"

namespace nyx {

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* owner) : TIdIOHandler(owner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() = default;

void TIdIOHandlerSocket::Open() {
  TIdIOHandler::Open();
  if (FBinding) {
    FBinding->Reset(true);
  } else {
    FBinding = std::make_unique<TIdSocketHandle>();
    FBinding->IO = FIO;
  }
  FBinding->ClientPortMin = BoundPortMin;
  FBinding->ClientPortMax = BoundPortMax;
  if (!FHost.empty() && FPort > 0) ConnectToHost();
}

void TIdIOHandlerSocket::ConnectToHost() {
  NotifyBeforeBind();
  FBinding->SetIPVersion(IPVersion);
  FBinding->AllocateSocket(Id_SOCK_STREAM, 0);
  NotifySocketAllocated();
  if (!BoundIP.empty()) FBinding->SetIP(BoundIP);
  FBinding->SetPort(BoundPort);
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
  if (FBinding) FBinding->CloseSocket();
  CloseHandler(owner);
}

void TIdIOHandlerSocket::AfterAccept() {
  TIdIOHandler::AfterAccept();
  if (FBinding) IPVersion = FBinding->IPVersion();
}

bool TIdIOHandlerSocket::Connected() {
  return (BindingAllocated() && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

int64_t TIdIOHandlerSocket::WriteFile(const String& file, bool enableTransferFile) {
  if (!FileExists(file)) return 0;
  // The kernel's copy goes straight to the socket: not while queued bytes
  // wait to go before it.
  const std::shared_ptr<TIdOutbound> queue = WriteQueue(false);
  if (ServeFileHook && !WriteBufferingActive() && enableTransferFile && BindingAllocated() &&
      (!queue || queue->Empty()))
    return int64_t(ServeFileHook(FBinding->Handle(), file));
  return TIdIOHandler::WriteFile(file, enableTransferFile);
}

int32_t TIdIOHandlerSocket::CheckForSocketError(int32_t result) {
  return StackInstance()->CheckForSocketError(result, {WSAESHUTDOWN, WSAECONNABORTED, WSAECONNRESET, WSAETIMEDOUT});
}

void TIdIOHandlerSocket::RaiseSocketError(int32_t errorCode) {
  StackInstance()->RaiseSocketError(errorCode);
  EIdException::Toss("socket error");  // not reached
}

String TIdIOHandlerSocket::GetDestination() const {
  String result = FHost;
  if (FPort > 0 && FPort != DefaultPort) result += ":" + IntToStr(FPort);
  return result;
}

void TIdIOHandlerSocket::SetDestination(const String& value) {
  size_t colon = value.rfind(':');
  if (colon == String::npos) return;
  SetHost(value.substr(0, colon));
  String portText = Trim(value.substr(colon + 1, 255));
  int32_t port = 0;
  SetPort(TryStrToInt(portText, port) ? port : DefaultPort);
}

bool TIdIOHandlerSocket::UseNagle() const { return FBinding ? FBinding->UseNagle() : FUseNagle; }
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

}  // namespace nyx
