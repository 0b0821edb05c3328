// What any BSD-style socket library shares on top of the stack interface:
// address text conversion, the process-wide linger setting, the sized send
// and receive wrappers, integer options and multicast membership. The raw
// calls (CloseSocketHandle, RecvRaw, SendRaw, ...) are the implementation's
// (TIdStackWindows).
//
// Threads: as TIdStack; FLingerState is one 32-bit value written and read
// without a lock (the last writer wins for every later Disconnect).
// Raises EIdSocketError with the Winsock code, EIdIPVersionUnsupported,
// EConvertError / EIdInvalidIPv6Address for bad address text, and
// EIdInvalidServiceName "%s is not a valid service.".
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/nyxIdStack.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdInvalidServiceName, EIdException);
NYX_DECLARE_EXCEPTION(EIdStackInitializationFailed, EIdStackError);
NYX_DECLARE_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError);

inline constexpr const char* RSInvalidServiceName = "%s is not a valid service.";
inline constexpr const char* RSSetSizeExceeded = "Set Size Exceeded.";

// The Winsock family of an IP version (2 or 23); raises for another.
int32_t IdIPFamily(TIdIPVersion version);

class TIdStackBSDBase : public TIdStack {
  NYX_CLASSNAME(TIdStackBSDBase)
 public:
  TIdStackBSDBase() = default;

  using TIdStack::GetSocketOption;
  using TIdStack::SetSocketOption;

  void SetLingerState(int32_t value) override { FLingerState.store(value, std::memory_order_relaxed); }
  int32_t LingerState() const { return FLingerState.load(std::memory_order_relaxed); }

  // IPv4: four decimal bytes joined by "."; IPv6: eight upper-case hex groups
  // without leading zeros, never shortened (0:0:0:0:0:0:0:1).
  String TranslateTInAddrToString(const void* address, TIdIPVersion version);
  // Into a 4- or 16-byte address in network order.
  void TranslateStringToTInAddr(const String& text, void* address, TIdIPVersion version);

  TIdStackSocketHandle NewSocketHandle(int32_t socketType, int32_t protocol,
                                       TIdIPVersion version = ID_DEFAULT_IP_VERSION,
                                       bool overlapped = false) override;
  int32_t Receive(TIdStackSocketHandle handle, TIdBytes& buffer) override;
  int32_t Send(TIdStackSocketHandle handle, const TIdBytes& buffer, int32_t offset = 0,
               int32_t size = -1) override;
  int32_t ReceiveFrom(TIdStackSocketHandle handle, TIdBytes& buffer, String& ip, TIdPort& port,
                      TIdIPVersion& version) override;
  int32_t SendTo(TIdStackSocketHandle handle, const TIdBytes& buffer, int32_t offset, int32_t size,
                 const String& ip, TIdPort port, TIdIPVersion version = ID_DEFAULT_IP_VERSION) override;
  using TIdStack::SendTo;
  int32_t ReceiveInto(TIdStackSocketHandle handle, std::span<uint8_t> buffer) override;
  int32_t TryReceiveInto(TIdStackSocketHandle aHandle, std::span<uint8_t> aBuffer, bool aNoWait) override;
  int32_t SendGather(TIdStackSocketHandle handle, std::span<const TIdByteSpan> parts) override;
  int32_t TrySendGather(TIdStackSocketHandle aHandle, std::span<const TIdByteSpan> aParts) override;
  void GetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName, int32_t& value) override;
  void SetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName, int32_t value) override;
  void SetMulticastTTL(TIdStackSocketHandle handle, uint8_t value, TIdIPVersion version) override;
  void SetLoopBack(TIdStackSocketHandle handle, bool value, TIdIPVersion version) override;
  void DropMulticastMembership(TIdStackSocketHandle handle, const String& groupIP, const String& localIP,
                               TIdIPVersion version) override;
  void AddMulticastMembership(TIdStackSocketHandle handle, const String& groupIP, const String& localIP,
                              TIdIPVersion version) override;
  // A new list owned by the caller.
  TStrings* WSGetServByPort(TIdPort port);

  // ---- raw calls of the implementation ----
  virtual int32_t CloseSocketHandle(TIdStackSocketHandle handle) = 0;
  virtual int32_t RecvRaw(TIdStackSocketHandle handle, void* buffer, int32_t length, int32_t flags) = 0;
  virtual int32_t SendRaw(TIdStackSocketHandle handle, const void* buffer, int32_t length, int32_t flags) = 0;
  // Gather send of at most a few blocks; the count sent or -1.
  virtual int32_t SendRawV(TIdStackSocketHandle handle, std::span<const TIdByteSpan> parts, int32_t flags) = 0;
  virtual int32_t ShutdownSocket(TIdStackSocketHandle handle, int32_t how) = 0;
  virtual bool CheckIPVersionSupport(TIdIPVersion version) = 0;
  virtual void GetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName, void* value,
                               int32_t& length) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName, const void* value,
                               int32_t length) = 0;
  virtual TIdPort WSGetServByName(const String& service) = 0;
  virtual void AddServByPortToList(TIdPort port, TStrings& list) = 0;
  virtual int32_t RecvFrom(TIdStackSocketHandle handle, void* buffer, int32_t length, int32_t flags, String& ip,
                           TIdPort& port, TIdIPVersion& version) = 0;
  virtual void WSSendTo(TIdStackSocketHandle handle, const void* buffer, int32_t length, int32_t flags,
                        const String& ip, TIdPort port, TIdIPVersion version) = 0;
  virtual TIdStackSocketHandle WSSocket(int32_t family, int32_t socketType, int32_t protocol,
                                        bool overlapped = false) = 0;
  virtual void SetBlocking(TIdStackSocketHandle handle, bool blocking) = 0;
  virtual bool WouldBlock(int32_t code) = 0;

 protected:
  // Seconds; negative = graceful shutdown without linger. Atomic only so
  // that threads setting and reading it at once is defined.
  std::atomic<int32_t> FLingerState{-1};

 private:
  void MembershipSockOpt(TIdStackSocketHandle handle, const String& groupIP, const String& localIP,
                         int32_t option, TIdIPVersion version);
};

}  // namespace nyx
