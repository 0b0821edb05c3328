// The rallyjoin window: a WebSocket client that joins the rallyhost demo
// server and lists every text the server sends it (the welcome of the group
// it was put in, departures from that group, broadcasts).
//
// The status texts given to DoLog ("#connected", "#disconnected",
// "#error: ...", "#exception: ...") are shown nowhere in the window; they
// go to stdout as trace lines ("status: #connected"), like
// everything else the window shows, and are kept for the tests.
#pragma once

#include <vector>

#include "apps/gui/nyxGui.h"
#include "websocket/nyxWebSocket_ClientComponent.h"

namespace nyx::rallyjoin {

// The window's description.
gui::TFormDescription RallyjoinFormDescription();

class TForm16 : public gui::TForm {
 public:
  TForm16();
  ~TForm16() override;

  TnyxWebSocketClient* Client() const { return FClient; }
  // The texts given to DoLog, oldest first.
  const std::vector<String>& StatusTexts() const { return FStatusTexts; }

  void btnConnectClick();
  void btnDisconnectClick();

 protected:
  void DefineComponents() override;
  void FormCreate() override;

 private:
  void ClientConnect(TnyxWSConnection* Connection);
  void ClientDisconnect(TnyxWSConnection* Connection, int32_t Code);
  void ClientMessage(TnyxWSConnection* Connection, const String& Text);
  void ClientError(TnyxWSConnection* Connection, const String& Error);
  void ClientException(TnyxWSConnection* Connection, const Exception& E);
  void DoLog(const String& aText);

  TnyxWebSocketClient* FClient = nullptr;
  std::vector<String> FStatusTexts;
};

}  // namespace nyx::rallyjoin
