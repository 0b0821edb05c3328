// The HTTP server's head and body time-outs on the test clock: the request
// loop of an engine-run connection (ServeBuffered) runs one step at a time
// over a memory connection, and the clock moves between the steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/nyxIdContext.h"
#include "http/nyxIdCustomHTTPServer.h"
#include "support/nyxIdIOHandlerMemory.h"

namespace nyx {
namespace {

using memio::TnyxMemoryTCP;
using memio::TnyxTestClock;

// A server and one memory connection it serves, on the test clock.
struct TRig {
  TRig() {
    Server->HeadTimeOut = 3000;
    Server->BodyTimeOut = 2000;
    Context->OwnsConnection = false;
  }
  ~TRig() {
    State.reset();
    TObject::Free(Context);
    TObject::Free(Server);
  }
  // Bytes arrive now; then one step. False: the connection is to end.
  bool Step(const std::string& aBytes) {
    if (!aBytes.empty()) {
      Mem.IO()->QueueInput(aBytes);
      Mem.IO()->CheckForDataOnSource(0);
    }
    return Server->ServeBuffered(Context, State, WakeAfter);
  }

  TnyxTestClock Clock;
  TnyxMemoryTCP Mem{&Clock};
  TIdCustomHTTPServer* Server = new TIdCustomHTTPServer;
  TIdContext* Context = new TIdContext(Mem.TCP(), nullptr, nullptr);
  TIdCustomHTTPServer::TRequestState State;
  int32_t WakeAfter = -1;
};

// One step: the clock moves by Advance, Bytes arrive, the loop runs once.
struct TStep {
  uint64_t Advance;
  std::string Bytes;
  bool Goes;        // the connection stays
  int32_t WakeAfter;  // when it stays: ms until the loop must run again
};
struct TTimeCase {
  const char* Name;
  std::vector<TStep> Steps;
};

// HeadTimeOut 3000 ms for the whole head, however its bytes trickle in;
// BodyTimeOut 2000 ms for each pause inside a body.
TEST(HTTPServerTime, HeadAndBodyTimeOutsEndTheConnectionAtTheirLimit) {
  const TTimeCase cases[] = {
      {"a head that never completes",
       {{0, "GET / HTTP/1.1\r\nX: ", true, 3000}, {2999, "", true, 1}, {1, "", false, 0}}},
      {"a trickling head",
       {{0, "GET / HTTP/1.1\r\n", true, 3000},
        {2000, "X: a", true, 1000},
        {999, "b", true, 1},
        {1, "c", false, 0}}},
      {"pauses inside a body",
       {{0, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhal", true, 2000},
        {1999, "f", true, 2000},
        {1999, "", true, 1},
        {1, "", false, 0}}},
  };
  for (const TTimeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig rig;
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      const TStep& step = c.Steps[i];
      SCOPED_TRACE(i);
      rig.Clock.Advance(step.Advance);
      ASSERT_EQ(rig.Step(step.Bytes), step.Goes);
      if (step.Goes) {
        EXPECT_EQ(rig.WakeAfter, step.WakeAfter);
      }
    }
    EXPECT_TRUE(rig.Mem.IO()->Written().empty()) << "ended without an answer";
  }
}

// A pipelining peer gets at most IdHTTPRequestsPerRun answers per step; the
// rest stays buffered for the next steps, which need no new input, and no
// time-out is asked for meanwhile.
TEST(HTTPServerTime, PipelinedRequestsAreAnsweredAShareAtATime) {
  TRig rig;
  rig.Server->KeepAlive = true;
  rig.Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    r->ContentText = q->Document;
  };
  const int total = 2 * IdHTTPRequestsPerRun + 5;
  std::string pipelined;
  for (int i = 0; i < total; ++i) pipelined += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  const auto answers = [&] {
    const std::string out = rig.Mem.IO()->WrittenText();
    int n = 0;
    for (size_t at = out.find("HTTP/1.1 200"); at != std::string::npos; at = out.find("HTTP/1.1 200", at + 1)) ++n;
    return n;
  };
  const int expected[] = {IdHTTPRequestsPerRun, 2 * IdHTTPRequestsPerRun, total};
  for (size_t step = 0; step < std::size(expected); ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(rig.Step(step == 0 ? pipelined : std::string()));
    EXPECT_EQ(answers(), expected[step]);
    EXPECT_EQ(rig.Mem.IO()->InputBufferIsEmpty(), expected[step] == total);
  }
  // The last step waits for the next head.
  EXPECT_EQ(rig.WakeAfter, 3000);
  const std::string out = rig.Mem.IO()->WrittenText();
  size_t at = 0;
  for (int i = 0; i < total; ++i) {
    at = out.find("\r\n\r\n/" + std::to_string(i), at);
    ASSERT_NE(at, std::string::npos) << "answer " << i << " missing or out of order";
  }
}

}  // namespace
}  // namespace nyx
