// Server sessions: TIdHTTPSession (one client's state across requests), the
// abstract store TIdHTTPCustomSessionList, the default store
// TIdHTTPDefaultSessionList and the cleaner thread that ends idle sessions.
//
// Session ids are 15 characters from a 61-letter alphabet, drawn from the
// secure random source (SecureRandomFill): an id is a bearer credential, so
// it must not be guessable from the clock or from other ids.
//
// Threads: a session list is shared by every connection thread and the
// cleaner; each list operation takes the list's lock, and OnSessionEnd of a
// purge runs while it is held. OnSessionStart fires on the thread that makes
// the session (inside its construction). A session's Content is guarded only
// by the session's own Lock/Unlock, which the application calls.
//
// Ownership: the list owns its sessions. Freeing a session takes it out of
// its list, then ends it (fires OnSessionEnd once), so no lookup finds a
// session on its way out; the list's Clear and
// PurgeStaleSessions end a session and drop its owner before freeing it, so
// the end fires once.
//
// Lifetime: a session is counted. Its list (or whoever made it) holds the
// first reference, which Free drops after ending the session; a request
// that uses the session holds another (TIdHTTPResponseInfo::SetSession), so
// a session that the cleaner or a parallel request ends stays valid to the
// end of every request that holds it. The cleaner leaves a session alone
// while a request holds it.
//
// Time: idleness is measured on CurrentTicks (platform/Clock.h), not on the
// local date-time, so a clock step or a daylight-saving change neither ends
// every session at once nor keeps them an hour too long. LastTimeStamp is
// the date-time of that use, for display.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include "framework/nyxIdBaseComponent.h"
#include "framework/nyxIdThread.h"
#include "framework/nyxIdThreadSafe.h"
#include "platform/DateTime.h"
#include "platform/StringList.h"
#include "platform/SyncObjs.h"

namespace nyx {

class TIdHTTPCustomSessionList;
class TIdHTTPSession;

using TOnSessionEndEvent = std::function<void(TIdHTTPSession* Sender)>;
using TOnSessionStartEvent = std::function<void(TIdHTTPSession* Sender)>;

// Length and alphabet of session ids: the first 61 characters of the
// 62-character alphabet (its final "0" is never used).
inline constexpr int IdSessionIDLength = 15;
inline constexpr const char* IdSessionIDChars = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
inline constexpr int IdSessionIDCharCount = 61;

// A new session id from the secure random source, every character drawn
// uniformly from the alphabet.
String NewSessionID();

class TIdHTTPSession : public TObject {
  NYX_CLASSNAME(TIdHTTPSession)
 public:
  // Both fire AOwner's OnSessionStart (while the session is constructed).
  explicit TIdHTTPSession(TIdHTTPCustomSessionList* AOwner);
  // Stores the id and remote host and sets LastTimeStamp to now first.
  TIdHTTPSession(TIdHTTPCustomSessionList* AOwner, const String& SessionID, const String& RemoteIP);
  ~TIdHTTPSession() override;

  // True without an owner, or when the whole milliseconds since
  // LastTimeStamp exceed the owner's SessionTimeout.
  virtual bool IsSessionStale();
  // Fires the owner's OnSessionEnd when there is an owner.
  virtual void DoSessionEnd();

  void Lock() { FLock.Acquire(); }
  void Unlock() { FLock.Release(); }

  const String& SessionID() const { return FSessionID; }
  const String& RemoteHost() const { return FRemoteHost; }
  // Set under the list's lock by the lookups; read by the cleaner.
  TDateTime GetLastTimeStamp() const { return FLastTimeStamp.load(); }
  // Dates the last use to AValue: the session's idle time then counts from
  // that moment (AValue earlier than now makes it older).
  void SetLastTimeStamp(TDateTime AValue);
  // Marks a use now.
  void Touch();
  TStrings& Content() { return *FContent; }
  void SetContent(const TStrings& AValue) { FContent->Assign(&AValue); }
  TIdHTTPCustomSessionList* Owner() const { return FOwner.load(); }
  // The list detaches a session it ends itself, so freeing it fires nothing.
  void DetachOwner() { FOwner.store(nullptr); }

