// The server's side of WebSocket authentication: the user list and the
// application's decision, the session list of session logins, unknown
// authorization schemes, and the order in which an upgrade request's
// credentials are tested.
//
// TnyxWSServerAuthentication works on the server component's
// authentication options (not owned) and is held by that component; its
// operations run on connection threads. The session list is under its own
// lock; entries are bounded in number (MaxSessionIDs, the oldest goes) and
// in age (SessionIDLifeTime seconds), so logins that never connect do not
// pile up. Passwords and session ids are compared in constant time.
//
// AuthenticateUpgrade raises TnyxWSException "Authentication Denied" for a
// refused upgrade.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "websocket/nyxWebSocket_Classes_Server.h"
#include "websocket/nyxWebSocket_Server_Options.h"

namespace nyx {

// Equality of two secrets in a time that depends only on their lengths.
bool SecretsEqual(std::string_view a, std::string_view b);

using TnyxWSUnknownAuthenticationEvent =
    std::function<void(TnyxWSConnection* aConnection, const String& aAuthType, const String& aAuthData,
                       String& aUser, String& aPassword, bool& aAuthenticated)>;

class TnyxWSServerAuthentication {
 public:
  explicit TnyxWSServerAuthentication(TnyxWSAuthenticationServer_Options* aOptions);
  TnyxWSServerAuthentication(const TnyxWSServerAuthentication&) = delete;
  TnyxWSServerAuthentication& operator=(const TnyxWSServerAuthentication&) = delete;

  TnyxWSAuthenticationServer_Options* Options() const { return FOptions; }
  // The component's handlers, called on the connection's thread.
  TnyxWSAuthenticationEvent OnAuthentication;
  TnyxWSUnknownAuthenticationEvent OnUnknownAuthentication;
  int32_t MaxSessionIDs = 10000;
  int32_t SessionIDLifeTime = 300;

  // Gives a new connection its OnAuthentication (this object's
  // OnServerAuthenticationEvent) when authentication is on.
  void AttachConnection(TnyxWSConnectionServer* aConnection);

  // aAuthenticated keeps its value unless the user list or the handler
  // says yes: a user whose AuthUsers password equals aPassword exactly;
  // then OnAuthentication. A session login that succeeds keeps its id.
  void OnServerAuthenticationEvent(TnyxWSConnection* aConnection, const String& aUser, const String& aPassword,
                                   bool& aAuthenticated);
  // The request's "Authorization" value to OnUnknownAuthentication (scheme
  // and data split at the first blank); false without a handler.
  bool DoUnknownAuthentication(TnyxWSConnectionServer* aConnection);
  // "/nyx/auth/session/<id>": an id in the list authenticates this one
  // connect with its credentials and leaves the list.
  bool CheckSessionID(TnyxWSConnectionServer* aConnection, const String& aValue);

  void AddSessionID(const String& aID, const String& aUser, const String& aPassword);
  void DeleteSessionID(const String& aID);
  bool FindSessionID(const String& aID);
  bool GetSessionCredentials(const String& aID, String& aUser, String& aPassword);

  // An upgrade request's authentication when the options have it on and the
  // connection is not internal: the first that applies of the OAuth2
  // server, the OAuth2 provider and the JWT validator (each asked about the
  // request's header lines), Basic, URL and session credentials, another
  // Authorization scheme (DoUnknownAuthentication), OnAuthentication with
  // no credentials. Refused (unless AllowNonAuth, or a close code other
  // than 1000 was set for the connection): HeadersRequest and the input
  // buffer are emptied and "Authentication Denied" is raised.
  void AuthenticateUpgrade(TnyxWSConnectionServer* aConnection);

 private:
  struct TSession {
    String ID, User, Password;
    uint64_t Made = 0;
  };
  // Under FSessionLock.
  void DropExpired();
  std::vector<TSession>::iterator FindLocked(const String& aID);

  TnyxWSAuthenticationServer_Options* FOptions;
  // What AttachConnection gives every connection: one callable, shared.
  TnyxWSAuthenticationEvent FConnectionEvent;
  std::mutex FSessionLock;
  std::vector<TSession> FSessions;
};

}  // namespace nyx
