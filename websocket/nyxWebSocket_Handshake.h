// The key computations of the opening handshakes: the RFC 6455 accept key,
// which a server sends and a client checks, and the two steps of the older
// Hixie-76 challenge, which only a server answers.
//
// TnyxWSHandshake_Base keeps what the peer offered (sub-protocols and the
// "Sec-WebSocket-Extensions" text); the handshake readers of the server and
// the client derive from TnyxWSHandshake and fill them. The key routines
// are static and keep no state: any thread may call them.
//
// Raises TnyxWSException "Error decoding sec-webSocket-key." for a Hixie-76
// key without blanks, and EConvertError for key-3 text that is not
// hexadecimal.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/Objects.h"
#include "platform/SysUtils.h"

namespace nyx {

// The WebSocket engine's own failures: handshakes, frames, connections.
NYX_DECLARE_EXCEPTION(TnyxWSException, Exception);

class TnyxWSHandshake_Base : public TObject {
  NYX_CLASSNAME(TnyxWSHandshake_Base)
 public:
  // The peer's sub-protocol list and extension offer, as read.
  const String& Protocols() const { return FProtocols; }
  const String& Extensions() const { return FExtensions; }

 protected:
  String FProtocols;
  String FExtensions;
};

class TnyxWSHandshake : public TnyxWSHandshake_Base {
  NYX_CLASSNAME(TnyxWSHandshake)
 public:
  // The "Sec-WebSocket-Accept" value for the "Sec-WebSocket-Key" value aKey
  // (RFC 6455 section 4.2.2): Base64 of the SHA-1 of the key followed by
  // the protocol's GUID; 28 characters. The key's bytes are hashed as they
  // are.
  static String GetAcceptKey(std::string_view aKey);

  // The number and the blank count of a Hixie-76 key ("Sec-WebSocket-Key1"
  // or "-Key2"): its digits read as one decimal number in wrapping unsigned
  // 32-bit arithmetic, every other character skipped. A key without blanks
  // raises, since the number is divided by their count.
  static void DecodeHixie76Key(std::string_view aKey, uint32_t& aNumber, uint32_t& aSpaces);

  // The 16 bytes a Hixie-76 server writes after its answer headers: MD5 of
  // the two keys' quotients (number div blanks, 4 bytes big-endian each)
  // followed by key 3, the 8 bytes after the request headers, given here as
  // 16 hexadecimal digits.
  static TIdBytes GetHixie76Response(std::string_view aKey1, std::string_view aKey2, std::string_view aKey3);
};

}  // namespace nyx
