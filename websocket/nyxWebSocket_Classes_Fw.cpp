#include "websocket/nyxWebSocket_Classes_Fw.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdStackBSDBase.h"
#include "framework/nyxIdTCPConnection.h"
#include "platform/Format.h"
#include "platform/OSUtils.h"
#include "platform/Owned.h"
#include "platform/RandomSource.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_FrameCodec.h"

namespace nyx {

// ---- opcodes -----------------------------------------------------------------

uint8_t OpcodeToWireCode(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation: return 0x0;
    case opText: return 0x1;
    case opBinary: return 0x2;
    case opClose: return 0x8;
    case opPing: return 0x9;
    case opPong: return 0xA;
    default: break;
  }
  throw EAssertionFailed("No wire code for this opcode");
}

bool WireCodeToOpcode(uint8_t aCode, TOpcode& aOpCode) {
  switch (aCode) {
    case 0x0: aOpCode = opContinuation; return true;
    case 0x1: aOpCode = opText; return true;
    case 0x2: aOpCode = opBinary; return true;
    case 0x8: aOpCode = opClose; return true;
    case 0x9: aOpCode = opPing; return true;
    case 0xA: aOpCode = opPong; return true;
    default: return false;  // 3-7 and 11-15 are reserved (RFC 6455 section 5.2)
  }
}

// ---- masking -------------------------------------------------------------------

void MaskBytes(const uint8_t* aSource, uint8_t* aDest, size_t aCount, const TnyxWSMaskKey& aKey,
               uint64_t aOffset) {
  // The key rotated to the payload position of aSource[0], twice, so that one
  // 8-byte word covers two key periods; 8 is a multiple of 4, so the rotation
  // holds for every word.
  uint8_t k[8];
  for (unsigned j = 0; j < 8; ++j) k[j] = aKey[(aOffset + j) & 3];
  uint64_t kw;
  std::memcpy(&kw, k, 8);

  size_t i = 0;
  // memcpy loads and stores: no alignment or aliasing assumptions, and
  // in-place use (aSource == aDest) reads each word before writing it.
  for (; i + 32 <= aCount; i += 32) {
    uint64_t w[4];
    std::memcpy(w, aSource + i, 32);
    w[0] ^= kw;
    w[1] ^= kw;
    w[2] ^= kw;
    w[3] ^= kw;
    std::memcpy(aDest + i, w, 32);
  }
  for (; i + 8 <= aCount; i += 8) {
    uint64_t w;
    std::memcpy(&w, aSource + i, 8);
    w ^= kw;
    std::memcpy(aDest + i, &w, 8);
  }
  for (; i < aCount; ++i) aDest[i] = uint8_t(aSource[i] ^ k[i & 7]);
}

TnyxWSMaskKey NewMaskKey() {
  // Bytes drawn in [0, 255) as the system always has: a 255 is drawn again
  // rather than folded, so the remaining values stay uniform.
  TnyxWSMaskKey key{};
  size_t have = 0;
  for (int rounds = 0; have < key.size(); ++rounds) {
    // A source that yields only 255 (a broken test seam) must not hang us.
    Assert(rounds < 64, "The random source yields no usable masking key bytes");
    uint8_t pool[8];
    FastRandomFill(pool, sizeof pool);
    for (uint8_t b : pool)
      if (b != 255 && have < key.size()) key[have++] = b;
  }
  return key;
}

// ---- UTF-8 ---------------------------------------------------------------------

namespace {

// Byte classes of Unicode Table 3-7.
enum TUTF8Class : uint8_t {
  ucAscii,    // 00-7F
  ucCont80,   // 80-8F
  ucCont90,   // 90-9F
  ucContA0,   // A0-BF
  ucLead2,    // C2-DF
  ucLeadE0,   // E0
  ucLead3,    // E1-EC, EE-EF
  ucLeadED,   // ED
  ucLeadF0,   // F0
  ucLead4,    // F1-F3
  ucLeadF4,   // F4
  ucInvalid,  // C0, C1, F5-FF
  ucCount
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 256; ++b) {
    uint8_t v;
    if (b < 0x80) v = ucAscii;
    else if (b < 0x90) v = ucCont80;
    else if (b < 0xA0) v = ucCont90;
    else if (b < 0xC0) v = ucContA0;
    else if (b < 0xC2) v = ucInvalid;
    else if (b < 0xE0) v = ucLead2;
    else if (b == 0xE0) v = ucLeadE0;
    else if (b == 0xED) v = ucLeadED;
    else if (b < 0xF0) v = ucLead3;
    else if (b == 0xF0) v = ucLeadF0;
    else if (b < 0xF4) v = ucLead4;
    else if (b == 0xF4) v = ucLeadF4;
    else v = ucInvalid;
    c[size_t(b)] = v;
  }
  return c;
}
constexpr auto cClasses = MakeClasses();

using S = TnyxUTF8Checker;
constexpr size_t cStates = S::usAfterF4 + 1;

