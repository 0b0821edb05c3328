/*
 * Checks the free functions that read request lines and headers, frame a stream with a
 * length-prefixed header, split URLs and pass work to the main thread. Request data arrives as a
 * list of lines in either of two forms, HTTP/1 text or HTTP/2 pairs such as ":path=/x", and most
 * tests run tables that mix both. Output arguments are preset to marker values, so a result that
 * was not written can be told from one that is really empty. The last test needs the main thread
 * to serve its queue while a worker waits.
 */
#include "toolkit/nyxWebSocket_Helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace nyx;

namespace {
TStringList Lines(std::initializer_list<String> lines) { return TStringList(lines); }
}  // namespace

// ---- request lines ------------------------------------------------------------------------

TEST(WebSocketHelpersRequest, TargetsOfRequestLines) {
  // The columns differ on purpose. For HTTP/2 lines the POST target is filled but the GET target
  // stays empty, so a caller that wants the path of either form uses RequestPathOfHeaders. A line
  // without a version yields no target at all, while "GET  HTTP/1.1" still counts as HTTP/1 with
  // an empty target.
  struct Case {
    std::initializer_list<String> lines;
    const char* get;       // GETRequestTarget
    const char* query;     // GETRequestQuery
    const char* post;      // POSTRequestTarget
    const char* path;      // RequestPathOfHeaders
    bool http1;
  } cases[] = {
      {{"GET /chat?room=1&x=2 HTTP/1.1", "Host: h"}, "/chat?room=1&x=2", "room=1&x=2", "", "/chat?room=1&x=2", true},
      {{"GET /chat HTTP/1.1"}, "/chat", "", "", "/chat", true},
      {{"POST /nyx/xhr/abc HTTP/1.1"}, "", "", "/nyx/xhr/abc", "/nyx/xhr/abc", true},
      // Methods of other lengths: the target starts after the method's blank.
      {{"DELETE /items/7 HTTP/1.1"}, "", "", "", "/items/7", true},
      {{"OPTIONS * HTTP/1.1"}, "", "", "", "*", true},
      {{"GET /no-version"}, "", "", "", "", false},
      {{"GET  HTTP/1.1"}, "", "", "", "", true},
      {{":method=POST", ":path=/nyx/xhr/1", ":scheme=https"}, "", "", "/nyx/xhr/1", "/nyx/xhr/1", false},
      {{":method=GET", ":path=/index.html"}, "", "", "", "/index.html", false},
      {{}, "", "", "", "", false},
  };
  for (const auto& c : cases) {
    TStringList lines(c.lines);
    // Label for failure messages. The count is tested first because the last row has no line to
    // index.
    String first = lines.Count() ? lines[0] : "<none>";
    EXPECT_EQ(GETRequestTarget(lines), c.get) << first;
    EXPECT_EQ(GETRequestQuery(lines), c.query) << first;
    EXPECT_EQ(POSTRequestTarget(lines), c.post) << first;
    EXPECT_EQ(RequestPathOfHeaders(lines), c.path) << first;
    EXPECT_EQ(IsHTTP1Request(lines), c.http1) << first;
  }
  EXPECT_EQ(LastPathSegmentOfGET("GET /nyx/nyxWebSockets.js HTTP/1.1"), "nyxWebSockets.js");
  // A path that ends in a slash has an empty last segment, the same answer as for an empty line.
  EXPECT_EQ(LastPathSegmentOfGET("GET / HTTP/1.1"), "");
  EXPECT_EQ(LastPathSegmentOfGET(""), "");
}

