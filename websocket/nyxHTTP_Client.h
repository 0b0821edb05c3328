// TnyxIdHTTP: the HTTP client the library's components use. On top of the
// TIdHTTP engine it chooses per request:
//   - a TLS handler for "https" URLs (any letter case), made once from
//     TLSOptions and released by a plain request;
//   - a proxy from Proxy: an HTTP proxy gets http:// requests in absolute
//     form (as forward proxies expect) and tunnels https:// ones with
//     CONNECT; a SOCKS 4/4A/5 proxy tunnels both;
//   - a traffic log (Log, LogOptions.FileName);
//   - a bearer token from the OAuth or JWT component of
//     Authentication.Token, which replaces any "Authorization" line;
//   - the User-Agent "Mozilla/5.0 (nyxWebSockets 4.6.1)".
//
// Unlike the other TLS options, TnyxIdHTTPTLS_Options verifies the server's
// certificate and name by default (VerifyCertificate true): a library
// client must not talk to whoever answers. Set it to false for self-signed
// test peers.
//
// The token components are plain references: the application keeps them
// alive while a client refers to them. A token that does not come within
// ReadTimeout ms is no error (the request goes without one); an error the
// component reports fails the request with "Error <e>. <description>".
#pragma once

#include <chrono>
#include <cstdint>

#include "http/nyxHTTP_Classes.h"
#include "http/nyxIdHTTP.h"
#include "platform/Owned.h"
#include "toolkit/nyxTCP_Classes.h"

namespace nyx {

class TIdIOHandlerSocket;
class TIdIOHandlerStack;
class TIdSSLIOHandlerSocketBase;
class TnyxIdLogFileClient;

inline constexpr const char* cnyxIdHTTPVersion = "4.6.1";
inline constexpr const char* cnyxIdHTTPUserAgent = "Mozilla/5.0 (nyxWebSockets 4.6.1)";
inline constexpr const char* RSnyxIdHTTPSChannelNotAvailable = "TLS through SChannel is not available on this system.";

class TnyxIdHTTPTLS_Options : public TnyxTCPTLS_Options {
  NYX_CLASSNAME(TnyxIdHTTPTLS_Options)
 public:
  TnyxIdHTTPTLS_Options() { VerifyCertificate = true; }
};

class TnyxHttpLogFile : public TnyxOptionObject<TnyxHttpLogFile> {
  NYX_CLASSNAME(TnyxHttpLogFile)
 public:
  String FileName;
  void CopyFrom(const TnyxHttpLogFile& src) { FileName = src.FileName; }
};

class TnyxHTTPAuthentication_Token : public TnyxOptionObject<TnyxHTTPAuthentication_Token> {
  NYX_CLASSNAME(TnyxHTTPAuthentication_Token)
 public:
  // Not owned (see above). With both set only OAuth is started.
  TnyxHTTPComponentClientAuthToken_Base* OAuth = nullptr;
  TnyxHTTPComponentClientAuthToken_Base* JWT = nullptr;
  int32_t ReadTimeout = 60000;
  void CopyFrom(const TnyxHTTPAuthentication_Token& src) {
    OAuth = src.OAuth;
    JWT = src.JWT;
    ReadTimeout = src.ReadTimeout;
  }
};

class TnyxIdHTTPAuthentication_Options : public TnyxOptionObject<TnyxIdHTTPAuthentication_Options> {
  NYX_CLASSNAME(TnyxIdHTTPAuthentication_Options)
 public:
  TnyxHTTPAuthentication_Token* Token() const { return FToken.get(); }
  void SetToken(const TnyxHTTPAuthentication_Token& aValue) { FToken->Assign(&aValue); }
  void CopyFrom(const TnyxIdHTTPAuthentication_Options& src) { FToken->Assign(src.FToken.get()); }

 private:
  TOwned<TnyxHTTPAuthentication_Token> FToken = MakeOwned<TnyxHTTPAuthentication_Token>();
};

class TnyxIdHTTP : public TIdHTTP {
  NYX_CLASSNAME(TnyxIdHTTP)
 public:
  explicit TnyxIdHTTP(TComponent* aOwner = nullptr);
  ~TnyxIdHTTP() override;

  const char* Version() const { return cnyxIdHTTPVersion; }

  bool Log() const { return FLog; }
  // Off frees the log at once.
  void SetLog(bool aValue);
  TnyxHttpLogFile* LogOptions() const { return FLogOptions.get(); }
  void SetLogOptions(const TnyxHttpLogFile& aValue) { FLogOptions->Assign(&aValue); }
  TnyxIdHTTPTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  void SetTLSOptions(const TnyxTCPTLS_Options& aValue) { FTLSOptions->Assign(&aValue); }
  TnyxIdHTTPAuthentication_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TnyxIdHTTPAuthentication_Options& aValue) { FAuthentication->Assign(&aValue); }
  TnyxHTTPProxy_Options* Proxy() const { return FProxy.get(); }
  void SetProxy(const TnyxHTTPProxy_Options& aValue) { FProxy->Assign(&aValue); }

  // A token used until aExpiry (a JWT's is renewed after it).
  void SetAuthToken(const String& aToken, const String& aTokenType, std::chrono::system_clock::time_point aExpiry);
  const String& AuthToken() const { return FAuthToken; }

  void PerformRequest(const String& AMethod, const String& AURL, TStream* ASource, TStream* AResponseContent,
                      const std::vector<int16_t>& AIgnoreReplies) override;

 protected:
  virtual void DoGetPassword(String& aPassword);
  // Gets a token when a component is set and puts it on the request.
  virtual void DoAuthorizationToken();

 private:
  void SetUpLog();
  void UseIOHandler(TIdIOHandlerSocket* aHandler);
  void ReleaseIOHandler();
  TIdSSLIOHandlerSocketBase* MakeTLSHandler();
  void SetUpProxy(TIdIOHandlerSocket& aHandler);
  // Proxy as the engine's ProxyParams, for a plain request in absolute form.
  void UseAbsoluteFormProxy();

  bool FLog = false;
  TnyxIdLogFileClient* FLogIntercept = nullptr;
  TIdSSLIOHandlerSocketBase* FTLSHandler = nullptr;
  TIdIOHandlerStack* FProxyIOHandler = nullptr;
  // ProxyParams were set from Proxy (and are cleared when it no longer applies).
  bool FOwnProxyParams = false;
  TOwned<TnyxHttpLogFile> FLogOptions = MakeOwned<TnyxHttpLogFile>();
  TOwned<TnyxIdHTTPTLS_Options> FTLSOptions = MakeOwned<TnyxIdHTTPTLS_Options>();
  TOwned<TnyxIdHTTPAuthentication_Options> FAuthentication = MakeOwned<TnyxIdHTTPAuthentication_Options>();
  TOwned<TnyxHTTPProxy_Options> FProxy = MakeOwned<TnyxHTTPProxy_Options>();
  String FAuthToken;
  String FAuthTokenType;
  std::chrono::system_clock::time_point FAuthTokenExpiry{};
  TnyxAuthTokenWait FTokenWait;
};

}  // namespace nyx
