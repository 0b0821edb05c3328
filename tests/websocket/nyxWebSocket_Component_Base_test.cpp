/*
 * Checks how a component turns what happens on a connection into handler calls under the three
 * notify modes: on the reporting thread with neNoSync, later on the main thread with
 * neAsynchronous, and on the main thread while the reporter waits with neSynchronous. A test hooks
 * handlers that write into its locals, raises events through a fake connection, often from a
 * worker thread, and compares what was recorded. The test body itself is the main thread, so
 * queued events arrive when it pumps through Eventually, DrainMainQueue or CheckSynchronize. The
 * later tests cover lifetime: who frees a connection, and what happens when a handler pumps,
 * blocks, throws or frees its component.
 */
#include "websocket/nyxWebSocket_Component_Base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "framework/nyxIdException.h"
#include "framework/nyxIdStack.h"
#include "websocket/nyxWebSocket_Handshake.h"
#include "ws_component_test_util.h"

namespace nyx {
namespace {

using wstest::DrainMainQueue;
using wstest::Eventually;
using wstest::NewFake;
using wstest::TFakeConnection;

using TOwnedComponent = wstest::THeld<TnyxWSComponent_Base>;

// DoNotifyMessage takes no text, so the text has to be stored on the connection first; the handler
// receives what MsgReceived held at the time of the call.
void Message(TnyxWSComponent_Base& comp, TnyxWSConnection* c, const String& text) {
  c->SetMsgReceived(text);
  comp.DoNotifyMessage(c);
}

TEST(WSComponentBase, AsynchronousMessagesArriveInOrderOnTheMainThreadAfterTheConnectionWasFreed) {
  TOwnedComponent comp(neAsynchronous);
  std::vector<String> got;
  bool allOnMain = true;
  comp->OnMessage = [&](TnyxWSConnection* c, const String& t) {
    allOnMain = allOnMain && IsMainThread();
    // The empty substr adds nothing to the text; it makes the handler call Guid() on a connection
    // that was already freed, which must still work while a record refers to it.
    got.push_back(c->Guid().substr(0, 0) + t);
  };
  auto conn = NewFake();
  std::thread reader([&] {
    for (int i = 0; i < 10; ++i) Message(*comp.C, conn.Get(), "m" + std::to_string(i));
    // Freed right after the last message, before the main thread has pumped once, so all ten
    // deliveries happen on a freed connection.
    conn->Free();
  });
  reader.join();
  // The reader has finished, yet nothing may have been delivered: asynchronous records wait until
  // this thread pumps, which starts with the Eventually below.
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(Eventually([&] { return got.size() == 10; }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[size_t(i)], "m" + std::to_string(i));
  EXPECT_TRUE(allOnMain);
}

// Errors and exceptions for one connection reported by several threads at
// once: each report reaches its handler with its own text, queued or not.
TEST(WSComponentBase, ConcurrentReportsForOneConnectionKeepTheirOwnTexts) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE(EnumToName(mode));
    TOwnedComponent comp(mode);
    // With neNoSync the handlers run on the four reporting threads at the same time, so both sets
    // need the lock.
    std::mutex lock;
    // Multisets, because the order between threads is not fixed, while a lost, doubled or mixed-up
    // text still makes the comparison fail.
    std::multiset<std::string> errors, exceptions;
    comp->OnError = [&](TnyxWSConnection*, const String& t) {
      std::lock_guard g(lock);
      errors.insert(t);
    };
    comp->OnException = [&](TnyxWSConnection*, const Exception& e) {
      std::lock_guard g(lock);
      exceptions.insert(e.ClassName() + ":" + e.Message());
    };
    auto conn = NewFake();
    constexpr int kThreads = 4, kReports = 200;
    std::multiset<std::string> sentErrors, sentExceptions;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kReports; ++i) {
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        sentErrors.insert(text);
        // Odd threads send socket errors and even ones TnyxWSException, so a report also has to
        // keep its class: thread 1, report 5 is expected as "EIdSocketError:t1-5", thread 2,
        // report 5 as "TnyxWSException:t2-5".
        sentExceptions.insert((t % 2 ? "EIdSocketError:" : "TnyxWSException:") + text);
      }
      threads.emplace_back([&, t] {
        for (int i = 0; i < kReports; ++i) {
          const String text = "t" + std::to_string(t) + "-" + std::to_string(i);
          comp->DoError(conn.Get(), text);
          if (t % 2) {
            // The exception is a local that dies at the end of this block, so a queued report
            // cannot lean on it and needs a copy of its own.
            EIdSocketError e(10054, text);
            comp->DoException(conn.Get(), text, &e);
          } else {
            TnyxWSException e(text);
            comp->DoException(conn.Get(), text, &e);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    // Compares sizes first, 4 * 200 = 800 of each kind, and takes the lock inside the predicate so
    // that it is not held while queued handlers, which lock it too, are run.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard g(lock);
      return errors.size() == sentErrors.size() && exceptions.size() == sentExceptions.size();
    }));
    std::lock_guard g(lock);
    EXPECT_EQ(errors, sentErrors);
    EXPECT_EQ(exceptions, sentExceptions);
    conn->Free();
  }
}

TEST(WSComponentBase, DisconnectCarriesTheCodeSeenAtDetectionAndFreesAfterTheHandler) {
  TOwnedComponent comp(neAsynchronous);
  auto conn = NewFake();
  int code = 0;
  // Starts as true so that a handler that never ran fails the check below instead of passing it by
  // accident.
  bool freedInHandler = true;
  comp->OnDisconnect = [&](TnyxWSConnection* c, int32_t k) {
    code = k;
    freedInHandler = c->Freed();
  };
  conn->SetCloseCode(1001);
  comp->DoNotifyDisconnect(conn.Get());
  // Changes the code between detection and delivery. The record must have captured 1001 when the
  // disconnect was reported; reading the connection at delivery would give 4000.
  conn->SetCloseCode(4000);
  ASSERT_TRUE(Eventually([&] { return code != 0; }));
  EXPECT_EQ(code, 1001);
  EXPECT_FALSE(freedInHandler);
  EXPECT_TRUE(conn->Freed());
}

// All four handlers share one counter, so a single event of whichever kind breaks the test. The
// disconnect must still free the connection although no handler hears of it, in the direct mode as
// well as in the queued one.
TEST(WSComponentBase, InternalConnectionRaisesNothingAndItsDisconnectOnlyFreesIt) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    TOwnedComponent comp(mode);
    int events = 0;
    comp->OnConnect = [&](TnyxWSConnection*) { ++events; };
    comp->OnMessage = [&](TnyxWSConnection*, const String&) { ++events; };
    comp->OnError = [&](TnyxWSConnection*, const String&) { ++events; };
    comp->OnDisconnect = [&](TnyxWSConnection*, int32_t) { ++events; };
    auto conn = NewFake();
    conn->SetIsInternal(true);
    comp->DoNotifyConnect(conn.Get());
    Message(*comp.C, conn.Get(), "x");
    comp->DoNotifyError(conn.Get(), "e");
    comp->DoNotifyDisconnect(conn.Get());
    // Pumps before counting, since in neAsynchronous a wrongly queued event would otherwise go
    // unnoticed.
    DrainMainQueue();
    EXPECT_EQ(events, 0) << EnumToName(mode);
    EXPECT_TRUE(conn->Freed()) << EnumToName(mode);
  }
}

