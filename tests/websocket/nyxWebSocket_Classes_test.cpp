#include "websocket/nyxWebSocket_Classes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/nyxIdTCPClient.h"
#include "support/Eventually.h"
#include "tests/websocket/ws_test_util.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"

using namespace nyx;
using namespace nyx::wstest;

namespace {

class TTestConnection : public TnyxWSConnection_Fw {
 public:
  String GetURL() override { return "/"; }
  void DoHandShake() override {}
};

// Our connection over a framework TCP client; the peer is a plain socket the
// test scripts, on 127.0.0.1 at a port the system picks.
class WSConnectionTest : public LoopbackConnectionTest<TTestConnection> {
 protected:
  void SetUp() override {
    Peer = ConnectLoopback(Client);
    ASSERT_GE(Peer, 0);
    Conn = new TTestConnection;
    Conn->SetTransport(trpRFC6455);
    Conn->SetEnabled(true);
    Conn->SetTCPConnection(Client);
    Conn->OnMessage = [this](TnyxWSConnection*, const String& t) { Events.push_back("text:" + t); };
    Conn->OnBinary = [this](TnyxWSConnection*, TMemoryStream* s) {
      Events.push_back("binary:" + ToHex(std::span<const uint8_t>(s->Memory(), size_t(s->Size()))));
    };
    PeerReader.Frames.Settings.MaxMessageSize = 1 << 24;
  }
  void ResetPeer() override {
    PeerClosed = false;
    PeerReader.Reset();
  }

