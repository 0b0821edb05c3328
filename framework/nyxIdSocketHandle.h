// TIdSocketHandle: one operating-system socket with the addresses it is
// bound to and connected with, its IP version, a one-socket select list for
// readability waits, the client port range, and the Nagle, reuse, broadcast
// and linger settings. Every socket call goes through the process-wide
// socket stack (StackInstance); this class keeps the bookkeeping around it.
// TIdSocketHandles is the owned list of a server's bindings.
//
// A handle object lives on across sockets: AllocateSocket or Accept give it
// one, CloseSocket takes it away.
//
// Ownership: a socket is closed only by its owning thread. The owner is the
// thread that allocated or accepted the socket, until another thread takes it
// over with TakeOwnership (a connection's thread taking its accepted socket,
// a listener its listening socket, or the old owner taking it back once that
// thread has ended). CloseSocket from any other thread only shuts the socket
// down, which wakes every call blocked on it (reads then see the end of the
// stream), and marks it (CloseRequested); the descriptor stays held, so its
// number cannot be handed to the next accepted connection while the owner may
// still pass it to recv or send. The owner closes it in its own CloseSocket
// (an I/O handler does so when its read sees the end) or when it stores
// another socket. HandleAllocated stays true until then. Freeing the handle
// always closes the socket: whoever frees it is its last user.
//
// CloseSocket, the hand-over and the end of Connect run under the handle's
// lock, so a connect abandoned by a time-out never updates the addresses of
// a closed socket. The socket value, the allocated and close flags, the owner
// and the socket type are atomic; everything else expects the owner's thread.
//
// LingerState is handed to the stack's process-wide linger setting: the last
// value set by any handle applies to every later close in the process.
//
// Raises the stack's EIdSocketError, EIdCouldNotBindSocket "Could not bind
// socket." (as the outer exception of the bind error), EIdInvalidPortRange,
// EIdCanNotBindPortInRange, EIdCannotSetIPVersionWhenConnected,
// EIdIPVersionUnsupported and EIdConnClosedGracefully from Readable on a
// handle without a socket.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/nyxIdException.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdOutbound.h"
#include "framework/nyxIdStack.h"
#include "platform/Collections.h"
#include "platform/Objects.h"
#include "platform/SmallLock.h"
#include "platform/SyncObjs.h"

namespace nyx {

enum TIdReuseSocket : uint8_t { rsOSDependent, rsTrue, rsFalse };

class TIdSocketHandles;

class TIdSocketHandle : public TCollectionItem {
  NYX_CLASSNAME(TIdSocketHandle)
 public:
  // Inside a TIdSocketHandles the port starts as its DefaultPort.
  explicit TIdSocketHandle(TCollection* collection = nullptr);
  ~TIdSocketHandle() override;
  void BeforeDestruction() override;

  void Assign(const TPersistent* source) override;

  // ---- the socket ----
  void AllocateSocket(int32_t socketType = Id_SOCK_STREAM, int32_t protocol = 0);
  // The owner closes; any other thread shuts the socket down and leaves the
  // close to the owner.
  virtual void CloseSocket();
  // Makes the calling thread the owner.
  void TakeOwnership();
  // The owner lets go: until a thread takes it again, any thread's close
  // only shuts the socket down (an event-engine socket between its runs,
  // whose next run closes it). Only the owner's own thread changes nothing
  // else, so no lock.
  void LeaveOwnership() {
    if (IsOwner()) FOwner.store(std::thread::id(), std::memory_order_release);
  }
  // Takes a socket accepted elsewhere (the event engine's); the calling
  // thread becomes its owner.
  void Adopt(TSocket value) { SetHandle(value); }
  // Adopt for a socket accept gave on a stream listener, with the peer
  // address accept reported: neither is asked of the system again. With the
  // listener (under its owner's lock), what the socket inherited from it is
  // not asked either: TCP_NODELAY, the time-outs known to the listener, and
  // the local address when the listener is bound to a single one.
  void AdoptAccepted(TSocket value, const String& peerIP, uint16_t peerPort, TIdIPVersion ipVersion,
                     const TIdSocketHandle* listener = nullptr);
  bool IsOwner() const { return FOwner.load(std::memory_order_acquire) == std::this_thread::get_id(); }
  // A thread other than the owner closed the socket; the owner has not yet.
  bool CloseRequested() const { return FCloseRequested.load(std::memory_order_acquire); }
  virtual void Connect();
  void Bind();
  void Listen(int32_t queueCount = 5);
  bool Accept(TSocket listenSocket);
  void Reset(bool resetLocal = true);
  void UpdateBindingLocal();
  void UpdateBindingPeer();
  void SetPeer(const String& ip, uint16_t port, TIdIPVersion ipVersion = Id_IPv4);
  void SetBinding(const String& ip, uint16_t port, TIdIPVersion ipVersion = Id_IPv4);