constexpr std::array<std::array<uint8_t, ucCount>, cStates> MakeTransitions() {
  std::array<std::array<uint8_t, ucCount>, cStates> t{};
  for (auto& row : t) row.fill(S::usReject);
  auto& a = t[S::usAccept];
  a[ucAscii] = S::usAccept;
  a[ucLead2] = S::usNeed1;
  a[ucLeadE0] = S::usAfterE0;
  a[ucLead3] = S::usNeed2;
  a[ucLeadED] = S::usAfterED;
  a[ucLeadF0] = S::usAfterF0;
  a[ucLead4] = S::usNeed3;
  a[ucLeadF4] = S::usAfterF4;
  for (uint8_t cls : {ucCont80, ucCont90, ucContA0}) {
    t[S::usNeed1][cls] = S::usAccept;
    t[S::usNeed2][cls] = S::usNeed1;
    t[S::usNeed3][cls] = S::usNeed2;
  }
  t[S::usAfterE0][ucContA0] = S::usNeed1;
  t[S::usAfterED][ucCont80] = S::usNeed1;
  t[S::usAfterED][ucCont90] = S::usNeed1;
  t[S::usAfterF0][ucCont90] = S::usNeed2;
  t[S::usAfterF0][ucContA0] = S::usNeed2;
  t[S::usAfterF4][ucCont80] = S::usNeed2;
  return t;
}
constexpr auto cTransitions = MakeTransitions();

}  // namespace

TnyxUTF8Checker::TnyxUTF8Checker(TnyxUTF8Kernel aKernel) : FKernel(aKernel) {
  Assert(UTF8KernelSupported(aKernel), "This processor cannot run the chosen UTF-8 kernel");
}

bool TnyxUTF8Checker::Write(std::span<const uint8_t> aBytes) {
  const uint8_t* p = aBytes.data();
  const size_t n = aBytes.size();
  uint8_t state = FState;
  size_t i = 0;
  // Finish a character that an earlier piece began.
  while (i < n && state != usAccept && state != usReject) state = cTransitions[state][cClasses[p[i++]]];
  if (state == usAccept && i < n) {
    // Whole characters in one pass; a character this piece leaves open goes
    // through the table and carries over. If the part before it is not
    // complete, well-formed text, the table would fail there too: either
    // inside it, or at the open character's lead byte.
    const size_t open = UTF8OpenTailLength(aBytes.subspan(i));
    if (!IsWellFormedUTF8(aBytes.subspan(i, n - i - open), FKernel)) state = usReject;
    for (i = n - open; i < n && state != usReject; ++i) state = cTransitions[state][cClasses[p[i]]];
  }
  FState = TState(state);
  return state != usReject;
}

bool IsWellFormedUTF8(std::span<const uint8_t> aBytes) { return IsWellFormedUTF8(aBytes, BestUTF8Kernel()); }

bool IsWellFormedUTF8(TStream& aStream) {
  if (auto* memory = dynamic_cast<TCustomMemoryStream*>(&aStream))
    return IsWellFormedUTF8(std::span<const uint8_t>(memory->Memory(), size_t(memory->Size())));
  const int64_t saved = aStream.Position();
  aStream.SetPosition(0);
  TnyxUTF8Checker checker;
  uint8_t chunk[16384];
  bool ok = true;
  for (;;) {
    int64_t got = aStream.Read(chunk, int64_t(sizeof chunk));
    if (got <= 0) break;
    if (!checker.Write(std::span<const uint8_t>(chunk, size_t(got)))) {
      ok = false;
      break;
    }
  }
  aStream.SetPosition(saved);
  return ok && checker.Finish();
}

// ---- frame operations ----------------------------------------------------------

namespace {
// The masking key a frame header ends with: its last 4 bytes.
TnyxWSMaskKey TrailingMaskKey(std::span<const uint8_t> aHeader) {
  Assert(aHeader.size() >= 4, "Masked payload without a masking key");
  TnyxWSMaskKey key;
  std::memcpy(key.data(), aHeader.data() + aHeader.size() - 4, 4);
  return key;
}
}  // namespace

uint8_t TnyxWSFrameFormat::MakeHeaderByte(TOpcode aOpCode, bool aFragment, bool aCompressed) {
  uint8_t b = OpcodeToWireCode(aOpCode);
  if (!aFragment) b |= 0x80;
  // RSV1 marks a compressed message (RFC 7692); never on control frames or
  // continuations.
  if (aCompressed && !IsControlOpcode(aOpCode) && aOpCode != opContinuation) b |= 0x40;
  return b;
}

uint8_t TnyxWSFrameFormat::GetHeaderByte(TOpcode aOpCode, bool aFragment) const {
  return MakeHeaderByte(aOpCode, aFragment, FrameExtensionActive());
}

void TnyxWSFrameFormat::WritePayloadLength(TIdBytes& aBytes, uint64_t aLength) const {
  // RFC 6455 section 5.2: the most significant bit of a 64-bit length is 0.
  Assert((aLength >> 63) == 0, "Payload length out of range");
  const uint8_t mask = FrameMasked() ? 0x80 : 0x00;
  if (aLength < 126) {
    aBytes.push_back(uint8_t(mask | aLength));
  } else if (aLength <= 0xFFFF) {
    const uint8_t b[3] = {uint8_t(mask | 126), uint8_t(aLength >> 8), uint8_t(aLength)};
    aBytes.insert(aBytes.end(), b, b + 3);
  } else {
    uint8_t b[9];
    b[0] = uint8_t(mask | 127);
    for (int j = 0; j < 8; ++j) b[1 + j] = uint8_t(aLength >> (56 - 8 * j));
    aBytes.insert(aBytes.end(), b, b + 9);
  }
}

void TnyxWSFrameFormat::GetMaskKey(TIdBytes& aBytes) {
  const TnyxWSMaskKey key = NewMaskKey();
  aBytes.insert(aBytes.end(), key.begin(), key.end());
}

