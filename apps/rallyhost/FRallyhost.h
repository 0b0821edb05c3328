// The rallyhost window: a WebSocket and HTTP server on port 5422 whose
// members join one of four groups at random; buttons broadcast to groups
// chosen by mask, start and stop the server and open a browser at the chat
// page the server answers.
#pragma once

#include <mutex>

#include "apps/gui/nyxGui.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {

// The window's description.
gui::TFormDescription RallyhostFormDescription();

// Fills each "<#name ...>" of aTemplate with tag(name), in one pass.
String ProduceContent(const String& aTemplate, const std::function<String(const String& name)>& tag);

struct TRallyhostSettings {
  // Empty: every local address.
  String BindIP;
  // Replaces the stored port text before FormCreate when not empty.
  String PortText;
  // FormCreate presses Start.
  bool StartOnCreate = true;
  // Serves every connection from the event engine's threads (EngineThreads,
  // 0: twice the processors) instead of a thread each.
  bool Engine = false;
  int32_t EngineThreads = 0;
};

class TForm16 : public gui::TForm {
 public:
  explicit TForm16(TRallyhostSettings settings = {});
  ~TForm16() override;

  TnyxWSHTTPServer* Server() const { return FServer; }
  // "http://host:port" as the edit fields give it.
  String PageAddress();

  void btnStartClick();
  void btnStopClick();
  void btnBroadcastClick();
  void OpenBrowser(const String& browser);

 protected:
  void DefineComponents() override;
  void FormCreate() override;

 private:
  void ServerStartup(TObject* Sender);
  void ServerShutdown(TObject* Sender);
  void ServerConnect(TnyxWSConnection* Connection);
  void ServerCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo);
  void OnGroupClientRemoved(TObject* Sender, TnyxWSServerGroupItem* aGroup, TnyxWSConnection* aConnection);
  String GetRandomGroup();
  // The request threads read host and port from here, never from the
  // widgets; the main thread renews it whenever an edit changes.
  void TakeAddressSnapshot();

  TRallyhostSettings FSettings;
  TnyxWSHTTPServer* FServer = nullptr;
  std::mutex FAddressLock;
  String FHost, FPort;
};

}  // namespace nyx
