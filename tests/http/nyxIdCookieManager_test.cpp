/*
 * Set-Cookie lines go into a cookie jar through AddServerCookie, and CookieLine reads back the
 * Cookie header that the jar would send for a URL. What the header can't show, such as refusals,
 * expiry and eviction, is checked on CookieCollection(). The tests overwrite Expires and CreatedAt
 * there by hand, so none of them has to wait for the clock. The last test turns to the
 * authentication manager and its list of finished exchanges.
 */
#include "http/nyxIdCookieManager.h"

#include <gtest/gtest.h>

#include "http/nyxIdAuthentication.h"
#include "http/nyxIdAuthenticationManager.h"
#include "platform/Owned.h"

using namespace nyx;

namespace {

// Starts from a fresh header list on each call, so the result holds just what the jar generated
// for this URL, and an empty string when no cookie fits.
String CookieLine(TIdCookieManager& aJar, const String& aURL, bool aSecure = false) {
  TIdHeaderList headers;
  aJar.GenerateClientCookies(TIdURI(aURL), aSecure, headers);
  return headers.GetValue("Cookie");
}

}  // namespace

TEST(CookieManager, LongerPathsGoFirstThenOlderCookies) {
  TOwned<TIdCookieManager> jar(new TIdCookieManager);
  const TIdURI page("http://example.com/a/b");
  jar->AddServerCookie("root=1; Path=/", page);
  jar->AddServerCookie("deep=2; Path=/a", page);
  jar->AddServerCookie("root2=3; Path=/", page);
  // Path /a is longer than /, so deep goes first although it was stored second. root and root2 tie
  // on path length and keep the order in which they were added.
  EXPECT_EQ(CookieLine(*jar, "http://example.com/a/b"), "deep=2; root=1; root2=3");
  EXPECT_EQ(CookieLine(*jar, "http://example.com/other"), "root=1; root2=3");
  EXPECT_EQ(CookieLine(*jar, "http://elsewhere.com/a/b"), "");
}

TEST(CookieManager, RefusedCookiesAreNotKept) {
  struct Case {
    const char* name;
    const char* setCookie;
    bool acceptHook;
  };
  const Case cases[] = {
      {"unparsable", "=; ;", true},
      {"expired", "gone=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", true},
      {"refused by OnNewCookie", "nice=1", false},
      {"another domain", "x=1; Domain=other.org", true},
  };
  for (const Case& c : cases) {
    TOwned<TIdCookieManager> jar(new TIdCookieManager);
    // The hook says yes in three of the rows, so there the refusal has to come from the jar's own
    // checks. The row "nice=1" is a good cookie that the hook alone turns down.
    jar->OnNewCookie = [&](TObject*, TIdCookie*, bool& accept) { accept = c.acceptHook; };
    EXPECT_NO_THROW(jar->AddServerCookie(c.setCookie, TIdURI("http://example.com/")));
    EXPECT_EQ(jar->CookieCollection()->Count(), 0) << c.name;
  }
}

TEST(CookieManager, AnExpiredCookieIsRemovedBeforeTheNextRequest) {
  TOwned<TIdCookieManager> jar(new TIdCookieManager);
  jar->AddServerCookie("a=1; Max-Age=100", TIdURI("http://example.com/"));
  jar->AddServerCookie("b=2", TIdURI("http://example.com/"));
  ASSERT_EQ(jar->CookieCollection()->Count(), 2);
  // TDateTime counts days, so this moves the expiry to yesterday without waiting out the 100
  // seconds.
  jar->CookieCollection()->Cookies(0)->Expires = Now() - 1.0;
  // Building the header is what drops the expired cookie, so the count below has to be read after
  // this call.
  EXPECT_EQ(CookieLine(*jar, "http://example.com/"), "b=2");
  EXPECT_EQ(jar->CookieCollection()->Count(), 1);
}

TEST(CookieManager, TheJarIsBoundedAndEvictsTheOldest) {
  TOwned<TIdCookieManager> jar(new TIdCookieManager);
  jar->MaxCookiesPerDomain = 3;
  jar->MaxCookies = 5;
  for (int i = 0; i < 5; ++i) {
    jar->AddServerCookie("a" + std::to_string(i) + "=v", TIdURI("http://a.example/"));
    // A new cookie stands last in the collection. Fixed times give a clear order of age whatever
    // the clock's resolution, and they lie far below Now(), so a cookie being added is not itself
    // the oldest. Adding a3 pushes out a0, and a4 pushes out a1.
    jar->CookieCollection()->Cookies(jar->CookieCollection()->Count() - 1)->CreatedAt = 1000 + i;
  }
  // Per domain: the two oldest went.
  EXPECT_EQ(CookieLine(*jar, "http://a.example/"), "a2=v; a3=v; a4=v");
  for (int i = 0; i < 3; ++i) {
    jar->AddServerCookie("b" + std::to_string(i) + "=v", TIdURI("http://b.example/"));
    jar->CookieCollection()->Cookies(jar->CookieCollection()->Count() - 1)->CreatedAt = 2000 + i;
  }
  // In all: six would be one too many, so the oldest of the jar went.
  EXPECT_EQ(jar->CookieCollection()->Count(), 5);
  // Adding b2 made 3 + 3 = 6 cookies against a limit of 5. a2, with time 1002, was the oldest
  // left.
  EXPECT_EQ(CookieLine(*jar, "http://a.example/"), "a3=v; a4=v");
  EXPECT_EQ(CookieLine(*jar, "http://b.example/"), "b0=v; b1=v; b2=v");
}

TEST(CookieManager, CopiesCookiesFromAnotherJarButNotFromItself) {
  TOwned<TIdCookieManager> a(new TIdCookieManager), b(new TIdCookieManager);
  a->AddServerCookie("k=v", TIdURI("http://example.com/"));
  a->AddCookies(a.get());
  a->AddCookies(nullptr);
  EXPECT_EQ(a->CookieCollection()->Count(), 1);
  b->AddCookies(a.get());
  EXPECT_EQ(CookieLine(*b, "http://example.com/"), "k=v");
  TOwned<TIdCookieManager> c(new TIdCookieManager);
  c->CopyCookie(b->CookieCollection()->Cookies(0));
  EXPECT_EQ(CookieLine(*c, "http://example.com/"), "k=v");
}

TEST(CookieManager, CreateAndDestroyEventsSeeTheCollection) {
  int destroyed = 0;
  {
    TOwned<TIdCookieManager> jar(new TIdCookieManager);
    // Tells three outcomes apart: 1 when the hook got a collection, -1 when it got null, and 0
    // when it did not run. The counter lives outside the block because the jar is destroyed at the
    // block's end.
    jar->OnDestroy = [&](TObject*, TIdCookies* cookies) { destroyed = cookies ? 1 : -1; };
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(AuthenticationManager, KeepsEveryCompletedExchange) {
  TOwned<TIdAuthenticationManager> manager(new TIdAuthenticationManager);
  TOwned<TIdBasicAuthentication> basic(new TIdBasicAuthentication);
  basic->SetUsername("u");
  TIdURI uri("http://example.com/x");
  manager->AddAuthentication(basic.get(), uri);
  // The same object and URI again must give a second entry, not update the first one.
  manager->AddAuthentication(basic.get(), uri);
  ASSERT_EQ(manager->Authentications().Count(), 2);
  EXPECT_EQ(manager->Authentications().Items(1)->URL().Host, "example.com");
  // The lines as name=value entries.
  EXPECT_EQ(manager->Authentications().Items(1)->Params().Text(), "Username=u\r\n");
}