  // The queue of bytes the peer has not taken yet (framework/nyxIdOutbound.h),
  // made on first use for the current socket; null without a socket. The
  // owner's CloseSocket sends what waits (for at most the queue's
  // StallTimeOut, 5 s without one) and detaches it before the close; from
  // then on writes into it fail until another socket is stored.
  std::shared_ptr<TIdOutbound> Outbound();
  // The StallTimeOut a queue made from now on starts with (ms, 0: none);
  // set before the first queued write, so idle sockets need no queue.
  std::atomic<uint32_t> OutboundStallTimeOut{0};
  // The queue when one was made, without making one.
  std::shared_ptr<TIdOutbound> FindOutbound() const;
  // Lets go of the queue when it is idle and nobody else holds it (the
  // next write makes another): an idle connection keeps none. True when
  // there is no queue now. Its Limit starts again at the default.
  bool DropIdleOutbound();

  // ---- waiting and data ----
  // -1 waits without limit (as -2).
  bool Readable(int32_t msec = -1);
  bool Select(int32_t timeout);
  int32_t Receive(TIdBytes& buffer);
  int32_t Send(const TIdBytes& buffer, int32_t offset = 0, int32_t size = -1);
  int32_t Send(std::string_view text, const IIdTextEncodingPtr& encoding = nullptr);
  // Without copying: into the caller's memory, and a gather send of blocks.
  int32_t Receive(std::span<uint8_t> buffer);
  // A receive that is its own wait, without a readiness check first: what
  // arrives within msec (0: only what is there, -1: no limit, as Receive).
  // -1 when nothing came in time; -2 when the socket cannot wait this way
  // (the caller waits with Readable). The owner's thread only.
  int32_t ReceiveWithin(std::span<uint8_t> buffer, int32_t msec);
  int32_t SendGather(std::span<const TIdByteSpan> parts);
  void SendTo(const String& host, uint16_t port, TIdIPVersion ipVersion, const TIdBytes& buffer,
              int32_t offset = 0, int32_t size = -1);
  void SendTo(const String& host, uint16_t port, std::string_view text, const IIdTextEncodingPtr& encoding,
              TIdIPVersion ipVersion);
  int32_t RecvFrom(TIdBytes& buffer, String& peerIP, uint16_t& peerPort, TIdIPVersion& ipVersion);
  void Broadcast(const TIdBytes& data, uint16_t port, const String& host = String());
  void Broadcast(std::string_view data, uint16_t port, const String& host = String(),
                 const IIdTextEncodingPtr& encoding = nullptr);

  // ---- options ----
  // The receive and send time-outs (ms) are remembered: setting the value
  // the socket already has makes no call. TCP_NODELAY keeps UseNagle in step.
  void SetSockOpt(int32_t level, int32_t optName, int32_t value);
  void GetSockOpt(int32_t level, int32_t optName, int32_t& value);
  void SetKeepAliveValues(bool enabled, int32_t timeMS, int32_t intervalMS);
  void SetLoopBack(bool value);
  void SetMulticastTTL(uint8_t value);
  void SetTTL(int32_t value);
  void AddMulticastMembership(const String& groupIP);
  void DropMulticastMembership(const String& groupIP);
  void SetNagleOpt(bool enabled);