TEST(WSComponentBase, HeldMessagesComeBackTextsThenBinariesThenFragments) {
  TOwnedComponent comp(neNoSync);
  std::vector<String> got;
  comp->OnMessage = [&](TnyxWSConnection*, const String& t) { got.push_back("text " + t); };
  comp->OnBinary = [&](TnyxWSConnection*, TMemoryStream* d) { got.push_back("binary " + std::to_string(d->Size())); };
  comp->OnFragmented = [&](TnyxWSConnection*, TMemoryStream* d, TOpcode op, bool cont) {
    got.push_back(String("fragment ") + String(EnumToName(op)) + (cont ? " 1 " : " 0 ") + std::to_string(d->Size()));
  };
  auto conn = NewFake();
  // From here on messages are held back even though the mode is neNoSync. They are raised in the
  // reverse of the expected order, fragment, binary, then two texts, so that plain arrival order
  // cannot satisfy the final comparison.
  comp->SetQueueMessages(true);
  TStringStream frag("abc");
  comp->DoNotifyFragmented(conn.Get(), &frag, opText, true);
  conn->MsgBinaryReceived()->WriteBuffer("12345", 5);
  comp->DoNotifyBinary(conn.Get());
  Message(*comp.C, conn.Get(), "one");
  Message(*comp.C, conn.Get(), "two");
  EXPECT_TRUE(got.empty());
  // Switching the queue off delivers what was held before the call returns, as the next line
  // checks without pumping. Within a kind the order of arrival stays: "one" comes before "two".
  comp->SetQueueMessages(false);
  // The fragment entry reads as opcode, continuation flag and size: opText, true shown as 1, and
  // the 3 bytes of "abc".
  EXPECT_EQ(got, (std::vector<String>{"text one", "text two", "binary 5", "fragment opText 1 3"}));
  conn->Free();
}

