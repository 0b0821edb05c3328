/*
 * Checks the WebSocket log in two stages. First a frame decoder is fed hand-built byte streams in
 * pieces of several sizes, and both its text lines and the bytes it passes through raw are
 * compared. Then real sessions run over loopback with logging on, and the log files are read back
 * after the connection has ended and the logging components are freed. Values that change from run
 * to run, such as times and ports, are replaced by placeholders before logs are compared with
 * expected text. Log files live in a directory that the fixture creates before each session test
 * and removes after it.
 */
#include "websocket/nyxWebSocket_LogFile.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackSockets.h"
#include "websocket/nyxWebSocket_ClientComponent.h"
#include "websocket/nyxWebSocket_Server.h"
#include "ws_component_test_util.h"

using namespace nyx;

namespace {

// Ends with the blank line that closes the header, so frames can be appended directly. The last
// test also relies on this ending: it inserts extra header lines just before the final two bytes.
const char kUpgrade[] =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One frame as a client writes it (masked).
std::string Frame(TOpcode aOpCode, std::string_view aPayload, bool aFin = true, bool aCompressed = false) {
  // A fixed key gives the same stream on every run, so a failure at one piece size can be
  // repeated.
  static const TnyxWSMaskKey kKey{0x37, 0xfa, 0x21, 0x3d};
  TnyxWSFrameWriter writer;
  const auto frame = writer.Build(WSHeaderByte(aOpCode, !aFin, aCompressed),
                                  {reinterpret_cast<const uint8_t*>(aPayload.data()), aPayload.size()}, kKey);
  // The writer returns header and payload separately; joined in this order they are the bytes as
  // they travel. The payload comes in as a string_view with its own length, so a zero byte inside
  // it survives.
  return std::string(frame.Header.begin(), frame.Header.end()) + std::string(frame.Payload.begin(), frame.Payload.end());
}

struct TDecoded {
  std::vector<std::string> Lines;
  // Bytes the decoder did not take as frames: the HTTP part, and whatever follows once decoding
  // has stopped.
  std::string Raw;
};

// aStream fed in pieces of aPiece bytes (0: at once).
TDecoded Decode(TnyxWSLogFrameDecoder::TUnit aUnit, const std::string& aStream, size_t aPiece) {
  // One decoder takes the whole stream, because a header, mask or payload begun in one piece must
  // be finished from the next.
  TnyxWSLogFrameDecoder decoder(aUnit);
  TDecoded out;
  // With 0 the piece is the whole stream. An empty stream would make the step 0 too, but then the
  // loop body never runs.
  const size_t piece = aPiece ? aPiece : aStream.size();
  for (size_t at = 0; at < aStream.size(); at += piece) {
    // Each piece is a copy that dies with its iteration, so a decoder that kept a pointer into an
    // earlier piece instead of its bytes would read freed memory. The last piece may be shorter,
    // as substr stops at the end.
    const std::string part = aStream.substr(at, piece);
    decoder.Feed({reinterpret_cast<const uint8_t*>(part.data()), part.size()},
                 [&](std::span<const uint8_t> aRaw) { out.Raw.append(aRaw.begin(), aRaw.end()); },
                 [&](const String& aText) { out.Lines.push_back(aText); });
  }
  return out;
}

}  // namespace

