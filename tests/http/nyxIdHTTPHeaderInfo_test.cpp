#include "http/nyxIdHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "framework/nyxIdDates.h"
#include "http/nyxIdAuthentication.h"
#include "platform/Owned.h"
#include "HTTPTestSupport.h"

using namespace nyx;
using httptest::ScopedTZ;

namespace {

int CountLines(const TIdHeaderList& h, const String& name) {
  int n = 0;
  for (int i = 0; i < h.Count(); ++i)
    if (SameText(h.GetName(i), name)) ++n;
  return n;
}

}  // namespace

TEST(HTTPHeaderInfo, ContentRangeIsReadAndWrittenBack) {
  struct Case {
    const char* value;
    const char* units;
    int64_t start, end, length;
    const char* written;  // what a response with these values writes
  } cases[] = {
      {"bytes 0-499/1234", "bytes", 0, 499, 1234, "bytes 0-499/1234"},
      {"bytes */1234", "bytes", -1, -1, 1234, "bytes */1234"},
      {"bytes 500-999/*", "bytes", 500, 999, -1, "bytes 500-999/*"},
      {"bytes 0x10-0x20/1234", "bytes", -1, -1, 1234, "bytes */1234"},  // decimal only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TIdResponseHeaderInfo r;
    r.RawHeaders().AddValue("Content-Range", c.value);
    r.ProcessHeaders();
    EXPECT_EQ(r.ContentRangeUnits, c.units);
    EXPECT_EQ(r.ContentRangeStart, c.start);
    EXPECT_EQ(r.ContentRangeEnd, c.end);
    EXPECT_EQ(r.ContentRangeInstanceLength, c.length);
    TIdResponseHeaderInfo w;
    w.ContentRangeUnits = r.ContentRangeUnits;
    w.ContentRangeStart = r.ContentRangeStart;
    w.ContentRangeEnd = r.ContentRangeEnd;
    w.ContentRangeInstanceLength = r.ContentRangeInstanceLength;
    w.SetHeaders();
    EXPECT_EQ(w.RawHeaders().GetValue("Content-Range"), c.written);
  }
  TIdResponseHeaderInfo none;
  none.SetHeaders();
  EXPECT_EQ(none.RawHeaders().IndexOfName("Content-Range"), -1);
}

