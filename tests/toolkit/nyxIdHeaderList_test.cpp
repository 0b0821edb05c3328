#include <gtest/gtest.h>

#include "RandomText.h"
#include "toolkit/nyxIdHeaderList.h"

using namespace nyx;

namespace {
TIdHeaderList* Parse(TIdHeaderList& list, const char* text) {
  list.SetText(text);
  return &list;
}
}  // namespace

TEST(HeaderList, LookupByNameIgnoresCase) {
  TIdHeaderList h;
  Parse(h, "Host: example.com\r\nContent-Type: text/html; charset=\"UTF-8\"\r\nX-Empty:\r\nNoSeparator\r\n"
           "Spaced Name : v\r\nTight:value\r\n");
  EXPECT_EQ(h.IndexOfName("content-type"), 1);
  EXPECT_EQ(h.GetValue("content-type"), "text/html; charset=\"UTF-8\"");
  EXPECT_EQ(h.GetParam("Content-Type", "charset"), "UTF-8");
  EXPECT_EQ(h.GetParam("Content-Type", "nope"), "");
  EXPECT_EQ(h.GetParam("Missing", "charset"), "");
  EXPECT_EQ(h.GetAllParams("CONTENT-TYPE"), "charset=\"UTF-8\"");
  EXPECT_EQ(h.GetAllParams("Host"), "");
  EXPECT_EQ(h.GetValue("x-empty"), "");
  EXPECT_EQ(h.GetName(3), "");
  EXPECT_EQ(h.GetName(4), "Spaced Name ");  // names are not trimmed
  EXPECT_EQ(h.IndexOfName("Spaced Name"), -1);
  EXPECT_EQ(h.IndexOfName("Missing"), -1);
  EXPECT_EQ(h.GetValue("tight"), "value");
}

TEST(HeaderList, GetValuesReadsAsGetValueInOnePass) {
  TIdHeaderList h;
  Parse(h, "Host: example.com\r\nX-Dup: first\r\nSubject: a\r\n  b \r\nx-dup: second\r\nNoSeparator\r\n"
           ": empty name\r\nTight:value  \r\n");
  const std::string_view names[] = {"x-dup", "HOST", "subject", "missing", "Tight", "", "b", "X-Dup"};
  String values[std::size(names)];
  h.GetValues(names, values);
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(values[i], h.GetValue(names[i])) << names[i];
  EXPECT_EQ(values[0], "first");
  EXPECT_EQ(values[2], "a b");
  // Values from an earlier call do not linger.
  Parse(h, "Host: other\r\n");
  h.GetValues(names, values);
  EXPECT_EQ(values[1], "other");
  EXPECT_EQ(values[0], "");
  // More names than one pass keeps track of.
  std::vector<String> many(70);
  std::vector<std::string_view> manyNames(70, "zz");
  manyNames[69] = "host";
  h.GetValues(manyNames, many);
  EXPECT_EQ(many[69], "other");
  EXPECT_EQ(many[0], "");
  // A list of a line or two is read without the table of first letters.
  Parse(h, ": empty name\r\nx-DUP: only\r\n");
  h.GetValues(names, values);
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(values[i], h.GetValue(names[i])) << names[i];
  EXPECT_EQ(values[0], "only");
  EXPECT_EQ(values[5], "empty name");
}

TEST(HeaderList, UnfoldsContinuationLines) {
  TIdHeaderList h;
  Parse(h, "Subject: first\r\n   second  \r\n\tthird\r\nTo: x\r\n second: not a header\r\n");
  EXPECT_EQ(h.GetValue("Subject"), "first second third");
  EXPECT_EQ(h.GetValue("To"), "x second: not a header");
  EXPECT_EQ(h.IndexOfName("second"), -1);  // a continuation line is never a header
  TStringList std;
  h.ConvertToStdValues(std);
  EXPECT_EQ(std.Text(), "Subject=first second third\r\nTo=x second: not a header\r\n");

  h.UnfoldLines = false;
  EXPECT_EQ(h.GetValue("Subject"), "first");
}

