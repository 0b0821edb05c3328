// TIdIPAddress: one IPv4 or IPv6 address as a value, used by the SOCKS client
// to tell address literals from host names and to lay addresses out in
// network order. No state beyond the value; any thread.
#pragma once

#include <memory>

#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdStack.h"
#include "platform/Objects.h"

namespace nyx {

class TIdIPAddress : public TObject {
  NYX_CLASSNAME(TIdIPAddress)
 public:
  uint32_t IPv4 = 0;
  TIdIPVersion AddrType = Id_IPv4;
  TIdIPv6Address IPv6{};

  // Tried as IPv6 first, then as a classic IPv4 text (decimal, octal or
  // hexadecimal parts, short forms); null for anything else (a host name).
  static std::unique_ptr<TIdIPAddress> MakeAddressObject(const String& aIP);
  // Only the given version is tried.
  static std::unique_ptr<TIdIPAddress> MakeAddressObject(const String& aIP, TIdIPVersion aIPVersion);

  // 1 when aIP is smaller than this address, -1 when larger, 0 when equal;
  // aErr is set (and 0 returned) when aIP is no address or of the other type.
  int32_t CompareAddress(const String& aIP, bool& aErr) const;
  // 4 bytes for IPv4, 16 for IPv6, network order.
  TIdBytes HToNBytes() const;

  String IPv4AsString() const;
  // Eight four-digit upper-case groups joined by ":"; empty for IPv4.
  String IPv6AsString() const;
  String IPAsString() const { return AddrType == Id_IPv4 ? IPv4AsString() : IPv6AsString(); }
};

}  // namespace nyx
