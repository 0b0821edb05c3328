/*
 * Checks the two WebSocket compression extensions, permessage-deflate and x-webkit-deflate-frame,
 * at three levels: exact octets from RFC 7692, header negotiation by tables, and whole messages
 * passed between a client and a server. An extension object holds a deflater and an inflater whose
 * history lasts from message to message, so payloads have to be read in the order they were
 * written, and table rows get fresh objects. Configuration comes before negotiation, and
 * negotiation before messages. A message then goes through WriteStream and EncodeHeader on the
 * sending set, and through DecodeHeader and ReadStream on the receiving one.
 */
#include "websocket/nyxWebSocket_Extensions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "platform/Streams.h"
#include "platform/StringList.h"

using namespace nyx;

namespace {

// A braced list takes this overload and gives raw octets, while a string literal takes the
// string_view one. A literal ends at its first zero octet there, so payloads that contain zeros
// need the braced form.
TIdBytes Bytes(std::initializer_list<uint8_t> b) { return TIdBytes(b); }
TIdBytes Bytes(std::string_view text) { return TIdBytes(text.begin(), text.end()); }
String Text(const TIdBytes& b) { return String(b.begin(), b.end()); }

// Turns the outcome into text so that one EXPECT_EQ checks both that something was thrown and what
// it said. If nothing is thrown, the marker string differs from the expected message and the
// failure explains itself. Exceptions not derived from std::exception pass through to the test.
String ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// A permessage-deflate of one side, enabled, in its mode.
TOwned<TnyxWSExtension_PerMessage_Deflate> Side(TwsApplicationMode mode) {
  auto ext = MakeOwned<TnyxWSExtension_PerMessage_Deflate>();
  ext->Enabled = true;
  // The mode decides which half of the settings governs the deflater and which the inflater. A
  // side without one cannot work, as NeedsASide shows.
  ext->Mode = mode;
  return ext;
}

// Writes into a new buffer but uses the deflater inside ext, so the result depends on the messages
// compressed with ext before.
TIdBytes Deflate(TnyxWSExtension_PerMessage_Deflate& ext, std::string_view text) {
  TIdBytes out;
  ext.Deflate(Bytes(text), out);
  return out;
}

// ---- RFC 7692 section 7.2.3 --------------------------------------------------------

TEST(PerMessageDeflate, CompressesTheRfcExamplesByteForByte) {
  const TIdBytes first = Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00});
  // Section 7.2.3.2: the second "Hello" refers back to the first.
  auto server = Side(appServer);
  EXPECT_EQ(Deflate(*server, "Hello"), first);
  // Same text, yet five octets instead of seven: the deflater still has the first message in its
  // window.
  EXPECT_EQ(Deflate(*server, "Hello"), Bytes({0xf2, 0x00, 0x11, 0x00, 0x00}));
  // Without context takeover every message stands alone.
  auto alone = Side(appServer);
  alone->ServerNoContextTakeOver = true;
  // Three rounds show that the reset happens after each message and not just once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Deflate(*alone, "Hello"), first) << i;
  // The client's flag governs a client's deflater.
  auto client = Side(appClient);
  client->ClientNoContextTakeOver = true;
  EXPECT_EQ(Deflate(*client, "Hello"), first);
  EXPECT_EQ(Deflate(*client, "Hello"), first);
}

// The inflater has to accept block layouts that our own deflater need not produce, such as stored
// blocks, several blocks in one message, or a block marked final. After a final block the stream
// must go on with its window intact, because the next payload still refers back into it.
TEST(PerMessageDeflate, InflatesTheRfcExamples) {
  struct Case {
    const char* rule;
    std::vector<TIdBytes> messages;  // payloads in order, one context
  } cases[] = {
      {"7.2.3.1 compressed", {Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})}},
      {"7.2.3.2 context takeover",
       {Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}), Bytes({0xf2, 0x00, 0x11, 0x00, 0x00})}},
      {"7.2.3.3 stored block", {Bytes({0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00})}},
      {"7.2.3.4 two blocks",
       {Bytes({0xf2, 0x48, 0x05, 0x00, 0x00, 0x00, 0xff, 0xff, 0xca, 0xc9, 0xc9, 0x07, 0x00})}},
      {"7.2.3.5 final block, then the next message from the same window",
       {Bytes({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00}), Bytes({0xf2, 0x00, 0x11, 0x00, 0x00})}},
      {"final block without the trailing octet",
       {Bytes({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}), Bytes({0xf2, 0x00, 0x11, 0x00, 0x00})}},
  };
  for (const auto& c : cases) {
    // A client per row, not per payload: the second payload of a row can be read only with the
    // history of the first, and history from another row could hide a fault.
    auto client = Side(appClient);
    for (const auto& payload : c.messages) {
      TIdBytes out;
      client->Inflate(payload, out);
      EXPECT_EQ(Text(out), "Hello") << c.rule;
    }
  }
}

TEST(PerMessageDeflate, EmptyMessagesKeepBothStreamsInStep) {
  // An empty message between two others, with context takeover: ours is one
  // empty stored-block header (RFC 7692 section 7.2.3.6), and an empty
  // payload from a peer leaves our inflater where it was.
  auto server = Side(appServer);
  auto client = Side(appClient);
  std::vector<TIdBytes> payloads;
  for (const char* text : {"Hello", "", "", "Hello"}) payloads.push_back(Deflate(*server, text));
  EXPECT_EQ(payloads[1], Bytes({0x00}));
  EXPECT_EQ(payloads[2], Bytes({0x00}));
  // Equal to a second "Hello" sent directly after the first, so the two empty messages between
  // them did not disturb the window.
  EXPECT_EQ(payloads[3], Bytes({0xf2, 0x00, 0x11, 0x00, 0x00}));
  // Adds a payload of no octets at all after the first message, which makes five payloads for the
  // client to read in order.
  payloads.insert(payloads.begin() + 1, TIdBytes());
  for (const auto& payload : payloads) {
    TIdBytes out;
    client->Inflate(payload, out);
    // The size tells the kinds apart: the two "Hello" payloads have seven and five octets, the
    // empty messages one or none.
    EXPECT_EQ(Text(out), payload.size() > 1 ? "Hello" : "");
  }
  // Without context takeover too.
  auto alone = Side(appServer);
  alone->ServerNoContextTakeOver = true;
  EXPECT_EQ(Deflate(*alone, ""), Bytes({0x00}));
  EXPECT_EQ(Deflate(*alone, ""), Bytes({0x00}));
}