  void PeerSend(const TIdBytes& b) { ASSERT_EQ(::send(Peer, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Everything we have sent so far, up to the mark or the end of the stream
  // (which sets PeerClosed).
  TIdBytes PeerRead() { return Bytes(PeerReadSent(&PeerClosed)); }
  // The peer's view of frames we sent, as the driver's lines.
  std::vector<std::string> PeerFrames() { return Drive(PeerReader, PeerRead(), splitWhole); }
  // Runs the read loop a few rounds; returns the exception text, if any.
  std::string Pump(bool requireMask = true, int rounds = 5) {
    return ExceptionText([&] {
      for (int i = 0; i < rounds && !Conn->Disconnected(); ++i) Conn->ReadData(requireMask);
    });
  }
  // A client frame: masked with a fixed key.
  static TIdBytes Masked(uint8_t b0, const TIdBytes& payload) {
    TnyxWSFrameWriter w;
    auto f = w.Build(b0, payload, TnyxWSMaskKey{1, 2, 3, 4});
    TIdBytes out(f.Header.begin(), f.Header.end());
    out.insert(out.end(), f.Payload.begin(), f.Payload.end());
    return out;
  }

  bool PeerClosed = false;
  std::vector<std::string> Events;
  TnyxWSMessageReader PeerReader;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(WSConnectionTest, ReceivedCloseIsAlwaysAnswered) {
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean);
    if (clean) Restart();
    Conn->CleanDisconnect = clean;
    PeerSend(Masked(0x88, Hex("03 e9 62 79 65")));
    EXPECT_EQ(Pump(), "");
    EXPECT_EQ(PeerFrames(), Lines{"close:1000"});
    EXPECT_TRUE(PeerClosed);
    EXPECT_EQ(Conn->CloseCode(), 1001);
    EXPECT_EQ(Conn->CloseReason, "bye");
    EXPECT_TRUE(Conn->Disconnected());
  }
}

TEST_F(WSConnectionTest, ProtocolErrorsCloseWithTheirCodeWhenCleanDisconnect) {
  struct TCase {
    const char* Rule;
    TIdBytes Input;
    bool Clean;
    const char* Raised;
    Lines PeerSees;
  };
  const std::vector<TCase> cases = {
      {"unmasked frame at a server", Hex("81 01 41"), true, "Message is not masked", {"close:1002"}},
      {"reserved opcode", Masked(0x83, {}), true, "Invalid Control OptCode", {"close:1002"}},
      {"no close frame without CleanDisconnect", Masked(0x83, {}), false, "Invalid Control OptCode", {}},
      {"bad UTF-8", Masked(0x81, Hex("c0 80")), true, "Invalid UTF8 message", {"close:1007"}},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    if (!first) Restart();
    first = false;
    Conn->CleanDisconnect = c.Clean;
    PeerSend(c.Input);
    EXPECT_EQ(Pump(), c.Raised);
    EXPECT_EQ(PeerFrames(), c.PeerSees);
    EXPECT_TRUE(PeerClosed);
  }
}

TEST_F(WSConnectionTest, MessageAboveTheMaximumClosesWith1009) {
  Conn->MaxMessageSize = 16;
  PeerSend(Masked(0x82, TIdBytes(16, 7)));
  PeerSend(Masked(0x82, TIdBytes(17, 7)));
  EXPECT_EQ(Pump(), "Message too big");
  EXPECT_EQ(Events, Lines{"binary:" + ToHex(TIdBytes(16, 7))});
  EXPECT_EQ(PeerFrames(), Lines{"close:1009"});
}

TEST_F(WSConnectionTest, PingBetweenFragmentsIsAnsweredAndTheMessageStaysWhole) {
  PeerSend(Concat({Masked(0x01, Bytes("Hel")), Masked(0x89, Bytes("hi")), Masked(0x80, Bytes("lo"))}));
  EXPECT_EQ(Pump(), "");
  EXPECT_EQ(Events, Lines{"text:Hello"});
  EXPECT_EQ(PeerFrames(), Lines{"opPong:6869"});
}

TEST_F(WSConnectionTest, PongsMatchTheirPingAndDropOlderOnes) {
  Conn->Ping("a");
  Conn->Ping("b");
  Conn->Ping("c");
  EXPECT_EQ(PeerFrames(), (Lines{"opPing:61", "opPing:62", "opPing:63"}));
  // Unsolicited and unmatched pongs are ignored (RFC 6455 section 5.5.3).
  PeerSend(Masked(0x8a, Bytes("x")));
  EXPECT_EQ(Pump(), "");
  EXPECT_FALSE(Conn->Disconnected());
  EXPECT_EQ(Conn->Pong(), "");
  PeerSend(Masked(0x8a, Bytes("b")));
  EXPECT_EQ(Pump(), "");
  EXPECT_EQ(Conn->Pong(), "b");
  auto locked = TnyxThreadListQueuePings::TLocked(*Conn->QueuePingList());
  ASSERT_EQ(locked.Items().size(), 1u);
  EXPECT_EQ(locked.Items()[0]->FText, "c");
}

TEST_F(WSConnectionTest, FramesFromManyThreadsNeverInterleave) {
  // Fragmented messages and whole ones from several threads at once: the
  // peer's reader would refuse a data frame inside another message.
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) Conn->WriteData(std::string(50 + i, char('a' + t)), t % 2 ? 7 : 0);
    });
  // The peer reads meanwhile, so no writer waits for room in the socket.
  TIdBytes all;
  std::thread drain([&] { all = Bytes(ReadToMark(Peer, true)); });
  for (auto& w : writers) w.join();
  // Every writer has returned: all their frames are on the wire before the mark.
  EXPECT_TRUE(SendMark(Client));
  drain.join();
  auto lines = Drive(PeerReader, all, splitWhole);
  int texts = 0;
  for (const auto& l : lines) {
    EXPECT_NE(l.rfind("error:", 0), 0u) << l;
    if (l.rfind("text:", 0) == 0) ++texts;
  }
  EXPECT_EQ(texts, kThreads * kEach);
}

TEST_F(WSConnectionTest, ACompressedMessageIsCompressedOnceThenCut) {
  Conn->Extensions()->SetMode(appServer);
  Conn->Extensions()->PerMessage_Deflate()->Active = true;
  const std::string text(300, 'z');
  Conn->WriteData(text, 4);
  TIdBytes wire = PeerRead();
  // RSV1 on the first frame only; every frame at most 4 bytes.
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(wire[0], 0x41);
  size_t frames = 0;
  for (size_t pos = 0; pos < wire.size(); ++frames) {
    if (frames) {
      EXPECT_EQ(wire[pos] & 0x70, 0) << frames;
    }
    ASSERT_LE(wire[pos + 1] & 0x7F, 4);
    pos += 2 + (wire[pos + 1] & 0x7F);
  }
  EXPECT_GT(frames, 1u);
  TnyxWSInflater inflater{TnyxWSZlibSettings{}};
  PeerReader.Frames.Settings.ExtensionActive = true;
  PeerReader.Inflater = &inflater;
  EXPECT_EQ(Drive(PeerReader, wire, splitWhole).back(), "text:" + text);
}

