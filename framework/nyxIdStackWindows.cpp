/*
 * Carries out the stack's socket, name lookup and option calls through the functions of namespace
 * Winsock2, and asks Linux directly for the local addresses. Addresses travel as TSockAddrStorage:
 * MakeSockAddr builds one from text and port, ReadSockAddr takes it apart, and both rely on the
 * base class for the text. The first TIdStackWindows sets the library up, which has to happen
 * before the other calls. The socket list keeps its handles behind a lock, and its select calls
 * work on copies, because select overwrites the sets it is given. Sending a whole file to a socket
 * is a separate function, offered through ServeFileHook.
 */
#include "framework/nyxIdStackWindows.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "framework/nyxIdText.h"
#include "framework/nyxIdWship6.h"
#include "platform/Format.h"

namespace nyx {

namespace W = Winsock2;

// ---- registration ---------------------------------------------------------------------

namespace {

TIdStack* NewStackWindows() { return new TIdStackWindows; }
TIdSocketList* NewSocketListWindows() { return new TIdSocketListWindows; }

// Whether this process has set the socket library up; guarded by the stack's
// creation lock.
bool gSocketsSetUp = false;

}  // namespace

TIdStackClass GStackClass = &NewStackWindows;
// Select belongs with this factory: it recognises lists by their class and treats a list of
// another class as if none had been given.
TIdSocketListClass GSocketListClass = {&NewSocketListWindows, &TIdSocketListWindows::Select};

// ---- TIdStackWindows ------------------------------------------------------------------------

TIdStackWindows::TIdStackWindows() {
  // (Also set up again when someone unloaded the library meanwhile.)
  if (gSocketsSetUp && WinsockLoaded()) return;
  // The flag is set only after both steps succeed, so when the first setup fails the next stack
  // constructed tries again.
  try {
    LoadWinsock();
    InitWship6();
  } catch (const Exception& e) {
    EIdStackInitializationFailed outer(e.Message());
    // The original exception travels inside the new one. It can be fetched only here, while the
    // handler is still active.
    outer.SetInnerException(std::current_exception());
    throw outer;
  }
  gSocketsSetUp = true;
}

namespace {

// The Winsock address of one family (TSockAddrIn or TSockAddrIn6) into addr.
template <class TAddr>
int32_t StoreSockAddr(TIdStackBSDBase& stack, const String& ip, TIdPort port, TIdIPVersion version,
                      uint16_t family, TSockAddrStorage& addr, bool emptyIsAny) {
  // Fields not set below go out as zero. An address left at zero is the any address, which is what
  // an empty ip means when emptyIsAny is set; otherwise empty text goes to the parser like any
  // other.
  TAddr a{};
  a.Family = family;
  // The parentheses keep a system header's function-like htons macro from being expanded after the
  // namespace name.
  a.Port = (W::htons)(port);
  if (!(emptyIsAny && ip.empty())) stack.TranslateStringToTInAddr(ip, a.Addr.Bytes, version);
  std::memcpy(&addr, &a, sizeof a);
  // The result is the size of this family's own structure, not of the larger storage, and is the
  // length to hand to bind, connect or sendto.
  return sizeof a;
}

// ip and port of an address of one family.
template <class TAddr>
void LoadSockAddr(TIdStackBSDBase& stack, const TSockAddrStorage& addr, TIdIPVersion found, String& ip,
                  TIdPort& port, TIdIPVersion& version) {
  TAddr a;
  std::memcpy(&a, &addr, sizeof a);
  ip = stack.TranslateTInAddrToString(a.Addr.Bytes, found);
  port = (W::ntohs)(a.Port);
  version = found;
}

}  // namespace

// Bind and the version probe pass emptyIsAny, as they name a local end. Connect, WSSendTo and the
// checksum need a real destination and do not. Bad address text raises, so callers build the
// address before they open anything that would need closing.
int32_t TIdStackWindows::MakeSockAddr(const String& ip, TIdPort port, TIdIPVersion version,
                                      TSockAddrStorage& addr, bool emptyIsAny) {
  std::memset(&addr, 0, sizeof addr);
  switch (version) {
    case Id_IPv4: return StoreSockAddr<TSockAddrIn>(*this, ip, port, version, Id_AF_INET, addr, emptyIsAny);
    case Id_IPv6: return StoreSockAddr<TSockAddrIn6>(*this, ip, port, version, Id_AF_INET6, addr, emptyIsAny);
  }
  throw EIdIPVersionUnsupported();
}

// For a family other than the two it returns false and leaves ip, port and version untouched.
// Raising is left to the caller, because Accept has a socket to close first.
bool TIdStackWindows::ReadSockAddr(const TSockAddrStorage& addr, String& ip, TIdPort& port,
                                   TIdIPVersion& version) {
  if (addr.Family == Id_AF_INET) {
    LoadSockAddr<TSockAddrIn>(*this, addr, Id_IPv4, ip, port, version);
    return true;
  }
  if (addr.Family == Id_AF_INET6) {
    LoadSockAddr<TSockAddrIn6>(*this, addr, Id_IPv6, ip, port, version);
    return true;
  }
  return false;
}

namespace {

// Frees a resolver list on every way out.
struct TAddrInfoList {
  TAddrInfoW* Head = nullptr;
  ~TAddrInfoList() {
    if (Head) W::FreeAddrInfoW(Head);
  }
};

// Asking for one socket type keeps the resolver from listing the same address once per type.
TAddrInfoW StreamHints(TIdIPVersion version, int32_t flags) {
  TAddrInfoW hints{};
  hints.Family = IdIPFamily(version);
  hints.SockType = Id_SOCK_STREAM;
  hints.Flags = flags;
  return hints;
}

}  // namespace

String TIdStackWindows::LookupHostAddress(const String& host, TIdIPVersion version) {
  if (version != Id_IPv4 && version != Id_IPv6) throw EIdIPVersionUnsupported();
  TAddrInfoW hints = StreamHints(version, 0);
  // Declared before the lookup so that its destructor frees the result on the exceptions below as
  // well as on return.
  TAddrInfoList list;
  int32_t r = W::GetAddrInfoW(host.c_str(), nullptr, &hints, &list.Head);
  // The resolver has its own error codes; they are mapped to Winsock codes so that callers meet
  // one set of numbers. The host goes along for the message.
  if (r != 0) RaiseSocketErrorFor(EAIToWSAError(r), host);
  TSockAddrStorage addr{};
  // Only the first address found is used. The copy is held to the smaller of the two sizes, and
  // the zeroed storage covers a shorter address.
  std::memcpy(&addr, list.Head->Addr, std::min(list.Head->AddrLen, sizeof addr));
  String ip;
  TIdPort port;
  TIdIPVersion found;
  if (!ReadSockAddr(addr, ip, port, found)) throw EIdIPVersionUnsupported();
  return ip;
}

String TIdStackWindows::HostByAddress(const String& address, TIdIPVersion version) {
  // The numeric flag makes the resolver parse the address and refuse a host name, so this first
  // step asks no name server.
  TAddrInfoW hints = StreamHints(version, Id_AI_NUMERICHOST);
  TAddrInfoList list;
  int32_t r = W::GetAddrInfoW(address.c_str(), nullptr, &hints, &list.Head);
  if (r != 0) RaiseSocketError(EAIToWSAError(r));
  char host[NI_MAXHOST] = {};
  // Without the name-required flag an address that has no name would come back as its own digits;
  // with it the call fails and raises.
  r = W::GetNameInfoW(list.Head->Addr, int32_t(list.Head->AddrLen), host, NI_MAXHOST, nullptr, 0, Id_NI_NAMEREQD);
  if (r != 0) RaiseSocketError(EAIToWSAError(r));
  return host;
}

String TIdStackWindows::QueryHostName() {
  char name[250] = {};
  // A failure gives an empty name, not an exception.
  if (W::gethostname(name, sizeof name) != 0) return {};
  return name;
}

TIdStackSocketHandle TIdStackWindows::Accept(TIdStackSocketHandle handle, String& ip, TIdPort& port,
                                             TIdIPVersion& version) {
  TSockAddrStorage addr{};
  int32_t len = sizeof addr;
  TIdStackSocketHandle result = W::accept(handle, reinterpret_cast<TSockAddr*>(&addr), &len);
  // A failed accept is returned and not raised, with ip, port and version unchanged, so the caller
  // has to test the result.
  if (result == INVALID_SOCKET) return result;
  if (!ReadSockAddr(addr, ip, port, version)) {
    // The connection is already open here and the caller never gets its handle, so it would leak
    // if it were not closed before the exception.
    W::closesocket(result);
    throw EIdIPVersionUnsupported();
  }
  return result;
}

void TIdStackWindows::Bind(TIdStackSocketHandle handle, const String& ip, TIdPort port, TIdIPVersion version) {
  TSockAddrStorage addr;
  // An empty ip binds to every local address of that version.
  int32_t len = MakeSockAddr(ip, port, version, addr, true);
  if (W::bind(handle, reinterpret_cast<TSockAddr*>(&addr), len) == SOCKET_ERROR)
    RaiseSocketErrorFor(WSGetLastError(), SocketAddressText(ip, port));
}

void TIdStackWindows::Connect(TIdStackSocketHandle handle, const String& ip, TIdPort port,
                              TIdIPVersion version) {
  TSockAddrStorage addr;
  int32_t len = MakeSockAddr(ip, port, version, addr, false);
  if (W::connect(handle, reinterpret_cast<TSockAddr*>(&addr), len) == SOCKET_ERROR)
    RaiseSocketErrorFor(WSGetLastError(), SocketAddressText(ip, port));
}

// A negative linger state ends the sending side first, so the peer sees an orderly end of data,
// and then closes. Otherwise the close itself is governed by the linger option: with 0 it drops
// unsent data and resets the connection, with 5 it may wait up to five seconds for the data to go
// out.
void TIdStackWindows::Disconnect(TIdStackSocketHandle handle) {
  int32_t linger = LingerState();
  if (linger < 0) {
    ShutdownSocket(handle, Id_SD_SEND);
    CloseSocketHandle(handle);
    return;
  }
  // The socket is closed even when setting the option fails, or it would leak.
  try {
    TLinger l{1, uint16_t(linger)};
    SetSocketOption(handle, Id_SOL_SOCKET, Id_SO_LINGER, &l, int32_t(sizeof l));
  } catch (...) {
    CloseSocketHandle(handle);
    throw;
  }
  CloseSocketHandle(handle);
}

// The result is handed back unchecked, unlike most calls here; argument is both input and output.
int32_t TIdStackWindows::IOControl(TIdStackSocketHandle handle, uint32_t command, uint32_t& argument) {
  return W::ioctlsocket(handle, int32_t(command), &argument);
}

void TIdStackWindows::GetPeerName(TIdStackSocketHandle handle, String& ip, TIdPort& port, TIdIPVersion& version) {
  ReadSocketAddress(W::getpeername, handle, ip, port, version);
}

void TIdStackWindows::GetSocketName(TIdStackSocketHandle handle, String& ip, TIdPort& port,
                                    TIdIPVersion& version) {
  ReadSocketAddress(W::getsockname, handle, ip, port, version);
}

// The two system calls have the same signature, so one routine serves the local and the remote end
// and the caller passes the function to use.
void TIdStackWindows::ReadSocketAddress(TgetpeernameProc call, TIdStackSocketHandle handle, String& ip,
                                        TIdPort& port, TIdIPVersion& version) {
  TSockAddrStorage addr{};
  int32_t len = sizeof addr;
  CheckForSocketError(call(handle, reinterpret_cast<TSockAddr*>(&addr), &len));
  if (!ReadSockAddr(addr, ip, port, version)) throw EIdIPVersionUnsupported();
}

uint16_t TIdStackWindows::HostToNetwork(uint16_t value) { return (W::htons)(value); }
uint32_t TIdStackWindows::HostToNetwork(uint32_t value) { return (W::htonl)(value); }
uint64_t TIdStackWindows::HostToNetwork(uint64_t value) {
  // The halves change places and each is converted.
  return (uint64_t((W::htonl)(uint32_t(value))) << 32) | (W::htonl)(uint32_t(value >> 32));
}
uint16_t TIdStackWindows::NetworkToHost(uint16_t value) { return (W::ntohs)(value); }
uint32_t TIdStackWindows::NetworkToHost(uint32_t value) { return (W::ntohl)(value); }
uint64_t TIdStackWindows::NetworkToHost(uint64_t value) {
  return (uint64_t((W::ntohl)(uint32_t(value))) << 32) | (W::ntohl)(uint32_t(value >> 32));
}

void TIdStackWindows::Listen(TIdStackSocketHandle handle, int32_t backlog) {
  CheckForSocketError(W::listen(handle, backlog));
}

int32_t TIdStackWindows::WSGetLastError() {
  int32_t code = W::WSAGetLastError();
  // The system status for an unreachable host, as some Windows versions report it.
  if (uint32_t(code) == 0xC000023Du) return WSAEHOSTUNREACH;
  return code;
}

void TIdStackWindows::WSSetLastError(int32_t code) { W::WSASetLastError(code); }

String TIdStackWindows::WSTranslateSocketErrorMsg(int32_t code) {
  if (code == WSAHOST_NOT_FOUND) return FormatEnglish(RSStackError, {code, "Host not found."});
  return TIdStackBSDBase::WSTranslateSocketErrorMsg(code);
}

int32_t TIdStackWindows::ReceiveMsg(TIdStackSocketHandle handle, TIdBytes& buffer, TIdPacketInfo& packetInfo) {
  // The provider offers no WSARecvMsg: the destination is taken to be of the
  // source's version and is otherwise unknown.
  String ip;
  TIdPort port = 0;
  TIdIPVersion version = Id_IPv4;
  // A failed receive leaves ip, port and version at the values set above, and its negative result
  // is returned as it is.
  int32_t r = RecvFrom(handle, buffer.data(), int32_t(buffer.size()), 0, ip, port, version);
  packetInfo.Reset();
  packetInfo.SourceIP = ip;
  packetInfo.SourcePort = port;
  packetInfo.SourceIPVersion = version;
  packetInfo.DestIPVersion = version;
  return r;
}

bool TIdStackWindows::SupportsIPv4() { return CheckIPVersionSupport(Id_IPv4); }
bool TIdStackWindows::SupportsIPv6() { return CheckIPVersionSupport(Id_IPv6); }

// An unknown version raises; a missing family or a failed bind is a plain false. The probe is
// repeated on each call, so the answer follows changes in the network setup.
bool TIdStackWindows::CheckIPVersionSupport(TIdIPVersion version) {
  TIdStackSocketHandle h = WSSocket(IdIPFamily(version), Id_SOCK_STREAM, Id_IPPROTO_IP, false);
  if (h == INVALID_SOCKET) return false;
  // A host can have the family but no address of it (IPv6 disabled on every
  // interface): binding to the any address tells.
  TSockAddrStorage addr;
  // Port 0 lets the system pick a free port, so the bind does not fail over a port already in use.
  int32_t len = MakeSockAddr("", 0, version, addr, true);
  bool ok = W::bind(h, reinterpret_cast<TSockAddr*>(&addr), len) == 0;
  W::closesocket(h);
  return ok;
}

void TIdStackWindows::SetKeepAliveValues(TIdStackSocketHandle handle, bool enabled, int32_t timeMS,
                                         int32_t intervalMS) {
  if (!enabled) {
    SetSocketOption(handle, Id_SOL_SOCKET, Id_SO_KEEPALIVE, 0);
    return;
  }
  // One control call both switches keep-alive on and sets its times, in milliseconds: 60000 and
  // 1000 ask for a first probe after a minute of silence and then one each second while no answer
  // comes.
  TTcpKeepAlive k{1, uint32_t(timeMS), uint32_t(intervalMS)};
  uint32_t bytes = 0;
  W::WSAIoctl(handle, Id_SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &bytes, nullptr, nullptr);
}

// Sums the packet and stores the result in the two bytes at offset. The IPv4 branch sums buffer as
// passed, so the caller clears those bytes beforehand; the IPv6 branch works on a copy and clears
// them there. The IPv6 branch opens a short-lived socket, so it can also raise socket errors.
void TIdStackWindows::WriteChecksum(TIdStackSocketHandle handle, TIdBytes& buffer, int32_t offset,
                                    const String& ip, TIdPort port, TIdIPVersion version) {
  (void)handle;
  Assert(offset >= 0 && size_t(offset) + 2 <= buffer.size(), "WriteChecksum: offset out of range");
  uint16_t sum;
  switch (version) {
    case Id_IPv4:
      sum = CalcCheckSum(buffer);
      break;
    case Id_IPv6: {
      // ICMPv6 (RFC 4443 2.3) sums a pseudo-header with the source address
      // the system would use to reach ip: a connected datagram socket tells it.
      TSockAddrStorage dest;
      int32_t destLen = MakeSockAddr(ip, port, Id_IPv6, dest, false);
      TIdStackSocketHandle probe = NewSocketHandle(Id_SOCK_DGRAM, Id_IPPROTO_UDP, Id_IPv6);
      TSockAddrStorage source{};
      int32_t sourceLen = sizeof source;
      // Connecting a datagram socket sends nothing; it only makes the system choose a route, and
      // with it the source address that getsockname then reports.
      int32_t r = W::connect(probe, reinterpret_cast<TSockAddr*>(&dest), destLen);
      if (r == 0) r = W::getsockname(probe, reinterpret_cast<TSockAddr*>(&source), &sourceLen);
      // Saved before closesocket, which could replace the error code.
      int32_t code = W::WSAGetLastError();
      W::closesocket(probe);
      if (r != 0) RaiseSocketError(code);
      TSockAddrIn6 s6, d6;
      std::memcpy(&s6, &source, sizeof s6);
      std::memcpy(&d6, &dest, sizeof d6);
      // The layout is 16 bytes of source, 16 of destination, a 4-byte length with the high byte
      // first, three zero bytes and the next header, then the packet. A packet of 8 bytes gives 48
      // in all, with data[35] = 8; a checksum at offset 2 is cleared at data[42] and data[43].
      TIdBytes data(40 + buffer.size(), 0);
      std::memcpy(data.data(), s6.Addr.Bytes, 16);
      std::memcpy(data.data() + 16, d6.Addr.Bytes, 16);
      uint32_t len = uint32_t(buffer.size());
      data[32] = uint8_t(len >> 24);
      data[33] = uint8_t(len >> 16);
      data[34] = uint8_t(len >> 8);
      data[35] = uint8_t(len);
      data[39] = 58;  // next header: ICMPv6
      std::memcpy(data.data() + 40, buffer.data(), buffer.size());
      data[40 + size_t(offset)] = 0;
      data[40 + size_t(offset) + 1] = 0;
      sum = CalcCheckSum(data);
      break;
    }
    default:
      throw EIdIPVersionUnsupported();
  }
  // The low byte goes first: a sum of 0x1234 is stored as 0x34, 0x12.
  buffer[size_t(offset)] = uint8_t(sum);
  buffer[size_t(offset) + 1] = uint8_t(sum >> 8);
}

namespace {

// The addresses the kernel does not offer for new connections yet or any
// more: still in duplicate-address detection, failed it, or deprecated.
// getifaddrs does not carry these flags; rtnetlink does. Empty when the
// kernel cannot be asked (then nothing is left out).
std::vector<std::pair<uint32_t, std::string>> AddressesNotPreferred() {
  // Each entry pairs an interface index with the raw address bytes, 4 or 16 of them.
  // GetLocalAddressList builds the same pair to compare, so the two forms have to change together.
  std::vector<std::pair<uint32_t, std::string>> result;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return result;
  // Closes the socket on each of the returns below and on an exception from the vector or the
  // strings.
  auto closer = std::unique_ptr<int, void (*)(int*)>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // The unspecified family asks for IPv4 and IPv6 addresses in one dump.
  request.body.ifa_family = AF_UNSPEC;
  if (::send(fd, &request, sizeof request, 0) < 0) return result;
  std::vector<char> buffer(32768);
  // The kernel spreads a long dump over several messages, so reading goes on until the done
  // marker. A receive error or an error message ends it early, and what was gathered up to then is
  // returned.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return result;
    size_t left = size_t(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return result;
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      auto* msg = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      // The header has room for only eight flag bits. The IFA_FLAGS attribute, where present,
      // holds the full 32 and replaces them.
      uint32_t flags = msg->ifa_flags;
      std::string address;
      int length = int(IFA_PAYLOAD(h));
      // The attributes may come in either order: IFA_LOCAL overwrites what is there, while
      // IFA_ADDRESS is taken only as long as nothing is.
      for (auto* a = IFA_RTA(msg); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(uint32_t))
          std::memcpy(&flags, RTA_DATA(a), sizeof(uint32_t));
        // IFA_LOCAL is the interface's own address where it differs from IFA_ADDRESS (point-to-point).
        if (a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && address.empty()))
          address.assign(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
      }
      if (flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) result.emplace_back(msg->ifa_index, address);
    }
  }
}

}  // namespace

