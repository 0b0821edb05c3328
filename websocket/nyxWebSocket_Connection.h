// The transport-neutral connection: TnyxWSConnection_Base_Fw holds the
// framings (RFC 6455 through the frame codec of
// websocket/nyxWebSocket_FrameCodec.h, Hixie-76, raw TCP, Server-Sent
// Events), close and disconnect, over the frame primitives of
// websocket/nyxWebSocket_Frames.h. websocket/nyxWebSocket_Classes_Fw.h
// binds it to a framework connection.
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
// - Each write operation takes the main lock once; the helpers named
//   ...Locked run under it and never take it again (a debug build checks
//   that they are called with it held). Nothing on the write path re-enters
//   the lock. The lock stays re-entrant for the application, which may hold
//   it (EnterCS, std::lock_guard) across several writes.
// - A received Close is always answered with a Close (RFC 6455 section
//   5.5.1); CleanDisconnect decides whether a protocol error or a local
//   Disconnect sends one. Frames written after our Close are dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/OnceFlag.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxIdHeaderList.h"
#include "toolkit/nyxWebSocket_Types.h"
#include "websocket/nyxWebSocket_Classes.h"
#include "websocket/nyxWebSocket_Classes_HTTP2.h"
#include "websocket/nyxWebSocket_Frames.h"
#include "websocket/nyxWebSocket_HeadLines.h"

namespace nyx {

// Raises TnyxWSException when the application asks for a close code that
// may not go on the wire (IsSendableCloseCode); the wire carries 16 bits, so
// a larger value would arrive as another code.
void CheckSendableCloseCode(int64_t aCode);

// ---- connection classes ------------------------------------------------------

class TnyxWSMessageReader;
class TnyxWSFrameWriter;

// Where a server's request handler forwards a request.
class TnyxWSServerForwardHTTP : public TObject {
  NYX_CLASSNAME(TnyxWSServerForwardHTTP)
 public:
  // Set by OnBeforeForwardHTTP to forward the request (cleared before it runs).
  bool Enabled = false;
  String URL;
  String Document;
  // Made on first use; certificates are verified unless turned off.
  TnyxTCPTLS_Options* TLSOptions();
  String GetForwardURL() const { return URL + Document; }
  // A copy of aSource's decision (its TLS options too).
  void CopyFrom(TnyxWSServerForwardHTTP& aSource);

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

class TnyxWSConnection_Base_Fw : public TnyxWSConnection_Base_HTTP2, public TnyxWSFrameFormat {
  NYX_CLASSNAME(TnyxWSConnection_Base_Fw)
 public:
  TnyxWSConnection_Base_Fw();
  ~TnyxWSConnection_Base_Fw() override;

  // The largest payload piece one read step takes.
  int32_t ReadBufferSize = 16384;
  // An "Alt-Svc" line the 200 reply adds when set.
  String AltSvc;
  TIdHeaderList* HeadersRequest() { return FHeadersRequest.Get(); }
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
  // The frame, header and payload, under the main lock (taken here) into
  // the connection's outbound queue: see SendFramePartsLocked.
  void SendFrameParts(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                      std::shared_ptr<const void> aKeep = nullptr);
  // Raw bytes in one write under the main lock (taken here).
  void SendRaw(std::span<const uint8_t> aBytes, std::shared_ptr<const void> aKeep = nullptr) {
    SendFrameParts(aBytes, {}, std::move(aKeep));
  }
  // The caller holds the main lock. Sends the frame into the connection's
  // outbound queue, which sends what the socket takes at once and the rest
  // as the peer reads, never waiting for it (a TLS session writes it at
  // once, bounded by its time-out). aKeep, when given, keeps the payload's
  // bytes alive while they wait (else they are copied). Nothing when no
  // transport is attached. Raises TnyxWSException "Error writing message
  // %s." for a failed send or a peer that stopped reading, and ("Not
  // Connected") for every write after such a failure.
  virtual void SendFramePartsLocked(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                                    std::shared_ptr<const void> aKeep) = 0;
  // The reading thread drops bytes a read step consumed.
  virtual void RemoveInput(size_t aCount) = 0;

  // One message (opcode opText or opBinary, or opContinuation parts) in
  // frames under one hold of the main lock (taken here): compressed once
  // when aCompress, cut at aSize (0: one frame), FIN on the last unless
  // aLeaveOpen.
  void WriteMessage(TOpcode aOpCode, std::span<const uint8_t> aPayload, int32_t aSize, bool aCompress,
                    bool aLeaveOpen);
  void WriteControl(TOpcode aOpCode, std::span<const uint8_t> aPayload);

  // The framings' read steps over the bytes the input buffer holds: each
  // consumes some (RemoveInput) before it delivers what they made.
  // ReadRFC6455 also reads bytes that are not the input buffer's
  // (aFromInputBuffer false: RFC 8441 DATA) and returns what it took.
  size_t ReadRFC6455(std::span<const uint8_t> aInput, bool aRequireMask, bool aFromInputBuffer = true);
  // RFC 8441: the HTTP/2 session's reader; here the bytes are dropped.
  virtual void ReadRFC8441(std::span<const uint8_t> aInput) { RemoveInput(aInput.size()); }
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
  bool FrameExtensionActive() const override { return ExtensionsView().Compression(); }

  // The request head's lines (folded by a server once it upgraded).
  TnyxWSHeadLines<TIdHeaderList> FHeadersRequest;

  std::atomic<bool> FDoDisconnect{false};
  std::atomic<bool> FCloseSent{false};
  int32_t FState = 0;  // Hixie-76 reader

 private:
  void DeliverMessage(TOpcode aOpCode);
  void DeliverFragment(TOpcode aOpCode, bool aContinuation);
  void ControlReceived(TOpcode aOpCode, std::span<const uint8_t> aPayload);
  // WriteMessage's work; the caller holds the main lock.
  void WriteMessageLocked(TOpcode aOpCode, std::span<const uint8_t> aPayload, int32_t aSize, bool aCompress,
                          bool aLeaveOpen);
  void WriteTextFramed(const String& aText, TwsStreaming aStreaming, int32_t aSize);
  void WriteStreamFramed(TStream* aStream, TwsStreaming aStreaming, int32_t aSize);
  TnyxWSDeflater* ActiveDeflater();
  TnyxWSInflater* ActiveInflater();

  std::unique_ptr<TnyxWSMessageReader> FReader;  // reading thread; made by the first frame
  std::unique_ptr<TnyxWSFrameWriter> FWriter;
  TMappedBytes FCompressed;  // a message deflated before it is cut (main lock)
  TIdBytes FGather;       // Hixie-76 text and raw-TCP bytes being gathered
  size_t FScanFrom = 0;   // raw TCP: where the pattern search goes on
  TOwned<TnyxWSServerForwardHTTP> FForward_HTTP;
  TOnceFlag FForwardOnce;
};

}  // namespace nyx
