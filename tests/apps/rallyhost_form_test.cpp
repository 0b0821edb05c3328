// The rallyhost window on Qt's offscreen platform: its layout, texts, tab
// order and initial states; Start and Stop swapping the buttons; a port that
// is not a number. The server listens on 127.0.0.1, on a port the system picks.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "apps/rallyhost/FRallyhost.h"
#include "tests/apps/FormTestSupport.h"

using namespace nyx;
using nyx::formtest::PumpUntil;
using nyx::formtest::TExpected;

namespace {

// Set by main before the tests run. It points at a local of main, which outlives them.
gui::TApplication* App = nullptr;

// ExpectControls skips a size given as 0: the labels are not checked for width or height, the
// combo box not for height.
const TExpected kControls[] = {
    {"Label1", 24, 104, 0, 0, "Port", true},
    {"Label3", 24, 58, 0, 0, "Host", true},
    {"btnStart", 24, 27, 75, 25, "Start", true},
    {"btnStop", 24, 194, 75, 25, "Stop", false},
    {"txtPort", 24, 123, 75, 21, "5422", true},
    {"btnChrome", 382, 27, 75, 25, "Chrome", true},
    {"btnFirefox", 382, 79, 75, 25, "Firefox", true},
    {"btnSafari", 382, 139, 75, 25, "Safari", true},
    {"btnEdge", 382, 194, 75, 25, "Edge", true},
    {"txtHost", 24, 77, 75, 21, "127.0.0.1", true},
    {"btnBroadcast", 129, 27, 120, 25, "Broadcast Message", true},
    {"cboBroadcast", 144, 58, 232, 0, "All Members Groups", true},
};

// Port text "0" lets the system pick a free port, so tests do not collide. An empty text leaves
// the edit at its default, 5422.
TRallyhostSettings Local(String portText, bool start) {
  TRallyhostSettings s;
  s.BindIP = "127.0.0.1";
  s.PortText = std::move(portText);
  s.StartOnCreate = start;
  return s;
}

// Asks for the server and both buttons together. While a start or stop is half done, neither this
// nor Stopped holds, so waiting on them waits for the whole change.
bool Running(TForm16& form) {
  return form.Server()->Active() && !form.Control("btnStart").Enabled() && form.Control("btnStop").Enabled();
}
bool Stopped(TForm16& form) {
  return !form.Server()->Active() && form.Control("btnStart").Enabled() && !form.Control("btnStop").Enabled();
}

// A socket connected to 127.0.0.1:port whose reads give up after 10 s, or -1.
int ConnectLocal(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// The whole answer to a GET of path on 127.0.0.1:port ("" when it fails).
String HttpGet(uint16_t port, const String& path) {
  int fd = ConnectLocal(port);
  String answer;
  if (fd >= 0) {
    String request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Without MSG_NOSIGNAL, a peer that has already closed would end the whole test program with
    // SIGPIPE.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buf[65536];
      // The request asks for Connection: close, so the end of the connection marks the end of the
      // answer. A read that times out also ends the loop and keeps what came so far.
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    }
    close(fd);
  }
  return answer;
}

// Runs fn on another thread while the window's loop keeps running.
template <class Fn>
auto Await(Fn fn) {
  auto result = std::async(std::launch::async, fn);
  // A blocking client on this thread would keep calls meant for the main thread from running. If
  // the pump gives up after 20 s, get still waits for fn, so fn must end by itself; the read
  // timeout of the sockets serves that. Because Await never returns before fn is done, fn may
  // capture the caller's locals by reference.
  PumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

String Fetch(uint16_t port, const String& path) {
  return Await([=] { return HttpGet(port, path); });
}

// A bare WebSocket client: the upgrade, then the server's text frames.
class TRawClient {
 public:
  explicit TRawClient(uint16_t port) {
    FSocket = ConnectLocal(port);
    if (FSocket < 0) return;
    String request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send(FSocket, request.data(), request.size(), MSG_NOSIGNAL);
    while (FBuffer.find("\r\n\r\n") == String::npos)
      if (!Fill()) return;
    FUpgraded = FBuffer.compare(0, 12, "HTTP/1.1 101") == 0;
    // Bytes after the blank line stay: the server's first frame can arrive in the same read as the
    // upgrade answer.
    FBuffer.erase(0, FBuffer.find("\r\n\r\n") + 4);
  }
  ~TRawClient() {
    // Drops the connection without a WebSocket close frame. The object owns the descriptor, which
    // is why the tests hold clients by unique_ptr and do not copy them.
    if (FSocket >= 0) close(FSocket);
  }
  bool Upgraded() const { return FUpgraded; }
  // The next text message; "" when the connection ends or stays quiet 10 s.
  String Read() {
    for (;;) {
      if (FBuffer.size() >= 2) {
        size_t length = uint8_t(FBuffer[1]) & 0x7F, head = 2;
        // 126 in the 7-bit length means that the real length follows in two bytes, high byte
        // first. For example, 0x81 0x7E 0x01 0x2C is a text frame of 300 bytes with a 4-byte head,
        // taken once 304 bytes are buffered. Until the two bytes are there, head 4 keeps the test
        // below false and more is read.
        if (length == 126) length = FBuffer.size() >= 4 ? (uint8_t(FBuffer[2]) << 8 | uint8_t(FBuffer[3])) : 0, head = 4;
        if (FBuffer.size() >= head && FBuffer.size() >= head + length && !(length == 0 && head == 4)) {
          String text = FBuffer.substr(head, length);
          // The low four bits of the first byte are the frame's opcode, and 1 is text: 0x81 & 0x0F
          // = 1. Frames of another kind are dropped, and the buffer is searched again before the
          // socket is read.
          bool isText = (uint8_t(FBuffer[0]) & 0x0F) == 1;
          // Removes just this frame; one read can bring several, and the rest serves the next
          // call.
          FBuffer.erase(0, head + length);
          if (isText) return text;
          continue;
        }
      }
      if (!Fill()) return {};
    }
  }

 private:
  bool Fill() {
    char buf[4096];
    ssize_t n = recv(FSocket, buf, sizeof buf, 0);
    // 0 is a close by the peer, -1 an error or the 10 s timeout. Callers treat them alike.
    if (n <= 0) return false;
    FBuffer.append(buf, size_t(n));
    return true;
  }
  // Stays -1 when the connection fails, so the destructor has nothing to close.
  int FSocket = -1;
  String FBuffer;
  bool FUpgraded = false;
};

}  // namespace

TEST(RallyhostForm, WindowMatchesItsDescription) {
  TForm16 form(Local("", false));
  form.Build();
  QWidget* w = form.Window();
  EXPECT_EQ(w->windowTitle().toStdString(), "Rally Host");
  EXPECT_EQ(w->width(), 472);
  EXPECT_EQ(w->height(), 252);
  EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "fixed size";
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);

