/*
 * Checks an IO handler's reading, capturing, writing, interception and registration against a real
 * loopback socket pair. Fixture tests drive the client end through io, while a scripted peer or a
 * reader thread works the server end, so splits, delays and closes reach the handler as they would
 * on a network. Reads consume one shared input buffer, so within a test each expectation depends
 * on what the calls before it left there. Write tests compare both the bytes received and
 * io->sends, the sizes of the single raw sends, which shows how the data was grouped and not just
 * that it arrived.
 */
#include "framework/nyxIdIOHandler.h"

#include <gtest/gtest.h>

#include "io_test_support.h"

using namespace nyx;
using namespace iotest;

namespace {

// A handler on the client end of a loopback pair, opened.
struct IOHandlerTest : ::testing::Test {
  // Outlives io: TearDown frees the handler before the fixture's members are destroyed, so the
  // handler does not lose its socket pair while still in use.
  LoopbackPair pair;
  RawSocketIOHandler* io = nullptr;
  void SetUp() override {
    io = new RawSocketIOHandler(pair.client());
    io->Open();
  }
  void TearDown() override { io->Free(); }
};

// Uses the steady clock, so a change of the system time during a test cannot falsify the measured
// wait.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_F(IOHandlerTest, ReadLnTerminators) {
  ScriptedPeer peer(pair, {{"abc\r\nabc\nx\ny\r\n"}}, false);
  EXPECT_EQ(io->ReadLn(), "abc");  // CR before the LF is dropped
  EXPECT_EQ(io->ReadLn(), "abc");
  // With the default terminator this would have returned "x" and left "y" for the next read.
  EXPECT_EQ(io->ReadLn("\r\n"), "x\ny");  // an explicit CRLF: a lone LF is not a line end
}

TEST_F(IOHandlerTest, LinesSplitAcrossPackets) {
  // The CR and LF of a line end are torn apart twice, after "lo" and after "a", so the handler
  // must remember an incomplete terminator between reads.
  ScriptedPeer peer(pair,
                    {{"hel"}, {"lo\r", cAfterRead}, {"\nwor", cAfterRead}, {"ld\n", cAfterRead}, {"a\r", cAfterRead},
                     {"\nb\r\n", cAfterRead}, {"\r\n", cAfterRead}},
                    false);
  EXPECT_EQ(io->ReadLn(), "hello");
  EXPECT_EQ(io->ReadLn(), "world");
  EXPECT_EQ(io->ReadLn("\r\n"), "a");  // terminator split between two packets
  EXPECT_EQ(io->ReadLn("\r\n"), "b");
  // Two terminators in a row give an empty line, which looks just like a timed-out read; only
  // ReadLnTimedout below tells them apart.
  EXPECT_EQ(io->ReadLn("\r\n"), "");
  EXPECT_FALSE(io->ReadLnTimedout());
}

TEST_F(IOHandlerTest, MaxLineLength) {
  // Eleven characters arrive before any LF, so the limit of 10 is already broken while the line is
  // still incomplete.
  ScriptedPeer peer(pair, {{"0123456789A"}, {"\nrest\n", cAfterRead}}, false);
  io->MaxLineLength = 10;
  EXPECT_EQ(MessageOf<EIdReadLnMaxLineLengthExceeded>([&] { io->ReadLn(); }), "Max line length exceeded.");
  bool split = false;
  // The failed ReadLn consumed nothing, so the same line can be read again in parts: ten
  // characters with split true, then the remaining "A" with split false.
  EXPECT_EQ(io->ReadLnSplit(split), "0123456789");
  EXPECT_TRUE(split);
  EXPECT_EQ(io->MaxLineAction, maException);  // restored
  EXPECT_EQ(io->ReadLnSplit(split), "A");
  EXPECT_FALSE(split);
  EXPECT_EQ(io->ReadLn(), "rest");
}

