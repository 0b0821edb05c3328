// Faults and time-outs of a WebSocket connection, driven over the memory
// I/O handler: failed and partial writes, resets and closes mid-message, and
// every time-out on a test clock, so no test waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/RandomSource.h"
#include "tests/support/nyxIdIOHandlerMemory.h"
#include "tests/websocket/ws_test_util.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"
#include "websocket/nyxWebSocket_Classes_Server.h"
#include "websocket/nyxWebSocket_Client.h"

using namespace nyx;
using namespace nyx::memio;
using namespace nyx::wstest;

namespace {

using Lines = std::vector<std::string>;

const std::string cReset = "Error writing message Socket Error # 10054\r\nConnection reset by peer..";
const std::string cTimedOut = "Error writing message Socket Error # 10060\r\nConnection timed out..";

// One frame as the wire carries it: "FIN opcode payload-hex" ("-" for a
// frame that is not the last of its message).
std::string Frame(bool aFin, uint8_t aOpCode, const TIdBytes& aPayload) {
  const char* digits = "0123456789abcdef";
  std::string s = aFin ? "F" : "-";
  s += digits[aOpCode & 15];
  return s + " " + ToHex(aPayload);
}
std::string Frame(bool aFin, uint8_t aOpCode, std::string_view aText) { return Frame(aFin, aOpCode, Bytes(aText)); }
std::string CloseFrame(uint16_t aCode) { return Frame(true, 8, TIdBytes{uint8_t(aCode >> 8), uint8_t(aCode)}); }

// The frames on a captured wire, unmasked, and the bytes after the last
// whole one (a cut frame leaves some).
struct TWire {
  Lines Frames;
  size_t Tail = 0;
};

TWire SplitFrames(const TIdBytes& aWire) {
  TWire w;
  size_t pos = 0;
  for (;;) {
    const size_t left = aWire.size() - pos;
    if (left < 2) break;
    const uint8_t* p = aWire.data() + pos;
    size_t header = 2;
    uint64_t length = p[1] & 0x7F;
    if (length == 126) header += 2;
    if (length == 127) header += 8;
    const bool masked = p[1] & 0x80;
    if (masked) header += 4;
    if (left < header) break;
    if (length >= 126) {
      const size_t n = length == 126 ? 2 : 8;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = (length << 8) | p[2 + i];
    }
    if (left - header < length) break;
    TIdBytes payload(p + header, p + header + length);
    if (masked) {
      TnyxWSMaskKey key;
      std::copy_n(p + header - 4, 4, key.begin());
      MaskBytesInPlace(payload, key);
    }
    w.Frames.push_back(Frame(p[0] & 0x80, p[0] & 0x0F, payload));
    pos += header + length;
  }
  w.Tail = aWire.size() - pos;
  return w;
}

// A client frame: masked with a fixed key.
TIdBytes Masked(uint8_t aB0, const TIdBytes& aPayload) {
  TnyxWSFrameWriter w;
  auto f = w.Build(aB0, aPayload, TnyxWSMaskKey{1, 2, 3, 4});
  TIdBytes out(f.Header.begin(), f.Header.end());
  out.insert(out.end(), f.Payload.begin(), f.Payload.end());
  return out;
}
TIdBytes Masked(uint8_t aB0, std::string_view aText) { return Masked(aB0, Bytes(aText)); }

class TTestConnection : public TnyxWSConnection_Fw {
 public:
  String GetURL() override { return "/"; }
  void DoHandShake() override {}

  // How deep the main lock was held at most (only by the holder: the
  // count changes under the lock).
  using TnyxWSConnection_Fw::EnterCS;
  using TnyxWSConnection_Fw::LeaveCS;
  void EnterCS() override {
    TnyxWSConnection_Fw::EnterCS();
    MaxDepth = std::max(MaxDepth, ++FDepth);
  }
  void LeaveCS() override {
    --FDepth;
    TnyxWSConnection_Fw::LeaveCS();
  }
  int MaxDepth = 0;

