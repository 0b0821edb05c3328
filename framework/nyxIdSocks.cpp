/*
 * Speaks the client side of SOCKS 4, 4A and 5 over an I/O handler that is connected to the proxy.
 * Free functions build the packets, TIdSocksReplyParser takes replies apart byte by byte, and
 * CheckSocksReply turns a bad or refusing reply into an exception. TIdSocksInfo joins these steps:
 * a connection is negotiated in one call, an incoming one takes Bind and then Listen on the same
 * handler, and UDP takes OpenUDP before datagrams are sent or received. OpenUDP keeps a separate
 * control connection open, which CloseUDP ends.
 */
#include "framework/nyxIdSocks.h"

#include <algorithm>
#include <cstring>

#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdIPAddress.h"
#include "framework/nyxIdIPAddresses.h"
#include "framework/nyxIdStack.h"
#include "platform/Format.h"
#include "platform/Owned.h"

namespace nyx {

namespace {

constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdBind = 2;
constexpr uint8_t kCmdUDPAssociate = 3;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypName = 3;
constexpr uint8_t kAtypIPv6 = 4;
// In SOCKS 5 this is the most a one-byte length can state. The SOCKS 4 builder applies the same
// cap, although its fields end with a zero byte and carry no length.
constexpr size_t kMaxField = 255;

void Append(TIdBytes& aBytes, std::string_view aText) { aBytes.insert(aBytes.end(), aText.begin(), aText.end()); }

// High byte first, as the protocol wants it: port 1080 is 0x0438 and goes out as 4, 56.
void AppendPort(TIdBytes& aBytes, uint16_t aPort) {
  aBytes.push_back(uint8_t(aPort >> 8));
  aBytes.push_back(uint8_t(aPort));
}

// "[::1]" as written in URLs names the address ::1.
String StripBrackets(const String& aHost) {
  // The size test comes first because front and back of an empty string are undefined. "[]" yields
  // an empty host.
  if (aHost.size() >= 2 && aHost.front() == '[' && aHost.back() == ']') return aHost.substr(1, aHost.size() - 2);
  return aHost;
}

// ATYP, the address and the port, as in a request and a datagram header.
void AppendSocks5Address(TIdBytes& aBytes, const String& aHost, uint16_t aPort) {
  const String host = StripBrackets(aHost);
  // A literal address travels as its raw bytes. Anything else is sent as text, so the name is
  // resolved by the proxy and not here.
  if (const auto ip = TIdIPAddress::MakeAddressObject(host)) {
    aBytes.push_back(ip->AddrType == Id_IPv4 ? kAtypIPv4 : kAtypIPv6);
    const TIdBytes raw = ip->HToNBytes();
    aBytes.insert(aBytes.end(), raw.begin(), raw.end());
  } else {
    // The length byte carries at most 255: a longer name is refused rather
    // than cut, which would ask for another host.
    if (host.size() > kMaxField) EIdSocksInvalidRequest::Toss(RSSocksHostNameTooLong);
    aBytes.push_back(kAtypName);
    aBytes.push_back(uint8_t(host.size()));
    Append(aBytes, host);
  }
  AppendPort(aBytes, aPort);
}

String IPv4FromBytes(const uint8_t* aBytes) {
  // Each byte is widened before its shift: a plain uint8_t becomes a signed int, and a first byte
  // of 128 or more shifted by 24 would reach the sign bit.
  return LongWordToIPv4Text(uint32_t(aBytes[0]) << 24 | uint32_t(aBytes[1]) << 16 | uint32_t(aBytes[2]) << 8 |
                            aBytes[3]);
}

}  // namespace

// ---- TIdSocksReplyParser --------------------------------------------------------------

TIdSocksReplyParser::TIdSocksReplyParser(TIdSocksReplyKind aKind) : Kind(aKind) {
  // The datagram header's address type is in its fourth byte, like a reply's.
  FNeed = aKind == srkSocks5Datagram ? 4 : 2;
}

// Tells whether the code byte means success, which differs by reply kind. A method reply always
// passes here, because only AuthenticateSocks5Connection knows which method was offered and
// compares it.
bool TIdSocksReplyParser::Granted() const {
  switch (Kind) {
    case srkSocks4: return Code == kSocks4Granted;
    case srkSocks5Method: return true;
    default: return Code == 0;
  }
}

// Collects input in FBytes until FNeed bytes are there, then lets Advance judge them and perhaps
// raise FNeed. A reply may arrive in pieces over several calls. aUsed tells how much of this input
// was taken, and a finished parser takes nothing more.
TIdProxyReplyStep TIdSocksReplyParser::Feed(std::span<const uint8_t> aInput, size_t& aUsed) {
  aUsed = 0;
  if (FState == stDone) return prsDone;
  for (;;) {
    // Never takes more than the current step needs, so bytes behind the reply stay with the
    // caller. They may be the first data of the tunnelled connection or the payload of a datagram.
    const size_t take = std::min(FNeed - FHave, aInput.size() - aUsed);
    std::memcpy(FBytes.data() + FHave, aInput.data() + aUsed, take);
    FHave += take;
    aUsed += take;
    if (FHave < FNeed) return prsNeedMore;
    const TIdProxyReplyStep step = Advance();
    if (step != prsNeedMore) return step;
  }
}

// Called only when FHave has reached FNeed. FNeed counts from the start of the reply, not from the
// current step, so each return of prsNeedMore must have raised it, or Feed would loop without end.
TIdProxyReplyStep TIdSocksReplyParser::Advance() {
  switch (FState) {
    case stHead:
      Version = FBytes[0];
      Code = FBytes[1];
      switch (Kind) {
        case srkSocks4:
          // RFC 1928's predecessor answers with VN 0; some servers echo 4.
          if (Version != 0 && Version != 4) break;
          // A refusal is complete after two bytes; the other six are not waited for.
          if (!Granted()) return FState = stDone, prsDone;
          // FNeed doubles as the progress mark: 2 means only version and code are in, 8 means the
          // port and address have followed.
          if (FNeed == 2) {
            FNeed = 8;
            return prsNeedMore;
          }
          Port = uint16_t(FBytes[2] << 8 | FBytes[3]);
          Address = IPv4FromBytes(&FBytes[4]);
          IPVersion = Id_IPv4;
          return FState = stDone, prsDone;
        case srkSocks5Method:
          if (Version != 5) break;
          return FState = stDone, prsDone;
        case srkSocks5Auth:
          if (Version != 1) break;
          return FState = stDone, prsDone;
        case srkSocks5:
        case srkSocks5Datagram:
          if (Kind == srkSocks5) {
            if (Version != 5) break;
            // A refusal ends here, before the address type is looked at, so Address and Port are
            // not filled from it.
            if (!Granted()) return FState = stDone, prsDone;
          } else if (FBytes[2] != 0) {
            Fault = srfFragment;  // RFC 1928 section 7: no reassembly, drop it
            return prsBad;
          }
          // Only a reply passes here with 2. A datagram header starts with FNeed at 4, since its
          // fragment byte and address type are needed at once.
          if (FNeed == 2) {
            FNeed = 4;
            return prsNeedMore;
          }
          AddressType = FBytes[3];
          if (AddressType == kAtypIPv4) {
            // Four head bytes, the address and the port: 10 bytes for IPv4, 22 for IPv6 below.
            FNeed = 4 + 4 + 2;
          } else if (AddressType == kAtypIPv6) {
            FNeed = 4 + 16 + 2;
          } else if (AddressType == kAtypName) {
            // The length of a name is known only after its length byte, the fifth, so this form
            // needs one step more.
            FNeed = 5;
            FState = stNameLength;
            return prsNeedMore;
          } else {
            Fault = srfAddressType;
            return prsBad;
          }
          FState = stAddress;
          return prsNeedMore;
      }
      // Reached by the breaks above, when the version byte does not fit the kind of reply.
      Fault = srfVersion;
      return prsBad;
    case stNameLength:
      // Head and length byte, the name, the port: an 11-byte name gives 5 + 11 + 2 = 18. The
      // largest value is 5 + 255 + 2 = 262, which FBytes must be able to hold.
      FNeed = 5 + size_t(FBytes[4]) + 2;
      FState = stAddress;
      return prsNeedMore;
    case stAddress:
      TakeAddress(4);
      return FState = stDone, prsDone;
    case stDone:
      break;
  }
  return prsDone;
}

// aAt is the index just behind the address type. The caller must have all bytes up to the port in
// FBytes, as nothing is checked here. For a name IPVersion is left alone, so Bind and Listen
// choose a version themselves when they resolve it.
void TIdSocksReplyParser::TakeAddress(size_t aAt) {
  size_t end;
  if (AddressType == kAtypIPv4) {
    Address = IPv4FromBytes(&FBytes[aAt]);
    IPVersion = Id_IPv4;
    end = aAt + 4;
  } else if (AddressType == kAtypIPv6) {
    TIdIPv6Address words;
    for (size_t i = 0; i < 8; ++i) words[i] = uint16_t(FBytes[aAt + 2 * i] << 8 | FBytes[aAt + 2 * i + 1]);
    Address = IPv6WordsToText(words);
    IPVersion = Id_IPv6;
    end = aAt + 16;
  } else {
    // For a name, aAt points at the length byte and the text starts one further on. With aAt 4 and
    // length 11 the text fills bytes 5 to 15, and the port is in 16 and 17.
    const size_t length = FBytes[aAt];
    Address.assign(reinterpret_cast<const char*>(&FBytes[aAt + 1]), length);
    end = aAt + 1 + length;
  }
  Port = uint16_t(FBytes[end] << 8 | FBytes[end + 1]);
}

// ---- requests -------------------------------------------------------------------------

TIdBytes MakeSocks4Request(uint8_t aCommand, uint16_t aPort, uint32_t aIPv4, const String& aUserId,
                           const String* aHostName4A) {
  // Both fields end with a zero byte: one inside would end them early.
  if (aUserId.find('\0') != String::npos || (aHostName4A && aHostName4A->find('\0') != String::npos))
    EIdSocksInvalidRequest::Toss(RSSocksZeroByte);
  if (aUserId.size() > kMaxField) EIdSocksInvalidRequest::Toss(RSSocksUserNameTooLong);
  if (aHostName4A && aHostName4A->size() > kMaxField) EIdSocksInvalidRequest::Toss(RSSocksHostNameTooLong);
  TIdBytes result{4, aCommand};
  AppendPort(result, aPort);
  if (aHostName4A) aIPv4 = 1;  // 0.0.0.1: the name follows
  // Highest byte first, so the marker value 1 goes out as 0, 0, 0, 1.
  for (int shift = 24; shift >= 0; shift -= 8) result.push_back(uint8_t(aIPv4 >> shift));
  Append(result, aUserId);
  result.push_back(0);
  if (aHostName4A) {
    Append(result, *aHostName4A);
    result.push_back(0);
  }
  return result;
}

TIdBytes MakeSocks5Greeting(TSocksAuthentication aAuthentication) {
  // Exactly one method is offered, 2 for user name and password or 0 for none, so the proxy has no
  // choice to make beyond taking or refusing it.
  return {5, 1, uint8_t(aAuthentication == saUsernamePassword ? 2 : 0)};
}

TIdBytes MakeSocks5Auth(const String& aUsername, const String& aPassword) {
  // RFC 1929 carries 255 bytes of each; a cut credential would be another one.
  if (aUsername.size() > kMaxField) EIdSocksInvalidRequest::Toss(RSSocksUserNameTooLong);
  if (aPassword.size() > kMaxField) EIdSocksInvalidRequest::Toss(RSSocksPasswordTooLong);
  String packet(1, '\x01');
  // A length above 127 may turn negative as a char, but the copy into bytes at the end restores
  // it: 255 goes out as 255.
  packet += char(aUsername.size());
  packet += aUsername;
  packet += char(aPassword.size());
  packet += aPassword;
  return TIdBytes(packet.begin(), packet.end());
}

TIdBytes MakeSocks5Request(uint8_t aCommand, const String& aHost, uint16_t aPort) {
  // Version, command and a reserved zero. With an IPv4 host the whole request has 3 + 1 + 4 + 2 =
  // 10 bytes.
  TIdBytes result{5, aCommand, 0};
  AppendSocks5Address(result, aHost, aPort);
  return result;
}

TIdBytes MakeSocks5DatagramHeader(const String& aHost, uint16_t aPort) {
  // Two reserved bytes and fragment number 0, which marks a datagram that stands alone.
  TIdBytes result{0, 0, 0};
  AppendSocks5Address(result, aHost, aPort);
  return result;
}

// Returns only for a well-formed reply that grants the request. Fault is looked at first, because
// the code byte of a malformed reply means nothing. The cases have no break: Toss raises, so
// control does not run on into the next one.
void CheckSocksReply(const TIdSocksReplyParser& aReply) {
  switch (aReply.Fault) {
    case srfNone: break;
    case srfVersion: EIdSocksReplyError::Toss(Format(RSSocksReplyVersion, {int32_t(aReply.Version)}));
    case srfAddressType:
    case srfFragment: EIdSocksUnknownError::Toss(RSSocksUnknownError);
  }
  if (aReply.Granted()) return;
  if (aReply.Kind == srkSocks4) {
    switch (aReply.Code) {
      case 91: EIdSocksRequestFailed::Toss(RSSocksRequestFailed);
      case 92: EIdSocksRequestServerFailed::Toss(RSSocksRequestServerFailed);
      case 93: EIdSocksRequestIdentFailed::Toss(RSSocksRequestIdentFailed);
      default: EIdSocksUnknownError::Toss(RSSocksUnknownError);
    }
  }
  // Any status but 0 is a failed sign-in. This must come before the switch below, whose codes
  // belong to request replies.
  if (aReply.Kind == srkSocks5Auth) EIdSocksAuthError::Toss(RSSocksAuthError);
  switch (aReply.Code) {
    case 1: EIdSocksServerGeneralError::Toss(RSSocksServerGeneralError);
    case 2: EIdSocksServerPermissionError::Toss(RSSocksServerPermissionError);
    case 3: EIdSocksServerNetUnreachableError::Toss(RSSocksServerNetUnreachableError);
    case 4: EIdSocksServerHostUnreachableError::Toss(RSSocksServerHostUnreachableError);
    case 5: EIdSocksServerConnectionRefusedError::Toss(RSSocksServerConnectionRefusedError);
    case 6: EIdSocksServerTTLExpiredError::Toss(RSSocksServerTTLExpiredError);
    case 7: EIdSocksServerCommandError::Toss(RSSocksServerCommandError);
    case 8: EIdSocksServerAddressError::Toss(RSSocksServerAddressError);
    default: EIdSocksUnknownError::Toss(RSSocksUnknownError);
  }
}

// ---- TIdSocksInfo ---------------------------------------------------------------------

TIdSocksInfo::TIdSocksInfo(TComponent* aOwner) : TIdCustomTransparentProxy(aOwner) {
  Port = 1080;
  // Holds the TCP connection that accompanies a UDP association. It is made once here, then opened
  // and closed by OpenUDP and CloseUDP.
  FUDPSocksAssociation.reset(new TIdIOHandlerStack());
}

TIdSocksInfo::~TIdSocksInfo() = default;

// The control connection is not copied: each object keeps its own. A source of another type is
// left to the base class.
void TIdSocksInfo::Assign(const TPersistent* aSource) {
  if (const auto* source = dynamic_cast<const TIdSocksInfo*>(aSource)) {
    Authentication = source->Authentication;
    Version = source->Version;
  }
  TIdCustomTransparentProxy::Assign(aSource);
}

// Feeds the parser until the reply is finished or the deadline ends the wait. SOCKS errors pass
// unchanged; any other exception becomes EIdSocksServerRespondError with the original as its inner
// exception. A malformed or refusing reply is not judged here, so CheckSocksReply must follow.
void TIdSocksInfo::ReadReply(TIdIOHandler* aIOHandler, TDeadline aDeadline, TIdSocksReplyParser& aReply) {
  try {
    ReadProxyReply(aIOHandler, aDeadline,
                   [&aReply](std::span<const uint8_t> aInput, size_t& aUsed) { return aReply.Feed(aInput, aUsed); });
  } catch (const EIdSocksError&) {
    throw;
  } catch (...) {
    EIdSocksServerRespondError error(RSSocksServerRespondError);
    error.SetInnerException(std::current_exception());
    throw error;
  }
}

void TIdSocksInfo::NegotiateProxy(TIdIOHandler* aIOHandler, const String& aHost, TIdIPVersion /*aIPVersion*/,
                                  uint16_t aPort) {
  // One deadline is shared by all replies of the handshake, so a slow proxy does not get a fresh
  // allowance for each step.
  const TDeadline deadline = ReplyDeadline(aIOHandler);
  switch (Version) {
    case svSocks4:
    case svSocks4A: MakeSocks4Connection(aIOHandler, aHost, aPort, deadline); break;
    case svSocks5: MakeSocks5Connection(aIOHandler, aHost, aPort, deadline); break;
    case svNoSocks: break;
  }
}

void TIdSocksInfo::MakeSocks4Request(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort,
                                     uint8_t aCommand) {
  TIdBytes request;
  if (Version == svSocks4A) {
    // The nyx:: is needed: inside the class, the member of the same name hides the free function.
    // The name itself goes to the proxy, so no lookup happens here.
    request = nyx::MakeSocks4Request(aCommand, aPort, 0, Username, &aHost);
  } else {
    bool error = false;
    // Plain SOCKS 4 carries only an IPv4 address, so the host is resolved on this side, and for
    // IPv4 only.
    const String address = StackInstance()->ResolveHost(StripBrackets(aHost), Id_IPv4);
    const uint32_t ip = IPv4TextToLongWord(address, error);
    request = nyx::MakeSocks4Request(aCommand, aPort, ip, Username, nullptr);
  }
  // Straight to the socket: an open write buffer would keep it from the proxy.
  aIOHandler->WriteDirect(request);
}

void TIdSocksInfo::MakeSocks4Connection(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort,
                                        TDeadline aDeadline) {
  MakeSocks4Request(aIOHandler, aHost, aPort, kCmdConnect);
  TIdSocksReplyParser reply(srkSocks4);
  ReadReply(aIOHandler, aDeadline, reply);
  CheckSocksReply(reply);
}

void TIdSocksInfo::AuthenticateSocks5Connection(TIdIOHandler* aIOHandler, TDeadline aDeadline) {
  // Checked first, so nothing goes out for credentials the protocol cannot carry.
  TIdBytes auth;
  if (Authentication == saUsernamePassword) auth = MakeSocks5Auth(Username, Password);
  const TIdBytes greeting = MakeSocks5Greeting(Authentication);
  aIOHandler->WriteDirect(greeting);
  TIdSocksReplyParser method(srkSocks5Method);
  ReadReply(aIOHandler, aDeadline, method);
  CheckSocksReply(method);
  // The answer must be the method offered. A proxy that accepts none replies 255, which fails
  // here, and so does a 0 when 2 was offered.
  if (method.Code != greeting[2]) EIdSocksAuthMethodError::Toss(RSSocksAuthMethodError);
  if (Authentication != saUsernamePassword) return;
  aIOHandler->WriteDirect(auth);
  TIdSocksReplyParser status(srkSocks5Auth);
  ReadReply(aIOHandler, aDeadline, status);
  CheckSocksReply(status);
}

void TIdSocksInfo::MakeSocks5Request(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort,
                                     uint8_t aCommand) {
  aIOHandler->WriteDirect(nyx::MakeSocks5Request(aCommand, aHost, aPort));
}

void TIdSocksInfo::MakeSocks5Connection(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort,
                                        TDeadline aDeadline) {
  // Built before the greeting: a name the request cannot carry sends nothing.
  const TIdBytes request = nyx::MakeSocks5Request(kCmdConnect, aHost, aPort);
  AuthenticateSocks5Connection(aIOHandler, aDeadline);
  aIOHandler->WriteDirect(request);
  TIdSocksReplyParser reply(srkSocks5);
  ReadReply(aIOHandler, aDeadline, reply);
  CheckSocksReply(reply);
}

// Opens the connection to the proxy and asks it to listen for one incoming connection on our
// behalf. The address it listens on is stored as the handler's binding, to be passed on to the
// other side. The connection stays open, since the second reply, read by Listen, arrives on it.
void TIdSocksInfo::Bind(TIdIOHandler* aIOHandler, const String& aHost, uint16_t aPort, TIdIPVersion aIPVersion) {
  if (Version == svNoSocks) return;
  auto* handler = dynamic_cast<TIdIOHandlerSocket*>(aIOHandler);
  Assert(handler != nullptr, "TIdSocksInfo.Bind: not a socket I/O handler");
  const bool v5 = Version == svSocks5;
  const TIdBytes request5 = v5 ? nyx::MakeSocks5Request(kCmdBind, aHost, aPort) : TIdBytes();
  // SOCKS 4 works with IPv4 addresses only, so the proxy itself is then reached over IPv4 as well.
  handler->OpenStraight(Host, Port, v5 ? IPVersion : Id_IPv4);
  try {
    const TDeadline deadline = ReplyDeadline(handler);
    TIdSocksReplyParser reply(v5 ? srkSocks5 : srkSocks4);
    if (v5) {
      AuthenticateSocks5Connection(handler, deadline);
      handler->WriteDirect(request5);
    } else {
      MakeSocks4Request(handler, aHost, aPort, kCmdBind);
    }
    ReadReply(handler, deadline, reply);
    CheckSocksReply(reply);
    String address = reply.Address;
    TIdIPVersion version = reply.IPVersion;
    if (v5 && reply.AddressType == kAtypName) {
      version = aIPVersion;
      address = StackInstance()->ResolveHost(address, version);
    }
    // An unspecified address means the proxy's own (RFC 1928 section 6).
    if (address == "0.0.0.0" || address == "::" || CanonicalIPv6Text(address) == "0:0:0:0:0:0:0:0") {
      address = handler->Binding()->PeerIP();
      version = handler->Binding()->IPVersion();
    }
    handler->Binding()->SetBinding(address, reply.Port, version);
  } catch (...) {
    handler->Close();
    throw;
  }
}

// Waits for the second reply to a bind, which the proxy sends once the other side has connected,
// and stores that side as the peer. False means that nothing came within aTimeOut or that no SOCKS
// version is set; a refusal raises.
bool TIdSocksInfo::Listen(TIdIOHandler* aIOHandler, int32_t aTimeOut) {
  if (Version == svNoSocks) return false;
  auto* handler = dynamic_cast<TIdIOHandlerSocket*>(aIOHandler);
  Assert(handler != nullptr, "TIdSocksInfo.Listen: not a socket I/O handler");
  // The buffer is asked first: the second reply may have been read together with the first, and
  // then the socket would not become readable for it.
  if (handler->InputBufferIsEmpty() && !handler->Readable(aTimeOut)) return false;
  TIdSocksReplyParser reply(Version == svSocks5 ? srkSocks5 : srkSocks4);
  // aTimeOut covers only the wait for the first byte; the rest of the reply gets a deadline of its
  // own.
  ReadReply(handler, ReplyDeadline(handler), reply);
  CheckSocksReply(reply);
  String address = reply.Address;
  TIdIPVersion version = reply.IPVersion;
  if (reply.AddressType == kAtypName) {
    version = handler->IPVersion;
    address = StackInstance()->ResolveHost(address, version);
  }
  handler->Binding()->SetPeer(address, reply.Port, version);
  return true;
}

void TIdSocksInfo::CheckUDPVersion() const {
  if (Version == svSocks4 || Version == svSocks4A)
    EIdSocksUDPNotSupportedBySOCKSVersion::Toss(RSSocksUDPNotSupported);
}

// On success the control connection is left open on purpose, because under RFC 1928 the
// association ends when that connection does.
void TIdSocksInfo::OpenUDP(TIdSocketHandle* aHandle, const String&, uint16_t, TIdIPVersion) {
  CheckUDPVersion();
  if (Version == svNoSocks) return;
  TIdIOHandlerStack* control = FUDPSocksAssociation.get();
  try {
    control->SetHost(Host);
    control->SetPort(Port);
    control->IPVersion = IPVersion;
    control->Open();
    const TDeadline deadline = ReplyDeadline(control);
    AuthenticateSocks5Connection(control, deadline);
    // The unspecified address with port 0 tells the proxy that we do not name in advance where our
    // datagrams will come from.
    MakeSocks5Request(control, IPVersion == Id_IPv4 ? "0.0.0.0" : "::0", 0, kCmdUDPAssociate);
    TIdSocksReplyParser reply(srkSocks5);
    ReadReply(control, deadline, reply);
    CheckSocksReply(reply);
    // The relay is on the proxy we reached, at the port it named; the address
    // it names is often unspecified.
    const TIdIPVersion version = control->Binding()->IPVersion();
    aHandle->SetPeer(control->Binding()->PeerIP(), reply.Port, version);
    // A socket the caller has already allocated is kept. A new one takes the IP version of the
    // control connection, as the relay is reached at the same address, and the version must be set
    // before the socket exists.
    if (!aHandle->HandleAllocated()) {
      aHandle->SetIPVersion(version);
      aHandle->AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
    }
    // Connecting a datagram socket fixes its destination, which lets SendToUDP use a plain Send,
    // and the system then delivers only datagrams coming from the relay.
    aHandle->Connect();
  } catch (...) {
    control->Close();
    throw;
  }
}

// Ends the association only; the datagram socket stays with the caller.
void TIdSocksInfo::CloseUDP(TIdSocketHandle*) {
  CheckUDPVersion();
  FUDPSocksAssociation->Close();
}

void TIdSocksInfo::SendToUDP(TIdSocketHandle* aHandle, const String& aHost, uint16_t aPort, TIdIPVersion,
                             const TIdBytes& aBuffer) {
  CheckUDPVersion();
  // Header and data must leave in one datagram, so an IPv4 target takes 10 bytes from the room for
  // data.
  TIdBytes datagram = MakeSocks5DatagramHeader(aHost, aPort);
  datagram.insert(datagram.end(), aBuffer.begin(), aBuffer.end());
  aHandle->Send(datagram);
}

// The size of aBuffer is the most the caller accepts; it is not resized, and the result tells how
// many bytes are valid. Returns 0 when nothing arrives in time and also when a datagram is dropped
// for an unusable header. aPeerIP may receive a name if the relay sends one.
int32_t TIdSocksInfo::RecvFromUDP(TIdSocketHandle* aHandle, TIdBytes& aBuffer, String& aPeerIP,
                                  uint16_t& aPeerPort, TIdIPVersion& aIPVersion, int32_t aMSec) {
  CheckUDPVersion();
  aPeerIP.clear();
  aPeerPort = 0;
  aIPVersion = Id_IPv4;
  if (!aHandle->Readable(aMSec)) return 0;
  // Room for the longest header (a 255-byte name) besides the data.
  TIdBytes datagram(aBuffer.size() + 4 + 1 + 255 + 2);
  const int32_t count = aHandle->Receive(std::span<uint8_t>(datagram));
  if (count <= 0) return 0;
  TIdSocksReplyParser header(srkSocks5Datagram);
  size_t used = 0;
  // A datagram comes whole, so prsNeedMore here means a header cut short, and it is dropped like a
  // fragment.
  if (header.Feed(std::span<const uint8_t>(datagram.data(), size_t(count)), used) != prsDone) return 0;
  aPeerIP = header.Address;
  aPeerPort = header.Port;
  aIPVersion = header.IPVersion;
  // used is the header's length: of 110 bytes received with an IPv4 header, 110 - 10 = 100 are
  // data. What exceeds aBuffer is cut off.
  const size_t length = std::min(size_t(count) - used, aBuffer.size());
  std::copy_n(datagram.begin() + std::ptrdiff_t(used), length, aBuffer.begin());
  return int32_t(length);
}

}  // namespace nyx