// The hand-off from a connection's reader: a text reaches a neNoSync handler
// in the very storage the reader filled and stays as MsgReceived; a binary
// message's storage is swapped in, and the reader gets the old one back.
TEST(WSComponentBase, HandOffMovesTextAndBinaryThroughWithoutCopies) {
  TOwnedComponent comp(neNoSync);
  auto conn = NewFake();
  const char* textSeen = nullptr;
  const uint8_t* bytesSeen = nullptr;
  comp->OnMessage = [&](TnyxWSConnection* c, const String& t) {
    textSeen = t.data();
    // The text must already be the connection's MsgReceived while the handler runs, not just
    // afterwards.
    EXPECT_EQ(c->MsgReceived(), t);
  };
  comp->OnBinary = [&](TnyxWSConnection*, TMemoryStream* d) { bytesSeen = d->Memory(); };

  TnyxWSReceived text;
  // Long enough to live on the heap, where a move keeps the address. A short text may sit inside
  // the string object itself and would change its address even when moved.
  text.Text = String(4096, 't');
  // Taken before Receive, which moves the text out of the record; afterwards the record no longer
  // tells where the characters were.
  const char* filled = text.Text.data();
  comp->Receive(conn.Get(), text);
  EXPECT_EQ(textSeen, filled);
  EXPECT_EQ(conn->MsgReceived(), String(4096, 't'));

  // Gives the connection's stream recognisable contents: after the swap these 3 bytes must turn up
  // in payload, while the connection holds the 4096 new ones.
  conn->MsgBinaryReceived()->WriteBuffer("old", 3);
  TMemoryStream payload;
  const TIdBytes bytes(4096, 0x5A);
  payload.WriteBytes(bytes);
  const uint8_t* stored = payload.Memory();
  TnyxWSReceived binary;
  binary.Kind = TnyxWSReceived::rkBinary;
  binary.Binary = &payload;
  comp->Receive(conn.Get(), binary);
  EXPECT_EQ(bytesSeen, stored);
  EXPECT_EQ(conn->MsgBinaryReceived()->Size(), 4096);
  EXPECT_EQ(payload.Size(), 3);
  conn->Free();
}

