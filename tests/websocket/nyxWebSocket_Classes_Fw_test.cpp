#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/RandomSource.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"

using namespace nyx;

namespace {

TIdBytes Hex(const char* text) {
  TIdBytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(uint8_t(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

TIdBytes Bytes(std::string_view s) { return TIdBytes(s.begin(), s.end()); }

// Random source pinned to a script of bytes, repeated.
std::vector<uint8_t> gScript;
size_t gScriptPos = 0;
void ScriptedRandom(void* buf, size_t len) {
  auto* out = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) out[i] = gScript[gScriptPos++ % gScript.size()];
}
struct PinnedKey {
  explicit PinnedKey(std::vector<uint8_t> script) : guard(&ScriptedRandom) {
    gScript = std::move(script);
    gScriptPos = 0;
  }
  TScopedRandomSource guard;
};

TnyxWSFrameSettings Settings(bool masked, bool validate = false, bool extension = false) {
  TnyxWSFrameSettings s;
  s.Masked = masked;
  s.ValidateUTF8 = validate;
  s.ExtensionActive = extension;
  return s;
}

// The plain byte-wise masking of RFC 6455 section 5.3, the oracle of the
// word-wise code.
TIdBytes OracleMask(const TIdBytes& data, const TnyxWSMaskKey& key, uint64_t offset) {
  TIdBytes out(data.size());
  for (size_t i = 0; i < data.size(); ++i) out[i] = data[i] ^ key[(offset + i) % 4];
  return out;
}

TIdBytes Pattern(size_t n, uint8_t seed = 1) {
  TIdBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 37 + (i >> 8));
  return b;
}

}  // namespace

// ---- opcodes and byte 0 ----------------------------------------------------------

TEST(FrameOpcodes, WireCodesAndControlOpcodes) {
  struct Case { TOpcode op; uint8_t wire; bool control; } cases[] = {
      {opContinuation, 0, false}, {opText, 1, false}, {opBinary, 2, false},
      {opClose, 8, true},         {opPing, 9, true},  {opPong, 10, true},
  };
  for (auto c : cases) {
    EXPECT_EQ(OpcodeToWireCode(c.op), c.wire) << EnumToName(c.op);
    EXPECT_EQ(TnyxWSFrameFormat::IsControlOpcode(c.op), c.control) << EnumToName(c.op);
    TOpcode back = opNone;
    EXPECT_TRUE(WireCodeToOpcode(c.wire, back));
    EXPECT_EQ(back, c.op);
  }
  EXPECT_FALSE(TnyxWSFrameFormat::IsControlOpcode(opNone));
  EXPECT_THROW(OpcodeToWireCode(opNone), EAssertionFailed) << "opNone is never written";
  for (uint8_t code : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    TOpcode op = opNone;
    EXPECT_FALSE(WireCodeToOpcode(code, op)) << int(code);
    EXPECT_EQ(op, opNone);
  }
}

TEST(FrameHeader, HeaderByte) {
  struct Case { TOpcode op; bool fragment, extension; uint8_t expected; const char* rule; } cases[] = {
      {opText, false, false, 0x81, "final text"},
      {opBinary, false, true, 0xC2, "final binary, compressed: RSV1"},
      {opText, true, false, 0x01, "non-final text"},
      {opContinuation, false, false, 0x80, "final continuation"},
      {opContinuation, false, true, 0x80, "continuations never carry RSV1"},
      {opContinuation, true, false, 0x00, "middle continuation"},
      {opPing, false, false, 0x89, "ping"},
      {opPing, false, true, 0x89, "control frames never carry RSV1"},
      {opClose, false, false, 0x88, "close"},
      {opPong, false, true, 0x8A, "pong"},
  };
  for (auto c : cases) {
    EXPECT_EQ(Settings(false, false, c.extension).GetHeaderByte(c.op, c.fragment), c.expected) << c.rule;
    EXPECT_EQ(Settings(true, false, c.extension).GetHeaderByte(c.op, c.fragment), c.expected)
        << c.rule << " (masking does not touch byte 0)";
  }
}

TEST(FrameHeader, HeaderByteForKnownCompression) {
  // A writer that knows whether this payload was compressed sets RSV1 only then.
  EXPECT_EQ(TnyxWSFrameFormat::MakeHeaderByte(opText, true, false), 0x01) << "streamed, uncompressed";
  EXPECT_EQ(TnyxWSFrameFormat::MakeHeaderByte(opText, true, true), 0x41) << "first of a compressed message";
  EXPECT_EQ(TnyxWSFrameFormat::MakeHeaderByte(opContinuation, false, true), 0x80);
  EXPECT_EQ(TnyxWSFrameFormat::MakeHeaderByte(opClose, false, true), 0x88);
  EXPECT_THROW(TnyxWSFrameFormat::MakeHeaderByte(opNone, false, false), EAssertionFailed);

  TIdBytes frame{0x55};
  EXPECT_THROW(Settings(false).WriteFrameHeader(frame, opText, false, uint64_t(1) << 63), EAssertionFailed);
  EXPECT_EQ(frame, TIdBytes{0x55}) << "nothing appended for a bad length";
}

TEST(FrameHeader, PayloadLengthForms) {
  struct Case { uint64_t length; const char* expected; } cases[] = {
      {0, "00"},
      {1, "01"},
      {125, "7D"},
      {126, "7E 007E"},
      {127, "7E 007F"},
      {65535, "7E FFFF"},
      {65536, "7F 0000000000010000"},
      {0x100000000ull, "7F 0000000100000000"},
      {0x7FFFFFFFFFFFFFFFull, "7F 7FFFFFFFFFFFFFFF"},
  };
  for (auto c : cases) {
    TIdBytes plain{0xAA}, masked{0xAA};
    Settings(false).WritePayloadLength(plain, c.length);
    Settings(true).WritePayloadLength(masked, c.length);
    TIdBytes expected = Hex(c.expected);
    expected.insert(expected.begin(), 0xAA);
    EXPECT_EQ(plain, expected) << c.length;
    expected[1] |= 0x80;
    EXPECT_EQ(masked, expected) << c.length << " masked";
  }
  // RFC 6455 section 5.2: the most significant bit of the 64-bit length is 0.
  TIdBytes b{0x81};
  EXPECT_THROW(Settings(false).WritePayloadLength(b, 0x8000000000000000ull), EAssertionFailed);
  EXPECT_THROW(Settings(false).WritePayloadLength(b, uint64_t(int64_t(-1))), EAssertionFailed);
  EXPECT_EQ(b, TIdBytes{0x81}) << "nothing appended on failure";
}

TEST(FrameHeader, EmptyTextFrame) {
  TIdBytes frame;
  Settings(false).WriteFrameHeader(frame, opText, false, 0);
  EXPECT_EQ(frame, Hex("8100"));

  PinnedKey pin({0x01, 0x02, 0x03, 0x04});
  frame.clear();
  auto masked = Settings(true);
  masked.WriteFrameHeader(frame, opText, false, 0);
  masked.AppendPayload(frame, {});
  EXPECT_EQ(frame, Hex("8180 01020304"));
}

// ---- masking -------------------------------------------------------------------

TEST(FrameMasking, RfcExampleWholeFrame) {
  // RFC 6455 section 5.7: a single-frame masked text message "Hello".
  PinnedKey pin({0x37, 0xfa, 0x21, 0x3d});
  auto s = Settings(true);
  TIdBytes frame;
  s.WriteFrameHeader(frame, opText, false, 5);
  s.AppendPayload(frame, Bytes("Hello"));
  EXPECT_EQ(frame, Hex("8185 37fa213d 7f9f4d5158"));

  // The same through the operations one by one, as the writer assembles it.
  TIdBytes header{s.GetHeaderByte(opText, false)};
  s.WritePayloadLength(header, 5);
  TnyxWSFrameFormat::GetMaskKey(header);
  TIdBytes wire;
  s.MaskPayload(header, Bytes("Hello"), wire);
  EXPECT_EQ(header, Hex("8185 37fa213d"));
  EXPECT_EQ(wire, Hex("7f9f4d5158"));
}

TEST(FrameMasking, MaskingTwiceGivesThePayloadBack) {
  auto s = Settings(true);
  TIdBytes header{0x82, 0x80 | 100};
  TnyxWSFrameFormat::GetMaskKey(header);
  const TIdBytes payload = Pattern(100);
  TIdBytes once, twice;
  s.MaskPayload(header, payload, once);
  EXPECT_NE(once, payload);
  s.MaskPayload(header, once, twice);
  EXPECT_EQ(twice, payload);
  // In place (result is the payload itself), as received data is unmasked.
  s.MaskPayload(header, once, once);
  EXPECT_EQ(once, payload);
}

TEST(FrameMasking, UnmaskedConnectionCopiesAndMaskNeedsKey) {
  const TIdBytes payload = Pattern(20);
  TIdBytes result{9, 9, 9};
  Settings(false).MaskPayload(TIdBytes{0x82, 20}, payload, result);
  EXPECT_EQ(result, payload);
  TIdBytes shortHeader{0x82, 0x94, 1};
  EXPECT_THROW(Settings(true).MaskPayload(shortHeader, payload, result), EAssertionFailed);
}

TEST(FrameMasking, WordPathMatchesByteOracle) {
  // Lengths across the 8- and 32-byte word edges, unaligned buffer starts,
  // every key rotation, copying and in place.
  const TnyxWSMaskKey key{0xA1, 0x5B, 0xC3, 0x07};
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 17; ++n) lengths.push_back(n);
  for (size_t n : {31, 32, 33, 39, 40, 41, 63, 64, 65, 100, 1000}) lengths.push_back(n);
  for (size_t n : lengths)
    for (size_t align = 0; align < 8; ++align)
      for (uint64_t offset = 0; offset < 8; ++offset) {
        const TIdBytes data = Pattern(n, uint8_t(n + align));
        const TIdBytes expected = OracleMask(data, key, offset);
        std::vector<uint8_t> src(n + 8), dst(n + 8, 0xEE);
        std::copy(data.begin(), data.end(), src.begin() + align);
        MaskBytes(src.data() + align, dst.data() + align, n, key, offset);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin() + align))
            << "n=" << n << " align=" << align << " offset=" << offset;
        EXPECT_EQ(dst[align + n], 0xEE) << "wrote past the end, n=" << n;
        if (align > 0) {
          EXPECT_EQ(dst[align - 1], 0xEE) << "wrote before the start, n=" << n;
        }
        MaskBytesInPlace(std::span<uint8_t>(src.data() + align, n), key, offset);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), src.begin() + align))
            << "in place n=" << n << " align=" << align << " offset=" << offset;
      }
}

