/*
 * Checks HTTP/2 frames byte by byte in both directions. On the write side a frame object is
 * filled, its output is caught through the OnWriteBytes callback, and the bytes are compared or
 * split back into frames. On the read side payloads are fed in directly, or whole request frames
 * go through the session engine. Errors surface as exceptions that tell whether only one stream is
 * reset, and the last tests check that the session survives such a reset until its limit is spent.
 */
#include "http/nyxHTTP2_Frame_Classes.h"

#include <gtest/gtest.h>

#include <optional>

#include "http/HTTP2TestSupport.h"
#include "http/nyxHTTP2_Frame.h"

using namespace nyx;
using nyx::h2test::ToHex;

namespace {

// Each OnWriteBytes callback becomes one entry in Calls, its parts joined into one buffer. Several
// frames can share a capture, with their entries in writing order. The callback holds the address
// of this object, so it must stay in place for as long as an attached frame writes.
struct Capture {
  std::vector<TIdBytes> Calls;
  template <class F>
  void Attach(F& aFrame) {
    aFrame.OnWriteBytes = [this](auto&, TnyxHTTP2WriteParts p) { Calls.push_back(H2JoinParts(p)); };
  }
};

// Frames of one written buffer: (type, flags, stream, length).
std::vector<std::tuple<int, int, uint32_t, uint32_t>> Frames(const TIdBytes& aBytes) {
  std::vector<std::tuple<int, int, uint32_t, uint32_t>> out;
  // The nine header bytes are three of length, then type at offset 3, flags at 4 and the stream
  // number from 5. The step is 9 + length, and a tail too short for a header is ignored.
  for (size_t p = 0; p + 9 <= aBytes.size();) {
    const uint32_t len = H2ReadUInt24(&aBytes[p]);
    out.emplace_back(aBytes[p + 3], aBytes[p + 4], H2ReadUInt32(&aBytes[p + 5]), len);
    p += 9 + len;
  }
  return out;
}

TEST(HTTP2FrameClasses, DataIsCutByTheCapAndContinuesWhereItStopped) {
  TnyxHTTP2_Frame_Data d(h2frServerWrite);
  Capture c;
  c.Attach(d);
  d.StreamIdentifier = 1;
  d.EndStream = true;
  d.Data.assign(40000, 'x');
  // The return value is what is still unsent: 40000 - 20000 = 20000. The 20000 bytes written are
  // split at the 16384 frame size into 16384 + 3616, and END_STREAM is held back because data
  // remains.
  EXPECT_EQ(d.WriteData(20000), 20000);
  ASSERT_EQ(c.Calls.size(), 1u);
  EXPECT_EQ(Frames(c.Calls[0]), (std::vector<std::tuple<int, int, uint32_t, uint32_t>>{{0, 0, 1, 16384}, {0, 0, 1, 3616}}));
  // The cap now exceeds the remaining 20000 bytes, so everything goes out and the last frame
  // carries END_STREAM.
  EXPECT_EQ(d.WriteData(100000), 0);
  EXPECT_EQ(Frames(c.Calls[1]),
            (std::vector<std::tuple<int, int, uint32_t, uint32_t>>{{0, 0, 1, 16384}, {0, h2flEND_STREAM, 1, 3616}}));
}

TEST(HTTP2FrameClasses, SettingsWriteOnlyWhatDiffersFromTheDefaults) {
  TnyxHTTP2_Frame_Settings s(h2frServerWrite);
  Capture c;
  c.Attach(s);
  // With nothing changed a frame is still written, but with an empty payload.
  s.WriteBytes();
  s.EnablePush = false;
  s.WriteBytes();
  // Back at its default, the push setting is left out again; only the connect setting remains, as
  // two bytes of identifier and four of value.
  s.EnablePush = true;
  s.EnableConnectProtocol = true;
  s.WriteBytes();
  // An acknowledgement must have no payload, so the connect setting, though still on, is not
  // written.
  s.ACK = true;
  s.WriteBytes();
  EXPECT_EQ(ToHex(c.Calls[0]), "000000040000000000");
  EXPECT_EQ(ToHex(c.Calls[1]), "000006040000000000" "000200000000");
  EXPECT_EQ(ToHex(c.Calls[2]), "000006040000000000" "000800000001");
  EXPECT_EQ(ToHex(c.Calls[3]), "000000040100000000");
}

TEST(HTTP2FrameClasses, SettingsReadIgnoresUnknownIdentifiers) {
  TnyxHTTP2_Frame_Settings s(h2frServerRead);
  // Three entries of six bytes: identifiers 7 and 9 are unknown and skipped, and identifier 4
  // carries 0x03e8 = 1000.
  s.ReadPayload(TIdBytes{0, 7, 0, 0, 0, 1, 0, 9, 0, 0, 0, 1, 0, 4, 0, 0, 3, 0xe8});
  EXPECT_EQ(s.InitialWindowSize, 1000u);
  EXPECT_TRUE(s.Received(h2sINITIAL_WINDOW_SIZE));
  EXPECT_FALSE(s.Received(7));
  EXPECT_THROW(s.ReadPayload(TIdBytes{0, 4, 0x80, 0, 0, 0}), TnyxHTTP2Exception);  // window above 2^31-1
  EXPECT_THROW(s.ReadPayload(TIdBytes{0, 2, 0, 0, 0, 2}), TnyxHTTP2Exception);     // push 2
}

TEST(HTTP2FrameClasses, RSTStreamAndGoAwayBytes) {
  TnyxHTTP2_Frame_RSTStream r(h2frServerWrite);
  Capture c;
  c.Attach(r);
  TnyxHTTP2Exception e(h2erFLOW_CONTROL_ERROR, "x", h2errRST_STREAM, 7);
  r.StreamIdentifier = e.StreamIdentifier;
  r.ErrorCode = e.ErrorCode;
  r.WriteBytes();
  EXPECT_EQ(ToHex(c.Calls[0]), "00000403000000000700000003");
  TnyxHTTP2_Frame_GoAway g(h2frServerWrite);
  c.Attach(g);
  g.LastStreamid = 5;
  g.ErrorCode = h2erENHANCE_YOUR_CALM;
  g.AdditionalDebugData = "hi";
  g.WriteBytes();
  // The length 0x0a is 4 bytes of last stream, 4 of error code and 2 of debug text. The frame
  // itself goes out on stream 0.
  EXPECT_EQ(ToHex(c.Calls[1]), "00000a07000000000000000005" "0000000b" "6869");
}

// A block larger than a frame goes on in CONTINUATION frames (fields are
// never dropped); END_STREAM stays on the HEADERS frame.
TEST(HTTP2FrameClasses, LargeHeaderBlocksContinue) {
  TnyxHTTP2_HPACK coder, decoder;
  // Without Huffman coding the eight 5000-byte cookies stay at 40000 bytes or more, which needs at
  // least three frames of 16384.
  coder.HuffmanStrategy = h2huNever;
  TnyxHTTP2_Frame_Headers h(h2frServerWrite);
  h.HPACK = &coder;
  Capture c;
  c.Attach(h);
  h.StreamIdentifier = 3;
  h.EndStream = true;
  h.Headers = {":status:200", "Content-Type: text/plain"};
  for (int i = 0; i < 8; ++i) h.Headers.push_back("set-cookie: c" + std::to_string(i) + "=" + std::string(5000, 'v'));
  h.WriteBytes();
  ASSERT_EQ(c.Calls.size(), 1u);
  auto frames = Frames(c.Calls[0]);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(std::get<0>(frames[0]), h2ftHEADERS);
  EXPECT_EQ(std::get<1>(frames[0]), h2flEND_STREAM);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(std::get<0>(frames[i]), h2ftCONTINUATION);
    // END_HEADERS belongs to the last frame alone, as it tells the peer that the block is
    // complete.
    EXPECT_EQ(std::get<1>(frames[i]), i + 1 == frames.size() ? h2flEND_HEADERS : 0);
  }
  // The payloads are joined before decoding, because a frame boundary may fall in the middle of a
  // field.
  TIdBytes block;
  for (size_t p = 0; p < c.Calls[0].size();) {
    const uint32_t len = H2ReadUInt24(&c.Calls[0][p]);
    block.insert(block.end(), c.Calls[0].begin() + p + 9, c.Calls[0].begin() + p + 9 + len);
    p += 9 + len;
  }
  TnyxHTTP2_HeaderFields fields;
  decoder.Decode(block, fields);
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[1].Name, "content-type");  // lower-cased when written
  EXPECT_EQ(fields[9].Value.size(), 5003u);  // "c7=" + 5000
}

