/*
 * Checks HPACK header compression in layers: whole blocks against known octets, single encodings,
 * the tables, refused input, integer and Huffman primitives, and last an exchange with a Python
 * peer. Encoder and decoder objects carry a dynamic table from one block to the next, so the
 * blocks of a run must be processed in order on one object, while an unrelated case starts with a
 * new one. The header sets and the `F` builder are shared, which lets the same fields serve as
 * input when encoding and as the expected result when decoding.
 */
#include "http/nyxHTTP2_HPACK.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "http/HTTP2TestSupport.h"

using namespace nyx;
using nyx::h2test::FromHex;
using nyx::h2test::ToHex;

namespace {

using Fields = TnyxHTTP2_HeaderFields;

// Every field built here starts as not sensitive; a test that needs the flag sets it afterwards.
// Names and values arrive as C strings, so they end at the first zero octet, though other binary
// octets pass.
Fields F(std::initializer_list<std::pair<const char*, const char*>> aPairs) {
  Fields out;
  for (auto& [n, v] : aPairs) out.push_back({n, v, false});
  return out;
}

// RFC 7541 Appendix C header sets: C.3/C.4 requests, C.5/C.6 responses.
const std::vector<Fields>& Requests() {
  static const std::vector<Fields> sets = {
      F({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}}),
      F({{":method", "GET"},
         {":scheme", "http"},
         {":path", "/"},
         {":authority", "www.example.com"},
         {"cache-control", "no-cache"}}),
      F({{":method", "GET"},
         {":scheme", "https"},
         {":path", "/index.html"},
         {":authority", "www.example.com"},
         {"custom-key", "custom-value"}}),
  };
  return sets;
}