TEST(FrameMasking, PiecesKeepTheKeyRotation) {
  // A payload unmasked in uneven pieces, as it arrives from the socket,
  // equals the payload unmasked at once.
  const TnyxWSMaskKey key{0x11, 0x22, 0x33, 0x44};
  const TIdBytes data = Pattern(257);
  const TIdBytes expected = OracleMask(data, key, 0);
  for (size_t piece : {1, 3, 5, 7, 9, 13, 64, 100}) {
    TIdBytes work = data;
    for (size_t at = 0; at < work.size(); at += piece) {
      size_t n = std::min(piece, work.size() - at);
      MaskBytesInPlace(std::span<uint8_t>(work.data() + at, n), key, at);
    }
    EXPECT_EQ(work, expected) << "piece " << piece;
  }
}

TEST(FrameMasking, KeysNeverHoldByte255) {
  {
    // A source full of 255s: those draws are redrawn, never folded.
    PinnedKey pin({255, 255, 7, 255, 255, 255, 255, 255, 255, 255, 255, 0, 255, 254, 255, 1, 255});
    EXPECT_EQ(NewMaskKey(), (TnyxWSMaskKey{7, 0, 254, 1}));
  }
  {
    // A source that never yields a usable byte fails instead of hanging.
    PinnedKey pin({255});
    EXPECT_THROW(NewMaskKey(), EAssertionFailed);
  }
  // The real source: a new key per frame, no 255 in thousands of keys.
  std::vector<TnyxWSMaskKey> keys;
  for (int i = 0; i < 4000; ++i) {
    keys.push_back(NewMaskKey());
    for (uint8_t b : keys.back()) ASSERT_NE(b, 255);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_GT(std::unique(keys.begin(), keys.end()) - keys.begin(), 3990);
}

// ---- UTF-8 ---------------------------------------------------------------------

namespace {
struct Utf8Case { const char* hex; bool valid; const char* rule; };
const Utf8Case kUtf8Cases[] = {
    {"", true, "empty"},
    {"48656c6c6f", true, "ASCII"},
    {"00 7F", true, "ASCII edges"},
    {"C280 DFBF", true, "2-byte edges"},
    {"E0A080 EFBFBF", true, "3-byte edges"},
    {"ED9FBF EE8080", true, "around the surrogates"},
    {"F0908080 F48FBFBF", true, "U+10000 and U+10FFFF"},
    {"F1808080 F3BFBFBF", true, "F1-F3"},
    {"EFBFBE EFBFBF", true, "noncharacters are well-formed"},
    {"CEBAE1BDB9CF83CEBCCEB5", true, "kosme"},
    {"80", false, "lone continuation"},
    {"BF", false, "lone continuation BF"},
    {"C080", false, "overlong NUL"},
    {"C1BF", false, "overlong 2-byte"},
    {"E08080", false, "overlong 3-byte"},
    {"E09FBF", false, "overlong 3-byte, top"},
    {"F08F8080", false, "overlong 4-byte"},
    {"EDA080", false, "high surrogate"},
    {"EDBFBF", false, "low surrogate"},
    {"F4908080", false, "above U+10FFFF"},
    {"F5808080", false, "F5 lead"},
    {"FF", false, "FF"},
    {"FE", false, "FE"},
    {"C2", false, "truncated 2-byte"},
    {"E0A0", false, "truncated 3-byte"},
    {"F09080", false, "truncated 4-byte"},
    {"616263F4", false, "lone trailing F4"},
    {"F4", false, "F4 alone"},
    {"61F4", false, "F4 after ASCII"},
    {"616263C3", false, "lone trailing C3"},
    {"C341", false, "wrong continuation"},
    {"E0A041", false, "wrong second continuation"},
    {"F0908041", false, "wrong third continuation"},
    {"CEBAE1BDB9CF83CEBCCEB5EDA080656469746564", false, "kosme then surrogate"},
    {"24 C2A2 E282AC F0908D88", true, "one character of each length"},
    {"7F C280 DFBF E0A080 EFBFBF F0908080 F48FBFBF", true, "first and last of each length"},
    {"C0AF", false, "overlong '/' in 2 bytes"},
    {"E080AF", false, "overlong '/' in 3 bytes"},
    {"F08080AF", false, "overlong '/' in 4 bytes"},
    {"F08FBFBF", false, "largest overlong 4-byte"},
    {"F7BFBFBF", false, "4-byte form above U+10FFFF"},
    {"F888808080", false, "5-byte form"},
    {"FC8480808080", false, "6-byte form"},
    {"EDA080EDB080", false, "surrogate pair"},
    {"EDAFBFEDBFBF", false, "highest surrogate pair"},
    {"808182838485868788898A8B8C8D8E8F", false, "run of continuations"},
    {"C220", false, "2-byte lead, then a blank"},
    {"E020", false, "3-byte lead, then a blank"},
    {"F020", false, "4-byte lead, then a blank"},
    {"E180", false, "3-byte, last continuation missing"},
    {"F18080", false, "4-byte, last continuation missing"},
    {"F48FBF", false, "U+10FFFF, last continuation missing"},
    {"C2E180F18080", false, "incomplete sequences in a row"},
    {"C3A9A9", false, "one continuation too many"},
    {"F09F988080", false, "fifth byte after a 4-byte character"},
    {"E0A08080", false, "fourth byte after a 3-byte character"},
    {"E1C280", false, "lead byte where a continuation belongs"},
    {"FEFEFFFF", false, "FE and FF"},
    {"C0", false, "C0 alone"},
    {"F5", false, "F5 alone"},
    {"41F48F", false, "cut U+10FFFF after ASCII"},
};
}  // namespace

TEST(FrameUTF8, WellFormednessTable) {
  for (const auto& c : kUtf8Cases) {
    const TIdBytes b = Hex(c.hex);
    EXPECT_EQ(IsWellFormedUTF8(b), c.valid) << c.rule << " " << c.hex;
    // The connection's test: empty is valid, and everything passes with
    // validation off.
    EXPECT_EQ(Settings(false, true).IsValidUTF8(b), c.valid || b.empty()) << c.rule;
    EXPECT_TRUE(Settings(false, false).IsValidUTF8(b)) << c.rule;
    TMemoryStream stream;
    stream.WriteBytes(b);
    EXPECT_EQ(Settings(false, true).IsValidUTF8(stream), c.valid) << c.rule << " (stream)";
    EXPECT_TRUE(Settings(false, false).IsValidUTF8(stream)) << c.rule << " (stream)";
  }
}

TEST(FrameUTF8, ResumableAcrossEverySplit) {
  // Fragments may split a character anywhere: the checker gives the same
  // verdict for every split point, and Write fails no later than the byte
  // that breaks the text.
  for (const auto& c : kUtf8Cases) {
    const TIdBytes b = Hex(c.hex);
    for (size_t cut = 0; cut <= b.size(); ++cut) {
      TnyxUTF8Checker checker;
      bool ok = checker.Write(std::span<const uint8_t>(b.data(), cut));
      ok = checker.Write(std::span<const uint8_t>(b.data() + cut, b.size() - cut)) && ok;
      EXPECT_EQ(ok && checker.Finish(), c.valid) << c.rule << " cut " << cut;
    }
    TnyxUTF8Checker bytewise;
    for (uint8_t x : b) bytewise.Write(std::span<const uint8_t>(&x, 1));
    EXPECT_EQ(bytewise.Finish(), c.valid) << c.rule << " byte by byte";
  }
  // An incomplete character is not an error until the message ends.
  TnyxUTF8Checker checker;
  EXPECT_TRUE(checker.Write(Hex("61E282")));
  EXPECT_FALSE(checker.Finish());
  EXPECT_EQ(checker.State(), TnyxUTF8Checker::usNeed1);
  EXPECT_TRUE(checker.Write(Hex("AC")));
  EXPECT_TRUE(checker.Finish());
  EXPECT_FALSE(checker.Write(Hex("C0")));
  EXPECT_TRUE(checker.Failed());
  EXPECT_FALSE(checker.Write(Hex("41"))) << "a failed text stays failed";
  checker.Reset();
  EXPECT_TRUE(checker.Write(Hex("41")) && checker.Finish());
}

TEST(FrameUTF8, AsciiFastPathEdges) {
  // One bad (or multi-byte) byte at every position of ASCII runs around the
  // 8-byte word size, at unaligned starts.
  for (size_t n = 1; n <= 40; ++n)
    for (size_t pos = 0; pos < n; ++pos)
      for (size_t align = 0; align < 8; align += 3) {
        std::vector<uint8_t> buf(n + align, 'a');
        auto text = std::span<const uint8_t>(buf.data() + align, n);
        buf[align + pos] = 0xFF;
        ASSERT_FALSE(IsWellFormedUTF8(text)) << n << "@" << pos;
        buf[align + pos] = 0xC3;  // a lead byte with no continuation
        ASSERT_FALSE(IsWellFormedUTF8(text)) << n << "@" << pos;
        if (pos + 1 < n) {
          buf[align + pos + 1] = 0xA9;  // "é"
          ASSERT_TRUE(IsWellFormedUTF8(text)) << n << "@" << pos;
        }
      }
}

namespace {
// A stream that hands out at most 3 bytes per read, so the stream check
// goes through its chunked path and splits characters.
class TTrickleStream : public TStream {
 public:
  explicit TTrickleStream(TIdBytes data) : FData(std::move(data)) {}
  int64_t Read(void* buffer, int64_t count) override {
    int64_t n = std::min<int64_t>({count, 3, int64_t(FData.size()) - FPos});
    if (n <= 0) return 0;
    std::memcpy(buffer, FData.data() + FPos, size_t(n));
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == soBeginning) FPos = offset;
    else if (origin == soCurrent) FPos += offset;
    else FPos = int64_t(FData.size()) + offset;
    return FPos;
  }

 private:
  TIdBytes FData;
  int64_t FPos = 0;
};
}  // namespace

