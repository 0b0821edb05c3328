// The rallyjoin window on Qt's offscreen platform: its layout, texts, tab
// order and initial states; a port that is not a number; Connect with no
// server; a scripted server that checks the upgrade request and answers a
// wrong key; and a rallyhost window in the same process that it joins, hears
// and loses. Servers listen on 127.0.0.1 only, on ports the system picks.
// (main() is in rallyhost_form_test.cpp.)
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "apps/rallyhost/FRallyhost.h"
#include "apps/rallyjoin/FRallyjoin.h"
#include "tests/apps/FormTestSupport.h"

using namespace nyx;
using nyx::formtest::PumpUntil;
using nyx::formtest::TExpected;
using TJoin = nyx::rallyjoin::TForm16;
using THost = nyx::TForm16;

namespace {

gui::TApplication& App() { return *gui::TApplication::Instance(); }

// The window's controls.
const TExpected kControls[] = {
    {"Label3", 114, 8, 0, 0, "Host:", true},
    {"Label4", 241, 8, 0, 0, "Port:", true},
    {"Label6", 22, 56, 0, 0, "Log", true},
    {"btnConnect", 24, 25, 75, 25, "Connect", true},
    {"btnDisconnect", 441, 25, 75, 25, "Disconnect", false},
    {"txtHost", 114, 27, 121, 21, "127.0.0.1", true},
    {"txtPort", 241, 27, 64, 21, "5422", true},
    {"Log", 24, 75, 492, 190, "", true},
};

bool Disconnected(TJoin& form) {
  return form.Control("btnConnect").Enabled() && !form.Control("btnDisconnect").Enabled();
}
bool Connected(TJoin& form) {
  return !form.Control("btnConnect").Enabled() && form.Control("btnDisconnect").Enabled();
}

bool HasStatus(TJoin& form, const String& prefix) {
  const auto& s = form.StatusTexts();
  return std::any_of(s.begin(), s.end(), [&](const String& t) { return t.rfind(prefix, 0) == 0; });
}
String AllStatus(TJoin& form) {
  String all;
  for (const String& t : form.StatusTexts()) all += t + "\n";
  return all;
}

// The lines of Log.
std::vector<String> LogLines(TJoin& form) {
  std::vector<String> lines;
  String text = form.Control("Log").Text();
  if (text.empty()) return lines;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != String::npos; pos = nl + 1) lines.push_back(text.substr(pos, nl - pos));
  lines.push_back(text.substr(pos));
  return lines;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A socket bound to 127.0.0.1 on a port the system picks; listening or not
// (connects to it are then refused).
struct TLocalSocket {
  explicit TLocalSocket(bool listening) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listening || listen(Fd, 4) == 0))
      Port = LocalPort(Fd);
  }
  ~TLocalSocket() { close(Fd); }
  // A peer that connected, or -1 after timeoutMs.
  int Accept(int timeoutMs) {
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    return accept(Fd, nullptr, nullptr);
  }
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t Port = 0;
};