  // One more holder of the session.
  void AddRef() { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  // Drops a holder's reference; the last one deletes the session.
  void Release();
  // Whether anyone besides the first holder (its list) holds the session.
  bool InUse() const { return FRefCount.load(std::memory_order_acquire) > 1; }

 protected:
  // Free: ends the session now and drops the first reference (once, however
  // often it is called).
  void FreeInstance() override;
  // Ends the session and leaves the list, while overrides still dispatch.
  void BeforeDestruction() override;

 private:
  void Initialize();
  // Out of the list, OnSessionEnd, no owner; once.
  void End();

  std::unique_ptr<TStringList> FContent;
  TCriticalSection FLock;
  std::atomic<TDateTime> FLastTimeStamp{0};
  // CurrentTicks of the last use; signed, as a stamp may be dated before
  // the clock's start.
  std::atomic<int64_t> FLastUseTicks{0};
  std::atomic<TIdHTTPCustomSessionList*> FOwner;
  std::atomic<int32_t> FRefCount{1};
  std::atomic<bool> FFreed{false};
  std::atomic<bool> FEnded{false};
  String FRemoteHost;
  String FSessionID;
};

class TIdHTTPCustomSessionList : public TIdBaseComponent {
  NYX_CLASSNAME(TIdHTTPCustomSessionList)
 public:
  explicit TIdHTTPCustomSessionList(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}

  virtual void RemoveSession(TIdHTTPSession* Session) = 0;
  virtual void Clear() = 0;
  // Ends and frees every stale session that no request holds, or every
  // one with PurgeAll.
  virtual void PurgeStaleSessions(bool PurgeAll = false) = 0;
  virtual TIdHTTPSession* CreateUniqueSession(const String& RemoteIP) = 0;
  virtual TIdHTTPSession* CreateSession(const String& RemoteIP, const String& SessionID) = 0;
  // The session with that id (case ignored) for that host (any host when
  // RemoteIP is empty), its LastTimeStamp set to now; nullptr when none.
  virtual TIdHTTPSession* GetSession(const String& SessionID, const String& RemoteIP) = 0;
  virtual void Add(TIdHTTPSession* ASession) = 0;

  // Idle time in milliseconds after which a session is stale.
  std::atomic<int32_t> SessionTimeout{0};
  TOnSessionStartEvent OnSessionStart;
  TOnSessionEndEvent OnSessionEnd;
};

class TIdHTTPDefaultSessionList : public TIdHTTPCustomSessionList {
  NYX_CLASSNAME(TIdHTTPDefaultSessionList)
 public:
  explicit TIdHTTPDefaultSessionList(TComponent* AOwner = nullptr);
  ~TIdHTTPDefaultSessionList() override;

  void RemoveSession(TIdHTTPSession* Session) override;
  void Clear() override;
  void PurgeStaleSessions(bool PurgeAll = false) override;
  TIdHTTPSession* CreateUniqueSession(const String& RemoteIP) override;
  TIdHTTPSession* CreateSession(const String& RemoteIP, const String& SessionID) override;
  TIdHTTPSession* GetSession(const String& SessionID, const String& RemoteIP) override;
  void Add(TIdHTTPSession* ASession) override;

  TIdThreadSafeList<TIdHTTPSession>& SessionList() { return *FSessionList; }

 protected:
  // Ends every session before the list goes.
  void BeforeDestruction() override;

 private:
  void EndSessions(bool PurgeAll);

  std::unique_ptr<TIdThreadSafeList<TIdHTTPSession>> FSessionList;
};

// Ends stale sessions about once a second, at the lowest priority; when it
// ends it ends every session of the list. Made running: create it with
// NewThread<TIdHTTPSessionCleanerThread>(list); stop it with
// TerminateAndWaitFor, then Free. The list must outlive it.
//
// Between passes it waits on a condition that Terminate, Stop and Wake
// signal: stopping does not wait out the pause, and an idle cleaner wakes
// once per interval only.
class TIdHTTPSessionCleanerThread : public TIdThread {
 public:
  String ClassName() const override { return "TIdHTTPSessionCleanerThread"; }
  explicit TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* SessionList);

  void Terminate() override;
  void Stop() override;
  // Runs a pass now rather than at the end of the pause.
  void Wake();
  // Real-time pause between passes, in milliseconds (1000).
  void SetInterval(uint32_t AMSec);

 protected:
  void Run() override;
  void AfterThreadLoop() override;

 private:
  TIdHTTPCustomSessionList* FSessionList;
  std::mutex FWakeLock;
  std::condition_variable FWakeSignal;
  bool FWakeRequested = false;
  std::atomic<uint32_t> FInterval{1000};
};

}  // namespace nyx
