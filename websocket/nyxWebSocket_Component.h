// The WebSocket component: the common base of the server and client
// components. On top of event delivery (websocket/nyxWebSocket_Component_Base.h)
// it keeps a registry of sub-protocol objects and one API component, routes
// each connection's events to them by its negotiated sub-protocol, holds the
// options both sides share, runs the heartbeat, heartbeat time-out and
// watchdog timers (whose work the subclasses supply), flushes a
// connection's outgoing queues and hands OnHandshake to the main thread.
//
// Threads. Routing runs on the thread that reports the event; it takes the
// registry's lock only to copy the matching objects, so register and
// unregister protocol objects while no connection is served. Objects
// registered from outside are forgotten when they are freed. The timers
// take the component's NotifyEvents: their callbacks run on the main thread
// unless neNoSync; starting and stopping is safe from any thread, a timer's
// own callback included (a stopped timer is freed without waiting for
// itself). DoNotifyHandshake waits for the main thread unless neNoSync and
// runs inline when called there; the caller must not hold a lock the main
// thread needs.
//
// The resource loader the built-in files use (GetResourceString,
// GetResourceStream) is platform/Resources.h.
//
// Raises EAbstractError "Abstract Error" from an operation a subclass must
// supply and did not.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/AbstractError.h"
#include "platform/Owned.h"
#include "platform/Resources.h"
#include "platform/StringList.h"
#include "toolkit/nyxBase_Classes.h"
#include "toolkit/nyxTCP_Classes.h"
#include "websocket/nyxWebSocket_Classes.h"
#include "websocket/nyxWebSocket_Classes_Options.h"
#include "websocket/nyxWebSocket_Component_Base.h"
#include "websocket/nyxWebSocket_Extensions.h"

namespace nyx {

// The sub-protocol a broker component registers under; it also takes the
// disconnects of connections whose protocol names it.
inline constexpr const char* cWSBrokerProtocol = "broker.nyx.ws";

// What an API component is handed for a plain HTTP request, and its answer.
class TnyxHTTPRequest : public TObject {
  NYX_CLASSNAME(TnyxHTTPRequest)
 public:
  String Method;
  String Document;
  String QueryParams;
  String Content;
};

class TnyxHTTPResponse : public TObject {
  NYX_CLASSNAME(TnyxHTTPResponse)
 public:
  String Content;
  int32_t Code = 200;
  String ContentType;
};

class TnyxWSComponent;
class TnyxWSAPI;

// A sub-protocol object: its events are those of the connections that
// negotiated its Protocol.
class TnyxWSProtocol : public TnyxWSComponent_Base {
  NYX_CLASSNAME(TnyxWSProtocol)
 public:
  using TnyxWSComponent_Base::TnyxWSComponent_Base;

  String Guid;
  const String& Protocol() const { return FProtocol; }
  TwsProtocolMessage MsgType = msgText;
  std::function<void(TnyxWSConnection* Connection, const String& Text, bool& Handled)> OnRawMessage;

  // Registration hooks of derived protocol classes (empty here).
  virtual void DoRegisterServer(TnyxWSComponent* /*aServer*/) {}
  virtual void DoRegisterClient(TnyxWSComponent* /*aClient*/) {}
  virtual void DoRegisterAPI(TnyxWSAPI* /*aAPI*/) {}
  // OnRawMessage with Handled false; returns Handled.
  virtual bool DoRawMessage(TnyxWSConnection* Connection, const String& Text);

 protected:
  friend class TnyxWSComponent;
  void SetProtocol(const String& aValue) { FProtocol = aValue; }

 private:
  String FProtocol;
};

class TnyxWSAPI : public TnyxWSComponent_Base {
  NYX_CLASSNAME(TnyxWSAPI)
 public:
  using TnyxWSComponent_Base::TnyxWSComponent_Base;

