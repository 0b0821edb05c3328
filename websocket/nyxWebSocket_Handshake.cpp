/*
 * Both handshake answers are hashes over joined key text: one path hashes the key plus a fixed
 * GUID with SHA-1, the other gathers two decoded keys and the third as one hex string for MD5.
 */
#include "websocket/nyxWebSocket_Handshake.h"

#include <span>

#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdHashSHA.h"

namespace nyx {

namespace {
// RFC 6455 section 1.3.
constexpr std::string_view cWSGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}  // namespace

String TnyxWSHandshake::GetAcceptKey(std::string_view aKey) {
  String text;
  text.reserve(aKey.size() + cWSGUID.size());
  text.append(aKey).append(cWSGUID);
  TIdHashSHA1 sha1;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return TIdEncoderMIME::EncodeBytes(sha1.HashBytes(bytes));
}

void TnyxWSHandshake::DecodeHixie76Key(std::string_view aKey, uint32_t& aNumber, uint32_t& aSpaces) {
  aNumber = 0;
  aSpaces = 0;
  for (char c : aKey) {
    if (c >= '0' && c <= '9')
      aNumber = aNumber * 10u + uint32_t(c - '0');
    else if (c == ' ')
      ++aSpaces;
  }
  // This check also protects the divisions in GetHixie76Response from a zero divisor.
  if (aSpaces == 0) throw TnyxWSException("Error decoding sec-webSocket-key.");
}

TIdBytes TnyxWSHandshake::GetHixie76Response(std::string_view aKey1, std::string_view aKey2,
                                             std::string_view aKey3) {
  uint32_t number = 0, spaces = 0;
  DecodeHixie76Key(aKey1, number, spaces);
  // The quotient must be taken before the second decode overwrites both variables. Key "1 2 3"
  // gives 123 and 2 blanks, so 61, written as "0000003D".
  String hex = IntToHex(number / spaces, 8);
  DecodeHixie76Key(aKey2, number, spaces);
  hex += IntToHex(number / spaces, 8);
  hex.append(aKey3);
  return HexTextToBytes(MD5HexOfHexText(hex));
}

}  // namespace nyx
