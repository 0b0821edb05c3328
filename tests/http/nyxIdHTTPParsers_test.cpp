#include "http/nyxIdHTTPParsers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using namespace nyx;
using namespace std::string_literals;

namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Feeds a head growing by aStep bytes, as a socket would deliver it.
TIdHTTPHeadResult FeedHead(TIdHTTPHeadReader& aReader, const std::string& aText, size_t aStep) {
  TIdHTTPHeadResult r;
  for (size_t n = std::min(aStep, aText.size());; n = std::min(n + aStep, aText.size())) {
    r = aReader.Feed(Bytes(aText.substr(0, n)));
    if (r.Status != hhNeedMore || n == aText.size()) return r;
  }
}

struct TChunked {
  TIdHTTPChunkKind Kind = ckNeedMore;
  std::string Body;
  size_t Consumed = 0;
};

// Runs the decoder over aText handed in pieces of aStep bytes, keeping the
// unconsumed rest as the server's input buffer does.
TChunked Decode(const std::string& aText, size_t aStep, int64_t aMaxBody = cHTTPDefaultMaxBodySize) {
  TIdHTTPChunkDecoder decoder;
  decoder.MaxBodySize = aMaxBody;
  TChunked out;
  std::string pending;
  size_t pos = 0;
  for (;;) {
    const size_t n = std::min(aStep, aText.size() - pos);
    pending += aText.substr(pos, n);
    pos += n;
    for (;;) {
      const TIdHTTPChunkResult r = decoder.Feed(Bytes(pending));
      EXPECT_LE(r.Consumed, pending.size());
      out.Body.append(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
      pending.erase(0, r.Consumed);
      out.Consumed += r.Consumed;
      out.Kind = r.Kind;
      if (r.Kind != ckData) break;
    }
    if (out.Kind != ckNeedMore || pos == aText.size()) return out;
  }
}

std::vector<String> Lines(const TIdHTTPHeadReader& aReader) {
  return {aReader.HeaderLines().begin(), aReader.HeaderLines().end()};
}

}  // namespace

TEST(TIdHTTPHeadReader, CutsRequestLineAndHeadersWhateverTheSplit) {
  const std::string head = "\r\nGET /a?b=1 HTTP/1.1\r\nHost: x\r\nA: 1\n\r\nBODY";
  for (size_t step : {1u, 2u, 7u, 100u}) {
    TIdHTTPHeadReader reader;
    const TIdHTTPHeadResult r = FeedHead(reader, head, step);
    ASSERT_EQ(r.Status, hhComplete) << step;
    EXPECT_EQ(r.Consumed, head.size() - 4);
    EXPECT_EQ(reader.RequestLine(), "GET /a?b=1 HTTP/1.1");
    EXPECT_EQ(Lines(reader), (std::vector<String>{"Host: x", "A: 1"}));
  }
}

// A kept connection's reader is Reset between heads and keeps the room of
// its lines: each head must still read as it would in a fresh reader, with
// nothing of a longer, shorter or refused head before it.
TEST(TIdHTTPHeadReader, AReusedReaderReadsEachHeadAsAFreshOne) {
  const std::string wide(300, 'w');
  const std::string heads[] = {
      "GET /1 HTTP/1.1\r\nHost: 127.0.0.1:65535\r\nA: 1\r\nB: 2\r\n\r\n",
      "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /3 HTTP/1.1\r\n\r\n",
      "GET /" + wide + " HTTP/1.1\r\nW: " + wide + "\r\n\r\n",
      "GET /5 HTTP/1.1\r\nA: \0\r\n\r\n"s,
      "GET /6 HTTP/1.1\r\nHost: a-much-longer-host-name.example:8080\r\nC: 3\r\n\r\n",
  };
  TIdHTTPHeadReader reused;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& head : heads) {
      TIdHTTPHeadReader fresh;
      const TIdHTTPHeadResult expected = fresh.Feed(Bytes(head));
      reused.Reset();
      const TIdHTTPHeadResult got = FeedHead(reused, head, 3);
      EXPECT_EQ(got.Status, expected.Status) << head;
      if (expected.Status != hhComplete) continue;
      EXPECT_EQ(got.Consumed, expected.Consumed) << head;
      EXPECT_EQ(reused.RequestLine(), fresh.RequestLine());
      EXPECT_EQ(Lines(reused), Lines(fresh)) << head;
    }
  }
}

