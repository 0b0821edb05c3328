/*
 * Checks the key arithmetic of two WebSocket handshakes against fixed vectors, with no socket
 * involved. One part hashes a key into its accept value; the other decodes two Hixie-76 keys into
 * a number and a blank count, then combines them with a third key into a 16-character answer. Keys
 * without blanks must raise an exception, both when decoded alone and inside the full response.
 */
#include "websocket/nyxWebSocket_Handshake.h"

#include <gtest/gtest.h>

#include "toolkit/nyxBase_Helpers.h"

using namespace nyx;

namespace {

String Hex(std::string_view raw) {
  static const char kHex[] = "0123456789ABCDEF";
  String out;
  // Unsigned, so bytes from 0x80 up can't give a negative table index; '^' (0x5E) becomes "5E".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

String AsText(const TIdBytes& bytes) { return String(bytes.begin(), bytes.end()); }

TEST(HandshakeKeys, AcceptKeyMatchesPublishedVectors) {
  struct Case {
    const char* key;
    const char* accept;
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},  // RFC 6455 section 1.3
      {"x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
  };
  for (const auto& c : cases) {
    String accept = TnyxWSHandshake::GetAcceptKey(c.key);
    EXPECT_EQ(accept, c.accept) << c.key;
    // A SHA-1 digest has 20 bytes, which Base64 pads to 28 characters.
    EXPECT_EQ(accept.size(), 28u);
  }
}

TEST(HandshakeKeys, Hixie76ResponseMatchesDraftExamples) {
  struct Case {
    const char* key1;
    const char* key2;
    const char* key3;
    const char* answer;
  } cases[] = {
      // The worked example of the draft's section 1.3.
      {"4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "^n:ds[4U", "8jKS'y:G*Co,Wxa-"},
      {"18x 6]8vM;54 *(5:  {   U1]8  z [  8", "1_ tx7X d  <  nw  334J702) 7]o}` 0", "Tm[K T2u",
       "fQJ,fN/4F4!~K~MH"},
  };
  for (const auto& c : cases) {
    // The third key goes in as hex text, so its eight raw bytes become 16 digits first.
    TIdBytes answer = TnyxWSHandshake::GetHixie76Response(c.key1, c.key2, Hex(c.key3));
    EXPECT_EQ(AsText(answer), c.answer) << c.key1;
  }
}

TEST(HandshakeKeys, Hixie76KeyDecodingCountsDigitsAndBlanks) {
  struct Case {
    const char* key;
    uint32_t number;
    uint32_t spaces;
  } cases[] = {
      {"4 @1  46546xW%0l 1 5", 4146546015u, 5},
      {" 1 ", 1, 2},
      // More digits than 32 bits hold: the number wraps.
      {"4294967296 ", 0, 1},
      {"99999999999 ", uint32_t(99999999999ull), 1},
  };
  for (const auto& c : cases) {
    // Start values no case expects: a decoder that left an output unset, or added to it without
    // clearing, would fail.
    uint32_t number = 7, spaces = 7;
    TnyxWSHandshake::DecodeHixie76Key(c.key, number, spaces);
    EXPECT_EQ(number, c.number) << c.key;
    EXPECT_EQ(spaces, c.spaces) << c.key;
  }
}

TEST(HandshakeKeys, Hixie76KeyWithoutBlanksIsRefused) {
  for (const char* key : {"12345", "", "1_2:3"}) {
    uint32_t number = 0, spaces = 0;
    try {
      TnyxWSHandshake::DecodeHixie76Key(key, number, spaces);
      // Reached only when nothing was thrown; the loop still goes on to the remaining keys.
      ADD_FAILURE() << "no exception for '" << key << "'";
    } catch (const TnyxWSException& e) {
      EXPECT_STREQ(e.what(), "Error decoding sec-webSocket-key.");
    }
  }
  // The answer is never computed from such a key (no division by zero).
  EXPECT_THROW(TnyxWSHandshake::GetHixie76Response("1 2", "12345", Hex("^n:ds[4U")), TnyxWSException);
}

}  // namespace
