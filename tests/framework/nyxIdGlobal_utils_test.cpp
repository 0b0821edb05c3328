/*
 * Checks the number, text, address, date, system and name-value helpers, largely through tables of
 * inputs and expected results that a loop runs through. The tables also pin down the edges: empty
 * text, negative or oversized indexes, overflow and malformed input. Where a helper edits a string
 * or list in place, one variable is often reused, so later expectations depend on what earlier
 * calls left behind. Failed comparisons in the loops mostly print the input text, which identifies
 * the table row.
 */
#include <gtest/gtest.h>

#include <thread>

#include "framework/nyxIdDates.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdIPAddresses.h"
#include "framework/nyxIdSystem.h"
#include "framework/nyxIdText.h"
#include "platform/StringList.h"

using namespace nyx;

TEST(NumberRoutines, ConversionsAndDigits) {
  EXPECT_EQ(TrimmedStrToInt("  42 "), 42);
  EXPECT_EQ(TrimmedStrToInt64(" -9000000000\t"), -9000000000LL);
  EXPECT_THROW(TrimmedStrToInt("4 2"), EConvertError);
  // Both $ and 0x introduce hexadecimal, so $1F is 16 + 15 = 31. The last row does not fit in 32
  // bits and therefore yields the default 7, just like text that is no number.
  struct DefCase { const char* text; int32_t expected; } defs[] = {
      {" $1F ", 31}, {"0x10", 16}, {"x", 7}, {"", 7}, {" -3 ", -3}, {"99999999999", 7},
  };
  for (auto c : defs) EXPECT_EQ(TrimmedStrToIntDef(c.text, 7), c.expected) << c.text;
  EXPECT_EQ(TrimmedStrToInt64Def(" 12345678901 ", 0), 12345678901LL);

  // The last row is 2^63, one more than a signed 64-bit integer can hold, so digits alone do not
  // make a text numeric.
  struct NumCase { const char* text; bool numeric; } nums[] = {
      {"123", true}, {"-5", true}, {"12a", false}, {"", false}, {"9223372036854775808", false},
  };
  for (auto c : nums) EXPECT_EQ(IsNumericText(c.text), c.numeric) << c.text;

  // The arguments are a count and then a zero-based start: three characters from index 1 are 123,
  // while four also take in the b. A count of -1 runs to the end of the text.
  EXPECT_TRUE(IsDigitRange("a123b", 3, 1));
  EXPECT_FALSE(IsDigitRange("a123b", 4, 1));
  EXPECT_TRUE(IsDigitRange("a123", -1, 1));
  EXPECT_FALSE(IsDigitRange("12", -1, 5));  // nothing left
  EXPECT_THROW(IsDigitRange("12", -1, -1), EAssertionFailed);
  EXPECT_EQ(OctalTextToInt64("777"), 511);
  EXPECT_EQ(OctalTextToInt64(""), 0);
  EXPECT_TRUE(IsHexDigitChar('f') && IsHexDigitChar('A') && !IsHexDigitChar('g'));
  // From index 1 of five characters 4 remain, so a count of -1 gives 4; a start beyond the end
  // gives 0 instead of a negative length.
  EXPECT_EQ(ClampedRangeLength("hello", -1, 1), 4);
  EXPECT_EQ(ClampedRangeLength("hello", 2, 1), 2);
  EXPECT_EQ(ClampedRangeLength("hello", 2, 9), 0);
}

