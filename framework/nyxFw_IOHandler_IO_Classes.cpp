/*
 * Turns an accepted socket into a running connection and keeps the state its later runs share.
 * NewConnection, under the listener's lock, acquires a yarn, has a new handler adopt the socket,
 * wraps it in a connection and a context, and starts the yarn. Later runs can pass through
 * ExecutePaced, which pumps waiting output around the task and pauses the connection until its
 * queue has room. TnyxFw_IO_Pending packs its counts and a shutdown bit into one atomic word, so
 * finishing an operation and learning whether it was the last is a single step.
 */
#include "framework/nyxFw_IOHandler_IO_Classes.h"

#include <atomic>
#include <optional>

#include "framework/nyxFw_IOHandler_IO_IOCP.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdCustomTCPServer.h"
#include "platform/Clock.h"
#include "platform/RandomSource.h"

namespace nyx {

namespace {
std::atomic<uint64_t> gNextDataId{1};

// 0 and ~0 are the completion port's own keys.
uint64_t TakeDataId() {
  for (;;) {
    // Relaxed order is enough, since only the number itself must be unique. From ~0 the counter
    // wraps: ~0 and then 0 are refused, and the third pass returns 1.
    const uint64_t id = gNextDataId.fetch_add(1, std::memory_order_relaxed);
    if (id != 0 && id != ~uint64_t(0)) return id;
  }
}
}  // namespace

// ---- TnyxFw_IO_Link ------------------------------------------------------------------------

void TnyxFw_IO_Link::WakeAfter(uint32_t aMilliseconds) {
  if (FIOEngine) FIOEngine->WakeAfter(FLinkHandler, aMilliseconds);
}

void TnyxFw_IO_Link::CancelWake() {
  if (FIOEngine) FIOEngine->CancelWake(FLinkHandler);
}

// One run with output pacing around the task; true keeps the connection. Output left by an earlier
// run goes first, and while it is still blocked the task is not run at all.
bool TnyxFw_IO_Link::ExecutePaced() {
  // The run's result when the output decides it: paused (kept, nothing
  // read) or sent and closing.
  const auto paced = [this]() -> std::optional<bool> {
    switch (PaceOutput()) {
      case paPaused:
        return true;
      case paClose:
        FLinkHandler->Close();
        return false;
      case paGoOn:
        break;
    }
    return std::nullopt;
  };
  if (FOutputPaused || FLinkHandler->HasPacedOutput()) {
    FOutputPaused = false;
    // This run owns the socket: a close here is a real one.
    if (TIdSocketHandle* binding = FLinkHandler->Binding()) binding->TakeOwnership();
    if (const std::optional<bool> result = paced()) return *result;
  }
  const bool keep = ExecuteTask();
  if (!FLinkHandler->OutputBusy()) return keep;
  // The output's decision overrides the task's: a pause returns true even if the task answered
  // false, and paGoOn leaves keep as it was.
  return paced().value_or(keep);
}

TnyxFw_IO_Link::TPace TnyxFw_IO_Link::PaceOutput() {
  for (;;) {
    const bool sent = FLinkHandler->PumpPacedOutput();
    const std::shared_ptr<TIdOutbound> queue = FLinkHandler->PacingQueue();
    // FCloseAfterOutput counts only when the pump returned true; a missing queue after a false
    // pump gives paGoOn.
    if (!queue || (sent && !queue->AboveHighWater())) return sent && FCloseAfterOutput ? paClose : paGoOn;
    const TnyxFw_IO_DataRef& record = FIORecord;
    // A pause needs a port to post to and an Id to post. Without them nothing could resume the
    // connection, so it goes on.
    if (!FIOEngine || !record) return paGoOn;
    // The drain posts the connection's next run. The port is the engine's,
    // which the queue (handed to the write poller) may outlive.
    std::weak_ptr<TnyxFw_CompletionPort> port = FIOEngine->PortRef();
    if (queue->NoticeWhenRoom([port = std::move(port), id = record->Id] {
          if (const std::shared_ptr<TnyxFw_CompletionPort> p = port.lock()) p->Post(id);
        })) {
      record->Paused = true;
      FOutputPaused = true;
      return paPaused;
    }
    // It drained (or failed) meanwhile: on with the body, or meet the failure.
  }
}

TnyxFw_IO_Link::TnyxFw_IO_Link(TIdIOHandlerSocket* AHandler, TIdYarn* AYarn)
    : FYarn(AYarn), FIOYarn(dynamic_cast<TIdYarnOfIO*>(AYarn)), FLinkHandler(AHandler) {}

bool TnyxFw_IO_Link::AdoptAccepted(TIdSocketHandle& ABinding) {
  ABinding.Reset(true);
  // The exchange clears FAcceptedBy even when the adoption fails, so an accept record serves one
  // attempt at most.
  const TnyxFw_Accepted* accepted = std::exchange(FAcceptedBy, nullptr);
  if (FSocket == INVALID_SOCKET) return false;
  // A record of this very socket already carries the peer's address and version. Otherwise both
  // ends are looked up, which needs the handle adopted first.
  if (accepted != nullptr && accepted->Socket == FSocket) {
    // Under the listener's lock (the engine's accept holds it).
    ABinding.AdoptAccepted(FSocket, accepted->PeerIP, accepted->PeerPort, accepted->Version, FListenSocket);
  } else {
    ABinding.Adopt(FSocket);
    ABinding.UpdateBindingLocal();
    ABinding.UpdateBindingPeer();
  }
  FAccepted = true;
  FAcceptTicks = CurrentTicks();
  return true;
}

uint64_t TnyxFw_IO_Link::MillisecondsSinceAccept() const {
  // FAcceptTicks has no meaning until AdoptAccepted has set it.
  if (!FAccepted) return 0;
  return CurrentTicks() - FAcceptTicks;
}

std::shared_ptr<TnyxFw_IO_Pending> TnyxFw_IO_Link::Pending() {
  if (!FPending) FPending = std::make_shared<TnyxFw_IO_Pending>();
  return FPending;
}

String TnyxFw_IO_Link::Guid() {
  // Concurrent first callers share one value, and later calls return the same. Each byte gives two
  // digits, high half first: 0xA7 becomes "A7", so 16 bytes make 32 characters.
  CallOnce(FGuidOnce, [this] {
    uint8_t bytes[16];
    SecureRandomFill(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (uint8_t b : bytes) {
      FGuid += kHex[b >> 4];
      FGuid += kHex[b & 15];
    }
  });
  return FGuid;
}

// ---- TnyxFw_IO_Pending ---------------------------------------------------------------------

bool TnyxFw_IO_Pending::Shutdown() const { return (FWord.load(std::memory_order_acquire) & kShutdownBit) != 0; }

// Changes the bit alone and leaves the counts; AddState(ioShutdown) changes both in one step.
void TnyxFw_IO_Pending::SetShutdown(bool aValue) {
  if (aValue)
    FWord.fetch_or(kShutdownBit, std::memory_order_acq_rel);
  else
    FWord.fetch_and(~kShutdownBit, std::memory_order_acq_rel);
}

// Counts a state in, or returns false when it may not start. With one accept counted and the bit
// clear, a second ioAccept is refused and ioRead is taken; ioShutdown then raises its count and
// the bit together, after which further states are refused while the bit stays set. A failed
// exchange reloads word, so both tests are repeated on the fresh value.
bool TnyxFw_IO_Pending::AddState(TnyxIoDataState aState) {
  uint64_t word = FWord.load(std::memory_order_acquire);
  for (;;) {
    if (word & kShutdownBit) return false;
    uint64_t next = word + Unit(aState);
    if (aState == ioShutdown)
      next |= kShutdownBit;
    else if (CountOf(word, aState) > 0)
      return false;
    if (FWord.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
}

uint64_t TnyxFw_IO_Pending::Take(TnyxIoDataState aState) {
  uint64_t word = FWord.load(std::memory_order_acquire);
  // A count never goes below zero (it would borrow from its neighbour).
  while (CountOf(word, aState) > 0 &&
         !FWord.compare_exchange_weak(word, word - Unit(aState), std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  // A successful exchange leaves word at its old value, so the unit is subtracted again to return
  // what was stored. With a count of zero nothing was written and word is already current.
  return CountOf(word, aState) > 0 ? word - Unit(aState) : word;
}

void TnyxFw_IO_Pending::RemoveState(TnyxIoDataState aState) { Take(aState); }

// The test uses the very word Take stored, so it cannot mix in a later change. With the bit set
// and one accept and one read counted, the first to finish gets false and the second true. Call it
// once per state added: a state already at zero removes nothing, yet still gets true if the rest
// is empty.
bool TnyxFw_IO_Pending::CanDestroy(TnyxIoDataState aState) {
  const uint64_t word = Take(aState);
  return (word & kShutdownBit) != 0 && (word & ~kShutdownBit) == 0;
}

TnyxIoMethod TnyxFw_IO_Pending::WhatToDoNext(TnyxIoDataState aState) {
  return CanDestroy(aState) ? iomDestroy : iomWaitData;
}

bool TnyxFw_IO_Pending::Waiting() const {
  // The shutdown bit is not looked at: SetShutdown(true) alone leaves the answer unchanged, while
  // a counted ioShutdown makes it false.
  const uint64_t word = FWord.load(std::memory_order_acquire);
  return CountOf(word, ioAccept) == 1 && CountOf(word, ioRead) == 0 && CountOf(word, ioShutdown) == 0;
}

int32_t TnyxFw_IO_Pending::Count() const {
  // One load serves all three counts, so the sum belongs to a single moment.
  const uint64_t word = FWord.load(std::memory_order_acquire);
  return int32_t(CountOf(word, ioAccept) + CountOf(word, ioRead) + CountOf(word, ioShutdown));
}

// ---- TnyxFw_IO_Data ------------------------------------------------------------------------

TnyxFw_IO_Data::TnyxFw_IO_Data(TnyxIoDataState aState, TSocket aSocket)
    : Id(TakeDataId()), State(aState), Socket(aSocket) {}

// Returns the counter's previous value. Setting it to 0 is harmless to the port's keys, as
// TakeDataId skips that and hands out 1.
uint64_t TnyxFw_IO_Data::SetNextId(uint64_t aId) { return gNextDataId.exchange(aId, std::memory_order_relaxed); }

// ---- TnyxFw_IO_ListeningSocket -------------------------------------------------------------

String TnyxFw_IO_ListeningSocket::ID() const {
  // Worked out from the handle at each call, so the ID follows a binding that is opened again with
  // another handle.
  if (FSocket == nullptr || !FSocket->HandleAllocated()) return String();
  return IntToStr(int64_t(FSocket->Handle()));
}

TnyxFw_IO_Connection TnyxFw_IO_ListeningSocket::NewConnection(const TnyxFw_Accepted& aAccepted) {
  // Held for the whole set-up, from acquiring the yarn to starting it, so one listener builds its
  // connections one after another.
  std::lock_guard guard(*this);
  return DoNewConnection(aAccepted);
}

// Results go out through the references as soon as they exist, so after a throw halfway the caller
// still knows which handler to free and whether it had adopted the socket.
void TnyxFw_IO_ListeningSocket::MakeConnectionHandler(TIdYarn* aYarn, const TnyxFw_Accepted& aAccepted,
                                                      TnyxFw_IO_Connection& aMade, bool& aAdopted) {
  auto* handler = new TnyxFw_IOHandler_IO_IOCP(nullptr, aYarn);
  aMade.IOHandler = handler;
  handler->SetIO(true);
  handler->SetAccepted(aAccepted);
  handler->Listen(FServer, FSocket);
  handler->Open();
  aAdopted = handler->Accept();
  if (!aAdopted) throw Exception("Accept Error");
  handler->AfterAccept();
  aMade.Pending = handler->Pending();
}

// Builds the connection in steps, with a local for each thing made, so that the catch can release
// just what exists. A failed set-up gives an empty result.
TnyxFw_IO_Connection TnyxFw_IO_ListeningSocket::DoNewConnection(const TnyxFw_Accepted& aAccepted) {
  const TSocket aSocket = aAccepted.Socket;
  TnyxFw_IO_Connection result;
  auto* server = dynamic_cast<TIdCustomTCPServer*>(FServer);
  TIdScheduler* scheduler = server ? server->Scheduler() : nullptr;
  TIdYarn* yarn = nullptr;
  TnyxFw_IO_Connection made;
  TIdIOHandlerSocket* handler = nullptr;
  bool accepted = false;
  TIdTCPConnection* connection = nullptr;
  TIdContext* context = nullptr;
  bool reserved = false;
  try {
    if (scheduler == nullptr) throw Exception("Accept Error");
    yarn = scheduler->AcquireYarn();
    try {
      MakeConnectionHandler(yarn, aAccepted, made, accepted);
    } catch (...) {
      handler = made.IOHandler;
      throw;
    }
    handler = made.IOHandler;
    connection = new TIdTCPConnection(nullptr);
    connection->SetIOHandler(handler);
    connection->SetManagedIOHandler(true);
    TIdIOHandlerSocket* adopted = handler;
    // The connection now manages the handler; clearing this pointer keeps the catch from freeing
    // it as well.
    handler = nullptr;
    if (server->MaxConnections > 0) {
      // Idle connections count too: a context joins Contexts only with the
      // connection's first bytes.
      if (!server->ReserveConnection()) {
        server->MaxConnectionsReached(adopted);
        connection->Disconnect(true);
        throw EIdSilentException("Max connections");
      }
      // Raised only after a place was really taken: the yarn keeps the flag on success,
      // DiscardConnection receives it on failure.
      reserved = true;
    }
    context = server->ContextClass(connection, server->Contexts(), yarn);
    server->BindContext(context, reserved);
    server->DoContextCreated(context);
    if (auto* ioYarn = dynamic_cast<TIdYarnOfIO*>(yarn)) ioYarn->Reserved = reserved;
    scheduler->StartYarn(yarn, context);
    result = {adopted, yarn, made.Pending};
  } catch (...) {
    // Nothing is reported: the socket gets no connection. A socket no
    // handler took is closed here.
    const bool adoptedSocket = connection != nullptr || (handler != nullptr && accepted);
    // A throw from Open, say, frees a handler that never held the socket, so the next line closes
    // it. Once Accept has returned true that line is skipped.
    if (handler != nullptr) handler->Free();
    if (!adoptedSocket && aSocket != INVALID_SOCKET && StackInstance()) StackInstance()->Disconnect(aSocket);
    if (server != nullptr) server->DiscardConnection(context, connection, yarn, reserved);
    result = {};
  }
  return result;
}

// ---- TnyxFw_IO_ListeningSockets ------------------------------------------------------------

TnyxFw_IO_ListeningSocket* TnyxFw_IO_ListeningSockets::CreateListeningSocket() {
  return new TnyxFw_IO_ListeningSocket();
}

TnyxFw_IO_ListeningSocket* TnyxFw_IO_ListeningSockets::GetSocket(TIdSocketHandle* aBinding) {
  std::lock_guard guard(FLock);
  const String id = aBinding && aBinding->HandleAllocated() ? IntToStr(int64_t(aBinding->Handle())) : String();
  for (auto& item : FItems)
    if (item->ID() == id) return item.get();
  return nullptr;
}

TnyxFw_IO_ListeningSocket* TnyxFw_IO_ListeningSockets::AddSocket(TIdSocketHandle* aBinding) {
  if (TnyxFw_IO_ListeningSocket* found = GetSocket(aBinding)) return found;
  std::unique_ptr<TnyxFw_IO_ListeningSocket> item(CreateListeningSocket());
  item->SetSocket(aBinding);
  item->SetServer(Server);
  item->SetIOHandler(IOHandler);
  // The item is complete before it joins the list, so a concurrent GetSocket cannot find one half
  // set.
  std::lock_guard guard(FLock);
  FItems.push_back(std::move(item));
  // The list holds pointers to the items, so this one stays valid while the list grows.
  return FItems.back().get();
}

int32_t TnyxFw_IO_ListeningSockets::Count() {
  std::lock_guard guard(FLock);
  return int32_t(FItems.size());
}

}  // namespace nyx
