// Named groups of server connections. The server component owns one
// TnyxWSServerGroups; the application puts connections into groups by name
// ("room/level/sub"), sends a text to the members of every group whose name
// matches a mask ("room/*"), and is told when a member leaves. The server
// removes a closing connection from every group.
//
// Ownership. A member holds a TnyxRef to its connection, so a member never
// points at freed memory; Add refuses a connection that is already
// Disconnected or Freed. Groups are made by the first Add of their name and
// live as long as the list (empty ones stay); a group handed out is shared
// and stays valid while held, but its events reach the list only while the
// list lives.
//
// Disconnects. The server calls Remove (aConnection) when it handles a
// disconnect, after the connection is marked Disconnected. Add checks the mark
// and appends under the list's lock, and Remove runs under it too, so an Add
// racing a disconnect is either refused or undone by that Remove. Calling
// Remove again (when the queued disconnect event is delivered) is harmless.
//
// Locks. Order: the list's lock, then a group's member list's lock, then
// (inside WriteData) the connection's main lock. Looking up or making a group
// is one locked step. Writes never happen under the group locks: a broadcast
// copies the members (TnyxRef) under the locks and writes after leaving
// them, so a peer that stops reading stalls only the writing thread. A
// broadcast started by a handler of OnClientAdded/OnClientRemoved (which run
// with the list's lock held) is written by the same thread once that lock is
// left. A failed write to one member is dropped and the others still get the
// text; Freed or Disconnected members are skipped.
//
// Events run on the thread that causes them, with the list's lock held:
// OnClientAdded after the member was appended, OnClientRemoved after it was
// deleted (the member list's lock already left). A handler may call the
// groups again (the locks are re-entrant) but must not wait for another
// thread that needs the list's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "toolkit/nyxSocket_Classes.h"
#include "toolkit/nyxWebSocket_Classes_Queues.h"
#include "websocket/nyxWebSocket_Classes.h"

namespace nyx {

class TnyxWSServerGroupItem;

// (Sender, aGroup, aConnection)
using TnyxWSServerGroupEvent = std::function<void(TObject*, TnyxWSServerGroupItem*, TnyxWSConnection*)>;
using TnyxWSConnectionRefList = std::vector<TnyxRef<TnyxWSConnection>>;

class TnyxWSServerGroupClientItem : public TnyxQueueItemBase {
  NYX_CLASSNAME(TnyxWSServerGroupClientItem)
 public:
  TnyxWSConnection* Connection() const { return FConnection.Get(); }
  const TnyxRef<TnyxWSConnection>& ConnectionRef() const { return FConnection; }
  // Also sets ID to the connection's Guid; before the item enters a list.
  // aValue must be alive (held by the caller).
  void SetConnection(TnyxWSConnection* aValue);

 private:
  TnyxRef<TnyxWSConnection> FConnection;
};

using TnyxWSServerGroupClientItemPtr = std::shared_ptr<TnyxWSServerGroupClientItem>;

// The members of one group, keyed by connection Guid.
class TnyxWSServerGroups_Clients : public TnyxQueue {
 public:
  TnyxWSServerGroups_Clients() { SetOwnObjects(true); }
  String ClassName() const override { return "TnyxWSServerGroups_Clients"; }

  // Appends a member for aConnection unless it is one already (false then);
  // the look-up and the append are one locked step.
  bool Add(TnyxWSConnection* aConnection);
  // Deletes the member of aConnection; true when there was one.
  bool Remove(TnyxWSConnection* aConnection);
  // The member at Index, or null when Index is not below the count.
  virtual TnyxWSServerGroupClientItemPtr GetClientByIndex(int32_t Index) const;
  // The members' connections, first to last, copied under the lock.
  TnyxWSConnectionRefList Snapshot() const;
};

class TnyxWSServerGroupItem : public TnyxQueueItemBase {
  NYX_CLASSNAME(TnyxWSServerGroupItem)
 public:
  explicit TnyxWSServerGroupItem(const String& aName = "") { SetID(aName); }

  // Made on first use.
  TnyxWSServerGroups_Clients* Clients();
  bool Add(TnyxWSConnection* aConnection);
  bool Remove(TnyxWSConnection* aConnection);
  // aMessage as a text message to every member, written outside the locks.
  void BroadCast(const String& aMessage) { DoBroadCast(aMessage); }
  virtual void DoBroadCast(const String& aText);

  // Set before the group is shared (the list wires OnClientRemoved when it
  // makes the group, under its lock).
  TnyxWSServerGroupEvent OnClientAdded;
  TnyxWSServerGroupEvent OnClientRemoved;

 private:
  void Raise(const TnyxWSServerGroupEvent& aEvent, TnyxWSConnection* aConnection);

  std::once_flag FClientsOnce;
  std::unique_ptr<TnyxWSServerGroups_Clients> FClients;
};

using TnyxWSServerGroupItemPtr = std::shared_ptr<TnyxWSServerGroupItem>;

class TnyxWSServerGroups : public TnyxQueue {
 public:
  TnyxWSServerGroups() {
    SetOwnObjects(true);
    FLink->Owner = this;
  }
  ~TnyxWSServerGroups() override;
  String ClassName() const override { return "TnyxWSServerGroups"; }

  // Into the group aGroupName, made when missing. False when the connection
  // is a member already, or is Disconnected or Freed (then nothing changes
  // and no group is made).
  bool Add(const String& aGroupName, TnyxWSConnection* aConnection);
  // Out of every group, the last group first; nothing before the first Add.
  void Remove(TnyxWSConnection* aConnection);
  // aMessage to the members of every group whose name matches aGroupMask
  // (whole name, "*" and "?", case ignored), the last group first; a member
  // of two such groups gets it twice. Nothing before the first Add.
  void BroadCast(const String& aGroupMask, const String& aMessage);
  // The group named exactly aGroupName, or null.
  TnyxWSServerGroupItemPtr GetGroupByName(const String& aGroupName) const;
  // The group at Index, or null when Index is not below the count.
  virtual TnyxWSServerGroupItemPtr GetGroup(int32_t Index) const;
  bool Initialized() const { return FInitialized.load(std::memory_order_acquire); }

  // Set before the list is shared.
  TnyxWSServerGroupEvent OnClientAdded;
  TnyxWSServerGroupEvent OnClientRemoved;

 protected:
  // Raises OnClientRemoved with Sender = this list.
  virtual void DoClientRemoved(TObject* Sender, TnyxWSServerGroupItem* aGroup, TnyxWSConnection* aConnection);

 private:
  // What a group's wired event reaches; emptied when the list goes, so a
  // group still held elsewhere then raises nothing. No lock: a handler may
  // take the list's lock, and freeing the list while others use it is the
  // owner's fault anyway.
  struct TOwnerLink {
    std::atomic<TnyxWSServerGroups*> Owner{nullptr};
  };

  std::atomic<bool> FInitialized{false};
  std::shared_ptr<TOwnerLink> FLink = std::make_shared<TOwnerLink>();
};

// Writes aMessage to each connection that is neither Freed nor Disconnected,
// dropping what a write raises. Deferred to the end of the outermost group
// event when called inside one, so it never runs under the group locks.
void WriteToGroupMembers(const TnyxWSConnectionRefList& aMembers, const String& aMessage);

}  // namespace nyx