TEST(TextRoutines, TakeUpToDelimiter) {
  // When deleteIt is set, the delimiter is removed along with the part before it. If the delimiter
  // is absent, the whole text is the part, and deletion then leaves the text empty. The literal in
  // the É row is split because the b of bar would otherwise be read as another digit of the hex
  // escape.
  struct Case {
    const char* text;
    const char* delimiter;
    bool deleteIt, caseSensitive;
    const char* part;
    const char* rest;
  } cases[] = {
      {"key: value", ": ", true, true, "key", "value"},
      {"abc", ",", true, true, "abc", ""},
      {"abc", ",", false, true, "abc", "abc"},
      {"a,b", ",", false, true, "a", "a,b"},
      {"aXYb", "xy", true, false, "a", "b"},
      {"aXYb", "xy", true, true, "aXYb", ""},
      {"foo\xC3\x89" "bar", "\xC3\xA9", true, false, "foo", "bar"},  // É matches é
      {"", ",", true, true, "", ""},
  };
  for (const auto& c : cases) {
    String text = c.text;
    EXPECT_EQ(TakeUpToDelimiter(text, c.delimiter, c.deleteIt, c.caseSensitive), c.part) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(TextRoutines, SearchingAndComparing) {
  // A negative start counts as 0, and an empty search text is not found anywhere. In the last row
  // the match begins at 1, before the start of 2, so it does not count.
  struct Find { const char* sub; const char* text; int32_t start, expected; } finds[] = {
      {"b", "abcb", 0, 1}, {"b", "abcb", 2, 3}, {"b", "abcb", -5, 1}, {"", "abc", 0, -1},
      {"abcd", "abc", 0, -1}, {"c", "abc", 3, -1}, {"bc", "abc", 2, -1},
  };
  for (auto c : finds) EXPECT_EQ(FindTextFrom(c.sub, c.text, c.start), c.expected) << c.sub << "@" << c.start;

  struct Same { const char* a; const char* b; bool equal; } sames[] = {
      {"abc", "ABC", true}, {"caf\xC3\xA9", "CAF\xC3\x89", true}, {"a", "ab", false}, {"", "", true},
      {"Straße", "STRASSE", false},  // simple case mapping only
  };
  for (auto c : sames) EXPECT_EQ(SameTextNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;

  EXPECT_TRUE(StartsWithText("Content-Type", "content-"));
  EXPECT_FALSE(StartsWithText("ab", "abc"));
  EXPECT_TRUE(EndsWithText("file.TXT", ".txt"));
  EXPECT_TRUE(EndsWithText("\xC3\x89" "COLE", "cole"));
  EXPECT_FALSE(EndsWithText("le", "cole"));
  EXPECT_EQ(LowerCaseText("\xC3\x80" "BC D\xC3\xA9" "F"), "\xC3\xA0" "bc d\xC3\xA9" "f");

  const String names[] = {"GET", "Post", "put"};
  EXPECT_EQ(IndexOfTextInArray("post", names), 1);
  // Without the third argument case is ignored; with true, "post" no longer matches the stored
  // "Post".
  EXPECT_EQ(IndexOfTextInArray("post", names, true), -1);
  EXPECT_EQ(IndexOfTextInArray("put", names, true), 2);
  EXPECT_EQ(IndexOfTextInArray("x", names), -1);
}

TEST(TextRoutines, CharAt) {
  try {
    CharAtIsInSet("abc", -1, "a");
    FAIL() << "nothing raised";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Invalid ACharPos");
  }
  EXPECT_THROW(CharAtEquals("abc", -1, 'a'), EIdException);
  // Only a negative index raises. Index 3 is one past the last character of "abc" and simply gives
  // false.
  EXPECT_FALSE(CharAtIsInSet("abc", 3, "c"));
  EXPECT_TRUE(CharAtIsInSet("abc", 1, "xb"));
  // Positions count bytes, yet the comparison takes the whole character: é starts at byte 1 and
  // occupies bytes 1 and 2.
  EXPECT_TRUE(CharAtIsInSet("a\xC3\xA9", 1, "x\xC3\xA9"));
  EXPECT_FALSE(CharAtIsInSet("a\xC3\xA9", 2, "\xC3\xA9\xA9"));  // inside a character
  EXPECT_TRUE(CharAtEquals("abc", 2, 'c'));
  EXPECT_FALSE(CharAtEquals("abc", 3, 'c'));
}

TEST(TextRoutines, Replacing) {
  // Matches are taken from left to right without overlap, so "aaa" becomes "bba". Inserted text is
  // not searched again: replacing a with aa in "aXa" gives "aaXaa" and ends. An empty search text
  // changes nothing.
  struct Case { const char* text; const char* from; const char* to; const char* expected; } cases[] = {
      {"aXbXc", "X", "Y", "aYbYc"},   {"aXbXc", "X", "YY", "aYYbYYc"}, {"aaa", "aa", "bb", "bba"},
      {"XX", "X", "", ""},            {"abc", "", "z", "abc"},          {"aXa", "a", "aa", "aaXaa"},
  };
  for (auto c : cases) {
    String text = c.text;
    ReplaceAllText(text, c.from, c.to);
    EXPECT_EQ(text, c.expected) << c.text << " " << c.from << "->" << c.to;
  }
  String text = "a-b+c";
  const String olds[] = {"-", "+", "b_"}, news[] = {"_", "_", "B"};
  // The steps are "a_b+c", "a_b_c" and "a_Bc". The third pair finds "b_" only because the second
  // has just produced that underscore.
  ReplaceAllTextPairs(text, olds, news);  // each pair works on the previous result
  EXPECT_EQ(text, "a_Bc");
  text = "xyxy";
  ReplaceFirstText(text, "xy", "z");
  EXPECT_EQ(text, "zxy");
  // The range starts at 1 and asks for 5 characters, but only 2 are there, so the count is cut to
  // fit. A start past the end, as in the next call, deletes nothing.
  DeleteTextRange(text, 1, 5);
  EXPECT_EQ(text, "z");
  DeleteTextRange(text, 4, 1);
  EXPECT_EQ(text, "z");
}

TEST(TextRoutines, SplitTextToList) {
  TStringList list;
  list.Add("old");
  SplitTextToList("a,b,,c", &list, false, true, ",");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.ToVector(), (std::vector<String>{"a", "b", "c"}));
  // The object slot of an item holds the offset of its part in the source text. The empty part
  // between the two commas is dropped but still counts, which puts c at 5. The earlier "old" entry
  // is gone because the list is cleared first.
  EXPECT_EQ(list.GetObjectInt(0), 0);
  EXPECT_EQ(list.GetObjectInt(1), 2);
  EXPECT_EQ(list.GetObjectInt(2), 5);

  // Trimmed: offsets still count from the untrimmed text.
  SplitTextToList("  a , b ,c  ", &list, true, true, ",");
  EXPECT_EQ(list.ToVector(), (std::vector<String>{"a", "b", "c"}));
  EXPECT_EQ(list.GetObjectInt(0), 2);
  // The offset 5 is where the part " b " begins, right after the comma at 4, and not the b itself
  // at 6. For the first item, the two leading blanks are skipped, which gives 2.
  EXPECT_EQ(list.GetObjectInt(1), 5);
  EXPECT_EQ(list.GetObjectInt(2), 9);

  SplitTextToList("   ", &list, true);
  EXPECT_EQ(list.Count(), 0);
  SplitTextToList("one  two", &list);
  EXPECT_EQ(list.ToVector(), (std::vector<String>{"one", "two"}));
  EXPECT_THROW(SplitTextToList("a", nullptr), EAssertionFailed);
  // The count is back at 0, so updates begun on the list during the splits were also ended.
  EXPECT_EQ(list.UpdateCount(), 0);
}

TEST(AddressText, IPv4TextToLongWord) {
  // The last part fills the bytes that remain: in "192.168.1" the 1 covers the low 16 bits, giving
  // C0 A8 00 01. A leading 0 means octal, so 010 is 8, but 09 is read as 9. With five parts, the
  // first is shifted out of the 32 bits.
  struct Case { const char* text; uint32_t value; bool error; } cases[] = {
      {"192.168.1", 0xC0A80001, false}, {"0x7f.1", 0x7F000001, false}, {"010.0.0.1", 0x08000001, false},
      {"1..2", 1, false},               {"127.0.0.1", 0x7F000001, false}, {"4294967295", 0xFFFFFFFF, false},
      {"1.2.3.4.5", 0x02030405, false}, {"0X0A.0.0.1", 0x0A000001, false}, {"09.1", 0x09000001, false},
  };
  for (auto c : cases) {
    // The flag starts with the opposite of the expected result, so the call has to set it in both
    // loops.
    bool error = true;
    EXPECT_EQ(IPv4TextToLongWord(c.text, error), c.value) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  for (const char* bad : {"1.2.x.4", "0x", "0xg.1", "1.2.3.99999999999999999999", "-1"}) {
    bool error = false;
    IPv4TextToLongWord(bad, error);
    EXPECT_TRUE(error) << bad;
  }
  EXPECT_EQ(LongWordToIPv4Text(0xC0A80001), "192.168.0.1");
}

TEST(AddressText, CanonicalIPv6Text) {
  struct Case { const char* text; const char* canonical; } cases[] = {
      {"::1", "0:0:0:0:0:0:0:1"},
      {"fe80::1:2", "FE80:0:0:0:0:0:1:2"},
      {"::ffff:192.168.0.1", "0:0:0:0:0:FFFF:C0A8:0001"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"0001:abcd::", "1:ABCD:0:0:0:0:0:0"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:0102:0304"},
      {"::1.2.3.4", "0:0:0:0:0:0:0102:0304"},
      {"1::2::3", ""},
      {"1:2", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3", ""},                 // too few groups and no "::"
      {"::ffff:1.2.3.2550", ""},     // a dotted number of four digits
      {"::ffff:1.2.256.4", ""},
      {"::ffff:1..3.4", ""},
      {"::a.2.3.4", ""},
      {"12345::", ""},
      {"g::1", ""},
      {"1.2.3.4", ""},
      {"", ""},
  };
  for (auto c : cases) EXPECT_EQ(CanonicalIPv6Text(c.text), c.canonical) << c.text;
}

TEST(AddressText, IPv6Words) {
  TIdIPv6Address words{};
  IPv6TextToWords("fe80::1", words);
  EXPECT_EQ(words, (TIdIPv6Address{0xFE80, 0, 0, 0, 0, 0, 0, 1}));
  // Unlike CanonicalIPv6Text, this form pads each group to four digits.
  EXPECT_EQ(IPv6WordsToText(words), "FE80:0000:0000:0000:0000:0000:0000:0001");
  bool error = false;
  // This variant reports bad text through the flag, while IPv6TextToWords raises an exception that
  // names the text.
  TryIPv6TextToWords("1:2", words, error);
  EXPECT_TRUE(error);
  TryIPv6TextToWords("::ffff:10.0.0.1", words, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(words[6], 0x0A00);
  EXPECT_EQ(words[7], 0x0001);
  try {
    IPv6TextToWords("zz", words);
    FAIL() << "nothing raised";
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), "zz is not a valid IPv6 address");
  }
}

TEST(DateRoutines, EnglishGmtTexts) {
  TDateTime t = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
  EXPECT_EQ(DateTimeToGmtText(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(DateTimeToGmtTextSep(true, t), "Sun, 06-Nov-1994 08:49:37 GMT");
  EXPECT_EQ(DateTimeToGmtTextSep(false, t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The 999 milliseconds are dropped, not rounded, otherwise the time would move on to 1 March.
  EXPECT_EQ(DateTimeToGmtText(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999)), "Thu, 29 Feb 2024 23:59:59 GMT");
  EXPECT_EQ(DateTimeToGmtText(EncodeDateTime(5, 1, 1, 0, 0, 0, 0)), "Sat, 01 Jan 0005 00:00:00 GMT");
  TDateTime local = EncodeDateTime(2020, 7, 1, 12, 0, 0, 0);
  // Converting there and back keeps the machine's time zone out of the expected value. The
  // tolerance is in days, so 1e-9 is below a tenth of a millisecond.
  EXPECT_NEAR(GmtToLocalDateTime(LocalDateTimeToGmt(local)), local, 1e-9);
  EXPECT_EQ(LocalDateTimeToGmtText(GmtToLocalDateTime(t)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatEnglish("%.2f|%d|%s", {1234.5, 7, "x"}), "1234.50|7|x");
}

TEST(SystemRoutines, TicksVersionsAndThreads) {
  EXPECT_EQ(TicksElapsed64(5, 10), 5u);
  // Unsigned subtraction gives 5 - 10 = 2^64 - 5, which is UINT64_MAX - 4, so a counter that
  // wrapped still yields the true distance.
  EXPECT_EQ(TicksElapsed64(10, 5), UINT64_MAX - 4);  // across the wrap
  uint64_t t0 = GetTickCount64Ms();
  SleepMs(5);
  // The bound leaves one millisecond of slack, and there is no upper bound because a sleep may
  // last longer than asked.
  EXPECT_GE(TicksSince64(t0), 4u);

  // The major number is compared first and then the minor, so with 10.0 as the reported version
  // 6.0 passes and 10.1 does not.
  EXPECT_TRUE(IsWindowsVersionAtLeast(6, 0));
  EXPECT_TRUE(IsWindowsVersionAtLeast(10, 0));
  EXPECT_FALSE(IsWindowsVersionAtLeast(10, 1));
  EXPECT_FALSE(IsWindowsVersionAtLeast(11, 0));
  EXPECT_EQ(GetWin32Platform(), 2u);

  bool inMain = true;
  String osName;
  std::thread t([&] {
    inMain = RunningInMainThread();
    SetThreadDebugName("IdCustomTCPServer Listener #1");
    osName = CurrentThreadOSName();
  });
  // The join must come before the checks, since the thread writes inMain and osName without a
  // lock.
  t.join();
  EXPECT_FALSE(inMain);
  // Linux keeps at most 15 characters of a thread name plus the closing NUL, so the longer name
  // comes back cut.
  EXPECT_EQ(osName, "IdCustomTCPServ");
  EXPECT_FALSE(IsCurrentThread(nullptr));
  EXPECT_EQ(AddTrailingPathDelimiter("/tmp"), "/tmp/");
  EXPECT_EQ(AddTrailingPathDelimiter("/tmp/"), "/tmp/");
  EXPECT_EQ(FileDateTime("/no/such/file"), 0);
  // On Linux this path leads to the running test program, so a file with a real date is sure to
  // exist.
  EXPECT_GT(FileDateTime("/proc/self/exe"), EncodeDate(2000, 1, 1));
}

TEST(SystemRoutines, RaiseAsOuterException) {
  try {
    try {
      throw EIdException("inner");
    } catch (const EIdException&) {
      // The call is made inside the handler, while "inner" is still the current exception and can
      // be attached to the new one.
      RaiseAsOuterException(EIdInvalidIPv6Address("outer"));
    }
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "outer");
    // ASSERT ends the test here if nothing is attached, because std::rethrow_exception must not be
    // given a null pointer.
    ASSERT_TRUE(e.InnerException());
    try {
      std::rethrow_exception(e.InnerException());
    } catch (const EIdException& inner) {
      EXPECT_EQ(inner.Message(), "inner");
    }
  }
}

TEST(NameValueRoutines, SeparatorAndCase) {
  TStringList list;
  AddNameValuePair(&list, "Host", "example");
  // The separator is applied when a pair is added, so "Host=example" stays as it is and only the
  // next pair uses the colon. Lookups by name or value then split at the colon too.
  list.NameValueSeparator = ':';
  TObject marker;
  AddNameValuePairObject(&list, "Accept", "*/*", &marker);
  EXPECT_EQ(list.ToVector(), (std::vector<String>{"Host=example", "Accept:*/*"}));
  EXPECT_EQ(list.GetObject(1), &marker);
  EXPECT_EQ(ValueFromIndexOf(&list, 1), "*/*");
  EXPECT_EQ(IndexOfNameCase(&list, "accept", false), 1);
  EXPECT_EQ(IndexOfNameCase(&list, "accept", true), -1);
  EXPECT_EQ(IndexOfNameCase(&list, "Accept", true), 1);
  EXPECT_THROW(AddNameValuePair(nullptr, "a", "b"), EAssertionFailed);
}

// Each field at its narrowest and widest: padded to its width, never cut.
TEST(DateRoutines, GmtTextFieldWidths) {
  struct Case {
    TDateTime time;
    const char *spaced, *dashed;
  } cases[] = {
      {EncodeDateTime(2001, 1, 1, 0, 0, 0, 0), "Mon, 01 Jan 2001 00:00:00 GMT", "Mon, 01-Jan-2001 00:00:00 GMT"},
      {EncodeDateTime(1999, 12, 31, 23, 59, 59, 999), "Fri, 31 Dec 1999 23:59:59 GMT", "Fri, 31-Dec-1999 23:59:59 GMT"},
      {EncodeDateTime(999, 5, 9, 7, 8, 9, 0), "Thu, 09 May 0999 07:08:09 GMT", "Thu, 09-May-0999 07:08:09 GMT"},
      {EncodeDateTime(1, 1, 1, 10, 0, 0, 0), "Mon, 01 Jan 0001 10:00:00 GMT", "Mon, 01-Jan-0001 10:00:00 GMT"},
      {EncodeDateTime(9999, 12, 31, 12, 30, 45, 0), "Fri, 31 Dec 9999 12:30:45 GMT", "Fri, 31-Dec-9999 12:30:45 GMT"},
  };
  // The plain function and the separator variant with false must agree. With true, only the two
  // blanks inside the date become dashes; those after the comma and around the time remain.
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeToGmtText(c.time), c.spaced);
    EXPECT_EQ(DateTimeToGmtTextSep(false, c.time), c.spaced);
    EXPECT_EQ(DateTimeToGmtTextSep(true, c.time), c.dashed);
  }
}