void TnyxWSFrameFormat::MaskPayload(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                                    TIdBytes& aResult) const {
  const bool inPlace = aPayload.data() == aResult.data() && aPayload.size() == aResult.size();
  if (!FrameMasked()) {
    if (!inPlace) aResult.assign(aPayload.begin(), aPayload.end());
    return;
  }
  const TnyxWSMaskKey key = TrailingMaskKey(aHeader);
  if (!inPlace) aResult.resize(aPayload.size());
  MaskBytes(aPayload.data(), aResult.data(), aPayload.size(), key);
}

void TnyxWSFrameFormat::MaskPayload(const TIdBytes& aHeader, const TIdBytes& aPayload, TIdBytes& aResult) const {
  MaskPayload(std::span<const uint8_t>(aHeader), std::span<const uint8_t>(aPayload), aResult);
}

void TnyxWSFrameFormat::WriteFrameHeader(TIdBytes& aFrame, TOpcode aOpCode, bool aFragment,
                                         uint64_t aLength) const {
  WriteFrameHeader(aFrame, GetHeaderByte(aOpCode, aFragment), aLength);
}

void TnyxWSFrameFormat::WriteFrameHeader(TIdBytes& aFrame, uint8_t aHeaderByte, uint64_t aLength) const {
  // The length is checked before anything is appended.
  Assert((aLength >> 63) == 0, "Payload length out of range");
  aFrame.reserve(aFrame.size() + cWSMaxFrameHeader);
  aFrame.push_back(aHeaderByte);
  WritePayloadLength(aFrame, aLength);
  if (FrameMasked()) GetMaskKey(aFrame);
}

void TnyxWSFrameFormat::AppendPayload(TIdBytes& aFrame, std::span<const uint8_t> aPayload) const {
  if (!FrameMasked()) {
    aFrame.insert(aFrame.end(), aPayload.begin(), aPayload.end());
    return;
  }
  const TnyxWSMaskKey key = TrailingMaskKey(aFrame);
  const size_t at = aFrame.size();
  aFrame.resize(at + aPayload.size());
  MaskBytes(aPayload.data(), aFrame.data() + at, aPayload.size(), key);
}

bool TnyxWSFrameFormat::IsValidUTF8(std::span<const uint8_t> aPayload) const {
  return !FrameValidateUTF8() || aPayload.empty() || IsWellFormedUTF8(aPayload);
}

bool TnyxWSFrameFormat::IsValidUTF8(TStream& aStream) const {
  return !FrameValidateUTF8() || aStream.Size() == 0 || IsWellFormedUTF8(aStream);
}


// ---- connection classes ------------------------------------------------------

namespace {

constexpr const char* RSWSWriteError = "Error writing message %s.";
constexpr const char* RSWSInflateError = "Error Inflating Frame: %s";
constexpr const char* RSWSServerLine = "Server: nyxWebSockets 4.6.1";
// Sent pings kept for matching; a peer that answers none cannot grow the
// list beyond this.
constexpr size_t cWSMaxSentPings = 64;

bool FramesRFC6455(TwsTransport aTransport) {
  return aTransport == trpRFC6455 || aTransport == trpFlash || aTransport == trpRFC8441;
}

std::span<const uint8_t> TextBytes(const String& aText) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

// A memory stream that lends its storage: a received payload reaches the
// events without a copy and goes back to the reader afterwards.
class TnyxWSPayloadStream : public TMemoryStream {
 public:
  void Swap(TIdBytes& aBytes) {
    FData.swap(aBytes);
    FPosition = 0;
  }
};

// The whole stream from its start; the position goes back to 0. A memory
// stream lends its own bytes (valid while it is not changed); any other is
// read into aScratch.
std::span<const uint8_t> StreamView(TStream* aStream, TIdBytes& aScratch) {
  if (!aStream) return {};
  aStream->SetPosition(0);
  if (auto* memory = dynamic_cast<TCustomMemoryStream*>(aStream))
    return {memory->Memory(), size_t(memory->Size())};
  aStream->ReadBytes(aScratch, aStream->Size());
  aStream->SetPosition(0);
  return aScratch;
}

// A header line or URL as one line: CR and LF would end it early.
String OneLine(String aText) {
  for (char& c : aText)
    if (c == '\r' || c == '\n') c = ' ';
  return aText;
}

}  // namespace

TnyxTCPTLS_Options* TnyxWSServerForwardHTTP::TLSOptions() {
  if (!FTLSOptions) FTLSOptions = MakeOwned<TnyxTCPTLS_Options>();
  return FTLSOptions.get();
}

TnyxWSConnection_Base_Fw::TnyxWSConnection_Base_Fw()
    : FReader(std::make_unique<TnyxWSMessageReader>()), FWriter(std::make_unique<TnyxWSFrameWriter>()) {}

TnyxWSConnection_Base_Fw::~TnyxWSConnection_Base_Fw() = default;

TIdHeaderList* TnyxWSConnection_Base_Fw::HeadersRequest() {
  std::call_once(FHeadersOnce, [this] { FHeadersRequest = MakeOwned<TIdHeaderList>(QuoteHTTP); });
  return FHeadersRequest.get();
}

TnyxWSServerForwardHTTP* TnyxWSConnection_Base_Fw::Forward_HTTP() {
  std::call_once(FForwardOnce, [this] { FForward_HTTP = MakeOwned<TnyxWSServerForwardHTTP>(); });
  return FForward_HTTP.get();
}

int32_t TnyxWSConnection_Base_Fw::GetPayloadLength() const {
  return int32_t(std::min<uint64_t>(FReader->Frames.Frame().Length, INT32_MAX));
}

