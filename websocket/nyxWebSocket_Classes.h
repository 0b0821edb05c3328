// The WebSocket connection object, independent of its transport: one peer,
// with the options the component copied into it, three outgoing queue
// levels, channel subscriptions, pings, and the close and disconnect entry
// points; TnyxWSConnection_Abstract adds the byte-I/O contract that the
// framework-bound classes (websocket/nyxWebSocket_Classes_Fw.h) fulfil.
//
// Ownership: a connection is counted (toolkit/nyxSocket_Classes.h); holders
// keep a TnyxRef and test Freed() first. Threads: any thread may write,
// ping, close or disconnect; one thread runs the read loop. Enabled,
// Disconnected and MustDisconnect are atomic; the ping times are atomic;
// Pong is read and written under its own lock; Subscriptions under the lock
// with index 0 (events are raised after it is left); each queue level and
// the sent-ping list under their own list locks. Events run on the thread
// that detects them.
//
// Raises TnyxWSException for write failures ("Error writing message %s.")
// and compression failures ("Error Inflating Frame: %s").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/DateTime.h"
#include "platform/Owned.h"
#include "platform/SharedEvent.h"
#include "platform/SmallLock.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "toolkit/nyxBase_Classes.h"
#include "toolkit/nyxTCP_Classes.h"
#include "toolkit/nyxWebSocket_Classes_Queues.h"
#include "toolkit/nyxWebSocket_Types.h"
#include "websocket/nyxWebSocket_Classes_Options.h"
#include "websocket/nyxWebSocket_Extensions.h"
#include "websocket/nyxWebSocket_Handshake.h"
#include "websocket/nyxWebSocket_HeadLines.h"

namespace nyx {

class TnyxWSPreparedMessage;

// One queued outgoing item: a text, a stream copy (owned) or a ping.
class TnyxQueueObject : public TObject {
  NYX_CLASSNAME(TnyxQueueObject)
 public:
  int32_t Size = 0;
  TwsStreaming Streaming = stmNone;
  String Text;
  TOpcode OpCode = opText;
  TMemoryStream* Stream() const { return FStream.get(); }
  // A new memory stream with a copy of aStream from position 0.
  void SetStream(TStream* aStream);

 private:
  TOwned<TMemoryStream> FStream;
};

// A level of queued items; freeing the list frees them.
class TnyxQueueList : public TnyxThreadList<TnyxQueueObject*> {
 public:
  String ClassName() const override { return "TnyxQueueList"; }
  ~TnyxQueueList() override;
  // Frees and removes every item, from the first on, under the list's lock.
  void FreeObjects();
  // The items taken out in one locked step (the caller frees them).
  std::vector<TnyxQueueObject*> TakeAll();
};

// A sent ping: its payload and when it left.
struct TnyxPing {
  String FText;
  TDateTime FDate = 0;
};

class TnyxThreadListQueuePings : public TnyxThreadList<std::shared_ptr<TnyxPing>> {
 public:
  String ClassName() const override { return "TnyxThreadListQueuePings"; }
  // A pong's payload against the sent pings from the oldest on: at the first
  // equal one, it and every older one go (a peer may answer only the latest
  // of several pings, RFC 6455 section 5.5.3) and true is returned.
  bool MatchPong(const String& aText);
};

// What a connection's reading thread received, handed to its component in
// one call (OnReceived).
struct TnyxWSReceived {
  enum TKind : uint8_t { rkText, rkBinary, rkFragment };
  TKind Kind = rkText;
  // rkText: the message, which the receiver may move out.
  String Text;
  // rkText from another thread than the connection's reader (an XHR post):
  // the caller's text, passed on by reference; MsgReceived stays as it is.
  const String* Foreign = nullptr;
  // rkBinary: the message, whose storage the receiver may swap out.
  TMemoryStream* Binary = nullptr;
  // rkFragment: the fragment, with OpCode and Continuation.
  TStream* Data = nullptr;
  TOpcode OpCode = opText;
  bool Continuation = false;
};

class TnyxWSConnection : public TnyxTCPConnection {
  NYX_CLASSNAME(TnyxWSConnection)
 public:
  TnyxWSConnection();
  ~TnyxWSConnection() override;

