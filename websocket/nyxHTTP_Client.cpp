/*
 * Prepares a request before the inherited engine sends it: first the bearer token, then the
 * traffic log, then the I/O handler and proxy that the URL and the Proxy options call for.
 * PerformRequest drives these steps in that order and calls the base class last. The handlers and
 * the log made here belong to this class and can outlive a request, so each branch must undo what
 * an earlier request left behind. They are detached from the connection before they are freed.
 */
#include "websocket/nyxHTTP_Client.h"

#include <cctype>

#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdSocks.h"
#include "toolkit/nyxIdLogFileBase.h"
#include "toolkit/nyxIdSSLOpenSSL.h"
#include "websocket/nyxWebSocket_ClientProxy.h"
#include "websocket/nyxWebSocket_TLS.h"

namespace nyx {

namespace {
bool IsSecureURL(const String& aURL) {
  static constexpr char cScheme[] = "HTTPS";
  if (aURL.size() < 5) return false;
  for (size_t i = 0; i < 5; ++i)
    if (std::toupper(static_cast<unsigned char>(aURL[i])) != cScheme[i]) return false;
  return true;
}
}  // namespace

TnyxIdHTTP::TnyxIdHTTP(TComponent* aOwner) : TIdHTTP(aOwner) { Request().UserAgent = cnyxIdHTTPUserAgent; }

TnyxIdHTTP::~TnyxIdHTTP() {
  try {
    if (Connected()) Disconnect();
  } catch (const Exception&) {
  }
  // The log goes first, while the handlers it has to be taken off still exist.
  SetLog(false);
  ReleaseIOHandler();
  if (FProxyIOHandler) {
    FProxyIOHandler->Free();
    FProxyIOHandler = nullptr;
  }
}

// Turning the log on only stores the flag; SetUpLog creates the log at the next request.
void TnyxIdHTTP::SetLog(bool aValue) {
  FLog = aValue;
  if (!aValue && FLogIntercept) {
    // Every handler that carried the log lets go of it first: the
    // connection refuses to drop an intercept a handler still has.
    for (TIdIOHandler* handler : {IOHandler(), static_cast<TIdIOHandler*>(FTLSHandler),
                                  static_cast<TIdIOHandler*>(FProxyIOHandler)})
      if (handler) handler->SetIntercept(nullptr);
    SetIntercept(nullptr);
    FLogIntercept->Free();
    FLogIntercept = nullptr;
  }
}

void TnyxIdHTTP::SetAuthToken(const String& aToken, const String& aTokenType,
                              std::chrono::system_clock::time_point aExpiry) {
  FAuthToken = aToken;
  FAuthTokenType = aTokenType;
  FAuthTokenExpiry = aExpiry;
}

void TnyxIdHTTP::DoGetPassword(String& aPassword) { aPassword = FTLSOptions->Password; }

void TnyxIdHTTP::DoAuthorizationToken() {
  TnyxHTTPAuthentication_Token* token = FAuthentication->Token();
  TnyxHTTPComponentClientAuthToken_Base* producer = token->OAuth ? token->OAuth : token->JWT;
  if (!producer) return;
  const auto now = std::chrono::system_clock::now();
  // Only a JWT runs out here; an OAuth token is stored with the latest possible time.
  if (token->JWT && !FAuthToken.empty() && now > FAuthTokenExpiry) FAuthToken.clear();
  if (FAuthToken.empty()) {
    FTokenWait.Attach(producer);
    producer->Start();
    if (FTokenWait.WaitFor(token->ReadTimeout)) {
      // The lifetime counts from before the wait: with 60 seconds and a token that took 10 to
      // arrive, renewal is due 50 seconds after arrival.
      const int32_t lifetime = token->JWT ? token->JWT->TokenLifetime() : 0;
      SetAuthToken(FTokenWait.Token(), FTokenWait.TokenType(),
                   token->OAuth ? std::chrono::system_clock::time_point::max() : now + std::chrono::seconds(lifetime));
    }
  } else if (token->OAuth && !FTokenWait.Token().empty()) {
    // The OAuth component's refresh reports a new token to the same wait.
    FAuthToken = FTokenWait.Token();
    FAuthTokenType = FTokenWait.TokenType();
  }
  if (FAuthToken.empty()) return;
  TIdHeaderList& headers = Request().CustomHeaders();
  // Walks backwards so that a deletion does not shift lines still to be checked; 13 is the length
  // of "authorization".
  for (int i = headers.Count() - 1; i >= 0; --i)
    if (SameText(headers.Strings(i).substr(0, 13), "authorization")) headers.Delete(i);
  headers.Add("Authorization: " + FAuthTokenType + " " + FAuthToken);
}

void TnyxIdHTTP::SetUpLog() {
  if (FLog && !FLogIntercept) {
    auto* log = new TnyxIdLogFileClient(nullptr);
    try {
      ActivateClientLog(*log, FLogOptions->FileName);
    } catch (...) {
      log->Free();
      throw;
    }
    // Stored only once the log is active, so after a failure the next request tries again.
    FLogIntercept = log;
    SetIntercept(log);
  } else if (!FLog) {
    SetLog(false);
  }
}

void TnyxIdHTTP::UseIOHandler(TIdIOHandlerSocket* aHandler) {
  if (IOHandler() == aHandler) return;
  if (Connected()) Disconnect();
  // It takes the connection's intercept (the log, or none) as it is now.
  aHandler->SetIntercept(nullptr);
  SetIOHandler(aHandler);
  // This class frees its handlers itself, in ReleaseIOHandler and the destructor.
  SetManagedIOHandler(false);
}

// Frees the TLS handler but only detaches the proxy handler, which a later request can use again.
// A handler the application set itself stays in place.
void TnyxIdHTTP::ReleaseIOHandler() {
  TIdIOHandler* current = IOHandler();
  if (current && (current == FTLSHandler || current == FProxyIOHandler)) {
    if (Connected()) Disconnect();
    SetIOHandler(nullptr);
  }
  if (FTLSHandler) {
    FTLSHandler->Free();
    FTLSHandler = nullptr;
  }
}

TIdSSLIOHandlerSocketBase* TnyxIdHTTP::MakeTLSHandler() {
  TnyxIdHTTPTLS_Options* o = FTLSOptions.get();
  if (o->IOHandler == iohSChannel) throw Exception(RSnyxIdHTTPSChannelNotAvailable);
  auto* handler = new TIdSSLIOHandlerSocketOpenSSL(nullptr);
  try {
    // The engine names the host to check (URIToCheck) per connection.
    ApplyClientTLSOptions(*o, *handler);
    handler->OnGetPassword = [this](String& p) { DoGetPassword(p); };
  } catch (...) {
    handler->Free();
    throw;
  }
  return handler;
}

void TnyxIdHTTP::SetUpProxy(TIdIOHandlerSocket& aHandler) {
  // The handler keeps a copy of its own; ours goes at once.
  TIdCustomTransparentProxy* proxy = MakeTransparentProxy(*FProxy, nullptr);
  aHandler.SetTransparentProxy(proxy);
  proxy->Free();
}

void TnyxIdHTTP::UseAbsoluteFormProxy() {
  TIdProxyConnectionInfo& params = ProxyParams();
  params.SetProxyServer(FProxy->Host);
  params.SetProxyPort(FProxy->Port);
  params.ProxyUsername = FProxy->Username;
  params.ProxyPassword = FProxy->Password;
  params.BasicAuthentication = !FProxy->Username.empty();
  FOwnProxyParams = true;
}

void TnyxIdHTTP::PerformRequest(const String& AMethod, const String& AURL, TStream* ASource,
                                TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies) {
  DoAuthorizationToken();
  SetUpLog();
  if (IsSecureURL(AURL)) {
    // TLSOptions are applied only when the handler is made, so later changes wait until a plain
    // request has released it.
    if (!FTLSHandler) FTLSHandler = MakeTLSHandler();
    UseIOHandler(FTLSHandler);
    // The handler may come from an earlier request, so its proxy must be taken off when Proxy is
    // disabled now.
    if (FProxy->Enabled)
      SetUpProxy(*FTLSHandler);
    else
      FTLSHandler->SetTransparentProxy(nullptr);
  } else {
    if (FProxy->Enabled && FProxy->ProxyType == pxyHTTP) {
      // A forward proxy takes a plain request in absolute form; many allow
      // CONNECT to port 443 only.
      ReleaseIOHandler();
      UseAbsoluteFormProxy();
    } else if (FProxy->Enabled) {
      if (!FProxyIOHandler) FProxyIOHandler = new TIdIOHandlerStack(nullptr);
      if (FTLSHandler) ReleaseIOHandler();
      UseIOHandler(FProxyIOHandler);
      SetUpProxy(*FProxyIOHandler);
    } else {
      ReleaseIOHandler();
    }
  }
  // Clears ProxyParams only if UseAbsoluteFormProxy filled them; otherwise values the application
  // set stay as they are.
  if (!(FProxy->Enabled && FProxy->ProxyType == pxyHTTP && !IsSecureURL(AURL)) && FOwnProxyParams) {
    ProxyParams().Clear();
    FOwnProxyParams = false;
  }
  TIdHTTP::PerformRequest(AMethod, AURL, ASource, AResponseContent, AIgnoreReplies);
}

}  // namespace nyx
