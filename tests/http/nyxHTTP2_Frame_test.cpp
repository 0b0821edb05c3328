/*
 * Feeds hand-built HTTP/2 frames to a server-side reading engine and checks the events it raises,
 * the octets it writes back and the errors it throws. Small builders turn a type, flags, a stream
 * and a payload into wire octets, which are joined with + and read by a Reader that turns
 * callbacks into short strings for comparison. Protocol errors arrive as exceptions that ask for
 * either GOAWAY or RST_STREAM; after the latter, the tests call StreamReset and read on from
 * LastReadTaken. Rate limits depend on time, so the flood tests install a clock driven by the
 * shared gNow. The last part pairs a reading with a writing engine and lets python3-h2 judge the
 * resulting wire octets.
 */
#include "http/nyxHTTP2_Frame.h"

#include <gtest/gtest.h>

#include <sstream>

#include "http/HTTP2TestSupport.h"
#include "support/TestClock.h"
#include "toolkit/nyxBase_Helpers.h"

using namespace nyx;
using nyx::h2test::FromHex;
using nyx::h2test::ToHex;

namespace {

// The length field is taken from the payload and nothing is checked here, so callers can build
// frames the engine must refuse, such as a DATA frame of 16385 octets or a PING with 7.
TIdBytes Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TIdBytes& aPayload) {
  TIdBytes out(9);
  H2WriteFrameHeader(out.data(), static_cast<uint32_t>(aPayload.size()), aType, aFlags, aStream);
  out.insert(out.end(), aPayload.begin(), aPayload.end());
  return out;
}

// A new encoder for each call starts with an empty dynamic table, so the block refers only to
// static entries or to ones it adds itself. It therefore decodes correctly whatever blocks the
// reader saw before. Tests that need the table to carry over between blocks keep their own encoder
// instead.
TIdBytes Block(const TnyxHTTP2_HeaderFields& aFields) {
  TnyxHTTP2_HPACK e;
  TIdBytes out;
  e.Encode(aFields, out);
  return out;
}

// The smallest request accepted here: dropping one of these pseudo-headers is an error case below.
// Keep :method first, because the content-length test changes it through fields[0].
const TnyxHTTP2_HeaderFields kGet = {
    {":method", "GET", false}, {":scheme", "http", false}, {":path", "/", false}, {":authority", "x", false}};

