/*
 * Keeps named groups of connections and sends one text to every member of the groups a mask
 * matches. The list's Add makes a group on first use and puts the connection in it, keyed by its
 * Guid; its Remove takes a connection out of all groups, and both raise their events under the
 * list's lock. Sending works on snapshots of the members, so no list lock taken here for the
 * snapshot is held during the writes. Texts sent by a handler inside Add or Remove wait in a
 * per-thread queue until that call has left the lock.
 */
#include "websocket/nyxWebSocket_Server_Groups.h"

#include <utility>

#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"
#include "websocket/nyxWebSocket_FanOut.h"

namespace nyx {

namespace {

// Writes asked for while this thread raises a group event under the list's
// lock; the outermost scope writes them once the lock is left.
struct TPendingWrites {
  // Number of TDeferWrites scopes open on this thread; above 0, texts are queued in Items instead
  // of written.
  int Depth = 0;
  std::vector<std::pair<TnyxWSConnectionRefList, String>> Items;
};
// One per thread, so it needs no lock, and a scope open on one thread never delays the writes of
// another.
thread_local TPendingWrites tPending;

// The callback holds prepared and aMembers by reference, so both must last until Run has finished
// with them.
void WriteNow(const TnyxWSConnectionRefList& aMembers, const String& aMessage) {
  // Framed (and compressed) once for all members.
  TnyxWSPreparedMessage prepared(
      opText, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aMessage.data()), aMessage.size()));
  TnyxWSFanOut::Run(aMembers.size(), [&](size_t i) {
    const auto& c = aMembers[i];
    // Tested at write time, since a member may have gone between the snapshot and a deferred
    // write.
    if (!c || c->Freed() || c->Disconnected()) return;
    // One member's failure must not keep the text from the others; a failed
    // member is shut down by its write.
    try {
      c->WritePrepared(prepared);
    } catch (...) {
    }
  });
}

// Made before the list's lock is taken and ended after it is left.
class TDeferWrites {
 public:
  TDeferWrites() { ++tPending.Depth; }
  ~TDeferWrites() {
    // Nested scopes only count down: with two open, the inner end goes 2 to 1 and returns, the
    // outer goes 1 to 0 and writes.
    if (--tPending.Depth > 0) return;
    while (!tPending.Items.empty()) {
      // Moved out before the loop: a write may lead to another Add or Remove on this thread, whose
      // scope would change Items while it is being walked.
      auto items = std::move(tPending.Items);
      tPending.Items.clear();
      for (const auto& [members, message] : items) WriteNow(members, message);
    }
  }
  TDeferWrites(const TDeferWrites&) = delete;
  TDeferWrites& operator=(const TDeferWrites&) = delete;
};

}  // namespace

void WriteToGroupMembers(const TnyxWSConnectionRefList& aMembers, const String& aMessage) {
  if (aMembers.empty()) return;
  // The queue takes copies of the members and the text, as the caller's own may be gone by the
  // time they are written. Who receives it is settled here, not at the write.
  if (tPending.Depth > 0)
    tPending.Items.emplace_back(aMembers, aMessage);
  else
    WriteNow(aMembers, aMessage);
}

// ---- members ------------------------------------------------------------------------

void TnyxWSServerGroupClientItem::SetConnection(TnyxWSConnection* aValue) {
  FConnection = TnyxRef<TnyxWSConnection>(aValue);
  // The Guid is the key by which Add spots duplicates and Remove finds the item.
  SetID(aValue ? aValue->Guid() : String());
}

bool TnyxWSServerGroups_Clients::Add(TnyxWSConnection* aConnection) {
  if (!aConnection) return false;
  auto item = NewQueueItem<TnyxWSServerGroupClientItem>();
  item->SetConnection(aConnection);
  // Test and insert share one lock, so two threads adding the same connection cannot both succeed;
  // the loser's item is dropped.
  std::lock_guard guard(FLock);
  if (IndexOfID(item->ID()) >= 0) return false;
  AddItem(std::move(item));
  return true;
}

bool TnyxWSServerGroups_Clients::Remove(TnyxWSConnection* aConnection) {
  return aConnection && DeleteItem(aConnection->Guid());
}

TnyxWSServerGroupClientItemPtr TnyxWSServerGroups_Clients::GetClientByIndex(int32_t Index) const {
  return std::dynamic_pointer_cast<TnyxWSServerGroupClientItem>(GetItemByIndex(Index));
}

TnyxWSConnectionRefList TnyxWSServerGroups_Clients::Snapshot() const {
  TnyxWSConnectionRefList out;
  std::lock_guard guard(FLock);
  out.reserve(FList.size());
  for (const auto& item : FList)
    if (auto* member = dynamic_cast<TnyxWSServerGroupClientItem*>(item.get())) out.push_back(member->ConnectionRef());
  return out;
}

// ---- a group ------------------------------------------------------------------------