TnyxWSDeflater* TnyxWSConnection_Base_Fw::ActiveDeflater() {
  if (Extensions()->PerMessage_Deflate()->Active) return &Extensions()->PerMessage_Deflate()->Deflater();
  if (Extensions()->DeflateFrame()->Active) return &Extensions()->DeflateFrame()->Deflater();
  return nullptr;
}

TnyxWSInflater* TnyxWSConnection_Base_Fw::ActiveInflater() {
  if (Extensions()->PerMessage_Deflate()->Active) return &Extensions()->PerMessage_Deflate()->Inflater();
  if (Extensions()->DeflateFrame()->Active) return &Extensions()->DeflateFrame()->Inflater();
  return nullptr;
}

// ---- prepared messages ----

TnyxWSPreparedMessage::TnyxWSPreparedMessage(TOpcode aOpCode, std::span<const uint8_t> aPayload)
    : FOpCode(aOpCode), FPlainFrame(std::make_shared<TIdBytes>()) {
  std::array<uint8_t, cWSMaxFrameHeader> header{};
  FPlainHeaderSize = BuildWSFrameHeader(WSHeaderByte(aOpCode, false, false), aPayload.size(), nullptr, header);
  FPlainFrame->reserve(FPlainHeaderSize + aPayload.size());
  FPlainFrame->assign(header.begin(), header.begin() + long(FPlainHeaderSize));
  FPlainFrame->insert(FPlainFrame->end(), aPayload.begin(), aPayload.end());
}

std::shared_ptr<const TIdBytes> TnyxWSPreparedMessage::DeflatedFrame(const TnyxWSZlibSettings& aSettings) {
  std::lock_guard guard(FLock);
  for (const auto& [settings, frame] : FDeflated)
    if (settings == aSettings) return frame;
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
  const TwsQueueMsgLevels level = text ? QueueOptions()->Text()->Level : QueueOptions()->Binary()->Level;
  const bool shared = Transport() == trpRFC6455 && Specification == spRFC6455 && !Masked && level == qmNone &&
                      !Extensions()->DeflateFrame()->Active;
  if (!shared) {
    TnyxWSConnection::WritePrepared(aMessage);
    return;
  }
  EnterCS();
  auto leave = OnScopeExit([this] { LeaveCS(); });
  if (FCloseSent.load()) return;
  TnyxWSExtension_PerMessage_Deflate* deflate = Extensions()->PerMessage_Deflate();
  if (!deflate->Active) {
    std::shared_ptr<const TIdBytes> frame = aMessage.PlainFrame();
    SendRaw(*frame, frame);
    return;
  }
  TnyxWSDeflater& own = deflate->Deflater();
  std::shared_ptr<const TIdBytes> frame = aMessage.DeflatedFrame(own.Settings());
  SendRaw(*frame, frame);
  if (!own.Settings().NoContextTakeOver) own.Reset();
}

// ---- writing ----

void TnyxWSConnection_Base_Fw::WriteMessage(TOpcode aOpCode, std::span<const uint8_t> aPayload, int32_t aSize,
                                            bool aCompress, bool aLeaveOpen) {
  // One lock hold for the whole message: its frames leave in order, with no
  // other writer's frame between them, and the deflate stream sees messages
  // in wire order.
  EnterCS();
  auto leave = OnScopeExit([this] { LeaveCS(); });
  // Nothing follows our close frame (RFC 6455 section 5.5.1): what is
  // written after it is dropped, as queued items are.
  if (FCloseSent.load() && aOpCode != opClose) return;
  std::span<const uint8_t> data = aPayload;
  bool compressed = false;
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
  const size_t piece = aSize > 0 ? size_t(aSize) : data.size();
  size_t pos = 0;
  bool first = true;
  do {
    const size_t n = std::min(piece, data.size() - pos);
    const bool last = pos + n == data.size();
    const uint8_t b0 = WSHeaderByte(first ? aOpCode : opContinuation, !last || aLeaveOpen, compressed && first);
    const auto frame = FWriter->Build(b0, data.subspan(pos, n), Masked);
    SendFrameParts(frame.Header, frame.Payload);
    pos += n;
    first = false;
  } while (pos < data.size());
  if (FCompressed.capacity() > (size_t(1) << 20)) TIdBytes().swap(FCompressed);
}

void TnyxWSConnection_Base_Fw::WriteControl(TOpcode aOpCode, std::span<const uint8_t> aPayload) {
  // A longer control frame would be refused by every peer (RFC 6455
  // section 5.5).
  if (aPayload.size() > cWSMaxControlPayload)
    throw TnyxWSException(Format(RSWSWriteError, {String(RSWSControlTooLong)}));
  WriteMessage(aOpCode, aPayload, 0, false, false);
}

void TnyxWSConnection_Base_Fw::DoWriteFrameText(const String& aText, TOpcode aOpCode, bool aFragment) {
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
    case stmNone:
      if (cut)
        DoWriteFragmentsText(aText, opText, aSize, false);
      else
        DoWriteFrameText(aText, opText, false);
      break;
    case stmFirst: DoWriteFrameText(aText, opText, true); break;
    case stmContinue: DoWriteFrameText(aText, opContinuation, true); break;
    case stmLast: DoWriteFrameText(aText, opContinuation, false); break;
    case stmContinueAndLast:
      if (cut)
        DoWriteFragmentsText(aText, opText, aSize, true);
      else
        DoWriteFrameText(aText, opContinuation, false);
      break;
  }
}

void TnyxWSConnection_Base_Fw::WriteStreamFramed(TStream* aStream, TwsStreaming aStreaming, int32_t aSize) {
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
  if (Specification == spRFC6455) WriteStreamFramed(aStream, aStreaming, aSize);
}

