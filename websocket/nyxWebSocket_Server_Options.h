// Option objects of the server component: connection behaviour, origins,
// queue levels, authentication, browser fall-backs, HTTP/2, uploads, thread
// pool, I/O model and load balancer.
//
// Plain value holders, as those of websocket/nyxWebSocket_Classes_Options.h:
// defaults from the constructor, Assign from the same class (or one derived
// from it), any other class raises EConvertError "Cannot assign a <source>
// to a <target>". Owned sub-objects are never replaced; setters and Assign
// copy into them. Nothing locks: a server reads its options on connection
// threads, so they are set before it starts.
//
// The token components the authentication options name (OAuth2 server,
// OAuth2 provider, JWT validator) are referenced, not owned: whoever sets
// one clears it before freeing the component.
#pragma once

#include <cstdint>

#include "platform/Owned.h"
#include "platform/StringList.h"
#include "toolkit/nyxWebSocket_Types.h"
#include "websocket/nyxWebSocket_Classes_Options.h"

namespace nyx {

class TnyxWSConnection;

// ---- connections ----------------------------------------------------------------------

class TnyxWSOptionsServer : public TnyxOptionObject<TnyxWSOptionsServer> {
  NYX_CLASSNAME(TnyxWSOptionsServer)
 public:
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool HTMLFiles = false;
  bool JavascriptFiles = true;
  // Milliseconds; a value of 0 or below reads as 1, which is stored back.
  int32_t ReadTimeOut();
  void SetReadTimeOut(int32_t aValue) { FReadTimeOut = aValue; }
  int32_t WriteTimeOut = 0;
  // The send time-out (ms) used while WriteTimeOut is 0, so a peer that
  // stops reading cannot hold a writer for ever; 0: none. Counted from the
  // last byte the peer took: a congested link backs off for seconds while
  // it still makes progress.
  int32_t SafetyWriteTimeOut = 60000;
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
  void CopyFrom(const TnyxWSOptionsServer& src);