TEST(WebSocketHelpersRequest, Classification) {
  // One bit for each classifier. A row names the kinds that must answer true, and the others are
  // then expected to answer false, so each row also guards against one classifier claiming
  // another's requests.
  enum : unsigned { Upgrade = 1, XHR = 2, Protocol = 4, Session = 8, AuthURL = 16, SessionConnect = 32,
                    Policy = 64, EventStream = 128 };
  struct Case {
    std::initializer_list<String> lines;
    unsigned kinds;
  } cases[] = {
      {{"GET / HTTP/1.1", "Host: h", "upgrade: WebSocket", "Connection: Upgrade"}, Upgrade},
      {{"POST / HTTP/1.1", "Upgrade: websocket"}, 0},  // upgrades are GETs
      {{"GET / HTTP/2", "Upgrade: websocket"}, 0},
      {{"POST /nyx/xhr/1 HTTP/1.1"}, XHR},
      {{"post /NYX/XHR/1 HTTP/1.1"}, XHR},
      {{":method=POST", ":path=/app/nyx/xhr/1"}, XHR},
      {{":method=GET", ":path=/nyx/xhr/1"}, 0},
      {{"POST /nyx/protocol/chat HTTP/1.1"}, Protocol},
      {{":method=POST", ":path=/nyx/protocol/chat"}, Protocol},
      {{"GET /nyx/req/auth/session/u/p HTTP/1.1"}, Session},
      {{"GET /nyx/auth/url/?user=u HTTP/1.1"}, AuthURL},
      {{"GET /nyx/auth/session/ABC HTTP/1.1"}, SessionConnect},
      {{"<policy-file-request/>"}, Policy},
      {{"<POLICY-FILE-REQUEST/>"}, 0},
      {{"GET /events HTTP/1.1", "accept: TEXT/EVENT-STREAM"}, EventStream},
      {{"GET /events HTTP/1.1", "Accept: text/event-stream, */*"}, 0},  // a whole line only
      {{}, 0},
  };
  for (const auto& c : cases) {
    TStringList lines(c.lines);
    String first = lines.Count() ? lines[0] : "<none>";
    EXPECT_EQ(IsWebSocketUpgradeRequest(lines), bool(c.kinds & Upgrade)) << first;
    EXPECT_EQ(IsXHRPostRequest(lines), bool(c.kinds & XHR)) << first;
    EXPECT_EQ(IsProtocolPostRequest(lines), bool(c.kinds & Protocol)) << first;
    EXPECT_EQ(IsAuthSessionRequest(lines), bool(c.kinds & Session)) << first;
    EXPECT_EQ(IsAuthURLRequest(lines), bool(c.kinds & AuthURL)) << first;
    EXPECT_EQ(IsAuthSessionConnect(lines), bool(c.kinds & SessionConnect)) << first;
    EXPECT_EQ(IsPolicyFileRequest(lines), bool(c.kinds & Policy)) << first;
    EXPECT_EQ(AcceptsEventStream(lines), bool(c.kinds & EventStream)) << first;
  }
}

