// The server component base: the index of live connections by GUID, the
// channel subscriptions, and the deferred release of disconnected
// connections, emptied by the "ConnectionsFree" timer.
//
// Ownership. The index, the channel queues and the deferred-release list hold
// a TnyxRef each. A connection enters the index when its connect is
// reported and leaves it (and every channel) when its disconnect is
// reported. Destroying a reported connection (DoDestroyConnection) only
// puts it on the deferred-release list; each "ConnectionsFree" tick frees
// everything waiting, so the component lets go of a connection between 0 and
// Interval seconds after its disconnect was handled; its buffers
// (ReleaseStorage) go when it enters the list. The list holds at most
// ConnectionsFree.MaxWaiting (plus what arrives while a release runs): the
// disconnect that fills it asks the timer to tick now, so the release runs
// where a tick runs, never on the thread handling the disconnect, and a
// peer's connect/close churn cannot grow it for a whole Interval. Such
// releases keep the freed heap for the next connections; the next release
// of a list that did not fill hands it back to the system. Whoever still holds a
// reference keeps the object; Freed() tells it the connection is done.
// With ConnectionsFree off the connection is freed right after OnDisconnect.
//
// Threads. The index, the channel list and each channel queue carry their
// own locks; look-ups hold them for their whole run. The timer ticks on the
// main thread unless neNoSync. Broadcast, WriteData, LockList and UnLockList
// belong to the concrete server and raise EAbstractError here.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "toolkit/nyxWebSocket_Classes_Queues.h"
#include "websocket/nyxWebSocket_Component.h"

namespace nyx {

class TnyxQueueItemConnection : public TnyxQueueItemBase {
  NYX_CLASSNAME(TnyxQueueItemConnection)
 public:
  TnyxRef<TnyxWSConnection> Connection;
};

class TnyxCacheQueueListConnections : public TnyxCacheQueueList {
  NYX_CLASSNAME(TnyxCacheQueueListConnections)
 public:
  using TnyxCacheQueueList::TnyxCacheQueueList;
  // The indexed connection with that GUID, or an empty reference.
  TnyxRef<TnyxWSConnection> GetConnection(const String& aGuid);
};

class TnyxQueueItemChannel : public TnyxQueueNameItemBase {
  NYX_CLASSNAME(TnyxQueueItemChannel)
 public:
  TnyxRef<TnyxWSConnection> Connection;
};

using TnyxWSConnectionRefs = std::vector<TnyxRef<TnyxWSConnection>>;

class TnyxQueueListChannels : public TnyxQueueNameListBase {
 public:
  String ClassName() const override { return "TnyxQueueListChannels"; }
  // Appends the connection of every entry of the channel, the last first;
  // nothing for an unknown channel (none is made).
  void GetConnections(const String& aChannel, TnyxWSConnectionRefs& aList);
  // Appends, from the last channel to the first, that channel's entry of aID.
  void GetChannels(const String& aID, std::vector<std::shared_ptr<TnyxQueueItemChannel>>& aList);
};

class TnyxWSComponent_Server : public TnyxWSComponent {
  NYX_CLASSNAME(TnyxWSComponent_Server)
 public:
  explicit TnyxWSComponent_Server(TComponent* AOwner = nullptr);
  void BeforeDestruction() override;

  TnyxWSOptimization_Options* Optimizations() const { return FOptimizations.get(); }
  void SetOptimizations(const TnyxWSOptimization_Options& aValue) { FOptimizations->Assign(&aValue); }
  TnyxWSWatchDogServer_Options* WatchDog() const { return FWatchDog.get(); }
  virtual void SetWatchDog(const TnyxWSWatchDogServer_Options& aValue) { FWatchDog->Assign(&aValue); }
  TnyxWSWatchDog_Options* GetWatchDog() override { return FWatchDog.get(); }

  // Made on first use (the index with Optimizations.Connections' CacheSize
  // and GroupLevel).
  TnyxCacheQueueListConnections& Connections();
  TnyxQueueListChannels& Channels();

  void RegisterProtocol(const String& aProtocol) { DoRegisterProtocol(aProtocol); }
  void UnRegisterProtocol(const String& aProtocol) { DoUnRegisterProtocol(aProtocol); }
  void RegisterProtocol(TnyxWSProtocol* aObject);
  void UnRegisterProtocol(TnyxWSProtocol* aObject);

  virtual void Broadcast(const String& aMessage, const String& aChannel, const String& aProtocol,
                         const String& Exclude, const String& Include);
  virtual void Broadcast(TStream* aStream, const String& aChannel, const String& aProtocol, const String& Exclude,
                         const String& Include, int32_t aSize, TwsStreaming aStreaming);
  virtual bool WriteData(const String& aGuid, const String& aMessage);
  virtual bool WriteData(const String& aGuid, TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
  virtual void LockList();
  virtual void UnLockList();
  // False without an API component; otherwise its answer (the stream's
  // content as the request's text).
  virtual bool DoHTTPRequestAPI(const String& aMethod, const String& aDocument, TnyxHTTPResponse& aResponse,
                                TStream* aStream, const String& aQueryParams);

  std::function<void(TnyxWSConnection* Connection, bool& Accept)> OnUnknownProtocol;
  virtual bool DoUnknownProtocol(TnyxWSConnection* Connection);

  // ---- deferred release ----
  virtual void StartConnectionsFree();
  virtual void StopConnectionsFree();
  virtual void OnConnectionsFreeEvent(TObject* Sender);
  virtual void OnConnectionsFreeExceptionEvent(TObject* Sender, const Exception& E);
  // Connections waiting for the next tick.
  int32_t ConnectionsFreeCount() const;
  bool ConnectionsFreeRunning() const;

  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  void DoDestroyConnection(TnyxSocketConnection_Base* aConnection) override;
  void DoNotifyConnect(TnyxWSConnection* Connection) override;
  void DoNotifyDisconnect(TnyxWSConnection* Connection) override;

 private:
  void FreeWaiting();
  // Brings the next tick forward; without a running timer, a later
  // disconnect asks again.
  void AskEarlyRelease();

  TOwned<TnyxWSOptimization_Options> FOptimizations;
  TOwned<TnyxWSWatchDogServer_Options> FWatchDog;
  std::mutex FListsLock;
  TOwned<TnyxCacheQueueListConnections> FConnections;
  std::unique_ptr<TnyxQueueListChannels> FChannels;
  mutable std::mutex FFreeLock;
  TnyxWSConnectionRefs FConnectionsFree;
  bool FEarlyReleaseAsked = false;  // under FFreeLock; cleared when a release takes the list
  bool FTrimOwed = false;           // under FFreeLock; releases of a full list left their pages
  mutable std::mutex FFreeTimerLock;
  TnyxTimer* FConnectionsFreeTimer = nullptr;
};

}  // namespace nyx
