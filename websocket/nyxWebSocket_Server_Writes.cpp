/*
 * Sends text, binary data and pings from the server, either to one connection found by its guid or
 * to a filtered set of connections. Public writes offer the data to a ready load balancer client
 * first, except when the guid belongs to a connection held here, and otherwise go through the
 * local Do... methods. A local broadcast collects references to candidate connections, filters
 * them, then writes to those left. Text or binary data sent whole is prepared once and shared by
 * the writes; everything else is written connection by connection on the calling thread.
 */
#include "websocket/nyxWebSocket_Server.h"

#include <algorithm>

#include "platform/DateTime.h"
#include "websocket/nyxWebSocket_FanOut.h"
#include "websocket/nyxWebSocket_LoadBalancer_Client.h"

namespace nyx {

namespace {

// Splits at commas, trims each item and drops empty ones, so "a, ,b" gives "a" and "b". A text of
// only commas and blanks gives no items, which the callers' empty() tests treat as no filter.
std::vector<String> CommaItems(const String& aText) {
  std::vector<String> items;
  if (aText.empty()) return items;
  size_t start = 0;
  for (;;) {
    const size_t comma = aText.find(',', start);
    String item = Trim(aText.substr(start, comma == String::npos ? String::npos : comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == String::npos) break;
    start = comma + 1;
  }
  return items;
}

bool Holds(const std::vector<String>& aItems, const String& aValue) {
  return std::find(aItems.begin(), aItems.end(), aValue) != aItems.end();
}

}  // namespace

// ---- writing ----

void TnyxWSServer_Fw_Base::Broadcast(const String& aMessage, const String& aChannel, const String& aProtocol,
                                     const String& Exclude, const String& Include) {
  // A true result from the balancer ends the call. False, or an exception once it has been
  // reported, falls through to the local broadcast.
  if (TnyxWSLoadBalancerClient* lb = ReadyLoadBalancer()) {
    try {
      if (lb->Broadcast(aMessage, aChannel, aProtocol, Exclude, Include)) return;
    } catch (const Exception& e) {
      DoLoadBalancerError(nullptr, e.Message());
    }
  }
  DoBroadcast(aMessage, nullptr, bkText, aChannel, aProtocol, Exclude, Include, 0, stmNone);
}

void TnyxWSServer_Fw_Base::Broadcast(TStream* aStream, const String& aChannel, const String& aProtocol,
                                     const String& Exclude, const String& Include, int32_t aSize,
                                     TwsStreaming aStreaming) {
  if (TnyxWSLoadBalancerClient* lb = ReadyLoadBalancer())
    if (lb->Broadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming)) return;
  DoBroadcast(String(), aStream, bkBinary, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

bool TnyxWSServer_Fw_Base::WriteData(const String& aGuid, const String& aMessage) {
  // Only a guid unknown here goes to the balancer, whose result is then final. Without a ready
  // balancer the local write below looks the guid up again and returns false if it is still
  // unknown.
  if (!GetConnectionByGuid(aGuid))
    if (TnyxWSLoadBalancerClient* lb = ReadyLoadBalancer()) return lb->WriteData(aGuid, aMessage);
  return DoWriteDataGuid(aGuid, aMessage);
}

bool TnyxWSServer_Fw_Base::WriteData(const String& aGuid, TStream* aStream, int32_t aSize,
                                     TwsStreaming aStreaming) {
  if (!GetConnectionByGuid(aGuid))
    if (TnyxWSLoadBalancerClient* lb = ReadyLoadBalancer()) return lb->WriteData(aGuid, aStream, aSize, aStreaming);
  return DoWriteDataGuid(aGuid, aStream, aSize, aStreaming);
}

bool TnyxWSServer_Fw_Base::DoWriteDataGuid(const String& aGuid, const String& aText) {
  // Looked up afresh, since the connection may have gone after the caller's check; the reference
  // is held through the write and any error report. An exception in the write is reported and
  // becomes false.
  TnyxRef<TnyxWSConnection> c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aText);
    return true;
  } catch (const Exception& e) {
    DoError(c.Get(), e.Message());
    return false;
  }
}

bool TnyxWSServer_Fw_Base::DoWriteDataGuid(const String& aGuid, TStream* aStream, int32_t aSize,
                                           TwsStreaming aStreaming) {
  TnyxRef<TnyxWSConnection> c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const Exception& e) {
    DoError(c.Get(), e.Message());
    return false;
  }
}