TEST(TIdHTTPHeadReader, RefusesMalformedAndOversizedHeads) {
  struct Case {
    const char* Rule;
    std::string Head;
    TIdHTTPHeadStatus Status;
  };
  const std::string longLine(200, 'a');
  const Case cases[] = {
      {"NUL in a header", "GET / HTTP/1.1\r\nA: \0\r\n\r\n"s, hhMalformed},
      {"CR alone in the request line", "GET /\r HTTP/1.1\r\n\r\n", hhMalformed},
      {"obsolete line folding", "GET / HTTP/1.1\r\nA: 1\r\n  2\r\n\r\n", hhMalformed},
      {"blank before the colon", "GET / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", hhMalformed},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", hhMalformed},
      {"empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", hhMalformed},
      {"separator in the name", "GET / HTTP/1.1\r\nA(b): x\r\n\r\n", hhMalformed},
      {"request line too long", "GET /" + longLine + " HTTP/1.1\r\n\r\n", hhUriTooLong},
      {"header line too long", "GET / HTTP/1.1\r\nA: " + longLine + "\r\n\r\n", hhTooLarge},
      {"too many header lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", hhTooLarge},
      {"head too large", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: " + std::string(120, 'c') + "\r\n" +
                             "D: " + std::string(120, 'd') + "\r\n\r\n",
       hhTooLarge},
      {"endless request line", std::string(300, 'G'), hhUriTooLong},
  };
  for (const Case& c : cases) {
    for (size_t step : {1u, 5u, 1000u}) {
      TIdHTTPHeadReader reader;
      reader.MaxLineLength = 150;
      reader.MaxHeaderLines = 3;
      reader.MaxHeadSize = 256;
      EXPECT_EQ(FeedHead(reader, c.Head, step).Status, c.Status) << c.Rule << " step " << step;
      // The verdict stays until Reset.
      EXPECT_EQ(reader.Feed(Bytes("GET / HTTP/1.1\r\n\r\n")).Status, c.Status) << c.Rule;
    }
  }
}

TEST(TIdHTTPHeadReader, LimitsHoldAtTheirEdge) {
  TIdHTTPHeadReader reader;
  reader.MaxHeaderLines = 2;
  const std::string atLimit = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n";
  reader.MaxHeadSize = atLimit.size();
  EXPECT_EQ(reader.Feed(Bytes(atLimit)).Status, hhComplete);
  reader.Reset();
  reader.MaxHeadSize = atLimit.size() - 1;
  EXPECT_EQ(reader.Feed(Bytes(atLimit)).Status, hhTooLarge);
}

