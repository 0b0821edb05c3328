// TIdSocksInfo: the SOCKS client, versions 4, 4A and 5 (RFC 1928, with the
// user name and password method of RFC 1929): connect through the proxy,
// bind and listen for one incoming connection, and for version 5 a UDP
// association with datagrams relayed through the proxy.
//
// Replies are read by TIdSocksReplyParser, a parser over byte spans that
// takes exactly the reply's bytes; the operations here write a request and
// feed the parser from the handler (bounded in time, see
// TIdCustomTransparentProxy). Requests are checked before anything is sent:
// a user name, password or host name longer than the protocol carries, or
// one holding a zero byte where the protocol ends a field with it, is
// refused with EIdSocksInvalidRequest.
//
// One thread at a time. Failures: a reply that cannot be read raises
// EIdSocksServerRespondError "Socks server did not respond." with the read
// error inside; a reply that is no SOCKS reply raises EIdSocksReplyError; a
// refusal raises the exception of its code (the SOCKS 4 codes 91-93, the
// SOCKS 5 codes 1-8, EIdSocksUnknownError "Unknown socks error." for any
// other). The connection is left to the caller to close, except for Bind,
// which closes the connection it made when it fails.
#pragma once

#include <array>
#include <memory>
#include <span>

#include "framework/nyxIdCustomTransparentProxy.h"
#include "framework/nyxIdIOHandlerStack.h"
#include "platform/EnumNames.h"
#include "platform/Owned.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdSocksUDPNotSupportedBySOCKSVersion, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksReplyError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksInvalidRequest, EIdSocksError);

inline constexpr const char* RSSocksRequestFailed = "Request rejected or failed.";
inline constexpr const char* RSSocksRequestServerFailed = "Request rejected because SOCKS server cannot connect.";
inline constexpr const char* RSSocksRequestIdentFailed =
    "Request rejected because the client program and identd report different user-ids.";
inline constexpr const char* RSSocksUnknownError = "Unknown socks error.";
inline constexpr const char* RSSocksServerRespondError = "Socks server did not respond.";
inline constexpr const char* RSSocksAuthMethodError = "Invalid socks authentication method.";
inline constexpr const char* RSSocksAuthError = "Authentication error to socks server.";
inline constexpr const char* RSSocksServerGeneralError = "General SOCKS server failure.";
inline constexpr const char* RSSocksServerPermissionError = "Connection not allowed by ruleset.";
inline constexpr const char* RSSocksServerNetUnreachableError = "Network unreachable.";
inline constexpr const char* RSSocksServerHostUnreachableError = "Host unreachable.";
inline constexpr const char* RSSocksServerConnectionRefusedError = "Connection refused.";
inline constexpr const char* RSSocksServerTTLExpiredError = "TTL expired.";
inline constexpr const char* RSSocksServerCommandError = "Command not supported.";
inline constexpr const char* RSSocksServerAddressError = "Address type not supported.";
inline constexpr const char* RSSocksUDPNotSupported = "UDP is not support in this SOCKS version.";
inline constexpr const char* RSSocksReplyVersion = "Invalid reply from socks server (version %d).";
inline constexpr const char* RSSocksUserNameTooLong = "Socks user name is longer than 255 bytes.";
inline constexpr const char* RSSocksPasswordTooLong = "Socks password is longer than 255 bytes.";
inline constexpr const char* RSSocksHostNameTooLong = "Host name is longer than 255 bytes.";
inline constexpr const char* RSSocksZeroByte = "Socks user name or host name holds a zero byte.";

NYX_ENUM(TSocksVersion, uint8_t, svNoSocks, svSocks4, svSocks4A, svSocks5);
NYX_ENUM(TSocksAuthentication, uint8_t, saNoAuthentication, saUsernamePassword);

// Which reply a parser reads.
enum TIdSocksReplyKind : uint8_t {
  srkSocks4,         // VN CD DSTPORT DSTIP (8 bytes)
  srkSocks5Method,   // VER METHOD
  srkSocks5Auth,     // VER STATUS (RFC 1929)
  srkSocks5,         // VER REP RSV ATYP BND.ADDR BND.PORT
  srkSocks5Datagram  // RSV RSV FRAG ATYP DST.ADDR DST.PORT, the header of a relayed datagram
};

// Why a parser gave prsBad.
enum TIdSocksReplyFault : uint8_t { srfNone, srfVersion, srfAddressType, srfFragment };

// Reads one SOCKS reply from byte spans, holding at most the reply itself
// (262 bytes). A refusal ends the reply as soon as its code is known: a
// refusing server need not send the rest, and the connection is over anyway.
struct TIdSocksReplyParser {
  explicit TIdSocksReplyParser(TIdSocksReplyKind aKind);
  // Takes from aInput what the reply still needs (aUsed); prsDone when the
  // reply is complete or refused, prsBad with Fault set.
  TIdProxyReplyStep Feed(std::span<const uint8_t> aInput, size_t& aUsed);
  // Whether the code is a success for this kind (the METHOD reply has none).
  bool Granted() const;