void TIdStackWindows::GetLocalAddressList(TIdStackLocalAddressList& list) {
  // The unicast addresses of the interfaces other than the loopback, in
  // the state the kernel prefers for new connections.
  const auto notPreferred = AddressesNotPreferred();
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) RaiseLastOSError(errno);
  // Frees the system's list on return and also when an address conversion or an Add raises.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(all, &freeifaddrs);
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read.
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const uint32_t index = if_nametoindex(a->ifa_name);
    // Raw bytes in the form that AddressesNotPreferred uses. A family other than IPv4 and IPv6
    // leaves this empty and gets no item below.
    std::string raw;
    if (a->ifa_addr->sa_family == AF_INET)
      raw.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr), 4);
    else if (a->ifa_addr->sa_family == AF_INET6)
      raw.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr), 16);
    // The index is part of the match because the same link-local IPv6 address can exist on two
    // interfaces and be unusable on only one.
    if (std::find(notPreferred.begin(), notPreferred.end(), std::make_pair(index, raw)) != notPreferred.end())
      continue;
    TIdStackLocalAddress* item = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      // Stays empty when the system reports no netmask.
      String mask;
      if (a->ifa_netmask)
        mask = TranslateTInAddrToString(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, Id_IPv4);
      item = list.Add(std::make_unique<TIdStackLocalAddressIPv4>(
          mask, TranslateTInAddrToString(&sin->sin_addr, Id_IPv4)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      item = list.Add(
          std::make_unique<TIdStackLocalAddressIPv6>(TranslateTInAddrToString(&sin6->sin6_addr, Id_IPv6)));
    }
    if (!item) continue;
    item->InterfaceName = a->ifa_name;
    item->InterfaceIndex = index;
  }
}

