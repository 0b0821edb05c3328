/*
 * Delivers each connection's events to the protocol objects that match its Protocol; a connection
 * without one goes to the API component, or to this component's own handlers. The registry, the
 * timer slots and the waiting handshakes each have a lock of their own, and event handlers are
 * called on copies after that lock is released. Timers live in slots that are filled, disabled or
 * emptied under the timer lock. BeforeDestruction must run before the members go, as it cuts off
 * late handshakes and timer callbacks.
 */
#include "websocket/nyxWebSocket_Component.h"

#include <utility>

#include "platform/SysUtils.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxWebSocket_Helpers.h"

namespace nyx {

bool TnyxWSProtocol::DoRawMessage(TnyxWSConnection* Connection, const String& Text) {
  bool handled = false;
  if (OnRawMessage) OnRawMessage(Connection, Text, handled);
  return handled;
}

// ---- component ----------------------------------------------------------------------

TnyxWSComponent::TnyxWSComponent(TComponent* AOwner)
    : TnyxWSComponent_Base(AOwner),
      FSpecifications(MakeOwned<TnyxWSSpecifications>()),
      FLogFile(MakeOwned<TnyxWSLogFile>()),
      FHeartBeat(MakeOwned<TnyxWSHeartBeat_Options>()),
      FTCPKeepAlive(MakeOwned<TnyxTCPKeepAlive>()),
      FExtensions(MakeOwned<TnyxWSExtensions>()),
      FHandshakeAlive(std::make_shared<std::atomic<bool>>(true)) {
  FSpecifications->RFC6455 = true;
  FSpecifications->RFC8441 = false;
  FSpecifications->Drafts()->Hixie76 = true;
  FHeartBeat->Enabled = false;
  // In seconds, as StartHeartBeat multiplies by 1000: 300 gives a timer of 300000 ms.
  FHeartBeat->Interval = 300;
  // Zero keeps the time-out timer off: StartHeartBeatTimeout returns at once below 1.
  FHeartBeat->Timeout = 0;
  FTCPKeepAlive->Enabled = false;
  FTCPKeepAlive->Time = 7200000;
  FTCPKeepAlive->Interval = 1000;
}

void TnyxWSComponent::BeforeDestruction() {
  // First of all, so that a handshake call still queued for the main thread finds the flag false
  // and does not touch this object.
  FHandshakeAlive->store(false, std::memory_order_release);
  StopTimer(FHeartBeatTimer, true);
  StopTimer(FHeartBeatTimeoutTimer, true);
  StopTimer(FWatchDogTimer, true);
  TnyxWSComponent_Base::BeforeDestruction();
  {
    std::lock_guard guard(FRegistryLock);
    FProtocolObjectList.clear();
    FAPI = nullptr;
  }
  // Declared outside the locked block, so the connection references are dropped after FSyncLock is
  // released and not under it.
  std::vector<TnyxRef<TnyxWSConnection>> waiting;
  {
    std::lock_guard guard(FSyncLock);
    waiting.swap(FSyncHandshake);
  }
}

void TnyxWSComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove) {
    std::lock_guard guard(FRegistryLock);
    // Only addresses are compared and nothing is called on the object, which is on its way out.
    // erase returns the next position, so the loop steps on only when it kept the entry.
    for (auto it = FProtocolObjectList.begin(); it != FProtocolObjectList.end();)
      it = static_cast<TComponent*>(*it) == AComponent ? FProtocolObjectList.erase(it) : it + 1;
    if (static_cast<TComponent*>(FAPI.load()) == AComponent) FAPI = nullptr;
  }
  TnyxWSComponent_Base::Notification(AComponent, Operation);
}

// ---- registry -----------------------------------------------------------------------

bool TnyxWSComponent::IsProtocolMatch(const String& aProtocol, TnyxWSProtocol* aObject) {
  if (!aObject) return false;
  const String& proto = aObject->Protocol();
  if (SameText(aProtocol, aObject->Guid + "." + proto) || SameText(aProtocol, proto)) return true;
  // Without a comma the comparison above has settled it. With Guid "g" and Protocol "a,b" the loop
  // below accepts "a", "b", "g.a" and "g.b", in any case.
  if (proto.find(',') == String::npos) return false;
  TnyxDelimitedStringList items;
  items.SetDelimitedText(proto);
  for (int i = 0; i < items.Count(); ++i)
    if (SameText(aProtocol, aObject->Guid + "." + items[i]) || SameText(aProtocol, items[i])) return true;
  return false;
}

