/*
 * Writes and reads the messages of a connection as RFC 6455 frames, Hixie-76 frames, server-sent
 * events or raw TCP, and takes the connection down. Writers pick the form by transport and
 * specification; RFC 6455 messages end in WriteMessageLocked, which runs under the connection's
 * lock that also guards the compression state. Readers consume input bytes first and then raise
 * fragment, message or control events. FCloseSent stops further frames after the close frame, and
 * FDoDisconnect lets one caller alone drop the peer.
 */
#include "websocket/nyxWebSocket_Connection.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "framework/nyxIdException.h"
#include "platform/Format.h"
#include "platform/OSUtils.h"
#include "platform/Owned.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Connection_Internal.h"
#include "websocket/nyxWebSocket_FrameCodec.h"

namespace nyx {

// ---- connection classes ------------------------------------------------------

namespace {

constexpr const char* RSWSInflateError = "Error Inflating Frame: %s";
// Sent pings kept for matching; a peer that answers none cannot grow the
// list beyond this.
constexpr size_t cWSMaxSentPings = 64;

// These transports carry RFC 6455 frames, so pings and close frames go out as control frames on
// them. The other transports need their own form or have none.
bool FramesRFC6455(TwsTransport aTransport) {
  return aTransport == trpRFC6455 || aTransport == trpFlash || aTransport == trpRFC8441;
}

// A memory stream that lends its storage: a received payload reaches the
// events without a copy and goes back to the reader afterwards.
class TnyxWSPayloadStream : public TMemoryStream {
 public:
  // Exchanges buffers without copying. The position goes back to 0 so that a handler reads from
  // the start; a second Swap with the same buffer returns the storage to its owner.
  void Swap(TMappedBytes& aBytes) {
    FData.swap(aBytes);
    FPosition = 0;
  }
};

}  // namespace

using wsconnection::RSWSWriteError;
using wsconnection::StreamView;
using wsconnection::TextBytes;

TnyxTCPTLS_Options* TnyxWSServerForwardHTTP::TLSOptions() {
  if (!FTLSOptions) {
    FTLSOptions = MakeOwned<TnyxTCPTLS_Options>();
    // Certificates are checked unless the application turns this off after the options were made.
    FTLSOptions->VerifyCertificate = true;
  }
  return FTLSOptions.get();
}

void TnyxWSServerForwardHTTP::CopyFrom(TnyxWSServerForwardHTTP& aSource) {
  Enabled = aSource.Enabled;
  URL = aSource.URL;
  Document = aSource.Document;
  // FTLSOptions is tested directly because TLSOptions() would create the source's options just by
  // asking. A source without any resets the copy to none as well.
  if (aSource.FTLSOptions)
    TLSOptions()->CopyFrom(*aSource.FTLSOptions);
  else
    FTLSOptions.reset();
}

TnyxWSConnection_Base_Fw::TnyxWSConnection_Base_Fw()
    : FWriter(std::make_unique<TnyxWSFrameWriter>()) {}

TnyxWSConnection_Base_Fw::~TnyxWSConnection_Base_Fw() = default;

TnyxWSServerForwardHTTP* TnyxWSConnection_Base_Fw::Forward_HTTP() {
  CallOnce(FForwardOnce, [this] { FForward_HTTP = MakeOwned<TnyxWSServerForwardHTTP>(); });
  return FForward_HTTP.get();
}

int32_t TnyxWSConnection_Base_Fw::GetPayloadLength() const {
  // The frame length is 64 bits wide and is capped at INT32_MAX, so a 3 GiB frame reports
  // 2147483647. Before the first frame there is no reader and the answer is 0.
  return FReader ? int32_t(std::min<uint64_t>(FReader->Frames.Frame().Length, INT32_MAX)) : 0;
}

// Only the own extensions are ever Active.
TnyxWSDeflater* TnyxWSConnection_Base_Fw::ActiveDeflater() {
  // Per-message deflate wins when both extensions are active, and ActiveInflater keeps the same
  // order. Null means that messages go out uncompressed.
  TnyxWSExtensions* own = OwnExtensions();
  if (!own) return nullptr;
  if (own->PerMessage_Deflate()->Active) return &own->PerMessage_Deflate()->Deflater();
  if (own->DeflateFrame()->Active) return &own->DeflateFrame()->Deflater();
  return nullptr;
}

TnyxWSInflater* TnyxWSConnection_Base_Fw::ActiveInflater() {
  TnyxWSExtensions* own = OwnExtensions();
  if (!own) return nullptr;
  if (own->PerMessage_Deflate()->Active) return &own->PerMessage_Deflate()->Inflater();
  if (own->DeflateFrame()->Active) return &own->DeflateFrame()->Inflater();
  return nullptr;
}

// ---- prepared messages ----

TnyxWSPreparedMessage::TnyxWSPreparedMessage(TOpcode aOpCode, std::span<const uint8_t> aPayload)
    : FOpCode(aOpCode), FPlainFrame(std::make_shared<TIdBytes>()) {
  // The frame is built once, unmasked and final, with header and payload in one block that many
  // connections can share. A payload of 5 bytes gets a 2-byte header, so the block holds 7 bytes
  // and the payload starts at offset 2.
  std::array<uint8_t, cWSMaxFrameHeader> header{};
  FPlainHeaderSize = BuildWSFrameHeader(WSHeaderByte(aOpCode, false, false), aPayload.size(), nullptr, header);
  FPlainFrame->reserve(FPlainHeaderSize + aPayload.size());
  FPlainFrame->assign(header.begin(), header.begin() + long(FPlainHeaderSize));
  FPlainFrame->insert(FPlainFrame->end(), aPayload.begin(), aPayload.end());
}

std::shared_ptr<const TIdBytes> TnyxWSPreparedMessage::DeflatedFrame(const TnyxWSZlibSettings& aSettings) {
  // The lock is held through the compression, so two connections with equal settings do not
  // compress the same message twice: the second waits and finds the frame.
  std::lock_guard guard(FLock);
  for (const auto& [settings, frame] : FDeflated)
    if (settings == aSettings) return frame;
  // A fresh deflater has no history, so the result refers to no earlier message and suits every
  // connection with these settings.
  TnyxWSDeflater deflater(aSettings);
  TIdBytes compressed;
  deflater.Deflate(Payload(), compressed);
  std::array<uint8_t, cWSMaxFrameHeader> header{};
  const size_t n = BuildWSFrameHeader(WSHeaderByte(FOpCode, false, true), compressed.size(), nullptr, header);
  auto frame = std::make_shared<TIdBytes>(header.begin(), header.begin() + long(n));
  frame->insert(frame->end(), compressed.begin(), compressed.end());
  FDeflated.emplace_back(aSettings, frame);
  return frame;
}

int32_t TnyxWSPreparedMessage::DeflateCount() const {
  std::lock_guard guard(FLock);
  return int32_t(FDeflated.size());
}

void TnyxWSConnection::WritePrepared(TnyxWSPreparedMessage& aMessage) {
  // The general way sends the payload as an ordinary message through WriteData, so framing,
  // masking and compression are done for this connection alone.
  const auto payload = aMessage.Payload();
  if (aMessage.OpCode() == opText) {
    WriteData(String(reinterpret_cast<const char*>(payload.data()), payload.size()));
  } else {
    TMemoryStream stream;
    stream.WriteBuffer(payload.data(), int64_t(payload.size()));
    WriteData(&stream);
  }
}

void TnyxWSConnection_Base_Fw::WritePrepared(TnyxWSPreparedMessage& aMessage) {
  if (!Enabled()) return;
  const bool text = aMessage.OpCode() == opText;
  // The queue level is set per message kind, so text and binary messages of one connection may
  // take different ways.
  const TwsQueueMsgLevels level = text ? QueueOptionsView().Text()->Level : QueueOptionsView().Binary()->Level;
  // The shared bytes fit where the frame would be the same for every receiver: plain RFC 6455, no
  // mask, no queue level and no frame-wise deflate. In the other cases the base class writes the
  // message for this connection.
  const bool shared = Transport() == trpRFC6455 && Specification == spRFC6455 && !Masked && level == qmNone &&
                      !ExtensionsView().DeflateFrame()->Active;
  if (!shared) {
    TnyxWSConnection::WritePrepared(aMessage);
    return;
  }
  std::lock_guard guard(*this);
  if (FCloseSent.load()) return;
  TnyxWSExtensions* extensions = OwnExtensions();
  // The shared frame goes as the kept part: a queue that must hold it (a
  // slow peer, a deferred write) shares it instead of copying it.
  if (!extensions || !extensions->PerMessage_Deflate()->Active) {
    std::shared_ptr<const TIdBytes> frame = aMessage.PlainFrame();
    SendFramePartsLocked({}, *frame, frame);
    return;
  }
  TnyxWSDeflater& own = extensions->PerMessage_Deflate()->Deflater();
  std::shared_ptr<const TIdBytes> frame = aMessage.DeflatedFrame(own.Settings());
  SendFramePartsLocked({}, *frame, frame);
  // With context takeover the peer's window now holds a message that this connection's deflater
  // did not compress. Reset drops the old history, so the next message cannot refer back to
  // positions that have shifted.
  if (!own.Settings().NoContextTakeOver) own.Reset();
}

// ---- writing ----

void TnyxWSConnection_Base_Fw::SendFrameParts(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                                              std::shared_ptr<const void> aKeep) {
  std::lock_guard guard(*this);
  SendFramePartsLocked(aHeader, aPayload, std::move(aKeep));
}

void TnyxWSConnection_Base_Fw::WriteMessage(TOpcode aOpCode, std::span<const uint8_t> aPayload, int32_t aSize,
                                            bool aCompress, bool aLeaveOpen) {
  // One lock hold for the whole message: its frames leave in order, with no
  // other writer's frame between them, and the deflate stream sees messages
  // in wire order.
  std::lock_guard guard(*this);
  WriteMessageLocked(aOpCode, aPayload, aSize, aCompress, aLeaveOpen);
}

// The caller must hold the connection's lock. A close frame passes the FCloseSent test because
// SendCloseFrame sets that flag before it writes.
void TnyxWSConnection_Base_Fw::WriteMessageLocked(TOpcode aOpCode, std::span<const uint8_t> aPayload, int32_t aSize,
                                                  bool aCompress, bool aLeaveOpen) {
  assert(MainLockHeld());
  // Nothing follows our close frame (RFC 6455 section 5.5.1): what is
  // written after it is dropped, as queued items are.
  if (FCloseSent.load() && aOpCode != opClose) return;
  std::span<const uint8_t> data = aPayload;
  bool compressed = false;
  // An empty payload is not compressed and leaves with RSV1 clear. Without an active deflater the
  // bytes go out as they came.
  if (aCompress && !aPayload.empty()) {
    if (TnyxWSDeflater* deflater = ActiveDeflater()) {
      FCompressed.clear();
      try {
        deflater->Deflate(aPayload, FCompressed);
      } catch (const Exception& e) {
        throw TnyxWSException(Format(RSWSInflateError, {e.Message()}));
      }
      data = FCompressed;
      compressed = true;
    }
  }
  // Cuts what goes on the wire, so after compression the size counts compressed bytes. Ten bytes
  // with aSize 4 leave as pieces of 4, 4 and 2; with aSize 0 they leave as one frame.
  const size_t piece = aSize > 0 ? size_t(aSize) : data.size();
  size_t pos = 0;
  bool first = true;
  // The test stands at the end so that an empty payload still sends one frame.
  do {
    const size_t n = std::min(piece, data.size() - pos);
    const bool last = pos + n == data.size();
    // The first piece carries the opcode and the compression mark; the rest are plain
    // continuations. The final bit is held back until the last piece, and there too when
    // aLeaveOpen says that more of the message follows.
    const uint8_t b0 = WSHeaderByte(first ? aOpCode : opContinuation, !last || aLeaveOpen, compressed && first);
    const auto frame = FWriter->Build(b0, data.subspan(pos, n), Masked);
    SendFramePartsLocked(frame.Header, frame.Payload, nullptr);
    pos += n;
    first = false;
  } while (pos < data.size());
  // clear() keeps the capacity for the next message, which suits small ones. A buffer above 1 MiB
  // is swapped away so that one large message does not tie up memory for the life of the
  // connection.
  if (FCompressed.capacity() > (size_t(1) << 20)) TMappedBytes().swap(FCompressed);
}

void TnyxWSConnection_Base_Fw::WriteControl(TOpcode aOpCode, std::span<const uint8_t> aPayload) {
  // A longer control frame would be refused by every peer (RFC 6455
  // section 5.5).
  if (aPayload.size() > cWSMaxControlPayload)
    throw TnyxWSException(Format(RSWSWriteError, {String(RSWSControlTooLong)}));
  WriteMessage(aOpCode, aPayload, 0, false, false);
}

void TnyxWSConnection_Base_Fw::DoWriteFrameText(const String& aText, TOpcode aOpCode, bool aFragment) {
  // Control frames cannot be fragmented (RFC 6455 section 5.4), so aFragment has no effect on
  // them.
  if (IsControlOpcode(aOpCode)) {
    WriteControl(aOpCode, TextBytes(aText));
    return;
  }
  // Only a whole message is compressed; a streamed piece goes out as it is,
  // RSV1 clear.
  WriteMessage(aOpCode, TextBytes(aText), 0, !aFragment && aOpCode != opContinuation, aFragment);
  DoLogWriteText(aOpCode, aText, false);
}

void TnyxWSConnection_Base_Fw::DoWriteFrameStream(TStream* aStream, TOpcode aOpCode, bool aFragment) {
  // The scratch buffer must live as long as the view, which may point into it.
  TIdBytes scratch;
  const auto bytes = StreamView(aStream, scratch);
  if (IsControlOpcode(aOpCode))
    WriteControl(aOpCode, bytes);
  else
    WriteMessage(aOpCode, bytes, 0, !aFragment && aOpCode != opContinuation, aFragment);
  DoLogWriteStream(aOpCode, aStream, false);
}

void TnyxWSConnection_Base_Fw::DoWriteFragmentsText(const String& aText, TOpcode aOpCode, int32_t aSize,
                                                    bool aContinue) {
  // The message is compressed as a whole, then cut; the continuation of a
  // streamed message is not compressed.
  WriteMessage(aContinue ? opContinuation : aOpCode, TextBytes(aText), aSize, !aContinue, false);
  DoLogWriteText(aOpCode, aText, false);
}

void TnyxWSConnection_Base_Fw::DoWriteFragmentsStream(TStream* aStream, TOpcode aOpCode, int32_t aSize,
                                                      bool aContinue) {
  TIdBytes scratch;
  const auto bytes = StreamView(aStream, scratch);
  WriteMessage(aContinue ? opContinuation : aOpCode, bytes, aSize, !aContinue, false);
  DoLogWriteStream(aOpCode, aStream, false);
}

void TnyxWSConnection_Base_Fw::WriteTextFramed(const String& aText, TwsStreaming aStreaming, int32_t aSize) {
  // Sizes compare UTF-8 bytes, the unit the pieces are cut in.
  const bool cut = aSize > 0 && aText.size() > size_t(aSize);
  switch (aStreaming) {
    // A streamed message is stmFirst, then any number of stmContinue, then stmLast. The first
    // frame names the opcode, the later ones are continuations, and the final bit comes with the
    // last.
    case stmNone:
      if (cut)
        DoWriteFragmentsText(aText, opText, aSize, false);
      else
        DoWriteFrameText(aText, opText, false);
      break;
    case stmFirst: DoWriteFrameText(aText, opText, true); break;
    case stmContinue: DoWriteFrameText(aText, opContinuation, true); break;
    case stmLast: DoWriteFrameText(aText, opContinuation, false); break;
    // The rest of a streamed message in one call. In the cut case opText reaches the log alone;
    // aContinue makes every frame a continuation.
    case stmContinueAndLast:
      if (cut)
        DoWriteFragmentsText(aText, opText, aSize, true);
      else
        DoWriteFrameText(aText, opContinuation, false);
      break;
  }
}

void TnyxWSConnection_Base_Fw::WriteStreamFramed(TStream* aStream, TwsStreaming aStreaming, int32_t aSize) {
  // A null stream counts as not cut, and one of exactly aSize bytes also goes in a single frame:
  // with aSize 4, four bytes make one frame and five make two.
  const bool cut = aSize > 0 && aStream && aStream->Size() > aSize;
  switch (aStreaming) {
    case stmNone:
      if (cut)
        DoWriteFragmentsStream(aStream, opBinary, aSize, false);
      else
        DoWriteFrameStream(aStream, opBinary, false);
      break;
    case stmFirst: DoWriteFrameStream(aStream, opBinary, true); break;
    case stmContinue: DoWriteFrameStream(aStream, opContinuation, true); break;
    case stmLast: DoWriteFrameStream(aStream, opContinuation, false); break;
    case stmContinueAndLast:
      if (cut)
        DoWriteFragmentsStream(aStream, opBinary, aSize, true);
      else
        DoWriteFrameStream(aStream, opContinuation, false);
      break;
  }
}

void TnyxWSConnection_Base_Fw::DoWriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  // The transport decides first: server-sent events and TCP have no WebSocket frames, so size and
  // streaming mode mean nothing there. After that the specification picks the framing, and one
  // that is neither of the two writes nothing.
  switch (Transport()) {
    case trpSSE: WriteSSE(aText); return;
    case trpTCP: WriteTCP(aText); return;
    default: break;
  }
  if (Specification == spRFC6455)
    WriteTextFramed(aText, aStreaming, aSize);
  else if (Specification == spHixie76)
    DoWriteHixie76(aText, opText);
}

