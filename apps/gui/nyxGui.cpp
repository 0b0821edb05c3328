/*
 * Builds Qt windows from data descriptions and runs the Qt event loop around them, echoing what
 * they show to stdout. TForm::Build makes the widgets, wraps them in TControl handles and connects
 * Qt signals to the handles' callbacks, which run under TApplication::Guard so that an exception
 * ends in HandleException and not in Qt. Calls queued for the main thread wake the loop through a
 * posted Drain. With the control switch, a reader thread posts stdin lines to the main thread,
 * where Perform looks up the control through GForms. The TApplication must exist before a form is
 * built, as Qt needs its application object before any widget.
 */
#include "apps/gui/nyxGui.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/SysUtils.h"
#include "platform/Threads.h"

namespace nyx::gui {

namespace {

// Set by the constructor once Qt is up and cleared by the destructor before Qt goes. Posted
// lambdas test it when they run, because they may have been queued long before.
TApplication* GApplication = nullptr;
// Guards the wake-up against the Qt application going away while another
// thread queues a call.
std::mutex GWakeLock;
// True while qApp may be posted to from other threads. Read and written under GWakeLock, so once
// the destructor has set it to false no wake-up is still halfway through a post.
bool GWakeOpen = false;
// The built forms, for the control commands; main thread only.
std::vector<TForm*> GForms;

constexpr const char* kControlSwitch = "--gui-control";
// A longer command line is refused rather than kept.
constexpr size_t kMaxControlLine = 64 * 1024;

// Strings outside Qt are taken as UTF-8 bytes, while QString holds UTF-16, so text crosses this
// border through Q and S. Q passes the length along and does not stop at an embedded null.
QString Q(const String& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
String S(const QString& s) { return s.toUtf8().toStdString(); }

// Every handler call from Qt goes through here.
void Run(const std::function<void()>& fn) {
  // An unset callback is normal: Build connects the signals of every button and edit, whether or
  // not the form gives them a handler.
  if (!fn) return;
  // Without an application there is nobody to report to, so the exception goes on to the caller.
  if (GApplication)
    GApplication->Guard(fn);
  else
    fn();
}

}  // namespace

void Trace(const String& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Stdout is block-buffered when it is a pipe; without the flush a program following the output
  // would see the lines late and in lumps.
  std::fflush(stdout);
}

// ---- TControl ---------------------------------------------------------------

bool TControl::Enabled() const { return FWidget->isEnabled(); }

// Setting the state it already has writes no trace line, so each line stands for a real change.
void TControl::SetEnabled(bool value) {
  if (FWidget->isEnabled() == value) return;
  FWidget->setEnabled(value);
  Trace(Name() + (value ? ": enabled" : ": disabled"));
}

// The casts rest on FDescription.Kind: Build creates the widget class that belongs to the kind,
// and the handle keeps both together. A new kind needs a case here, in SetText and in Build.
String TControl::Text() const {
  switch (FDescription.Kind) {
    case TControlKind::Label: return S(static_cast<QLabel*>(FWidget)->text());
    case TControlKind::Button: return S(static_cast<QPushButton*>(FWidget)->text());
    case TControlKind::Edit: return S(static_cast<QLineEdit*>(FWidget)->text());
    case TControlKind::ComboBox: return S(static_cast<QComboBox*>(FWidget)->currentText());
    case TControlKind::Memo: return S(static_cast<QPlainTextEdit*>(FWidget)->toPlainText());
  }
  return {};
}

// For an edit, a changed text fires textChanged, so OnChange has already run when the trace line
// is written. It does not fire textEdited, which Qt keeps for typing, so the text is traced once
// and not twice.
void TControl::SetText(const String& value) {
  switch (FDescription.Kind) {
    case TControlKind::Label:
      static_cast<QLabel*>(FWidget)->setText(Q(value));
      // A label keeps the geometry Build gave it, so a longer text would be cut off without this.
      static_cast<QLabel*>(FWidget)->adjustSize();
      break;
    case TControlKind::Button: static_cast<QPushButton*>(FWidget)->setText(Q(value)); break;
    case TControlKind::Edit: static_cast<QLineEdit*>(FWidget)->setText(Q(value)); break;
    case TControlKind::ComboBox: static_cast<QComboBox*>(FWidget)->setCurrentText(Q(value)); break;
    case TControlKind::Memo: static_cast<QPlainTextEdit*>(FWidget)->setPlainText(Q(value)); break;
  }
  Trace(Name() + ": text \"" + value + "\"");
}

void TControl::Append(const String& line) {
  Assert(FDescription.Kind == TControlKind::Memo, "Append needs a memo");
  static_cast<QPlainTextEdit*>(FWidget)->appendPlainText(Q(line));
  Trace(Name() + ": line \"" + line + "\"");
}

// Gives -1 for a control that is no drop-down list, and also for a list with nothing selected, so
// callers need a branch for it.
int TControl::ItemIndex() const {
  return FDescription.Kind == TControlKind::ComboBox ? static_cast<QComboBox*>(FWidget)->currentIndex() : -1;
}

// Does not check the range; Perform does that before it calls. Unlike SetText, it writes no trace
// line.
void TControl::SetItemIndex(int value) {
  Assert(FDescription.Kind == TControlKind::ComboBox, "SetItemIndex needs a drop-down list");
  static_cast<QComboBox*>(FWidget)->setCurrentIndex(value);
}

// Qt emits clicked before click() returns, so OnClick has finished by the time the caller goes on.
// An exception of the handler has by then been dealt with by Run.
void TControl::Click() {
  Assert(FDescription.Kind == TControlKind::Button, "Click needs a button");
  // A disabled button does nothing, as for a user.
  static_cast<QPushButton*>(FWidget)->click();
}

// ---- TForm ------------------------------------------------------------------

TForm::TForm(TFormDescription desc) : FDescription(std::move(desc)) {}

// Runs after the derived destructor, which is why a form with components calls MarkDestroying
// itself. The form leaves GForms first, so Perform can no longer find it. The widgets are children
// of FWindow and die with it; the handles merely borrow them.
TForm::~TForm() {
  FDestroying = true;
  std::erase(GForms, this);
  FControls.clear();
  FWindow.reset();
}

// Needs a TApplication and may run once per form. The order matters: widgets and handles first, so
// that DefineComponents can look controls up, then the end of loading, then FormCreate, which sees
// finished components.
void TForm::Build() {
  Assert(!FWindow, "the form is built already");
  // CustomizeWindowHint drops the default title bar buttons, so each one wanted is named.
  // Qt::Widget is zero and adds nothing when a box is off.
  FWindow = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                                                   (FDescription.MinimizeBox ? Qt::WindowMinimizeButtonHint : Qt::Widget) |
                                                   (FDescription.MaximizeBox ? Qt::WindowMaximizeButtonHint : Qt::Widget));
  FWindow->setWindowTitle(Q(FDescription.Caption));
  // Qt falls back to a font it has when the named one is missing.
  FWindow->setFont(QFont(Q(FDescription.FontName), FDescription.FontSize));
  // This size leaves out the window frame, which matches the client size of the description.
  FWindow->setFixedSize(FDescription.ClientWidth, FDescription.ClientHeight);

