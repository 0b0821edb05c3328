/*
 * Joins an I/O handler, an optional intercept and lazily made reply objects into one connection.
 * SetIOHandler attaches and releases handlers and keeps FSocket and FManagedIOHandler in step with
 * FIOHandler; Notification clears the same fields when a handler is freed elsewhere. A command
 * goes from SendCmd through the handler to GetInternalResponse, which fills LastCmdResult, and
 * CheckResponse then returns the code or throws. The transport watch sits in an atomic slot, so
 * that telling it and clearing it cannot both claim it.
 */
#include "framework/nyxIdTCPConnection.h"

#include <algorithm>

namespace nyx {

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner) : TIdComponent(AOwner) {}

TIdReply* TIdTCPConnection::ReplyIn(std::unique_ptr<TIdReply>& slot) const {
  // The slots are mutable, so even a const getter can make the reply on first use.
  if (!slot) slot.reset(DefaultReplyClass()(nullptr, nullptr));
  return slot.get();
}

TIdTCPConnection::~TIdTCPConnection() = default;

void TIdTCPConnection::SetTransportWatch(TIdTransportWatch* AWatch) {
  TIdTransportWatch* present = nullptr;
  // On failure the exchange puts the watch it found into present: setting the same watch twice is
  // accepted, a different one throws. Null does not clear a watch that is set.
  if (!FTransportWatch.compare_exchange_strong(present, AWatch, std::memory_order_acq_rel) && present != AWatch)
    throw EIdException(RSTransportWatched);
}

bool TIdTCPConnection::ClearTransportWatch(TIdTransportWatch* AWatch) noexcept {
  // Success means the caller took the watch out of the slot and TellTransportWatch can no longer
  // find it. A failed exchange changes only the local copy of AWatch.
  return FTransportWatch.compare_exchange_strong(AWatch, nullptr, std::memory_order_acq_rel);
}

void TIdTCPConnection::TellTransportWatch() {
  // Empties the slot before calling, so a watch is told once even when both BeforeDestruction and
  // SetIOHandler get here.
  if (TIdTransportWatch* watch = FTransportWatch.exchange(nullptr, std::memory_order_acq_rel)) watch->TransportGone();
}

void TIdTCPConnection::BeforeDestruction() {
  // Comes first, so the watch hears of it while the handler still exists, and also when there is
  // no handler or a borrowed one.
  TellTransportWatch();
  if (FIOHandler != nullptr) {
    try {
      FIOHandler->Close();
    } catch (...) {
      // Destruction goes on: a failing close must not leak the handler.
    }
    SetIOHandler(nullptr);
  }
  TIdComponent::BeforeDestruction();
}

TIdConnectionIntercept* TIdTCPConnection::GetIntercept() const {
  // With a handler present its intercept is the answer, even when that is null.
  return FIOHandler != nullptr ? FIOHandler->Intercept() : FIntercept;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
  // Null counts as different too: an intercept already on the handler cannot be replaced or
  // removed through this method.
  if (FIOHandler != nullptr && FIOHandler->Intercept() != nullptr && FIOHandler->Intercept() != AValue)
    throw EIdException(RSInterceptIsDifferent);
  if (FIntercept != AValue) {
    // The free notification moves along with the pointer, so that Notification can clear
    // FIntercept when the intercept is freed.
    if (FIntercept) FIntercept->RemoveFreeNotification(this);
    FIntercept = AValue;
    if (FIntercept) FIntercept->FreeNotification(this);
  }
  if (FIOHandler) FIOHandler->SetIntercept(AValue);
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AValue) {
  // Checked before anything changes, so a refused handler leaves the present one attached.
  if (AValue != nullptr && AValue->Intercept() != nullptr && FIntercept != nullptr &&
      AValue->Intercept() != FIntercept)
    throw EIdException(RSInterceptIsDifferent);
  // Without this, setting a managed handler again would free it and then attach the freed object.
  if (AValue == FIOHandler) return;
  if (FIOHandler != nullptr) {
    TIdIOHandler* old = FIOHandler;
    // Cleared before the old handler is released, so a removal notice sent while it is freed no
    // longer matches FIOHandler.
    FIOHandler = nullptr;
    FSocket = nullptr;
    if (FManagedIOHandler) {
      // The next handler starts as borrowed; whoever creates one sets the flag after attaching it.
      FManagedIOHandler = false;
      TellTransportWatch();
      old->Free();
    } else {
      // A borrowed handler lives on and may already report to another connection, so its work
      // target is cleared only if it is still this one.
      if (old->WorkTarget() == this) old->SetWorkTarget(nullptr);
      old->RemoveFreeNotification(this);
    }
  }
  FIOHandler = AValue;
  if (FIOHandler != nullptr) {
    FIOHandler->FreeNotification(this);
    FIOHandler->SetWorkTarget(this);
    // Without an intercept of its own, the connection leaves the handler's in place.
    if (FIntercept) FIOHandler->SetIntercept(FIntercept);
    FSocket = dynamic_cast<TIdIOHandlerSocket*>(FIOHandler);
  }
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
  // The component is being freed by someone else, so its pointers are only forgotten, with no
  // Close or Free. Dropping the managed flag keeps a later borrowed handler from being freed.
  if (AOperation == opRemove) {
    if (AComponent == FIntercept) FIntercept = nullptr;
    if (AComponent == FIOHandler) {
      TellTransportWatch();
      FIOHandler = nullptr;
      FSocket = nullptr;
      FManagedIOHandler = false;
    }
  }
  TIdComponent::Notification(AComponent, AOperation);
}

void TIdTCPConnection::CheckCanCreateIOHandler() {
  if (Connected()) throw EIdException(RSIOHandlerCannotChange);
}