// One peer on its own thread: the request head it read, then the answer.
class TScriptedServer {
 public:
  explicit TScriptedServer(String answer) : FListener(true) {
    FThread = std::thread([this, answer = std::move(answer)] {
      int peer = FListener.Accept(20000);
      if (peer < 0) return;
      timeval tv{20, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      String head;
      char buf[4096];
      while (head.find("\r\n\r\n") == String::npos) {
        ssize_t n = recv(peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      FHead = head;
      send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Until the client lets go.
      while (recv(peer, buf, sizeof buf, 0) > 0) {
      }
      close(peer);
    });
  }
  ~TScriptedServer() {
    if (FThread.joinable()) FThread.join();
  }
  uint16_t Port() const { return FListener.Port; }
  // Joins the peer's thread; then the head it read.
  const String& Head() {
    if (FThread.joinable()) FThread.join();
    return FHead;
  }

 private:
  TLocalSocket FListener;
  std::thread FThread;
  String FHead;
};

THost* NewRallyhost() {
  TRallyhostSettings s;
  s.BindIP = "127.0.0.1";
  s.PortText = "0";  // the system picks a free port
  auto* host = new THost(s);
  host->Build();
  return host;
}

uint16_t ListeningPort(THost& host) {
  if (!PumpUntil([&] { return host.Server()->Active() && !host.Control("btnStart").Enabled(); })) return 0;
  return host.Server()->Bindings()->Items(0)->Port();
}

}  // namespace

TEST(RallyjoinForm, WindowMatchesItsDescription) {
  TJoin form;
  form.Build();
  QWidget* w = form.Window();
  EXPECT_EQ(w->windowTitle().toStdString(), "Rally Join");
  EXPECT_EQ(w->width(), 543);
  EXPECT_EQ(w->height(), 286);
  EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "fixed size";
  EXPECT_TRUE(w->windowFlags() & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.Description().Centered);

  ASSERT_EQ(form.Description().Controls.size(), std::size(kControls));
  formtest::ExpectControls(form, w, kControls);
  EXPECT_EQ(form.Control("Log").Kind(), gui::TControlKind::Memo);
  EXPECT_NE(qobject_cast<QPlainTextEdit*>(form.Control("Log").Widget()), nullptr) << "multi-line";

  // Tab order (btnConnect 0, btnDisconnect 1, txtHost 2, txtPort 3,
  // Log 4), as the layer sets it and as Qt's focus chain walks it.
  const char* order[] = {"btnConnect", "btnDisconnect", "txtHost", "txtPort", "Log"};
  std::vector<gui::TControl*> stops = form.TabOrder();
  ASSERT_EQ(stops.size(), std::size(order));
  for (size_t i = 0; i < stops.size(); ++i) EXPECT_EQ(stops[i]->Name(), order[i]);
  QWidget* at = form.Control(order[0]).Widget();
  for (size_t i = 1; i < std::size(order); ++i) {
    at = at->nextInFocusChain();
    EXPECT_EQ(at->objectName().toStdString(), order[i]);
  }
  for (const char* label : {"Label3", "Label4", "Label6"})
    EXPECT_EQ(form.Control(label).Widget()->focusPolicy(), Qt::NoFocus) << label;

  // The client component's stored settings; the rest are its defaults.
  TnyxWebSocketClient* client = form.Client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Options()->Parameters(), "/");
  EXPECT_TRUE(client->Authentication()->Basic()->Enabled);
  EXPECT_FALSE(client->Authentication()->Enabled);
  EXPECT_EQ(client->NotifyEvents(), neAsynchronous);
  EXPECT_EQ(client->Port, 80);
  EXPECT_FALSE(client->TLS);
  EXPECT_FALSE(client->Proxy()->Enabled);
  EXPECT_FALSE(client->HeartBeat()->Enabled);
  EXPECT_FALSE(client->WatchDog()->Enabled);
  EXPECT_EQ(client->WatchDog()->Interval, 10);
  EXPECT_FALSE(client->Active());
  EXPECT_TRUE(form.StatusTexts().empty());
}

TEST(RallyjoinForm, PortThatIsNotANumberFailsAfterLogIsClearedAndSendsNothing) {
  // Listens on the port the text starts with: a lenient conversion would
  // connect there.
  TLocalSocket listener(true);
  ASSERT_NE(listener.Port, 0);
  const String port = std::to_string(listener.Port);
  struct {
    String Text;
    String Message;
  } cases[] = {
      {"abc", "'abc' is not a valid integer value"},
      {"", "'' is not a valid integer value"},
      {port + "x", "'" + port + "x' is not a valid integer value"},
      {port + ".0", "'" + port + ".0' is not a valid integer value"},
      // Would otherwise be cut to 16 bits and connect to another port.
      {"70000", "'70000' is not a valid port"},
      {"-1", "'-1' is not a valid port"},
  };
  TJoin form;
  form.Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    form.Control("Log").SetText("an earlier text");
    form.Control("txtPort").SetText(c.Text);
    int before = App().ExceptionCount();
    form.Control("btnConnect").Click();
    App().ProcessEvents();
    EXPECT_EQ(App().ExceptionCount(), before + 1);
    EXPECT_EQ(App().LastExceptionMessage(), c.Message);
    EXPECT_EQ(form.Control("Log").Text(), "") << "cleared before the conversion";
    EXPECT_TRUE(Disconnected(form));
    EXPECT_FALSE(form.Client()->Connecting());
    EXPECT_FALSE(form.Client()->Active());
  }
  EXPECT_TRUE(form.StatusTexts().empty()) << AllStatus(form);
  // Nothing came: no connect was begun (a begun one reaches a local
  // listener at once).
  int peer = listener.Accept(200);
  EXPECT_LT(peer, 0);
  if (peer >= 0) close(peer);
}

