// What the form tests share: running the Qt loop until a condition holds,
// and checking a window's controls against a table.
#pragma once

#include <gtest/gtest.h>

#include <QRect>
#include <QWidget>
#include <chrono>
#include <functional>
#include <span>
#include <thread>

#include "apps/gui/nyxGui.h"

namespace nyx::formtest {

// Runs the event loop until aDone holds; false after 20 s.
inline bool PumpUntil(const std::function<bool()>& aDone) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > end) return false;
    gui::TApplication::Instance()->ProcessEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // paces the polling: the loop gives no sign
  }
  return true;
}

struct TExpected {
  const char* Name;
  int Left, Top, Width, Height;  // 0: natural size
  const char* Text;
  bool Enabled;
};

// Position, size (where given), text and enabled state of each control,
// and that it lies inside the client area of aWindow.
inline void ExpectControls(gui::TForm& aForm, const QWidget* aWindow, std::span<const TExpected> aControls) {
  for (const TExpected& e : aControls) {
    SCOPED_TRACE(e.Name);
    gui::TControl& c = aForm.Control(e.Name);
    const QRect g = c.Widget()->geometry();
    EXPECT_EQ(g.x(), e.Left);
    EXPECT_EQ(g.y(), e.Top);
    if (e.Width) {
      EXPECT_EQ(g.width(), e.Width);
    }
    if (e.Height) {
      EXPECT_EQ(g.height(), e.Height);
    }
    EXPECT_EQ(c.Text(), e.Text);
    EXPECT_EQ(c.Enabled(), e.Enabled);
    EXPECT_TRUE(aWindow->rect().contains(g)) << "inside the client area";
  }
}

}  // namespace nyx::formtest
