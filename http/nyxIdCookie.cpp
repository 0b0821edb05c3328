/*
 * Parses, prints and matches HTTP cookies and stores the accepted ones under a lock that a thread
 * can take again while holding it. Cookie text is parsed into a cookie that belongs to no
 * collection yet; only then is the write lock taken and the cookie joined to both the collection
 * and the accepted list. Removal runs through the cookie's destructor, which calls
 * SetCollection(nullptr) and so re-enters the write lock of the collection it leaves. Replacing,
 * clearing and freeing during a walk all depend on that re-entry. Code that adds a pointer to the
 * list first makes the collection its owner.
 */
#include "http/nyxIdCookie.h"

#include <algorithm>
#include <cmath>

#include "framework/nyxIdDates.h"
#include "platform/Owned.h"
#include "toolkit/nyxIdGlobalProtocols.h"
#include "toolkit/nyxIdInternetDates.h"

namespace nyx {

// ---- lock ----------------------------------------------------------------------------

bool TIdMultiReadExclusiveWriteLock::OtherReaders(std::thread::id self) const {
  // FReaders has an entry only for threads with at least one open read, so a single foreign key is
  // enough to say yes.
  for (const auto& r : FReaders)
    if (r.first != self) return true;
  return false;
}

// Waits only for a writer on another thread. A thread that is writing gets its read at once, since
// waiting for its own write to end would never finish.
void TIdMultiReadExclusiveWriteLock::BeginRead() {
  std::unique_lock<std::mutex> guard(FMutex);
  const auto self = std::this_thread::get_id();
  FChanged.wait(guard, [&] { return FWriteDepth == 0 || FWriter == self; });
  // A thread's first read creates its map entry at 0 and raises it to 1; nested reads raise it
  // further and need as many EndRead calls.
  ++FReaders[self];
}

void TIdMultiReadExclusiveWriteLock::EndRead() {
  std::lock_guard<std::mutex> guard(FMutex);
  auto it = FReaders.find(std::this_thread::get_id());
  // An EndRead without a matching BeginRead changes nothing.
  if (it == FReaders.end()) return;
  if (--it->second == 0) {
    // The entry must go at zero, not stay with a count of 0, because OtherReaders looks at keys
    // alone and would hold writers back forever.
    FReaders.erase(it);
    FChanged.notify_all();
  }
}

// Needs both no foreign writer and no foreign reader. The caller's own reads do not count, which
// lets a sole reader go on to write without first giving up its read.
void TIdMultiReadExclusiveWriteLock::BeginWrite() {
  std::unique_lock<std::mutex> guard(FMutex);
  const auto self = std::this_thread::get_id();
  FChanged.wait(guard, [&] { return (FWriteDepth == 0 || FWriter == self) && !OtherReaders(self); });
  // FWriter means something only while FWriteDepth is above 0; a nested write stores the same id
  // again and just deepens the count.
  FWriter = self;
  ++FWriteDepth;
}

void TIdMultiReadExclusiveWriteLock::EndWrite() {
  std::lock_guard<std::mutex> guard(FMutex);
  // Only the writing thread can lower the depth; a call from another thread, or one too many, is
  // ignored.
  if (FWriteDepth == 0 || FWriter != std::this_thread::get_id()) return;
  if (--FWriteDepth == 0) {
    FWriter = std::thread::id();
    // Wakes all waiters, as several readers may be able to go on together; each tests its own
    // condition again.
    FChanged.notify_all();
  }
}

namespace {

// Ties one BeginRead to one EndRead for a scope, early returns and exceptions included. Copying is
// barred because a copy would call EndRead a second time.
class TReadGuard {
 public:
  explicit TReadGuard(TIdMultiReadExclusiveWriteLock& ALock) : FLock(ALock) { FLock.BeginRead(); }
  ~TReadGuard() { FLock.EndRead(); }
  TReadGuard(const TReadGuard&) = delete;
  TReadGuard& operator=(const TReadGuard&) = delete;

