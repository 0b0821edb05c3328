/*
 * Keeps the HTTP server's sessions: it makes them under random ids, finds them again by id and
 * address, and ends them when idle too long. The list holds the sessions and guards them with its
 * lock, while a cleaner thread wakes at intervals and has the stale ones purged. Ending and
 * freeing are separate: an ended session leaves the list and its owner, but its memory stays until
 * the last reference is released. The start and end handlers of the list run on whichever thread
 * makes or ends the session.
 */
#include "http/nyxIdHTTPSession.h"

#include <chrono>
#include <cmath>

#include "platform/Clock.h"
#include "platform/RandomSource.h"

namespace nyx {

String NewSessionID() {
  // Rejection sampling: 244 = 4 * 61, so every accepted byte maps onto the
  // alphabet uniformly.
  constexpr uint8_t Limit = 4 * IdSessionIDCharCount;
  String id;
  id.reserve(IdSessionIDLength);
  uint8_t pool[32];
  while (int(id.size()) < IdSessionIDLength) {
    SecureRandomFill(pool, sizeof(pool));
    for (uint8_t b : pool) {
      // Bytes 244 to 255 are dropped. Kept, they would map to 0 to 11 and make the first 12
      // characters more frequent than the others.
      if (b >= Limit) continue;
      id += IdSessionIDChars[b % IdSessionIDCharCount];
      if (int(id.size()) == IdSessionIDLength) break;
    }
  }
  return id;
}

// ---- session -------------------------------------------------------------------------

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* AOwner) : FOwner(AOwner) {
  // A stamp of 0 lies so far back that the session counts as stale until it is touched.
  SetLastTimeStamp(0);
  Initialize();
}

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* AOwner, const String& SessionID, const String& RemoteIP)
    : FOwner(AOwner), FRemoteHost(RemoteIP), FSessionID(SessionID) {
  Touch();
  Initialize();
}

void TIdHTTPSession::SetLastTimeStamp(TDateTime AValue) {
  // Turns the age of the stamp into ticks, as staleness is measured in ticks: a stamp 90 seconds
  // old puts the last use 90000 before now. The result may be negative, hence the signed type.
  const double agoMs = std::round((CurrentDateTime() - AValue) * MSecsPerDay);
  FLastUseTicks.store(int64_t(CurrentTicks()) - int64_t(agoMs));
  FLastTimeStamp.store(AValue);
}

void TIdHTTPSession::Touch() {
  FLastUseTicks.store(int64_t(CurrentTicks()));
  FLastTimeStamp.store(CurrentDateTime());
}

void TIdHTTPSession::Initialize() {
  FContent = std::make_unique<TStringList>();
  TIdHTTPCustomSessionList* owner = Owner();
  // Runs inside the constructor, before CreateSession adds the session to the list, so a handler
  // can fill the content but cannot yet find the session there.
  if (owner && owner->OnSessionStart) owner->OnSessionStart(this);
}

TIdHTTPSession::~TIdHTTPSession() = default;

void TIdHTTPSession::End() {
  if (FEnded.exchange(true)) return;
  // Out of the list first: another connection thread must not find a
  // session that is ending.
  if (TIdHTTPCustomSessionList* owner = Owner()) owner->RemoveSession(this);
  // The handler needs the owner to be reached, so the owner is detached after it.
  DoSessionEnd();
  DetachOwner();
}

void TIdHTTPSession::FreeInstance() {
  // A second free must not drop a second reference, which could belong to a request still using
  // the session.
  if (FFreed.exchange(true)) return;
  End();
  Release();
}

void TIdHTTPSession::Release() {
  // Calls the inherited FreeInstance, since the override here would just release again. The
  // acquire-release order makes other threads' last writes visible before destruction.
  if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) TObject::FreeInstance();
}

void TIdHTTPSession::BeforeDestruction() {
  // Does nothing if the session has ended already. The content goes afterwards, because an end
  // handler may still read it.
  End();
  FContent.reset();
  TObject::BeforeDestruction();
}

bool TIdHTTPSession::IsSessionStale() {
  TIdHTTPCustomSessionList* owner = Owner();
  if (!owner) return true;
  // Strictly greater: with a timeout of 1000, a session idle for exactly 1000 ticks is still kept.
  return int64_t(CurrentTicks()) - FLastUseTicks.load() > int64_t(owner->SessionTimeout.load());
}

void TIdHTTPSession::DoSessionEnd() {
  TIdHTTPCustomSessionList* owner = Owner();
  if (owner && owner->OnSessionEnd) owner->OnSessionEnd(this);
}

// ---- default list --------------------------------------------------------------------

namespace {
constexpr size_t InitialSessionRoom = 128;
}

TIdHTTPDefaultSessionList::TIdHTTPDefaultSessionList(TComponent* AOwner)
    : TIdHTTPCustomSessionList(AOwner), FSessionList(std::make_unique<TIdThreadSafeList<TIdHTTPSession>>()) {
  TIdThreadSafeList<TIdHTTPSession>::TLocked locked(*FSessionList);
  locked.Items().reserve(InitialSessionRoom);
}

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() = default;

