/*
 * Checks the HTTP client against servers on this machine: mostly threads in the test process that
 * play back canned replies, and in two tests python programs. A test scripts the raw replies,
 * makes its calls, then compares what the caller received with the requests the server recorded. A
 * request is recorded before its reply goes out, so the record is complete once a call has its
 * answer. Counting connections and requests shows whether the client reused, replaced or repeated
 * something. Short time-outs on the client and bounded waits in the servers turn a hang into a
 * failure.
 */
#include "http/nyxIdHTTP.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <mutex>
#include <thread>

#include "http/nyxIdCookieManager.h"
#include "http/nyxIdMultipartFormData.h"
#include "toolkit/nyxIdHashMessageDigest.h"
#include "platform/Owned.h"
#include "support/Eventually.h"
#include "support/LoopbackSockets.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdCompressorZLib.h"
#include "toolkit/nyxIdSSLOpenSSL.h"
#include "toolkit/TlsTestCerts.h"

using namespace nyx;

namespace {

// A peer on 127.0.0.1 that answers each request it receives (head, and a
// body by Content-Length) with the next canned reply, on whatever
// connection it came. It records every request and ends by itself once its
// replies are spent or it is destroyed.
class ScriptedPeer {
 public:
  // What to do with one request. Empty Bytes together with Close means hanging up without an
  // answer. With Reset the other two have no effect on what is sent.
  struct Reply {
    std::string Bytes;
    bool Close = false;  // close the connection after sending
    bool Reset = false;  // reset the connection instead of answering
  };

  // The socket listens before the thread starts, so FPort is known and a client can connect as
  // soon as the constructor returns.
  explicit ScriptedPeer(std::vector<Reply> aReplies) : FReplies(std::move(aReplies)) {
    FListener = loopback::Listen(FPort);
    FThread = std::thread([this] { Run(); });
  }
  // The flag ends the waits in WaitReadable within about 50 ms, replies left over or not. The
  // listener is closed only after the join, because the thread uses it until then.
  ~ScriptedPeer() {
    FStop = true;
    FThread.join();
    ::close(FListener);
  }
  uint16_t Port() const { return FPort; }
  String URL(const String& aPath = "/") const { return "http://127.0.0.1:" + std::to_string(FPort) + aPath; }
  // Returns a copy taken under the lock, since the thread may still be adding requests.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> guard(FLock);
    return FRequests;
  }
  int Connections() const { return FConnections; }

 private:
  // Waits up to ten seconds in steps of 50 ms, so that FStop is noticed between them. False means
  // either that time ran out or that the peer is being destroyed. A closed connection counts as
  // readable.
  bool WaitReadable(int aFd) {
    for (int waited = 0; waited < 10000 && !FStop; waited += 50) {
      pollfd p{aFd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Run() {
    // Counts over all connections: the second reply goes to the second request, whether that
    // arrives on the old connection or on a new one.
    size_t next = 0;
    while (next < FReplies.size() && WaitReadable(FListener)) {
      const int fd = ::accept(FListener, nullptr, nullptr);
      if (fd < 0) break;
      ++FConnections;
      // A body shorter than announced must not block the thread for good; after five seconds recv
      // gives up.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      while (next < FReplies.size()) {
        // One recv may already have brought the start of the next request. Only when the buffer
        // holds no full head does the thread wait for more.
        if (in.find("\r\n\r\n") == std::string::npos && (!WaitReadable(fd) || !loopback::ReadHeadInto(fd, in))) break;
        const size_t end = in.find("\r\n\r\n") + 4;
        size_t body = 0;
        const size_t cl = in.find("Content-Length: ");
        // The length is taken only from the head, not from similar text in a body. The 16 is the
        // length of the header's name with its colon and space.
        if (cl != std::string::npos && cl < end) body = std::stoul(in.substr(cl + 16));
        char buf[4096];
        while (in.size() < end + body) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, size_t(n));
        }
        {
          // Recorded before the reply is sent, so a test whose call has returned finds its request
          // here, and a request that gets no answer is listed too.
          std::lock_guard<std::mutex> guard(FLock);
          FRequests.push_back(in.substr(0, end + body));
        }
        // Anything past this request stays in the buffer as the beginning of the next one.
        in.erase(0, end + body);
        const Reply& reply = FReplies[next++];
        if (reply.Reset) {
          // Lingering for zero seconds makes the close below send a reset, where a normal close
          // would end the stream in order.
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          break;
        }
        loopback::SendAll(fd, reply.Bytes);
        if (reply.Close) break;
      }
      // The socket goes when a reply says so, or when the client closes it
      // (or the test ends): a client that keeps it open may.
      if (next > 0 && FReplies[next - 1].Close) ::shutdown(fd, SHUT_WR);
      // A reset must go out at once, so it does not wait. The test for zero protects the index
      // when the connection ended before any request.
      if (next == 0 || !FReplies[next - 1].Reset) WaitReadable(fd);
      ::close(fd);
    }
  }

  std::vector<Reply> FReplies;
  uint16_t FPort = 0;
  int FListener = -1;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::mutex FLock;
  std::vector<std::string> FRequests;
  std::thread FThread;
};

// Each line in aHeaders must bring its own line break, because the empty line that ends the head
// follows directly.
std::string Ok(const std::string& aBody, const std::string& aHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(aBody.size()) + "\r\n" + aHeaders + "\r\n" + aBody;
}

// A client that never waits long.
TOwned<TIdHTTP> Client() {
  TOwned<TIdHTTP> http(new TIdHTTP);
  http->SetReadTimeout(3000);
  http->SetConnectTimeout(3000);
  return http;
}

// Matches a whole line, so "Content-Length: 5" is not found in "Content-Length: 50". The second
// test is for the request line, which has no line break in front of it.
bool HasLine(const std::string& aRequest, const std::string& aLine) {
  return aRequest.find("\r\n" + aLine + "\r\n") != std::string::npos || aRequest.rfind(aLine + "\r\n", 0) == 0;
}