 private:
  TIdMultiReadExclusiveWriteLock& FLock;
};

// The write counterpart of TReadGuard; nested guards on one thread are fine, and the lock opens to
// others when the outermost one ends.
class TWriteGuard {
 public:
  explicit TWriteGuard(TIdMultiReadExclusiveWriteLock& ALock) : FLock(ALock) { FLock.BeginWrite(); }
  ~TWriteGuard() { FLock.EndWrite(); }
  TWriteGuard(const TWriteGuard&) = delete;
  TWriteGuard& operator=(const TWriteGuard&) = delete;

 private:
  TIdMultiReadExclusiveWriteLock& FLock;
};

// ---- RFC 6265 section 5.1 ------------------------------------------------------------

// The latest expiry: what a cookie without Max-Age and Expires gets.
TDateTime MaxExpiry() { return EncodeDateTime(9999, 12, 31, 23, 59, 59, 999); }
// The earliest: what a Max-Age that is not positive gets.
TDateTime MinExpiry() { return EncodeDate(1, 1, 1); }

bool IsHTTPProtocol(const String& AProtocol) {
  return SameText(AProtocol, "http") || SameText(AProtocol, "https");
}

// 5.1.4: the directory of the request path without its last "/".
String DefaultPath(const TIdURI& AURI) {
  const String& path = AURI.Path;
  size_t last = path.rfind('/');
  // "/docs/img/" gives "/docs/img", while "/" and "/docs" both give "/". The empty test must come
  // before path[0] is looked at.
  if (path.empty() || path[0] != '/' || last == 0) return "/";
  return path.substr(0, last);
}

// 5.1.3; an IP address matches only itself.
bool DomainMatches(const String& AHost, const String& ADomain) {
  if (AHost.empty() || ADomain.empty()) return false;
  if (SameText(AHost, ADomain)) return true;
  // Keeps start at 1 or more below, so start - 1 cannot wrap around.
  if (AHost.size() <= ADomain.size()) return false;
  size_t start = AHost.size() - ADomain.size();
  return SameText(std::string_view(AHost).substr(start), ADomain) && AHost[start - 1] == '.' &&
         TextIsHostName(AHost);
}

// 5.1.4, with case ignored.
bool PathMatches(const String& ARequestPath, const String& ACookiePath) {
  if (SameText(ARequestPath, ACookiePath)) return true;
  if (ACookiePath.empty() || !StartsText(ACookiePath, ARequestPath)) return false;
  // The request path is longer than the cookie path here, since equal ones returned above, so the
  // index is in range. Cookie path "/docs" takes "/docs/a" but not "/docsearch".
  return ACookiePath.back() == '/' || ARequestPath[ACookiePath.size()] == '/';
}

// The path a request for AURI asks for: its directory and its document.
String RequestPath(const TIdURI& AURI) {
  String path = AURI.Path + AURI.Document;
  return path.empty() ? String("/") : path;
}

// 5.2.2: "-"? DIGIT+ as seconds from now. A value that is not positive is
// the earliest date, so "Max-Age=0" deletes the cookie at once, as the RFC
// asks; one past the latest date is held there.
bool ReadDeltaSeconds(const String& AValue, TDateTime& AExpiry) {
  // On false AExpiry is left untouched; ParseServerCookie counts on this to keep an earlier
  // readable Max-Age when a later one cannot be read.
  bool negative = !AValue.empty() && AValue[0] == '-';
  std::string_view digits = std::string_view(AValue).substr(negative ? 1 : 0);
  if (digits.empty()) return false;
  int64_t seconds = 0;
  const int64_t cap = int64_t(10000) * 366 * 86400;  // beyond any date we can write
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Once the value reaches cap it stops growing, so a digit string of any length cannot overflow
    // 64 bits. The loop still goes on, to refuse a stray character further along.
    if (seconds < cap) seconds = seconds * 10 + (c - '0');
  }
  if (negative || seconds == 0) {
    AExpiry = MinExpiry();
    return true;
  }
  const TDateTime latest = MaxExpiry();
  // A value at or above cap never reaches IncSecond; smaller ones that still pass the year 9999
  // are cut by the min.
  AExpiry = seconds >= cap ? latest : std::min(IncSecond(Now(), seconds), latest);
  return true;
}

}  // namespace

