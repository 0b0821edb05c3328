// The RFC 6455 frame format as the connection writes and accepts it: byte 0
// (FIN, RSV1, opcode), the three length forms, masking keys and masking, and
// the UTF-8 test of text payloads.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-------+-+-------------+-------------------------------+
//  |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
//  |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |
//  |N|V|V|V|       |S|             |   (if payload len==126/127)   |
//  | |1|2|3|       |K|             |                               |
//  +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
//  |     Extended payload length continued, if payload len == 127  |
//  + - - - - - - - - - - - - - - - +-------------------------------+
//  |                               |Masking-key, if MASK set to 1  |
//  +-------------------------------+-------------------------------+
//  | Masking-key (continued)       |          Payload Data         |
//  +-------------------------------- - - - - - - - - - - - - - - - +
//
// TnyxWSFrameFormat holds the frame operations of the connection class. They
// read three settings of their connection (write masked frames, validate
// UTF-8, a compression extension is active) through virtual accessors, so the
// connection chain takes it as a base and answers them from its own fields;
// TnyxWSFrameSettings is the stand-alone form with the settings as plain
// members. The operations keep no state of their own: any thread may call
// them, and the caller provides whatever lock guards its buffers.
//
// The byte-level pieces below them (opcode wire codes, MaskBytes, the
// resumable TnyxUTF8Checker) are free functions and classes usable by the
// frame reader directly.
//
// Raises EAssertionFailed for a violated precondition (opNone written, a
// length with the most significant bit set, a masked payload without a key).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxWebSocket_Types.h"
#include "websocket/nyxWebSocket_UTF8.h"

namespace nyx {

// ---- opcodes -----------------------------------------------------------------

// Wire code of an opcode (RFC 6455 section 5.2): 0, 1, 2, 8, 9, 10.
// opNone is never written and raises.
uint8_t OpcodeToWireCode(TOpcode aOpCode);
// Opcode of a wire code; false for the reserved codes 3-7 and 11-15.
bool WireCodeToOpcode(uint8_t aCode, TOpcode& aOpCode);

// ---- masking -------------------------------------------------------------------

using TnyxWSMaskKey = std::array<uint8_t, 4>;

// XORs count bytes of source with the key into dest. aOffset is the position
// of source[0] within the payload, so a payload processed in pieces keeps the
// key rotation (byte i uses key[(aOffset + i) mod 4]). source and dest are
// the same memory (unmasking in place) or do not overlap.
void MaskBytes(const uint8_t* aSource, uint8_t* aDest, size_t aCount, const TnyxWSMaskKey& aKey,
               uint64_t aOffset = 0);
inline void MaskBytesInPlace(std::span<uint8_t> aData, const TnyxWSMaskKey& aKey, uint64_t aOffset = 0) {
  MaskBytes(aData.data(), aData.data(), aData.size(), aKey, aOffset);
}

// A new masking key from the per-thread stream behind FastRandomFill
// (platform/RandomSource.h): unpredictable, and no system call per frame.
// Each byte lies in [0, 255): the value 255 never occurs, as the system has
// always drawn its keys.
TnyxWSMaskKey NewMaskKey();

// ---- UTF-8 ---------------------------------------------------------------------

// Well-formedness of UTF-8 after RFC 3629 and Unicode Table 3-7, resumable
// across fragments. Overlong forms, surrogates (ED A0-BF), code points above
// U+10FFFF and bytes C0, C1, F5-FF are refused; a sequence cut at the end,
// even a lone trailing lead byte such as F4, is refused by Finish.
// Write fails on the fragment that holds the byte where the text stops being
// well-formed (an open character is no error until Finish).
// The state table below runs only at a fragment's edges: the characters in
// between go to a whole-span kernel (websocket/nyxWebSocket_UTF8.h, vector
// code where the processor has it); at most 3 bytes of an open character
// carry over. Every kernel gives the same answers and states.
class TnyxUTF8Checker {
 public:
  enum TState : uint8_t {
    usAccept,    // between characters
    usReject,    // not well-formed; stays so until Reset
    usNeed1,     // one more 80-BF
    usNeed2,     // two more 80-BF
    usNeed3,     // three more 80-BF
    usAfterE0,   // A0-BF, then one more (no overlong 3-byte form)
    usAfterED,   // 80-9F, then one more (no surrogates)
    usAfterF0,   // 90-BF, then two more (no overlong 4-byte form)
    usAfterF4,   // 80-8F, then two more (nothing above U+10FFFF)
  };