// A client's writes and a server's reads, as decoded lines, whatever pieces
// the bytes come in.
TEST(WSLogFrameDecoder, DecodesFramesSplitAnywhere) {
  // The ping sits between the two fragments of "abcd", so the order of the lines shows whether
  // fragments are reported singly or joined. The close payload starts with 0x03 0xE8, which is
  // 1000. Its literal is split in two because the "b" of "bye" would otherwise be read as another
  // hex digit.
  const std::string frames = Frame(opText, "hello") + Frame(opBinary, std::string("\0\x01", 2)) +
                             Frame(opText, "ab", false) + Frame(opPing, "p") + Frame(opContinuation, "cd") +
                             Frame(opText, "") + Frame(opClose, "\x03\xe8" "bye");
  // Sent as fragments of 70000 and 30000 bytes. The first is over 65535 and needs the 64-bit
  // length field, the second fits the 16-bit one.
  const std::string longText(100000, 'x');
  struct TCase {
    const char* Name;
    // luFrame gives each fragment its own line, "[text] ab" and later "[continuation] cd".
    // luMessage holds the text until its last fragment, so "[ping] p" comes out before "[text]
    // abcd".
    TnyxWSLogFrameDecoder::TUnit Unit;
    std::string Stream;
    std::vector<std::string> Lines;
    std::string Raw;
  };
  // Strings holding a zero byte are built with an explicit length, or they would end at that byte:
  // "[binary] " is 9 characters, plus 2 payload bytes makes 11. In the bad frame case the decoder
  // consumes 0x83 and reports the error, so of the 6 bytes only the 5 after it are expected as
  // raw. Where no upgrade is recognised, the frame bytes appear unchanged in Raw and Lines stays
  // empty.
  const std::vector<TCase> cases = {
      {"frames of a client",
       TnyxWSLogFrameDecoder::luFrame,
       kUpgrade + frames,
       {"[text] hello", std::string("[binary] \0\x01", 11), "[text] ab", "[ping] p", "[continuation] cd", "[text] ",
        "[close] 1000 bye"},
       kUpgrade},
      {"messages of a server",
       TnyxWSLogFrameDecoder::luMessage,
       kUpgrade + frames,
       {"[text] hello", std::string("[binary] \0\x01", 11), "[ping] p", "[text] abcd", "[text] ", "[close] 1000 bye"},
       kUpgrade},
      {"a proxy's CONNECT stays HTTP",
       TnyxWSLogFrameDecoder::luFrame,
       std::string("CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n") + kUpgrade + Frame(opText, "x"),
       {"[text] x"},
       std::string("CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n") + kUpgrade},
      {"a request without upgrade is not followed by frames",
       TnyxWSLogFrameDecoder::luMessage,
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n" + Frame(opText, "x"),
       {},
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n" + Frame(opText, "x")},
      {"an upgrade line past the kept header bytes is not looked for",
       TnyxWSLogFrameDecoder::luMessage,
       "GET / HTTP/1.1\r\nX: " + std::string(cWSLogHeaderKept, 'h') + "\r\nUpgrade: websocket\r\n\r\n" +
           Frame(opText, "x"),
       {},
       "GET / HTTP/1.1\r\nX: " + std::string(cWSLogHeaderKept, 'h') + "\r\nUpgrade: websocket\r\n\r\n" +
           Frame(opText, "x")},
      {"bad frame bytes end decoding, the rest is raw",
       TnyxWSLogFrameDecoder::luMessage,
       kUpgrade + Frame(opText, "ok") + std::string("\x83\x00tail", 6),
       {"[text] ok", "[error] Invalid Control OptCode"},
       kUpgrade + std::string("\x00tail", 5)},
      {"a long payload is cut with its length",
       TnyxWSLogFrameDecoder::luMessage,
       kUpgrade + Frame(opText, longText.substr(0, 70000), false) + Frame(opContinuation, longText.substr(70000)),
       {"[text] " + longText.substr(0, cWSLogTextLimit) + "... (100000 bytes)"},
       kUpgrade},
      {"a compressed message is noted, not inflated",
       TnyxWSLogFrameDecoder::luFrame,
       kUpgrade + Frame(opText, "\x01\x02\x03", true, true),
       {"[text] (compressed, 3 bytes)"},
       kUpgrade},
  };
  // Pieces of one byte put a break at every possible place, 7 puts breaks at places unrelated to
  // the frame layout, and 0 feeds everything in a single call. The expected result is the same for
  // all three.
  for (const TCase& c : cases)
    for (size_t piece : {size_t(1), size_t(7), size_t(0)}) {
      SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
      const TDecoded d = Decode(c.Unit, c.Stream, piece);
      EXPECT_EQ(d.Lines, c.Lines);
      EXPECT_EQ(d.Raw, c.Raw);
    }
}

// ---- whole sessions ------------------------------------------------------------------------

namespace {

std::string ReadAll(const std::string& aName) {
  // A file that cannot be opened gives an empty string, which then shows up as a difference in the
  // comparison.
  std::ifstream f(aName, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Times, ports, the handshake's random key and the key and payload of
// masked frames (short ones) masked.
std::string Masked(std::string aLog) {
  // Must come first: the loop below finds the start of each entry's content by the "<T>: " written
  // here.
  aLog = std::regex_replace(aLog, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"), "<T>");
  aLog = std::regex_replace(aLog, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:<P>");
  // The accept value is computed from the random key, so both change with each connection. The
  // header name is kept through $1.
  aLog = std::regex_replace(aLog, std::regex(R"((Sec-WebSocket-(Key|Accept): )[A-Za-z0-9+/=]+)"), "$1<K>");
  for (size_t at = aLog.find("<T>: "); at != std::string::npos; at = aLog.find("<T>: ", at + 1)) {
    // "<T>: " is 5 characters long, so this is the entry's first content byte.
    const size_t frame = at + 5;
    if (frame + 2 > aLog.size()) break;
    const uint8_t b1 = uint8_t(aLog[frame + 1]);
    // The top bit of a frame's second byte says it is masked, the low 7 bits give its length, and
    // 126 or 127 announce a longer length field. For "h\xc3\xa9llo" the byte is 0x86: masked, 6
    // bytes. HTTP text and decoded lines have a plain ASCII character here, and an unmasked frame
    // has the "<" of its escaped length, so they are skipped.
    if (!(b1 & 0x80) || (b1 & 0x7F) >= 126) continue;
    // To the entry's end: its escaped bytes hold no CR LF but one that a
    // tab continues.
    size_t end = aLog.find("\r\n", frame + 2);
    while (end != std::string::npos && end + 2 < aLog.size() && aLog[end + 2] == '\t') end = aLog.find("\r\n", end + 2);
    // The two header bytes stay, so opcode and length are still compared; only the key and payload
    // go. An entry with no line end is left as it is.
    if (end != std::string::npos) aLog.replace(frame + 2, end - frame - 2, "<masked>");
  }
  return aLog;
}

// A server on 127.0.0.1 at a picked port, logging to aLog; not started.
TnyxWSHTTPServer* LoggingServer(const std::string& aLog, bool aUnmask, TIdSocketHandle*& aBinding) {
  // The caller owns the server, and ends with SetActive(false) and Free().
  auto* server = new TnyxWSHTTPServer();
  server->SetNotifyEvents(neNoSync);
  aBinding = server->Bindings()->Add();
  aBinding->SetIP("127.0.0.1");
  // Port 0 lets the system pick a free one, so the real number can be read from aBinding only
  // after the server is active.
  aBinding->SetPort(0);
  server->Options()->RaiseDisconnectExceptions = false;
  server->LogFile()->Enabled = true;
  server->LogFile()->FileName = aLog;
  server->LogFile()->UnMaskFrames = aUnmask;
  return server;
}

// The parameters are UnMaskFrames and the server's engine. The TEST_F tests below share this
// fixture for its directory only and must not call GetParam(), which is valid only in the TEST_P
// one.
struct LogSessionTest : ::testing::TestWithParam<std::tuple<bool, TwsIOHandler>> {
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the name, which works because TearDown empties it after each.
    Dir = std::filesystem::temp_directory_path() / ("nyx_wslog_" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::filesystem::path Dir;
};

}  // namespace

// A scripted session between the client and the server components (the
// server on a thread per connection or on the event engine), both logging: the client says "h\xc3\xa9llo", the server echoes it, the client
// closes.
TEST_P(LogSessionTest, ClientAndServerLogsReadAsTheSessionWent) {
  const auto [unmask, engine] = GetParam();
  const std::string serverLog = (Dir / "server.log").string();
  const std::string clientLog = (Dir / "client.log").string();
  TIdSocketHandle* binding = nullptr;
  auto* server = LoggingServer(serverLog, unmask, binding);
  server->Options()->CleanDisconnect = true;
  server->IOHandlerOptions()->IOHandlerType = engine;
  server->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
  server->SetActive(true);

  auto* client = new TnyxWSClient();
  client->SetNotifyEvents(neNoSync);
  // Read after SetActive(true), when the binding holds the port that was really taken.
  client->SetURL("ws://127.0.0.1:" + std::to_string(binding->Port()) + "/chat");
  client->Options()->CleanDisconnect = true;
  client->LogFile()->Enabled = true;
  client->LogFile()->FileName = clientLog;
  client->LogFile()->UnMaskFrames = unmask;
  // Atomic because the callback may run on another thread than the one waiting for the count.
  std::atomic<int> echoes{0};
  client->OnMessage = [&](TnyxWSConnection*, const String&) { ++echoes; };
  ASSERT_TRUE(client->Connect(10000));
  client->WriteData("h\xc3\xa9llo");
  // Disconnecting before the echo has arrived could leave its Recv entry out of the client's log.
  ASSERT_TRUE(wstest::Eventually([&] { return echoes.load() == 1; }));
  EXPECT_TRUE(client->Disconnect(10000));
  // The server notices the end of the connection on its own time. Waiting for it, and then
  // stopping and freeing both sides, comes before the logs are read, so that the final entries can
  // be expected in them.
  ASSERT_TRUE(wstest::Eventually([&] { return server->Count() == 0; }));
  client->Free();
  server->SetActive(false);
  server->Free();

  // Logged bytes are escaped: a line break goes on in a tab-indented line,
  // other control characters are written as their codes.
  const std::string request =
      "GET /chat HTTP/1.1\r\n\tHost: 127.0.0.1:<P>\r\n\tUpgrade: websocket\r\n\tConnection: Upgrade\r\n\t"
      "Sec-WebSocket-Key: <K>\r\n\tOrigin: 127.0.0.1\r\n\tSec-WebSocket-Version: 13\r\n\t\r\n\t";
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n\tUpgrade: websocket\r\n\tConnection: Upgrade\r\n\t"
      "Sec-WebSocket-Accept: <K>\r\n\tServer: nyxWebSockets 4.6.1\r\n\t\r\n\t";
  // 0x81 is a final text frame and 0x88 a close frame. Their lengths, 6 and 2, are control
  // characters and so are written as codes, as is the 0x03 of close code 1000 (0x03E8), while 0xE8
  // is written as it is.
  const std::string echo = "\x81<0x06>h\xc3\xa9llo", closeReply = "\x88<0x02><0x03>\xe8";
  // The client's frames leave masked: with UnMaskFrames only their texts show.
  // Its Disconnect may close before the server's close answer is read.
  std::string clientText = Masked(ReadAll(clientLog));
  // "Recv <T>: " is 10 characters and the closing CR LF is 2, so exactly one whole entry is
  // removed. The comparison then holds whether or not that entry was logged.
  if (const size_t at = clientText.find("Recv <T>: " + closeReply + "\r\n"); at != std::string::npos)
    clientText.erase(at, 10 + closeReply.size() + 2);
  EXPECT_EQ(clientText,
            "Stat Connected.\r\n"
            "Sent <T>: " + request + "\r\n"
            "Recv <T>: " + answer + "\r\n" +
            (unmask ? "Sent <T>: [text] h\xc3\xa9llo\r\n" : "Sent <T>: \x81\x86<masked>\r\n") +
            "Recv <T>: " + echo + "\r\n" +
            (unmask ? "Sent <T>: [close] 1000\r\n" : "Sent <T>: \x88\x82<masked>\r\n") +
            "Stat Disconnected.\r\n");
  // The server logs every byte; with UnMaskFrames each message's text too.
  const std::string peer = "127.0.0.1:<P> ";
  // The order matters here: a frame's raw entry comes first, then its decoded text if asked for,
  // then the server's reply. The client's close carries only the 2-byte code, hence "[close] 1000"
  // with no reason after it.
  EXPECT_EQ(Masked(ReadAll(serverLog)),
            peer + "Stat Connected.\r\n" +
            peer + "Recv <T>: " + request + "\r\n" +
            peer + "Sent <T>: " + answer + "\r\n" +
            peer + "Recv <T>: \x81\x86<masked>\r\n" +
            (unmask ? peer + "<<-- <T>: [text] h\xc3\xa9llo\r\n" : "") +
            peer + "Sent <T>: " + echo + "\r\n" +
            peer + "Recv <T>: \x88\x82<masked>\r\n" +
            (unmask ? peer + "<<-- <T>: [close] 1000\r\n" : "") +
            peer + "Sent <T>: " + closeReply + "\r\n" +
            peer + "Stat Disconnected.\r\n");
}

// A throttle sits in front of the log on both sides; the log still sees
// the whole session.
TEST_F(LogSessionTest, ThrottledConnectionsAreLoggedToo) {
  const std::string serverLog = (Dir / "server.log").string();
  const std::string clientLog = (Dir / "client.log").string();
  TIdSocketHandle* binding = nullptr;
  auto* server = LoggingServer(serverLog, true, binding);
  server->Throttle()->Enabled = true;
  // 8,000,000 bits are 1,000,000 bytes a second, so the throttle is in place but these few short
  // messages are hardly delayed.
  server->Throttle()->BitsPerSec = 8000000;
  server->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
  server->SetActive(true);

  auto* client = new TnyxWSClient();
  client->SetNotifyEvents(neNoSync);
  client->SetURL("ws://127.0.0.1:" + std::to_string(binding->Port()) + "/");
  client->LogFile()->Enabled = true;
  client->LogFile()->FileName = clientLog;
  client->Throttle()->Enabled = true;
  client->Throttle()->BitsPerSec = 8000000;
  std::atomic<int> echoes{0};
  client->OnMessage = [&](TnyxWSConnection*, const String&) { ++echoes; };
  ASSERT_TRUE(client->Connect(10000));
  client->WriteData("slow");
  ASSERT_TRUE(wstest::Eventually([&] { return echoes.load() == 1; }));
  EXPECT_TRUE(client->Disconnect(10000));
  ASSERT_TRUE(wstest::Eventually([&] { return server->Count() == 0; }));
  client->Free();
  server->SetActive(false);
  server->Free();

  const std::string clientText = Masked(ReadAll(clientLog)), serverText = Masked(ReadAll(serverLog));
  // Searches for two neighbouring entries instead of comparing the whole log. The leading line
  // break ties the match to the start of an entry, and the echo must follow as one complete entry,
  // not in parts.
  EXPECT_NE(clientText.find("\r\nSent <T>: [text] slow\r\nRecv <T>: \x81<0x04>slow\r\n"), std::string::npos)
      << clientText;
  EXPECT_NE(serverText.find(" <<-- <T>: [text] slow\r\n127.0.0.1:<P> Sent <T>: \x81<0x04>slow\r\n"),
            std::string::npos)
      << serverText;
  EXPECT_NE(serverText.find("Stat Disconnected."), std::string::npos) << serverText;
}

// A hostile peer writes what looks like a log entry of its own after a line
// break, in a header of its request and in a message: in the server's log
// it stays inside the peer's real entries, in lines a tab indents.
TEST_F(LogSessionTest, APeerCannotForgeAnEntry) {
  const std::string serverLog = (Dir / "server.log").string();
  TIdSocketHandle* binding = nullptr;
  auto* server = LoggingServer(serverLog, true, binding);
  std::atomic<int> messages{0};
  server->OnMessage = [&](TnyxWSConnection*, const String&) { ++messages; };
  server->SetActive(true);

  bool connected = false;
  // A plain socket instead of the client component, so that the test decides every byte of the
  // request.
  const int fd = loopback::Connect(binding->Port(), connected);
  ASSERT_TRUE(connected);
  sockaddr_in own{};
  socklen_t ownSize = sizeof own;
  // The server's log names a peer by address and port. Knowing its own port lets the test write a
  // line with exactly the prefix of its real entries.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize), 0);
  const std::string peer = "127.0.0.1:" + std::to_string(ntohs(own.sin_port));
  const std::string forged = peer + " Recv 2026-12-14 12:00:00.000: forged entry";
  std::string request = kUpgrade;
  // The request ends in CR LF CR LF. Inserting before the last two bytes puts the new lines after
  // the final header and still inside the header block.
  request.insert(request.size() - 2, "X-Note: a\r\n" + forged + "\r\n");
  ASSERT_TRUE(loopback::SendAll(fd, request));
  std::string answer;
  char buf[4096];
  // The answer may arrive in several reads, so it is collected up to the blank line. A closed or
  // failed connection gives 0 or less and ends the test instead of looping.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << answer;
    answer.append(buf, size_t(n));
  }
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 101");
  // One copy follows CR LF and the other a lone LF, so both kinds of line break are tried within
  // one message.
  ASSERT_TRUE(loopback::SendAll(fd, Frame(opText, "hi\r\n" + forged + "\n" + forged)));
  ASSERT_TRUE(wstest::Eventually([&] { return messages.load() == 1; }));
  ::close(fd);
  ASSERT_TRUE(wstest::Eventually([&] { return server->Count() == 0; }));
  server->SetActive(false);
  server->Free();

  const std::string log = ReadAll(serverLog);
  int continued = 0;
  // Splits at LF and drops a CR before it, so a line counts as new after either kind of break. A
  // last line without LF runs to the end of the log, and the next position then ends the loop.
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.ends_with('\r')) line.pop_back();
    at = end + 1;
    SCOPED_TRACE(line);
    EXPECT_FALSE(line.starts_with(forged));
    if (line.find("forged entry") != std::string::npos) {
      // The whole line must match: one tab, then the text unchanged. Finding the text somewhere in
      // a line would not show that it was indented.
      EXPECT_EQ(line, "\t" + forged);
      ++continued;
    }
  }
  // The header's raw line, the frame's decoded message (twice: CR LF and
  // LF); the frame's raw bytes are masked.
  EXPECT_EQ(continued, 3) << log;
}

// Two settings times two engines give four runs of the TEST_P test; the TEST_F tests run once
// each, whatever is listed here.
INSTANTIATE_TEST_SUITE_P(UnMaskFramesAndServerEngine, LogSessionTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(iohDefault, iohEPOLL)));
