// The built-in "WS2_32.DLL": the Winsock 2 entry points the framework binds,
// implemented over POSIX sockets, with the Winsock types, constants and
// error numbers the rest of the system speaks.
//
// Nothing here is called directly: the framework finds the entry points by
// name through LoadLibrary/GetProcAddress (platform/LibLoader.h), so a
// missing one is reported when it is used. The procedure types below are
// the signatures those names stand for.
//
// Winsock semantics kept on Linux:
// - Errors are Winsock codes (10035, 10053, 10054, 10060, 10061, 11001, ...)
//   left for WSAGetLastError on the calling thread; errno and resolver codes
//   are translated in one place (the provider's source). GetAddrInfoW and
//   GetNameInfoW return Winsock codes.
// - Levels, options, flags, families (IPv6 = 23) and control codes are the
//   Winsock numbers; the provider converts them.
// - IPv6 sockets are IPv6-only, so IPv4 and IPv6 bindings of one port coexist.
// - Sends never raise SIGPIPE; select waits with poll, so descriptors above
//   1024 work.
// - closesocket from another thread wakes every thread blocked on the socket
//   (it shuts the socket down) and the descriptor is released by the last
//   thread that leaves its call, so a blocked call never sees its number
//   reused by another connection. Such a close sends a FIN before the
//   descriptor goes, even when SO_LINGER asks for a reset.
// - Text (host and service names) is the system's text type, UTF-8; the W
//   entries take it too.
// Every entry may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/LibLoader.h"