TEST(PerMessageDeflate, InflatesAMessageFedInPieces) {
  // Section 7.2.3.1: "Hello" in two fragments, f2 48 cd | c9 c9 07 00; and
  // every other split of a longer message.
  auto sender = Side(appServer);
  String text;
  // The 300 phrases have 8 or 9 octets and repeat every 17, 2520 octets in all, so the payload
  // consists largely of back references that a cut can fall into.
  for (int i = 0; i < 300; ++i) text += "piece " + IntToStr(i % 17) + ";";
  TIdBytes payload = Deflate(*sender, text);
  // The cuts 0 and payload.size() give one of the two Write calls an empty span, which must change
  // nothing. The cut at payload.size() - 1 leaves a single octet for the second call.
  for (size_t cut : {size_t(0), size_t(1), size_t(3), payload.size() / 2, payload.size() - 1, payload.size()}) {
    auto client = Side(appClient);
    TIdBytes out;
    client->Inflater().Write(std::span(payload).first(cut), out);
    client->Inflater().Write(std::span(payload).subspan(cut), out);
    // Finish closes the message after any number of Write calls. The text is compared only after
    // it, since output need not be complete before the end is known.
    client->Inflater().Finish(out);
    EXPECT_EQ(Text(out), text) << "cut at " << cut;
  }
}

// A large message read in many small pieces grows its buffer a few times
// (doubling), not at every piece: each growth copies everything so far.
TEST(PerMessageDeflate, AMessageFedInManyPiecesGrowsItsBufferByDoubling) {
  auto sender = Side(appServer);
  // The fixed seed gives the same data, and so the same number of pieces, on every run.
  std::mt19937 random(7);
  TIdBytes plain(size_t(4) << 20);
  // Half random, half repeated: about 2 MiB on the wire.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = i % 2 ? uint8_t(random()) : uint8_t('x');
  TIdBytes payload;
  sender->Deflate(plain, payload);
  auto receiver = Side(appClient);
  TMappedBytes out;
  int moves = 0;
  for (size_t at = 0; at < payload.size(); at += 4096) {
    // A changed address after Write counts as one move. The first allocation counts too, while a
    // growth that leaves the buffer where it is goes uncounted.
    const uint8_t* before = out.data();
    // The last piece is usually shorter than 4096 octets. Without std::min the subspan would run
    // past the end of the payload, which is undefined behaviour.
    receiver->Inflater().Write(std::span(payload).subspan(at, std::min<size_t>(4096, payload.size() - at)), out,
                               plain.size());
    if (out.data() != before) ++moves;
  }
  receiver->Inflater().Finish(out, plain.size());
  // Has to stop the test on a mismatch, because std::equal below reads as many octets from plain
  // as out holds.
  ASSERT_EQ(out.size(), plain.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));
  // Ten doublings lead from 4096 octets to 4 MiB, so 20 moves leave ample room. Growing at each of
  // the roughly 500 pieces would go far beyond that.
  EXPECT_LE(moves, 20) << "of " << payload.size() / 4096 << " pieces";
}

