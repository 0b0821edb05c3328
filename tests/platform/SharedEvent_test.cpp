#include "platform/SharedEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace nyx;

namespace {

using TIntEvent = TSharedEvent<int(int)>;

int Twice(int a) { return 2 * a; }

// Counts the copies and destructions of the callable it stands for.
struct TCounted {
  std::shared_ptr<std::atomic<int>> Copies = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> Destroyed = std::make_shared<std::atomic<int>>(0);
  bool Live = true;
  TCounted() = default;
  TCounted(const TCounted& a) : Copies(a.Copies), Destroyed(a.Destroyed) { ++*Copies; }
  TCounted(TCounted&& a) noexcept : Copies(a.Copies), Destroyed(a.Destroyed) { a.Live = false; }
  ~TCounted() {
    if (Live) ++*Destroyed;
  }
  int operator()(int a) const { return a + 1; }
};

}  // namespace

static_assert(sizeof(TIntEvent) == sizeof(void*));

// Every way of saying "no handler" gives an event that tests false, equals
// nullptr and throws when called, as std::function does.
TEST(TSharedEvent, EveryEmptyFormIsEmpty) {
  int (*nullFunction)(int) = nullptr;
  const std::vector<std::pair<const char*, TIntEvent>> cases = {
      {"default", TIntEvent()},
      {"nullptr", TIntEvent(nullptr)},
      {"empty std::function", TIntEvent(std::function<int(int)>())},
      {"null function pointer", TIntEvent(nullFunction)},
      {"empty event of another signature", TIntEvent(TSharedEvent<long(int)>())},
  };
  for (const auto& [name, ev] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ev);
    EXPECT_TRUE(!ev);
    EXPECT_TRUE(ev == nullptr);
    EXPECT_THROW(ev(1), std::bad_function_call);
  }
}

// Whatever was assigned is what is called, with its result.
TEST(TSharedEvent, CallsWhatWasAssigned) {
  const int offset = 10;
  const std::vector<std::tuple<const char*, TIntEvent, int>> cases = {
      {"lambda", TIntEvent([offset](int a) { return a + offset; }), 13},
      {"function pointer", TIntEvent(&Twice), 6},
      {"std::function", TIntEvent(std::function<int(int)>([](int a) { return -a; })), -3},
      {"functor", TIntEvent(TCounted()), 4},
  };
  for (const auto& [name, ev, expected] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev == nullptr);
    EXPECT_EQ(ev(3), expected);
  }
}

// Arguments reach the callable as declared: a reference out-parameter is
// the caller's object (the handshake event hands a list pointer back so),
// and a text is not copied on the way.
TEST(TSharedEvent, ArgumentsKeepTheirReferenceKind) {
  std::string* given = nullptr;
  TSharedEvent<void(const std::string&, std::string*&, int&)> ev = [&](const std::string& s, std::string*& out,
                                                                      int& n) {
    given = const_cast<std::string*>(&s);
    out = given;
    n = int(s.size());
  };
  std::string text = "hello";
  std::string* out = nullptr;
  int n = 0;
  ev(text, out, n);
  EXPECT_EQ(given, &text);
  EXPECT_EQ(out, &text);
  EXPECT_EQ(n, 5);

  TSharedEvent<size_t(std::unique_ptr<std::string>)> sink = [](std::unique_ptr<std::string> p) { return p->size(); };
  EXPECT_EQ(sink(std::make_unique<std::string>("abc")), 3u);
}

// Copies share the one callable: no copy of it is made, each copy calls
// it, clearing one leaves the others, and it goes with the last copy.
TEST(TSharedEvent, CopiesShareOneCallable) {
  TCounted counted;
  auto copies = counted.Copies;
  auto destroyed = counted.Destroyed;
  {
    TIntEvent server = std::move(counted);
    const int made = copies->load();  // the one copy into the event's block, if any
    std::vector<TIntEvent> connections(100, server);
    TIntEvent assigned;
    assigned = server;
    EXPECT_EQ(copies->load(), made);
    EXPECT_TRUE(assigned.SharesWith(server));
    EXPECT_TRUE(connections[99].SharesWith(server));
    for (const TIntEvent& c : connections) EXPECT_EQ(c(1), 2);

    server = nullptr;
    EXPECT_FALSE(server);
    EXPECT_EQ(destroyed->load(), 0);
    EXPECT_EQ(connections[0](5), 6);
    connections.clear();
    EXPECT_EQ(destroyed->load(), 0);
    EXPECT_EQ(assigned(0), 1);
  }
  EXPECT_EQ(destroyed->load(), 1);
}

// Moving hands the callable over; assigning replaces and frees the old one;
// assigning an event to itself keeps it.
TEST(TSharedEvent, MoveAndReassign) {
  TCounted first;
  auto firstGone = first.Destroyed;
  TIntEvent a = std::move(first);
  TIntEvent b = std::move(a);
  EXPECT_FALSE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(b(1), 2);

  const TIntEvent& self = b;
  b = self;
  ASSERT_TRUE(b);
  EXPECT_EQ(b(1), 2);

  b = [](int x) { return x * 100; };
  EXPECT_EQ(firstGone->load(), 1);
  EXPECT_EQ(b(2), 200);

  TIntEvent c = b;
  b = std::function<int(int)>();  // an empty std::function clears
  EXPECT_FALSE(b);
  EXPECT_EQ(c(3), 300);
}

// Threads that copy, call and drop copies of one event all at once (as
// engine threads copy a server's events into the connections they accept):
// every call runs, and the callable is freed once, after the last copy.
TEST(TSharedEvent, ThreadsCopyCallAndDropTogether) {
  TCounted counted;
  auto destroyed = counted.Destroyed;
  std::atomic<int> calls{0};
  auto server = std::make_unique<TSharedEvent<void()>>([&calls, c = std::move(counted)] { calls.fetch_add(1); });
  constexpr int kThreads = 6, kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<TSharedEvent<void()>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        TSharedEvent<void()> copy = *server;
        copy();
        if (i == kRounds / 2) kept[t] = copy;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(calls.load(), kThreads * kRounds);
  server.reset();
  EXPECT_EQ(destroyed->load(), 0);
  std::vector<std::thread> droppers;
  for (int t = 0; t < kThreads; ++t) droppers.emplace_back([&, t] { kept[t] = nullptr; });
  for (std::thread& t : droppers) t.join();
  EXPECT_EQ(destroyed->load(), 1);
}
