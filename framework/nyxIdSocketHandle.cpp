/*
 * Wraps one socket with its addresses, options and optional outbound queue. A number enters
 * through SetHandle, from AllocateSocket, Accept or AdoptAccepted, and the calling thread becomes
 * its owner; binding, connecting and data calls then go to the shared stack. The owner really
 * closes, while CloseSocket on another thread shuts the socket down and leaves FCloseRequested
 * set. FConnectionHandle guards changes of the handle and is entered again by the thread holding
 * it, so it must stay recursive; FOutbound.Lock guards the queue pointer.
 */
#include "framework/nyxIdSocketHandle.h"

#include <algorithm>
#include <mutex>

#include "framework/nyxIdAntiFreezeBase.h"
#include "framework/nyxIdOutbound.h"
#include "framework/nyxIdStackBSDBase.h"
#include "platform/Format.h"
#include "platform/Owned.h"

namespace nyx {

namespace {

// The stack must exist before a handle makes its first call and outlive the last one; the
// reference is fetched anew each time.
TIdStack& Stack() {
  Assert(StackInstance() != nullptr, "No socket stack");
  return *StackInstance();
}

}  // namespace

// ---- TIdSocketHandle ----------------------------------------------------------------

TIdSocketHandle::TIdSocketHandle(TCollection* collection)
    : TCollectionItem(collection),
      FConnectionHandle(std::make_unique<TCriticalSection>()) {
  // Runs before the default port is taken from the collection, because Reset(true) sets FPort to
  // 0.
  Reset(true);
  if (auto* handles = dynamic_cast<TIdSocketHandles*>(collection)) FPort = handles->DefaultPort;
}

TIdSocketHandle::~TIdSocketHandle() {
  // BeforeDestruction closed the socket when freed with Free(); a handle
  // destroyed directly (an owned member) closes it here.
  if (FHandleAllocated) {
    // An exception leaving a destructor would end the program, so a failed close is swallowed.
    // Ownership is taken first, since for a thread that is not the owner CloseSocket would merely
    // shut the socket down.
    try {
      TakeOwnership();
      CloseSocket();
    } catch (...) {
    }
  }
}

void TIdSocketHandle::BeforeDestruction() {
  // Whoever frees the handle is its last user, so it closes, owner or not.
  TakeOwnership();
  // This clears FHandleAllocated, so the destructor that follows does not close a second time.
  // Unlike there, an error raised here reaches the caller.
  CloseSocket();
  TCollectionItem::BeforeDestruction();
}

void TIdSocketHandle::Assign(const TPersistent* source) {
  // Copies addresses and IP version, but not the socket, its owner, options or queue: the target
  // keeps whatever socket it has.
  if (auto* other = dynamic_cast<const TIdSocketHandle*>(source)) {
    FIP = other->FIP;
    FPort = other->FPort;
    FPeerIP = other->FPeerIP;
    FPeerPort = other->FPeerPort;
    FIPVersion = other->FIPVersion;
    return;
  }
  TCollectionItem::Assign(source);
}

std::shared_ptr<TIdOutbound> TIdSocketHandle::Outbound() {
  std::lock_guard guard(FOutbound.Lock);
  // The queue is made on first demand. Once CloseSocket has set FOutboundDone no new one is opened
  // for this socket, so callers must expect nullptr.
  if (!FOutbound.Queue() && !FOutboundDone && FHandleAllocated)
    FOutbound.Open(FHandle.load(), OutboundStallTimeOut.load(std::memory_order_relaxed));
  return FOutbound.Queue();
}

std::shared_ptr<TIdOutbound> TIdSocketHandle::FindOutbound() const {
  std::lock_guard guard(FOutbound.Lock);
  return FOutbound.Queue();
}

bool TIdSocketHandle::DropIdleOutbound() {
  std::shared_ptr<TIdOutbound> idle;
  {
    std::lock_guard guard(FOutbound.Lock);
    // Held by reference on purpose: a copy would raise the count to 2 and the test below could
    // never pass.
    const std::shared_ptr<TIdOutbound>& queue = FOutbound.Queue();
    if (!queue) return true;
    // Copies are only taken under this lock: a count of one means no writer,
    // batch or poller holds the queue, and none can start to.
    if (queue.use_count() != 1 || !queue->Idle()) return false;
    idle = FOutbound.Take();
  }
  // Handed on after the lock is released. True tells the caller that the handle has no queue now,
  // also when there was none to begin with.
  TIdOutbound::KeepSpare(std::move(idle));
  return true;
}

// Replaces the number without closing the old one, so the caller has to close that first. A
// knownType of 0 makes it ask the system for the type, and askNagle false saves the query for
// TCP_NODELAY; AdoptAccepted uses both to save calls per connection.
void TIdSocketHandle::SetHandle(TSocket value, int32_t knownType, bool askNagle) {
  std::lock_guard<TCriticalSection> guard(*FConnectionHandle);
  const TSocket old = FHandle.load();
  if (value != old) {
    // A queue belongs to one socket; the old one was detached on its close
    // (here it is only let go, its number may already be another's).
    std::shared_ptr<TIdOutbound> queue;
    {
      // The lock order is FConnectionHandle first, then FOutbound.Lock. Taking them the other way
      // round elsewhere could deadlock with this.
      std::lock_guard outboundGuard(FOutbound.Lock);
      queue = FOutbound.Take();
      FOutboundDone = false;
    }
    if (queue) queue->Detach(0, false);
  }
  if (!IO && old != INVALID_SOCKET && FReadSocketList) FReadSocketList->Remove(old);
  FHandle.store(value);
  FCloseRequested.store(false);
  // A value of -1 means the time-out in force is not known. SetSockOpt compares against 0 or more,
  // so its first call on a new socket is not skipped.
  FRecvTimeOut = -1;
  FSendTimeOut = -1;
  FListening = false;
  FOptionsHandedOn = true;
  if (value == INVALID_SOCKET) {
    FHandleAllocated.store(false);
    FSocketType = 0;
    return;
  }
  FOwner.store(std::this_thread::get_id());
  FHandleAllocated.store(true);
  if (!IO) ReadSocketList().Add(value);
  int32_t type = knownType;
  if (type == 0) Stack().GetSocketOption(value, Id_SOL_SOCKET, Id_SO_TYPE, type);
  FSocketType = type;
  if (FSocketType == Id_SOCK_STREAM && askNagle) {
    int32_t noDelay = 0;
    Stack().GetSocketOption(value, Id_IPPROTO_TCP, Id_TCP_NODELAY, noDelay);
    FUseNagle = noDelay == 0;
  }
}

void TIdSocketHandle::AllocateSocket(int32_t socketType, int32_t protocol) {
  CloseSocket();
  // Still allocated here means another thread owns the socket and CloseSocket has just shut it
  // down. Reset finds the pending close, takes ownership and closes it, so the number is not lost
  // when the new one is stored.
  if (FHandleAllocated) Reset(true);
  SetHandle(Stack().NewSocketHandle(socketType, protocol, FIPVersion, OverLapped));
  // A new socket waits without limit.
  FRecvTimeOut = 0;
  FSendTimeOut = 0;
}

void TIdSocketHandle::DisconnectSocket() {
  const TSocket handle = FHandle.load();
  if (handle != INVALID_SOCKET) Stack().Disconnect(handle);
}

void TIdSocketHandle::CloseSocket() {
  if (IsOwner() && FHandleAllocated) {
    // What waits for the peer goes first, bounded, outside the handle's
    // lock; writers meanwhile still queue behind it.
    std::shared_ptr<TIdOutbound> queue;
    {
      std::lock_guard guard(FOutbound.Lock);
      queue = FOutbound.Queue();
      FOutboundDone = true;
    }
    // When HandOver returns true the queue has taken the socket over, so the handle forgets the
    // number without disconnecting it.
    if (queue && HandOverOnClose && queue->HandOver()) {
      std::lock_guard<TCriticalSection> guard(*FConnectionHandle);
      FHandleAllocated = false;
      SetHandle(INVALID_SOCKET);
      return;
    }
    if (queue) {
      // A StallTimeOut of 0 goes to Detach as 5000, while 2000 goes as 2000.
      const uint32_t stall = queue->StallTimeOut.load(std::memory_order_relaxed);
      queue->Detach(stall ? stall : 5000, true);
    }
  } else if (FHandleAllocated) {
    // Bytes a batch deferred (this thread's own writes, perhaps) leave now,
    // as far as the socket takes them, before the shut-down below ends it.
    if (std::shared_ptr<TIdOutbound> queue = FindOutbound()) queue->Flush();
  }
  std::lock_guard<TCriticalSection> guard(*FConnectionHandle);
  // Checked again under the lock, since another thread may have closed the socket while the queue
  // was being emptied.
  if (!FHandleAllocated) return;
  if (!IsOwner()) {
    // The owner may be between loading the handle and entering a call on it:
    // a close here could give the number to the next accepted connection,
    // whose data that call would then read. Shutting down wakes the owner's
    // blocked calls; the owner closes.
    if (!FCloseRequested.exchange(true)) {
      // The exchange lets the first request through, so repeated closes from other threads shut
      // the socket down once. SetHandle clears the flag for the next socket.
      if (auto* bsd = dynamic_cast<TIdStackBSDBase*>(StackInstance())) bsd->ShutdownSocket(FHandle, Id_SD_BOTH);
    }
    return;
  }
  FHandleAllocated = false;
  try {
    DisconnectSocket();
  } catch (...) {
    // The number is forgotten even when disconnecting fails. Keeping it would risk a later call
    // reaching a socket that has since been given the same number.
    SetHandle(INVALID_SOCKET);
    throw;
  }
  SetHandle(INVALID_SOCKET);
}

void TIdSocketHandle::TakeOwnership() {
  std::lock_guard<TCriticalSection> guard(*FConnectionHandle);
  FOwner.store(std::this_thread::get_id());
}

void TIdSocketHandle::ClosePendingSocket() {
  std::lock_guard<TCriticalSection> guard(*FConnectionHandle);
  // The flag is set by a CloseSocket from a thread that was not the owner. Without it nothing is
  // closed here, so whoever is done with an open socket calls CloseSocket before Reset.
  if (!FCloseRequested) return;
  // The socket is being replaced: nobody may use the old one any more.
  TakeOwnership();
  CloseSocket();
}

void TIdSocketHandle::Connect() {
  // Runs without the lock, because a connect can block for long and CloseSocket on another thread
  // needs the lock to shut the socket down and wake it.
  Stack().Connect(FHandle, FPeerIP, FPeerPort, FIPVersion);
  std::lock_guard<TCriticalSection> guard(*FConnectionHandle);
  // A CloseSocket from another thread (a connect time-out) may have run.
  if (FHandleAllocated && !FCloseRequested) {
    UpdateBindingLocal();
    UpdateBindingPeer();
  }
}

// A failed bind becomes false so that the loop in Bind can go on to the next port.
bool TIdSocketHandle::TryBind(uint16_t port) {
  try {
    Stack().Bind(FHandle, FIP, port, FIPVersion);
    UpdateBindingLocal();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

void TIdSocketHandle::Bind() {
  // Winsock's SO_REUSEADDR=0 still lets a listener take a port whose old
  // connections wait in TIME_WAIT; on Linux that takes SO_REUSEADDR=1, so
  // the OS-dependent setting asks for it.
  SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, ReuseSocket == rsFalse ? 0 : 1);
  // The range counts only when no fixed port is set and both bounds are nonzero. With 5000 to 5010
  // it tries 5010 first and works down to 5000, taking the first port that binds; equal bounds try
  // a single port.
  if (FPort == 0 && ClientPortMin != 0 && ClientPortMax != 0) {
    if (ClientPortMin > ClientPortMax)
      EIdInvalidPortRange::Toss(Format("Invalid Port Range (%d - %d)", {ClientPortMin, ClientPortMax}));
    for (int32_t port = ClientPortMax; port >= ClientPortMin; --port)
      if (TryBind(uint16_t(port))) return;
    EIdCanNotBindPortInRange::Toss(Format("Can not bind in port range (%d - %d)", {ClientPortMin, ClientPortMax}));
  }
  try {
    Stack().Bind(FHandle, FIP, FPort, FIPVersion);
    UpdateBindingLocal();
  } catch (...) {
    // The caller gets one exception type for a failed bind, with the stack's own error kept inside
    // as the inner exception.
    EIdCouldNotBindSocket outer("Could not bind socket.");
    outer.SetInnerException(std::current_exception());
    throw outer;
  }
}

void TIdSocketHandle::Listen(int32_t queueCount) {
  Stack().Listen(FHandle, queueCount);
  // Set after the stack call, so a failed listen leaves it false. From now on, changes to
  // time-outs or Nagle clear FOptionsHandedOn.
  FListening = true;
}

bool TIdSocketHandle::Accept(TSocket listenSocket) {
  Reset(true);
  // These three only receive what the stack's Accept reports; the stored addresses come from the
  // two updates below. On false the handle stays empty, as Reset left it.
  String ip;
  uint16_t port = 0;
  TIdIPVersion version = Id_IPv4;
  TSocket accepted = Stack().Accept(listenSocket, ip, port, version);
  if (accepted == INVALID_SOCKET) return false;
  SetHandle(accepted);
  UpdateBindingLocal();
  UpdateBindingPeer();
  return true;
}

void TIdSocketHandle::AdoptAccepted(TSocket value, const String& peerIP, uint16_t peerPort, TIdIPVersion ipVersion,
                                    const TIdSocketHandle* listener) {
  // While the listener's options have not changed since it began to listen, the new socket's
  // values can be copied from it instead of queried. The acquire pairs with the release stores in
  // SetSockOpt and SetUseNagle.
  const bool handedOn = listener != nullptr && listener->FOptionsHandedOn.load(std::memory_order_acquire);
  SetHandle(value, Id_SOCK_STREAM, !handedOn);
  SetPeer(peerIP, peerPort, ipVersion);
  if (listener == nullptr) {
    UpdateBindingLocal();
    return;
  }
  if (handedOn) {
    // The system gives an accepted socket the listener's options.
    FUseNagle = listener->FUseNagle;
    // Must come after SetHandle, which sets both time-outs to -1.
    FRecvTimeOut = listener->FRecvTimeOut;
    FSendTimeOut = listener->FSendTimeOut;
  }
  const String& ip = listener->FIP;
  // A listener on a wildcard address does not know which local address the peer reached, so the
  // system is asked. One bound to a specific address and port 8080 shares both with its
  // connections, which saves the call.
  const bool anyAddress = ip.empty() || ip == "0.0.0.0" || ip == "::";
  if (anyAddress || listener->FPort == 0) {
    UpdateBindingLocal();
    return;
  }
  FIP = ip;
  FPort = listener->FPort;
  FIPVersion = listener->FIPVersion;
}

void TIdSocketHandle::Reset(bool resetLocal) {
  // Must come before SetHandle, which clears FCloseRequested and overwrites the number, so a
  // pending close would be lost.
  ClosePendingSocket();
  SetHandle(INVALID_SOCKET);
  if (resetLocal) {
    FIP.clear();
    FPort = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  FIPVersion = Id_IPv4;
}

// Overwrites the local fields with what the system reports: after a bind to port 0, FPort holds
// the port that was chosen.
void TIdSocketHandle::UpdateBindingLocal() { Stack().GetSocketName(FHandle, FIP, FPort, FIPVersion); }

void TIdSocketHandle::UpdateBindingPeer() { Stack().GetPeerName(FHandle, FPeerIP, FPeerPort, FIPVersion); }

void TIdSocketHandle::SetPeer(const String& ip, uint16_t port, TIdIPVersion ipVersion) {
  FPeerIP = ip;
  FPeerPort = port;
  FIPVersion = ipVersion;
}

void TIdSocketHandle::SetBinding(const String& ip, uint16_t port, TIdIPVersion ipVersion) {
  FIP = ip;
  FPort = port;
  FIPVersion = ipVersion;
}

bool TIdSocketHandle::Readable(int32_t msec) {
  if (msec == -1) msec = -2;
  // The check is repeated before each slice, because another thread may close the socket between
  // two of them; the caller then gets the graceful-close exception.
  auto wait = [this](int32_t timeout) {
    if (!FHandleAllocated) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
    return Select(timeout);
  };
  if (!TIdAntiFreezeBase::ShouldUse()) return wait(msec);
  // The main thread waits in slices so the anti-freeze can run between them.
  const int32_t slice = int32_t(std::max<uint32_t>(TIdAntiFreezeBase::Instance()->IdleTimeOut, 1));
  // Without a limit the loop ends when data is ready or when the wait raises.
  if (msec < 0) {
    while (!wait(slice)) {
    }
    return true;
  }
  // With a slice of 250 and msec 600 it waits 250, 250 and then the remaining 100. The slice is at
  // least 1, as a slice of 0 would never use up msec.
  while (msec > slice) {
    if (wait(slice)) return true;
    msec -= slice;
  }
  return wait(msec);
}

TIdSocketList& TIdSocketHandle::ReadSocketList() {
  if (!FReadSocketList) FReadSocketList.reset(TIdSocketList::CreateSocketList());
  return *FReadSocketList;
}

bool TIdSocketHandle::Select(int32_t timeout) {
  bool ready = ReadSocketList().SelectRead(timeout);
  TIdAntiFreezeBase::DoProcess(!ready);
  return ready;
}

int32_t TIdSocketHandle::Receive(TIdBytes& buffer) { return Stack().Receive(FHandle, buffer); }

int32_t TIdSocketHandle::Send(const TIdBytes& buffer, int32_t offset, int32_t size) {
  return Stack().Send(FHandle, buffer, offset, size);
}

int32_t TIdSocketHandle::Receive(std::span<uint8_t> buffer) { return Stack().ReceiveInto(FHandle, buffer); }

// An msec of 0 does not wait, a negative one waits without limit, and a positive one waits up to
// that many milliseconds.
int32_t TIdSocketHandle::ReceiveWithin(std::span<uint8_t> buffer, int32_t msec) {
  if (msec == 0) return Stack().TryReceiveInto(FHandle, buffer, true);
  // The socket's receive time-out bounds the wait; changed only when the
  // wanted one differs, so a steady read time-out costs no extra call.
  const int32_t wanted = msec < 0 ? 0 : msec;
  // A first wait of 3000 sets the option and a second one skips it. When the time-out is unknown
  // (-1), an unlimited wait leaves the option untouched.
  if (wanted != FRecvTimeOut && !(wanted == 0 && FRecvTimeOut < 0)) {
    SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, wanted);
  }
  if (msec < 0) return Receive(buffer);
  return Stack().TryReceiveInto(FHandle, buffer, false);
}

int32_t TIdSocketHandle::SendGather(std::span<const TIdByteSpan> parts) { return Stack().SendGather(FHandle, parts); }

int32_t TIdSocketHandle::Send(std::string_view text, const IIdTextEncodingPtr& encoding) {
  return Send(TextToBytes(text, encoding));
}

void TIdSocketHandle::SendTo(const String& host, uint16_t port, TIdIPVersion ipVersion, const TIdBytes& buffer,
                             int32_t offset, int32_t size) {
  Stack().SendTo(FHandle, buffer, offset, size, host, port, ipVersion);
}

void TIdSocketHandle::SendTo(const String& host, uint16_t port, std::string_view text,
                             const IIdTextEncodingPtr& encoding, TIdIPVersion ipVersion) {
  SendTo(host, port, ipVersion, TextToBytes(text, encoding));
}

int32_t TIdSocketHandle::RecvFrom(TIdBytes& buffer, String& peerIP, uint16_t& peerPort, TIdIPVersion& ipVersion) {
  return Stack().ReceiveFrom(FHandle, buffer, peerIP, peerPort, ipVersion);
}

void TIdSocketHandle::Broadcast(const TIdBytes& data, uint16_t port, const String& host) {
  String target = Trim(host);
  // A blank host means the limited broadcast address, which exists only in IPv4; with IPv6 the
  // caller must name a target. Both checks come before the option is changed, so a failure there
  // leaves nothing to restore.
  if (!target.empty()) {
    target = Stack().ResolveHost(target, FIPVersion);
  } else if (FIPVersion == Id_IPv4) {
    target = "255.255.255.255";
  } else {
    EIdIPVersionUnsupported::Toss("The requested IPVersion / Address family is not supported.");
  }
  SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, 1);
  // Puts the option back to the chosen setting even when SendTo raises. Errors are swallowed
  // because an exception leaving a noexcept function ends the program.
  auto restore = OnScopeExit([this]() noexcept {
    try {
      SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, FBroadcastEnabled ? 1 : 0);
    } catch (...) {
    }
  });
  SendTo(target, port, FIPVersion, data);
}