  // ---- options the component copies in ----
  // The connection's own extensions, for changing: made by the first call, a
  // copy of the shared settings (or of the defaults). A server's connections
  // share its settings until one negotiates, so an idle one holds none.
  TnyxWSExtensions* Extensions() const;
  virtual void SetExtensions(const TnyxWSExtensions& aValue) { Extensions()->Assign(&aValue); }
  // For reading: the own extensions when made, else the shared settings
  // (nothing of them Active).
  const TnyxWSExtensions& ExtensionsView() const;
  // The own extensions, or nullptr while the connection shares (then none is
  // Active).
  TnyxWSExtensions* OwnExtensions() const { return FExtensions.load(std::memory_order_acquire); }
  // Settings shared with other connections, read only; the own extensions
  // are let go of. Before the connection is in use (a server's accept).
  void ShareExtensions(std::shared_ptr<const TnyxWSExtensions> aSettings);
  // Negotiates from the peer's offer; the own copy is made only when some
  // extension is agreed.
  void NegotiateExtensions(const String& aOffer);
  // Made on first call: a connection that never queues holds none.
  TnyxWSQueueOptions* QueueOptions() const;
  // Makes them only for levels that queue something.
  void SetQueueOptions(const TnyxWSQueueOptions& aValue);
  // For reading: the own levels, or all qmNone while there are none.
  const TnyxWSQueueOptions& QueueOptionsView() const;
  TwsSpecification Specification = spRFC6455;
  bool Masked = false;
  String Protocol;
  bool ValidateUTF8 = false;
  bool RaiseDisconnectExceptions = true;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool CleanDisconnect = true;
  // The largest frame and message accepted (gathered, inflated, Hixie-76
  // or raw TCP); larger ones close the connection with 1009.
  uint64_t MaxMessageSize = cWSDefaultMaxMessageSize;
  bool NotifyConnection = true;
  bool NotifyDisconnection = true;
  virtual String GetURL() = 0;
  String URL() { return GetURL(); }

  // ---- state ----
  // The last close frame received.
  int32_t CloseCode() const { return FCloseCode.load(std::memory_order_acquire); }
  void SetCloseCode(int32_t aValue) { FCloseCode.store(aValue, std::memory_order_release); }
  String CloseReason;
  bool Enabled() const { return FEnabled.load(std::memory_order_acquire); }
  void SetEnabled(bool aValue) { FEnabled.store(aValue, std::memory_order_release); }
  // Turning true drops every queued item first.
  void SetDisconnected(bool aValue);
  TDateTime FirstPing() const { return FFirstPing.load(); }
  TDateTime LastPing() const { return FLastPing.load(); }
  TDateTime LastPong() const { return FLastPong.load(); }
  // The heartbeat sweep starts a new round of pings.
  void ResetFirstPing() { FFirstPing.store(0); }
  String Pong() const;
  TObject* ApiData = nullptr;
  TnyxQueue* ProtocolData() const;
  // Made on first use, from any thread.
  TStringList* HeadersResponse() const { return FHeadersResponse.Get(); }
  String LastSubscription;
  String LastUnSubscription;

  // ---- queues ----
  // Each made on first use, from any thread (most connections never queue).
  TnyxQueueList* QueueLevel0() const { return QueueLevel(0); }
  TnyxQueueList* QueueLevel1() const { return QueueLevel(1); }
  TnyxQueueList* QueueLevel2() const { return QueueLevel(2); }
  TnyxQueueList* QueueLevel(int aLevel) const;
  // The level's list, or nullptr while nothing made it.
  TnyxQueueList* QueueLevelIfMade(int aLevel) const { return FQueueLevel[aLevel].load(std::memory_order_acquire); }
  TnyxThreadListQueuePings* QueuePingList() const;

  // ---- writing ----
  // Queued by QueueOptions.Text.Level, else written at once.
  void WriteData(const String& aText, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  // Queued (a copy) by QueueOptions.Binary.Level, else written at once. A
  // compressed message is compressed once, when it is sent, and then cut
  // into frames of aSize.
  void WriteData(TStream* aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  // Writes aText and polls every 1 ms for up to aTimeOut ms until a text
  // that is not empty is received after it, and returns it ("" when none
  // came); never from the read loop's thread.
  String WriteAndWaitData(const String& aText, int32_t aTimeOut);
  // A message framed once for many connections (websocket/
  // nyxWebSocket_Connection.h); here through WriteData.
  virtual void WritePrepared(TnyxWSPreparedMessage& aMessage);
  void Ping(const String& aText);
  // True when a pong with exactly aText arrives within aTimeOut ms.
  bool Ping(const String& aText, int32_t aTimeOut);

  // The code must be one an application may send (1000-1003, 1007-1014,
  // 3000-4999); any other raises TnyxWSException and nothing happens.
  virtual void Disconnect() { Disconnect(cWSCloseNormalCode); }
  virtual void Disconnect(int32_t aCloseCode) = 0;
  virtual void SendCloseFrame(int32_t aCloseCode) = 0;
  virtual void Close() { Close(cWSCloseNormalCode); }
  virtual void Close(int32_t aCloseCode) = 0;
  virtual void DoQueuePing(const String& aText);
  virtual void DoPing(const String& aText) = 0;
  virtual void DoWriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) = 0;
  virtual void DoWriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) = 0;