TEST(HeaderList, SetValueReplacesAndRemovesWithContinuations) {
  TIdHeaderList h;
  Parse(h, "A: 1\r\nSubject: first\r\n second\r\nB: 2\r\n");
  h.SetValue("subject", "new");
  EXPECT_EQ(h.Text(), "A: 1\r\nsubject: new\r\nB: 2\r\n");
  h.SetValue("C", "3");
  EXPECT_EQ(h.Text(), "A: 1\r\nsubject: new\r\nB: 2\r\nC: 3\r\n");

  Parse(h, "A: 1\r\nSubject: first\r\n second\r\n\tthird\r\nB: 2\r\n");
  h.SetValue("SUBJECT", "");
  EXPECT_EQ(h.Text(), "A: 1\r\nB: 2\r\n");
  h.SetValue("nothing", "");
  EXPECT_EQ(h.Count(), 2);

  // Without folding the old continuation lines would be read into the new value.
  Parse(h, "Subject: first\r\n second\r\n");
  h.FoldLines = false;
  h.SetValue("Subject", "new");
  EXPECT_EQ(h.GetValue("Subject"), "new");
}

TEST(HeaderList, AddValueExtractAndStdValues) {
  TIdHeaderList h;
  h.AddValue("Set-Cookie", "a=1");
  h.AddValue("Set-Cookie", "b=2");
  h.AddValue("", "x");
  h.AddValue("X", "");
  EXPECT_EQ(h.Text(), "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n");
  TStringList values;
  h.Extract("set-cookie", values);
  EXPECT_EQ(values.Text(), "a=1\r\nb=2\r\n");

  TStringList std{"Host=h", "Empty=", "Accept=*/*"};
  TIdHeaderList g;
  g.AddStrings(std);
  EXPECT_EQ(g.Text(), "Host: h\r\nAccept: */*\r\n");
  g.AddStrings(h);  // a header list is copied line by line
  EXPECT_EQ(g.Count(), 4);
  EXPECT_EQ(g[3], "Set-Cookie: b=2");
}

// A header list and a plain list speak different line formats ("Name: value"
// with folding against name=value), so assigning between them converts.
TEST(HeaderList, AssignConvertsBetweenHeaderAndPlainLists) {
  TIdHeaderList h;
  Parse(h, "Host: example.com\r\nSubject: first\r\n second\r\nNoSeparator\r\nX-Empty:\r\n");

  TStringList plain;
  plain.Assign(h);
  EXPECT_EQ(plain.Text(), "Host=example.com\r\nSubject=first second\r\n=\r\nX-Empty=\r\n");
  EXPECT_EQ(plain.Values("Subject"), "first second");
  TStringList colon;  // the plain list keeps its own separator
  colon.NameValueSeparator = ':';
  colon.Add("old");
  colon.Assign(h);
  EXPECT_EQ(colon[0], "Host:example.com");
  EXPECT_EQ(colon.Count(), 4);

  // Back: name=value entries become header lines; entries without a name or
  // a value add nothing.
  TIdHeaderList back;
  back.Add("Stale: line");
  back.Assign(plain);
  EXPECT_EQ(back.Text(), "Host: example.com\r\nSubject: first second\r\n");
  EXPECT_EQ(back.GetValue("subject"), "first second");

  // Between header lists the lines are copied as they stand.
  TIdHeaderList copy;
  copy.Assign(h);
  EXPECT_EQ(copy.Text(), h.Text());

  // Code that only knows TStrings reaches the same conversion.
  TIdHeaderList viaBase;
  TStrings& base = viaBase;
  base.AddStrings(plain);
  EXPECT_EQ(viaBase.Text(), "Host: example.com\r\nSubject: first second\r\n");
  TStrings& plainBase = plain;
  plainBase.Assign(static_cast<const TStrings&>(h));
  EXPECT_EQ(plain.Count(), 4);
  EXPECT_EQ(plain[1], "Subject=first second");
}

TEST(HeaderList, Params) {
  TIdHeaderList h;
  h.SetValue("Content-Type", "text/html");
  h.SetParam("Content-Type", "charset", "utf-8");
  EXPECT_EQ(h.GetValue("Content-Type"), "text/html; charset=utf-8");
  h.SetParam("Content-Type", "boundary", "a b");
  EXPECT_EQ(h.GetValue("Content-Type"), "text/html; charset=utf-8; boundary=\"a b\"");
  h.SetParam("Content-Type", "charset", "");
  EXPECT_EQ(h.GetValue("Content-Type"), "text/html; boundary=\"a b\"");
  h.SetAllParams("Content-Type", "q=1");
  EXPECT_EQ(h.GetValue("Content-Type"), "text/html; q=1");
  h.SetAllParams("Content-Type", "");
  EXPECT_EQ(h.GetValue("Content-Type"), "text/html");
  h.SetAllParams("Missing", "q=1");
  EXPECT_EQ(h.IndexOfName("Missing"), -1);

  // MIME lists read Content-Type with MIME rules ("." allowed) and other
  // headers with RFC 822 rules ("." special).
  TIdHeaderList mime(QuoteMIME);
  Parse(mime, "Content-Type: a/b; name=x.y\r\nX-Other: a; name=x.y\r\n");
  EXPECT_EQ(mime.GetParam("content-type", "name"), "x.y");
  EXPECT_EQ(mime.GetParam("X-Other", "name"), "x");
  TIdHeaderList rfc(QuoteRFC822);
  Parse(rfc, "Content-Disposition: a; name=x.y\r\nX-Other: a; name=x.y\r\n");
  EXPECT_EQ(rfc.GetParam("Content-Disposition", "name"), "x.y");
  EXPECT_EQ(rfc.GetParam("X-Other", "name"), "x");
}

