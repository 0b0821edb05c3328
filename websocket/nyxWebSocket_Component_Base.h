// Event delivery of the WebSocket components: the seven connection events
// (OnConnect, OnDisconnect, OnMessage, OnBinary, OnFragmented, OnError,
// OnException), the thread each runs on, held-back messages, and who frees a
// connection once its disconnect has been reported.
//
// NotifyEvents decides the thread:
// - neNoSync: the handler runs at once on the thread that detected the event.
// - neAsynchronous: a record with copies of the event's data (text, stream,
//   close code, exception) goes into the list of its kind, and one drain
//   call is queued for the main thread with the component as owner; the
//   detecting thread goes on.
// - neSynchronous: the same, but the detecting thread waits until the drain
//   has run (inline when it is the main thread).
//
// A drain delivers its list's records in arrival order, one at a time: it
// takes the first record under the list's lock and runs the handler with the
// lock released, so a handler may write, broadcast, disconnect or stop the
// component while connection threads keep adding records. A handler that
// pumps the main-thread queue does not re-enter the drain of its own kind;
// the running drain delivers what arrives meanwhile. Kinds keep their order
// only among themselves.
//
// Lifetime. Records hold a TnyxRef to their connection, so a record's
// connection stays readable until the record is gone, whatever happened to
// it meanwhile. Freeing the component drops its queued drains; a handler may
// free the component it runs for, and the drain then stops without touching
// it again. After OnDisconnect the component destroys the connection
// (DoDestroyConnection), also when the handler raises; disconnect records
// never delivered are freed with their connections when the component goes.
// Connection threads must have stopped calling in before Free returns.
//
// Failures. DoError and DoException never raise. A handler that raises ends
// its drain (the record is dropped; the records behind it get a new drain);
// the exception reaches the main loop (neAsynchronous) or the detecting
// thread (neSynchronous). No event is raised once the component is being
// destroyed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Owned.h"
#include "platform/Streams.h"
#include "toolkit/nyxBase_Classes.h"
#include "toolkit/nyxSocket_Classes.h"
#include "toolkit/nyxTCP_Classes.h"
#include "toolkit/nyxWebSocket_Types.h"
#include "websocket/nyxWebSocket_Classes.h"

namespace nyx {

// A copy of E for a record: the same class when E is exactly one of the
// framework's socket exceptions or TnyxWSException, else a plain Exception;
// only the message is copied. Null for no exception.
std::unique_ptr<Exception> CopyRawException(const Exception* E);

// One recorded event.
class TnyxWSNotifyObject : public TObject {
  NYX_CLASSNAME(TnyxWSNotifyObject)
 public:
  TnyxRef<TnyxWSConnection> Connection;
  // The close code, or the opcode of a fragment.
  int32_t Int = 0;
  std::unique_ptr<Exception> RawException;
  String Text;
  // "1" or "0": a fragment's Continuation.
  String Text1;
  // Made on first use.
  TMemoryStream* Stream();

 private:
  TOwned<TMemoryStream> FStream;
};

using TnyxWSNotifyObjectPtr = TOwned<TnyxWSNotifyObject>;

// A list of records under its own lock; it owns them.
class TnyxWSObjectList : public TnyxThreadList<TnyxWSNotifyObject*> {
 public:
  String ClassName() const override { return "TnyxWSObjectList"; }
  ~TnyxWSObjectList() override;

  void AddNotifyObject(TnyxWSConnection* aConnection);
  void AddNotifyObject(TnyxWSConnection* aConnection, const String& aText);
  void AddNotifyObject(TnyxWSConnection* aConnection, int32_t aInt);
  // The stream's whole content is copied; its position is kept.
  void AddNotifyObject(TnyxWSConnection* aConnection, TStream* aStream);
  void AddNotifyObject(TnyxWSConnection* aConnection, const String& aText, const String& aText1);
  void AddNotifyObject(TnyxWSConnection* aConnection, TStream* aStream, TOpcode aOpCode, bool aContinuation);
  void AddNotifyObject(TnyxWSConnection* aConnection, const String& aText, const Exception* aException);
  // Frees every record; with aFreeConnection also frees each record's
  // connection not yet freed (what that raises is dropped).
  void DeleteAll(bool aFreeConnection);
  int32_t Count() const;

  // ---- draining (the main thread) ----
  // Claims the list for a drain; false when one runs already.
  bool BeginDrain();
  // The first record, taken out; when the list is empty, the claim ends in
  // the same locked step and null is returned.
  TnyxWSNotifyObjectPtr TakeFirstOrEndDrain();
  void EndDrain();

 private:
  void Append(TnyxWSNotifyObjectPtr aRecord);
  bool FDraining = false;
};

// Copies the whole content of aSource (its position kept) into aDest, at 0.
void CopyWholeStream(TStream& aSource, TMemoryStream& aDest);

using TnyxWSOnConnect = std::function<void(TnyxWSConnection* Connection)>;
using TnyxWSOnDisconnect = std::function<void(TnyxWSConnection* Connection, int32_t Code)>;
using TnyxWSOnMessage = std::function<void(TnyxWSConnection* Connection, const String& Text)>;
using TnyxWSOnBinary = std::function<void(TnyxWSConnection* Connection, TMemoryStream* Data)>;
using TnyxWSOnFragmented = std::function<void(TnyxWSConnection* Connection, TMemoryStream* Data, TOpcode OpCode,
                                              bool Continuation)>;
using TnyxWSOnError = std::function<void(TnyxWSConnection* Connection, const String& Error)>;
using TnyxWSOnException = std::function<void(TnyxWSConnection* Connection, const Exception& E)>;

class TnyxWSComponent_Base : public TnyxTCPComponent_Base {
  NYX_CLASSNAME(TnyxWSComponent_Base)
 public:
  enum TEventKind : uint8_t { ekConnect, ekDisconnect, ekMessage, ekBinary, ekFragmented, ekError, ekException };
  static constexpr int EventKindCount = 7;