// ---- TIdCookie -----------------------------------------------------------------------

TIdCookie::TIdCookie(TCollection* ACollection) : TCollectionItem(ACollection) {
  CreatedAt = Now();
  LastAccessed = CreatedAt;
}

// Must run here, while the object is still a TIdCookie: in the base destructor the virtual call
// would no longer reach the override that clears the list entry.
TIdCookie::~TIdCookie() { SetCollection(nullptr); }

// Locks only the collection being left. A caller that moves a cookie into a TIdCookies holds that
// collection's write lock itself, as AddCookie, AddClientCookie and AddCookies do.
void TIdCookie::SetCollection(TCollection* value) {
  if (value == Collection()) return;
  TIdCookies* old = Cookies();
  if (!old) {
    TCollectionItem::SetCollection(value);
    return;
  }
  // Out of the cookie list first, so it never holds a cookie it does not own.
  TWriteGuard guard(old->FRWLock);
  // Does nothing for a cookie that was never accepted, such as one made with Add().
  old->FCookieList.Remove(this);
  TCollectionItem::SetCollection(value);
}

TIdCookies* TIdCookie::Cookies() const { return dynamic_cast<TIdCookies*>(Collection()); }

// A descendant overrides this so that copies made by AddCookies and by the cookie manager keep its
// class.
TIdCookie* TIdCookie::NewLike(TCollection* ACollection) const { return new TIdCookie(ACollection); }

// Leaves the collection membership alone. CreatedAt is copied too, so a copy keeps its age where
// cookies are sorted or evicted by creation time.
void TIdCookie::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TIdCookie*>(Source);
  if (!src) {
    TCollectionItem::Assign(Source);
    return;
  }
  CookieName = src->CookieName;
  Value = src->Value;
  Domain = src->Domain;
  Path = src->Path;
  Expires = src->Expires;
  Secure = src->Secure;
  HttpOnly = src->HttpOnly;
  SameSite = src->SameSite;
  CreatedAt = src->CreatedAt;
  LastAccessed = src->LastAccessed;
  HostOnly = src->HostOnly;
  Persistent = src->Persistent;
}

int64_t TIdCookie::MaxAge() const {
  if (Expires == 0) return -1;
  // A TDateTime counts days, so half a day ahead gives 0.5 * 86400 = 43200. An expiry already past
  // gives a negative number, for instance -5 after five seconds.
  return int64_t(std::trunc((Expires - Now()) * SecsPerDay));
}

bool TIdCookie::IsExpired() const { return Expires != 0 && Now() > Expires; }

String TIdCookie::GetServerCookie() const {
  String s = CookieName + "=" + Value;
  if (!Path.empty()) s += "; Path=" + Path;
  if (!Domain.empty()) s += "; Domain=" + Domain;
  if (Secure) s += "; Secure";
  if (HttpOnly) s += "; HttpOnly";
  // Max-Age and Expires are both derived from the Expires field. A negative result drops Max-Age,
  // but a past Expires is still printed.
  int64_t maxAge = MaxAge();
  if (maxAge >= 0) s += "; Max-Age=" + std::to_string(maxAge);
  if (Expires != 0) s += "; Expires=" + LocalDateTimeToGmtTextSep(true, Expires);
  if (!SameSite.empty()) s += "; SameSite=" + SameSite;
  return s;
}

String TIdCookie::GetClientCookie() const { return CookieName + "=" + Value; }

