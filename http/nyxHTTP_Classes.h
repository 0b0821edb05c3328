// The roots of the HTTP-side components, the HTTP proxy settings, and the
// token contract between a client and the token component it asks for an
// "Authorization" value.
//
// Token producers (TnyxHTTPComponentClientAuthToken_Base descendants) report
// through OnAuthToken(TokenType, Token, Data) or OnAuthTokenError(Error,
// ErrorDescription, Data), on whatever thread made the result. The events
// may be replaced while a producer reports (a second consumer takes them
// over): they are read and written under the component's lock and each
// report calls the handler it found, outside the lock.
//
// TnyxAuthTokenWait is the consumer's side: Attach writes its own two
// handlers into the producer (replacing what was there, never restored), so
// a producer serves the last consumer that attached. The result is kept in
// a state the handlers share, so a report that comes after the consumer is
// gone touches nothing freed. WaitFor blocks until a token or an error has
// come or the time-out has passed; an error is raised on the waiting thread
// (Exception "Error <Error>. <ErrorDescription>"), never on the producer's.
//
// TnyxAuthTokenLink is the side of a consumer that acts on a report itself
// (a WebSocket client connects): its handlers reach the consumer through a
// shared state, and Detach (also its destructor) cuts them off under the
// lock a report holds while it calls on, so once Detach returns no report
// reaches the consumer, whether the producer is still there or not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "toolkit/nyxBase_Classes.h"
#include "toolkit/nyxTCP_Classes.h"

namespace nyx {

inline constexpr const char* RSnyxAuthTokenError = "Error %s. %s";

using TnyxOnAuthToken =
    std::function<void(TObject* Sender, const String& TokenType, const String& Token, const String& Data)>;
using TnyxOnAuthTokenError =
    std::function<void(TObject* Sender, const String& Error, const String& ErrorDescription, const String& Data)>;

class TnyxHTTPComponent_Base : public TnyxComponent_Base {
  NYX_CLASSNAME(TnyxHTTPComponent_Base)
 public:
  using TnyxComponent_Base::TnyxComponent_Base;
};

class TnyxHTTPComponentClient_Base : public TnyxHTTPComponent_Base {
  NYX_CLASSNAME(TnyxHTTPComponentClient_Base)
 public:
  using TnyxHTTPComponent_Base::TnyxHTTPComponent_Base;
};

class TnyxHTTPComponentClientAuthToken_Base : public TnyxHTTPComponentClient_Base {
  NYX_CLASSNAME(TnyxHTTPComponentClientAuthToken_Base)
 public:
  using TnyxHTTPComponentClient_Base::TnyxHTTPComponentClient_Base;

  // Begin obtaining a token; the result comes through the events. Each
  // producer (JWT, OAuth2) has its own; the base has nothing to do.
  virtual void Start() {}
  // Seconds a reported token may be used before a new one is asked for;
  // 0 (the default): one token per request.
  virtual int32_t TokenLifetime() const { return 0; }

  TnyxOnAuthToken OnAuthToken() const;
  void SetOnAuthToken(TnyxOnAuthToken Value);
  TnyxOnAuthTokenError OnAuthTokenError() const;
  void SetOnAuthTokenError(TnyxOnAuthTokenError Value);

 protected:
  // Call the assigned handler with this component as Sender; nothing
  // without one.
  virtual void DoAuthToken(const String& TokenType, const String& Token, const String& Data);
  virtual void DoAuthTokenError(const String& Error, const String& ErrorDescription, const String& Data);

 private:
  mutable std::mutex FEventsLock;
  TnyxOnAuthToken FOnAuthToken;
  TnyxOnAuthTokenError FOnAuthTokenError;
};

class TnyxHTTPComponentServer_Base : public TnyxHTTPComponent_Base {
  NYX_CLASSNAME(TnyxHTTPComponentServer_Base)
 public:
  using TnyxHTTPComponent_Base::TnyxHTTPComponent_Base;
};

class TnyxHTTPComponentServerAuthToken_Base : public TnyxHTTPComponentServer_Base {
  NYX_CLASSNAME(TnyxHTTPComponentServerAuthToken_Base)
 public:
  using TnyxHTTPComponentServer_Base::TnyxHTTPComponentServer_Base;
};

class TnyxHTTPProxy_Options : public TnyxTCPProxy_Options {
  NYX_CLASSNAME(TnyxHTTPProxy_Options)
};

// The consumer's side of the token contract (see above).
class TnyxAuthTokenWait {
 public:
  TnyxAuthTokenWait();

  // Takes over aProducer's events and forgets an earlier result.
  void Attach(TnyxHTTPComponentClientAuthToken_Base* aProducer);
  // True once a token came within aTimeOut ms (<= 0: no wait); false on
  // time-out. Raises Exception RSnyxAuthTokenError when an error came.
  bool WaitFor(int32_t aTimeOut);
  String TokenType() const;
  String Token() const;
  // TokenType + " " + Token: the value of the "Authorization" header.
  String Authorization() const;

 private:
  struct TState;
  std::shared_ptr<TState> FState;
};

// The acting consumer's side of the token contract (see above).
class TnyxAuthTokenLink {
 public:
  // The consumer's handlers, called with the producer as Sender.
  TnyxAuthTokenLink(TnyxOnAuthToken aOnToken, TnyxOnAuthTokenError aOnError);
  TnyxAuthTokenLink(const TnyxAuthTokenLink&) = delete;
  TnyxAuthTokenLink& operator=(const TnyxAuthTokenLink&) = delete;
  ~TnyxAuthTokenLink() { Detach(); }

  // Takes over aProducer's events; waits for nothing.
  void Attach(TnyxHTTPComponentClientAuthToken_Base* aProducer);
  // From here on no report reaches the handlers; waits for one running on
  // another thread, so never call it holding a lock a handler takes.
  void Detach();

 private:
  struct TState;
  std::shared_ptr<TState> FState;
};

}  // namespace nyx
