// The OAuth2 client against an authorization server that the runner
// (tests/integration/node/oauth2_client_interop.mjs) starts:
//
//   oauth2_client_peer MODE ISSUER CA [HTTP_URL WS_PORT]
//
// ISSUER is the server's https base URL (endpoints /authorize and /token),
// CA the certificate its TLS is checked against. The browser is the runner:
// the URL the client would open is printed as "open <url>". Modes:
//   cc        client-credentials grant; prints "token <Authorization>".
//   code      code grant, then a refresh, then the refresh the timer makes
//             (the runner answers refreshes with expires_in 1); then Stop.
//   badstate  code grant whose redirect the runner spoils; prints the
//             consumer's error and whether the listener still runs.
//   bearer    client credentials for TnyxIdHTTP (GET HTTP_URL, prints the
//             body) and the WebSocket client (connects to 127.0.0.1:WS_PORT).
//   browser   code grant for an app the runner registers once it knows the
//             listener: prints "listen <redirect URL>", reads "<client id>
//             <client secret>", runs the grant, then refreshes on each
//             "refresh" line until its input closes; then Stop.
// Every event is printed as one line; exits 0 when the mode's steps passed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "auth/nyxHTTP_OAuth2_Client.h"
#include "websocket/nyxHTTP_Client.h"
#include "websocket/nyxWebSocket_ClientComponent.h"

using namespace nyx;

namespace {

std::mutex gLock;
std::condition_variable gChanged;
int gRefreshes = 0;

// The listener starts before the grant, so the runner can register its URL.
class TBrowserClient : public TnyxHTTPComponentClient_OAuth2 {
 public:
  using TnyxHTTPComponentClient_OAuth2::StartLocalServer;
};

void Print(const String& aLine) {
  std::lock_guard guard(gLock);
  std::printf("%s\n", aLine.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: oauth2_client_peer MODE ISSUER CA [HTTP_URL WS_PORT]\n");
    return 2;
  }
  const String mode = argv[1];
  const String issuer = argv[2];
  SetOpenWebBrowserHook([](const String& aURL) {
    Print("open " + aURL);
    return true;
  });

  auto* client = new TBrowserClient();
  client->AuthorizationServerOptions()->AuthURL = issuer + "/authorize";
  client->AuthorizationServerOptions()->TokenURL = issuer + "/token";
  client->AuthorizationServerOptions()->Scope()->Add("read");
  client->AuthorizationServerOptions()->Scope()->Add("write");
  client->LocalServerOptions()->Port = 0;
  client->OAuth2Options()->ClientId = "nyx-client";
  client->OAuth2Options()->ClientSecret = "s&cret=1";
  client->OAuth2Options()->GrantType = mode == "cc" || mode == "bearer" ? auth2ClientCredentials : auth2Code;
  client->HTTPClientOptions()->TLSOptions()->VerifyCertificate = true;
  client->HTTPClientOptions()->TLSOptions()->RootCertFile = argv[3];
  client->OnAfterAccessToken = [](TObject*, const String& aToken, const String& aType, const String& aExpires,
                                  const String& aRefresh, const String&, const String&, bool&) {
    Print("access " + aType + " " + aExpires + " " + (aRefresh.empty() ? "no-refresh" : "refresh") + " " + aToken);
  };
  client->OnAfterRefreshToken = [](TObject*, const String& aToken, const String& aType, const String& aExpires,
                                   const String&, const String&, const String&, bool&) {
    Print("refreshed " + aType + " " + aExpires + " " + aToken);
    std::lock_guard guard(gLock);
    ++gRefreshes;
    gChanged.notify_all();
  };
  client->OnAfterAuthorizeCode = [](TObject*, const String& aCode, const String&, const String&, const String&,
                                    bool&) { Print("code " + aCode); };
  client->OnErrorAuthorizeCode = [](TObject*, const String& e, const String& d, const String&, const String&,
                                    const String&) { Print("autherror " + e + "|" + d); };
  client->OnErrorAccessToken = [](TObject*, const String& e, const String& d, const String&, const String&) {
    Print("tokenerror " + e + "|" + d);
  };
  client->OnErrorRefreshToken = client->OnErrorAccessToken;

  bool passed = false;
  try {
    if (mode == "browser") {
      client->StartLocalServer();
      Print("listen " + client->GetRedirectURL());
      std::string line;
      std::getline(std::cin, line);
      const size_t blank = line.find(' ');
      client->OAuth2Options()->ClientId = line.substr(0, blank);
      client->OAuth2Options()->ClientSecret = blank == std::string::npos ? String() : line.substr(blank + 1);
    }
    if (mode == "cc" || mode == "code" || mode == "badstate" || mode == "browser") {
      TnyxAuthTokenWait wait;
      wait.Attach(client);
      client->Start();
      try {
        passed = wait.WaitFor(30000);
        Print("token " + wait.Authorization());
      } catch (const Exception& E) {
        Print("waiterror " + E.Message());
        passed = mode == "badstate";
      }
      if (mode == "code" && passed) {
        client->Refresh(client->RefreshToken());
        std::unique_lock guard(gLock);
        passed = gChanged.wait_for(guard, std::chrono::seconds(20), [] { return gRefreshes >= 2; });
      }
      std::string line;
      int wanted = 0;
      while (mode == "browser" && passed && std::getline(std::cin, line)) {
        if (line != "refresh") continue;
        ++wanted;
        client->Refresh(client->RefreshToken());
        std::unique_lock guard(gLock);
        passed = gChanged.wait_for(guard, std::chrono::seconds(20), [wanted] { return gRefreshes >= wanted; });
      }
      if (mode == "code" || mode == "browser") {
        client->Stop();
        Print(String("stopped timer ") + IntToStr(client->RefreshTimerInterval()) + " listener " +
              (client->LocalServerActive() ? "on" : "off"));
      }
      if (mode == "badstate") Print(String("listener ") + (client->LocalServerActive() ? "on" : "off"));
    } else if (mode == "bearer" && argc >= 6) {
      auto* http = new TnyxIdHTTP();
      http->Authentication()->Token()->OAuth = client;
      Print("http " + http->Get(argv[4]));
      http->Free();
      auto* ws = new TnyxWebSocketClient();
      ws->SetNotifyEvents(neNoSync);
      ws->Host = "127.0.0.1";
      ws->Port = int32_t(std::strtol(argv[5], nullptr, 10));
      ws->Options()->SetParameters("/oauth");
      ws->Authentication()->Enabled = true;
      ws->Authentication()->Token()->Enabled = true;
      ws->Authentication()->Token()->OAuth = client;
      ws->OnException = [](TnyxWSConnection*, const Exception& e) { Print("ws exception " + e.Message()); };
      passed = ws->Connect(10000);
      Print(String("ws ") + (passed ? "connected" : "refused"));
      if (passed) ws->Disconnect(5000);
      ws->Free();
    }
  } catch (const std::exception& E) {
    Print(String("exception ") + E.what());
    passed = false;
  }
  client->Free();
  return passed ? 0 : 1;
}