void TnyxWSConnection_Base_Fw::DoWriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  if (Transport() == trpTCP) {
    WriteTCP(aStream);
    return;
  }
  // Hixie-76 framing is written for text alone, so with that specification a stream sends nothing.
  if (Specification == spRFC6455) WriteStreamFramed(aStream, aStreaming, aSize);
}

void TnyxWSConnection_Base_Fw::DoWriteHixie76(const String& aText, TOpcode aOpCode) {
  static const uint8_t cEnd[] = {0xFF};
  static const uint8_t cClose[] = {0xFF, 0x00};
  // Text is enclosed by 0x00 and 0xFF: "Hi" leaves as 00 48 69 FF. The byte 0xFF does not occur in
  // UTF-8, so it can mark the end. The closing handshake is FF 00, and other opcodes send nothing.
  if (aOpCode == opText) {
    TIdBytes frame;
    frame.reserve(aText.size() + 1);
    frame.push_back(0x00);
    frame.insert(frame.end(), aText.begin(), aText.end());
    SendFrameParts(frame, cEnd);
  } else if (aOpCode == opClose) {
    SendRaw(cClose);
  }
}

void TnyxWSConnection_Base_Fw::WriteTCP(const String& aText) { SendRaw(TextBytes(aText)); }

void TnyxWSConnection_Base_Fw::WriteTCP(TStream* aStream) {
  TIdBytes scratch;
  if (aStream) SendRaw(StreamView(aStream, scratch));
}