// The runtime's integer reader takes "$10" and "0x10" as hexadecimal; a
// length that two parties read differently desynchronises them.
TEST(HTTPHeaderInfo, ContentLengthIsPlainDecimal) {
  struct Case {
    const char* value;
    int64_t length;
  } cases[] = {{"42", 42},   {" 42 ", 42}, {"0", 0},     {"0x10", -1},
               {"$10", -1},  {"x10", -1},  {"1e3", -1},  {"12abc", -1},
               {"", -1},     {"-5", -5},   {"+7", 7},    {"+-5", -1},  {"- 5", -1},   {"99999999999999999999", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TIdEntityHeaderInfo e;
    e.RawHeaders().Add(String("Content-Length: ") + c.value);
    e.ProcessHeaders();
    EXPECT_EQ(e.GetContentLength(), c.length);
    EXPECT_EQ(e.HasContentLength(), c.length >= 0);
  }
}

TEST(HTTPHeaderInfo, ExpiresAndDate) {
  TIdEntityHeaderInfo e;
  e.RawHeaders().AddValue("Expires", "3600");
  TDateTime before = Now();
  e.ProcessHeaders();
  TDateTime after = Now();
  EXPECT_GE(e.Expires, IncSecond(before, 3600) - 1.0 / MSecsPerDay);
  EXPECT_LE(e.Expires, IncSecond(after, 3600) + 1.0 / MSecsPerDay);
  // No "Date" header: the current time.
  EXPECT_GE(e.Date, before - 1.0 / MSecsPerDay);
  EXPECT_LE(e.Date, after + 1.0 / MSecsPerDay);

  e.RawHeaders().SetValue("Expires", "-1");
  e.ProcessHeaders();
  EXPECT_EQ(e.Expires, 0);
  e.RawHeaders().SetValue("Expires", "not a date");
  e.ProcessHeaders();
  EXPECT_EQ(e.Expires, 0);
}

TEST(HTTPHeaderInfo, ContentTypeSplitsOffCharset) {
  struct Case {
    const char* value;
    const char* type;
    const char* charset;
  } cases[] = {
      {"text/html; charset=UTF-8", "text/html", "UTF-8"},
      {"text/plain", "text/plain", "ISO-8859-1"},
      {"text/xml", "text/xml", "us-ascii"},
      {"text/xml-external-parsed-entity", "text/xml-external-parsed-entity", "us-ascii"},
      {"text/svg+xml", "text/svg+xml", "us-ascii"},
      {"application/json", "application/json", ""},
      {"", "", ""},
  };
  // Twice round: each record writes its own type and charset back, whatever
  // the records before it on this thread wrote.
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      TIdEntityHeaderInfo e;
      e.RawHeaders().AddValue("Content-Type", c.value);
      e.ProcessHeaders();
      EXPECT_EQ(e.GetContentType(), c.type);
      EXPECT_EQ(e.CharSet, c.charset);
      e.SetHeaders();
      const String written = *c.type ? c.type + String(*c.charset ? "; charset=" : "") + c.charset : String();
      EXPECT_EQ(e.RawHeaders().GetValue("Content-Type"), written);
    }
  // A charset already set stays for a type without one.
  TIdEntityHeaderInfo e;
  e.CharSet = "utf-8";
  e.SetContentType("text/plain");
  EXPECT_EQ(e.CharSet, "utf-8");
  e.SetHeaders();
  EXPECT_EQ(e.RawHeaders().GetValue("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HTTPHeaderInfo, ContentTypeCharsetIsNotTakenWhileTheOwnerLoads) {
  TOwned<TComponent> owner(new TComponent());
  TIdEntityHeaderInfo e(owner.get());
  EXPECT_EQ(e.OwnerComponent(), owner.get());
  owner->BeginLoading();
  e.SetContentType("text/html; charset=UTF-8");
  EXPECT_EQ(e.GetContentType(), "text/html");
  EXPECT_EQ(e.CharSet, "");
  owner->EndLoading();
}

TEST(HTTPHeaderInfo, RangesAreReadAndWrittenBack) {
  TIdRequestHeaderInfo r;
  r.RawHeaders().AddValue("Range", "bytes=0-499,-500");
  r.ProcessHeaders();
  ASSERT_EQ(r.Ranges().Count(), 2);
  EXPECT_EQ(r.Ranges().Items(0)->StartPos, 0);
  EXPECT_EQ(r.Ranges().Items(0)->EndPos, 499);
  EXPECT_EQ(r.Ranges().Items(0)->SuffixLength, -1);
  EXPECT_EQ(r.Ranges().Items(1)->StartPos, -1);
  EXPECT_EQ(r.Ranges().Items(1)->SuffixLength, 500);
  EXPECT_EQ(r.GetRange(), "bytes=0-499,-500");

  r.SetRange("500-");
  EXPECT_EQ(r.Ranges().GetUnits(), "bytes");
  ASSERT_EQ(r.Ranges().Count(), 1);
  EXPECT_EQ(r.Ranges().Items(0)->StartPos, 500);
  EXPECT_EQ(r.Ranges().Items(0)->EndPos, -1);
  EXPECT_EQ(r.GetRange(), "bytes=500-");

  r.SetRange(" =7-8 , ,abc- ");
  EXPECT_EQ(r.Ranges().GetUnits(), "bytes");
  ASSERT_EQ(r.Ranges().Count(), 2);
  EXPECT_EQ(r.Ranges().Items(1)->StartPos, -1);  // not a number
  EXPECT_EQ(r.GetRange(), "bytes=7-8");
  r.SetRange("");
  EXPECT_EQ(r.Ranges().Count(), 0);
  EXPECT_EQ(r.GetRange(), "");
}

TEST(HTTPHeaderInfo, BasicAuthenticationWithoutChallenge) {
  TIdRequestHeaderInfo r;
  r.Username = "Aladdin";
  r.Password = "open sesame";
  r.SetHeaders();
  EXPECT_EQ(r.RawHeaders().IndexOfName("Authorization"), -1);
  EXPECT_EQ(r.Authentication(), nullptr);

  r.BasicAuthentication = true;
  r.SetHeaders();
  EXPECT_EQ(r.RawHeaders().GetValue("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  TIdAuthentication* kept = r.Authentication();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->ClassName(), "TIdBasicAuthentication");
  r.SetHeaders();
  EXPECT_EQ(r.Authentication(), kept);
  EXPECT_EQ(CountLines(r.RawHeaders(), "Authorization"), 1);
}

TEST(HTTPHeaderInfo, RequestClearRestoresDefaultsAndKeepsHost) {
  TIdRequestHeaderInfo r;
  EXPECT_EQ(r.Accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(r.UserAgent, "Mozilla/3.0 (compatible; nyxId Library)");
  r.RawHeaders().AddValue("Accept", "*/*");
  r.RawHeaders().AddValue("User-Agent", "curl/8");
  r.RawHeaders().AddValue("Host", "example.org");
  r.RawHeaders().AddValue("X-HTTP-Method-Override", "PUT");
  r.ProcessHeaders();
  EXPECT_EQ(r.Accept, "*/*");
  EXPECT_EQ(r.MethodOverride, "PUT");
  r.Clear();
  EXPECT_EQ(r.Accept, IdDefaultAccept);
  EXPECT_EQ(r.UserAgent, IdDefaultUserAgent);
  EXPECT_EQ(r.MethodOverride, "");
  EXPECT_EQ(r.Host, "example.org");
  EXPECT_EQ(r.RawHeaders().Count(), 0);
}

TEST(HTTPHeaderInfo, AssignCopiesFieldsAndRefusesOtherClasses) {
  TIdRequestHeaderInfo a;
  a.RawHeaders().AddValue("X-One", "1");
  a.CustomHeaders().AddValue("X-Two", "2");
  a.SetContentType("text/plain; charset=utf-8");
  a.SetContentLength(7);
  a.Host = "h";
  a.Referer = "r";
  a.SetRange("bytes=1-2");
  TIdRequestHeaderInfo b;
  b.Assign(&a);
  EXPECT_EQ(b.RawHeaders().GetValue("X-One"), "1");
  EXPECT_EQ(b.CustomHeaders().GetValue("X-Two"), "2");
  EXPECT_EQ(b.GetContentType(), "text/plain");
  EXPECT_EQ(b.CharSet, "utf-8");
  EXPECT_TRUE(b.HasContentLength());
  EXPECT_EQ(b.Referer, "r");
  EXPECT_EQ(b.Host, "");  // not copied
  EXPECT_EQ(b.GetRange(), "bytes=1-2");
  // From a record that never had custom lines or ranges: the target's go.
  b.Assign(std::make_unique<TIdRequestHeaderInfo>().get());
  EXPECT_EQ(b.CustomHeaders().Count(), 0);
  EXPECT_EQ(b.GetRange(), "");

  TIdResponseHeaderInfo c;
  c.Assign(&a);  // the entity part
  EXPECT_EQ(c.GetContentLength(), 7);

  TIdProxyConnectionInfo p;
  try {
    p.Assign(&a);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TIdRequestHeaderInfo to a TIdProxyConnectionInfo");
  }
}

TEST(HTTPHeaderInfo, ResponseReadsEveryAuthenticateLine) {
  TIdResponseHeaderInfo r;
  r.RawHeaders().AddValue("WWW-Authenticate", "Negotiate");
  r.RawHeaders().AddValue("Location", "/x");
  r.RawHeaders().AddValue("WWW-Authenticate", "Basic realm=\"a\"");
  r.RawHeaders().AddValue("Proxy-Authenticate", "Basic realm=\"p\"");
  r.RawHeaders().AddValue("Accept-Ranges", "bytes");
  r.ProcessHeaders();
  ASSERT_EQ(r.WWWAuthenticate().Count(), 2);
  EXPECT_EQ(r.WWWAuthenticate().Strings(0), "Negotiate");
  EXPECT_EQ(r.WWWAuthenticate().Strings(1), "Basic realm=\"a\"");
  EXPECT_EQ(r.ProxyAuthenticate().Count(), 1);
  EXPECT_EQ(r.Location, "/x");
  EXPECT_EQ(r.AcceptRanges, "bytes");
  r.Clear();
  EXPECT_EQ(r.WWWAuthenticate().Count(), 0);
  EXPECT_EQ(r.Location, "");
}

TEST(HTTPHeaderInfo, ProxyCredentials) {
  TIdProxyConnectionInfo p;
  p.SetProxyServer("proxy.example");
  p.SetProxyPort(3128);
  p.ProxyUsername = "Aladdin";
  p.ProxyPassword = "open sesame";
  TIdHeaderList h(QuoteHTTP);
  p.SetHeaders(h);
  EXPECT_EQ(h.IndexOfName("Proxy-Authorization"), -1);
  p.BasicAuthentication = true;
  p.SetHeaders(h);
  EXPECT_EQ(h.GetValue("Proxy-Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  ASSERT_NE(p.Authentication(), nullptr);
  p.SetProxyServer("PROXY.example");  // same server
  EXPECT_NE(p.Authentication(), nullptr);
  p.SetProxyServer("other.example");
  EXPECT_EQ(p.Authentication(), nullptr);
  p.SetHeaders(h);
  p.SetProxyPort(8080);
  EXPECT_EQ(p.Authentication(), nullptr);

  TIdProxyConnectionInfo q;
  q.Assign(&p);
  EXPECT_EQ(q.GetProxyServer(), "other.example");
  EXPECT_EQ(q.GetProxyPort(), 8080);
  EXPECT_EQ(q.ProxyPassword, "open sesame");
  q.Clear();
  EXPECT_EQ(q.GetProxyServer(), "");
  EXPECT_EQ(q.GetProxyPort(), 0);
}

TEST(HTTPHeaderInfo, MetaHTTPEquiv) {
  TStringStream html("<html><head><meta charset=\"utf-8\">"
                     "<meta http-equiv=\"Content-Type\" content=\"text/html\">"
                     "<meta http-equiv=\"Expires\" content=\"-1\"></head><body></body></html>");
  TIdMetaHTTPEquiv m;
  m.ProcessMetaHTTPEquiv(&html);
  EXPECT_EQ(m.GetContentType(), "text/html");
  EXPECT_EQ(m.CharSet, "utf-8");
  EXPECT_EQ(m.Expires, 0);
}

// Every date of a record is local time and goes out as GMT; Last-Modified
// too, once, and it reads back as the same moment.
class HTTPHeaderInfoZones : public ::testing::TestWithParam<const char*> {};

TEST_P(HTTPHeaderInfoZones, DatesGoOutAsGMTOnce) {
  ScopedTZ zone(GetParam());
  TDateTime local = UTCToLocal(EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
  TIdResponseHeaderInfo r;
  r.LastModified = local;
  r.Date = local;
  r.Expires = local;
  r.SetHeaders();
  EXPECT_EQ(CountLines(r.RawHeaders(), "Last-Modified"), 1);
  EXPECT_EQ(r.RawHeaders().GetValue("Last-Modified"), "Fri, 01 Mar 2024 12:00:00 GMT");
  EXPECT_EQ(r.RawHeaders().GetValue("Date"), "Fri, 01 Mar 2024 12:00:00 GMT");
  EXPECT_EQ(r.RawHeaders().GetValue("Expires"), "Fri, 01 Mar 2024 12:00:00 GMT");

  TIdResponseHeaderInfo back;
  back.RawHeaders().Assign(&r.RawHeaders());
  back.ProcessHeaders();
  EXPECT_NEAR(back.LastModified, local, 1.0 / MSecsPerDay);
  EXPECT_NEAR(back.Date, local, 1.0 / MSecsPerDay);

  TIdRequestHeaderInfo q;
  q.LastModified = local;
  q.SetHeaders();
  EXPECT_EQ(q.RawHeaders().GetValue("If-Modified-Since"), "Fri, 01 Mar 2024 12:00:00 GMT");
}

// The header's GMT text agrees with the general conversion everywhere: far
// from a change of offset, just before and after one, in the hour a change
// skips or repeats, and with a fraction of a second.
TEST_P(HTTPHeaderInfoZones, DateTextMatchesTheGeneralConversionAroundOffsetChanges) {
  ScopedTZ zone(GetParam());
  std::vector<TDateTime> locals;
  const TDateTime utcs[] = {
      EncodeDateTime(2024, 3, 1, 12, 0, 0, 0),     EncodeDateTime(2024, 3, 10, 6, 59, 59, 999),
      EncodeDateTime(2024, 3, 10, 7, 0, 0, 0),     EncodeDateTime(2024, 11, 3, 5, 30, 0, 0),
      EncodeDateTime(2024, 11, 3, 6, 30, 0, 500),  EncodeDateTime(2024, 4, 6, 13, 59, 59, 0),
      EncodeDateTime(2024, 9, 28, 14, 0, 1, 0),    EncodeDateTime(2024, 9, 29, 14, 0, 1, 0),
      EncodeDateTime(2040, 7, 4, 23, 59, 59, 250), EncodeDateTime(1970, 1, 1, 0, 0, 5, 0),
      EncodeDateTime(1970, 1, 3, 0, 0, 0, 0)};
  for (TDateTime utc : utcs) locals.push_back(UTCToLocal(utc));
  // Local readings a change skips (US spring) or repeats (US autumn).
  locals.push_back(EncodeDateTime(2024, 3, 10, 2, 30, 0, 0));
  locals.push_back(EncodeDateTime(2024, 11, 3, 1, 30, 0, 0));
  for (TDateTime local : locals) {
    TIdResponseHeaderInfo r;
    r.Date = local;
    r.SetHeaders();
    EXPECT_EQ(r.RawHeaders().GetValue("Date"), LocalDateTimeToGmtText(local)) << local;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, HTTPHeaderInfoZones, ::testing::ValuesIn(httptest::kZones));