  // ---- properties ----
  TSocket Handle() const { return FHandle.load(std::memory_order_acquire); }
  bool HandleAllocated() const { return FHandleAllocated.load(std::memory_order_acquire); }
  int32_t SocketType() const { return FSocketType.load(std::memory_order_relaxed); }
  const String& IP() const { return FIP; }
  void SetIP(const String& value) { FIP = value; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t value) { FPort = value; }
  const String& PeerIP() const { return FPeerIP; }
  uint16_t PeerPort() const { return FPeerPort; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion value);
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value);
  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool value);
  int32_t LingerState() const { return FLingerState; }
  void SetLingerState(int32_t value);

  String Name;
  bool IO = false;          // driven by the completion-port engine: never in the select list
  // The owner's close hands bytes the peer has not taken to the write
  // poller, which closes the socket after them (TIdOutbound::HandOver),
  // instead of waiting for them.
  bool HandOverOnClose = false;
  bool OverLapped = false;  // the next socket is created for overlapped I/O
  uint16_t ClientPortMin = 0;
  uint16_t ClientPortMax = 0;
  TIdReuseSocket ReuseSocket = rsOSDependent;

 protected:
  virtual void DisconnectSocket();
  // Stores a socket value: keeps the select list, HandleAllocated, SocketType
  // and UseNagle in step with it. The caller becomes the owner of a socket.
  // knownType: the socket's type when the caller knows it (0: asked);
  // askNagle false: the caller sets UseNagle itself.
  void SetHandle(TSocket value, int32_t knownType = 0, bool askNagle = true);

  int32_t FLingerState = 0;
  std::atomic<TSocket> FHandle{INVALID_SOCKET};
  std::atomic<bool> FHandleAllocated{false};
  std::atomic<bool> FCloseRequested{false};
  // The receive and send time-outs last given through SetSockOpt or
  // inherited from the listener (ms, 0: none); -1: unknown, as the socket
  // came.
  int32_t FRecvTimeOut = -1;
  int32_t FSendTimeOut = -1;
  // A listener's connections are made from it as they arrive, before they
  // are accepted: options changed after listen() may not be theirs, so
  // what they inherited is asked again.
  bool FListening = false;
  std::atomic<bool> FOptionsHandedOn{true};  // cleared before the change
  std::atomic<std::thread::id> FOwner;
  TIdOutboundSlot FOutbound;
  bool FOutboundDone = false;  // under FOutbound.Lock; detached: no new queue for this socket
  String FIP;
  uint16_t FPort = 0;
  String FPeerIP;
  uint16_t FPeerPort = 0;
  // Made on first use: an event-engine socket (IO) never selects.
  std::unique_ptr<TIdSocketList> FReadSocketList;
  std::atomic<int32_t> FSocketType{0};
  TIdIPVersion FIPVersion = Id_IPv4;
  std::unique_ptr<TCriticalSection> FConnectionHandle;
  bool FBroadcastEnabled = false;
  bool FUseNagle = true;

 private:
  bool TryBind(uint16_t port);
  TIdSocketList& ReadSocketList();
  // Closes a socket another thread asked to close, before this one is reused.
  void ClosePendingSocket();
};

// The owned collection of a server's bindings.
class TIdSocketHandles : public TOwnedCollection {
  NYX_CLASSNAME(TIdSocketHandles)
 public:
  explicit TIdSocketHandles(TPersistent* owner = nullptr);

  TIdSocketHandle* Add() { return static_cast<TIdSocketHandle*>(TOwnedCollection::Add()); }
  TIdSocketHandle* Items(int32_t index) const {
    return static_cast<TIdSocketHandle*>(TOwnedCollection::Items(index));
  }
  void SetItems(int32_t index, const TIdSocketHandle* value) { Items(index)->Assign(value); }
  TIdSocketHandle* operator[](int32_t index) const { return Items(index); }
  // The binding holding that socket value, searched from the last to the first.
  TIdSocketHandle* BindingByHandle(TSocket handle) const;

  uint16_t DefaultPort = 0;
};

}  // namespace nyx