void TnyxWSComponent::AddProtocolObject(TnyxWSProtocol* aObject) {
  if (!aObject) return;
  // Set before the object enters the list, so the first event routed to it already follows the
  // component's thread setting.
  aObject->SetNotifyEvents(NotifyEvents());
  std::lock_guard guard(FRegistryLock);
  FProtocolObjectList.push_back(aObject);
  // An object with another owner may be freed at any time; this asks for the Notification call
  // that takes it off the list.
  if (aObject->Owner() != this) aObject->FreeNotification(this);
}

void TnyxWSComponent::DoRegisterProtocol(const String& aProtocol) {
  {
    // The lock covers the search only, since AddProtocolObject takes it again. Unlike
    // IsProtocolMatch, the search minds upper and lower case.
    std::lock_guard guard(FRegistryLock);
    for (TnyxWSProtocol* p : FProtocolObjectList)
      if (p->Protocol() == aProtocol) return;
  }
  auto* object = new TnyxWSProtocol(this);
  object->SetProtocol(aProtocol);
  // The handlers are copied now; those assigned to the component later do not reach this object.
  object->OnConnect = OnConnect;
  object->OnDisconnect = OnDisconnect;
  object->OnMessage = OnMessage;
  object->OnBinary = OnBinary;
  object->OnFragmented = OnFragmented;
  object->OnError = OnError;
  object->OnException = OnException;
  AddProtocolObject(object);
}

void TnyxWSComponent::RemoveProtocolObject(TnyxWSProtocol* aObject) {
  std::lock_guard guard(FRegistryLock);
  std::erase(FProtocolObjectList, aObject);
}

void TnyxWSComponent::DoUnRegisterProtocol(const String& aProtocol) {
  std::vector<TnyxWSProtocol*> gone;
  {
    std::lock_guard guard(FRegistryLock);
    // Backwards, so that an erase shifts only entries already looked at.
    for (size_t i = FProtocolObjectList.size(); i-- > 0;) {
      if (FProtocolObjectList[i]->Protocol() != aProtocol) continue;
      gone.push_back(FProtocolObjectList[i]);
      FProtocolObjectList.erase(FProtocolObjectList.begin() + long(i));
    }
  }
  // Freed after the lock is released, because freeing can lead to Notification, which takes the
  // same lock.
  for (TnyxWSProtocol* p : gone) p->Free();
}

void TnyxWSComponent::RegisterAPI(TnyxWSAPI* aObject) {
  // A null object is allowed and leaves the component without an API.
  if (aObject) aObject->SetNotifyEvents(NotifyEvents());
  std::lock_guard guard(FRegistryLock);
  FAPI = aObject;
  if (aObject && aObject->Owner() != this) aObject->FreeNotification(this);
}

void TnyxWSComponent::UnRegisterAPI(TnyxWSAPI* /*aObject*/) {
  std::lock_guard guard(FRegistryLock);
  FAPI = nullptr;
}

// Acquire pairs with the store in RegisterAPI, so a thread that sees the pointer also sees the
// setup done before it was registered.
TnyxWSAPI* TnyxWSComponent::API() const { return FAPI.load(std::memory_order_acquire); }

std::vector<TnyxWSProtocol*> TnyxWSComponent::ProtocolObjects() const {
  // The caller gets a copy and can loop over it without the lock. The copy does not keep the
  // objects alive.
  std::lock_guard guard(FRegistryLock);
  return FProtocolObjectList;
}