// A line may hold MaxLineLength bytes, its CR counted: one byte more is
// refused, wherever the input is cut. A head is started by its first byte
// that is not a line end; blank lines before it start nothing.
TEST(TIdHTTPHeadReader, LineBoundAndStartHoldWhateverTheSplit) {
  constexpr size_t kBound = 40;
  const std::string target(kBound - 14, 't');  // "GET /" + target + " HTTP/1.1" is kBound
  const std::string value(kBound - 3, 'v');    // "A: " + value is kBound
  const std::string shortTarget = target.substr(1), shortValue = value.substr(1);
  struct Case {
    std::string Head;
    TIdHTTPHeadStatus Status;
  };
  const Case cases[] = {
      {"GET /" + shortTarget + " HTTP/1.1\r\nA: " + shortValue + "\r\n\r\n", hhComplete},
      {"\r\n\r\nGET /" + target + " HTTP/1.1\nA: " + value + "\n\n", hhComplete},
      {"GET /" + target + " HTTP/1.1\r\n\r\n", hhUriTooLong},
      {"GET /" + target + "x HTTP/1.1\n\n", hhUriTooLong},
      {"GET / HTTP/1.1\r\nA: " + value + "\r\n\r\n", hhTooLarge},
      {"GET / HTTP/1.1\nA: " + value + "x\n\n", hhTooLarge},
      {"GET / HTTP/1.1\r\nA: " + value + value + "\r\n\r\n", hhTooLarge},
  };
  for (const Case& c : cases) {
    for (size_t step : {1u, 2u, 3u, 17u, 39u, 40u, 41u, 1000u}) {
      TIdHTTPHeadReader reader;
      reader.MaxLineLength = kBound;
      EXPECT_EQ(FeedHead(reader, c.Head, step).Status, c.Status) << c.Head << " step " << step;
    }
  }
  struct Start {
    std::string Input;
    bool Started;
  };
  const Start starts[] = {{"", false}, {"\r", false}, {"\r\n\r\n", false}, {"\r\r\r", false},
                          {"\r\nG", true},   {"G", true},  {"\n\n\rx", true}};
  for (const Start& c : starts) {
    for (size_t step : {1u, 2u, 1000u}) {
      TIdHTTPHeadReader reader;
      FeedHead(reader, c.Input, step);
      EXPECT_EQ(reader.Started(), c.Started) << testing::PrintToString(c.Input) << " step " << step;
    }
  }
}

TEST(TIdHTTPHeadReader, SplitRequestLine) {
  std::string_view m, t, v;
  ASSERT_TRUE(SplitRequestLine("GET /a b HTTP/1.1", m, t, v));
  EXPECT_EQ(m, "GET");
  EXPECT_EQ(t, "/a b");
  EXPECT_EQ(v, "HTTP/1.1");
  EXPECT_FALSE(SplitRequestLine("GET", m, t, v));
}

TEST(DecideBodyFraming, TableOfFramings) {
  struct Case {
    const char* Rule;
    std::vector<String> Lengths;
    String Coding;
    TIdHTTPBodyKind Kind;
    int64_t Length;
  };
  const Case cases[] = {
      {"nothing", {}, "", bkNone, 0},
      {"a length", {"5"}, "", bkLength, 5},
      {"identity is no coding", {"5"}, "Identity", bkLength, 5},
      {"repeated equal lengths", {"5", " 5 "}, "", bkLength, 5},
      {"an equal list", {"5, 5"}, "", bkLength, 5},
      {"two different lengths", {"5", "6"}, "", bkBadRequest, 0},
      {"a list of different lengths", {"5,6"}, "", bkBadRequest, 0},
      {"a signed length", {"+5"}, "", bkBadRequest, 0},
      {"a negative length", {"-1"}, "", bkBadRequest, 0},
      {"a hexadecimal length", {"0x10"}, "", bkBadRequest, 0},
      {"an empty length", {""}, "", bkBadRequest, 0},
      {"an overflowing length", {"99999999999999999999"}, "", bkBadRequest, 0},
      {"a length above the limit", {"1001"}, "", bkTooLarge, 1001},
      {"the limit itself", {"1000"}, "", bkLength, 1000},
      {"chunked", {}, "Chunked", bkChunked, 0},
      {"gzip then chunked", {}, "gzip, chunked", bkChunked, 0},
      {"chunked and a length", {"5"}, "chunked", bkBadRequest, 0},
      {"chunked not last", {}, "chunked, gzip", bkBadRequest, 0},
      {"another coding", {}, "gzip", bkBadRequest, 0},
  };
  for (const Case& c : cases) {
    const TIdHTTPBodyFraming f = DecideBodyFraming(c.Lengths, c.Coding, 1000);
    EXPECT_EQ(f.Kind, c.Kind) << c.Rule;
    EXPECT_EQ(f.Length, c.Length) << c.Rule;
  }
}