  formtest::ExpectControls(form, w, kControls);

  auto* combo = static_cast<QComboBox*>(form.Control("cboBroadcast").Widget());
  ASSERT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(1).toStdString(), "Only Members Group/level");
  EXPECT_EQ(combo->itemText(2).toStdString(), "Only Members Group/level/sub-level");
  EXPECT_EQ(combo->itemText(3).toStdString(), "Only Members Group/level/sub-level-1");
  EXPECT_EQ(combo->currentIndex(), 0);

  // Qt's own focus chain, as Tab walks it.
  const char* order[] = {"btnStart", "btnStop", "txtPort", "btnChrome", "btnFirefox",
                         "btnSafari", "btnEdge", "txtHost", "btnBroadcast", "cboBroadcast"};
  QWidget* at = form.Control(order[0]).Widget();
  for (size_t i = 1; i < std::size(order); ++i) {
    // nextInFocusChain also visits widgets that take no focus, so the labels must not stand
    // between these ten.
    at = at->nextInFocusChain();
    EXPECT_EQ(at->objectName().toStdString(), order[i]);
  }
  EXPECT_EQ(form.Control("Label1").Widget()->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(form.Server()->Active());
}

TEST(RallyhostForm, StartAndStopSwapTheButtons) {
  TForm16 form(Local("0", true));
  form.Build();
  ASSERT_TRUE(PumpUntil([&] { return Running(form); })) << "FormCreate starts the server";

  form.Control("btnStop").Click();
  ASSERT_TRUE(PumpUntil([&] { return Stopped(form); }));
  // A disabled button does nothing.
  form.Control("btnStop").Click();
  EXPECT_TRUE(Stopped(form));

  form.Control("btnStart").Click();
  ASSERT_TRUE(PumpUntil([&] { return Running(form); }));
  // The count belongs to the shared application, so 0 also requires that no earlier test raised
  // anything.
  EXPECT_EQ(App->ExceptionCount(), 0) << App->LastExceptionMessage();
}