// gzip framing by hand, with FNAME and FCOMMENT, around raw deflate data.
std::string GZip(const std::string& aPlain) {
  // The fixed ten octets of a gzip head. The two flags announce a name and a comment, which a
  // reader has to skip before it reaches the data.
  std::string out = {'\x1f', '\x8b', 8, 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
  out += std::string("name.txt") + '\0' + "a comment" + '\0';
  z_stream z{};
  // Negative window bits make zlib write bare deflate data without a head or checksum of its own,
  // since the gzip framing is added by hand.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, the single deflate call below can finish the stream; the string
  // is then cut to what was really written.
  std::string packed(deflateBound(&z, uLong(aPlain.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aPlain.data()));
  z.avail_in = uInt(aPlain.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = uInt(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  out += packed;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(aPlain.data()), uInt(aPlain.size()));
  // The gzip trailer is the checksum and the plain size, four octets each with the lowest first. A
  // size of 5000 (0x1388) goes out as 88 13 00 00.
  for (uLong v : {crc, uLong(aPlain.size())})
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
  return out;
}

// Window bits of 15 give data in the zlib wrapper, and -15 gives bare deflate data.
std::string ZLibPack(const std::string& aPlain, int aWindowBits) {
  TIdCompressorZLib zlib;
  TStringStream in(aPlain), out;
  zlib.CompressStream(&in, &out, 6, aWindowBits, 8, Z_DEFAULT_STRATEGY);
  return out.DataString();
}

}  // namespace

// ---- the request on the wire ------------------------------------------------------------

TEST(HTTPClient, GetAndPostWriteTheirRequestLinesAndHeaders) {
  // The peer holds two replies, and each call takes one, in order.
  ScriptedPeer peer({{Ok("one")}, {Ok("two")}});
  auto http = Client();
  EXPECT_EQ(http->Get(peer.URL("/p?q=1")), "one");
  TStringStream body("hello");
  EXPECT_EQ(http->Post(peer.URL("/p"), &body), "two");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.Port());
  EXPECT_TRUE(HasLine(requests[0], "GET /p?q=1 HTTP/1.1")) << requests[0];
  EXPECT_TRUE(HasLine(requests[0], host)) << requests[0];
  EXPECT_EQ(requests[0].find("Connection:"), std::string::npos) << requests[0];
  // A POST goes out as 1.0 and asks to keep the connection.
  EXPECT_TRUE(HasLine(requests[1], "POST /p HTTP/1.0")) << requests[1];
  EXPECT_TRUE(HasLine(requests[1], "Connection: keep-alive")) << requests[1];
  EXPECT_TRUE(HasLine(requests[1], "Content-Length: 5")) << requests[1];
  EXPECT_EQ(requests[1].substr(requests[1].size() - 5), "hello");
  // Sending the POST as 1.0 changed only that request, not the client's setting.
  EXPECT_EQ(http->ProtocolVersion, pv1_1);
}

TEST(HTTPClient, FormPostEncodesItsFields) {
  ScriptedPeer peer({{Ok("")}});
  auto http = Client();
  TStringList fields;
  fields.Add("name=J\xC3\xB6rg Smith");
  fields.Add("note=a&b=c*-._");
  http->Post(peer.URL("/form"), fields);
  const std::string request = peer.Requests().at(0);
  EXPECT_TRUE(HasLine(request, "Content-Type: application/x-www-form-urlencoded")) << request;
  // Only the first equals sign separates name and value; the later one is data and becomes %3D,
  // like the ampersand's %26. Spaces turn into plus signs, and the four marks at the end stay as
  // they are.
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "name=J%C3%B6rg+Smith&note=a%26b%3Dc*-._");
}

TEST(HTTPClient, LineBreaksInTheRequestAreRefusedBeforeAnythingIsSent) {
  // Each case spoils either the URL or a property of the client. A lone line feed, as in the
  // User-Agent case, is enough to be refused.
  struct Case {
    const char* what;
    std::function<void(TIdHTTP&, String&)> set;
  };
  const Case cases[] = {
      {"URL", [](TIdHTTP&, String& url) { url += "x\r\nX-Injected: 1"; }},
      {"User-Agent", [](TIdHTTP& h, String&) { h.Request().UserAgent = "agent\nX-Injected: 1"; }},
      {"user name", [](TIdHTTP& h, String&) {
         h.Request().Username = "u\r\n";
         h.Request().BasicAuthentication = true;
       }},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({{Ok("")}});
    auto http = Client();
    String url = peer.URL("/");
    c.set(*http, url);
    EXPECT_THROW(http->Get(url), EIdHTTPRequestError) << c.what;
    // The exception alone would not show that the check came first; the empty record does.
    EXPECT_TRUE(peer.Requests().empty()) << c.what;
  }
}

// ---- bodies ---------------------------------------------------------------------------------

TEST(HTTPClient, ReadsEachBodyFraming) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
    bool keepAlive;
    bool close = false;  // the peer closes after its reply
  };
  const std::string z26(26, 'z');
  // In the chunked case the size 1a is 26, the number of z's, and neither the extension nor the
  // trailer may show up in the body. The multipart case has no length at all: its body ends with
  // the closing boundary, so the connection can stay open. The text without a length ends only
  // when the peer closes.
  const Case cases[] = {
      {"length", Ok("hello"), "hello", true},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=v\r\n" + z26 + "\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       z26 + "abc", true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it", false, true},
      {"Connection: close", Ok("bye", "Connection: close\r\n"), "bye", false},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", false},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\n" + Ok("final"), "final", true},
      {"multipart", "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=XY\r\n\r\n--XY\r\n\r\npart\r\n--XY--\r\n",
       "--XY\r\n\r\npart\r\n--XY--", true},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({{c.reply, c.close}});
    auto http = Client();
    TStringStream out;
    http->Get(peer.URL("/"), &out);
    EXPECT_EQ(out.DataString(), c.body) << c.name;
    // Says whether the framing left the connection usable. With "Connection: close" and with plain
    // HTTP/1.0 the peer keeps its side open, so it is the client that has to hang up.
    EXPECT_EQ(http->Connected(), c.keepAlive) << c.name;
  }
}

TEST(HTTPClient, AKeptConnectionTheServerDroppedIsReplacedOnce) {
  // The second request finds its connection closed without an answer (an
  // idle time-out on the server's side): it goes again on a new one.
  ScriptedPeer peer({{Ok("one")}, {"", true}, {Ok("two")}});
  auto http = Client();
  EXPECT_EQ(http->Get(peer.URL("/1")), "one");
  EXPECT_EQ(http->Get(peer.URL("/2")), "two");
  EXPECT_EQ(peer.Connections(), 2);
  // Three for two calls: /1, then /2 on the dropped connection, then /2 again on the new one.
  EXPECT_EQ(peer.Requests().size(), 3u);
  // One the server closed after its answer, though the answer kept it, is
  // seen closed before the next request: that goes once, on a new one.
  ScriptedPeer closing({{Ok("one"), true}, {Ok("two")}});
  auto again = Client();
  EXPECT_EQ(again->Get(closing.URL("/1")), "one");
  // The close reaches the client's socket; nothing signals it but the socket.
  ASSERT_TRUE(nyx::testing::Eventually([&] { return !again->Connected(); }, nyx::testing::kFailAfterMs, false));
  EXPECT_EQ(again->Get(closing.URL("/2")), "two");
  EXPECT_EQ(closing.Connections(), 2);
  // Two here, as nothing was sent on the closed connection.
  EXPECT_EQ(closing.Requests().size(), 2u);
  // A fresh connection that closes unanswered is the caller's error.
  ScriptedPeer mute({{"", true}});
  auto other = Client();
  EXPECT_THROW(other->Get(mute.URL()), EIdConnClosedGracefully);
}