TEST(RallyjoinForm, ConnectWithNoServerChangesNoButtonAndEmptiesLog) {
  TLocalSocket dead(false);  // bound, never listening: refused
  ASSERT_NE(dead.Port, 0);
  TJoin form;
  form.Build();
  form.Control("txtPort").SetText(std::to_string(dead.Port));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    form.Control("Log").SetText("an earlier text");
    int exceptions = App().ExceptionCount();
    size_t statuses = form.StatusTexts().size();
    testing::internal::CaptureStdout();
    form.Control("btnConnect").Click();
    EXPECT_EQ(form.Control("Log").Text(), "") << "emptied first";
    bool came = PumpUntil([&] { return form.StatusTexts().size() > statuses; });
    String out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(came);
    // The status text on stdout, on one line.
    EXPECT_NE(out.find("\nstatus: #exception: Socket Error # 10061 Connection refused.\n"), String::npos) << out;
    EXPECT_EQ(form.StatusTexts()[statuses].rfind("#exception: ", 0), 0u) << AllStatus(form);
    EXPECT_NE(form.StatusTexts()[statuses].find("refused"), String::npos) << AllStatus(form);
    // The attempt is over: no connection, nothing more to come.
    ASSERT_TRUE(PumpUntil([&] { return !form.Client()->Connecting(); }));
    App().ProcessEvents();
    EXPECT_FALSE(HasStatus(form, "#connected"));
    EXPECT_TRUE(Disconnected(form));
    EXPECT_EQ(form.Control("Log").Text(), "");
    EXPECT_EQ(App().ExceptionCount(), exceptions) << "an event, not a dialog";
  }
}

TEST(RallyjoinForm, SendsTheUpgradeForSlashAndAWrongAcceptKeyLeavesTheButtons) {
  TScriptedServer server(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_NE(server.Port(), 0);
  TJoin form;
  form.Build();
  form.Control("txtPort").SetText(std::to_string(server.Port()));
  form.Control("btnConnect").Click();
  ASSERT_TRUE(PumpUntil([&] { return AllStatus(form).find("Invalid Accept Key") != String::npos; }))
      << AllStatus(form);
  EXPECT_TRUE(HasStatus(form, "#error: Handshake Error: Invalid Accept Key") ||
              HasStatus(form, "#exception: Handshake Error: Invalid Accept Key"))
      << AllStatus(form);
  ASSERT_TRUE(PumpUntil([&] { return !form.Client()->Active() && !form.Client()->Connecting(); }));
  App().ProcessEvents();
  EXPECT_FALSE(HasStatus(form, "#connected")) << AllStatus(form);
  EXPECT_TRUE(Disconnected(form));
  EXPECT_EQ(form.Control("Log").Text(), "");

  const String& head = server.Head();
  EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), String::npos) << head;
  EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), String::npos) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), String::npos) << head;
  EXPECT_EQ(head.find("Authorization"), String::npos) << "Basic is enabled, authentication is not";
}

// Against rallyhost: connect, the welcome of its group, a broadcast,
// Disconnect, Connect again (Log emptied), and the server going away.
TEST(RallyjoinWithRallyhost, JoinsHearsTheGroupAndFollowsTheServer) {
  std::unique_ptr<THost> host(NewRallyhost());
  uint16_t port = ListeningPort(*host);
  ASSERT_NE(port, 0);
  const String groups[] = {"group", "group/level", "group/level/sub-level-1", "group/level/sub-level-2"};
  auto isWelcome = [&](const String& line) {
    if (line.rfind("Welcome to new member: ", 0) != 0) return false;
    for (const String& g : groups)
      if (line.size() > g.size() + 13 && line.compare(line.size() - g.size() - 13, String::npos, " members in " + g + ".") == 0)
        return true;
    return false;
  };

  const int exceptions = App().ExceptionCount();
  TJoin form;
  form.Build();
  form.Control("txtPort").SetText(std::to_string(port));
  form.Control("btnConnect").Click();
  ASSERT_TRUE(PumpUntil([&] { return Connected(form); })) << AllStatus(form);
  EXPECT_TRUE(HasStatus(form, "#connected"));
  ASSERT_TRUE(PumpUntil([&] { return !LogLines(form).empty(); }));
  ASSERT_EQ(LogLines(form).size(), 1u) << form.Control("Log").Text();
  EXPECT_TRUE(isWelcome(LogLines(form)[0])) << LogLines(form)[0];
  EXPECT_NE(LogLines(form)[0].find(". There are 1 members in "), String::npos) << LogLines(form)[0];

  // "All Members Groups" reaches every group.
  host->Control("cboBroadcast").SetItemIndex(0);
  host->Control("btnBroadcast").Click();
  ASSERT_TRUE(PumpUntil([&] { return LogLines(form).size() >= 2; }));
  EXPECT_EQ(LogLines(form)[1], "Hello members group");

  form.Control("btnDisconnect").Click();
  ASSERT_TRUE(PumpUntil([&] { return Disconnected(form); })) << AllStatus(form);
  EXPECT_TRUE(HasStatus(form, "#disconnected"));
  EXPECT_EQ(LogLines(form).size(), 2u) << "kept until the next Connect";

  // Connect again: Log is emptied first, then the new welcome.
  size_t statuses = form.StatusTexts().size();
  form.Control("btnConnect").Click();
  EXPECT_EQ(form.Control("Log").Text(), "");
  ASSERT_TRUE(PumpUntil([&] { return Connected(form) && !LogLines(form).empty(); })) << AllStatus(form);
  EXPECT_EQ(form.StatusTexts()[statuses], "#connected") << AllStatus(form);
  EXPECT_TRUE(isWelcome(LogLines(form)[0])) << LogLines(form)[0];

  // The server stops: the buttons come back.
  host->Control("btnStop").Click();
  ASSERT_TRUE(PumpUntil([&] { return Disconnected(form); })) << AllStatus(form);
  EXPECT_EQ(form.StatusTexts().back(), "#disconnected") << AllStatus(form);
  EXPECT_FALSE(form.Client()->Active());
  EXPECT_EQ(App().ExceptionCount(), exceptions) << App().LastExceptionMessage();
}

