/*
 * Checks the reading and rewriting of header values with parameters, such as "text/html;
 * charset=utf-8", and the scan of an HTML head for meta tags that stand in for headers. The early
 * tests are tables of inputs and exact results, in which the quoting type decides where an
 * unquoted value ends and which characters force quotes. The meta tests go through one helper that
 * builds a stream, runs the scan and hands back the charset and the header lines as text. The last
 * two tests check no results: they feed cut and random text and expect no exception.
 */
#include <gtest/gtest.h>

#include "RandomText.h"

#include "toolkit/nyxIdHeaderValues.h"

using namespace nyx;

TEST(HeaderValues, MainValueAndSubItems) {
  // The main value is the text before the first semicolon, or the whole text when there is none,
  // with blanks trimmed from both ends.
  EXPECT_EQ(HeaderMainValue("  text/html ; charset=utf-8"), "text/html");
  EXPECT_EQ(HeaderMainValue(" text/plain "), "text/plain");
  EXPECT_EQ(HeaderMainValue(""), "");

  // Names match whatever their case, and a quoted value loses its quotes and backslashes. An
  // unquoted value ends at a blank or at a character special to the type: "x=1.5" reads as "1"
  // under QuoteRFC822 and as "1.5" under QuoteMIME. Text after a value is skipped up to the next
  // semicolon. A missing parameter and an empty one both give "", so the result cannot tell them
  // apart.
  struct Case {
    const char* header;
    const char* name;
    TIdHeaderQuotingType type;
    const char* value;
  } cases[] = {
      {"text/html; charset=\"utf-8\"", "charset", QuoteHTTP, "utf-8"},
      {"text/html; CHARSET=utf-8", "charset", QuoteHTTP, "utf-8"},
      {"text/html;charset=utf-8;q=1", "q", QuoteHTTP, "1"},
      {"form-data; name=\"a \\\"b\\\" c\"; filename=x.txt", "name", QuoteMIME, "a \"b\" c"},
      {"form-data; name=\"a\" junk ; filename=x.txt", "filename", QuoteMIME, "x.txt"},
      {"a; x=1.5", "x", QuoteRFC822, "1"},  // "." is special in RFC 822
      {"a; x=1.5", "x", QuoteMIME, "1.5"},
      {"a; x=b c", "x", QuoteHTTP, "b"},
      {"a; x=b c", "x", QuotePlain, "b"},
      {"a; x=b,c", "x", QuotePlain, "b,c"},
      {"a; x=\"\"", "x", QuoteHTTP, ""},
      {"a; x=\"unterminated", "x", QuoteHTTP, "unterminated"},
      {"a; x=\"ends in backslash\\", "x", QuoteHTTP, "ends in backslash\\"},
      {"a; x", "x", QuoteHTTP, ""},
      {"a; =v", "", QuoteHTTP, ""},
      {"a", "x", QuoteHTTP, ""},
      {"a;", "x", QuoteHTTP, ""},
      {"", "x", QuoteHTTP, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HeaderSubItemValue(c.header, c.name, c.type), c.value) << c.header << " / " << c.name;
}

TEST(HeaderValues, SplitMarksQuotedValues) {
  TStringList items;
  SplitHeaderParams("main; a=1; b=\"\"; c=\"x y\"; d=; e", items, QuoteHTTP);
  // Five parameters follow the main value but three are kept: d= has an empty unquoted value and e
  // has no equals sign. An empty value survives when it was quoted, as b="" does.
  ASSERT_EQ(items.Count(), 3);
  EXPECT_EQ(items[0], "a=1");
  // The integer stored with each item is 1 when the value stood in quotes. The item text no longer
  // shows that, because the quotes are stripped from it.
  EXPECT_EQ(items.GetObjectInt(0), 0);
  EXPECT_EQ(items[1], "b=");
  EXPECT_EQ(items.GetObjectInt(1), 1);
  EXPECT_EQ(items[2], "c=x y");
  EXPECT_EQ(items.GetObjectInt(2), 1);
}

TEST(HeaderValues, ReplaceHeaderParam) {
  // An empty value removes the parameter, and a name not found is appended. The new value is
  // trimmed, the name keeps the spelling it has in the header ("A" replaces a=1 as a=7), and a
  // value that was quoted stays quoted even if it no longer needs to be. With nothing to remove,
  // "text/html;a=1" comes back without a blank added. An empty main value gives an empty result,
  // though the old value is still reported.
  struct Case {
    const char *header, *name, *value, *result, *old;
  } cases[] = {
      {"text/html; a=1; b=2", "a", "9", "text/html; a=9; b=2", "1"},
      {"text/html; a=1; b=2", "c", "3", "text/html; a=1; b=2; c=3", ""},
      {"text/html; a=1; b=2", "A", " 7 ", "text/html; a=7; b=2", "1"},
      {"text/html; a=1; b=2", "a", "", "text/html; b=2", "1"},
      {"text/html;a=1", "nope", "", "text/html;a=1", ""},
      {"text/html; a=\"1\"", "a", "2", "text/html; a=\"2\"", "1"},
      {"text/html; a=1", "a", "x y", "text/html; a=\"x y\"", "1"},
      {"text/html; a=1", "b", "q\"q", "text/html; a=1; b=\"q\\\"q\"", ""},
      {"; a=1", "a", "2", "", "1"},
      // Without parameters: added after the main value, quoted when needed.
      {"text/html", "charset", "utf-8", "text/html; charset=utf-8", ""},
      {" text/plain ", "charset", "x y", "text/plain; charset=\"x y\"", ""},
      {"text/html", "charset", "", "text/html", ""},
      {"", "charset", "utf-8", "", ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that an expected "" cannot be met or spoiled by what the
    // previous case left behind.
    String old;
    EXPECT_EQ(ReplaceHeaderParam(c.header, c.name, c.value, old, QuoteHTTP), c.result) << c.header;
    EXPECT_EQ(old, c.old) << c.header;
  }
  // Removal takes the separator along with the parameter, so no doubled or trailing semicolon
  // remains.
  String old;
  EXPECT_EQ(RemoveHeaderSubItem("attachment; filename=a.txt; size=3", "filename", old, QuoteMIME),
            "attachment; size=3");
  EXPECT_EQ(old, "a.txt");
}

TEST(HeaderValues, QuoteHeaderValue) {
  // Quotes are added when the value was quoted before or holds a character special to the type.
  // "=" forces them under QuoteHTTP but not QuoteRFC822, and "." does the reverse. Inside them
  // quotes and backslashes are escaped; a carriage return gets a backslash under QuoteMIME but not
  // QuoteHTTP. An empty value stays empty, even with wasQuoted set.
  struct Case {
    const char* value;
    bool wasQuoted;
    TIdHeaderQuotingType type;
    const char* result;
  } cases[] = {
      {"", true, QuoteHTTP, ""},
      {"plain", false, QuoteHTTP, "plain"},
      {"plain", true, QuoteHTTP, "\"plain\""},
      {"a b", false, QuoteHTTP, "\"a b\""},
      {"a b", false, QuoteRFC822, "\"a b\""},
      {"a b", false, QuotePlain, "\"a b\""},
      {"a=b", false, QuoteHTTP, "\"a=b\""},
      {"a=b", false, QuoteRFC822, "a=b"},
      {"a.b", false, QuoteRFC822, "\"a.b\""},
      {"a.b", false, QuoteMIME, "a.b"},
      {"{x}", false, QuoteHTTP, "\"{x}\""},
      {"{x}", false, QuoteMIME, "{x}"},
      {"say \"hi\"", false, QuotePlain, "\"say \\\"hi\\\"\""},
      {"back\\slash", false, QuoteHTTP, "\"back\\\\slash\""},
      {"cr\rhere", false, QuoteMIME, "\"cr\\\rhere\""},
      {"cr\rhere", false, QuoteHTTP, "\"cr\rhere\""},
      {"del\x7F", false, QuotePlain, "\"del\x7F\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteHeaderValue(c.value, c.wasQuoted, c.type), c.result) << c.value;
}

TEST(HeaderValues, MediaTypes) {
  // A bare type matches any subtype but needs the slash right after it, so neither "texts/html"
  // nor plain "text" counts as "text".
  EXPECT_TRUE(HeaderIsMediaType("text/html; charset=utf-8", "text"));
  EXPECT_TRUE(HeaderIsMediaType("Text/HTML; charset=utf-8", "text/html"));
  EXPECT_FALSE(HeaderIsMediaType("text/html; charset=utf-8", "text/plain"));
  EXPECT_FALSE(HeaderIsMediaType("texts/html", "text"));
  EXPECT_FALSE(HeaderIsMediaType("text", "text"));
  EXPECT_TRUE(HeaderIsOneOfMediaTypes("application/json", {"text", "application/json"}));
  EXPECT_FALSE(HeaderIsOneOfMediaTypes("image/png", {"text", "application/json"}));
  EXPECT_FALSE(HeaderIsOneOfMediaTypes("image/png", {}));
  EXPECT_EQ(HeaderMediaSubtype("multipart/form-data; boundary=x"), "form-data");
  EXPECT_EQ(HeaderMediaSubtype("nonsense"), "");
}

namespace {
struct MetaResult {
  String charset;
  String headers;
};
MetaResult Scan(const String& html, bool withHeaders = true) {
  TStringStream stream(html);
  stream.SetPosition(stream.Size());  // the scan starts from 0 whatever the position
  TStringList headers;
  MetaResult r;
  // A leftover value, so that the cases expecting "" prove that the scan clears the charset when
  // it finds none.
  r.charset = "stale";
  ScanHTMLHeadMeta(&stream, withHeaders ? &headers : nullptr, r.charset);
  r.headers = headers.Text();
  return r;
}
}  // namespace

TEST(HtmlMeta, ScanHead) {
  // A charset attribute fills the charset, while an http-equiv tag becomes a "Name: content" line
  // and leaves the charset empty, even if its content names one. Meta tags count inside a head
  // that opens directly within html; those in comments, titles and scripts are passed over. A tag
  // cut off in its content still yields the part read so far.
  struct Case {
    const char* html;
    const char* charset;
    const char* headers;
    const char* why;
  } cases[] = {
      {"<html><head><meta charset=\"utf-8\"></head></html>", "utf-8", "", "meta charset"},
      {"<HTML><HEAD><META CHARSET=koi8-r></HEAD>", "koi8-r", "", "unquoted, upper case"},
      {"<html><head><meta charset='x' ></head>", "x", "", "single quotes"},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\"></head>", "",
       "Content-Type: text/html; charset=iso-8859-1\r\n", "http-equiv"},
      {"<html><head><meta http-equiv=refresh content=5 /><meta http-equiv=\"X\" lang=en content='a'/>", "",
       "refresh: 5\r\nX: a\r\n", "unquoted content, other attributes, self-closing"},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=\"utf-8\"\">", "",
       "Content-Type: text/html; charset=utf-8\r\n", "quote inside the content"},
      {"<!DOCTYPE html><!-- <html><head><meta charset=no> --><html><head><meta charset=yes>", "yes", "",
       "comment skipped"},
      {"<?xml version=\"1.0\"?><html><head><meta charset=x>", "x", "", "processing instruction"},
      {"<html><head><title><meta charset=no></title><meta charset=yes>", "yes", "", "inside the title"},
      {"<html><head><script>document.write('<meta charset=no>')</script><meta charset=yes>", "yes", "",
       "inside a script"},
      {"<html><title>t</title><head><meta charset=x></head>", "", "", "title first inside html"},
      {"<html><body><meta charset=x></body>", "", "", "body ends the scan"},
      {"<head><meta charset=x></head>", "", "", "no html tag"},
      {"<html><head><meta name=viewport content=x><meta charset=y>", "y", "", "other meta"},
      {"<html><head><!-- unterminated comment <meta charset=x>", "", "", "unterminated comment"},
      {"<html><head><meta http-equiv=\"X\" content=\"unterminated", "", "X: unterminated\r\n", "cut tag"},
      {"<html><head><meta", "", "", "cut at the name"},
      {"<html><head><meta http-equiv=", "", "", "cut after the equals sign"},
      {"", "", "", "empty"},
  };
  for (const auto& c : cases) {
    MetaResult r = Scan(c.html);
    EXPECT_EQ(r.charset, c.charset) << c.why;
    EXPECT_EQ(r.headers, c.headers) << c.why;
  }
  // Without a header list the http-equiv tag is passed over, and the scan still goes on to the
  // charset after it.
  EXPECT_EQ(Scan("<html><head><meta http-equiv=X content=y><meta charset=z>", false).charset, "z");

  String charset = "stale";
  // A null stream is accepted and still empties the charset.
  ScanHTMLHeadMeta(nullptr, nullptr, charset);
  EXPECT_EQ(charset, "");
}

TEST(HtmlMeta, EightBitContentBecomesText) {
  // The single octet E9 comes out as the UTF-8 pair C3 A9, so the header lines hold text and not
  // the page's raw octets.
  MetaResult r = Scan("<html><head><meta http-equiv=\"X\" content=\"caf\xE9\">");
  EXPECT_EQ(r.headers, "X: caf\xC3\xA9\r\n");
}

// Every prefix of every input is read without touching memory past its end
// (the ASan build checks) and without raising.
TEST(HeaderValues, EveryTruncationIsSafe) {
  const String header = "form-data; name=\"a \\\"b\\\"\" junk; filename=x.txt; q";
  for (size_t n = 0; n <= header.size(); ++n)
    for (TIdHeaderQuotingType t : {QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP}) {
      // Copied into a string of its own, since in a mere view of the full header a read past the
      // cut would land on valid characters and go unnoticed.
      String h = header.substr(0, n);
      EXPECT_NO_THROW(HeaderSubItemValue(h, "name", t)) << h;
      EXPECT_NO_THROW(ReplaceHeaderParam(h, "filename", "y", t)) << h;
    }
  const String html =
      "<?x?><!DOCTYPE html><!-- c --><html><head><title>t</title><script>s</script>"
      "<meta http-equiv='Content-Type' content=\"text/html; charset=\"utf-8\"\" /><meta charset=x></head>";
  for (size_t n = 0; n <= html.size(); ++n) EXPECT_NO_THROW(Scan(html.substr(0, n))) << n;
}

// Random text drawn from the characters the readers react to: nothing raises,
// and the ASan build sees no access out of bounds.
TEST(HeaderValues, RandomInputIsSafe) {
  for (const String& s : nyx::testing::RandomTexts("<>!-?/=\"'; \t\r\n\\abcHTMLEADmetaCONTENTcharsethttp-equivTITLESCRIPT\x80\xE9", 3000, 80, 12345)) {
    // The fixed start puts the scanner inside a meta tag, a place random characters would hardly
    // reach by themselves; the bare text below tries the states before it.
    String html = "<html><head><meta " + s;
    EXPECT_NO_THROW(Scan(html)) << s;
    EXPECT_NO_THROW(Scan(s)) << s;
    // The leading "a; " supplies a main value, so the random text is read as parameters.
    EXPECT_NO_THROW(ReplaceHeaderParam("a; " + s, "b", "c", QuoteHTTP)) << s;
  }
}