TEST_F(IOHandlerTest, ALineAtTheLimitIsAccepted) {
  // After the first packet 11 bytes are buffered and no terminator is found. The CR may be half of
  // one, so it must not count towards the limit of 10.
  ScriptedPeer peer(pair, {{"0123456789\r"}, {"\n", cAfterRead}}, false);
  io->MaxLineLength = 10;
  EXPECT_EQ(io->ReadLn("\r\n"), "0123456789");
}

// No peer is started, so nothing ever arrives and each read has to end by its time-out.
TEST_F(IOHandlerTest, ReadTimeouts) {
  io->ReadTimeout = 50;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageOf<EIdReadTimeout>([&] {
              TIdBytes b;
              io->ReadBytes(b, 4);
            }),
            "Read timed out.");
  // The handler counts whole milliseconds on its own clock: allow for rounding.
  EXPECT_GE(ElapsedMs(start), 45);
  // A line read returns "" with the flag instead of raising.
  EXPECT_EQ(io->ReadLn(), "");
  EXPECT_TRUE(io->ReadLnTimedout());
  // Unlike ReadLn, ReadLnWait raises on a time-out. The connection itself survives all three
  // expired reads, as the next check shows.
  EXPECT_EQ(MessageOf<EIdReadTimeout>([&] { io->ReadLnWait(); }), "Read timed out.");
  EXPECT_TRUE(io->Connected());
}