// Expiry is not tested here; GenerateClientCookies removes expired cookies before it asks.
// SecureOnly says whether Secure cookies may go out: false holds them back, and true does not hold
// back the others.
bool TIdCookie::IsAllowed(const TIdURI& AURI, bool SecureOnly) const {
  bool hostMatches = HostOnly ? SameText(AURI.Host, Domain) : DomainMatches(AURI.Host, Domain);
  return hostMatches && PathMatches(RequestPath(AURI), Path) && (!Secure || SecureOnly) &&
         (!HttpOnly || IsHTTPProtocol(AURI.Protocol));
}

// Goes through the pairs until one has a name, so "=1; b=2" yields b with value 2. The fields are
// written only on success.
bool TIdCookie::ParseClientCookie(const String& ACookieText) {
  std::string_view s = ACookieText;
  String text = Trim(s);
  // The view must look into the local trimmed copy, which lives as long as the loop does.
  s = text;
  while (!s.empty()) {
    size_t stop = s.find_first_of("=;");
    String name = Trim(s.substr(0, stop));
    String value;
    if (stop == std::string_view::npos) {
      // Neither "=" nor ";" is left: the rest is a bare name, accepted with an empty value.
      s = {};
    } else if (s[stop] == ';') {
      s.remove_prefix(stop + 1);
    } else {
      s.remove_prefix(stop + 1);
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
      // Finds the closing quote only when the value opens with one; npos covers both an unquoted
      // value and an unclosed quote.
      size_t close = s.empty() || s[0] != '"' ? std::string_view::npos : s.find('"', 1);
      if (close != std::string_view::npos) {
        // A quoted value may contain ";": a="x;y" gives x;y. Whatever stands between the closing
        // quote and the next ";" is dropped.
        value = String(s.substr(1, close - 1));
        s.remove_prefix(close + 1);
        size_t semi = s.find(';');
        s.remove_prefix(semi == std::string_view::npos ? s.size() : semi + 1);
      } else {
        // An unclosed quote does not swallow the pairs after it.
        size_t semi = s.find(';');
        value = Trim(s.substr(0, semi));
        s.remove_prefix(semi == std::string_view::npos ? s.size() : semi + 1);
      }
    }
    if (!name.empty()) {
      CookieName = name;
      Value = value;
      return true;
    }
  }
  return false;
}

