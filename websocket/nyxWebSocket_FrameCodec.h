// The RFC 6455 frame codec without I/O: an incremental reader fed with byte
// spans and a writer that builds a frame header into a fixed array.
//
// TnyxWSFrameReader turns wire bytes into frame events. Each Feed call takes
// a span of received bytes and returns one result: "need more" (everything
// given was taken; at most a header, 14 bytes, or a control payload, 125
// bytes, is carried over to the next call), an event with the number of
// bytes it consumed, or a protocol error with its close code and text. Data
// payload is handed on as spans into the caller's buffer, still as on the
// wire; UnmaskInto removes the mask into the caller's message buffer, the
// key rotated by the payload offset, so a frame may arrive in any number of
// pieces. Control frames are gathered whole and handed on unmasked.
// Every rule of RFC 6455 section 5 that a receiver checks is applied here:
// opcode values and order (a data frame while a fragmented message is open,
// a continuation without one), the RSV bits, masking, control frames (final,
// at most 125 bytes, close payload and code), the 64-bit length with its top
// bit clear, and the maximum frame and message size.
//
// TnyxWSMessageReader runs a frame reader and gathers data messages: it
// unmasks payload (an uncompressed text message, on request, straight into
// a String) into a message buffer that keeps its capacity (up to
// cWSKeptMessageStorage; larger blocks are mapped apart from the allocator's
// arenas and go back to the system once the message is out), inflates
// compressed messages piece by piece through a TnyxWSInflater bounded by the
// maximum message size, and checks the UTF-8 of text messages fragment by
// fragment with the resumable TnyxUTF8Checker.
//
// TnyxWSFrameWriter builds one frame: the header (FIN, RSV1, opcode, the three
// length forms, the mask bit and a new key from NewMaskKey) in a fixed
// 14-byte array, and, for a masked frame, the masked payload in a reusable
// buffer; an unmasked payload is not copied. The two spans go to one gather
// write.
//
// Errors are results, never exceptions: after one, a reader stays failed
// until Reset. Objects are not locked: one thread uses a reader, one writer
// at a time uses a writer. Spans a result hands out stay valid until the
// next call on the object (and, for input spans, while the caller's buffer
// holds the bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/MappedBlocks.h"
#include "websocket/nyxWebSocket_Frames.h"
#include "websocket/nyxWebSocket_Extensions.h"

namespace nyx {

// ---- close codes and texts ----------------------------------------------------

constexpr uint16_t cWSCloseNormal = 1000;
constexpr uint16_t cWSCloseProtocolError = 1002;
constexpr uint16_t cWSCloseInvalidData = 1007;
constexpr uint16_t cWSCloseTooBig = 1009;

// The largest control payload (RFC 6455 section 5.5).
constexpr size_t cWSMaxControlPayload = 125;

// A message reader keeps up to this much buffer storage between messages.
constexpr size_t cWSKeptMessageStorage = size_t(1) << 20;

inline constexpr const char* RSWSContinuationWithoutMessage =
    "Unfragmented message after continuation frame with FIN";
inline constexpr const char* RSWSTextInsideMessage = "OpCode error, received opText after Continuation not finished";
inline constexpr const char* RSWSBinaryInsideMessage =
    "OpCode error, received opBinary after Continuation not finished";
inline constexpr const char* RSWSInvalidOpcode = "Invalid Control OptCode";
inline constexpr const char* RSWSRSVWithoutExtension = "Invalid value of RSV while no Extension Negotiated";
inline constexpr const char* RSWSInvalidRSV = "Invalid value of RSV for this frame";
inline constexpr const char* RSWSControlFragmented = "Control Message must not be fragmented";
inline constexpr const char* RSWSNotMasked = "Message is not masked";
inline constexpr const char* RSWSMasked = "Message is masked";
inline constexpr const char* RSWSControlTooLong =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr const char* RSWSInvalidLength = "Invalid payload length";
inline constexpr const char* RSWSTooBig = "Message too big";
inline constexpr const char* RSWSCloseLength = "Invalid Payload length for close code";
inline constexpr const char* RSWSInvalidCloseCode = "Invalid close code";
inline constexpr const char* RSWSInvalidUTF8 = "Invalid UTF8 message";
inline constexpr const char* RSWSDeflateError = "Error Deflating Frame: %s";

// True for the close codes a peer may send (RFC 6455 section 7.4 and the
// IANA registry): 1000-1003, 1007-1014 and 3000-4999.
bool IsValidWireCloseCode(uint32_t aCode);
// A code an application may send: 1000-1003, 1007-1014 (the IANA registry)
// and 3000-4999. 1005, 1006 and 1015 only describe a close locally.
bool IsSendableCloseCode(int64_t aCode);
inline constexpr const char* RSWSCloseCodeNotSendable = "Close code %d may not be sent (1000-1003, 1007-1014, 3000-4999).";

// ---- frame reader ---------------------------------------------------------------

struct TnyxWSReaderSettings {
  // A server refuses unmasked frames (RFC 6455 section 5.1).
  bool RequireMask = false;
  // A client refuses masked frames (the same section).
  bool RefuseMask = false;
  // A compression extension is active: RSV1 may mark a data message.
  bool ExtensionActive = false;
  // The largest frame, and the largest message gathered from fragments.
  uint64_t MaxMessageSize = cWSDefaultMaxMessageSize;
};

enum TnyxWSReadKind : uint8_t {
  wsrNeedMore,    // everything given was taken; feed more bytes
  wsrFrameStart,  // a data frame's header was read (Frame())
  wsrPayload,     // Payload: a piece of the data frame's payload, as on the wire
  wsrFrameEnd,    // the data frame is complete (Frame().Fin: the message too)
  wsrControl,     // a control frame is complete; Payload: its unmasked payload
  wsrError,       // CloseCode and Message say why
};

struct TnyxWSReadResult {
  TnyxWSReadKind Kind = wsrNeedMore;
  // Bytes of the span fed that this result took.
  size_t Consumed = 0;
  std::span<const uint8_t> Payload;
  // wsrPayload: position of Payload[0] in the frame's payload.
  uint64_t PayloadOffset = 0;
  uint16_t CloseCode = 0;
  const char* Message = nullptr;
};

struct TnyxWSFrameInfo {
  bool Fin = false;
  bool Rsv1 = false;
  TOpcode OpCode = opNone;  // as on the wire (opContinuation for a continuation)
  bool Masked = false;
  TnyxWSMaskKey Key{};
  uint64_t Length = 0;
};

class TnyxWSFrameReader {
 public:
  TnyxWSReaderSettings Settings;