void TnyxWSConnection_Base_Fw::DoWriteHixie76(const String& aText, TOpcode aOpCode) {
  static const uint8_t cEnd[] = {0xFF};
  static const uint8_t cClose[] = {0xFF, 0x00};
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
  const bool field = TextMatchesMask(aText, "data:*") || TextMatchesMask(aText, "retry:*") ||
                     TextMatchesMask(aText, "event:*") || TextMatchesMask(aText, "id:*");
  const String line = (field ? aText : "data: " + aText) + "\r\n";
  SendFrameParts(TextBytes(cHead), TextBytes(line));
}

void TnyxWSConnection_Base_Fw::DoPing(const String& aText) {
  const TDateTime now = Now();
  StampPing(now);
  const TwsTransport transport = Transport();
  if (FramesRFC6455(transport)) {
    if (aText.size() > cWSMaxControlPayload)
      throw TnyxWSException(Format(RSWSWriteError, {String(RSWSControlTooLong)}));
    {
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
  ClearInputBuffer();
  if (!FramesRFC6455(Transport())) return;
  // One close frame per connection, whoever asks.
  if (FCloseSent.exchange(true)) return;
  uint8_t code[2] = {uint8_t(aCloseCode >> 8), uint8_t(aCloseCode)};
  WriteMessage(opClose, std::span<const uint8_t>(code, aCloseCode < 0 ? 0 : 2), 0, false, false);
}

void CheckSendableCloseCode(int64_t aCode) {
  if (!IsSendableCloseCode(aCode)) throw TnyxWSException(Format(RSWSCloseCodeNotSendable, {aCode}));
}

void TnyxWSConnection_Base_Fw::Close(int32_t aCloseCode) {
  CheckSendableCloseCode(aCloseCode);
  SetDisconnected(true);
  if (FramesRFC6455(Transport()))
    SendCloseFrame(aCloseCode);
  else if (Transport() != trpHTTP2)
    DoDisconnectConnection("", aCloseCode);
}

void TnyxWSConnection_Base_Fw::Disconnect(int32_t aCloseCode) {
  CheckSendableCloseCode(aCloseCode);
  SetDisconnected(true);
  DoDisconnectConnection("", aCloseCode);
}

void TnyxWSConnection_Base_Fw::DoDisconnectConnection(const String& aMessage, int32_t aCloseCode) {
  if (FDoDisconnect.load() || (!Disconnected() && !IsTCPConnectionAssigned())) return;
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
    if (RaiseDisconnectExceptions) throw;
  }
  if (!aMessage.empty() && RaiseDisconnectExceptions) throw TnyxWSException(aMessage);
}

void TnyxWSConnection_Base_Fw::DoDisconnect() {
  if (FDoDisconnect.exchange(true)) {
    SetDisconnected(true);
    return;
  }
  SetDisconnected(true);
  DisconnectPeer(true);
}

// ---- storage ----

void TnyxWSConnection_Base_Fw::ReleaseStorage() {
  const size_t held = StorageCapacity();
  TnyxWSConnection::ReleaseStorage();
  FReader->ReleaseStorage();
  TIdBytes().swap(FGather);
  FScanFrom = 0;
  {
    EnterCS();
    auto leave = OnScopeExit([this] { LeaveCS(); });
    TIdBytes().swap(FCompressed);
    Extensions()->PerMessage_Deflate()->ResetStreams();
    Extensions()->DeflateFrame()->ResetStreams();
  }
  ReturnFreedMemory(held);
}

size_t TnyxWSConnection_Base_Fw::StorageCapacity() {
  size_t n = TnyxWSConnection::StorageCapacity() + FReader->StorageCapacity() + FGather.capacity();
  EnterCS();
  auto leave = OnScopeExit([this] { LeaveCS(); });
  return n + FCompressed.capacity();
}

// ---- reading ----

void TnyxWSConnection_Base_Fw::ReadRFC6455(std::span<const uint8_t> aInput, bool aRequireMask) {
  TnyxWSMessageReader& reader = *FReader;
  reader.Frames.Settings.RequireMask = aRequireMask;
  // A masked frame from the server is unmasked and taken, as a lenient
  // client does; only the server insists (RequireMask).
  reader.Frames.Settings.RefuseMask = false;
  reader.Frames.Settings.MaxMessageSize = MaxMessageSize;
  reader.ValidateUTF8 = ValidateUTF8;
  const bool compression = Extensions()->Compression();
  reader.Frames.Settings.ExtensionActive = compression;
  TnyxWSMessageResult r;
  if (compression) {
    // Inflation shares the extension object with writers' deflation.
    EnterCS();
    auto leave = OnScopeExit([this] { LeaveCS(); });
    reader.Inflater = ActiveInflater();
    r = reader.Feed(aInput);
  } else {
    reader.Inflater = nullptr;
    r = reader.Feed(aInput);
  }
  // Consumed before anything is delivered: what follows may empty the
  // buffer (a close answered), and nothing below points into it.
  RemoveInput(r.Consumed);
  switch (r.Kind) {
    case wsmNeedMore: break;
    case wsmFragment: DeliverFragment(r.OpCode, true); break;
    case wsmMessage: DeliverMessage(r.OpCode); break;
    case wsmControl: ControlReceived(r.OpCode, r.Payload); break;
    case wsmError: DoDisconnectConnection(reader.ErrorText(), r.CloseCode); break;
  }
}

void TnyxWSConnection_Base_Fw::DeliverFragment(TOpcode aOpCode, bool aContinuation) {
  if (FragmentedMessages == frgOnlyBuffer) return;
  {
    TnyxWSPayloadStream stream;
    stream.Swap(FReader->Data());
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
    const size_t held = FReader->StorageCapacity();
    FReader->ReleaseLargeStorage();
    ReturnFreedMemory(held - FReader->StorageCapacity());
  });
  if (FragmentedMessages != frgOnlyBuffer) DeliverFragment(aOpCode, false);
  if (FragmentedMessages == frgOnlyFragmented) return;
  TIdBytes& data = FReader->Data();
  if (aOpCode == opText) {
    const String text(data.begin(), data.end());
    if (FrameLogAttached()) {
      TnyxStringStream log(text);
      DoLogReadFrame(opText, &log);
    }
    DoMessage(text);
  } else {
    TnyxWSPayloadStream stream;
    stream.Swap(data);
    auto back = OnScopeExit([&] { stream.Swap(data); });
    if (FrameLogAttached()) {
      DoLogReadFrame(opBinary, &stream);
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
      StampPong(Now());
      // An unsolicited pong is a heartbeat and needs no answer (RFC 6455
      // section 5.5.3); one that matches drops its ping and older ones.
      const String text(aPayload.begin(), aPayload.end());
      if (QueuePingList()->MatchPong(text)) SetPong(text);
      break;
    }
    case opClose: {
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
      DoDisconnectConnection("", cWSCloseNormal);
      break;
    }
    default: break;
  }
}