bool TIdTCPConnection::Connected() { return FIOHandler != nullptr && FIOHandler->Connected(); }

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
  try {
    // The peer can be told only while the handler is still open, so this precedes Close.
    if (ANotifyPeer && Connected()) DisconnectNotifyPeer();
  } catch (...) {
    // The peer may already be gone; the local close goes on.
  }
  // Tests Opened, not Connected, so a connection the peer has ended is still closed and reported
  // here. A second call finds nothing open and raises no second event. The handler stays attached
  // for reuse.
  if (FIOHandler != nullptr && FIOHandler->Opened()) {
    DoStatus(hsDisconnecting);
    FIOHandler->Close();
    DoDisconnected();
    DoStatus(hsDisconnected);
  }
}

void TIdTCPConnection::DoDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
  if (FIOHandler != nullptr)
    FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  else if (ARaiseExceptionIfDisconnected)
    throw EIdException(RSNotConnectedText);
}

void TIdTCPConnection::CheckHandler() {
  if (FIOHandler == nullptr) throw EIdNotConnected(RSNotConnectedText);
}

int16_t TIdTCPConnection::SendCmd(const String& AOut, const std::vector<int16_t>& AResponse,
                                  const IIdTextEncodingPtr& AEncoding) {
  CheckHandler();
  // Descendants can act here, once a handler is known to exist and before the command is written.
  BeforeCommandSend();
  FIOHandler->WriteLn(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

int16_t TIdTCPConnection::SendCmd(const String& AOut, int16_t AResponse, const IIdTextEncodingPtr& AEncoding) {
  // An empty list accepts every code, so -1 becomes {} while 250 becomes {250}.
  if (AResponse < 0) return SendCmd(AOut, std::vector<int16_t>{}, AEncoding);
  return SendCmd(AOut, std::vector<int16_t>{AResponse}, AEncoding);
}

String TIdTCPConnection::SendCmd(const String& AOut, const String& AResponse, const IIdTextEncodingPtr& AEncoding) {
  CheckHandler();
  BeforeCommandSend();
  FIOHandler->WriteLn(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

void TIdTCPConnection::GetInternalResponse(const IIdTextEncodingPtr& AEncoding) {
  CheckHandler();
  TStringList lines;
  for (;;) {
    String line = FIOHandler->ReadLnWait(INT32_MAX, AEncoding);
    lines.Add(line);
    // Tested before the count, so a reply whose 10000th line is the end marker passes; one that
    // goes on after it throws. The lines are parsed only once the reply is complete.
    if (LastCmdResult()->IsEndMarker(line)) break;
    // Each line is bounded by MaxLineLength; the count is bounded here so a
    // peer cannot grow a reply without end.
    if (lines.Count() >= IdMaxReplyLines) throw EIdMaxCaptureLineExceeded(RSMaxReplyLinesExceeded);
  }
  LastCmdResult()->SetFormattedReply(lines);
}

int16_t TIdTCPConnection::GetResponse(const std::vector<int16_t>& AAllowedResponses,
                                      const IIdTextEncodingPtr& AEncoding) {
  GetInternalResponse(AEncoding);
  return CheckResponse(int16_t(LastCmdResult()->NumericCode()), AAllowedResponses);
}

int16_t TIdTCPConnection::GetResponse(int16_t AAllowedResponse, const IIdTextEncodingPtr& AEncoding) {
  if (AAllowedResponse < 0) return GetResponse(std::vector<int16_t>{}, AEncoding);
  return GetResponse(std::vector<int16_t>{AAllowedResponse}, AEncoding);
}

String TIdTCPConnection::GetResponse(const String& AAllowedResponse, const IIdTextEncodingPtr& AEncoding) {
  GetInternalResponse(AEncoding);
  return CheckResponse(LastCmdResult()->Code(), AAllowedResponse);
}

int16_t TIdTCPConnection::CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses) {
  // An unlisted code ends in a throw, so the return below is reached only by accepted codes.
  if (!AAllowedResponses.empty() &&
      std::find(AAllowedResponses.begin(), AAllowedResponses.end(), AResponse) == AAllowedResponses.end())
    RaiseExceptionForLastCmdResult();
  return AResponse;
}

String TIdTCPConnection::CheckResponse(const String& AResponse, const String& AAllowedResponse) {
  // The text form ignores case, and an empty allowed code accepts every reply.
  if (!AAllowedResponse.empty() && !SameText(AResponse, AAllowedResponse)) RaiseExceptionForLastCmdResult();
  return AResponse;
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult() {
  LastCmdResult()->RaiseReplyError();
  // A reply class whose RaiseReplyError returns still must not let the
  // unexpected reply pass.
  throw EIdReplyRFCError(LastCmdResult()->NumericCode(), LastCmdResult()->Text().Text());
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult(const TExceptionClass& AException) {
  AException.Toss(LastCmdResult()->Text().Text());
}

void TIdTCPConnection::WriteHeader(const TStrings& AHeader) {
  CheckHandler();
  FIOHandler->WriteBuffered([&] {
    for (int i = 0; i < AHeader.Count(); ++i) {
      String line = AHeader.Get(i);
      // Only the first '=' is the separator: "Name=a=b" becomes "Name: a=b". An entry without one
      // is sent unchanged.
      size_t eq = line.find('=');
      if (eq != String::npos) line.replace(eq, 1, ": ");
      FIOHandler->WriteLn(line);
    }
    FIOHandler->WriteLn();
  });
}

void TIdTCPConnection::WriteRFCStrings(const TStrings& AStrings) {
  CheckHandler();
  FIOHandler->WriteRFCStrings(AStrings, true);
}

}  // namespace nyx