  // With the fastest kernel this processor runs.
  TnyxUTF8Checker() : FKernel(BestUTF8Kernel()) {}
  // With the given kernel (tests and benchmarks compare them); raises
  // EAssertionFailed when the processor cannot run it.
  explicit TnyxUTF8Checker(TnyxUTF8Kernel aKernel);

  // Checks the next bytes; false once the text can no longer be well-formed.
  bool Write(std::span<const uint8_t> aBytes);
  // True when everything written is complete, well-formed text.
  bool Finish() const { return FState == usAccept; }
  bool Failed() const { return FState == usReject; }
  TState State() const { return FState; }
  void Reset() { FState = usAccept; }

 private:
  TState FState = usAccept;
  TnyxUTF8Kernel FKernel;
};

// True when the bytes are complete, well-formed UTF-8 (empty is).
bool IsWellFormedUTF8(std::span<const uint8_t> aBytes);
bool IsWellFormedUTF8(TStream& aStream);

// ---- frame operations of a connection ----------------------------------------

// Longest frame header: 2 + 8 length bytes + 4 key bytes.
constexpr size_t cWSMaxFrameHeader = 14;

class TnyxWSFrameFormat {
 public:
  virtual ~TnyxWSFrameFormat() = default;

  // True for opClose, opPing and opPong.
  static bool IsControlOpcode(TOpcode aOpCode) {
    return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong;
  }

  // Byte 0 of a frame: FIN unless aFragment, the opcode's wire code, and RSV1
  // on text and binary frames while a compression extension is active.
  uint8_t GetHeaderByte(TOpcode aOpCode, bool aFragment) const;
  // Byte 0 with RSV1 set exactly when this message's payload was compressed
  // (never on control frames or continuations, RFC 7692 section 6). For
  // writers that know: a streamed message sent uncompressed while an
  // extension is active must not claim RSV1.
  static uint8_t MakeHeaderByte(TOpcode aOpCode, bool aFragment, bool aCompressed);

  // Appends byte 1 and the extended length: below 126 the length itself, up
  // to 65535 the code 126 and 2 bytes, above that 127 and 8 bytes, all
  // big-endian; bit 7 of byte 1 is set when the connection writes masked.
  void WritePayloadLength(TIdBytes& aBytes, uint64_t aLength) const;

  // Appends a new masking key (4 bytes, see NewMaskKey) to aBytes. Every
  // masked frame gets a new key.
  static void GetMaskKey(TIdBytes& aBytes);

  // aResult := the payload as it goes on the wire. When the connection writes
  // masked, the key is the last 4 bytes of aHeader (byte 0, the length and
  // the key appended so far); otherwise the payload is copied unchanged.
  // aResult may be aPayload itself (masked in place); no other overlap.
  void MaskPayload(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload, TIdBytes& aResult) const;
  void MaskPayload(const TIdBytes& aHeader, const TIdBytes& aPayload, TIdBytes& aResult) const;

  // The header of one frame appended to aFrame: byte 0, the length and, when
  // masked, a new key. Then AppendPayload appends the payload, masked with
  // that key when masked, so header and payload leave in one write without a
  // further copy. aPayload must not lie inside aFrame.
  void WriteFrameHeader(TIdBytes& aFrame, TOpcode aOpCode, bool aFragment, uint64_t aLength) const;
  void WriteFrameHeader(TIdBytes& aFrame, uint8_t aHeaderByte, uint64_t aLength) const;
  void AppendPayload(TIdBytes& aFrame, std::span<const uint8_t> aPayload) const;

  // True when ValidateUTF8 is off, the payload is empty, or it is complete,
  // well-formed UTF-8. The stream is read from its start; its position is
  // kept.
  bool IsValidUTF8(std::span<const uint8_t> aPayload) const;
  bool IsValidUTF8(TStream& aStream) const;

 protected:
  // The connection's settings these operations read.
  virtual bool FrameMasked() const = 0;
  virtual bool FrameValidateUTF8() const = 0;
  virtual bool FrameExtensionActive() const = 0;
};

// The frame operations with their three settings as plain members.
class TnyxWSFrameSettings : public TnyxWSFrameFormat {
 public:
  bool Masked = false;
  bool ValidateUTF8 = false;
  bool ExtensionActive = false;

 protected:
  bool FrameMasked() const override { return Masked; }
  bool FrameValidateUTF8() const override { return ValidateUTF8; }
  bool FrameExtensionActive() const override { return ExtensionActive; }
};

}  // namespace nyx