TEST(WebSocketHelpersRequest, HTTP2Preface) {
  const String preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(IsHTTP2Preface(preface));
  // The length is passed explicitly because the bytes start with zeros, which would end a plain C
  // string. Data after the preface does not disturb the match.
  EXPECT_TRUE(IsHTTP2Preface(preface + String("\0\0\x12\x04", 4)));
  // The preface has 24 bytes, so 23 of them are not yet a match. A reader has to collect all 24
  // before it decides.
  EXPECT_FALSE(IsHTTP2Preface(preface.substr(0, 23)));
  EXPECT_FALSE(IsHTTP2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r"));
  EXPECT_FALSE(IsHTTP2Preface("pri * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
}

TEST(WebSocketHelpersRequest, PathMasks) {
  TStringList get = Lines({"GET /oauth/authorize?x=1 HTTP/1.1", "Host: h"});
  // The mask is given without its leading slash here, while RequestMatchesPath below takes it with
  // one. In both cases the query after the path does not hinder the match.
  EXPECT_TRUE(RequestLineHasPath(get, "oauth/authorize"));
  EXPECT_FALSE(RequestLineHasPath(get, "oauth/token"));
  EXPECT_TRUE(RequestMatchesPath(get, "/oauth/authorize", "GET"));
  EXPECT_FALSE(RequestMatchesPath(get, "/oauth/authorize", "POST"));
  // The same check on the HTTP/2 form, where method and path come from separate lines.
  TStringList h2 = Lines({":method=POST", ":path=/oauth/token"});
  EXPECT_TRUE(RequestMatchesPath(h2, "/oauth/token", "POST"));
  EXPECT_FALSE(RequestMatchesPath(h2, "/oauth/authorize", "POST"));
}

// ---- authorization ---------------------------------------------------------------------------

// The value is taken after the matched header name and scheme, and only from
// a line that starts with them: a fixed column misreads any other line.
TEST(WebSocketHelpersAuth, CredentialsAndTokens) {
  struct Case {
    std::initializer_list<String> lines;
    // These two flags are looser than the values beside them. A proxy header alone sets both, yet
    // no credentials come out, and a URL that mentions authorization sets the first. A true flag
    // therefore does not promise a user or a token, and callers must look at the value.
    bool hasAuth, hasBasic;
    const char* basic;
    const char* bearer;
    const char* why;
  } cases[] = {
      {{"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwYXNz"}, true, true, "user:pass", "", "Basic header"},
      {{"GET / HTTP/1.1", "authorization: basic dXNlcjpwYXNz  "}, true, true, "user:pass", "",
       "case ignored, blanks cut"},
      {{"GET / HTTP/1.1", "Proxy-Authorization: Basic cHJveHk6c2VjcmV0", "Authorization: Basic dXNlcjpwYXNz"}, true,
       true, "user:pass", "", "the proxy's credentials are skipped"},
      {{"GET / HTTP/1.1", "Proxy-Authorization: Basic cHJveHk6c2VjcmV0"}, true, true, "", "",
       "only proxy credentials: none"},
      {{"GET / HTTP/1.1", "Authorization: Bearer abc.def-ghi"}, true, false, "", "abc.def-ghi", "Bearer header"},
      {{":method=GET", ":path=/", "authorization=Bearer tok123"}, true, false, "", "tok123", "HTTP/2 line"},
      {{"GET /p?authorization=bearer+tok HTTP/1.1"}, true, false, "", "",
       "a request line that mentions it carries no token"},
      {{"GET / HTTP/1.1", "Authorization: Bearerish x"}, true, false, "", "", "scheme must be a whole word"},
      {{"GET / HTTP/1.1", "Authorization: Digest username=\"u\""}, true, false, "", "", "other scheme"},
      {{"GET / HTTP/1.1", "Host: h"}, false, false, "", "", "no credentials"},
  };
  for (const auto& c : cases) {
    TStringList lines(c.lines);
    EXPECT_EQ(HasAuthorizationHeader(lines), c.hasAuth) << c.why;
    EXPECT_EQ(HasBasicAuthorization(lines), c.hasBasic) << c.why;
    EXPECT_EQ(BasicAuthorizationDecoded(lines), c.basic) << c.why;
    EXPECT_EQ(BearerTokenOfRequest(lines), c.bearer) << c.why;
  }
}

// ---- Content-Length ---------------------------------------------------------------------------

TEST(WebSocketHelpersHeaders, ContentLength) {
  struct Case {
    std::initializer_list<String> lines;
    // -1 means that no such header exists, which differs from a stated length of 0. -2 is a marker
    // of this table only, and the function throws in those rows. The largest accepted value is
    // INT64_MAX; one more is an error instead of wrapping round.
    int64_t length;  // -2: EConvertError
  } cases[] = {
      {{"Host: h", "Content-Length: 42"}, 42},
      {{"content-length:   7  "}, 7},
      {{":method=POST", "content-length=17"}, 17},
      {{"Host: h"}, -1},
      {{}, -1},
      {{"Content-Length: 0"}, 0},
      {{"Content-Length: 9223372036854775807"}, INT64_MAX},
      // Only 1*DIGIT: a sign or a hexadecimal form would let two readers
      // disagree on where the body ends.
      {{"Content-Length: -5"}, -2},
      {{"Content-Length: +5"}, -2},
      {{"Content-Length: 0x10"}, -2},
      {{"Content-Length: $10"}, -2},
      {{"Content-Length: 12 34"}, -2},
      {{"Content-Length: 9223372036854775808"}, -2},
      {{":method=POST", "content-length=abc"}, -2},
  };
  for (const auto& c : cases) {
    TIdHeaderList headers;
    for (const String& line : c.lines) headers.Add(line);
    // The last line serves as label because the length header stands last in the rows that have
    // one.
    String first = headers.Count() ? headers[headers.Count() - 1] : "<none>";
    if (c.length == -2)
      EXPECT_THROW(ContentLengthOfHeaders(headers), EConvertError) << first;
    else
      EXPECT_EQ(ContentLengthOfHeaders(headers), c.length) << first;
    EXPECT_EQ(headers.GetNameValueSeparator(), ": ") << first;  // restored, also after an error
  }
  // The separator put back must be the one the caller had set, not the default ": ".
  TIdHeaderList custom;
  custom.SetNameValueSeparator(":");
  custom.Add("Content-Length:5");
  EXPECT_EQ(ContentLengthOfHeaders(custom), 5);
  EXPECT_EQ(custom.GetNameValueSeparator(), ":");
  try {
    TIdHeaderList bad;
    bad.Add("Content-Length: 1e3");
    ContentLengthOfHeaders(bad);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    // The message quotes the rejected text, so the offending value can be read from a log.
    EXPECT_STREQ(e.what(), "'1e3' is not a valid integer value");
  }
}

// ---- length framing ---------------------------------------------------------------------------

namespace {
// Copies by size, so zero bytes inside the payload survive, and the stream's position is left
// alone for the checks that follow.
String Content(TMemoryStream& stream) { return String(stream.Memory(), stream.Memory() + stream.Size()); }
// Leaves the position at the end of the data. The functions under test must therefore go back to
// the start themselves.
void Fill(TMemoryStream& stream, const String& bytes) {
  stream.Clear();
  stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
}
}  // namespace

TEST(WebSocketHelpersFraming, RoundTrip) {
  TMemoryStream stream;
  Fill(stream, String("pay\0load", 8));
  PrependLengthHeader("{\"guid\":\"ABC\"}", stream);
  // Ten decimal digits give the header's length in bytes, then header and payload follow without a
  // separator. The JSON text has 14 bytes and the payload 8, so the total is 10 + 14 + 8 = 32.
  EXPECT_EQ(Content(stream), String("0000000014{\"guid\":\"ABC\"}pay\0load", 32));
  EXPECT_EQ(stream.Position(), 0);

  String header = "stale";
  // Undoes the step above: the digits and the header are cut from the stream, and the position
  // returns to 0 so that the payload can be read at once.
  ExtractLengthHeader(stream, header);
  EXPECT_EQ(header, "{\"guid\":\"ABC\"}");
  EXPECT_EQ(Content(stream), String("pay\0load", 8));
  EXPECT_EQ(stream.Position(), 0);

  Fill(stream, "0000000005helloPAYLOAD");
  ExtractLengthHeader(stream, header);
  EXPECT_EQ(header, "hello");
  EXPECT_EQ(Content(stream), "PAYLOAD");

  // A length that uses up the data exactly is valid. The stream ends empty, which is not the same
  // as the refused lengths in the next test.
  Fill(stream, "0000000005hello");  // a header and no payload
  ExtractLengthHeader(stream, header);
  EXPECT_EQ(header, "hello");
  EXPECT_EQ(Content(stream), "");
}

// Ten digits from the network may claim up to 9,999,999,999 bytes: a length
// beyond what the stream holds is no header, and nothing is lost.
TEST(WebSocketHelpersFraming, UntrustedLengthsLeaveTheStreamAlone) {
  struct Case {
    const char* bytes;
    // Where reading stops when no header is accepted: after the ten length bytes, or at the end of
    // shorter data. The stream is not rewound, so a caller that wants the whole content has to set
    // the position itself.
    int64_t position;
    const char* why;
  } cases[] = {
      {"9999999999short", 10, "length beyond the data"},
      {"0000000006hello", 10, "one byte short"},
      {"0000000000payload", 10, "zero length"},
      {"00000+0005hello", 10, "not ten digits"},
      {" 000000005hello", 10, "blank in front"},
      {"$000000005hello", 10, "hexadecimal prefix"},
      {"00000", 5, "fewer than ten bytes"},
      {"", 0, "empty"},
  };
  for (const auto& c : cases) {
    TMemoryStream stream;
    Fill(stream, c.bytes);
    String header = "stale";
    ExtractLengthHeader(stream, header);
    // The old text must be cleared even on refusal, since an empty header is the only sign that
    // none was found. "0000000006hello" would need 16 bytes and has 15, so it is refused.
    EXPECT_EQ(header, "") << c.why;
    EXPECT_EQ(Content(stream), c.bytes) << c.why;
    EXPECT_EQ(stream.Position(), c.position) << c.why;
  }
}

// ---- URLs ---------------------------------------------------------------------------------------

TEST(WebSocketHelpersURL, SplitURL) {
  struct Case {
    const char* url;
    // The parts come without their delimiters: the host loses the brackets of an IPv6 address and
    // the query its question mark. A port that the URL leaves out stays empty and is not filled in
    // from the protocol.
    const char *protocol, *host, *port, *path, *query;
  } cases[] = {
      {"wss://example.com:8443/a/b.html?x=1&y=2", "wss", "example.com", "8443", "/a/b.html", "x=1&y=2"},
      {"http://h/", "http", "h", "", "/", ""},
      {"ws://[::1]:5422/chat", "ws", "::1", "5422", "/chat", ""},
  };
  for (const auto& c : cases) {
    // Preset so that an empty expected part proves it was assigned.
    String protocol = "x", host = "x", port = "x", path = "x", query = "x";
    SplitURL(c.url, protocol, host, port, path, query);
    EXPECT_EQ(protocol, c.protocol) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(query, c.query) << c.url;
  }
}

TEST(WebSocketHelpersURL, ParseSchemeHostPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    // When the text does not match, the function returns false and leaves all three outputs alone,
    // so -7 and "untouched" survive. Bracketed IPv6 hosts are among the refused forms, although
    // SplitURL takes them.
    int32_t port;
    bool secure;
  } cases[] = {
      {"wss://lb.example.com:443", true, "lb.example.com", 443, true},
      {"WSS://h:1", true, "h", 1, true},
      {"ws://127.0.0.1:5422", true, "127.0.0.1", 5422, false},
      {"127.0.0.1:5422", false, "untouched", -7, true},
      {"ws://[::1]:5422", false, "untouched", -7, true},
      {"", false, "untouched", -7, true},
  };
  for (const auto& c : cases) {
    String host = "untouched";
    int32_t port = -7;
    bool secure = true;
    EXPECT_EQ(ParseSchemeHostPort(c.text, host, port, secure), c.ok) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(secure, c.secure) << c.text;
  }
  String host;
  int32_t port = 0;
  bool secure = false;
  // A text with the right shape but a port that is no number throws instead of returning false, so
  // callers have to handle both outcomes.
  EXPECT_THROW(ParseSchemeHostPort("ws://h:http", host, port, secure), EConvertError);
}

// ---- main-thread hand-over ----------------------------------------------------------------------

TEST(WebSocketHelpersMainThread, QueueAndSynchronizeRunOnTheMainThread) {
  // The rest depends on this: the thread running the test must be the one that serves the queued
  // calls.
  ASSERT_TRUE(IsMainThread());
  std::atomic<int> ranOnMain{0};
  std::atomic<bool> rethrown{false}, done{false};
  std::thread worker([&] {
    // IsMainThread adds 1 when true, so the counter reaches 2 only if both calls ran and both ran
    // on the main thread. The lambdas refer to locals of the test, which stay alive because the
    // worker is joined before they go.
    QueueToMainThread([&] { ranOnMain += IsMainThread(); });
    SynchronizeWithMainThread([&] { ranOnMain += IsMainThread(); });
    try {
      // The exception is raised on the main thread but must surface here, in the worker that waits
      // for the call.
      SynchronizeWithMainThread([] { throw EConvertError("from the main thread"); });
    } catch (const EConvertError& e) {
      rethrown = String(e.what()) == "from the main thread";
    }
    // Ends the loop below, in which the main thread serves calls. Joining the worker without that
    // loop would block both sides, because the worker waits for calls that only the main thread
    // can run.
    done = true;
  });
  while (!done) CheckSynchronize(10);
  worker.join();
  EXPECT_EQ(ranOnMain, 2);
  EXPECT_TRUE(rethrown);

  int inline_ = 0;
  // The main thread cannot wait for itself, so the call has to run directly, with no
  // CheckSynchronize in between.
  SynchronizeWithMainThread([&] { ++inline_; });  // on the main thread: at once
  EXPECT_EQ(inline_, 1);

  int owner = 0, dropped = 0;
  // The address serves as a tag that marks whose calls these are. An owner about to go away
  // removes its pending calls with it, before the next CheckSynchronize could run them.
  QueueToMainThread([&] { ++dropped; }, &owner);
  RemoveQueuedEvents(&owner);
  CheckSynchronize();
  EXPECT_EQ(dropped, 0);
}