void TnyxWSServer_Fw_Base::DoBroadcast(const String& aMessage, TStream* aStream, TBroadcastKind aKind,
                                       const String& aChannel, const String& aProtocol, const String& Exclude,
                                       const String& Include, int32_t aSize, TwsStreaming aStreaming) {
  const std::vector<String> exclude = CommaItems(Exclude);
  const std::vector<String> include = CommaItems(Include);
  const std::vector<String> channels = CommaItems(aChannel);
  // Protocols compare without regard to case. An empty aProtocol is no wildcard: it matches only
  // connections whose own protocol is empty.
  const String protocol = UpperCase(aProtocol);
  // In channel mode the channel registry picks the candidates from aChannel. Otherwise all
  // contexts are candidates and each connection is asked for its subscriptions further down.
  const bool channelMode = !aChannel.empty() && Optimizations()->Channels()->Enabled;

  // The members are chosen under the lock and written after it is left: a
  // slow peer then delays only this thread.
  TnyxWSConnectionRefs targets;
  if (channelMode) {
    Channels().GetConnections(aChannel, targets);
  } else {
    TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
    targets.reserve(locked.Items().size());
    for (auto it = locked.Items().rbegin(); it != locked.Items().rend(); ++it)
      if (TnyxWSConnectionServer* c = ContextConnection(*it)) targets.emplace_back(c);
  }

  std::unique_ptr<TnyxWSPreparedMessage> prepared;
  // A positive aSize or a streaming mode rules out the shared message, so each connection then
  // gets its own WriteData call with those arguments.
  const bool whole = aSize <= 0 && aStreaming == stmNone;
  if (aKind == bkText && whole) {
    prepared = std::make_unique<TnyxWSPreparedMessage>(
        opText, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aMessage.data()), aMessage.size()));
  } else if (aKind == bkBinary && whole && aStream) {
    TIdBytes bytes;
    // Rewinding first takes in the full stream wherever the caller left it; afterwards it stands
    // at the start again.
    aStream->SetPosition(0);
    aStream->ReadBytes(bytes, aStream->Size());
    aStream->SetPosition(0);
    prepared = std::make_unique<TnyxWSPreparedMessage>(opBinary, bytes);
  }

  // The filters first, on this thread; then the writes, spread over the
  // fan-out threads for a large audience.
  TnyxWSConnectionRefs chosen;
  chosen.reserve(targets.size());
  for (auto& c : targets) {
    if (!c || c->Freed() || !c->Enabled()) continue;
    // Pings are still tried on connections marked disconnected; data is not.
    if (aKind != bkPing && c->Disconnected()) continue;
    if (!exclude.empty() || !include.empty()) {
      const String guid = c->Guid();
      // Exclusion wins: a guid in both lists is skipped.
      if (!exclude.empty() && Holds(exclude, guid)) continue;
      if (!include.empty() && !Holds(include, guid)) continue;
    }
    // Pings pass over the transport, protocol and channel filters.
    if (aKind != bkPing) {
      if (c->Transport() == trpHTTP2) continue;
      if (UpperCase(c->Protocol) != protocol) continue;
      // One matching channel is enough: "a,b" reaches a connection subscribed only to "b".
      if (!channelMode && !channels.empty() &&
          std::none_of(channels.begin(), channels.end(), [&](const String& ch) { return c->Subscribed(ch); }))
        continue;
    }
    chosen.push_back(std::move(c));
  }
  auto write = [&](size_t i) {
    TnyxWSConnection* c = chosen[i].Get();
    // Caught per connection, so one failed write does not keep the remaining connections from
    // being served.
    try {
      if (aKind == bkPing) {
        // A handler that sets this to true replaces the ping for this connection, and the outcome
        // is stored on it at each round.
        bool handled = false;
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, c, handled);
        if (auto* server = dynamic_cast<TnyxWSConnectionServer*>(c)) server->CustomHeartBeat = handled;
        if (!handled) c->Ping(aMessage);
      } else if (prepared) {
        c->WritePrepared(*prepared);
      } else if (aKind == bkText) {
        c->WriteData(aMessage, aSize, aStreaming);
      } else {
        c->WriteData(aStream, aSize, aStreaming);
      }
    } catch (const Exception& e) {
      DoException(c, e.Message(), &e);
    }
  };
  // A shared stream or an event handler is read by one thread at a time.
  if (prepared)
    TnyxWSFanOut::Run(chosen.size(), write);
  else
    for (size_t i = 0; i < chosen.size(); ++i) write(i);
}

void TnyxWSServer_Fw_Base::DoPingAll(const String& aText) {
  // An empty text is replaced by the current time as 17 digits, down to milliseconds.
  const String text = aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText;
  DoBroadcast(text, nullptr, bkPing, "", "", "", "", 0, stmNone);
}

}  // namespace nyx