  // The component reports the traffic of connections without a
  // sub-protocol to its own handlers as well.
  bool RawMessages = false;
  // A text message of such a connection; false in the base.
  virtual bool DoRawMessageAPI(TnyxWSConnection* /*Connection*/, const String& /*Text*/) { return false; }
  // A plain HTTP request; true when answered (aResponse filled).
  virtual bool DoHTTPRequest(TnyxHTTPRequest& /*aRequest*/, TnyxHTTPResponse& /*aResponse*/) { return false; }
};

using TnyxWSOnHandshake = std::function<void(TnyxWSConnection* Connection, TStringList*& Headers)>;

class TnyxWSComponent : public TnyxWSComponent_Base {
  NYX_CLASSNAME(TnyxWSComponent)
 public:
  explicit TnyxWSComponent(TComponent* AOwner = nullptr);
  void BeforeDestruction() override;

  // ---- sub-protocols and the API ----
  // Case-insensitive: aProtocol is Guid.Protocol or Protocol of the object,
  // or Guid.item or item of its comma list.
  virtual bool IsProtocolMatch(const String& aProtocol, TnyxWSProtocol* aObject);
  virtual void AddProtocolObject(TnyxWSProtocol* aObject);
  // Makes an object owned by the component unless one has exactly this
  // Protocol; it gets the component's seven handlers.
  virtual void DoRegisterProtocol(const String& aProtocol);
  // Out of the list; not freed.
  virtual void RemoveProtocolObject(TnyxWSProtocol* aObject);
  // Frees every object with exactly this Protocol.
  virtual void DoUnRegisterProtocol(const String& aProtocol);
  virtual void RegisterAPI(TnyxWSAPI* aObject);
  virtual void UnRegisterAPI(TnyxWSAPI* aObject);
  TnyxWSAPI* API() const;
  std::vector<TnyxWSProtocol*> ProtocolObjects() const;
  // The offered or accepted sub-protocols as comma text: the broker's first,
  // then each object's (each comma item) behind its Guid and ".".
  String GetProtocolList() const;

  // ---- options (setters copy) ----
  virtual TnyxWSSpecifications* Specifications() const { return FSpecifications.get(); }
  virtual void SetSpecifications(const TnyxWSSpecifications& aValue) { FSpecifications->Assign(&aValue); }
  virtual TnyxWSLogFile* LogFile() const { return FLogFile.get(); }
  virtual void SetLogFile(const TnyxWSLogFile& aValue) { FLogFile->Assign(&aValue); }
  virtual TnyxWSHeartBeat_Options* HeartBeat() const { return FHeartBeat.get(); }
  virtual void SetHeartBeat(const TnyxWSHeartBeat_Options& aValue) { FHeartBeat->Assign(&aValue); }
  TnyxTCPKeepAlive* TCPKeepAlive() const { return FTCPKeepAlive.get(); }
  void SetTCPKeepAlive(const TnyxTCPKeepAlive& aValue) { FTCPKeepAlive->Assign(&aValue); }
  virtual TnyxWSExtensions* Extensions() const { return FExtensions.get(); }
  virtual void SetExtensions(const TnyxWSExtensions& aValue) { FExtensions->Assign(&aValue); }

  // ---- timers ----
  virtual void StartHeartBeat();
  virtual void StopHeartBeat();
  void StartHeartBeatTimeout();
  void StopHeartBeatTimeout();
  virtual void StartWatchDog();
  // Frees the watchdog timer.
  virtual void StopWatchDog();
  // The watchdog settings of the side.
  virtual TnyxWSWatchDog_Options* GetWatchDog();
  int32_t WatchDogAttempts() const { return FWatchDogAttempts.load(std::memory_order_acquire); }
  void SetWatchDogAttempts(int32_t aValue) { FWatchDogAttempts.store(aValue, std::memory_order_release); }
  // The timers now (nullptr when none); for tests and diagnostics.
  bool HeartBeatRunning() const;
  bool HeartBeatTimeoutRunning() const;
  bool WatchDogRunning() const;

