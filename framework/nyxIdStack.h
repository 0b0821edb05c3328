// The socket stack interface: every socket call of the system goes through
// the one process-wide TIdStack object, StackInstance(). The first user takes
// a usage count (TIdStack::IncUsage, normally through TIdComponent) and
// creates it; the last DecUsage frees it. The implementation over the
// Winsock binding is TIdStackWindows (nyxIdStackWindows).
//
// Threads: IncUsage/DecUsage are serialised by GStackCriticalSection(). The
// socket operations keep no per-call state in the object and are called from
// every thread at once; use StackInstance() only while holding a usage count.
// The linger setting is one value for the whole process (last writer wins).
//
// Failures raise EIdSocketError (EIdNotASocket for 10038) carrying the Winsock
// code and "Socket Error # <code>\r\n<text>"; its what() adds the system's
// name for the error and, for a bind, connect or look-up, the address or
// host involved. Unsupported IP versions raise
// EIdIPVersionUnsupported. Callers that expect a code (a non-blocking accept,
// a time-out) use the ignore-list form of CheckForSocketError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "framework/nyxIdException.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdThreadSafe.h"
#include "platform/StringList.h"
#include "platform/SyncObjs.h"
#include "platform/WinsockProvider.h"

namespace nyx {

using TIdStackSocketHandle = TSocket;
using TIdPort = uint16_t;

enum TIdIPVersion : uint8_t { Id_IPv4, Id_IPv6 };
constexpr TIdIPVersion ID_DEFAULT_IP_VERSION = Id_IPv4;

// Select time-out that waits without limit.
constexpr int32_t IdTimeoutInfinite = -2;

inline constexpr const char* RSStackError = "Socket Error # %d\r\n%s";
inline constexpr const char* RSIPVersionUnsupported = "The requested IPVersion / Address family is not supported.";

NYX_DECLARE_EXCEPTION(EIdStackError, EIdException);

// The system's name for a socket error code, for what() of a socket error:
// "(ECONNREFUSED)", "(EAI_NONAME)"; with the system's text where the code
// has none of its own ("(EDQUOT: Disk quota exceeded)"); empty for a code
// the system does not know.
String SocketErrorName(int32_t code);
// "127.0.0.1:8080", "[::1]:8080": an address as a reader writes it.
String SocketAddressText(const String& ip, TIdPort port);

class EIdIPVersionUnsupported : public EIdStackError {
 public:
  using EIdStackError::EIdStackError;
  EIdIPVersionUnsupported() : EIdStackError(RSIPVersionUnsupported) {}
  static constexpr const char* StaticClassName() { return "EIdIPVersionUnsupported"; }
  String ClassName() const override { return "EIdIPVersionUnsupported"; }
  [[noreturn]] static void Toss(const String& message) { throw EIdIPVersionUnsupported(message); }
};

// A socket call failed; LastError() is the Winsock code.
class EIdSocketError : public EIdException {
 public:
  using EIdException::EIdException;
  EIdSocketError() : EIdException(String()) {}
  EIdSocketError(int32_t code, const String& message) : EIdException(message), FLastError(code) {}
  static EIdSocketError CreateError(int32_t code, const String& message) { return {code, message}; }
  static constexpr const char* StaticClassName() { return "EIdSocketError"; }
  String ClassName() const override { return "EIdSocketError"; }
  [[noreturn]] static void Toss(const String& message) { throw EIdSocketError(message); }
  int32_t LastError() const { return FLastError; }

 private:
  int32_t FLastError = 0;
};

class EIdNotASocket : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
  static constexpr const char* StaticClassName() { return "EIdNotASocket"; }
  String ClassName() const override { return "EIdNotASocket"; }
  [[noreturn]] static void Toss(const String& message) { throw EIdNotASocket(message); }
};

// Where a received datagram came from and went to.
class TIdPacketInfo {
 public:
  void Reset();
  String SourceIP;
  TIdPort SourcePort = 0;
  uint32_t SourceIF = 0;
  TIdIPVersion SourceIPVersion = Id_IPv4;
  String DestIP;
  TIdPort DestPort = 0;
  uint32_t DestIF = 0;
  TIdIPVersion DestIPVersion = Id_IPv4;
  uint8_t TTL = 0;
};