TEST(HTTP2FrameClasses, PaddingAndPriorityAreValidated) {
  TnyxHTTP2_Frame_Data d(h2frServerRead);
  d.ReadFlags(h2flPADDED);
  // The first byte announces 4 bytes of padding, but only 3 follow it.
  EXPECT_THROW(d.ReadPayload(TIdBytes{4, 'a', 0, 0}), TnyxHTTP2Exception);
  d.ReadFlags(h2flPADDED);
  // Of the 4 bytes, 1 is the pad length and 2 are padding, which leaves the single data byte.
  d.ReadPayload(TIdBytes{2, 'a', 0, 0});
  EXPECT_EQ(d.DataString(), "a");
  TnyxHTTP2_Frame_Priority p(h2frServerRead);
  p.StreamIdentifier = 3;
  try {
    // The stream names itself, 3, as its dependency. That is an error of this stream only, so the
    // exception asks for a reset of stream 3.
    p.ReadPayload(TIdBytes{0, 0, 0, 3, 1});
    ADD_FAILURE();
  } catch (const TnyxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorResponse, h2errRST_STREAM);
    EXPECT_EQ(e.StreamIdentifier, 3u);
  }
}

}  // namespace

namespace {

TIdBytes RequestFrame(uint32_t aStream, const String& aMethod) {
  // A new encoder for each call starts with an empty table, so the block does not refer to fields
  // from an earlier frame.
  TnyxHTTP2_HPACK encoder;
  TIdBytes block;
  encoder.Encode({{":method", aMethod, false}, {":scheme", "http", false}, {":path", "/m", false},
                  {":authority", "x", false}},
                 block);
  // Room for the frame header is reserved first and filled in with the length of the finished
  // block.
  TIdBytes out(9);
  H2WriteFrameHeader(out.data(), uint32_t(block.size()), h2ftHEADERS, h2flEND_HEADERS | h2flEND_STREAM, aStream);
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

}  // namespace

TEST(HTTP2FrameClasses, AnyTokenIsAMethodAndABadOneResetsOnlyItsStream) {
  struct TCase {
    String Method;
    bool Accepted;
    // Empty for a valid method that has no enum value, such as PURGE, and for the malformed ones.
    // Only the method's text can be compared then.
    std::optional<Th2Methods> Known;
  };
  const TCase cases[] = {
      {"GET", true, h2meGet},      {"PATCH", true, h2mePatch}, {"PURGE", true, std::nullopt},
      {"FOO-BAR", true, std::nullopt}, {"", false, std::nullopt}, {"GE T", false, std::nullopt},
      {String("G\x01T", 3), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("method \"" + c.Method + "\"");
    TnyxHTTP2_Frame engine(h2frServerRead);
    struct Seen {
      uint32_t Stream;
      String MethodName;
      Th2Methods Method;
    };
    std::vector<Seen> requests;
    engine.OnReadStreamResponse = [&](auto&, TnyxHTTP2_StreamResponse& s) {
      // Through a copy: Assign carries the text too.
      TnyxHTTP2Request copy;
      copy.Assign(&s.Request());
      requests.push_back({s.StreamIdentifier, copy.MethodName, copy.Method});
    };
    engine.OnWriteBytes = [](auto&, TnyxHTTP2WriteParts) {};
    std::optional<TnyxHTTP2Exception> error;
    try {
      engine.ReadBytes(RequestFrame(1, c.Method));
    } catch (const TnyxHTTP2Exception& e) {
      // Kept for the checks below. The engine itself is used again afterwards, which a stream
      // error must allow.
      error = e;
    }
    if (c.Accepted) {
      ASSERT_FALSE(error) << error->Message();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].MethodName, c.Method);
      if (c.Known) {
        EXPECT_EQ(requests[0].Method, *c.Known);
      }
      Th2Methods known;
      EXPECT_EQ(h2MethodFromName(c.Method, known), c.Known.has_value());
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->ErrorCode, h2erPROTOCOL_ERROR);
      EXPECT_EQ(error->ErrorResponse, h2errRST_STREAM);
      EXPECT_EQ(error->StreamIdentifier, 1u);
      EXPECT_TRUE(requests.empty());
    }
    // The session goes on: the next stream is served.
    engine.ReadBytes(RequestFrame(3, "GET"));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().Stream, 3u);
    EXPECT_EQ(requests.back().MethodName, "GET");
  }
}

TEST(HTTP2FrameClasses, MalformedMethodsWithoutEndSpendTheResetBudget) {
  TnyxHTTP2_Frame engine(h2frServerRead);
  engine.OnWriteBytes = [](auto&, TnyxHTTP2WriteParts) {};
  int resets = 0;
  try {
    // Each round opens a new stream. The bound of 1000 only ends the loop if the limit never takes
    // effect, and the test then fails.
    for (uint32_t id = 1; resets < 1000; id += 2) {
      try {
        engine.ReadBytes(RequestFrame(id, "GE T"));
      } catch (const TnyxHTTP2Exception& e) {
        // An error that is not a stream reset goes on to the outer handler, which ends the loop.
        if (e.ErrorResponse != h2errRST_STREAM) throw;
        ++resets;
      }
    }
    ADD_FAILURE() << "reset without end";
  } catch (const TnyxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erENHANCE_YOUR_CALM);
  }
  // Exactly the limit's number of streams is reset one by one; the next malformed request ends the
  // session instead.
  EXPECT_EQ(resets, engine.RapidResetLimit);
}