int32_t TIdStackWindows::CloseSocketHandle(TIdStackSocketHandle handle) { return W::closesocket(handle); }

// The result is left unchecked so that TryReceiveInto can look at the error code before deciding
// whether to raise.
int32_t TIdStackWindows::RecvRaw(TIdStackSocketHandle handle, void* buffer, int32_t length, int32_t flags) {
  return W::recv(handle, static_cast<char*>(buffer), length, flags);
}

int32_t TIdStackWindows::SendRaw(TIdStackSocketHandle handle, const void* buffer, int32_t length, int32_t flags) {
  // Checked here, so a caller of SendRaw meets an exception and not a negative count.
  return CheckForSocketError(W::send(handle, static_cast<const char*>(buffer), length, flags));
}

int32_t TIdStackWindows::SendRawV(TIdStackSocketHandle handle, std::span<const TIdByteSpan> parts, int32_t flags) {
  // A few blocks at a time (the handler sends a window of them) and never
  // more bytes in one call than the int32 count can report.
  constexpr size_t kMaxBuffers = 16;
  WSABUF buffers[kMaxBuffers];
  uint32_t count = 0;
  uint64_t budget = INT32_MAX;
  for (const TIdByteSpan& part : parts) {
    // Blocks beyond the sixteenth, or beyond the byte budget, are left for a later call; the
    // returned count tells the caller where to go on.
    if (count == kMaxBuffers || budget == 0) break;
    // Empty parts take no slot: sizes 100, 0 and 50 fill two buffers and lower the budget by 150.
    if (part.empty()) continue;
    const uint32_t len = uint32_t(std::min<uint64_t>(part.size(), budget));
    // WSABUF has only a non-const pointer, though sending just reads from it.
    buffers[count++] = {len, reinterpret_cast<char*>(const_cast<uint8_t*>(part.data()))};
    budget -= len;
  }
  // With nothing but empty parts no system call is made.
  if (count == 0) return 0;
  uint32_t sent = 0;
  if (W::WSASend(handle, buffers, count, &sent, uint32_t(flags), nullptr, nullptr) == SOCKET_ERROR) return SOCKET_ERROR;
  return int32_t(sent);
}

