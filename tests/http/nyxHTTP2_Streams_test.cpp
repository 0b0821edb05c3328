#include "http/nyxHTTP2_Streams.h"

#include <gtest/gtest.h>

using namespace nyx;

namespace {

TEST(HTTP2Streams, CountersByRole) {
  for (auto [role, first] : {std::pair{h2frServerWrite, 1u}, {h2frClientWrite, 1u}, {h2frServerRead, 2u}, {h2frClientRead, 2u}}) {
    TnyxHTTP2_StreamIdentifierCounter c(role);
    EXPECT_EQ(c.GetNewIdentifier(), first);
    EXPECT_EQ(c.GetNewIdentifier(), first + 2);
    EXPECT_EQ(c.GetNewIdentifier(), first + 4);
  }
}

// A queue whose writes are summed per stream.
struct Queue {
  TnyxHTTP2_Write_Data_Frames Q;
  std::map<uint32_t, int64_t> Sent;
  std::vector<uint32_t> Ended;
  Queue() {
    Q.OnWriteBytes = [this](TnyxHTTP2_Frame_Base&, TnyxHTTP2WriteParts p) {
      TIdBytes b = H2JoinParts(p);
      for (size_t i = 0; i + 9 <= b.size();) {
        const uint32_t len = H2ReadUInt24(&b[i]);
        const uint32_t id = H2ReadUInt32(&b[i + 5]);
        Sent[id] += len;
        if (b[i + 4] & h2flEND_STREAM) Ended.push_back(id);
        i += 9 + len;
      }
    };
  }
  void Add(uint32_t aStream, size_t aLength) {
    TnyxHTTP2_Frame_Data d(h2frServerWrite);
    d.StreamIdentifier = aStream;
    d.EndStream = true;
    d.Data.assign(aLength, 'z');
    Q.AddFrame(d);
  }
  // As the writer hands its frames over: the payload moves, no copy.
  // True when the payload moved.
  bool Moved(uint32_t aStream, size_t aLength) {
    TnyxHTTP2_Frame_Data d(h2frServerWrite);
    d.StreamIdentifier = aStream;
    d.EndStream = true;
    d.Data.assign(aLength, 'm');
    Q.AddFrame(std::move(d));
    return d.Data.empty();
  }
};

// A stream that counts what is read from it, and says when it is freed,
// into counters outlived by the test (the queue frees it once read).
class TCountingStream : public TMemoryStream {
 public:
  TCountingStream(size_t aSize, int64_t& aTaken, bool& aFreed) : FTaken(aTaken), FFreed(aFreed) {
    const TIdBytes bytes(aSize, 's');
    WriteBuffer(bytes.data(), int64_t(bytes.size()));
  }
  ~TCountingStream() override { FFreed = true; }
  int64_t Read(void* aBuffer, int64_t aCount) override {
    const int64_t n = TMemoryStream::Read(aBuffer, aCount);
    FTaken += n;
    return n;
  }

