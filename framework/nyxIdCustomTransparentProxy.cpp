/*
 * Leads a connection through one or more proxies and gives derived proxies the means to read
 * replies under a deadline. Proxies form a singly linked chain through FChainedProxy, which
 * SetChainedProxy keeps free of loops; Connect and ConnectUpTo walk it and call NegotiateProxy
 * once per hop, all on the same I/O handler. Binding and UDP are refused at this level. For
 * replies, ReplyDeadline fixes an end time that ReadProxyReply then keeps while it feeds buffered
 * bytes to a parser.
 */
#include "framework/nyxIdCustomTransparentProxy.h"

#include <algorithm>

#include "framework/nyxIdIOHandler.h"
#include "platform/Format.h"

namespace nyx {

TIdCustomTransparentProxy::TIdCustomTransparentProxy(TComponent* aOwner) : TIdComponent(aOwner) {}

TIdCustomTransparentProxy::~TIdCustomTransparentProxy() = default;

// Follows the chain from the new proxy and raises if it meets this one, before anything has
// changed. With A to B to C, chaining A behind C walks A, B, C and is refused; so is chaining a
// proxy to itself. The walks here and in Connect end only because no loop ever gets in.
void TIdCustomTransparentProxy::SetChainedProxy(TIdCustomTransparentProxy* aValue) {
  if (aValue == FChainedProxy) return;
  for (TIdCustomTransparentProxy* next = aValue; next; next = next->FChainedProxy)
    if (next == this) EIdTransparentProxyCircularLink::Toss(Format(RSTransparentProxyCircularLink, {ClassName()}));
  if (FChainedProxy) FChainedProxy->RemoveFreeNotification(this);
  FChainedProxy = aValue;
  if (FChainedProxy) FChainedProxy->FreeNotification(this);
}

void TIdCustomTransparentProxy::Notification(TComponent* aComponent, TOperation aOperation) {
  if (aOperation == opRemove && aComponent == FChainedProxy) FChainedProxy = nullptr;
  TIdComponent::Notification(aComponent, aOperation);
}

// Each proxy is asked for the next one and the last for the target: with A chained to B, A is
// asked for B's Host and Port, then B for aHost. A disabled next proxy ends the chain, so those
// behind it are not used either.
void TIdCustomTransparentProxy::Connect(TIdIOHandler* aIOHandler, const String& aHost, TIdIPVersion aIPVersion,
                                        uint16_t aPort) {
  TIdCustomTransparentProxy* next = FChainedProxy;
  if (next && next->Enabled()) {
    // The hop to the next proxy is always asked for over IPv4 naming.
    NegotiateProxy(aIOHandler, next->Host, Id_IPv4, next->Port);
    next->Connect(aIOHandler, aHost, aIPVersion, aPort);
  } else {
    NegotiateProxy(aIOHandler, aHost, aIPVersion, aPort);
  }
}

// Stops with aUpTo reached but not asked for anything: for A to B to C and aUpTo C, A is asked for
// B and B for C. If aUpTo is this proxy, nothing is sent.
void TIdCustomTransparentProxy::ConnectUpTo(TIdIOHandler* aIOHandler, const TIdCustomTransparentProxy* aUpTo) {
  for (TIdCustomTransparentProxy* hop = this; hop != aUpTo;) {
    TIdCustomTransparentProxy* next = hop->FChainedProxy;
    Assert(next && next->Enabled(), "TIdCustomTransparentProxy.ConnectUpTo: not in the chain");
    hop->NegotiateProxy(aIOHandler, next->Host, Id_IPv4, next->Port);
    hop = next;
  }
}

void TIdCustomTransparentProxy::Bind(TIdIOHandler*, const String&, uint16_t, TIdIPVersion) {
  EIdTransparentProxyCantBind::Toss(RSTransparentProxyCannotBind);
}

bool TIdCustomTransparentProxy::Listen(TIdIOHandler*, int32_t) {
  // Toss always raises, which is why no value is returned.
  EIdTransparentProxyCantBind::Toss(RSTransparentProxyCannotBind);
}

void TIdCustomTransparentProxy::OpenUDP(TIdSocketHandle*, const String&, uint16_t, TIdIPVersion) {
  EIdTransparentProxyUDPNotSupported::Toss(RSTransparentProxyCanNotSupportUDP);
}

void TIdCustomTransparentProxy::CloseUDP(TIdSocketHandle*) {
  EIdTransparentProxyUDPNotSupported::Toss(RSTransparentProxyCanNotSupportUDP);
}

int32_t TIdCustomTransparentProxy::RecvFromUDP(TIdSocketHandle*, TIdBytes&, String&, uint16_t&, TIdIPVersion&,
                                               int32_t) {
  EIdTransparentProxyUDPNotSupported::Toss(RSTransparentProxyCanNotSupportUDP);
}

void TIdCustomTransparentProxy::SendToUDP(TIdSocketHandle*, const String&, uint16_t, TIdIPVersion,
                                          const TIdBytes&) {
  EIdTransparentProxyUDPNotSupported::Toss(RSTransparentProxyCanNotSupportUDP);
}

// Copies the settings of this one proxy; the chain link stays as it was, so assigning cannot
// create a loop.
void TIdCustomTransparentProxy::Assign(const TPersistent* aSource) {
  if (const auto* source = dynamic_cast<const TIdCustomTransparentProxy*>(aSource)) {
    Host = source->Host;
    Password = source->Password;
    Port = source->Port;
    IPVersion = source->IPVersion;
    Username = source->Username;
    return;
  }
  TIdComponent::Assign(aSource);
}

// A timeout of 0 or less counts as not set: ReadTimeout 0 with ConnectTimeout 3000 gives 3000.
int32_t TIdCustomTransparentProxy::ProxyReplyTimeOut(const TIdIOHandler* aIOHandler) {
  if (aIOHandler->ReadTimeout > 0) return aIOHandler->ReadTimeout;
  if (aIOHandler->ConnectTimeout > 0) return aIOHandler->ConnectTimeout;
  return IdProxyReplyTimeOutDefault;
}

// An absolute time on the steady clock, so clock changes do not move it and several reads can
// share one limit.
TIdCustomTransparentProxy::TDeadline TIdCustomTransparentProxy::ReplyDeadline(const TIdIOHandler* aIOHandler) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ProxyReplyTimeOut(aIOHandler));
}

// Bytes already buffered are tried before the clock is looked at, so a complete reply counts even
// at the deadline. aFeed reports in used how much it consumed; the rest stays buffered for the
// next reader.
TIdProxyReplyStep TIdCustomTransparentProxy::ReadProxyReply(TIdIOHandler* aIOHandler, TDeadline aDeadline,
                                                            const TReplyFeed& aFeed) {
  TIdBuffer& input = *aIOHandler->InputBuffer();
  for (;;) {
    if (input.Size() > 0) {
      size_t used = 0;
      const TIdProxyReplyStep step = aFeed(input.View(), used);
      // Removed even when more is needed, so a feed must either remember what it consumed or leave
      // used at 0 to see the same bytes again.
      input.Remove(int32_t(used));
      if (step != prsNeedMore) return step;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now()).count();
    // The time left is recomputed each round, so a proxy that trickles bytes cannot stretch the
    // wait: 1200 ms into a 5000 ms limit, the next fill may take 3800. Less than a whole
    // millisecond rounds to 0 and times out.
    if (left <= 0) EIdReadTimeout::Toss(RSReadTimeout);
    aIOHandler->FillInputBuffer(true, int32_t(std::min<int64_t>(left, INT32_MAX)), true);
  }
}

}  // namespace nyx
