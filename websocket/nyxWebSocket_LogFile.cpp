/*
 * Logs WebSocket traffic as readable text instead of masked frames. A decoder per direction starts
 * in HTTP, passes bytes through raw until a head that asks for the upgrade ends, then reads frames
 * and emits a line per frame or per message; after a protocol error it goes back to raw for good.
 * The client log decodes what it sends and the server log what it receives, the directions in
 * which frames are masked. Both reset their decoder on Connect, since its state spans calls.
 */
#include "websocket/nyxWebSocket_LogFile.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace nyx {

const char* WSLogOpcodeName(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation: return "continuation";
    case opText: return "text";
    case opBinary: return "binary";
    case opClose: return "close";
    case opPing: return "ping";
    case opPong: return "pong";
    default: return "none";
  }
}

// ---- TnyxWSLogFrameDecoder -------------------------------------------------------------

namespace {

bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix) {
  if (aText.size() < aPrefix.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can be.
  for (size_t i = 0; i < aPrefix.size(); ++i)
    if (std::tolower(uint8_t(aText[i])) != std::tolower(uint8_t(aPrefix[i]))) return false;
  return true;
}

bool ContainsNoCase(std::string_view aText, std::string_view aWord) {
  // Written as a sum because aText.size() - aWord.size() would wrap for a text shorter than the
  // word.
  for (size_t i = 0; i + aWord.size() <= aText.size(); ++i)
    if (StartsWithNoCase(aText.substr(i), aWord)) return true;
  return false;
}

String SpanLogText(std::span<const uint8_t> aBytes) { return BytesToLogText(TIdBytes(aBytes.begin(), aBytes.end())); }

}  // namespace

TnyxWSLogFrameDecoder::TnyxWSLogFrameDecoder(TUnit aUnit) : FUnit(aUnit) { Reset(); }

void TnyxWSLogFrameDecoder::Reset() {
  FPhase = phHttp;
  FHeader.clear();
  FHeaderEnd = 0;
  FReader.Reset();
  // A log reads what the connection accepted: any size, RSV1 as compression.
  FReader.Settings.ExtensionActive = true;
  // This is 2^63 - 1, the longest payload a WebSocket frame header may announce, so a message is
  // not refused for its size.
  FReader.Settings.MaxMessageSize = std::numeric_limits<uint64_t>::max() >> 1;
  FOpCode = opNone;
  FText.clear();
  FTextLength = 0;
}

bool TnyxWSLogFrameDecoder::HeaderAsksUpgrade() const {
  // A GET with an "Upgrade: websocket" line; a proxy's CONNECT or a refused
  // request keeps the bytes in HTTP.
  if (!FHeader.starts_with("GET ")) return false;
  size_t pos = 0;
  while (pos < FHeader.size()) {
    size_t end = FHeader.find('\n', pos);
    // The last line may lack its '\n' when the kept header was cut at its limit.
    if (end == String::npos) end = FHeader.size();
    std::string_view line(FHeader.data() + pos, end - pos);
    // "upgrade:" is 8 characters long, so substr(8) is the value; the prefix test before it
    // ensures the line is long enough.
    if (StartsWithNoCase(line, "upgrade:") && ContainsNoCase(line.substr(8), "websocket")) return true;
    pos = end + 1;
  }
  return false;
}