TEST(FrameUTF8, StreamReadInPiecesKeepsPosition) {
  for (const auto& c : kUtf8Cases) {
    TTrickleStream stream(Hex(c.hex));
    stream.SetPosition(1);
    EXPECT_EQ(IsWellFormedUTF8(stream), c.valid) << c.rule;
    EXPECT_EQ(stream.Position(), 1) << c.rule;
  }
}

namespace {
// Every kernel this processor runs; the scalar one is the reference.
std::vector<TnyxUTF8Kernel> Kernels() {
  std::vector<TnyxUTF8Kernel> kernels;
  for (TnyxUTF8Kernel k : {ukScalar, ukSSE41, ukAVX2})
    if (UTF8KernelSupported(k)) kernels.push_back(k);
  return kernels;
}

// An independent oracle: decodes each code point's value and checks it
// against RFC 3629, instead of the byte-class tables of the code under test.
bool ReferenceWellFormed(std::span<const uint8_t> b) {
  for (size_t i = 0; i < b.size();) {
    const uint8_t c = b[i];
    size_t len;
    uint32_t cp, min;
    if (c < 0x80) len = 1, cp = c, min = 0;
    else if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    else return false;
    if (len > b.size() - i) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A copy in a heap block of exactly its size: the sanitizer build reports
// any read past the end.
class TExactCopy {
 public:
  explicit TExactCopy(std::span<const uint8_t> b) : FData(new uint8_t[b.size()]), FSize(b.size()) {
    if (FSize) std::memcpy(FData.get(), b.data(), FSize);
  }
  std::span<const uint8_t> Span() const { return {FData.get(), FSize}; }

 private:
  std::unique_ptr<uint8_t[]> FData;
  size_t FSize;
};

TIdBytes Padded(size_t aBefore, std::span<const uint8_t> aCore, size_t aAfter) {
  TIdBytes b(aBefore, 'a');
  b.insert(b.end(), aCore.begin(), aCore.end());
  b.insert(b.end(), aAfter, 'z');
  return b;
}

// States after each byte fed one at a time, which is where the checker
// stands at any fragment boundary.
std::vector<TnyxUTF8Checker::TState> BytewiseStates(std::span<const uint8_t> b) {
  TnyxUTF8Checker checker(ukScalar);
  std::vector<TnyxUTF8Checker::TState> states{checker.State()};
  for (uint8_t x : b) {
    checker.Write(std::span<const uint8_t>(&x, 1));
    states.push_back(checker.State());
  }
  return states;
}

// Feeds b cut at the given points to a checker with the kernel; each
// Write's result and state must be those of the byte-wise feed at the same
// place. Returns a description of the first difference, or "".
std::string CompareFragments(std::span<const uint8_t> b, const std::vector<size_t>& aCuts, TnyxUTF8Kernel aKernel,
                             const std::vector<TnyxUTF8Checker::TState>& aStates) {
  TnyxUTF8Checker checker(aKernel);
  size_t from = 0;
  for (size_t k = 0; k <= aCuts.size(); ++k) {
    const size_t to = k < aCuts.size() ? aCuts[k] : b.size();
    const TExactCopy piece(b.subspan(from, to - from));
    const bool ok = checker.Write(piece.Span());
    if (ok != (aStates[to] != TnyxUTF8Checker::usReject) || checker.State() != aStates[to])
      return "kernel " + std::to_string(int(aKernel)) + ", fragment " + std::to_string(k) + " ending at " +
             std::to_string(to) + ": state " + std::to_string(int(checker.State())) + " instead of " +
             std::to_string(int(aStates[to]));
    from = to;
  }
  return "";
}
}  // namespace

TEST(FrameUTF8, KernelsAgreeAtEveryAlignment) {
  // Each case at every offset inside two 64-byte blocks, with text after it
  // or ending the span, so it meets vector and block edges, the ASCII skip
  // and both ways of reading the last block.
  const auto kernels = Kernels();
  for (const auto& c : kUtf8Cases) {
    const TIdBytes core = Hex(c.hex);
    ASSERT_EQ(ReferenceWellFormed(core), c.valid) << c.rule;
    for (size_t before = 0; before <= 130; ++before)
      for (size_t after : {0, 1, 3, 33, 62, 63, 64}) {
        const TExactCopy text(Padded(before, core, after));
        for (TnyxUTF8Kernel k : kernels)
          ASSERT_EQ(IsWellFormedUTF8(text.Span(), k), c.valid)
              << c.rule << " kernel " << int(k) << " at " << before << " + " << after;
      }
  }
}

TEST(FrameUTF8, KernelsMatchTheReferenceOnEveryPairAndShortSequence) {
  // All byte pairs, then sequences of 3 and 4 bytes drawn from the bytes at
  // every class boundary, across vector and block edges.
  const auto kernels = Kernels();
  const size_t positions[] = {13, 14, 15, 29, 30, 31, 61, 62, 63};
  const uint8_t edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                           0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  size_t round = 0;
  auto check = [&](std::initializer_list<uint8_t> seq) {
    const TIdBytes core(seq);
    const TIdBytes all = Padded(positions[round++ % std::size(positions)], core, 4);
    const bool expected = ReferenceWellFormed(all);
    for (TnyxUTF8Kernel k : kernels)
      if (IsWellFormedUTF8(all, k) != expected) {
        std::string hex;
        for (uint8_t x : core) hex += IntToHex(x, 2);
        ADD_FAILURE() << "kernel " << int(k) << " on " << hex;
        return false;
      }
    return true;
  };
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      if (!check({uint8_t(a), uint8_t(b)})) return;
  for (int a = 0xC0; a < 256; ++a)
    for (uint8_t b : edges)
      for (uint8_t c : edges) {
        if (!check({uint8_t(a), b, c})) return;
        if (a >= 0xF0)
          for (uint8_t d : edges)
            if (!check({uint8_t(a), b, c, d})) return;
      }
}

TEST(FrameUTF8, FragmentsGiveTheAnswerOfOneSpan) {
  // Every cut into two fragments and every cut into three, in each kernel:
  // after each Write, its result and the state equal those of feeding byte
  // by byte, so a fragment fails exactly when it holds the bad byte, and an
  // open character carries over.
  const auto kernels = Kernels();
  for (const auto& c : kUtf8Cases) {
    for (size_t before : {0, 61}) {
      const TIdBytes text = Padded(before, Hex(c.hex), before ? 5 : 0);
      const auto states = BytewiseStates(text);
      ASSERT_EQ(states.back() == TnyxUTF8Checker::usAccept, c.valid) << c.rule;
      for (TnyxUTF8Kernel k : kernels)
        for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
          std::string diff = CompareFragments(text, {cut1}, k, states);
          ASSERT_EQ(diff, "") << c.rule;
          for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
            diff = CompareFragments(text, {cut1, cut2}, k, states);
            ASSERT_EQ(diff, "") << c.rule << " cut at " << cut1;
          }
        }
    }
  }
}

