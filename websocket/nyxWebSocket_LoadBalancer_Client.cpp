#include "websocket/nyxWebSocket_LoadBalancer_Client.h"

#include <functional>
#include <mutex>
#include <string_view>

#include "platform/Format.h"

namespace nyx {

TnyxWSLoadBalancerClient::TnyxWSLoadBalancerClient(TComponent* AOwner)
    : TnyxWSClient(AOwner),
      FMessageWriteText(MakeOwned<TnyxWSLoadBalancerMessage>()),
      FMessageReadText(MakeOwned<TnyxWSLoadBalancerMessage>()),
      FMessageWriteBinary(MakeOwned<TnyxWSLoadBalancerBinary>()),
      FMessageReadBinary(MakeOwned<TnyxWSLoadBalancerBinary>()) {
  SetNotifyEvents(neNoSync);
  Options()->SetParameters(LoadBalancerClientPath);
  // Envelopes are taken apart whole; fragments would cut them.
  Options()->FragmentedMessages = frgOnlyBuffer;
  // A balancer that stops reading is dropped after this, and one that does
  // not answer a connect does not hold a server's start or stop for long.
  WriteTimeout = cLoadBalancerWriteTimeOut;
  ConnectTimeout = cLoadBalancerWriteTimeOut;
}

bool TnyxWSLoadBalancerClient::Ready() {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  return c && !c->Freed() && c->Enabled() && !c->Disconnected();
}

void TnyxWSLoadBalancerClient::Halt() {
  SetActive(false);
  JoinClientThreads(true);
  SetActive(false);
}

// ---- writing ------------------------------------------------------------------------------

void TnyxWSLoadBalancerClient::WriteFailed(const Exception& E) {
  // The failed write has shut the socket down: the read thread sees the end
  // and ends the connection (OnDisconnect, the watchdog). Dropping it here
  // would stop that thread first, and the connection would never end.
  DoError(nullptr, E.Message());
}

bool TnyxWSLoadBalancerClient::SendText(const String& aText) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c || c->Freed() || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aText);
    return true;
  } catch (const Exception& E) {
    WriteFailed(E);
    return false;
  }
}

bool TnyxWSLoadBalancerClient::SendStream(TMemoryStream& aStream) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c || c->Freed() || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(&aStream);
    return true;
  } catch (const Exception& E) {
    WriteFailed(E);
    return false;
  }
}

bool TnyxWSLoadBalancerClient::SendTextEnvelope(const std::function<void(TnyxWSLoadBalancerMessage&)>& aFill) {
  if (!Ready()) return false;
  String text;
  {
    std::lock_guard guard(IndexedLock(lkWriteText));
    TnyxWSLoadBalancerMessage& m = *FMessageWriteText;
    m.Clear();
    aFill(m);
    m.Write(text);
  }
  return SendText(text);
}

bool TnyxWSLoadBalancerClient::SendBinaryEnvelope(TStream* aStream,
                                                  const std::function<void(TnyxWSLoadBalancerBinary&)>& aFill) {
  if (!aStream || !Ready()) return false;
  TMemoryStream envelope;
  {
    std::lock_guard guard(IndexedLock(lkWriteBinary));
    TnyxWSLoadBalancerBinary& m = *FMessageWriteBinary;
    m.Clear();
    aFill(m);
    // A copy: the caller may write the same stream elsewhere afterwards.
    CopyWholeStream(*aStream, envelope);
    m.Write(envelope);
  }
  return SendStream(envelope);
}

bool TnyxWSLoadBalancerClient::Broadcast(const String& aMessage, const String& aChannel, const String& aProtocol,
                                         const String& Exclude, const String& Include) {
  return SendTextEnvelope([&](TnyxWSLoadBalancerMessage& m) {
    m.Text = aMessage;
    m.Channel = aChannel;
    m.Protocol = aProtocol;
    m.Exclude = Exclude;
    m.Include = Include;
  });
}

