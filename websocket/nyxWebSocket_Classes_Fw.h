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
//
// The connection classes bound to the framework follow them:
// TnyxWSConnection_Base_Fw holds the framings (RFC 6455 through the frame
// codec of websocket/nyxWebSocket_FrameCodec.h, Hixie-76, raw TCP,
// Server-Sent Events), close and disconnect; TnyxWSConnection_Fw binds it to
// a framework TIdTCPConnection and runs the read loop.
//
// Threads and locks of a connection:
// - One thread runs ReadData (a server's connection thread, a client's read
//   thread); it alone touches the input buffer and the decoder state, and
//   waits only in CheckForDataOnSource(ReadTimeOut), never in the decoder.
// - Any thread writes. A whole frame, header and payload, leaves in one
//   gather write under the main lock; a message cut into fragments holds the
//   lock from its first frame to its last, so another writer's frames never
//   come between them. A compressed message is deflated once, under that
//   lock, in the order messages go on the wire.
// - The framework connection is detached under the main lock before the
//   framework frees it (its I/O handler's destruction tells us, or the owner
//   calls DetachTCPConnection); every write after that does nothing. A
//   close from the reading thread only shuts the socket down and empties
//   the write buffer under the handler's own lock, so a writer on another
//   thread never touches freed memory. Only the reading thread empties the
//   input buffer.
// - A received Close is always answered with a Close (RFC 6455 section
//   5.5.1); CleanDisconnect decides whether a protocol error or a local
//   Disconnect sends one. Frames written after our Close are dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxIdHeaderList.h"
#include "toolkit/nyxWebSocket_Types.h"
#include "websocket/nyxWebSocket_Classes.h"
#include "websocket/nyxWebSocket_UTF8.h"

namespace nyx {

// ---- opcodes -----------------------------------------------------------------

// Wire code of an opcode (RFC 6455 section 5.2): 0, 1, 2, 8, 9, 10.
// opNone is never written and raises.
uint8_t OpcodeToWireCode(TOpcode aOpCode);
// Opcode of a wire code; false for the reserved codes 3-7 and 11-15.
bool WireCodeToOpcode(uint8_t aCode, TOpcode& aOpCode);
// Raises TnyxWSException when the application asks for a close code that
// may not go on the wire (IsSendableCloseCode); the wire carries 16 bits, so
// a larger value would arrive as another code.
void CheckSendableCloseCode(int64_t aCode);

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

// ---- connection classes ------------------------------------------------------

class TIdTCPConnection;
class TIdIOHandler;
class TnyxWSMessageReader;
class TnyxWSFrameWriter;
class TnyxWSTCPLink;

// Where a server's request handler forwards a request.
class TnyxWSServerForwardHTTP : public TObject {
  NYX_CLASSNAME(TnyxWSServerForwardHTTP)
 public:
  String URL;
  String Document;
  // Made on first use.
  TnyxTCPTLS_Options* TLSOptions();
  String GetForwardURL() const { return URL + Document; }

 private:
  TOwned<TnyxTCPTLS_Options> FTLSOptions;
};

// One message framed once for many connections (broadcasts and group
// writes). The unmasked frame header is built with the message; the
// permessage-deflate payload is made on first need per set of deflate
// settings, from a fresh deflate stream, so it refers to nothing a peer saw
// before and every connection with those settings can send the same bytes.
// Thread-safe: writers on several threads share one prepared message.
class TnyxWSPreparedMessage {
 public:
  // Copies the payload; aOpCode is opText or opBinary.
  TnyxWSPreparedMessage(TOpcode aOpCode, std::span<const uint8_t> aPayload);
  TnyxWSPreparedMessage(const TnyxWSPreparedMessage&) = delete;
  TnyxWSPreparedMessage& operator=(const TnyxWSPreparedMessage&) = delete;