 private:
  int32_t FReadTimeOut = 10;
};

class TnyxWSSecurity_Options : public TnyxOptionObject<TnyxWSSecurity_Options> {
  NYX_CLASSNAME(TnyxWSSecurity_Options)
 public:
  // Comma list of origin masks ("*" and "?", case ignored); empty allows all.
  String OriginsAllowed;
  void CopyFrom(const TnyxWSSecurity_Options& src) { OriginsAllowed = src.OriginsAllowed; }
};

class TnyxWSQueueServer_Options : public TnyxWSQueueOptions {
  NYX_CLASSNAME(TnyxWSQueueServer_Options)
};

// ---- authentication ---------------------------------------------------------------------

// A token component as the server sees it: asked whether an upgrade
// request's header lines carry a valid token. Called on connection threads.
class TnyxWSServerTokenValidator {
 public:
  virtual ~TnyxWSServerTokenValidator() = default;
  virtual bool IsRequestTokenValid(TnyxWSConnection* aConnection, const TStrings& aHeaders) = 0;
  // A plain HTTP/1 request on a TLS connection (request line, header lines,
  // an empty line, the body), offered before the server answers it; true
  // when the validator answered it itself. Most validators have no pages.
  virtual bool DoProcessHTTP(TnyxWSConnection* /*aConnection*/, const TStrings& /*aHeaders*/) { return false; }
  // Whether a plain HTTP request to that document path must carry a valid
  // token; only the provider gateway has such paths.
  virtual bool IsPrivateEndpoint(const String& /*aEndpoint*/) { return false; }
};

class TnyxWSAuthentication_JWT : public TnyxOptionObject<TnyxWSAuthentication_JWT> {
  NYX_CLASSNAME(TnyxWSAuthentication_JWT)
 public:
  TnyxWSServerTokenValidator* JWT = nullptr;
  void CopyFrom(const TnyxWSAuthentication_JWT& src) { JWT = src.JWT; }
};

class TnyxWSAuthentication_OAuth : public TnyxOptionObject<TnyxWSAuthentication_OAuth> {
  NYX_CLASSNAME(TnyxWSAuthentication_OAuth)
 public:
  TnyxWSServerTokenValidator* OAuth2 = nullptr;
  TnyxWSServerTokenValidator* OAuth2Provider = nullptr;
  void CopyFrom(const TnyxWSAuthentication_OAuth& src);
};

// URL and session authentication are on, Basic off, as the server has them.
class TnyxWSAuthenticationServer_Options
    : public TnyxOptionObject<TnyxWSAuthenticationServer_Options, TnyxWSAuthentication_Options> {
  NYX_CLASSNAME(TnyxWSAuthenticationServer_Options)
 public:
  TnyxWSAuthenticationServer_Options();

  bool AllowNonAuth = false;
  // name=password lines; names compare exactly, passwords in constant time.
  TStringList* AuthUsers() const { return FAuthUsers.get(); }
  void SetAuthUsers(const TStrings& aValue) { FAuthUsers->SetText(aValue.Text()); }
  TnyxWSAuthentication_URL* URL() const { return FURL.get(); }
  void SetURL(const TnyxWSAuthentication_URL& aValue) { FURL->Assign(&aValue); }
  TnyxWSAuthentication_Session* Session() const { return FSession.get(); }
  void SetSession(const TnyxWSAuthentication_Session& aValue) { FSession->Assign(&aValue); }
  TnyxWSAuthentication_Basic* Basic() const { return FBasic.get(); }
  void SetBasic(const TnyxWSAuthentication_Basic& aValue) { FBasic->Assign(&aValue); }
  TnyxWSAuthentication_JWT* JWT() const { return FJWT.get(); }
  void SetJWT(const TnyxWSAuthentication_JWT& aValue) { FJWT->Assign(&aValue); }
  TnyxWSAuthentication_OAuth* OAuth() const { return FOAuth.get(); }
  void SetOAuth(const TnyxWSAuthentication_OAuth& aValue) { FOAuth->Assign(&aValue); }

  // Enabled, the five sub-objects, AllowNonAuth and the text of AuthUsers.
  void CopyFrom(const TnyxWSAuthenticationServer_Options& src);

 private:
  TOwned<TStringList> FAuthUsers;
  TOwned<TnyxWSAuthentication_URL> FURL;
  TOwned<TnyxWSAuthentication_Session> FSession;
  TOwned<TnyxWSAuthentication_Basic> FBasic;
  TOwned<TnyxWSAuthentication_JWT> FJWT;
  TOwned<TnyxWSAuthentication_OAuth> FOAuth;
};

// ---- browser fall-backs -------------------------------------------------------------------

class TnyxWSFallBackFlash_Options : public TnyxOptionObject<TnyxWSFallBackFlash_Options> {
  NYX_CLASSNAME(TnyxWSFallBackFlash_Options)
 public:
  bool Enabled = false;
  String Domain = "*";
  String Ports = "*";
  void CopyFrom(const TnyxWSFallBackFlash_Options& src);
};

class TnyxWSFallBackSSE_Options : public TnyxOptionObject<TnyxWSFallBackSSE_Options> {
  NYX_CLASSNAME(TnyxWSFallBackSSE_Options)
 public:
  bool Enabled = false;
  int32_t Retry = 3000;
  void CopyFrom(const TnyxWSFallBackSSE_Options& src);
};

class TnyxWSFallBack_Options : public TnyxOptionObject<TnyxWSFallBack_Options> {
  NYX_CLASSNAME(TnyxWSFallBack_Options)
 public:
  TnyxWSFallBack_Options();
  TnyxWSFallBackFlash_Options* Flash() const { return FFlash.get(); }
  void SetFlash(const TnyxWSFallBackFlash_Options& aValue) { FFlash->Assign(&aValue); }
  TnyxWSFallBackSSE_Options* ServerSentEvents() const { return FServerSentEvents.get(); }
  void SetServerSentEvents(const TnyxWSFallBackSSE_Options& aValue) { FServerSentEvents->Assign(&aValue); }
  void CopyFrom(const TnyxWSFallBack_Options& src);

 private:
  TOwned<TnyxWSFallBackFlash_Options> FFlash;
  TOwned<TnyxWSFallBackSSE_Options> FServerSentEvents;
};

// ---- HTTP/2 -------------------------------------------------------------------------------

class TnyxWSHTTP2AltSvc_Options : public TnyxEnabledOption<TnyxWSHTTP2AltSvc_Options> {
  NYX_CLASSNAME(TnyxWSHTTP2AltSvc_Options)
 public:
  TnyxWSHTTP2AltSvc_Options() { Enabled = true; }
};

class TnyxWSHTTP2Events_Options : public TnyxOptionObject<TnyxWSHTTP2Events_Options> {
  NYX_CLASSNAME(TnyxWSHTTP2Events_Options)
 public:
  bool OnConnect = false;
  bool OnDisconnect = false;
  void CopyFrom(const TnyxWSHTTP2Events_Options& src);
};

class TnyxWSHTTP2Settings_Options : public TnyxOptionObject<TnyxWSHTTP2Settings_Options> {
  NYX_CLASSNAME(TnyxWSHTTP2Settings_Options)
 public:
  int32_t HeaderTableSize = 4096;
  bool EnablePush = true;
  int32_t MaxConcurrentStreams = 2147483647;
  int32_t InitialWindowSize = 65535;
  int32_t MaxFrameSize = 16384;
  int32_t MaxHeaderListSize = 2147483647;
  // Not part of the stored form.
  bool EnableConnectProtocol = false;
  void CopyFrom(const TnyxWSHTTP2Settings_Options& src);
};

class TnyxWSHTTP2Server_Options : public TnyxOptionObject<TnyxWSHTTP2Server_Options> {
  NYX_CLASSNAME(TnyxWSHTTP2Server_Options)
 public:
  TnyxWSHTTP2Server_Options();
  bool Enabled = false;
  TnyxWSHTTP2AltSvc_Options* AltSvc() const { return FAltSvc.get(); }
  void SetAltSvc(const TnyxWSHTTP2AltSvc_Options& aValue) { FAltSvc->Assign(&aValue); }
  TnyxWSHTTP2Events_Options* Events() const { return FEvents.get(); }
  void SetEvents(const TnyxWSHTTP2Events_Options& aValue) { FEvents->Assign(&aValue); }
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  TnyxWSHTTP2Settings_Options* Settings() const { return FSettings.get(); }
  void SetSettings(const TnyxWSHTTP2Settings_Options& aValue) { FSettings->Assign(&aValue); }
  // Enabled, Settings, FragmentedData, AltSvc and Events.
  void CopyFrom(const TnyxWSHTTP2Server_Options& src);