// Works in two stages: the attributes are gathered into locals, then the fields are set, since
// Domain, Path and Expires depend on which attributes came at all and not on their order.
bool TIdCookie::ParseServerCookie(const String& ACookieText, const TIdURI& AURI) {
  std::string_view text = ACookieText;
  size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  // Keeps the leading ";", so each turn of the attribute loop can start by removing exactly one
  // character.
  std::string_view attributes = semi == std::string_view::npos ? std::string_view() : text.substr(semi);

  size_t eq = pair.find('=');
  // Unlike ParseClientCookie, a bare word without "=" is refused here, as is an empty name.
  if (eq == std::string_view::npos) return false;
  String name = Trim(pair.substr(0, eq));
  if (name.empty()) return false;
  String value = Trim(pair.substr(eq + 1));

  // 5.2: the last of each attribute counts.
  bool hasMaxAge = false, hasExpires = false, hasDomain = false, hasPath = false;
  bool secure = false, httpOnly = false;
  TDateTime maxAge = 0, expires = 0;
  String domain, path;
  while (!attributes.empty()) {
    attributes.remove_prefix(1);  // the ";"
    size_t next = attributes.find(';');
    std::string_view piece = attributes.substr(0, next);
    attributes.remove_prefix(next == std::string_view::npos ? attributes.size() : next);

    size_t sep = piece.find('=');
    String attrName = Trim(piece.substr(0, sep));
    String attrValue = sep == std::string_view::npos ? String() : Trim(piece.substr(sep + 1));
    if (!attrValue.empty() && attrValue[0] == '"') {
      // With a closing quote at index 2, as in "x", one character is taken from index 1; with no
      // closing quote the rest of the value is kept.
      size_t close = attrValue.find('"', 1);
      attrValue = attrValue.substr(1, close == String::npos ? String::npos : close - 1);
    }

    if (SameText(attrName, "Expires")) {
      TDateTime when = 0;
      // Expires is tried as a number of seconds first and then as a date; a date result of 0 means
      // unreadable, and the attribute then counts as absent.
      if (ReadDeltaSeconds(attrValue, when)) {
        expires = when;
        hasExpires = true;
      } else if ((when = CookieDateToLocalTime(attrValue)) != 0) {
        expires = when;
        hasExpires = true;
      }
    } else if (SameText(attrName, "Max-Age")) {
      if (ReadDeltaSeconds(attrValue, maxAge)) hasMaxAge = true;
    } else if (SameText(attrName, "Domain")) {
      // An empty Domain is skipped, so an earlier one stays in force. The piece has already been
      // cut from attributes, so continue still moves on.
      if (attrValue.empty()) continue;
      if (attrValue[0] == '.') attrValue.erase(0, 1);
      // Cuts a port: "Site.test:8080" becomes "site.test". A Domain of just "." ends up empty,
      // which DomainMatches refuses below.
      domain = LowerCase(attrValue.substr(0, attrValue.find(':')));
      hasDomain = true;
    } else if (SameText(attrName, "Path")) {
      path = attrValue.empty() || attrValue[0] != '/' ? DefaultPath(AURI) : attrValue;
      hasPath = true;
    } else if (SameText(attrName, "Secure")) {
      secure = true;
    } else if (SameText(attrName, "HttpOnly")) {
      httpOnly = true;
    }
  }

  // From here on the fields are overwritten, though the domain and HttpOnly checks can still fail.
  // After false the cookie may be half filled; the callers here then free it.
  CookieName = name;
  Value = value;
  CreatedAt = Now();
  LastAccessed = CreatedAt;

  Persistent = hasMaxAge || hasExpires;
  // Max-Age wins over Expires wherever it stands in the text. With neither, the cookie gets the
  // latest date and Persistent stays false.
  Expires = hasMaxAge ? maxAge : hasExpires ? expires : MaxExpiry();

  if (!hasDomain) {
    HostOnly = true;
    // Without a Domain attribute the cookie goes back to this exact host only, not to its
    // subdomains.
    Domain = AURI.Host;
  } else if (DomainMatches(AURI.Host, domain)) {
    HostOnly = false;
    Domain = domain;
  } else {
    return false;
  }

  Path = hasPath ? path : DefaultPath(AURI);
  Secure = secure;
  HttpOnly = httpOnly;
  // An HttpOnly cookie is taken only from an http or https address.
  return !HttpOnly || IsHTTPProtocol(AURI.Protocol);
}

// ---- TIdCookieList -------------------------------------------------------------------

void TIdCookieList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds (" + IntToStr(Index) + ")");
}

TIdCookie* TIdCookieList::GetCookie(int32_t Index) const {
  CheckIndex(Index);
  return FItems[size_t(Index)];
}

void TIdCookieList::SetCookie(int32_t Index, TIdCookie* ACookie) {
  CheckIndex(Index);
  // Swaps the pointer only; the cookie that stood there is neither freed nor taken out of its
  // collection.
  FItems[size_t(Index)] = ACookie;
}

int32_t TIdCookieList::IndexOfCookie(const TIdCookie* ACookie) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == ACookie) return int32_t(i);
  return -1;
}

void TIdCookieList::Delete(int32_t Index) {
  CheckIndex(Index);
  // Later entries move down by one, so a loop that deletes as it goes runs backwards or stops
  // after the deletion.
  FItems.erase(FItems.begin() + Index);
}

void TIdCookieList::Remove(const TIdCookie* ACookie) {
  int32_t index = IndexOfCookie(ACookie);
  if (index >= 0) Delete(index);
}

// ---- TIdCookies ----------------------------------------------------------------------

