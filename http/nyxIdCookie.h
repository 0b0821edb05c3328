// The cookie model of the HTTP stack (RFC 6265, plus the SameSite attribute).
//
// TIdCookie reads a "Set-Cookie" value a server sent (ParseServerCookie) and
// a "Cookie" value a client sent (ParseClientCookie), prints itself in both
// forms and decides whether it goes with a request (IsAllowed).
//
// TIdCookies owns its cookies as collection items and keeps, beside them, the
// list of the cookies that were accepted (the cookie list), guarded by a
// re-entrant multi-reader, single-writer lock. A cookie made with Add() is a
// collection item only; AddCookie puts an accepted cookie into the list (and
// the collection, when it was not in it). AddClientCookie and AddServerCookie
// read the text into a cookie of no collection, which joins the collection
// and the list together once accepted and is freed when refused, so a Clear
// on another thread never frees a cookie half read.
// Every change of the collection or the list takes the write lock; lookups
// take the read lock. A cookie that is freed leaves the list and the
// collection under the write lock, from any thread. Callers that walk the
// list themselves hold LockCookieList for the whole walk.
//
// Times are local date-times (TDateTime); Expires 0 means no expiry.
// Nothing here raises on bad input: a cookie that cannot be read is refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Collections.h"
#include "platform/DateTime.h"
#include "platform/EnumNames.h"
#include "platform/StringList.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

NYX_ENUM(TIdCookieAccess, uint8_t, caRead, caReadWrite);

// A multi-reader, single-writer lock that a thread may take again in either
// mode while it holds it: the writer may read and write again, and the only
// reader may also write (freeing a cookie during a walk of the list). Two
// readers that both ask to write wait for each other forever; do not.
class TIdMultiReadExclusiveWriteLock {
 public:
  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

 private:
  bool OtherReaders(std::thread::id self) const;

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::thread::id FWriter;
  int32_t FWriteDepth = 0;
  std::map<std::thread::id, int32_t> FReaders;
};

class TIdCookies;

class TIdCookie : public TCollectionItem {
  NYX_CLASSNAME(TIdCookie)
 public:
  explicit TIdCookie(TCollection* ACollection = nullptr);
  // Leaves its collection's cookie list and the collection under the write lock.
  ~TIdCookie() override;

  // Leaving a TIdCookies takes the cookie out of its cookie list as well.
  void SetCollection(TCollection* value) override;
  // A new, empty cookie of this cookie's own class in ACollection.
  virtual TIdCookie* NewLike(TCollection* ACollection) const;

  // Copies every stored property from a cookie; anything else raises as
  // TPersistent does.
  void Assign(const TPersistent* Source) override;

  // The "Set-Cookie" form: name=value; Path; Domain; Secure; HttpOnly;
  // Max-Age; Expires (GMT); SameSite, each when it applies.
  virtual String GetServerCookie() const;
  // The "Cookie" form: name=value.
  virtual String GetClientCookie() const;
  // Whether the cookie goes with a request for AURI (RFC 6265 5.4): host,
  // path, Secure (needs SecureOnly) and HttpOnly (needs http or https).
  virtual bool IsAllowed(const TIdURI& AURI, bool SecureOnly) const;
  // Reads the first name=value pair of a "Cookie" value; false when none.
  virtual bool ParseClientCookie(const String& ACookieText);
  // Reads a "Set-Cookie" value received from AURI (RFC 6265 5.2, 5.3);
  // false when the cookie is to be refused.
  virtual bool ParseServerCookie(const String& ACookieText, const TIdURI& AURI);

  String CookieText() const { return GetServerCookie(); }
  String ServerCookie() const { return GetServerCookie(); }
  String ClientCookie() const { return GetClientCookie(); }
  // Whole seconds from now to Expires; -1 when Expires is 0.
  int64_t MaxAge() const;
  // Expires is set and lies in the past.
  bool IsExpired() const;

  String CookieName;
  String Value;
  String Domain;
  String Path;
  TDateTime Expires = 0;
  bool Secure = false;
  bool HttpOnly = false;
  String SameSite = "Lax";
  TDateTime CreatedAt;
  TDateTime LastAccessed;
  bool HostOnly = false;
  bool Persistent = false;

 private:
  // The collection as a TIdCookies, or nullptr.
  TIdCookies* Cookies() const;
};

// The accepted cookies in the order they came; holds no ownership.
class TIdCookieList {
 public:
  int32_t Count() const { return int32_t(FItems.size()); }
  // Raise EListError "List index out of bounds (%d)" for a bad index.
  TIdCookie* GetCookie(int32_t Index) const;
  void SetCookie(int32_t Index, TIdCookie* ACookie);
  // By identity; -1 when absent.
  int32_t IndexOfCookie(const TIdCookie* ACookie) const;
  void Add(TIdCookie* ACookie) { FItems.push_back(ACookie); }
  void Delete(int32_t Index);
  // Takes ACookie out when present.
  void Remove(const TIdCookie* ACookie);
  void Clear() { FItems.clear(); }

 private:
  void CheckIndex(int32_t Index) const;
  std::vector<TIdCookie*> FItems;
};

class TIdCookies : public TOwnedCollection {
  NYX_CLASSNAME(TIdCookies)
 public:
  explicit TIdCookies(TPersistent* AOwner = nullptr);
  ~TIdCookies() override;

  // A new cookie in the collection, not in the cookie list.
  TIdCookie* Add();
  // Algorithm of RFC 6265 5.3 steps 11 and 12: with AReplaceOld the cookie
  // takes the place of one of the same name, domain and path (keeping its
  // creation time), unless that one is HttpOnly and AURI is not http(s).
  // An expired cookie is refused; so an expired "Set-Cookie" deletes its
  // predecessor. True when the cookie went into the list. AURI may be null.
  bool AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld = true);
  TIdCookie* AddClientCookie(const String& ACookie);
  // Every ";"-separated pair of ACookies.
  void AddClientCookies(const String& ACookies);
  void AddClientCookies(const TStrings& ACookies);
  TIdCookie* AddServerCookie(const String& ACookie, const TIdURI& AURI);
  void AddServerCookies(const TStrings& ACookies, const TIdURI& AURI);
  // Copies of ASource's accepted cookies, added without the checks of
  // AddCookie. Takes ASource's read lock, then, once it is left, our write
  // lock, so two collections may copy from each other at the same time.
  void AddCookies(const TIdCookies* ASource);
  void Assign(const TPersistent* Source) override;
  void Clear();

  // Index in the collection from FirstIndex on, names and domains ignoring
  // case; -1 when none.
  int32_t GetCookieIndex(const String& AName, int32_t FirstIndex = 0);
  int32_t GetCookieIndex(const String& AName, const String& ADomain, int32_t FirstIndex = 0);
  TIdCookie* GetCookieByNameAndDomain(const String& AName, const String& ADomain);

  TIdCookie* Cookies(int32_t Index) const { return static_cast<TIdCookie*>(Items(Index)); }
  TIdCookie* operator[](int32_t Index) const { return Cookies(Index); }

  // Takes the lock in the given mode and returns the cookie list, valid
  // until the matching UnlockCookieList.
  TIdCookieList& LockCookieList(TIdCookieAccess AAccess);
  void UnlockCookieList(TIdCookieAccess AAccess);

 private:
  friend class TIdCookie;

  TIdCookieList FCookieList;
  TIdMultiReadExclusiveWriteLock FRWLock;
};

}  // namespace nyx