// Five windows join: two of them share a group (four groups). When one of the
// pair disconnects, the other lists the departure; the rest hear nothing of it.
TEST(RallyjoinWithRallyhost, ListsTheDepartureOfAMemberOfItsGroup) {
  std::unique_ptr<THost> host(NewRallyhost());
  uint16_t port = ListeningPort(*host);
  ASSERT_NE(port, 0);
  const int exceptions = App().ExceptionCount();
  std::vector<std::unique_ptr<TJoin>> forms;
  std::vector<String> groupOf, guidOf;
  for (int i = 0; i < 5; ++i) {
    forms.push_back(std::make_unique<TJoin>());
    TJoin& form = *forms.back();
    form.Build();
    form.Control("txtPort").SetText(std::to_string(port));
    form.Control("btnConnect").Click();
    ASSERT_TRUE(PumpUntil([&] { return Connected(form) && !LogLines(form).empty(); })) << AllStatus(form);
    const String welcome = LogLines(form)[0];
    size_t in = welcome.rfind(" members in ");
    ASSERT_EQ(welcome.rfind("Welcome to new member: ", 0), 0u) << welcome;
    ASSERT_NE(in, String::npos) << welcome;
    groupOf.push_back(welcome.substr(in + 12, welcome.size() - in - 13));
    guidOf.push_back(welcome.substr(23, 32));
  }
  // Later welcomes of its group reach a member too: start from an empty Log
  // (broadcast "All Members Groups" as a marker everyone gets).
  int markers = 0;
  auto settle = [&] {
    host->Control("cboBroadcast").SetItemIndex(0);
    host->Control("btnBroadcast").Click();
    ++markers;
    for (auto& f : forms) {
      if (!f) continue;
      ASSERT_TRUE(PumpUntil([&] {
        std::vector<String> lines = LogLines(*f);
        return std::count(lines.begin(), lines.end(), String("Hello members group")) == markers;
      })) << f->Control("Log").Text();
    }
  };
  settle();
  size_t leaver = 0, stayer = 0;
  for (size_t i = 0; i < forms.size() && !stayer; ++i)
    for (size_t j = i + 1; j < forms.size() && !stayer; ++j)
      if (groupOf[i] == groupOf[j]) leaver = i, stayer = j;
  ASSERT_NE(stayer, 0u) << "five members in four groups";
  const int remaining = int(std::count(groupOf.begin(), groupOf.end(), groupOf[leaver])) - 1;
  std::vector<size_t> before(forms.size());
  for (size_t i = 0; i < forms.size(); ++i) before[i] = LogLines(*forms[i]).size();

  forms[leaver]->Control("btnDisconnect").Click();
  ASSERT_TRUE(PumpUntil([&] { return Disconnected(*forms[leaver]); }));
  // Every other member of the group gets it, before the marker below.
  for (size_t i = 0; i < forms.size(); ++i) {
    if (i != leaver && groupOf[i] == groupOf[leaver]) {
      ASSERT_TRUE(PumpUntil([&] { return LogLines(*forms[i]).size() > before[i]; })) << i;
    }
  }
  EXPECT_EQ(LogLines(*forms[stayer])[before[stayer]], "Member " + guidOf[leaver] + " has disconnected.There are " +
                                                          std::to_string(remaining) + " members in " +
                                                          groupOf[leaver] + ".");
  // A marker after the departure: the other groups got nothing before it.
  forms[leaver].reset();
  settle();
  for (size_t i = 0; i < forms.size(); ++i) {
    if (!forms[i]) continue;
    SCOPED_TRACE(i);
    std::vector<String> lines = LogLines(*forms[i]);
    size_t extra = lines.size() - before[i];
    EXPECT_EQ(extra, groupOf[i] == groupOf[leaver] ? 2u : 1u) << forms[i]->Control("Log").Text();
  }
  EXPECT_EQ(App().ExceptionCount(), exceptions) << App().LastExceptionMessage();
  // The windows go while connected.
  forms.clear();
}