TEST(RallyhostForm, PortThatIsNotANumberShowsAnErrorAndLeavesTheServerDown) {
  // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464 and -1 would become 65535, both usable
  // ports. The range check must therefore come before the conversion.
  struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"abc", "'abc' is not a valid integer value"},
      {"", "'' is not a valid integer value"},
      // Would otherwise be cut to 16 bits and listen on another port.
      {"70000", "'70000' is not a valid port"},
      {"-1", "'-1' is not a valid port"},
  };
  TForm16 form(Local("", false));
  form.Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    int before = App->ExceptionCount();
    form.Control("txtPort").SetText(c.Text);
    form.Control("btnStart").Click();
    App->ProcessEvents();
    EXPECT_EQ(App->ExceptionCount(), before + 1);
    EXPECT_EQ(App->LastExceptionMessage(), c.Message);
    EXPECT_TRUE(Stopped(form));
  }
  // The loop went on, and a good port starts it.
  form.Control("txtPort").SetText("0");
  form.Control("btnStart").Click();
  EXPECT_TRUE(PumpUntil([&] { return Running(form); }));
}

TEST(RallyhostForm, StartOnAPortInUseShowsTheAddressAndTheSocketError) {
  // Another listener holds the port.
  TForm16 holder(Local("0", true));
  holder.Build();
  ASSERT_TRUE(PumpUntil([&] { return Running(holder); }));
  // The holder asked for port 0, so the real number is known only from its binding once it runs.
  // The holder must stay alive to the end of the test to keep the port taken.
  const String port = IntToStr(holder.Server()->Bindings()->Items(0)->Port());

  TForm16 form(Local(port, false));
  form.Build();
  int before = App->ExceptionCount();
  form.Control("btnStart").Click();
  App->ProcessEvents();
  // The number in the text below is the Winsock code WSAEADDRINUSE, not the errno value of Linux.
  EXPECT_EQ(App->ExceptionCount(), before + 1);
  // What the dialog and stderr get: where, the specified text, the cause.
  EXPECT_EQ(App->LastExceptionMessage(),
            "Could not start the server on 127.0.0.1 port " + port +
                ". Could not bind socket. Socket Error # 10048 Address already in use (EADDRINUSE) 127.0.0.1:" + port);
  EXPECT_TRUE(Stopped(form));
}

TEST(RallyhostForm, BrowserButtonsRunTheFirstNameFoundAndReportAMissingOne) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/rallyhost-path-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The second name tried for Chrome; it records its arguments.
  fs::path stub = fs::path(dir) / "google-chrome";
  // The script writes a temporary file and renames it, so the .args file appears complete and
  // waiting for its existence is enough. It calls mv by its full path because PATH will hold only
  // this directory. The unnamed stream closes at the end of the statement, so the script is on
  // disk before it is run.
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && /bin/mv \"$0.tmp\" \"$0.args\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  // Copied, because the pointer from getenv may not survive the setenv below.
  String oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // With only the stub's directory in PATH, browsers installed on the machine cannot be found, and
  // the missing Safari is certain.
  setenv("PATH", dir, 1);
  {
    TForm16 form(Local("", false));
    form.Build();
    form.Control("btnChrome").Click();
    fs::path args = fs::path(dir) / "google-chrome.args";
    EXPECT_TRUE(PumpUntil([&] { return fs::exists(args); }));
    std::stringstream got;
    got << std::ifstream(args).rdbuf();
    // The first line is the argument count: the browser gets the address as a single argument.
    EXPECT_EQ(got.str(), "1\nhttp://127.0.0.1:5422\n");

    // No Safari here: reported, nothing raised, the window as it was.
    int before = App->ExceptionCount();
    form.Control("btnSafari").Click();
    EXPECT_EQ(App->ExceptionCount(), before);
    EXPECT_TRUE(Stopped(form));
  }
  setenv("PATH", oldPath.c_str(), 1);
  fs::remove_all(dir);
}

