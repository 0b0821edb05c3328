/*
 * Holds a WebSocket connection's outgoing queues, extension settings, channel subscriptions and
 * the waits for answers. Writes and pings look up the queue level for their kind: with qmNone they
 * go straight to the matching Do method, otherwise a copy waits in one of the level lists. Helper
 * objects sit in atomic pointers and are made when first asked for; the View methods read them
 * without creating anything. Incoming data leaves through DoMessage, DoBinary and DoFragmented,
 * where OnReceived takes precedence over the separate events.
 */
#include "websocket/nyxWebSocket_Classes.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "framework/nyxIdOutbound.h"
#include "platform/FirstUse.h"
#include "platform/Owned.h"
#include "toolkit/nyxBase_Helpers.h"

namespace nyx {

// ---- queue items -------------------------------------------------------------------

void TnyxQueueObject::SetStream(TStream* aStream) {
  // A fresh stream in any case, so a null source gives an empty one.
  FStream = MakeOwned<TMemoryStream>();
  if (aStream) {
    // The source is rewound, so the copy starts at its beginning and not at its current position.
    aStream->SetPosition(0);
    FStream->CopyFrom(*aStream, 0);
    FStream->SetPosition(0);
  }
}

TnyxQueueList::~TnyxQueueList() { FreeObjects(); }

// Swaps the list out, so the lock is held only briefly; the caller then has to free the items.
std::vector<TnyxQueueObject*> TnyxQueueList::TakeAll() {
  std::vector<TnyxQueueObject*> items;
  std::lock_guard guard(FLock);
  items.swap(FList);
  return items;
}

void TnyxQueueList::FreeObjects() {
  // Freed outside the lock, in their order.
  for (TnyxQueueObject* item : TakeAll()) TObject::Free(item);
}

// A pong also settles the pings queued before the one it answers: with a, b and c waiting, a pong
// for b removes a and b and leaves c. An unknown text changes nothing and gives false.
bool TnyxThreadListQueuePings::MatchPong(const String& aText) {
  std::lock_guard guard(FLock);
  for (size_t i = 0; i < FList.size(); ++i) {
    if (FList[i]->FText == aText) {
      FList.erase(FList.begin(), FList.begin() + long(i) + 1);
      return true;
    }
  }
  return false;
}

// ---- connection --------------------------------------------------------------------

TnyxWSConnection::TnyxWSConnection() = default;

TnyxWSConnection::~TnyxWSConnection() {
  TObject::Free(FExtensions.load(std::memory_order_acquire));
  delete FQueueOptions.load(std::memory_order_acquire);
  for (auto& level : FQueueLevel) delete level.load(std::memory_order_acquire);
  delete FQueuePingList.load(std::memory_order_acquire);
  delete FProtocolData.load(std::memory_order_acquire);
  delete FSubscriptions.load(std::memory_order_acquire);
}

namespace {

// A copy of what CopyFrom copies: the Active flags and negotiated values
// stay with the connection that agreed them.
std::unique_ptr<TnyxWSExtensions> CopyOfExtensions(const TnyxWSExtensions* aSettings, TwsApplicationMode aMode) {
  auto made = std::make_unique<TnyxWSExtensions>();
  if (aSettings)
    made->CopyFrom(*aSettings);
  else
    made->SetMode(aMode);
  return made;
}

const TnyxWSExtensions& DefaultExtensions() {
  static const TnyxWSExtensions cDefaults;
  return cDefaults;
}

const TnyxWSQueueOptions& NoQueueOptions() {
  static const TnyxWSQueueOptions cNone;
  return cNone;
}

}  // namespace

TnyxWSQueueOptions* TnyxWSConnection::QueueOptions() const { return &MadeOnFirstUse(FQueueOptions); }

void TnyxWSConnection::SetQueueOptions(const TnyxWSQueueOptions& aValue) {
  // Without options of its own the connection already reads as queueing nothing, so an object is
  // made only when the new value queues something. An existing one has to be overwritten either
  // way.
  if (FQueueOptions.load(std::memory_order_acquire) || aValue.QueuesSomething()) QueueOptions()->Assign(&aValue);
}

const TnyxWSQueueOptions& TnyxWSConnection::QueueOptionsView() const {
  const TnyxWSQueueOptions* own = FQueueOptions.load(std::memory_order_acquire);
  return own ? *own : NoQueueOptions();
}

TnyxWSExtensions* TnyxWSConnection::Extensions() const {
  return &MadeOnFirstUse(FExtensions, [this] { return CopyOfExtensions(FSharedExtensions.get(), FExtensionsMode); });
}

// Own settings come first, then the shared ones, then the defaults. The reference must not be kept
// across a call to ShareExtensions.
const TnyxWSExtensions& TnyxWSConnection::ExtensionsView() const {
  if (const TnyxWSExtensions* own = OwnExtensions()) return *own;
  return FSharedExtensions ? *FSharedExtensions : DefaultExtensions();
}

void TnyxWSConnection::ShareExtensions(std::shared_ptr<const TnyxWSExtensions> aSettings) {
  // Set before the own copy is dropped, so that a copy made afterwards starts from the new
  // settings. Pointers obtained earlier from Extensions() are invalid after this.
  FSharedExtensions = std::move(aSettings);
  TObject::Free(FExtensions.exchange(nullptr, std::memory_order_acq_rel));
}

void TnyxWSConnection::NegotiateExtensions(const String& aOffer) {
  if (TnyxWSExtensions* own = OwnExtensions()) {
    own->DecodeExtensions(aOffer);
    return;
  }
  // Nothing enabled agrees to nothing: the shared settings stay.
  const TnyxWSExtensions& settings = ExtensionsView();
  if (!settings.PerMessage_Deflate()->Enabled && !settings.DeflateFrame()->Enabled) return;
  std::unique_ptr<TnyxWSExtensions> made = CopyOfExtensions(FSharedExtensions.get(), FExtensionsMode);
  made->DecodeExtensions(aOffer);
  // Nothing was agreed, so the copy is dropped and the connection goes on reading the shared
  // settings.
  if (!made->ExtensionNegotiated()) return;
  TnyxWSExtensions* present = nullptr;
  // Another thread may have stored an object meanwhile. Then present points to that one, which
  // takes the offer instead, and the unused copy is freed when made goes out of scope.
  if (FExtensions.compare_exchange_strong(present, made.get(), std::memory_order_acq_rel))
    made.release();
  else
    present->DecodeExtensions(aOffer);
}

TnyxQueueList* TnyxWSConnection::QueueLevel(int aLevel) const { return &MadeOnFirstUse(FQueueLevel[aLevel]); }

TnyxThreadListQueuePings* TnyxWSConnection::QueuePingList() const { return &MadeOnFirstUse(FQueuePingList); }

TnyxQueue* TnyxWSConnection::ProtocolData() const { return &MadeOnFirstUse(FProtocolData); }

TStringList* TnyxWSConnection::Subscriptions() const {
  // Channel names compare exactly.
  return &MadeOnFirstUse(FSubscriptions, [] {
    auto list = std::make_unique<TStringList>();
    list->CaseSensitive = true;
    return list;
  });
}

void TnyxWSConnection::SetDisconnected(bool aValue) {
  // Runs only on the change to disconnected and discards what was still queued. The pointers are
  // read directly because QueueLevel would make missing lists just to empty them.
  if (aValue && !Disconnected())
    for (auto& level : FQueueLevel)
      if (TnyxQueueList* list = level.load(std::memory_order_acquire)) list->FreeObjects();
  TnyxTCPConnection::SetDisconnected(aValue);
}

String TnyxWSConnection::Pong() const {
  // The text is copied under the lock, because Ping with a timeout polls it while another thread
  // may store a pong.
  std::lock_guard guard(FPongLock);
  return FPong;
}

void TnyxWSConnection::SetPong(const String& aText) {
  std::lock_guard guard(FPongLock);
  FPong = aText;
}

void TnyxWSConnection::StampPing(TDateTime aNow) {
  // Zero stands for no first ping yet: the exchange stores aNow only over a zero, while FLastPing
  // moves with each call.
  TDateTime zero = 0;
  FFirstPing.compare_exchange_strong(zero, aNow);
  FLastPing.store(aNow);
}

// A level other than 1 and 2, qmNone included, ends up in list 0.
TnyxQueueList* TnyxWSConnection::QueueFor(TwsQueueMsgLevels aLevel) const {
  switch (aLevel) {
    case qmLevel1: return QueueLevel(1);
    case qmLevel2: return QueueLevel(2);
    default: return QueueLevel(0);
  }
}

void TnyxWSConnection::Enqueue(TwsQueueMsgLevels aLevel, TnyxQueueObject* aItem) { QueueFor(aLevel)->Add(aItem); }

void TnyxWSConnection::WriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) {
  const TwsQueueMsgLevels level = QueueOptionsView().Text()->Level;
  if (level == qmNone) {
    DoWriteData(aText, aSize, aStreaming);
    return;
  }
  auto* item = new TnyxQueueObject;
  item->OpCode = opText;
  item->Text = aText;
  item->Size = aSize;
  item->Streaming = aStreaming;
  Enqueue(level, item);
}

