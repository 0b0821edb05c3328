/*
 * Turns address text into a value by handing the parsing to the shared text functions, then
 * compares it, lays it out as bytes or prints it. AddrType says which of IPv4 and IPv6 holds the
 * address. The other stays at its zero default, so the methods look at AddrType before they read a
 * value.
 */
#include "framework/nyxIdIPAddress.h"

#include "framework/nyxIdIPAddresses.h"
#include "platform/Format.h"

namespace nyx {

std::unique_ptr<TIdIPAddress> TIdIPAddress::MakeAddressObject(const String& aIP) {
  if (auto v6 = MakeAddressObject(aIP, Id_IPv6)) return v6;
  return MakeAddressObject(aIP, Id_IPv4);
}

std::unique_ptr<TIdIPAddress> TIdIPAddress::MakeAddressObject(const String& aIP, TIdIPVersion aIPVersion) {
  bool error = false;
  auto result = std::make_unique<TIdIPAddress>();
  result->AddrType = aIPVersion;
  if (aIPVersion == Id_IPv6) {
    // Host names and IPv4 texts have no colon and leave here before any parsing, as does an empty
    // text.
    if (aIP.find(':') == String::npos) return nullptr;
    TryIPv6TextToWords(aIP, result->IPv6, error);
  } else {
    // IPv4TextToLongWord reports success with 0 for an empty text, so without this test "" would
    // become 0.0.0.0.
    if (aIP.empty()) return nullptr;
    result->IPv4 = IPv4TextToLongWord(aIP, error);
  }
  if (error) return nullptr;
  return result;
}

int32_t TIdIPAddress::CompareAddress(const String& aIP, bool& aErr) const {
  aErr = true;
  const auto other = MakeAddressObject(aIP, AddrType);
  if (!other) return 0;
  aErr = false;
  if (AddrType == Id_IPv4) {
    if (other->IPv4 == IPv4) return 0;
    return other->IPv4 < IPv4 ? 1 : -1;
  }
  // Groups run from the most significant down, so the first difference decides: "::1" compared
  // with an object holding ::2 gives 1.
  for (size_t i = 0; i < IPv6.size(); ++i) {
    if (other->IPv6[i] != IPv6[i]) return other->IPv6[i] < IPv6[i] ? 1 : -1;
  }
  return 0;
}

TIdBytes TIdIPAddress::HToNBytes() const {
  TIdBytes result;
  if (AddrType == Id_IPv4) {
    result = {uint8_t(IPv4 >> 24), uint8_t(IPv4 >> 16), uint8_t(IPv4 >> 8), uint8_t(IPv4)};
  } else {
    result.reserve(16);
    for (uint16_t group : IPv6) {
      result.push_back(uint8_t(group >> 8));
      result.push_back(uint8_t(group));
    }
  }
  return result;
}

String TIdIPAddress::IPv4AsString() const { return AddrType == Id_IPv4 ? LongWordToIPv4Text(IPv4) : String(); }

String TIdIPAddress::IPv6AsString() const {
  if (AddrType != Id_IPv6) return String();
  String result;
  for (size_t i = 0; i < IPv6.size(); ++i) {
    if (i) result += ':';
    result += Format("%.4X", {int32_t(IPv6[i])});
  }
  return result;
}

}  // namespace nyx
