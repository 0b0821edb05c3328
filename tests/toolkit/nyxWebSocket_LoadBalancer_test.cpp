/*
 * Checks how load balancer messages are framed and how the JSON notices that go with them are
 * written and read. A text message becomes three decimal digits, a JSON header of that many
 * characters, then the text; a binary one puts ten digits and a Guid in front of the payload,
 * inside the caller's own stream. Tests either write an object, compare the exact result and read
 * it into a fresh object, or feed hand-made input to Read, which must leave the checked fields at
 * their empty values when it refuses.
 */
#include "toolkit/nyxWebSocket_LoadBalancer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace nyx;

namespace {

// The header with all five members empty is 64 characters long, so a test can work out any header
// length as 64 plus the escaped length of its values.
const char* const kEmptyHeader = R"({"guid":"","channel":"","protocol":"","include":"","exclude":""})";

// Takes the whole buffer whatever the stream position is, and passes the size explicitly so that a
// zero byte in the payload does not cut the result short.
String StreamText(TMemoryStream& aStream) {
  return String(reinterpret_cast<const char*>(aStream.Memory()), size_t(aStream.Size()));
}

// Replaces the stream content and rewinds it. Without the rewind the position would stay at the
// end of the written bytes, and the later checks for position 0 would start from a different
// state.
void SetStream(TMemoryStream& aStream, std::string_view aText) {
  aStream.Clear();
  aStream.WriteBuffer(aText.data(), int64_t(aText.size()));
  aStream.SetPosition(0);
}

}  // namespace

// ---- text envelope ----------------------------------------------------------------------

TEST(LoadBalancerMessage, WritesLengthHeaderAndText) {
  // One character in each of guid, channel and protocol makes the header 64 + 3 = 67 characters,
  // hence the prefix 067. The five characters of the text are not counted.
  TnyxWSLoadBalancerMessage m;
  m.Guid = "G";
  m.Channel = "c";
  m.Protocol = "p";
  m.Text = "hello";
  String text;
  m.Write(text);
  EXPECT_EQ(text, R"(067{"guid":"G","channel":"c","protocol":"p","include":"","exclude":""}hello)");
  m.Text.clear();  // an empty text ends right after the header
  // The string still holds the first result here, so this also shows that Write replaces its
  // output and does not append to it.
  m.Write(text);
  EXPECT_EQ(text, R"(067{"guid":"G","channel":"c","protocol":"p","include":"","exclude":""})");
}

TEST(LoadBalancerMessage, HeaderLengthLimit) {
  const size_t base = strlen(kEmptyHeader);
  TnyxWSLoadBalancerMessage m;
  // 999 - 64 leaves room for 935 characters in the channel, which gives the longest header that
  // three digits can express.
  m.Channel = String(LoadBalancerMaxHeaderLength - base, 'x');
  m.Text = "t";
  String text;
  m.Write(text);
  EXPECT_EQ(text.substr(0, 3), "999");
  TnyxWSLoadBalancerMessage back;
  ASSERT_TRUE(back.Read(text));
  EXPECT_EQ(back.Channel, m.Channel);
  EXPECT_EQ(back.Text, "t");
  // One more character needs a fourth digit: refused, nothing written.
  m.Channel += 'x';
  // A known value goes in first, because a Write that throws must leave the caller's string as it
  // was.
  text = "unchanged";
  try {
    m.Write(text);
    ADD_FAILURE() << "a 1000-character header was written";
  } catch (const EnyxWSLoadBalancerError& e) {
    EXPECT_STREQ(e.what(), "Load balancer header too long: 1000 characters (999 at most)");
  }
  EXPECT_EQ(text, "unchanged");
  // Escapes count: a short channel of quotes grows past the limit too.
  m.Channel = String((LoadBalancerMaxHeaderLength - base) / 2 + 1, '"');
  // (999 - 64) / 2 + 1 is 468 quotes. Each is escaped to two characters, so the header needs 64 +
  // 936 = 1000, although the channel alone is far below the limit.
  EXPECT_THROW(m.Write(text), EnyxWSLoadBalancerError);
}