  for (const TControlDescription& c : FDescription.Controls) {
    // Handles are stored by name, so a second control of the same name could not be reached.
    Assert(!FControls.contains(c.Name), "a control name is given twice");
    QWidget* w = nullptr;
    TControl* control = nullptr;
    switch (c.Kind) {
      case TControlKind::Label: w = new QLabel(Q(c.Text), FWindow.get()); break;
      case TControlKind::Button: w = new QPushButton(Q(c.Text), FWindow.get()); break;
      case TControlKind::Edit: w = new QLineEdit(Q(c.Text), FWindow.get()); break;
      case TControlKind::ComboBox: {
        auto* combo = new QComboBox(FWindow.get());
        for (const String& item : c.Items) combo->addItem(Q(item));
        // Adding the first item makes Qt select it. Setting the index afterwards restores what the
        // description says, including -1 for no selection.
        combo->setCurrentIndex(c.ItemIndex);
        w = combo;
        break;
      }
      case TControlKind::Memo: {
        auto* memo = new QPlainTextEdit(Q(c.Text), FWindow.get());
        memo->setReadOnly(true);
        w = memo;
        break;
      }
    }
    w->setObjectName(Q(c.Name));
    // Taken once the text and items are in, as they determine the hint. A drop-down list given as
    // 232 by 0 is 232 wide and as high as its hint.
    QSize natural = w->sizeHint();
    w->setGeometry(c.Left, c.Top, c.Width > 0 ? c.Width : natural.width(),
                   c.Height > 0 ? c.Height : natural.height());
    w->setEnabled(c.Enabled);
    w->setFocusPolicy(c.TabOrder >= 0 ? Qt::StrongFocus : Qt::NoFocus);
    // The lambdas below keep the raw pointer. It stays valid when the map grows, since the map
    // owns the handle through a unique_ptr and the handle itself does not move.
    auto handle = std::make_unique<TControl>(c, w);
    control = handle.get();
    FControls.emplace(c.Name, std::move(handle));
    // The callback is read when the signal fires, not now, so handlers assigned later in
    // DefineComponents still work. As the initial text is already set, it triggers no OnChange.
    if (auto* button = qobject_cast<QPushButton*>(w))
      QObject::connect(button, &QPushButton::clicked, [control] { Run(control->OnClick); });
    else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      QObject::connect(edit, &QLineEdit::textChanged, [control] { Run(control->OnChange); });
      // What the user types shows as what code sets does.
      QObject::connect(edit, &QLineEdit::textEdited,
                       [control](const QString& text) { Trace(control->Name() + ": text \"" + S(text) + "\""); });
    }
  }
  std::vector<TControl*> order = TabOrder();
  // Qt links tab stops in pairs, so the chain is made by joining each control to the one before
  // it. Stops 0, 1, 2 give the calls (0, 1) and (1, 2).
  for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1]->Widget(), order[i]->Widget());

  GForms.push_back(this);

  DefineComponents();
  std::vector<TComponent*> loading;
  // Emptied before the loop, so a component registered while EndLoading runs cannot disturb the
  // iteration.
  loading.swap(FLoading);
  for (TComponent* component : loading) component->EndLoading();
  FormCreate();
}