// One of the machine's own addresses.
class TIdStackLocalAddress : public TObject {
  NYX_CLASSNAME(TIdStackLocalAddress)
 public:
  TIdStackLocalAddress(const String& address, TIdIPVersion version) : FIPVersion(version), FIPAddress(address) {}
  TIdIPVersion IPVersion() const { return FIPVersion; }
  const String& IPAddress() const { return FIPAddress; }
  String InterfaceName;
  uint32_t InterfaceIndex = 0;

 private:
  TIdIPVersion FIPVersion;
  String FIPAddress;
};

class TIdStackLocalAddressIPv4 : public TIdStackLocalAddress {
  NYX_CLASSNAME(TIdStackLocalAddressIPv4)
 public:
  TIdStackLocalAddressIPv4(const String& subNetMask, const String& address)
      : TIdStackLocalAddress(address, Id_IPv4), SubNetMask(subNetMask) {}
  String SubNetMask;
};

class TIdStackLocalAddressIPv6 : public TIdStackLocalAddress {
  NYX_CLASSNAME(TIdStackLocalAddressIPv6)
 public:
  explicit TIdStackLocalAddressIPv6(const String& address) : TIdStackLocalAddress(address, Id_IPv6) {}
};

// Owns its entries.
class TIdStackLocalAddressList : public TObject {
  NYX_CLASSNAME(TIdStackLocalAddressList)
 public:
  int32_t Count() const { return int32_t(FItems.size()); }
  TIdStackLocalAddress& Addresses(int32_t index) const;
  // Takes ownership; returns the entry.
  TIdStackLocalAddress* Add(std::unique_ptr<TIdStackLocalAddress> item);
  void Clear() { FItems.clear(); }
  int32_t IndexOfIP(const String& address) const;
  int32_t IndexOfIP(const String& address, TIdIPVersion version) const;

 private:
  std::vector<std::unique_ptr<TIdStackLocalAddress>> FItems;
};

// A set of socket handles to wait on, with its own lock; every operation
// takes it. Made by CreateSocketList (the registered class).
class TIdSocketList : public TObject {
  NYX_CLASSNAME(TIdSocketList)
 public:
  TIdSocketList() = default;
  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }

  virtual TIdStackSocketHandle GetItem(int32_t index) = 0;
  virtual void Add(TIdStackSocketHandle handle) = 0;
  virtual TIdSocketList* Clone() = 0;  // a new list, owned by the caller
  virtual int32_t Count() = 0;
  virtual void Remove(TIdStackSocketHandle handle) = 0;
  virtual void Clear() = 0;
  virtual bool ContainsSocket(TIdStackSocketHandle handle) = 0;
  // Time-outs in ms; negative waits without limit (IdTimeoutInfinite).
  virtual bool SelectRead(int32_t timeout = IdTimeoutInfinite) = 0;
  // When ready, stores the ready handles in list, creating it when null.
  virtual bool SelectReadList(TIdSocketList*& list, int32_t timeout = IdTimeoutInfinite) = 0;

  // Waits on any of the given lists (each may be null); each given list
  // keeps its ready handles. False in a class that does not wait.
  static bool Select(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* exceptList,
                     int32_t timeout = IdTimeoutInfinite);
  static TIdSocketList* CreateSocketList();

 protected:
  TIdCriticalSection FLock;
};

// The socket-list class: how to make one and its class-level Select.
struct TIdSocketListClass {
  TIdSocketList* (*Create)() = nullptr;
  bool (*Select)(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* exceptList,
                 int32_t timeout) = nullptr;
};

class TIdStack;
using TIdStackClass = TIdStack* (*)();

// The classes IncUsage and CreateSocketList instantiate; set to the Windows
// stack's when the process starts.
extern TIdStackClass GStackClass;
extern TIdSocketListClass GSocketListClass;

class TIdStack : public TObject {
  NYX_CLASSNAME(TIdStack)
 public:
  TIdStack() = default;
  ~TIdStack() override;