TEST_F(IOHandlerTest, ReadLnTimeoutHoldsWhileBytesTrickleIn) {
  std::vector<ScriptedPeer::Step> trickle;
  // Twenty bytes 25 ms apart keep coming for about 500 ms. A limit restarted by each byte would
  // never expire, so the 200 ms must cover the whole line.
  for (int i = 0; i < 20; ++i) trickle.push_back({"x", 25});
  ScriptedPeer peer(pair, trickle, false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(io->ReadLn("\n", 200, -1), "");
  EXPECT_TRUE(io->ReadLnTimedout());
  EXPECT_GE(ElapsedMs(start), 195);  // whole milliseconds on another clock
  EXPECT_GT(io->InputBuffer()->Size(), 0);  // the bytes stay buffered
}

TEST_F(IOHandlerTest, PeerClosesMidRead) {
  {
    ScriptedPeer peer(pair, {{"abc"}}, true);
  }
  TIdBytes b;
  io->ReadBytes(b, 2);
  EXPECT_TRUE(io->Connected());  // one byte is still buffered
  io->ReadBytes(b, 1);
  // ReadBytes appends to the array by default: two bytes from the first call, one from the second.
  EXPECT_EQ(b, (TIdBytes{'a', 'b', 'c'}));
  EXPECT_EQ(MessageOf<EIdConnClosedGracefully>([&] { io->ReadBytes(b, 1); }), "Connection Closed Gracefully.");
  // Connected turns false only now that the peer has closed and the buffer is empty as well.
  EXPECT_FALSE(io->Connected());
  EXPECT_TRUE(io->ClosedGracefully());
}

TEST_F(IOHandlerTest, PeerClosesInsideALine) {
  {
    ScriptedPeer peer(pair, {{"partial line"}}, true);
  }
  // The buffered text has no terminator, so it must not be passed off as a complete line.
  EXPECT_EQ(MessageOf<EIdConnClosedGracefully>([&] { io->ReadLn(); }), "Connection Closed Gracefully.");
}

TEST_F(IOHandlerTest, NumbersAndStrings) {
  // The length is given because the block is binary. The reads below take 1, 2, 4 and 8 bytes,
  // which uses up exactly these 15.
  ScriptedPeer peer(pair, {{std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", 15)}, {"h\xC3\xA9!"}},
                    false);
  EXPECT_EQ(io->ReadByte(), 1);
  // Bytes 02 03 give 0x0203, network order, unless false is passed. The next read does pass it,
  // and 04 05 06 07 become 0x07060504 on a little-endian machine.
  EXPECT_EQ(io->ReadUInt16(), 0x0203);
  EXPECT_EQ(io->ReadUInt32(false), 0x07060504u);  // host order
  EXPECT_EQ(io->ReadInt64(), 0x08090A0B0C0D0E0FLL);
  // The count is in bytes, not characters: "h" takes one and the accented letter two, which leaves
  // the "!" for ReadChar.
  EXPECT_EQ(io->ReadString(3, GetEncodingUTF8()), "h\xC3\xA9");
  EXPECT_EQ(io->ReadChar(), u'!');
}

TEST_F(IOHandlerTest, CaptureLimitsLines) {
  ScriptedPeer peer(pair, {{"l1\r\nl2\r\nl3\r\nl4\r\n\r\n"}}, false);
  io->MaxCapturedLines = 2;
  TStringList lines;
  EXPECT_EQ(MessageOf<EIdMaxCaptureLineExceeded>([&] { io->Capture(&lines, ""); }),
            "Maximum number of line allowed exceeded");
  // The line that breaks the limit is added before the exception is raised, so callers find "l3"
  // in the list too.
  EXPECT_EQ(lines.Count(), 3);  // MaxCapturedLines + 1, as specified
}

TEST_F(IOHandlerTest, CaptureHeaderBlockAndDotTransparency) {
  // The header block ends at the empty line and the body at the lone dot. Both must stop exactly
  // there, since the second capture goes on from what the first left buffered.
  ScriptedPeer peer(pair, {{"Host: a\r\nX: "}, {"b\r\n\r\n..dot\r\nplain\r\n.\r\n", 20}}, false);
  TStringList headers;
  io->Capture(&headers, "");
  EXPECT_EQ(headers.Text(), "Host: a\r\nX: b\r\n");
  TStringStream body;
  int32_t count = 0;
  io->Capture(&body, count);
  // The closing dot is neither counted nor stored, and the doubled dot of "..dot" is reduced to
  // one.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(body.DataString(), ".dot\r\nplain\r\n");
  // A plain TObject is neither a string list nor a stream, so there is nowhere to put the lines.
  TObject other;
  EXPECT_THROW(io->CaptureLines(&other, count, nullptr, false, ""), EIdObjectTypeNotSupported);
}

TEST_F(IOHandlerTest, CaptureThatTimesOutIsNotACompleteBlock) {
  // A timed-out ReadLn returns "", which equals the delimiter used here. Capture has to look at
  // the time-out as well, or a cut-off header block would pass as complete.
  ScriptedPeer peer(pair, {{"Host: a\r\nX: b\r\n"}}, false);  // no empty line
  io->ReadTimeout = 100;
  TStringList headers;
  EXPECT_EQ(MessageOf<EIdReadTimeout>([&] { io->Capture(&headers, ""); }), "Read timed out.");
}

TEST_F(IOHandlerTest, ReadStreamWithLengthPrefix) {
  // The explicit length of 9 keeps the leading zero bytes, at which a plain C string would end.
  ScriptedPeer peer(pair, {{std::string("\x00\x00\x00\x05hello", 9)}, {"tail", 10}}, false);
  TMemoryStream s;
  io->ReadStream(&s);  // the 4-byte length first
  EXPECT_EQ(s.Size(), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 5), "hello");
  EXPECT_EQ(io->ReadString(4), "tail");
}

TEST_F(IOHandlerTest, ReadStreamDoesNotPreSizeToAnAnnouncedLength) {
  {
    // The prefix announces 0x7FFFFFFF bytes, but only ten follow before the close. The literal is
    // split in two because the digits would otherwise be read as part of the last hex escape.
    ScriptedPeer peer(pair, {{std::string("\x7F\xFF\xFF\xFF" "0123456789", 14)}}, true);
  }
  TMemoryStream s;
  EXPECT_THROW(io->ReadStream(&s), EIdConnClosedGracefully);
  EXPECT_EQ(s.Size(), 10);  // what arrived, not 2 GB
}

TEST_F(IOHandlerTest, ReadStreamUntilDisconnectAndAllData) {
  {
    ScriptedPeer peer(pair, {{"abc"}, {"def", 20}}, true);
  }
  TMemoryStream s;
  // With no size and the until-disconnect flag set, the peer's close is the normal end of the data
  // and raises nothing.
  io->ReadStream(&s, -1, true);
  EXPECT_EQ(s.Size(), 6);
}

TEST_F(IOHandlerTest, AllDataSpansQuietPeriods) {
  // The 300 ms gaps check that a pause is not mistaken for the end; only the close ends AllData.
  ScriptedPeer peer(pair, {{"one "}, {"two ", 300}, {"three", 300}}, true);
  EXPECT_EQ(io->AllData(), "one two three");
}

TEST_F(IOHandlerTest, DiscardAndWaitFor) {
  ScriptedPeer peer(pair, {{"0123456789"}, {"xxBOUNDARYyy--END--z", 20}}, false);
  io->Discard(8);
  // "89" is left over from the discard and "xx" comes with the next packet. The terminator is
  // removed from the buffer but not returned, so the next result starts at "yy".
  EXPECT_EQ(io->WaitFor("BOUNDARY"), "89xx");
  EXPECT_EQ(io->WaitFor("--END--", true, true), "yy--END--");
  EXPECT_EQ(io->ReadString(1), "z");
}

TEST_F(IOHandlerTest, DiscardAllEndsQuietlyWhenThePeerCloses) {
  {
    ScriptedPeer peer(pair, {{std::string(100000, 'x')}}, true);
  }
  io->DiscardAll();
  EXPECT_TRUE(io->InputBufferIsEmpty());
}

// ---- writing ----

TEST_F(IOHandlerTest, LargeWritesWithoutBuffering) {
  std::string data(5 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
  std::string received;
  // Has to read while the write is running: 5 MiB will not normally fit in the socket buffers, and
  // a write with nobody reading would block for good.
  std::thread reader([&] { received = RecvAll(pair.server(), data.size()); });
  io->Write(TIdBytes(data.begin(), data.end()));
  reader.join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
  EXPECT_EQ(io->sends.front(), int32_t(data.size()));  // one block goes to the target uncopied
}

TEST_F(IOHandlerTest, LargeWritesWithBuffering) {
  std::string expected;
  std::string received;
  // 3072 lines of 1022 characters plus CRLF make 3 MiB, and the stream adds 300000 bytes.
  std::thread reader([&] { received = RecvAll(pair.server(), 3 * 1024 * 1024 + 3 * 100000); });
  io->WriteBufferOpen(64 * 1024);
  for (int i = 0; i < 3 * 1024; ++i) {
    std::string line(1023, char('a' + i % 26));
    io->WriteLn(line.substr(0, 1022));
    expected += line.substr(0, 1022) + "\r\n";
  }
  TMemoryStream s;
  std::string blob(300000, 'q');
  s.WriteBuffer(blob.data(), int64_t(blob.size()));
  io->Write(s, 0, false);
  expected += blob;
  io->WriteBufferClose();
  EXPECT_FALSE(io->WriteBufferingActive());
  reader.join();
  EXPECT_TRUE(received == expected) << received.size() << " vs " << expected.size();
  // Only the last send may be short: lines and stream blocks have to be cut at the threshold,
  // whatever their own sizes.
  for (size_t i = 0; i + 1 < io->sends.size(); ++i) EXPECT_EQ(io->sends[i], 64 * 1024);
}

TEST_F(IOHandlerTest, WriteBufferThresholdAndCancel) {
  io->WriteBufferOpen(1000);
  io->Write(TIdBytes(2500, 'x'));
  // Two full blocks leave at once and the remaining 500 bytes stay buffered until the close.
  EXPECT_EQ(io->sends, (std::vector<int32_t>{1000, 1000}));
  io->WriteBufferClose();
  EXPECT_EQ(io->sends, (std::vector<int32_t>{1000, 1000, 500}));

  io->sends.clear();
  io->WriteBufferOpen();
  io->Write("never sent");
  io->WriteBufferCancel();
  EXPECT_FALSE(io->WriteBufferingActive());
  io->Write("");
  EXPECT_TRUE(io->sends.empty());
  io->WriteLnRFC(".x");
  pair.CloseServer();  // keep the test independent of what is read back
  // The leading dot is doubled, so ".x" goes out as "..x" and CRLF, five bytes. The cancelled text
  // did not slip in ahead of it.
  EXPECT_EQ(io->sends, (std::vector<int32_t>{5}));
}

TEST_F(IOHandlerTest, WireFormOfWrites) {
  std::string received;
  std::thread reader([&] { received = RecvAll(pair.server()); });
  io->WriteLnRFC(".x");
  io->Write(int32_t(0x01020304));
  // Passing false skips the conversion to network order, hence 06 05 on the wire on a
  // little-endian machine.
  io->Write(uint16_t(0x0506), false);
  TStringList list{"a", "b"};
  io->sends.clear();
  io->Write(list, true);
  EXPECT_EQ(io->sends, (std::vector<int32_t>{4 + 6}));  // count and lines in one send
  EXPECT_FALSE(io->WriteBufferingActive());
  TMemoryStream s;
  // Adding i moves the pointer along the literal, so each round writes its i-th character.
  for (int i = 0; i < 30; ++i) s.WriteBuffer("0123456789abcdefghijklmnopqrst" + i, 1);
  s.SetPosition(10);
  io->Write(s, -1, false);  // the last 20 bytes
  // A size of 0 means the whole stream wherever its position is, while -1 above means from the
  // position to the end. The count 0x1E is 30.
  io->Write(s, 0, true);    // all 30 from the start, after a 4-byte count
  // The reader was given no byte count, so it needs this close to finish; joining it first would
  // hang.
  io->Close();
  reader.join();
  std::string expected = std::string("..x\r\n") + std::string("\x01\x02\x03\x04\x06\x05", 6) +
                         std::string("\x00\x00\x00\x02" "a\r\nb\r\n", 10) + "abcdefghijklmnopqrst" +
                         std::string("\x00\x00\x00\x1E", 4) + "0123456789abcdefghijklmnopqrst";
  EXPECT_EQ(received, expected);
}

TEST_F(IOHandlerTest, WriteAfterThePeerClosedRaisesBeforeSending) {
  {
    ScriptedPeer peer(pair, {}, true);
  }
  TIdBytes b;
  // The handler learns of the close from this read; the write below then fails on that knowledge
  // without trying the socket.
  EXPECT_THROW(io->ReadBytes(b, 1), EIdConnClosedGracefully);
  io->sends.clear();
  EXPECT_EQ(MessageOf<EIdConnClosedGracefully>([&] { io->Write("late"); }), "Connection Closed Gracefully.");
  EXPECT_TRUE(io->sends.empty());
}

TEST_F(IOHandlerTest, StreamAndFileErrors) {
  EXPECT_EQ(MessageOf<EIdFileNotFound>([&] { io->WriteFile("/nonexistent/nyx.file"); }),
            "File \"/nonexistent/nyx.file\" not found");
  // Claims 100 bytes but holds none, so the first read yields nothing. The write must raise then,
  // not loop or send less than promised.
  struct ShortStream : TMemoryStream {
    int64_t Size() override { return 100; }
  } s;
  EXPECT_EQ(MessageOf<EIdNoDataToRead>([&] { io->Write(s, 0, false); }), "No data to read.");
}

// ---- intercepts ----

TEST_F(IOHandlerTest, InterceptSeesAndMayReplaceBlocks) {
  TIdConnectionIntercept upper;
  upper.OnReceive = [](TObject*, TIdBytes& b) {
    for (auto& c : b) c = uint8_t(toupper(c));
  };
  // Changes the length of the block, so the handler must send what the intercept leaves: four
  // bytes here, not the three that were written.
  upper.OnSend = [](TObject*, TIdBytes& b) { b.insert(b.begin(), '>'); };
  io->SetIntercept(&upper);
  std::string received;
  std::thread reader([&] { received = RecvAll(pair.server(), 4); });
  io->Write("abc");
  reader.join();
  EXPECT_EQ(received, ">abc");
  ScriptedPeer peer(pair, {{"hello\n"}}, false);
  EXPECT_EQ(io->ReadLn(), "HELLO");
  // The intercept is a local and dies before TearDown frees the handler, which must not be left
  // pointing at it.
  io->SetIntercept(nullptr);
}

// ---- registry ----

namespace {
struct RegA : RawSocketIOHandler {
  NYX_CLASSNAME(RegA)
  explicit RegA(TComponent* = nullptr) : RawSocketIOHandler(-1) {}
};
struct RegB : RegA {
  NYX_CLASSNAME(RegB)
  using RegA::RegA;
};
// Never registered, so that asking for it finds no class to make.
struct Unrelated : TIdIOHandler {
  NYX_CLASSNAME(Unrelated)
};
}  // namespace

TEST(TIdIOHandlerRegistry, NewestDescendantIsMade) {
  TIdIOHandler::RegisterIOHandler(IOHandlerClassOf<RegA>());
  TIdIOHandler::RegisterIOHandler(IOHandlerClassOf<RegB>());
  // Were this repeat to count as a new entry, RegA would be the newest match and the call below
  // would return it instead of RegB.
  TIdIOHandler::RegisterIOHandler(IOHandlerClassOf<RegA>());  // once only
  TIdIOHandler* h = TIdIOHandler::MakeIOHandler<RegA>();
  EXPECT_EQ(h->ClassName(), "RegB");
  h->Free();
  EXPECT_EQ(TIdIOHandler::TryMakeIOHandler<Unrelated>(), nullptr);
  EXPECT_EQ(MessageOf<EIdException>([] { TIdIOHandler::MakeIOHandler<Unrelated>(); }),
            "No IOHandler of type Unrelated is installed.");
}

TEST_F(IOHandlerTest, ReadTimeoutZeroOrMinusOneWaitsWithoutLimit) {
  ScriptedPeer peer(pair, {{"a", 150}, {"b", 150}}, false);
  // Zero must not mean "do not wait": the byte comes only after 150 ms.
  io->ReadTimeout = 0;
  EXPECT_EQ(io->ReadString(1), "a");
  io->ReadTimeout = -1;
  EXPECT_EQ(io->ReadString(1), "b");
}

TEST_F(IOHandlerTest, ReadProgressIsReported) {
  ScriptedPeer peer(pair, {{std::string("\x00\x00\x00\x0A", 4) + "0123456789"}}, false);
  std::vector<std::pair<char, int64_t>> events;
  io->OnWorkBegin = [&](TObject*, TWorkMode, int64_t max) { events.push_back({'b', max}); };
  io->OnWork = [&](TObject*, TWorkMode, int64_t count) { events.push_back({'w', count}); };
  io->OnWorkEnd = [&](TObject*, TWorkMode) { events.push_back({'e', 0}); };
  TMemoryStream s;
  io->ReadStream(&s);
  ASSERT_GE(events.size(), 3u);
  // The maximum is the announced 10 bytes. Reading the 4-byte prefix is not reported as work, or
  // it would have come first.
  EXPECT_EQ(events.front(), (std::pair<char, int64_t>{'b', 10}));
  EXPECT_EQ(events[events.size() - 2], (std::pair<char, int64_t>{'w', 10}));  // the buffer's removals
  EXPECT_EQ(events.back().first, 'e');
}

namespace {

// Takes at most 1000 bytes per raw write, spread over the blocks it is
// given, so a gather write has to resume inside and across blocks.
class TrickleIOHandler : public RawSocketIOHandler {
 public:
  using RawSocketIOHandler::RawSocketIOHandler;
  std::vector<size_t> blocksPerWrite;

 protected:
  // Returns fewer bytes than it was given, and the caller must go on from there. Handed blocks of
  // 1, 38, 75, 149, 186, 223, 260 and 297 bytes, it takes the first seven, 932 bytes, and 68 of
  // the last.
  int32_t WriteDataToTargetV(std::span<const TIdByteSpan> parts) override {
    blocksPerWrite.push_back(parts.size());
    std::string chunk;
    for (const TIdByteSpan& part : parts) {
      EXPECT_FALSE(part.empty());
      chunk.append(reinterpret_cast<const char*>(part.data()), std::min<size_t>(part.size(), 1000 - chunk.size()));
      if (chunk.size() == 1000) break;
    }
    return WriteDataToTarget(TIdByteSpan(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  }
};

}  // namespace

TEST(IOHandlerGather, PartialWritesResumeAcrossBlocksAndLongLists) {
  LoopbackPair pair;
  auto* io = new TrickleIOHandler(pair.client());
  io->Open();
  // 40 blocks (more than one window) of uneven sizes, some empty.
  std::vector<std::string> blocks;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    blocks.push_back(i % 7 == 3 ? std::string() : std::string(size_t(37 * i + 1), char('a' + i % 26)));
    expected += blocks.back();
  }
  std::vector<TIdByteSpan> parts;
  // Built only after the list of blocks is complete: growing the vector moves its strings, and a
  // short string keeps its characters inside itself, so earlier spans would dangle.
  for (const auto& b : blocks) parts.emplace_back(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  std::string received;
  std::thread reader([&] { received = RecvAll(pair.server(), expected.size()); });
  io->WriteGather(parts);
  reader.join();
  EXPECT_EQ(received, expected);
  // The 40 blocks must be handed over in windows of at most 16.
  for (size_t n : io->blocksPerWrite) EXPECT_LE(n, 16u);
  io->Free();
}

TEST_F(IOHandlerTest, GatherWritesGoThroughTheWriteBufferWhenOpen) {
  io->WriteBufferOpen();
  const uint8_t head[] = {0x81, 0x03};
  io->WriteGather({TIdByteSpan(head), TIdByteSpan(reinterpret_cast<const uint8_t*>("abc"), 3)});
  io->Write(uint16_t(0x0102));
  EXPECT_TRUE(io->sends.empty());
  io->WriteBufferClose();
  // Two header bytes, three of text and two of the number leave together, in the order written.
  EXPECT_EQ(io->sends, (std::vector<int32_t>{7}));
  pair.CloseServer();
}

// Text the encoding leaves as it is goes out without conversion; text it
// changes is converted, as before.
TEST_F(IOHandlerTest, TextWritesByEncoding) {
  std::string received;
  // 7 + 2 + 1 + 5 + 2 bytes. The accented letter becomes a single "?", since it is one character,
  // and the invalid byte grows to a three-byte replacement character before its CRLF.
  std::thread reader([&] { received = RecvAll(pair.server(), 17); });
  io->WriteLn("plain");                                     // ASCII default: as is
  io->Write("\xC3\xA9", GetEncodingUTF8());                 // valid UTF-8 under UTF-8: as is
  io->Write("\xC3\xA9", nullptr);                           // non-ASCII under ASCII: "?"
  io->WriteLn("\xFF", GetEncodingUTF8());                   // invalid UTF-8: replaced
  io->Write("ok");
  reader.join();
  EXPECT_EQ(received, "plain\r\n\xC3\xA9?\xEF\xBF\xBD\r\nok");
}