TEST(HeaderList, FoldsLongLinesOutsideHTTP) {
  TIdHeaderList mime(QuoteMIME);
  EXPECT_EQ(mime.FoldLength, 78);
  String words;
  for (int i = 0; i < 30; ++i) words += "word" + IntToStr(i) + ", ";
  words += "\"a quoted part that must stay on one line whatever its length is\"";
  mime.AddValue("X-Long", words);
  ASSERT_GT(mime.Count(), 1);
  for (int i = 0; i < mime.Count(); ++i) {
    if (i > 0) {
      EXPECT_EQ(mime[i][0], ' ') << i;
    }
    EXPECT_EQ(mime[i], TrimRight(mime[i]));
  }
  EXPECT_LE(mime[0].size(), 78u);
  EXPECT_NE(mime.Text().find("\"a quoted part that must stay on one line whatever its length is\""), String::npos);
  // Unfolding gives the value back.
  EXPECT_EQ(mime.GetValue("x-long"), words);

  mime.SetValue("X-Long", "short");
  EXPECT_EQ(mime.Text(), "X-Long: short\r\n");

  TIdHeaderList http;  // HTTP never folds by length
  http.AddValue("X-Long", words);
  EXPECT_EQ(http.Count(), 1);
}

// Unfolding joins the pieces with one blank, so a fold is kept only where the
// value has exactly one blank; a value folded and read back is the value
// written (ends trimmed, as every value is read).
TEST(HeaderList, FoldingKeepsTheValueExactly) {
  struct Case {
    const char* value;
    int32_t foldLength;
    int lines;  // lines the header takes
  } cases[] = {
      {"alpha,beta,gamma,delta,epsilon,zeta,eta,theta", 20, 1},  // no blank: no fold
      {"alpha, beta, gamma, delta, epsilon, zeta", 20, 3},
      {"alpha,beta, gamma,delta, epsilon,zeta", 20, 2},
      {"alpha\tbeta\tgamma\tdelta\tepsilon\tzeta", 20, 1},     // a tab is no blank
      {"alpha  beta  gamma  delta  epsilon  zeta", 20, 1},   // nor a run of blanks
      {"alpha ,beta , gamma ,delta", 12, 2},
      {"\"a, b, c, d, e, f, g, h\", i, j, k, l", 12, 3},
      {"x,  y, z,\t,w v u t s r q p o n m", 10, 4},
  };
  for (const auto& c : cases) {
    TIdHeaderList h(QuoteMIME);
    h.FoldLength = c.foldLength;
    h.AddValue("X", c.value);
    EXPECT_EQ(h.GetValue("X"), c.value) << c.value;
    EXPECT_EQ(h.Count(), c.lines) << h.Text();
    h.SetValue("X", c.value);
    EXPECT_EQ(h.GetValue("X"), c.value) << c.value;
  }
  // Random values over the characters the fold reacts to.
  int folded = 0;
  for (const String& value : nyx::testing::RandomTexts("ab ,\t\"", 2000, 60, 4242)) {
    TIdHeaderList h(QuoteMIME);
    h.FoldLength = 8;
    h.AddValue("Name", value);
    if (Trim(value).empty()) continue;
    folded += h.Count() > 1;
    EXPECT_EQ(h.GetValue("name"), Trim(value)) << "[" << value << "]";
    for (int i = 1; i < h.Count(); ++i) EXPECT_EQ(h[i][0], ' ');
  }
  EXPECT_GT(folded, 500);
}