  TIdSocksReplyKind Kind;
  TIdSocksReplyFault Fault = srfNone;
  uint8_t Version = 0;
  uint8_t Code = 0;  // CD, METHOD, STATUS or REP
  uint8_t AddressType = 0;
  String Address;  // dotted IPv4, IPv6 text, or the name as sent
  uint16_t Port = 0;
  TIdIPVersion IPVersion = Id_IPv4;
  // The reply's length once complete.
  size_t Length() const { return FNeed; }

 private:
  enum TState : uint8_t { stHead, stNameLength, stAddress, stDone };
  TIdProxyReplyStep Advance();
  void TakeAddress(size_t aAt);

  TState FState = stHead;
  std::array<uint8_t, 4 + 1 + 255 + 2> FBytes{};
  size_t FHave = 0;
  size_t FNeed = 2;
};

// The requests, built whole so each goes out in one write. They raise
// EIdSocksInvalidRequest before anything is sent.
TIdBytes MakeSocks4Request(uint8_t aCommand, uint16_t aPort, uint32_t aIPv4, const String& aUserId,
                           const String* aHostName4A);
TIdBytes MakeSocks5Greeting(TSocksAuthentication aAuthentication);
TIdBytes MakeSocks5Auth(const String& aUsername, const String& aPassword);
TIdBytes MakeSocks5Request(uint8_t aCommand, const String& aHost, uint16_t aPort);
// RSV RSV FRAG, the address and the port of a relayed datagram.
TIdBytes MakeSocks5DatagramHeader(const String& aHost, uint16_t aPort);

// Raises the refusal of a complete reply's code, or its fault; nothing for a
// granted reply.
void CheckSocksReply(const TIdSocksReplyParser& aReply);

class TIdSocksInfo : public TIdCustomTransparentProxy {
  NYX_CLASSNAME(TIdSocksInfo)
 public:
  explicit TIdSocksInfo(TComponent* aOwner = nullptr);
  ~TIdSocksInfo() override;

  TSocksAuthentication Authentication = saNoAuthentication;
  TSocksVersion Version = svNoSocks;

  bool Enabled() const override { return Version != svNoSocks; }
  void Assign(const TPersistent* aSource) override;
  TIdCustomTransparentProxy* CreateLike(TComponent* aOwner) const override { return new TIdSocksInfo(aOwner); }

  // Makes a connection of its own to the proxy on aIOHandler (a socket
  // handler) and asks the proxy to listen for aHost:aPort; the address the
  // proxy listens on becomes the binding's local address.
  void Bind(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort, TIdIPVersion aIPVersion) override;
  using TIdCustomTransparentProxy::Bind;
  // After Bind: waits up to aTimeOut for the proxy's second reply; the
  // connecting peer becomes the binding's peer. False when nothing came.
  bool Listen(TIdIOHandler* aIOHandler, int32_t aTimeOut) override;

  // Version 5: opens the association's control connection and connects
  // aHandle (a datagram socket, made when it has none) to the relay.
  void OpenUDP(TIdSocketHandle* aHandle, const String& aHost = String(), uint16_t aPort = 0,
               TIdIPVersion aIPVersion = Id_IPv4) override;
  void CloseUDP(TIdSocketHandle* aHandle) override;
  // One relayed datagram: its data to the start of aBuffer (at most its
  // size), the sender in aPeerIP/aPeerPort. 0 for nothing within aMSec, or
  // for a datagram whose header is cut short or fragmented (dropped).
  int32_t RecvFromUDP(TIdSocketHandle* aHandle, TIdBytes& aBuffer, String& aPeerIP, uint16_t& aPeerPort,
                      TIdIPVersion& aIPVersion, int32_t aMSec = -1) override;
  void SendToUDP(TIdSocketHandle* aHandle, const String& aHost, uint16_t aPort, TIdIPVersion aIPVersion,
                 const TIdBytes& aBuffer) override;

  // The control connection of a UDP association.
  TIdIOHandlerStack* UDPSocksAssociation() const { return FUDPSocksAssociation.get(); }

 protected:
  void NegotiateProxy(TIdIOHandler* aIOHandler, const String& aHost, TIdIPVersion aIPVersion,
                      uint16_t aPort) override;

 private:
  void MakeSocks4Request(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort, uint8_t aCommand);
  void MakeSocks4Connection(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort, TDeadline aDeadline);
  void AuthenticateSocks5Connection(TIdIOHandler* aIOHandler, TDeadline aDeadline);
  void MakeSocks5Connection(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort, TDeadline aDeadline);
  void MakeSocks5Request(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort, uint8_t aCommand);
  // Reads one reply, wrapping a failure to read in "Socks server did not respond."
  void ReadReply(TIdIOHandler* aIOHandler, TDeadline aDeadline, TIdSocksReplyParser& aReply);
  void CheckUDPVersion() const;

  TOwned<TIdIOHandlerStack> FUDPSocksAssociation;
};

}  // namespace nyx