TIdCookies::TIdCookies(TPersistent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* c) -> TCollectionItem* { return new TIdCookie(c); }) {}

// Clears while FCookieList and FRWLock still exist. Both are gone by the time the base destructor
// runs, and a cookie being freed needs them.
TIdCookies::~TIdCookies() { Clear(); }

TIdCookie* TIdCookies::Add() {
  TWriteGuard guard(FRWLock);
  return static_cast<TIdCookie*>(TOwnedCollection::Add());
}

// On true the collection owns ACookie and the caller must let go of it; on false a cookie that was
// in no collection remains the caller's to free. The whole replacement runs under one write lock,
// so other threads never see the old cookie gone and the new one not yet there.
bool TIdCookies::AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld) {
  if (!ACookie) return false;
  TWriteGuard guard(FRWLock);
  if (AReplaceOld) {
    for (int32_t i = 0; i < FCookieList.Count(); ++i) {
      TIdCookie* old = FCookieList.GetCookie(i);
      // Skipping ACookie itself keeps a cookie that is added again from being freed as its own
      // predecessor.
      if (old == ACookie || !SameText(old->CookieName, ACookie->CookieName) ||
          !SameText(old->Domain, ACookie->Domain) || !SameText(old->Path, ACookie->Path))
        continue;
      // 5.3 step 11.2: a non-HTTP API may not overwrite an HttpOnly cookie.
      if (AURI && !IsHTTPProtocol(AURI->Protocol) && old->HttpOnly) return false;
      // Must be read before the next line frees old.
      ACookie->CreatedAt = old->CreatedAt;
      TObject::Free(old);  // leaves the list and the collection
      break;
    }
  }
  // Comes after the replacement on purpose: a "Set-Cookie" with Max-Age=0 first removes the stored
  // cookie and is then refused itself.
  if (ACookie->IsExpired()) return false;
  // The list holds only cookies this collection owns.
  if (ACookie->Collection() != this) ACookie->SetCollection(this);
  // Adding a cookie that is already listed succeeds without a second entry, which would be left
  // behind when Remove takes out only one.
  if (FCookieList.IndexOfCookie(ACookie) < 0) FCookieList.Add(ACookie);
  return true;
}

// The cookies read here are parsed outside the collection and join it with
// the list, under one hold of the write lock: a Clear on another thread
// would otherwise free a cookie while it is still being read.
TIdCookie* TIdCookies::AddClientCookie(const String& ACookie) {
  TOwned<TIdCookie> cookie(new TIdCookie);
  // On refusal the TOwned frees the cookie; no lock is held yet.
  if (!cookie->ParseClientCookie(ACookie)) return nullptr;
  TWriteGuard guard(FRWLock);
  cookie->SetCollection(this);
  // Nothing is replaced here: "a=1; a=2" through AddClientCookies leaves two cookies named a.
  FCookieList.Add(cookie.get());
  return cookie.release();
}

void TIdCookies::AddClientCookies(const String& ACookies) {
  String text = Trim(ACookies);
  std::string_view s = text;
  while (!s.empty()) {
    size_t semi = s.find(';');
    String piece = Trim(s.substr(0, semi));
    s.remove_prefix(semi == std::string_view::npos ? s.size() : semi + 1);
    // Empty pieces, as in "a=1;; b=2", are skipped. The lock is taken anew for each pair, not once
    // for the whole text.
    if (!piece.empty()) AddClientCookie(piece);
  }
}

void TIdCookies::AddClientCookies(const TStrings& ACookies) {
  for (int i = 0; i < ACookies.Count(); ++i) AddClientCookies(ACookies[i]);
}

TIdCookie* TIdCookies::AddServerCookie(const String& ACookie, const TIdURI& AURI) {
  TOwned<TIdCookie> cookie(new TIdCookie);
  // The null result covers a parse failure, an HttpOnly predecessor that may not be replaced and
  // an expired cookie, even one that has just deleted its predecessor.
  if (!cookie->ParseServerCookie(ACookie, AURI) || !AddCookie(cookie.get(), &AURI, true)) return nullptr;
  return cookie.release();
}

