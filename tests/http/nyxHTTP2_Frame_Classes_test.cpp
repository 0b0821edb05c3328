#include "http/nyxHTTP2_Frame_Classes.h"

#include <gtest/gtest.h>

#include "http/HTTP2TestSupport.h"

using namespace nyx;
using nyx::h2test::ToHex;

namespace {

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
  EXPECT_EQ(d.WriteData(20000), 20000);
  ASSERT_EQ(c.Calls.size(), 1u);
  EXPECT_EQ(Frames(c.Calls[0]), (std::vector<std::tuple<int, int, uint32_t, uint32_t>>{{0, 0, 1, 16384}, {0, 0, 1, 3616}}));
  EXPECT_EQ(d.WriteData(100000), 0);
  EXPECT_EQ(Frames(c.Calls[1]),
            (std::vector<std::tuple<int, int, uint32_t, uint32_t>>{{0, 0, 1, 16384}, {0, h2flEND_STREAM, 1, 3616}}));
}

TEST(HTTP2FrameClasses, SettingsWriteOnlyWhatDiffersFromTheDefaults) {
  TnyxHTTP2_Frame_Settings s(h2frServerWrite);
  Capture c;
  c.Attach(s);
  s.WriteBytes();
  s.EnablePush = false;
  s.WriteBytes();
  s.EnablePush = true;
  s.EnableConnectProtocol = true;
  s.WriteBytes();
  s.ACK = true;
  s.WriteBytes();
  EXPECT_EQ(ToHex(c.Calls[0]), "000000040000000000");
  EXPECT_EQ(ToHex(c.Calls[1]), "000006040000000000" "000200000000");
  EXPECT_EQ(ToHex(c.Calls[2]), "000006040000000000" "000800000001");
  EXPECT_EQ(ToHex(c.Calls[3]), "000000040100000000");
}

TEST(HTTP2FrameClasses, SettingsReadIgnoresUnknownIdentifiers) {
  TnyxHTTP2_Frame_Settings s(h2frServerRead);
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
  EXPECT_EQ(ToHex(c.Calls[1]), "00000a07000000000000000005" "0000000b" "6869");
}

// A block larger than a frame goes on in CONTINUATION frames (fields are
// never dropped); END_STREAM stays on the HEADERS frame.
TEST(HTTP2FrameClasses, LargeHeaderBlocksContinue) {
  TnyxHTTP2_HPACK coder, decoder;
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
    EXPECT_EQ(std::get<1>(frames[i]), i + 1 == frames.size() ? h2flEND_HEADERS : 0);
  }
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
  EXPECT_THROW(d.ReadPayload(TIdBytes{4, 'a', 0, 0}), TnyxHTTP2Exception);
  d.ReadFlags(h2flPADDED);
  d.ReadPayload(TIdBytes{2, 'a', 0, 0});
  EXPECT_EQ(d.DataString(), "a");
  TnyxHTTP2_Frame_Priority p(h2frServerRead);
  p.StreamIdentifier = 3;
  try {
    p.ReadPayload(TIdBytes{0, 0, 0, 3, 1});
    ADD_FAILURE();
  } catch (const TnyxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorResponse, h2errRST_STREAM);
    EXPECT_EQ(e.StreamIdentifier, 3u);
  }
}

}  // namespace