void TnyxWSConnection_Base_Fw::WriteSSE(const String& aText) {
  static const String cHead =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
      "Pragma: no-cache\r\n"
      "Connection: close\r\n"
      "\r\n";
  // Text that already begins with one of these field names goes out unchanged; other text becomes
  // a data field, so "hello" is sent as "data: hello".
  const bool field = TextMatchesMask(aText, "data:*") || TextMatchesMask(aText, "retry:*") ||
                     TextMatchesMask(aText, "event:*") || TextMatchesMask(aText, "id:*");
  const String line = (field ? aText : "data: " + aText) + "\r\n";
  SendFrameParts(TextBytes(cHead), TextBytes(line));
}

void TnyxWSConnection_Base_Fw::DoPing(const String& aText) {
  // The library clock, which the heartbeat time-out reads too.
  const TDateTime now = CurrentDateTime();
  StampPing(now);
  const TwsTransport transport = Transport();
  if (FramesRFC6455(transport)) {
    if (aText.size() > cWSMaxControlPayload)
      throw TnyxWSException(Format(RSWSWriteError, {String(RSWSControlTooLong)}));
    {
      // The ping is recorded before it is sent, so a quick pong on the read thread finds it. At
      // cWSMaxSentPings entries the oldest makes room. The length was checked above, so an
      // overlong text does not enter the list.
      auto locked = TnyxThreadListQueuePings::TLocked(*QueuePingList());
      auto& pings = locked.Items();
      if (pings.size() >= cWSMaxSentPings) pings.erase(pings.begin());
      pings.push_back(std::make_shared<TnyxPing>(TnyxPing{aText, now}));
    }
    WriteControl(opPing, TextBytes(aText));
  } else if (transport == trpSSE) {
    WriteSSE("event: Ping\ndata: " + aText);
  } else if (transport == trpTCP) {
    WriteTCP(aText);
  }
}