void TIdSocketHandle::Broadcast(std::string_view data, uint16_t port, const String& host,
                                const IIdTextEncodingPtr& encoding) {
  Broadcast(TextToBytes(data, encoding), port, host);
}

void TIdSocketHandle::SetSockOpt(int32_t level, int32_t optName, int32_t value) {
  // Whoever sets them, ReceiveWithin must know the receive time-out in
  // force, and an accepted socket's inherited ones need no second call.
  int32_t* known = nullptr;
  if (level == Id_SOL_SOCKET && optName == Id_SO_RCVTIMEO) known = &FRecvTimeOut;
  if (level == Id_SOL_SOCKET && optName == Id_SO_SNDTIMEO) known = &FSendTimeOut;
  // Negative time-outs count as 0, no limit, so -2 after 0 is seen as unchanged and costs no
  // system call.
  const int32_t wanted = value < 0 ? 0 : value;
  if (known != nullptr && *known == wanted) return;
  const bool noDelay = level == Id_IPPROTO_TCP && optName == Id_TCP_NODELAY;
  // Cleared before the option changes, so a connection adopted meanwhile asks for its real values
  // instead of copying ones it may not have inherited.
  if (FListening && (known != nullptr || noDelay)) FOptionsHandedOn.store(false, std::memory_order_release);
  Stack().SetSocketOption(FHandle, level, optName, value);
  // Recorded after the stack call, so an error leaves the previous value as the known one.
  if (known != nullptr) *known = wanted;
  if (noDelay) FUseNagle = value == 0;
}