TnyxWSServerGroups_Clients* TnyxWSServerGroupItem::Clients() {
  // Made on first use; call_once gives threads that arrive together the same list.
  std::call_once(FClientsOnce, [this] { FClients = std::make_unique<TnyxWSServerGroups_Clients>(); });
  return FClients.get();
}

void TnyxWSServerGroupItem::Raise(const TnyxWSServerGroupEvent& aEvent, TnyxWSConnection* aConnection) {
  if (aEvent) aEvent(this, this, aConnection);
}

bool TnyxWSServerGroupItem::Add(TnyxWSConnection* aConnection) {
  // A null or already present connection changes nothing and raises no event.
  if (!Clients()->Add(aConnection)) return false;
  Raise(OnClientAdded, aConnection);
  return true;
}

bool TnyxWSServerGroupItem::Remove(TnyxWSConnection* aConnection) {
  if (!Clients()->Remove(aConnection)) return false;
  Raise(OnClientRemoved, aConnection);
  return true;
}

void TnyxWSServerGroupItem::DoBroadCast(const String& aText) { WriteToGroupMembers(Clients()->Snapshot(), aText); }

// ---- the list -----------------------------------------------------------------------

TnyxWSServerGroups::~TnyxWSServerGroups() {
  // A group still held elsewhere may outlive the list; its removal handler then finds a null owner
  // and does nothing.
  FLink->Owner.store(nullptr, std::memory_order_release);
}

bool TnyxWSServerGroups::Add(const String& aGroupName, TnyxWSConnection* aConnection) {
  if (!aConnection) return false;
  // Declared before the guard so that it is destroyed after it: the queued texts go out with the
  // lock released.
  TDeferWrites defer;
  std::lock_guard guard(FLock);
  FInitialized.store(true, std::memory_order_release);
  // Checked under the lock the disconnect's Remove takes (see the header).
  if (aConnection->Freed() || aConnection->Disconnected()) return false;
  TnyxWSServerGroupItemPtr group = GetGroupByName(aGroupName);
  if (!group) {
    group = NewQueueItem<TnyxWSServerGroupItem>(aGroupName);
    // Captures the shared link rather than this, so a removal made directly on the group also
    // reaches the list's OnClientRemoved.
    group->OnClientRemoved = [link = FLink](TObject* Sender, TnyxWSServerGroupItem* aGroup,
                                            TnyxWSConnection* aConn) {
      if (auto* owner = link->Owner.load(std::memory_order_acquire)) owner->DoClientRemoved(Sender, aGroup, aConn);
    };
    AddItem(group);
  }
  if (!group->Add(aConnection)) return false;
  // Comes after the group's own OnClientAdded, which group->Add has already raised.
  if (OnClientAdded) OnClientAdded(this, group.get(), aConnection);
  return true;
}

void TnyxWSServerGroups::Remove(TnyxWSConnection* aConnection) {
  if (!aConnection) return;
  TDeferWrites defer;
  std::lock_guard guard(FLock);
  // Until a first Add has set the flag there are no groups to search.
  if (!FInitialized.load(std::memory_order_acquire)) return;
  // A handler may change the list; the groups are held while we go.
  std::vector<TnyxQueueItemPtr> groups(FList.begin(), FList.end());
  // Goes from the newest group to the oldest; a group left empty stays in the list.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it)
    if (auto* group = dynamic_cast<TnyxWSServerGroupItem*>(it->get())) group->Remove(aConnection);
}

void TnyxWSServerGroups::BroadCast(const String& aGroupMask, const String& aMessage) {
  std::vector<TnyxWSConnectionRefList> targets;
  {
    std::lock_guard guard(FLock);
    if (!FInitialized.load(std::memory_order_acquire)) return;
    for (auto it = FList.rbegin(); it != FList.rend(); ++it) {
      auto* group = dynamic_cast<TnyxWSServerGroupItem*>(it->get());
      // One snapshot for each matching group, without merging: a connection in two of them gets
      // the text twice.
      if (group && TextMatchesMask(group->ID(), aGroupMask)) targets.push_back(group->Clients()->Snapshot());
    }
  }
  for (const auto& members : targets) WriteToGroupMembers(members, aMessage);
}

TnyxWSServerGroupItemPtr TnyxWSServerGroups::GetGroupByName(const String& aGroupName) const {
  return GetItemAs<TnyxWSServerGroupItem>(aGroupName);
}

TnyxWSServerGroupItemPtr TnyxWSServerGroups::GetGroup(int32_t Index) const {
  return std::dynamic_pointer_cast<TnyxWSServerGroupItem>(GetItemByIndex(Index));
}

void TnyxWSServerGroups::DoClientRemoved(TObject* /*Sender*/, TnyxWSServerGroupItem* aGroup,
                                         TnyxWSConnection* aConnection) {
  if (OnClientRemoved) OnClientRemoved(this, aGroup, aConnection);
}

}  // namespace nyx
