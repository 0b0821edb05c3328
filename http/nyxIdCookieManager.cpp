/*
 * Applies an application's cookie policy on top of a cookie collection: event handlers may refuse
 * a cookie, size limits evict old ones, and the request header is built from what remains. Server
 * cookies and single copied cookies go through Keep, which asks the handler, adds the cookie and
 * then enforces the limits. Bulk copies between managers go straight to the collection. Walks over
 * the accepted list hold its lock from start to end, in write mode where cookies may be freed.
 */
#include "http/nyxIdCookieManager.h"

#include <algorithm>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Owned.h"

namespace nyx {

namespace {

// Holds the cookie list locked in one mode for a scope.
class TCookieListLock {
 public:
  // The lock is taken while FList is initialised, so the list cannot be reached through this
  // object without it.
  TCookieListLock(TIdCookies& ACookies, TIdCookieAccess AAccess)
      : FCookies(ACookies), FAccess(AAccess), FList(ACookies.LockCookieList(AAccess)) {}
  ~TCookieListLock() { FCookies.UnlockCookieList(FAccess); }
  TIdCookieList& List() { return FList; }

 private:
  TIdCookies& FCookies;
  TIdCookieAccess FAccess;
  TIdCookieList& FList;
};

}  // namespace

TIdCookieManager::TIdCookieManager(TComponent* AOwner) : TIdBaseComponent(AOwner) {
  // Made before NotifyCreated, so that an OnCreate handler can already fill the collection.
  FCookieCollection = new TIdCookies(this);
  NotifyCreated();
}

TIdCookieManager::~TIdCookieManager() {
  if (FCookieCollection) TObject::Free(FCookieCollection);
}

// OnDestroy runs while the cookies still exist and after the expired ones are gone; the destructor
// frees the collection later.
void TIdCookieManager::BeforeDestruction() {
  if (FCookieCollection) {
    RemoveExpiredCookies();
    NotifyDestroyed();
  }
  TIdBaseComponent::BeforeDestruction();
}

void TIdCookieManager::NotifyCreated() {
  if (OnCreate) OnCreate(this, FCookieCollection);
}

void TIdCookieManager::NotifyDestroyed() {
  if (OnDestroy) OnDestroy(this, FCookieCollection);
}

bool TIdCookieManager::DoNewCookie(TIdCookie* ACookie) {
  // Without a handler every cookie is accepted.
  bool accept = true;
  if (OnNewCookie) OnNewCookie(this, ACookie, accept);
  return accept;
}

void TIdCookieManager::RemoveExpiredCookies() {
  TCookieListLock lock(*FCookieCollection, caReadWrite);
  TIdCookieList& list = lock.List();
  // Runs backwards because freeing a cookie removes its entry: going forwards, freeing entry 2
  // would move entry 3 into its place and skip it.
  for (int32_t i = list.Count() - 1; i >= 0; --i) {
    TIdCookie* cookie = list.GetCookie(i);
    if (cookie->IsExpired()) TObject::Free(cookie);  // leaves the list and the collection
  }
}

// Takes ownership of ACookie in every case: a refused cookie is freed here, an accepted one passes
// to the collection.
void TIdCookieManager::Keep(TIdCookie* ACookie, const TIdURI* AURL) {
  TOwned<TIdCookie> cookie(ACookie);
  // The handler is asked before the expiry check in AddCookie, so it also sees cookies meant to
  // delete a stored one; refusing such a cookie keeps the stored one.
  if (!DoNewCookie(cookie.get()) || !FCookieCollection->AddCookie(cookie.get(), AURL, true)) return;
  EnforceLimits(cookie.release());
}

// AKeep, the cookie just added, is never evicted, even when its creation time is the oldest.
void TIdCookieManager::EnforceLimits(const TIdCookie* AKeep) {
  TCookieListLock lock(*FCookieCollection, caReadWrite);
  TIdCookieList& list = lock.List();
  // The oldest cookie other than AKeep among those ASameDomain selects.
  const auto evictOldest = [&](bool ASameDomain) {
    TIdCookie* oldest = nullptr;
    for (int32_t i = 0; i < list.Count(); ++i) {
      TIdCookie* c = list.GetCookie(i);
      if (c == AKeep || (ASameDomain && !SameText(c->Domain, AKeep->Domain))) continue;
      // With equal creation times the one earlier in the list goes.
      if (!oldest || c->CreatedAt < oldest->CreatedAt) oldest = c;
    }
    if (oldest) TObject::Free(oldest);
    // False means only AKeep was left to choose from, which ends the loops below.
    return oldest != nullptr;
  };
  // A limit of 0 or less means no limit. With a limit of 2 and three cookies of one domain, one
  // eviction ends the loop.
  if (MaxCookiesPerDomain > 0) {
    const auto inDomain = [&] {
      int32_t n = 0;
      for (int32_t i = 0; i < list.Count(); ++i) n += SameText(list.GetCookie(i)->Domain, AKeep->Domain) ? 1 : 0;
      return n;
    };
    while (inDomain() > MaxCookiesPerDomain && evictOldest(true)) {
    }
  }
  if (MaxCookies > 0)
    while (list.Count() > MaxCookies && evictOldest(false)) {
    }
}

void TIdCookieManager::AddServerCookie(const String& ACookie, const TIdURI& AURL) {
  TOwned<TIdCookie> cookie(new TIdCookie);
  if (!cookie->ParseServerCookie(ACookie, AURL)) return;
  Keep(cookie.release(), &AURL);
}

void TIdCookieManager::AddServerCookies(const TStrings& ACookies, const TIdURI& AURL) {
  for (int32_t i = 0; i < ACookies.Count(); ++i) AddServerCookie(ACookies[i], AURL);
}

void TIdCookieManager::AddCookies(TIdCookieManager* ASource) {
  // Such copies pass neither OnNewCookie nor the limits.
  if (ASource && ASource != this) FCookieCollection->AddCookies(ASource->CookieCollection());
}

// Stores a copy; ACookie stays the caller's. A copy without a domain is dropped, and the null
// address passed on means the HttpOnly check in AddCookie does not apply.
void TIdCookieManager::CopyCookie(TIdCookie* ACookie) {
  if (!ACookie) return;
  TOwned<TIdCookie> cookie(ACookie->NewLike(nullptr));
  cookie->Assign(ACookie);
  if (cookie->Domain.empty()) return;
  Keep(cookie.release(), nullptr);
}

void TIdCookieManager::GenerateClientCookies(const TIdURI& AURL, bool SecureOnly, TIdHeaderList& Headers) {
  // Must come before the read lock is taken, as it needs the write lock and frees cookies.
  RemoveExpiredCookies();
  // Held until the header is built, because chosen points at cookies that the collection owns.
  TCookieListLock lock(*FCookieCollection, caRead);
  TIdCookieList& list = lock.List();
  std::vector<TIdCookie*> chosen;
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.GetCookie(i)->IsAllowed(AURL, SecureOnly)) chosen.push_back(list.GetCookie(i));
  // No match leaves Headers untouched, with no empty "Cookie" line.
  if (chosen.empty()) return;
  // RFC 6265 5.4 step 2: longer paths first, then earlier creation times.
  std::stable_sort(chosen.begin(), chosen.end(), [](const TIdCookie* a, const TIdCookie* b) {
    // A cookie for "/docs" goes before one for "/"; full ties keep their list order, as the sort
    // is stable.
    if (a->Path.size() != b->Path.size()) return a->Path.size() > b->Path.size();
    return a->CreatedAt < b->CreatedAt;
  });
  const TDateTime now = Now();
  String value;
  for (TIdCookie* cookie : chosen) {
    cookie->LastAccessed = now;
    if (!value.empty()) value += "; ";
    value += cookie->ClientCookie();
  }
  Headers.AddValue("Cookie", value);
}

}  // namespace nyx
