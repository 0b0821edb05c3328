/*
 * Carries connection events from the threads that detect them to the component's handlers. An
 * incoming message enters through Receive, moves on to a DoNotify method, and from there either
 * goes straight to its DoEvent raiser or is stored as a record that Dispatch has the main thread
 * drain. The raisers for texts, binaries and fragments can divert once more, into held-back lists
 * that ProcessQueue empties later. Drains, records and the component share a liveness flag and
 * reference-counted lists, which let a running drain notice that a handler has freed the
 * component. A record must be in its list before Dispatch is called.
 */
#include "websocket/nyxWebSocket_Component_Base.h"

#include <typeindex>
#include <typeinfo>
#include <utility>

#include "framework/nyxIdException.h"
#include "framework/nyxIdStack.h"
#include "toolkit/nyxWebSocket_Helpers.h"
#include "websocket/nyxWebSocket_Handshake.h"

namespace nyx {

// ---- records ------------------------------------------------------------------------

namespace {

// Pairs the exact type of E with a function that builds a new E from a message. The lambda
// captures nothing, so it converts to the plain function pointer that the table stores.
template <class E>
std::pair<std::type_index, std::unique_ptr<Exception> (*)(const String&)> CopyEntry() {
  return {std::type_index(typeid(E)), [](const String& m) -> std::unique_ptr<Exception> {
            return std::make_unique<E>(m);
          }};
}

}  // namespace

// The lookup compares the dynamic type for equality, so inheritance does not count: an object of a
// class derived from EIdSocketError, itself not listed, comes back as a plain Exception with the
// same message. A new exception class needs its own table row to keep its type.
std::unique_ptr<Exception> CopyRawException(const Exception* E) {
  if (!E) return nullptr;
  static const std::pair<std::type_index, std::unique_ptr<Exception> (*)(const String&)> table[] = {
      CopyEntry<EIdSilentException>(),
      CopyEntry<EIdConnClosedGracefully>(),
      CopyEntry<EIdSocketHandleError>(),
      CopyEntry<EIdCouldNotBindSocket>(),
      CopyEntry<EIdCanNotBindPortInRange>(),
      CopyEntry<EIdInvalidPortRange>(),
      CopyEntry<EIdCannotSetIPVersionWhenConnected>(),
      CopyEntry<EIdSocketError>(),
      CopyEntry<TnyxWSException>(),
  };
  const std::type_index cls(typeid(*E));
  for (const auto& [type, make] : table)
    if (type == cls) return make(E->Message());
  return std::make_unique<Exception>(E->Message());
}

// The position is saved first because copying the whole content moves it. With a 10-byte source
// standing at 5, aDest receives all 10 bytes and stands at 0, and the source is back at 5. An
// empty source just leaves aDest empty.
void CopyWholeStream(TStream& aSource, TMemoryStream& aDest) {
  const int64_t pos = aSource.Position();
  aDest.Clear();
  if (aSource.Size() > 0) aDest.CopyFrom(aSource, 0);
  aSource.SetPosition(pos);
  aDest.SetPosition(0);
}

TMemoryStream* TnyxWSNotifyObject::Stream() {
  if (!FStream) FStream = MakeOwned<TMemoryStream>();
  return FStream.get();
}

TnyxWSObjectList::~TnyxWSObjectList() { DeleteAll(false); }

// The pointer is pushed before the record lets go of it. If push_back throws, aRecord still owns
// the object and frees it; releasing first would leak it.
void TnyxWSObjectList::Append(TnyxWSNotifyObjectPtr aRecord) {
  std::lock_guard guard(FLock);
  FList.push_back(aRecord.get());
  aRecord.release();
}

void TnyxWSObjectList::AddNotifyObject(TnyxWSConnection* aConnection) {
  auto r = MakeOwned<TnyxWSNotifyObject>();
  r->Connection = TnyxRef<TnyxWSConnection>(aConnection);
  Append(std::move(r));
}

void TnyxWSObjectList::AddNotifyObject(TnyxWSConnection* aConnection, const String& aText) {
  auto r = MakeOwned<TnyxWSNotifyObject>();
  r->Connection = TnyxRef<TnyxWSConnection>(aConnection);
  r->Text = aText;
  Append(std::move(r));
}

// Used for disconnects: the close code is stored by value, so the handler sees the code as it was
// when the event was recorded.
void TnyxWSObjectList::AddNotifyObject(TnyxWSConnection* aConnection, int32_t aInt) {
  auto r = MakeOwned<TnyxWSNotifyObject>();
  r->Connection = TnyxRef<TnyxWSConnection>(aConnection);
  r->Int = aInt;
  Append(std::move(r));
}

// A null stream leaves the record without one. Stream() then makes an empty stream at delivery, so
// the handler still gets a valid pointer.
void TnyxWSObjectList::AddNotifyObject(TnyxWSConnection* aConnection, TStream* aStream) {
  auto r = MakeOwned<TnyxWSNotifyObject>();
  r->Connection = TnyxRef<TnyxWSConnection>(aConnection);
  if (aStream) CopyWholeStream(*aStream, *r->Stream());
  Append(std::move(r));
}

void TnyxWSObjectList::AddNotifyObject(TnyxWSConnection* aConnection, const String& aText, const String& aText1) {
  auto r = MakeOwned<TnyxWSNotifyObject>();
  r->Connection = TnyxRef<TnyxWSConnection>(aConnection);
  r->Text = aText;
  r->Text1 = aText1;
  Append(std::move(r));
}

// Packs a fragment into the general record fields: the opcode into Int, the continuation flag into
// Text1 as "1" or "0". Deliver and DeliverHeld unpack the same way, so all three must change
// together.
void TnyxWSObjectList::AddNotifyObject(TnyxWSConnection* aConnection, TStream* aStream, TOpcode aOpCode,
                                       bool aContinuation) {
  auto r = MakeOwned<TnyxWSNotifyObject>();
  r->Connection = TnyxRef<TnyxWSConnection>(aConnection);
  if (aStream) CopyWholeStream(*aStream, *r->Stream());
  r->Int = int32_t(aOpCode);
  r->Text1.assign(1, aContinuation ? '1' : '0');
  Append(std::move(r));
}

// The exception is copied because the record can outlive the caller's object, which usually lives
// only as long as its catch block.
void TnyxWSObjectList::AddNotifyObject(TnyxWSConnection* aConnection, const String& aText,
                                       const Exception* aException) {
  auto r = MakeOwned<TnyxWSNotifyObject>();
  r->Connection = TnyxRef<TnyxWSConnection>(aConnection);
  r->Text = aText;
  r->RawException = CopyRawException(aException);
  Append(std::move(r));
}

// The items are swapped into a local list under the lock and freed afterwards. Records added while
// this runs land in the emptied FList and are not touched.
void TnyxWSObjectList::DeleteAll(bool aFreeConnection) {
  TItems old;
  {
    std::lock_guard guard(FLock);
    old.swap(FList);
  }
  // Outside the lock: freeing a connection may take its own locks.
  for (TnyxWSNotifyObject* r : old) {
    // Takes ownership for this pass, so the record is freed at the end of the pass even when
    // freeing its connection raises.
    TnyxWSNotifyObjectPtr record(r);
    // Freed() is tested because several records may refer to one connection; only the first of
    // them may free it.
    if (aFreeConnection && record->Connection && !record->Connection->Freed()) {
      try {
        record->Connection->Free();
      } catch (...) {
      }
    }
  }
}

int32_t TnyxWSObjectList::Count() const {
  std::lock_guard guard(FLock);
  return int32_t(FList.size());
}

// At most one drain holds the claim. A nested call, made when a handler pumps the main-thread
// queue, gets false and leaves its records to the drain already running.
bool TnyxWSObjectList::BeginDrain() {
  std::lock_guard guard(FLock);
  if (FDraining) return false;
  FDraining = true;
  return true;
}

// The emptiness test and the end of the claim share one lock hold, so no record can be added
// between seeing the list empty and giving up the claim.
TnyxWSNotifyObjectPtr TnyxWSObjectList::TakeFirstOrEndDrain() {
  std::lock_guard guard(FLock);
  if (FList.empty()) {
    FDraining = false;
    return nullptr;
  }
  TnyxWSNotifyObjectPtr first(FList.front());
  FList.erase(FList.begin());
  return first;
}

// Ends the claim while records may still be waiting, which is the case after a handler raised.
// Without it, each later BeginDrain would return false and the list would stay stuck.
void TnyxWSObjectList::EndDrain() {
  std::lock_guard guard(FLock);
  FDraining = false;
}

// ---- component ----------------------------------------------------------------------

TnyxWSComponent_Base::TnyxWSComponent_Base(TComponent* AOwner)
    : TnyxTCPComponent_Base(AOwner),
      FQueueMessage(MakeOwned<TnyxWSObjectList>()),
      FQueueBinary(MakeOwned<TnyxWSObjectList>()),
      FQueueFragmented(MakeOwned<TnyxWSObjectList>()),
      FAlive(std::make_shared<std::atomic<bool>>(true)) {
  // These lists are shared rather than owned because Drain keeps its list in use even after a
  // handler has freed the component.
  for (auto& list : FNotify) list = std::make_shared<TnyxWSObjectList>();
}

// The flag is cleared first, so a drain that still gets to run sees it and returns before touching
// the component. The disconnect list is emptied with its connections before the general loop,
// which frees records only and would otherwise discard the last references to them unfreed.
void TnyxWSComponent_Base::BeforeDestruction() {
  FAlive->store(false, std::memory_order_release);
  TnyxTCPComponent_Base::BeforeDestruction();
  // Disconnects nobody saw: their connections would otherwise never go.
  FNotify[ekDisconnect]->DeleteAll(true);
  for (auto& list : FNotify) list->DeleteAll(false);
  FQueueMessage->DeleteAll(false);
  FQueueBinary->DeleteAll(false);
  FQueueFragmented->DeleteAll(false);
}

// ---- hand-off -----------------------------------------------------------------------

void TnyxWSComponent_Base::Receive(TnyxWSConnection* aConnection, TnyxWSReceived& aReceived) {
  // An Exception raised further down, including one from a handler run directly or waited for
  // synchronously, ends in the catch below: it is reported through DoError, which also drops the
  // connection.
  if (IsDestroying()) return;
  try {
    switch (aReceived.Kind) {
      case TnyxWSReceived::rkText:
        // Only the reading thread stores into MsgReceived (its handlers read
        // the stored text without a lock); a text from elsewhere goes as it is.
        if (aReceived.Foreign)
          DoNotifyMessage(aConnection, *aReceived.Foreign);
        else
          DoNotifyMessage(aConnection, aConnection->StoreMsgReceived(std::move(aReceived.Text)));
        break;
      case TnyxWSReceived::rkBinary: {
        // The reader gets the last-message stream's old storage back for
        // its next message.
        TMemoryStream* received = aConnection->MsgBinaryReceived();
        // Without a binary body the stream is cleared, so the handler sees an empty message and
        // not the content of the previous one.
        if (aReceived.Binary)
          received->SwapContents(*aReceived.Binary);
        else
          received->Clear();
        DoNotifyBinary(aConnection);
        break;
      }
      case TnyxWSReceived::rkFragment:
        DoNotifyFragmented(aConnection, aReceived.Data, aReceived.OpCode, aReceived.Continuation);
        break;
    }
  } catch (const Exception& e) {
    DoError(aConnection, e.Message());
  }
}

// ---- notify -------------------------------------------------------------------------

void TnyxWSComponent_Base::Dispatch(TEventKind aKind) {
  std::shared_ptr<std::atomic<bool>> alive = FAlive;
  auto drain = [this, alive, aKind] {
    if (alive->load(std::memory_order_acquire)) Drain(aKind);
  };
  // Nothing of this component is touched after the hand-over: a synchronous
  // caller may come back from a component that was freed meanwhile.
  if (NotifyEvents() == neSynchronous)
    SynchronizeWithMainThread(drain, this);
  else
    QueueToMainThread(drain, this);
}

void TnyxWSComponent_Base::DoNotifyConnect(TnyxWSConnection* Connection) {
  // The order of the tests matters: Skipped rules out a null connection before NotifyConnection is
  // read from it.
  if (IsDestroying() || Skipped(Connection) || !Connection->NotifyConnection) return;
  if (NotifyEvents() == neNoSync) {
    DoEventConnect(Connection);
    return;
  }
  FNotify[ekConnect]->AddNotifyObject(Connection);
  Dispatch(ekConnect);
}

// Every path for a non-null connection leads to its destruction: at once when no event is wanted,
// after the handler in neNoSync, or through the record, whose delivery or clean-up does it.
void TnyxWSComponent_Base::DoNotifyDisconnect(TnyxWSConnection* Connection) {
  if (!Connection) return;
  if (IsDestroying()) {
    // No event any more, but the connection must still go.
    if (!Connection->Freed()) Connection->Free();
    return;
  }
  if (Connection->IsInternal() || !Connection->NotifyDisconnection) {
    DoDestroyConnection(Connection);
    return;
  }
  if (NotifyEvents() == neNoSync) {
    // The guard also runs when the handler raises. Freed() is tested because the handler may
    // already have freed the connection.
    auto destroy = OnScopeExit([&] {
      if (!Connection->Freed()) DoDestroyConnection(Connection);
    });
    DoEventDisconnect(Connection, Connection->CloseCode());
    return;
  }
  FNotify[ekDisconnect]->AddNotifyObject(Connection, Connection->CloseCode());
  Dispatch(ekDisconnect);
}

void TnyxWSComponent_Base::DoNotifyMessage(TnyxWSConnection* Connection) {
  if (Connection) DoNotifyMessage(Connection, Connection->MsgReceived());
}

void TnyxWSComponent_Base::DoNotifyMessage(TnyxWSConnection* Connection, const String& aText) {
  if (IsDestroying() || Skipped(Connection)) return;
  if (NotifyEvents() == neNoSync) {
    DoEventMessage(Connection, aText);
    return;
  }
  FNotify[ekMessage]->AddNotifyObject(Connection, aText);
  Dispatch(ekMessage);
}

// In neNoSync the handler works on the connection's own stream, which the next binary message
// overwrites. In the other modes the record takes a full copy, so the reading thread can go on
// receiving.
void TnyxWSComponent_Base::DoNotifyBinary(TnyxWSConnection* Connection) {
  if (IsDestroying() || Skipped(Connection)) return;
  if (NotifyEvents() == neNoSync) {
    DoEventBinary(Connection, Connection->MsgBinaryReceived());
    return;
  }
  FNotify[ekBinary]->AddNotifyObject(Connection, static_cast<TStream*>(Connection->MsgBinaryReceived()));
  Dispatch(ekBinary);
}

void TnyxWSComponent_Base::DoNotifyFragmented(TnyxWSConnection* Connection, TStream* Data, TOpcode OpCode,
                                              bool Continuation) {
  if (IsDestroying() || Skipped(Connection)) return;
  if (NotifyEvents() == neNoSync) {
    // The handler gets a memory stream whatever the reader handed in.
    TMemoryStream copy;
    // A memory stream is passed on without copying; another kind of stream is copied first. Null
    // Data reaches the handler as an empty stream, not as null.
    TMemoryStream* data = dynamic_cast<TMemoryStream*>(Data);
    if (!data && Data) {
      CopyWholeStream(*Data, copy);
      data = &copy;
    }
    DoEventFragmented(Connection, data ? data : &copy, OpCode, Continuation);
    return;
  }
  FNotify[ekFragmented]->AddNotifyObject(Connection, Data, OpCode, Continuation);
  Dispatch(ekFragmented);
}

void TnyxWSComponent_Base::DoNotifyError(TnyxWSConnection* Connection, const String& Text) {
  if (IsDestroying() || Skipped(Connection)) return;
  if (NotifyEvents() == neNoSync) {
    DoEventError(Connection, Text);
    return;
  }
  FNotify[ekError]->AddNotifyObject(Connection, Text);
  Dispatch(ekError);
}

void TnyxWSComponent_Base::DoNotifyException(TnyxWSConnection* Connection, const String& Msg, const Exception* E) {
  if (IsDestroying() || Skipped(Connection)) return;
  if (NotifyEvents() == neNoSync) {
    DoEventException(Connection, Msg, E);
    return;
  }
  FNotify[ekException]->AddNotifyObject(Connection, Msg, E);
  Dispatch(ekException);
}

// Reports a failure that belongs to no connection. It cannot go through the overload above,
// because Skipped treats a null connection as one without events.
void TnyxWSComponent_Base::DoNotifyException(const String& Msg, const Exception* E) {
  if (IsDestroying()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventException(nullptr, Msg, E);
    return;
  }
  FNotify[ekException]->AddNotifyObject(nullptr, Msg, E);
  Dispatch(ekException);
}

// Without a connection the handler runs directly on the calling thread, whatever NotifyEvents
// says. Event and drop have separate try blocks, so a raising handler does not keep the connection
// from being dropped.
void TnyxWSComponent_Base::DoError(TnyxWSConnection* Connection, const String& Text) {
  if (IsDestroying()) return;
  try {
    if (OnError && Connection) {
      DoNotifyError(Connection, Text);
    } else if (OnError) {
      DoEventError(nullptr, Text);
    }
  } catch (...) {
  }
  try {
    if (Connection) DoDropConnection(Connection);
  } catch (...) {
  }
}

// The drop does not depend on the event: a connection is dropped even when OnException is
// unassigned or the connection is internal and its event is skipped.
void TnyxWSComponent_Base::DoException(TnyxWSConnection* Connection, const String& Msg, const Exception* E) {
  if (IsDestroying()) return;
  try {
    if (OnException && Connection) {
      DoNotifyException(Connection, Msg, E);
    } else if (OnException) {
      DoNotifyException(Msg, E);
    }
  } catch (...) {
  }
  try {
    if (Connection) DoDropConnection(Connection);
  } catch (...) {
  }
}

void TnyxWSComponent_Base::DoDropConnection(TnyxWSConnection* Connection) { Connection->DoDisconnect(); }

// ---- drains -------------------------------------------------------------------------

void TnyxWSComponent_Base::Drain(TEventKind aKind) {
  if (IsDestroying()) return;
  // Both held here: a handler may free the component, and then neither
  // `this` nor its members may be touched again.
  const std::shared_ptr<std::atomic<bool>> alive = FAlive;
  const std::shared_ptr<TnyxWSObjectList> list = FNotify[aKind];
  if (!list->BeginDrain()) return;
  for (;;) {
    TnyxWSNotifyObjectPtr record = list->TakeFirstOrEndDrain();
    if (!record) return;
    bool goOn = false;
    try {
      goOn = Deliver(aKind, *record, alive);
    } catch (...) {
      // The record is dropped before the claim ends, which gives up its hold on the connection.
      // The list is reached through the local pointer, as the component may be gone by now.
      record.reset();
      list->EndDrain();
      // The records behind the failed one get a drain of their own: their
      // own calls may have come and gone while this one ran.
      if (alive->load(std::memory_order_acquire) && !list->IsEmpty()) {
        auto drain = [this, alive, aKind] {
          if (alive->load(std::memory_order_acquire)) Drain(aKind);
        };
        // Queued in every mode, never run in place, so that the exception can travel on to its
        // receiver first.
        QueueToMainThread(drain, this);
      }
      throw;
    }
    // The claim is left standing here: the component is gone, and the list disappears with its
    // last holder.
    if (!goOn) return;
  }
}

bool TnyxWSComponent_Base::Deliver(TEventKind aKind, TnyxWSNotifyObject& aRecord,
                                   const std::shared_ptr<std::atomic<bool>>& aAlive) {
  TnyxWSConnection* c = aRecord.Connection.Get();
  switch (aKind) {
    case ekConnect: DoEventConnect(c); break;
    case ekDisconnect: {
      // The connection goes after its disconnect was seen, also when the
      // handler raised or freed the component.
      auto destroy = OnScopeExit([&] {
        if (!c || c->Freed()) return;
        try {
          // DoDestroyConnection is a method of the component and may be called only while that
          // exists; otherwise the connection is freed directly. Exceptions are swallowed because
          // this may run while a handler's exception is already unwinding, where a second one
          // would end the program.
          if (aAlive->load(std::memory_order_acquire))
            DoDestroyConnection(c);
          else
            c->Free();
        } catch (...) {
        }
      });
      DoEventDisconnect(c, aRecord.Int);
      break;
    }
    case ekMessage: DoEventMessage(c, aRecord.Text); break;
    case ekBinary: DoEventBinary(c, aRecord.Stream()); break;
    case ekFragmented:
      DoEventFragmented(c, aRecord.Stream(), TOpcode(aRecord.Int), aRecord.Text1 == "1");
      break;
    case ekError: DoEventError(c, aRecord.Text); break;
    case ekException: DoEventException(c, aRecord.Text, aRecord.RawException.get()); break;
  }
  // Read through the caller's reference and not through FAlive, since the handler may have freed
  // the component along with its members.
  return aAlive->load(std::memory_order_acquire);
}

// ---- raisers ------------------------------------------------------------------------

void TnyxWSComponent_Base::DoEventConnect(TnyxWSConnection* Connection) {
  if (OnConnect) OnConnect(Connection);
}

void TnyxWSComponent_Base::DoEventDisconnect(TnyxWSConnection* Connection, int32_t Code) {
  if (OnDisconnect) OnDisconnect(Connection, Code);
}

// Holding back happens here, after any change of thread, so a held text is stored on the thread
// that would have run the handler. With no handler assigned nothing is stored. The binary and
// fragment raisers work the same way.
void TnyxWSComponent_Base::DoEventMessage(TnyxWSConnection* Connection, const String& Text) {
  if (!OnMessage) return;
  if (QueueMessages())
    FQueueMessage->AddNotifyObject(Connection, Text);
  else
    OnMessage(Connection, Text);
}

void TnyxWSComponent_Base::DoEventBinary(TnyxWSConnection* Connection, TMemoryStream* Data) {
  if (!OnBinary) return;
  if (QueueMessages())
    FQueueBinary->AddNotifyObject(Connection, static_cast<TStream*>(Data));
  else
    OnBinary(Connection, Data);
}

void TnyxWSComponent_Base::DoEventFragmented(TnyxWSConnection* Connection, TMemoryStream* Data, TOpcode OpCode,
                                             bool Continuation) {
  if (!OnFragmented) return;
  if (QueueMessages())
    FQueueFragmented->AddNotifyObject(Connection, Data, OpCode, Continuation);
  else
    OnFragmented(Connection, Data, OpCode, Continuation);
}

void TnyxWSComponent_Base::DoEventError(TnyxWSConnection* Connection, const String& Error) {
  if (OnError) OnError(Connection, Error);
}

// An exception with a message is passed on itself and Msg is ignored. An EIdSocketError with an
// empty message and Msg "timeout" reaches the handler as a new EIdSocketError saying "timeout";
// the caller's object stays unchanged.
void TnyxWSComponent_Base::DoEventException(TnyxWSConnection* Connection, const String& Msg, const Exception* E) {
  if (!OnException) return;
  if (E && !E->Message().empty()) {
    OnException(Connection, *E);
    return;
  }
  std::unique_ptr<Exception> carrier = E ? CopyRawException(E) : std::make_unique<Exception>();
  carrier->SetMessage(Msg);
  OnException(Connection, *carrier);
}

// ---- held-back messages -------------------------------------------------------------

void TnyxWSComponent_Base::SetQueueMessages(bool Value) {
  // A handler that turned holding back on during delivery would send each record back to the end
  // of the list being emptied, and DeliverHeld would never finish.
  if (FQueueProcessing.load(std::memory_order_acquire)) return;
  // The flag must be off before ProcessQueue runs, because delivery goes through the same raisers
  // that test it.
  FQueueMessages.store(Value, std::memory_order_release);
  if (!Value) ProcessQueue();
}

// The lock covers only taking the first record out, so handlers can run while other threads add.
// The local record keeps text and stream valid during the call; if a handler raises, that record
// is lost and the rest stay in the list.
void TnyxWSComponent_Base::DeliverHeld(TnyxWSObjectList& aList, TEventKind aKind) {
  for (;;) {
    TnyxWSNotifyObjectPtr record;
    {
      TnyxWSObjectList::TLocked locked(aList);
      auto& items = locked.Items();
      if (items.empty()) return;
      record.reset(items.front());
      items.erase(items.begin());
    }
    TnyxWSConnection* c = record->Connection.Get();
    if (aKind == ekMessage)
      DoEventMessage(c, record->Text);
    else if (aKind == ekBinary)
      DoEventBinary(c, record->Stream());
    else
      DoEventFragmented(c, record->Stream(), TOpcode(record->Int), record->Text1 == "1");
  }
}

// Arrival order holds only within a kind: a binary held before a text is delivered after it. The
// guard clears the processing flag even when a handler raises; otherwise SetQueueMessages would be
// ignored from then on.
void TnyxWSComponent_Base::ProcessQueue() {
  FQueueProcessing.store(true, std::memory_order_release);
  auto done = OnScopeExit([this] { FQueueProcessing.store(false, std::memory_order_release); });
  DeliverHeld(*FQueueMessage, ekMessage);
  DeliverHeld(*FQueueBinary, ekBinary);
  DeliverHeld(*FQueueFragmented, ekFragmented);
}

// Discards held-back messages undelivered. Records still waiting for a main-thread drain are in
// other lists and stay, and the connections are not freed.
void TnyxWSComponent_Base::DoQueueClear() {
  FQueueMessage->DeleteAll(false);
  FQueueBinary->DeleteAll(false);
  FQueueFragmented->DeleteAll(false);
}

}  // namespace nyx
