/*
 * Passes connection events along a chain of intercepts by nested calls. Connect and Send run this
 * object's own handler before the next link, Disconnect and Receive after it, so changes made to
 * outgoing data can be undone in reverse order on incoming data. The calls end only because
 * SetIntercept refuses loops.
 */
#include "framework/nyxIdIntercept.h"

#include "platform/Format.h"

namespace nyx {

TIdConnectionIntercept::TIdConnectionIntercept(TComponent* owner) : TIdBaseComponent(owner) {}

void TIdConnectionIntercept::Connect(TComponent* connection) {
  FConnection = connection;
  if (OnConnect) OnConnect(this);
  if (FIntercept) FIntercept->Connect(connection);
}

void TIdConnectionIntercept::Disconnect() {
  if (FIntercept) FIntercept->Disconnect();
  if (OnDisconnect) OnDisconnect(this);
  // Cleared last, so OnDisconnect handlers can still read Connection().
  FConnection = nullptr;
}

void TIdConnectionIntercept::Receive(TIdBytes& buffer) {
  if (FIntercept) FIntercept->Receive(buffer);
  if (OnReceive) OnReceive(this, buffer);
}

void TIdConnectionIntercept::Send(TIdBytes& buffer) {
  if (OnSend) OnSend(this, buffer);
  if (FIntercept) FIntercept->Send(buffer);
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* value) {
  if (value == FIntercept) return;
  // Also catches value being this object itself, and raises before the old link is touched.
  for (TIdConnectionIntercept* next = value; next; next = next->FIntercept)
    if (next == this)
      EIdInterceptCircularLink::Toss(Format("%s: Circular links are not allowed", {ClassName()}));
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = value;
  if (FIntercept) FIntercept->FreeNotification(this);
}

void TIdConnectionIntercept::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component == FIntercept) FIntercept = nullptr;
  TIdBaseComponent::Notification(component, operation);
}

}  // namespace nyx
