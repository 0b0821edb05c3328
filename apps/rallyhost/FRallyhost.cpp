/*
 * Runs a small window that starts and stops a WebSocket and HTTP server, hands out a chat page and
 * sends messages to groups of connections. The form description supplies the controls,
 * DefineComponents creates the server and ties its events and the buttons to methods, and
 * FormCreate applies the settings. Starting and stopping go through the server, whose startup and
 * shutdown events then switch the buttons. Page requests do not read the widgets: they use a copy
 * of host and port that TakeAddressSnapshot keeps under a lock. The destructor frees the server
 * while the widgets still exist.
 */
#include "apps/rallyhost/FRallyhost.h"

#include <cstdio>
#include <string_view>

#include "platform/Resources.h"

namespace nyx {

namespace rallyhost_web {
// Generated from the program's own manifest (apps/rallyhost/CMakeLists.txt).
extern const TResourceEntry GResourceTable[];
// The table is declared without a bound, so its length has to come along separately.
extern const size_t GResourceCount;
}  // namespace rallyhost_web

namespace {

using gui::TControlKind;

// The page and the libraries it loads; null when the build had no copy.
const TResourceEntry* WebFile(std::string_view name) {
  for (size_t i = 0; i < rallyhost_web::GResourceCount; ++i)
    if (rallyhost_web::GResourceTable[i].Name == name) return &rallyhost_web::GResourceTable[i];
  return nullptr;
}

// Copies exactly Size bytes, so the data needs no closing null. A missing entry gives an empty
// string; ServerCommandGet calls WebFile first where it must tell the two apart.
String WebText(std::string_view name) {
  const TResourceEntry* entry = WebFile(name);
  return entry ? String(reinterpret_cast<const char*>(entry->Data), entry->Size) : String();
}

// The masks and the name in btnBroadcastClick are written to fit these names, and GetRandomGroup
// draws among exactly four. Change them together.
const char* const kGroups[] = {"group", "group/level", "group/level/sub-level-1", "group/level/sub-level-2"};

}  // namespace

// The names are the keys that TForm16 passes to Control(), which asserts on an unknown one, so a
// rename here must be followed there. btnStop starts disabled because the server is not running
// yet.
gui::TFormDescription RallyhostFormDescription() {
  gui::TFormDescription desc;
  desc.Caption = "Rally Host";
  desc.ClientWidth = 472;
  desc.ClientHeight = 252;
  desc.Centered = true;
  desc.Controls = {
      gui::Control("Label1", TControlKind::Label, 24, 104, 0, 0, "Port"),
      gui::Control("Label3", TControlKind::Label, 24, 58, 0, 0, "Host"),
      gui::Control("btnStart", TControlKind::Button, 24, 27, 75, 25, "Start", 0),
      gui::Control("btnStop", TControlKind::Button, 24, 194, 75, 25, "Stop", 1, false),
      gui::Control("txtPort", TControlKind::Edit, 24, 123, 75, 21, "5422", 2),
      gui::Control("btnChrome", TControlKind::Button, 382, 27, 75, 25, "Chrome", 3),
      gui::Control("btnFirefox", TControlKind::Button, 382, 79, 75, 25, "Firefox", 4),
      gui::Control("btnSafari", TControlKind::Button, 382, 139, 75, 25, "Safari", 5),
      gui::Control("btnEdge", TControlKind::Button, 382, 194, 75, 25, "Edge", 6),
      gui::Control("txtHost", TControlKind::Edit, 24, 77, 75, 21, "127.0.0.1", 7),
      gui::Control("btnBroadcast", TControlKind::Button, 129, 27, 120, 25, "Broadcast Message", 8),
      gui::Control("cboBroadcast", TControlKind::ComboBox, 144, 58, 232, 0, "", 9),
  };
  // Relies on the drop-down list being the last row above; a row added after it would receive the
  // items instead. Their order is the case order in btnBroadcastClick.
  desc.Controls.back().Items = {"All Members Groups", "Only Members Group/level", "Only Members Group/level/sub-level",
                                "Only Members Group/level/sub-level-1"};
  desc.Controls.back().ItemIndex = 0;
  return desc;
}

String ProduceContent(const String& aTemplate, const std::function<String(const String& name)>& tag) {
  String out;
  out.reserve(aTemplate.size());
  size_t pos = 0;
  for (;;) {
    size_t open = aTemplate.find("<#", pos);
    size_t close = open == String::npos ? String::npos : aTemplate.find('>', open + 2);
    if (close == String::npos) {
      // Reached when no further tag opens or the last one is never closed; the rest is then copied
      // as it is, an unclosed tag included.
      out.append(aTemplate, pos);
      return out;
    }
    out.append(aTemplate, pos, open - pos);
    // The name ends at the first blank; parameters may follow.
    String inner = aTemplate.substr(open + 2, close - open - 2);
    out += tag ? tag(inner.substr(0, inner.find_first_of(" \t\r\n"))) : String();
    pos = close + 1;
  }
}

TForm16::TForm16(TRallyhostSettings settings) : TForm(RallyhostFormDescription()), FSettings(std::move(settings)) {}

TForm16::~TForm16() {
  // The server goes first: its shutdown must find the widgets whole or be
  // told they are going.
  MarkDestroying();
  // Null when Build never ran. The base destructor would set the destroying flag too late for
  // ServerShutdown, hence MarkDestroying above.
  if (FServer) {
    TnyxWSHTTPServer* server = FServer;
    server->Free();
    FServer = nullptr;
  }
}

// Called by Build once the controls exist, so the lookups below succeed. The server is in the
// loading state while its properties are set and leaves it when this method has returned.
void TForm16::DefineComponents() {
  FServer = Loading(new TnyxWSHTTPServer());
  FServer->SetPort(5422);
  FServer->SetNotifyEvents(neAsynchronous);
  FServer->Options()->HTMLFiles = true;
  FServer->IOHandlerOptions()->IOCP()->TimeOut = 10000;
  if (FSettings.Engine) {
    FServer->IOHandlerOptions()->IOHandlerType = iohIOCP;
    FServer->IOHandlerOptions()->IOCP()->IOCPThreads = FSettings.EngineThreads;
  }
  // An empty address adds no binding here and leaves the choice to the server.
  if (!FSettings.BindIP.empty()) FServer->Bindings()->Add()->SetIP(FSettings.BindIP);
  FServer->OnStartup = [this](TObject* s) { ServerStartup(s); };
  FServer->OnShutdown = [this](TObject* s) { ServerShutdown(s); };
  FServer->OnConnect = [this](TnyxWSConnection* c) { ServerConnect(c); };
  FServer->OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    ServerCommandGet(c, q, r);
  };

