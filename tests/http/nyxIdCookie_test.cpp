/*
 * The first half parses header text into single cookies and checks their fields, the requests they
 * may go with and the text they print. The second half works on TIdCookies, which holds cookies in
 * two places: as collection items, counted by Count(), and in a list of accepted cookies reached
 * through LockCookieList. Many tests compare the two counts, because adding, replacing and freeing
 * must keep them in step. Each lock is paired with an unlock of the same access mode, and the last
 * tests run threads against that lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "http/nyxIdCookie.h"
#include "platform/Owned.h"
#include "support/Eventually.h"

using namespace nyx;

namespace {

// Expiry of a cookie that was given no date, and also the ceiling for a Max-Age too large to be
// written as a date. Persistent tells the two apart.
const TDateTime kSessionExpiry = EncodeDateTime(9999, 12, 31, 23, 59, 59, 999);
// Expiry given to a cookie whose Max-Age or numeric Expires is zero or negative. It lies before
// any present time, so the cookie counts as expired at once.
const TDateTime kYearOne = EncodeDate(1, 1, 1);
// TDateTime counts in days, so one second is 1/86400 of a unit.
constexpr double kSecond = 1.0 / SecsPerDay;

// A cookie read from a "Set-Cookie" line of the given URI; nullptr when refused.
TOwned<TIdCookie> ServerCookie(const String& text, const String& uri, bool* accepted = nullptr) {
  TIdURI u(uri);
  TOwned<TIdCookie> cookie(new TIdCookie);
  bool ok = cookie->ParseServerCookie(text, u);
  if (accepted) *accepted = ok;
  // On refusal the partly filled cookie is freed with its owner here, so a caller can't read
  // fields from it by mistake.
  return ok ? std::move(cookie) : nullptr;
}

// Sets TZ until the returned guard goes, so GMT conversions meet a real offset.
auto UseZone(const char* zone) {
  const char* was = getenv("TZ");
  // The text is copied before setenv, which may overwrite what getenv pointed to. The optional
  // keeps "was not set" apart from "was set to an empty string".
  std::optional<String> old = was ? std::optional<String>(was) : std::nullopt;
  setenv("TZ", zone, 1);
  tzset();
  // The caller has to hold the guard in a named variable. A discarded result would restore the old
  // zone at once.
  return OnScopeExit([old] {
    old ? setenv("TZ", old->c_str(), 1) : unsetenv("TZ");
    // The C library keeps the zone it has read, so tzset is needed after the restore as well as
    // after the change.
    tzset();
  });
}

// One row of the parsing table. The fields after accepted have defaults, so a refused row gives
// just its first three, and the rest are not compared for it.
struct ParseCase {
  const char* text;
  const char* uri;
  bool accepted;
  const char* name = "";
  const char* value = "";
  const char* domain = "";
  bool hostOnly = false;
  // Without a path that starts with a slash, the URI's path up to its last slash is used:
  // /docs/a/b.html gives /docs/a, /x/ gives /x, and /x gives /.
  const char* path = "";
  bool secure = false;
  bool httpOnly = false;
};

TEST(TIdCookie, ParseServerCookieTakesNameValueAndAttributes) {
  const ParseCase cases[] = {
      {"SID=31d4d96e407aad42", "http://www.example.com/docs/a/b.html", true, "SID", "31d4d96e407aad42",
       "www.example.com", true, "/docs/a", false, false},
      {" lang = en-US ; Path = / ; Domain = example.com ", "http://www.example.com/", true, "lang", "en-US",
       "example.com", false, "/", false, false},
      {"a=b; Domain=.Example.COM:8080", "http://www.example.com/", true, "a", "b", "example.com", false, "/", false,
       false},
      {"a=b; Domain=", "http://www.example.com/x/", true, "a", "b", "www.example.com", true, "/x", false, false},
      {"a=b; Path=relative", "http://h.example/x/y/z", true, "a", "b", "h.example", true, "/x/y", false, false},
      {"a=b; Path=", "http://h.example/x", true, "a", "b", "h.example", true, "/", false, false},
      {"a=b; Path=/p; Path=/q", "http://h.example/", true, "a", "b", "h.example", true, "/q", false, false},
      {"a=b; path=\"/quoted\"x; DOMAIN=\"EXAMPLE.com\"", "http://www.example.com/", true, "a", "b", "example.com",
       false, "/quoted", false, false},
      {"a=b; Secure; HttpOnly; Unknown=1; Version", "https://h.example/", true, "a", "b", "h.example", true, "/",
       true, true},
      {"a=\"quoted value\"", "http://h.example/", true, "a", "\"quoted value\"", "h.example", true, "/", false, false},
      {"a=", "http://h.example/", true, "a", "", "h.example", true, "/", false, false},
      {"a=b=c", "http://h.example/", true, "a", "b=c", "h.example", true, "/", false, false},
      {"a=b; Domain=192.168.0.1", "http://192.168.0.1/", true, "a", "b", "192.168.0.1", false, "/", false, false},
      // Refused.
      {"novalue", "http://h.example/", false},
      {"novalue; a=b", "http://h.example/", false},
      {"=b", "http://h.example/", false},
      {"  =b; Path=/", "http://h.example/", false},
      {"", "http://h.example/", false},
      {"a=b; Domain=other.example", "http://www.example.com/", false},
      {"a=b; Domain=ample.com", "http://www.example.com/", false},
      {"a=b; Domain=www.example.com", "http://example.com/", false},
      {"a=b; Domain=168.0.1", "http://192.168.0.1/", false},
      {"a=b; Domain=0.1", "http://192.168.0.1/", false},
      {"a=b; HttpOnly", "ftp://h.example/", false},
  };
  for (const auto& c : cases) {
    bool accepted = false;
    auto cookie = ServerCookie(c.text, c.uri, &accepted);
    ASSERT_EQ(accepted, c.accepted) << c.text << " from " << c.uri;
    // The flag has already matched the row, so a null cookie here is an expected refusal with no
    // fields to compare.
    if (!cookie) continue;
    EXPECT_EQ(cookie->CookieName, c.name) << c.text;
    EXPECT_EQ(cookie->Value, c.value) << c.text;
    EXPECT_EQ(cookie->Domain, c.domain) << c.text;
    EXPECT_EQ(cookie->HostOnly, c.hostOnly) << c.text;
    EXPECT_EQ(cookie->Path, c.path) << c.text;
    EXPECT_EQ(cookie->Secure, c.secure) << c.text;
    EXPECT_EQ(cookie->HttpOnly, c.httpOnly) << c.text;
  }
}

TEST(TIdCookie, ExpiryComesFromMaxAgeBeforeExpires) {
  // Must come before the conversion below, and the guard must live to the end of the test, so that
  // the expected dates and the parser use the same zone.
  auto zone = UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2031-06-09 10:18:14 UTC.
  const TDateTime june2031 = UTCToLocal(EncodeDateTime(2031, 6, 9, 10, 18, 14, 0));
  struct Case {
    const char* attributes;
    bool persistent;
    double expires;       // absolute local time, or
    int64_t fromNowSecs;  // seconds from now when expires is 0
  };
  // Max-Age wins over Expires whichever comes first. An Expires that is a bare number is read as
  // seconds from now, so 120 means two minutes. An unreadable Max-Age leaves the field to Expires,
  // or to the session default when there is none.
  const Case cases[] = {
      {"", false, kSessionExpiry, 0},
      {"; Max-Age=3600; Expires=Mon, 09 Jun 2031 10:18:14 GMT", true, 0, 3600},
      {"; Expires=Mon, 09 Jun 2031 10:18:14 GMT; Max-Age=3600", true, 0, 3600},
      {"; Expires=Mon, 09 Jun 2031 10:18:14 GMT", true, june2031, 0},
      {"; Expires=\"Mon, 09-Jun-2031 10:18:14 GMT\"", true, june2031, 0},
      {"; Expires=120", true, 0, 120},
      {"; Max-Age=-1", true, kYearOne, 0},
      {"; max-age=-1; Expires=Mon, 09 Jun 2031 10:18:14 GMT", true, kYearOne, 0},
      // RFC 6265 5.2.2: zero is not positive either, so the cookie is gone at once.
      {"; Max-Age=0", true, kYearOne, 0},
      {"; Expires=0", true, kYearOne, 0},
      // Unreadable values are skipped.
      {"; Max-Age=12x; Max-Age=; Max-Age=+5; Max-Age=1e3", false, kSessionExpiry, 0},
      {"; Expires=tomorrow", false, kSessionExpiry, 0},
      {"; Max-Age=abc; Expires=Mon, 09 Jun 2031 10:18:14 GMT", true, june2031, 0},
      // Too far to write: held at the latest date instead of overflowing.
      {"; Max-Age=99999999999999999999999999", true, kSessionExpiry, 0},
      {"; Max-Age=315360000000", true, kSessionExpiry, 0},
  };
  for (const auto& c : cases) {
    String text = String("a=b") + c.attributes;
    // The parser reads the clock somewhere between the two Now() calls, so a relative expiry is
    // checked against that window and a slow run doesn't fail.
    TDateTime before = Now();
    auto cookie = ServerCookie(text, "http://h.example/");
    TDateTime after = Now();
    ASSERT_TRUE(cookie) << text;
    EXPECT_EQ(cookie->Persistent, c.persistent) << text;
    if (c.expires != 0) {
      // Dates are doubles, so an absolute expiry is compared to within half a millisecond.
      EXPECT_NEAR(cookie->Expires, c.expires, 0.5 / MSecsPerDay) << text;
    } else {
      // The extra thousandth of a second at each end leaves room for rounding in the sum of days.
      EXPECT_GE(cookie->Expires, before + (c.fromNowSecs - 0.001) * kSecond) << text;
      EXPECT_LE(cookie->Expires, after + (c.fromNowSecs + 0.001) * kSecond) << text;
    }
  }
}

TEST(TIdCookie, ZeroAndNegativeMaxAgeExpireAtOnce) {
  for (const char* text : {"a=b; Max-Age=0", "a=b; Max-Age=-100"}) {
    auto cookie = ServerCookie(text, "http://h.example/");
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(cookie->IsExpired()) << text;
  }
  auto kept = ServerCookie("a=b; Max-Age=60", "http://h.example/");
  EXPECT_FALSE(kept->IsExpired());
  // MaxAge() is worked out from Expires and the current clock, so it may already have dropped
  // below 60 when it is read.
  EXPECT_NEAR(double(kept->MaxAge()), 60.0, 1.0);
}

TEST(TIdCookie, IsAllowedChecksHostPathSecureAndHttpOnly) {
  auto hostOnly = ServerCookie("a=1; Path=/", "http://example.com/");
  auto domain = ServerCookie("a=1; Path=/; Domain=example.com", "http://example.com/");
  auto pathA = ServerCookie("a=1; Path=/a", "http://example.com/");
  auto secure = ServerCookie("a=1; Path=/; Secure", "https://example.com/");
  auto httpOnly = ServerCookie("a=1; Path=/; HttpOnly", "http://example.com/");
  auto ip = ServerCookie("a=1; Path=/", "http://10.0.0.1/");
  struct Case {
    TIdCookie* cookie;
    const char* uri;
    // Passed on to IsAllowed, and it decides for Secure cookies: the https row is refused when
    // this is false, so the scheme of the URI is not enough.
    bool secureOnly;
    bool allowed;
  };
  // A host-only cookie needs the same host, ignoring case. One with a domain also goes to hosts
  // below it, but just at a dot, so badexample.com fails. The query takes no part in the path
  // match. HttpOnly needs http or https in either case, so ws is refused.
  const Case cases[] = {
      {hostOnly.get(), "http://example.com/x", false, true},
      {hostOnly.get(), "http://EXAMPLE.com/x", false, true},
      {hostOnly.get(), "http://www.example.com/x", false, false},
      {hostOnly.get(), "http://badexample.com/x", false, false},
      {domain.get(), "http://www.example.com/x", false, true},
      {domain.get(), "http://a.b.example.com/", false, true},
      {domain.get(), "http://badexample.com/", false, false},
      // RFC 6265 5.1.4: /a matches /a, /a/ and /a/b, never /ab.
      {pathA.get(), "http://example.com/a", false, true},
      {pathA.get(), "http://example.com/a/", false, true},
      {pathA.get(), "http://example.com/a/b", false, true},
      {pathA.get(), "http://example.com/a/b?q=1", false, true},
      {pathA.get(), "http://example.com/ab", false, false},
      {pathA.get(), "http://example.com/", false, false},
      {pathA.get(), "http://example.com/b/a", false, false},
      {secure.get(), "https://example.com/", true, true},
      {secure.get(), "https://example.com/", false, false},
      {httpOnly.get(), "http://example.com/", false, true},
      {httpOnly.get(), "HTTPS://example.com/", false, true},
      {httpOnly.get(), "ws://example.com/", false, false},
      {ip.get(), "http://10.0.0.1/", false, true},
      {ip.get(), "http://10.0.0.10/", false, false},
  };
  for (const auto& c : cases) {
    // The table holds plain pointers into the owners above, and one is null if its line was
    // refused, so this check has to come before the first use.
    ASSERT_TRUE(c.cookie);
    TIdURI uri(c.uri);
    EXPECT_EQ(c.cookie->IsAllowed(uri, c.secureOnly), c.allowed) << c.cookie->CookieText() << " for " << c.uri;
  }
  // A cookie with a domain never matches a host given as an address ending in it.
  TOwned<TIdCookie> fake(new TIdCookie);
  fake->CookieName = "a";
  fake->Domain = "0.0.1";
  fake->Path = "/";
  EXPECT_FALSE(fake->IsAllowed(TIdURI("http://10.0.0.1/"), false));
}

TEST(TIdCookie, SetCookieFormListsAttributesInOrder) {
  auto zone = UseZone("EST5EDT,M3.2.0,M11.1.0");
  TOwned<TIdCookie> cookie(new TIdCookie);
  cookie->CookieName = "n";
  cookie->Value = "v";
  // Minus one stands for "no Max-Age", which is what a cookie without an expiry reports.
  EXPECT_EQ(cookie->MaxAge(), -1);
  // A new cookie starts with SameSite=Lax, and both server forms print it. The client form is the
  // bare pair, since a Cookie header carries no attributes.
  EXPECT_EQ(cookie->CookieText(), "n=v; SameSite=Lax");
  EXPECT_EQ(cookie->ServerCookie(), "n=v; SameSite=Lax");
  EXPECT_EQ(cookie->ClientCookie(), "n=v");
  cookie->SameSite.clear();
  EXPECT_EQ(cookie->CookieText(), "n=v");

  cookie->Path = "/p";
  cookie->Domain = "example.com";
  cookie->Secure = true;
  cookie->HttpOnly = true;
  cookie->SameSite = "Strict";
  // A past expiry has no Max-Age; the date is written in GMT whatever the zone.
  cookie->Expires = UTCToLocal(EncodeDateTime(2015, 10, 21, 7, 28, 0, 0));
  EXPECT_EQ(cookie->CookieText(),
            "n=v; Path=/p; Domain=example.com; Secure; HttpOnly; Expires=Wed, 21-Oct-2015 07:28:00 GMT; "
            "SameSite=Strict");
  EXPECT_TRUE(cookie->IsExpired());

  cookie->Expires = IncSecond(Now(), 3600);
  String text = cookie->CookieText();
  // The clock may pass a second edge between setting and printing.
  EXPECT_TRUE(text.find("; HttpOnly; Max-Age=3600; Expires=") != String::npos ||
              text.find("; HttpOnly; Max-Age=3599; Expires=") != String::npos)
      << text;
  EXPECT_FALSE(cookie->IsExpired());
}

TEST(TIdCookie, ParseClientCookieTakesTheFirstPair) {
  struct Case {
    const char* text;
    bool found;
    const char* name = "";
    const char* value = "";
  };
  // Entries without a name are passed over, so "; =x; b=2" yields b. A bare word is a name with an
  // empty value here, although a server line like that is refused. Closed quotes are removed and
  // protect a semicolon, so "x;y" stays whole. An unclosed quote is an ordinary character, and the
  // value ends at the next semicolon.
  const Case cases[] = {
      {"a=1; b=2", true, "a", "1"},
      {"  a = 1 ;b=2", true, "a", "1"},
      {"; =x; b=2", true, "b", "2"},
      {"flag; b=2", true, "flag", ""},
      {"lonely", true, "lonely", ""},
      {"a=\"x;y\"; b=2", true, "a", "x;y"},
      {"a=\"x\"junk; b=2", true, "a", "x"},
      {"a=\"open; b=2", true, "a", "\"open"},
      {"", false},
      {" ; ; ", false},
      {"=only", false},
  };
  for (const auto& c : cases) {
    TOwned<TIdCookie> cookie(new TIdCookie);
    ASSERT_EQ(cookie->ParseClientCookie(c.text), c.found) << c.text;
    if (!c.found) continue;
    EXPECT_EQ(cookie->CookieName, c.name) << c.text;
    EXPECT_EQ(cookie->Value, c.value) << c.text;
  }
}

TEST(TIdCookie, AssignCopiesEveryStoredProperty) {
  auto src = ServerCookie("a=b; Domain=example.com; Path=/x; Secure; HttpOnly; Max-Age=60", "https://www.example.com/");
  ASSERT_TRUE(src);
  src->SameSite = "None";
  src->Expires = 40000.5;  // in the past: no Max-Age that moves between the prints
  src->CreatedAt = 1000.5;
  src->LastAccessed = 1001.5;
  TOwned<TIdCookie> copy(new TIdCookie);
  copy->Assign(src.get());
  EXPECT_EQ(copy->CookieText(), src->CookieText());
  // CookieText does not print the times or the HostOnly and Persistent flags, so the comparison
  // above can't vouch for them and they are checked one by one.
  EXPECT_EQ(copy->CreatedAt, 1000.5);
  EXPECT_EQ(copy->LastAccessed, 1001.5);
  EXPECT_EQ(copy->HostOnly, false);
  EXPECT_EQ(copy->Persistent, true);
  EXPECT_EQ(copy->Expires, 40000.5);

  // A collection is a legal argument type for Assign but not a cookie, so the call must throw and
  // not copy a part.
  TOwned<TCollection> other(new TCollection([](TCollection* c) { return new TCollectionItem(c); }));
  EXPECT_THROW(copy->Assign(other.get()), EConvertError);
}

// ---- the collection ----

int32_t ListCount(TIdCookies& cookies) {
  // The number is taken while the read lock is held. The list reference must not be used after the
  // unlock, so just the count leaves this function.
  int32_t n = cookies.LockCookieList(caRead).Count();
  cookies.UnlockCookieList(caRead);
  return n;
}

TEST(TIdCookies, RefusedServerCookiesLeaveNothingBehind) {
  TOwned<TIdCookies> cookies(new TIdCookies);
  TIdURI uri("http://www.example.com/");
  EXPECT_EQ(cookies->AddServerCookie("novalue", uri), nullptr);
  EXPECT_EQ(cookies->AddServerCookie("a=b; Domain=other.example", uri), nullptr);
  // This line parses well. It is turned down later because it has already expired, and the caller
  // gets null just as for a broken line.
  EXPECT_EQ(cookies->AddServerCookie("a=b; Max-Age=-1", uri), nullptr);
  EXPECT_EQ(cookies->Count(), 0);
  EXPECT_EQ(ListCount(*cookies), 0);

  TStringList lines{"a=1", "broken", "b=2; Path=/x"};
  // A broken line is skipped without stopping the rest, so two of the three lines end up stored.
  cookies->AddServerCookies(lines, uri);
  EXPECT_EQ(cookies->Count(), 2);
  EXPECT_EQ(ListCount(*cookies), 2);
  EXPECT_EQ(cookies->GetCookieIndex("B"), 1);
  // The number is the index where the search starts. a stands at 0, so a search from 1 does not
  // find it.
  EXPECT_EQ(cookies->GetCookieIndex("a", 1), -1);
  EXPECT_EQ(cookies->GetCookieIndex("a", "WWW.EXAMPLE.COM"), 0);
  EXPECT_EQ(cookies->GetCookieByNameAndDomain("b", "example.com"), nullptr);
  EXPECT_EQ(cookies->GetCookieByNameAndDomain("b", "www.example.com"), cookies->Cookies(1));
}

TEST(TIdCookies, ANewCookieReplacesTheOldOneAndKeepsItsCreationTime) {
  TOwned<TIdCookies> cookies(new TIdCookies);
  TIdURI uri("http://www.example.com/");
  TIdCookie* old = cookies->AddServerCookie("a=1; Path=/", uri);
  ASSERT_NE(old, nullptr);
  // A time that the clock would not give today, so finding it on the new cookie proves that it was
  // carried over.
  old->CreatedAt = 12345.25;
  cookies->AddServerCookie("a=other-path; Path=/x", uri);
  // Name without regard to case, domain and path together identify a cookie. A with path /
  // therefore replaces the first a and leaves the one under /x alone. The pointer old must not be
  // used after this call.
  TIdCookie* fresh = cookies->AddServerCookie("A=2; Path=/", uri);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->CreatedAt, 12345.25);
  EXPECT_EQ(cookies->Count(), 2);
  EXPECT_EQ(ListCount(*cookies), 2);
  EXPECT_EQ(cookies->GetCookieIndex("a", 0), 0);
  // The replaced cookie left index 0 and the new one went to the end, so the cookie under /x moved
  // up.
  EXPECT_EQ(cookies->Cookies(0)->Value, "other-path");
  EXPECT_EQ(cookies->Cookies(1)->Value, "2");

  // An expired "Set-Cookie" deletes its predecessor and is not kept itself.
  EXPECT_EQ(cookies->AddServerCookie("a=gone; Path=/; Max-Age=-5", uri), nullptr);
  EXPECT_EQ(cookies->Count(), 1);
  EXPECT_EQ(ListCount(*cookies), 1);
  EXPECT_EQ(cookies->Cookies(0)->Path, "/x");
}

TEST(TIdCookies, NonHttpSourceCannotReplaceAnHttpOnlyCookie) {
  TOwned<TIdCookies> cookies(new TIdCookies);
  TIdURI http("http://h.example/");
  TIdURI ws("ws://h.example/");
  ASSERT_NE(cookies->AddServerCookie("a=1; Path=/; HttpOnly", http), nullptr);
  // Refused by the parser, as HttpOnly may not come from a ws address. The next line has no
  // HttpOnly and parses, but is refused because it would replace a stored HttpOnly cookie.
  EXPECT_EQ(cookies->AddServerCookie("a=2; Path=/; HttpOnly", ws), nullptr);
  EXPECT_EQ(cookies->AddServerCookie("a=3; Path=/", ws), nullptr);
  ASSERT_EQ(cookies->Count(), 1);
  EXPECT_EQ(cookies->Cookies(0)->Value, "1");
  // Without a URI the check does not apply.
  TIdCookie* plain = cookies->Add();
  ASSERT_TRUE(plain->ParseServerCookie("a=4; Path=/", http));
  // Add() had already made plain a collection item, so there are two items before this call.
  // Replacing the stored cookie brings the count back to one.
  EXPECT_TRUE(cookies->AddCookie(plain, nullptr, true));
  ASSERT_EQ(cookies->Count(), 1);
  EXPECT_EQ(cookies->Cookies(0)->Value, "4");
}

TEST(TIdCookies, ClientCookiesMakeOneCookieAPair) {
  TOwned<TIdCookies> cookies(new TIdCookies);
  // The empty entry and the nameless "=3" are dropped. The bare c is kept with an empty value, so
  // it prints as "c=".
  cookies->AddClientCookies("  a=1; b=2;; =3; c  ");
  ASSERT_EQ(cookies->Count(), 3);
  EXPECT_EQ(ListCount(*cookies), 3);
  EXPECT_EQ(cookies->Cookies(0)->ClientCookie(), "a=1");
  EXPECT_EQ(cookies->Cookies(1)->ClientCookie(), "b=2");
  EXPECT_EQ(cookies->Cookies(2)->ClientCookie(), "c=");
  EXPECT_EQ(cookies->AddClientCookie(" ; "), nullptr);
  EXPECT_EQ(cookies->Count(), 3);
  TStringList lines{"x=1; y=2", "z=3"};
  cookies->AddClientCookies(lines);
  // The first line gives two cookies and the second one, which makes 3 + 3 = 6.
  EXPECT_EQ(cookies->Count(), 6);
}

TEST(TIdCookies, AnAddedCookieIsACollectionItemOnlyAndFreeingLeavesTheList) {
  TOwned<TIdCookies> cookies(new TIdCookies);
  TIdCookie* added = cookies->Add();
  added->CookieName = "app";
  EXPECT_EQ(cookies->Count(), 1);
  // Add() creates an item for the caller to fill. It enters the list of accepted cookies later,
  // through AddCookie.
  EXPECT_EQ(ListCount(*cookies), 0);

  TIdCookie* a = cookies->AddClientCookie("a=1");
  TIdCookie* b = cookies->AddClientCookie("b=2");
  EXPECT_EQ(ListCount(*cookies), 2);
  // Freeing a cookie takes it out of both places, so added and a remain as items, and a alone in
  // the list.
  b->Free();
  EXPECT_EQ(cookies->Count(), 2);
  TIdCookieList& list = cookies->LockCookieList(caRead);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetCookie(0), a);
  EXPECT_EQ(list.IndexOfCookie(b), -1);
  EXPECT_THROW(list.GetCookie(1), EListError);
  cookies->UnlockCookieList(caRead);

  // Delete takes a position in the collection, which differs from the one in the list: a is item 1
  // here, behind added, but stands at 0 in the list.
  cookies->Delete(a->Index());
  EXPECT_EQ(ListCount(*cookies), 0);

  // A cookie taken over from another collection leaves that one's list.
  TOwned<TIdCookies> other(new TIdCookies);
  TIdCookie* moved = other->AddClientCookie("m=1");
  // AddCookie moves the cookie and does not copy it. The pointer stays good, but ownership passes
  // to cookies, and the former collection loses both its item and its list entry.
  EXPECT_TRUE(cookies->AddCookie(moved, nullptr, false));
  EXPECT_EQ(moved->Collection(), cookies.get());
  EXPECT_EQ(ListCount(*other), 0);
  EXPECT_EQ(other->Count(), 0);
  EXPECT_EQ(ListCount(*cookies), 1);
}

// A derived cookie class that lets the test see whether copying keeps the class of each cookie.
class TSubCookie : public TIdCookie {
  NYX_CLASSNAME(TSubCookie)
 public:
  using TIdCookie::TIdCookie;
  // Copying between collections asks the source cookie for a new object, so the copy gets the
  // derived class. The given collection becomes its owner.
  TIdCookie* NewLike(TCollection* ACollection) const override { return new TSubCookie(ACollection); }
};

TEST(TIdCookies, AddCookiesAndAssignCopyTheAcceptedCookies) {
  TOwned<TIdCookies> source(new TIdCookies);
  TIdURI uri("https://www.example.com/");
  source->AddServerCookie("a=1; Secure", uri);
  // This item is not in the list. Copying walks the list, so the cookie must not show up in dest.
  source->Add()->CookieName = "not accepted";
  auto* sub = new TSubCookie(source.get());
  ASSERT_TRUE(sub->ParseServerCookie("s=2; Max-Age=-1", uri));
  // Without the checks of AddCookie: an expired cookie may be in a list.
  {
    // The list is changed directly, so the write lock is needed.
    TIdCookieList& list = source->LockCookieList(caReadWrite);
    list.Add(sub);
    source->UnlockCookieList(caReadWrite);
  }

  TOwned<TIdCookies> dest(new TIdCookies);
  dest->AddClientCookie("old=1");
  dest->AddCookies(source.get());
  // Copying from itself or from null must change nothing, so the total is one old cookie plus the
  // two listed in source.
  dest->AddCookies(dest.get());
  dest->AddCookies(nullptr);
  ASSERT_EQ(dest->Count(), 3);
  EXPECT_EQ(ListCount(*dest), 3);
  EXPECT_EQ(dest->Cookies(1)->CookieText(), source->Cookies(0)->CookieText());
  // The order in dest is old, a, s. That s arrived at all shows that copying does not repeat the
  // expiry check.
  EXPECT_EQ(dest->Cookies(2)->ClassName(), "TSubCookie");

  // Unlike AddCookies, Assign empties the target first, so old is gone and two cookies remain.
  // Assigning null does just the emptying.
  dest->Assign(source.get());
  ASSERT_EQ(dest->Count(), 2);
  EXPECT_EQ(dest->Cookies(0)->CookieName, "a");
  EXPECT_EQ(dest->Cookies(1)->CookieName, "s");
  dest->Assign(nullptr);
  EXPECT_EQ(dest->Count(), 0);
  EXPECT_EQ(ListCount(*dest), 0);
}

TEST(TIdCookies, TheLockIsReentrantForItsHolder) {
  TOwned<TIdCookies> cookies(new TIdCookies);
  cookies->AddClientCookies("a=1; b=2");
  // The writer may read and write again: Clear frees cookies that take it once more.
  TIdCookieList& list = cookies->LockCookieList(caReadWrite);
  EXPECT_EQ(cookies->GetCookieIndex("b"), 1);
  cookies->Clear();
  // The reference points to the collection's own list, so it sees the result of Clear without
  // being fetched again.
  EXPECT_EQ(list.Count(), 0);
  cookies->UnlockCookieList(caReadWrite);

  // The only reader may free a cookie during its walk.
  cookies->AddClientCookies("a=1; b=2");
  TIdCookieList& walk = cookies->LockCookieList(caRead);
  // Freeing shortens the list under the walk, and the next cookie moves to index 0. A loop that
  // frees as it goes must not step its index past it.
  walk.GetCookie(0)->Free();
  EXPECT_EQ(walk.Count(), 1);
  cookies->UnlockCookieList(caRead);
}

TEST(TIdCookies, AWriterWaitsForTheReaders) {
  TOwned<TIdCookies> cookies(new TIdCookies);
  cookies->LockCookieList(caRead);
  std::atomic<bool> added{false};
  // The writer publishes its thread id here so that the main thread can ask whether it is blocked.
  // Zero means that it has not started yet.
  std::atomic<pid_t> writerTid{0};
  std::thread writer([&] {
    writerTid = nyx::testing::CurrentThreadId();
    cookies->AddClientCookie("a=1");
    added = true;
  });
  // The writer waits for the lock (or, wrongly, got past it).
  nyx::testing::Eventually(
      [&] { return added.load() || (writerTid.load() && nyx::testing::ThreadIsBlocked(writerTid.load())); },
      nyx::testing::kFailAfterMs, false);
  // The wait above also ends when the cookie was added, so this check is what tells a blocked
  // writer from one that ignored the read lock.
  EXPECT_FALSE(added);
  // Another reader still gets in while the writer waits.
  std::thread reader([&] { EXPECT_EQ(cookies->GetCookieIndex("zzz"), -1); });
  // Joined while the writer is still waiting. If a waiting writer held back new readers, this join
  // would not return.
  reader.join();
  // Has to come before writer.join(), because the writer can't finish while this read lock is
  // held.
  cookies->UnlockCookieList(caRead);
  writer.join();
  EXPECT_TRUE(added);
  EXPECT_EQ(ListCount(*cookies), 1);
}

TEST(TIdCookies, ReadersWalkWhileWritersReplaceAndFree) {
  TOwned<TIdCookies> cookies(new TIdCookies);
  TIdURI uri("http://h.example/");
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        TIdCookieList& list = cookies->LockCookieList(caRead);
        // The names in use, c0 to c9 and x0 to x9, have two characters, so each visit reads a live
        // string and counts. Reading a cookie that was freed during the walk would be likely to
        // show up here.
        for (int32_t i = 0; i < list.Count(); ++i)
          if (list.GetCookie(i)->CookieName.size() == 2) ++seen;
        cookies->UnlockCookieList(caRead);
      }
    });
  std::thread writer2([&] {
    for (int i = 0; i < 300; ++i) cookies->AddClientCookie("x" + std::to_string(i % 10) + "=1");
  });
  for (int i = 0; i < 1000; ++i) {
    // Ten names in turn for the same host and path, so from the eleventh add on, cookies are being
    // replaced and freed under the readers. Clear then empties the collection after each hundred
    // adds.
    cookies->AddServerCookie("c" + std::to_string(i % 10) + "=" + std::to_string(i), uri);
    if (i % 100 == 99) cookies->Clear();
  }
  writer2.join();
  // Set once both writers are done, and before the joins, because the readers loop until they see
  // it.
  stop = true;
  for (auto& t : readers) t.join();
  TIdCookieList& list = cookies->LockCookieList(caRead);
  // A cookie still in the list must belong to this collection. A different owner would mean a
  // stale or misplaced entry.
  for (int32_t i = 0; i < list.Count(); ++i) EXPECT_EQ(list.GetCookie(i)->Collection(), cookies.get());
  cookies->UnlockCookieList(caRead);
}

}  // namespace

namespace {

TEST(TIdCookies, TwoCollectionsCopyFromEachOtherAtOnce) {
  TOwned<TIdCookies> a(new TIdCookies);
  TOwned<TIdCookies> b(new TIdCookies);
  a->AddClientCookies("a1=1; a2=2");
  b->AddClientCookies("b1=1");
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  // Each copy involves two collections, and the two threads copy in opposite directions. If a copy
  // held one lock while waiting for the other, each thread could end up waiting for the other one.
  auto copier = [&](TIdCookies* to, TIdCookies* from) {
    for (int i = 0; i < 300; ++i) {
      to->Assign(from);
      to->AddCookies(from);
    }
    std::lock_guard<std::mutex> g(m);
    // Changed under the mutex, so the main thread can't miss the last count between testing its
    // condition and going to sleep.
    ++done;
    cv.notify_all();
  };
  std::thread t1(copier, a.get(), b.get());
  std::thread t2(copier, b.get(), a.get());
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 2; })) {
    // Both threads wait for each other's lock forever: nothing to join.
    ADD_FAILURE() << "the copies deadlocked";
    // Leaves without running destructors. Joining would hang, and destroying a std::thread that is
    // still joinable ends the program through std::terminate.
    std::_Exit(1);
  }
  lock.unlock();
  t1.join();
  t2.join();
  for (TIdCookies* c : {a.get(), b.get()}) {
    TIdCookieList& list = c->LockCookieList(caRead);
    // After 300 rounds in both directions each list must still match its collection, with no
    // cookie owned by the other side.
    EXPECT_EQ(list.Count(), c->Count());
    for (int32_t i = 0; i < list.Count(); ++i) EXPECT_EQ(list.GetCookie(i)->Collection(), c);
    c->UnlockCookieList(caRead);
  }
}

}  // namespace