TEST(HeaderList, LineBreaksNeverReachTheWire) {
  struct Case {
    const char *name, *value;
  } cases[] = {
      {"Location", "/a\r\nSet-Cookie: evil=1"},
      {"Location", "/a\nSet-Cookie: evil=1"},
      {"Location", "/a\r\rSet-Cookie: evil=1"},
      {"X\r\nSet-Cookie: evil=1\r\nY", "v"},
      {"Location", "/a\r\n\r\n<html>body</html>"},
  };
  for (bool fold : {true, false})
    for (TIdHeaderQuotingType type : {QuoteHTTP, QuoteMIME})
      for (const auto& c : cases) {
        TIdHeaderList h(type);
        h.FoldLines = fold;
        h.AddValue(c.name, c.value);
        h.SetValue("Other", c.value);
        h.SetParam("Other", "p", c.value);
        h.Add(String("Raw: ") + c.value);
        h.Insert(0, String("Raw: ") + c.value);
        for (int i = 0; i < h.Count(); ++i) {
          EXPECT_EQ(h[i].find_first_of("\r\n"), String::npos) << h[i];
          EXPECT_FALSE(h[i].empty());
        }
        EXPECT_EQ(h.IndexOfName("Set-Cookie"), -1) << c.value;
      }
}

// Every way of looking a header up agrees on which lines carry a name: the
// case of the name ignored, the first of duplicates for one value, all of
// them in order for Extract, continuation lines joined.
TEST(HeaderList, LookUpsAgreeOnCaseDuplicatesAndFolds) {
  TIdHeaderList h;
  Parse(h, "Host: a\r\nX-Dup: first\r\n second\r\nx-dup: third\r\nX-DUP:fourth\r\nAccept : spaced\r\n\tcont\r\n"
           "ETag: \"e\"\r\nX: \r\nY:\r\n later\r\n!ost: bang\r\n");
  struct Case {
    const char* name;
    int index;
    const char* value;      // unfolded
    const char* firstLine;  // not unfolded
    const char* all;        // Extract, one value a line
  } cases[] = {
      {"host", 0, "a", "a", "a\r\n"},
      {"HOST", 0, "a", "a", "a\r\n"},
      {"x-dup", 1, "first second", "first", "first second\r\nthird\r\nfourth\r\n"},
      {"X-dUP", 1, "first second", "first", "first second\r\nthird\r\nfourth\r\n"},
      {"x-du", -1, "", "", ""},
      {"x-dupe", -1, "", "", ""},
      {"accept", -1, "", "", ""},  // the line's name ends in a blank
      {"ACCEPT ", 5, "spaced cont", "spaced", "spaced cont\r\n"},
      {"etag", 7, "\"e\"", "\"e\"", "\"e\"\r\n"},
      {"x", 8, "", "", "\r\n"},
      {"second", -1, "", "", ""},  // a continuation line has no name
      {"missing", -1, "", "", ""},
      {"y", 9, "later", "", "later\r\n"},  // a value only on its continuation line
      {"aost", -1, "", "", ""},              // "!" and "a" share their low bits
      {"!OST", 11, "bang", "bang", "bang\r\n"},
  };
  for (bool unfold : {true, false}) {
    h.UnfoldLines = unfold;
    std::vector<std::string_view> names;
    for (const auto& c : cases) names.push_back(c.name);
    std::vector<String> values(names.size());
    h.GetValues(names, values);
    // The same through names indexed beforehand, as a record keeps them.
    const TIdHeaderNames index(names);
    std::vector<String> indexed(names.size());
    std::vector<String*> into;
    for (String& v : indexed) into.push_back(&v);
    h.GetValues(index, into);
    for (size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[k];
      const char* value = unfold ? c.value : c.firstLine;
      EXPECT_EQ(h.IndexOfName(c.name), c.index) << c.name;
      EXPECT_EQ(h.GetValue(c.name), value) << c.name;
      EXPECT_EQ(values[k], value) << c.name;
      EXPECT_EQ(indexed[k], value) << c.name;
      EXPECT_EQ(h.HasValue(c.name), *value != '\0') << c.name;
      if (unfold) {
        TStringList all;
        h.Extract(c.name, all);
        EXPECT_EQ(all.Text(), c.all) << c.name;
      }
    }
  }
}