  TOpcode OpCode() const { return FOpCode; }
  std::span<const uint8_t> Payload() const {
    return std::span<const uint8_t>(*FPlainFrame).subspan(FPlainHeaderSize);
  }
  // Header and payload of the uncompressed frame (FIN set, RSV1 clear), in
  // one block that stays alive while a connection's queue holds it.
  std::shared_ptr<const TIdBytes> PlainFrame() const { return FPlainFrame; }
  // The compressed frame (header and payload in one block, RSV1 set).
  std::shared_ptr<const TIdBytes> DeflatedFrame(const TnyxWSZlibSettings& aSettings);
  // How many times a payload was compressed (tests and benchmarks).
  int32_t DeflateCount() const;

 private:
  TOpcode FOpCode;
  std::shared_ptr<TIdBytes> FPlainFrame;
  size_t FPlainHeaderSize = 0;
  mutable std::mutex FLock;
  std::vector<std::pair<TnyxWSZlibSettings, std::shared_ptr<const TIdBytes>>> FDeflated;
};

class TnyxWSConnection_Base_Fw : public TnyxWSConnection_Abstract, public TnyxWSFrameFormat {
  NYX_CLASSNAME(TnyxWSConnection_Base_Fw)
 public:
  TnyxWSConnection_Base_Fw();
  ~TnyxWSConnection_Base_Fw() override;

  // The largest payload piece one read step takes.
  int32_t ReadBufferSize = 16384;
  // An "Alt-Svc" line the 200 reply adds when set.
  String AltSvc;
  TIdHeaderList* HeadersRequest();
  TnyxWSServerForwardHTTP* Forward_HTTP();
  bool DoDisconnectFlag() const { return FDoDisconnect.load(std::memory_order_acquire); }

  // ---- close and disconnect ----
  using TnyxWSConnection::Close;
  using TnyxWSConnection::Disconnect;
  void Close(int32_t aCloseCode) override;
  void Disconnect(int32_t aCloseCode) override;
  // Marks the connection disconnected, empties the input buffer (on the
  // reading thread) and, on the framings that have one, writes a close
  // frame with the low 16 bits of aCloseCode (none when negative). At most
  // one close frame leaves a connection.
  void SendCloseFrame(int32_t aCloseCode) override;
  // Closes (with a close frame when CleanDisconnect) and drops the peer
  // once; then raises TnyxWSException with aMessage when it is not empty
  // and RaiseDisconnectExceptions is on.
  virtual void DoDisconnectConnection(const String& aMessage, int32_t aCloseCode);
  void DoDisconnect() override;
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed) = 0;
  virtual bool IsTCPConnectionAssigned() = 0;
  virtual void ClearInputBuffer() = 0;
  virtual void DoHandShake() = 0;
  // Also the message reader's buffers, the deflate streams and the
  // compressed-message buffer (under the main lock, which writers hold).
  void ReleaseStorage() override;
  size_t StorageCapacity() override;