String TnyxWSComponent::GetProtocolList() const {
  TStringList list;
  const std::vector<TnyxWSProtocol*> objects = ProtocolObjects();
  // The broker is listed once and without a Guid, however many objects carry its name. A broker
  // plus an object with Guid "g" and Protocol "a,b" gives "broker.nyx.ws,g.a,g.b".
  for (TnyxWSProtocol* p : objects)
    if (p->Protocol() == cWSBrokerProtocol) {
      list.Add(cWSBrokerProtocol);
      break;
    }
  for (TnyxWSProtocol* p : objects) {
    if (p->Protocol() == cWSBrokerProtocol) continue;
    const String prefix = p->Guid.empty() ? String() : p->Guid + ".";
    if (p->Protocol().find(',') != String::npos) {
      TnyxDelimitedStringList items;
      items.SetDelimitedText(p->Protocol());
      for (int i = 0; i < items.Count(); ++i) list.Add(prefix + items[i]);
    } else {
      list.Add(prefix + p->Protocol());
    }
  }
  return list.CommaText();
}

// ---- routing ------------------------------------------------------------------------

std::vector<TnyxWSProtocol*> TnyxWSComponent::Matching(const String& aProtocol) const {
  // IsProtocolMatch is virtual, so an override of it runs with FRegistryLock held. The cast is
  // needed because it is not const.
  std::vector<TnyxWSProtocol*> found;
  std::lock_guard guard(FRegistryLock);
  for (TnyxWSProtocol* p : FProtocolObjectList)
    if (const_cast<TnyxWSComponent*>(this)->IsProtocolMatch(aProtocol, p)) found.push_back(p);
  return found;
}

TnyxWSComponent::TRoute TnyxWSComponent::RouteData(TnyxWSConnection* Connection, const TTarget& aTarget,
                                                   const String* aText) {
  // rtSelf tells the caller to report the event through its own base method, rtDone that nothing
  // is left to do.
  if (!Connection) return rtSelf;
  // A connection with a sub-protocol never falls back to the component: when no object matches,
  // the loop calls nobody and the event ends here.
  if (!Connection->Protocol.empty()) {
    for (TnyxWSProtocol* p : Matching(Connection->Protocol)) aTarget(p);
    return rtDone;
  }
  TnyxWSAPI* api = API();
  if (!api) return rtSelf;
  if (!api->RawMessages) {
    aTarget(api);
    return rtDone;
  }
  // With RawMessages the API sees text through this call alone, and its result does not matter:
  // the component reports the message in either case. Other events pass a null aText and go
  // straight to the component.
  if (aText) api->DoRawMessageAPI(Connection, *aText);
  return rtSelf;
}

void TnyxWSComponent::DoNotifyConnect(TnyxWSConnection* Connection) {
  if (IsDestroying()) return;
  if (Connection && !Connection->Protocol.empty()) {
    for (TnyxWSProtocol* p : Matching(Connection->Protocol)) p->DoNotifyConnect(Connection);
    return;
  }
  TnyxWSAPI* api = Connection ? API() : nullptr;
  if (!api) {
    TnyxWSComponent_Base::DoNotifyConnect(Connection);
    return;
  }
  // The component reports it too when asked, also after a failing handler.
  auto self = OnScopeExit([&] {
    // Both conditions are read after the API's handler has run, so a destruction begun meanwhile
    // is respected.
    if (api->RawMessages && !IsDestroying()) TnyxWSComponent_Base::DoNotifyConnect(Connection);
  });
  api->DoNotifyConnect(Connection);
}

void TnyxWSComponent::DoNotifyDisconnect(TnyxWSConnection* Connection) {
  // The other events are dropped during destruction; a disconnect still reaches the component's
  // own handlers, without the registry.
  if (IsDestroying()) {
    TnyxWSComponent_Base::DoNotifyDisconnect(Connection);
    return;
  }
  if (Connection && !Connection->Protocol.empty()) {
    std::vector<TnyxWSProtocol*> found = Matching(Connection->Protocol);
    // A protocol that merely contains the broker's name, such as "broker.nyx.ws.v2", goes to the
    // broker object when no object matches it directly.
    if (found.empty() && ContainsTextNoCase(Connection->Protocol, cWSBrokerProtocol)) found = Matching(cWSBrokerProtocol);
    if (!found.empty()) {
      // Only the first match hears of a disconnect, whereas DoNotifyConnect tells each one.
      found.front()->DoNotifyDisconnect(Connection);
      return;
    }
    TnyxWSComponent_Base::DoNotifyDisconnect(Connection);
    return;
  }
  TnyxWSAPI* api = Connection ? API() : nullptr;
  if (!api) {
    TnyxWSComponent_Base::DoNotifyDisconnect(Connection);
    return;
  }
  auto self = OnScopeExit([&] {
    if (api->RawMessages && !IsDestroying()) TnyxWSComponent_Base::DoNotifyDisconnect(Connection);
  });
  api->DoNotifyDisconnect(Connection);
}