TEST(TIdHTTPChunkDecoder, DecodesWhateverTheSplit) {
  const std::string body = "5;ext=1\r\nhello\r\n6\r\n world\r\nA \r\n0123456789\n0\r\nTrailer: x\r\n\r\nGET /next";
  for (size_t step : {1u, 2u, 3u, 10u, 1000u}) {
    const TChunked r = Decode(body, step);
    EXPECT_EQ(r.Kind, ckDone) << step;
    EXPECT_EQ(r.Body, "hello world0123456789") << step;
    EXPECT_EQ(r.Consumed, body.size() - 9) << "the next request stays";
  }
}

TEST(TIdHTTPChunkDecoder, RefusesWhatCannotBeFramed) {
  struct Case {
    const char* Rule;
    std::string Body;
    TIdHTTPChunkKind Kind;
  };
  const Case cases[] = {
      {"size not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n", ckMalformed},
      {"size with hex then junk", "5x\r\nhello\r\n0\r\n\r\n", ckMalformed},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n", ckMalformed},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", ckMalformed},
      {"empty size", "\r\nhello\r\n0\r\n\r\n", ckMalformed},
      {"size overflowing 64 bits", "10000000000000005\r\nhello\r\n0\r\n\r\n", ckMalformed},
      {"16 digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", ckMalformed},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", ckMalformed},
      {"NUL in an extension", "5;a\0\r\nhello\r\n0\r\n\r\n"s, ckMalformed},
      {"endless size line", std::string(5000, '1'), ckMalformed},
      {"chunk above the body limit", "65\r\n", ckTooLarge},
      {"chunks above the body limit", "40\r\n" + std::string(64, 'a') + "\r\n40\r\n", ckTooLarge},
      {"endless trailer", "0\r\n" + std::string(70000, 'a'), ckTooLarge},
  };
  for (const Case& c : cases)
    for (size_t step : {1u, 4u, 100000u}) EXPECT_EQ(Decode(c.Body, step, 100).Kind, c.Kind) << c.Rule << " step " << step;
}

TEST(TIdHTTPChunkDecoder, BodyLimitHoldsAtItsEdge) {
  const std::string body = "40\r\n" + std::string(64, 'a') + "\r\n24\r\n" + std::string(36, 'b') + "\r\n0\r\n\r\n";
  EXPECT_EQ(Decode(body, 7, 100).Kind, ckDone);
  EXPECT_EQ(Decode(body, 7, 99).Kind, ckTooLarge);
}

// Every byte value at every place of a header's name and of its value (the
// places cover both sides of an eight-byte word): a name takes token bytes
// only, a value every byte but a control one (a tab is allowed).
TEST(TIdHTTPHeadReader, JudgesEveryByteOfANameAndAValue) {
  const auto isControl = [](int c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
  const std::string tokenSpecials = "!#$%&'*+-.^_`|~";
  const auto isToken = [&](int c) {
    return (c < 0x80 && std::isalnum(c)) || (c != 0 && tokenSpecials.find(char(c)) != std::string::npos);
  };
  // 21 bytes: the value's line has three words and a tail.
  for (size_t at = 0; at < 21; ++at) {
    for (int c = 0; c < 256; ++c) {
      if (c == '\n') continue;  // ends the line: the head's own matter
      std::string name(21, 'n'), value(21, 'v');
      name[at] = char(c);
      value[at] = char(c);
      const std::string withName = "GET / HTTP/1.1\r\n" + name + ": v\r\n\r\n";
      const std::string withValue = "GET / HTTP/1.1\r\nName: " + value + "\r\n\r\n";
      TIdHTTPHeadReader reader;
      // A colon after the first byte ends the name there.
      const bool nameOk = isToken(c) || (c == ':' && at > 0);
      EXPECT_EQ(reader.Feed(Bytes(withName)).Status, nameOk ? hhComplete : hhMalformed) << "name byte " << c << " at " << at;
      reader.Reset();
      const bool valueOk = !isControl(c);
      EXPECT_EQ(reader.Feed(Bytes(withValue)).Status, valueOk ? hhComplete : hhMalformed) << "value byte " << c << " at " << at;
    }
  }
}
