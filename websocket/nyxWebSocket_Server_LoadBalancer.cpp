// The server's side of the load-balancer relay (see the header's "Load
// balancer" paragraph).
#include <algorithm>
#include <mutex>

#include "framework/nyxIdSocketHandle.h"
#include "toolkit/nyxWebSocket_Helpers.h"
#include "toolkit/nyxWebSocket_LoadBalancer.h"
#include "websocket/nyxWebSocket_LoadBalancer_Client.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {

namespace {

void Configure(TnyxWSLoadBalancerClient& aClient, const TnyxWSLoadBalancerServer_Options& aOptions) {
  aClient.Host = aOptions.Host;
  aClient.Port = aOptions.Port;
  // Reconnects every AutoRestart seconds after a loss.
  if (aOptions.AutoRestart > 0) {
    aClient.WatchDog()->Interval = aOptions.AutoRestart;
    aClient.WatchDog()->Enabled = true;
  }
}

}  // namespace

TnyxWSLoadBalancerClient* TnyxWSServer_Fw_Base::ClientLoadBalancer() {
  if (TnyxWSLoadBalancerClient* lb = FClientLoadBalancer.load(std::memory_order_acquire)) return lb;
  std::lock_guard guard(FClientLoadBalancerLock);
  if (TnyxWSLoadBalancerClient* lb = FClientLoadBalancer.load()) return lb;
  if (IsDestroying()) return nullptr;
  auto* lb = new TnyxWSLoadBalancerClient(nullptr);
  Configure(*lb, *LoadBalancer());
  lb->OnConnect = [this](TnyxWSConnection* c) { DoLoadBalancerConnect(c); };
  lb->OnDisconnect = [this](TnyxWSConnection* c, int32_t code) { DoLoadBalancerDisconnect(c, code); };
  lb->OnError = [this](TnyxWSConnection* c, const String& e) { DoLoadBalancerError(c, e); };
  lb->OnException = [this](TnyxWSConnection* c, const Exception& e) { DoLoadBalancerException(c, e); };
  lb->OnWriteDataText = [this](const String& guid, const String& text) { DoWriteDataGuid(guid, text); };
  lb->OnWriteDataBinary = [this](const String& guid, TMemoryStream* s) { DoWriteDataGuid(guid, s, 0, stmNone); };
  lb->OnBroadCastText = [this](const String& text, const String& ch, const String& pr, const String& ex,
                               const String& in) { DoBroadcastText(text, ch, pr, ex, in); };
  lb->OnBroadCastBinary = [this](TMemoryStream* s, const String& ch, const String& pr, const String& ex,
                                 const String& in, int32_t size, TwsStreaming streaming) {
    DoBroadcastStream(s, ch, pr, ex, in, size, streaming);
  };
  FClientLoadBalancer.store(lb, std::memory_order_release);
  return lb;
}

TnyxWSLoadBalancerClient* TnyxWSServer_Fw_Base::ReadyLoadBalancer() {
  if (!LoadBalancer()->Enabled) return nullptr;
  TnyxWSLoadBalancerClient* lb = FClientLoadBalancer.load(std::memory_order_acquire);
  return lb && lb->Ready() ? lb : nullptr;
}

void TnyxWSServer_Fw_Base::StartLoadBalancer() {
  TnyxWSLoadBalancerClient* lb = ClientLoadBalancer();
  if (!lb) return;
  // The settings of this start, also when they changed since the first.
  Configure(*lb, *LoadBalancer());
  // On its helper thread: a balancer that is slow to answer does not hold
  // the server's start.
  lb->Start();
}

void TnyxWSServer_Fw_Base::StopLoadBalancer() {
  if (TnyxWSLoadBalancerClient* lb = FClientLoadBalancer.load(std::memory_order_acquire)) lb->Halt();
}

// ---- the relay's events ----

void TnyxWSServer_Fw_Base::DoLoadBalancerConnect(TnyxWSConnection* Connection) {
  if (IsDestroying()) return;
  if (OnLoadBalancerConnect) OnLoadBalancerConnect(Connection);
  DoLoadBalancerServerData();
  DoLoadBalancerBindings();
  DoLoadBalancerConnections();
  DoLoadBalancerReady();
}