void TnyxWSConnection_Base_Fw::ReadHixie76(std::span<const uint8_t> aInput) {
  size_t i = 0;
  while (i < aInput.size()) {
    if (FState == 0) {
      const uint8_t b = aInput[i++];
      if (b == 0x00) {
        FState = 1;
        FGather.clear();
      } else if (b == 0xFF) {
        FState = 2;
      }
    } else if (FState == 2) {
      const uint8_t b = aInput[i++];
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
      const auto* end = static_cast<const uint8_t*>(std::memchr(start, 0xFF, aInput.size() - i));
      const size_t n = size_t((end ? end : aInput.data() + aInput.size()) - start);
      if (FGather.size() + n > MaxMessageSize) {
        RemoveInput(i);
        FGather.clear();
        DoDisconnectConnection(RSWSTooBig, cWSCloseTooBig);
        return;
      }
      FGather.insert(FGather.end(), start, start + n);
      i += n;
      if (end) {
        RemoveInput(i + 1);
        FState = 0;
        const String text = UTF8BytesToText(FGather);
        FGather.clear();
        DoMessage(text);
        return;
      }
    }
  }
  RemoveInput(i);
}

void TnyxWSConnection_Base_Fw::ReadTCP(std::span<const uint8_t> aInput) {
  const TIdBytes& pattern = TCPEndOfFrame();
  const TtcpEOFScanBuffer scan = pattern.empty() ? eofScanNone : TCPEndOfFrameScanBuffer();
  if (FGather.size() + aInput.size() > MaxMessageSize) {
    RemoveInput(aInput.size());
    FGather.clear();
    DoDisconnectConnection(RSWSTooBig, cWSCloseTooBig);
    return;
  }
  const bool endsWithPattern =
      aInput.size() >= pattern.size() &&
      std::equal(pattern.begin(), pattern.end(), aInput.end() - long(pattern.size()));
  FGather.insert(FGather.end(), aInput.begin(), aInput.end());
  RemoveInput(aInput.size());
  auto deliver = [this](size_t n) {
    TnyxWSPayloadStream stream;
    TIdBytes message(FGather.begin(), FGather.begin() + long(n));
    FGather.erase(FGather.begin(), FGather.begin() + long(n));
    stream.Swap(message);
    DoBinary(&stream);
  };
  if (scan == eofScanNone || (scan == eofScanLatestBytes && endsWithPattern)) {
    FScanFrom = 0;
    deliver(FGather.size());
    return;
  }
  if (scan != eofScanAllBytes) return;
  for (;;) {
    auto it = std::search(FGather.begin() + long(FScanFrom), FGather.end(), pattern.begin(), pattern.end());
    if (it == FGather.end()) {
      // Next time the search starts where a pattern could still begin.
      FScanFrom = FGather.size() >= pattern.size() ? FGather.size() - pattern.size() + 1 : 0;
      return;
    }
    FScanFrom = 0;
    deliver(size_t(it - FGather.begin()) + pattern.size());
  }
}

// ---- framework-bound connection ---------------------------------------------------

// Ties a connection to the framework connection it is attached to: the
// watcher lives with the framework connection's I/O handler and detaches the
// WebSocket connection when that handler or the connection goes; the
// WebSocket connection clears Owner when it lets go first.
class TnyxWSTCPLink {
 public:
  std::mutex Lock;
  TnyxWSConnection_Fw* Owner = nullptr;

  void Fire() {
    std::lock_guard guard(Lock);
    if (Owner) Owner->DropTCPConnection();
    Owner = nullptr;
  }
};

namespace {

class TnyxWSTCPWatcher : public TComponent {
 public:
  TnyxWSTCPWatcher(TComponent* aOwner, TIdTCPConnection* aTCP, std::shared_ptr<TnyxWSTCPLink> aLink)
      : TComponent(aOwner), FTCP(aTCP), FLink(std::move(aLink)) {
    if (aOwner != aTCP) FreeNotification(aTCP);
  }
  void BeforeDestruction() override {
    FLink->Fire();
    TComponent::BeforeDestruction();
  }