TEST_F(WSConnectionTest, LargeMessageBuffersGoOnceDeliveredOrReleased) {
  // 4 MiB, plain and as a deflated message of zeros (a few KiB on the wire):
  // the reader keeps no more than cWSKeptMessageStorage once the message was
  // delivered, and half a message goes with ReleaseStorage (a connection
  // that closed midway).
  const TIdBytes big(size_t(4) << 20, 0);
  size_t delivered = 0;
  // Reads while a sender thread writes, so neither waits for the other.
  auto pumpWhileSending = [&](const TIdBytes& aWire, const std::function<bool()>& aDone) {
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      PeerSend(aWire);
      sent = true;
    });
    for (int i = 0; i < 1000 && !(sent && aDone()); ++i) Pump(true, 1);
    sender.join();
  };
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    if (compressed) Restart();
    delivered = 0;
    Conn->OnBinary = [&](TnyxWSConnection*, TMemoryStream* aStream) { delivered = size_t(aStream->Size()); };
    TIdBytes payload = big;
    if (compressed) {
      Conn->Extensions()->SetMode(appServer);
      Conn->Extensions()->PerMessage_Deflate()->Active = true;
      TnyxWSDeflater deflater{TnyxWSZlibSettings{}};
      payload.clear();
      deflater.Deflate(big, payload);
    }
    const uint8_t b0 = compressed ? 0xC2 : 0x82;
    pumpWhileSending(Masked(b0, payload), [&] { return delivered != 0; });
    EXPECT_EQ(delivered, big.size());
    EXPECT_LT(Conn->StorageCapacity(), cWSKeptMessageStorage);

    TIdBytes half = Masked(b0, payload);
    half.resize(half.size() / 2);
    pumpWhileSending(half, [&] { return Conn->StorageCapacity() >= cWSKeptMessageStorage; });
    EXPECT_GE(Conn->StorageCapacity(), cWSKeptMessageStorage);
    Conn->ReleaseStorage();
    EXPECT_LT(Conn->StorageCapacity(), size_t(64) << 10);
  }
}

TEST_F(WSConnectionTest, WritesAfterTheFrameworkConnectionIsFreedDoNothing) {
  Client->Free();
  Client = nullptr;
  EXPECT_EQ(Conn->TCPConnection(), nullptr);
  EXPECT_NO_THROW(Conn->WriteData("late"));
  EXPECT_NO_THROW(Conn->Ping("late"));
  EXPECT_NO_THROW(Conn->Disconnect());
  EXPECT_FALSE(Conn->Active());
}

TEST_F(WSConnectionTest, DisconnectFromAnotherThreadWhileReading) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, writes{0};
  std::thread reader([&] {
    for (; !stop && !Conn->Disconnected(); ++reads) Pump(true, 1);
  });
  std::thread writer([&] {
    for (int i = 0; i < 200 && !Conn->Disconnected(); ++i, ++writes) {
      try {
        Conn->WriteData("x");
      } catch (const TnyxWSException&) {
      }
    }
  });
  // Both are under way.
  EXPECT_TRUE(nyx::testing::Eventually([&] { return reads.load() > 0 && writes.load() > 0; },
                                       nyx::testing::kFailAfterMs, false));
  Conn->Disconnect(1001);
  stop = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(Conn->Disconnected());
  TIdBytes wire = PeerRead();
  EXPECT_TRUE(PeerClosed);
  // One close frame at most, with our code.
  auto lines = Drive(PeerReader, wire, splitWhole);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "close:1001"), 1);
}