  Control("btnStart").OnClick = [this] { btnStartClick(); };
  Control("btnStop").OnClick = [this] { btnStopClick(); };
  Control("btnBroadcast").OnClick = [this] { btnBroadcastClick(); };
  Control("btnChrome").OnClick = [this] { OpenBrowser("chrome"); };
  Control("btnFirefox").OnClick = [this] { OpenBrowser("firefox"); };
  Control("btnSafari").OnClick = [this] { OpenBrowser("safari"); };
  Control("btnEdge").OnClick = [this] { OpenBrowser("msedge"); };
  // Each edit of host or port refreshes the copy that page requests use; without these two the
  // page would keep naming the old address.
  Control("txtHost").OnChange = [this] { TakeAddressSnapshot(); };
  Control("txtPort").OnChange = [this] { TakeAddressSnapshot(); };
}

void TForm16::FormCreate() {
  Randomize();
  // Comes before the optional start below, which reads the port from the edit.
  if (!FSettings.PortText.empty()) Control("txtPort").SetText(FSettings.PortText);
  // Needed even though OnChange does the same: the texts the edits were built with fired no
  // signal, so FHost and FPort would stay empty.
  TakeAddressSnapshot();
  FServer->Groups()->OnClientRemoved = [this](TObject* s, TnyxWSServerGroupItem* g, TnyxWSConnection* c) {
    OnGroupClientRemoved(s, g, c);
  };
  // Goes through the button and not straight to btnStartClick, so a failed start is reported like
  // a user's click and does not escape from Build.
  if (FSettings.StartOnCreate) Control("btnStart").Click();
}