namespace {
void AppendUTF8(TIdBytes& b, uint32_t cp) {
  if (cp < 0x80) {
    b.push_back(uint8_t(cp));
  } else if (cp < 0x800) {
    b.insert(b.end(), {uint8_t(0xC0 | cp >> 6), uint8_t(0x80 | (cp & 0x3F))});
  } else if (cp < 0x10000) {
    b.insert(b.end(), {uint8_t(0xE0 | cp >> 12), uint8_t(0x80 | ((cp >> 6) & 0x3F)), uint8_t(0x80 | (cp & 0x3F))});
  } else {
    b.insert(b.end(), {uint8_t(0xF0 | cp >> 18), uint8_t(0x80 | ((cp >> 12) & 0x3F)),
                       uint8_t(0x80 | ((cp >> 6) & 0x3F)), uint8_t(0x80 | (cp & 0x3F))});
  }
}

// Well-formed text of about n bytes: mostly ordinary characters of every
// length, with the code points at the edges of each range mixed in.
TIdBytes RandomText(std::mt19937& rng, size_t n) {
  static const uint32_t edges[] = {0x00, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  TIdBytes b;
  while (b.size() < n) {
    uint32_t cp;
    switch (rng() % 6) {
      case 0: cp = edges[rng() % std::size(edges)]; break;
      case 1: cp = 0x80 + rng() % 0x780; break;
      case 2: cp = 0x800 + rng() % (0xD800 - 0x800); break;
      case 3: cp = 0x10000 + rng() % 0x100000; break;
      default: cp = 0x20 + rng() % 0x5F; break;
    }
    AppendUTF8(b, cp);
  }
  return b;
}
}  // namespace

TEST(FrameUTF8, RandomTextMutatedAtOneByte) {
  // Differential: random well-formed text with one byte replaced, checked
  // by every kernel in one span and by checkers fed in random fragments,
  // against the value-decoding reference and the byte-wise states.
  std::mt19937 rng(20240611);
  const auto kernels = Kernels();
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 4000; ++round) {
    TIdBytes text = RandomText(rng, rng() % 300);
    ASSERT_TRUE(ReferenceWellFormed(text));
    if (!text.empty()) {
      const size_t at = rng() % text.size();
      text[at] = (rng() & 1) ? uint8_t(rng()) : interesting[rng() % std::size(interesting)];
    }
    const bool expected = ReferenceWellFormed(text);
    const TExactCopy exact(text);
    for (TnyxUTF8Kernel k : kernels)
      ASSERT_EQ(IsWellFormedUTF8(exact.Span(), k), expected) << "round " << round << " kernel " << int(k);
    const auto states = BytewiseStates(text);
    ASSERT_EQ(states.back() == TnyxUTF8Checker::usAccept, expected) << "round " << round;
    std::vector<size_t> cuts;
    for (size_t n = rng() % 4; n > 0; --n) cuts.push_back(text.empty() ? 0 : rng() % text.size());
    std::sort(cuts.begin(), cuts.end());
    for (TnyxUTF8Kernel k : kernels) ASSERT_EQ(CompareFragments(text, cuts, k, states), "") << "round " << round;
  }
}