  // ---- the singleton ----
  // Takes a usage count; the first creates StackInstance(). Raises
  // EIdStackError "Stack already created." / "Stack Class is undefined.".
  static void IncUsage();
  // Gives one back; the last frees StackInstance(). A count of 0 stays 0.
  static void DecUsage();
  static uint32_t UsageCount();

  // ---- operations of the implementation ----
  virtual void SetLingerState(int32_t value) = 0;
  virtual String LookupHostAddress(const String& host, TIdIPVersion version) = 0;
  virtual String QueryHostName() = 0;
  // The invalid handle when accept fails (no exception).
  virtual TIdStackSocketHandle Accept(TIdStackSocketHandle handle, String& ip, TIdPort& port,
                                      TIdIPVersion& version) = 0;
  // An empty ip binds every address of the version.
  virtual void Bind(TIdStackSocketHandle handle, const String& ip, TIdPort port,
                    TIdIPVersion version = ID_DEFAULT_IP_VERSION) = 0;
  virtual void Connect(TIdStackSocketHandle handle, const String& ip, TIdPort port,
                       TIdIPVersion version = ID_DEFAULT_IP_VERSION) = 0;
  // Ends and closes the socket according to the linger setting.
  virtual void Disconnect(TIdStackSocketHandle handle) = 0;
  virtual int32_t IOControl(TIdStackSocketHandle handle, uint32_t command, uint32_t& argument) = 0;
  virtual void GetPeerName(TIdStackSocketHandle handle, String& ip, TIdPort& port, TIdIPVersion& version) = 0;
  virtual void GetSocketName(TIdStackSocketHandle handle, String& ip, TIdPort& port, TIdIPVersion& version) = 0;
  virtual String HostByAddress(const String& address, TIdIPVersion version = ID_DEFAULT_IP_VERSION) = 0;
  virtual uint16_t HostToNetwork(uint16_t value) = 0;
  virtual uint32_t HostToNetwork(uint32_t value) = 0;
  virtual uint64_t HostToNetwork(uint64_t value) = 0;
  virtual void HostToNetwork(TIdIPv6Address& address);
  virtual void Listen(TIdStackSocketHandle handle, int32_t backlog) = 0;
  virtual int32_t WSGetLastError() = 0;
  virtual void WSSetLastError(int32_t code) = 0;
  virtual String WSTranslateSocketErrorMsg(int32_t code);
  [[noreturn]] virtual void RaiseSocketError(int32_t code);
  // The same error with the address or host it concerns in its what().
  [[noreturn]] void RaiseSocketErrorFor(int32_t code, const String& where);
  // Raises on failure.
  virtual TIdStackSocketHandle NewSocketHandle(int32_t socketType, int32_t protocol,
                                               TIdIPVersion version = ID_DEFAULT_IP_VERSION,
                                               bool overlapped = false) = 0;
  virtual uint16_t NetworkToHost(uint16_t value) = 0;
  virtual uint32_t NetworkToHost(uint32_t value) = 0;
  virtual uint64_t NetworkToHost(uint64_t value) = 0;
  virtual void NetworkToHost(TIdIPv6Address& address);
  virtual void GetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName, int32_t& value) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName, int32_t value) = 0;
  // Up to buffer.size() bytes; 0 = the peer closed.
  virtual int32_t Receive(TIdStackSocketHandle handle, TIdBytes& buffer) = 0;
  // ClampedBytesLength(buffer, size, offset) bytes from offset.
  virtual int32_t Send(TIdStackSocketHandle handle, const TIdBytes& buffer, int32_t offset = 0,
                       int32_t size = -1) = 0;
  virtual int32_t ReceiveFrom(TIdStackSocketHandle handle, TIdBytes& buffer, String& ip, TIdPort& port,
                              TIdIPVersion& version) = 0;
  virtual int32_t SendTo(TIdStackSocketHandle handle, const TIdBytes& buffer, int32_t offset, int32_t size,
                         const String& ip, TIdPort port, TIdIPVersion version = ID_DEFAULT_IP_VERSION) = 0;
  virtual int32_t ReceiveMsg(TIdStackSocketHandle handle, TIdBytes& buffer, TIdPacketInfo& packetInfo) = 0;
  // Up to buffer.size() bytes straight into the caller's memory; 0 = the
  // peer closed. Raises as Receive does.
  virtual int32_t ReceiveInto(TIdStackSocketHandle handle, std::span<uint8_t> buffer) = 0;
  // The same for a wait the caller bounds: with aNoWait only what has
  // arrived, else as long as the socket's receive time-out lets it. -1 when
  // nothing came (none waiting, or the time-out ran out), -2 when this stack
  // cannot tell that apart from a failure or the socket does not wait.
  virtual int32_t TryReceiveInto(TIdStackSocketHandle /*aHandle*/, std::span<uint8_t> /*aBuffer*/,
                                 bool /*aNoWait*/) {
    return -2;
  }
  // Sends some of the blocks, in order, with one call; the count sent.
  // Raises as Send does.
  virtual int32_t SendGather(TIdStackSocketHandle handle, std::span<const TIdByteSpan> parts) = 0;
  // The same without waiting for room: the count sent, 0 when the socket
  // takes nothing now, -1 when this stack cannot send without waiting.
  virtual int32_t TrySendGather(TIdStackSocketHandle /*aHandle*/, std::span<const TIdByteSpan> /*aParts*/) {
    return -1;
  }
  virtual bool SupportsIPv4() = 0;
  virtual bool SupportsIPv6() = 0;
  // Here: only switches SO_KEEPALIVE.
  virtual void SetKeepAliveValues(TIdStackSocketHandle handle, bool enabled, int32_t timeMS, int32_t intervalMS);
  virtual void SetMulticastTTL(TIdStackSocketHandle handle, uint8_t value, TIdIPVersion version) = 0;
  virtual void SetLoopBack(TIdStackSocketHandle handle, bool value, TIdIPVersion version) = 0;
  virtual void DropMulticastMembership(TIdStackSocketHandle handle, const String& groupIP, const String& localIP,
                                       TIdIPVersion version) = 0;
  virtual void AddMulticastMembership(TIdStackSocketHandle handle, const String& groupIP, const String& localIP,
                                      TIdIPVersion version) = 0;
  virtual uint16_t CalcCheckSum(const TIdBytes& data);
  virtual void WriteChecksum(TIdStackSocketHandle handle, TIdBytes& buffer, int32_t offset, const String& ip,
                             TIdPort port, TIdIPVersion version) = 0;
  virtual void GetLocalAddressList(TIdStackLocalAddressList& list) = 0;

  // ---- shared helpers ----
  TIdStackSocketHandle Accept(TIdStackSocketHandle handle, String& ip, TIdPort& port);
  void GetPeerName(TIdStackSocketHandle handle, String& ip, TIdPort& port);
  void GetSocketName(TIdStackSocketHandle handle, String& ip, TIdPort& port);
  int32_t SendTo(TIdStackSocketHandle handle, const TIdBytes& buffer, int32_t offset, const String& ip,
                 TIdPort port, TIdIPVersion version = ID_DEFAULT_IP_VERSION);
  // -1 raises the last socket error; any other result is returned.
  int32_t CheckForSocketError(int32_t result);
  // For -1 the last error is returned when it is one of ignored, else raised.
  int32_t CheckForSocketError(int32_t result, std::initializer_list<int32_t> ignored);
  [[noreturn]] void RaiseLastSocketError();
  // Four dot-separated numbers from 0 to 255.
  bool IsIP(const String& text);
  // Literal addresses and "localhost" need no look-up.
  String ResolveHost(const String& host, TIdIPVersion version = ID_DEFAULT_IP_VERSION);
  bool IsValidIPv4MulticastGroup(const String& text);
  bool IsValidIPv6MulticastGroup(const String& text);
  void AddLocalAddressesToList(TStrings& list);
  // The stack's own list, refilled with the IPv4 addresses on every read.
  TStrings& LocalAddresses();
  String LocalAddress();
  String HostName() { return QueryHostName(); }

 private:
  std::unique_ptr<TStringList> FLocalAddresses;
};

// The stack object, or null when no one holds a usage count.
TIdStack* StackInstance();
// Serialises IncUsage and DecUsage; lives as long as the process.
TIdCriticalSection& GStackCriticalSection();

}  // namespace nyx