void TnyxWSConnection_Base_Fw::WriteHTTPResponse(const String& aText, const String& aContentType,
                                                 int32_t aStreamId, const TStrings* aHeaders) {
  WriteHTTPResponse(new TnyxStringStream(aText), aContentType, aStreamId, aHeaders);
}

// ---- close and disconnect ----

void TnyxWSConnection_Base_Fw::SendCloseFrame(int32_t aCloseCode) {
  SetDisconnected(true);
  // Input that has not been read yet is dropped: after our close no further message is to be
  // handled.
  ClearInputBuffer();
  if (!FramesRFC6455(Transport())) return;
  // One close frame per connection, whoever asks.
  if (FCloseSent.exchange(true)) return;
  // The code travels high byte first: 1000 becomes 03 E8. A negative code sends an empty payload,
  // which is a close without a status.
  uint8_t code[2] = {uint8_t(aCloseCode >> 8), uint8_t(aCloseCode)};
  WriteMessage(opClose, std::span<const uint8_t>(code, aCloseCode < 0 ? 0 : 2), 0, false, false);
}

void CheckSendableCloseCode(int64_t aCode) {
  if (!IsSendableCloseCode(aCode)) throw TnyxWSException(Format(RSWSCloseCodeNotSendable, {aCode}));
}