void TnyxWSServer_Fw_Base::DoLoadBalancerDisconnect(TnyxWSConnection* Connection, int32_t Code) {
  if (!IsDestroying() && OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(Connection, Code);
}

void TnyxWSServer_Fw_Base::DoLoadBalancerError(TnyxWSConnection*, const String& Error) {
  if (!IsDestroying() && OnLoadBalancerError) OnLoadBalancerError(this, Error);
}

void TnyxWSServer_Fw_Base::DoLoadBalancerException(TnyxWSConnection* Connection, const Exception& E) {
  DoLoadBalancerError(Connection, E.Message());
}

// ---- registration ----

void TnyxWSServer_Fw_Base::DoLoadBalancerClientConnection(TnyxWSConnection* Connection, bool aActive,
                                                          String& aText) {
  TnyxWSLoadBalancerClientConnection notice;
  notice.Active = aActive;
  notice.Guid = Connection->Guid();
  notice.IP = Connection->IP();
  notice.Protocol = Connection->Protocol;
  {
    std::lock_guard guard(Connection->IndexedLock(0));
    notice.Channel = Connection->Subscriptions()->Text();
  }
  notice.Write(aText);
}

void TnyxWSServer_Fw_Base::DoLoadBalancerServerData() {
  TnyxWSLoadBalancerClient* lb = ClientLoadBalancer();
  if (!lb) return;
  TnyxWSLoadBalancerServerData notice;
  notice.Guid = LoadBalancer()->Guid;
  String text;
  notice.Write(text);
  lb->SendText(text);
}

void TnyxWSServer_Fw_Base::DoLoadBalancerBindings() {
  TnyxWSLoadBalancerClient* lb = ClientLoadBalancer();
  if (!lb) return;
  auto send = [&](const String& aHost, int32_t aPort, bool aSSL) {
    TnyxWSLoadBalancerServerBinding notice;
    notice.Host = aHost;
    notice.Port = aPort;
    notice.SSL = aSSL;
    String text;
    notice.Write(text);
    lb->SendText(text);
  };
  if (LoadBalancer()->AutoRegisterBindings) {
    // TLS is on every port when SSLOptions.Port is 0, else on that one.
    const bool tls = SSL();
    const int32_t sslPort = SSLOptions()->Port;
    TIdSocketHandles* bindings = Bindings();
    for (int32_t i = 0; i < bindings->Count(); ++i) {
      TIdSocketHandle* b = bindings->Items(i);
      const int32_t port = b->Port();
      send(b->IP(), port, tls && (sslPort == 0 || sslPort == port));
    }
  }
  TStringList* entries = LoadBalancer()->Bindings();
  for (int32_t i = 0; i < entries->Count(); ++i) {
    String host;
    int32_t port = 0;
    bool secure = false;
    try {
      if (!ParseSchemeHostPort((*entries)[i], host, port, secure)) continue;
    } catch (const Exception&) {
      // A port that is not a number: not an entry.
      continue;
    }
    send(host, port, secure);
  }
}

void TnyxWSServer_Fw_Base::DoLoadBalancerConnections() {
  TnyxWSLoadBalancerClient* lb = ClientLoadBalancer();
  if (!lb) return;
  // Taken under the list's lock, sent after it: first to last.
  std::vector<TnyxRef<TnyxWSConnectionServer>> all = Snapshot();
  std::reverse(all.begin(), all.end());
  for (const auto& c : all) {
    if (c->Freed() || c->IsInternal()) continue;
    try {
      String text;
      DoLoadBalancerClientConnection(c.Get(), true, text);
      lb->SendText(text);
    } catch (const Exception& e) {
      DoException(c.Get(), e.Message(), &e);
    }
  }
}

void TnyxWSServer_Fw_Base::DoLoadBalancerReady() {
  if (TnyxWSLoadBalancerClient* lb = ClientLoadBalancer()) lb->SendText(LoadBalancerReadyText);
}

// ---- what the balancer sends back ----

void TnyxWSServer_Fw_Base::DoBroadcastText(const String& aText, const String& aChannel, const String& aProtocol,
                                           const String& aExclude, const String& aInclude) {
  if (IsDestroying()) return;
  DoBroadcast(aText, nullptr, bkText, aChannel, aProtocol, aExclude, aInclude, 0, stmNone);
}

void TnyxWSServer_Fw_Base::DoBroadcastStream(TStream* aStream, const String& aChannel, const String& aProtocol,
                                             const String& aExclude, const String& aInclude, int32_t aSize,
                                             TwsStreaming aStreaming) {
  if (IsDestroying()) return;
  DoBroadcast(String(), aStream, bkBinary, aChannel, aProtocol, aExclude, aInclude, aSize, aStreaming);
}

// ---- connects and disconnects ----

void TnyxWSServer_Fw_Base::DoNotifyConnect(TnyxWSConnection* Connection) {
  TnyxWSComponent_Server::DoNotifyConnect(Connection);
  if (!Connection || Connection->IsInternal()) return;
  if (TnyxWSLoadBalancerClient* lb = ReadyLoadBalancer()) {
    String text;
    DoLoadBalancerClientConnection(Connection, true, text);
    lb->SendText(text);
  }
}

void TnyxWSServer_Fw_Base::DoNotifyDisconnect(TnyxWSConnection* Connection) {
  if (Connection && !Connection->IsInternal() && !IsDestroying())
    if (TnyxWSLoadBalancerClient* lb = ReadyLoadBalancer()) {
      String text;
      DoLoadBalancerClientConnection(Connection, false, text);
      lb->SendText(text);
    }
  TnyxWSComponent_Server::DoNotifyDisconnect(Connection);
}

}  // namespace nyx