void TnyxWSConnection::WriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) {
  const TwsQueueMsgLevels level = QueueOptionsView().Binary()->Level;
  if (level == qmNone) {
    DoWriteData(aStream, aSize, aStreaming);
    return;
  }
  auto* item = new TnyxQueueObject;
  item->OpCode = opBinary;
  item->Size = aSize;
  item->Streaming = aStreaming;
  item->SetStream(aStream);
  Enqueue(level, item);
}

// Returns a non-empty text received after the call began, whatever it says, or an empty string on
// timeout. With a timeout of zero or less it sends and does not wait. On the reading thread it
// would wait in vain, since that thread is the one that stores texts.
String TnyxWSConnection::WriteAndWaitData(const String& aText, int32_t aTimeOut) {
  // Only the reading thread stores texts (its events read the stored one
  // without a lock), so the wait counts them instead of emptying the field.
  const uint64_t before = MsgReceivedCount();
  // The count is taken before this write, so an answer that arrives at once is still noticed.
  WriteData(aText);
  // What this (engine) thread deferred, a broadcast's frames, leaves before
  // the wait: the answer may depend on it.
  if (TIdOutboundBatch* batch = TIdOutboundBatch::Current()) batch->Flush();
  // The library clock, which tests move.
  const uint64_t until = CurrentTicks() + uint64_t(std::max(aTimeOut, 0));
  // The max above keeps a timeout of -1 from turning into a huge unsigned number.
  while (aTimeOut > 0 && CurrentTicks() < until) {
    if (MsgReceivedCount() != before) {
      String text = MsgReceived();
      if (!text.empty()) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

void TnyxWSConnection::DoQueuePing(const String& aText) {
  auto* item = new TnyxQueueObject;
  item->OpCode = opPing;
  item->Text = aText;
  Enqueue(QueueOptionsView().Ping()->Level, item);
}

void TnyxWSConnection::Ping(const String& aText) {
  if (QueueOptionsView().Ping()->Level != qmNone)
    DoQueuePing(aText);
  else
    DoPing(aText);
}

bool TnyxWSConnection::Ping(const String& aText, int32_t aTimeOut) {
  Ping(aText);
  // The library clock, which tests move.
  const uint64_t until = CurrentTicks() + uint64_t(std::max(aTimeOut, 0));
  // Compares with the last pong stored, so a pong with another text does not end the wait.
  while (aTimeOut > 0 && CurrentTicks() < until) {
    if (Pong() == aText) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void TnyxWSConnection::ChangeSubscriptions(const String& aChannels, bool aAdd) {
  TnyxDelimitedStringList items;
  items.SetDelimitedText(aChannels);
  // The lock is taken per channel, so the event for one channel runs without it. Adding a channel
  // already present, or removing one that is absent, changes nothing and raises no event.
  for (int i = 0; i < items.Count(); ++i) {
    const String& item = items[i];
    bool changed = false;
    {
      std::lock_guard guard(IndexedLock(0));
      // Removing does not make a list: without one, index stays -1 and nothing happens.
      TStringList* list = aAdd ? Subscriptions() : FSubscriptions.load(std::memory_order_acquire);
      const int index = list ? list->IndexOf(item) : -1;
      if (aAdd && index < 0) {
        list->Add(item);
        LastSubscription = item;
        changed = true;
      } else if (!aAdd && index >= 0) {
        list->Delete(index);
        LastUnSubscription = item;
        changed = true;
      }
    }
    // Raised outside the lock.
    const auto& event = aAdd ? OnSubscription : OnUnSubscription;
    if (changed && event) event(this, item);
  }
}

void TnyxWSConnection::DoSubscribe(const String& aChannels) { ChangeSubscriptions(aChannels, true); }

void TnyxWSConnection::DoUnSubscribe(const String& aChannels) { ChangeSubscriptions(aChannels, false); }

bool TnyxWSConnection::Subscribed(const String& aChannel) {
  // No channel given means no filter, so the connection matches.
  if (aChannel.empty()) return true;
  // A list once made stays: without one nothing is subscribed, and a
  // broadcast's filter makes no locks for a connection that never subscribed.
  if (!FSubscriptions.load(std::memory_order_acquire)) return false;
  TnyxDelimitedStringList items;
  items.SetDelimitedText(aChannel);
  std::lock_guard guard(IndexedLock(0));
  const TStringList* list = FSubscriptions.load(std::memory_order_acquire);
  // One match among the given channels is enough.
  for (int i = 0; list && i < items.Count(); ++i)
    if (list->IndexOf(items[i]) >= 0) return true;
  return false;
}

// Only one handler gets the text: OnReceived if it is set, with the text moved into the record,
// otherwise OnMessage.
void TnyxWSConnection::DoMessage(String&& aText) {
  if (OnReceived) {
    TnyxWSReceived received;
    received.Text = std::move(aText);
    OnReceived(this, received);
  } else if (OnMessage) {
    OnMessage(this, aText);
  }
}

void TnyxWSConnection::DoBinary(TMemoryStream* aData) {
  if (OnReceived) {
    TnyxWSReceived received;
    received.Kind = TnyxWSReceived::rkBinary;
    received.Binary = aData;
    OnReceived(this, received);
  } else if (OnBinary) {
    OnBinary(this, aData);
  }
}

void TnyxWSConnection::DoFragmented(TStream* aData, TOpcode aOpCode, bool aContinuation) {
  // The same choice as in DoBinary; the opcode and the continuation flag reach the handler on
  // either path.
  if (OnReceived) {
    TnyxWSReceived received;
    received.Kind = TnyxWSReceived::rkFragment;
    received.Data = aData;
    received.OpCode = aOpCode;
    received.Continuation = aContinuation;
    OnReceived(this, received);
  } else if (OnFragmented) {
    OnFragmented(this, aData, aOpCode, aContinuation);
  }
}

}  // namespace nyx