  TnyxWSReadResult Feed(std::span<const uint8_t> aInput);
  // Back to the start: no frame, no message open, no error.
  void Reset();

  const TnyxWSFrameInfo& Frame() const { return FFrame; }
  // opText or opBinary: the current (or last) data message's opcode.
  TOpcode MessageOpCode() const { return FMessageOpCode; }
  // A data message has begun and its final frame has not ended.
  bool MessageOpen() const { return FMessageOpen; }
  // The open message's first frame had RSV1 set.
  bool MessageCompressed() const { return FMessageCompressed; }
  // Between frames (no header or payload half read).
  bool AtFrameBoundary() const { return FState == rsHeader && FHeaderLen == 0; }
  // The close code of the last close frame (0 when it had none) and the
  // reason's bytes (well-formed UTF-8).
  uint16_t CloseCode() const { return FCloseCode; }
  std::span<const uint8_t> CloseReason() const;

  // A payload piece of the current frame unmasked into aDest (aPayload.size()
  // bytes); a copy when the frame is not masked.
  void UnmaskInto(std::span<const uint8_t> aPayload, uint64_t aOffset, uint8_t* aDest) const;

 private:
  enum TState : uint8_t { rsHeader, rsPayload, rsControl, rsFrameEnd, rsFailed };
  TnyxWSReadResult Fail(uint16_t aCode, const char* aMessage, size_t aConsumed);
  TnyxWSReadResult ControlComplete(size_t aConsumed);

