/*
 * Feeds hand-written WebSocket bytes to the message reader and compares the resulting events, as
 * text lines such as "text:Hello" or "error:1002:...", with expected lists; the writer tests go
 * the other way and compare the bytes built. Tables of inputs go through Transcript, which makes
 * new readers from a TReaderSetup and repeats the input in several splits, so an expectation holds
 * however the bytes arrive. Tests about state between calls, the close reason or buffer use hold a
 * reader themselves. The last test joins both halves: masked frames from the writer go through a
 * reader that demands masks.
 */
#include "websocket/nyxWebSocket_FrameCodec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/websocket/ws_test_util.h"

using namespace nyx;
using namespace nyx::wstest;

namespace {

// The defaults describe a reader that takes unmasked frames and has no compression. Tests fill
// this with designated initialisers such as {.Deflate = true, .MaxMessageSize = 16}, which must
// follow the declaration order, so moving a field can stop them compiling.
struct TReaderSetup {
  bool RequireMask = false;
  bool Deflate = false;
  // Text is checked even with this off, but then a fragment event can come first: a message split
  // as ed | a0 80 reports its fragment and then 1007. With it on, a first fragment c0 80 fails
  // before its fragment event.
  bool ValidateUTF8 = false;
  // Bounds the whole message, not one frame: the tests below apply it to the sum of the fragments
  // and to the inflated size as well.
  uint64_t MaxMessageSize = cWSDefaultMaxMessageSize;
};

// Reader.Inflater is a plain pointer to the object that Inflater owns. Inflater is declared first,
// so it is destroyed after Reader and the pointer stays valid for the reader's whole life.
struct TReaderFixture {
  explicit TReaderFixture(const TReaderSetup& s, bool aTextAsString = false) {
    Reader.TextAsString = aTextAsString;
    Reader.Frames.Settings.RequireMask = s.RequireMask;
    // RSV1 is refused while this is off, so it is set from the same flag that creates the inflater
    // below.
    Reader.Frames.Settings.ExtensionActive = s.Deflate;
    Reader.Frames.Settings.MaxMessageSize = s.MaxMessageSize;
    Reader.ValidateUTF8 = s.ValidateUTF8;
    if (s.Deflate) {
      Inflater = std::make_unique<TnyxWSInflater>(TnyxWSZlibSettings{});
      Reader.Inflater = Inflater.get();
    }
  }
  std::unique_ptr<TnyxWSInflater> Inflater;
  TnyxWSMessageReader Reader;
};

// Runs the input whole, byte by byte and in several random splits, each with
// a fresh reader, text gathered in its buffer and in a String, and checks
// that all agree; returns the transcript.
std::vector<std::string> Transcript(const TIdBytes& input, const TReaderSetup& setup = {}) {
  // This run sets the reference for the twelve that follow: two text modes, each with one bytewise
  // and five random splits. Agreement alone would not show an error common to them all, so callers
  // still compare the returned lines with literal values.
  TReaderFixture whole(setup);
  std::vector<std::string> expected = Drive(whole.Reader, input, splitWhole);
  for (bool textAsString : {false, true}) {
    SCOPED_TRACE(textAsString ? "text as String" : "text in the buffer");
    TReaderFixture bytes(setup, textAsString);
    EXPECT_EQ(Drive(bytes.Reader, input, splitBytes), expected) << "byte by byte";
    for (unsigned seed = 1; seed <= 5; ++seed) {
      TReaderFixture random(setup, textAsString);
      EXPECT_EQ(Drive(random.Reader, input, splitRandom, seed), expected) << "random split " << seed;
    }
  }
  return expected;
}

using Lines = std::vector<std::string>;

}  // namespace

// ---- RFC 6455 section 5.7 and RFC 7692 section 7.2.3 ------------------------------

