/*
 * Decides whether a WebSocket connection may proceed, from a user list, one-time session ids,
 * token validators and the application's handlers. AuthenticateUpgrade picks one check per upgrade
 * request and stores its outcome in the connection's authentication object. A session login takes
 * two steps: OnServerAuthenticationEvent stores the accepted id with its credentials, and a later
 * upgrade spends it in CheckSessionID. The session list is the state these steps share, and the
 * code touches it under FSessionLock.
 */
#include "websocket/nyxWebSocket_Server_Auth.h"

#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxWebSocket_Helpers.h"

namespace nyx {

bool SecretsEqual(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  // Differing lengths set a bit at the start, so "ab" against "ab" plus a zero byte is unequal
  // although the padded bytes all match.
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = i < a.size() ? uint8_t(a[i]) : 0;
    const uint8_t y = i < b.size() ? uint8_t(b[i]) : 0;
    diff |= unsigned(x ^ y);
  }
  // Keeps the compiler from ending the loop at the first difference.
  volatile unsigned result = diff;
  return result == 0;
}

// The callable captures this, so the object must outlive connections that can still call it.
TnyxWSServerAuthentication::TnyxWSServerAuthentication(TnyxWSAuthenticationServer_Options* aOptions)
    : FOptions(aOptions),
      FConnectionEvent([this](TnyxWSConnection* c, const String& u, const String& p, bool& a) {
        OnServerAuthenticationEvent(c, u, p, a);
      }) {}

void TnyxWSServerAuthentication::AttachConnection(TnyxWSConnectionServer* aConnection) {
  // Enabled is read once per connection here; turning it on later does not reach connections
  // already attached.
  if (FOptions->Enabled) aConnection->OnAuthentication = FConnectionEvent;
}

void TnyxWSServerAuthentication::OnServerAuthenticationEvent(TnyxWSConnection* aConnection, const String& aUser,
                                                             const String& aPassword, bool& aAuthenticated) {
  const TStringList* users = FOptions->AuthUsers();
  // Every line is looked at, so the time does not tell which user exists.
  bool listed = false;
  for (int i = 0; i < users->Count(); ++i) {
    const String& line = (*users)[i];
    const size_t eq = line.find('=');
    // A line without '=' has no password part and cannot match. The split is at the first '=', so
    // "bob=a=b" is user bob with password "a=b".
    if (eq == String::npos) continue;
    // Computed before the name test, so the password comparison runs for other users' lines too.
    const bool match = SecretsEqual(std::string_view(line).substr(eq + 1), aPassword);
    if (line.compare(0, eq, aUser) == 0 && eq == aUser.size() && match) listed = true;
  }
  if (listed) aAuthenticated = true;
  // The handler runs after the list and sees its result, so it can grant a login the list lacks or
  // revoke one it accepted.
  if (OnAuthentication) OnAuthentication(aConnection, aUser, aPassword, aAuthenticated);
  // Tested after the handler, so a login it turned down stores no session id.
  if (aAuthenticated)
    if (auto* server = dynamic_cast<TnyxWSConnectionServer*>(aConnection))
      if (server->Authentication()->AuthType == authSession)
        AddSessionID(server->Authentication()->SessionID(), aUser, aPassword);
}

bool TnyxWSServerAuthentication::DoUnknownAuthentication(TnyxWSConnectionServer* aConnection) {
  if (!OnUnknownAuthentication) return false;
  String value;
  const TIdHeaderList* headers = aConnection->HeadersRequest();
  for (int i = 1; i < headers->Count(); ++i) {
    const String& line = (*headers)[i];
    if (StartsTextNoCase(line, "Authorization:")) {
      // 14 is the length of "Authorization:"; Trim then removes the blank that usually follows.
      value = Trim(std::string_view(line).substr(14));
      break;
    }
  }
  const size_t blank = value.find(' ');
  // "Bearer abc" gives type "Bearer" and data "abc"; a value without a blank is all type, with
  // empty data. Without the header both are empty and the handler is still asked.
  const String authType = blank == String::npos ? value : value.substr(0, blank);
  const String authData = blank == String::npos ? String() : value.substr(blank + 1);
  TnyxWSConnectionAuthentication* auth = aConnection->Authentication();
  String user = auth->User, password = auth->Password;
  bool authenticated = false;
  OnUnknownAuthentication(aConnection, authType, authData, user, password, authenticated);
  // The handler works on copies of the credentials, so a refusal leaves those of the connection
  // unchanged.
  if (authenticated) {
    auth->User = user;
    auth->Password = password;
  }
  return authenticated;
}

bool TnyxWSServerAuthentication::CheckSessionID(TnyxWSConnectionServer* aConnection, const String& aValue) {
  const std::vector<String> items = SplitTargetItems(aValue);
  // In "/nyx/auth/session/<id>" the id is item 4, after the empty item before the first slash; a
  // shorter target is refused before items[4] is read.
  if (items.size() <= 4) return false;
  const String& id = items[4];
  TSession session;
  {
    // Finding and erasing happen under one lock, so two connects racing with the same id cannot
    // both succeed. The entry is moved out first, which lets the connection be updated after the
    // lock is released.
    std::lock_guard guard(FSessionLock);
    DropExpired();
    auto it = FindLocked(id);
    if (it == FSessions.end()) return false;
    // A session id serves one connect.
    session = std::move(*it);
    FSessions.erase(it);
  }
  TnyxWSConnectionAuthentication* auth = aConnection->Authentication();
  auth->SetSessionID(session.ID);
  auth->User = session.User;
  auth->Password = session.Password;
  return true;
}