 protected:
  void Notification(TComponent* aComponent, TOperation aOperation) override {
    if (aOperation == opRemove && aComponent == FTCP) FLink->Fire();
    TComponent::Notification(aComponent, aOperation);
  }

 private:
  TIdTCPConnection* FTCP;
  std::shared_ptr<TnyxWSTCPLink> FLink;
};

}  // namespace

TnyxWSConnection_Fw::TnyxWSConnection_Fw() = default;
TnyxWSConnection_Fw::~TnyxWSConnection_Fw() = default;

void TnyxWSConnection_Fw::BeforeDestruction() {
  DetachTCPConnection();
  TnyxWSConnection_Base_Fw::BeforeDestruction();
}

void TnyxWSConnection_Fw::DropTCPConnection() {
  EnterCS();
  FTCPConnection.store(nullptr, std::memory_order_release);
  LeaveCS();
}

void TnyxWSConnection_Fw::DetachTCPConnection() {
  std::shared_ptr<TnyxWSTCPLink> link;
  {
    std::lock_guard guard(FLinkLock);
    link.swap(FLink);
  }
  if (link) {
    std::lock_guard guard(link->Lock);
    link->Owner = nullptr;
  }
  DropTCPConnection();
}

void TnyxWSConnection_Fw::SetTCPConnection(TIdTCPConnection* aValue) {
  DetachTCPConnection();
  if (!aValue) return;
  auto link = std::make_shared<TnyxWSTCPLink>();
  link->Owner = this;
  // Owned by the I/O handler: the framework frees the handler first when it
  // frees the connection, and the watcher goes with it, before the memory.
  TComponent* home = aValue->IOHandler() ? static_cast<TComponent*>(aValue->IOHandler()) : aValue;
  new TnyxWSTCPWatcher(home, aValue, link);
  {
    std::lock_guard guard(FLinkLock);
    FLink = link;
  }
  FTCPConnection.store(aValue, std::memory_order_release);
  // The owner of the framework connection reads it until ReadData says
  // otherwise.
  FReadingThread.store(std::this_thread::get_id());
  try {
    if (TIdIOHandlerSocket* socket = aValue->Socket())
      if (TIdSocketHandle* binding = socket->Binding()) {
        FIP = binding->PeerIP();
        FPort = binding->PeerPort();
        FLocalIP = binding->IP();
        FLocalPort = binding->Port();
        FIPVersion = binding->IPVersion() == Id_IPv6 ? ipV6 : ipV4;
      }
  } catch (...) {
    // Addresses stay empty.
  }
}

bool TnyxWSConnection_Fw::Active() {
  TIdTCPConnection* tcp = TCPConnection();
  if (!tcp || !tcp->IOHandler()) return false;
  try {
    return tcp->Connected();
  } catch (...) {
    return false;
  }
}

bool TnyxWSConnection_Fw::OnReadingThread() const {
  const std::thread::id reader = FReadingThread.load();
  return reader == std::thread::id() || reader == std::this_thread::get_id();
}

void TnyxWSConnection_Fw::SendFrameParts(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                                         std::shared_ptr<const void> aKeep) {
  EnterCS();
  auto leave = OnScopeExit([this] { LeaveCS(); });
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return;
  // A failed write may have cut a frame: nothing sound can follow it, on
  // any handler (a socket's is also shut down below).
  if (FWriteFailed.load()) throw TnyxWSException(Format(RSWSWriteError, {String(RSNotConnected)}));
  try {
    DoLogWriteBegin();
    io->WriteQueued({{aHeader, nullptr}, {aPayload, std::move(aKeep)}});
    DoLogWriteEnd();
  } catch (const Exception& e) {
    // A frame may have been cut off midway (a send time-out, a reset peer):
    // nothing sound can follow it. The socket is shut down, so the reading
    // thread ends the connection and closes it.
    FWriteFailed.store(true);
    SetDisconnected(true);
    try {
      io->WriteBufferClear();
      // Only a shut-down: a client's Disconnect joins its reading thread,
      // which may be waiting for this lock.
      auto* socket = dynamic_cast<TIdIOHandlerSocket*>(io);
      TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
      auto* bsd = dynamic_cast<TIdStackBSDBase*>(StackInstance());
      if (binding && binding->HandleAllocated() && bsd) bsd->ShutdownSocket(binding->Handle(), Id_SD_BOTH);
    } catch (...) {
    }
    if (dynamic_cast<const TnyxWSException*>(&e)) throw;
    throw TnyxWSException(Format(RSWSWriteError, {e.Message()}));
  }
  AddSendBytes(int64_t(aHeader.size() + aPayload.size()));
}

void TnyxWSConnection_Fw::RemoveInput(size_t aCount) {
  if (!aCount) return;
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return;
  io->InputBuffer()->Remove(int32_t(std::min<size_t>(aCount, size_t(io->InputBuffer()->Size()))));
  AddRecBytes(int64_t(aCount));
}

bool TnyxWSConnection_Fw::WaitForInput(size_t aCount, uint64_t aDeadline) {
  for (;;) {
    TIdTCPConnection* tcp = TCPConnection();
    TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
    if (!io) EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
    if (size_t(io->InputBuffer()->Size()) >= aCount) return true;
    const uint64_t now = CurrentTicks();
    if (now >= aDeadline) return false;
    if (!io->CheckForDataOnSource(int32_t(std::min<uint64_t>(aDeadline - now, INT_MAX))) &&
        (io->ClosedGracefully() || !io->Opened()))
      EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
  }
}

int32_t TnyxWSConnection_Fw::GetInputBufferSize() {
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  return io ? io->InputBuffer()->Size() : 0;
}

