/*
 * Tests how TIdURI splits a URI into its public fields, composes those fields back into text, and
 * normalises, encodes and decodes text through static functions. The splitting tests are tables of
 * URIs and expected fields, checked by ExpectParts. The last two tests feed truncated and random
 * text and check that no exception escapes, not what comes out.
 */
#include <gtest/gtest.h>

#include "RandomText.h"

#include "toolkit/nyxIdURI.h"

using namespace nyx;

namespace {
// Expected fields of one URI. The tables fill it by position, so moving or inserting a member
// shifts the meaning of the values in each row.
struct Parts {
  const char *protocol, *username, *password, *host, *port, *path, *document, *params, *bookmark;
  TIdIPVersion ipVersion;
};

// Uses EXPECT rather than ASSERT, so one wrong field does not hide the others; the URI in each
// message tells which table row failed.
void ExpectParts(const char* uri, const Parts& w) {
  TIdURI u(uri);
  EXPECT_EQ(u.Protocol, w.protocol) << uri;
  EXPECT_EQ(u.Username, w.username) << uri;
  EXPECT_EQ(u.Password, w.password) << uri;
  EXPECT_EQ(u.Host, w.host) << uri;
  EXPECT_EQ(u.Port, w.port) << uri;
  EXPECT_EQ(u.Path, w.path) << uri;
  EXPECT_EQ(u.Document, w.document) << uri;
  EXPECT_EQ(u.Params, w.params) << uri;
  EXPECT_EQ(u.Bookmark, w.bookmark) << uri;
  EXPECT_EQ(u.IPVersion, w.ipVersion) << uri;
}
}  // namespace

TEST(URI, SplitsEveryPart) {
  // With a host, an empty path becomes "/"; without one, as in "c.txt", it stays empty.
  // Backslashes turn into slashes in the path but not after "?". The user part ends at the last
  // "@" and its first ":" starts the password, so "a@b:c@h:1" gives user "a@b", password "c", host
  // "h" and port "1". A password without a username is dropped, and an IPv6 host is stored without
  // its brackets.
  struct Case {
    const char* uri;
    Parts want;
  } cases[] = {
      {"http://user:pw@[2001:db8::1]:8080/a/b/doc.html?x=1&y=2#frag",
       {"http", "user", "pw", "2001:db8::1", "8080", "/a/b/", "doc.html", "x=1&y=2", "frag", Id_IPv6}},
      {"https://[::1]/", {"https", "", "", "::1", "", "/", "", "", "", Id_IPv6}},
      {"ws://[fe80::1%25eth0]:9000", {"ws", "", "", "fe80::1%25eth0", "9000", "/", "", "", "", Id_IPv6}},
      {"http://example.com", {"http", "", "", "example.com", "", "/", "", "", "", Id_IPv4}},
      {"http://example.com:81/index.htm", {"http", "", "", "example.com", "81", "/", "index.htm", "", "", Id_IPv4}},
      {"http://u@h/p/", {"http", "u", "", "h", "", "/p/", "", "", "", Id_IPv4}},
      {"http://:secret@h/", {"http", "", "", "h", "", "/", "", "", "", Id_IPv4}},
      {"http://a@b:c@h:1/", {"http", "a@b", "c", "h", "1", "/", "", "", "", Id_IPv4}},
      {"http://h/doc#only-bookmark", {"http", "", "", "h", "", "/", "doc", "", "only-bookmark", Id_IPv4}},
      {"http://h?q=/a/b", {"http", "", "", "h", "", "/", "", "q=/a/b", "", Id_IPv4}},
      {"http://h\\dir\\doc?a\\b", {"http", "", "", "h", "", "/dir/", "doc", "a\\b", "", Id_IPv4}},
      {"//h:5/d", {"", "", "", "h", "5", "/", "d", "", "", Id_IPv4}},
      {"/a/b/c.txt?q#b", {"", "", "", "", "", "/a/b/", "c.txt", "q", "b", Id_IPv4}},
      {"c.txt", {"", "", "", "", "", "", "c.txt", "", "", Id_IPv4}},
      {"?q#b", {"", "", "", "", "", "", "", "q", "b", Id_IPv4}},
      {"http://", {"http", "", "", "", "", "/", "", "", "", Id_IPv4}},
      {"http://[::1", {"http", "", "", "[", ":1", "/", "", "", "", Id_IPv4}},  // no closing bracket
      {"", {"", "", "", "", "", "", "", "", "", Id_IPv4}},
  };
  for (const auto& c : cases) ExpectParts(c.uri, c.want);
}