void TnyxWSServerAuthentication::DropExpired() {
  const uint64_t now = CurrentTicks();
  // Seconds become the milliseconds of the ticks: 300 gives 300000, and an entry exactly that old
  // still stays. A negative lifetime counts as 0.
  const uint64_t life = uint64_t(std::max(SessionIDLifeTime, 0)) * 1000;
  std::erase_if(FSessions, [&](const TSession& s) { return now - s.Made > life; });
}

std::vector<TnyxWSServerAuthentication::TSession>::iterator TnyxWSServerAuthentication::FindLocked(
    const String& aID) {
  auto found = FSessions.end();
  // The loop does not stop at a match, so its duration does not show where in the list the id
  // stands.
  for (auto it = FSessions.begin(); it != FSessions.end(); ++it)
    if (SecretsEqual(it->ID, aID) && found == FSessions.end()) found = it;
  return found;
}

void TnyxWSServerAuthentication::AddSessionID(const String& aID, const String& aUser, const String& aPassword) {
  std::lock_guard guard(FSessionLock);
  // Expired entries go first, so they neither block a reused id nor cause a live entry to be
  // pushed out below.
  DropExpired();
  // An id already listed keeps its first credentials and its age.
  if (FindLocked(aID) != FSessions.end()) return;
  // New entries are appended, so the front is the oldest. A MaxSessionIDs of 0 or less sets no
  // bound.
  if (MaxSessionIDs > 0 && FSessions.size() >= size_t(MaxSessionIDs)) FSessions.erase(FSessions.begin());
  FSessions.push_back({aID, aUser, aPassword, CurrentTicks()});
}

void TnyxWSServerAuthentication::DeleteSessionID(const String& aID) {
  std::lock_guard guard(FSessionLock);
  auto it = FindLocked(aID);
  if (it != FSessions.end()) FSessions.erase(it);
}

bool TnyxWSServerAuthentication::FindSessionID(const String& aID) {
  std::lock_guard guard(FSessionLock);
  DropExpired();
  return FindLocked(aID) != FSessions.end();
}

bool TnyxWSServerAuthentication::GetSessionCredentials(const String& aID, String& aUser, String& aPassword) {
  std::lock_guard guard(FSessionLock);
  auto it = FindLocked(aID);
  if (it == FSessions.end()) return false;
  aUser = it->User;
  aPassword = it->Password;
  return true;
}

void TnyxWSServerAuthentication::AuthenticateUpgrade(TnyxWSConnectionServer* aConnection) {
  if (!FOptions->Enabled || aConnection->IsInternal()) return;
  TIdHeaderList& headers = *aConnection->HeadersRequest();
  TnyxWSConnectionAuthentication* auth = aConnection->Authentication();
  // A missing validator or a rejected token just moves on to the next check; AuthType changes only
  // on success.
  auto token = [&](TnyxWSServerTokenValidator* aValidator, TwsAuthentication aType) {
    if (!aValidator || !aValidator->IsRequestTokenValid(aConnection, headers)) return false;
    auth->AuthType = aType;
    return true;
  };
  const String getLine = RequestLineIfGET(headers);
  bool ok;
  if (token(FOptions->OAuth()->OAuth2, authOAuth2) || token(FOptions->OAuth()->OAuth2Provider, authOAuth2Provider) ||
      token(FOptions->JWT()->JWT, authJWT))
    ok = true;
  else if (FOptions->Basic()->Enabled && HasBasicAuthorization(headers))
    ok = aConnection->DoBasicCredentials(BasicAuthorizationDecoded(headers));
  else if (FOptions->URL()->Enabled && ContainsTextNoCase(getLine, "GET /nyx/auth/url/"))
    ok = aConnection->DoURLCredentials(GETRequestTarget(headers));
  else if (FOptions->Session()->Enabled && ContainsTextNoCase(getLine, "GET /nyx/auth/session/"))
    ok = CheckSessionID(aConnection, GETRequestTarget(headers));
  else if (HasAuthorizationHeader(headers))
    ok = DoUnknownAuthentication(aConnection);
  else {
    // Without credentials the user list is not consulted: the connection's present state is the
    // starting value, and the handler may change it.
    ok = auth->Authenticated;
    if (OnAuthentication) OnAuthentication(aConnection, "", "", ok);
  }
  auth->Authenticated = ok;
  // With AllowNonAuth the upgrade goes on, but Authenticated stays false for later code to read.
  if (!ok && !FOptions->AllowNonAuth && aConnection->AuthenticationCloseCode() == 1000) {
    headers.Clear();
    aConnection->ClearInputBuffer();
    throw TnyxWSException(RSWSAuthenticationDenied);
  }
}

}  // namespace nyx
