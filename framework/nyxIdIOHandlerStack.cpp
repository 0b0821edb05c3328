#include "framework/nyxIdIOHandlerStack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "framework/nyxIdAntiFreezeBase.h"
#include "framework/nyxIdCustomTransparentProxy.h"

namespace nyx {

namespace {

bool IsIPv6Text(const String& text) {
  in6_addr a;
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

}  // namespace

void RegisterIOHandlerStackAsDefault() { TIdIOHandler::SetDefaultClass(IOHandlerClassOf<TIdIOHandlerStack>()); }

TIdIOHandlerStack::TIdIOHandlerStack(TComponent* owner) : TIdIOHandlerSocket(owner) {}

int32_t TIdIOHandlerStack::ReadDataFromSource(std::span<uint8_t> buffer) {
  Assert(FBinding != nullptr, "TIdIOHandlerStack: no binding");
  return FBinding->Receive(buffer);
}

int32_t TIdIOHandlerStack::ReadDataFromSourceWithin(std::span<uint8_t> buffer, int32_t timeout) {
  Assert(FBinding != nullptr, "TIdIOHandlerStack: no binding");
  if (!ReadsTheSocket()) return cReadCannotWait;
  return FBinding->ReceiveWithin(buffer, timeout < 0 ? -1 : timeout);
}

int32_t TIdIOHandlerStack::WriteDataToTarget(TIdByteSpan bytes) { return WriteDataToTargetV({&bytes, 1}); }

int32_t TIdIOHandlerStack::WriteDataToTargetV(std::span<const TIdByteSpan> parts) {
  Assert(FBinding != nullptr, "TIdIOHandlerStack: no binding");
  return FBinding->SendGather(parts);
}

std::shared_ptr<TIdOutbound> TIdIOHandlerStack::WriteQueue(bool aMake) {
  // An intercept must see every block as it leaves; an open write buffer
  // collects them first.
  if (FIntercept || !FBinding || !FBinding->HandleAllocated()) return nullptr;
  if (!aMake) return FBinding->FindOutbound();
  return WriteBufferingActive() ? nullptr : FBinding->Outbound();
}

bool TIdIOHandlerStack::Readable(int32_t msec) {
  Assert(FBinding != nullptr, "TIdIOHandlerStack: no binding");
  return FBinding->Readable(msec);
}

void TIdIOHandlerStack::CheckForDisconnect(bool raiseExceptionIfDisconnected, bool ignoreBuffer) {
  bool disconnected;
  if (FClosedGracefully) {
    disconnected = true;
    if (BindingAllocated()) {
      Close();
      DoStatus(hsDisconnected);
    }
  } else {
    disconnected = !BindingAllocated();
  }
  if (disconnected && (ignoreBuffer || InputBufferIsEmpty()) && raiseExceptionIfDisconnected)
    EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
}

namespace {

// A connection the peer or the system ended: a liveness check's "no", not a
// failure to report.
bool IsConnectionEnd(const EIdSocketError& e) {
  const int32_t code = e.LastError();
  return code == WSAECONNABORTED || code == WSAECONNRESET || code == WSAESHUTDOWN;
}

}  // namespace

bool TIdIOHandlerStack::Connected() {
  try {
    // Input that waits unread already answers the question; reading more
    // would let a fast peer fill memory (back-pressure through TCP instead).
    if (FInputBuffer->Size() < InputBufferLimit) FillInputBuffer(false, 0, false);
  } catch (const EIdSocketError& e) {
    if (IsConnectionEnd(e)) return false;
    throw;
  }
  return TIdIOHandlerSocket::Connected();
}

bool TIdIOHandlerStack::CheckForDataOnSource(int32_t timeout) {
  if (timeout == 0 || !ReadsTheSocket() || TIdAntiFreezeBase::ShouldUse())
    return TIdIOHandlerSocket::CheckForDataOnSource(timeout);
  if (!TIdIOHandlerSocket::Connected()) return false;
  // Enough waits unread: leave the rest in the socket until it is consumed.
  if (FInputBuffer->Size() >= InputBufferLimit) return false;
  try {
    return FillInputBuffer(false, timeout, false) > 0;
  } catch (const EIdSocketError& e) {
    if (IsConnectionEnd(e)) return false;
    throw;
  }
}

void TIdIOHandlerStack::ConnectToHost() {
  TIdCustomTransparentProxy* proxy = ConnectSocket();
  if (!proxy) return;
  // A failed negotiation leaves no half-open tunnel behind.
  try {
    proxy->Connect(this, Host(), IPVersion, uint16_t(FPort));
  } catch (...) {
    Close();
    throw;
  }
}

void TIdIOHandlerStack::ReconnectToProxy(const TIdCustomTransparentProxy* aUpTo) {
  Close();
  TIdIOHandler::Open();
  OpenBinding();
  TIdCustomTransparentProxy* proxy = ConnectSocket();
  Assert(proxy != nullptr, "TIdIOHandlerStack.ReconnectToProxy: no proxy");
  try {
    proxy->ConnectUpTo(this, aUpTo);
  } catch (...) {
    Close();
    throw;
  }
}

TIdCustomTransparentProxy* TIdIOHandlerStack::ConnectSocket() {
  TIdIOHandlerSocket::ConnectToHost();
  TIdCustomTransparentProxy* proxy = ActiveTransparentProxy();
  String host = proxy ? proxy->Host : Host();
  TIdIPVersion version = proxy ? proxy->IPVersion : IPVersion;
  uint16_t port = proxy ? proxy->Port : uint16_t(FPort);
  String address;
  if ((version == Id_IPv6 && IsIPv6Text(host)) || (version == Id_IPv4 && StackInstance()->IsIP(host))) {
    address = host;
  } else {
    if (OnStatus) DoStatus(hsResolving, {host});
    address = StackInstance()->ResolveHost(host, version);
  }
  FBinding->SetPeer(address, port, version);
  if (OnStatus) DoStatus(hsConnecting, {address});
  if (ConnectTimeout > 0)
    TimedConnect(ConnectTimeout);
  else if (TIdAntiFreezeBase::ShouldUse())
    TimedConnect(120000);  // the main thread must keep processing meanwhile
  else
    FBinding->Connect();
  return proxy;
}

// The connect runs non-blocking and is waited for with select on this
// thread. Closing a socket does not abort a blocked connect on Linux, so the
// original's helper thread could not be stopped at the time-out.
void TIdIOHandlerStack::TimedConnect(int32_t timeout) {
  TIdStack& stack = *StackInstance();
  const TSocket handle = FBinding->Handle();
  uint32_t nonBlocking = 1;
  stack.CheckForSocketError(stack.IOControl(handle, Id_FIONBIO, nonBlocking));
  bool pending = false;
  try {
    FBinding->Connect();
  } catch (const EIdSocketError& e) {
    if (e.LastError() != WSAEWOULDBLOCK && e.LastError() != WSAEINPROGRESS) throw;
    pending = true;
  }
  if (pending) {
    std::unique_ptr<TIdSocketList> writable(TIdSocketList::CreateSocketList());
    std::unique_ptr<TIdSocketList> failed(TIdSocketList::CreateSocketList());
    writable->Add(handle);
    failed->Add(handle);
    bool done;
    if (TIdAntiFreezeBase::ShouldUse()) {
      // Short steps so the anti-freeze runs between them.
      const int32_t step =
          std::min<int32_t>(125, int32_t(std::max<uint32_t>(TIdAntiFreezeBase::Instance()->IdleTimeOut, 1)));
      for (int32_t left = timeout;;) {
        done = TIdSocketList::Select(nullptr, writable.get(), failed.get(), std::min(step, left));
        left -= step;
        if (done || left <= 0) break;
        TIdAntiFreezeBase::DoProcess();
        writable->Clear();
        writable->Add(handle);
        failed->Clear();
        failed->Add(handle);
      }
    } else {
      done = TIdSocketList::Select(nullptr, writable.get(), failed.get(), timeout);
    }
    if (!done) {
      EIdConnectTimeout timedOut("Connect timed out.");
      timedOut.AddDetail(SocketAddressText(FBinding->PeerIP(), FBinding->PeerPort()));
      Close();
      throw timedOut;
    }
    int32_t error = 0;
    stack.GetSocketOption(handle, Id_SOL_SOCKET, Id_SO_ERROR, error);
    if (error != 0) stack.RaiseSocketErrorFor(error, SocketAddressText(FBinding->PeerIP(), FBinding->PeerPort()));
    FBinding->UpdateBindingLocal();
    FBinding->UpdateBindingPeer();
  }
  uint32_t blocking = 0;
  stack.CheckForSocketError(stack.IOControl(handle, Id_FIONBIO, blocking));
}

}  // namespace nyx
