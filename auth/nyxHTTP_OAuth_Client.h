// The base of the OAuth token components: the option objects, the local
// redirect listener (a WebSocket/HTTP server used for its HTTP side only)
// and the browser launch.
//
// The listener may be stopped from one of its own connection threads (a
// refused redirect stops it): that thread cannot wait for itself, so the
// deactivation then runs on a helper thread, joined by the next Start, Stop
// or the destructor.
//
// OpenWebBrowser goes through a process-wide hook (SetOpenWebBrowserHook),
// so tests can play the browser; the default runs "xdg-open URL" and waits
// for it, and takes exit code 0 as accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "http/nyxHTTP_Classes.h"
#include "platform/Owned.h"
#include "websocket/nyxHTTP_Client.h"
#include "websocket/nyxWebSocket_Classes_Options.h"

namespace nyx {

class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TnyxWSHTTPServer;

class TnyxHTTPOAuthSSL_Options : public TnyxWSSSL_Options {
  NYX_CLASSNAME(TnyxHTTPOAuthSSL_Options)
};

class TnyxHTTPOAuthLogFile : public TnyxTCPLogFile {
  NYX_CLASSNAME(TnyxHTTPOAuthLogFile)
};

class TnyxHTTPOAuth_LocalServerOptions : public TnyxOptionObject<TnyxHTTPOAuth_LocalServerOptions> {
  NYX_CLASSNAME(TnyxHTTPOAuth_LocalServerOptions)
 public:
  String IP = "127.0.0.1";
  // 0: the listener takes a free port, and the redirect URL names it.
  int32_t Port = 8080;
  String RedirectURL;
  bool SSL = false;
  TnyxHTTPOAuthSSL_Options* SSLOptions() const { return FSSLOptions.get(); }
  void SetSSLOptions(const TnyxWSSSL_Options& aValue) { FSSLOptions->Assign(&aValue); }
  // Made on first read.
  TnyxHTTPOAuthLogFile* LogOptions();
  void SetLogOptions(const TnyxTCPLogFile& aValue) { LogOptions()->Assign(&aValue); }
  // RedirectURL when set, else scheme://IP:Port.
  String GetURL() const;
  void CopyFrom(const TnyxHTTPOAuth_LocalServerOptions& src);

 private:
  TOwned<TnyxHTTPOAuthSSL_Options> FSSLOptions = MakeOwned<TnyxHTTPOAuthSSL_Options>();
  TOwned<TnyxHTTPOAuthLogFile> FLogOptions;
};

class TnyxHTTPOAuth_AuthorizationServer : public TnyxOptionObject<TnyxHTTPOAuth_AuthorizationServer> {
  NYX_CLASSNAME(TnyxHTTPOAuth_AuthorizationServer)
 public:
  String AuthURL;
  String TokenURL;
  TStringList* Scope() const { return FScope.get(); }
  void SetScope(const TStrings& aValue) { FScope->Assign(&aValue); }
  // The trimmed scope lines joined with one blank.
  String GetScopeUnEncoded() const;
  // The same as one URL parameter value.
  String GetScope() const;
  void CopyFrom(const TnyxHTTPOAuth_AuthorizationServer& src);

 private:
  TOwned<TStringList> FScope = MakeOwned<TStringList>();
};

class TnyxHTTPClient_Options : public TnyxOptionObject<TnyxHTTPClient_Options> {
  NYX_CLASSNAME(TnyxHTTPClient_Options)
 public:
  TnyxIdHTTPTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  void SetTLSOptions(const TnyxTCPTLS_Options& aValue) { FTLSOptions->Assign(&aValue); }
  TnyxHttpLogFile* LogOptions() const { return FLogOptions.get(); }
  void SetLogOptions(const TnyxHttpLogFile& aValue) { FLogOptions->Assign(&aValue); }
  void CopyFrom(const TnyxHTTPClient_Options& src);

 private:
  TOwned<TnyxIdHTTPTLS_Options> FTLSOptions = MakeOwned<TnyxIdHTTPTLS_Options>();
  TOwned<TnyxHttpLogFile> FLogOptions = MakeOwned<TnyxHttpLogFile>();
};

// True when the browser took the URL.
using TnyxOpenWebBrowserHook = std::function<bool(const String& aURL)>;
// Replaces the browser launch for the whole process; an empty hook restores
// xdg-open. Returns the hook that was there.
TnyxOpenWebBrowserHook SetOpenWebBrowserHook(TnyxOpenWebBrowserHook aHook);

class TnyxHTTPComponentClient_OAuth : public TnyxHTTPComponentClientAuthToken_Base {
  NYX_CLASSNAME(TnyxHTTPComponentClient_OAuth)
 public:
  explicit TnyxHTTPComponentClient_OAuth(TComponent* AOwner = nullptr);
  ~TnyxHTTPComponentClient_OAuth() override;

  TnyxHTTPOAuth_AuthorizationServer* AuthorizationServerOptions() const { return FAuthorizationServerOptions.get(); }
  void SetAuthorizationServerOptions(const TnyxHTTPOAuth_AuthorizationServer& aValue) {
    FAuthorizationServerOptions->Assign(&aValue);
  }
  TnyxHTTPOAuth_LocalServerOptions* LocalServerOptions() const { return FLocalServerOptions.get(); }
  void SetLocalServerOptions(const TnyxHTTPOAuth_LocalServerOptions& aValue) { FLocalServerOptions->Assign(&aValue); }

  void Start() override = 0;
  virtual void Stop();
  // True while the redirect listener accepts connections.
  bool LocalServerActive();
  // The redirect URL the authorization server is given: LocalServerOptions'
  // GetURL, naming the port the listener took when Port is 0.
  String GetRedirectURL();

  static bool OpenWebBrowser(const String& aURL);

 protected:
  // The listener's GET handler, on its connection thread.
  virtual void DoLocalServerCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo);
  virtual void StartLocalServer();
  virtual void StopLocalServer();

 private:
  void DeactivateLocalServer();
  void JoinStopper();

  std::mutex FServerLock;
  TnyxWSHTTPServer* FHTTPServer = nullptr;
  std::atomic<uint16_t> FBoundPort{0};
  std::mutex FStopperLock;
  std::thread FStopper;
  TOwned<TnyxHTTPOAuth_AuthorizationServer> FAuthorizationServerOptions;
  TOwned<TnyxHTTPOAuth_LocalServerOptions> FLocalServerOptions;
};

}  // namespace nyx