void TIdCookies::AddServerCookies(const TStrings& ACookies, const TIdURI& AURI) {
  for (int i = 0; i < ACookies.Count(); ++i) AddServerCookie(ACookies[i], AURI);
}

// The copies are made under the source's read lock and added under our write
// lock, never holding both: two collections copying from each other on two
// threads would otherwise each wait for the other's lock.
void TIdCookies::AddCookies(const TIdCookies* ASource) {
  if (!ASource || ASource == this) return;
  // The source's cookies are not changed; the cast is needed because taking its read lock alters
  // the lock.
  auto& source = const_cast<TIdCookies&>(*ASource);
  std::vector<TOwned<TIdCookie>> copies;
  {
    TReadGuard sourceGuard(source.FRWLock);
    copies.reserve(size_t(source.FCookieList.Count()));
    for (int32_t i = 0; i < source.FCookieList.Count(); ++i) {
      TIdCookie* from = source.FCookieList.GetCookie(i);
      copies.emplace_back(from->NewLike(nullptr));
      copies.back()->Assign(from);
    }
  }
  TWriteGuard guard(FRWLock);
  for (auto& copy : copies) {
    // The copy has no collection yet, so this takes no other lock.
    copy->SetCollection(this);
    FCookieList.Add(copy.release());
  }
}

void TIdCookies::Assign(const TPersistent* Source) {
  if (Source == this) return;
  auto* cookies = dynamic_cast<const TIdCookies*>(Source);
  // A null Source empties the collection: Clear runs and AddCookies returns at once on null.
  if (!Source || cookies) {
    // Not under our write lock: AddCookies never holds two collections' locks.
    Clear();
    AddCookies(cookies);
    return;
  }
  TOwnedCollection::Assign(Source);
}

void TIdCookies::Clear() {
  TWriteGuard guard(FRWLock);
  // The list goes first, so it holds no pointer to a cookie that the next line frees. The
  // destructors re-enter the write lock and find nothing left to remove.
  FCookieList.Clear();
  TOwnedCollection::Clear();
}

// Searches the collection, not the accepted list, so it also finds cookies made with Add(). A
// negative FirstIndex starts at 0; passing the last result plus 1 finds the next match.
int32_t TIdCookies::GetCookieIndex(const String& AName, int32_t FirstIndex) {
  TReadGuard guard(FRWLock);
  for (int32_t i = std::max(FirstIndex, 0); i < Count(); ++i)
    if (SameText(Cookies(i)->CookieName, AName)) return i;
  return -1;
}

int32_t TIdCookies::GetCookieIndex(const String& AName, const String& ADomain, int32_t FirstIndex) {
  TReadGuard guard(FRWLock);
  for (int32_t i = std::max(FirstIndex, 0); i < Count(); ++i)
    if (SameText(Cookies(i)->CookieName, AName) && SameText(Cookies(i)->Domain, ADomain)) return i;
  return -1;
}

TIdCookie* TIdCookies::GetCookieByNameAndDomain(const String& AName, const String& ADomain) {
  int32_t index = GetCookieIndex(AName, ADomain, 0);
  return index >= 0 ? Cookies(index) : nullptr;
}

// The unlock call must name the same mode and come from the same thread, since the lock counts
// reads and writes per thread.
TIdCookieList& TIdCookies::LockCookieList(TIdCookieAccess AAccess) {
  if (AAccess == caRead)
    FRWLock.BeginRead();
  else
    FRWLock.BeginWrite();
  return FCookieList;
}

void TIdCookies::UnlockCookieList(TIdCookieAccess AAccess) {
  if (AAccess == caRead)
    FRWLock.EndRead();
  else
    FRWLock.EndWrite();
}

}  // namespace nyx