int32_t TIdStackWindows::ShutdownSocket(TIdStackSocketHandle handle, int32_t how) {
  return W::shutdown(handle, how);
}

void TIdStackWindows::GetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName, void* value,
                                      int32_t& length) {
  CheckForSocketError(W::getsockopt(handle, level, optName, static_cast<char*>(value), &length));
}

void TIdStackWindows::SetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName,
                                      const void* value, int32_t length) {
  CheckForSocketError(W::setsockopt(handle, level, optName, static_cast<const char*>(value), length));
}

TIdPort TIdStackWindows::WSGetServByName(const String& service) {
  // A known service name wins; text that is no name is then read as a port number, so 8080 works
  // too. The database holds the port in network order.
  if (TServEnt* s = W::getservbyname(service.c_str(), nullptr)) return (W::ntohs)(uint16_t(s->Port));
  int32_t port;
  try {
    port = TrimmedStrToInt(service);
  } catch (const EConvertError&) {
    EIdInvalidServiceName outer(Format(RSInvalidServiceName, {service}));
    outer.SetInnerException(std::current_exception());
    throw outer;
  }
  // Checked before the narrowing cast, which would turn 65536 into port 0.
  if (port < 0 || port > 65535) throw EIdInvalidServiceName(Format(RSInvalidServiceName, {service}));
  return TIdPort(port);
}

