/*
 * Keeps one relay client and sends the server's notices through it. The client is created lazily,
 * published through an atomic pointer and taken back by Close, so the methods here load that
 * pointer afresh and do nothing when it is null. Registration notices go out through Send, which
 * needs only a client, while Announce also requires the relay to be enabled and ready. Nothing is
 * queued here: a notice without a client is dropped.
 */
#include "websocket/nyxWebSocket_Server_LoadBalancer.h"

#include "toolkit/nyxWebSocket_Helpers.h"
#include "toolkit/nyxWebSocket_LoadBalancer.h"
#include "websocket/nyxWebSocket_LoadBalancer_Client.h"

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

// Wire and Failed may be left empty, but Notice is called without a test and has to be set.
TnyxWSServerLoadBalancer::TnyxWSServerLoadBalancer(THooks aHooks)
    : FHooks(std::move(aHooks)), FOptions(MakeOwned<TnyxWSLoadBalancerServer_Options>()) {}

TnyxWSServerLoadBalancer::~TnyxWSServerLoadBalancer() { Close(); }

TnyxWSLoadBalancerClient* TnyxWSServerLoadBalancer::Client(bool aMayMake) {
  if (TnyxWSLoadBalancerClient* lb = FClient.load(std::memory_order_acquire)) return lb;
  std::lock_guard guard(FClientLock);
  // Another thread may have made the client while this one waited for the lock.
  if (TnyxWSLoadBalancerClient* lb = FClient.load()) return lb;
  if (!aMayMake) return nullptr;
  auto* lb = new TnyxWSLoadBalancerClient(nullptr);
  Configure(*lb, *FOptions);
  // Wiring comes before the store, so a thread that sees the pointer gets a client with its
  // handlers attached. The hook runs under FClientLock and must not call Client, which would take
  // the same lock again.
  if (FHooks.Wire) FHooks.Wire(*lb);
  FClient.store(lb, std::memory_order_release);
  return lb;
}

TnyxWSLoadBalancerClient* TnyxWSServerLoadBalancer::Ready() {
  if (!FOptions->Enabled) return nullptr;
  TnyxWSLoadBalancerClient* lb = FClient.load(std::memory_order_acquire);
  return lb && lb->Ready() ? lb : nullptr;
}

void TnyxWSServerLoadBalancer::Start(bool aMayMake) {
  TnyxWSLoadBalancerClient* lb = Client(aMayMake);
  if (!lb) return;
  // The settings of this start, also when they changed since the first.
  Configure(*lb, *FOptions);
  lb->Start();
}

void TnyxWSServerLoadBalancer::Stop() {
  if (TnyxWSLoadBalancerClient* lb = FClient.load(std::memory_order_acquire)) lb->Halt();
}

void TnyxWSServerLoadBalancer::Close() {
  // The exchange empties the pointer first, so a second Close, such as the destructor's, finds
  // nothing to free. A later Client call with aMayMake true makes a new client.
  if (TnyxWSLoadBalancerClient* lb = FClient.exchange(nullptr)) {
    lb->Halt();
    lb->Free();
  }
}

void TnyxWSServerLoadBalancer::Send(const String& aText) {
  if (TnyxWSLoadBalancerClient* lb = FClient.load(std::memory_order_acquire)) lb->SendText(aText);
}

void TnyxWSServerLoadBalancer::WriteClientConnection(TnyxWSConnection* aConnection, bool aActive, String& aText) {
  TnyxWSLoadBalancerClientConnection notice;
  notice.Active = aActive;
  notice.Guid = aConnection->Guid();
  notice.IP = aConnection->IP();
  notice.Protocol = aConnection->Protocol;
  {
    // Held only while the subscriptions are read as text; the notice is written after the lock is
    // released.
    std::lock_guard guard(aConnection->IndexedLock(0));
    notice.Channel = aConnection->Subscriptions()->Text();
  }
  notice.Write(aText);
}

void TnyxWSServerLoadBalancer::SendServerData() {
  TnyxWSLoadBalancerServerData notice;
  notice.Guid = FOptions->Guid;
  String text;
  notice.Write(text);
  Send(text);
}

void TnyxWSServerLoadBalancer::SendBindings(TIdSocketHandles* aBindings, bool aTLS, int32_t aTLSPort) {
  auto send = [&](const String& aHost, int32_t aPort, bool aSSL) {
    TnyxWSLoadBalancerServerBinding notice;
    notice.Host = aHost;
    notice.Port = aPort;
    notice.SSL = aSSL;
    String text;
    notice.Write(text);
    Send(text);
  };
  if (FOptions->AutoRegisterBindings && aBindings) {
    for (int32_t i = 0; i < aBindings->Count(); ++i) {
      TIdSocketHandle* b = aBindings->Items(i);
      const int32_t port = b->Port();
      // With TLS on and aTLSPort 443, bindings on 80 and 443 are sent as plain and secure; with
      // aTLSPort 0 both are secure.
      send(b->IP(), port, aTLS && (aTLSPort == 0 || aTLSPort == port));
    }
  }
  // These entries are sent whether or not AutoRegisterBindings is set, and one that does not parse
  // is skipped without stopping the rest.
  TStringList* entries = FOptions->Bindings();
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

void TnyxWSServerLoadBalancer::SendConnections(const std::vector<TnyxRef<TnyxWSConnectionServer>>& aConnections) {
  for (const auto& c : aConnections) {
    if (c->Freed() || c->IsInternal()) continue;
    try {
      String text;
      FHooks.Notice(c.Get(), true, text);
      Send(text);
    } catch (const Exception& e) {
      if (FHooks.Failed) FHooks.Failed(c.Get(), e);
    }
  }
}

void TnyxWSServerLoadBalancer::SendReady() { Send(LoadBalancerReadyText); }

void TnyxWSServerLoadBalancer::Announce(TnyxWSConnection* aConnection, bool aActive) {
  if (!aConnection || aConnection->IsInternal()) return;
  // Sends through the very client that was found ready instead of loading the pointer a second
  // time.
  if (TnyxWSLoadBalancerClient* lb = Ready()) {
    String text;
    FHooks.Notice(aConnection, aActive, text);
    lb->SendText(text);
  }
}

}  // namespace nyx