void TIdSocketHandle::GetSockOpt(int32_t level, int32_t optName, int32_t& value) {
  Stack().GetSocketOption(FHandle, level, optName, value);
}

void TIdSocketHandle::SetKeepAliveValues(bool enabled, int32_t timeMS, int32_t intervalMS) {
  Stack().SetKeepAliveValues(FHandle, enabled, timeMS, intervalMS);
}

void TIdSocketHandle::SetLoopBack(bool value) { Stack().SetLoopBack(FHandle, value, FIPVersion); }

void TIdSocketHandle::SetMulticastTTL(uint8_t value) { Stack().SetMulticastTTL(FHandle, value, FIPVersion); }

void TIdSocketHandle::SetTTL(int32_t value) {
  // IPv6 has no TTL option; its unicast hop limit plays the same part.
  if (FIPVersion == Id_IPv4)
    SetSockOpt(Id_IPPROTO_IP, Id_IP_TTL, value);
  else
    SetSockOpt(Id_IPPROTO_IPV6, Id_IPV6_UNICAST_HOPS, value);
}

void TIdSocketHandle::AddMulticastMembership(const String& groupIP) {
  Stack().AddMulticastMembership(FHandle, groupIP, FIP, FIPVersion);
}

void TIdSocketHandle::DropMulticastMembership(const String& groupIP) {
  Stack().DropMulticastMembership(FHandle, groupIP, FIP, FIPVersion);
}