  explicit TnyxWSComponent_Base(TComponent* AOwner = nullptr);
  void BeforeDestruction() override;

  // Assign before the component goes to work; read by the detecting threads.
  TnyxWSOnConnect OnConnect;
  TnyxWSOnDisconnect OnDisconnect;
  TnyxWSOnMessage OnMessage;
  TnyxWSOnBinary OnBinary;
  TnyxWSOnFragmented OnFragmented;
  TnyxWSOnError OnError;
  TnyxWSOnException OnException;

  // ---- what the connection side calls ----
  // The hand-off of what a connection's reading thread received (the
  // connection's OnReceived): a text is moved into MsgReceived and passed on
  // by reference (a Foreign one only by reference), a binary message's storage is swapped into
  // MsgBinaryReceived, a fragment is passed as it is; then routed. A failure
  // is reported by DoError with its message. Nothing once the component is
  // being destroyed.
  void Receive(TnyxWSConnection* aConnection, TnyxWSReceived& aReceived);
  virtual void DoNotifyConnect(TnyxWSConnection* Connection);
  virtual void DoNotifyDisconnect(TnyxWSConnection* Connection);
  // The text of MsgReceived (a copy).
  void DoNotifyMessage(TnyxWSConnection* Connection);
  // aText stays alive until the call returns; a record copies it.
  virtual void DoNotifyMessage(TnyxWSConnection* Connection, const String& aText);
  virtual void DoNotifyBinary(TnyxWSConnection* Connection);
  virtual void DoNotifyFragmented(TnyxWSConnection* Connection, TStream* Data, TOpcode OpCode, bool Continuation);
  // The text (and exception) travel with the report: several threads may
  // report for one connection at once.
  virtual void DoNotifyError(TnyxWSConnection* Connection, const String& Text);
  virtual void DoNotifyException(TnyxWSConnection* Connection, const String& Msg, const Exception* E);
  virtual void DoNotifyException(const String& Msg, const Exception* E);
  // Never raise.
  void DoError(TnyxWSConnection* Connection, const String& Text);
  virtual void DoException(TnyxWSConnection* Connection, const String& Msg, const Exception* E);
  // Drops the connection a failure was reported for (after DoError's and
  // DoException's event); may raise, its callers catch.
  virtual void DoDropConnection(TnyxWSConnection* Connection);

  // ---- held-back messages ----
  bool QueueMessages() const { return FQueueMessages.load(std::memory_order_acquire); }
  // Ignored while the held-back events are being delivered; switching off
  // delivers them (texts, then binaries, then fragments).
  virtual void SetQueueMessages(bool Value);
  void QueueClear() { DoQueueClear(); }

  // Records waiting in the list of a kind (tests and diagnostics).
  int32_t PendingCount(TEventKind aKind) const { return FNotify[aKind]->Count(); }

 protected:
  // The final raisers: run the handler when it is assigned.
  virtual void DoEventConnect(TnyxWSConnection* Connection);
  virtual void DoEventDisconnect(TnyxWSConnection* Connection, int32_t Code);
  virtual void DoEventMessage(TnyxWSConnection* Connection, const String& Text);
  virtual void DoEventBinary(TnyxWSConnection* Connection, TMemoryStream* Data);
  virtual void DoEventFragmented(TnyxWSConnection* Connection, TMemoryStream* Data, TOpcode OpCode,
                                 bool Continuation);
  virtual void DoEventError(TnyxWSConnection* Connection, const String& Error);
  // With E's message empty the handler gets a copy carrying Msg; without E
  // a plain Exception with Msg.
  virtual void DoEventException(TnyxWSConnection* Connection, const String& Msg, const Exception* E);

  virtual void ProcessQueue();
  virtual void DoQueueClear();

  // The drains, on the main thread.
  void DoAsyncConnect() { Drain(ekConnect); }
  void DoAsyncDisconnect() { Drain(ekDisconnect); }
  void DoAsyncMessage() { Drain(ekMessage); }
  void DoAsyncBinary() { Drain(ekBinary); }
  void DoAsyncFragmented() { Drain(ekFragmented); }
  void DoAsyncError() { Drain(ekError); }
  void DoAsyncException() { Drain(ekException); }

  // No event for it: none, or internal.
  static bool Skipped(const TnyxWSConnection* Connection) { return !Connection || Connection->IsInternal(); }
  TnyxWSObjectList& NotifyList(TEventKind aKind) { return *FNotify[aKind]; }

 private:
  // Hands the kind's drain to the main thread by NotifyEvents (the record
  // is already in).
  void Dispatch(TEventKind aKind);
  void Drain(TEventKind aKind);
  // Raises the event of a record; false when the component went meanwhile.
  bool Deliver(TEventKind aKind, TnyxWSNotifyObject& aRecord, const std::shared_ptr<std::atomic<bool>>& aAlive);
  void DeliverHeld(TnyxWSObjectList& aList, TEventKind aKind);

  std::array<std::shared_ptr<TnyxWSObjectList>, EventKindCount> FNotify;
  TOwned<TnyxWSObjectList> FQueueMessage;
  TOwned<TnyxWSObjectList> FQueueBinary;
  TOwned<TnyxWSObjectList> FQueueFragmented;
  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  // Turns false as the component is freed; drains hold it to know.
  std::shared_ptr<std::atomic<bool>> FAlive;
};

}  // namespace nyx
