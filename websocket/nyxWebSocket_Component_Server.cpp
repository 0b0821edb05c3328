/*
 * Keeps a server's live connections findable by GUID and by channel, and lets go of finished ones
 * in batches. A reported connect adds to the index, a reported disconnect removes from the index
 * and the channels, and DoDestroyConnection then queues the object for FreeWaiting, which the
 * timer runs. FListsLock covers the making of the two lists, FFreeLock the waiting list and its
 * two flags, and FFreeTimerLock the timer pointer. No function here takes one of these mutexes
 * while it holds another, and a change should keep it so.
 */
#include "websocket/nyxWebSocket_Component_Server.h"

#include <algorithm>
#include <utility>

#include "platform/OSUtils.h"

namespace nyx {

TnyxRef<TnyxWSConnection> TnyxCacheQueueListConnections::GetConnection(const String& aGuid) {
  // Casting an empty pointer gives an empty pointer, so an unknown GUID and an item of another
  // class both end in the empty reference.
  auto item = std::dynamic_pointer_cast<TnyxQueueItemConnection>(GetItem(aGuid));
  return item ? item->Connection : TnyxRef<TnyxWSConnection>();
}

void TnyxQueueListChannels::GetConnections(const String& aChannel, TnyxWSConnectionRefs& aList) {
  // Holding the queue by shared pointer lets the list lock go before the queue's own lock is
  // taken; the queue stays valid even if the list drops it in between.
  TnyxQueueNamePtr queue;
  {
    TLocked locked(*this);
    for (const auto& q : locked.Items())
      if (q->QueueName() == aChannel) queue = q;
  }
  if (!queue) return;
  TnyxQueueBase::TLocked entries(*queue);
  auto& items = entries.Items();
  for (size_t i = items.size(); i-- > 0;)
    if (auto* entry = dynamic_cast<TnyxQueueItemChannel*>(items[i].get())) aList.push_back(entry->Connection);
}

void TnyxQueueListChannels::GetChannels(const String& aID, std::vector<std::shared_ptr<TnyxQueueItemChannel>>& aList) {
  // The list stays locked while GetItem runs on every queue, so no channel can appear or vanish
  // during the walk. The shared pointers added to aList outlive the lock.
  TLocked locked(*this);
  auto& queues = locked.Items();
  for (size_t i = queues.size(); i-- > 0;)
    if (auto entry = std::dynamic_pointer_cast<TnyxQueueItemChannel>(queues[i]->GetItem(aID)))
      aList.push_back(std::move(entry));
}

// ---- server ---------------------------------------------------------------------------

TnyxWSComponent_Server::TnyxWSComponent_Server(TComponent* AOwner)
    : TnyxWSComponent(AOwner),
      FOptimizations(MakeOwned<TnyxWSOptimization_Options>()),
      FWatchDog(MakeOwned<TnyxWSWatchDogServer_Options>()) {
  FWatchDog->Enabled = false;
  FOptimizations->Connections()->Enabled = true;
  FOptimizations->Connections()->CacheSize = 100;
  FOptimizations->Connections()->GroupLevel = 1;
  FOptimizations->Channels()->Enabled = true;
  FOptimizations->ConnectionsFree()->Enabled = true;
  FOptimizations->ConnectionsFree()->Interval = 60;
}

void TnyxWSComponent_Server::BeforeDestruction() {
  // The timer goes before the base teardown, so no tick runs into a component that is half gone.
  // This call also frees what is waiting at that moment.
  StopConnectionsFree();
  TnyxWSComponent::BeforeDestruction();
  // Disconnects reported while the component went down.
  FreeWaiting();
  std::lock_guard guard(FListsLock);
  FConnections.reset();
  FChannels.reset();
}

TnyxCacheQueueListConnections& TnyxWSComponent_Server::Connections() {
  std::lock_guard guard(FListsLock);
  if (!FConnections) {
    // Cache size and group level are copied into the index here, once. A later change of
    // Optimizations does not reach an index that already exists.
    FConnections = MakeOwned<TnyxCacheQueueListConnections>();
    FConnections->SetCacheSize(FOptimizations->Connections()->CacheSize);
    FConnections->SetGroupLevel(FOptimizations->Connections()->GroupLevel);
  }
  return *FConnections;
}

TnyxQueueListChannels& TnyxWSComponent_Server::Channels() {
  std::lock_guard guard(FListsLock);
  if (!FChannels) FChannels = std::make_unique<TnyxQueueListChannels>();
  return *FChannels;
}

void TnyxWSComponent_Server::RegisterProtocol(TnyxWSProtocol* aObject) {
  if (aObject) aObject->DoRegisterServer(this);
}

void TnyxWSComponent_Server::UnRegisterProtocol(TnyxWSProtocol* aObject) {
  if (aObject) aObject->DoRegisterServer(nullptr);
}

void TnyxWSComponent_Server::Broadcast(const String&, const String&, const String&, const String&, const String&) {
  RaiseAbstractError();
}
void TnyxWSComponent_Server::Broadcast(TStream*, const String&, const String&, const String&, const String&, int32_t,
                                       TwsStreaming) {
  RaiseAbstractError();
}
bool TnyxWSComponent_Server::WriteData(const String&, const String&) { RaiseAbstractError(); }
bool TnyxWSComponent_Server::WriteData(const String&, TStream*, int32_t, TwsStreaming) { RaiseAbstractError(); }
void TnyxWSComponent_Server::LockList() { RaiseAbstractError(); }
void TnyxWSComponent_Server::UnLockList() { RaiseAbstractError(); }

bool TnyxWSComponent_Server::DoHTTPRequestAPI(const String& aMethod, const String& aDocument,
                                              TnyxHTTPResponse& aResponse, TStream* aStream,
                                              const String& aQueryParams) {
  TnyxWSAPI* api = API();
  if (!api) return false;
  TOwned<TnyxHTTPRequest> request = MakeOwned<TnyxHTTPRequest>();
  request->Method = aMethod;
  request->Document = aDocument;
  request->QueryParams = aQueryParams;
  if (aStream) {
    // The request holds its body as text, so the whole stream is copied into memory before the API
    // sees it. Without a stream Content keeps its initial value.
    TStringStream text;
    CopyWholeStream(*aStream, text);
    request->Content = text.DataString();
  }
  return api->DoHTTPRequest(*request, aResponse);
}

bool TnyxWSComponent_Server::DoUnknownProtocol(TnyxWSConnection* Connection) {
  // Without a handler, or with one that leaves the flag alone, the unknown protocol is refused.
  bool accept = false;
  if (OnUnknownProtocol) OnUnknownProtocol(Connection, accept);
  return accept;
}

// ---- index --------------------------------------------------------------------------

void TnyxWSComponent_Server::DoNotifyConnect(TnyxWSConnection* Connection) {
  if (IsDestroying()) return;
  if (Connection && FOptimizations->Connections()->Enabled) {
    auto item = NewQueueItem<TnyxQueueItemConnection>();
    item->SetID(Connection->Guid());
    item->Connection = TnyxRef<TnyxWSConnection>(Connection);
    // The index is filled before the base reports the connect, so a handler that runs there can
    // already look the connection up by its GUID.
    Connections().AddItem(item);
  }
  TnyxWSComponent::DoNotifyConnect(Connection);
}

void TnyxWSComponent_Server::DoNotifyDisconnect(TnyxWSConnection* Connection) {
  // During destruction the lists are left alone, since BeforeDestruction drops them whole and
  // Connections() or Channels() would make a missing one anew. The base still hears of the
  // disconnect.
  if (Connection && !IsDestroying()) {
    const String guid = Connection->Guid();
    if (FOptimizations->Channels()->Enabled) Channels().DeleteItem(guid);
    if (FOptimizations->Connections()->Enabled) Connections().DeleteItem(guid);
  }
  TnyxWSComponent::DoNotifyDisconnect(Connection);
}

// ---- deferred release ---------------------------------------------------------------

void TnyxWSComponent_Server::DoDestroyConnection(TnyxSocketConnection_Base* aConnection) {
  auto* connection = dynamic_cast<TnyxWSConnection*>(aConnection);
  if (!connection || IsDestroying() || !FOptimizations->ConnectionsFree()->Enabled) {
    TnyxWSComponent::DoDestroyConnection(aConnection);
    return;
  }
  // It may wait up to Interval seconds: what it kept of its messages (a
  // huge one twice over) goes now, only the object waits.
  connection->ReleaseStorage();
  // Zero or less sets no limit. With MaxWaiting 3 the third connection brings the size to 3 and
  // asks for an early release; a fourth finds FEarlyReleaseAsked set and does not ask again until
  // FreeWaiting has taken the list.
  const int32_t limit = FOptimizations->ConnectionsFree()->MaxWaiting;
  bool full = false;
  {
    std::lock_guard guard(FFreeLock);
    FConnectionsFree.emplace_back(connection);
    full = limit > 0 && FConnectionsFree.size() >= size_t(limit) && !FEarlyReleaseAsked;
    if (full) FEarlyReleaseAsked = true;
  }
  // Asked after FFreeLock is released: AskEarlyRelease may take that mutex itself, and std::mutex
  // cannot be locked twice by one thread.
  if (full) AskEarlyRelease();
}

void TnyxWSComponent_Server::AskEarlyRelease() {
  {
    std::lock_guard guard(FFreeTimerLock);
    if (FConnectionsFreeTimer && FConnectionsFreeTimer->Enabled()) {
      FConnectionsFreeTimer->TickNow();
      return;
    }
  }
  std::lock_guard guard(FFreeLock);
  // No timer is running to take the request, so the flag is withdrawn. Left set, it would keep
  // later disconnects from asking once a timer runs.
  FEarlyReleaseAsked = false;
}

void TnyxWSComponent_Server::FreeWaiting() {
  TnyxWSConnectionRefs waiting;
  bool filled = false, trimOwed = false;
  {
    std::lock_guard guard(FFreeLock);
    // Swapping empties the shared list in one short step, and disconnects that arrive during the
    // release go to a fresh list. FEarlyReleaseAsked is read and cleared under the same lock, so
    // it belongs to the batch just taken.
    waiting.swap(FConnectionsFree);
    filled = std::exchange(FEarlyReleaseAsked, false);
    if (filled)
      FTrimOwed = true;
    else
      trimOwed = std::exchange(FTrimOwed, false);
  }
  // An empty list still goes on when an earlier full release left its pages behind; this is the
  // quiet tick that hands them back.
  if (waiting.empty() && !trimOwed) return;
  // Outside the lock: freeing takes the connection's own locks. A list that
  // filled up means connections keep coming and going: the next ones reuse
  // these blocks, and pages handed back would only be faulted in again, so
  // the hand-back waits for a tick that finds the churn over.
  const size_t before = filled ? 0 : HeapInUse();
  for (auto& c : waiting)
    if (!c->Freed()) c->Free();
  waiting.clear();
  if (filled) return;
  // Thousands of closed connections leave their pages in the C library's
  // arenas, scattered between live blocks, unless handed back.
  const size_t after = HeapInUse();
  // Other threads may allocate meanwhile, and the sizes are unsigned. With 900 before and 1000
  // after the result is 0 instead of a huge wrapped number.
  const size_t freed = before > after ? before - after : 0;
  // The pages owed were freed by earlier ticks and do not show in this difference, so the amount
  // is raised to at least cLargeFreedMemory.
  ReturnFreedMemory(trimOwed ? std::max(freed, cLargeFreedMemory) : freed);
}

int32_t TnyxWSComponent_Server::ConnectionsFreeCount() const {
  std::lock_guard guard(FFreeLock);
  return int32_t(FConnectionsFree.size());
}

void TnyxWSComponent_Server::StartConnectionsFree() {
  if (!FOptimizations->ConnectionsFree()->Enabled) return;
  std::lock_guard guard(FFreeTimerLock);
  if (!FConnectionsFreeTimer) {
    auto* timer = new TnyxTimer();
    timer->SetDebugName("ConnectionsFree");
    timer->SetNotifyEvents(NotifyEvents());
    // The handlers capture this, so each checks IsDestroying before it touches the component's
    // methods.
    timer->SetOnTimer([this](TObject* s) {
      if (!IsDestroying()) OnConnectionsFreeEvent(s);
    });
    timer->SetOnException([this](TObject* s, const Exception& e) {
      if (!IsDestroying()) OnConnectionsFreeExceptionEvent(s, e);
    });
    // The option counts seconds and the timer milliseconds: the default 60 becomes 60000. The
    // interval is read when the timer is made, so a change needs StopConnectionsFree and a new
    // start.
    timer->SetInterval(FOptimizations->ConnectionsFree()->Interval * 1000);
    FConnectionsFreeTimer = timer;
  }
  if (!FConnectionsFreeTimer->Enabled()) FConnectionsFreeTimer->SetEnabled(true);
}

void TnyxWSComponent_Server::StopConnectionsFree() {
  TnyxTimer* timer = nullptr;
  {
    std::lock_guard guard(FFreeTimerLock);
    // Taking the pointer out under the lock leaves one caller to free the timer; a second call
    // finds null and returns. The timer is freed outside the lock, so code that needs
    // FFreeTimerLock is not blocked meanwhile.
    timer = std::exchange(FConnectionsFreeTimer, nullptr);
  }
  if (!timer) return;
  FreeTimerSafely(timer);
  // No further tick comes for the connections still waiting, so they are released here.
  FreeWaiting();
}

bool TnyxWSComponent_Server::ConnectionsFreeRunning() const {
  std::lock_guard guard(FFreeTimerLock);
  return FConnectionsFreeTimer && FConnectionsFreeTimer->Enabled();
}

void TnyxWSComponent_Server::OnConnectionsFreeEvent(TObject* /*Sender*/) { FreeWaiting(); }

void TnyxWSComponent_Server::OnConnectionsFreeExceptionEvent(TObject* /*Sender*/, const Exception& E) {
  DoNotifyException(E.Message(), &E);
}

void TnyxWSComponent_Server::SetNotifyEvents(TwsNotifyEvent aValue) {
  TnyxWSComponent::SetNotifyEvents(aValue);
  std::lock_guard guard(FFreeTimerLock);
  // The timer copied the mode when it was made, so an existing one has to be told of the change.
  if (FConnectionsFreeTimer) FConnectionsFreeTimer->SetNotifyEvents(aValue);
}

}  // namespace nyx
