#include "framework/nyxIdBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

using namespace nyx;

namespace {

TIdBytes Seq(int n, int from = 0) {
  TIdBytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[size_t(i)] = uint8_t(from + i);
  return b;
}

TIdBytes Content(const TIdBuffer& b) { return TIdBytes(b.View().begin(), b.View().end()); }

template <class E>
String MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "<no exception>";
}

}  // namespace

TEST(TIdBuffer, GrowthAndCapacity) {
  TIdBuffer b;
  b.Write(Seq(10));
  EXPECT_EQ(b.Capacity(), 10);
  b.Write(Seq(5, 10));
  EXPECT_EQ(b.Capacity(), 2063);  // 15 + GrowthFactor
  EXPECT_EQ(b.Size(), 15);
  EXPECT_EQ(Content(b), Seq(15));
  EXPECT_EQ(MessageOf<EIdException>([&] { b.SetCapacity(14); }), "Capacity cannot be smaller than Size");
  b.SetCapacity(15);
  EXPECT_EQ(b.Capacity(), 15);
  EXPECT_EQ(Content(b), Seq(15));
}

TEST(TIdBuffer, RemoveAdvancesHeadAndReportsRequestedCount) {
  std::vector<int32_t> removed;
  TIdBuffer b([&](TObject*, int32_t n) { removed.push_back(n); });
  b.Write(Seq(10));
  const uint8_t* storage = b.View().data();
  b.Remove(3);
  EXPECT_EQ(b.View().data(), storage + 3);  // nothing moved
  EXPECT_EQ(Content(b), Seq(7, 3));
  b.Remove(100);
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(removed, (std::vector<int32_t>{3, 100}));
}

TEST(TIdBuffer, HeadPastGrowthFactorCompacts) {
  TIdBuffer b(16);
  b.Write(Seq(40));
  b.Remove(17);  // more live bytes than dead ones: moving them would cost more than it frees
  EXPECT_EQ(Content(b), Seq(23, 17));
  b.Remove(4);  // now the dead bytes outnumber the live ones
  EXPECT_EQ(Content(b), Seq(19, 21));
  EXPECT_LE(b.Capacity(), 19 + 16);
  // Appending after head removals keeps the order of the content.
  TIdBuffer c;
  c.Write(Seq(10));
  c.Remove(4);
  c.Write(static_cast<uint16_t>(0x1234));
  EXPECT_EQ(c.Size(), 8);
  EXPECT_EQ(Content(c), (TIdBytes{4, 5, 6, 7, 8, 9, 0x12, 0x34}));
}

TEST(TIdBuffer, ExtractToBytes) {
  TIdBuffer b;
  b.Write(Seq(10));
  EXPECT_EQ(MessageOf<EIdNotEnoughDataInBuffer>([&] {
              TIdBytes out;
              b.ExtractToBytes(out, 20);
            }),
            "Not enough data in buffer. (20/10)");
  EXPECT_EQ(b.Size(), 10);

  TIdBytes out{0xAA};
  b.ExtractToBytes(out, 2, true);
  EXPECT_EQ(out, (TIdBytes{0xAA, 0, 1}));
  TIdBytes over{9, 9, 9, 9};
  b.ExtractToBytes(over, 2, false);
  EXPECT_EQ(over, (TIdBytes{2, 3, 9, 9}));  // the rest of the array is kept
  TIdBytes peek;
  b.ExtractToBytes(peek, 2, true, 8);  // storage position; buffer unchanged
  EXPECT_EQ(peek, (TIdBytes{8, 9}));
  EXPECT_EQ(b.Size(), 6);
  TIdBytes rest;
  b.ExtractToBytes(rest);
  EXPECT_EQ(rest, Seq(6, 4));
  EXPECT_EQ(b.Size(), 0);
}