TEST(LoadBalancerMessage, AnyTextRoundTrips) {
  struct Case {
    const char* guid;
    const char* channel;
    const char* protocol;
    const char* include;
    const char* exclude;
    const char* text;
  } cases[] = {
      {"0123456789ABCDEF0123456789ABCDEF", "chat", "json", "A,B", "C", "{\"msg\":1}"},
      {"", "", "", "", "", ""},
      {"g", "a\"b\\c/d", "\t\n\x01", "{not json", "[1,2]", "text\r\n"},
      {"g", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "#hash", "true", "null", "\xE2\x82\xAC"},
  };
  // Values that look like JSON, such as null or [1,2], must come back as the same text and not as
  // parsed values. The empty case proves that a message with nothing set is still valid.
  for (const auto& c : cases) {
    TnyxWSLoadBalancerMessage m;
    m.Guid = c.guid;
    m.Channel = c.channel;
    m.Protocol = c.protocol;
    m.Include = c.include;
    m.Exclude = c.exclude;
    m.Text = c.text;
    String text;
    m.Write(text);
    // The header is ASCII, so its length in characters is its byte length.
    const size_t length = std::stoul(text.substr(0, 3));
    // Starts after the three digits and stops before the text, which is written unescaped and may
    // hold bytes of 0x80 and above.
    for (size_t i = 3; i < 3 + length; ++i) EXPECT_LT(uint8_t(text[i]), 0x80) << c.channel;
    TnyxWSLoadBalancerMessage back;
    ASSERT_TRUE(back.Read(text)) << text;
    EXPECT_EQ(back.Guid, c.guid);
    EXPECT_EQ(back.Channel, c.channel);
    EXPECT_EQ(back.Protocol, c.protocol);
    EXPECT_EQ(back.Include, c.include);
    EXPECT_EQ(back.Exclude, c.exclude);
    EXPECT_EQ(back.Text, c.text);
  }
}

TEST(LoadBalancerMessage, ReadChecksEveryLength) {
  // The prefix alone decides where the header ends: in the 011 case it cuts the object off inside
  // its string, leaving x as text, and the read fails. All three places must be digits, so signs,
  // blanks and hex forms are refused even where a lenient number parser would take them.
  struct Case {
    const char* in;
    bool ok;
    const char* guid;
    const char* text;
  } cases[] = {
      {R"(012{"guid":"g"}text)", true, "g", "text"},
      {R"(012{"guid":"g"})", true, "g", ""},
      {"002{}abc", true, "", "abc"},                         // members may be missing
      {R"(017{"guid":"\u0041"}x)", true, "A", "x"},          // escapes decoded
      {R"(010{"guid":1}x)", true, "1", "x"},                 // any value as text
      {R"(012{"guid":"g"}{"guid":"h"})", true, "g", R"({"guid":"h"})"},
      {"", false, "", ""},
      {"01", false, "", ""},
      {"000", true, "", ""},                                // an empty header routes nothing
      {"000text", true, "", "text"},                        // the text after it is still read
      {"013{\"guid\":\"g\"}", false, "", ""},               // longer than what is there
      {"999{}", false, "", ""},
      {"abc{}", false, "", ""},                             // not a number
      {"-02{}", false, "", ""},
      {"+02{}", false, "", ""},
      {" 02{}", false, "", ""},
      {"0x2{}", false, "", ""},
      {"001{", false, "", ""},                              // not a whole object
      {"005[1,2]", false, "", ""},
      {R"(011{"guid":"g}x)", false, "", ""},
  };
  for (const auto& c : cases) {
    TnyxWSLoadBalancerMessage m;
    // Old values show that Read resets the object first, both when it fails and when the header
    // simply lacks a member.
    m.Guid = "stale";
    m.Text = "stale";
    EXPECT_EQ(m.Read(c.in), c.ok) << c.in;
    EXPECT_EQ(m.Guid, c.guid) << c.in;
    EXPECT_EQ(m.Text, c.text) << c.in;
  }
}

// ---- binary envelope ----------------------------------------------------------------------