void TIdHTTPDefaultSessionList::BeforeDestruction() {
  // Done here, while the list is still a whole object, because ending the sessions calls its
  // handlers.
  Clear();
  TIdHTTPCustomSessionList::BeforeDestruction();
}

void TIdHTTPDefaultSessionList::Add(TIdHTTPSession* ASession) {
  TIdThreadSafeList<TIdHTTPSession>::TLocked locked(*FSessionList);
  locked.Items().push_back(ASession);
}

void TIdHTTPDefaultSessionList::RemoveSession(TIdHTTPSession* Session) { FSessionList->Remove(Session); }

void TIdHTTPDefaultSessionList::EndSessions(bool PurgeAll) {
  TIdThreadSafeList<TIdHTTPSession>::TLocked locked(*FSessionList);
  std::vector<TIdHTTPSession*>& items = locked.Items();
  // Goes backwards, so that erasing an entry moves just the ones already visited.
  for (size_t i = items.size(); i-- > 0;) {
    // A session freed by an end handler takes itself out: re-check the index.
    if (i >= items.size()) continue;
    TIdHTTPSession* session = items[i];
    // A session a request holds is not idle, however old its time stamp.
    if (!PurgeAll && (session->InUse() || !session->IsSessionStale())) continue;
    items.erase(items.begin() + std::ptrdiff_t(i));
    session->DoSessionEnd();
    // With the owner detached, the End that follows from the free finds no list and does not call
    // the handler again.
    session->DetachOwner();
    TObject::Free(session);
  }
}

void TIdHTTPDefaultSessionList::Clear() {
  EndSessions(true);
  TIdThreadSafeList<TIdHTTPSession>::TLocked locked(*FSessionList);
  locked.Items().clear();
  locked.Items().shrink_to_fit();
  locked.Items().reserve(InitialSessionRoom);
}

void TIdHTTPDefaultSessionList::PurgeStaleSessions(bool PurgeAll) { EndSessions(PurgeAll); }

TIdHTTPSession* TIdHTTPDefaultSessionList::GetSession(const String& SessionID, const String& RemoteIP) {
  TIdThreadSafeList<TIdHTTPSession>::TLocked locked(*FSessionList);
  for (TIdHTTPSession* session : locked.Items()) {
    // An empty RemoteIP matches a session from any address.
    if (SameText(session->SessionID(), SessionID) &&
        (RemoteIP.empty() || SameText(session->RemoteHost(), RemoteIP))) {
      session->Touch();
      return session;
    }
  }
  return nullptr;
}

TIdHTTPSession* TIdHTTPDefaultSessionList::CreateSession(const String& RemoteIP, const String& SessionID) {
  auto* session = new TIdHTTPSession(this, SessionID, RemoteIP);
  Add(session);
  return session;
}

TIdHTTPSession* TIdHTTPDefaultSessionList::CreateUniqueSession(const String& RemoteIP) {
  String id;
  do {
    // An id already in use for this address is thrown away and a new one drawn.
    id = NewSessionID();
  } while (GetSession(id, RemoteIP));
  return CreateSession(RemoteIP, id);
}

// ---- cleaner -------------------------------------------------------------------------

TIdHTTPSessionCleanerThread::TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* SessionList)
    : TIdThread(false, "HTTP session cleaner"), FSessionList(SessionList) {
  SetPriority(tpLowest);
}

void TIdHTTPSessionCleanerThread::Terminate() {
  // The flag is set before the wake, so the woken thread sees it instead of waiting another
  // interval.
  TIdThread::Terminate();
  Wake();
}

void TIdHTTPSessionCleanerThread::Stop() {
  TIdThread::Stop();
  Wake();
}

void TIdHTTPSessionCleanerThread::Wake() {
  {
    std::lock_guard<std::mutex> g(FWakeLock);
    // Set under the lock the waiter holds while testing it, so a wake just before the wait begins
    // is not lost.
    FWakeRequested = true;
  }
  FWakeSignal.notify_all();
}

void TIdHTTPSessionCleanerThread::SetInterval(uint32_t AMSec) {
  FInterval.store(AMSec);
  // Cuts the current wait short, which also brings on a purge; the new interval applies from the
  // next wait.
  Wake();
}

void TIdHTTPSessionCleanerThread::Run() {
  {
    std::unique_lock<std::mutex> g(FWakeLock);
    FWakeSignal.wait_for(g, std::chrono::milliseconds(FInterval.load()), [this] { return FWakeRequested; });
    FWakeRequested = false;
  }
  // When terminated, the purge takes fresh and held sessions as well.
  if (FSessionList) FSessionList->PurgeStaleSessions(Terminated());
}

void TIdHTTPSessionCleanerThread::AfterThreadLoop() {
  // Also ends sessions that were added after the last pass or left by a loop that stopped without
  // a full purge.
  if (FSessionList) FSessionList->PurgeStaleSessions(true);
  TIdThread::AfterThreadLoop();
}

}  // namespace nyx
