// TnyxWSLoadBalancerClient: the WebSocket client a server keeps to an
// external load balancer. The server sends its broadcasts and the writes for
// connections it does not hold to the balancer as envelopes
// (toolkit/nyxWebSocket_LoadBalancer.h); the balancer sends them back to
// every server, the sender included, and this client hands what arrives to
// the server through four callbacks: an envelope with a Guid is a write to
// that connection, one without a broadcast.
//
// Events are delivered on the read thread (neNoSync); the path is
// "/nyx@load_balancer_client".
//
// Writing. Nothing is sent before the connection is Enabled (an envelope
// written during the upgrade would break it); the Broadcast and WriteData
// calls say whether the envelope went to the balancer, so a caller can serve
// locally when it did not. Writes go through the socket's outbound queue and
// never wait for the balancer; WriteTimeout (ms, 5000 by default) also
// bounds how long queued bytes may stand still before the connection is
// dropped as stalled.
//
// Reading. Every length in an envelope is checked against the bytes there;
// a malformed envelope is reported through OnError (without a connection:
// the relay stays) and dropped.
//
// Locks: the component's indexed locks 0 (text write), 1 (binary write),
// 2 (binary read) and 3 (text read) keep each envelope object to one thread
// at a time; the callbacks run under the read locks.
#pragma once

#include <functional>

#include "platform/Owned.h"
#include "toolkit/nyxWebSocket_LoadBalancer.h"
#include "websocket/nyxWebSocket_ClientComponent.h"

namespace nyx {

inline constexpr const char* RSWSLoadBalancerMalformed = "Malformed load balancer message: %s";
inline constexpr const char* LoadBalancerClientPath = "/nyx@load_balancer_client";
inline constexpr const char* LoadBalancerReadyText = "nyx@lb@server@ready";
// The send time-out of the relay connection unless set otherwise (ms).
inline constexpr int32_t cLoadBalancerWriteTimeOut = 5000;

using TnyxWSOnLoadBalancerWriteDataText = std::function<void(const String& aGuid, const String& aText)>;
using TnyxWSOnLoadBalancerWriteDataBinary = std::function<void(const String& aGuid, TMemoryStream* aStream)>;
using TnyxWSOnLoadBalancerBroadcastText =
    std::function<void(const String& aText, const String& aChannel, const String& aProtocol, const String& aExclude,
                       const String& aInclude)>;
using TnyxWSOnLoadBalancerBroadcastBinary =
    std::function<void(TMemoryStream* aStream, const String& aChannel, const String& aProtocol,
                       const String& aExclude, const String& aInclude, int32_t aSize, TwsStreaming aStreaming)>;

class TnyxWSLoadBalancerClient : public TnyxWSClient {
  NYX_CLASSNAME(TnyxWSLoadBalancerClient)
 public:
  explicit TnyxWSLoadBalancerClient(TComponent* AOwner = nullptr);

  // The envelope objects, one per direction and kind; each is used under
  // its lock only.
  TnyxWSLoadBalancerMessage* MessageWriteText() const { return FMessageWriteText.get(); }
  TnyxWSLoadBalancerMessage* MessageReadText() const { return FMessageReadText.get(); }
  TnyxWSLoadBalancerBinary* MessageWriteBinary() const { return FMessageWriteBinary.get(); }
  TnyxWSLoadBalancerBinary* MessageReadBinary() const { return FMessageReadBinary.get(); }

  // Assign before the client goes to work; called on the read thread.
  TnyxWSOnLoadBalancerWriteDataText OnWriteDataText;
  TnyxWSOnLoadBalancerBroadcastText OnBroadCastText;
  TnyxWSOnLoadBalancerBroadcastBinary OnBroadCastBinary;
  TnyxWSOnLoadBalancerWriteDataBinary OnWriteDataBinary;

  // True when the envelope was handed to the balancer's connection. A
  // header too long for its envelope raises EnyxWSLoadBalancerError. The
  // caller's stream is read, never changed.
  bool Broadcast(const String& aMessage, const String& aChannel, const String& aProtocol, const String& Exclude,
                 const String& Include);
  bool Broadcast(TStream* aStream, const String& aChannel, const String& aProtocol, const String& Exclude,
                 const String& Include, int32_t aSize, TwsStreaming aStreaming);
  using TnyxWSClient::WriteData;
  bool WriteData(const String& aGuid, const String& aMessage);
  bool WriteData(const String& aGuid, TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
  // A notice or the ready text, as it is; true when handed to the balancer.
  bool SendText(const String& aText);
  // The connection to the balancer is up (Enabled, not Disconnected).
  bool Ready();
  // Active := false for good: a start still on its way (Start, the
  // watchdog) is waited for and undone.
  void Halt();

  // ---- what the balancer sends ----
  void DoNotifyMessage(TnyxWSConnection* Connection, const String& aText) override;
  using TnyxWSClient::DoNotifyMessage;
  void DoNotifyBinary(TnyxWSConnection* Connection) override;
  void DoNotifyFragmented(TnyxWSConnection* Connection, TStream* Data, TOpcode OpCode, bool Continuation) override;

 private:
  // An envelope filled by aFill under its object's lock, then sent.
  bool SendTextEnvelope(const std::function<void(TnyxWSLoadBalancerMessage&)>& aFill);
  bool SendBinaryEnvelope(TStream* aStream, const std::function<void(TnyxWSLoadBalancerBinary&)>& aFill);
  bool SendStream(TMemoryStream& aStream);
  void WriteFailed(const Exception& E);
  void ReportMalformed(const char* aWhat);
  void ReceiveText(const String& aText);
  void ReceiveBinary(TStream& aData);
  enum TLockIndex : int { lkWriteText = 0, lkWriteBinary = 1, lkReadBinary = 2, lkReadText = 3 };

  TOwned<TnyxWSLoadBalancerMessage> FMessageWriteText;
  TOwned<TnyxWSLoadBalancerMessage> FMessageReadText;
  TOwned<TnyxWSLoadBalancerBinary> FMessageWriteBinary;
  TOwned<TnyxWSLoadBalancerBinary> FMessageReadBinary;
};

}  // namespace nyx
