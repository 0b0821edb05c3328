/*
 * Runs the local HTTP listener that receives an OAuth redirect, opens the authorization page in a
 * browser and builds the redirect URL and scope text from the option objects. StartLocalServer
 * creates the server once, binds it and records the port it got, which GetRedirectURL then reads.
 * Stopping keeps the server object for the next start, and only the destructor frees it.
 * FServerLock covers the server and FStopperLock the helper thread; the helper is joined before
 * FServerLock is taken, because it needs that lock itself.
 */
#include "auth/nyxHTTP_OAuth_Client.h"

#include <spawn.h>
#include <sys/wait.h>

#include "http/nyxHTTP_Helpers.h"
#include "http/nyxIdHTTPServerInfo.h"
#include "websocket/nyxWebSocket_Server.h"

extern char** environ;

namespace nyx {

namespace {

// The component whose listener handler runs on this thread, if any.
thread_local const TnyxHTTPComponentClient_OAuth* tHandlingComponent = nullptr;

// A function-local static is built on first use, so the hook can already be set from another
// file's static initializer.
std::mutex& BrowserHookLock() {
  static std::mutex lock;
  return lock;
}

TnyxOpenWebBrowserHook& BrowserHook() {
  static TnyxOpenWebBrowserHook hook;
  return hook;
}

bool RunXdgOpen(const String& aURL) {
  const char* argv[] = {"xdg-open", aURL.c_str(), nullptr};
  pid_t pid = 0;
  // The URL is passed as a single argument with no shell in between, so characters such as & keep
  // their plain meaning. posix_spawnp returns an error number, not -1, hence the test against 0.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, so EINTR retries; giving up there would leave the child
  // unreaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

String LocalURL(bool aSSL, const String& aIP, int32_t aPort) {
  return String(aSSL ? "https://" : "http://") + aIP + ":" + IntToStr(aPort);
}

}  // namespace

TnyxOpenWebBrowserHook SetOpenWebBrowserHook(TnyxOpenWebBrowserHook aHook) {
  std::lock_guard guard(BrowserHookLock());
  return std::exchange(BrowserHook(), std::move(aHook));
}

// ---- options ---------------------------------------------------------------------------

TnyxHTTPOAuthLogFile* TnyxHTTPOAuth_LocalServerOptions::LogOptions() {
  if (!FLogOptions) FLogOptions = MakeOwned<TnyxHTTPOAuthLogFile>();
  return FLogOptions.get();
}

String TnyxHTTPOAuth_LocalServerOptions::GetURL() const {
  if (!RedirectURL.empty()) return RedirectURL;
  return LocalURL(SSL, IP, Port);
}

void TnyxHTTPOAuth_LocalServerOptions::CopyFrom(const TnyxHTTPOAuth_LocalServerOptions& src) {
  IP = src.IP;
  RedirectURL = src.RedirectURL;
  Port = src.Port;
  SSL = src.SSL;
  FSSLOptions->Assign(src.FSSLOptions.get());
  // LogOptions() creates its object on first read and so is not const; copying can therefore
  // allocate the log options inside src.
  auto& from = const_cast<TnyxHTTPOAuth_LocalServerOptions&>(src);
  LogOptions()->Assign(from.LogOptions());
}

// The lines " openid" and "email " give "openid email"; an empty list gives an empty string.
String TnyxHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  String scope;
  for (int i = 0; i < FScope->Count(); ++i) {
    if (i > 0) scope += " ";
    scope += Trim(FScope->Strings(i));
  }
  return scope;
}

String TnyxHTTPOAuth_AuthorizationServer::GetScope() const { return EncodeURLParam(GetScopeUnEncoded()); }

void TnyxHTTPOAuth_AuthorizationServer::CopyFrom(const TnyxHTTPOAuth_AuthorizationServer& src) {
  AuthURL = src.AuthURL;
  TokenURL = src.TokenURL;
  FScope->Assign(src.FScope.get());
}

void TnyxHTTPClient_Options::CopyFrom(const TnyxHTTPClient_Options& src) {
  FTLSOptions->Assign(src.FTLSOptions.get());
  FLogOptions->Assign(src.FLogOptions.get());
}

// ---- component -------------------------------------------------------------------------

TnyxHTTPComponentClient_OAuth::TnyxHTTPComponentClient_OAuth(TComponent* AOwner)
    : TnyxHTTPComponentClientAuthToken_Base(AOwner),
      FAuthorizationServerOptions(MakeOwned<TnyxHTTPOAuth_AuthorizationServer>()),
      FLocalServerOptions(MakeOwned<TnyxHTTPOAuth_LocalServerOptions>()) {}

TnyxHTTPComponentClient_OAuth::~TnyxHTTPComponentClient_OAuth() {
  // Inside a destructor this virtual call runs this class's version, even if a derived class
  // overrides it.
  StopLocalServer();
  JoinStopper();
  std::lock_guard guard(FServerLock);
  if (FHTTPServer) std::exchange(FHTTPServer, nullptr)->Free();
}

void TnyxHTTPComponentClient_OAuth::Stop() { StopLocalServer(); }

bool TnyxHTTPComponentClient_OAuth::OpenWebBrowser(const String& aURL) {
  TnyxOpenWebBrowserHook hook;
  {
    // The hook is copied under the lock and called outside it, so a slow hook blocks nobody and
    // may itself call SetOpenWebBrowserHook.
    std::lock_guard guard(BrowserHookLock());
    hook = BrowserHook();
  }
  return hook ? hook(aURL) : RunXdgOpen(aURL);
}

void TnyxHTTPComponentClient_OAuth::DoLocalServerCommandGet(TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {}

void TnyxHTTPComponentClient_OAuth::StartLocalServer() {
  JoinStopper();
  std::lock_guard guard(FServerLock);
  TnyxHTTPOAuth_LocalServerOptions& options = *FLocalServerOptions;
  if (!FHTTPServer) {
    FHTTPServer = new TnyxWSHTTPServer();
    FHTTPServer->SetNotifyEvents(neNoSync);
    FHTTPServer->Options()->RaiseDisconnectExceptions = false;
    FHTTPServer->OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      // Marks this thread so that StopLocalServer can tell it is called from inside the handler.
      // Both exits clear the mark, or a later stop on this thread would be deferred needlessly.
      tHandlingComponent = this;
      try {
        DoLocalServerCommandGet(c, q, r);
      } catch (...) {
        tHandlingComponent = nullptr;
        throw;
      }
      tHandlingComponent = nullptr;
    };
  }
  FHTTPServer->LogFile()->Enabled = options.LogOptions()->Enabled;
  FHTTPServer->LogFile()->FileName = options.LogOptions()->FileName;
  // A running listener takes over only the log settings above; changed port, IP or SSL options
  // apply after a stop and a new start.
  if (FHTTPServer->Active()) return;
  FHTTPServer->SetPort(uint16_t(options.Port));
  FHTTPServer->SetSSLOptions(*options.SSLOptions());
  FHTTPServer->SetSSL(options.SSL);
  FHTTPServer->Bindings()->Clear();
  TIdSocketHandle* binding = FHTTPServer->Bindings()->Add();
  binding->SetIP(options.IP);
  binding->SetPort(uint16_t(options.SSL ? options.SSLOptions()->Port : options.Port));
  FHTTPServer->SetActive(true);
  // Read back after activation, since with Port 0 the real port is known only then.
  FBoundPort.store(FHTTPServer->Bindings()->Items(0)->Port());
}

void TnyxHTTPComponentClient_OAuth::StopLocalServer() {
  if (tHandlingComponent == this) {
    // Our own connection thread: the deactivation waits for it, so it runs
    // elsewhere once the handler has returned.
    std::lock_guard guard(FStopperLock);
    // A second stop from the handler keeps the existing helper: assigning to a joinable
    // std::thread would terminate the process.
    if (!FStopper.joinable()) FStopper = std::thread([this] { DeactivateLocalServer(); });
    return;
  }
  JoinStopper();
  DeactivateLocalServer();
}

void TnyxHTTPComponentClient_OAuth::DeactivateLocalServer() {
  std::lock_guard guard(FServerLock);
  if (!FHTTPServer || !FHTTPServer->Active()) return;
  FHTTPServer->SetActive(false);
  FHTTPServer->Bindings()->Clear();
}

void TnyxHTTPComponentClient_OAuth::JoinStopper() {
  std::thread stopper;
  {
    std::lock_guard guard(FStopperLock);
    // Moved out so that the join runs without the lock. Otherwise a handler calling
    // StopLocalServer would wait for FStopperLock while the helper waits for that handler.
    stopper = std::move(FStopper);
  }
  if (stopper.joinable()) stopper.join();
}

bool TnyxHTTPComponentClient_OAuth::LocalServerActive() {
  // Waits for a deferred stop first, so the answer doesn't report a listener that is just going
  // down.
  JoinStopper();
  std::lock_guard guard(FServerLock);
  return FHTTPServer && FHTTPServer->Active();
}

String TnyxHTTPComponentClient_OAuth::GetRedirectURL() {
  // No lock: the listener's handler asks while Stop may hold it.
  const TnyxHTTPOAuth_LocalServerOptions& options = *FLocalServerOptions;
  if (!options.RedirectURL.empty() || options.Port != 0) return options.GetURL();
  return LocalURL(options.SSL, options.IP, FBoundPort.load());
}

}  // namespace nyx