  // ---- writing ----
  void DoPing(const String& aText) override;
  void DoWriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) override;
  void DoWriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) override;
  // One frame (aFragment: FIN 0). Data frames are compressed when an
  // extension is active and the frame is a whole message.
  virtual void DoWriteFrameText(const String& aText, TOpcode aOpCode, bool aFragment);
  virtual void DoWriteFrameStream(TStream* aStream, TOpcode aOpCode, bool aFragment);
  // One message as frames of at most aSize payload bytes (after
  // compression); aContinue: every frame is a continuation.
  virtual void DoWriteFragmentsText(const String& aText, TOpcode aOpCode, int32_t aSize, bool aContinue);
  virtual void DoWriteFragmentsStream(TStream* aStream, TOpcode aOpCode, int32_t aSize, bool aContinue);
  virtual void DoWriteHixie76(const String& aText, TOpcode aOpCode);
  void WriteTCP(const String& aText);
  void WriteTCP(TStream* aStream);
  void WriteSSE(const String& aText);

  // Sends a prepared message: the shared frame on an RFC 6455 connection
  // that writes unmasked and queues nothing (compressed when
  // permessage-deflate is active; the connection's own deflate stream then
  // starts afresh, since its peer's window now holds bytes it never saw),
  // otherwise the connection's own WriteData. Nothing when not Enabled.
  void WritePrepared(TnyxWSPreparedMessage& aMessage) override;

  // ---- HTTP replies ----
  virtual void WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t aStreamId,
                                 const TStrings* aHeaders) = 0;
  void WriteHTTPResponse(const String& aText, const String& aContentType, int32_t aStreamId,
                         const TStrings* aHeaders);
  virtual void WriteHTTPStatus(int32_t aCode, const String& aText, const TStrings* aHeaders) = 0;
  virtual void WriteHTTPRedirect(const String& aURL, const TStrings* aHeaders) = 0;

  // ---- reading ----
  virtual void ReadData(bool aRequireMask) = 0;
  int32_t GetPayloadLength() const;

 protected:
  // The frame, header and payload, under the main lock into the
  // connection's outbound queue, which sends what the socket takes at once
  // and the rest as the peer reads, never waiting for it (a TLS session
  // writes it at once, bounded by its time-out). aKeep, when given, keeps
  // the payload's bytes alive while they wait (else they are copied).
  // Nothing when no transport is attached. Raises TnyxWSException "Error
  // writing message %s." for a failed send or a peer that stopped reading,
  // and ("Not Connected") for every write after such a failure.
  virtual void SendFrameParts(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                              std::shared_ptr<const void> aKeep = nullptr) = 0;
  // Raw bytes in one write under the main lock.
  void SendRaw(std::span<const uint8_t> aBytes, std::shared_ptr<const void> aKeep = nullptr) {
    SendFrameParts(aBytes, {}, std::move(aKeep));
  }
  // The reading thread drops bytes a read step consumed.
  virtual void RemoveInput(size_t aCount) = 0;

  // One message (opcode opText or opBinary, or opContinuation parts) in
  // frames: compressed once when aCompress, cut at aSize (0: one frame),
  // FIN on the last unless aLeaveOpen.
  void WriteMessage(TOpcode aOpCode, std::span<const uint8_t> aPayload, int32_t aSize, bool aCompress,
                    bool aLeaveOpen);
  void WriteControl(TOpcode aOpCode, std::span<const uint8_t> aPayload);

  // The framings' read steps over the bytes the input buffer holds: each
  // consumes some (RemoveInput) before it delivers what they made.
  void ReadRFC6455(std::span<const uint8_t> aInput, bool aRequireMask);
  void ReadHixie76(std::span<const uint8_t> aInput);
  void ReadTCP(std::span<const uint8_t> aInput);

  // A traffic log is attached: only then are read frames handed to
  // DoLogReadFrame (a text message would otherwise be copied for nothing).
  virtual bool FrameLogAttached() const { return false; }
  virtual void DoLogReadFrame(TOpcode /*aOpCode*/, TStream* /*aStream*/) {}
  virtual void DoLogWriteText(TOpcode /*aOpCode*/, const String& /*aText*/, bool /*aFragment*/) {}
  virtual void DoLogWriteStream(TOpcode /*aOpCode*/, TStream* /*aStream*/, bool /*aFragment*/) {}

  // TnyxWSFrameFormat's settings.
  bool FrameMasked() const override { return Masked; }
  bool FrameValidateUTF8() const override { return ValidateUTF8; }
  bool FrameExtensionActive() const override { return Extensions()->Compression(); }

  std::atomic<bool> FDoDisconnect{false};
  std::atomic<bool> FCloseSent{false};
  int32_t FState = 0;  // Hixie-76 reader

 private:
  void DeliverMessage(TOpcode aOpCode);
  void DeliverFragment(TOpcode aOpCode, bool aContinuation);
  void ControlReceived(TOpcode aOpCode, std::span<const uint8_t> aPayload);
  void WriteTextFramed(const String& aText, TwsStreaming aStreaming, int32_t aSize);
  void WriteStreamFramed(TStream* aStream, TwsStreaming aStreaming, int32_t aSize);
  TnyxWSDeflater* ActiveDeflater();
  TnyxWSInflater* ActiveInflater();

  std::unique_ptr<TnyxWSMessageReader> FReader;
  std::unique_ptr<TnyxWSFrameWriter> FWriter;
  TIdBytes FCompressed;   // a message deflated before it is cut (main lock)
  TIdBytes FGather;       // Hixie-76 text and raw-TCP bytes being gathered
  size_t FScanFrom = 0;   // raw TCP: where the pattern search goes on
  TOwned<TIdHeaderList> FHeadersRequest;
  TOwned<TnyxWSServerForwardHTTP> FForward_HTTP;
  std::once_flag FHeadersOnce;
  std::once_flag FForwardOnce;
};

