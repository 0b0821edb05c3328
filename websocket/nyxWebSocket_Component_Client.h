// The client component bases: postponed release of the last connection when
// events run without a main thread, the client watchdog settings, and the
// API components a client accepts; then the client's address, TLS and
// throttle settings.
//
// Postponed release. Under neNoSync a read thread reports OnDisconnect and
// the application may keep using that connection until the next one is
// reported; so DoDestroyConnection keeps a reference to the last connection
// and frees it when the next disconnect comes, or when the component goes.
// Otherwise a connection is freed right after its disconnect was seen.
//
// Raises Exception "Error API: <class> not supported." when an API component
// that is not a TnyxWSAPI_client is registered; WriteData, WriteAndWaitData,
// SetURL and Active belong to the concrete client (EAbstractError here).
#pragma once

#include <cstdint>
#include <mutex>

#include "websocket/nyxWebSocket_Component.h"

namespace nyx {

class TnyxWSTLS_Options : public TnyxTCPTLS_Options {
  NYX_CLASSNAME(TnyxWSTLS_Options)
};

class TnyxWSThrottle : public TnyxTCPThrottle {
  NYX_CLASSNAME(TnyxWSThrottle)
};

class TnyxWSComponent_WSClient;

class TnyxWSComponent_Client : public TnyxWSComponent {
  NYX_CLASSNAME(TnyxWSComponent_Client)
 public:
  explicit TnyxWSComponent_Client(TComponent* AOwner = nullptr);
  void BeforeDestruction() override;

  TnyxWSWatchDogClient_Options* WatchDog() const { return FWatchDog.get(); }
  virtual void SetWatchDog(const TnyxWSWatchDogClient_Options& aValue) { FWatchDog->Assign(&aValue); }
  TnyxWSWatchDog_Options* GetWatchDog() override { return FWatchDog.get(); }

  void RegisterProtocol(const String& aProtocol) { DoRegisterProtocol(aProtocol); }
  void UnRegisterProtocol(const String& aProtocol) { DoUnRegisterProtocol(aProtocol); }
  void RegisterProtocol(TnyxWSProtocol* aObject);
  void UnRegisterProtocol(TnyxWSProtocol* aObject);
  void RegisterAPI(TnyxWSAPI* aObject) override;
  void UnRegisterAPI(TnyxWSAPI* aObject) override;

  virtual void WriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming);
  virtual void WriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
  virtual String WriteAndWaitData(const String& aText, int32_t aTimeOut);
  virtual void SetURL(const String& aURL);

  // The client an API registered here belongs to: this one when it is a
  // WebSocket client, else none.
  virtual TnyxWSComponent_WSClient* APIClient() { return nullptr; }

  bool FreeConnectionOnDestroy() const { return NotifyEvents() == neNoSync; }
  // The connection whose release waits (neNoSync), or an empty reference.
  TnyxRef<TnyxWSConnection> DelayedFreeConnection() const;

  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  void DoDestroyConnection(TnyxSocketConnection_Base* aConnection) override;

 protected:
  // Stops the watchdog, raises OnConnect, then starts counting afresh.
  void DoEventConnect(TnyxWSConnection* Connection) override;

 private:
  TOwned<TnyxWSWatchDogClient_Options> FWatchDog;
  mutable std::mutex FDelayedLock;
  TnyxRef<TnyxWSConnection> FDelayedFreeConnection;
};

class TnyxWSComponent_WSClient : public TnyxWSComponent_Client {
  NYX_CLASSNAME(TnyxWSComponent_WSClient)
 public:
  explicit TnyxWSComponent_WSClient(TComponent* AOwner = nullptr);

  String Host;
  int32_t Port = 0;
  bool TLS = false;
  TnyxWSTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  virtual void SetTLSOptions(const TnyxWSTLS_Options& aValue) { FTLSOptions->Assign(&aValue); }

  TnyxWSComponent_WSClient* APIClient() override { return this; }

  virtual bool GetActive();
  // True: a registered API whose client is not active gets its connect
  // hook; the concrete client connects.
  virtual void SetActive(bool Value);

 private:
  TOwned<TnyxWSTLS_Options> FTLSOptions;
};

class TnyxWSComponent_Client_Fw : public TnyxWSComponent_WSClient {
  NYX_CLASSNAME(TnyxWSComponent_Client_Fw)
 public:
  using TnyxWSComponent_WSClient::TnyxWSComponent_WSClient;

  // Made on first use.
  virtual TnyxWSThrottle* Throttle();
  virtual void SetThrottle(const TnyxWSThrottle& aValue) { Throttle()->Assign(&aValue); }

 private:
  TOwned<TnyxWSThrottle> FThrottle;
};

// An API component of a client. Setting Client registers it there (and
// unregisters it from the previous one); it forgets a client that is freed.
class TnyxWSAPI_client : public TnyxWSAPI {
  NYX_CLASSNAME(TnyxWSAPI_client)
 public:
  using TnyxWSAPI::TnyxWSAPI;
  void BeforeDestruction() override;

  TnyxWSComponent_WSClient* Client() const { return FClient; }
  virtual void SetClient(TnyxWSComponent_WSClient* Value);
  String URL() { return GetURL(); }
  virtual String GetURL() { return ""; }
  // The connect hook (empty here).
  virtual void DoClientActivate() {}
  // True when the API sends the heartbeat of a connection itself.
  virtual bool DoHeartBeatAPI() { return false; }

  void DoNotifyConnect(TnyxWSConnection* Connection) override;
  void DoNotifyDisconnect(TnyxWSConnection* Connection) override;

 protected:
  void Loaded() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  friend class TnyxWSComponent_Client;
  TnyxWSComponent_WSClient* FClient = nullptr;
};

}  // namespace nyx