void TIdStackWindows::AddServByPortToList(TIdPort port, TStrings& list) {
  TServEnt* s = W::getservbyport(int32_t((W::htons)(port)), nullptr);
  if (!s) RaiseLastSocketError();
  // The failed lookup raises before this point, so each BeginUpdate is matched by one EndUpdate,
  // on the exception path too.
  list.BeginUpdate();
  try {
    list.Add(s->Name);
    for (char** alias = s->Aliases; alias && *alias; ++alias) list.Add(*alias);
  } catch (...) {
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
}

int32_t TIdStackWindows::RecvFrom(TIdStackSocketHandle handle, void* buffer, int32_t length, int32_t flags,
                                  String& ip, TIdPort& port, TIdIPVersion& version) {
  TSockAddrStorage addr{};
  int32_t len = sizeof addr;
  int32_t r = W::recvfrom(handle, static_cast<char*>(buffer), length, flags, reinterpret_cast<TSockAddr*>(&addr),
                          &len);
  // Leaves before the address is read, so ip, port and version keep the caller's values on
  // failure.
  if (r < 0) return r;
  if (!ReadSockAddr(addr, ip, port, version)) throw EIdIPVersionUnsupported();
  return r;
}

void TIdStackWindows::WSSendTo(TIdStackSocketHandle handle, const void* buffer, int32_t length, int32_t flags,
                               const String& ip, TIdPort port, TIdIPVersion version) {
  TSockAddrStorage addr;
  int32_t len = MakeSockAddr(ip, port, version, addr, false);
  int32_t r = W::sendto(handle, static_cast<const char*>(buffer), length, flags,
                        reinterpret_cast<TSockAddr*>(&addr), len);
  if (r == SOCKET_ERROR) {
    int32_t code = WSGetLastError();
    // A datagram over the size limit gets its own exception type, so callers can tell it from a
    // network error.
    if (code == WSAEMSGSIZE) throw EIdPackageSizeTooBig(RSPackageSizeTooBig);
    RaiseSocketError(code);
  }
  if (r != length) throw EIdNotAllBytesSent(RSNotAllBytesSent);
}

TIdStackSocketHandle TIdStackWindows::WSSocket(int32_t family, int32_t socketType, int32_t protocol,
                                               bool overlapped) {
  if (overlapped) return W::WSASocketW(family, socketType, protocol, nullptr, 0, 1);
  return W::socket(family, socketType, protocol);
}

void TIdStackWindows::SetBlocking(TIdStackSocketHandle handle, bool blocking) {
  // The option switches non-blocking mode on, so the sense is reversed: blocking passes 0.
  uint32_t value = blocking ? 0 : 1;
  CheckForSocketError(W::ioctlsocket(handle, int32_t(Id_FIONBIO), &value));
}

// ---- file sending --------------------------------------------------------------------------

namespace {
// Found through the first socket; kept for every later one.
std::atomic<TTransmitFileProc> gTransmitFile{nullptr};
}  // namespace

// Returns the file's size after a successful transfer. A result of 0 can mean that the file did
// not open, that the transfer failed or that the file is empty, so it does not tell these apart.
uint64_t TransmitFileToSocket(TIdStackSocketHandle handle, const String& fileName) {
  // Threads that arrive together may each look the function up and store it; the release store and
  // acquire load let later calls use the pointer without a lock.
  TTransmitFileProc transmit = gTransmitFile.load(std::memory_order_acquire);
  if (!transmit) {
    transmit = reinterpret_cast<TTransmitFileProc>(GetExtensionFunction(handle, "TransmitFile", WSAID_TRANSMITFILE));
    gTransmitFile.store(transmit, std::memory_order_release);
  }
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t result = 0;
  struct stat st {};
  // A byte count of 0 asks TransmitFile for the whole file. The size is read from the open
  // descriptor, so a rename in the meantime does not matter.
  if (transmit(handle, fd, 0, 0, nullptr, nullptr, 0) && ::fstat(fd, &st) == 0) result = uint64_t(st.st_size);
  ::close(fd);
  return result;
}

TIdServeFileProc ServeFileHook = &TransmitFileToSocket;

// ---- TIdSocketListWindows ------------------------------------------------------------------

TIdStackSocketHandle TIdSocketListWindows::GetItem(int32_t index) {
  std::lock_guard guard(FLock);
  // The negative test comes first, as the cast would turn -1 into a huge unsigned number.
  if (index < 0 || uint32_t(index) >= FFDSet.Count) throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
  return FFDSet.Handles[index];
}

void TIdSocketListWindows::Add(TIdStackSocketHandle handle) {
  std::lock_guard guard(FLock);
  if (FFDSet.Count >= FD_SETSIZE_WINSOCK) throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
  // Duplicates are not looked for: a handle added twice takes two places, and Remove takes out
  // only one of them.
  FFDSet.Handles[FFDSet.Count++] = handle;
}

// The new list needs no lock while it is filled, since no other thread knows it yet. The caller
// owns it.
TIdSocketList* TIdSocketListWindows::Clone() {
  auto* list = new TIdSocketListWindows;
  list->FFDSet = Snapshot();
  return list;
}

int32_t TIdSocketListWindows::Count() {
  std::lock_guard guard(FLock);
  return int32_t(FFDSet.Count);
}

void TIdSocketListWindows::Remove(TIdStackSocketHandle handle) {
  std::lock_guard guard(FLock);
  for (uint32_t i = 0; i < FFDSet.Count; ++i) {
    if (FFDSet.Handles[i] == handle) {
      // Order is not kept: the last entry fills the gap.
      FFDSet.Handles[i] = FFDSet.Handles[FFDSet.Count - 1];
      // Removing 5 from 5, 8, 9 leaves 9, 8 and a zeroed third place. When the entry is itself the
      // last one it is copied onto itself and then cleared.
      FFDSet.Handles[--FFDSet.Count] = 0;
      return;
    }
  }
}

void TIdSocketListWindows::Clear() {
  std::lock_guard guard(FLock);
  // Only the count is reset; places at or beyond it are not entries.
  FFDSet.Count = 0;
}

bool TIdSocketListWindows::ContainsSocket(TIdStackSocketHandle handle) {
  std::lock_guard guard(FLock);
  return IsInFDSet(handle, FFDSet);
}

// A copy taken under the lock lets the select calls wait without holding it, so other threads can
// still use the list meanwhile.
TFDSet TIdSocketListWindows::Snapshot() {
  std::lock_guard guard(FLock);
  return FFDSet;
}

void TIdSocketListWindows::Store(const TFDSet& set) {
  std::lock_guard guard(FLock);
  FFDSet = set;
}

namespace {

// -2 (and any other negative value) waits without limit.
int32_t SelectSets(TFDSet* read, TFDSet* write, TFDSet* except, int32_t timeout) {
  // Milliseconds are split into seconds and microseconds: 2500 becomes 2 and 500000. For a
  // negative timeout the structure is not used, as a null pointer asks for an endless wait.
  TTimeVal tv{timeout / 1000, (timeout % 1000) * 1000};
  int32_t r = W::select(0, read, write, except, timeout < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) {
    // The stack's own raise is preferred; the direct one covers a list used while no stack exists.
    TIdStack* stack = StackInstance();
    if (stack) stack->RaiseLastSocketError();
    throw EIdSocketError(W::WSAGetLastError(), "select failed");
  }
  return r;
}

}  // namespace

bool TIdSocketListWindows::SelectRead(int32_t timeout) {
  TFDSet set = Snapshot();
  // An empty list returns at once, even with an endless timeout, because select refuses empty
  // sets.
  if (set.Count == 0) return false;
  return SelectSets(&set, nullptr, nullptr, timeout) > 0;
}

// On a timeout or an empty source, list is left as it was, null included. Otherwise it ends up
// holding just the readable sockets, and one created here belongs to the caller. This list itself
// keeps its entries.
bool TIdSocketListWindows::SelectReadList(TIdSocketList*& list, int32_t timeout) {
  TFDSet set = Snapshot();
  if (set.Count == 0 || SelectSets(&set, nullptr, nullptr, timeout) <= 0) return false;
  if (!list) list = CreateSocketList();
  auto* windowsList = dynamic_cast<TIdSocketListWindows*>(list);
  Assert(windowsList != nullptr, "SelectReadList: not a Windows socket list");
  windowsList->Store(set);
  return true;
}

bool TIdSocketListWindows::Select(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* exceptList,
                                  int32_t timeout) {
  TIdSocketListWindows* lists[3] = {dynamic_cast<TIdSocketListWindows*>(readList),
                                    dynamic_cast<TIdSocketListWindows*>(writeList),
                                    dynamic_cast<TIdSocketListWindows*>(exceptList)};
  TFDSet sets[3];
  TFDSet* given[3] = {};
  for (int i = 0; i < 3; ++i) {
    // A null list leaves its pointer in given null, which tells select not to watch for that
    // condition.
    if (!lists[i]) continue;
    sets[i] = lists[i]->Snapshot();
    given[i] = &sets[i];
  }
  // Winsock refuses a select without any socket (10022); nothing can be ready.
  uint32_t total = 0;
  for (TFDSet* set : given)
    if (set) total += set->Count;
  if (total == 0) return false;
  int32_t r = SelectSets(given[0], given[1], given[2], timeout);
  for (int i = 0; i < 3; ++i)
    if (lists[i]) lists[i]->Store(sets[i]);
  return r > 0;
}

}  // namespace nyx