TEST(TIdBuffer, FixedWidthRoundTripInNetworkOrder) {
  TIdBuffer b;
  b.Write(uint8_t(0x01));
  b.Write(uint16_t(0x0203));
  b.Write(uint32_t(0x04050607));
  b.Write(uint64_t(0x08090A0B0C0D0E0FULL));
  EXPECT_EQ(Content(b), Seq(15, 1));
  EXPECT_EQ(b.ExtractToUInt8(), 1);
  EXPECT_EQ(b.ExtractToUInt16(), 0x0203);
  EXPECT_EQ(b.ExtractToUInt32(), 0x04050607u);
  EXPECT_EQ(b.ExtractToUInt64(), 0x08090A0B0C0D0E0FULL);
  EXPECT_EQ(b.Size(), 0);

  TIdIPv6Address a{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, back{};
  b.Write(a);
  EXPECT_EQ(b.PeekByte(0), 0x20);
  EXPECT_EQ(b.PeekByte(3), 0xb8);
  b.ExtractToIPv6(-1, back);
  EXPECT_EQ(back, a);

  b.Write(uint16_t(0x0102));
  EXPECT_EQ(b.ExtractToUInt16(-1, false), uint16_t(0x0201));  // host order (little-endian)
}

TEST(TIdBuffer, FixedWidthReadsAreBoundsChecked) {
  TIdBuffer b;
  b.Write(Seq(3));
  EXPECT_EQ(MessageOf<EIdNotEnoughDataInBuffer>([&] { b.ExtractToUInt32(); }),
            "Not enough data in buffer. (4/3)");
  EXPECT_EQ(MessageOf<EIdNotEnoughDataInBuffer>([&] { b.ExtractToUInt16(2); }),
            "Not enough data in buffer. (2/1)");
  EXPECT_EQ(Content(b), Seq(3));
  EXPECT_EQ(b.ExtractToUInt16(1), 0x0102);  // at a position: the buffer keeps it
  EXPECT_EQ(b.Size(), 3);
}

TEST(TIdBuffer, WritesAtAnExplicitIndex) {
  TIdBuffer b;
  b.Write(TIdBytes{7, 8}, -1, 0, 3);  // empty buffer: zero-filled up to the index
  EXPECT_EQ(Content(b), (TIdBytes{0, 0, 0, 7, 8}));
  b.Write(TIdBytes{1}, -1, 0, 1);  // overwrite inside
  EXPECT_EQ(Content(b), (TIdBytes{0, 1, 0, 7, 8}));
  // Past the storage the buffer grows instead of writing out of bounds.
  b.Write(TIdBytes{5, 6}, -1, 0, 9);
  EXPECT_EQ(b.Size(), 11);
  EXPECT_EQ(b.PeekByte(10), 6);
  b.Write(uint32_t(0xDEADBEEF), 20);
  EXPECT_EQ(b.Size(), 24);
  EXPECT_EQ(b.ExtractToUInt32(20), 0xDEADBEEFu);
  EXPECT_THROW(b.Write(TIdBytes{1}, -1, 0, -2), EAssertionFailed);
}

// A block that starts inside the content and reaches past its end extends
// the content instead of losing its tail.
TEST(TIdBuffer, ExplicitWriteOverlappingTheEndExtendsTheContent) {
  TIdBuffer b;
  b.Write(Seq(6));
  b.SetCapacity(32);
  b.Write(TIdBytes{0xA0, 0xA1, 0xA2, 0xA3}, -1, 0, 4);
  EXPECT_EQ(Content(b), (TIdBytes{0, 1, 2, 3, 0xA0, 0xA1, 0xA2, 0xA3}));
  b.Write(uint16_t(0xBEEF), 7);
  EXPECT_EQ(b.Size(), 9);
  EXPECT_EQ(b.ExtractToUInt16(7), 0xBEEF);
}

// Draining or filling a large buffer a little at a time must not move the
// whole content per step: bytes moved stay below the bytes passed through.
TEST(TIdBuffer, CompactionIsAmortised) {
  struct Case {
    const char* name;
    int32_t chunk;
    bool interleave;  // append a chunk after every removal
  };
  for (const Case& c : {Case{"drain 2 KiB steps", 2048, false}, Case{"drain 100 byte steps", 100, false},
                        Case{"pipelined append and remove", 2048, true}}) {
    SCOPED_TRACE(c.name);
    TIdBuffer b;
    const int32_t total = 4 * 1024 * 1024;
    b.Write(TIdBytes(size_t(total), 0x55));
    int64_t moved = 0, passed = 0;
    for (int step = 0; step < total / c.chunk; ++step) {
      const uint8_t* before = b.View().data();
      b.Remove(c.chunk);
      passed += c.chunk;
      if (b.Size() > 0 && b.View().data() != before + c.chunk) moved += b.Size();
      if (c.interleave) {
        const uint8_t* head = b.View().data();
        b.Write(TIdBytes(size_t(c.chunk), 0x66));
        passed += c.chunk;
        if (b.View().data() != head) moved += b.Size();
      }
    }
    EXPECT_LE(moved, passed);
  }
}

TEST(TIdBuffer, PrepareAndCommitReceiveIntoTheTail) {
  TIdBuffer b;
  std::span<uint8_t> tail = b.Prepare(8);
  ASSERT_GE(tail.size(), 8u);
  std::memcpy(tail.data(), "abcdefgh", 8);
  EXPECT_EQ(b.Size(), 0);  // nothing is live before the commit
  b.Commit(5);
  EXPECT_EQ(b.AsString(), "abcde");
  b.Remove(2);
  tail = b.Prepare(3);
  std::memcpy(tail.data(), "xyz", 3);
  b.Commit(3);
  EXPECT_EQ(b.AsString(), "cdexyz");
  EXPECT_THROW(b.Commit(int32_t(b.Prepare(0).size()) + 1), EAssertionFailed);
  // A large prepare on a buffer with content keeps the content.
  tail = b.Prepare(100000);
  ASSERT_GE(tail.size(), 100000u);
  tail[99999] = '!';
  b.Commit(0);
  EXPECT_EQ(b.AsString(), "cdexyz");
}

// A receive block one buffer gives up serves the next receive on the same
// thread, and what a buffer still holds stays its own: buffers that take
// turns on a thread (connections on an engine thread) share one block
// without losing or mixing bytes. Run on a thread of its own, whose spare
// block no other test touched.
TEST(TIdBuffer, ReleasedStorageServesTheNextReceiveOnTheThread) {
  // Receives text as a socket would; where the content starts.
  auto receive = [](TIdBuffer& b, const std::string& text) {
    std::span<uint8_t> tail = b.Prepare(32 * 1024);
    std::memcpy(tail.data(), text.data(), text.size());
    b.Commit(int32_t(text.size()));
    return b.View().data();
  };
  auto drain = [](TIdBuffer& b) {
    b.Remove(b.Size());
    b.ReleaseStorage();
  };
  std::thread([&] {
    TIdBuffer a, b, c;
    const uint8_t* block = receive(a, "a whole message");
    drain(a);
    EXPECT_EQ(a.Capacity(), 0);
    // Half a request head moves to a small block of b's own at the release.
    EXPECT_EQ(receive(b, "GET / HT"), block);
    b.ReleaseStorage();
    EXPECT_EQ(b.AsString(), "GET / HT");
    EXPECT_LT(b.Capacity(), 4096);
    // c's run fills the block with bytes of its own meanwhile.
    EXPECT_EQ(receive(c, std::string(1000, 'x')), block);
    drain(c);
    // b's next receive takes the block again, its bytes in front.
    EXPECT_EQ(receive(b, "TP/1.1\r\n"), block);
    EXPECT_EQ(b.AsString(), "GET / HTTP/1.1\r\n");
    // A large remainder stays where it is rather than be copied at every
    // release (the block is b's, so c gets a new one).
    receive(c, std::string(8000, 'y'));
    const int32_t capacity = c.Capacity();
    c.ReleaseStorage();
    EXPECT_EQ(c.Capacity(), capacity);
    EXPECT_EQ(c.AsString(), std::string(8000, 'y'));
    // Another thread never gets this thread's block.
    drain(b);
    std::thread([&] {
      TIdBuffer d;
      EXPECT_NE(receive(d, "z"), block);
    }).join();
    // A block grown past 64 KiB goes back to the system, not to the spare.
    TIdBuffer e, f;
    EXPECT_EQ(receive(e, "z"), block);
    e.Prepare(100000);
    ASSERT_GT(e.Capacity(), 64 * 1024);
    drain(e);
    receive(f, "z");
    EXPECT_LE(f.Capacity(), 64 * 1024);
  }).join();
}

// FreeStorage gives an empty buffer's block to the allocator, not to the
// thread (a thread serving one connection would keep a block per idle
// connection), keeps a buffer's content, and leaves a spare the thread
// already has where it is.
TEST(TIdBuffer, FreedStorageIsNoThreadsSpare) {
  std::thread([] {
    TIdBuffer spare, quiet, next;
    // quiet's block is the larger: given to the thread, it would replace
    // the spare.
    quiet.Prepare(48 * 1024);
    quiet.Commit(3);
    const uint8_t* block = spare.Prepare(32 * 1024).data();
    spare.ReleaseStorage();
    quiet.FreeStorage();
    EXPECT_TRUE(quiet.HoldsStorage());
    EXPECT_EQ(quiet.Size(), 3);
    quiet.Remove(3);
    EXPECT_TRUE(quiet.HoldsStorage());  // a drained buffer keeps its block
    quiet.FreeStorage();
    EXPECT_FALSE(quiet.HoldsStorage());
    EXPECT_EQ(quiet.Capacity(), 0);
    // The spare given before is still the thread's, untouched.
    EXPECT_EQ(next.Prepare(32 * 1024).data(), block);
  }).join();
}

TEST(TIdBuffer, WriteRangeAndTooMuchData) {
  TIdBuffer b;
  b.Write(Seq(10), 3, 8);  // cut at the array's end
  EXPECT_EQ(Content(b), (TIdBytes{8, 9}));
  b.Write(Seq(10), 0, 0);
  b.Write(TIdBytes{}, -1, 0);
  EXPECT_EQ(b.Size(), 2);
  EXPECT_EQ(MessageOf<EIdTooMuchDataInBuffer>([&] { b.Write(uint8_t(1), INT32_MAX - 1); }),
            "Too much data in buffer.");
}

TEST(TIdBuffer, PeekAndIndexOf) {
  TIdBuffer b;
  EXPECT_EQ(MessageOf<EIdException>([&] { b.PeekByte(0); }), "No bytes in buffer.");
  EXPECT_EQ(b.IndexOf(TIdBytes{}), -1);  // empty buffer: no checks at all
  b.Write(TIdBytes{'x', 'a', 'b', '\r', '\n', 'c', '\r', '\n'});
  b.Remove(1);
  EXPECT_EQ(MessageOf<EIdException>([&] { b.PeekByte(7); }), "Index out of bounds.");
  EXPECT_EQ(MessageOf<EIdException>([&] { b.IndexOf(TIdBytes{}); }),
            "Buffer terminator must be specified.");
  EXPECT_EQ(MessageOf<EIdException>([&] { b.IndexOf(TIdBytes{'\n'}, 7); }),
            "Buffer start position is invalid.");
  struct Case { TIdBytes pattern; int32_t start, expected; } cases[] = {
      {{'\r', '\n'}, 0, 2}, {{'\r', '\n'}, 3, 5}, {{'\r', '\n'}, 6, -1},
      {{'c'}, 0, 4},        {{'\n', 'x'}, 0, -1}, {{'a', 'b', '\r', '\n', 'c', '\r', '\n', 'z'}, 0, -1},
  };
  for (auto& c : cases) EXPECT_EQ(b.IndexOf(c.pattern, c.start), c.expected) << c.start;
  EXPECT_EQ(b.IndexOf(uint8_t('\n'), 4), 6);
  EXPECT_EQ(b.IndexOf(uint8_t('z')), -1);
}

TEST(TIdBuffer, Streams) {
  TMemoryStream s;
  TIdBytes data = Seq(30);
  s.WriteBytes(data);
  s.SetPosition(10);
  TIdBuffer b;
  b.Write(s, -1);
  EXPECT_EQ(Content(b), Seq(20, 10));
  b.Clear();
  s.SetPosition(25);
  b.Write(s, 0);  // rewinds and copies all of it
  EXPECT_EQ(Content(b), data);
  s.SetPosition(28);
  b.Write(s, 10);  // cut to what remains
  EXPECT_EQ(b.Size(), 32);

  TMemoryStream out;
  b.ExtractToStream(&out, 5);
  EXPECT_EQ(out.Size(), 5);
  EXPECT_EQ(b.Size(), 27);
  b.ExtractToStream(&out, 2, 5);  // storage position 5 is the head: bytes 5, 6
  EXPECT_EQ(b.Size(), 27);
  TMemoryStream all;
  b.SaveToStream(all);
  EXPECT_EQ(all.Size(), 27);
  EXPECT_EQ(all.Memory()[0], 5);
  EXPECT_EQ(out.Memory()[5], 5);
  b.ExtractToStream(nullptr, 7);  // no stream: dropped
  EXPECT_EQ(b.Size(), 20);

  TIdBuffer other;
  b.ExtractToIdBuffer(other, 3);
  EXPECT_EQ(Content(other), (TIdBytes{12, 13, 14}));
}

TEST(TIdBuffer, Text) {
  TIdBuffer b;
  b.Write(std::string_view("h\xC3\xA9llo"), GetEncodingUTF8());
  EXPECT_EQ(b.Size(), 6);
  EXPECT_EQ(b.IndexOf(std::string_view("llo")), 3);
  EXPECT_EQ(b.AsString(), "h\xEF\xBF\xBD\xEF\xBF\xBDllo");  // default ASCII: two U+FFFD
  b.SetEncoding(GetEncodingUTF8());
  EXPECT_EQ(b.AsString(), "h\xC3\xA9llo");
  EXPECT_EQ(b.ExtractToString(0), "");
  EXPECT_EQ(b.Size(), 6);
  EXPECT_EQ(b.ExtractToString(3), "h\xC3\xA9");
  b.Write(std::string_view("!"));
  EXPECT_EQ(b.Extract(), "llo!");
  EXPECT_EQ(b.Size(), 0);
  // AsString holds the content only, not the spare storage after it.
  b.Write(std::string_view("ab"));
  b.Write(std::string_view("cd"));
  EXPECT_GT(b.Capacity(), 4);
  EXPECT_EQ(b.AsString(), "abcd");
}
