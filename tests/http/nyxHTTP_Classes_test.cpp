#include "http/nyxHTTP_Classes.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Threads.h"
#include "support/Eventually.h"
#include "support/Latch.h"

namespace nyx {
namespace {

// A token component that reports what the test tells it to, on the thread
// the test picks.
class TTestTokenProducer : public TnyxHTTPComponentClientAuthToken_Base {
 public:
  using TnyxHTTPComponentClientAuthToken_Base::TnyxHTTPComponentClientAuthToken_Base;
  void ReportToken(const String& aType, const String& aToken, const String& aData = "") {
    DoAuthToken(aType, aToken, aData);
  }
  void ReportError(const String& aError, const String& aDescription) { DoAuthTokenError(aError, aDescription, ""); }
};

struct TProducer {
  TTestTokenProducer* P = new TTestTokenProducer(nullptr);
  ~TProducer() { P->Free(); }
};

TEST(HTTPComponents, ClassTree) {
  TProducer producer;
  EXPECT_NE(dynamic_cast<TnyxHTTPComponentClient_Base*>(producer.P), nullptr);
  EXPECT_NE(dynamic_cast<TnyxComponent_Base*>(producer.P), nullptr);
  TnyxHTTPProxy_Options proxy;
  EXPECT_NE(dynamic_cast<TnyxTCPProxy_Options*>(&proxy), nullptr);
}

// Without handlers a report raises nothing, leaves no handler behind, queues
// no main-thread call and is not kept for a handler set later.
TEST(HTTPComponents, ReportsWithoutHandlersDoNothing) {
  TProducer producer;
  const size_t queued = QueuedCallCount();
  EXPECT_NO_THROW(producer.P->ReportToken("Bearer", "t"));
  EXPECT_NO_THROW(producer.P->ReportError("invalid_grant", "bad"));
  EXPECT_FALSE(producer.P->OnAuthToken());
  EXPECT_FALSE(producer.P->OnAuthTokenError());
  EXPECT_EQ(QueuedCallCount(), queued);
  EXPECT_FALSE(producer.P->IsDestroying());

  int calls = 0;
  producer.P->SetOnAuthToken([&](TObject*, const String&, const String&, const String&) { ++calls; });
  producer.P->SetOnAuthTokenError([&](TObject*, const String&, const String&, const String&) { ++calls; });
  EXPECT_EQ(calls, 0) << "nothing was kept for a later handler";
  TnyxAuthTokenWait wait;
  wait.Attach(producer.P);
  EXPECT_FALSE(wait.WaitFor(0)) << "a consumer attached after the reports has no result";
  EXPECT_EQ(wait.Token(), "");
}

TEST(HTTPComponents, HandlersGetTheTextsUnchanged) {
  TProducer producer;
  TObject* sender = nullptr;
  String seen;
  producer.P->SetOnAuthToken([&](TObject* s, const String& type, const String& token, const String& data) {
    sender = s;
    seen = type + "|" + token + "|" + data;
  });
  producer.P->SetOnAuthTokenError([&](TObject* s, const String& e, const String& d, const String& data) {
    sender = s;
    seen = e + "|" + d + "|" + data;
  });
  producer.P->ReportToken("Bearer", "abc", "{\"x\":1}");
  EXPECT_EQ(sender, producer.P);
  EXPECT_EQ(seen, "Bearer|abc|{\"x\":1}");
  producer.P->ReportError("invalid_grant", "expired");
  EXPECT_EQ(seen, "invalid_grant|expired|");
}

class AuthTokenWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { wait.Attach(producer.P); }
  TProducer producer;
  TnyxAuthTokenWait wait;
};

TEST_F(AuthTokenWaitTest, TokenFromTheCallingThread) {
  producer.P->ReportToken("Bearer", "jwt");
  ASSERT_TRUE(wait.WaitFor(60000));
  EXPECT_EQ(wait.Authorization(), "Bearer jwt");
}

TEST_F(AuthTokenWaitTest, TokenFromAnotherThread) {
  std::thread reporter([&] { producer.P->ReportToken("bearer", "access"); });
  ASSERT_TRUE(wait.WaitFor(60000));
  reporter.join();
  EXPECT_EQ(wait.TokenType(), "bearer");
  EXPECT_EQ(wait.Token(), "access");
}

// An error reported on the producer's thread is raised on the waiting one
// at once, not after the time-out, and the producer's thread sees nothing.
TEST_F(AuthTokenWaitTest, ErrorFromAnotherThreadRaisesInTheWaiter) {
  std::atomic<bool> producerRaised{false};
  std::thread reporter([&] {
    try {
      producer.P->ReportError("invalid_grant", "Token expired");
    } catch (...) {
      producerRaised = true;
    }
  });
  try {
    wait.WaitFor(60000);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error invalid_grant. Token expired");
  }
  reporter.join();
  EXPECT_FALSE(producerRaised.load());
}

// The second consumer takes the events over; the first one gets nothing and
// runs into its limit, and a consumer gone before the report is not touched.
TEST(AuthTokenWait, TheLastAttachedConsumerGetsTheResult) {
  TProducer producer;
  TnyxAuthTokenWait first;
  first.Attach(producer.P);
  {
    auto* gone = new TnyxAuthTokenWait;
    gone->Attach(producer.P);
    delete gone;
    producer.P->ReportToken("Bearer", "late");
  }
  TnyxAuthTokenWait second;
  second.Attach(producer.P);
  producer.P->ReportToken("Bearer", "t2");
  EXPECT_TRUE(second.WaitFor(1000));
  EXPECT_EQ(second.Token(), "t2");
  EXPECT_FALSE(first.WaitFor(20));
  EXPECT_EQ(first.Token(), "");
}

TEST_F(AuthTokenWaitTest, AnEmptyTokenIsNoToken) {
  producer.P->ReportToken("Bearer", "");
  EXPECT_FALSE(wait.WaitFor(0));
}

// The acting consumer's link: a report running on another thread ends
// before Detach returns, and none gets through afterwards, also once the
// link is gone.
TEST(AuthTokenLink, DetachWaitsForARunningReportAndCutsOffLaterOnes) {
  TProducer producer;
  std::atomic<int> calls{0};
  std::atomic<bool> detached{false};
  nyx::testing::TLatch inside, release;
  auto link = std::make_unique<TnyxAuthTokenLink>(
      [&](TObject* aSender, const String&, const String& aToken, const String&) {
        EXPECT_EQ(aSender, producer.P);
        EXPECT_EQ(aToken, "t");
        inside.CountDown();
        EXPECT_TRUE(release.Wait());
        ++calls;
      },
      [&](TObject*, const String&, const String&, const String&) { ++calls; });
  link->Attach(producer.P);
  std::thread reporter([&] { producer.P->ReportToken("Bearer", "t"); });
  EXPECT_TRUE(inside.Wait());
  std::atomic<pid_t> detacherTid{0};
  std::thread detacher([&] {
    detacherTid = nyx::testing::CurrentThreadId();
    link->Detach();
    detached = true;
  });
  // Detach waits for the report (or, wrongly, returned).
  nyx::testing::Eventually(
      [&] { return detached.load() || (detacherTid.load() && nyx::testing::ThreadIsBlocked(detacherTid.load())); },
      nyx::testing::kFailAfterMs, false);
  EXPECT_FALSE(detached.load()) << "Detach returned while a report ran";
  release.CountDown();
  detacher.join();
  reporter.join();
  EXPECT_EQ(calls.load(), 1);
  producer.P->ReportError("e", "d");
  link.reset();
  producer.P->ReportToken("Bearer", "late");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace nyx