// Close and Disconnect send only codes that may go on the wire; any other
// (reserved for local use, unassigned, or wider than 16 bits, which would
// arrive as another code) is refused before anything happens.
TEST_F(WSConnectionTest, CloseCodesThatMayNotBeSentAreRefused) {
  struct TCase {
    int32_t Code;
    bool Sent;
  };
  const std::vector<TCase> cases = {
      {1000, true},  {1003, true},  {1007, true},  {1012, true},  {1014, true},  {3000, true},
      {4999, true},  {-1, false},   {0, false},    {999, false},  {1004, false}, {1005, false},
      {1006, false}, {1015, false}, {1016, false}, {2999, false}, {5000, false}, {65536 + 1000, false},
  };
  bool first = true;
  for (const TCase& c : cases) {
    for (bool viaClose : {true, false}) {
      SCOPED_TRACE(std::to_string(c.Code) + (viaClose ? " Close" : " Disconnect"));
      if (!first) Restart();
      first = false;
      const std::string raised = ExceptionText([&] {
        if (viaClose)
          Conn->Close(c.Code);
        else
          Conn->Disconnect(c.Code);
      });
      if (c.Sent) {
        EXPECT_EQ(raised, "");
        // Raw bytes: our reader refuses the newer registered codes.
        EXPECT_EQ(PeerRead(), Concat({Hex("88 02"), TIdBytes{uint8_t(c.Code >> 8), uint8_t(c.Code)}}));
        EXPECT_TRUE(Conn->Disconnected());
      } else {
        EXPECT_NE(raised.find("may not be sent"), std::string::npos) << raised;
        EXPECT_EQ(PeerFrames(), Lines{});
        EXPECT_FALSE(PeerClosed);
        EXPECT_FALSE(Conn->Disconnected());
      }
    }
  }
}

TEST_F(WSConnectionTest, CloseWritesACloseFrameAndKeepsTheSocket) {
  Conn->Close();
  EXPECT_EQ(PeerFrames(), Lines{"close:1000"});
  EXPECT_FALSE(PeerClosed);
  Conn->Disconnect();
  EXPECT_EQ(PeerFrames(), Lines{});
  EXPECT_TRUE(PeerClosed) << "no second close frame, the socket goes";
}

TEST_F(WSConnectionTest, FragmentModesDeliverFramesAndMessages) {
  std::vector<std::string> frags;
  Conn->OnFragmented = [&](TnyxWSConnection*, TStream* s, TOpcode op, bool cont) {
    TIdBytes b;
    s->SetPosition(0);
    s->ReadBytes(b, s->Size());
    frags.push_back(std::string(EnumToName(op)) + ":" + std::string(b.begin(), b.end()) + (cont ? "+" : "."));
  };
  const TIdBytes three = Concat({Masked(0x01, Bytes("a")), Masked(0x00, Bytes("b")), Masked(0x80, Bytes("c"))});
  Conn->FragmentedMessages = frgAll;
  PeerSend(three);
  Pump();
  EXPECT_EQ(frags, (Lines{"opText:a+", "opText:ab+", "opText:abc."}));
  EXPECT_EQ(Events, Lines{"text:abc"});
  frags.clear();
  Events.clear();
  Conn->FragmentedMessages = frgOnlyFragmented;
  PeerSend(three);
  Pump();
  EXPECT_EQ(frags, (Lines{"opText:a+", "opText:b+", "opText:c."}));
  EXPECT_TRUE(Events.empty());
}

TEST_F(WSConnectionTest, HixieRawTCPAndServerSentEvents) {
  Conn->Specification = spHixie76;
  Conn->SetTransport(trpHixie76);
  PeerSend(Concat({Hex("00"), Bytes("Hello"), Hex("ff")}));
  Pump(false, 1);
  Conn->WriteData("Hi");
  EXPECT_EQ(Events, Lines{"text:Hello"});
  EXPECT_EQ(PeerRead(), Concat({Hex("00"), Bytes("Hi"), Hex("ff")}));
  PeerSend(Hex("ff 00"));
  Pump(false);
  EXPECT_EQ(PeerRead(), Hex("ff 00"));
  EXPECT_TRUE(PeerClosed);
}

TEST_F(WSConnectionTest, RawTCPCutsAtThePattern) {
  Conn->SetTransport(trpTCP);
  Conn->AddTCPEndOfFrame('\r');
  Conn->AddTCPEndOfFrame('\n');
  Conn->SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
  PeerSend(Bytes("ab\r\ncd\r\nef"));
  Pump(false, 1);
  PeerSend(Bytes("\r\n"));
  Pump(false, 1);
  EXPECT_EQ(Events, (Lines{"binary:" + ToHex(Bytes("ab\r\n")), "binary:" + ToHex(Bytes("cd\r\n")),
                           "binary:" + ToHex(Bytes("ef\r\n"))}));
  // Without a pattern in sight, gathering stops at the maximum.
  Conn->MaxMessageSize = 8;
  PeerSend(Bytes("0123456789"));
  EXPECT_EQ(Pump(false, 1), "Message too big");
}