void TnyxWSConnection_Base_Fw::Close(int32_t aCloseCode) {
  // Checked before any state changes, so a code that may not be sent raises and leaves the
  // connection as it was.
  CheckSendableCloseCode(aCloseCode);
  SetDisconnected(true);
  // With RFC 6455 framing Close sends the close frame and returns; the peer's answering close
  // leads ControlReceived to drop the connection. Disconnect does not wait for that answer.
  if (FramesRFC6455(Transport()))
    SendCloseFrame(aCloseCode);
  else if (Transport() == trpHTTP2)
    DoHTTP2GoAway(h2erNO_ERROR, String());  // a WebSocket close code is no HTTP/2 error code
  else
    DoDisconnectConnection("", aCloseCode);
}

void TnyxWSConnection_Base_Fw::Disconnect(int32_t aCloseCode) {
  CheckSendableCloseCode(aCloseCode);
  SetDisconnected(true);
  DoDisconnectConnection("", aCloseCode);
}

void TnyxWSConnection_Base_Fw::DoDisconnectConnection(const String& aMessage, int32_t aCloseCode) {
  // Returns when a disconnect has begun already, or when the connection is neither marked
  // disconnected nor has a TCP connection, so there is nothing to drop.
  if (FDoDisconnect.load() || (!Disconnected() && !IsTCPConnectionAssigned())) return;
  // Two threads can both pass the test above; the exchange lets one of them go on.
  if (FDoDisconnect.exchange(true)) return;
  SetDisconnected(true);
  try {
    if (CleanDisconnect) {
      try {
        SendCloseFrame(aCloseCode);
      } catch (...) {
        // The peer may be gone already; dropping it goes on.
      }
    }
    DisconnectPeer(false);
  } catch (const EIdSilentException&) {
    // A silent exception from dropping the peer is swallowed unless the application asked for
    // disconnect exceptions. Other exceptions pass through.
    if (RaiseDisconnectExceptions) throw;
  }
  // Raised last, so the peer is dropped before the caller learns the reason.
  if (!aMessage.empty() && RaiseDisconnectExceptions) throw TnyxWSException(aMessage);
}