TEST(WSFrameReader, DecodesTheExamplesOfRFC6455) {
  // 81 is FIN (80) plus opcode 1, and 05 is the length. In the masked form below, 85 is the same
  // length with the mask bit (80), followed by the four key bytes; the first payload byte 7f xor
  // 37 gives 48, "H".
  EXPECT_EQ(Transcript(Hex("81 05 48 65 6c 6c 6f")), Lines{"text:Hello"});
  EXPECT_EQ(Transcript(Hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"), {.RequireMask = true}), Lines{"text:Hello"});
  // A fragment without FIN is reported with its own bytes; the final one gives no fragment line,
  // just the whole message.
  EXPECT_EQ(Transcript(Hex("01 03 48 65 6c 80 02 6c 6f")), (Lines{"fragment:opText:48656c", "text:Hello"}));
  EXPECT_EQ(Transcript(Hex("89 05 48 65 6c 6c 6f")), Lines{"opPing:48656c6c6f"});
  EXPECT_EQ(Transcript(Hex("8a 85 37 fa 21 3d 7f 9f 4d 51 58")), Lines{"opPong:48656c6c6f"});

  TIdBytes b256(256), b64k(65536);
  for (size_t i = 0; i < b64k.size(); ++i) b64k[i] = uint8_t(i * 7 + 3);
  for (size_t i = 0; i < b256.size(); ++i) b256[i] = uint8_t(i);
  // 7E (126) says that a 16-bit length follows, here 0x0100 = 256. 7F (127) says that 64 bits
  // follow, here 0x10000 = 65536, the first length that no longer fits in 16 bits.
  EXPECT_EQ(Transcript(Concat({Hex("82 7E 01 00"), b256})), Lines{"binary:" + ToHex(b256)});
  EXPECT_EQ(Transcript(Concat({Hex("82 7F 00 00 00 00 00 01 00 00"), b64k})), Lines{"binary:" + ToHex(b64k)});
}

TEST(WSFrameReader, InflatesTheCompressedExamplesOfRFC7692) {
  const TReaderSetup deflate{.Deflate = true};
  // c1 is 81 plus RSV1 (40), which marks the message as compressed.
  EXPECT_EQ(Transcript(Hex("c1 07 f2 48 cd c9 c9 07 00"), deflate), Lines{"text:Hello"});
  // Compressed, then cut into two frames: RSV1 on the first only.
  EXPECT_EQ(Transcript(Hex("41 03 f2 48 cd 80 04 c9 c9 07 00"), deflate).back(), "text:Hello");
  // Two messages sharing the sliding window.
  EXPECT_EQ(Transcript(Hex("c1 07 f2 48 cd c9 c9 07 00 c1 05 f2 00 11 00 00"), deflate),
            (Lines{"text:Hello", "text:Hello"}));
  // A stored block, a block with BFINAL set, two blocks in one message.
  EXPECT_EQ(Transcript(Hex("c1 0b 00 05 00 fa ff 48 65 6c 6c 6f 00"), deflate), Lines{"text:Hello"});
  // f3 is f2 with its lowest bit, BFINAL, set. The deflate stream then calls itself finished
  // before the message ends, and the reader must still accept it.
  EXPECT_EQ(Transcript(Hex("c1 08 f3 48 cd c9 c9 07 00 00"), deflate), Lines{"text:Hello"});
  // The bytes 00 00 ff ff inside this payload end the first block, not the message, so inflating
  // has to go on to the second block.
  EXPECT_EQ(Transcript(Hex("c1 0d f2 48 05 00 00 00 ff ff ca c9 c9 07 00"), deflate), Lines{"text:Hello"});
  // An uncompressed message while the extension is active.
  EXPECT_EQ(Transcript(Hex("81 05 48 65 6c 6c 6f"), deflate), Lines{"text:Hello"});
}

TEST(WSFrameReader, InterleavedPingLeavesTheMessageWhole) {
  // The ping is reported where it arrives, between the two fragments, and its bytes 68 69 must not
  // get into the gathered text.
  EXPECT_EQ(Transcript(Hex("01 03 48 65 6c 89 02 68 69 80 02 6c 6f")),
            (Lines{"fragment:opText:48656c", "opPing:6869", "text:Hello"}));
}

TEST(WSFrameReader, ZeroExtendedLengthIsAnEmptyFrame) {
  // The long length forms are accepted for a length that would fit the short one. The text frame
  // behind the first empty frame shows that the reader goes straight on to a new header.
  EXPECT_EQ(Transcript(Hex("82 7E 00 00 81 00")), (Lines{"binary:", "text:"}));
  // The second frame is masked (FE is 80 plus 7E), so its four key bytes belong to the header and
  // must be taken although there is no payload to unmask.
  EXPECT_EQ(Transcript(Hex("82 7F 00 00 00 00 00 00 00 00 82 FE 00 00 01 02 03 04"), {}),
            (Lines{"binary:", "binary:"}));
}

TEST(WSFrameReader, CloseFramesCarryTheirCode) {
  // A close frame without payload is valid and is reported with code 0, a value that is refused
  // when it is sent as a code.
  EXPECT_EQ(Transcript(Hex("88 00")), Lines{"close:0"});
  for (uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4999}) {
    TIdBytes frame = Hex("88 02");
    // The code travels high byte first: 1000 is 03 e8.
    frame.push_back(uint8_t(code >> 8));
    frame.push_back(uint8_t(code));
    EXPECT_EQ(Transcript(frame), Lines{"close:" + std::to_string(code)}) << code;
  }
  // The length 5 counts the two code bytes too, so CloseReason has to leave them out and return
  // the last three.
  TReaderFixture f({});
  Drive(f.Reader, Hex("88 05 03 e8 62 79 65"), splitWhole);
  auto reason = f.Reader.Frames.CloseReason();
  EXPECT_EQ(std::string(reason.begin(), reason.end()), "bye");
}

// ---- every error of the frame rules -------------------------------------------------

struct TErrorCase {
  const char* Rule;
  const char* Input;
  TReaderSetup Setup;
  // In the table 1002 stands for a broken frame rule, 1007 for text that is not UTF-8 and 1009 for
  // a message that is too big.
  uint16_t Code;
  const char* Text;
  // Events before the error.
  Lines Before = {};
};

TEST(WSFrameReader, RefusesEveryBrokenRule) {
  const TReaderSetup server{.RequireMask = true};
  const TReaderSetup deflate{.Deflate = true};
  // The two size cases go one byte over: 0x11 is 17, and the fragments announce 10 + 7 = 17.
  // Neither sends the payload of the offending frame, so the refusal must come from the header.
  const TReaderSetup small{.MaxMessageSize = 16};
  const std::vector<TErrorCase> cases = {
      {"server needs masked frames", "81 05 48 65 6c 6c 6f", server, 1002, "Message is not masked"},
      {"continuation without a message", "80 01 41", {}, 1002,
       "Unfragmented message after continuation frame with FIN"},
      {"text inside an open message", "01 01 41 81 01 42", {}, 1002,
       "OpCode error, received opText after Continuation not finished", {"fragment:opText:41"}},
      {"binary inside an open message", "02 01 41 82 01 42", {}, 1002,
       "OpCode error, received opBinary after Continuation not finished", {"fragment:opBinary:41"}},
      {"text inside an open message after a ping", "01 01 41 89 00 81 01 42", {}, 1002,
       "OpCode error, received opText after Continuation not finished", {"fragment:opText:41", "opPing:"}},
      {"RSV1 without extension", "c1 00", {}, 1002, "Invalid value of RSV while no Extension Negotiated"},
      {"RSV2 without extension", "a1 00", {}, 1002, "Invalid value of RSV while no Extension Negotiated"},
      {"RSV3 without extension", "91 00", {}, 1002, "Invalid value of RSV while no Extension Negotiated"},
      {"RSV on a continuation", "01 01 41 c0 01 42", {}, 1002, "Invalid value of RSV while no Extension Negotiated",
       {"fragment:opText:41"}},
      {"RSV2 with an extension", "e1 00", deflate, 1002, "Invalid value of RSV for this frame"},
      {"RSV1 on a continuation", "01 01 41 c0 01 42", deflate, 1002, "Invalid value of RSV for this frame",
       {"fragment:opText:41"}},
      {"compressed control frame", "c9 00", deflate, 1002, "Invalid value of RSV for this frame"},
      {"ping without FIN", "09 00", {}, 1002, "Control Message must not be fragmented"},
      {"ping of 126 bytes", "89 7e 00 7e", {}, 1002,
       "Control frames are only allowed to have payload up to and including 125 octets"},
      {"close of 127 code", "88 7f 00 00 00 00 00 00 00 02", {}, 1002,
       "Control frames are only allowed to have payload up to and including 125 octets"},
      {"length with the top bit", "82 7f 80 00 00 00 00 00 00 00", {}, 1002, "Invalid payload length"},
      {"frame above the maximum", "82 11", small, 1009, "Message too big"},
      {"fragments above the maximum", "02 0a 00 01 02 03 04 05 06 07 08 09 80 07", small, 1009, "Message too big",
       {"fragment:opBinary:00010203040506070809"}},
      {"close with one byte", "88 01 03", {}, 1002, "Invalid Payload length for close code"},
      {"close code 0", "88 02 00 00", {}, 1002, "Invalid close code"},
      {"close code 999", "88 02 03 e7", {}, 1002, "Invalid close code"},
      {"close code 1004", "88 02 03 ec", {}, 1002, "Invalid close code"},
      {"close code 1005", "88 02 03 ed", {}, 1002, "Invalid close code"},
      {"close code 1006", "88 02 03 ee", {}, 1002, "Invalid close code"},
      {"close code 1015", "88 02 03 f7", {}, 1002, "Invalid close code"},
      {"close code 1016", "88 02 03 f8", {}, 1002, "Invalid close code"},
      {"close code 2999", "88 02 0b b7", {}, 1002, "Invalid close code"},
      {"close code 5000", "88 02 13 88", {}, 1002, "Invalid close code"},
      {"close code 1005 with a reason", "88 05 03 ed 61 62 63", {}, 1002, "Invalid close code"},
      {"close code 999 with a reason", "88 03 03 e7 61", {}, 1002, "Invalid close code"},
      {"close reason not UTF-8", "88 04 03 e8 c0 80", {}, 1007, "Invalid UTF8 message"},
      {"overlong form", "81 02 c0 80", {}, 1007, "Invalid UTF8 message"},
      {"surrogate", "81 03 ed a0 80", {}, 1007, "Invalid UTF8 message"},
      {"above U+10FFFF", "81 04 f4 90 80 80", {}, 1007, "Invalid UTF8 message"},
      {"text ending in a lone F4", "81 04 61 62 63 f4", {}, 1007, "Invalid UTF8 message"},
      {"text ending in a lone F4, validating", "81 04 61 62 63 f4", {.ValidateUTF8 = true}, 1007,
       "Invalid UTF8 message"},
      {"bad UTF-8 in the first fragment, validating", "01 02 c0 80 80 01 41", {.ValidateUTF8 = true}, 1007,
       "Invalid UTF8 message"},
      {"bad UTF-8 split over fragments", "01 01 ed 80 02 a0 80", {}, 1007, "Invalid UTF8 message",
       {"fragment:opText:ed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    Lines expected = c.Before;
    // The error must be the last line: an event reported after it would make the lists differ.
    expected.push_back("error:" + std::to_string(c.Code) + ":" + c.Text);
    EXPECT_EQ(Transcript(Hex(c.Input), c.Setup), expected);
  }
  // These are the opcodes the protocol leaves unassigned. The frame is otherwise valid, with FIN
  // set and length 0, so the opcode alone causes the error.
  for (int op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    SCOPED_TRACE(op);
    TIdBytes frame{uint8_t(0x80 | op), 0x00};
    EXPECT_EQ(Transcript(frame), Lines{"error:1002:Invalid Control OptCode"});
  }
}

TEST(WSFrameReader, LimitsHoldAtTheEdge) {
  const TReaderSetup small{.MaxMessageSize = 16};
  TIdBytes exact = Concat({Hex("82 10"), TIdBytes(16, 0xAB)});
  EXPECT_EQ(Transcript(exact, small), Lines{"binary:" + ToHex(TIdBytes(16, 0xAB))});
  // 8 + 8 reaches the limit of 16 exactly. Only the last line is compared, because the first
  // fragment has a line of its own.
  EXPECT_EQ(Transcript(Concat({Hex("02 08"), TIdBytes(8, 1), Hex("80 08"), TIdBytes(8, 2)}), small).back(),
            "binary:" + ToHex(Concat({TIdBytes(8, 1), TIdBytes(8, 2)})));
  // Inflated output is bounded too: 64 zero bytes compress well below 16.
  TnyxWSDeflater deflater(TnyxWSZlibSettings{});
  TIdBytes packed;
  deflater.Deflate(TIdBytes(64, 0), packed);
  // A packed payload above 16 bytes would be refused for its frame length, and the 1009 below
  // would prove nothing about the inflated size.
  ASSERT_LT(packed.size(), 16u);
  TIdBytes frame = packed;
  // c2 is FIN, RSV1 and opcode 2. One length byte is enough because the size was just shown to be
  // below 16.
  frame.insert(frame.begin(), {uint8_t(0xc2), uint8_t(packed.size())});
  EXPECT_EQ(Transcript(frame, {.Deflate = true, .MaxMessageSize = 16}), Lines{"error:1009:Message too big"});
  EXPECT_EQ(Transcript(frame, {.Deflate = true, .MaxMessageSize = 64}), Lines{"binary:" + ToHex(TIdBytes(64, 0))});
}

TEST(WSFrameReader, BrokenCompressedDataIsRefused) {
  // The low three bits of ff announce a final block of the reserved type 3, which no inflater can
  // decode.
  auto lines = Transcript(Hex("c1 03 ff ff ff"), {.Deflate = true});
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix, so the detail after the last colon is left open.
  EXPECT_EQ(lines[0].rfind("error:1007:Error Deflating Frame: ", 0), 0u) << lines[0];
}

TEST(WSFrameReader, StaysFailedUntilReset) {
  TReaderFixture f({});
  EXPECT_EQ(Drive(f.Reader, Hex("83 00"), splitWhole), Lines{"error:1002:Invalid Control OptCode"});
  // This frame is valid, yet the earlier error is reported again until Reset clears it.
  EXPECT_EQ(Drive(f.Reader, Hex("81 01 41"), splitWhole), Lines{"error:1002:Invalid Control OptCode"});
  f.Reader.Reset();
  EXPECT_EQ(Drive(f.Reader, Hex("81 01 41"), splitWhole), Lines{"text:A"});
}

TEST(WSFrameReader, CarriesOnlyAHeaderAndHandsPayloadAsSpansIntoTheInput) {
  // A masked 20-byte frame: the header (6 bytes) is taken whole before any
  // event, then every payload piece is a span of the caller's bytes.
  TIdBytes payload(20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t('a' + i);
  TnyxWSFrameWriter writer;
  auto frame = writer.Build(0x82, payload, TnyxWSMaskKey{1, 2, 3, 4});
  TIdBytes wire = Concat({TIdBytes(frame.Header.begin(), frame.Header.end()),
                          TIdBytes(frame.Payload.begin(), frame.Payload.end())});
  TnyxWSFrameReader r;
  // The header is 2 bytes plus a 4-byte key. With 5 of these 6 bytes the reader must keep what it
  // got, since the next call does not pass them again.
  auto a = r.Feed(std::span<const uint8_t>(wire).first(5));
  EXPECT_EQ(a.Kind, wsrNeedMore);
  EXPECT_EQ(a.Consumed, 5u);
  // These 8 bytes are the last header byte and the first 7 of the payload, so FrameStart consumes
  // 1 and the caller passes the rest on.
  std::span<const uint8_t> rest = std::span<const uint8_t>(wire).subspan(5, 8);
  auto b = r.Feed(rest);
  EXPECT_EQ(b.Kind, wsrFrameStart);
  EXPECT_EQ(b.Consumed, 1u);
  auto c = r.Feed(rest.subspan(1));
  ASSERT_EQ(c.Kind, wsrPayload);
  // Equal addresses prove that the piece was not copied. It is therefore still masked, and the
  // input must stay alive until UnmaskInto has run.
  EXPECT_EQ(c.Payload.data(), rest.data() + 1);
  EXPECT_EQ(c.Payload.size(), 7u);
  TIdBytes out(20);
  r.UnmaskInto(c.Payload, c.PayloadOffset, out.data());
  auto tail = std::span<const uint8_t>(wire).subspan(13);
  auto d = r.Feed(tail);
  ASSERT_EQ(d.Kind, wsrPayload);
  EXPECT_EQ(d.PayloadOffset, 7u);
  // The offset keeps the key in step across pieces: payload byte 7 uses key byte 7 % 4 = 3, value
  // 4. Starting again at offset 0 would use value 1 and spoil the rest.
  r.UnmaskInto(d.Payload, d.PayloadOffset, out.data() + 7);
  EXPECT_EQ(out, payload);
  // The frame end is an event of its own and needs no further input.
  EXPECT_EQ(r.Feed({}).Kind, wsrFrameEnd);
  EXPECT_TRUE(r.AtFrameBoundary());
}

// ---- writer -----------------------------------------------------------------------------

TEST(WSFrameWriter, BuildsTheExamplesOfRFC6455ByteForByte) {
  TnyxWSFrameWriter w;
  // Copies header and payload into one array. An unmasked payload points at the caller's bytes;
  // temporaries such as Bytes("Hel") live until the end of the full expression, so they can still
  // be read here.
  auto join = [](const TnyxWSFrameWriter::TFrame& f) {
    TIdBytes out(f.Header.begin(), f.Header.end());
    out.insert(out.end(), f.Payload.begin(), f.Payload.end());
    return out;
  };
  const TIdBytes hello = Bytes("Hello");
  // The last argument of Build is either a flag for masking or a fixed key; the fixed key makes
  // the masked output predictable.
  EXPECT_EQ(join(w.Build(WSHeaderByte(opText, false, false), hello, false)), Hex("81 05 48 65 6c 6c 6f"));
  EXPECT_EQ(join(w.Build(WSHeaderByte(opText, false, false), hello, TnyxWSMaskKey{0x37, 0xfa, 0x21, 0x3d})),
            Hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"));
  // The second argument says that more frames follow and so clears FIN: 01 here, 80 for the
  // closing continuation. The third adds RSV1 (40).
  EXPECT_EQ(join(w.Build(WSHeaderByte(opText, true, false), Bytes("Hel"), false)), Hex("01 03 48 65 6c"));
  EXPECT_EQ(join(w.Build(WSHeaderByte(opContinuation, false, false), Bytes("lo"), false)), Hex("80 02 6c 6f"));
  EXPECT_EQ(join(w.Build(WSHeaderByte(opPing, false, false), hello, false)), Hex("89 05 48 65 6c 6c 6f"));
  EXPECT_EQ(join(w.Build(WSHeaderByte(opPong, false, false), hello, TnyxWSMaskKey{0x37, 0xfa, 0x21, 0x3d})),
            Hex("8a 85 37 fa 21 3d 7f 9f 4d 51 58"));
  // Compressed: RSV1 on the first frame of a data message.
  EXPECT_EQ(join(w.Build(WSHeaderByte(opText, false, true), Hex("f2 48 cd c9 c9 07 00"), false)),
            Hex("c1 07 f2 48 cd c9 c9 07 00"));
  EXPECT_EQ(join(w.Build(WSHeaderByte(opText, true, true), Hex("f2 48 cd"), false)), Hex("41 03 f2 48 cd"));

  TIdBytes b256(256, 0x5A), b64k(65536, 0xA5);
  auto f256 = w.Build(0x82, b256, false);
  EXPECT_EQ(TIdBytes(f256.Header.begin(), f256.Header.end()), Hex("82 7E 01 00"));
  EXPECT_EQ(f256.Payload.data(), b256.data()) << "an unmasked payload is not copied";
  auto f64k = w.Build(0x82, b64k, false);
  EXPECT_EQ(TIdBytes(f64k.Header.begin(), f64k.Header.end()), Hex("82 7F 00 00 00 00 00 01 00 00"));
}

TEST(WSFrameWriter, LengthFormsAtTheirEdges) {
  // The array has room for the longest header: 2 bytes, 8 of length and 4 of key make the 14
  // expected below.
  std::array<uint8_t, cWSMaxFrameHeader> h{};
  EXPECT_EQ(BuildWSFrameHeader(0x82, 125, nullptr, h), 2u);
  EXPECT_EQ(h[1], 125);
  EXPECT_EQ(BuildWSFrameHeader(0x82, 126, nullptr, h), 4u);
  EXPECT_EQ(TIdBytes(h.begin(), h.begin() + 4), Hex("82 7e 00 7e"));
  EXPECT_EQ(BuildWSFrameHeader(0x82, 65535, nullptr, h), 4u);
  EXPECT_EQ(TIdBytes(h.begin(), h.begin() + 4), Hex("82 7e ff ff"));
  TnyxWSMaskKey key{9, 8, 7, 6};
  EXPECT_EQ(BuildWSFrameHeader(0x82, 65536, &key, h), 14u);
  EXPECT_EQ(TIdBytes(h.begin(), h.end()), Hex("82 ff 00 00 00 00 00 01 00 00 09 08 07 06"));
  // The top bit of a 64-bit length must be zero; the reader refuses such a length with "Invalid
  // payload length".
  EXPECT_THROW(BuildWSFrameHeader(0x82, uint64_t(1) << 63, nullptr, h), EAssertionFailed);
}

TEST(WSFrameWriter, WhatItWritesTheReaderReadsBack) {
  // Masked frames of awkward lengths, with a random key each, through a
  // server-side reader.
  TnyxWSFrameWriter w;
  // The frames go into one stream, so a wrong length or mask in one also upsets those behind it.
  TIdBytes wire;
  Lines expected;
  // The lengths lie around multiples of the 4-byte key and on both sides of the changes of length
  // form, 125/126 and 65535/65536.
  for (size_t len : {0, 1, 3, 4, 5, 7, 8, 9, 31, 33, 125, 126, 127, 1000, 65535, 65536, 70001}) {
    TIdBytes payload(len);
    for (size_t i = 0; i < len; ++i) payload[i] = uint8_t(i * 31 + len);
    auto f = w.Build(0x82, payload, true);
    wire.insert(wire.end(), f.Header.begin(), f.Header.end());
    wire.insert(wire.end(), f.Payload.begin(), f.Payload.end());
    expected.push_back("binary:" + ToHex(payload));
  }
  EXPECT_EQ(Transcript(wire, {.RequireMask = true}), expected);
}