// Main thread only, as it reads widgets. The lock covers just the two assignments, so a reader
// gets a matching pair of host and port and hardly waits.
void TForm16::TakeAddressSnapshot() {
  String host = Control("txtHost").Text();
  String port = Control("txtPort").Text();
  std::lock_guard guard(FAddressLock);
  FHost = host;
  FPort = port;
}

// Built from the edits as they stand at the moment of the call.
String TForm16::PageAddress() { return "http://" + Control("txtHost").Text() + ":" + Control("txtPort").Text(); }

void TForm16::btnStartClick() {
  int32_t port = StrToInt(Control("txtPort").Text());
  // Must come before the cast to 16 bits, which would wrap: 70000 would turn into 4464. The
  // exception leaves through Run and is shown to the user.
  if (port < 0 || port > 65535) throw EConvertError("'" + Control("txtPort").Text() + "' is not a valid port");
  FServer->SetPort(uint16_t(port));
  // Bindings carry their own port, so those that exist already, from BindIP or an earlier start,
  // have to follow a changed edit.
  for (int32_t i = 0; i < FServer->Bindings()->Count(); ++i) FServer->Bindings()->Items(i)->SetPort(uint16_t(port));
  const String where = (FSettings.BindIP.empty() ? String("every local address") : FSettings.BindIP) + " port " +
                       IntToStr(port);
  try {
    FServer->SetActive(true);
  } catch (const Exception&) {
    // The dialog and the terminal get this, the cause chained behind it.
    Exception failed("Could not start the server on " + where + ".");
    // current_exception() is valid inside the catch block, so the cause is attached here before
    // the new exception replaces it.
    failed.SetInnerException(std::current_exception());
    throw failed;
  }
  // What the server really listens on: port 0 picks one, an empty address
  // may give one socket per address family.
  for (int32_t i = 0; i < FServer->Bindings()->Count(); ++i) {
    TIdSocketHandle* b = FServer->Bindings()->Items(i);
    // IPv6 addresses contain colons; the brackets keep the port apart, as in [::1]:5422.
    const String ip = b->IPVersion() == Id_IPv6 ? "[" + b->IP() + "]" : b->IP();
    gui::Trace("listening on " + ip + ":" + IntToStr(b->Port()));
  }
}

void TForm16::btnStopClick() { FServer->SetActive(false); }

// The buttons follow the server's events and not the clicks, so a start that fails leaves btnStart
// usable.
void TForm16::ServerStartup(TObject*) {
  Control("btnStart").SetEnabled(false);
  Control("btnStop").SetEnabled(true);
}

void TForm16::ServerShutdown(TObject*) {
  // Set when the destructor's Free brings the server down; the buttons of a dying form are left
  // alone.
  if (Destroying()) return;
  Control("btnStart").SetEnabled(true);
  Control("btnStop").SetEnabled(false);
}

// The argument must equal the number of entries in kGroups, as the result is used as an index
// without a check.
String TForm16::GetRandomGroup() { return kGroups[Random(4)]; }

// The connection joins before the message is put together, so the newcomer is in the group that is
// greeted. The null test covers a group that no longer exists by then.
void TForm16::ServerConnect(TnyxWSConnection* Connection) {
  String group = GetRandomGroup();
  // Refused for a connection that closed before this queued event ran.
  if (!FServer->Groups()->Add(group, Connection)) return;
  if (TnyxWSServerGroupItemPtr item = FServer->Groups()->GetGroupByName(group))
    item->BroadCast("Welcome to new member: " + Connection->Guid() + "." + " There are " +
                    IntToStr(item->Clients()->Count()) + " members in " + group + ".");
}