void TnyxWSConnection_Base_Fw::DoDisconnect() {
  // Shares the flag with DoDisconnectConnection, so the peer is dropped once whichever of the two
  // comes first; the later one just marks the state.
  if (FDoDisconnect.exchange(true)) {
    SetDisconnected(true);
    return;
  }
  SetDisconnected(true);
  DisconnectPeer(true);
}

// ---- storage ----

void TnyxWSConnection_Base_Fw::ReleaseStorage() {
  // Measured before anything is released, since it tells ReturnFreedMemory at the end how much
  // went.
  const size_t held = StorageCapacity();
  TnyxWSConnection::ReleaseStorage();
  if (FReader) FReader->ReleaseStorage();
  // Swapping with a temporary gives the memory back, which clear() would not do. FScanFrom is an
  // offset into FGather and has to return to 0 with it.
  TIdBytes().swap(FGather);
  FScanFrom = 0;
  {
    std::lock_guard guard(*this);
    TMappedBytes().swap(FCompressed);
    // Writers and the inflating reader use these streams under the same lock, so they are not
    // reset in the middle of a message.
    if (TnyxWSExtensions* own = OwnExtensions()) {
      own->PerMessage_Deflate()->ResetStreams();
      own->DeflateFrame()->ResetStreams();
    }
  }
  ReturnFreedMemory(held);
}

size_t TnyxWSConnection_Base_Fw::StorageCapacity() {
  size_t n = TnyxWSConnection::StorageCapacity() + (FReader ? FReader->StorageCapacity() : 0) + FGather.capacity();
  // FCompressed belongs to the writers and is read under their lock; the reading side's buffers
  // are summed before it is taken.
  std::lock_guard guard(*this);
  return n + FCompressed.capacity();
}

// ---- reading ----

size_t TnyxWSConnection_Base_Fw::ReadRFC6455(std::span<const uint8_t> aInput, bool aRequireMask,
                                             bool aFromInputBuffer) {
  // Made by the first frame: a connection that never received one holds none.
  if (!FReader) FReader = std::make_unique<TnyxWSMessageReader>();
  TnyxWSMessageReader& reader = *FReader;
  // The settings are copied before every feed, so a change made by the application counts from the
  // next input on.
  reader.Frames.Settings.RequireMask = aRequireMask;
  // A masked frame from the server is unmasked and taken, as a lenient
  // client does; only the server insists (RequireMask).
  reader.Frames.Settings.RefuseMask = false;
  reader.Frames.Settings.MaxMessageSize = MaxMessageSize;
  reader.ValidateUTF8 = ValidateUTF8;
  // Without fragment events text goes to the handler in the String it was
  // unmasked into.
  reader.TextAsString = FragmentedMessages == frgOnlyBuffer;
  const bool compression = ExtensionsView().Compression();
  reader.Frames.Settings.ExtensionActive = compression;
  TnyxWSMessageResult r;
  if (compression) {
    // Inflation shares the extension object with writers' deflation.
    std::lock_guard guard(*this);
    // Looked up again for every feed, under the lock. The lock ends with this block, so no event
    // below runs while it is held by this function.
    reader.Inflater = ActiveInflater();
    r = reader.Feed(aInput);
  } else {
    reader.Inflater = nullptr;
    r = reader.Feed(aInput);
  }
  // Consumed before anything is delivered: what follows may empty the
  // buffer (a close answered), and nothing below points into it.
  if (aFromInputBuffer) RemoveInput(r.Consumed);
  // A call handles one result at most. The returned count tells the caller where the next frame
  // starts when the bytes do not come from the input buffer.
  switch (r.Kind) {
    case wsmNeedMore: break;
    case wsmFragment: DeliverFragment(r.OpCode, true); break;
    case wsmMessage: DeliverMessage(r.OpCode); break;
    case wsmControl: ControlReceived(r.OpCode, r.Payload); break;
    // The reader has refused the input, so the connection is dropped with the close code it chose
    // and its text as the reason.
    case wsmError: DoDisconnectConnection(reader.ErrorText(), r.CloseCode); break;
  }
  return r.Consumed;
}