// A delimiter counts only inside the component it ends (RFC 3986 section 3):
// a "#", "?" or "@" further on never moves the host, and a URL inside the
// query of a relative reference gives no host. An HTTP client follows
// redirects by these fields.
TEST(URI, SplitsComponentsInRFC3986Order) {
  struct Case {
    const char* uri;
    Parts want;
  } cases[] = {
      {"http://good.com#@evil.com?x", {"http", "", "", "good.com", "", "/", "", "", "@evil.com?x", Id_IPv4}},
      {"http://good.com?@evil.com", {"http", "", "", "good.com", "", "/", "", "@evil.com", "", Id_IPv4}},
      {"http://good.com/#?a", {"http", "", "", "good.com", "", "/", "", "", "?a", Id_IPv4}},
      {"http://good.com\\@evil.com/", {"http", "", "", "good.com", "", "/@evil.com/", "", "", "", Id_IPv4}},
      {"/login?next=http://evil.com/x", {"", "", "", "", "", "/", "login", "next=http://evil.com/x", "", Id_IPv4}},
      {"login?next=//evil.com/x#y", {"", "", "", "", "", "", "login", "next=//evil.com/x", "y", Id_IPv4}},
      {"../a/b.txt?q", {"", "", "", "", "", "../a/", "b.txt", "q", "", Id_IPv4}},
      {"a/b:c/d", {"", "", "", "", "", "a/b:c/", "d", "", "", Id_IPv4}},  // ":" after "/": no scheme
      {"//host/path/doc", {"", "", "", "host", "", "/path/", "doc", "", "", Id_IPv4}},
      {"//host", {"", "", "", "host", "", "/", "", "", "", Id_IPv4}},
      {"mailto:x@y", {"mailto", "", "", "", "", "", "x@y", "", "", Id_IPv4}},
      {"urn:isbn:0451450523", {"urn", "", "", "", "", "", "isbn:0451450523", "", "", Id_IPv4}},
      {"1http://h/", {"", "", "", "", "", "1http://h/", "", "", "", Id_IPv4}},  // not a scheme
      {"http:/p/d", {"http", "", "", "", "", "/p/", "d", "", "", Id_IPv4}},
      {"HTTPS://h:8443", {"HTTPS", "", "", "h", "8443", "/", "", "", "", Id_IPv4}},
      {"http://h:/", {"http", "", "", "h", "", "/", "", "", "", Id_IPv4}},
      {"http://user:p%40ss@h/", {"http", "user", "p%40ss", "h", "", "/", "", "", "", Id_IPv4}},
      {"http://u:p@evil.com@good.com/", {"http", "u", "p@evil.com", "good.com", "", "/", "", "", "", Id_IPv4}},
      {"http://h/a@b/c", {"http", "", "", "h", "", "/a@b/", "c", "", "", Id_IPv4}},  // "@" in the path
      {"http://[2001:db8::7]:8080/c", {"http", "", "", "2001:db8::7", "8080", "/", "c", "", "", Id_IPv6}},
      {"http://u@[::1]?q", {"http", "u", "", "::1", "", "/", "", "q", "", Id_IPv6}},
      {"http://h[::1]/", {"http", "", "", "h[", ":1]", "/", "", "", "", Id_IPv4}},  // "[" only at the start
  };
  for (const auto& c : cases) ExpectParts(c.uri, c.want);
  // Put back together, the split gives the same target.
  EXPECT_EQ(TIdURI("http://good.com#@evil.com?x").GetFullURI(), "http://good.com/#@evil.com?x");
  // Splitting keeps escapes as they are, so the password still reads "p%40ss" and composing it
  // adds no second "@" in front of the host.
  EXPECT_EQ(TIdURI("http://u:p%40ss@h:81/a?b#c").GetFullURI(), "http://u:p%40ss@h:81/a?b#c");
}