 private:
  int FDepth = 0;
};

// A server-side connection of ours (it reads masked frames and writes
// plain ones) over a memory handler and a test clock.
class ConnectionFaultsTest : public ::testing::Test {
 public:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  void Start() {
    Mem = std::make_unique<TnyxMemoryTCP>(&Clock);
    Conn = new TTestConnection;
    Conn->SetTransport(trpRFC6455);
    Conn->SetEnabled(true);
    Conn->SetTCPConnection(Mem->TCP());
    Conn->OnMessage = [this](TnyxWSConnection*, const String& t) { Events.push_back("text:" + t); };
    Conn->OnBinary = [this](TnyxWSConnection*, TMemoryStream* s) {
      Events.push_back("binary:" + ToHex(std::span<const uint8_t>(s->Memory(), size_t(s->Size()))));
    };
  }
  void Stop() {
    if (Conn) TObject::Free(Conn);
    Conn = nullptr;
    Mem.reset();
    Events.clear();
  }
  void Restart() {
    Stop();
    Start();
  }

  TIdIOHandlerMemory& IO() { return *Mem->IO(); }
  TWire Wire() { return SplitFrames(IO().Written()); }
  // Runs the read loop a few rounds; the exception text, if any.
  std::string Pump(int aRounds = 5) {
    return ExceptionText([&] {
      for (int i = 0; i < aRounds && !Conn->Disconnected(); ++i) Conn->ReadData(true);
    });
  }

