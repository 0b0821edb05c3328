/*
 * Opens outgoing connections from settings that live in the client's own fields and so outlast any
 * handler. Most setters write the field first and then the present handler; ApplySettings copies
 * the whole set when a handler is attached and again just before it is opened. Connect checks host
 * and port, makes a handler if there is none, opens it and reports the connection, undoing its
 * work if any of these steps throws.
 */
#include "framework/nyxIdTCPClient.h"

namespace nyx {

TIdTCPClientCustom::TIdTCPClientCustom(TComponent* AOwner) : TIdTCPConnection(AOwner) {}

void TIdTCPClientCustom::ApplySettings(bool AWithDestination) {
  TIdIOHandler* h = FIOHandler;
  if (h == nullptr) return;
  // Goes in before the port and host, so the stored port and host are written last. An empty
  // destination is not passed on.
  if (AWithDestination && !FDestination.empty()) h->SetDestination(FDestination);
  h->SetPort(FPort);
  h->SetHost(FHost);
  h->ConnectTimeout = FConnectTimeout;
  h->ReadTimeout = FReadTimeout;
  // Null when the handler is not a socket handler; the settings below are then skipped.
  if (TIdIOHandlerSocket* s = FSocket) {
    s->BoundIP = FBoundIP;
    s->BoundPort = FBoundPort;
    s->BoundPortMin = FBoundPortMin;
    s->BoundPortMax = FBoundPortMax;
    s->IPVersion = FIPVersion;
    s->SetReuseSocket(FReuseSocket);
    s->SetUseNagle(FUseNagle);
    s->SetLingerState(FLingerState);
    s->OnBeforeBind = FOnBeforeBind;
    s->OnAfterBind = FOnAfterBind;
    s->OnSocketAllocated = FOnSocketAllocated;
  }
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* AValue) {
  TIdTCPConnection::SetIOHandler(AValue);
  // Runs after the base call because it works on the FIOHandler and FSocket set there. With a null
  // handler it does nothing.
  ApplySettings(false);
}

TIdIOHandler* TIdTCPClientCustom::CreateImplicitIOHandler() { return TIdIOHandler::MakeDefaultIOHandler(this); }

void TIdTCPClientCustom::Connect() {
  // All three checks come before a handler is made, so a refused call leaves no implicit handler
  // behind.
  if (Connected()) throw EIdAlreadyConnected(RSAlreadyConnected);
  if (FHost.empty()) throw EIdHostRequired(RSHostRequired);
  if (FPort == 0) throw EIdPortRequired(RSPortRequired);
  if (FIOHandler == nullptr) {
    TIdIOHandler* h = CreateImplicitIOHandler();
    SetIOHandler(h);
    // From here on the next SetIOHandler frees this handler instead of just letting go of it; the
    // cleanup below relies on that.
    FManagedIOHandler = true;
    h->OnStatus = OnStatus;
  }
  try {
    // The destination reaches the handler only here, as SetDestination merely stores it. Values
    // set directly on the handler are overwritten by the stored ones.
    ApplySettings(true);
    FIOHandler->Open();
    if (TIdConnectionIntercept* i = FIOHandler->Intercept()) i->Connect(this);
    DoStatus(hsConnected, {FHost});
    // Still inside the try: an exception from an OnConnected callback also closes the connection.
    DoConnected();
  } catch (...) {
    if (FIOHandler != nullptr) {
      // A failing Close is dropped so that the rethrow below reports the error that ended the
      // connect.
      try {
        FIOHandler->Close();
      } catch (...) {
      }
      // A borrowed handler stays attached, closed, for another attempt.
      if (FManagedIOHandler) SetIOHandler(nullptr);
    }
    throw;
  }
}

void TIdTCPClientCustom::Connect(const String& AHost) {
  SetHost(AHost);
  Connect();
}

void TIdTCPClientCustom::Connect(const String& AHost, uint16_t APort) {
  SetHost(AHost);
  SetPort(APort);
  Connect();
}

String TIdTCPClientCustom::ConnectAndGetAll() {
  Connect();
  String all;
  try {
    all = FIOHandler->AllData();
  } catch (...) {
    // Needed only for a failed read; a failed Connect has already cleaned up after itself.
    Disconnect();
    throw;
  }
  Disconnect();
  return all;
}

void TIdTCPClientCustom::DoConnected() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClientCustom::SetHost(const String& AValue) {
  FHost = AValue;
  if (FIOHandler) FIOHandler->SetHost(AValue);
}

void TIdTCPClientCustom::SetPort(uint16_t AValue) {
  FPort = AValue;
  if (FIOHandler) FIOHandler->SetPort(AValue);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion AValue) {
  FIPVersion = AValue;
  if (FSocket) FSocket->IPVersion = AValue;
}

void TIdTCPClientCustom::SetConnectTimeout(int32_t AValue) {
  FConnectTimeout = AValue;
  if (FIOHandler) FIOHandler->ConnectTimeout = AValue;
}

// The handler's value wins because its field can be changed without going through SetReadTimeout.
int32_t TIdTCPClientCustom::ReadTimeout() const { return FIOHandler ? FIOHandler->ReadTimeout : FReadTimeout; }

void TIdTCPClientCustom::SetReadTimeout(int32_t AValue) {
  FReadTimeout = AValue;
  if (FIOHandler) FIOHandler->ReadTimeout = AValue;
}

void TIdTCPClientCustom::SetBoundIP(const String& AValue) {
  FBoundIP = AValue;
  if (FSocket) FSocket->BoundIP = AValue;
}

void TIdTCPClientCustom::SetBoundPort(uint16_t AValue) {
  FBoundPort = AValue;
  if (FSocket) FSocket->BoundPort = AValue;
}

void TIdTCPClientCustom::SetBoundPortMin(uint16_t AValue) {
  FBoundPortMin = AValue;
  if (FSocket) FSocket->BoundPortMin = AValue;
}

void TIdTCPClientCustom::SetBoundPortMax(uint16_t AValue) {
  FBoundPortMax = AValue;
  if (FSocket) FSocket->BoundPortMax = AValue;
}

TIdReuseSocket TIdTCPClientCustom::ReuseSocket() const { return FSocket ? FSocket->ReuseSocket() : FReuseSocket; }

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket AValue) {
  FReuseSocket = AValue;
  if (FSocket) FSocket->SetReuseSocket(AValue);
}

bool TIdTCPClientCustom::UseNagle() const { return FSocket ? FSocket->UseNagle() : FUseNagle; }

void TIdTCPClientCustom::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (FSocket) FSocket->SetUseNagle(AValue);
}

void TIdTCPClientCustom::SetLingerState(int32_t AValue) {
  FLingerState = AValue;
  if (FSocket) FSocket->SetLingerState(AValue);
}

void TIdTCPClientCustom::SetOnBeforeBind(std::function<void(TObject*)> AValue) {
  FOnBeforeBind = std::move(AValue);
  // Copies from the field, since AValue has just been moved from.
  if (FSocket) FSocket->OnBeforeBind = FOnBeforeBind;
}

void TIdTCPClientCustom::SetOnAfterBind(std::function<void(TObject*)> AValue) {
  FOnAfterBind = std::move(AValue);
  if (FSocket) FSocket->OnAfterBind = FOnAfterBind;
}

void TIdTCPClientCustom::SetOnSocketAllocated(std::function<void(TObject*)> AValue) {
  FOnSocketAllocated = std::move(AValue);
  if (FSocket) FSocket->OnSocketAllocated = FOnSocketAllocated;
}

}  // namespace nyx