TEST(LoadBalancerBinary, WriteAndReadBack) {
  TnyxWSLoadBalancerBinary b;
  b.Guid = "0123456789ABCDEF0123456789ABCDEF";
  b.Channel = "local only";
  TMemoryStream stream;
  SetStream(stream, String("pay\0load", 8));
  b.Write(stream);
  // The ten digits give the Guid's length, 32, and not that of the payload, which runs to the end
  // of the stream.
  EXPECT_EQ(StreamText(stream), "0000000032" + b.Guid + String("pay\0load", 8));
  EXPECT_EQ(stream.Position(), 0);
  TnyxWSLoadBalancerBinary back;
  // Read takes the frame off the stream as well as parsing it: afterwards only the payload is
  // left, rewound to its start.
  ASSERT_TRUE(back.Read(stream));
  EXPECT_EQ(back.Guid, b.Guid);
  EXPECT_EQ(back.Channel, "");  // only the Guid travels
  EXPECT_EQ(StreamText(stream), String("pay\0load", 8));
  EXPECT_EQ(stream.Position(), 0);
  back.Size = 5;
  back.Streaming = stmLast;
  back.Clear();
  EXPECT_EQ(back.Size, 0);
  EXPECT_EQ(back.Streaming, stmNone);
}

// Unlike the text form, where 000 is accepted, a zero length is refused here. A length of 4 with
// three bytes behind it fails too, and in each case the stream must stay whole so that the caller
// can still use it as an unframed message.
TEST(LoadBalancerBinary, MalformedHeadersLeaveTheMessage) {
  const char* cases[] = {
      "", "000000003", "0000000000abc", "0000000004abc", "9999999999abc", "-000000001abc",
      " 000000001abc", "+000000001abc", "00000000x1abc", "binary data that is not framed",
  };
  for (const char* c : cases) {
    TnyxWSLoadBalancerBinary b;
    b.Guid = "stale";
    TMemoryStream stream;
    SetStream(stream, c);
    EXPECT_FALSE(b.Read(stream)) << c;
    EXPECT_EQ(b.Guid, "") << c;
    EXPECT_EQ(StreamText(stream), c);
    EXPECT_EQ(stream.Position(), 0) << c;
  }
}

// ---- notices ----------------------------------------------------------------------------

TEST(LoadBalancerNotices, WriteMembersInOrder) {
  TnyxWSLoadBalancerClientConnection conn;
  conn.Active = true;
  conn.Guid = "G1";
  conn.IP = "127.0.0.1";
  conn.Channel = "[chan]";
  conn.Protocol = "p\"q";
  String text;
  // The members come out in a fixed order that the comparison spells out in full, so adding or
  // moving one changes the expected text.
  conn.Write(text);
  EXPECT_EQ(text,
            R"({"method":"nyx@lb@client@connection","active":true,"guid":"G1","ip":"127.0.0.1",)"
            R"("channel":"[chan]","protocol":"p\"q"})");
  TnyxWSLoadBalancerClientConnection connBack;
  ASSERT_TRUE(connBack.Read(text));
  EXPECT_TRUE(connBack.Active);
  EXPECT_EQ(connBack.Guid, "G1");
  EXPECT_EQ(connBack.IP, "127.0.0.1");
  EXPECT_EQ(connBack.Channel, "[chan]");
  EXPECT_EQ(connBack.Protocol, "p\"q");

  TnyxWSLoadBalancerServerBinding binding;
  binding.Host = "example.org";
  binding.Port = 8443;
  binding.SSL = true;
  binding.Write(text);
  EXPECT_EQ(text, R"({"method":"nyx@lb@server@binding","host":"example.org","port":8443,"ssl":true})");
  TnyxWSLoadBalancerServerBinding bindingBack;
  ASSERT_TRUE(bindingBack.Read(text));
  EXPECT_EQ(bindingBack.Host, "example.org");
  EXPECT_EQ(bindingBack.Port, 8443);
  EXPECT_TRUE(bindingBack.SSL);

  TnyxWSLoadBalancerServerData data;
  data.Guid = "ABC";
  data.Write(text);
  EXPECT_EQ(text, R"({"method":"nyx@lb@server@data","guid":"ABC"})");
  TnyxWSLoadBalancerServerData dataBack;
  ASSERT_TRUE(dataBack.Read(text));
  EXPECT_EQ(dataBack.Guid, "ABC");
}

namespace {

// A notice written and read back by a fresh object of its class.
template <class T>
void ReadBack(const T& aNotice, T& aBack) {
  // The assertion below returns from this helper only, which is why it must be void; after a
  // failure the calling test carries on with its own comparisons.
  String text;
  aNotice.Write(text);
  ASSERT_TRUE(aBack.Read(text)) << text;
}

}  // namespace

