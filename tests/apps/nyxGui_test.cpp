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
    // processEvents returns once nothing is pending, or after about 10 ms of steady events, so the
    // condition and the deadline are looked at again soon either way.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace

TEST(GuiLoop, QueuedCallsRunFromQtLoopAndAnExceptionDoesNotStopThem) {
  gui::TApplication* app = gui::TApplication::Instance();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(MainLoopInstalled());
  // The application object outlives this test, so only the rise of the count from here is checked.
  int before = app->ExceptionCount();
  std::atomic<int> ran{0};
  std::thread worker([&] {
    Queue([&] { ++ran; });
    Queue([] { throw Exception("boom"); });
    Queue([&] { ++ran; });
  });
  // Joining before the loop runs works because Queue returns without waiting for the call. The
  // same order with Synchronize would hang, since this thread would be stuck in join.
  worker.join();
  // The count reaches 2 only when the call queued after the throwing one has run too, so the
  // exception did not take the rest of the queue with it.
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
  // The loop must run before the join: the worker sits in Synchronize until this thread has made
  // the call, and joining first would block both for good.
  EXPECT_TRUE(QtLoopUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

namespace {

// A small window for the control commands.
gui::TFormDescription ControlFormDescription() {
  gui::TFormDescription desc;
  desc.Caption = "Control";
  desc.ClientWidth = 200;
  desc.ClientHeight = 100;
  auto add = [&](const char* name, gui::TControlKind kind, bool enabled = true) {
    gui::TControlDescription c;
    c.Name = name;
    c.Kind = kind;
    c.Enabled = enabled;
    // The size before the push gives 0, 1, 2 and so on, so the tab order follows the order of the
    // add calls.
    c.TabOrder = int(desc.Controls.size());
    desc.Controls.push_back(c);
    // Points into the vector, so a later add may leave it dangling. Only the combo box, which is
    // added last, uses it.
    return &desc.Controls.back();
  };
  add("btnOn", gui::TControlKind::Button);
  add("btnOff", gui::TControlKind::Button, false);
  add("txtEdit", gui::TControlKind::Edit);
  add("lblLabel", gui::TControlKind::Label);
  auto* combo = add("cboList", gui::TControlKind::ComboBox);
  combo->Items = {"zero", "one", "two"};
  combo->ItemIndex = 0;
  return desc;
}

}  // namespace

TEST(GuiControl, CommandsActAsAUserWouldAndAnswerOneLineEach) {
  gui::TApplication* app = gui::TApplication::Instance();
  ASSERT_NE(app, nullptr);
  gui::TForm form(ControlFormDescription());
  form.Build();
  int onClicks = 0, offClicks = 0;
  form.Control("btnOn").OnClick = [&] { ++onClicks; };
  form.Control("btnOff").OnClick = [&] { ++offClicks; };

  // Before the window is shown nothing can be worked.
  EXPECT_EQ(app->Perform("click btnOn"), "control: ignored click btnOn (window not shown)");
  EXPECT_EQ(onClicks, 0);
  form.Show();

  struct TCase {
    const char* Command;
    const char* Answer;
  };
  const TCase cases[] = {
      {"click btnOn", "control: done click btnOn"},
      {"click btnOn\r", "control: done click btnOn"},
      {"click btnOff", "control: ignored click btnOff (disabled)"},
      {"text txtEdit 5422 and more", "control: done text txtEdit 5422 and more"},
      {"select cboList 2", "control: done select cboList 2"},
      {"select cboList 3", "control: error cboList has no item \"3\""},
      {"select cboList -1", "control: error cboList has no item \"-1\""},
      {"select cboList x", "control: error cboList has no item \"x\""},
      {"click txtEdit", "control: error click does not apply to txtEdit"},
      {"text lblLabel hi", "control: error text does not apply to lblLabel"},
      {"click btnNone", "control: error no control named \"btnNone\""},
      {"press btnOn", "control: error unknown command \"press\" (click, text, select)"},
      {"", "control: error unknown command \"\" (click, text, select)"},
  };
  for (const TCase& c : cases) EXPECT_EQ(app->Perform(c.Command), c.Answer) << c.Command;
  // Two cases click btnOn, one of them with a trailing carriage return that must be ignored.
  EXPECT_EQ(onClicks, 2);
  EXPECT_EQ(offClicks, 0);
  EXPECT_EQ(form.Control("txtEdit").Text(), "5422 and more");
  // The three refused selects come after the good one, so 2 also shows that a bad index leaves the
  // selection alone.
  EXPECT_EQ(form.Control("cboList").ItemIndex(), 2);
  EXPECT_EQ(form.Control("lblLabel").Text(), "");

  // Once enabled, the same button answers.
  form.Control("btnOff").SetEnabled(true);
  EXPECT_EQ(app->Perform("click btnOff"), "control: done click btnOff");
  EXPECT_EQ(offClicks, 1);
}