// Returns how many bytes belong to HTTP. FHeaderEnd counts the matched characters of the
// blank-line ending and lives across calls, so an ending split over two buffers is still found.
size_t TnyxWSLogFrameDecoder::FeedHttp(std::span<const uint8_t> aInput) {
  static constexpr char cEnd[] = "\r\n\r\n";
  for (size_t i = 0; i < aInput.size(); ++i) {
    const char c = char(aInput[i]);
    // Past the limit bytes are no longer kept, yet the ending is still tracked; an Upgrade line
    // beyond the limit goes unseen.
    if (FHeader.size() < cWSLogHeaderKept) FHeader += c;
    // On a mismatch a '\r' may itself begin the ending: after "\r\n\r" another '\r' sets the count
    // to 1, not 0.
    if (c == cEnd[FHeaderEnd])
      ++FHeaderEnd;
    else
      FHeaderEnd = c == '\r' ? 1 : 0;
    if (FHeaderEnd < 4) continue;
    const bool upgrade = HeaderAsksUpgrade();
    // Cleared either way, so the next request on the same connection is judged by its own lines.
    FHeader.clear();
    FHeaderEnd = 0;
    if (upgrade) {
      FPhase = phFrames;
      return i + 1;
    }
  }
  return aInput.size();
}

// FTextLength counts the whole payload while FText stops at the limit, so the difference shows
// that the text was cut and the line then gives the full size. A compressed payload is logged by
// size only.
void TnyxWSLogFrameDecoder::EmitData(const TTextSink& aText) {
  String line = "[" + String(WSLogOpcodeName(FOpCode)) + "] ";
  if (FReader.MessageCompressed())
    line += "(compressed, " + std::to_string(FTextLength) + " bytes)";
  else {
    line += SpanLogText(FText);
    if (FTextLength > FText.size()) line += "... (" + std::to_string(FTextLength) + " bytes)";
  }
  // Both are emptied before the sink runs, so the next line starts clean even if the sink throws.
  FText.clear();
  FTextLength = 0;
  aText(line);
}

std::span<const uint8_t> TnyxWSLogFrameDecoder::FeedFrames(std::span<const uint8_t> aInput, const TTextSink& aText) {
  for (;;) {
    const TnyxWSReadResult r = FReader.Feed(aInput);
    aInput = aInput.subspan(r.Consumed);
    switch (r.Kind) {
      case wsrNeedMore: return aInput;
      case wsrFrameStart:
        // A message's lines carry its opcode; a frame's line its own.
        if (FUnit == luFrame || FReader.Frame().OpCode != opContinuation) FOpCode = FReader.Frame().OpCode;
        break;
      case wsrPayload: {
        // Counted before the limit is tested, so bytes left out of the text still show in the
        // size.
        FTextLength += r.Payload.size();
        if (FReader.MessageCompressed() || FText.size() >= cWSLogTextLimit) break;
        const size_t take = std::min(r.Payload.size(), cWSLogTextLimit - FText.size());
        const size_t at = FText.size();
        FText.resize(at + take);
        // The mask repeats every 4 bytes from the start of the frame, so a piece starting at
        // offset 5 begins with key byte 1; without PayloadOffset, split payloads would come out
        // garbled.
        FReader.UnmaskInto(r.Payload.first(take), r.PayloadOffset, FText.data() + at);
        break;
      }
      case wsrFrameEnd:
        // Fragments "Hel" and "lo" give one line "[text] Hello" per message, or "[text] Hel" and
        // "[continuation] lo" per frame.
        if (FUnit == luFrame || FReader.Frame().Fin) EmitData(aText);
        break;
      // A control frame may arrive between the fragments of a message. Its line goes out at once,
      // and FText and FTextLength stay as they are for the fragments still to come.
      case wsrControl: {
        const TOpcode op = FReader.Frame().OpCode;
        String line = "[" + String(WSLogOpcodeName(op)) + "] ";
        if (op == opClose) {
          // The code as a number, not as its two bytes.
          if (FReader.CloseCode()) line += std::to_string(FReader.CloseCode());
          if (!FReader.CloseReason().empty()) line += " " + SpanLogText(FReader.CloseReason());
        } else {
          line += SpanLogText(r.Payload);
        }
        aText(line);
        break;
      }
      case wsrError:
        aText("[error] " + String(r.Message ? r.Message : ""));
        // Frame borders are lost after an error, so decoding stays off until Reset.
        FPhase = phRaw;
        return aInput;
    }
  }
}