  TState FState = rsHeader;
  std::array<uint8_t, cWSMaxFrameHeader> FHeader{};
  uint8_t FHeaderLen = 0;
  TnyxWSFrameInfo FFrame;
  uint64_t FRemaining = 0;
  uint64_t FOffset = 0;
  TOpcode FMessageOpCode = opNone;
  bool FMessageOpen = false;
  bool FMessageCompressed = false;
  uint64_t FMessageBytes = 0;
  std::array<uint8_t, cWSMaxControlPayload> FControl{};
  uint8_t FControlLen = 0;
  uint16_t FCloseCode = 0;
  uint8_t FCloseReasonLen = 0;
  uint16_t FErrorCode = 0;
  const char* FErrorMessage = nullptr;
};

// ---- message reader -------------------------------------------------------------

enum TnyxWSMessageKind : uint8_t {
  wsmNeedMore,   // everything given was taken
  wsmFragment,   // a data frame ended, the message goes on; Data() so far
  wsmMessage,    // a data message is complete in Data()
  wsmControl,    // a control frame: OpCode, Payload
  wsmError,      // CloseCode and Message (text for Message is in ErrorText())
};

struct TnyxWSMessageResult {
  TnyxWSMessageKind Kind = wsmNeedMore;
  size_t Consumed = 0;
  TOpcode OpCode = opNone;
  std::span<const uint8_t> Payload;  // wsmControl
  uint16_t CloseCode = 0;
};

class TnyxWSMessageReader {
 public:
  TnyxWSFrameReader Frames;
  // The inflater for compressed messages (nullptr: RSV1 is refused by the
  // frame reader anyway, since no extension is active).
  TnyxWSInflater* Inflater = nullptr;
  // Refuse text at the first fragment that cannot be well-formed; off, the
  // check happens when the message is complete.
  bool ValidateUTF8 = false;
  // An uncompressed text message is unmasked straight into Text(), a String
  // the caller may move out, instead of into Data(): for callers that take
  // whole messages only (Data() stays empty for such a message).
  bool TextAsString = false;

  // Runs the frame reader until something for the caller happens.
  TnyxWSMessageResult Feed(std::span<const uint8_t> aInput);
  void Reset();

  // The open (wsmFragment) or complete (wsmMessage) message's payload,
  // unmasked and inflated. Kept until ClearData or the next message.
  TMappedBytes& Data() { return FData; }
  // The message gathered with TextAsString (TextGathered()), kept until the
  // next message starts; moving it out leaves it empty.
  String& Text() { return FText; }
  bool TextGathered() const { return FInText; }
  // Drops the gathered bytes (a frgOnlyFragmented receiver after each
  // fragment); the message itself goes on.
  void ClearData();
  // After a wsmMessage was delivered: buffers a large message grew beyond
  // cWSKeptMessageStorage are freed now, not when the next message starts
  // (which may never come).
  void ReleaseLargeStorage();
  // For a reader that is done (its connection closed): every buffer freed
  // and the state reset.
  void ReleaseStorage();
  // The bytes of storage the reader holds (capacities), for callers that
  // check what a connection keeps.
  size_t StorageCapacity() const { return FData.capacity() + FScratch.capacity() + FText.capacity(); }
  // The text of the last wsmError.
  const String& ErrorText() const { return FErrorText; }

 private:
  TnyxWSMessageResult Fail(uint16_t aCode, String aText, size_t aConsumed);
  bool Append(std::span<const uint8_t> aWire, uint64_t aOffset, String& aError, uint16_t& aCode);
  bool FinishMessage(String& aError, uint16_t& aCode);
  // The open message's bytes so far, wherever they gather.
  std::span<const uint8_t> Gathered() const;

  TMappedBytes FData;
  TMappedBytes FScratch;
  String FText;
  bool FInText = false;  // the open message gathers in FText
  size_t FChecked = 0;  // bytes of FData the UTF-8 checker has seen
  TnyxUTF8Checker FUTF8;
  bool FDone = false;   // the last result delivered a whole message
  String FErrorText;
};

// ---- frame writer ---------------------------------------------------------------

// Byte 0: FIN unless aFragment, RSV1 when aCompressed, the opcode.
uint8_t WSHeaderByte(TOpcode aOpCode, bool aFragment, bool aCompressed);

// The header of a frame written into aOut: byte 0, byte 1 with the mask bit,
// the extended length (2 bytes up to 65535, 8 bytes above) and, when aKey is
// given, the key. Returns its length (2 to 14). aLength must be below 2^63.
size_t BuildWSFrameHeader(uint8_t aByte0, uint64_t aLength, const TnyxWSMaskKey* aKey,
                          std::array<uint8_t, cWSMaxFrameHeader>& aOut);

class TnyxWSFrameWriter {
 public:
  struct TFrame {
    std::span<const uint8_t> Header;
    std::span<const uint8_t> Payload;
  };
  // One frame of aPayload: masked with a new key into the writer's buffer
  // when aMasked, else the caller's bytes as they are. Valid until the next
  // Build.
  TFrame Build(uint8_t aByte0, std::span<const uint8_t> aPayload, bool aMasked);
  // Build with a given key (tests pin whole frames).
  TFrame Build(uint8_t aByte0, std::span<const uint8_t> aPayload, const TnyxWSMaskKey& aKey);

 private:
  std::array<uint8_t, cWSMaxFrameHeader> FHeader{};
  TMappedBytes FMasked;
};

}  // namespace nyx