const std::vector<Fields>& Responses() {
  // The second set differs from the first in `:status` alone. With a 256-octet table, adding
  // `:status 307` then evicts just `:status 302`, and the other three fields are sent as indexes.
  static const std::vector<Fields> sets = {
      F({{":status", "302"},
         {"cache-control", "private"},
         {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
         {"location", "https://www.example.com"}}),
      F({{":status", "307"},
         {"cache-control", "private"},
         {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
         {"location", "https://www.example.com"}}),
      F({{":status", "200"},
         {"cache-control", "private"},
         {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
         {"location", "https://www.example.com"},
         {"content-encoding", "gzip"},
         {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}}),
  };
  return sets;
}

// One connection's worth of consecutive blocks. `Blocks[i]` and `TableUsed[i]` belong to set i of
// the requests or responses, so the three lists must keep the same order.
struct AppendixCase {
  const char* Section;
  bool IsRequest;
  size_t TableSize;
  // Matters to encoding alone: a decoder learns from the top bit of each string's length octet
  // whether that string is Huffman coded.
  TnyxHPackHuffmanStrategy Strategy;
  std::vector<const char*> Blocks;
  // An entry counts name + value + 32 octets. In C.3, `:authority` gives 10 + 15 + 32 = 57,
  // `cache-control: no-cache` adds 53 to make 110, and `custom-key: custom-value` adds 54 to make
  // 164.
  std::vector<size_t> TableUsed;  // dynamic table size after each block
};

const AppendixCase kAppendix[] = {
    {"C.3",
     true,
     4096,
     h2huNever,
     {"828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865",
      "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"},
     {57, 110, 164}},
    {"C.4",
     true,
     4096,
     h2huAlways,
     {"828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
      "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"},
     {57, 110, 164}},
    {"C.5",
     false,
     256,
     h2huNever,
     {"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e176874747073"
      "3a2f2f7777772e6578616d706c652e636f6d",
      "4803333037c1c0bf",
      "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d4153444a4b"
      "48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31"},
     {222, 222, 215}},
    {"C.6",
     false,
     256,
     h2huAlways,
     {"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae82ae43"
      "d3",
      "4883640effc1c0bf",
      "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5af"
      "27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
     {222, 222, 215}},
};

TEST(HPACKAppendixC, DecodesEveryBlockAndTracksTheTable) {
  for (const auto& c : kAppendix) {
    SCOPED_TRACE(c.Section);
    // One decoder serves all blocks of a section, because later blocks point at entries that
    // earlier ones added: `be` in the second C.3 block is index 62, the `:authority` field of the
    // first.
    TnyxHTTP2_HPACK decoder;
    decoder.Table().Dynamic().SetMaxTableSize(c.TableSize);
    const auto& sets = c.IsRequest ? Requests() : Responses();
    for (size_t i = 0; i < c.Blocks.size(); ++i) {
      Fields out;
      decoder.Decode(FromHex(c.Blocks[i]), out);
      EXPECT_EQ(out, sets[i]) << "block " << i;
      EXPECT_EQ(decoder.DynamicTableUsedSize(), c.TableUsed[i]) << "block " << i;
    }
  }
}

TEST(HPACKAppendixC, EncodesByteForByte) {
  for (const auto& c : kAppendix) {
    SCOPED_TRACE(c.Section);
    TnyxHTTP2_HPACK encoder;
    encoder.HuffmanStrategy = c.Strategy;
    // Set directly: a size update would start the first block.
    encoder.Table().Dynamic().SetMaxTableSize(c.TableSize);
    const auto& sets = c.IsRequest ? Requests() : Responses();
    for (size_t i = 0; i < c.Blocks.size(); ++i) {
      TIdBytes out;
      encoder.Encode(sets[i], out);
      EXPECT_EQ(ToHex(out), c.Blocks[i]) << "block " << i;
    }
  }
}

TEST(HPACKAppendixC, DecodesFedOneOctetAtATime) {
  for (const auto& c : kAppendix) {
    SCOPED_TRACE(c.Section);
    TnyxHTTP2_HPACK whole, split;
    whole.Table().Dynamic().SetMaxTableSize(c.TableSize);
    split.Table().Dynamic().SetMaxTableSize(c.TableSize);
    for (const char* block : c.Blocks) {
      TIdBytes bytes = FromHex(block);
      Fields a, b;
      whole.Decode(bytes, a);
      // The flag is true for the last octet alone, so a length or string cut anywhere must be kept
      // inside `split` until the next call. `b` collects the fields over all calls for the block.
      for (size_t i = 0; i < bytes.size(); ++i)
        split.DecodeFragment(TIdByteSpan(&bytes[i], 1), i + 1 == bytes.size(), b);
      EXPECT_EQ(a, b);
    }
  }
}

TEST(HPACKAppendixC, SingleRepresentations) {
  struct Case {
    const char* Hex;
    const char* Name;
    const char* Value;
    bool Sensitive;
    // Shows whether the field entered the table: 10 + 13 + 32 = 55 for the literal with indexing.
    // The other forms leave the new table empty.
    size_t TableUsed;
  } cases[] = {
      {"400a637573746f6d2d6b65790d637573746f6d2d686561646572", "custom-key", "custom-header", false, 55},  // C.2.1
      {"040c2f73616d706c652f70617468", ":path", "/sample/path", false, 0},                               // C.2.2
      {"100870617373776f726406736563726574", "password", "secret", true, 0},                              // C.2.3
      {"82", ":method", "GET", false, 0},                                                                  // C.2.4
  };
  for (const auto& c : cases) {
    TnyxHTTP2_HPACK decoder;
    Fields out;
    decoder.Decode(FromHex(c.Hex), out);
    ASSERT_EQ(out.size(), 1u) << c.Hex;
    EXPECT_EQ(out[0], (TnyxHTTP2_HeaderField{c.Name, c.Value, c.Sensitive})) << c.Hex;
    EXPECT_EQ(decoder.DynamicTableUsedSize(), c.TableUsed) << c.Hex;
  }
}

TEST(HPACKEncoder, IndexChoicesAndTableSizeUpdates) {
  TnyxHTTP2_HPACK e;
  TIdBytes out;
  e.Encode(F({{":method", "GET"}, {":status", "404"}}), out);
  // A full static match is one octet, 0x80 plus the index: 2 gives `82`, and 13 gives `8d`.
  EXPECT_EQ(ToHex(out), "828d");
  out.clear();
  e.Encode(F({{"content-type", "text/html"}}), out);
  EXPECT_EQ(out[0], 0x5f);  // incremental indexing, name index 31
  out.clear();
  e.Encode(F({{"content-type", "text/html"}}), out);
  // The previous call stored this field as the newest dynamic entry. That is index 62, right after
  // the 61 static ones, and 0x80 + 62 = 0xbe.
  EXPECT_EQ(ToHex(out), "be");
  // Both changes must reach the peer, although the final size equals the old one: the drop to 0
  // emptied the table, and a peer that missed it would keep stale entries. `20` says 0, and
  // `3fe11f` says 31 + 97 + 31 * 128 = 4096.
  e.SetDynamicTableSize(0);
  e.SetDynamicTableSize(4096);
  out.clear();
  e.Encode(F({{":method", "GET"}}), out);
  EXPECT_EQ(ToHex(out), "203fe11f82");
  // A field larger than the table is written without indexing.
  e.SetDynamicTableSize(64);
  out.clear();
  e.Encode(F({{"x-long", std::string(100, 'a').c_str()}}), out);
  EXPECT_EQ(out[0], 0x3f);  // size update 64 ...
  EXPECT_EQ(e.DynamicTableLength(), 0u);
}

TEST(HPACKEncoder, SensitiveFieldsAreNeverIndexed) {
  TnyxHTTP2_HPACK e, d;
  TIdBytes out;
  e.Encode({{"authorization", "Bearer x", true}}, out);
  // The high four bits 0001 mark a never-indexed literal. The low four carry the start of the name
  // index, so they are masked off.
  EXPECT_EQ(out[0] & 0xf0, 0x10);
  EXPECT_EQ(e.DynamicTableLength(), 0u);
  Fields back;
  d.Decode(out, back);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].Sensitive);
}

TEST(HPACKTables, EntryLargerThanTheTableEmptiesIt) {
  TnyxHTTP2_DynamicTable t;
  t.SetMaxTableSize(100);
  t.AddItem("a", "b");
  t.AddItem("c", "d");
  EXPECT_EQ(t.Length(), 2u);
  // 3 + 80 + 32 = 115 exceeds 100. Such an entry is no error: everything is evicted to make room,
  // and the entry itself is not stored.
  t.AddItem("big", std::string(80, 'x'));
  EXPECT_EQ(t.Length(), 0u);
  EXPECT_EQ(t.UsedSize(), 0u);
  // Eviction keeps the newest entries.
  t.AddItem("a", "1");  // 34
  t.AddItem("b", "2");  // 34
  // Three entries would take 102 of 100 octets. Position 0 is the newest entry, so positions shift
  // with each insertion.
  t.AddItem("c", "3");  // 34 -> evicts "a"
  ASSERT_EQ(t.Length(), 2u);
  EXPECT_EQ(t.GetItem(0)->Name, "c");
  EXPECT_EQ(t.GetItem(1)->Name, "b");
}

TEST(HPACKTables, HeaderTableIndexing) {
  TnyxHTTP2_HeaderTable t;
  // Indexes start at 1, with 1 to 61 static and dynamic entries from 62. Anything outside the
  // filled range gives null, as 62 does until an item is added.
  EXPECT_EQ(t.GetItem(0), nullptr);
  EXPECT_EQ(t.GetItem(2)->Value, "GET");
  EXPECT_EQ(t.GetItem(61)->Name, "www-authenticate");
  EXPECT_EQ(t.GetItem(62), nullptr);
  t.AddItem("x", "1");
  EXPECT_EQ(t.GetItem(62)->Name, "x");
  bool full = false;
  EXPECT_EQ(t.GetBestMatchingIndex({"x", "1", false}, full), 62);
  EXPECT_TRUE(full);
  // A match on the name alone still returns an index, usable for the name, with `full` set to
  // false. Both 2 and 3 are named `:method`, and the first is returned.
  EXPECT_EQ(t.GetBestMatchingIndex({":method", "PUT", false}, full), 2);
  EXPECT_FALSE(full);
  EXPECT_EQ(t.GetBestMatchingIndex({"nope", "", false}, full), -1);
}

// Each fault of a peer's block, with the COMPRESSION_ERROR text it gets.
TEST(HPACKDecoder, RefusesMalformedBlocks) {
  struct Case {
    const char* Rule;
    // Adjacent literals join into one block. `7f00` is name index 63 + 0 = 63, beyond the static
    // table while the dynamic one is empty, and `3fe21f` asks for 31 + 98 + 3968 = 4097 octets,
    // one above the default limit of 4096.
    std::string Hex;
    const char* Message;
  } cases[] = {
      {"index 0", "80", RSHPackItemNotFound},
      {"index past the dynamic table", "be", RSHPackItemNotFound},
      {"name index past the table", "7f00", RSHPackItemNotFound},
      {"padding over 7 bits", "4082" "1fff" "80", RSHPackPaddingLength},  // 'a' = 00011, then 11 pad bits
      {"padding not all ones", "408118" "8118", RSHPackInvalidPadding},   // "a" padded with 0s
      {"EOS inside", "4084ffffffff" "8118", RSHPackHuffmanEOS},
      {"size update above the limit", "3fe21f", RSHPackTableSizeLimit},
      {"size update after a field", "8220", RSHPackTableUpdateNotAllowed},
      {"empty name", "400003616263", RSHPackEmptyName},
      {"block ends inside a field", "4003616263", RSHPackTruncated},
      {"integer overflow", "ffffffffffff7f", RSHPackIntegerOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    TnyxHTTP2_HPACK d;
    Fields out;
    try {
      d.Decode(FromHex(c.Hex), out);
      ADD_FAILURE() << "accepted";
    } catch (const TnyxHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode, h2erCOMPRESSION_ERROR);
      // The error ends the connection and not just one stream, since all streams share the table
      // and the two ends may no longer agree on it.
      EXPECT_EQ(e.ErrorResponse, h2errGO_AWAY);
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

// A peer's length is refused on its prefix alone, before its octets come.
TEST(HPACKDecoder, BoundsAreCheckedBeforeTheOctetsArrive) {
  TnyxHTTP2_HPACK d;
  d.MaxStringLength = 1000;
  Fields out;
  // The length is 127 + 106 + 7 * 128 = 1129, over the limit of 1000. The block is passed as
  // unfinished, so the throw cannot come from truncation.
  TIdBytes prefix = {0x40, 0x7f, 0xea, 0x07};  // literal name of 1129 octets
  EXPECT_THROW(d.DecodeFragment(prefix, false, out), TnyxHTTP2Exception);

  TnyxHTTP2_HPACK l;
  l.MaxHeaderListSize = 100;
  TIdBytes ok;
  // The arguments after the buffer are the flag bits of the first octet, the prefix width and the
  // value. This gives `40`, a literal with a new name, and the next call gives `46`, a plain
  // string of 70 octets.
  HPackWriteInteger(ok, 0x40, 6, 0);
  HPackWriteInteger(ok, 0, 7, 70);  // 70 + 32 > 100
  try {
    l.DecodeFragment(ok, false, out);
    ADD_FAILURE();
  } catch (const TnyxHTTP2Exception& e) {
    EXPECT_EQ(e.Message(), RSHPackHeaderListSize);
  }
  // Many small fields add up to the list bound too.
  TnyxHTTP2_HPACK m;
  m.MaxHeaderListSize = 1000;
  TIdBytes many;
  // Each `82` is one octet on the wire but counts 7 + 3 + 32 = 42 in the list. The 24th field
  // reaches 1008 and passes the limit, so the decoded size has to be counted, not the block's.
  for (int i = 0; i < 40; ++i) many.push_back(0x82);
  EXPECT_THROW(m.Decode(many, out), TnyxHTTP2Exception);
}

TEST(HPACKPrimitives, IntegersAtPrefixEdges) {
  for (int prefix : {4, 5, 6, 7}) {
    // 2^prefix - 2 is the largest value that fits the prefix. 2^prefix - 1 fills it with ones and
    // so needs a further octet, even though that octet is zero.
    for (uint64_t v : {0ull, 1ull, (1ull << prefix) - 2, (1ull << prefix) - 1, (1ull << prefix), 127ull, 128ull,
                       1337ull, 16383ull, 0xFFFFFFFFull}) {
      TIdBytes out;
      HPackWriteInteger(out, 0, prefix, v);
      size_t off = 0;
      uint64_t back = 0;
      ASSERT_TRUE(HPackReadInteger(out, off, prefix, back));
      EXPECT_EQ(back, v);
      EXPECT_EQ(off, out.size());
      // The read above moved `off` to the end, so it goes back to 0. With the last octet cut off,
      // the reader must report an incomplete integer and not a wrong value.
      off = 0;
      EXPECT_FALSE(HPackReadInteger(TIdByteSpan(out.data(), out.size() - 1), off, prefix, back));
    }
  }
  TIdBytes out;
  // 1337 - 31 = 1306 = 10 * 128 + 26, so the octets are 31, then 26 with the continuation bit
  // (`9a`), then 10 (`0a`).
  HPackWriteInteger(out, 0, 5, 1337);  // RFC 7541 C.1.2
  EXPECT_EQ(ToHex(out), "1f9a0a");
}

TEST(HPACKPrimitives, HuffmanRoundTripsEveryOctet) {
  std::string all;
  // Values from 128 up may be negative as `char`, so the codec must treat them as unsigned octets
  // when it looks up codes.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len : {size_t{0}, size_t{1}, size_t{7}, all.size()}) {
    std::string s = all.substr(0, len);
    TIdBytes enc;
    HuffmanEncode(s, enc);
    // The length is written ahead of the string, so the computed size must equal what the encoder
    // produces.
    EXPECT_EQ(enc.size(), HuffmanEncodedLength(s));
    EXPECT_EQ(HuffmanDecode(enc), s);
  }
}

// ---- both ways against python3-hpack ---------------------------------------

std::vector<Fields> InteropSets() {
  std::vector<Fields> sets;
  sets.push_back(Requests()[0]);
  sets.push_back(Requests()[2]);
  sets.push_back(Responses()[2]);
  sets.push_back(F({{":status", "200"}, {"content-type", "text/html; charset=utf-8"}, {"x-empty", ""}}));
  sets.push_back(F({{":status", "200"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"set-cookie", "a=1"}}));
  sets.push_back(F({{"x-utf8", "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac"}, {"x-bin", "\x01\x7f\xff\x80"}}));
  // The entry counts 6 + 5000 + 32 = 5038 octets, too large for a 4096-octet table but not for one
  // of 65536.
  sets.push_back(F({{"x-long", std::string(5000, 'v').c_str()}, {":path", "/"}}));
  Fields many;
  // Values grow from 0 to 177 octets. The 60 entries come to 7520 octets in total, which forces
  // evictions at 4096 and below.
  for (int i = 0; i < 60; ++i) many.push_back({"x-h" + std::to_string(i), std::string(i * 3, 'a' + i % 26), false});
  sets.push_back(many);
  sets.push_back(Requests()[2]);  // again: dynamic-table hits
  Fields secret = F({{":method", "POST"}, {"authorization", "Basic dTpw"}});
  secret[1].Sensitive = true;
  sets.push_back(secret);
  return sets;
}

// Writes one set as one line for the peer script. Hex keeps spaces, colons and line breaks in the
// data from being taken as separators, and `!` marks a sensitive field: a sensitive `a: 1` becomes
// `!61:31`.
std::string Tokens(const Fields& aFields) {
  std::string line;
  for (const auto& f : aFields) {
    if (!line.empty()) line += ' ';
    if (f.Sensitive) line += '!';
    line += ToHex(TIdBytes(f.Name.begin(), f.Name.end())) + ":" + ToHex(TIdBytes(f.Value.begin(), f.Value.end()));
  }
  return line;
}

class HPACKInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Relies on the exit status of the import. A skip in `SetUp` also keeps the test body from
    // running.
    if (std::system("/usr/bin/python3 -c 'import hpack' 2>/dev/null") != 0) GTEST_SKIP() << "python3-hpack missing";
  }
};

// All sessions go into one script, the peer runs once, and its output is then read back in the
// same order. The loops over sizes, strategies and Huffman modes below must therefore mirror those
// that build the script.
TEST_F(HPACKInterop, OurBlocksDecodeInPythonAndTheirsInOurs) {
  const auto sets = InteropSets();
  const size_t sizes[] = {0, 256, 4096, 65536};
  const TnyxHPackHuffmanStrategy strategies[] = {h2huNever, h2huAlways, h2huIfSmaller};
  std::string script;
  std::vector<std::string> expectedDecoded;
  for (size_t size : sizes) {
    for (auto strategy : strategies) {
      TnyxHTTP2_HPACK e;
      e.HuffmanStrategy = strategy;
      // 4096 is the size both ends start with, so it needs no announcement. For the other sizes
      // the first block opens with a size update.
      if (size != 4096) e.SetDynamicTableSize(size);
      script += "decode " + std::to_string(size) + "\n";
      for (const auto& s : sets) {
        TIdBytes block;
        e.Encode(s, block);
        script += ToHex(block) + "\n";
        // Stored by size, then strategy, then set, the order in which `expectedIndex` later walks
        // through it.
        expectedDecoded.push_back(Tokens(s));
      }
      script += "end\n";
    }
    for (int huffman : {0, 1}) {
      script += "encode " + std::to_string(size) + " " + std::to_string(huffman) + "\n";
      for (const auto& s : sets) script += Tokens(s) + "\n";
      script += "end\n";
    }
  }
  const std::string out = h2test::RunPython(HTTP2_TEST_DIR "/hpack_peer.py", script);
  std::istringstream lines(out);
  std::string line;
  size_t expectedIndex = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE("table size " + std::to_string(size));
    for (int s = 0; s < 3; ++s)
      for (size_t i = 0; i < sets.size(); ++i) {
        // Stops at once if the output runs short, because later comparisons would be made against
        // the wrong lines.
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, expectedDecoded[expectedIndex++]) << "strategy " << s << " set " << i;
      }
    for (int huffman : {0, 1}) {
      TnyxHTTP2_HPACK d;
      // The limit is the largest table a peer may announce. Without raising it, the 65536 session
      // would be refused at its size update, while smaller sizes fit under 4096.
      d.DynamicTableSizeLimit = std::max<size_t>(size, 4096);
      for (size_t i = 0; i < sets.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        Fields back;
        d.Decode(FromHex(line), back);
        EXPECT_EQ(back, sets[i]) << "huffman " << huffman << " set " << i;
      }
    }
  }
}

}  // namespace
