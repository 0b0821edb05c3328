// TIdCookieManager: the HTTP client's cookie jar. It takes the cookies that
// servers set ("Set-Cookie"), chooses the ones that go with a request and
// writes the "Cookie" header (RFC 6265 5.4). The cookie model and its locked
// collection are TIdCookie / TIdCookies.
//
// The jar is bounded: at most MaxCookies cookies in all and
// MaxCookiesPerDomain for one domain; a new cookie past either limit pushes
// out the oldest one (earliest CreatedAt) of the same domain, else of the
// whole jar, so a server cannot fill the client's memory.
//
// The collection's own lock guards the cookie list (read lock while cookies
// are chosen, write lock while they are added or removed); the manager takes
// no other lock. Nothing here raises on bad cookie text: it is refused.
#pragma once

#include <functional>

#include "framework/nyxIdBaseComponent.h"
#include "http/nyxIdCookie.h"
#include "toolkit/nyxIdHeaderList.h"

namespace nyx {

// RFC 6265 6.1 asks for at least 3000 in all and 50 per domain.
inline constexpr int32_t IdDefaultMaxCookies = 3000;
inline constexpr int32_t IdDefaultMaxCookiesPerDomain = 50;

using TOnCookieManagerEvent = std::function<void(TObject* ASender, TIdCookies* ACookieCollection)>;
using TOnNewCookieEvent = std::function<void(TObject* ASender, TIdCookie* ACookie, bool& VAccept)>;

class TIdCookieManager : public TIdBaseComponent {
  NYX_CLASSNAME(TIdCookieManager)
 public:
  explicit TIdCookieManager(TComponent* AOwner = nullptr);
  ~TIdCookieManager() override;
  // Removes expired cookies and tells OnDestroy.
  void BeforeDestruction() override;

  // Keeps the cookie when it parses, OnNewCookie accepts it and the
  // collection takes it (replacing one of the same name, domain and path).
  void AddServerCookie(const String& ACookie, const TIdURI& AURL);
  void AddServerCookies(const TStrings& ACookies, const TIdURI& AURL);
  // Copies of ASource's cookies; nothing for none or this manager.
  void AddCookies(TIdCookieManager* ASource);
  // A copy of ACookie, kept under the same rules as a server's cookie (and
  // only with a domain).
  void CopyCookie(TIdCookie* ACookie);
  // Adds one "Cookie" line to Headers with the cookies that go with a
  // request for AURL, longer paths first, then older ones; none when no
  // cookie matches. Expired cookies are removed first.
  void GenerateClientCookies(const TIdURI& AURL, bool SecureOnly, TIdHeaderList& Headers);

  TIdCookies* CookieCollection() const { return FCookieCollection; }

  int32_t MaxCookies = IdDefaultMaxCookies;
  int32_t MaxCookiesPerDomain = IdDefaultMaxCookiesPerDomain;

  TOnCookieManagerEvent OnCreate;
  TOnCookieManagerEvent OnDestroy;
  TOnNewCookieEvent OnNewCookie;

 protected:
  virtual void NotifyCreated();
  virtual void NotifyDestroyed();
  virtual bool DoNewCookie(TIdCookie* ACookie);

 private:
  void RemoveExpiredCookies();
  // Takes ACookie (of no collection) into the jar or frees it.
  void Keep(TIdCookie* ACookie, const TIdURI* AURL);
  // Evicts the oldest cookies past the limits, sparing AKeep.
  void EnforceLimits(const TIdCookie* AKeep);

  TIdCookies* FCookieCollection = nullptr;
};

}  // namespace nyx