  TnyxTestClock Clock;
  std::unique_ptr<TnyxMemoryTCP> Mem;
  TTestConnection* Conn = nullptr;
  Lines Events;
};

// ---- the write side ---------------------------------------------------------------------

TEST(MemoryWire, SplitFramesFindsWholeFramesAndTheCutTail) {
  const TIdBytes wire = Concat({Hex("81 02 68 69"), Masked(0x89, "ab"), Hex("82 7e 01 00"), TIdBytes(256, 1),
                                Hex("81 05 68 65")});
  const TWire w = SplitFrames(wire);
  EXPECT_EQ(w.Frames, (Lines{Frame(true, 1, "hi"), Frame(true, 9, "ab"), Frame(true, 2, TIdBytes(256, 1))}));
  EXPECT_EQ(w.Tail, 4u);
}

struct TWriteFailureCase {
  const char* Rule;
  int32_t FailAt;  // the write that fails
  int32_t Code;
  std::function<void(ConnectionFaultsTest&)> Act;
  std::string Raised;
  Lines Before;  // whole frames on the wire before the failure
};

// Every write error ends the connection with the socket's text, and
// nothing reaches the wire after it, whatever the application does next.
TEST_F(ConnectionFaultsTest, AFailedWriteRaisesDisconnectsAndNothingFollowsIt) {
  const std::vector<TWriteFailureCase> cases = {
      {"the first frame", 1, WSAECONNRESET, [](ConnectionFaultsTest& t) { t.Conn->WriteData("hello"); }, cReset, {}},
      {"a time-out on the first frame", 1, WSAETIMEDOUT,
       [](ConnectionFaultsTest& t) { t.Conn->WriteData("hello"); }, cTimedOut, {}},
      {"mid-message of a fragmented message", 2, WSAECONNRESET,
       [](ConnectionFaultsTest& t) { t.Conn->WriteData("hello world", 4); }, cReset, {Frame(false, 1, "hell")}},
      {"a time-out mid-message", 3, WSAETIMEDOUT, [](ConnectionFaultsTest& t) { t.Conn->WriteData("hello world", 4); },
       cTimedOut, {Frame(false, 1, "hell"), Frame(false, 0, "o wo")}},
      {"the pong answering a ping", 1, WSAECONNRESET,
       [](ConnectionFaultsTest& t) {
         t.IO().QueueInput(Masked(0x89, "p"));
         if (std::string e = t.Pump(1); !e.empty()) throw TnyxWSException(e);
       },
       cReset, {}},
      {"a pong after a message went out", 2, WSAETIMEDOUT,
       [](ConnectionFaultsTest& t) {
         t.Conn->WriteData("x");
         t.IO().QueueInput(Masked(0x89, "p"));
         if (std::string e = t.Pump(1); !e.empty()) throw TnyxWSException(e);
       },
       cTimedOut, {Frame(true, 1, "x")}},
      {"our close frame", 1, WSAECONNRESET, [](ConnectionFaultsTest& t) { t.Conn->Close(); }, cReset, {}},
      {"our close frame timing out", 1, WSAETIMEDOUT, [](ConnectionFaultsTest& t) { t.Conn->Close(4000); }, cTimedOut,
       {}},
      {"a ping", 1, WSAETIMEDOUT, [](ConnectionFaultsTest& t) { t.Conn->Ping("p"); }, cTimedOut, {}},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    if (!first) Restart();
    first = false;
    IO().FailWrite(c.FailAt, c.Code);
    EXPECT_EQ(ExceptionText([&] { c.Act(*this); }), c.Raised);
    EXPECT_TRUE(Conn->Disconnected());
    const size_t before = IO().Written().size();
    EXPECT_EQ(Wire().Frames, c.Before);
    EXPECT_EQ(Wire().Tail, 0u);
    // Whatever comes next writes nothing: messages, pings, closes, the
    // peer's ping or close, the read loop ending the connection.
    ExceptionText([&] { Conn->WriteData("after"); });
    ExceptionText([&] { Conn->Ping("after"); });
    ExceptionText([&] { Conn->Close(); });
    IO().QueueInput(Concat({Masked(0x89, "q"), Masked(0x88, Hex("03e8"))}));
    ExceptionText([&] { Conn->ReadData(true); });
    ExceptionText([&] { Conn->Disconnect(); });
    EXPECT_EQ(IO().Written().size(), before);
  }
}

// The peer's close is answered even when that answer cannot be written:
// the peer may be gone, so no exception leaves the read loop, and the
// connection ends.
TEST_F(ConnectionFaultsTest, AFailedCloseReplyEndsTheConnectionQuietly) {
  for (int32_t code : {WSAECONNRESET, WSAETIMEDOUT}) {
    SCOPED_TRACE(code);
    Restart();
    IO().FailWrite(1, code);
    IO().QueueInput(Masked(0x88, Hex("03e9")));
    EXPECT_EQ(Pump(), "");
    EXPECT_TRUE(Conn->Disconnected());
    EXPECT_EQ(Conn->CloseCode(), 1001);
    EXPECT_EQ(IO().Writes(), 1);
    EXPECT_TRUE(IO().Written().empty());
  }
}

// A socket that takes a few bytes at a time gets every frame whole and in
// order: the rest of a frame is sent before anything else.
TEST_F(ConnectionFaultsTest, PartialWritesNeverCutAFrame) {
  const TIdBytes big(70000, 0x5a);
  for (int32_t limit : {1, 3, 7, 125, 4096}) {
    SCOPED_TRACE(limit);
    Restart();
    IO().WriteLimit = limit;
    Conn->WriteData("hello");
    Conn->WriteData(std::string(300, 'x'), 100);
    TMemoryStream stream;
    stream.WriteBuffer(big.data(), int64_t(big.size()));
    Conn->WriteData(&stream);
    Conn->Ping("p");
    Conn->Close(1001);
    const TWire w = Wire();
    EXPECT_EQ(w.Frames, (Lines{Frame(true, 1, "hello"), Frame(false, 1, std::string(100, 'x')),
                               Frame(false, 0, std::string(100, 'x')), Frame(true, 0, std::string(100, 'x')),
                               Frame(true, 2, big), Frame(true, 9, "p"), CloseFrame(1001)}));
    EXPECT_EQ(w.Tail, 0u);
    for (int32_t taken : IO().WriteSizes()) EXPECT_LE(taken, limit);
  }
}

// A partial write followed by a failure leaves a cut frame: the
// connection is over, and nothing completes or follows it.
TEST_F(ConnectionFaultsTest, AFailureAfterAPartialWriteEndsTheConnection) {
  IO().LimitWrite(1, 3);
  IO().FailWrite(2, WSAETIMEDOUT);
  EXPECT_EQ(ExceptionText([&] { Conn->WriteData("hello"); }), cTimedOut);
  EXPECT_TRUE(Conn->Disconnected());
  EXPECT_EQ(IO().Written(), Hex("81 05 68"));
  ExceptionText([&] { Conn->WriteData("more"); });
  ExceptionText([&] { Conn->Close(); });
  EXPECT_EQ(IO().Written(), Hex("81 05 68"));
}

struct TControlCase {
  const char* Rule;
  std::function<void(ConnectionFaultsTest&)> Act;
  Lines Wire;
  int32_t CloseCode;
};

// A ping gets one pong, a close one close, and nothing follows our close
// frame: no pong, no second close, no data.
TEST_F(ConnectionFaultsTest, ControlFramesAreAnsweredOnceAndNothingFollowsOurClose) {
  const std::vector<TControlCase> cases = {
      {"pings answered in order",
       [](ConnectionFaultsTest& t) {
         t.IO().QueueInput(Concat({Masked(0x89, "a"), Masked(0x89, "b")}));
         t.Pump(2);
       },
       {Frame(true, 10, "a"), Frame(true, 10, "b")}, 0},
      {"a close is answered once, then nothing",
       [](ConnectionFaultsTest& t) {
         t.IO().QueueInput(Concat({Masked(0x88, Hex("03e9")), Masked(0x89, "late"), Masked(0x88, Hex("03e8"))}));
         t.Pump();
         t.Conn->WriteData("after");
         t.Conn->Ping("after");
         t.Conn->Close();
       },
       {CloseFrame(1000)}, 1001},
      {"after our close: no pong, no data, no second close",
       [](ConnectionFaultsTest& t) {
         t.Conn->Close(4000);
         t.Conn->WriteData("after");
         t.Conn->Ping("after");
         TMemoryStream stream;
         stream.WriteBuffer("x", 1);
         t.Conn->WriteData(&stream);
         TnyxWSPreparedMessage prepared(opText, Bytes("shared"));
         t.Conn->WritePrepared(prepared);
         t.IO().QueueInput(Concat({Masked(0x89, "late"), Masked(0x88, Hex("03e8"))}));
         t.Pump();
         t.Conn->Close();
       },
       {CloseFrame(4000)}, 0},
      {"a close between fragments is answered and the message dropped",
       [](ConnectionFaultsTest& t) {
         t.IO().QueueInput(Concat({Masked(0x01, "Hel"), Masked(0x88, Hex("03e9")), Masked(0x80, "lo")}));
         t.Pump();
       },
       {CloseFrame(1000)}, 1001},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    if (!first) Restart();
    first = false;
    ExceptionText([&] { c.Act(*this); });
    EXPECT_EQ(Wire().Frames, c.Wire);
    EXPECT_EQ(Wire().Tail, 0u);
    EXPECT_EQ(Conn->CloseCode(), c.CloseCode);
    EXPECT_TRUE(Events.empty());
  }
}

// ---- the main lock -------------------------------------------------------------------------

struct TLockCase {
  const char* Rule;
  std::function<void(ConnectionFaultsTest&)> Act;
};

// Every write takes the connection's main lock once: a message's frames, a
// prepared message, a control frame and the answers the read loop writes
// go out under one hold, and no helper takes it again on the way.
TEST_F(ConnectionFaultsTest, EveryWriteTakesTheMainLockOnce) {
  auto deflate = [](ConnectionFaultsTest& t) {
    t.Conn->Extensions()->SetMode(appServer);
    t.Conn->Extensions()->PerMessage_Deflate()->Active = true;
  };
  const std::vector<TLockCase> cases = {
      {"a text message", [](ConnectionFaultsTest& t) { t.Conn->WriteData("hello"); }},
      {"a message cut into frames", [](ConnectionFaultsTest& t) { t.Conn->WriteData(std::string(300, 'x'), 100); }},
      {"a compressed message cut into frames",
       [&](ConnectionFaultsTest& t) {
         deflate(t);
         t.Conn->WriteData(std::string(3000, 'x'), 4);
       }},
      {"a binary message",
       [](ConnectionFaultsTest& t) {
         TMemoryStream stream;
         stream.WriteBuffer("abc", 3);
         t.Conn->WriteData(&stream);
       }},
      {"a streamed message",
       [](ConnectionFaultsTest& t) {
         t.Conn->WriteData("a", 0, stmFirst);
         t.Conn->WriteData("b", 0, stmLast);
       }},
      {"a prepared message",
       [](ConnectionFaultsTest& t) {
         TnyxWSPreparedMessage prepared(opText, Bytes("shared"));
         t.Conn->WritePrepared(prepared);
       }},
      {"a compressed prepared message",
       [&](ConnectionFaultsTest& t) {
         deflate(t);
         TnyxWSPreparedMessage prepared(opBinary, Bytes("shared"));
         t.Conn->WritePrepared(prepared);
       }},
      {"a ping", [](ConnectionFaultsTest& t) { t.Conn->Ping("p"); }},
      {"the pong answering a ping",
       [](ConnectionFaultsTest& t) {
         t.IO().QueueInput(Masked(0x89, "p"));
         t.Pump(1);
       }},
      {"our close", [](ConnectionFaultsTest& t) { t.Conn->Close(4000); }},
      {"the close answering a close",
       [](ConnectionFaultsTest& t) {
         t.IO().QueueInput(Masked(0x88, Hex("03e8")));
         t.Pump();
       }},
      {"a disconnect with a close frame",
       [](ConnectionFaultsTest& t) {
         t.Conn->CleanDisconnect = true;
         t.Conn->Disconnect(4000);
       }},
      {"raw bytes, a line and an HTTP status",
       [](ConnectionFaultsTest& t) {
         t.Conn->WriteBytes(Bytes("raw"));
         t.Conn->WriteLn("line");
         t.Conn->WriteHTTPStatus(404, "Not Found", nullptr);
       }},
      {"buffered writes",
       [](ConnectionFaultsTest& t) {
         t.Conn->WriteBufferOpen();
         t.Conn->WriteData("one");
         t.Conn->WriteData("two");
         t.Conn->WriteBufferClose();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    Restart();
    EXPECT_EQ(ExceptionText([&] { c.Act(*this); }), "");
    EXPECT_FALSE(IO().Written().empty());
    EXPECT_EQ(Conn->MaxDepth, 1);
  }
}

// ---- the read side -------------------------------------------------------------------------

struct TReadFailureCase {
  const char* Rule;
  std::function<void(TIdIOHandlerMemory&)> Script;
  Lines Events;
  Lines Wire;
};

// A peer that goes mid-frame or mid-message ends the connection; what it
// sent of the message is never delivered.
TEST_F(ConnectionFaultsTest, ThePeerGoingMidMessageDeliversNothingHalf) {
  const TIdBytes frame = Masked(0x81, "hello world");
  const TIdBytes half(frame.begin(), frame.begin() + 8);
  const std::vector<TReadFailureCase> cases = {
      {"reset mid-frame", [&](TIdIOHandlerMemory& io) {
         io.QueueInput(half);
         io.QueueReset();
       }, {}, {}},
      {"reset mid-header", [&](TIdIOHandlerMemory& io) {
         io.QueueInput(TIdBytes(frame.begin(), frame.begin() + 1));
         io.QueueReset(WSAECONNABORTED);
       }, {}, {}},
      {"reset after the first fragment", [&](TIdIOHandlerMemory& io) {
         io.QueueInput(Masked(0x01, "Hel"));
         io.QueueReset();
       }, {}, {}},
      {"peer closes mid-frame", [&](TIdIOHandlerMemory& io) {
         io.QueueInput(half);
         io.QueuePeerClose();
       }, {}, {}},
      {"peer closes after the first fragment", [&](TIdIOHandlerMemory& io) {
         io.QueueInput(Masked(0x01, "Hel"));
         io.QueuePeerClose();
       }, {}, {}},
      {"a whole message, then reset", [&](TIdIOHandlerMemory& io) {
         io.QueueInput(Concat({Masked(0x81, "one"), half}));
         io.QueueReset();
       }, {"text:one"}, {}},
      {"the n-th read fails", [&](TIdIOHandlerMemory& io) {
         io.QueueInput(Masked(0x81, "one"));
         io.QueueInput(half);
         io.FailRead(2, WSAECONNRESET);
       }, {"text:one"}, {}},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    if (!first) Restart();
    first = false;
    c.Script(IO());
    EXPECT_EQ(Pump(10), "");
    EXPECT_TRUE(Conn->Disconnected());
    EXPECT_EQ(Events, c.Events);
    // No close frame arrived: none is reported, and none is sent to a
    // peer that is gone.
    EXPECT_EQ(Conn->CloseCode(), 0);
    EXPECT_EQ(Wire().Frames, c.Wire);
    EXPECT_FALSE(IO().SourceOpen());
  }
}

// ---- time-outs ---------------------------------------------------------------------------------

// The read loop waits ReadTimeOut for more and returns; a frame split
// across the wait is delivered whole once the rest arrives.
TEST_F(ConnectionFaultsTest, TheReadLoopReturnsAfterReadTimeOut) {
  Conn->ReadTimeOut = 250;
  EXPECT_EQ(ExceptionText([&] { Conn->ReadData(true); }), "");
  EXPECT_EQ(Clock.Elapsed(), 250u);
  EXPECT_FALSE(Conn->Disconnected());

  const TIdBytes frame = Masked(0x81, "hello");
  IO().QueueInput(TIdBytes(frame.begin(), frame.begin() + 4), 100);
  EXPECT_EQ(ExceptionText([&] { Conn->ReadData(true); }), "");
  EXPECT_EQ(Clock.Elapsed(), 250u + 100u + 250u);
  EXPECT_TRUE(Events.empty());
  EXPECT_TRUE(IO().InputBufferIsEmpty());
  IO().QueueInput(TIdBytes(frame.begin() + 4, frame.end()));
  Conn->ReadData(true);
  EXPECT_EQ(Events, Lines{"text:hello"});
  EXPECT_FALSE(Conn->Disconnected());
}

// A server connection over memory, before its handshake.
class ServerHandshakeTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Conn = new TnyxWSConnectionServer;
    Conn->HandshakeTimeOut = 3000;
    Conn->SetTCPConnection(Mem.TCP());
  }
  void TearDown() override { TObject::Free(Conn); }
  std::string Handshake() { return ExceptionText([&] { Conn->ReadData(true); }); }

  TnyxTestClock Clock;
  TnyxMemoryTCP Mem{&Clock};
  TnyxWSConnectionServer* Conn = nullptr;
};

const std::string cRequest =
    "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST_F(ServerHandshakeTimeTest, AHeadThatNeverCompletesEndsAtHandshakeTimeOut) {
  Mem.IO()->QueueInput(cRequest.substr(0, 30));
  EXPECT_EQ(Handshake(), RSWSErrorHeadTimeOut);
  EXPECT_EQ(Clock.Elapsed(), 3000u);
  EXPECT_FALSE(Conn->Enabled());
  EXPECT_TRUE(Mem.IO()->Written().empty());
}

