// The GUI layer's loop: calls queued for the main thread from another thread
// run from Qt's event loop, and an exception of one never leaves the loop.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <thread>

#include "apps/gui/nyxGui.h"
#include "platform/Threads.h"

using namespace nyx;

namespace {

// Qt's loop alone, without draining the queue by hand; false after 20 s.
template <class Pred>
bool QtLoopUntil(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace

TEST(GuiLoop, QueuedCallsRunFromQtLoopAndAnExceptionDoesNotStopThem) {
  gui::TApplication* app = gui::TApplication::Instance();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(MainLoopInstalled());
  int before = app->ExceptionCount();
  std::atomic<int> ran{0};
  std::thread worker([&] {
    Queue([&] { ++ran; });
    Queue([] { throw Exception("boom"); });
    Queue([&] { ++ran; });
  });
  worker.join();
  EXPECT_TRUE(QtLoopUntil([&] { return ran == 2; }));
  EXPECT_EQ(app->ExceptionCount(), before + 1);
  EXPECT_EQ(app->LastExceptionMessage(), "boom");
}

TEST(GuiLoop, SynchronizeFromAnotherThreadRunsOnTheMainThread) {
  std::atomic<bool> done{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    Synchronize([&] { ranOn = std::this_thread::get_id(); });
    done = true;
  });
  EXPECT_TRUE(QtLoopUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}