 private:
  TOwned<TnyxWSHTTP2AltSvc_Options> FAltSvc;
  TOwned<TnyxWSHTTP2Events_Options> FEvents;
  TOwned<TnyxWSHTTP2Settings_Options> FSettings;
};

// ---- uploads, threads, I/O model ------------------------------------------------------------

class TnyxHTTPUploadFilesServer : public TnyxOptionObject<TnyxHTTPUploadFilesServer> {
  NYX_CLASSNAME(TnyxHTTPUploadFilesServer)
 public:
  TwsPostStreamType StreamType = pstMemoryStream;
  String SaveDirectory;
  int64_t MinSize = 0;
  bool RemoveBoundaries = true;
  void CopyFrom(const TnyxHTTPUploadFilesServer& src);
};

class TnyxWSThreadPool_Options : public TnyxOptionObject<TnyxWSThreadPool_Options> {
  NYX_CLASSNAME(TnyxWSThreadPool_Options)
 public:
  int32_t MaxThreads = 0;
  int32_t PoolSize = 32;
  void CopyFrom(const TnyxWSThreadPool_Options& src);
};

// Not part of the stored form.
class TnyxWSIOHandlerIOCP_Options : public TnyxOptionObject<TnyxWSIOHandlerIOCP_Options> {
  NYX_CLASSNAME(TnyxWSIOHandlerIOCP_Options)
 public:
  int32_t IOCPThreads = 0;
  int32_t WorkOpThreads = 0;
  int32_t TimeOut = 30000;
  int32_t AcceptExMultiplier = 1;
  void CopyFrom(const TnyxWSIOHandlerIOCP_Options& src);
};

class TnyxWSIOHandlerEPOLL_Options : public TnyxOptionObject<TnyxWSIOHandlerEPOLL_Options> {
  NYX_CLASSNAME(TnyxWSIOHandlerEPOLL_Options)
 public:
  int32_t EPOLLThreads = 0;
  int32_t WorkOpThreads = 0;
  void CopyFrom(const TnyxWSIOHandlerEPOLL_Options& src);
};

class TnyxWSIOHandler_Options : public TnyxOptionObject<TnyxWSIOHandler_Options> {
  NYX_CLASSNAME(TnyxWSIOHandler_Options)
 public:
  TnyxWSIOHandler_Options();
  TwsIOHandler IOHandlerType = iohDefault;
  TnyxWSIOHandlerIOCP_Options* IOCP() const { return FIOCP.get(); }
  void SetIOCP(const TnyxWSIOHandlerIOCP_Options& aValue) { FIOCP->Assign(&aValue); }
  TnyxWSIOHandlerEPOLL_Options* EPOLL() const { return FEPOLL.get(); }
  void SetEPOLL(const TnyxWSIOHandlerEPOLL_Options& aValue) { FEPOLL->Assign(&aValue); }
  // IOHandlerType, IOCP and EPOLL.
  void CopyFrom(const TnyxWSIOHandler_Options& src);

 private:
  TOwned<TnyxWSIOHandlerIOCP_Options> FIOCP;
  TOwned<TnyxWSIOHandlerEPOLL_Options> FEPOLL;
};

// ---- load balancer ----------------------------------------------------------------------------

class TnyxWSLoadBalancerServer_Options : public TnyxOptionObject<TnyxWSLoadBalancerServer_Options> {
  NYX_CLASSNAME(TnyxWSLoadBalancerServer_Options)
 public:
  TnyxWSLoadBalancerServer_Options();
  bool AutoRegisterBindings = false;
  // Seconds.
  int32_t AutoRestart = 0;
  bool Enabled = false;
  String Host;
  int32_t Port = 0;
  // scheme:host:port lines.
  TStringList* Bindings() const { return FBindings.get(); }
  void SetBindings(const TStrings& aValue) { FBindings->SetText(aValue.Text()); }
  String Guid;
  void CopyFrom(const TnyxWSLoadBalancerServer_Options& src);

 private:
  TOwned<TStringList> FBindings;
};

}  // namespace nyx