// A list that keeps the room of its cleared lines writes the next ones into
// it: nothing of an earlier, longer line shows through, and each round reads
// as the same lines written into a list that keeps nothing.
TEST(HeaderList, KeptRoomHoldsOnlyTheNewLines) {
  const std::vector<std::vector<std::pair<String, String>>> rounds = {
      {{"Connection", "keep-alive"},
       {"Content-Type", "text/plain; charset=ISO-8859-1"},
       {"Content-Length", "5"},
       {"Date", "Tue, 15 Dec 2026 12:41:20 GMT"}},
      {{"A", "1"}, {"Content-Length", "12345678901234567890"}},
      {},
      {{"Location", "/a\r\nSet-Cookie: evil=1"}, {"X-Long", String(300, 'v')}, {"B", "2"}, {"C", "3"}, {"D", "4"},
       {"E", "5"}, {"F", "6"}, {"G", "7"}, {"H", "8"}, {"I", "9"}, {"J", "10"}},
      {{"Connection", "close"}, {"Connection", "keep-alive"}, {"K", "x"}},
  };
  for (bool fold : {true, false}) {
    TIdHeaderList kept;
    kept.KeepLineRoom = true;
    kept.FoldLines = fold;
    for (const auto& round : rounds) {
      kept.Clear();
      TIdHeaderList fresh;
      fresh.FoldLines = fold;
      // Lines through each way in: a value, a raw line, a replaced value.
      for (size_t k = 0; k < round.size(); ++k) {
        const auto& [name, value] = round[k];
        for (TIdHeaderList* list : {&kept, &fresh}) {
          if (k % 3 == 0) list->AddValue(name, value);
          else if (k % 3 == 1) list->Add(name + ": " + value);
          else list->SetValue(name, value);
        }
      }
      if (!round.empty()) {
        const String& name = round[0].first;
        kept.SetValue(name, "replaced");
        fresh.SetValue(name, "replaced");
      }
      EXPECT_EQ(kept.Text(), fresh.Text());
      for (int i = 0; i < kept.Count(); ++i) EXPECT_EQ(kept[i].find_first_of("\r\n"), String::npos) << kept[i];
      String head = "HTTP/1.1 200 OK\r\n";
      kept.AppendLines(head, "\r\n", 2);
      EXPECT_EQ(head, "HTTP/1.1 200 OK\r\n" + fresh.Text());
    }
  }
}

// A sorted list takes raw lines in order; a header written by name has no
// place there.
TEST(HeaderList, SortedListTakesRawLinesOnly) {
  TIdHeaderList h;
  h.KeepLineRoom = true;
  h.Add("Z: " + String(40, 'z'));
  h.Clear();  // room kept for the next raw line
  h.SetSorted(true);
  h.Add("B: 2\r\nX: y");
  h.Add(String("A: 1"));
  EXPECT_EQ(h.Text(), "A: 1\r\nB: 2  X: y\r\n");
  EXPECT_THROW(h.AddValue("C", "3"), EStringListError);
  EXPECT_THROW(h.SetValue("D", "4"), EStringListError);
  EXPECT_EQ(h.Count(), 2);
}

// Lines split at the separator less its trailing blanks, or at all of it
// when it is blanks only; a value is written with the whole separator.
TEST(HeaderList, LinesSplitAtTheSeparatorSet) {
  struct Case {
    const char *separator, *lines, *name;
    int index;
    const char *value, *written;
  } cases[] = {
      {"=", "A=1\r\nB = 2\r\n", "b ", 1, "2", "C=3"},
      {"=", "A=1\r\nB = 2\r\n", "b", -1, "", "C=3"},
      {" : ", "A: 1\r\nB : 2\r\n", "B", 1, "2", "C : 3"},
      {" : ", "A: 1\r\nB : 2\r\n", "A", -1, "", "C : 3"},
      {"  ", "A  1\r\nB 2\r\n", "a", 0, "1", "C  3"},
      {"  ", "A  1\r\nB 2\r\n", "B", -1, "", "C  3"},
      {": ", "A:1\r\nB: 2\r\n", "B", 1, "2", "C: 3"},
  };
  for (const auto& c : cases) {
    TIdHeaderList h;
    h.SetNameValueSeparator("#");  // set twice: the last one counts
    h.SetNameValueSeparator(c.separator);
    Parse(h, c.lines);
    EXPECT_EQ(h.IndexOfName(c.name), c.index) << c.separator << c.name;
    EXPECT_EQ(h.GetValue(c.name), c.value) << c.separator << c.name;
    const std::string_view names[] = {c.name};
    String values[1];
    h.GetValues(names, values);
    EXPECT_EQ(values[0], c.value) << c.separator << c.name;
    h.AddValue("C", "3");
    EXPECT_EQ(h[h.Count() - 1], c.written);
    EXPECT_EQ(h.GetValue("c"), "3") << c.separator;
  }
}