// eofScanLatestBytes looks only at the end of what has arrived: a message
// goes when the input ends with the pattern, a pattern inside the input
// does not cut it.
TEST_F(WSConnectionTest, RawTCPLatestBytesCutOnlyWhereTheInputEnds) {
  Conn->SetTransport(trpTCP);
  Conn->AddTCPEndOfFrame('\r');
  Conn->AddTCPEndOfFrame('\n');
  Conn->SetTCPEndOfFrameScanBuffer(eofScanLatestBytes);
  PeerSend(Bytes("ab\r\ncd"));
  Pump(false, 1);
  EXPECT_EQ(Events, Lines{}) << "the input does not end with the pattern";
  PeerSend(Bytes("ef\r\n"));
  Pump(false, 1);
  EXPECT_EQ(Events, Lines{"binary:" + ToHex(Bytes("ab\r\ncdef\r\n"))});
  PeerSend(Bytes("gh\r\n"));
  Pump(false, 1);
  EXPECT_EQ(Events, (Lines{"binary:" + ToHex(Bytes("ab\r\ncdef\r\n")), "binary:" + ToHex(Bytes("gh\r\n"))}));
}

TEST_F(WSConnectionTest, ServerSentEventsAndHTTPReplies) {
  Conn->SetTransport(trpSSE);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
  Conn->WriteData("hello");
  Conn->WriteData("retry: 10");
  EXPECT_EQ(PeerRead(), Bytes(head + "data: hello\r\n" + head + "retry: 10\r\n"));
  Conn->WriteHTTPRedirect("/x", nullptr);
  EXPECT_EQ(PeerRead(), Bytes("HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /x\r\n"
                              "Server: nyxWebSockets 4.6.1\r\n\r\n"));
  // A URL cannot add a header line.
  Conn->WriteHTTPRedirect("/y\r\nSet-Cookie: a=b", nullptr);
  EXPECT_EQ(PeerRead(), Bytes("HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
                              "Location: /y  Set-Cookie: a=b\r\nServer: nyxWebSockets 4.6.1\r\n\r\n"));
  Conn->WriteHTTPStatus(404, "Not Found", nullptr);
  EXPECT_EQ(PeerRead(), Bytes("HTTP/1.1 404 Not Found\r\n\r\n"));
}

TEST_F(WSConnectionTest, QueuesAndSubscriptions) {
  TnyxWSQueueOptions q;
  q.Text()->Level = qmLevel1;
  Conn->SetQueueOptions(q);
  Conn->WriteData("later");
  EXPECT_EQ(PeerRead(), TIdBytes{});
  EXPECT_FALSE(Conn->QueueLevel1()->IsEmpty());
  Conn->SetDisconnected(true);
  EXPECT_TRUE(Conn->QueueLevel1()->IsEmpty());

  Lines subs;
  Conn->OnSubscription = [&](TnyxWSConnection*, const String& s) { subs.push_back(s); };
  Conn->DoSubscribe("a,b");
  Conn->DoSubscribe("b,c");
  EXPECT_EQ(subs, (Lines{"a", "b", "c"}));
  EXPECT_TRUE(Conn->Subscribed(""));
  EXPECT_TRUE(Conn->Subscribed("x,c"));
  EXPECT_FALSE(Conn->Subscribed("x"));
}

// An idle connection holds no queue; writers racing to make the first one
// all land in the same list.
TEST_F(WSConnectionTest, QueuesAreMadeOnceByTheirFirstWriters) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Conn->QueueLevelIfMade(i), nullptr);
  TnyxWSQueueOptions q;
  q.Text()->Level = qmLevel2;
  Conn->SetQueueOptions(q);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      Conn->WriteData("queued");
    });
  for (auto& w : writers) w.join();
  ASSERT_NE(Conn->QueueLevelIfMade(2), nullptr);
  std::vector<TOwned<TnyxQueueObject>> items;
  for (TnyxQueueObject* item : Conn->QueueLevel2()->TakeAll()) items.emplace_back(item);
  EXPECT_EQ(items.size(), size_t(kThreads));
  EXPECT_EQ(Conn->QueueLevelIfMade(0), nullptr);
  EXPECT_EQ(PeerRead(), TIdBytes{});
}
