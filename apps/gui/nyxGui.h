// A small GUI layer for the demo programs, over Qt 6 Widgets.
//
// A window is described as data (TFormDescription: caption, client size, controls
// with kind, position, text, tab order, enabled state) and TForm turns the
// description into widgets. Build() then lets the form make its non-visual
// components while they are in the loading state (DefineComponents; each one
// registered with Loading()), calls their Loaded() through EndLoading in the
// order they were made, and runs FormCreate.
//
// TApplication owns the Qt application: it chooses the offscreen platform
// when there is no display or the X display named cannot be opened (and says
// so on stderr), drains the library's
// main-thread queue from the Qt event loop, and keeps every exception of a
// handler or a queued call out of that loop: it is shown in a dialog, written
// to stderr (each with the inner exceptions chained behind it), and the loop
// goes on.
//
// What the window shows (enabled states, texts, appended lines, dialogs) is
// also written to stdout, one line each, so a terminal user and a test can
// follow it.
//
// Test control (off by default): started with the switch --gui-control, a
// program reads commands from stdin, one a line, and performs them on the
// main thread as a user would, on the controls of its shown forms by the
// names of their descriptions:
//   click <control>           presses a button (a disabled one ignores it)
//   text <control> <value>    replaces an edit's text (the rest of the line)
//   select <control> <index>  picks a drop-down item
// Each command is answered by one stdout line: "control: done <command>",
// "control: ignored <command> (disabled)" (or "(window not shown)") or
// "control: error <why>". End of stdin quits the application. TApplication
// takes the switch out of argv.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Objects.h"
#include "platform/SysUtils.h"

class QApplication;
class QWidget;

namespace nyx::gui {

enum class TControlKind { Label, Button, Edit, ComboBox, Memo };

struct TControlDescription {
  String Name;
  TControlKind Kind = TControlKind::Label;
  int Left = 0, Top = 0;
  int Width = 0, Height = 0;  // 0: the control's natural size
  String Text;
  int TabOrder = -1;  // -1: not a tab stop
  bool Enabled = true;
  std::vector<String> Items;  // ComboBox
  int ItemIndex = -1;
};

struct TFormDescription {
  String Caption;
  int ClientWidth = 0, ClientHeight = 0;
  bool Centered = true;
  bool MinimizeBox = false;
  bool MaximizeBox = false;
  String FontName = "Tahoma";
  int FontSize = 8;
  std::vector<TControlDescription> Controls;
};

// One row of a form description: a control with its geometry (0: natural
// size), text, tab order (-1: not a tab stop) and enabled state.
inline TControlDescription Control(String name, TControlKind kind, int left, int top, int width, int height, String text,
                            int tabOrder = -1, bool enabled = true) {
  TControlDescription c;
  c.Name = std::move(name);
  c.Kind = kind;
  c.Left = left;
  c.Top = top;
  c.Width = width;
  c.Height = height;
  c.Text = std::move(text);
  c.TabOrder = tabOrder;
  c.Enabled = enabled;
  return c;
}

// Writes one line of what the window shows to stdout (flushed).
void Trace(const String& line);

// A handle on one built control.
class TControl {
 public:
  TControl(const TControlDescription& desc, QWidget* widget) : FDescription(desc), FWidget(widget) {}
  const String& Name() const { return FDescription.Name; }
  TControlKind Kind() const { return FDescription.Kind; }
  QWidget* Widget() const { return FWidget; }

  bool Enabled() const;
  void SetEnabled(bool value);
  String Text() const;
  void SetText(const String& value);
  // Memo: one more line.
  void Append(const String& line);
  int ItemIndex() const;
  void SetItemIndex(int value);
  // Presses the button from code, as a user's click does.
  void Click();

  // Set before Build() returns; they run on the main thread, and what they
  // raise goes to the application's exception handler.
  std::function<void()> OnClick;
  std::function<void()> OnChange;  // an edit's text changed

 private:
  TControlDescription FDescription;
  QWidget* FWidget;
};

class TForm {
 public:
  explicit TForm(TFormDescription desc);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // Widgets, then the components (loading, Loaded), then FormCreate.
  void Build();
  void Show();

  const TFormDescription& Description() const { return FDescription; }
  QWidget* Window() const { return FWindow.get(); }
  // The control of that name; EAssertionFailed when there is none.
  TControl& Control(const String& name);
  // The same, or null.
  TControl* FindControl(const String& name);
  // Controls in tab order.
  std::vector<TControl*> TabOrder();
  bool Destroying() const { return FDestroying; }

 protected:
  // Makes the non-visual components and sets their stored properties.
  virtual void DefineComponents() {}
  virtual void FormCreate() {}
  // Puts aComponent into the loading state until DefineComponents is done.
  template <class T>
  T* Loading(T* aComponent) {
    aComponent->BeginLoading();
    FLoading.push_back(aComponent);
    return aComponent;
  }
  // Set by the derived destructor before it frees its components.
  void MarkDestroying() { FDestroying = true; }

 private:
  TFormDescription FDescription;
  std::unique_ptr<QWidget> FWindow;
  std::map<String, std::unique_ptr<TControl>> FControls;
  std::vector<TComponent*> FLoading;
  bool FDestroying = false;
};

class TApplication {
 public:
  // Only one; before any component is made (it installs the main loop).
  TApplication(int& argc, char** argv);
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  static TApplication* Instance();
  // Runs the event loop until the last window closes; the exit code.
  int Run();
  // Runs the calls waiting for the main thread and the pending Qt events.
  void ProcessEvents();
  // Shows what e is (a dialog, stderr and stdout) and returns.
  void HandleException(std::exception_ptr e);
  // Runs fn; an exception goes to HandleException.
  void Guard(const std::function<void()>& fn);

  int ExceptionCount() const { return FExceptionCount; }
  const String& LastExceptionMessage() const { return FLastExceptionMessage; }
  // False to show exceptions on stdout and stderr only (tests).
  bool ShowDialogs = true;

  // Performs one control command (see the top of this file) on the shown
  // forms and returns its answer line; main thread only.
  String Perform(const String& command);

 private:
  void Drain();
  void StartControl();
  void StopControl();

  std::unique_ptr<QApplication> FApp;
  int FExceptionCount = 0;
  String FLastExceptionMessage;
  // The stdin reader of --gui-control and the pipe that tells it to end.
  std::thread FControlThread;
  int FControlStop[2] = {-1, -1};
};

}  // namespace nyx::gui

namespace nyx::gui {

// Starts the first of names that can be run (looked up on PATH) with args,
// detached: its own session, stdio on /dev/null, reaped when it ends. The
// name that ran, or "" with error set when none could be started.
String OpenProgram(const std::vector<String>& names, const std::vector<String>& args, String& error);

}  // namespace nyx::gui