// The left side is taken by value, so chains of + leave named frames unchanged and a test can use
// the same frame again.
TIdBytes operator+(TIdBytes a, const TIdBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TIdBytes Settings() { return Frame(h2ftSETTINGS, 0, 0, {}); }
// The defaults give a valid PING. Another stream or length produces the two invalid forms used in
// the error table, and the payload octets are all 7.
TIdBytes Ping(uint32_t aStream = 0, size_t aLength = 8) { return Frame(h2ftPING, 0, aStream, TIdBytes(aLength, 7)); }
// Without END_HEADERS in aFlags the block stays open, and the engine then accepts nothing but a
// CONTINUATION of the same stream. Several error cases begin this way.
TIdBytes Headers(uint32_t aStream, uint8_t aFlags, const TnyxHTTP2_HeaderFields& aFields = kGet) {
  return Frame(h2ftHEADERS, aFlags, aStream, Block(aFields));
}
TIdBytes Data(uint32_t aStream, uint8_t aFlags, size_t aLength) {
  return Frame(h2ftDATA, aFlags, aStream, TIdBytes(aLength, 'd'));
}

// The test clock: the engine reads time through CurrentTicks().
uint64_t gNow = 1000;
// Reads the global at each call, so a test can move time forward by changing gNow while this
// function is installed as the tick source.
uint64_t TestNow() { return gNow; }

// A server's reading engine with its events counted and its writes kept.
struct Reader {
  // The callbacks set below capture this, so a Reader has to stay where it was constructed; a
  // copy's events would be added to the original's lists.
  TnyxHTTP2_Frame Engine{h2frServerRead};
  std::vector<std::string> Events;
  TIdBytes Written;
  Reader() {
    Engine.OnReadFramePing = [this](auto&, auto&) { Events.push_back("ping"); };
    // An ACK gets its own name, so a test that compares event lists notices when the engine
    // confuses it with ordinary settings.
    Engine.OnReadFrameSettings = [this](auto&, auto& f) { Events.push_back(f.ACK ? "settings-ack" : "settings"); };
    // The text is the word request, the stream, the URL and the body length: 15 octets of DATA on
    // stream 1 for "/" give "request 1 / 15". The event comes when the stream has ended, so the
    // length is that of the whole body.
    Engine.OnReadStreamResponse = [this](auto&, TnyxHTTP2_StreamResponse& s) {
      Events.push_back("request " + std::to_string(s.StreamIdentifier) + " " + s.Request().URL + " " +
                       std::to_string(s.DataLength));
    };
    // The parts are joined at once and copied into Written, so nothing here depends on how long
    // the engine keeps the buffers behind them.
    Engine.OnWriteBytes = [this](auto&, TnyxHTTP2WriteParts p) {
      auto b = H2JoinParts(p);
      Written.insert(Written.end(), b.begin(), b.end());
    };
  }
  void Read(const TIdBytes& aBytes) { Engine.ReadBytes(aBytes); }
};

// A PING takes 17 octets, 9 of header and 8 of payload. The first call stops after 5, inside the
// header, so the engine must keep them and raise nothing. The last read puts two frames into one
// call, which brings the count from 1 to 3.
TEST(HTTP2Frame, HeaderSplitAcrossCallsIsProcessedOnce) {
  Reader r;
  TIdBytes ping = Ping();
  r.Read(TIdBytes(ping.begin(), ping.begin() + 5));
  EXPECT_EQ(r.Engine.ReadState(), h2rsHeaderWait);
  EXPECT_TRUE(r.Events.empty());
  r.Read(TIdBytes(ping.begin() + 5, ping.end()));
  EXPECT_EQ(r.Events, std::vector<std::string>{"ping"});
  r.Read(Ping() + Settings());
  EXPECT_EQ(r.Events.size(), 3u);
}

TEST(HTTP2Frame, AnySplitGivesTheSameEvents) {
  // The input covers a body in two frames (10 + 5 = 15), an unknown frame type that must leave no
  // event, and a request that ends with its headers.
  const TIdBytes input = Settings() + Headers(1, h2flEND_HEADERS) + Data(1, 0, 10) + Data(1, h2flEND_STREAM, 5) +
                         Frame(11, 0, 0, {1, 2, 3}) + Headers(3, h2flEND_HEADERS | h2flEND_STREAM);
  Reader whole;
  whole.Read(input);
  EXPECT_EQ(whole.Events, (std::vector<std::string>{"settings", "request 1 / 15", "request 3 / 0"}));
  // The steps are chosen around the 9-octet frame header: 1 cuts at every octet, 9 is exactly one
  // header, 10 takes one octet of payload with it, and 2, 7 and 13 shift the cuts from frame to
  // frame.
  for (size_t step : {1, 2, 7, 9, 10, 13}) {
    Reader split;
    // The end of each piece is clipped to the input size, so the last one may be shorter than the
    // step.
    for (size_t i = 0; i < input.size(); i += step)
      split.Read(TIdBytes(input.begin() + i, input.begin() + std::min(input.size(), i + step)));
    EXPECT_EQ(split.Events, whole.Events) << "step " << step;
  }
}

TEST(HTTP2Frame, MaxFrameSizeEdgeAndTopBitOfTheStreamId) {
  Reader r;
  r.Read(Settings() + Headers(1, h2flEND_HEADERS));
  // 16384 is the largest payload allowed until a SETTINGS frame raises it, so this one must pass.
  // The error table holds the neighbouring case with 16385.
  r.Read(Data(1, 0, 16384));
  TIdBytes topBit = Data(1, h2flEND_STREAM, 1);
  // Octet 5 is the first of the four stream identifier octets, after three for the length, one for
  // the type and one for the flags. Its top bit is reserved and must be ignored: 0x80000001 has to
  // be read as stream 1, which makes the total 16384 + 1 = 16385.
  topBit[5] |= 0x80;
  r.Read(topBit);
  EXPECT_EQ(r.Events.back(), "request 1 / 16385");
}

// Input is a function, so its frames are built while its case runs. Setup, when given, changes
// limits or plays earlier traffic on the engine first. Code and Response are separate because the
// same code can end the connection in one case and a single stream in another.
struct ErrorCase {
  const char* Rule;
  std::function<TIdBytes()> Input;
  Th2ErrorCodes Code;
  Th2ErrorResponse Response;
  const char* Message;
  std::function<void(TnyxHTTP2_Frame&)> Setup = nullptr;
};

// Every row must throw, and the code, the response and the full message text are all compared.
// Changing a message in the engine therefore means changing its row here.
TEST(HTTP2Frame, ProtocolErrorsCarryTheRFCCodes) {
  const ErrorCase cases[] = {
      {"length above MaxFrameSize", [] { return Data(1, 0, 16385); }, h2erFRAME_SIZE_ERROR, h2errGO_AWAY,
       "Frame size greater than MaxFrameSize: 16384"},
      {"PING on a stream", [] { return Ping(1); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       "PING FRAME: Stream Identifier can not be greater than zero."},
      {"PING of 7 octets", [] { return Ping(0, 7); }, h2erFRAME_SIZE_ERROR, h2errGO_AWAY,
       "PING FRAME: Frame size must be 8 octets."},
      {"SETTINGS on a stream", [] { return Frame(h2ftSETTINGS, 0, 1, {}); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       "SETTINGS FRAME: Stream Identifier can not be greater than zero."},
      {"SETTINGS ACK with payload", [] { return Frame(h2ftSETTINGS, h2flACK, 0, TIdBytes(6)); },
       h2erFRAME_SIZE_ERROR, h2errGO_AWAY, "When Settings FRAME has ACK enabled, payload must be empty."},
      {"SETTINGS max frame size 16383", [] { return Frame(h2ftSETTINGS, 0, 0, {0, 5, 0, 0, 0x3f, 0xff}); },
       h2erPROTOCOL_ERROR, h2errGO_AWAY, "Invalid Max Frame Size"},
      {"open block then PING", [] { return Headers(1, 0) + Ping(); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
      {"open block then CONTINUATION of another stream",
       [] { return Headers(1, 0) + Frame(h2ftCONTINUATION, h2flEND_HEADERS, 3, {}); }, h2erPROTOCOL_ERROR,
       h2errGO_AWAY, "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
      {"CONTINUATION without a block", [] { return Frame(h2ftCONTINUATION, h2flEND_HEADERS, 1, {}); },
       h2erPROTOCOL_ERROR, h2errGO_AWAY, "CONTINUATION frame must be preceded by Frame with no EndHeaders."},
      {"unknown type inside a block", [] { return Headers(1, 0) + Frame(11, 0, 0, {}); }, h2erPROTOCOL_ERROR,
       h2errGO_AWAY, "UNKNOWN frame must be preceded by Frame with no EndHeaders."},
      {"HEADERS on an even stream", [] { return Headers(2, h2flEND_HEADERS); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       "Received Stream Identifier is Even."},
      {"new stream below the last", [] { return Headers(3, h2flEND_HEADERS) + Headers(1, h2flEND_HEADERS); },
       h2erPROTOCOL_ERROR, h2errGO_AWAY, "StreamIdentifier is lower than LAST Stream Received."},
      {"DATA on an idle stream", [] { return Data(1, 0, 1); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       "Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
      {"DATA after END_STREAM", [] { return Headers(1, h2flEND_HEADERS | h2flEND_STREAM) + Data(1, 0, 1); },
       h2erSTREAM_CLOSED, h2errGO_AWAY,
       "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
      {"DATA on a finished stream", [] { return Data(1, 0, 1); }, h2erSTREAM_CLOSED, h2errRST_STREAM,
       "DATA FRAME: Stream Identifier already closed.",
       [](TnyxHTTP2_Frame& e) {
         // The earlier request is completed and its record removed before the input arrives. That
         // is the difference from the row above: DATA after END_STREAM ends the connection while
         // the record exists, but once it is deleted the same frame only resets the stream.
         e.ReadBytes(Headers(1, h2flEND_HEADERS | h2flEND_STREAM));
         e.DeleteStreamRequest(1);
       }},
      {"DATA zero", [] { return Data(0, 0, 1); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       "DATA FRAME: Stream Identifier can not be zero."},
      {"request without :authority",
       [] {
         // The other three pseudo-headers are present and valid, so the missing one is the sole
         // reason for the error.
         return Headers(1, h2flEND_HEADERS | h2flEND_STREAM,
                        {{":method", "GET", false}, {":scheme", "http", false}, {":path", "/", false}});
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, "PSEUDO-HEADER :authority not found."},
      {"duplicate pseudo-header",
       [] {
         // A copy of the valid request gets a second :path, which puts the duplicate among the
         // pseudo-headers and not behind an ordinary field, where a different rule would apply.
         auto f = kGet;
         f.push_back({":path", "/2", false});
         return Headers(1, h2flEND_HEADERS | h2flEND_STREAM, f);
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, "PSEUDO-HEADER field cannot be duplicated."},
      {"upper-case name",
       [] {
         auto f = kGet;
         f.push_back({"Content-Type", "x", false});
         return Headers(1, h2flEND_HEADERS, f);
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, "HEADER name cannot contain UPPERCASE letters."},
      {"connection header",
       [] {
         auto f = kGet;
         f.push_back({"connection", "x", false});
         return Headers(1, h2flEND_HEADERS, f);
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, "CONNECTION HEADER fields are not allowed."},
      {"te gzip",
       [] {
         auto f = kGet;
         f.push_back({"te", "gzip", false});
         return Headers(1, h2flEND_HEADERS, f);
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, "TE HEADER must not contain any value other than \"trailers\"."},
      {"content-length 5 with 4 octets",
       [] {
         // The mismatch can be known only when the stream ends: 4 octets are fewer than the
         // promised 5, but more might still come until END_STREAM is seen.
         auto f = kGet;
         f.push_back({"content-length", "5", false});
         return Headers(1, h2flEND_HEADERS, f) + Data(1, h2flEND_STREAM, 4);
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, "CONTENT-LENGTH is not equal the DATA frame payload length"},
      {"zero window increment", [] { return Frame(h2ftWINDOW_UPDATE, 0, 0, {0, 0, 0, 0}); }, h2erPROTOCOL_ERROR,
       h2errGO_AWAY, "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
      {"RST_STREAM of 3 octets", [] { return Frame(h2ftRST_STREAM, 0, 1, {0, 0, 0}); }, h2erFRAME_SIZE_ERROR,
       h2errGO_AWAY, "Frame Size Error."},
      {"DATA past the connection window",
       [] {
         // Setup lowers the connection window to 20000. The first 16000 octets fit and leave 4000,
         // so the second 16000 do not. Each frame stays below 16384 so that the frame size check
         // cannot answer first.
         TIdBytes in = Headers(1, h2flEND_HEADERS);
         for (int i = 0; i < 2; ++i) in = in + Data(1, 0, 16000);
         return in;
       },
       h2erFLOW_CONTROL_ERROR, h2errGO_AWAY, "DATA FRAME: connection window exceeded.",
       [](TnyxHTTP2_Frame& e) { e.ReadWindowSize = 20000; }},
      {"too many concurrent streams",
       [] { return Headers(1, h2flEND_HEADERS) + Headers(3, h2flEND_HEADERS) + Headers(5, h2flEND_HEADERS); },
       h2erREFUSED_STREAM, h2errRST_STREAM, RSH2ConcurrentStreams,
       [](TnyxHTTP2_Frame& e) { e.MaxConcurrentStreams = 2; }},
      {"CONTINUATION flood",
       [] {
         // The frames after HEADERS have no payload, so the limit on empty frames is reached and
         // not the one on the number of CONTINUATION frames, which the next row tests.
         TIdBytes in = Headers(1, 0);
         for (int i = 0; i < 200; ++i) in = in + Frame(h2ftCONTINUATION, 0, 1, {});
         return in;
       },
       h2erENHANCE_YOUR_CALM, h2errGO_AWAY, "Too many empty frames."},
      {"CONTINUATION count",
       [] {
         // One octet of payload keeps these frames from counting as empty, which leaves their
         // number as the thing that is limited.
         TIdBytes in = Frame(h2ftHEADERS, 0, 1, {0x82});
         for (int i = 0; i < 200; ++i) in = in + Frame(h2ftCONTINUATION, 0, 1, {0x82});
         return in;
       },
       h2erENHANCE_YOUR_CALM, h2errGO_AWAY, "CONTINUATION flood."},
      {"header block octets",
       [] {
         // Twenty frames of 16000 octets make 320000. The limit on octets has to stop them while
         // the number of frames is still far below the 200 used in the row above.
         TIdBytes in = Frame(h2ftHEADERS, 0, 1, {});
         for (int i = 0; i < 20; ++i) in = in + Frame(h2ftCONTINUATION, 0, 1, TIdBytes(16000, 0x20));
         return in;
       },
       h2erENHANCE_YOUR_CALM, h2errGO_AWAY, "Header block larger than the limit."},
      {"PING flood",
       [] {
         // One more than the 1000 control frames that may be read while the clock stands still, so
         // the last PING is the one refused.
         TIdBytes in;
         for (int i = 0; i < 1001; ++i) in = in + Ping();
         return in;
       },
       h2erENHANCE_YOUR_CALM, h2errGO_AWAY, "PING flood."},
      {"SETTINGS flood",
       [] {
         TIdBytes in;
         for (int i = 0; i < 1001; ++i) in = in + Settings();
         return in;
       },
       h2erENHANCE_YOUR_CALM, h2errGO_AWAY, "SETTINGS flood."},
      {"rapid reset",
       [] {
         // The loop condition gives the odd identifiers 1 to 203, which is 102 streams, each
         // opened and reset at once. None of them finishes, so nothing is paid back to the reset
         // budget.
         TIdBytes in;
         for (uint32_t id = 1; id < 2 * 102; id += 2)
           in = in + Headers(id, h2flEND_HEADERS) + Frame(h2ftRST_STREAM, 0, id, {0, 0, 0, 8});
         return in;
       },
       h2erENHANCE_YOUR_CALM, h2errGO_AWAY, "Too many streams reset."},
      {"HPACK fault", [] { return Frame(h2ftHEADERS, h2flEND_HEADERS, 1, {0x80}); }, h2erCOMPRESSION_ERROR,
       h2errGO_AWAY, RSHPackItemNotFound},
      {"request body above the limit",
       [] { return Headers(1, h2flEND_HEADERS) + Data(1, 0, 600); }, h2erENHANCE_YOUR_CALM, h2errRST_STREAM,
       "DATA FRAME: body larger than the limit.", [](TnyxHTTP2_Frame& e) { e.MaxRequestBodySize = 500; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    // A new engine for each row keeps budgets, windows and stream records from one case out of the
    // next.
    Reader r;
    // Time stands still: the floods are bounded by rate, and a slow run
    // must not refill the budget between their frames.
    gNow = 1000;
    TnyxScopedTicksSource still(TestNow);
    // Runs outside the try block, so an error raised by the preparation is not mistaken for the
    // one under test.
    if (c.Setup) c.Setup(r.Engine);
    try {
      r.Read(c.Input());
      ADD_FAILURE() << "accepted";
    } catch (const TnyxHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode, c.Code);
      EXPECT_EQ(e.ErrorResponse, c.Response);
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

// A malformed request (RFC 9113 sections 8.1.1, 8.2, 8.3, 8.5) resets its
// own stream; the engine reads on from the next frame, its header table in
// step: the next stream's block, coded against the same table, is served.
TEST(HTTP2Frame, MalformedRequestsResetOnlyTheirStream) {
  // Takes the fields by value, so kGet remains valid for the next row. The additions go to the
  // end, after the pseudo-headers.
  const auto with = [](TnyxHTTP2_HeaderFields aFields, std::initializer_list<TnyxHTTP2_HeaderField> aMore) {
    aFields.insert(aFields.end(), aMore);
    return aFields;
  };
  const auto without = [](const char* aName) {
    TnyxHTTP2_HeaderFields f;
    for (const auto& x : kGet)
      if (x.Name != aName) f.push_back(x);
    return f;
  };
  // Each list breaks one rule. Where a pseudo-header has to stand in a certain place, the row
  // removes :authority and adds it again in the wanted order.
  const struct {
    const char* Name;
    TnyxHTTP2_HeaderFields Fields;
  } cases[] = {
      {"CONNECT with :path", {{":method", "CONNECT", false}, {":authority", "x:443", false}, {":path", "/", false}}},
      {"CONNECT with :scheme",
       {{":method", "CONNECT", false}, {":authority", "x:443", false}, {":scheme", "http", false}}},
      {"connection", with(kGet, {{"connection", "close", false}})},
      {"transfer-encoding", with(kGet, {{"transfer-encoding", "chunked", false}})},
      {"keep-alive", with(kGet, {{"keep-alive", "1", false}})},
      {"upgrade", with(kGet, {{"upgrade", "h2c", false}})},
      {"te other than trailers", with(kGet, {{"te", "gzip", false}})},
      {"an upper-case name", with(kGet, {{"X-Up", "1", false}})},
      {"a blank in a name", with(kGet, {{"x up", "1", false}})},
      {"a colon inside a name", with(kGet, {{"x:up", "1", false}})},
      {"a line break in a value", with(kGet, {{"x-a", "1\r\nx-b: 2", false}})},
      {"NUL in a value", with(kGet, {{"x-a", String("1\0" "2", 3), false}})},
      {"a blank ending a value", with(kGet, {{"x-a", "1 ", false}})},
      {"no :method", without(":method")},
      {"no :path", without(":path")},
      {"no :scheme", without(":scheme")},
      {"an empty :path", with(without(":path"), {{":path", "", false}})},
      {"two :path", with(kGet, {{":path", "/2", false}})},
      {"two :method", with(kGet, {{":method", "GET", false}})},
      {"an unknown pseudo-header", with(without(":authority"), {{":authority", "x", false}, {":foo", "1", false}})},
      {"a pseudo-header after a field", with(without(":authority"), {{"x-a", "1", false}, {":authority", "x", false}})},
      {":status in a request", with(without(":authority"), {{":authority", "x", false}, {":status", "200", false}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader r;
    // Both blocks come from one encoder, in the order in which they are sent, so the second can
    // refer to table entries the first one added. If the engine stopped decoding at the first bad
    // field, its table would fall behind and the request on stream 3 would come out wrong.
    TnyxHTTP2_HPACK encoder;
    TIdBytes bad, good;
    encoder.Encode(c.Fields, bad);
    encoder.Encode(kGet, good);
    const TIdBytes input = Settings() + Frame(h2ftHEADERS, h2flEND_HEADERS | h2flEND_STREAM, 1, bad) +
                           Frame(h2ftHEADERS, h2flEND_HEADERS | h2flEND_STREAM, 3, good);
    // A view over the whole input, kept so that reading can continue from the point where the
    // exception interrupted it.
    TIdByteSpan rest(input);
    try {
      r.Engine.ReadBytes(rest);
      ADD_FAILURE() << "accepted";
      continue;
    } catch (const TnyxHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode, h2erPROTOCOL_ERROR);
      EXPECT_EQ(e.ErrorResponse, h2errRST_STREAM) << e.Message();
      EXPECT_EQ(e.StreamIdentifier, 1u);
    }
    // The engine is told that the reset has been answered, then reading goes on. LastReadTaken
    // counts what the failed call consumed, the bad frame included, so the view now begins at the
    // HEADERS of stream 3.
    r.Engine.StreamReset(1);
    r.Engine.ReadBytes(rest.subspan(r.Engine.LastReadTaken()));
    EXPECT_EQ(r.Events, (std::vector<std::string>{"settings", "request 3 / 0"}));
  }
}

// PING and SETTINGS are bounded by rate: bursts apart in time pass, a
// steady flood does not, however the peer reads our answers (nothing but
// time restores the budget).
TEST(HTTP2Frame, ControlFramesAreBoundedByRate) {
  struct TCase {
    const char* Name;
    int Rounds, PerRound;
    uint64_t MsBetweenFrames, MsBetweenRounds;
    size_t Answered;  // frames read before the flood was stopped (all when no stop)
  };
  // The expected counts fit a budget of 1000 frames restored at 100 a second. At one frame every 5
  // ms, half a frame returns between two reads, so frame k finds 1000 - 0.5 * (k - 1) left; that
  // is 1 for frame 1999 and too little for frame 2000. At 50 a second more is restored than spent,
  // and ten seconds refill the whole budget between bursts.
  const TCase cases[] = {
      {"bursts of 900 ten seconds apart", 5, 900, 0, 10000, 4500},
      {"bursts of 900 back to back", 5, 900, 0, 0, 1000},
      {"50 a second without end", 1, 20000, 20, 0, 20000},
      {"200 a second", 1, 20000, 5, 0, 1999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader r;
    uint64_t& now = gNow;
    now = 1000;
    TnyxScopedTicksSource moved(TestNow);
    bool stopped = false;
    try {
      // SETTINGS and PING alternate and still stop after 1000 together, which shows that they draw
      // on one budget. The clock moves after each frame and again after each round, so the first
      // frame is read at 1000.
      for (int round = 0; round < c.Rounds; ++round, now += c.MsBetweenRounds)
        for (int i = 0; i < c.PerRound; ++i, now += c.MsBetweenFrames) r.Read(i % 2 ? Ping() : Settings());
    } catch (const TnyxHTTP2Exception& e) {
      stopped = true;
      EXPECT_EQ(e.ErrorCode, h2erENHANCE_YOUR_CALM);
    }
    // A stop is expected exactly when fewer frames are answered than are sent, 1000 of 4500 in the
    // second row. The frame that exceeds the budget raises no event, so the event count is the
    // number accepted.
    EXPECT_EQ(stopped, c.Answered < size_t(c.Rounds * c.PerRound));
    EXPECT_EQ(r.Events.size(), c.Answered);
  }
}

// Errors name the frame's stream, whatever the answer: a RST_STREAM of the
// wrong size ends the connection yet still names its stream; a PRIORITY of
// the wrong size resets only its stream.
TEST(HTTP2Frame, SizeErrorsNameTheFramesStream) {
  // RST_STREAM must carry 4 octets and PRIORITY 5, so each payload is one too short or one too
  // long. The streams are opened first and have different numbers, so an identifier left at zero
  // or at a fixed value would be noticed.
  const struct {
    const char* Name;
    TIdBytes Input;
    Th2ErrorResponse Response;
    uint32_t Stream;
  } cases[] = {
      {"RST_STREAM of 3 octets", Headers(5, h2flEND_HEADERS) + Frame(h2ftRST_STREAM, 0, 5, {0, 0, 0}), h2errGO_AWAY, 5},
      {"RST_STREAM of 5 octets", Headers(7, h2flEND_HEADERS) + Frame(h2ftRST_STREAM, 0, 7, {0, 0, 0, 0, 8}),
       h2errGO_AWAY, 7},
      {"PRIORITY of 4 octets", Headers(3, h2flEND_HEADERS) + Frame(h2ftPRIORITY, 0, 3, {0, 0, 0, 1}), h2errRST_STREAM,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader r;
    try {
      r.Read(c.Input);
      ADD_FAILURE() << "accepted";
    } catch (const TnyxHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode, h2erFRAME_SIZE_ERROR);
      EXPECT_EQ(e.ErrorResponse, c.Response);
      EXPECT_EQ(e.StreamIdentifier, c.Stream);
    }
  }
}

// In the buffer modes the DATA event comes once, at the end of the stream,
// with the whole body; fragment mode sees each frame as it comes.
TEST(HTTP2Frame, DataEventCarriesTheWholeBodyInTheBufferModes) {
  const struct {
    Th2FragmentedData Mode;
    std::vector<std::string> Seen;
  } cases[] = {
      {h2fdOnlyBuffer, {"hello"}},
      {h2fdAll, {"hello"}},
      {h2fdOnlyFragmented, {"hel", "lo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Mode));
    Reader r;
    r.Engine.FragmentedData = c.Mode;
    std::vector<std::string> seen;
    // The handler keeps each call's text, which makes the number of events visible as well as
    // their content: "hel" and "lo" as two entries differ from a single "hello".
    r.Engine.OnReadFrameData = [&](auto&, TnyxHTTP2_Frame_Data& f) { seen.push_back(f.DataString()); };
    r.Read(Headers(1, h2flEND_HEADERS) + Frame(h2ftDATA, 0, 1, {'h', 'e', 'l'}) +
           Frame(h2ftDATA, h2flEND_STREAM, 1, {'l', 'o'}));
    EXPECT_EQ(seen, c.Seen);
  }
}

// A stream beyond the concurrent-stream limit is refused on its own: its
// block still feeds the decoder's table (later blocks refer to it), its late
// DATA is ignored, the session goes on, and refusals without end are a flood.
TEST(HTTP2Frame, StreamBeyondTheLimitIsRefusedAndTheSessionGoesOn) {
  Reader r;
  r.Engine.MaxConcurrentStreams = 1;
  TnyxHTTP2_HPACK enc;
  // All requests share one encoder and carry the same fields. After the first block the later ones
  // can be coded as references to the table, so they decode properly only if the blocks of refused
  // streams were processed too.
  const auto request = [&](uint32_t aStream, uint8_t aFlags) {
    TIdBytes block;
    enc.Encode({{":method", "GET", false}, {":scheme", "http", false}, {":path", "/again", false},
                {":authority", "x", false}, {"x-once", "indexed", false}},
               block);
    return Frame(h2ftHEADERS, aFlags, aStream, block);
  };
  // True only for a REFUSED_STREAM error that resets exactly this stream. A GOAWAY is thrown on to
  // the caller, which lets the loop below tell the end of the budget from one more refusal; a
  // request that is accepted gives false.
  const auto refused = [&](uint32_t aStream) {
    try {
      r.Read(request(aStream, h2flEND_HEADERS));
    } catch (const TnyxHTTP2Exception& e) {
      if (e.ErrorResponse == h2errGO_AWAY) throw;
      return e.ErrorCode == h2erREFUSED_STREAM && e.ErrorResponse == h2errRST_STREAM &&
             e.StreamIdentifier == aStream;
    }
    return false;
  };
  r.Read(request(1, h2flEND_HEADERS));
  ASSERT_TRUE(refused(3));
  // The peer may have sent this before it learned of the refusal. It must neither raise an error
  // nor add to the 2 octets counted for stream 1.
  r.Read(Data(3, h2flEND_STREAM, 10));
  r.Read(Data(1, h2flEND_STREAM, 2));
  // Stream 1 has ended but keeps its place until its record is deleted. With a limit of 1, stream
  // 5 can be accepted only after this call.
  r.Engine.DeleteStreamRequest(1);
  r.Read(request(5, h2flEND_HEADERS | h2flEND_STREAM));
  EXPECT_EQ(r.Events, (std::vector<std::string>{"request 1 /again 2", "request 5 /again 0"}));
  // Stream 5 stays open: every later stream is refused, up to the budget.
  int refusals = 0;
  uint32_t id = 7;
  try {
    // The bound of 1000 ends the loop should the engine go on refusing without a stop, and the
    // failure after it then reports that.
    for (; refusals < 1000; id += 2) {
      ASSERT_TRUE(refused(id)) << id;
      ++refusals;
    }
    ADD_FAILURE() << "refused without end";
  } catch (const TnyxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erENHANCE_YOUR_CALM);
    EXPECT_EQ(e.ErrorResponse, h2errGO_AWAY);
  }
  EXPECT_EQ(refusals, r.Engine.RapidResetLimit);
  // The refused records kept for late frames are bounded.
  EXPECT_LE(r.Engine.Streams().Count(), 200);
}

// A malformed content-length, or one the DATA does not match, resets its own
// stream; another stream open beside it still completes.
TEST(HTTP2Frame, ContentLengthIsStrictAndAStreamError) {
  struct TCase {
    const char* Name;
    std::vector<const char*> Values;  // one content-length field each
    std::vector<size_t> Data;         // DATA frames of stream 1, the last ends it
    bool Reset;
  };
  // Values are judged as text before they are compared with the DATA: signs, blanks, letters and
  // overflow are refused even where the number would match. Repeated values are accepted when they
  // agree, so "5, 5" passes with 5 octets and "5, 6" does not. Two frames of 3 octets pass the
  // promised 5 at the second one.
  const TCase cases[] = {
      {"trailing letters", {"12abc"}, {12}, true},
      {"negative", {"-1"}, {1}, true},
      {"plus sign", {"+5"}, {5}, true},
      {"hexadecimal", {"0x5"}, {5}, true},
      {"empty", {""}, {}, true},
      {"overflowing", {"99999999999999999999999"}, {5}, true},
      {"leading blank", {" 5"}, {5}, true},
      {"equal list", {"5, 5"}, {5}, false},
      {"equal fields", {"5", "5"}, {2, 3}, false},
      {"differing list", {"5, 6"}, {5}, true},
      {"differing fields", {"5", "6"}, {5}, true},
      {"DATA shorter", {"5"}, {4}, true},
      {"DATA longer", {"5"}, {3, 3}, true},
      {"no DATA for 5", {"5"}, {}, true},
      {"zero without DATA", {"0"}, {}, false},
      {"exact", {"5"}, {5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto fields = kGet;
    fields[0].Value = "POST";
    for (const char* v : c.Values) fields.push_back({"content-length", v, false});
    // With no DATA planned, the HEADERS frame has to end the stream itself. Stream 3 is opened
    // before the body of stream 1 arrives and closed after it, so an error on stream 1 always
    // falls in the middle of another live request.
    TIdBytes input = Settings() + Headers(1, c.Data.empty() ? h2flEND_HEADERS | h2flEND_STREAM : h2flEND_HEADERS, fields) +
                     Headers(3, h2flEND_HEADERS) + Data(3, 0, 1);
    size_t total = 0;
    for (size_t i = 0; i < c.Data.size(); ++i) {
      // The last frame carries END_STREAM. When a stream was already reset because of its header,
      // these frames still arrive and have to be dropped in silence.
      input = input + Data(1, i + 1 == c.Data.size() ? h2flEND_STREAM : uint8_t(0), c.Data[i]);
      total += c.Data[i];
    }
    input = input + Data(3, h2flEND_STREAM, 2);
    Reader r;
    // As the session reads: a stream error resets that stream, and reading
    // goes on with the next frame.
    TIdByteSpan rest(input);
    // A call that returns normally has read everything left, so the view is emptied. A stream
    // error moves the view past what was consumed, and the loop reads the remainder.
    while (!rest.empty()) {
      try {
        r.Engine.ReadBytes(rest);
        rest = {};
      } catch (const TnyxHTTP2Exception& e) {
        // A GOAWAY ends the test here, since there is no connection left on which to read the
        // remaining frames.
        ASSERT_EQ(e.ErrorResponse, h2errRST_STREAM) << e.Message();
        r.Events.push_back("reset " + std::to_string(e.StreamIdentifier) + " " + std::to_string(e.ErrorCode));
        rest = rest.subspan(std::min(r.Engine.LastReadTaken(), rest.size()));
        r.Engine.StreamReset(e.StreamIdentifier);
      }
    }
    const std::string first =
        c.Reset ? "reset 1 " + std::to_string(h2erPROTOCOL_ERROR) : "request 1 / " + std::to_string(total);
    // The whole list is compared, so a second reset for the same stream would also fail. The
    // length 3 for stream 3 is its 1 octet sent before and 2 sent after the body of stream 1.
    EXPECT_EQ(r.Events, (std::vector<std::string>{"settings", first, "request 3 / 3"}));
  }
}

// Streams reset for their content-length spend the reset budget: a peer
// cannot make us open and reset streams without end.
TEST(HTTP2Frame, MalformedStreamsSpendTheResetBudget) {
  Reader r;
  r.Engine.RapidResetLimit = 3;
  auto fields = kGet;
  fields.push_back({"content-length", "x", false});
  int resets = 0;
  try {
    // At most ten streams are tried, far more than the limit of 3. The first three are reset one
    // by one and the fourth must end the connection.
    for (uint32_t id = 1; id < 20; id += 2) {
      try {
        r.Read(Headers(id, h2flEND_HEADERS | h2flEND_STREAM, fields));
      } catch (const TnyxHTTP2Exception& e) {
        // Errors of a single stream are counted and the loop goes on; the one for the connection
        // is passed to the outer handler.
        if (e.ErrorResponse == h2errGO_AWAY) throw;
        ++resets;
      }
    }
    ADD_FAILURE() << "reset without end";
  } catch (const TnyxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erENHANCE_YOUR_CALM);
  }
  EXPECT_EQ(resets, 3);
}

TEST(HTTP2Frame, FinishedStreamsPayBackTheResetBudget) {
  Reader r;
  uint32_t id = 1;
  // Each round resets one stream and finishes another, 1 and 3 in the first, 5 and 7 in the
  // second. That makes 300 resets, many more than the rapid reset row needs to end the connection,
  // so they pass only because the finished streams give budget back.
  for (int i = 0; i < 300; ++i, id += 4) {
    r.Read(Headers(id, h2flEND_HEADERS) + Frame(h2ftRST_STREAM, 0, id, {0, 0, 0, 8}));
    r.Read(Headers(id + 2, h2flEND_HEADERS | h2flEND_STREAM));
    r.Engine.DeleteStreamRequest(id + 2);
  }
  EXPECT_EQ(r.Engine.Streams().Count(), 0);
}

// Empty DATA frames on one long upload: each frame with octets pays one
// back, so empty frames now and then never end the session, however long
// it runs, while empty frames that outnumber the others do.
TEST(HTTP2Frame, EmptyDataFramesAreCountedAgainstTheFramesWithOctets) {
  struct TCase {
    const char* Name;
    int Empty, Full, Rounds;  // per round: Empty empty frames, then Full with one octet
    bool Cut;
  };
  // The limit is 100 empty frames not yet paid back. A burst of 100 just fits and the 100 full
  // frames after it clear the count, while 101 with nothing between them do not fit. With three to
  // one the count grows by 2 a round: round 50 starts at 98 and its third empty frame makes 101.
  const TCase cases[] = {
      {"one empty frame in ten", 1, 9, 400, false},
      {"as many empty frames as others", 1, 1, 1000, false},
      {"bursts up to the limit between others", 100, 100, 5, false},
      {"only empty frames", 1, 0, 101, true},
      {"three empty frames to one with octets", 3, 1, 100, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader r;
    r.Read(Headers(1, h2flEND_HEADERS));
    TIdBytes round;
    for (int i = 0; i < c.Empty; ++i) round = round + Data(1, 0, 0);
    for (int i = 0; i < c.Full; ++i) round = round + Data(1, 0, 1);
    try {
      for (int i = 0; i < c.Rounds; ++i) r.Read(round);
      // The stream is ended by one more empty frame, so the request event can report the total: 9
      // full frames in 400 rounds give 3600 octets.
      r.Read(Data(1, h2flEND_STREAM, 0));
      EXPECT_FALSE(c.Cut) << "accepted";
      EXPECT_EQ(r.Events, std::vector<std::string>{"request 1 / " + std::to_string(c.Full * c.Rounds)});
    } catch (const TnyxHTTP2Exception& e) {
      EXPECT_TRUE(c.Cut) << e.Message();
      EXPECT_EQ(e.ErrorCode, h2erENHANCE_YOUR_CALM);
      EXPECT_EQ(e.Message(), "Too many empty frames.");
    }
  }
}

TEST(HTTP2Frame, UnknownFramesAndClosedStreamUpdatesAreIgnored) {
  Reader r;
  // The unknown frame names stream 5 and has every flag set. The request on stream 1 that follows
  // must still be accepted, so an ignored frame may not count as the highest stream seen.
  r.Read(Frame(0x0B, 0xff, 5, {1, 2, 3}) + Headers(1, h2flEND_HEADERS | h2flEND_STREAM));
  r.Engine.DeleteStreamRequest(1);
  // The three kinds of frame that may still cross with the end of a stream. They are read after
  // the record of stream 1 is gone and must neither throw nor raise an event.
  r.Read(Frame(h2ftWINDOW_UPDATE, 0, 1, {0, 0, 0, 1}) + Frame(h2ftRST_STREAM, 0, 1, {0, 0, 0, 8}) +
         Frame(h2ftPRIORITY, 0, 1, {0, 0, 0, 0, 1}));
  EXPECT_EQ(r.Events, std::vector<std::string>{"request 1 / 0"});
  EXPECT_TRUE(r.Engine.IsClosedStream(1));
  // Stream 3 has no record either, but it was never used, so it is idle and not closed.
  EXPECT_FALSE(r.Engine.IsClosedStream(3));
}

TEST(HTTP2Frame, TrailersEndTheStream) {
  Reader r;
  // The second HEADERS frame holds trailers because the request's own headers were already read.
  // It ends the stream, and the event is raised then, once, with the 3 octets of the body.
  r.Read(Headers(1, h2flEND_HEADERS) + Data(1, 0, 3) + Headers(1, h2flEND_HEADERS | h2flEND_STREAM, {{"x-t", "1", false}}));
  EXPECT_EQ(r.Events, std::vector<std::string>{"request 1 / 3"});
  EXPECT_EQ(r.Engine.GetStreamResponse(1)->Trailers.size(), 1u);
  // Headers again without END_STREAM are refused.
  Reader again;
  EXPECT_THROW(again.Read(Headers(1, h2flEND_HEADERS) + Headers(1, h2flEND_HEADERS, {{"x", "1", false}})),
               TnyxHTTP2Exception);
}

// What was consumed is credited back, so the peer's windows stay at most
// what we announced.
TEST(HTTP2Frame, ReceiveCreditsMatchTheOctetsConsumed) {
  Reader r;
  r.Read(Headers(1, h2flEND_HEADERS));
  int64_t total = 0;
  // The loop sends 200000 octets, several times the initial window of 65535. Without credit given
  // back on the way, the engine would have to refuse the DATA.
  for (int i = 0; i < 20; ++i) {
    r.Read(Data(1, 0, 10000));
    total += 10000;
  }
  // Parse the WINDOW_UPDATE frames written.
  int64_t connection = 0, stream = 0;
  // Steps from frame to frame by the 9 header octets plus the length read from the header. The
  // bound of 13 is the size of a complete WINDOW_UPDATE, so the reads at offsets 5 and 9 stay
  // inside the buffer.
  for (size_t p = 0; p + 13 <= r.Written.size(); p += 9 + H2ReadUInt24(&r.Written[p])) {
    ASSERT_EQ(r.Written[p + 3], h2ftWINDOW_UPDATE);
    const uint32_t inc = H2ReadUInt32(&r.Written[p + 9]);
    (H2ReadUInt32(&r.Written[p + 5]) == 0 ? connection : stream) += inc;
  }
  EXPECT_GT(connection, 0);
  EXPECT_LE(connection, total);
  // What is not yet credited must fit into one window, and the engine's own count has to be
  // smaller than the full window by just that amount. If the two drifted apart, the peer would
  // either stall or be cut off while keeping to the rules.
  EXPECT_LE(total - connection, h2DefaultWindowSize);
  EXPECT_EQ(connection, stream);
  EXPECT_EQ(r.Engine.ReadWindowSize, h2DefaultWindowSize - (total - connection));
}

TEST(HTTP2Frame, PostStreamReceivesTheBody) {
  Reader r;
  TMemoryStream body;
  int done = 0;
  // Setting the stream pointer sends the body to this sink. The object is a local of the test, so
  // the engine may write to it and hand it back but never free it.
  r.Engine.OnReadCreatePostStream = [&](auto&, const std::vector<String>&, TStream*& s) { s = &body; };
  r.Engine.OnReadDonePostStream = [&](auto&, const std::vector<String>&, TStream* s) {
    EXPECT_EQ(s, &body);
    ++done;
  };
  r.Engine.OnReadDiscardPostStream = [&](auto&, TStream*) { ADD_FAILURE() << "a finished body discarded"; };
  TnyxHTTP2_HeaderFields post = {
      {":method", "POST", false}, {":scheme", "http", false}, {":path", "/u", false}, {":authority", "x", false}};
  r.Read(Headers(1, h2flEND_HEADERS, post) + Data(1, 0, 7) + Data(1, h2flEND_STREAM, 3));
  EXPECT_EQ(body.Size(), 10);
  EXPECT_EQ(done, 1);
  // The octets went to the sink, 7 + 3 = 10, and must not be held in the record a second time.
  EXPECT_TRUE(r.Engine.GetStreamResponse(1)->Data.empty());
  // Handed to the done event, the sink is no longer the record's.
  r.Engine.DeleteStreamRequest(1);
}

// A request the owner answered on its head (refused): whatever its method,
// its DATA is dropped as it comes, its last frame or its trailers end the
// stream without a second request event, and past the allowance the rest
// is stopped with RST_STREAM NO_ERROR; what still comes for that stream,
// HEADERS included, is read and dropped, the connection going on.
TEST(HTTP2Frame, ARequestAnsweredOnItsHeadDropsItsBody) {
  const TnyxHTTP2_HeaderFields put = {
      {":method", "PUT", false}, {":scheme", "http", false}, {":path", "/u", false}, {":authority", "x", false}};
  const TnyxHTTP2_HeaderFields trailers = {{"x-trailer", "1", false}};
  struct TCase {
    const char* Name;
    TIdBytes Rest;
    bool Reset;
  } const cases[] = {
      {"its last DATA ends it", Data(1, 0, 7) + Data(1, h2flEND_STREAM, 3), false},
      {"its trailers end it", Headers(1, h2flEND_HEADERS | h2flEND_STREAM, trailers), false},
      {"DATA past the allowance stops it", Data(1, 0, 7) + Data(1, 0, 7), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader r;
    // The allowance is 10 octets: 7 + 3 uses it up exactly and passes, while 7 + 7 = 14 goes
    // beyond it.
    r.Engine.AnsweredBodyAllowance = 10;
    int sinks = 0;
    // Stands in for an owner that refuses the request. It leaves the sink pointer unset and marks
    // the record as answered. The callback gets no stream number, but the stream just opened is
    // the highest one, which is how the record is found.
    r.Engine.OnReadCreatePostStream = [&](TnyxHTTP2_Frame& f, const std::vector<String>&, TStream*&) {
      ++sinks;
      f.GetStreamResponse(f.HighestStreamIdentifier())->AnsweredOnHead = true;
    };
    r.Read(Headers(1, h2flEND_HEADERS, put));
    EXPECT_EQ(sinks, 1) << "a PUT's head is judged before its body";
    try {
      r.Read(c.Rest);
      EXPECT_FALSE(c.Reset);
      // The test never deletes the record here; the engine removes it by itself when the answered
      // stream ends.
      EXPECT_EQ(r.Engine.GetStreamResponse(1), nullptr) << "the stream ended";
    } catch (const TnyxHTTP2Exception& e) {
      EXPECT_TRUE(c.Reset) << e.Message();
      EXPECT_EQ(e.ErrorCode, h2erNO_ERROR);
      EXPECT_EQ(e.StreamIdentifier, 1u);
      // After its own reset the engine keeps the record, with ResetSent set, because that is how
      // it recognizes the frames that are still on their way and drops them.
      ASSERT_NE(r.Engine.GetStreamResponse(1), nullptr);
      EXPECT_TRUE(r.Engine.GetStreamResponse(1)->ResetSent);
      // Sent before the peer read the reset: dropped, no error.
      r.Read(Data(1, 0, 9) + Headers(1, h2flEND_HEADERS | h2flEND_STREAM, trailers));
    }
    // The message part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(r.Events.empty()) << r.Events.front();
    // The session goes on.
    r.Read(Headers(3, h2flEND_HEADERS | h2flEND_STREAM));
    EXPECT_EQ(r.Events.size(), 1u);
  }
}

// A post stream whose stream goes before its body ended (a reset, the
// connection closing) is handed back once, and never to the done event.
TEST(HTTP2Frame, PostStreamOfAnUnfinishedRequestIsDiscarded) {
  TnyxHTTP2_HeaderFields post = {
      {":method", "POST", false}, {":scheme", "http", false}, {":path", "/u", false}, {":authority", "x", false}};
  struct TCase {
    const char* Name;
    bool Reset;  // else the engine goes with the stream open
    uint64_t Limit = UINT64_MAX;
  } const cases[] = {{"RST_STREAM", true}, {"engine destroyed", false}, {"a body past the limit", false, 5}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared outside the inner block, so the sink outlives the engine, which may still hand it
    // back while being destroyed.
    TMemoryStream body;
    int done = 0, discarded = 0;
    {
      Reader r;
      r.Engine.OnReadCreatePostStream = [&](auto&, const std::vector<String>&, TStream*& s) { s = &body; };
      r.Engine.OnReadDonePostStream = [&](auto&, const std::vector<String>&, TStream*) { ++done; };
      r.Engine.OnReadDiscardPostStream = [&](auto&, TStream* s) {
        EXPECT_EQ(s, &body);
        ++discarded;
      };
      // The body is left unfinished on purpose: 7 octets and no END_STREAM, so the done event has
      // no reason to come.
      TIdBytes wire = Headers(1, h2flEND_HEADERS, post) + Data(1, 0, 7);
      if (c.Reset) {
        // The array starts zeroed, so writing the last of the four big-endian error code octets is
        // enough to set the code.
        uint8_t rst[h2FrameHeaderLength + 4] = {};
        H2WriteFrameHeader(rst, 4, h2ftRST_STREAM, 0, 1);
        rst[h2FrameHeaderLength + 3] = uint8_t(h2erCANCEL);
        wire.insert(wire.end(), rst, rst + sizeof rst);
      }
      r.Engine.MaxPostStreamSize = c.Limit;
      try {
        r.Read(wire);
        // Reached only when nothing was thrown, which is right for the rows without a limit. With
        // a limit of 5, the 7 octets must have ended in the handler below.
        EXPECT_EQ(c.Limit, UINT64_MAX) << "a stream error past the limit";
      } catch (const TnyxHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode, h2erENHANCE_YOUR_CALM);
        // The session answers with RST_STREAM; what is still in flight for
        // the stream is ignored, its end included.
        r.Engine.StreamReset(e.StreamIdentifier);
        EXPECT_EQ(discarded, 1);
        r.Read(Data(1, h2flEND_STREAM, 4));
        EXPECT_TRUE(r.Events.empty()) << r.Events.front();
      }
      // The frame that would pass the limit may not be written beyond it first: with a limit of 5,
      // the sink never holds more than 5 octets.
      EXPECT_LE(uint64_t(body.Size()), c.Limit);
      if (c.Reset) {
        EXPECT_EQ(discarded, 1);
      }
    }
    // Checked after the inner block, when the engine is gone. For the row with the open stream the
    // destructor has to hand the sink back; for the other two it must not do so a second time.
    EXPECT_EQ(discarded, 1);
    EXPECT_EQ(done, 0);
  }
}

// ---- python3-h2 as the peer ---------------------------------------------------

// The server side of a connection as the session will run it: a reading and
// a writing engine; protocol errors are answered as they ask.
struct TestServer {
  // The engines keep separate state, so what the peer announces has to be carried from In to Out
  // by the callbacks below. Both write to the same Wire, in the order in which the calls happen.
  TnyxHTTP2_Frame In{h2frServerRead};
  TnyxHTTP2_Frame Out{h2frServerWrite};
  TIdBytes Wire;
  TestServer() {
    Out.OnWriteBytes = [this](auto&, TnyxHTTP2WriteParts p) {
      auto b = H2JoinParts(p);
      Wire.insert(Wire.end(), b.begin(), b.end());
    };
    // The reading engine writes as well, for example its window updates, and these must take their
    // place between the answers in the same output.
    In.OnWriteBytes = Out.OnWriteBytes;
    In.OnReadFrameSettings = [this](auto&, TnyxHTTP2_Frame_Settings& f) {
      // An ACK is not answered; otherwise each side would keep confirming the other's
      // confirmation.
      if (f.ACK) return;
      // The peer's values limit what this server sends, so they go to the writing engine, and they
      // are applied before the ACK is written, because the ACK tells the peer that they are in
      // force.
      if (f.Received(h2sINITIAL_WINDOW_SIZE)) Out.SetWriteDataFramesInitialWindowSize(f.InitialWindowSize);
      if (f.Received(h2sMAX_FRAME_SIZE)) Out.SetWriteMaxFrameSize(f.MaxFrameSize);
      if (f.Received(h2sHEADER_TABLE_SIZE)) Out.HPACK().DynamicTableSizeLimit = f.HeaderTableSize;
      auto& ack = Out.Frame_Settings();
      ack.ACK = true;
      ack.WriteBytes();
    };
    In.OnReadFramePing = [this](auto&, TnyxHTTP2_Frame_Ping& f) {
      if (f.ACK) return;
      auto& p = Out.Frame_Ping();
      p.ACK = true;
      p.PayLoad = f.PayLoad;
      p.WriteBytes();
    };
    // Credit concerns sending and so belongs to the writing engine. Stream 0 stands for the
    // connection as a whole.
    In.OnReadFrameWindowUpdate = [this](auto&, TnyxHTTP2_Frame_WindowUpdate& f) {
      Out.SetWriteDataFramesWindowSize(f.StreamIdentifier, f.WindowSizeIncrement);
    };
    In.OnReadFrameRSTStream = [this](auto&, TnyxHTTP2_Frame_RSTStream& f) {
      // DATA still waiting for window space must not be sent on a stream the peer has reset.
      Out.WriteDataFrames().DropStream(f.StreamIdentifier);
    };
    In.OnReadStreamResponse = [this](auto&, TnyxHTTP2_StreamResponse& s) {
      auto& h = Out.Frame_Headers();
      // The frame object is used again for each response, so what the previous one left has to be
      // cleared first.
      h.Clear();
      h.StreamIdentifier = s.StreamIdentifier;
      h.EndStream = false;
      h.Headers = {":status:200", "server: nyx"};
      h.WriteBytes();
      auto& d = Out.Frame_Data();
      d.Clear();
      d.StreamIdentifier = s.StreamIdentifier;
      // The full body is handed over at once, whatever its size. The writing engine sends what the
      // peer's windows allow and holds the rest.
      d.EndStream = true;
      if (s.Request().URL == "/big")
        d.Data.assign(5000, 'b');
      else if (s.Request().URL == "/echo")
        d.Data = s.Data;
      else
        d.Data = {'h', 'e', 'l', 'l', 'o'};
      d.WriteBytes();
      // Comes last because s refers to the record that this call removes; URL and Data have been
      // used by then.
      In.DeleteStreamRequest(s.StreamIdentifier);
    };
    Out.Frame_Settings().WriteBytes();
  }
  bool GoneAway = false;
  void Read(TIdByteSpan aBytes) {
    // Later pieces are ignored, so nothing is written after the GOAWAY and it stays the last frame
    // the peer sees from an ended connection.
    if (GoneAway) return;  // the session disconnects after its GOAWAY
    try {
      In.ReadBytes(aBytes);
    } catch (const TnyxHTTP2Exception& e) {
      if (e.ErrorResponse == h2errRST_STREAM) {
        auto& rst = Out.Frame_RSTStream();
        rst.StreamIdentifier = e.StreamIdentifier;
        rst.ErrorCode = e.ErrorCode;
        rst.WriteBytes();
        Out.WriteDataFrames().DropStream(e.StreamIdentifier);
        return;
      }
      auto& g = Out.Frame_GoAway();
      // Tells the peer how far its streams were seen. The scenarios below check this number: the
      // rapid reset ends with 201, the 101st odd identifier.
      g.LastStreamid = In.HighestStreamIdentifier();
      g.ErrorCode = e.ErrorCode;
      g.AdditionalDebugData = e.Message();
      g.WriteBytes();
      GoneAway = true;
    }
  }
};

class HTTP2Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the python module the peer tests are skipped, not failed, so the other tests can
    // still run on such a machine.
    if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0) GTEST_SKIP() << "python3-h2 missing";
  }
  // The events python3-h2 saw from our server in aScenario.
  std::string Run(const std::string& aScenario, std::function<void(TestServer&)> aSetup = nullptr) {
    // The script runs twice. First it prints as hex all that a client would send in the scenario,
    // and later it is given the server's octets and lists the events a client sees. The client's
    // part is therefore fixed before the server has answered anything.
    const std::string script = HTTP2_TEST_DIR "/h2_peer.py";
    TIdBytes client = FromHex(h2test::RunPython(script + " client " + aScenario, ""));
    const std::string preface = h2ClientPreface;
    // The 24-octet connection preface is checked here and then left out, because the engine is fed
    // from the first frame onward.
    EXPECT_EQ(std::string(client.begin(), client.begin() + 24), preface);
    // The flood limits are rates: the clock stands still while the whole
    // script is read, however slowly that runs.
    nyx::testing::TnyxTestClock clock;
    TestServer server;
    if (aSetup) aSetup(server);
    // Fed in uneven pieces, as a socket would give them.
    TIdByteSpan rest = TIdByteSpan(client).subspan(24);
    // The pieces grow as 1, 4, 13, 40, 121 and so on. The early ones cut through frame headers,
    // and the later ones bring many frames in one call.
    for (size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      const size_t n = std::min(piece, rest.size());
      server.Read(rest.first(n));
      rest = rest.subspan(n);
    }
    return h2test::RunPython(script + " check " + aScenario, ToHex(server.Wire));
  }
};

TEST_F(HTTP2Peer, ServesRequests) {
  // The second scenario gets "abcdef" back, so its body passed through the reading engine, into
  // the record and out through the writing engine, with trailers ending the request.
  EXPECT_EQ(Run("get"), "response 1 200\ndata 1 5 hello\nended 1\n");
  EXPECT_EQ(Run("post_trailers"), "response 1 200\ndata 1 6 abcdef\nended 1\n");
}

TEST_F(HTTP2Peer, NeverSendsPastThePeersWindow) {
  // The server queues 5000 octets, but the peer reports 1000 and no end of the stream: the
  // remainder, and END_STREAM with it, waits for credit that this scenario never gives.
  EXPECT_EQ(Run("small_window"), "response 1 200\ndata 1 1000 bbbbbbbbbbbbbbbb\n");
}

TEST_F(HTTP2Peer, ConnectionAndStreamErrors) {
  // In the expected lines a goaway shows the error code and then the last stream, and a reset
  // shows the stream and then the code. The codes are 1 for a protocol error, 3 for flow control,
  // 7 for a refused stream and 11 for ENHANCE_YOUR_CALM. The even stream is rejected before it
  // counts as seen, hence its 0.
  struct Case {
    const char* Scenario;
    const char* Expected;  // the last event python3-h2 saw
    std::function<void(TestServer&)> Setup;
  } cases[] = {
      {"rapid_reset", "goaway 11 201", nullptr},
      {"ping_flood", "goaway 11 0", nullptr},
      {"settings_flood", "goaway 11 0", nullptr},
      {"continuation_flood", "goaway 11 1", nullptr},
      {"even_stream", "goaway 1 0", nullptr},
      // A late DATA on a finished stream is a stream error: the connection goes on.
      {"data_after_end", "ended 1", nullptr},
      {"window_overflow", "goaway 3 0", nullptr},
      // The third stream is refused on its own (REFUSED_STREAM, retried later).
      {"too_many_streams", "reset 5 7", [](TestServer& s) { s.In.MaxConcurrentStreams = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Scenario);
    const std::string out = Run(c.Scenario, c.Setup);
    std::istringstream lines(out);
    std::string line, last;
    // Earlier lines depend on how much was answered before the error, so only the last line that
    // is not empty is compared.
    while (std::getline(lines, line))
      if (!line.empty()) last = line;
    EXPECT_EQ(last, c.Expected) << out;
  }
}

}  // namespace

namespace {

// Owners answer inside the event and finish the stream there (under ASan a
// use of the freed record fails this).
TEST(HTTP2Frame, StreamMayBeFinishedInsideItsEvent) {
  Reader r;
  TMemoryStream body;
  int done = 0;
  r.Engine.OnReadCreatePostStream = [&](auto&, const std::vector<String>&, TStream*& s) { s = &body; };
  // Replaces the Reader's own handler, so no event strings are collected here. The record is
  // deleted while the engine is still inside the call that passed it.
  r.Engine.OnReadStreamResponse = [&](TnyxHTTP2_Frame& e, TnyxHTTP2_StreamResponse& s) {
    e.DeleteStreamRequest(s.StreamIdentifier);
  };
  // Reading the first header checks that the list handed to this event is still valid, although
  // the record was deleted inside the request event.
  r.Engine.OnReadDonePostStream = [&](auto&, const std::vector<String>& h, TStream*) {
    EXPECT_EQ(h.front(), ":method=POST");
    ++done;
  };
  TnyxHTTP2_HeaderFields post = {
      {":method", "POST", false}, {":scheme", "http", false}, {":path", "/u", false}, {":authority", "x", false}};
  // The second request shows that the engine reads on in the same call after a record vanished
  // during its event. It has no body and its method is GET, so the done count stays at 1.
  r.Read(Headers(1, h2flEND_HEADERS, post) + Data(1, h2flEND_STREAM, 3) + Headers(3, h2flEND_HEADERS | h2flEND_STREAM));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(r.Engine.Streams().Count(), 0);
}

}  // namespace
