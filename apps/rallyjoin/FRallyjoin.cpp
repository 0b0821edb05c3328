#include "apps/rallyjoin/FRallyjoin.h"

namespace nyx::rallyjoin {

using gui::TControlKind;

gui::TFormDescription RallyjoinFormDescription() {
  gui::TFormDescription desc;
  desc.Caption = "Rally Join";
  desc.ClientWidth = 543;
  desc.ClientHeight = 286;
  desc.Centered = true;
  desc.MinimizeBox = true;
  desc.Controls = {
      gui::Control("Label3", TControlKind::Label, 114, 8, 0, 0, "Host:"),
      gui::Control("Label4", TControlKind::Label, 241, 8, 0, 0, "Port:"),
      gui::Control("Label6", TControlKind::Label, 22, 56, 0, 0, "Log"),
      gui::Control("btnConnect", TControlKind::Button, 24, 25, 75, 25, "Connect", 0),
      gui::Control("btnDisconnect", TControlKind::Button, 441, 25, 75, 25, "Disconnect", 1, false),
      gui::Control("txtHost", TControlKind::Edit, 114, 27, 121, 21, "127.0.0.1", 2),
      gui::Control("txtPort", TControlKind::Edit, 241, 27, 64, 21, "5422", 3),
      gui::Control("Log", TControlKind::Memo, 24, 75, 492, 190, "", 4),
  };
  return desc;
}

TForm16::TForm16() : TForm(RallyjoinFormDescription()) {}

TForm16::~TForm16() {
  // The client goes first, with its threads; its handlers touch no widget
  // from here on, and its queued events are dropped with it.
  MarkDestroying();
  if (FClient) {
    TnyxWebSocketClient* client = FClient;
    client->Free();
    FClient = nullptr;
  }
}

void TForm16::DefineComponents() {
  FClient = Loading(new TnyxWebSocketClient());
  FClient->Options()->SetParameters("/");
  // Without effect: Authentication.Enabled stays false.
  FClient->Authentication()->Basic()->Enabled = true;
  FClient->SetNotifyEvents(neAsynchronous);
  FClient->OnConnect = [this](TnyxWSConnection* c) { ClientConnect(c); };
  FClient->OnDisconnect = [this](TnyxWSConnection* c, int32_t code) { ClientDisconnect(c, code); };
  FClient->OnMessage = [this](TnyxWSConnection* c, const String& t) { ClientMessage(c, t); };
  FClient->OnError = [this](TnyxWSConnection* c, const String& e) { ClientError(c, e); };
  FClient->OnException = [this](TnyxWSConnection* c, const Exception& e) { ClientException(c, e); };

  Control("btnConnect").OnClick = [this] { btnConnectClick(); };
  Control("btnDisconnect").OnClick = [this] { btnDisconnectClick(); };
}

void TForm16::FormCreate() { Randomize(); }

void TForm16::btnConnectClick() {
  gui::TControl& log = Control("Log");
  log.SetText("");
  FClient->Host = Control("txtHost").Text();
  const String portText = Control("txtPort").Text();
  int32_t port = StrToInt(portText);
  // Would otherwise be cut to 16 bits and connect to another port.
  if (port < 0 || port > 65535) throw EConvertError("'" + portText + "' is not a valid port");
  FClient->Port = port;
  // Active := true, on the component's own helper thread: the name look-up
  // and the TCP connect then never hold up the window (an unreachable host
  // would for the system's connect time-out). The outcome arrives through
  // the events, on this thread.
  FClient->Start();
}

void TForm16::btnDisconnectClick() { FClient->SetActive(false); }

void TForm16::ClientConnect(TnyxWSConnection*) {
  if (Destroying()) return;
  DoLog("#connected");
  Control("btnConnect").SetEnabled(false);
  Control("btnDisconnect").SetEnabled(true);
}

void TForm16::ClientDisconnect(TnyxWSConnection*, int32_t) {
  if (Destroying()) return;
  DoLog("#disconnected");
  Control("btnConnect").SetEnabled(true);
  Control("btnDisconnect").SetEnabled(false);
}

void TForm16::ClientMessage(TnyxWSConnection*, const String& Text) {
  if (Destroying()) return;
  Control("Log").Append(Text);
}

void TForm16::ClientError(TnyxWSConnection*, const String& Error) { DoLog("#error: " + Error); }

void TForm16::ClientException(TnyxWSConnection*, const Exception& E) { DoLog("#exception: " + E.Message()); }

void TForm16::DoLog(const String& aText) {
  // Shown nowhere in the window (an empty operation); one trace
  // line on stdout for a terminal user and the tests (a socket error's
  // message has a line break).
  FStatusTexts.push_back(aText);
  String line = aText;
  for (size_t at; (at = line.find_first_of("\r\n")) != String::npos;)
    line.replace(at, line.compare(at, 2, "\r\n") == 0 ? 2 : 1, " ");
  gui::Trace("status: " + line);
}

}  // namespace nyx::rallyjoin