// The counterpart on the sending side: two Write calls and a Finish have to form one message that
// a plain Inflate can read.
TEST(PerMessageDeflate, DeflatesAMessageWrittenInPieces) {
  auto server = Side(appServer);
  auto client = Side(appClient);
  String text(5000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = char('a' + i % 26);
  // The later rounds reuse both objects, so they show that Finish leaves the deflater ready for
  // another message and that both windows still match.
  for (int message = 0; message < 3; ++message) {
    TIdBytes payload;
    TIdBytes in = Bytes(text);
    server->Deflater().Write(std::span(in).first(1000), payload);
    server->Deflater().Write(std::span(in).subspan(1000), payload);
    server->Deflater().Finish(payload);
    TIdBytes out;
    client->Inflate(payload, out);
    EXPECT_EQ(Text(out), text) << message;
  }
}

// ---- negotiation -------------------------------------------------------------------

// The permessage-deflate settings of one side.
struct Config {
  // The window holds two to the power of these bits: 15 means 32768 octets, 9 means 512. The
  // tables below set fields by designated initializers, which must follow the order of
  // declaration, so reordering the fields stops them from compiling.
  int32_t serverBits = 15;
  int32_t clientBits = 15;
  bool serverNoContext = false;
  bool clientNoContext = false;
};

// Must run before the extension negotiates, because afterwards the same accessors hold the agreed
// values. The window setters throw outside 8..15, whereas the two flags are plain fields that take
// either value.
void Configure(TnyxWSExtension_PerMessage_Deflate& ext, const Config& config) {
  ext.SetServerMaxWindowBits(config.serverBits);
  ext.SetClientMaxWindowBits(config.clientBits);
  ext.ServerNoContextTakeOver = config.serverNoContext;
  ext.ClientNoContextTakeOver = config.clientNoContext;
}

// Covers the server's half of the handshake. Where both sides limit a window the smaller value
// wins: an offer of client_max_window_bits=12 against our 11 is answered with 11. A limit on the
// client's window needs the client's consent, so without the parameter in the offer our 11 is
// dropped and the agreed value is 15.
TEST(PerMessageDeflate, ServerAnswersEachOfferParameter) {
  struct Case {
    const char* offer;
    Config config;
    bool accepted;
    // Without the header name, which the check adds. Empty in rows that are declined.
    const char* answer;
    int32_t serverBits;  // agreed: what we deflate with
    int32_t clientBits;  // agreed: what we inflate with
    bool serverNoContext;
    bool clientNoContext;
  } cases[] = {
      {"permessage-deflate", {}, true, "permessage-deflate", 15, 15, false, false},
      {"permessage-deflate; client_max_window_bits", {}, true, "permessage-deflate;client_max_window_bits=15", 15,
       15, false, false},
      {"permessage-deflate; client_max_window_bits=10", {}, true, "permessage-deflate;client_max_window_bits=10",
       15, 10, false, false},
      {"permessage-deflate; client_max_window_bits", {.clientBits = 11}, true,
       "permessage-deflate;client_max_window_bits=11", 15, 11, false, false},
      {"permessage-deflate; client_max_window_bits=12", {.clientBits = 11}, true,
       "permessage-deflate;client_max_window_bits=11", 15, 11, false, false},
      // A client that did not offer the parameter may use the full window.
      {"permessage-deflate", {.clientBits = 11}, true, "permessage-deflate", 15, 15, false, false},
      {"permessage-deflate; server_max_window_bits=10", {}, true, "permessage-deflate;server_max_window_bits=10",
       10, 15, false, false},
      {"permessage-deflate; server_max_window_bits=12", {.serverBits = 10}, true,
       "permessage-deflate;server_max_window_bits=10", 10, 15, false, false},
      {"permessage-deflate; server_max_window_bits=\"11\"", {}, true,
       "permessage-deflate;server_max_window_bits=11", 11, 15, false, false},
      {"permessage-deflate; serv_max_window_bits=12", {}, true, "permessage-deflate;server_max_window_bits=12", 12,
       15, false, false},
      {"permessage-deflate; server_max_window_bits=9", {}, true, "permessage-deflate;server_max_window_bits=9", 9,
       15, false, false},
      // zlib cannot deflate with 8 bits: held to 8 we decline; free, we use 9.
      {"permessage-deflate; server_max_window_bits=8", {}, false, "", 15, 15, false, false},
      {"permessage-deflate", {.serverBits = 8}, true, "permessage-deflate", 9, 15, false, false},
      {"permessage-deflate; server_max_window_bits=12", {.serverBits = 8}, true,
       "permessage-deflate;server_max_window_bits=9", 9, 15, false, false},
      // An 8-bit client window costs us nothing: we inflate with 8.
      {"permessage-deflate; client_max_window_bits=8", {}, true, "permessage-deflate;client_max_window_bits=8", 15,
       8, false, false},
      // Our own limit of 8 no zlib client could keep: it becomes 9.
      {"permessage-deflate; client_max_window_bits", {.clientBits = 8}, true,
       "permessage-deflate;client_max_window_bits=9", 15, 9, false, false},
      {"permessage-deflate; client_max_window_bits=12", {.clientBits = 8}, true,
       "permessage-deflate;client_max_window_bits=9", 15, 9, false, false},
      {"permessage-deflate; client_max_window_bits=8", {.clientBits = 8}, true,
       "permessage-deflate;client_max_window_bits=8", 15, 8, false, false},
      {"permessage-deflate; server_no_context_takeover", {}, true,
       "permessage-deflate;server_no_context_takeover", 15, 15, true, false},
      {"permessage-deflate; client_no_context_takeover", {}, true,
       "permessage-deflate;client_no_context_takeover", 15, 15, false, true},
      {"permessage-deflate", {.serverNoContext = true, .clientNoContext = true}, true,
       "permessage-deflate;client_no_context_takeover;server_no_context_takeover", 15, 15, true, true},
      {" PerMessage-Deflate ;client_max_window_bits ; server_max_window_bits=13 ", {}, true,
       "permessage-deflate;client_max_window_bits=15;server_max_window_bits=13", 13, 15, false, false},
      // Unknown, repeated or malformed parameters: declined (RFC 7692 section 7.1).
      {"permessage-deflate; foo", {}, false, "", 15, 15, false, false},
      {"permessage-deflate; mux=1", {}, false, "", 15, 15, false, false},
      {"permessage-deflate; client_no_context_takeover=1", {}, false, "", 15, 15, false, false},
      {"permessage-deflate; client_no_context_takeover; client_no_context_takeover", {}, false, "", 15, 15, false,
       false},
      {"permessage-deflate; server_max_window_bits=10; serv_max_window_bits=10", {}, false, "", 15, 15, false,
       false},
      {"permessage-deflate; client_max_window_bits; client_max_window_bits=10", {}, false, "", 15, 15, false,
       false},
      {"x-permessage-deflate", {}, false, "", 15, 15, false, false},
      {"x-webkit-deflate-frame", {}, false, "", 15, 15, false, false},
  };
  for (const auto& c : cases) {
    auto server = Side(appServer);
    Configure(*server, c.config);
    // ASSERT and not EXPECT: once the verdict is wrong, the agreed values checked below mean
    // nothing.
    ASSERT_EQ(server->DecodeExtension(c.offer), c.accepted) << c.offer;
    // A declined offer agrees on nothing, so the 15, 15, false, false in those rows are fillers
    // that are not compared.
    if (!c.accepted) continue;
    // Compares the text exactly, so the order of the parameters and the missing space after the
    // semicolon are part of what is fixed here.
    EXPECT_EQ(server->GetHeaderExtension(), String("Sec-WebSocket-Extensions: ") + c.answer) << c.offer;
    // The accessor can tell more than the answer does: with serverBits 8 and a bare offer the
    // answer names no size, yet we deflate with 9.
    EXPECT_EQ(server->ServerMaxWindowBits(), c.serverBits) << c.offer;
    EXPECT_EQ(server->ClientMaxWindowBits(), c.clientBits) << c.offer;
    EXPECT_EQ(server->ServerNoContextTakeOver, c.serverNoContext) << c.offer;
    EXPECT_EQ(server->ClientNoContextTakeOver, c.clientNoContext) << c.offer;
  }
}

// A window size outside 8..15, or a server_max_window_bits without one, is
// an offer the server declines (RFC 7692 section 7.1) and an answer the
// client refuses.
TEST(PerMessageDeflate, WindowBitsOutsideTheRangeAreRefused) {
  // Each string is used twice, as an offer to a server and as an answer to a client. A bare
  // client_max_window_bits is not among them because it is valid in an offer. The value
  // 99999999999 does not fit into 32 bits, so it also covers overflow while parsing.
  const char* offers[] = {
      "permessage-deflate; client_max_window_bits=7",   "permessage-deflate; client_max_window_bits=16",
      "permessage-deflate; server_max_window_bits=7",   "permessage-deflate; server_max_window_bits=16",
      "permessage-deflate; server_max_window_bits=0",   "permessage-deflate; server_max_window_bits=abc",
      "permessage-deflate; server_max_window_bits=-9",  "permessage-deflate; server_max_window_bits=",
      "permessage-deflate; server_max_window_bits",     "permessage-deflate; client_max_window_bits=99999999999",
  };
  for (const char* offer : offers) {
    auto server = Side(appServer);
    EXPECT_FALSE(server->DecodeExtension(offer)) << offer;
    EXPECT_FALSE(server->Active) << offer;
    auto client = Side(appClient);
    // The two sides refuse differently. A server returns false and can go on without the
    // extension, but a client has been told of settings it cannot follow, so it throws and quotes
    // the answer.
    EXPECT_EQ(ErrorOf([&] { client->DecodeExtension(offer); }), String("Extension answer not supported: ") + offer);
    EXPECT_FALSE(client->Active) << offer;
  }
  auto ext = Side(appServer);
  // The nearest values on either side of the valid range 8..15.
  for (int32_t bits : {7, 16}) {
    String expected = "Invalid Value for WindowBits " + IntToStr(bits);
    EXPECT_EQ(ErrorOf([&] { ext->SetServerMaxWindowBits(bits); }), expected);
    EXPECT_EQ(ErrorOf([&] { ext->SetClientMaxWindowBits(bits); }), expected);
    TnyxWSExtension_DeflateFrame frame;
    EXPECT_EQ(ErrorOf([&] { frame.SetWindowBits(bits); }), expected);
  }
  // A refused setter must leave the earlier value in place, here the default of 15.
  EXPECT_EQ(ext->ServerMaxWindowBits(), 15);
}

// The client names client_max_window_bits in each of these offers: bare when it can use the full
// 15 bits, with a value when its own limit is lower. The server's window and the two flags appear
// only when they differ from the defaults.
TEST(PerMessageDeflate, ClientOfferNamesEachParameterOnce) {
  struct Case {
    Config config;
    const char* offer;
    // Whether a server with default settings, given this very offer, takes it. That ties the text
    // we write to the parser that reads it.
    bool acceptedByOurServer;
  } cases[] = {
      {{}, "permessage-deflate; client_max_window_bits", true},
      {{.clientBits = 10}, "permessage-deflate; client_max_window_bits=10", true},
      // We promise no window we cannot keep: zlib deflates with 9 at least.
      {{.clientBits = 8}, "permessage-deflate; client_max_window_bits=9", true},
      {{.serverBits = 12}, "permessage-deflate; client_max_window_bits;server_max_window_bits=12", true},
      // A zlib server cannot keep to 8 bits and declines.
      {{.serverBits = 8, .clientBits = 12, .serverNoContext = true, .clientNoContext = true},
       "permessage-deflate; client_max_window_bits=12;client_no_context_takeover;server_max_window_bits=8;"
       "server_no_context_takeover",
       false},
  };
  for (const auto& c : cases) {
    auto client = Side(appClient);
    Configure(*client, c.config);
    EXPECT_EQ(client->GetHeaderExtension(), String("Sec-WebSocket-Extensions: ") + c.offer);
    auto server = Side(appServer);
    String offer = c.offer;
    EXPECT_EQ(server->DecodeExtension(offer), c.acceptedByOurServer) << offer;
  }
}

// Covers the client's half. An answer may tighten what was offered but not loosen it: after an
// offer of server_max_window_bits=10, an answer of 10 or less is fine and 12 is refused. The
// client's own window is the smaller of the two values, so 10 against an answered 12 stays 10. An
// answer of 8 for the client is refused, since zlib could not deflate within it.
TEST(PerMessageDeflate, ClientTakesOrRefusesTheAnswer) {
  struct Case {
    Config config;  // what the client offered
    const char* answer;
    bool accepted;        // false: refused with an error
    int32_t serverBits;   // agreed: what we inflate with
    int32_t clientBits;   // agreed: what we deflate with
    bool serverNoContext;
    bool clientNoContext;
  } cases[] = {
      {{}, "permessage-deflate", true, 15, 15, false, false},
      // What python websockets answers our default offer with.
      {{}, "permessage-deflate; server_max_window_bits=12; client_max_window_bits=12", true, 12, 12, false, false},
      {{.serverBits = 12}, "permessage-deflate; server_max_window_bits=10", true, 10, 15, false, false},
      {{.clientBits = 10}, "permessage-deflate; client_max_window_bits=12", true, 15, 10, false, false},
      {{}, "permessage-deflate; server_no_context_takeover; client_no_context_takeover", true, 15, 15, true, true},
      {{.clientNoContext = true}, "permessage-deflate", true, 15, 15, false, true},
      {{}, "permessage-deflate; client_max_window_bits=8", false, 0, 0, false, false},
      {{}, "permessage-deflate; client_max_window_bits", false, 0, 0, false, false},
      {{}, "permessage-deflate; server_max_window_bits", false, 0, 0, false, false},
      {{.serverBits = 10}, "permessage-deflate; server_max_window_bits=12", false, 0, 0, false, false},
      {{}, "permessage-deflate; foo", false, 0, 0, false, false},
      {{}, "permessage-deflate; server_no_context_takeover; server_no_context_takeover", false, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    auto client = Side(appClient);
    Configure(*client, c.config);
    // Refused rows check the whole error text and skip the agreed values, which are zeros there.
    if (!c.accepted) {
      EXPECT_EQ(ErrorOf([&] { client->DecodeExtension(c.answer); }),
                String("Extension answer not supported: ") + c.answer);
      continue;
    }
    ASSERT_TRUE(client->DecodeExtension(c.answer)) << c.answer;
    EXPECT_EQ(client->ServerMaxWindowBits(), c.serverBits) << c.answer;
    EXPECT_EQ(client->ClientMaxWindowBits(), c.clientBits) << c.answer;
    EXPECT_EQ(client->ServerNoContextTakeOver, c.serverNoContext) << c.answer;
    // A client that wants no context takeover keeps to it even if the answer does not mention the
    // flag, because resetting its own deflater does not hinder the peer's inflater.
    EXPECT_EQ(client->ClientNoContextTakeOver, c.clientNoContext) << c.answer;
  }
  auto client = Side(appClient);
  // The name of another extension is not an error here. The call returns false without throwing,
  // so the answer can still be tried on a different extension.
  EXPECT_FALSE(client->DecodeExtension("x-webkit-deflate-frame"));
}

// Runs the whole set on the server, from the offered list to the answer line. With both extensions
// enabled, permessage-deflate wins whichever comes first in the list, and one is active at the
// end, not two.
TEST(Extensions, NegotiationChoosesAmongTheOfferedExtensions) {
  struct Case {
    bool perMessage;  // enabled on the server
    bool frame;
    const char* offer;
    const char* list;  // active names, comma-joined
    const char* lines;
  } cases[] = {
      {true, true, "permessage-deflate; client_max_window_bits", "permessage-deflate",
       "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"},
      {true, true, "x-webkit-deflate-frame, permessage-deflate", "permessage-deflate",
       "Sec-WebSocket-Extensions: permessage-deflate"},
      {true, true, "permessage-deflate, x-webkit-deflate-frame", "permessage-deflate",
       "Sec-WebSocket-Extensions: permessage-deflate"},
      {false, true, "x-webkit-deflate-frame", "x-webkit-deflate-frame",
       "Sec-WebSocket-Extensions: x-webkit-deflate-frame"},
      // Each later item decides deflate-frame again.
      {false, true, "x-webkit-deflate-frame, foo", "", ""},
      {false, true, "x-webkit-deflate-frame; max_window_bits=10", "", ""},
      {false, false, "permessage-deflate, x-webkit-deflate-frame", "", ""},
      // The first offer the server can honour wins (RFC 7692 section 5).
      {true, false, "permessage-deflate; server_max_window_bits=8, permessage-deflate; client_max_window_bits",
       "permessage-deflate", "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"},
      {true, false, "permessage-deflate; foo, permessage-deflate; server_no_context_takeover", "permessage-deflate",
       "Sec-WebSocket-Extensions: permessage-deflate;server_no_context_takeover"},
      {true, false, "", "", ""},
  };
  for (const auto& c : cases) {
    TnyxWSExtensions ext;
    ext.SetMode(appServer);
    ext.PerMessage_Deflate()->Enabled = c.perMessage;
    ext.DeflateFrame()->Enabled = c.frame;
    ext.DecodeExtensions(c.offer);
    // The empty list is mapped to an empty string here, so the rows without a result do not depend
    // on how CommaText writes an empty list.
    EXPECT_EQ(ext.List()->ToVector().empty() ? String() : ext.List()->CommaText(), c.list) << c.offer;
    // A first character of zero means an empty expected list, that is, nothing negotiated.
    EXPECT_EQ(ext.ExtensionNegotiated(), *c.list != 0) << c.offer;
    EXPECT_EQ(ext.Compression(), *c.list != 0) << c.offer;
    TStringList lines;
    ext.WriteHeader(lines);
    // Checks Count first because a declined offer produces no line, and lines[0] would then be out
    // of range.
    EXPECT_EQ(lines.Count() ? lines[0] : String(), c.lines) << c.offer;
    EXPECT_LE(lines.Count(), 1);
  }
}

// Unlike the server, which answers with one line at most, the client writes one header line for
// each enabled extension and leaves the choice to the server.
TEST(Extensions, ClientOffersEveryEnabledExtension) {
  TnyxWSExtensions ext;
  ext.SetMode(appClient);
  ext.PerMessage_Deflate()->Enabled = true;
  ext.DeflateFrame()->Enabled = true;
  TStringList lines;
  ext.WriteHeader(lines);
  ASSERT_EQ(lines.Count(), 2);
  EXPECT_EQ(lines[0], "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits");
  EXPECT_EQ(lines[1], "Sec-WebSocket-Extensions: x-webkit-deflate-frame");
}

// The values differ from the defaults, so a setting that Assign misses shows up as a mismatch.
TEST(Extensions, AssignCopiesTheConfigurationButNotTheNegotiation) {
  TnyxWSExtensions source;
  source.SetMode(appClient);
  source.MaxMessageSize = 1234;
  auto* pmd = source.PerMessage_Deflate();
  pmd->Enabled = true;
  pmd->SetServerMaxWindowBits(10);
  pmd->SetClientMaxWindowBits(11);
  pmd->ServerNoContextTakeOver = true;
  pmd->ClientNoContextTakeOver = true;
  pmd->MemLevel = 5;
  // Set by hand, as if a negotiation had already succeeded. The copy must start without it, since
  // it has agreed on nothing with a peer.
  pmd->Active = true;
  source.DeflateFrame()->Enabled = true;
  source.DeflateFrame()->SetWindowBits(12);
  source.DeflateFrame()->Active = true;

  TnyxWSExtensions copy;
  // Taken before Assign so that the pointer can be compared afterwards. Replacing the owned object
  // would leave pointers like this one dangling.
  auto* df = copy.DeflateFrame();
  copy.Assign(&source);
  EXPECT_EQ(copy.DeflateFrame(), df);  // owned parts copied into
  EXPECT_EQ(copy.Mode(), appClient);
  EXPECT_EQ(copy.MaxMessageSize, 1234u);
  const auto* c = copy.PerMessage_Deflate();
  // The test sets the mode on the set and not on this part, so it must have been passed down.
  EXPECT_EQ(c->Mode, appClient);
  EXPECT_TRUE(c->Enabled);
  EXPECT_FALSE(c->Active);
  EXPECT_EQ(c->ServerMaxWindowBits(), 10);
  EXPECT_EQ(c->ClientMaxWindowBits(), 11);
  EXPECT_TRUE(c->ServerNoContextTakeOver);
  EXPECT_TRUE(c->ClientNoContextTakeOver);
  EXPECT_EQ(c->MemLevel, 5);
  EXPECT_EQ(copy.DeflateFrame()->WindowBits(), 12);
  EXPECT_FALSE(copy.DeflateFrame()->Active);

  // From another extension class only Enabled; from elsewhere an error.
  TnyxWSExtension_DeflateFrame frame;
  // The source here has windows of 10 and 11 bits and the flags set, yet WindowBits stays at its
  // default of 15.
  frame.Assign(c);
  EXPECT_TRUE(frame.Enabled);
  EXPECT_EQ(frame.WindowBits(), 15);
  TStringList other;
  EXPECT_THROW(frame.Assign(&other), EConvertError);
}

// ---- round trips -------------------------------------------------------------------

TIdBytes RandomPayload(std::mt19937& rng, size_t size, bool compressible) {
  // The generator comes in by reference, so successive calls continue one sequence: payloads
  // differ within a test but are the same on each run.
  TIdBytes out(size);
  if (!compressible) {
    for (auto& b : out) b = uint8_t(rng());
    return out;
  }
  // Words from a small vocabulary, with repeats far apart so small windows
  // miss them and large ones find them.
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "{\"id\":", "42,", "\n", "frame "};
  size_t i = 0;
  while (i < size) {
    std::string_view w = kWords[rng() % 8];
    for (char ch : w) {
      if (i == size) break;
      out[i++] = uint8_t(ch);
    }
    // Once more than 2048 octets exist, about one word in sixteen is followed by a copy of earlier
    // output. The source starts 1025 to 2048 octets back, beyond a window of 512 or 1024 octets
    // but well within one of 4096. The test on i also keeps the subtraction below from wrapping.
    if (i > 2048 && rng() % 16 == 0) {
      size_t n = std::min<size_t>(size - i, 300);
      size_t from = i - 2048 + rng() % 1024;
      // Advances i together with k, so the distance to the source stays the same. It is larger
      // than the 300 octets copied at most, hence each source octet has been written already.
      for (size_t k = 0; k < n; ++k, ++i) out[i] = out[from + k];
    }
  }
  return out;
}

// A client and a server extension set negotiated through the offer and
// answer headers, as the handshakes do.
struct Pair {
  TnyxWSExtensions client, server;
  // Follows the handshake in order: configure both, write the offer, let the server decide, then
  // give its answer to the client. If the server declines, it writes no line, the client decodes
  // an empty string, and neither side compresses.
  Pair(const Config& offer, const Config& accept) {
    client.SetMode(appClient);
    server.SetMode(appServer);
    client.PerMessage_Deflate()->Enabled = true;
    Configure(*client.PerMessage_Deflate(), offer);
    server.PerMessage_Deflate()->Enabled = true;
    Configure(*server.PerMessage_Deflate(), accept);
    TStringList offerLines, answerLines;
    client.WriteHeader(offerLines);
    server.DecodeExtensions(Value(offerLines));
    server.WriteHeader(answerLines);
    client.DecodeExtensions(Value(answerLines));
  }
  static String Value(const TStringList& lines) {
    // Adds 2 to the position of the colon to skip the colon and the space after it. Taking the
    // first line is enough, as Pair enables just one extension on each side.
    return lines.Count() ? lines[0].substr(lines[0].find(':') + 2) : String();
  }
};

// One message through the stream operations and the RSV1 bit, as the frame
// codec uses them.
TIdBytes Send(TnyxWSExtensions& from, TnyxWSExtensions& to, const TIdBytes& message) {
  TBytesStream stream(message);
  // Replaces the content of the stream with the payload for the wire, or leaves it plain if no
  // compression was agreed.
  from.WriteStream(&stream);
  uint8_t byte0 = 0x81;
  // Starts from 0x81, a final text frame, and sets bit 0x40 when the payload is compressed, which
  // gives 0xC1.
  from.EncodeHeader(byte0);
  // Has to come before ReadStream, which learns from the recorded bit whether to inflate.
  to.DecodeHeader(byte0);
  to.ReadStream(&stream);
  return TIdBytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Each pair of settings carries twelve messages in both directions over the same two sets. If the
// sides disagreed on a window size or on a reset, later messages would fail even when the first
// one passes.
TEST(PerMessageDeflate, RandomMessagesRoundTripWithEverySetting) {
  std::mt19937 rng(7692);
  std::vector<std::pair<Config, Config>> settings = {
      {{}, {}},
      {{.serverNoContext = true, .clientNoContext = true}, {}},
      {{}, {.serverNoContext = true, .clientNoContext = true}},
      {{.serverBits = 9, .clientBits = 9}, {}},
      {{.serverBits = 10}, {.clientBits = 9}},
      {{.serverBits = 8}, {.serverBits = 12}},  // held to 8: declined, messages go plain
      {{.clientBits = 8}, {.serverBits = 8}},
      {{}, {.clientBits = 8}},
      {{.serverBits = 12, .clientBits = 13, .serverNoContext = true}, {.clientBits = 11, .clientNoContext = true}},
  };
  for (size_t n = 0; n < settings.size(); ++n) {
    Pair pair(settings[n].first, settings[n].second);
    // Index 5 is the row whose client holds the server to 8 bits. Adding or moving rows above it
    // means changing this number.
    bool expectActive = n != 5;
    ASSERT_EQ(pair.server.Compression(), expectActive) << n;
    ASSERT_EQ(pair.client.Compression(), expectActive) << n;
    for (int m = 0; m < 12; ++m) {
      // The sizes run through twice. The largest, 70000, exceeds both the 32768-octet window and
      // what a 16-bit length can express.
      size_t size = std::vector<size_t>{0, 1, 5, 100, 4000, 70000}[m % 6];
      // Messages 3, 7 and 11 are pure noise, with sizes 100, 1 and 70000, so data that cannot
      // shrink is mixed in between the compressible messages.
      TIdBytes message = RandomPayload(rng, size, m % 4 != 3);
      EXPECT_EQ(Send(pair.server, pair.client, message), message) << "setting " << n << " message " << m;
      EXPECT_EQ(Send(pair.client, pair.server, message), message) << "setting " << n << " message " << m;
    }
  }
}

TEST(PerMessageDeflate, AgreedWindowLimitsWhatWeSend) {
  // A raw inflater with exactly the agreed window must read what we send:
  // repeats 1000 bytes back would break a 9-bit window.
  std::mt19937 rng(1);
  // Noise has no repeats worth using, so the only gain possible in the doubled message is the
  // second half, exactly 1000 octets after the first.
  TIdBytes block = RandomPayload(rng, 1000, false);
  TIdBytes message = block;
  message.insert(message.end(), block.begin(), block.end());
  for (int32_t bits : {9, 10, 15}) {
    auto server = Side(appServer);
    ASSERT_TRUE(server->DecodeExtension("permessage-deflate; server_max_window_bits=" + IntToStr(bits)));
    TIdBytes payload;
    server->Deflate(message, payload);
    // Puts back the four octets that permessage-deflate removes from the end of a message, since
    // zlib is called directly here.
    payload.insert(payload.end(), {0x00, 0x00, 0xff, 0xff});
    z_stream z{};
    // Negative bits tell zlib to expect raw deflate data without a zlib header.
    ASSERT_EQ(inflateInit2(&z, -bits), Z_OK);
    // The 16 spare octets make surplus output visible as a wrong size instead of cutting it off.
    TIdBytes out(message.size() + 16);
    z.next_in = payload.data();
    z.avail_in = uInt(payload.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int rc = inflate(&z, Z_SYNC_FLUSH);
    // Z_BUF_ERROR is not fatal in zlib and just means that no further progress was possible. The
    // message ends in a flush and not in a final block, so Z_STREAM_END is not expected.
    EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << bits << ": " << rc;
    // avail_out is the room left over, so this keeps exactly the octets that were written.
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    EXPECT_EQ(out, message) << bits;
    // With the full window the repeat costs next to nothing.
    if (bits == 15) {
      // The message has 2000 octets and its first 1000 do not shrink, which leaves fewer than 100
      // for the whole second half.
      EXPECT_LT(payload.size(), 1100u);
    }
  }
}

TEST(DeflateFrame, RoundTripsAndKeepsItsContext) {
  TnyxWSExtensions client, server;
  client.SetMode(appClient);
  server.SetMode(appServer);
  client.DeflateFrame()->Enabled = true;
  server.DeflateFrame()->Enabled = true;
  // The bare name serves as the offer for the server and as the answer for the client, and
  // decoding it makes the extension active on both.
  server.DecodeExtensions("x-webkit-deflate-frame");
  client.DecodeExtensions("x-webkit-deflate-frame");
  ASSERT_TRUE(server.DeflateFrame()->Active);
  ASSERT_TRUE(client.DeflateFrame()->Active);
  // A small own window never makes the peer's inflater fail: it reads with
  // the full window whatever we use.
  server.DeflateFrame()->SetWindowBits(8);
  std::mt19937 rng(2);
  // Noise of 20000 octets does not shrink by itself, but a repeat of it still lies within a window
  // of 32768. Any saving in the second round therefore comes from the kept context.
  TIdBytes message = RandomPayload(rng, 20000, false);
  size_t first = 0;
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(Send(server, client, message), message) << m;
    TBytesStream stream(message);
    client.WriteStream(&stream);
    // The second refers back to the first.
    if (m == 0) first = size_t(stream.Size());
    if (m == 1) {
      // The size is measured before ReadStream below turns the stream back into the message.
      EXPECT_LT(size_t(stream.Size()), first / 4);
    }
    uint8_t byte0 = 0x82;
    client.EncodeHeader(byte0);
    // The frame starts as 0x82, final and binary, and with the compression bit 0x40 becomes 0xC2.
    EXPECT_EQ(byte0, 0xC2);
    server.DecodeHeader(byte0);
    // Needed for more than the comparison: the server has to read what the client sent, or its
    // inflater would lack the history that the next round refers to.
    server.ReadStream(&stream);
    EXPECT_EQ(stream.Bytes(), message) << m;
  }
}

TEST(Extensions, EmptyAndUncompressedMessagesPassUnchanged) {
  Pair pair({}, {});
  TBytesStream empty;
  // At stream level an empty message stays empty, whereas calling Deflate directly yields one
  // octet, 0x00.
  pair.server.WriteStream(&empty);
  EXPECT_EQ(empty.Size(), 0);
  // The compression bit is set here, and still an empty payload must not produce output or an
  // error.
  pair.client.DecodeHeader(0xC1);
  pair.client.ReadStream(&empty);
  EXPECT_EQ(empty.Size(), 0);
  // A null stream has to be accepted as nothing to do, in both directions.
  pair.server.WriteStream(nullptr);
  pair.client.ReadStream(nullptr);
  // RSV1 clear: the payload is taken as it is.
  TBytesStream plain(Bytes("plain"));
  // Overrides the 0xC1 recorded above. If that bit lingered, the plain text would be handed to the
  // inflater.
  pair.client.DecodeHeader(0x81);
  pair.client.ReadStream(&plain);
  EXPECT_EQ(Text(plain.Bytes()), "plain");
}

// ---- hostile input -------------------------------------------------------------------

TEST(PerMessageDeflate, InflateBombStopsAtTheLimit) {
  // 1048576 octets, the number that the error text below has to name.
  constexpr uint64_t kLimit = 1 << 20;
  // 16 MiB of zeros, sixteen times the limit, compress to less than a hundredth of their size.
  TIdBytes zeros(16 << 20);
  auto sender = Side(appServer);
  TIdBytes bomb;
  sender->Deflate(zeros, bomb);
  ASSERT_LT(bomb.size(), zeros.size() / 100);

  auto client = Side(appClient);
  TIdBytes out;
  try {
    client->Inflate(bomb, out, kLimit);
    ADD_FAILURE() << "no exception";
  } catch (const EDecompressionSizeError& e) {
    EXPECT_STREQ(e.what(), "Inflated message exceeds the limit of 1048576 bytes");
  }
  EXPECT_LE(out.size(), kLimit);
  // The capacity counts as well as the size: the buffer must not grow beyond the limit before the
  // excess is noticed.
  EXPECT_LE(out.capacity(), kLimit);

  // Exactly the limit is fine, one byte past it is not.
  for (uint64_t size : {kLimit, kLimit + 1}) {
    // New sides for each size, so the second payload does not depend on a window left by the
    // first.
    auto s = Side(appServer);
    auto c = Side(appClient);
    TIdBytes payload, plain;
    s->Deflate(TIdBytes(size, 'x'), payload);
    if (size == kLimit) {
      c->Inflate(payload, plain, kLimit);
      EXPECT_EQ(plain.size(), kLimit);
    } else {
      EXPECT_THROW(c->Inflate(payload, plain, kLimit), EDecompressionSizeError);
    }
  }

  // Through the streams: the extensions' MaxMessageSize.
  TnyxWSExtensions ext;
  ext.SetMode(appClient);
  ext.PerMessage_Deflate()->Enabled = true;
  ext.DecodeExtensions("permessage-deflate");
  // ReadStream takes no limit of its own, so the one set here has to reach the inflater.
  ext.MaxMessageSize = kLimit;
  TBytesStream stream(bomb);
  // 0xC2 carries the compression bit. Without this call ReadStream would take the payload as plain
  // data and nothing would be inflated.
  ext.DecodeHeader(0xC2);
  EXPECT_THROW(ext.ReadStream(&stream), EDecompressionSizeError);
}

TEST(PerMessageDeflate, CorruptPayloadIsAZlibError) {
  auto client = Side(appClient);
  TIdBytes out;
  try {
    // BTYPE 11 is reserved.
    client->Inflate(Bytes({0xff, 0xff, 0xff}), out);
    ADD_FAILURE() << "no exception";
  } catch (const EDecompressionError& e) {
    EXPECT_STREQ(e.what(), "ZLib Error (-3)");
    // zlib defines Z_DATA_ERROR as -3, so the code kept in the exception agrees with its text.
    EXPECT_EQ(e.ErrorCode, Z_DATA_ERROR);
    EXPECT_EQ(e.ClassName(), "EDecompressionError");
  }
  // The stream starts afresh: the next (self-contained) message is read.
  out.clear();
  // Uses the same client as the failed call. The message must be one that needs no history, as the
  // old window cannot be relied on after an error.
  client->Inflate(Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}), out);
  EXPECT_EQ(Text(out), "Hello");
}

// With appNone there is no telling whether the server's or the client's window and flag apply, so
// both directions must throw instead of picking one, even though the extension is enabled.
TEST(PerMessageDeflate, NeedsASide) {
  auto ext = Side(appNone);
  TIdBytes out;
  EXPECT_THROW(ext->Deflate(Bytes("x"), out), EAssertionFailed);
  EXPECT_THROW(ext->Inflate(Bytes({0x00}), out), EAssertionFailed);
}

}  // namespace
