/*
 * Turns the typed calls of the stack interface into the raw socket calls that the derived class
 * supplies, converting addresses between text and network-order bytes on the way. A transfer goes
 * from a sized wrapper to a raw call; where that call reports failure by its result, the wrapper
 * turns it into an exception, and the Try variants first pick out a socket that is merely not
 * ready. Multicast joins and leaves share one helper that builds the request for either IP
 * version.
 */
#include "framework/nyxIdStackBSDBase.h"

#include <algorithm>
#include <cstring>

#include "framework/nyxIdIPAddresses.h"
#include "framework/nyxIdText.h"
#include "platform/Format.h"

namespace nyx {

int32_t IdIPFamily(TIdIPVersion version) {
  switch (version) {
    case Id_IPv4: return Id_AF_INET;
    case Id_IPv6: return Id_AF_INET6;
  }
  throw EIdIPVersionUnsupported();
}

String TIdStackBSDBase::TranslateTInAddrToString(const void* address, TIdIPVersion version) {
  const auto* b = static_cast<const uint8_t*>(address);
  switch (version) {
    case Id_IPv4:
      return Format("%d.%d.%d.%d", {b[0], b[1], b[2], b[3]});
    case Id_IPv6: {
      String text;
      for (int i = 0; i < 8; ++i) {
        if (i) text += ':';
        // The bytes are in network order, high byte first: 0x20 and 0x01 give the group 2001,
        // while 0x00 and 0x01 give just 1.
        uint16_t word = uint16_t((b[2 * i] << 8) | b[2 * i + 1]);
        text += Format("%x", {word});
      }
      return text;
    }
  }
  throw EIdIPVersionUnsupported();
}

// IPv4 bytes are stored part by part, so text that fails at its third part has already changed the
// first two. IPv6 text is parsed in full before the first byte is stored.
void TIdStackBSDBase::TranslateStringToTInAddr(const String& text, void* address, TIdIPVersion version) {
  auto* b = static_cast<uint8_t*>(address);
  switch (version) {
    case Id_IPv4: {
      String rest = text;
      for (int i = 0; i < 4; ++i) {
        String part = TakeUpToDelimiter(rest, ".");
        int32_t v = TrimmedStrToInt(part);
        // Out of range would silently wrap into another address.
        if (v < 0 || v > 255) throw EConvertError(Format("'%s' is not a valid IP address part", {part}));
        b[i] = uint8_t(v);
      }
      return;
    }
    case Id_IPv6: {
      TIdIPv6Address words;
      IPv6TextToWords(text, words);
      for (int i = 0; i < 8; ++i) {
        b[2 * i] = uint8_t(words[size_t(i)] >> 8);
        b[2 * i + 1] = uint8_t(words[size_t(i)]);
      }
      return;
    }
  }
  throw EIdIPVersionUnsupported();
}

TIdStackSocketHandle TIdStackBSDBase::NewSocketHandle(int32_t socketType, int32_t protocol, TIdIPVersion version,
                                                      bool overlapped) {
  TIdStackSocketHandle h = WSSocket(IdIPFamily(version), socketType, protocol, overlapped);
  if (h == INVALID_SOCKET) RaiseLastSocketError();
  return h;
}

int32_t TIdStackBSDBase::Receive(TIdStackSocketHandle handle, TIdBytes& buffer) {
  return CheckForSocketError(RecvRaw(handle, buffer.data(), int32_t(buffer.size()), 0));
}

int32_t TIdStackBSDBase::Send(TIdStackSocketHandle handle, const TIdBytes& buffer, int32_t offset, int32_t size) {
  int32_t n = ClampedBytesLength(buffer, size, offset);
  // With nothing to send the raw call still runs, but with a null pointer, so no pointer is formed
  // from an offset past the end. SendRaw in TIdStackWindows raises by itself, hence no check here.
  if (n < 1) return SendRaw(handle, nullptr, 0, 0);
  return SendRaw(handle, buffer.data() + offset, n, 0);
}

int32_t TIdStackBSDBase::ReceiveInto(TIdStackSocketHandle handle, std::span<uint8_t> buffer) {
  // A span can be longer than an int32 can say; without the limit the cast could make its length
  // negative.
  return CheckForSocketError(RecvRaw(handle, buffer.data(), int32_t(std::min<size_t>(buffer.size(), INT32_MAX)), 0));
}

// A positive result is data and 0 is what recv gives once the peer has closed. -1 means nothing
// came: no data with aNoWait, or the receive timeout passed. -2 means that a call meant to wait
// met a non-blocking socket. Other errors raise.
int32_t TIdStackBSDBase::TryReceiveInto(TIdStackSocketHandle aHandle, std::span<uint8_t> aBuffer, bool aNoWait) {
  const int32_t count = RecvRaw(aHandle, aBuffer.data(), int32_t(std::min<size_t>(aBuffer.size(), INT32_MAX)),
                                aNoWait ? Id_MSG_NOWAIT : 0);
  if (count >= 0) return count;
  const int32_t code = WSGetLastError();
  // A socket that does not wait answers a wait at once: the caller waits
  // another way.
  if (code == WSAEWOULDBLOCK) return aNoWait ? -1 : -2;
  if (code == WSAETIMEDOUT) return -1;
  return CheckForSocketError(count);
}

int32_t TIdStackBSDBase::SendGather(TIdStackSocketHandle handle, std::span<const TIdByteSpan> parts) {
  return CheckForSocketError(SendRawV(handle, parts, 0));
}

// A result of 0 means that the socket takes nothing for now or that the parts held no bytes. A
// positive count can be below the total, and the caller goes on from there.
int32_t TIdStackBSDBase::TrySendGather(TIdStackSocketHandle aHandle, std::span<const TIdByteSpan> aParts) {
  const int32_t sent = SendRawV(aHandle, aParts, Id_MSG_NOWAIT);
  if (sent < 0 && WSGetLastError() == WSAEWOULDBLOCK) return 0;
  return CheckForSocketError(sent);
}

int32_t TIdStackBSDBase::ReceiveFrom(TIdStackSocketHandle handle, TIdBytes& buffer, String& ip, TIdPort& port,
                                     TIdIPVersion& version) {
  return CheckForSocketError(RecvFrom(handle, buffer.data(), int32_t(buffer.size()), 0, ip, port, version));
}

int32_t TIdStackBSDBase::SendTo(TIdStackSocketHandle handle, const TIdBytes& buffer, int32_t offset, int32_t size,
                                const String& ip, TIdPort port, TIdIPVersion version) {
  int32_t n = ClampedBytesLength(buffer, size, offset);  // never negative
  // WSSendTo raises unless the whole datagram went out, so n is the count really sent. An n of 0
  // still makes the call, with an empty datagram.
  WSSendTo(handle, n == 0 ? nullptr : buffer.data() + offset, n, 0, ip, port, version);
  return n;
}

void TIdStackBSDBase::GetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName,
                                      int32_t& value) {
  int32_t v = 0;
  int32_t len = sizeof v;
  GetSocketOption(handle, level, optName, &v, len);
  value = v;
}

