/*
 * Pings the connections, checks their answers and keeps the server itself running. The heartbeat
 * event pings and then starts a timeout; when that fires, the ping and pong times in a snapshot of
 * the connections are compared and late ones are reported through DoException. The watchdog event
 * starts an inactive server, or probes an active one by connecting a client to its own port and
 * restarts it when that fails. These handlers return early once the component is being destroyed.
 */
#include "websocket/nyxWebSocket_Server.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "toolkit/nyxWebSocket_Helpers.h"
#include "websocket/nyxWebSocket_ClientComponent.h"

namespace nyx {

// ---- heartbeat and watchdog ----

void TnyxWSServer_Fw_Base::OnHeartBeatEvent(TObject*) {
  if (IsDestroying()) return;
  DoPingAll(String());
  StartHeartBeatTimeout();
}

void TnyxWSServer_Fw_Base::OnHeartBeatTimeoutEvent(TObject*) {
  if (IsDestroying()) return;
  const int32_t timeout = HeartBeat()->Timeout;
  const int32_t interval = HeartBeat()->Interval;
  const TDateTime now = CurrentDateTime();
  for (const auto& c : Snapshot()) {
    const TwsTransport t = c->Transport();
    if (t != trpRFC6455 && t != trpHixie76 && t != trpFlash && t != trpRFC8441) continue;
    if (c->CustomHeartBeat) continue;
    const TDateTime lastPing = c->LastPing(), lastPong = c->LastPong();
    // Only a pong that came after the last ping counts.
    if (lastPong >= lastPing && SecondsBetween(lastPong, lastPing) < timeout) {
      c->ResetFirstPing();
      continue;
    }
    // With Interval 30 and Timeout 10 the age of the last ping decides: a pong 12 seconds after
    // the ping fails the test above, so the connection is late. With Interval 10 and Timeout 30
    // newer pings would keep that age low, so the time since FirstPing counts instead; 0 there
    // switches the test off.
    const bool late = (interval >= timeout && SecondsBetween(now, lastPing) >= timeout) ||
                      (timeout >= interval && c->FirstPing() != 0 && SecondsBetween(now, c->FirstPing()) >= timeout);
    if (late) DoException(c.Get(), RSWSHeartBeatTimeout, nullptr);
  }
}

void TnyxWSServer_Fw_Base::OnHeartBeatExceptionEvent(TObject*, const Exception& E) {
  DoNotifyException(E.Message(), &E);
}

void TnyxWSServer_Fw_Base::OnHeartBeatTimeoutExceptionEvent(TObject*, const Exception& E) {
  DoNotifyException(E.Message(), &E);
}

void TnyxWSServer_Fw_Base::OnWatchDogEvent(TObject* Sender) {
  if (IsDestroying()) return;
  // Tests IsDestroying again, because the queued call can run some time after the test above.
  auto check = [this] {
    if (IsDestroying()) return;
    if (!Active())
      Start();
    else if (WatchDog()->Monitor()->Enabled)
      DoWatchDogMonitor();
  };
  if (NotifyEvents() == neNoSync)
    check();
  else
    QueueToMainThread(check, this);
  TnyxWSComponent_Server::OnWatchDogEvent(Sender);
}

bool TnyxWSServer_Fw_Base::DoWatchDogMonitor() {
  const String secret = WatchDogMonitorSecret();
  if (secret.empty()) return true;
  String ip = "127.0.0.1";
  bool ipV6Binding = false;
  uint16_t port = Port();
  if (Bindings()->Count() > 0) {
    TIdSocketHandle* binding = Bindings()->Items(0);
    ipV6Binding = binding->IPVersion() == Id_IPv6;
    const String bound = binding->IP();
    if (ipV6Binding)
      ip = bound.empty() || bound == "::" || bound == "0:0:0:0:0:0:0:0" ? String("::1") : bound;
    else if (!bound.empty() && bound != "0.0.0.0")
      ip = bound;
    // A binding of its own port (0 = picked at activation) is where the
    // server listens, not the default port.
    if (binding->Port() != 0) port = binding->Port();
  }
  // A TLS port in the options wins over both earlier choices: Port 80, binding 8080 and TLS port
  // 443 give 443.
  if (FSSL && SSLOptions()->Port != 0) port = uint16_t(SSLOptions()->Port);
  TOwned<TnyxWSClient> client(new TnyxWSClient());
  client->SetNotifyEvents(neNoSync);
  client->Host = ip;
  client->Port = port;
  client->IPVersion = ipV6Binding ? ipV6 : ipV4;
  client->TLS = FSSL;
  if (FSSL) {
    client->TLSOptions()->Version = SSLOptions()->Version;
    client->TLSOptions()->OpenSSL_Options()->APIVersion = SSLOptions()->OpenSSL_Options()->APIVersion;
  }
  client->Options()->SetParameters("/" + secret);
  // Seconds to milliseconds, with at least one second: 0 gives 1000.
  const int32_t timeout = std::max(WatchDog()->Monitor()->Timeout, 1) * 1000;
  bool alive = false;
  try {
    alive = client->Connect(timeout);
  } catch (const Exception&) {
    // A failed connect may throw or return false; both lead to the restart.
    alive = false;
  }
  if (!alive) ReStart();
  return alive;
}

void TnyxWSServer_Fw_Base::OnWatchDogExceptionEvent(TObject*, const Exception& E) {
  DoNotifyException(E.Message(), &E);
}

}  // namespace nyx