// Every text of a notice may come from a peer (its sub-protocol, its
// channels): a quote, raw JSON or control characters stay that text.
TEST(LoadBalancerNotices, HostileTextsStayText) {
  const char* hostile[] = {"p\"q", "{\"method\":\"x\"}", "[1]", "a\\", "\r\n\x01\x1b"};
  for (const char* value : hostile) {
    SCOPED_TRACE(value);
    TnyxWSLoadBalancerClientConnection conn, connBack;
    conn.Guid = conn.IP = conn.Channel = conn.Protocol = value;
    ReadBack(conn, connBack);
    // Comparing all four members as one list also catches a value that breaks out of its own
    // member and changes a neighbour.
    EXPECT_EQ((std::vector<String>{connBack.Guid, connBack.IP, connBack.Channel, connBack.Protocol}),
              std::vector<String>(4, value));
    TnyxWSLoadBalancerServerBinding binding, bindingBack;
    binding.Host = value;
    ReadBack(binding, bindingBack);
    EXPECT_EQ(bindingBack.Host, value);
    TnyxWSLoadBalancerServerData data, dataBack;
    data.Guid = value;
    ReadBack(data, dataBack);
    EXPECT_EQ(dataBack.Guid, value);
  }
}

TEST(LoadBalancerNotices, ReadGoodAndBad) {
  // Numbers and booleans may also arrive as text, the latter in any case, but 1 is no boolean and
  // 1.5 no port. The port stops at 2147483647, the int32_t maximum; one more is refused. The
  // method member is not checked by Read, as the value x passes.
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int32_t port;
    bool ssl;
  } cases[] = {
      {R"({"method":"x","host":"h","port":80,"ssl":false})", true, "h", 80, false},
      {R"({"host":"h","port":"443","ssl":"TRUE"})", true, "h", 443, true},
      {R"({"port":2147483647})", true, "", 2147483647, false},
      {R"({})", true, "", 0, false},
      {R"({"host":"h","port":2147483648})", false, "", 0, false},
      {R"({"host":"h","port":1.5})", false, "", 0, false},
      {R"({"host":"h","port":"x"})", false, "", 0, false},
      {R"({"host":"h","port":{}})", false, "", 0, false},
      {R"({"host":"h","ssl":"maybe"})", false, "", 0, false},
      {R"({"host":"h","ssl":1})", false, "", 0, false},
      {R"([{"host":"h"}])", false, "", 0, false},
      {R"({"host":"h",)", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const auto& c : cases) {
    TnyxWSLoadBalancerServerBinding b;
    b.Host = "stale";
    b.Port = 1;
    b.SSL = true;
    // In the refused cases host comes before the bad member, yet it must end up empty: a failed
    // Read keeps nothing of what it had already parsed.
    EXPECT_EQ(b.Read(c.in), c.ok) << c.in;
    EXPECT_EQ(b.Host, c.host) << c.in;
    EXPECT_EQ(b.Port, c.port) << c.in;
    EXPECT_EQ(b.SSL, c.ssl) << c.in;
  }
  TnyxWSLoadBalancerClientConnection conn;
  EXPECT_FALSE(conn.Read(R"({"guid":"g","active":"yes"})"));
  EXPECT_EQ(conn.Guid, "");
}

TEST(LoadBalancerNotices, Assign) {
  TnyxWSLoadBalancerClientConnection a, b;
  a.Active = true;
  a.Guid = "g";
  a.IP = "::1";
  a.Channel = "c";
  a.Protocol = "p";
  b.Assign(&a);
  EXPECT_TRUE(b.Active);
  // Joining the fields checks all four at once: g, ::1, c and p give g::1cp.
  EXPECT_EQ(b.Guid + b.IP + b.Channel + b.Protocol, "g::1cp");
  TnyxWSLoadBalancerServerBinding s, t;
  s.Host = "h";
  s.Port = 9;
  s.SSL = true;
  t.Assign(&s);
  EXPECT_EQ(t.Host, "h");
  EXPECT_EQ(t.Port, 9);
  EXPECT_TRUE(t.SSL);
  TnyxWSLoadBalancerServerData d, e;
  d.Guid = "x";
  e.Assign(&d);
  EXPECT_EQ(e.Guid, "x");
  // Assign accepts a source of its own class; another notice class raises an error instead of
  // copying the fields both might share.
  EXPECT_THROW(e.Assign(&s), EConvertError);
}