// Whatever kind a failing handler was given, the hand-off reports its
// message through OnError and drops the connection.
TEST(WSComponentBase, HandOffReportsAFailingHandlerAsAnError) {
  for (auto kind : {TnyxWSReceived::rkText, TnyxWSReceived::rkBinary, TnyxWSReceived::rkFragment}) {
    SCOPED_TRACE(int(kind));
    TOwnedComponent comp(neNoSync);
    std::vector<String> errors;
    comp->OnError = [&](TnyxWSConnection*, const String& e) { errors.push_back(e); };
    comp->OnMessage = [](TnyxWSConnection*, const String&) { throw TnyxWSException("bad text"); };
    comp->OnBinary = [](TnyxWSConnection*, TMemoryStream*) { throw TnyxWSException("bad binary"); };
    comp->OnFragmented = [](TnyxWSConnection*, TMemoryStream*, TOpcode, bool) {
      throw TnyxWSException("bad fragment");
    };
    auto conn = NewFake();
    TMemoryStream data;
    TnyxWSReceived received;
    received.Kind = kind;
    // All payload fields are filled for each kind, so Kind alone decides which handler is called.
    received.Text = "x";
    received.Binary = &data;
    received.Data = &data;
    comp->Receive(conn.Get(), received);
    // Indexed by the kind itself, so the order of the texts has to follow the enumerator values:
    // rkText is 0, rkBinary 1 and rkFragment 2.
    const char* want[] = {"bad text", "bad binary", "bad fragment"};
    EXPECT_EQ(errors, std::vector<String>{want[kind]});
    EXPECT_EQ(conn->Disconnects.load(), 1);
    conn->Free();
  }
}

// Queued, each record owns its text, whatever the reader stores after it; a
// text that came from another thread (an XHR post) is delivered but leaves
// the reader's MsgReceived alone.
TEST(WSComponentBase, HandOffQueuedRecordsOwnTheirTextsAndAForeignTextIsNotStored) {
  TOwnedComponent comp(neAsynchronous);
  std::vector<String> got;
  // Eight characters are enough to tell the records apart: "message0" is exactly that long, and
  // "posted  " is padded with two spaces to match.
  comp->OnMessage = [&](TnyxWSConnection*, const String& t) { got.push_back(t.substr(0, 8)); };
  auto conn = NewFake();
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) {
      TnyxWSReceived r;
      r.Text = "message" + std::to_string(i) + String(100, '.');
      comp->Receive(conn.Get(), r);
    }
    const String post = "posted  ";
    TnyxWSReceived foreign;
    // Foreign is a pointer to a string local to this thread. The thread is joined before the main
    // thread pumps, so the text is gone by the time of delivery unless the record took a copy.
    foreign.Foreign = &post;
    comp->Receive(conn.Get(), foreign);
  });
  reader.join();
  ASSERT_TRUE(Eventually([&] { return got.size() == 4; }));
  EXPECT_EQ(got, (std::vector<String>{"message0", "message1", "message2", "posted  "}));
  // Still the third message: the posted text was delivered last but did not replace it.
  EXPECT_EQ(conn->MsgReceived(), "message2" + String(100, '.'));
  conn->Free();
}

// Each case pairs a source exception with the class its copy must report. The match is on the
// exact class, so a subclass of a listed one does not count as that one; the message survives in
// either case.
TEST(WSComponentBase, ExceptionCopiesKeepOnlyTheListedExactClasses) {
  struct TCase {
    std::unique_ptr<Exception> E;
    String Expected;
  };
  std::vector<TCase> cases;
  cases.push_back({std::make_unique<EIdSilentException>("a"), "EIdSilentException"});
  cases.push_back({std::make_unique<EIdConnClosedGracefully>(), "EIdConnClosedGracefully"});
  cases.push_back({std::make_unique<EIdSocketHandleError>("a"), "EIdSocketHandleError"});
  cases.push_back({std::make_unique<EIdCouldNotBindSocket>("a"), "EIdCouldNotBindSocket"});
  cases.push_back({std::make_unique<EIdCanNotBindPortInRange>("a"), "EIdCanNotBindPortInRange"});
  cases.push_back({std::make_unique<EIdInvalidPortRange>("a"), "EIdInvalidPortRange"});
  cases.push_back({std::make_unique<EIdCannotSetIPVersionWhenConnected>("a"), "EIdCannotSetIPVersionWhenConnected"});
  cases.push_back({std::make_unique<EIdSocketError>(10054, "a"), "EIdSocketError"});
  cases.push_back({std::make_unique<TnyxWSException>("a"), "TnyxWSException"});
  // Subclasses and anything else become a plain Exception.
  cases.push_back({std::make_unique<EIdNotASocket>("a"), "Exception"});
  cases.push_back({std::make_unique<EIdPackageSizeTooBig>("a"), "Exception"});
  cases.push_back({std::make_unique<EConvertError>("a"), "Exception"});
  for (const auto& c : cases) {
    auto copy = CopyRawException(c.E.get());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->ClassName(), c.Expected) << c.E->ClassName();
    EXPECT_EQ(copy->Message(), c.E->Message());
  }
  // Null in gives null out, so callers can pass on a missing exception.
  EXPECT_FALSE(CopyRawException(nullptr));
  // Index 7 is the EIdSocketError built with 10054. Its copy keeps class and message but not the
  // error number, which reads 0, so handlers of queued exceptions cannot rely on LastError.
  // Inserting a case before it shifts this index.
  auto sock = CopyRawException(cases[7].E.get());
  EXPECT_EQ(dynamic_cast<EIdSocketError&>(*sock).LastError(), 0);
}