// Reuses one object on a URI that lacks nearly every part of the first. A host or username left
// over would turn the relative "x.txt" into a reference to the old server, and IPVersion has to
// fall back to Id_IPv4.
TEST(URI, ParsingAgainClearsOldParts) {
  TIdURI u("https://u:p@[::1]:1/a/b?c#d");
  u.SetURI("x.txt");
  EXPECT_EQ(u.Protocol, "");
  EXPECT_EQ(u.Host, "");
  EXPECT_EQ(u.Username, "");
  EXPECT_EQ(u.Bookmark, "");
  EXPECT_EQ(u.IPVersion, Id_IPv4);
  EXPECT_EQ(u.Document, "x.txt");
}

// GetFullURI() keeps the user part and bookmark, while GetURI() drops both. A port is left out
// when it is the default of its own protocol, whatever the letter case: 80 goes for "HTTP" but
// stays for "https". An IPv6 host gets its brackets back.
TEST(URI, Compose) {
  struct Case {
    const char *uri, *full, *plain;
  } cases[] = {
      {"http://h:80/a", "http://h/a", "http://h/a"},
      {"HTTP://h:80/a", "HTTP://h/a", "HTTP://h/a"},
      {"http://h:8080/a", "http://h:8080/a", "http://h:8080/a"},
      {"https://h:443/", "https://h/", "https://h/"},
      {"https://h:80/", "https://h:80/", "https://h:80/"},
      {"ftp://h:21/f", "ftp://h/f", "ftp://h/f"},
      {"ws://h:80/", "ws://h:80/", "ws://h:80/"},
      {"http://u:p@[::1]:81/d/x?q=1#b", "http://u:p@[::1]:81/d/x?q=1#b", "http://[::1]:81/d/x?q=1"},
      {"http://u@h/", "http://u@h/", "http://h/"},
  };
  for (const auto& c : cases) {
    TIdURI u(c.uri);
    EXPECT_EQ(u.GetFullURI(), c.full) << c.uri;
    EXPECT_EQ(u.GetURI(), c.plain) << c.uri;
    EXPECT_EQ(u.FullURIText(), c.full) << c.uri;
  }
  TIdURI u("http://u:p@h/x#b");
  // Passing a set of options replaces the default, so a part that is not named is left out.
  EXPECT_EQ(u.GetFullURI({ofBookmark}), "http://h/x#b");
  EXPECT_EQ(u.GetFullURI({ofAuthInfo}), "http://u:p@h/x");
  EXPECT_EQ(u.GetPathAndParams(), "/x");
  // Composing reads the current fields, so a direct assignment shows up at once; the "?" appears
  // only when Params has text.
  u.Params = "a=1";
  EXPECT_EQ(u.GetPathAndParams(), "/x?a=1");

  struct Error {
    const char *uri, *message;
  } errors[] = {{"/relative/path", "Protocol field is empty"}, {"http:///path", "Host field is empty"}};
  for (const auto& e : errors) {
    // Splitting accepts both texts; the missing protocol or host is reported when GetURI composes.
    // The constructor stays outside the try block, so an exception from it would fail the test
    // instead of passing for the expected one.
    TIdURI bad(e.uri);
    try {
      bad.GetURI();
      ADD_FAILURE() << e.uri;
    } catch (const EIdURIException& ex) {
      EXPECT_STREQ(ex.what(), e.message);
    }
  }
}