  // Counts the attempts; stops the watchdog when Attempts (>= 1) is reached.
  virtual void OnWatchDogEvent(TObject* Sender);
  virtual void OnWatchDogExceptionEvent(TObject* Sender, const Exception& E);
  virtual void OnHeartBeatEvent(TObject* Sender);
  virtual void OnHeartBeatExceptionEvent(TObject* Sender, const Exception& E);
  virtual void OnHeartBeatTimeoutEvent(TObject* Sender);
  virtual void OnHeartBeatTimeoutExceptionEvent(TObject* Sender, const Exception& E);

  // ---- outgoing queues ----
  // Levels 0, 1, 2: each level's items are taken out under its lock and
  // sent in order without it. Items not sent because a send raised are
  // freed all the same.
  virtual void DoFlushQueues(TnyxWSConnection* Connection);

  // ---- handshake ----
  TnyxWSOnHandshake OnHandshake;
  virtual void DoEventHandshake(TnyxWSConnection* Connection, TStringList*& Headers);
  virtual void DoNotifyHandshake(TnyxWSConnection* Connection);

  void SetNotifyEvents(TwsNotifyEvent aValue) override;

  // ---- routing ----
  void DoNotifyConnect(TnyxWSConnection* Connection) override;
  void DoNotifyDisconnect(TnyxWSConnection* Connection) override;
  void DoNotifyMessage(TnyxWSConnection* Connection, const String& aText) override;
  using TnyxWSComponent_Base::DoNotifyMessage;
  void DoNotifyBinary(TnyxWSConnection* Connection) override;
  void DoNotifyFragmented(TnyxWSConnection* Connection, TStream* Data, TOpcode OpCode, bool Continuation) override;
  void DoNotifyError(TnyxWSConnection* Connection, const String& Text) override;
  void DoNotifyException(TnyxWSConnection* Connection, const String& Msg, const Exception* E) override;
  using TnyxWSComponent_Base::DoNotifyException;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  enum TRoute : uint8_t { rtSelf, rtDone };
  using TTarget = std::function<void(TnyxWSComponent_Base*)>;
  // Data events (all but connect and disconnect); aText for a text message.
  TRoute RouteData(TnyxWSConnection* Connection, const TTarget& aTarget, const String* aText);
  std::vector<TnyxWSProtocol*> Matching(const String& aProtocol) const;
  void StartTimer(TnyxTimer*& aSlot, const char* aName, int32_t aIntervalMs, TnyxTimerOnTimer aOnTimer,
                  TnyxTimerOnException aOnException);
  void StopTimer(TnyxTimer*& aSlot, bool aFree);
  bool Running(TnyxTimer* const& aSlot) const;
  void DrainHandshakes();

  mutable TnyxCriticalSection FRegistryLock;
  std::vector<TnyxWSProtocol*> FProtocolObjectList;
  // Written under FRegistryLock; read without it, as every request asks.
  std::atomic<TnyxWSAPI*> FAPI{nullptr};

  TOwned<TnyxWSSpecifications> FSpecifications;
  TOwned<TnyxWSLogFile> FLogFile;
  TOwned<TnyxWSHeartBeat_Options> FHeartBeat;
  TOwned<TnyxTCPKeepAlive> FTCPKeepAlive;
  TOwned<TnyxWSExtensions> FExtensions;

  mutable std::mutex FTimerLock;
  TnyxTimer* FHeartBeatTimer = nullptr;
  TnyxTimer* FHeartBeatTimeoutTimer = nullptr;
  TnyxTimer* FWatchDogTimer = nullptr;
  std::atomic<int32_t> FWatchDogAttempts{0};

  std::mutex FSyncLock;
  std::vector<TnyxRef<TnyxWSConnection>> FSyncHandshake;
  std::shared_ptr<std::atomic<bool>> FHandshakeAlive;

 protected:
  std::atomic<bool> FWatchDogEnabled{false};
};

}  // namespace nyx