TEST(WSComponentBase, ExceptionEventsCarryTheirMessageInEveryMode) {
  // In neSynchronous the reports below come from the main thread itself, so they must not wait for
  // a pump that this same thread would have to do.
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TOwnedComponent comp(mode);
    std::vector<String> got;
    comp->OnException = [&](TnyxWSConnection* c, const Exception& e) {
      got.push_back(String(c ? "conn " : "none ") + e.ClassName() + " " + e.Message());
    };
    auto conn = NewFake();
    EIdSocketError empty(10054, "");
    comp->DoException(conn.Get(), "lost", &empty);
    // Without a connection and without an exception object the handler gets a null connection and
    // a plain Exception carrying the text, hence "none Exception timer".
    comp->DoNotifyException("timer", nullptr);
    DrainMainQueue();
    EXPECT_EQ(got, (std::vector<String>{"conn EIdSocketError lost", "none Exception timer"})) << EnumToName(mode);
    // One drop, caused by the first report; the second names no connection.
    EXPECT_EQ(conn->Disconnects.load(), 1);
    conn->Free();
  }
}

TEST(WSComponentBase, SynchronousNotifyReturnsAfterTheHandlerRanOnTheMainThread) {
  TOwnedComponent comp(neSynchronous);
  std::atomic<bool> ran{false};
  std::atomic<bool> onMain{false};
  comp->OnConnect = [&](TnyxWSConnection*) {
    onMain = IsMainThread();
    ran = true;
  };
  auto conn = NewFake();
  std::atomic<bool> returnedAfterRun{false};
  std::atomic<bool> done{false};
  std::thread t([&] {
    comp->DoNotifyConnect(conn.Get());
    // Read straight after the call returns: it is true only if the notify waited for the handler.
    returnedAfterRun = ran.load();
    done = true;
  });
  // Has to come before the join. The worker is blocked until this thread pumps, so joining first
  // would leave each waiting for the other.
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  t.join();
  EXPECT_TRUE(returnedAfterRun);
  EXPECT_TRUE(onMain);
  conn->Free();
}

// A handler that pumps the queue does not re-enter its drain; what arrives
// meanwhile is delivered by the drain that runs.
TEST(WSComponentBase, PumpingHandlerDoesNotReenterItsDrain) {
  TOwnedComponent comp(neAsynchronous);
  auto conn = NewFake();
  int depth = 0, maxDepth = 0;
  std::vector<String> got;
  comp->OnMessage = [&](TnyxWSConnection* c, const String& t) {
    // Counts nested calls: a handler entered again from its own pumping would bring depth, and so
    // maxDepth, to 2.
    maxDepth = std::max(maxDepth, ++depth);
    got.push_back(t);
    if (t == "first") {
      // Joined at once, so "second" is surely recorded before the handler pumps and a re-entering
      // drain would have something to deliver.
      std::thread([&] { Message(*comp.C, c, "second"); }).join();
      CheckSynchronize();
      CheckSynchronize();
    }
    --depth;
  };
  Message(*comp.C, conn.Get(), "first");
  ASSERT_TRUE(Eventually([&] { return got.size() == 2; }));
  EXPECT_EQ(maxDepth, 1);
  EXPECT_EQ(got, (std::vector<String>{"first", "second"}));
  conn->Free();
}

