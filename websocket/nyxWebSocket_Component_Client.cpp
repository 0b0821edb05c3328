/*
 * Ties a WebSocket client component to its watchdog, its protocol and API components, and the
 * release of its last connection. An API and its client are linked through RegisterAPI, which sets
 * the API's FClient and passes the API's URL on to the client; a removal notice clears that
 * pointer again. Connect reports stop the watchdog and disconnect reports may start it. Under
 * neNoSync a finished connection is parked in FDelayedFreeConnection, which FDelayedLock guards.
 */
#include "websocket/nyxWebSocket_Component_Client.h"

#include <utility>

#include "platform/Format.h"

namespace nyx {

namespace {

// A dynamic_cast of a null pointer yields null, so a nil API raises the same exception as one of
// the wrong class, with "nil" in place of the class name.
TnyxWSAPI_client* ClientAPI(TnyxWSAPI* aObject) {
  auto* api = dynamic_cast<TnyxWSAPI_client*>(aObject);
  if (!api) throw Exception(Format("Error API: %s not supported.", {aObject ? aObject->ClassName() : String("nil")}));
  return api;
}

}  // namespace

TnyxWSComponent_Client::TnyxWSComponent_Client(TComponent* AOwner)
    : TnyxWSComponent(AOwner), FWatchDog(MakeOwned<TnyxWSWatchDogClient_Options>()) {
  FWatchDog->Enabled = false;
  FWatchDog->Interval = 10;
  // Zero means no limit: DoNotifyDisconnect starts the watchdog whatever the count of attempts is.
  FWatchDog->Attempts = 0;
}

void TnyxWSComponent_Client::BeforeDestruction() {
  TnyxWSComponent::BeforeDestruction();
  TnyxRef<TnyxWSConnection> delayed;
  {
    // The reference is moved out under the lock and freed after it, so Free() does not run while
    // FDelayedLock is held.
    std::lock_guard guard(FDelayedLock);
    delayed = std::move(FDelayedFreeConnection);
  }
  if (delayed && !delayed->Freed()) delayed->Free();
}

void TnyxWSComponent_Client::RegisterProtocol(TnyxWSProtocol* aObject) {
  if (aObject) aObject->DoRegisterClient(this);
}

void TnyxWSComponent_Client::UnRegisterProtocol(TnyxWSProtocol* aObject) {
  if (aObject) aObject->DoRegisterClient(nullptr);
}

void TnyxWSComponent_Client::RegisterAPI(TnyxWSAPI* aObject) {
  TnyxWSAPI_client* api = ClientAPI(aObject);
  TnyxWSComponent_WSClient* self = APIClient();
  // An API has one client at a time, so a different previous client lets go of it first.
  // Registering again with the same client skips this step.
  if (api->FClient && api->FClient != self) api->FClient->UnRegisterAPI(api);
  api->FClient = self;
  if (self) api->FreeNotification(self);
  TnyxWSComponent::RegisterAPI(api);
  const String url = api->URL();
  if (!url.empty()) SetURL(url);
}

void TnyxWSComponent_Client::UnRegisterAPI(TnyxWSAPI* aObject) {
  // Called for its check alone: an API of another class raises before the base sees it. FClient is
  // not cleared here; callers clear or overwrite it themselves.
  ClientAPI(aObject);
  TnyxWSComponent::UnRegisterAPI(aObject);
}

void TnyxWSComponent_Client::WriteData(const String&, int32_t, TwsStreaming) { RaiseAbstractError(); }
void TnyxWSComponent_Client::WriteData(TStream*, int32_t, TwsStreaming) { RaiseAbstractError(); }
String TnyxWSComponent_Client::WriteAndWaitData(const String&, int32_t) { RaiseAbstractError(); }
void TnyxWSComponent_Client::SetURL(const String&) { RaiseAbstractError(); }

TnyxRef<TnyxWSConnection> TnyxWSComponent_Client::DelayedFreeConnection() const {
  std::lock_guard guard(FDelayedLock);
  return FDelayedFreeConnection;
}

void TnyxWSComponent_Client::SetNotifyEvents(TwsNotifyEvent aValue) { TnyxWSComponent::SetNotifyEvents(aValue); }

void TnyxWSComponent_Client::DoDestroyConnection(TnyxSocketConnection_Base* aConnection) {
  auto* connection = dynamic_cast<TnyxWSConnection*>(aConnection);
  if (!connection || !FreeConnectionOnDestroy() || IsDestroying()) {
    TnyxWSComponent::DoDestroyConnection(aConnection);
    return;
  }
  TnyxRef<TnyxWSConnection> previous;
  {
    std::lock_guard guard(FDelayedLock);
    previous = std::exchange(FDelayedFreeConnection, TnyxRef<TnyxWSConnection>(connection));
  }
  // The parked connection reported a second time is the same object as the new one and must stay
  // alive, hence the comparison. An owner may also have freed the previous one already.
  if (previous && previous != connection && !previous->Freed()) previous->Free();
}

void TnyxWSComponent_Client::DoEventConnect(TnyxWSConnection* Connection) {
  StopWatchDog();
  TnyxWSComponent::DoEventConnect(Connection);
  SetWatchDogAttempts(0);
}

// ---- address, TLS and throttle ------------------------------------------------------

TnyxWSComponent_WSClient::TnyxWSComponent_WSClient(TComponent* AOwner)
    : TnyxWSComponent_Client(AOwner), FTLSOptions(MakeOwned<TnyxWSTLS_Options>()) {}

bool TnyxWSComponent_WSClient::GetActive() { RaiseAbstractError(); }

void TnyxWSComponent_WSClient::SetActive(bool Value) {
  // Setting False does nothing at this level.
  if (!Value) return;
  auto* api = dynamic_cast<TnyxWSAPI_client*>(API());
  if (api && api->Client() && !api->Client()->GetActive()) api->DoClientActivate();
}

TnyxWSThrottle* TnyxWSComponent_Client_Fw::Throttle() {
  if (!FThrottle) FThrottle = MakeOwned<TnyxWSThrottle>();
  return FThrottle.get();
}

// ---- API of a client ----------------------------------------------------------------

void TnyxWSAPI_client::BeforeDestruction() {
  if (FClient) {
    TnyxWSComponent_WSClient* client = std::exchange(FClient, nullptr);
    client->UnRegisterAPI(this);
    RemoveFreeNotification(client);
  }
  TnyxWSAPI::BeforeDestruction();
}

void TnyxWSAPI_client::SetClient(TnyxWSComponent_WSClient* Value) {
  if (Value == FClient) return;
  if (FClient) {
    // FClient is cleared before the call, so whatever UnRegisterAPI reaches already finds this API
    // without a client.
    TnyxWSComponent_WSClient* old = std::exchange(FClient, nullptr);
    old->UnRegisterAPI(this);
    RemoveFreeNotification(old);
  }
  if (Value) Value->RegisterAPI(this);
}

void TnyxWSAPI_client::Loaded() {
  TnyxWSAPI::Loaded();
  // FClient is already this client, so RegisterAPI skips the unregister step and reads URL()
  // again, which hands over a URL that loading has set.
  if (FClient) FClient->RegisterAPI(this);
}

void TnyxWSAPI_client::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == static_cast<TComponent*>(FClient)) FClient = nullptr;
  TnyxWSAPI::Notification(AComponent, Operation);
}

void TnyxWSAPI_client::DoNotifyConnect(TnyxWSConnection* Connection) {
  if (FClient && !RawMessages) {
    FClient->StopWatchDog();
    FClient->SetWatchDogAttempts(0);
  }
  TnyxWSAPI::DoNotifyConnect(Connection);
}

void TnyxWSAPI_client::DoNotifyDisconnect(TnyxWSConnection* Connection) {
  if (FClient && !RawMessages) {
    FClient->StopHeartBeatTimeout();
    FClient->StopHeartBeat();
    const int32_t attempts = FClient->WatchDog()->Attempts;
    // With Attempts 3 the watchdog starts at counts 0, 1 and 2 and stays off at 3; a connect sets
    // the count back to 0.
    if (attempts == 0 || FClient->WatchDogAttempts() < attempts) FClient->StartWatchDog();
  }
  TnyxWSAPI::DoNotifyDisconnect(Connection);
}

}  // namespace nyx