void TnyxWSComponent::DoNotifyMessage(TnyxWSConnection* Connection, const String& aText) {
  if (IsDestroying()) return;
  auto target = [&](TnyxWSComponent_Base* t) { t->DoNotifyMessage(Connection, aText); };
  // The qualified call is essential: an unqualified one would enter this override again and route
  // without end.
  if (RouteData(Connection, target, &aText) == rtSelf) TnyxWSComponent_Base::DoNotifyMessage(Connection, aText);
}

void TnyxWSComponent::DoNotifyBinary(TnyxWSConnection* Connection) {
  if (IsDestroying()) return;
  if (RouteData(Connection, [&](TnyxWSComponent_Base* t) { t->DoNotifyBinary(Connection); }, nullptr) == rtSelf)
    TnyxWSComponent_Base::DoNotifyBinary(Connection);
}

void TnyxWSComponent::DoNotifyFragmented(TnyxWSConnection* Connection, TStream* Data, TOpcode OpCode,
                                         bool Continuation) {
  if (IsDestroying()) return;
  auto target = [&](TnyxWSComponent_Base* t) { t->DoNotifyFragmented(Connection, Data, OpCode, Continuation); };
  if (RouteData(Connection, target, nullptr) == rtSelf)
    TnyxWSComponent_Base::DoNotifyFragmented(Connection, Data, OpCode, Continuation);
}

void TnyxWSComponent::DoNotifyError(TnyxWSConnection* Connection, const String& Text) {
  if (IsDestroying()) return;
  auto target = [&](TnyxWSComponent_Base* t) { t->DoNotifyError(Connection, Text); };
  if (RouteData(Connection, target, nullptr) == rtSelf) TnyxWSComponent_Base::DoNotifyError(Connection, Text);
}

void TnyxWSComponent::DoNotifyException(TnyxWSConnection* Connection, const String& Msg, const Exception* E) {
  if (IsDestroying()) return;
  auto target = [&](TnyxWSComponent_Base* t) { t->DoNotifyException(Connection, Msg, E); };
  if (RouteData(Connection, target, nullptr) == rtSelf) TnyxWSComponent_Base::DoNotifyException(Connection, Msg, E);
}

// ---- timers -------------------------------------------------------------------------

void TnyxWSComponent::StartTimer(TnyxTimer*& aSlot, const char* aName, int32_t aIntervalMs,
                                 TnyxTimerOnTimer aOnTimer, TnyxTimerOnException aOnException) {
  TnyxTimer* stopped = nullptr;
  {
    std::lock_guard guard(FTimerLock);
    if (aSlot && aSlot->Enabled()) {
      // A running timer keeps its thread and its handlers; only the interval changes. Starting
      // twice therefore never gives two timers in one slot.
      aSlot->SetInterval(aIntervalMs);
      return;
    }
    // A stopped timer thread has ended for good: a new one takes its place.
    stopped = std::exchange(aSlot, nullptr);
    auto* timer = new TnyxTimer();
    timer->SetDebugName(aName);
    timer->SetNotifyEvents(NotifyEvents());
    timer->SetOnTimer(std::move(aOnTimer));
    timer->SetOnException(std::move(aOnException));
    timer->SetInterval(aIntervalMs);
    // Enabled last, when the handlers and the interval are in place. A callback that fires at once
    // and wants to stop the timer waits for FTimerLock and then finds the slot filled.
    timer->SetEnabled(true);
    aSlot = timer;
  }
  // Outside the lock: the old timer's handler may be starting us.
  if (stopped) FreeTimerSafely(stopped);
}

