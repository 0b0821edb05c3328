#include "websocket/nyxWebSocket_Frames.h"

#include <cstring>

#include "framework/nyxIdException.h"
#include "platform/RandomSource.h"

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

}  // namespace nyx
