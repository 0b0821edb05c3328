// The socket stack over the Winsock binding (nyxIdWinsock2): TIdStackWindows,
// the class IncUsage instantiates, and TIdSocketListWindows, the class
// CreateSocketList makes. On Linux the binding's "WS2_32.DLL" is the
// built-in POSIX provider, so this is also the Linux stack.
//
// The first stack in the process loads and starts the socket library; later
// stacks reuse it. Set-up failures raise EIdStackInitializationFailed with
// the message of the underlying EIdWinsockStubError (kept as its inner
// exception). Socket failures raise EIdSocketError with the Winsock code;
// the unchecked calls (accept, recv, recvfrom, closesocket, shutdown,
// ioctlsocket) return -1 and leave the code for WSGetLastError.
//
// Threads: the stack's operations are called from every thread at once; a
// socket list's operations are serialised by its own lock, and its waits run
// on a copy of the set, so other threads may change the list meanwhile.
#pragma once

#include "framework/nyxIdStackBSDBase.h"
#include "framework/nyxIdWinsock2.h"

namespace nyx {

class TIdStackWindows : public TIdStackBSDBase {
  NYX_CLASSNAME(TIdStackWindows)
 public:
  TIdStackWindows();

  using TIdStackBSDBase::Accept;
  using TIdStackBSDBase::GetPeerName;
  using TIdStackBSDBase::GetSocketName;
  using TIdStackBSDBase::GetSocketOption;
  using TIdStackBSDBase::SetSocketOption;
  using TIdStackBSDBase::HostToNetwork;
  using TIdStackBSDBase::NetworkToHost;

  String LookupHostAddress(const String& host, TIdIPVersion version) override;
  String QueryHostName() override;
  TIdStackSocketHandle Accept(TIdStackSocketHandle handle, String& ip, TIdPort& port,
                              TIdIPVersion& version) override;
  void Bind(TIdStackSocketHandle handle, const String& ip, TIdPort port,
            TIdIPVersion version = ID_DEFAULT_IP_VERSION) override;
  void Connect(TIdStackSocketHandle handle, const String& ip, TIdPort port,
               TIdIPVersion version = ID_DEFAULT_IP_VERSION) override;
  void Disconnect(TIdStackSocketHandle handle) override;
  int32_t IOControl(TIdStackSocketHandle handle, uint32_t command, uint32_t& argument) override;
  void GetPeerName(TIdStackSocketHandle handle, String& ip, TIdPort& port, TIdIPVersion& version) override;
  void GetSocketName(TIdStackSocketHandle handle, String& ip, TIdPort& port, TIdIPVersion& version) override;
  String HostByAddress(const String& address, TIdIPVersion version = ID_DEFAULT_IP_VERSION) override;
  uint16_t HostToNetwork(uint16_t value) override;
  uint32_t HostToNetwork(uint32_t value) override;
  uint64_t HostToNetwork(uint64_t value) override;
  void Listen(TIdStackSocketHandle handle, int32_t backlog) override;
  int32_t WSGetLastError() override;
  void WSSetLastError(int32_t code) override;
  String WSTranslateSocketErrorMsg(int32_t code) override;
  uint16_t NetworkToHost(uint16_t value) override;
  uint32_t NetworkToHost(uint32_t value) override;
  uint64_t NetworkToHost(uint64_t value) override;
  int32_t ReceiveMsg(TIdStackSocketHandle handle, TIdBytes& buffer, TIdPacketInfo& packetInfo) override;
  bool SupportsIPv4() override;
  bool SupportsIPv6() override;
  void SetKeepAliveValues(TIdStackSocketHandle handle, bool enabled, int32_t timeMS, int32_t intervalMS) override;
  void WriteChecksum(TIdStackSocketHandle handle, TIdBytes& buffer, int32_t offset, const String& ip,
                     TIdPort port, TIdIPVersion version) override;
  void GetLocalAddressList(TIdStackLocalAddressList& list) override;

  int32_t CloseSocketHandle(TIdStackSocketHandle handle) override;
  int32_t RecvRaw(TIdStackSocketHandle handle, void* buffer, int32_t length, int32_t flags) override;
  int32_t SendRaw(TIdStackSocketHandle handle, const void* buffer, int32_t length, int32_t flags) override;
  int32_t SendRawV(TIdStackSocketHandle handle, std::span<const TIdByteSpan> parts, int32_t flags) override;
  int32_t ShutdownSocket(TIdStackSocketHandle handle, int32_t how) override;
  bool CheckIPVersionSupport(TIdIPVersion version) override;
  void GetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName, void* value,
                       int32_t& length) override;
  void SetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName, const void* value,
                       int32_t length) override;
  TIdPort WSGetServByName(const String& service) override;
  void AddServByPortToList(TIdPort port, TStrings& list) override;
  int32_t RecvFrom(TIdStackSocketHandle handle, void* buffer, int32_t length, int32_t flags, String& ip,
                   TIdPort& port, TIdIPVersion& version) override;
  void WSSendTo(TIdStackSocketHandle handle, const void* buffer, int32_t length, int32_t flags, const String& ip,
                TIdPort port, TIdIPVersion version) override;
  TIdStackSocketHandle WSSocket(int32_t family, int32_t socketType, int32_t protocol,
                                bool overlapped = false) override;
  void SetBlocking(TIdStackSocketHandle handle, bool blocking) override;
  bool WouldBlock(int32_t code) override { return code == WSAEWOULDBLOCK; }

 private:
  // The Winsock address of ip:port; returns its length.
  int32_t MakeSockAddr(const String& ip, TIdPort port, TIdIPVersion version, TSockAddrStorage& addr,
                       bool emptyIsAny);
  // ip, port and version of a received address; false for another family.
  bool ReadSockAddr(const TSockAddrStorage& addr, String& ip, TIdPort& port, TIdIPVersion& version);
  // The address getpeername or getsockname (call) gives for handle; raises
  // as GetPeerName.
  void ReadSocketAddress(TgetpeernameProc call, TIdStackSocketHandle handle, String& ip, TIdPort& port,
                         TIdIPVersion& version);
};

// Sends a whole file on a socket; the number of bytes sent, 0 when the file
// cannot be opened or the sending fails. Raises EIdWinsockStubError when the
// library offers no TransmitFile.
uint64_t TransmitFileToSocket(TIdStackSocketHandle handle, const String& fileName);

// The socket I/O handler's file sending: set to TransmitFileToSocket.
using TIdServeFileProc = uint64_t (*)(TIdStackSocketHandle handle, const String& fileName);
extern TIdServeFileProc ServeFileHook;

// Up to 64 handles (FD_SETSIZE of Winsock); waits with the provider's select,
// which polls, so any descriptor number works.
class TIdSocketListWindows : public TIdSocketList {
  NYX_CLASSNAME(TIdSocketListWindows)
 public:
  TIdStackSocketHandle GetItem(int32_t index) override;
  void Add(TIdStackSocketHandle handle) override;
  TIdSocketList* Clone() override;
  int32_t Count() override;
  void Remove(TIdStackSocketHandle handle) override;
  void Clear() override;
  bool ContainsSocket(TIdStackSocketHandle handle) override;
  bool SelectRead(int32_t timeout = IdTimeoutInfinite) override;
  bool SelectReadList(TIdSocketList*& list, int32_t timeout = IdTimeoutInfinite) override;

  static bool Select(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* exceptList,
                     int32_t timeout = IdTimeoutInfinite);

 private:
  TFDSet Snapshot();
  void Store(const TFDSet& set);
  TFDSet FFDSet{};
};

}  // namespace nyx