// The drain runs the handler without its list's lock: a handler that waits
// for a connection thread which is adding a record of the same kind (as
// stopping a server from OnMessage does) must not deadlock.
TEST(WSComponentBase, HandlerMayWaitForAThreadThatRaisesTheSameKind) {
  TOwnedComponent comp(neAsynchronous);
  auto conn = NewFake();
  std::vector<String> got;
  std::atomic<bool> added{false};
  std::thread reader;
  comp->OnMessage = [&](TnyxWSConnection* c, const String& t) {
    got.push_back(t);
    if (t == "stop") {
      // The connection pointer is captured by value because the thread may outlive this handler
      // call, whose parameter it is. "late" reaches the same handler but does not match "stop", so
      // no second thread is started.
      reader = std::thread([&, c] {
        Message(*comp.C, c, "late");
        added = true;
      });
      // Bounded, and joined after the handler, so a regression fails
      // instead of hanging.
      nyx::testing::Eventually([&] { return added.load(); }, nyx::testing::kFailAfterMs, false);
      EXPECT_TRUE(added.load());
    }
  };
  Message(*comp.C, conn.Get(), "stop");
  EXPECT_TRUE(Eventually([&] { return got.size() == 2; }));
  reader.join();
  EXPECT_EQ(got[1], "late");
  conn->Free();
}

TEST(WSComponentBase, ManyThreadsRaiseWhileTheMainThreadDrains) {
  TOwnedComponent comp(neAsynchronous);
  constexpr int kThreads = 8, kEach = 200;
  // Needs no lock: messages are handled on the main thread alone, and the workers never touch it.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> connects{0}, disconnects{0};
  comp->OnConnect = [&](TnyxWSConnection*) { ++connects; };
  comp->OnDisconnect = [&](TnyxWSConnection* c, int32_t) {
    EXPECT_FALSE(c->Freed());
    ++disconnects;
  };
  comp->OnMessage = [&](TnyxWSConnection* c, const String& t) {
    // Writing back from the handler is what programs do.
    c->WriteData(t);
    const auto sep = t.find(':');
    // A text is "thread:number", so "3:17" appends 17 to seen[3].
    seen[size_t(std::stoi(t.substr(0, sep)))].push_back(std::stoi(t.substr(sep + 1)));
  };
  std::vector<TnyxRef<TFakeConnection>> conns;
  for (int i = 0; i < kThreads; ++i) conns.push_back(NewFake());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      TFakeConnection* c = conns[size_t(i)].Get();
      comp->DoNotifyConnect(c);
      for (int k = 0; k < kEach; ++k) {
        c->SetMsgReceived(std::to_string(i) + ":" + std::to_string(k));
        comp->DoNotifyMessage(c);
      }
      comp->DoNotifyDisconnect(c);
    });
  ASSERT_TRUE(Eventually([&] { return disconnects.load() == kThreads; }));
  for (auto& t : threads) t.join();
  // All disconnects having arrived does not by itself show that all messages have, so the rest is
  // pumped before anything is counted.
  DrainMainQueue();
  EXPECT_EQ(connects.load(), kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(seen[size_t(i)].size(), size_t(kEach));
    // Order is checked per connection; nothing is assumed about how the eight threads interleave.
    for (int k = 0; k < kEach; ++k) EXPECT_EQ(seen[size_t(i)][size_t(k)], k);
    EXPECT_TRUE(conns[size_t(i)]->Freed());
    EXPECT_EQ(conns[size_t(i)]->Written().size(), size_t(kEach));
  }
}