class TnyxWSConnection_Fw : public TnyxWSConnection_Base_Fw {
  NYX_CLASSNAME(TnyxWSConnection_Fw)
 public:
  TnyxWSConnection_Fw();
  ~TnyxWSConnection_Fw() override;

  int32_t ReadTimeOut = 10;

  // ---- the framework connection ----
  // Attaches (or, with nullptr, detaches) the framework connection, not
  // owned; reads the peer's and our address at once. Called on the thread
  // that owns the framework connection.
  void SetTCPConnection(TIdTCPConnection* aValue);
  TIdTCPConnection* TCPConnection() const { return FTCPConnection.load(std::memory_order_acquire); }
  // Lets go of the framework connection under the main lock: writes from
  // then on do nothing. Its owner calls this (or frees its I/O handler,
  // which does it) before freeing it.
  void DetachTCPConnection();

  bool Active() override;
  String IP() override { return FIP; }
  String LocalIP() override { return FLocalIP; }
  int32_t LocalPort() override { return FLocalPort; }
  int32_t Port() override { return FPort; }
  TwsIPVersion IPVersion() override { return FIPVersion; }

  // ---- byte I/O ----
  int32_t GetInputBufferSize() override;
  void ReadBytes(TIdBytes& aBuffer, int32_t aCount) override;
  void WriteBytes(const TIdBytes& aBuffer) override;
  void WriteLn(const String& aText) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  bool IsTCPConnectionAssigned() override { return TCPConnection() != nullptr; }
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
  // Only on the reading thread (elsewhere nothing: that thread stops
  // reading once the connection is disconnected).
  void ClearInputBuffer() override;

  // ---- HTTP replies ----
  using TnyxWSConnection_Base_Fw::WriteHTTPResponse;
  void WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t aStreamId,
                         const TStrings* aHeaders) override;
  void WriteHTTPStatus(int32_t aCode, const String& aText, const TStrings* aHeaders) override;
  void WriteHTTPRedirect(const String& aURL, const TStrings* aHeaders) override;

  // ---- the read loop ----
  // Not Enabled: the handshake reader. Enabled: decodes everything buffered,
  // waiting at most ReadTimeOut ms for more whenever the buffer runs dry,
  // until nothing arrives, the connection is disconnected or MustDisconnect.
  void ReadData(bool aRequireMask) override;

 protected:
  virtual void DoLogWriteBegin() {}
  virtual void DoLogWriteEnd() {}
  virtual void DoAfterReadData() {}
  void BeforeDestruction() override;
  void SendFrameParts(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                      std::shared_ptr<const void> aKeep = nullptr) override;
  void RemoveInput(size_t aCount) override;
  // Waits until the input buffer holds aCount bytes (true) or the deadline
  // in ticks passes (false); raises when the connection is closed.
  bool WaitForInput(size_t aCount, uint64_t aDeadline);
  bool OnReadingThread() const;

 private:
  friend class TnyxWSTCPLink;
  // Under the main lock: forget the framework connection.
  void DropTCPConnection();
  // The text of an HTTP reply, lines ended by CR LF, sent in one write.
  void SendHTTP(const TStringList& aLines, std::span<const uint8_t> aBody = {});

  std::atomic<TIdTCPConnection*> FTCPConnection{nullptr};
  std::mutex FLinkLock;
  std::shared_ptr<TnyxWSTCPLink> FLink;
  std::atomic<std::thread::id> FReadingThread{};
  std::atomic<bool> FWriteFailed{false};  // set by a failed write, never cleared
};

}  // namespace nyx