void TnyxWSConnection_Base_Fw::DeliverFragment(TOpcode aOpCode, bool aContinuation) {
  if (FragmentedMessages == frgOnlyBuffer) return;
  {
    TnyxWSPayloadStream stream;
    stream.Swap(FReader->Data());
    // The guard gives the buffer back even when a handler raises. It is declared after the stream
    // and so runs before the stream is destroyed.
    auto back = OnScopeExit([&] { stream.Swap(FReader->Data()); });
    DoFragmented(&stream, aOpCode, aContinuation);
  }
  // Each event of this mode carries its own frame only.
  if (FragmentedMessages == frgOnlyFragmented) FReader->ClearData();
}

void TnyxWSConnection_Base_Fw::DeliverMessage(TOpcode aOpCode) {
  // Last, after the payload came back from the events' stream: a huge
  // message's buffer goes now rather than with the next message.
  auto release = OnScopeExit([this] {
    // Capacity before less capacity after is what the release really gave up; for a message of
    // ordinary size the difference may be 0.
    const size_t held = FReader->StorageCapacity();
    FReader->ReleaseLargeStorage();
    ReturnFreedMemory(held - FReader->StorageCapacity());
  });
  // The last frame is reported as a fragment too, marked as having no continuation. In
  // frgOnlyFragmented mode that ends the message; in the remaining mode the whole message follows.
  // Fragments "ab" and "cd" arrive there as "ab", "abcd" and then the message "abcd".
  if (FragmentedMessages != frgOnlyBuffer) DeliverFragment(aOpCode, false);
  if (FragmentedMessages == frgOnlyFragmented) return;
  TMappedBytes& data = FReader->Data();
  if (aOpCode == opText) {
    // Unmasked into a String already, or one copy out of the reader's
    // buffer (compressed, or with fragment events); from here the text moves.
    String text = FReader->TextGathered() ? std::move(FReader->Text())
                                          : String(reinterpret_cast<const char*>(data.data()), data.size());
    if (FrameLogAttached()) {
      // The log gets its own copy, made just when a log is attached, because the text itself is
      // moved into DoMessage.
      TnyxStringStream log(text);
      DoLogReadFrame(opText, &log);
    }
    DoMessage(std::move(text));
  } else {
    TnyxWSPayloadStream stream;
    stream.Swap(data);
    auto back = OnScopeExit([&] { stream.Swap(data); });
    if (FrameLogAttached()) {
      DoLogReadFrame(opBinary, &stream);
      // The log may have read the stream, so it is rewound before the handler sees it.
      stream.SetPosition(0);
    }
    DoBinary(&stream);
  }
}

void TnyxWSConnection_Base_Fw::ControlReceived(TOpcode aOpCode, std::span<const uint8_t> aPayload) {
  switch (aOpCode) {
    case opPing:
      // Nothing follows our own close frame (RFC 6455 section 5.5.1).
      if (!FCloseSent.load() && !Disconnected()) WriteControl(opPong, aPayload);
      break;
    case opPong: {
      // Stamped for every pong, matching or not, so that an unsolicited one counts as a sign of
      // life too.
      StampPong(CurrentDateTime());
      // An unsolicited pong is a heartbeat and needs no answer (RFC 6455
      // section 5.5.3); one that matches drops its ping and older ones.
      const String text(aPayload.begin(), aPayload.end());
      if (QueuePingList()->MatchPong(text)) SetPong(text);
      break;
    }
    case opClose: {
      // The peer's code and reason are stored before the connection is dropped, so they are in
      // place for what the disconnect reports.
      SetCloseCode(FReader->Frames.CloseCode());
      const auto reason = FReader->Frames.CloseReason();
      CloseReason.assign(reason.begin(), reason.end());
      // A close is always answered with a close (RFC 6455 section 5.5.1),
      // whatever CleanDisconnect says.
      if (!FCloseSent.load()) {
        try {
          SendCloseFrame(cWSCloseNormal);
        } catch (...) {
          // The peer may have gone after its close.
        }
      }
      // SendCloseFrame has set FCloseSent by now, so the disconnect sends no second close frame.
      // The answer carries the normal close code whatever code the peer sent.
      DoDisconnectConnection("", cWSCloseNormal);
      break;
    }
    default: break;
  }
}