  // ---- channels ----
  // Made on first use, from any thread.
  TStringList* Subscriptions() const;
  void DoSubscribe(const String& aChannels);
  void DoUnSubscribe(const String& aChannels);
  bool Subscribed(const String& aChannel);

  // ---- events ----
  // Copied from the server's at accept: copies share one callable.
  TSharedEvent<void(TnyxWSConnection*, int32_t)> OnUpdate;
  TSharedEvent<void(TnyxWSConnection*, const String&)> OnMessage;
  TSharedEvent<void(TnyxWSConnection*, TMemoryStream*)> OnBinary;
  TSharedEvent<void(TnyxWSConnection*, TStringList*&)> OnHandshake;
  TSharedEvent<void(TnyxWSConnection*, const String&)> OnSubscription;
  TSharedEvent<void(TnyxWSConnection*, const String&)> OnUnSubscription;
  TSharedEvent<void(TnyxWSConnection*, TStream*, TOpcode, bool)> OnFragmented;
  // A component's hand-off: when set it takes every message and fragment in
  // place of OnMessage, OnBinary and OnFragmented.
  TSharedEvent<void(TnyxWSConnection*, TnyxWSReceived&)> OnReceived;

  static constexpr int32_t cWSCloseNormalCode = 1000;

 protected:
  // The mode of own extensions made without shared settings.
  TwsApplicationMode FExtensionsMode = appNone;
  // The received text moves on to OnReceived when it is set.
  virtual void DoMessage(String&& aText);
  virtual void DoBinary(TMemoryStream* aData);
  virtual void DoFragmented(TStream* aData, TOpcode aOpCode, bool aContinuation);
  void SetPong(const String& aText);
  void StampPing(TDateTime aNow);
  void StampPong(TDateTime aNow) { FLastPong.store(aNow); }
  // After an upgrade, on its thread: the answer's lines kept as one text.
  void FoldHeadersResponse() { FHeadersResponse.Fold(); }

 private:
  TnyxQueueList* QueueFor(TwsQueueMsgLevels aLevel) const;
  void ChangeSubscriptions(const String& aChannels, bool aAdd);
  void Enqueue(TwsQueueMsgLevels aLevel, TnyxQueueObject* aItem);

  mutable std::atomic<TnyxWSExtensions*> FExtensions{nullptr};
  std::shared_ptr<const TnyxWSExtensions> FSharedExtensions;
  // Made on first use (MadeOnFirstUse), freed with the connection.
  mutable std::atomic<TnyxWSQueueOptions*> FQueueOptions{nullptr};
  mutable std::atomic<TnyxQueueList*> FQueueLevel[3] = {};
  mutable std::atomic<TnyxThreadListQueuePings*> FQueuePingList{nullptr};
  mutable std::atomic<TnyxQueue*> FProtocolData{nullptr};
  mutable std::atomic<TStringList*> FSubscriptions{nullptr};
  TnyxWSHeadLines<TStringList> FHeadersResponse;
  std::atomic<int32_t> FCloseCode{0};
  std::atomic<bool> FEnabled{false};
  std::atomic<TDateTime> FFirstPing{0};
  std::atomic<TDateTime> FLastPing{0};
  std::atomic<TDateTime> FLastPong{0};
  mutable TSmallLock FPongLock;
  String FPong;
};

// The byte-I/O contract of a connection bound to a transport.
class TnyxWSConnection_Abstract : public TnyxWSConnection {
  NYX_CLASSNAME(TnyxWSConnection_Abstract)
 public:
  virtual int32_t GetInputBufferSize() = 0;
  // Takes at most aCount buffered bytes, appended to aBuffer; never waits.
  virtual void ReadBytes(TIdBytes& aBuffer, int32_t aCount) = 0;
  virtual void WriteBytes(const TIdBytes& aBuffer) = 0;
  virtual void WriteLn(const String& aText) = 0;
  virtual void WriteBufferOpen() = 0;
  virtual void WriteBufferFlush() = 0;
  virtual void WriteBufferClose() = 0;
};

}  // namespace nyx