void TnyxWSComponent::StopTimer(TnyxTimer*& aSlot, bool aFree) {
  TnyxTimer* timer = nullptr;
  {
    std::lock_guard guard(FTimerLock);
    if (!aSlot) return;
    if (!aFree) {
      // The disabled timer stays in its slot until the next StartTimer replaces it or
      // BeforeDestruction frees it.
      aSlot->SetEnabled(false);
      return;
    }
    // Emptying the slot under the lock makes one caller the owner, so two threads stopping
    // together cannot free the timer twice.
    timer = std::exchange(aSlot, nullptr);
  }
  // Outside the lock, as a callback still running may itself call StartTimer or StopTimer and need
  // it.
  FreeTimerSafely(timer);
}

bool TnyxWSComponent::Running(TnyxTimer* const& aSlot) const {
  std::lock_guard guard(FTimerLock);
  return aSlot && aSlot->Enabled();
}

bool TnyxWSComponent::HeartBeatRunning() const { return Running(FHeartBeatTimer); }
bool TnyxWSComponent::HeartBeatTimeoutRunning() const { return Running(FHeartBeatTimeoutTimer); }
bool TnyxWSComponent::WatchDogRunning() const { return Running(FWatchDogTimer); }

void TnyxWSComponent::StartHeartBeat() {
  if (!HeartBeat()->Enabled || HeartBeat()->Interval <= 0) return;
  StartTimer(
      FHeartBeatTimer, "HeartBeat", HeartBeat()->Interval * 1000,
      [this](TObject* s) {
        // The handlers are virtual and do their work in subclasses, so a tick that comes during
        // destruction is dropped here.
        if (!IsDestroying()) OnHeartBeatEvent(s);
      },
      [this](TObject* s, const Exception& e) {
        if (!IsDestroying()) OnHeartBeatExceptionEvent(s, e);
      });
}

void TnyxWSComponent::StopHeartBeat() { StopTimer(FHeartBeatTimer, false); }

void TnyxWSComponent::StartHeartBeatTimeout() {
  // Also in seconds; any value below 1 means no time-out.
  if (HeartBeat()->Timeout < 1) return;
  StartTimer(
      FHeartBeatTimeoutTimer, "HeartBeatTimeout", HeartBeat()->Timeout * 1000,
      [this](TObject* s) {
        if (!IsDestroying()) OnHeartBeatTimeoutEvent(s);
      },
      [this](TObject* s, const Exception& e) {
        if (!IsDestroying()) OnHeartBeatTimeoutExceptionEvent(s, e);
      });
}

void TnyxWSComponent::StopHeartBeatTimeout() { StopTimer(FHeartBeatTimeoutTimer, false); }

void TnyxWSComponent::StartWatchDog() {
  TnyxWSWatchDog_Options* options = GetWatchDog();
  // Null options count as disabled. The base GetWatchDog raises, so a side that starts the
  // watchdog has to override it.
  if (!options || !options->Enabled || options->Interval <= 0) return;
  StartTimer(
      FWatchDogTimer, "WatchDog", options->Interval * 1000,
      [this](TObject* s) {
        if (!IsDestroying()) OnWatchDogEvent(s);
      },
      [this](TObject* s, const Exception& e) {
        if (!IsDestroying()) OnWatchDogExceptionEvent(s, e);
      });
}

// Freed at once, unlike the heartbeat timers, which are only disabled. It may be called from the
// watchdog's own callback, as OnWatchDogEvent does.
void TnyxWSComponent::StopWatchDog() { StopTimer(FWatchDogTimer, true); }

TnyxWSWatchDog_Options* TnyxWSComponent::GetWatchDog() { RaiseAbstractError(); }

void TnyxWSComponent::OnWatchDogEvent(TObject* /*Sender*/) {
  TnyxWSWatchDog_Options* options = GetWatchDog();
  // Below 1 there is no limit, and the attempts are not counted either.
  if (!options || options->Attempts < 1) return;
  // fetch_add returns the value before the addition, hence the + 1: with Attempts 3 the third
  // event sees 2 + 1 and stops the timer. The count is not set back here; SetWatchDogAttempts does
  // that.
  if (FWatchDogAttempts.fetch_add(1, std::memory_order_acq_rel) + 1 >= options->Attempts) StopWatchDog();
}