// Conversion stops at the first "?" or "#". Two backslashes directly after the scheme's colon
// stay, but a ":" that follows a slash ends no scheme, so "/a\b:c\d" is converted throughout.
TEST(URI, NormalizePath) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"http://h\\a\\b?x\\y#z\\w", "http://h/a/b?x\\y#z\\w"},
      {"http:\\\\h\\a", "http:\\\\h/a"},
      {"file:c\\d", "file:c/d"},
      {"\\a\\b#c\\d", "/a/b#c\\d"},
      {"/a\\b:c\\d", "/a/b:c/d"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // NormalizePath changes its argument in place, so it works on a copy.
    String s = c.in;
    TIdURI::NormalizePath(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(URI, URLDecode) {
  // A broken escape loses its "%" and the hex digits read so far, and decoding resumes at the
  // first character that does not fit: "%4zok" gives "zok". A "+" stays a plus instead of becoming
  // a space. The pair D83D, DE00 combines to 1F600, four bytes in UTF-8.
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"%41%u00E9", "A\xC3\xA9"},
      {"a+b%20c", "a+b c"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},  // a surrogate pair of escapes is one character
      {"caf\xC3\xA9%21", "caf\xC3\xA9!"},     // literal text passes unchanged
      {"100%", "100"},
      {"%zz", "zz"},
      {"%4", ""},
      {"%4zok", "zok"},
      {"%u12", ""},
      {"%u12zz%41", "zzA"},
      {"%U0041", "A"},
      {"/docs/index.html", "/docs/index.html"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TIdURI::URLDecode(c.in), c.out) << c.in;
  // In the 8-bit encoding each escaped byte is one character.
  EXPECT_EQ(TIdURI::URLDecode("%E9t%E9", GetEncoding8Bit()), "\xC3\xA9t\xC3\xA9");
}

TEST(URI, Encode) {
  // The two encoders differ on "+", which PathEncode escapes and ParamsEncode keeps. A "%" that
  // already starts a valid escape is left alone, so in "50%25 50%" only the last one becomes
  // "%25".
  struct Case {
    const char *in, *params, *path;
  } cases[] = {
      {"a b", "a%20b", "a%20b"},
      {"a+b=c&d/e?f", "a+b=c&d/e?f", "a%2Bb=c&d/e?f"},
      {"*<>#\"{}|\\^[]`", "%2A%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60", "%2A%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60"},
      {"50%25 50%", "50%25%2050%25", "50%25%2050%25"},
      {"\xE2\x82\xAC", "%E2%82%AC", "%E2%82%AC"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80", "%F0%9F%98%80"},
      {"tab\there\x7F", "tab%09here%7F", "tab%09here%7F"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TIdURI::ParamsEncode(c.in), c.params) << c.in;
    EXPECT_EQ(TIdURI::PathEncode(c.in), c.path) << c.in;
  }
  EXPECT_EQ(TIdURI::ParamsEncode("\xC3\xA9", GetEncoding8Bit()), "%E9");
  // URLEncode drops the user part and bookmark, then applies the path rule to path and document
  // and the parameter rule after the "?".
  EXPECT_EQ(TIdURI::URLEncode("http://u:p@h/a b/c+d.txt?q=a b&r=\xC3\xA9#frag"),
            "http://h/a%20b/c%2Bd.txt?q=a%20b&r=%C3%A9");
  // Decoding what was encoded gives the text back.
  const char* text = "a b+c/\xE2\x82\xAC%&=?";
  // Holds because the "%" here is followed by "&" and so gets escaped. Text with a ready escape
  // such as "%25" would not come back: encoding keeps it and decoding turns it into "%".
  EXPECT_EQ(TIdURI::URLDecode(TIdURI::ParamsEncode(text)), text);
}

// Every prefix is parsed and decoded without touching memory past its end
// (the ASan build checks) and without raising.
TEST(URI, EveryTruncationIsSafe) {
  const String uri = "http://u:p@[2001:db8::1]:8080/a\\b/c.d?x=%41%u00E9%uD83D%uDE00&y#f";
  // Runs from the empty string to the whole text, so cuts fall inside the brackets, inside escapes
  // and between the two surrogate halves.
  for (size_t n = 0; n <= uri.size(); ++n) {
    String s = uri.substr(0, n);
    // The braces matter: TIdURI(s) as a statement would declare a new variable named s instead of
    // parsing the text.
    EXPECT_NO_THROW(TIdURI{s}) << s;
    EXPECT_NO_THROW(TIdURI::URLDecode(s)) << s;
    EXPECT_NO_THROW(TIdURI::PathEncode(s)) << s;
    String norm = s;
    EXPECT_NO_THROW(TIdURI::NormalizePath(norm)) << s;
  }
}

// Random text drawn from the characters the parser and coders react to.
TEST(URI, RandomInputIsSafe) {
  // The high bytes are drawn singly, so the texts can hold malformed UTF-8 as well as broken
  // escapes and stray brackets.
  for (const String& s : nyx::testing::RandomTexts(":/\\@[]?#%uU0123456789abcdefABCDEF+ \x80\xC3\xA9\xF0", 3000, 60, 777)) {
    EXPECT_NO_THROW(TIdURI{s}) << s;
    EXPECT_NO_THROW(TIdURI::URLDecode(s)) << s;
    EXPECT_NO_THROW(TIdURI::ParamsEncode(s)) << s;
  }
}
