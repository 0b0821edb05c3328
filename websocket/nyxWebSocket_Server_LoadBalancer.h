// The server's side of the load-balancer relay: its options, the relay
// client to the external balancer (websocket/nyxWebSocket_LoadBalancer_Client.h)
// and the notices the server registers with.
//
// TnyxWSServerLoadBalancer is held by the server component. It makes the
// client on first use (the server's Wire hook then attaches its handlers
// to the client's events), configures it from the options at each start,
// and frees it at Close. The notices are composed here; what goes into a
// connection's notice and what a failed one does are the server's hooks,
// so a subclass of the server still decides them.
//
// Threads: Client and Ready may be called from any thread (the client is
// published once, under FClientLock); the Send operations run on the relay's
// read thread, Announce on the thread that delivers a connect or disconnect.
// Nothing here is called under the server's context-list lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "framework/nyxIdSocketHandle.h"
#include "websocket/nyxWebSocket_Classes_Server.h"
#include "websocket/nyxWebSocket_Server_Options.h"

namespace nyx {

class TnyxWSLoadBalancerClient;

class TnyxWSServerLoadBalancer {
 public:
  // What the relay asks of its server.
  struct THooks {
    // Attaches the server's handlers to a client just made.
    std::function<void(TnyxWSLoadBalancerClient& aClient)> Wire;
    // The client-connection notice of a connection.
    std::function<void(TnyxWSConnection* aConnection, bool aActive, String& aText)> Notice;
    // A connection whose notice could not be sent.
    std::function<void(TnyxWSConnection* aConnection, const Exception& E)> Failed;
  };

  explicit TnyxWSServerLoadBalancer(THooks aHooks);
  ~TnyxWSServerLoadBalancer();
  TnyxWSServerLoadBalancer(const TnyxWSServerLoadBalancer&) = delete;
  TnyxWSServerLoadBalancer& operator=(const TnyxWSServerLoadBalancer&) = delete;

  TnyxWSLoadBalancerServer_Options* Options() const { return FOptions.get(); }

  // The relay client, made on first use while aMayMake; nullptr when it was
  // not made (or closed).
  TnyxWSLoadBalancerClient* Client(bool aMayMake = true);
  // The client when the options have the balancer on and its connection is
  // up; otherwise nullptr.
  TnyxWSLoadBalancerClient* Ready();
  // Configures the client from the options as they are now and starts it
  // on its helper thread: a balancer slow to answer does not hold the
  // server's start.
  void Start(bool aMayMake);
  void Stop();
  // Halts and frees the client; its events call into the server, so the
  // server closes the relay before it takes itself apart.
  void Close();

  // The notice of a connection (Active, Guid, peer address, sub-protocol,
  // subscriptions one per line) written to aText.
  static void WriteClientConnection(TnyxWSConnection* aConnection, bool aActive, String& aText);
  // The registration, in the order a new relay connection sends it.
  void SendServerData();
  // With AutoRegisterBindings one notice per listening binding (TLS when
  // aTLS and aTLSPort is 0 or that binding's port), then one per entry of
  // the Bindings option that reads as scheme:host:port.
  void SendBindings(TIdSocketHandles* aBindings, bool aTLS, int32_t aTLSPort);
  // One notice per connection, in the order given; internal ones are left
  // out; a failure goes to the Failed hook and the others follow.
  void SendConnections(const std::vector<TnyxRef<TnyxWSConnectionServer>>& aConnections);
  void SendReady();
  // A connect (aActive) or disconnect of a connection that is not
  // internal, while the relay is ready.
  void Announce(TnyxWSConnection* aConnection, bool aActive);

 private:
  void Send(const String& aText);

  THooks FHooks;
  TOwned<TnyxWSLoadBalancerServer_Options> FOptions;
  std::mutex FClientLock;
  std::atomic<TnyxWSLoadBalancerClient*> FClient{nullptr};
};

}  // namespace nyx