void TForm::Show() {
  if (FDescription.Centered) {
    // Computed here: a bare X server (Xvfb) has no window manager to do it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      // The available area may not start at zero, so its origin is added. For a 472 by 252 form on
      // an area of 1280 by 1024 at 0, 0 the window goes to (1280 - 472) / 2 = 404 and (1024 - 252)
      // / 2 = 386.
      QRect area = screen->availableGeometry();
      FWindow->move(area.x() + (area.width() - FDescription.ClientWidth) / 2,
                    area.y() + (area.height() - FDescription.ClientHeight) / 2);
    }
  }
  FWindow->show();
  Trace("window \"" + FDescription.Caption + "\" shown");
}

TControl& TForm::Control(const String& name) {
  TControl* control = FindControl(name);
  Assert(control != nullptr, "no such control");
  return *control;
}

TControl* TForm::FindControl(const String& name) {
  auto it = FControls.find(name);
  return it == FControls.end() ? nullptr : it->second.get();
}

// Goes by the map, which is sorted by name, and takes each tab order from the description;
// controls below 0 are left out. Equal tab orders come out in no promised order, so give each stop
// its own number.
std::vector<TControl*> TForm::TabOrder() {
  std::vector<std::pair<int, TControl*>> stops;
  for (auto& [name, control] : FControls) {
    for (const TControlDescription& c : FDescription.Controls)
      if (c.Name == name && c.TabOrder >= 0) stops.emplace_back(c.TabOrder, control.get());
  }
  // Compares the numbers alone; comparing whole pairs would bring pointer values into it.
  std::sort(stops.begin(), stops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TControl*> result;
  for (auto& stop : stops) result.push_back(stop.second);
  return result;
}

// ---- TApplication -----------------------------------------------------------

namespace {

// Whether an X connection to aDisplay can be made, asked of libxcb (which
// Qt's X11 platform loads anyway) at run time, so nyx_gui needs no X headers.
// True when libxcb is not there: then Qt decides as before.
bool XDisplayOpens(const char* aDisplay) {
  // RTLD_LOCAL keeps the library's symbols from taking part in the lookups of others.
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) return true;
  using TConnect = void* (*)(const char*, int*);
  using TError = int (*)(void*);
  using TDisconnect = void (*)(void*);
  auto connect = reinterpret_cast<TConnect>(dlsym(xcb, "xcb_connect"));
  auto error = reinterpret_cast<TError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<TDisconnect>(dlsym(xcb, "xcb_disconnect"));
  bool opens = true;
  // If a symbol is missing the answer stays true, the same as for a missing library.
  if (connect && error && disconnect) {
    // Never null: a failed connection is an object in an error state.
    void* connection = connect(aDisplay, nullptr);
    opens = error(connection) == 0;
    // A failed connection has to be released too, so this runs in both cases.
    disconnect(connection);
  }
  dlclose(xcb);
  return opens;
}

}  // namespace