bool TnyxWSLoadBalancerClient::Broadcast(TStream* aStream, const String& aChannel, const String& aProtocol,
                                         const String& Exclude, const String& Include, int32_t aSize,
                                         TwsStreaming aStreaming) {
  return SendBinaryEnvelope(aStream, [&](TnyxWSLoadBalancerBinary& m) {
    m.Channel = aChannel;
    m.Protocol = aProtocol;
    m.Exclude = Exclude;
    m.Include = Include;
    m.Size = aSize;
    m.Streaming = aStreaming;
  });
}

bool TnyxWSLoadBalancerClient::WriteData(const String& aGuid, const String& aMessage) {
  return SendTextEnvelope([&](TnyxWSLoadBalancerMessage& m) {
    m.Guid = aGuid;
    m.Text = aMessage;
  });
}

bool TnyxWSLoadBalancerClient::WriteData(const String& aGuid, TStream* aStream, int32_t aSize,
                                         TwsStreaming aStreaming) {
  return SendBinaryEnvelope(aStream, [&](TnyxWSLoadBalancerBinary& m) {
    m.Guid = aGuid;
    m.Size = aSize;
    m.Streaming = aStreaming;
  });
}

// ---- reading ------------------------------------------------------------------------------

void TnyxWSLoadBalancerClient::ReportMalformed(const char* aWhat) {
  // Without the connection: one bad message does not cost the relay.
  DoError(nullptr, Format(RSWSLoadBalancerMalformed, {String(aWhat)}));
}

void TnyxWSLoadBalancerClient::ReceiveText(const String& aText) {
  std::lock_guard guard(IndexedLock(lkReadText));
  TnyxWSLoadBalancerMessage& m = *FMessageReadText;
  if (!m.Read(aText)) {
    ReportMalformed("text envelope");
    return;
  }
  if (!m.Guid.empty()) {
    if (OnWriteDataText) OnWriteDataText(m.Guid, m.Text);
  } else if (OnBroadCastText) {
    OnBroadCastText(m.Text, m.Channel, m.Protocol, m.Exclude, m.Include);
  }
}

void TnyxWSLoadBalancerClient::ReceiveBinary(TStream& aData) {
  std::lock_guard guard(IndexedLock(lkReadBinary));
  TnyxWSLoadBalancerBinary& m = *FMessageReadBinary;
  TMemoryStream payload;
  CopyWholeStream(aData, payload);
  m.Clear();
  // Ten digits announce the Guid's length: 0 (a broadcast, written for an
  // empty Guid) leaves the payload after them, a length beyond the bytes
  // there is malformed. Content that starts otherwise is no envelope and
  // goes out whole.
  const auto* bytes = payload.Memory();
  bool digits = payload.Size() >= 10;
  for (int i = 0; digits && i < 10; ++i) digits = bytes[i] >= '0' && bytes[i] <= '9';
  if (digits && !m.Read(payload)) {
    if (std::string_view(reinterpret_cast<const char*>(bytes), 10) != "0000000000") {
      ReportMalformed("binary envelope");
      return;
    }
    TMemoryStream rest;
    rest.Write(bytes + 10, payload.Size() - 10);
    payload.SwapContents(rest);
  }
  payload.SetPosition(0);
  if (!m.Guid.empty()) {
    if (OnWriteDataBinary) OnWriteDataBinary(m.Guid, &payload);
  } else if (OnBroadCastBinary) {
    OnBroadCastBinary(&payload, m.Channel, m.Protocol, m.Exclude, m.Include, m.Size, m.Streaming);
  }
}

void TnyxWSLoadBalancerClient::DoNotifyMessage(TnyxWSConnection*, const String& aText) {
  if (IsDestroying()) return;
  ReceiveText(aText);
}

void TnyxWSLoadBalancerClient::DoNotifyBinary(TnyxWSConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  ReceiveBinary(*Connection->MsgBinaryReceived());
}

void TnyxWSLoadBalancerClient::DoNotifyFragmented(TnyxWSConnection*, TStream* Data, TOpcode OpCode, bool) {
  if (IsDestroying() || !Data) return;
  if (OpCode == opText) {
    TMemoryStream copy;
    CopyWholeStream(*Data, copy);
    ReceiveText(String(reinterpret_cast<const char*>(copy.Memory()), size_t(copy.Size())));
  } else if (OpCode == opBinary) {
    ReceiveBinary(*Data);
  }
}

}  // namespace nyx