TEST(WSComponentBase, FreedComponentDropsItsDrainsAndFreesUndeliveredDisconnects) {
  // Held by a plain pointer because the test has to free the component itself while records are
  // still waiting.
  auto* comp = new TnyxWSComponent_Base();
  comp->SetNotifyEvents(neAsynchronous);
  int events = 0;
  comp->OnMessage = [&](TnyxWSConnection*, const String&) { ++events; };
  comp->OnDisconnect = [&](TnyxWSConnection*, int32_t) { ++events; };
  auto conn = NewFake();
  std::thread t([&] {
    Message(*comp, conn.Get(), "never");
    comp->DoNotifyDisconnect(conn.Get());
  });
  t.join();
  // Makes sure something is really queued; otherwise the checks after Free would prove nothing.
  ASSERT_GT(QueuedCallCount(), 0u);
  comp->Free();
  // Runs the calls left over from the freed component: they must do nothing. The connection is
  // freed all the same, because its disconnect record was never delivered and nobody else would do
  // it.
  DrainMainQueue();
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(conn->Freed());
}

TEST(WSComponentBase, HandlerThatFreesItsComponentEndsTheDrain) {
  auto* comp = new TnyxWSComponent_Base();
  comp->SetNotifyEvents(neAsynchronous);
  std::vector<String> got;
  comp->OnMessage = [&](TnyxWSConnection*, const String& t) {
    got.push_back(t);
    // Frees the component from inside its own drain. After the handler returns the drain must not
    // touch the component or go on to "b".
    comp->Free();
  };
  auto conn = NewFake();
  auto other = NewFake();
  Message(*comp, conn.Get(), "a");
  Message(*comp, conn.Get(), "b");
  other->SetCloseCode(1000);
  comp->DoNotifyDisconnect(other.Get());
  DrainMainQueue();
  EXPECT_EQ(got, std::vector<String>{"a"});
  // Its disconnect was still waiting when the component went, so it is freed without a handler
  // call. conn had no disconnect reported and stays for the test to free.
  EXPECT_TRUE(other->Freed());
  conn->Free();
}

TEST(WSComponentBase, RaisingDisconnectHandlerStillFreesAndLaterRecordsArrive) {
  TOwnedComponent comp(neAsynchronous);
  auto a = NewFake();
  auto b = NewFake();
  std::vector<String> got;
  comp->OnDisconnect = [&](TnyxWSConnection* c, int32_t) {
    got.push_back(c == a.Get() ? "a" : "b");
    if (c == a.Get()) throw Exception("handler failed");
  };
  comp->DoNotifyDisconnect(a.Get());
  comp->DoNotifyDisconnect(b.Get());
  bool raised = false;
  // The exception leaves through CheckSynchronize into the pumping code, so the loop catches it
  // and pumps on until b has arrived. The limit of 100 rounds turns a lost record into a failure
  // instead of a hang.
  for (int i = 0; i < 100 && got.size() < 2; ++i) {
    try {
      CheckSynchronize(5);
    } catch (const Exception& e) {
      raised = e.Message() == "handler failed";
    }
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(got, (std::vector<String>{"a", "b"}));
  EXPECT_TRUE(a->Freed());
  EXPECT_TRUE(b->Freed());
}

// No pumping here: the handler has run and the connection is freed by the time the worker is
// joined. The join also makes it valid to read the plain locals written on that thread.
TEST(WSComponentBase, NoSyncRunsOnTheDetectingThreadAndFreesAfterTheHandler) {
  TOwnedComponent comp(neNoSync);
  auto conn = NewFake();
  std::thread::id seen;
  bool freedInHandler = true;
  comp->OnDisconnect = [&](TnyxWSConnection* c, int32_t) {
    seen = std::this_thread::get_id();
    freedInHandler = c->Freed();
  };
  std::thread::id worker;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    comp->DoNotifyDisconnect(conn.Get());
  });
  t.join();
  EXPECT_EQ(seen, worker);
  EXPECT_FALSE(freedInHandler);
  EXPECT_TRUE(conn->Freed());
}

}  // namespace
}  // namespace nyx