void TIdSocketHandle::SetNagleOpt(bool enabled) {
  // TCP_NODELAY is the opposite of Nagle, so enabling Nagle writes 0. Without an open stream
  // socket there is nothing to set.
  if (FHandleAllocated && FSocketType == Id_SOCK_STREAM)
    SetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, enabled ? 0 : 1);
}

void TIdSocketHandle::SetUseNagle(bool value) {
  if (value == FUseNagle) return;
  if (FListening) FOptionsHandedOn.store(false, std::memory_order_release);
  FUseNagle = value;
  SetNagleOpt(value);
}

void TIdSocketHandle::SetBroadcastEnabled(bool value) {
  // Remembered even while no socket is open; Broadcast returns to this value after its send.
  FBroadcastEnabled = value;
  if (FHandleAllocated) SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, value ? 1 : 0);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion value) {
  // Setting the same version again is allowed on an open socket; a different one raises, since a
  // socket's address family is fixed when it is made.
  if (value == FIPVersion) return;
  if (FHandleAllocated) EIdCannotSetIPVersionWhenConnected::Toss("Cannot change IPVersion when connected");
  FIPVersion = value;
}

void TIdSocketHandle::SetLingerState(int32_t value) {
  FLingerState = value;
  Stack().SetLingerState(value);
}

// ---- TIdSocketHandles ------------------------------------------------------------------

TIdSocketHandles::TIdSocketHandles(TPersistent* owner)
    : TOwnedCollection(owner, [](TCollection* c) -> TCollectionItem* { return new TIdSocketHandle(c); }) {}

TIdSocketHandle* TIdSocketHandles::BindingByHandle(TSocket handle) const {
  // Searches from the end, so among equal numbers the last item wins. Closed handles share
  // INVALID_SOCKET, so looking for that finds the last closed one.
  for (int32_t i = Count() - 1; i >= 0; --i)
    if (Items(i)->Handle() == handle) return Items(i);
  return nullptr;
}

}  // namespace nyx