// Everything that touches the environment comes before QApplication is made, because Qt reads it
// then. QApplication also keeps references to argc and argv, so both must outlive this object.
TApplication::TApplication(int& argc, char** argv) {
  Assert(!GApplication, "one application only");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool chosen = platform && *platform, hasWayland = wayland && *wayland;
  // An explicit platform choice or a Wayland display is left alone. When the second branch calls
  // XDisplayOpens, this test has already shown that display is neither null nor empty.
  if (!chosen && (!display || !*display) && !hasWayland) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::fprintf(stderr, "No display: the window runs on Qt's offscreen platform (what it shows goes to stdout).\n");
  } else if (!chosen && !hasWayland && !XDisplayOpens(display)) {
    // Qt's X11 platform aborts the process when it cannot connect.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::fprintf(stderr, "Display %s cannot be opened: the window runs on Qt's offscreen platform.\n", display);
  }
  // The form tables are in pixels.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 0);
  bool control = false;
  // Removes each occurrence of the switch. The index stays put after a removal, since the next
  // argument has moved into that slot. Copying up to argv[argc] moves the closing null as well:
  // app, switch, x, null with argc 3 becomes app, x, null with argc 2.
  for (int i = 1; i < argc;) {
    if (std::strcmp(argv[i], kControlSwitch) != 0) {
      ++i;
      continue;
    }
    control = true;
    for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
    --argc;
  }
  FApp = std::make_unique<QApplication>(argc, argv);
  GApplication = this;
  SetMainThread(std::this_thread::get_id());
  {
    // Opened after QApplication exists, since the wake-up posts to qApp.
    std::lock_guard guard(GWakeLock);
    GWakeOpen = true;
  }
  // May be called from any thread. The lock is held across the post, so the destructor cannot free
  // Qt in between; the queued connection makes Drain run on the main thread.
  SetWakeMainThread([] {
    std::lock_guard guard(GWakeLock);
    if (GWakeOpen)
      QMetaObject::invokeMethod(qApp, [] { if (GApplication) GApplication->Drain(); }, Qt::QueuedConnection);
  });
  SetMainLoopInstalled(true);
  // Calls queued before the loop existed.
  if (QueuedCallCount() > 0)
    QMetaObject::invokeMethod(qApp, [] { if (GApplication) GApplication->Drain(); }, Qt::QueuedConnection);
  // Last, because the reader posts to qApp from its first line on.
  if (control) StartControl();
}