// The phases run in order within one call, because a buffer may hold the end of the request head
// and the first frames together. An empty aRaw drops the raw parts.
void TnyxWSLogFrameDecoder::Feed(std::span<const uint8_t> aInput, const TRawSink& aRaw, const TTextSink& aText) {
  if (FPhase == phHttp) {
    const size_t http = FeedHttp(aInput);
    if (http && aRaw) aRaw(aInput.first(http));
    aInput = aInput.subspan(http);
  }
  if (FPhase == phFrames && !aInput.empty()) aInput = FeedFrames(aInput, aText);
  // After an error nothing more is decoded: the rest is logged as it came.
  if (!aInput.empty() && aRaw) aRaw(aInput);
}

// ---- TnyxWSIdLogFileClient -------------------------------------------------------------

void TnyxWSIdLogFileClient::Connect(TComponent* aConnection) {
  {
    // The lock covers only the reset and is released before the base class does its own work.
    std::lock_guard guard(FSentLock);
    FSent.Reset();
  }
  TnyxIdLogFileClient::Connect(aConnection);
}

void TnyxWSIdLogFileClient::Send(TIdBytes& aBuffer) {
  // Bytes sent while either setting is off do not pass through the decoder, so it cannot follow a
  // handshake that went out then.
  if (!Active() || !UnMaskFrames) {
    TnyxIdLogFileClient::Send(aBuffer);
    return;
  }
  {
    // One writer at a time through the decoder; each entry still takes the
    // file's lock.
    std::lock_guard guard(FSentLock);
    FSent.Feed(
        aBuffer, [this](std::span<const uint8_t> aRaw) { LogSentText(TimeText(), DataText(TIdBytes(aRaw.begin(), aRaw.end()))); },
        [this](const String& aText) { WriteDecodedEntry(RSLogSent, aText); });
  }
  // Past the log's own raw entry.
  TIdConnectionIntercept::Send(aBuffer);
}

// ---- TnyxWSIdLogFileServer -------------------------------------------------------------

TIdConnectionIntercept* TnyxWSIdLogFileServer::Accept(TComponent* aConnection) {
  (void)aConnection;
  // The settings are copied, so a later change on the server reaches new connections only. The
  // caller receives the new object.
  auto* log = new TnyxWSIdLogFileServerConnection(nullptr);
  log->ServerInterceptLog = this;
  log->LogTime = LogTime;
  log->ReplaceCRLF = ReplaceCRLF;
  log->UnMaskFrames = UnMaskFrames;
  log->SetActive(true);
  return log;
}

void TnyxWSIdLogFileServerConnection::Connect(TComponent* aConnection) {
  FReceived.Reset();
  TIdServerInterceptLogFileConnection::Connect(aConnection);
}

// Writes into the server's shared log, as "address <<-- time: text". Only the text is escaped, so
// the closing line break stays a real one.
void TnyxWSIdLogFileServerConnection::WriteDecoded(const String& aLogText) {
  if (ServerInterceptLog)
    ServerInterceptLog->LogWriteString(PeerAddressText() + " <<-- " + TimeText() + ": " +
                                       EscapeLogText(aLogText, ReplaceCRLF) + "\r\n");
}

void TnyxWSIdLogFileServerConnection::LogRecvDecodedString(const String& aText) {
  WriteDecoded(BytesToLogText(TIdBytes(aText.begin(), aText.end())));
}

void TnyxWSIdLogFileServerConnection::Receive(TIdBytes& aBuffer) {
  TIdServerInterceptLogFileConnection::Receive(aBuffer);
  // The base class has handled the buffer by now. With nullptr as the raw sink, HTTP heads and
  // whatever follows an error add no decoded entry.
  if (Active() && UnMaskFrames) FReceived.Feed(aBuffer, nullptr, [this](const String& aText) { WriteDecoded(aText); });
}

}  // namespace nyx