void TForm16::OnGroupClientRemoved(TObject*, TnyxWSServerGroupItem* aGroup, TnyxWSConnection* aConnection) {
  aGroup->BroadCast("Member " + aConnection->Guid() + " has disconnected." + "There are " +
                    IntToStr(aGroup->Clients()->Count()) + " members in " + aGroup->ID() + ".");
}

// Case numbers are positions in the Items list of the form description. The first three send by
// mask; the last one looks up one group by its exact name and sends nothing if there is none. No
// selection (-1) ends in default.
void TForm16::btnBroadcastClick() {
  switch (Control("cboBroadcast").ItemIndex()) {
    case 0: FServer->Groups()->BroadCast("*", "Hello members group"); break;
    case 1: FServer->Groups()->BroadCast("group/*", "Hello members group/*"); break;
    case 2:
      FServer->Groups()->BroadCast("group/level/sub-level*", "Hello members group group/level/sub-level*");
      break;
    case 3:
      if (TnyxWSServerGroupItemPtr item = FServer->Groups()->GetGroupByName("group/level/sub-level-1"))
        item->BroadCast("Hello members group sub-level-1");
      break;
    default: break;
  }
}

void TForm16::OpenBrowser(const String& browser) {
  // The plain name is the fallback list and the one used for safari. The others list the names a
  // browser may be installed under; OpenProgram tries them in order and starts the first that
  // runs.
  std::vector<String> names{browser};
  if (browser == "chrome") names = {"chrome", "google-chrome", "google-chrome-stable", "chromium", "chromium-browser"};
  if (browser == "firefox") names = {"firefox", "firefox-esr"};
  if (browser == "msedge") names = {"msedge", "microsoft-edge", "microsoft-edge-stable"};
  String error;
  String ran = gui::OpenProgram(names, {PageAddress()}, error);
  if (ran.empty()) {
    // Reported only: the window goes on as before.
    std::fprintf(stderr, "rallyhost: cannot open %s (%s)\n", browser.c_str(), error.c_str());
    gui::Trace("browser " + browser + " not started: " + error);
  } else {
    gui::Trace("browser " + ran + " " + PageAddress());
  }
}

// The three library paths are matched first. A request for another path gets the chat page with
// status 200, whatever the path.
void TForm16::ServerCommandGet(TIdContext*, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) {
  struct TLibrary {
    const char* Document;
    const char* Resource;
    const char* ContentType;
  };
  static const TLibrary kLibraries[] = {
      {"/jquery.mobile.css", "RALLYHOST_JQUERY_MOBILE_CSS", "text/css"},
      {"/jquery.js", "RALLYHOST_JQUERY_JS", "text/javascript"},
      {"/jquery.mobile.js", "RALLYHOST_JQUERY_MOBILE_JS", "text/javascript"},
  };
  for (const TLibrary& lib : kLibraries) {
    if (ARequestInfo->Document != lib.Document) continue;
    if (!WebFile(lib.Resource)) {
      // This build was made without the library (npm ci not run).
      AResponseInfo->SetResponseNo(404);
      AResponseInfo->ContentText = String(lib.Document) + " is not part of this build.";
      AResponseInfo->SetContentType("text/plain");
      return;
    }
    // As published: no tag scan.
    AResponseInfo->ContentText = WebText(lib.Resource);
    AResponseInfo->SetContentType(lib.ContentType);
    // The bytes as published: the default ISO-8859-1 would rewrite them.
    AResponseInfo->CharSet = "utf-8";
    AResponseInfo->SetResponseNo(200);
    return;
  }
  // Copied out so that the lock is not held while the template is filled in.
  String host, port;
  {
    std::lock_guard guard(FAddressLock);
    host = FHost;
    port = FPort;
  }
  AResponseInfo->ContentText = ProduceContent(WebText("RALLYHOST_CHAT_HTML"), [&](const String& tag) {
    if (tag == "host") return host;
    if (tag == "port") return port;
    // An unknown tag is replaced by nothing and does not show up in the page.
    return String();
  });
  AResponseInfo->SetContentType("text/html");
  AResponseInfo->CharSet = "utf-8";
  AResponseInfo->SetResponseNo(200);
}

}  // namespace nyx
