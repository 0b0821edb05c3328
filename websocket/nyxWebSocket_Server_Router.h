// The first request of a server socket: what its first bytes are, and where
// the connection goes from there.
//
// TnyxWSServerRouter reads the socket's buffered input in place, one step at
// a time without waiting (the server's dispatcher waits between steps and
// keeps the time), and routes a complete first request, first match wins:
// the HTTP/2 client preface; a WebSocket upgrade (the server's own
// watchdog monitor is marked internal, the others are authenticated); a
// session login; the fall-back posts ("/nyx/xhr/", "/nyx/protocol/"); the
// OAuth2 server's and provider's pages; the built-in files; the Flash
// policy request; server-sent events; plain HTTP/1.x; anything else to the
// unknown-protocol hook. Input that is not HTTP is complete when it pauses
// or reaches MaxReadBufferSize.
//
// What the routing needs of the server goes through THost: its settings
// and the hooks each row ends in (a subclass of the server still decides
// them). The option objects are the server's and outlive the router.
//
// Threads: runs on the socket's own thread (or the engine's, one pass at a
// time per socket); it keeps no state of its own between steps, so any
// number of sockets go through it at once. A row may release the
// connection: Step's caller touches it again only when Step asks for more.
// Raised: what the hooks raise, and the upgrade's "Authentication Denied".
#pragma once

#include <cstdint>
#include <memory>

#include "framework/nyxIdContext.h"
#include "websocket/nyxWebSocket_Classes_Server.h"
#include "websocket/nyxWebSocket_Server_Auth.h"
#include "websocket/nyxWebSocket_Server_Options.h"

namespace nyx {

class TnyxWSServerTokenValidator;

class TnyxWSServerRouter {
 public:
  // What the routing asks of its server.
  class THost {
   public:
    virtual ~THost() = default;
    // The most a first request that is not HTTP, or a body read with its
    // head, may hold.
    virtual int64_t MaxReadBufferSize() = 0;
    // The OAuth2 server and provider that answer over this server (TLS and
    // authentication on), or nullptr.
    virtual TnyxWSServerTokenValidator* OAuth2Server() = 0;
    virtual TnyxWSServerTokenValidator* OAuth2Provider() = 0;
    // The secret in the request line of the server's own watchdog monitor;
    // empty while no monitor runs.
    virtual String MonitorSecret() = 0;
    // The hooks the rows end in.
    virtual void AnswerPreface(TnyxWSConnectionServer* aConnection) = 0;
    virtual void AnswerXHR(TnyxWSConnectionServer* aConnection) = 0;
    virtual void AnswerProtocol(TnyxWSConnectionServer* aConnection) = 0;
    // True when aRequestLine ("" for one that is not a GET) named a
    // built-in file and it was answered.
    virtual bool AnswerBuiltInFile(TnyxWSConnectionServer* aConnection, const String& aRequestLine) = 0;
    // Plain HTTP/1.x: the request loop on this thread, or its first step on
    // the event engine.
    virtual void ServeHTTP(TIdContext* AContext, TnyxWSConnectionServer* aConnection) = 0;
    virtual void ServeHTTPStep(TIdContext* AContext, TnyxWSConnectionServer* aConnection) = 0;
    virtual bool AcceptUnknownProtocol(TnyxWSConnectionServer* aConnection) = 0;
    // The connection is Enabled for good (a raw transport).
    virtual void Established(TnyxWSConnectionServer* aConnection) = 0;
    virtual void NotifyConnect(TnyxWSConnectionServer* aConnection) = 0;
    // The socket's answer is complete: the connection goes.
    virtual void Release(TIdContext* AContext) = 0;
  };

  TnyxWSServerRouter(std::unique_ptr<THost> aHost, TnyxWSServerAuthentication& aAuthentication,
                     TnyxWSHTTP2Server_Options* aHTTP2, TnyxWSFallBack_Options* aFallBack);
  ~TnyxWSServerRouter();
  TnyxWSServerRouter(const TnyxWSServerRouter&) = delete;
  TnyxWSServerRouter& operator=(const TnyxWSServerRouter&) = delete;

  // One step over what is buffered: nullptr once the first request was
  // complete and has been routed (the connection may be gone); otherwise
  // the text a time-out ends it with ("" for input that is not HTTP, which
  // is complete once it pauses). aPaused: the last wait brought nothing,
  // or the time is up.
  const char* Step(TIdContext* AContext, TnyxWSConnectionServer* aConnection, bool aPaused);

  // The request target of a request line ("GET /a/b?c HTTP/1.1" -> "/a/b?c").
  static String RequestTarget(const String& aLine);

 private:
  void Route(TIdContext* AContext, TnyxWSConnectionServer* aConnection, bool aIsHTTP);
  // Input that does not look like HTTP, as the request's lines.
  void TakeUnknownInput(TIdContext* AContext, TnyxWSConnectionServer* aConnection);
  // Offers the request (head and the body that came with it) to the OAuth2
  // server, then to the provider; true when one answered it.
  bool OAuth2Request(TnyxWSConnectionServer* aConnection);
  void Upgrade(TnyxWSConnectionServer* aConnection);
  void ServerSentEvents(TIdContext* AContext, TnyxWSConnectionServer* aConnection);

  std::unique_ptr<THost> FHost;
  TnyxWSServerAuthentication& FAuthentication;
  TnyxWSHTTP2Server_Options* FHTTP2;
  TnyxWSFallBack_Options* FFallBack;
};

}  // namespace nyx