 private:
  int64_t& FTaken;
  bool& FFreed;
};

// A body given as a stream is read only as the windows open: nothing while
// they are shut, a window's worth when one opens, and it ends the stream
// once all of it went; its octets count as held while they wait in memory.
TEST(HTTP2Streams, ASourceIsReadAsTheWindowsOpen) {
  Queue q;
  q.Q.SetInitialWindowSize(0);
  int64_t taken = 0;
  bool freed = false;
  auto* source = new TCountingStream(200000, taken, freed);
  TnyxHTTP2_Frame_Data d(h2frServerWrite);
  d.StreamIdentifier = 1;
  d.SetSource(source, source->Size());
  q.Q.AddFrame(std::move(d));
  EXPECT_FALSE(d.Source);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(q.Q.QueuedBytes(), 200000u);
  EXPECT_EQ(q.Q.HeldBytes(), 200000u) << "a memory stream is memory";
  q.Q.CreditWindow(1, 1000);
  EXPECT_EQ(taken, 1000);
  EXPECT_EQ(q.Sent[1], 1000);
  EXPECT_TRUE(q.Ended.empty());
  q.Q.CreditWindow(1, 300000);
  EXPECT_EQ(taken, 65535) << "the connection window";
  q.Q.CreditWindow(0, 300000);
  EXPECT_EQ(taken, 200000);
  EXPECT_EQ(q.Sent[1], 200000);
  EXPECT_EQ(q.Ended, std::vector<uint32_t>{1});
  EXPECT_EQ(q.Q.Count(), 0u);
  EXPECT_TRUE(freed) << "the queue frees the source once all of it went";
}

TEST(HTTP2Streams, NeverSendsPastEitherWindow) {
  Queue q;
  q.Add(1, 100000);
  EXPECT_EQ(q.Sent[1], 65535);
  // Connection credit alone does not lift the stream window.
  q.Q.CreditWindow(0, 100000);
  EXPECT_EQ(q.Sent[1], 65535);
  q.Q.CreditWindow(1, 10000);
  EXPECT_EQ(q.Sent[1], 75535);
  // Stream credit alone does not lift the connection window.
  Queue r;
  r.Add(1, 100000);
  r.Q.CreditWindow(1, 50000);
  EXPECT_EQ(r.Sent[1], 65535);
  r.Q.CreditWindow(0, 40000);
  EXPECT_EQ(r.Sent[1], 100000);
  EXPECT_EQ(r.Ended, std::vector<uint32_t>{1});
  EXPECT_EQ(r.Q.Count(), 0u);
}

TEST(HTTP2Streams, AMovedFrameGoesOutAtOnceOnlyWhereNothingWaitsAndTheWindowsAllow) {
  Queue q;
  EXPECT_TRUE(q.Moved(1, 100));
  EXPECT_EQ(q.Sent[1], 100);
  EXPECT_EQ(q.Q.ConnectionWindowSize(), 65435);
  EXPECT_EQ(q.Q.Count(), 0u);
  // Larger than the connection's credit: the rest waits.
  q.Moved(3, 70000);
  EXPECT_EQ(q.Sent[3], 65435);
  EXPECT_EQ(q.Q.ConnectionWindowSize(), 0);
  // Small, but the connection has no credit left and something waits.
  q.Moved(5, 10);
  EXPECT_EQ(q.Sent[5], 0);
  // An empty end of stream needs no credit.
  q.Moved(7, 0);
  EXPECT_EQ(q.Ended, (std::vector<uint32_t>{1, 7}));
  q.Q.CreditWindow(0, 100000);
  EXPECT_EQ(q.Sent[3], 65535);  // its own window held it at 65535
  EXPECT_EQ(q.Sent[5], 10);
  EXPECT_EQ(q.Q.Count(), 1u);
  q.Q.CreditWindow(3, 10000);
  EXPECT_EQ(q.Sent[3], 70000);
  EXPECT_EQ(q.Ended, (std::vector<uint32_t>{1, 7, 5, 3}));
  EXPECT_EQ(q.Q.Count(), 0u);
  // Nothing waits again: a small frame goes out at once.
  q.Moved(9, 5);
  EXPECT_EQ(q.Sent[9], 5);
}

TEST(HTTP2Streams, AWaitingStreamDoesNotHoldBackOthers) {
  Queue q;
  q.Q.SetInitialWindowSize(1000);
  q.Add(1, 5000);
  q.Add(3, 500);
  EXPECT_EQ(q.Sent[1], 1000);
  EXPECT_EQ(q.Sent[3], 500);
  EXPECT_EQ(q.Q.QueuedBytes(), 4000u);
  // A smaller initial window makes a stream's window negative.
  q.Add(5, 800);
  q.Q.SetInitialWindowSize(500);
  EXPECT_EQ(q.Q.StreamWindowSize(1), -500);
  q.Q.CreditWindow(1, 600);
  EXPECT_EQ(q.Sent[1], 1100);
}

TEST(HTTP2Streams, ResetDropsQueuedData) {
  Queue q;
  q.Add(1, 100000);
  q.Q.DropStream(1);
  q.Q.CreditWindow(0, 100000);
  q.Q.CreditWindow(1, 100000);
  EXPECT_EQ(q.Sent[1], 65535);
  EXPECT_EQ(q.Q.Count(), 0u);
}

TEST(HTTP2Streams, WindowsNeverPass2To31) {
  Queue q;
  try {
    q.Q.CreditWindow(0, 0x7FFFFFFF - 65535 + 1);
    ADD_FAILURE();
  } catch (const TnyxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(e.ErrorResponse, h2errGO_AWAY);
  }
  q.Add(3, 70000);  // both windows spent
  q.Q.CreditWindow(3, 1);
  try {
    q.Q.CreditWindow(3, 0x7FFFFFFF);
    ADD_FAILURE();
  } catch (const TnyxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(e.ErrorResponse, h2errRST_STREAM);
    EXPECT_EQ(e.StreamIdentifier, 3u);
  }
  EXPECT_EQ(q.Q.Count(), 0u);
  q.Q.CreditWindow(0, 0x7FFFFFFF - 65535);  // exactly 2^31-1 is fine
}

TEST(HTTP2Streams, StateMachine) {
  TnyxHTTP2_StreamResponse s(1);
  s.UpdateStreamState(h2ftHEADERS, true);
  EXPECT_EQ(s.StreamState, h2ssHalfClosedRemote);
  try {
    s.UpdateStreamState(h2ftDATA, false);
    ADD_FAILURE();
  } catch (const TnyxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erSTREAM_CLOSED);
  }
  s.UpdateStreamState(h2ftWINDOW_UPDATE, false);
  s.UpdateStreamState(h2ftRST_STREAM, false);
  EXPECT_EQ(s.StreamState, h2ssClosed);
  TnyxHTTP2_StreamResponse idle(3);
  EXPECT_THROW(idle.UpdateStreamState(h2ftDATA, false), TnyxHTTP2Exception);
  TnyxHTTP2_StreamResponse even(2);
  EXPECT_THROW(even.CheckStreamIdentifier(h2ftHEADERS, h2frServerRead), TnyxHTTP2Exception);
}

TEST(HTTP2Classes, RequestCookiesAndPushLinks) {
  TnyxHTTP2Request r;
  EXPECT_EQ(r.GetCookiesHeader(), "");
  r.AddCookie("a", "1");
  r.AddCookie("b", "2");
  EXPECT_EQ(r.GetCookiesHeader(), "a=1;b=2");
  TnyxHTTP2Request copy;
  copy.Assign(&r);
  EXPECT_EQ(copy.GetCookiesHeader(), "a=1;b=2");
  EXPECT_EQ(copy.UserAgent, "Mozilla/5.0 (nyxWebSockets 4.6.1)");
  TnyxHTTP2PushPromiseList l;
  l.AddPushPromise("/empty", std::vector<String>{});
  l.AddPushPromise("/", std::vector<String>{"/a.css", "/b.js"});
  EXPECT_FALSE(l.GetPushPromiseLinks("/empty").has_value());
  EXPECT_FALSE(l.GetPushPromiseLinks("/none").has_value());
  EXPECT_EQ(l.GetPushPromiseLinks("/")->size(), 2u);
}

}  // namespace