// The whole head gets HandshakeTimeOut, however its bytes trickle in.
TEST_F(ServerHandshakeTimeTest, ATricklingHeadGetsTheTimeOutForAllOfIt) {
  for (size_t i = 0; i < cRequest.size(); i += 10) Mem.IO()->QueueInput(cRequest.substr(i, 10), 400);
  EXPECT_EQ(Handshake(), RSWSErrorHeadTimeOut);
  EXPECT_EQ(Clock.Elapsed(), 3000u);
  EXPECT_TRUE(Mem.IO()->Written().empty());
}

TEST_F(ServerHandshakeTimeTest, AHeadCompleteJustInTimeIsAnswered) {
  Mem.IO()->QueueInput(cRequest.substr(0, 40), 1000);
  Mem.IO()->QueueInput(cRequest.substr(40), 1999);
  EXPECT_EQ(Handshake(), "");
  EXPECT_EQ(Clock.Elapsed(), 2999u);
  EXPECT_TRUE(Conn->Enabled());
  EXPECT_EQ(Mem.IO()->WrittenText().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
}

// The client waits HandshakeTimeOut for the server's answer.
TEST(ClientHandshakeTime, AnAnswerThatNeverCompletesEndsAtHandshakeTimeOut) {
  TnyxTestClock clock;
  TnyxMemoryTCP mem(&clock);
  auto* conn = new TnyxWSConnectionClient;
  conn->Host = "h";
  conn->HandshakeTimeOut = 2000;
  conn->DoInitialize(mem.TCP());
  EXPECT_EQ(mem.IO()->WrittenText().rfind("GET / HTTP/1.1\r\n", 0), 0u);
  const size_t request = mem.IO()->Written().size();
  mem.IO()->QueueInput("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", 500);
  EXPECT_EQ(ExceptionText([&] { conn->ReadData(false); }), RSWSErrorAnswerTimeOut);
  EXPECT_EQ(clock.Elapsed(), 2000u);
  EXPECT_FALSE(conn->Enabled());
  EXPECT_EQ(mem.IO()->Written().size(), request);
  TObject::Free(conn);
}

// ---- the end of the framework connection ------------------------------------------------

// The connection lets go of the framework connection when that or its
// handler is freed first; one that detached first is not told, and the
// framework connection may then take another.
TEST(FrameworkConnectionEnd, EitherSideMayGoFirst) {
  {
    TnyxMemoryTCP mem;
    auto* conn = new TTestConnection;
    conn->SetTCPConnection(mem.TCP());
    mem.IO()->Free();
    EXPECT_EQ(conn->TCPConnection(), nullptr);
    EXPECT_NO_THROW(conn->WriteData("late"));
    TObject::Free(conn);
  }
  {
    TnyxMemoryTCP mem;
    auto* first = new TTestConnection;
    auto* second = new TTestConnection;
    first->SetTCPConnection(mem.TCP());
    EXPECT_THROW(second->SetTCPConnection(mem.TCP()), EIdException);
    TObject::Free(first);
    second->SetTCPConnection(mem.TCP());
    EXPECT_EQ(second->TCPConnection(), mem.TCP());
    TObject::Free(second);
  }
}

// The framework connection freed on its thread while another frees ours:
// whichever comes first, neither touches the other after it went.
TEST(FrameworkConnectionEnd, FreedOnBothSidesAtOnce) {
  for (int round = 0; round < 200; ++round) {
    auto mem = std::make_unique<TnyxMemoryTCP>();
    auto* conn = new TTestConnection;
    conn->SetTCPConnection(mem->TCP());
    std::atomic<bool> go{false};
    std::thread other([&] {
      while (!go.load()) std::this_thread::yield();
      TObject::Free(conn);
    });
    go.store(true);
    mem.reset();
    other.join();
  }
}

}  // namespace