void TIdStackBSDBase::SetSocketOption(TIdStackSocketHandle handle, int32_t level, int32_t optName,
                                      int32_t value) {
  SetSocketOption(handle, level, optName, &value, int32_t(sizeof value));
}

void TIdStackBSDBase::SetMulticastTTL(TIdStackSocketHandle handle, uint8_t value, TIdIPVersion version) {
  switch (version) {
    case Id_IPv4: return SetSocketOption(handle, Id_IPPROTO_IP, Id_IP_MULTICAST_TTL, int32_t(value));
    case Id_IPv6: return SetSocketOption(handle, Id_IPPROTO_IPV6, Id_IPV6_MULTICAST_HOPS, int32_t(value));
  }
  throw EIdIPVersionUnsupported();
}

void TIdStackBSDBase::SetLoopBack(TIdStackSocketHandle handle, bool value, TIdIPVersion version) {
  switch (version) {
    case Id_IPv4: return SetSocketOption(handle, Id_IPPROTO_IP, Id_IP_MULTICAST_LOOP, value ? 1 : 0);
    case Id_IPv6: return SetSocketOption(handle, Id_IPPROTO_IPV6, Id_IPV6_MULTICAST_LOOP, value ? 1 : 0);
  }
  throw EIdIPVersionUnsupported();
}

// The caller picks option to suit version, as the two families differ in option level and request
// layout. A groupIP that is not a multicast address of that version ends the call quietly, with no
// option set and no error.
void TIdStackBSDBase::MembershipSockOpt(TIdStackSocketHandle handle, const String& groupIP, const String& localIP,
                                        int32_t option, TIdIPVersion version) {
  switch (version) {
    case Id_IPv6: {
      if (!IsValidIPv6MulticastGroup(groupIP)) return;
      TIpv6Mreq m{};
      TranslateStringToTInAddr(groupIP, m.MultiAddr.Bytes, Id_IPv6);
      // Interface 0 leaves the choice to the system; localIP plays no part in the IPv6 request.
      m.Interface = 0;
      return SetSocketOption(handle, Id_IPPROTO_IPV6, option, &m, int32_t(sizeof m));
    }
    case Id_IPv4: {
      if (!IsValidIPv4MulticastGroup(groupIP)) return;
      TIpMreq m{};
      TranslateStringToTInAddr(groupIP, m.MultiAddr.Bytes, Id_IPv4);
      TranslateStringToTInAddr(localIP, m.Interface.Bytes, Id_IPv4);
      return SetSocketOption(handle, Id_IPPROTO_IP, option, &m, int32_t(sizeof m));
    }
  }
  throw EIdIPVersionUnsupported();
}

void TIdStackBSDBase::AddMulticastMembership(TIdStackSocketHandle handle, const String& groupIP,
                                             const String& localIP, TIdIPVersion version) {
  MembershipSockOpt(handle, groupIP, localIP, version == Id_IPv6 ? Id_IPV6_ADD_MEMBERSHIP : Id_IP_ADD_MEMBERSHIP,
                    version);
}

void TIdStackBSDBase::DropMulticastMembership(TIdStackSocketHandle handle, const String& groupIP,
                                              const String& localIP, TIdIPVersion version) {
  MembershipSockOpt(handle, groupIP, localIP,
                    version == Id_IPv6 ? Id_IPV6_DROP_MEMBERSHIP : Id_IP_DROP_MEMBERSHIP, version);
}

TStrings* TIdStackBSDBase::WSGetServByPort(TIdPort port) {
  auto list = std::make_unique<TStringList>();
  // The list stays owned here until it is filled, so an exception from the lookup frees it.
  AddServByPortToList(port, *list);
  return list.release();
}

}  // namespace nyx