// A subclass must override the events of each timer it starts. If it does not, the error is raised
// in the timer's callback and not in the call that started it.
void TnyxWSComponent::OnWatchDogExceptionEvent(TObject*, const Exception&) { RaiseAbstractError(); }
void TnyxWSComponent::OnHeartBeatEvent(TObject*) { RaiseAbstractError(); }
void TnyxWSComponent::OnHeartBeatExceptionEvent(TObject*, const Exception&) { RaiseAbstractError(); }
void TnyxWSComponent::OnHeartBeatTimeoutEvent(TObject*) { RaiseAbstractError(); }
void TnyxWSComponent::OnHeartBeatTimeoutExceptionEvent(TObject*, const Exception&) { RaiseAbstractError(); }

void TnyxWSComponent::SetNotifyEvents(TwsNotifyEvent aValue) {
  TnyxWSComponent_Base::SetNotifyEvents(aValue);
  std::lock_guard guard(FTimerLock);
  // Timers made later take the value in StartTimer. Protocol objects and the API keep what they
  // were given when registered.
  for (TnyxTimer* t : {FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer})
    if (t) t->SetNotifyEvents(aValue);
}

// ---- outgoing queues ----------------------------------------------------------------

void TnyxWSComponent::DoFlushQueues(TnyxWSConnection* Connection) {
  if (!Connection) return;
  for (int i = 0; i < 3; ++i) {
    TnyxQueueList* level = Connection->QueueLevelIfMade(i);
    // Asked anew for each level, since a send on an earlier one may have disabled the connection.
    // What is skipped stays queued for a later flush.
    if (!level || level->IsEmpty() || !Connection->Enabled()) continue;
    // Owned at once, so a send that raises loses no memory.
    std::vector<TOwned<TnyxQueueObject>> items;
    for (TnyxQueueObject* item : level->TakeAll()) items.emplace_back(item);
    for (auto& item : items) {
      // Items with another opcode are not sent, but they are freed like the rest.
      switch (item->OpCode) {
        case opText: Connection->DoWriteData(item->Text, item->Size, item->Streaming); break;
        case opBinary: Connection->DoWriteData(item->Stream(), item->Size, item->Streaming); break;
        case opPing: Connection->DoPing(item->Text); break;
        default: break;
      }
      // Frees each payload as soon as it is sent and not after the whole level. When a send
      // raises, the vector frees the remaining items of this level; higher levels are still
      // queued.
      item.reset();
    }
  }
}

// ---- handshake ----------------------------------------------------------------------

void TnyxWSComponent::DoEventHandshake(TnyxWSConnection* Connection, TStringList*& Headers) {
  // The callers here pass a local pointer, so a handler changes the response by editing the list;
  // putting another list in its place has no effect outside.
  if (OnHandshake) OnHandshake(Connection, Headers);
}

void TnyxWSComponent::DrainHandshakes() {
  for (;;) {
    TnyxRef<TnyxWSConnection> connection;
    {
      std::lock_guard guard(FSyncLock);
      if (FSyncHandshake.empty()) return;
      // The reference moves out of the list and keeps the connection alive while its handler runs.
      // The lock is free by then, so other threads can queue handshakes meanwhile.
      connection = std::move(FSyncHandshake.front());
      FSyncHandshake.erase(FSyncHandshake.begin());
    }
    TStringList* headers = connection->HeadersResponse();
    DoEventHandshake(connection.Get(), headers);
  }
}

void TnyxWSComponent::DoNotifyHandshake(TnyxWSConnection* Connection) {
  if (!Connection) return;
  if (NotifyEvents() == neNoSync) {
    TStringList* headers = Connection->HeadersResponse();
    DoEventHandshake(Connection, headers);
    return;
  }
  {
    std::lock_guard guard(FSyncLock);
    // Queued before the call below, so the drain is sure to find it. One drain may serve the
    // entries of several threads; the later ones then find the list empty and return.
    FSyncHandshake.emplace_back(Connection);
  }
  // The lambda holds its own share of the flag, which therefore outlives the component, and tests
  // it before it uses this.
  const std::shared_ptr<std::atomic<bool>> alive = FHandshakeAlive;
  SynchronizeWithMainThread(
      [this, alive] {
        if (alive->load(std::memory_order_acquire)) DrainHandshakes();
      },
      this);
}

}  // namespace nyx
