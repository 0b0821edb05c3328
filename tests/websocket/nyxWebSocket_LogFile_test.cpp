#include "websocket/nyxWebSocket_LogFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "websocket/nyxWebSocket_ClientComponent.h"
#include "websocket/nyxWebSocket_Server.h"
#include "ws_component_test_util.h"

using namespace nyx;

namespace {

const char kUpgrade[] =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One frame as a client writes it (masked).
std::string Frame(TOpcode aOpCode, std::string_view aPayload, bool aFin = true, bool aCompressed = false) {
  static const TnyxWSMaskKey kKey{0x37, 0xfa, 0x21, 0x3d};
  TnyxWSFrameWriter writer;
  const auto frame = writer.Build(WSHeaderByte(aOpCode, !aFin, aCompressed),
                                  {reinterpret_cast<const uint8_t*>(aPayload.data()), aPayload.size()}, kKey);
  return std::string(frame.Header.begin(), frame.Header.end()) + std::string(frame.Payload.begin(), frame.Payload.end());
}

struct TDecoded {
  std::vector<std::string> Lines;
  std::string Raw;
};

// aStream fed in pieces of aPiece bytes (0: at once).
TDecoded Decode(TnyxWSLogFrameDecoder::TUnit aUnit, const std::string& aStream, size_t aPiece) {
  TnyxWSLogFrameDecoder decoder(aUnit);
  TDecoded out;
  const size_t piece = aPiece ? aPiece : aStream.size();
  for (size_t at = 0; at < aStream.size(); at += piece) {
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
  const std::string frames = Frame(opText, "hello") + Frame(opBinary, std::string("\0\x01", 2)) +
                             Frame(opText, "ab", false) + Frame(opPing, "p") + Frame(opContinuation, "cd") +
                             Frame(opText, "") + Frame(opClose, "\x03\xe8" "bye");
  const std::string longText(100000, 'x');
  struct TCase {
    const char* Name;
    TnyxWSLogFrameDecoder::TUnit Unit;
    std::string Stream;
    std::vector<std::string> Lines;
    std::string Raw;
  };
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
  std::ifstream f(aName, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Times, ports, the handshake's random key and the key and payload of
// masked frames (short ones) masked.
std::string Masked(std::string aLog) {
  aLog = std::regex_replace(aLog, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"), "<T>");
  aLog = std::regex_replace(aLog, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:<P>");
  aLog = std::regex_replace(aLog, std::regex(R"((Sec-WebSocket-(Key|Accept): )[A-Za-z0-9+/=]+)"), "$1<K>");
  for (size_t at = aLog.find("<T>: "); at != std::string::npos; at = aLog.find("<T>: ", at + 1)) {
    const size_t frame = at + 5;
    if (frame + 2 > aLog.size()) break;
    const uint8_t b1 = uint8_t(aLog[frame + 1]);
    if ((b1 & 0x80) && (b1 & 0x7F) < 126) aLog.replace(frame + 2, 4 + (b1 & 0x7F), "<masked>");
  }
  return aLog;
}

struct LogSessionTest : ::testing::TestWithParam<std::tuple<bool, TwsIOHandler>> {
  void SetUp() override {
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
  auto* server = new TnyxWSHTTPServer();
  server->SetNotifyEvents(neNoSync);
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  server->Options()->RaiseDisconnectExceptions = false;
  server->Options()->CleanDisconnect = true;
  server->LogFile()->Enabled = true;
  server->LogFile()->FileName = serverLog;
  server->LogFile()->UnMaskFrames = unmask;
  server->IOHandlerOptions()->IOHandlerType = engine;
  server->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
  server->SetActive(true);

  auto* client = new TnyxWSClient();
  client->SetNotifyEvents(neNoSync);
  client->SetURL("ws://127.0.0.1:" + std::to_string(binding->Port()) + "/chat");
  client->Options()->CleanDisconnect = true;
  client->LogFile()->Enabled = true;
  client->LogFile()->FileName = clientLog;
  client->LogFile()->UnMaskFrames = unmask;
  std::atomic<int> echoes{0};
  client->OnMessage = [&](TnyxWSConnection*, const String&) { ++echoes; };
  ASSERT_TRUE(client->Connect(10000));
  client->WriteData("h\xc3\xa9llo");
  ASSERT_TRUE(wstest::Eventually([&] { return echoes.load() == 1; }));
  EXPECT_TRUE(client->Disconnect(10000));
  ASSERT_TRUE(wstest::Eventually([&] { return server->Count() == 0; }));
  client->Free();
  server->SetActive(false);
  server->Free();

  const std::string request =
      "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:<P>\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: <K>\r\nOrigin: 127.0.0.1\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: <K>\r\nServer: nyxWebSockets 4.6.1\r\n\r\n";
  const std::string echo = "\x81\x06h\xc3\xa9llo", closeReply = "\x88\x02\x03\xe8";
  // The client's frames leave masked: with UnMaskFrames only their texts show.
  // Its Disconnect may close before the server's close answer is read.
  std::string clientText = Masked(ReadAll(clientLog));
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
  auto* server = new TnyxWSHTTPServer();
  server->SetNotifyEvents(neNoSync);
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  server->Options()->RaiseDisconnectExceptions = false;
  server->LogFile()->Enabled = true;
  server->LogFile()->FileName = serverLog;
  server->Throttle()->Enabled = true;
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
  EXPECT_NE(clientText.find("\r\nSent <T>: [text] slow\r\nRecv <T>: \x81\x04slow\r\n"), std::string::npos)
      << clientText;
  EXPECT_NE(serverText.find(" <<-- <T>: [text] slow\r\n127.0.0.1:<P> Sent <T>: \x81\x04slow\r\n"),
            std::string::npos)
      << serverText;
  EXPECT_NE(serverText.find("Stat Disconnected."), std::string::npos) << serverText;
}

INSTANTIATE_TEST_SUITE_P(UnMaskFramesAndServerEngine, LogSessionTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(iohDefault, iohEPOLL)));