void TnyxWSConnection_Fw::ReadBytes(TIdBytes& aBuffer, int32_t aCount) {
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io || aCount <= 0) return;
  const auto view = io->InputBuffer()->View();
  const size_t n = std::min(size_t(aCount), view.size());
  aBuffer.insert(aBuffer.end(), view.begin(), view.begin() + long(n));
  RemoveInput(n);
}

void TnyxWSConnection_Fw::WriteBytes(const TIdBytes& aBuffer) { SendRaw(aBuffer); }

void TnyxWSConnection_Fw::WriteLn(const String& aText) {
  static const uint8_t cCRLF[] = {'\r', '\n'};
  SendFrameParts(TextBytes(aText), cCRLF);
}

void TnyxWSConnection_Fw::WriteBufferOpen() {
  EnterCS();
  auto leave = OnScopeExit([this] { LeaveCS(); });
  if (TIdTCPConnection* tcp = TCPConnection())
    if (TIdIOHandler* io = tcp->IOHandler()) {
      DoLogWriteBegin();
      io->WriteBufferOpen();
    }
}

void TnyxWSConnection_Fw::WriteBufferFlush() {
  EnterCS();
  auto leave = OnScopeExit([this] { LeaveCS(); });
  if (TIdTCPConnection* tcp = TCPConnection())
    if (TIdIOHandler* io = tcp->IOHandler()) io->WriteBufferFlush();
}

void TnyxWSConnection_Fw::WriteBufferClose() {
  EnterCS();
  auto leave = OnScopeExit([this] { LeaveCS(); });
  if (TIdTCPConnection* tcp = TCPConnection())
    if (TIdIOHandler* io = tcp->IOHandler()) {
      io->WriteBufferClose();
      DoLogWriteEnd();
    }
}

void TnyxWSConnection_Fw::ClearInputBuffer() {
  if (!OnReadingThread()) return;
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (io && io->InputBuffer()->Size() > 0) io->InputBuffer()->Clear();
}

void TnyxWSConnection_Fw::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  // Under the main lock the framework connection cannot be freed meanwhile.
  EnterCS();
  auto leave = OnScopeExit([this] { LeaveCS(); });
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return;
  SetDisconnected(true);
  try {
    io->WriteBufferClear();
    ClearInputBuffer();
    // Disconnect only shuts the socket down from a foreign thread; its
    // owner closes it (and nothing is freed here).
    if (!aCallOnDisconnectIfClosed || io->Opened()) tcp->Disconnect(false);
  } catch (const EIdSilentException&) {
    if (RaiseDisconnectExceptions) throw;
  }
}

void TnyxWSConnection_Fw::SendHTTP(const TStringList& aLines, std::span<const uint8_t> aBody) {
  String head;
  for (int i = 0; i < aLines.Count(); ++i) head += OneLine(aLines[i]) + "\r\n";
  SendFrameParts(TextBytes(head), aBody);
}

void TnyxWSConnection_Fw::WriteHTTPStatus(int32_t aCode, const String& aText, const TStrings* aHeaders) {
  TStringList lines;
  lines.Add(Format("HTTP/1.1 %d %s", {aCode, aText}));
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) lines.Add((*aHeaders)[i]);
  lines.Add("");
  SendHTTP(lines);
}

void TnyxWSConnection_Fw::WriteHTTPRedirect(const String& aURL, const TStrings* aHeaders) {
  TStringList lines;
  lines.Add("HTTP/1.1 302 Moved Temporarily");
  lines.Add("Connection: close");
  lines.Add("Location: " + aURL);
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) lines.Add((*aHeaders)[i]);
  lines.Add(RSWSServerLine);
  lines.Add("");
  SendHTTP(lines);
}

void TnyxWSConnection_Fw::WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t /*aStreamId*/,
                                            const TStrings* aHeaders) {
  TOwned<TStream> owned(aStream);
  TStringList lines;
  lines.Add("HTTP/1.1 200 OK");
  lines.Add("Cache-Control: no-cache");
  lines.Add("Content-Type: " + aContentType);
  if (!AltSvc.empty()) lines.Add(AltSvc);
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) lines.Add((*aHeaders)[i]);
  lines.Add(RSWSServerLine);
  lines.Add("");
  TIdBytes scratch;
  SendHTTP(lines, StreamView(aStream, scratch));
}

void TnyxWSConnection_Fw::ReadData(bool aRequireMask) {
  if (!Enabled()) {
    DoHandShake();
    FState = 0;
    return;
  }
  FReadingThread.store(std::this_thread::get_id());
  for (;;) {
    TIdTCPConnection* tcp = TCPConnection();
    TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
    if (!io || Disconnected() || MustDisconnect()) break;
    if (io->InputBufferIsEmpty()) {
      // The only wait: for more input, at most ReadTimeOut.
      if (!io->CheckForDataOnSource(ReadTimeOut) && io->InputBufferIsEmpty()) {
        if (io->ClosedGracefully() || !io->Opened()) DoDisconnect();
        break;
      }
      continue;
    }
    const auto input = io->InputBuffer()->View();
    switch (Transport()) {
      case trpTCP: ReadTCP(input); break;
      case trpRFC8441: RemoveInput(input.size()); break;
      case trpHTTP2: RemoveInput(input.size()); break;
      default:
        if (Specification == spHixie76)
          ReadHixie76(input);
        else
          ReadRFC6455(input, aRequireMask);
        break;
    }
  }
  DoAfterReadData();
}

}  // namespace nyx
