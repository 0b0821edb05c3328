// TIdCustomTransparentProxy: the base of the proxies an I/O handler connects
// through (SOCKS, HTTP CONNECT). The handler connects to the proxy's Host and
// Port instead of the target and then calls Connect, which negotiates the
// way to the target over that connection, hop by hop along ChainedProxy.
// Bind, Listen and the UDP operations are refused here; descendants that
// can do them override them.
//
// Every answer read from a proxy goes through ReadProxyReply: a parser over
// byte spans (no I/O inside) is fed from the handler's input buffer, and only
// the bytes of the answer are taken, so the tunnel's first bytes stay for the
// application. One hop's whole negotiation is bounded by ProxyReplyTimeOut:
// the handler's ReadTimeout when it is above 0, else its ConnectTimeout when
// above 0, else IdProxyReplyTimeOutDefault.
//
// One thread at a time (the connecting one). ChainedProxy is referenced and
// forgotten when it is freed. Raises EIdTransparentProxyCircularLink "%s:
// Circular links are not allowed", EIdTransparentProxyCantBind "Transparent
// proxy cannot bind.", EIdTransparentProxyUDPNotSupported "UDP Not supported
// by this proxy.", and the handler's read errors (EIdReadTimeout,
// EIdConnClosedGracefully, EIdSocketError) while waiting for an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "framework/nyxIdComponent.h"
#include "framework/nyxIdExceptionCore.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdStack.h"

namespace nyx {

class TIdIOHandler;
class TIdSocketHandle;

NYX_DECLARE_EXCEPTION(EIdTransparentProxyCircularLink, EIdException);
NYX_DECLARE_EXCEPTION(EIdTransparentProxyUDPNotSupported, EIdException);

inline constexpr const char* RSTransparentProxyCircularLink = "%s: Circular links are not allowed";
inline constexpr const char* RSTransparentProxyCannotBind = "Transparent proxy cannot bind.";
inline constexpr const char* RSTransparentProxyCanNotSupportUDP = "UDP Not supported by this proxy.";

// How long one hop may take to answer when the handler sets no time-out.
inline constexpr int32_t IdProxyReplyTimeOutDefault = 30000;

// What a proxy-answer parser says after one feed.
enum TIdProxyReplyStep : uint8_t {
  prsNeedMore,  // every byte offered was taken; the answer goes on
  prsDone,      // the answer is complete (what follows it was not taken)
  prsBad        // the bytes are no valid answer; the parser holds why
};

class TIdCustomTransparentProxy : public TIdComponent {
  NYX_CLASSNAME(TIdCustomTransparentProxy)
 public:
  explicit TIdCustomTransparentProxy(TComponent* aOwner = nullptr);
  ~TIdCustomTransparentProxy() override;

  String Host;
  String Password;
  uint16_t Port = 0;
  TIdIPVersion IPVersion = Id_IPv4;
  String Username;

  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool /*aValue*/) {}

  TIdCustomTransparentProxy* ChainedProxy() const { return FChainedProxy; }
  // Refuses a value whose chain leads back to this proxy.
  void SetChainedProxy(TIdCustomTransparentProxy* aValue);

  // Called by the handler once its connection to this (the first) proxy is
  // up: opens the way to aHost:aPort, through the enabled chained proxies.
  void Connect(TIdIOHandler* aIOHandler, const String& aHost, TIdIPVersion aIPVersion, uint16_t aPort);
  // Negotiates the hops from this proxy along the chain until the next one
  // is aUpTo; nothing when this proxy is aUpTo.
  void ConnectUpTo(TIdIOHandler* aIOHandler, const TIdCustomTransparentProxy* aUpTo);

  virtual void Bind(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort, TIdIPVersion aIPVersion);
  void Bind(TIdIOHandler* aIOHandler, uint16_t aPort) { Bind(aIOHandler, "0.0.0.0", aPort, Id_IPv4); }
  virtual bool Listen(TIdIOHandler* aIOHandler, int32_t aTimeOut);

  virtual void OpenUDP(TIdSocketHandle* aHandle, const String& aHost = String(), uint16_t aPort = 0,
                       TIdIPVersion aIPVersion = Id_IPv4);
  virtual void CloseUDP(TIdSocketHandle* aHandle);
  virtual int32_t RecvFromUDP(TIdSocketHandle* aHandle, TIdBytes& aBuffer, String& aPeerIP, uint16_t& aPeerPort,
                              TIdIPVersion& aIPVersion, int32_t aMSec = -1);
  virtual void SendToUDP(TIdSocketHandle* aHandle, const String& aHost, uint16_t aPort, TIdIPVersion aIPVersion,
                         const TIdBytes& aBuffer);

  void Assign(const TPersistent* aSource) override;
  // A new proxy of this class with default settings (the handler's copy).
  virtual TIdCustomTransparentProxy* CreateLike(TComponent* aOwner) const = 0;

  // The time one hop's negotiation may take on aIOHandler (see above).
  static int32_t ProxyReplyTimeOut(const TIdIOHandler* aIOHandler);

 protected:
  // Opens the way from this proxy to aHost:aPort over aIOHandler's connection.
  virtual void NegotiateProxy(TIdIOHandler* aIOHandler, const String& aHost, TIdIPVersion aIPVersion,
                              uint16_t aPort) = 0;
  void Notification(TComponent* aComponent, TOperation aOperation) override;

  // Feeds aIOHandler's buffered input to aFeed until it reports the answer
  // complete or bad, receiving more as needed until aDeadline. aFeed gets the
  // unread input and sets how many bytes it took; those leave the buffer.
  // A reading failure (time-out, closed peer, socket error) propagates.
  using TDeadline = std::chrono::steady_clock::time_point;
  using TReplyFeed = std::function<TIdProxyReplyStep(std::span<const uint8_t> aInput, size_t& aUsed)>;
  static TIdProxyReplyStep ReadProxyReply(TIdIOHandler* aIOHandler, TDeadline aDeadline, const TReplyFeed& aFeed);
  static TDeadline ReplyDeadline(const TIdIOHandler* aIOHandler);

 private:
  TIdCustomTransparentProxy* FChainedProxy = nullptr;
};

}  // namespace nyx