TEST(FrameUTF8, UnknownKernelRaises) {
  EXPECT_TRUE(UTF8KernelSupported(ukScalar));
  EXPECT_TRUE(UTF8KernelSupported(BestUTF8Kernel()));
  EXPECT_FALSE(UTF8KernelSupported(TnyxUTF8Kernel(99)));
  EXPECT_THROW(TnyxUTF8Checker(TnyxUTF8Kernel(99)), EAssertionFailed);
  EXPECT_THROW(IsWellFormedUTF8(Hex("41"), TnyxUTF8Kernel(99)), EAssertionFailed);
}

// ---- against a real peer ---------------------------------------------------------

namespace {
bool PythonWebsocketsAvailable() {
  return std::system("/usr/bin/python3 -c 'import websockets.frames' >/dev/null 2>&1") == 0;
}

std::string HexOf(const TIdBytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

std::string TempPath(const char* tag) {
  char path[] = "/tmp/nyx_wsframe_XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  return std::string(path) + tag;
}
}  // namespace

TEST(FramePeer, PythonWebsocketsParsesOurFrames) {
  if (!PythonWebsocketsAvailable()) GTEST_SKIP() << "python3-websockets not installed";
  // The frames a client (masked) and a server (unmasked) write, parsed by
  // the websockets package's own frame reader.
  struct Case { TOpcode op; bool fragment, masked; TIdBytes payload; };
  std::vector<Case> cases = {
      {opText, false, false, {}},
      {opText, false, true, {}},
      {opText, false, true, Bytes("Hello")},
      {opBinary, false, false, Pattern(125)},
      {opBinary, false, true, Pattern(126)},
      {opBinary, true, true, Pattern(65535)},
      {opContinuation, false, true, Pattern(65536)},
      {opPing, false, true, Bytes("ping")},
      {opPong, false, false, Bytes("pong")},
      {opClose, false, true, Hex("03e8") },
  };
  const std::string framesPath = TempPath(".frames"), scriptPath = TempPath(".py");
  {
    std::ofstream frames(framesPath);
    for (const auto& c : cases) {
      auto s = Settings(c.masked);
      TIdBytes frame;
      s.WriteFrameHeader(frame, c.op, c.fragment, c.payload.size());
      s.AppendPayload(frame, c.payload);
      frames << (c.masked ? "1 " : "0 ") << HexOf(frame) << "\n";
    }
    std::ofstream script(scriptPath);
    script << R"(import sys
from websockets.frames import Frame
from websockets.streams import StreamReader
for line in open(sys.argv[1]):
    masked, data = line.split()
    reader = StreamReader()
    reader.feed_data(bytes.fromhex(data))
    reader.feed_eof()
    parser = Frame.parse(reader.read_exact, mask=masked == "1")
    try:
        next(parser)
        print("incomplete")
    except StopIteration as done:
        f = done.value
        print(f.opcode.value, int(f.fin), int(f.rsv1), f.data.hex(), len(reader.buffer) == 0)
)";
  }
  std::string command = "/usr/bin/python3 " + scriptPath + " " + framesPath + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << output.substr(0, 2000);
  std::remove(framesPath.c_str());
  std::remove(scriptPath.c_str());

  std::istringstream lines(output);
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "missing answer";
    std::ostringstream expected;
    expected << int(OpcodeToWireCode(c.op)) << " " << int(!c.fragment) << " 0 " << HexOf(c.payload) << " True";
    EXPECT_EQ(line, expected.str()) << EnumToName(c.op) << " of " << c.payload.size() << " bytes";
  }
}