// Takes things down in the reverse sense: the reader is joined and the wake-up shut while qApp
// still exists, and Qt itself goes last. Lambdas that still run after GApplication is null do
// nothing.
TApplication::~TApplication() {
  StopControl();
  SetWakeMainThread(nullptr);
  {
    std::lock_guard guard(GWakeLock);
    GWakeOpen = false;
  }
  SetMainLoopInstalled(false);
  GApplication = nullptr;
  FApp.reset();
}

TApplication* TApplication::Instance() { return GApplication; }

int TApplication::Run() { return FApp->exec(); }

// Lets code that is not inside Run() keep the window and the queue alive. The queue is drained
// first, so what those calls change can be painted in the same pass.
void TApplication::ProcessEvents() {
  Drain();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Returns once CheckSynchronize ends without an exception. Each exception is reported by itself,
// so three failing calls in a batch give three reports and the calls between them still run.
void TApplication::Drain() {
  // A queued call's exception leaves the rest of its batch waiting: go on.
  for (;;) {
    try {
      CheckSynchronize(0);
      return;
    } catch (...) {
      HandleException(std::current_exception());
    }
  }
}

void TApplication::Guard(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

// Rethrows to find out the type; what is not a std::exception keeps the default message. The
// count, the stored message and the trace line are updated even when ShowDialogs is off, so a test
// can check them.
void TApplication::HandleException(std::exception_ptr e) {
  String message = "Unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // With the causes the framework chained behind it (the socket error).
    message = ExceptionText(ex);
  } catch (...) {
  }
  ++FExceptionCount;
  FLastExceptionMessage = message;
  std::fprintf(stderr, "%s: %s\n", S(QCoreApplication::applicationName()).c_str(), message.c_str());
  std::fflush(stderr);
  Trace("dialog: " + message);
  if (ShowDialogs) {
    // Not modal: the loop keeps running while it is shown.
    auto* box = new QMessageBox(QMessageBox::Critical, QCoreApplication::applicationName(), Q(message),
                                QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
  }
}

// ---- test control -----------------------------------------------------------

void TApplication::StartControl() {
  // The pipe exists to wake the reader out of poll. O_CLOEXEC keeps its ends out of programs
  // started by OpenProgram.
  if (pipe2(FControlStop, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s: no control channel: %s\n", kControlSwitch, std::strerror(errno));
    return;
  }
  // The reader only hands lines over; everything else runs on the main thread.
  FControlThread = std::thread([stop = FControlStop[0]] {
    // Posts from one thread to one object arrive in the order they were made, so commands run in
    // input order and the final quit comes after them.
    auto post = [](String line, bool overlong = false) {
      QMetaObject::invokeMethod(qApp, [line = std::move(line), overlong] {
        if (!GApplication) return;
        Trace(overlong ? "control: error a command line longer than 64 KiB" : GApplication->Perform(line));
      }, Qt::QueuedConnection);
    };
    String pending;
    bool overlong = false;
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) return;  // the application is going: no quit
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      // One read may bring several lines or a piece of one; the unfinished rest stays in pending
      // for the next round.
      pending.append(buffer, size_t(n));
      size_t end;
      while ((end = pending.find('\n')) != String::npos) {
        String line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (overlong)
          overlong = false;  // the tail of a refused line
        else
          post(std::move(line));
      }
      // Measures the rest that has no newline yet. With full reads of 4096 bytes, a 70000 byte
      // line passes 65536 at the 17th read (69632): one error is posted, pending is dropped, and
      // the text up to the next newline is thrown away.
      if (pending.size() > kMaxControlLine) {
        if (!overlong) post({}, true);
        overlong = true;
        pending.clear();
      }
    }
    // A last command without a newline still counts, unless it is the tail of a refused line.
    if (!pending.empty() && !overlong) post(std::move(pending));
    // End of input quits, after the commands before it.
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
}

// The byte makes poll return with the stop pipe ready, and the reader leaves without posting a
// quit. The descriptors are closed after the join because the reader polls one of them. Without a
// reader they are -1 and nothing happens.
void TApplication::StopControl() {
  if (FControlThread.joinable()) {
    char b = 0;
    (void)!write(FControlStop[1], &b, 1);
    FControlThread.join();
  }
  for (int& fd : FControlStop) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

String TApplication::Perform(const String& command) {
  // Trailing blanks go first, so "text txtHost" followed by a space leaves an empty value and
  // clears the edit. "text txtHost my host" splits into text, txtHost and "my host".
  String line = command;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // verb, control name, and the rest of the line as the value.
  size_t verbEnd = line.find(' ');
  String verb = line.substr(0, verbEnd);
  String name, value;
  if (verbEnd != String::npos) {
    size_t nameEnd = line.find(' ', verbEnd + 1);
    name = line.substr(verbEnd + 1, nameEnd == String::npos ? String::npos : nameEnd - verbEnd - 1);
    if (nameEnd != String::npos) value = line.substr(nameEnd + 1);
  }
  if (verb != "click" && verb != "text" && verb != "select")
    return "control: error unknown command \"" + verb + "\" (click, text, select)";
  TControl* control = nullptr;
  // Forms are asked in the order they were built, and the first one with that name wins.
  for (TForm* form : GForms)
    if ((control = form->FindControl(name))) break;
  if (!control) return "control: error no control named \"" + name + "\"";

  TControlKind need = verb == "click" ? TControlKind::Button
                      : verb == "text" ? TControlKind::Edit
                                       : TControlKind::ComboBox;
  if (control->Kind() != need) return "control: error " + verb + " does not apply to " + name;
  int index = -1;
  if (verb == "select") {
    // Only an item the list holds, as a user could pick.
    bool digits = !value.empty() && value.size() <= 9 &&
                  std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most nine digits keeps the number within int. With four items, 0 to 3 pass, while 4, -1
    // and an empty value are refused.
    if (digits) index = std::atoi(value.c_str());
    if (!digits || index >= static_cast<QComboBox*>(control->Widget())->count())
      return "control: error " + name + " has no item \"" + value + "\"";
  }
  // A user cannot work a disabled control, nor one of a window not shown.
  if (!control->Widget()->window()->isVisible()) return "control: ignored " + line + " (window not shown)";
  if (!control->Widget()->isEnabled()) return "control: ignored " + line + " (disabled)";
  // An exception of the handler is traced as a "dialog:" line before the answer. The answer is
  // still "done", which says that the action was carried out, not that its handler succeeded.
  Guard([&] {
    if (verb == "click")
      control->Click();
    else if (verb == "text")
      control->SetText(value);
    else
      control->SetItemIndex(index);
  });
  return "control: done " + line;
}

// ---- shell ------------------------------------------------------------------

extern "C" char** environ;

// Success is told by the returned name, not by error, which can still hold the failures of names
// tried earlier.
String OpenProgram(const std::vector<String>& names, const std::vector<String>& args, String& error) {
  error.clear();
  for (const String& name : names) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own cuts the program off from this terminal, so Ctrl-C here does not reach
    // it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    // The pointers borrow from names and args, which outlive the spawn call.
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const String& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
      // Nobody else waits for it: reap it so it leaves no zombie.
      std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
      return name;
    }
    if (!error.empty()) error += "; ";
    // The spawn call returns its error number and does not set errno, so rc is what strerror
    // needs.
    error += name + ": " + std::strerror(rc);
  }
  return {};
}

}  // namespace nyx::gui