TEST(HTTPClient, ChunkedBodiesReportEachChunkAndKeepTheirTrailers) {
  ScriptedPeer peer(
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\nX-Sum: 42\r\n\r\n"}});
  auto http = Client();
  std::vector<std::string> chunks;
  // The handler gets the chunk by reference, and what it leaves there is what the body receives.
  // Each chunk is noted before the mark is appended, so the list holds "ab" while the body has
  // "ab|".
  http->OnChunkReceived = [&](TObject*, TIdBytes& chunk) {
    chunks.emplace_back(chunk.begin(), chunk.end());
    chunk.push_back('|');
  };
  EXPECT_EQ(http->Get(peer.URL()), "ab|cde|");
  EXPECT_EQ(chunks, (std::vector<std::string>{"ab", "cde"}));
  // Trailer fields that follow the last chunk can be read like ordinary headers.
  EXPECT_EQ(http->Response().RawHeaders().GetValue("X-Sum"), "42");
}

TEST(HTTPClient, TheCharsetIsSniffedFromHTMLAndXMLBodies) {
  struct Case {
    const char* type;
    std::string body;
    const char* charset;
  };
  // XML without a declared encoding counts as UTF-8. The last two cases are two octets per
  // character: one is known by its byte order mark, the other has none and still yields its
  // encoding "X". Their lengths are given because the zero octets would otherwise end the strings.
  const Case cases[] = {
      {"text/html", "<html><head><meta charset=\"ISO-8859-2\"></head></html>", "ISO-8859-2"},
      {"application/xml", "<?xml version=\"1.0\" encoding='windows-1250'?><a/>", "windows-1250"},
      {"image/svg+xml", "<?xml version=\"1.0\"?><svg/>", "UTF-8"},
      {"application/xml", std::string("\xFF\xFE<\0?\0", 6), "UTF-16LE"},
      {"application/xml", std::string("<\0?\0x\0m\0l\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0\"\0X\0\"\0?\0>\0", 40), "X"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({{Ok(c.body, std::string("Content-Type: ") + c.type + "\r\n")}});
    auto http = Client();
    TStringStream out;
    http->Get(peer.URL(), &out);
    EXPECT_EQ(http->Response().CharSet, c.charset) << c.type << " " << c.body;
    // Looking for the charset must not use up or change any of the body.
    EXPECT_EQ(out.DataString(), c.body);
  }
}

TEST(HTTPClient, AnswersWithoutBodyLeaveTheConnectionReusable) {
  // Each first answer announces a length it does not send (RFC 9112 6.3);
  // the second answer on the same connection must read cleanly.
  struct Case {
    const char* method;
    std::string reply;
  };
  const Case cases[] = {
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({{c.reply}, {Ok("next")}});
    auto http = Client();
    if (String(c.method) == "HEAD")
      http->Head(peer.URL());
    else
      http->Get(peer.URL(), std::vector<int16_t>{304});
    EXPECT_TRUE(http->Connected()) << c.reply;
    EXPECT_EQ(http->Get(peer.URL()), "next") << c.reply;
    // Had the client waited for the ten octets announced, it would have eaten into the next answer
    // or given up the connection.
    EXPECT_EQ(peer.Connections(), 1) << c.reply;
  }
}

TEST(HTTPClient, BrokenFramingIsAnErrorNotATruncatedBody) {
  // Sizes that are not hexadecimal, are negative, or go far beyond the data; then a chunk with two
  // of its five octets and a body with five of ten.
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-2\r\nab\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\nab\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
  };
  for (const std::string& reply : cases) {
    ScriptedPeer peer({{reply, true}});
    auto http = Client();
    TStringStream out;
    EXPECT_THROW(http->Get(peer.URL(), &out), EIdHTTPResponseError) << reply;
    // After broken framing nobody can tell where the next answer would begin, so the connection
    // must not be used again.
    EXPECT_FALSE(http->Connected()) << reply;
  }
}

TEST(HTTPClient, BadOrOversizedHeadsAreRefused) {
  const std::string cases[] = {
      "garbage\r\n\r\n",
      "HTTP/1.1 abc Huh\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Le",  // cut off
  };
  for (const std::string& reply : cases) {
    ScriptedPeer peer({{reply, true}});
    auto http = Client();
    EXPECT_THROW(http->Get(peer.URL()), EIdHTTPResponseError) << reply.substr(0, 40);
  }
  // Every line here is short and valid; what has to fail is the number of lines, 300 and one more.
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 300; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  ScriptedPeer peer({{many + "Content-Length: 0\r\n\r\n", true}});
  auto http = Client();
  EXPECT_THROW(http->Get(peer.URL()), EIdHTTPResponseError);  // MaxHeaderLines 255
}

TEST(HTTPClient, MultipartWithoutItsTerminatorWaitsForTheReadTimeOut) {
  // The reply does not close the connection, so neither a closing boundary nor an end of data ever
  // comes, and only the read time-out can end the call.
  ScriptedPeer peer({{"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=XY\r\n\r\n--XY\r\n\r\npart"}});
  auto http = Client();
  http->SetReadTimeout(300);
  TStringStream out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http->Get(peer.URL(), &out), EIdReadTimeout);
  // The limit is 300 ms. Checking for 250 leaves room for coarse timers and still proves that the
  // client waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

// ---- decompression ------------------------------------------------------------------------

TEST(HTTPClient, InflatesBodiesThroughTheCompressor) {
  const std::string plain(5000, 'p');
  struct Case {
    const char* coding;
    std::string packed;
  };
  // What is labelled "deflate" may hold zlib data, bare deflate data or even gzip; the client has
  // to tell them apart by the content.
  const Case cases[] = {{"gzip", GZip(plain)},
                        {"deflate", ZLibPack(plain, 15)},
                        {"deflate", ZLibPack(plain, -15)},  // raw, as some servers send
                        {"deflate", GZip(plain)}};
  for (const Case& c : cases) {
    ScriptedPeer peer({{Ok(c.packed, std::string("Content-Encoding: ") + c.coding + "\r\n")}});
    auto http = Client();
    TIdCompressorZLib zlib;
    http->SetCompressor(&zlib);
    TStringStream out;
    http->Get(peer.URL(), &out);
    EXPECT_EQ(out.DataString(), plain) << c.coding;
    // The header is sent because a compressor has been set; the test does not ask for it
    // otherwise.
    EXPECT_TRUE(HasLine(peer.Requests().at(0), "Accept-Encoding: deflate, gzip, identity"));
  }
}

TEST(HTTPClient, ADecompressionBombIsStopped) {
  // One MiB of zeros packs into very little, so the size of the answer gives no warning. It would
  // inflate to sixteen times the limit set below.
  const std::string packed = GZip(std::string(1 << 20, '\0'));
  ScriptedPeer peer({{Ok(packed, "Content-Encoding: gzip\r\n")}});
  auto http = Client();
  TIdCompressorZLib zlib;
  zlib.MaxOutputSize = 64 * 1024;
  http->SetCompressor(&zlib);
  TStringStream out;
  EXPECT_THROW(http->Get(peer.URL(), &out), EIdDecompressionLimit);
  // The limit holds for what had already reached the caller's stream when the exception came.
  EXPECT_LE(out.Size(), 64 * 1024);
}

TEST(HTTPClient, BodiesHeldInMemoryAreBounded) {
  // A packed body larger than its inflated limit allows is refused while it
  // arrives.
  {
    // The body is not gzip at all. That this gives the limit error, and not one about bad data,
    // shows that the 300000 octets were refused by their number before being unpacked.
    ScriptedPeer peer({{Ok(std::string(300000, 'x'), "Content-Encoding: gzip\r\n")}});
    auto http = Client();
    TIdCompressorZLib zlib;
    zlib.MaxOutputSize = 100000;
    http->SetCompressor(&zlib);
    TStringStream out;
    EXPECT_THROW(http->Get(peer.URL(), &out), EIdDecompressionLimit);
  }
  // An error answer keeps the first MiB of its body.
  ScriptedPeer peer({{"HTTP/1.1 500 Oops\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'e')}});
  auto http = Client();
  try {
    http->Get(peer.URL());
    ADD_FAILURE();
  } catch (const EIdHTTPProtocolException& e) {
    // Of 2000000 octets, 1048576 are kept. The rest is dropped, and the caller still gets the
    // protocol error for the 500.
    EXPECT_EQ(e.ErrorMessage().size(), size_t(1) << 20);
  }
}

// ---- redirects --------------------------------------------------------------------------------

TEST(HTTPClient, RedirectsFollowTheRulesOfTheirCode) {
  struct Case {
    int code;
    bool treat302Like303;
    const char* method;  // of the second request
    bool body;           // the second request carries the body
  };
  // A 303 turns the POST into a GET without a body, and a 307 repeats it in full. A 302 is
  // repeated like a 307 unless hoTreat302Like303 is set.
  const Case cases[] = {{303, false, "GET", false}, {302, false, "POST", true}, {302, true, "GET", false},
                        {307, false, "POST", true}};
  for (const Case& c : cases) {
    const std::string redirect = "HTTP/1.1 " + std::to_string(c.code) + " Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
    ScriptedPeer peer({{redirect}, {Ok("done")}});
    auto http = Client();
    http->HandleRedirects = true;
    if (c.treat302Like303) http->HTTPOptions.Include(hoTreat302Like303);
    TStringStream body("payload");
    try {
      EXPECT_EQ(http->Post(peer.URL("/first"), &body), "done");
    } catch (const Exception& e) {
      ADD_FAILURE() << c.code << ": " << e.what();
    }
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.code << (requests.empty() ? "" : requests.back());
    // The version stays at 1.0, which the first POST was sent with, even where the method has
    // become GET.
    EXPECT_EQ(requests[1].rfind(std::string(c.method) + " /next HTTP/1.0\r\n", 0), 0u) << requests[1];
    EXPECT_EQ(requests[1].find("payload") != std::string::npos, c.body) << c.code;
  }
}

TEST(HTTPClient, UnhandledOrBrokenRedirectsAreProtocolErrors) {
  const std::string withLocation = "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 4\r\n\r\nbody";
  const std::string withoutLocation = "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n";
  // The first redirect could be followed but the client is told not to; the second should be
  // followed but names no target. Both end in the same kind of exception.
  for (const auto& [reply, handle] : {std::pair{withLocation, false}, std::pair{withoutLocation, true}}) {
    ScriptedPeer peer({{reply}});
    auto http = Client();
    http->HandleRedirects = handle;
    try {
      http->Get(peer.URL());
      ADD_FAILURE() << reply;
    } catch (const EIdHTTPProtocolException& e) {
      // The status code starts at index 9, behind "HTTP/1.1 ", so index 11 is its last digit: 2
      // means 302 and 1 means 301.
      EXPECT_EQ(e.ErrorCode(), reply[9] == '3' && reply[11] == '2' ? 302 : 301);
    }
  }
}

TEST(HTTPClient, RedirectMaximumStopsTheChain) {
  std::vector<ScriptedPeer::Reply> replies;
  // Reply i points to the page /r(i+1), so the path in the last Location tells how far the chain
  // got.
  for (int i = 0; i < 15; ++i)
    replies.push_back({"HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(i + 1) + "\r\nContent-Length: 0\r\n\r\n"});
  ScriptedPeer peer(replies);
  auto http = Client();
  http->HandleRedirects = true;
  http->Get(peer.URL("/r0"));
  EXPECT_EQ(peer.Requests().size(), 15u);  // 14 followed
  // One more than were followed: the redirect that reaches the maximum is counted but left alone,
  // and the call returns that answer without an exception.
  EXPECT_EQ(http->RedirectCount(), 15);
  EXPECT_EQ(http->Response().Location, "/r15");
}

TEST(HTTPClient, CredentialsDoNotFollowARedirectToAnotherPort) {
  // Made first, because the script of the other peer needs its URL. Both have the same address, so
  // only the port makes them different origins.
  ScriptedPeer other({{Ok("elsewhere")}});
  ScriptedPeer first({{"HTTP/1.1 302 Found\r\nLocation: " + other.URL("/x") + "\r\nContent-Length: 0\r\n\r\n"}});
  auto http = Client();
  http->HandleRedirects = true;
  http->Request().Username = "user";
  http->Request().Password = "secret";
  http->Request().BasicAuthentication = true;
  http->Request().CustomHeaders().AddValue("Authorization", "Bearer token");
  http->Request().CustomHeaders().AddValue("Cookie", "session=s3cret");
  EXPECT_EQ(http->Get(first.URL("/")), "elsewhere");
  // The first request is checked as well: if the credentials had not been sent at all, finding
  // none at the second server would prove nothing.
  EXPECT_NE(first.Requests().at(0).find("Authorization: Basic"), std::string::npos);
  EXPECT_NE(first.Requests().at(0).find("Cookie: session=s3cret"), std::string::npos);
  EXPECT_EQ(other.Requests().at(0).find("Authorization"), std::string::npos) << other.Requests().at(0);
  EXPECT_EQ(other.Requests().at(0).find("s3cret"), std::string::npos) << other.Requests().at(0);
  // The next call to the first origin has its credentials again.
  EXPECT_EQ(http->Request().Username, "user");
}

// The origin is the scheme too: a redirect between http and https on one
// host and port leaves the credentials behind (a python peer speaking both).
TEST(HTTPClient, CredentialsDoNotFollowARedirectToAnotherScheme) {
  const auto& certs = test::TlsTestCerts();
  ASSERT_FALSE(certs.Dir().empty()) << "the openssl command could not make the test certificates";
  // Runs both ways, since leaving http for https has to drop the credentials just as the opposite
  // does.
  for (const String first : {"http", "https"}) {
    SCOPED_TRACE(first);
    const std::string command = "/usr/bin/python3 " HTTP2_TEST_DIR "/scheme_redirect_peer.py '" +
                                certs.Path("server.pem") + "' '" + certs.Path("server.key") + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {0};
    // The peer's first line is its port. Reading it also waits until the peer is up.
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    {
      auto http = Client();
      auto* io = new TIdSSLIOHandlerSocketOpenSSL(nullptr);
      io->SSLOptions()->SetMethod(sslvTLSv1_3);
      // The peer's certificate is really checked, against the test's own authority, so the https
      // part does not work by switching verification off.
      io->SSLOptions()->VerifyMode = {sslvrfPeer};
      io->SSLOptions()->RootCertFile = certs.Path("ca.pem");
      http->SetIOHandler(io);
      http->SetManagedIOHandler(true);
      http->HandleRedirects = true;
      http->Request().Username = "user";
      http->Request().Password = "secret";
      http->Request().BasicAuthentication = true;
      http->Request().CustomHeaders().AddValue("Authorization", "Bearer token");
      http->Request().CustomHeaders().AddValue("Cookie", "session=s3cret");
      try {
        EXPECT_EQ(http->Get(first + "://127.0.0.1:" + Trim(String(line)) + "/"), "landed");
      } catch (const Exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
    // Read after the client is gone. What the peer printed about the requests is collected up to
    // its end, and only then is its exit code taken.
    std::string out;
    while (fgets(line, sizeof line, pipe)) out += line;
    EXPECT_EQ(pclose(pipe), 0);
    // The last marker begins the second request, so the output is split into what was sent before
    // the redirect and what was sent after it.
    const size_t second = out.rfind("--- head\n");
    ASSERT_NE(second, std::string::npos) << out;
    const std::string before = out.substr(0, second), after = out.substr(second);
    EXPECT_NE(before.find("\nAuthorization: Basic"), std::string::npos) << out;
    EXPECT_NE(before.find("\nCookie: session=s3cret"), std::string::npos) << out;
    EXPECT_NE(after.find("GET /x HTTP/1.1\n"), std::string::npos) << out;
    EXPECT_EQ(after.find("Authorization"), std::string::npos) << out;
    EXPECT_EQ(after.find("s3cret"), std::string::npos) << out;
  }
}

// ---- authentication ----------------------------------------------------------------------------

TEST(HTTPClient, AnswersBasicChallengesInProcess) {
  const std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
  ScriptedPeer peer({{challenge}, {Ok("in")}});
  auto http = Client();
  http->HTTPOptions.Include(hoInProcessAuth);
  http->Request().Username = "u";
  http->Request().Password = "p";
  EXPECT_EQ(http->Get(peer.URL("/secret")), "in");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // A user name and password alone are not sent unasked; they wait for the challenge.
  EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
  // The value is the Base64 form of "u:p".
  EXPECT_TRUE(HasLine(requests[1], "Authorization: Basic dTpw")) << requests[1];
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(HTTPClient, AFourth401WithinOneCallIsAProtocolError) {
  const std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 4\r\n\r\nnope";
  // The credentials are refused every time. The client may try three times more after the first
  // request, and the fourth 401 ends the call, so that it cannot go on for ever.
  ScriptedPeer peer({{challenge}, {challenge}, {challenge}, {challenge}});
  auto http = Client();
  http->HTTPOptions.Include(hoInProcessAuth);
  http->Request().Username = "u";
  try {
    http->Get(peer.URL());
    ADD_FAILURE();
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 401);
    EXPECT_EQ(e.ErrorMessage(), "nope");
  }
  EXPECT_EQ(peer.Requests().size(), 4u);
}

TEST(HTTPClient, ErrorsCarryTheirBodyUnlessIgnored) {
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nmissing";
  {
    ScriptedPeer peer({{notFound}});
    auto http = Client();
    try {
      http->Get(peer.URL());
      ADD_FAILURE();
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ErrorCode(), 404);
      EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
      EXPECT_EQ(e.ErrorMessage(), "missing");
    }
  }
  ScriptedPeer peer({{notFound}});
  auto http = Client();
  // With the code on the ignore list there is no exception, but the body is not returned either;
  // the code has to be asked for separately.
  EXPECT_EQ(http->Get(peer.URL(), std::vector<int16_t>{404}), "");
  EXPECT_EQ(http->ResponseCode(), 404);
}

// ---- cookies ----------------------------------------------------------------------------------

TEST(HTTPClient, CookiesSetByTheServerGoBack) {
  ScriptedPeer peer({{Ok("", "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/sub\r\n")}, {Ok("")}});
  auto http = Client();
  http->Get(peer.URL("/"));
  http->Get(peer.URL("/sub/page"));
  // Both paths match /sub/page. The cookie with the longer path comes first, although it was set
  // second.
  EXPECT_TRUE(HasLine(peer.Requests().at(1), "Cookie: b=2; a=1")) << peer.Requests().at(1);
}

// ---- a real peer ------------------------------------------------------------------------------

TEST(HTTPClient, TalksToPythonsHTTPServer) {
  FILE* pipe = popen("/usr/bin/python3 " HTTP2_TEST_DIR "/http_client_peer.py", "r");
  ASSERT_NE(pipe, nullptr);
  char line[32] = {0};
  // The peer prints the port it chose, so no fixed number can clash with another program.
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  const String base = "http://127.0.0.1:" + Trim(String(line));
  {
    auto http = Client();
    TIdCompressorZLib zlib;
    http->SetCompressor(&zlib);
    String expected;
    for (int i = 0; i < 200; ++i) expected += "Hello from python, ";
    EXPECT_EQ(http->Get(base + "/gzip"), expected);
    EXPECT_EQ(http->Get(base + "/setcookie"), "set");
    EXPECT_EQ(http->Get(base + "/echo"), "flavour=oat");
    // Has to be the last request: pclose waits for the process, which would otherwise go on
    // serving.
    EXPECT_EQ(http->Get(base + "/quit"), "bye");
  }
  EXPECT_EQ(pclose(pipe), 0);
}

// ---- proxies ------------------------------------------------------------------------------------

TEST(HTTPClient, APlainProxyGetsTheAbsoluteURI) {
  ScriptedPeer proxy({{Ok("via proxy")}});
  auto http = Client();
  http->ProxyParams().SetProxyServer("127.0.0.1");
  http->ProxyParams().SetProxyPort(proxy.Port());
  // The origin's name is never looked up, as the client connects only to the proxy and passes the
  // whole URL on.
  EXPECT_EQ(http->Get("http://origin.example:8080/p?q"), "via proxy");
  const std::string request = proxy.Requests().at(0);
  EXPECT_TRUE(HasLine(request, "GET http://origin.example:8080/p?q HTTP/1.1")) << request;
  EXPECT_TRUE(HasLine(request, "Host: origin.example:8080")) << request;
}

TEST(HTTPClient, TunnelsThroughConnectAndAnswersTheProxysChallenge) {
  // The second reply has neither a length nor a body. After a successful CONNECT the client must
  // not wait for either, because what follows belongs to the tunnel.
  ScriptedPeer proxy({{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                       "Content-Length: 0\r\n\r\n"},
                      {"HTTP/1.1 200 Connection established\r\n\r\n"},
                      {Ok("through the tunnel")}});
  auto http = Client();
  http->HTTPOptions.Include(hoNonSSLProxyUseConnectVerb);
  http->HTTPOptions.Include(hoInProcessAuth);
  http->ProxyParams().SetProxyServer("127.0.0.1");
  http->ProxyParams().SetProxyPort(proxy.Port());
  http->ProxyParams().ProxyUsername = "pu";
  http->ProxyParams().ProxyPassword = "pp";
  EXPECT_EQ(http->Get("http://origin.example/inside"), "through the tunnel");
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(HasLine(requests[0], "CONNECT origin.example:80 HTTP/1.1")) << requests[0];
  EXPECT_TRUE(HasLine(requests[1], "CONNECT origin.example:80 HTTP/1.1")) << requests[1];
  // The Base64 form of "pu:pp". It answers the 407 and goes with the CONNECT request.
  EXPECT_TRUE(HasLine(requests[1], "Proxy-Authorization: Basic cHU6cHA=")) << requests[1];
  EXPECT_TRUE(HasLine(requests[2], "GET http://origin.example/inside HTTP/1.1")) << requests[2];
}

TEST(HTTPClient, A401WithoutInProcessAuthReturnsAndTheNextCallAnswers) {
  const std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 6\r\n\r\nlogin!";
  ScriptedPeer peer({{challenge}, {Ok("welcome")}});
  auto http = Client();
  http->Request().Username = "u";
  http->Request().Password = "p";
  // Without hoInProcessAuth a 401 is no exception: the call returns the page that came with it.
  EXPECT_EQ(http->Get(peer.URL()), "login!");
  EXPECT_EQ(http->ResponseCode(), 401);
  EXPECT_EQ(http->Get(peer.URL()), "welcome");
  // The challenge is remembered, so this request carries the credentials from the start and needs
  // no second round.
  EXPECT_TRUE(HasLine(peer.Requests().at(1), "Authorization: Basic dTpw"));
}

// The multipart form goes with its own boundary in Content-Type and its
// exact size as Content-Length.
TEST(HTTPClient, MultipartPostSendsTheFormsTypeAndSize) {
  ScriptedPeer peer({{Ok("")}});
  auto http = Client();
  TIdMultiPartFormDataStream form;
  form.AddFormField("title", "a title");
  // The value looks like the start of a boundary line, but it must reach the server unchanged and
  // must not end its part.
  form.AddFormField("note", "line one\r\n--not a boundary");
  http->Post(peer.URL("/form"), &form);
  const std::string request = peer.Requests().at(0);
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  EXPECT_TRUE(HasLine(request, "Content-Type: " + form.RequestContentType())) << request;
  EXPECT_TRUE(HasLine(request, "Content-Length: " + std::to_string(form.Size()))) << request;
  EXPECT_EQ(int64_t(body.size()), form.Size());
  EXPECT_NE(body.find("line one\r\n--not a boundary"), std::string::npos) << body;
}

// Offered both, Digest answers "auth-int" only for a body it knows: the
// client hands the scheme the body it sends, and the digest covers it.
TEST(HTTPClient, DigestAuthIntCoversTheBodySent) {
  const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int, auth\"\r\n"
      "Content-Length: 0\r\n\r\n";
  ScriptedPeer peer({{challenge}, {Ok("done")}});
  auto http = Client();
  http->HTTPOptions.Include(hoInProcessAuth);
  http->HTTPOptions.Include(hoKeepOrigProtocol);
  http->Request().Username = "u";
  http->Request().Password = "p";
  TStringStream source("the body that is sent");
  EXPECT_EQ(http->Post(peer.URL("/d"), &source), "done");
  const std::string second = peer.Requests().at(1);
  const size_t at = second.find("Authorization: ");
  ASSERT_NE(at, std::string::npos) << second;
  // The 15 skips "Authorization: ", and the value runs to the end of its line.
  const std::string value = second.substr(at + 15, second.find("\r\n", at) - at - 15);
  // Reads the client's answer with the parser made for challenges, since both are lists of named
  // values. The marker keeps a missing field apart from an empty one.
  auto field = [&](const std::string& aName) {
    TIdAuthChallengeParams params = ReadAuthChallengeParams(AuthChallengeText(value));
    for (const auto& p : params)
      if (p.first == aName) return std::string(p.second);
    return std::string("<absent>");
  };
  ASSERT_EQ(field("qop"), "auth-int") << value;
  auto md5 = [](const std::string& aText) { return std::string(TIdHashMessageDigest5().HashStringAsHex(aText)); };
  // Digest hashes are taken over hexadecimal text, so the case of the letters changes the next
  // hash. The cast is needed because tolower must not be given a negative value.
  auto lower = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string ha1 = lower(md5("u:r:p"));
  // With "auth-int" the second hash covers the method, the path and the hash of the body; with
  // plain "auth" the body would be left out. A digest over other content than was sent would not
  // match below.
  const std::string ha2 = lower(md5("POST:/d:" + lower(md5("the body that is sent"))));
  EXPECT_EQ(lower(field("response")),
            lower(md5(ha1 + ":n1:" + field("nc") + ":" + field("cnonce") + ":auth-int:" + ha2)))
      << value;
}

// ---- hostile and broken servers ------------------------------------------------------------------

TEST(HTTPClient, AKeptConnectionLostBeforeAnyAnswerIsRetriedOnlyForIdempotentMethods) {
  // The server takes the second request on the kept connection and closes
  // (FIN) or resets it before any answer byte: it may have acted on it, so
  // only an idempotent request goes again (RFC 9112 9.3.1).
  struct Case {
    const char* method;
    const char* override;
    bool retried;
  };
  // The method that is finally meant decides, not the one on the request line: a PUT that stands
  // for PATCH and a GET that stands for POST are not repeated.
  const Case cases[] = {{"GET", "", true},       {"PUT", "", true},    {"DELETE", "", true},
                        {"POST", "", false},     {"PATCH", "", false}, {"PUT", "PATCH", false},
                        {"GET", "POST", false}};
  for (const bool reset : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + (*c.override ? " as " + std::string(c.override) : "") +
                   (reset ? ", reset" : ", closed"));
      // The middle reply has no octets and either closes or resets. The third is there to be
      // served if the client tries again.
      ScriptedPeer peer({{Ok("one")}, {"", !reset, reset}, {Ok("two")}});
      auto http = Client();
      http->HTTPOptions.Include(hoKeepOrigProtocol);
      EXPECT_EQ(http->Get(peer.URL("/1")), "one");
      TStringStream source("data"), out;
      // GET and DELETE go without a body. The other methods have one, so a repeated PUT must send
      // it a second time.
      TStream* body = std::string(c.method) == "GET" || std::string(c.method) == "DELETE" ? nullptr : &source;
      http->Request().MethodOverride = c.override;
      if (c.retried) {
        try {
          http->PerformRequest(c.method, peer.URL("/2"), body, &out, {});
        } catch (const Exception& e) {
          ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(out.DataString(), "two");
        EXPECT_EQ(peer.Connections(), 2);
        EXPECT_EQ(peer.Requests().size(), 3u);
      } else {
        // The caller learns what ended the connection, not a success.
        if (reset)
          EXPECT_THROW(http->PerformRequest(c.method, peer.URL("/2"), body, &out, {}), EIdSocketError);
        else
          EXPECT_THROW(http->PerformRequest(c.method, peer.URL("/2"), body, &out, {}), EIdConnClosedGracefully);
        EXPECT_EQ(out.DataString(), "");
        EXPECT_EQ(peer.Connections(), 1);
        // The first call and one attempt at the second; a silent repeat would have taken the third
        // reply.
        EXPECT_EQ(peer.Requests().size(), 2u);
      }
    }
  }
}

TEST(HTTPClient, ContentLengthMustBeOneDecimalNumber) {
  struct Case {
    const char* headers;
    bool valid;
  };
  // A repeated length is accepted when all its values agree, whether on two lines or in one list.
  // Values that differ, a sign or another notation make the answer an error.
  const Case cases[] = {{"Content-Length: -1\r\n", false},
                        {"Content-Length: 5\r\nContent-Length: 6\r\n", false},
                        {"Content-Length: 5, 6\r\n", false},
                        {"Content-Length: +5\r\n", false},
                        {"Content-Length: 0x5\r\n", false},
                        {"Content-Length: 5\r\nContent-Length: 5\r\n", true},
                        {"Content-Length: 5, 5\r\n", true}};
  for (const Case& c : cases) {
    ScriptedPeer peer({{"HTTP/1.1 200 OK\r\n" + std::string(c.headers) + "\r\nhello and more", true}});
    auto http = Client();
    if (c.valid) {
      // More text follows on the connection, so getting exactly five octets shows that the length
      // was obeyed.
      EXPECT_EQ(http->Get(peer.URL()), "hello") << c.headers;
    } else {
      EXPECT_THROW(http->Get(peer.URL()), EIdHTTPResponseError) << c.headers;
      EXPECT_FALSE(http->Connected());
    }
  }
}

TEST(HTTPClient, EndlessInterimAnswersAreBoundedLikeAHead) {
  std::string flood;
  // Each interim answer is 25 octets, 500000 in all. No single one is too large, so the limit has
  // to count them together.
  for (int i = 0; i < 20000; ++i) flood += "HTTP/1.1 100 Continue\r\n\r\n";
  ScriptedPeer peer({{flood + Ok("never"), true}});
  auto http = Client();
  EXPECT_THROW(http->Get(peer.URL()), EIdHTTPResponseError);
  // A few are skipped as before.
  ScriptedPeer few({{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + Ok("final")}});
  EXPECT_EQ(Client()->Get(few.URL()), "final");
}

TEST(HTTPClient, OnChunkReceivedGetsAHugeChunkInBoundedPieces) {
  const std::string data(1 << 20, 'c');
  char size[16];
  // Writes the size as a chunk line needs it, in hexadecimal without a prefix: "100000" for one
  // MiB.
  std::snprintf(size, sizeof size, "%zx", data.size());
  ScriptedPeer peer(
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n"}});
  auto http = Client();
  size_t largest = 0, total = 0;
  http->OnChunkReceived = [&](TObject*, TIdBytes& aChunk) {
    largest = std::max(largest, aChunk.size());
    total += aChunk.size();
  };
  TStringStream out;
  http->Get(peer.URL(), &out);
  // Cutting the chunk into pieces may neither lose nor repeat an octet, which the sum and the
  // comparison of the body check together.
  EXPECT_EQ(total, data.size());
  EXPECT_LE(largest, IdMaxChunkEventPiece);
  EXPECT_EQ(out.DataString(), data);
}

namespace {

// Answers one request with a head and the first part of a body, and sends
// the rest only once the client's stream has the first part (or after a
// generous bound, which fails the test): a client that holds the body back
// shows as a stream that got nothing before the end.
class TwoPartPeer {
 public:
  // Does its whole work on the thread and serves one connection. Every wait ends after ten
  // seconds, so a client that never comes or never closes cannot keep the thread alive.
  TwoPartPeer(std::string aHead, std::string aFirst, std::string aRest) {
    FListener = loopback::Listen(FPort);
    FThread = std::thread([this, head = std::move(aHead), first = std::move(aFirst), rest = std::move(aRest)] {
      pollfd p{FListener, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      const int fd = ::accept(FListener, nullptr, nullptr);
      if (fd < 0) return;
      std::string in;
      loopback::ReadHeadInto(fd, in);
      loopback::SendAll(fd, head + first);
      {
        std::unique_lock<std::mutex> lock(FLock);
        // Testing the flag along with the wait covers the case that Saw came first, when the
        // signal would have been missed.
        FArrived.wait_for(lock, std::chrono::seconds(10), [this] { return FFirstSeen; });
      }
      loopback::SendAll(fd, rest);
      ::shutdown(fd, SHUT_WR);
      // Waits for the client to close, so that it can read everything before the socket goes.
      pollfd q{fd, POLLIN, 0};
      ::poll(&q, 1, 10000);
      ::close(fd);
    });
  }
  // Calls Saw itself, so a thread still waiting for the first part goes on at once and the join is
  // short.
  ~TwoPartPeer() {
    Saw();
    FThread.join();
    ::close(FListener);
  }
  String URL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }
  // Tells the peer that the first part has reached the caller's stream. Calling it again does no
  // harm.
  void Saw() {
    std::lock_guard<std::mutex> guard(FLock);
    FFirstSeen = true;
    FArrived.notify_all();
  }
  bool Seen() {
    std::lock_guard<std::mutex> guard(FLock);
    return FFirstSeen;
  }

 private:
  uint16_t FPort = 0;
  int FListener = -1;
  std::mutex FLock;
  std::condition_variable FArrived;
  bool FFirstSeen = false;
  std::thread FThread;
};

// A caller's stream that is not in memory (a file, a pipe).
class TWatchedStream : public TStream {
 public:
  // Gets everything written so far, not just the newest piece.
  std::function<void(const std::string&)> OnWrite;
  std::string Data;
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    Data.append(static_cast<const char*>(buffer), size_t(count));
    if (OnWrite) OnWrite(Data);
    return count;
  }
  // Reports the end of the data for any request, as a stream that can only be appended to.
  int64_t Seek(int64_t, TSeekOrigin) override { return int64_t(Data.size()); }
  void SetSize(int64_t) override {}
};

}  // namespace

TEST(HTTPClient, TheBodyReachesTheCallersStreamAsItArrives) {
  // HTML and XML bodies are scanned for their charset, which once held
  // them whole before the stream saw an octet.
  for (const char* type : {"text/plain", "text/html; charset=utf-8", "application/xml"}) {
    const std::string first(100000, 'a'), rest(100000, 'b');
    TwoPartPeer peer("HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                         "\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n",
                     first, rest);
    bool firstBeforeRest = false;
    TWatchedStream out;
    out.OnWrite = [&](const std::string& aData) {
      // Holds only if the whole first part is there before any of the second. A client that
      // collects the body would deliver both in one go, and the flag would stay false.
      if (aData.size() >= first.size() && !firstBeforeRest && aData.find('b') == std::string::npos) {
        firstBeforeRest = true;
        peer.Saw();
      }
    };
    auto http = Client();
    // Longer than the ten seconds after which the peer sends the rest anyway, so a body that is
    // held back fails on the flag and not through a time-out.
    http->SetReadTimeout(20000);
    http->Get(peer.URL(), &out);
    EXPECT_TRUE(firstBeforeRest) << type;
    EXPECT_EQ(out.Data, first + rest) << type;
  }
}

TEST(HTTPClient, MaxTimeEndsACallWhoseServerStalls) {
  // The server sends half a body and stalls; the test clock jumps past
  // MaxTime once the half has arrived. Each read alone could wait a minute.
  static std::atomic<uint64_t> offset{0};
  offset = 0;
  TnyxScopedTicksSource clock([]() -> uint64_t {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count()) +
           offset.load();
  });
  ScriptedPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nhalf"}});
  auto http = Client();
  http->SetReadTimeout(60000);
  http->MaxTime = 60000;
  TWatchedStream out;
  // The jump of two minutes comes with the first octets and goes past the MaxTime of one minute,
  // so the test does not have to wait for it.
  out.OnWrite = [](const std::string&) { offset = 120000; };
  try {
    http->Get(peer.URL(), &out);
    ADD_FAILURE() << "no time-out";
  } catch (const EIdReadTimeout& e) {
    EXPECT_EQ(e.Message(), RSHTTPRequestTimedOut);
  }
  // What arrived before the time ran out stays in the caller's stream.
  EXPECT_EQ(out.Data, "half");
}

// ---- URLs and redirects ----------------------------------------------------------------------------

TEST(HTTPClient, LocationsResolveAsRFC3986Says) {
  const String base = "http://h:80/dir/page?q=1";
  // Dots are resolved against /dir/ and cannot climb above the root. A query alone keeps the page,
  // and fragments are dropped. A valid escape such as %41 is left alone, while the percent sign of
  // %zz is encoded. White space is trimmed at the ends and encoded inside. "http:rel" has the
  // base's scheme and counts as relative.
  const std::pair<const char*, const char*> cases[] = {
      {"/x y", "http://h:80/x%20y"},
      {"../up", "http://h:80/up"},
      {"./a/./b/../c", "http://h:80/dir/a/c"},
      {"/../../x", "http://h:80/x"},
      {"?z=2", "http://h:80/dir/page?z=2"},
      {"", "http://h:80/dir/page?q=1"},
      {"#frag", "http://h:80/dir/page?q=1"},
      {"//other:81/p/../q", "http://other:81/q"},
      {"https://s.example/\xC3\xA9", "https://s.example/%C3%A9"},
      {"HTTP://H2/a#frag", "http://H2/a"},
      {"/%41%zz\t<>", "http://h:80/%41%25zz%09%3C%3E"},
      {"http:rel", "http://h:80/dir/rel"},
      {"  /trimmed \r", "http://h:80/trimmed"},
  };
  for (const auto& [location, expected] : cases) EXPECT_EQ(ResolveRedirectURL(base, location), expected) << location;
  // Only http and https may be the target of a redirect; any other scheme raises an exception
  // instead of being resolved.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://h/x", "data:text/html,hi"})
    EXPECT_THROW(ResolveRedirectURL(base, refused), EIdUnknownProtocol) << refused;
}

TEST(HTTPClient, ARedirectGoesOutResolvedAndEncodedOrNotAtAll) {
  ScriptedPeer peer({{"HTTP/1.1 302 Found\r\nLocation: /a b/./c/../d\xC3\xA9?x=1 2\r\nContent-Length: 0\r\n\r\n"},
                     {Ok("there")}});
  auto http = Client();
  http->HandleRedirects = true;
  EXPECT_EQ(http->Get(peer.URL("/start")), "there");
  ASSERT_EQ(peer.Requests().size(), 2u);
  // The part "c/.." cancels out, the spaces become %20 in the path and in the query alike, and the
  // letter beyond ASCII goes out as its two UTF-8 octets.
  EXPECT_EQ(peer.Requests()[1].rfind("GET /a%20b/d%C3%A9?x=1%202 HTTP/1.1\r\n", 0), 0u) << peer.Requests()[1];

  ScriptedPeer hostile({{"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"}, {Ok("x")}});
  auto other = Client();
  other->HandleRedirects = true;
  try {
    other->Get(hostile.URL());
    ADD_FAILURE() << "followed";
  } catch (const EIdUnknownProtocol& e) {
    // The message has to name the target that was refused, so that the caller can see where the
    // server pointed.
    EXPECT_NE(e.Message().find("file:///etc/passwd"), std::string::npos) << e.Message();
  }
  // The second reply was ready, but nothing came to fetch it.
  EXPECT_EQ(hostile.Requests().size(), 1u);
}

TEST(HTTPClient, UnknownSchemesAndBadPortsAreRefusedBeforeConnecting) {
  ScriptedPeer peer({{Ok("never")}});
  const String port = std::to_string(peer.Port());
  // The unknown schemes name a port where a server really listens, so only the scheme can be the
  // reason for refusing. The bad ports are zero, one above the highest, one too large for 32 bits,
  // one with a letter and a negative one.
  const String urls[] = {"ftp://127.0.0.1:" + port + "/", "gopher://127.0.0.1:" + port + "/x", "http://127.0.0.1:0/",
                         "http://127.0.0.1:65536/", "http://127.0.0.1:99999999999/", "http://127.0.0.1:8a/",
                         "https://127.0.0.1:-1/"};
  for (const String& url : urls) {
    auto http = Client();
    try {
      http->Get(url);
      ADD_FAILURE() << url;
    } catch (const EIdException& e) {
      EXPECT_NE(e.Message().find(url), std::string::npos) << e.Message();
    }
  }
  // Covers all the URLs together: none of them led to a connection.
  EXPECT_EQ(peer.Connections(), 0);
}