void TnyxWSConnection_Base_Fw::ReadHixie76(std::span<const uint8_t> aInput) {
  // FState and FGather outlive the call, so a frame may arrive in any number of parts. State 0 is
  // between frames, 1 inside a text and 2 after an 0xFF that may begin the closing handshake. For
  // 00 48 69 FF the state goes to 1, "Hi" is gathered, and 0xFF delivers it and returns the state
  // to 0.
  size_t i = 0;
  while (i < aInput.size()) {
    if (FState == 0) {
      // Bytes other than 0x00 and 0xFF between frames are skipped.
      const uint8_t b = aInput[i++];
      if (b == 0x00) {
        FState = 1;
        FGather.clear();
      } else if (b == 0xFF) {
        FState = 2;
      }
    } else if (FState == 2) {
      const uint8_t b = aInput[i++];
      // An 0xFF followed by anything but 0x00 is no close; both bytes are dropped and the search
      // for a frame goes on.
      FState = 0;
      if (b == 0x00) {
        // The closing handshake: answer it and go.
        RemoveInput(i);
        DoWriteHixie76("", opClose);
        DoDisconnectConnection("", cWSCloseNormal);
        return;
      }
    } else {
      const auto* start = aInput.data() + i;
      // Takes everything up to the end mark at once; without a mark all remaining bytes belong to
      // the text and the next input continues it.
      const auto* end = static_cast<const uint8_t*>(std::memchr(start, 0xFF, aInput.size() - i));
      const size_t n = size_t((end ? end : aInput.data() + aInput.size()) - start);
      // Tested before the bytes are added, so FGather does not grow past the limit. With a limit
      // of 10, 8 bytes gathered and 3 more to come, 11 exceeds it and the connection is dropped.
      if (FGather.size() + n > MaxMessageSize) {
        RemoveInput(i);
        FGather.clear();
        DoDisconnectConnection(RSWSTooBig, cWSCloseTooBig);
        return;
      }
      FGather.insert(FGather.end(), start, start + n);
      i += n;
      if (end) {
        // The extra 1 removes the end mark as well. State and buffer are reset before the event,
        // so a handler that raises leaves the parser ready for the next frame. One message is
        // delivered per call; the bytes after it stay in the input buffer.
        RemoveInput(i + 1);
        FState = 0;
        String text = UTF8BytesToText(FGather);
        FGather.clear();
        DoMessage(std::move(text));
        return;
      }
    }
  }
  RemoveInput(i);
}

void TnyxWSConnection_Base_Fw::ReadTCP(std::span<const uint8_t> aInput) {
  const TIdBytes& pattern = TCPEndOfFrame();
  // An empty pattern cannot end anything, so every input is then a message of its own.
  const TtcpEOFScanBuffer scan = pattern.empty() ? eofScanNone : TCPEndOfFrameScanBuffer();
  if (FGather.size() + aInput.size() > MaxMessageSize) {
    RemoveInput(aInput.size());
    FGather.clear();
    DoDisconnectConnection(RSWSTooBig, cWSCloseTooBig);
    return;
  }
  // Worked out before RemoveInput, after which aInput must not be read any more. The length test
  // keeps the iterator from moving before the start of a short input.
  const bool endsWithPattern =
      aInput.size() >= pattern.size() &&
      std::equal(pattern.begin(), pattern.end(), aInput.end() - long(pattern.size()));
  FGather.insert(FGather.end(), aInput.begin(), aInput.end());
  RemoveInput(aInput.size());
  auto deliver = [this](size_t n) {
    TnyxWSPayloadStream stream;
    // Sized, then copied whole: built from the range it would copy byte by
    // byte through its allocator.
    TMappedBytes message;
    message.resize(n);
    if (n > 0) std::memcpy(message.data(), FGather.data(), n);
    // The message leaves FGather before the event runs, so a handler that raises does not get the
    // same bytes again later.
    FGather.erase(FGather.begin(), FGather.begin() + long(n));
    stream.Swap(message);
    DoBinary(&stream);
  };
  if (scan == eofScanNone || (scan == eofScanLatestBytes && endsWithPattern)) {
    FScanFrom = 0;
    deliver(FGather.size());
    return;
  }
  // In the latest-bytes mode an input that does not end with the pattern just stays gathered until
  // one does.
  if (scan != eofScanAllBytes) return;
  for (;;) {
    // One input may complete several messages, so the search repeats until no pattern is left.
    // Bytes searched before are skipped: with a pattern of 2 bytes and 5 gathered, FScanFrom
    // becomes 4, because the last byte may be the first half of a pattern.
    auto it = std::search(FGather.begin() + long(FScanFrom), FGather.end(), pattern.begin(), pattern.end());
    if (it == FGather.end()) {
      // Next time the search starts where a pattern could still begin.
      FScanFrom = FGather.size() >= pattern.size() ? FGather.size() - pattern.size() + 1 : 0;
      return;
    }
    // Delivering removes bytes from the front, so the old offset no longer fits. The pattern stays
    // part of the message: "ab\r\ncd" with the pattern "\r\n" matches at 2, delivers 4 bytes and
    // leaves "cd".
    FScanFrom = 0;
    deliver(size_t(it - FGather.begin()) + pattern.size());
  }
}

}  // namespace nyx