TEST(RallyhostPage, ChatPageCarriesTheAddressTheEditsHeld) {
  TForm16 form(Local("0", true));
  form.Build();
  ASSERT_TRUE(PumpUntil([&] { return Running(form); }));
  uint16_t port = form.Server()->Bindings()->Items(0)->Port();
  ASSERT_NE(port, 0);

  // Changed after the start, so the server still listens on the port read above while the page
  // must name these values. That is why Fetch uses port and not 6001.
  form.Control("txtHost").SetText("chat.example");
  form.Control("txtPort").SetText("6001");
  // /Jquery.js differs from the library path /jquery.js below only in case. Paths are compared
  // exactly, so it gets the chat page like the other paths here.
  for (const char* path : {"/", "/Jquery.js", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    String page = Fetch(port, path);
    EXPECT_NE(page.find("HTTP/1.1 200"), String::npos);
    EXPECT_NE(page.find("Content-Type: text/html"), String::npos);
    EXPECT_NE(page.find("<title>Host Rally  Demo</title>"), String::npos);
    EXPECT_NE(page.find("src=\"http://chat.example:6001/nyxWebSockets.js\""), String::npos);
    EXPECT_NE(page.find("\"ws://chat.example:6001\""), String::npos);
    // No tag may be left unfilled in the page.
    EXPECT_EQ(page.find("<#"), String::npos);
  }
  // Served byte for byte as published (the file has characters beyond
  // ASCII), or 404 when the build had no copy.
  struct {
    const char* Path;
    const char* File;
    const char* Type;
  } libraries[] = {
      {"/jquery.js", "node_modules/jquery/tmp/jquery.js", "text/javascript"},
      {"/jquery.mobile.js", "node_modules/jquery-mobile/dist/jquery.mobile.js", "text/javascript"},
      {"/jquery.mobile.css", "node_modules/jquery-mobile/dist/jquery.mobile.css", "text/css"},
  };
  for (const auto& l : libraries) {
    SCOPED_TRACE(l.Path);
    String lib = Fetch(port, l.Path);
    if (lib.find("HTTP/1.1 404") == 0) continue;
    EXPECT_NE(lib.find(String("Content-Type: ") + l.Type), String::npos);
    std::stringstream published;
    published << std::ifstream(std::filesystem::path(RALLYHOST_WEB_DIR) / l.File, std::ios::binary).rdbuf();
    size_t body = lib.find("\r\n\r\n");
    ASSERT_NE(body, String::npos);
    // Compared as a bool, so a failure names the file and does not print two whole libraries.
    EXPECT_TRUE(lib.compare(body + 4, String::npos, published.str()) == 0) << "body differs from " << l.File;
  }
}

// Members join random groups; each broadcast item reaches the groups its
// mask names; a leaving member is announced to its group.
TEST(RallyhostGroups, WelcomeBroadcastsAndDepartureReachTheirGroups) {
  TForm16 form(Local("0", true));
  form.Build();
  ASSERT_TRUE(PumpUntil([&] { return Running(form); }));
  uint16_t port = form.Server()->Bindings()->Items(0)->Port();

  // Enough members that every group is made with overwhelming odds.
  std::vector<std::unique_ptr<TRawClient>> clients;
  std::vector<String> groupOf;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(Await([port] { return std::make_unique<TRawClient>(port); }));
    ASSERT_TRUE(clients.back()->Upgraded());
    // Each member reads its welcome before the next one connects, so the first text it sees is
    // about itself.
    String welcome = Await([&] { return clients.back()->Read(); });
    ASSERT_EQ(welcome.rfind("Welcome to new member: ", 0), 0u) << welcome;
    size_t in = welcome.rfind(" members in ");
    ASSERT_NE(in, String::npos) << welcome;
    // " members in " has 12 characters, and 13 also takes off the final full stop. With "...
    // members in group." and in = 10, the size is 28, so substr(22, 5) gives "group".
    groupOf.push_back(welcome.substr(in + 12, welcome.size() - in - 13));
    // 23 is the length of "Welcome to new member: ", so the text after the Guid must start at 55.
    ASSERT_EQ(welcome.find(". There are "), 23u + 32u) << "32 hex digits of the member's Guid: " << welcome;
  }
  // Everyone reads up to the marker (item 0 reaches all): what came before it
  // is what this member got since the last marker. Item -1 sends nothing.
  auto received = [&](int item) {
    form.Control("cboBroadcast").SetItemIndex(item);
    form.Control("btnBroadcast").Click();
    form.Control("cboBroadcast").SetItemIndex(0);
    form.Control("btnBroadcast").Click();
    std::vector<std::vector<String>> got(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
      // A member that has left keeps an empty slot, so the indexes still match groupOf.
      if (!clients[i]) continue;
      // A connection delivers in order, so whatever was sent to this member before the marker is
      // read before it.
      for (String m; (m = Await([&] { return clients[i]->Read(); })) != "Hello members group";) {
        // Empty means a closed or silent connection. Leaving the loop here keeps it from running
        // forever.
        if (m.empty()) {
          ADD_FAILURE() << "member " << i << " missed the marker";
          break;
        }
        // Welcomes of members who joined later depend on the random groups, so they are left out
        // of the result.
        if (m.rfind("Welcome", 0) != 0) got[i].push_back(m);
      }
    }
    return got;
  };
  received(-1);  // drains the later members' welcomes

  // A member of group/level/sub-level-1 satisfies all three conditions, one of plain group none of
  // them.
  struct {
    int Item;
    const char* Text;
    std::function<bool(const String& group)> Reaches;
  } cases[] = {
      {1, "Hello members group/*", [](const String& g) { return g != "group"; }},
      {2, "Hello members group group/level/sub-level*", [](const String& g) { return g.find("sub-level") != String::npos; }},
      {3, "Hello members group sub-level-1", [](const String& g) { return g == "group/level/sub-level-1"; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = received(c.Item);
    for (size_t i = 0; i < clients.size(); ++i) {
      std::vector<String> want;
      if (c.Reaches(groupOf[i])) want.push_back(c.Text);
      // Comparing whole lists also catches a message that arrives twice or reaches the wrong
      // group.
      EXPECT_EQ(got[i], want) << "member " << i << " in " << groupOf[i];
    }
  }

  // The first member leaves: the rest of its group hears of it.
  String left = groupOf[0];
  // The count includes the leaving member, hence the 1 taken off. A group of 11 must be told that
  // 10 remain.
  int remaining = int(std::count(groupOf.begin(), groupOf.end(), left)) - 1;
  // Only the socket is closed, through the destructor, so the server has to notice the lost
  // connection by itself.
  clients[0].reset();
  // The departure comes from the member's own thread: wait for it to be handled.
  // Rounds are quick; a busy machine may take seconds to end the socket.
  auto got = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto g = received(-1);
      bool seen = false;
      for (size_t i = 1; i < clients.size(); ++i) seen = seen || !g[i].empty();
      // Rounds before this one brought nothing, so returning only the last loses no message. With
      // nobody left in the group there is nothing to wait for, and one round is enough.
      if (seen || remaining == 0 || std::chrono::steady_clock::now() > deadline) return g;
    }
  }();
  for (size_t i = 1; i < clients.size(); ++i) {
    if (groupOf[i] != left) {
      EXPECT_TRUE(got[i].empty()) << "member " << i;
      continue;
    }
    ASSERT_EQ(got[i].size(), 1u) << "member " << i;
    EXPECT_EQ(got[i][0].rfind("Member ", 0), 0u);
    EXPECT_NE(got[i][0].find(" has disconnected.There are " + std::to_string(remaining) + " members in " + left + "."),
              String::npos)
        << got[i][0];
  }
}

TEST(RallyhostPage, TagsAreFilledInOnePass) {
  auto tag = [](const String& name) -> String {
    if (name == "host") return "<#port>";
    if (name == "port") return "5422";
    return "";
  };
  // The cases also fix the edges: the name ends at the space before parameters, an unknown or
  // empty name becomes nothing, and a tag that is never closed stays as text.
  struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"ws://<#host>:<#port>", "ws://<#port>:5422"},
      {"a<#port x=1>b", "a5422b"},
      {"<#unknown>|<#>|", "||"},
      {"no tags", "no tags"},
      {"open <#port", "open <#port"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProduceContent(c.In, tag), c.Out) << c.In;
}

int main(int argc, char** argv) {
  // Must come before the application object, since Qt chooses its platform when that is created.
  // The 0 keeps a platform already set in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  gui::TApplication app(argc, argv);
  // Nobody is there to answer a dialog; the tests read errors from ExceptionCount and
  // LastExceptionMessage.
  app.ShowDialogs = false;
  App = &app;
  return RUN_ALL_TESTS();
}