namespace nyx {

// ---- handles ------------------------------------------------------------------
using TSocket = uintptr_t;
constexpr TSocket INVALID_SOCKET = ~TSocket(0);
constexpr int32_t SOCKET_ERROR = -1;

// The name the provider is loaded under, and the module itself.
inline constexpr const char* WINSOCK2_DLL = "WS2_32.DLL";
const TBuiltinModule& WinsockBuiltinModule();

// The Winsock code of an errno value (WSASYSCALLFAILURE when none fits), for
// code that meets errno outside the provider (a TLS library's socket I/O).
int32_t ErrnoToWSAError(int e);

// ---- Winsock error codes --------------------------------------------------------
constexpr int32_t WSAEINTR = 10004;
constexpr int32_t WSAEBADF = 10009;
constexpr int32_t WSAEACCES = 10013;
constexpr int32_t WSAEFAULT = 10014;
constexpr int32_t WSAEINVAL = 10022;
constexpr int32_t WSAEMFILE = 10024;
constexpr int32_t WSAEWOULDBLOCK = 10035;
constexpr int32_t WSAEINPROGRESS = 10036;
constexpr int32_t WSAEALREADY = 10037;
constexpr int32_t WSAENOTSOCK = 10038;
constexpr int32_t WSAEDESTADDRREQ = 10039;
constexpr int32_t WSAEMSGSIZE = 10040;
constexpr int32_t WSAEPROTOTYPE = 10041;
constexpr int32_t WSAENOPROTOOPT = 10042;
constexpr int32_t WSAEPROTONOSUPPORT = 10043;
constexpr int32_t WSAESOCKTNOSUPPORT = 10044;
constexpr int32_t WSAEOPNOTSUPP = 10045;
constexpr int32_t WSAEPFNOSUPPORT = 10046;
constexpr int32_t WSAEAFNOSUPPORT = 10047;
constexpr int32_t WSAEADDRINUSE = 10048;
constexpr int32_t WSAEADDRNOTAVAIL = 10049;
constexpr int32_t WSAENETDOWN = 10050;
constexpr int32_t WSAENETUNREACH = 10051;
constexpr int32_t WSAENETRESET = 10052;
constexpr int32_t WSAECONNABORTED = 10053;
constexpr int32_t WSAECONNRESET = 10054;
constexpr int32_t WSAENOBUFS = 10055;
constexpr int32_t WSAEISCONN = 10056;
constexpr int32_t WSAENOTCONN = 10057;
constexpr int32_t WSAESHUTDOWN = 10058;
constexpr int32_t WSAETOOMANYREFS = 10059;
constexpr int32_t WSAETIMEDOUT = 10060;
constexpr int32_t WSAECONNREFUSED = 10061;
constexpr int32_t WSAELOOP = 10062;
constexpr int32_t WSAENAMETOOLONG = 10063;
constexpr int32_t WSAEHOSTDOWN = 10064;
constexpr int32_t WSAEHOSTUNREACH = 10065;
constexpr int32_t WSAENOTEMPTY = 10066;
constexpr int32_t WSASYSNOTREADY = 10091;
constexpr int32_t WSAVERNOTSUPPORTED = 10092;
constexpr int32_t WSANOTINITIALISED = 10093;
constexpr int32_t WSASYSCALLFAILURE = 10107;
constexpr int32_t WSATYPE_NOT_FOUND = 10109;
constexpr int32_t WSAHOST_NOT_FOUND = 11001;
constexpr int32_t WSATRY_AGAIN = 11002;
constexpr int32_t WSANO_RECOVERY = 11003;
constexpr int32_t WSANO_DATA = 11004;
constexpr int32_t WSA_NOT_ENOUGH_MEMORY = 8;

// ---- constants in the Winsock numbering ------------------------------------------
// (prefixed: the plain names are macros of the C library's socket headers)
constexpr int32_t Id_AF_UNSPEC = 0;
constexpr int32_t Id_AF_INET = 2;
constexpr int32_t Id_AF_INET6 = 23;
constexpr int32_t Id_SOCK_STREAM = 1;
constexpr int32_t Id_SOCK_DGRAM = 2;
constexpr int32_t Id_SOCK_RAW = 3;
constexpr int32_t Id_IPPROTO_IP = 0;
constexpr int32_t Id_IPPROTO_ICMP = 1;
constexpr int32_t Id_IPPROTO_TCP = 6;
constexpr int32_t Id_IPPROTO_UDP = 17;
constexpr int32_t Id_IPPROTO_IPV6 = 41;
constexpr int32_t Id_IPPROTO_ICMPV6 = 58;

constexpr int32_t Id_SOL_SOCKET = 0xFFFF;
constexpr int32_t Id_SO_DEBUG = 0x0001;
constexpr int32_t Id_SO_ACCEPTCONN = 0x0002;
constexpr int32_t Id_SO_REUSEADDR = 0x0004;
constexpr int32_t Id_SO_KEEPALIVE = 0x0008;
constexpr int32_t Id_SO_DONTROUTE = 0x0010;
constexpr int32_t Id_SO_BROADCAST = 0x0020;
constexpr int32_t Id_SO_LINGER = 0x0080;
constexpr int32_t Id_SO_OOBINLINE = 0x0100;
constexpr int32_t Id_SO_SNDBUF = 0x1001;
constexpr int32_t Id_SO_RCVBUF = 0x1002;
constexpr int32_t Id_SO_SNDLOWAT = 0x1003;
constexpr int32_t Id_SO_RCVLOWAT = 0x1004;
constexpr int32_t Id_SO_SNDTIMEO = 0x1005;  // milliseconds
constexpr int32_t Id_SO_RCVTIMEO = 0x1006;  // milliseconds
constexpr int32_t Id_SO_ERROR = 0x1007;     // a Winsock code
constexpr int32_t Id_SO_TYPE = 0x1008;

constexpr int32_t Id_IP_OPTIONS = 1;
constexpr int32_t Id_IP_HDRINCL = 2;
constexpr int32_t Id_IP_TOS = 3;
constexpr int32_t Id_IP_TTL = 4;
constexpr int32_t Id_IP_MULTICAST_IF = 9;
constexpr int32_t Id_IP_MULTICAST_TTL = 10;
constexpr int32_t Id_IP_MULTICAST_LOOP = 11;
constexpr int32_t Id_IP_ADD_MEMBERSHIP = 12;
constexpr int32_t Id_IP_DROP_MEMBERSHIP = 13;
constexpr int32_t Id_IP_PKTINFO = 19;
constexpr int32_t Id_IP_RECVTTL = 21;
constexpr int32_t Id_IPV6_UNICAST_HOPS = 4;
constexpr int32_t Id_IPV6_MULTICAST_IF = 9;
constexpr int32_t Id_IPV6_MULTICAST_HOPS = 10;
constexpr int32_t Id_IPV6_MULTICAST_LOOP = 11;
constexpr int32_t Id_IPV6_ADD_MEMBERSHIP = 12;
constexpr int32_t Id_IPV6_DROP_MEMBERSHIP = 13;
constexpr int32_t Id_IPV6_PKTINFO = 19;
constexpr int32_t Id_IPV6_HOPLIMIT = 21;
constexpr int32_t Id_IPV6_V6ONLY = 27;
constexpr int32_t Id_TCP_NODELAY = 1;
constexpr int32_t Id_TCP_KEEPIDLE = 3;  // seconds
constexpr int32_t Id_TCP_KEEPCNT = 16;
constexpr int32_t Id_TCP_KEEPINTVL = 17;  // seconds

constexpr int32_t Id_SD_RECEIVE = 0;
constexpr int32_t Id_SD_SEND = 1;
constexpr int32_t Id_SD_BOTH = 2;

constexpr int32_t Id_MSG_OOB = 0x1;
constexpr int32_t Id_MSG_PEEK = 0x2;
constexpr int32_t Id_MSG_DONTROUTE = 0x4;
constexpr int32_t Id_MSG_WAITALL = 0x8;
// This provider's own: one send that does not wait for room on a blocking
// socket (Winsock gets this from a non-blocking socket). A full socket
// fails with WSAEWOULDBLOCK.
constexpr int32_t Id_MSG_NOWAIT = 0x10000;

constexpr uint32_t Id_FIONREAD = 0x4004667F;
constexpr uint32_t Id_FIONBIO = 0x8004667E;
constexpr uint32_t Id_SIOCATMARK = 0x40047307;
constexpr uint32_t Id_SIO_KEEPALIVE_VALS = 0x98000004;
constexpr uint32_t Id_SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;

constexpr int32_t Id_AI_PASSIVE = 0x01;
constexpr int32_t Id_AI_CANONNAME = 0x02;
constexpr int32_t Id_AI_NUMERICHOST = 0x04;
constexpr int32_t Id_AI_NUMERICSERV = 0x08;
constexpr int32_t Id_AI_ALL = 0x0100;
constexpr int32_t Id_AI_ADDRCONFIG = 0x0400;
constexpr int32_t Id_AI_V4MAPPED = 0x0800;
constexpr int32_t Id_NI_NOFQDN = 0x01;
constexpr int32_t Id_NI_NUMERICHOST = 0x02;
constexpr int32_t Id_NI_NAMEREQD = 0x04;
constexpr int32_t Id_NI_NUMERICSERV = 0x08;
constexpr int32_t Id_NI_DGRAM = 0x10;
constexpr uint32_t NI_MAXHOST = 1025;
constexpr uint32_t NI_MAXSERV = 32;

constexpr uint32_t FD_SETSIZE_WINSOCK = 64;
constexpr uint32_t INADDR_NONE_WINSOCK = 0xFFFFFFFF;

// ---- records (Winsock layout) ---------------------------------------------------------
struct TWSAData {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
};

// Addresses are in network order.
struct TInAddr {
  uint8_t Bytes[4];
};
struct TIn6Addr {
  uint8_t Bytes[16];
};
struct TSockAddr {
  uint16_t Family;
  uint8_t Data[14];
};
struct TSockAddrIn {  // 16 bytes
  uint16_t Family;
  uint16_t Port;  // network order
  TInAddr Addr;
  uint8_t Zero[8];
};
struct TSockAddrIn6 {  // 28 bytes
  uint16_t Family;
  uint16_t Port;  // network order
  uint32_t FlowInfo;
  TIn6Addr Addr;
  uint32_t ScopeId;
};
struct alignas(8) TSockAddrStorage {  // 128 bytes, room for any address
  uint16_t Family;
  uint8_t Data[126];
};
static_assert(sizeof(TSockAddrIn) == 16 && sizeof(TSockAddrIn6) == 28 && sizeof(TSockAddrStorage) == 128);

struct TFDSet {
  uint32_t Count;
  TSocket Handles[FD_SETSIZE_WINSOCK];
};
struct TTimeVal {
  int32_t Sec;
  int32_t USec;
};
struct TLinger {  // SO_LINGER
  uint16_t OnOff;
  uint16_t Seconds;
};
struct TTcpKeepAlive {  // SIO_KEEPALIVE_VALS
  uint32_t OnOff;
  uint32_t KeepAliveTime;      // ms
  uint32_t KeepAliveInterval;  // ms
};
struct TIpMreq {  // IP_ADD_MEMBERSHIP
  TInAddr MultiAddr;
  TInAddr Interface;
};
struct TIpv6Mreq {  // IPV6_ADD_MEMBERSHIP
  TIn6Addr MultiAddr;
  uint32_t Interface;
};
struct TServEnt {
  char* Name;
  char** Aliases;
  int16_t Port;  // network order
  char* Proto;
};
struct TAddrInfoW {
  int32_t Flags;
  int32_t Family;
  int32_t SockType;
  int32_t Protocol;
  size_t AddrLen;
  char* CanonName;
  TSockAddr* Addr;
  TAddrInfoW* Next;
};
// One buffer of a gather send (WSASend), in Winsock's layout.
struct WSABUF {
  uint32_t len;
  char* buf;
};
using LPWSABUF = WSABUF*;

// ---- entry-point signatures ------------------------------------------------------------
using TWSAStartupProc = int32_t (*)(uint16_t versionRequested, TWSAData* data);
using TWSACleanupProc = int32_t (*)();
using TWSAGetLastErrorProc = int32_t (*)();
using TWSASetLastErrorProc = void (*)(int32_t code);
using TacceptProc = TSocket (*)(TSocket s, TSockAddr* addr, int32_t* addrLen);
using TbindProc = int32_t (*)(TSocket s, const TSockAddr* addr, int32_t addrLen);
using TclosesocketProc = int32_t (*)(TSocket s);
using TconnectProc = int32_t (*)(TSocket s, const TSockAddr* addr, int32_t addrLen);
using TioctlsocketProc = int32_t (*)(TSocket s, int32_t cmd, uint32_t* arg);
using TgetpeernameProc = int32_t (*)(TSocket s, TSockAddr* addr, int32_t* addrLen);
using TgetsocknameProc = int32_t (*)(TSocket s, TSockAddr* addr, int32_t* addrLen);
using TgetsockoptProc = int32_t (*)(TSocket s, int32_t level, int32_t optName, char* optVal, int32_t* optLen);
using TsetsockoptProc = int32_t (*)(TSocket s, int32_t level, int32_t optName, const char* optVal,
                                    int32_t optLen);
using ThtonlProc = uint32_t (*)(uint32_t);
using ThtonsProc = uint16_t (*)(uint16_t);
using TntohlProc = ThtonlProc;
using TntohsProc = ThtonsProc;
using Tinet_addrProc = uint32_t (*)(const char* text);
using Tinet_ntoaProc = char* (*)(TInAddr addr);
using TlistenProc = int32_t (*)(TSocket s, int32_t backlog);
using TrecvProc = int32_t (*)(TSocket s, char* buf, int32_t len, int32_t flags);
using TrecvfromProc = int32_t (*)(TSocket s, char* buf, int32_t len, int32_t flags, TSockAddr* from,
                                  int32_t* fromLen);
using TselectProc = int32_t (*)(int32_t nfds, TFDSet* readFds, TFDSet* writeFds, TFDSet* exceptFds,
                                const TTimeVal* timeout);
using TsendProc = int32_t (*)(TSocket s, const char* buf, int32_t len, int32_t flags);
using TsendtoProc = int32_t (*)(TSocket s, const char* buf, int32_t len, int32_t flags, const TSockAddr* to,
                                int32_t toLen);
using TshutdownProc = int32_t (*)(TSocket s, int32_t how);
using TsocketProc = TSocket (*)(int32_t af, int32_t type, int32_t protocol);
using TgethostnameProc = int32_t (*)(char* name, int32_t len);
using TgetservbyportProc = TServEnt* (*)(int32_t port, const char* proto);
using TgetservbynameProc = TServEnt* (*)(const char* name, const char* proto);
using T__WSAFDIsSetProc = int32_t (*)(TSocket s, TFDSet* set);
using TWSAIoctlProc = int32_t (*)(TSocket s, uint32_t code, void* inBuf, uint32_t inLen, void* outBuf,
                                  uint32_t outLen, uint32_t* bytesReturned, void* overlapped,
                                  void* completionRoutine);
using TWSASocketWProc = TSocket (*)(int32_t af, int32_t type, int32_t protocol, void* protocolInfo,
                                    uint32_t group, uint32_t flags);
// WSASend: sends count buffers in order in one call (sendmsg), as a blocking
// send does; 0 and *bytesSent on success, SOCKET_ERROR and WSAGetLastError
// otherwise. Overlapped I/O is not offered: overlapped and completion must be
// nullptr (else WSAEINVAL); bytesSent is required (else WSAEFAULT); at most
// 1024 buffers and 2^31 - 1 bytes in all (else WSAEMSGSIZE).
using TWSASendProc = int32_t (*)(TSocket s, LPWSABUF buffers, uint32_t count, uint32_t* bytesSent, uint32_t flags,
                                 void* overlapped, void* completion);
using TGetAddrInfoWProc = int32_t (*)(const char* nodeName, const char* serviceName, const TAddrInfoW* hints,
                                      TAddrInfoW** result);
using TFreeAddrInfoWProc = void (*)(TAddrInfoW* info);
using TGetNameInfoWProc = int32_t (*)(const TSockAddr* addr, int32_t addrLen, char* host, uint32_t hostLen,
                                      char* serv, uint32_t servLen, int32_t flags);

// Extension functions, found with WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER)
// by GUID (16 bytes in the Windows GUID layout).
// TransmitFile: file is a file descriptor of the system; bytesToWrite 0 sends
// the whole rest of the file. TRUE (1) on success; blocks until all is sent.
using TTransmitFileProc = int32_t (*)(TSocket s, intptr_t file, uint32_t bytesToWrite, uint32_t bytesPerSend,
                                      void* overlapped, void* buffers, uint32_t flags);
inline constexpr uint8_t WSAID_TRANSMITFILE[16] = {0xF0, 0x7D, 0x36, 0xB5, 0xAC, 0xCB, 0xCF, 0x11,
                                                   0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92};

// The text for an error code in the Windows numbering (a Winsock code or one
// of the library loader's), as the system would word it.
String SystemErrorText(uint32_t code);

}  // namespace nyx
