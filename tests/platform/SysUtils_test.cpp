/*
 * Covers the exception classes, number and text conversion, string helpers, clock and random
 * functions of the system utilities. Conversions come as pairs: a raising form such as StrToInt
 * and a Try form that returns false, with some Def forms that return a default. The text helpers
 * count positions from 0, report a missing text as npos and treat letters as ASCII, leaving UTF-8
 * bytes alone. Exceptions keep their plain message apart from the fuller text of what(), which
 * adds details and causes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "platform/SysUtils.h"

using namespace nyx;

namespace {
// Derived from EConvertError so the test can tell the raised class from its bases.
NYX_DECLARE_EXCEPTION(EMyError, EConvertError);

// Replaces each CR LF by one blank, giving the form that ExceptionText is expected to return for
// the same text.
String OneLineOf(const char* text) {
  String s = text;
  for (size_t at; (at = s.find("\r\n")) != String::npos;) s.replace(at, 2, " ");
  return s;
}
}  // namespace

TEST(Exception, CarriesMessageClassNameAndInner) {
  try {
    EMyError::Toss("boom");
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "boom");
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_EQ(e.ClassName(), "EMyError");  // virtual: the raised class, not the caught one
    EXPECT_NE(dynamic_cast<const EConvertError*>(&e), nullptr);
  }
  // Holds a class as a value, with its name and a way to raise it, so code can be told which
  // exception to use.
  TExceptionClass cls = ExceptionClassOf<EMyError>();
  EXPECT_STREQ(cls.Name, "EMyError");
  EXPECT_THROW(cls.Toss("x"), EMyError);

  Exception outer("outer");
  try {
    throw EConvertError("inner");
  } catch (...) {
    // The exception_ptr keeps the actual class, which is why the rethrow below is caught as
    // EConvertError again.
    outer.SetInnerException(std::current_exception());
  }
  try {
    std::rethrow_exception(outer.InnerException());
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "inner");
  }
}

TEST(Exception, WhatTellsTheCausesOnOneLineAndMessageStaysTheText) {
  // Both helpers take the exception by value, so the one passed in stays unchanged and can be used
  // in several cases.
  auto inner = [](Exception e) { return std::make_exception_ptr(e); };
  auto withDetail = [](Exception e, const String& detail) {
    e.AddDetail(detail);
    return e;
  };
  Exception socket("Socket Error # 10048\r\nAddress already in use.");
  socket.AddDetail("(EADDRINUSE)");
  socket.AddDetail("127.0.0.1:8080");
  struct Case {
    const char* rule;
    Exception e;
    const char* message;
    const char* what;
  } cases[] = {
      {"nothing added: what() is the text as it is", Exception("two\r\nlines"), "two\r\nlines", "two\r\nlines"},
      {"details follow the text on one line, a name in brackets after the full stop", socket,
       "Socket Error # 10048\r\nAddress already in use.",
       "Socket Error # 10048 Address already in use (EADDRINUSE) 127.0.0.1:8080"},
      {"a detail after a text without a full stop", withDetail(Exception("Connect timed out"), "10.0.0.1:80"),
       "Connect timed out", "Connect timed out 10.0.0.1:80"},
      {"an empty detail adds nothing", withDetail(Exception("text"), ""), "text", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(c.e.Message(), c.message);
    EXPECT_STREQ(c.e.what(), c.what);
    // ExceptionText is on one line even where what() is not: the first case keeps its line break
    // in what() but reads "two lines" here.
    EXPECT_EQ(ExceptionText(c.e), OneLineOf(c.what));
  }

  // Wrapped causes: after a full stop a blank, else ": "; every level kept.
  Exception bind("Could not bind socket.");
  // The text ends in a full stop, so the cause follows after a blank. The start exception below
  // has none and is joined with ": ".
  bind.SetInnerException(inner(socket));
  EXPECT_EQ(bind.Message(), "Could not bind socket.");
  EXPECT_STREQ(bind.what(),
               "Could not bind socket. Socket Error # 10048 Address already in use (EADDRINUSE) 127.0.0.1:8080");
  Exception start("Could not start the server");
  start.SetInnerException(inner(bind));
  // The cause is itself a wrapper, so its what() already carries the socket error and the chain
  // comes out three levels deep.
  EXPECT_EQ(String(start.what()), "Could not start the server: " + String(bind.what()));
  // A new message keeps the cause behind it.
  start.SetMessage("Start failed.");
  // The new text ends in a full stop, so the separator changes from ": " to a blank: it is chosen
  // from the current message, not fixed when the cause was set.
  EXPECT_EQ(String(start.what()), "Start failed. " + String(bind.what()));
  // Copies (as an exception_ptr makes) carry the same text.
  Exception copy = start;
  EXPECT_STREQ(copy.what(), start.what());
}

TEST(Exception, ExceptionTextReadsAnyException) {
  // A lone LF becomes a blank as well, and classes from outside the library are accepted.
  EXPECT_EQ(ExceptionText(std::runtime_error("plain\nstd")), "plain std");
  // A null pointer gives an empty text; a thrown int has no text of its own and gets a fixed one.
  EXPECT_EQ(ExceptionText(std::exception_ptr()), "");
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), "an exception that is not a std::exception");
  Exception outer("Outer.");
  outer.SetInnerException(std::make_exception_ptr(std::runtime_error("the cause")));
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(outer)), "Outer. the cause");
  // A wrapper made from its cause's text says it once.
  Exception cause("Winsock failed.");
  cause.AddDetail("(ENOENT)");
  // The wrapper's message equals the cause's message, so what() shows the cause's text once, with
  // its detail, and does not repeat the sentence.
  Exception wrapper(cause.Message());
  wrapper.SetInnerException(std::make_exception_ptr(cause));
  EXPECT_STREQ(wrapper.what(), "Winsock failed (ENOENT)");
}

TEST(Exception, AssertRaisesInsteadOfAborting) {
  EXPECT_NO_THROW(Assert(true));
  try {
    Assert(false, "no list");
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "no list");
  }
}

TEST(Exception, OSErrorKeepsCodeAndText) {
  try {
    RaiseLastOSError(ENOENT);
    FAIL();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, ENOENT);
    // ENOENT is 2 on Linux. The message keeps its line break, as Message() is not put on one line.
    EXPECT_EQ(e.Message(), "System Error.  Code: 2.\r\nNo such file or directory");
    EXPECT_EQ(e.ClassName(), "EOSError");
  }
  // Without an argument the code comes from errno, so nothing that could change errno may stand
  // between this line and the call.
  errno = EACCES;
  try {
    RaiseLastOSError();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, EACCES);
  }
}

TEST(IntToStr, Values) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-42), "-42");
  // The positive counterpart of INT64_MIN does not fit in int64_t, so a conversion that simply
  // negated the value would overflow here.
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(UIntToStr(UINT64_MAX), "18446744073709551615");
  // The second argument is a minimum width: 255 is padded to four digits, a longer number is
  // written in full, and zero still gives one digit.
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  EXPECT_EQ(IntToHex(0xABCDEF, 2), "ABCDEF");  // never cut
  EXPECT_EQ(IntToHex(0, 0), "0");
}

TEST(StrToInt, AcceptedForms) {
  // Leading blanks, one sign and the hex prefixes $, 0x, 0X and x are accepted, with the sign
  // before the prefix. Hex may use all 32 bits, so $FFFFFFFF is -1 and $80000000 is INT32_MIN,
  // while decimal 2147483648 is out of range.
  struct Case { const char* text; int32_t value; } cases[] = {
      {"0", 0},           {"123", 123},         {"-123", -123},        {"+7", 7},
      {"  42", 42},       {"\t42", 42},         {"007", 7},            {"$1F", 31},
      {"$ff", 255},       {"0x10", 16},         {"0X10", 16},          {"x10", 16},
      {"-$10", -16},      {"$FFFFFFFF", -1},    {"$80000000", INT32_MIN}, {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
    // Starts at 99, which no case expects, so a call that returned true without storing a value
    // would be noticed.
    int32_t v = 99;
    EXPECT_TRUE(TryStrToInt(c.text, v)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(StrToInt, RejectedFormsRaiseTheConversionError) {
  // Trailing blanks are refused although leading ones are accepted. The hex value $100000000 needs
  // 33 bits, and the lone non-ASCII character is a digit in Unicode but not here.
  const char* bad[] = {"",    "abc", " ",    "-",   "+",    "$",         "0x",         "12 ",
                       "1 2", "1.5", "--1",  "+-1", "- 1",  "2147483648", "-2147483649", "$100000000",
                       "1e3", "٣",   "0x-1", "$G"};
  for (const char* text : bad) {
    try {
      StrToInt(text);
      // Records the failure and goes on, so one wrongly accepted text does not hide the others.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + String(text) + "' is not a valid integer value");
    }
    EXPECT_EQ(StrToIntDef(text, -7), -7) << text;
  }
}

TEST(StrToInt, SixtyFourBit) {
  // The same rules at 64 bits: sixteen F digits are -1, but $FFFFFFFF is now 4294967295. The
  // magnitude 8000000000000000 in hex is accepted with a minus sign because its negative is
  // exactly INT64_MIN.
  struct Case { const char* text; bool ok; int64_t value; } cases[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"$FFFFFFFFFFFFFFFF", true, -1},
      {"-$8000000000000000", true, INT64_MIN},
      {"$10000000000000000", false, 0},
      {"$FFFFFFFF", true, 0xFFFFFFFFll},  // no 32-bit wrap here
      {" -12", true, -12},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(TryStrToInt64(c.text, v), c.ok) << c.text;
    // The value is compared for accepted texts alone, leaving open what a refused one leaves in v.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_THROW(StrToInt64("x"), EConvertError);
  EXPECT_EQ(StrToInt64Def("", 5), 5);

  uint64_t u = 0;
  EXPECT_TRUE(TryStrToUInt64("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(TryStrToUInt64("18446744073709551616", u));
  // The unsigned form refuses a minus sign and does not wrap -1 to the largest value.
  EXPECT_FALSE(TryStrToUInt64("-1", u));
  EXPECT_TRUE(TryStrToUInt64("$FF", u));
  EXPECT_EQ(u, 255u);
}

TEST(FloatText, FloatToStrAndBack) {
  // Fifteen significant digits are written, which turns 0.1 + 0.2 (0.30000000000000004) into 0.3
  // and cuts one third after fifteen 3s. Exponent form starts at 1E15 and below 0.0001, and
  // negative zero loses its sign.
  struct Case { double value; const char* text; } cases[] = {
      {0, "0"},          {-0.0, "0"},         {1, "1"},          {-2.5, "-2.5"},
      {0.1, "0.1"},      {0.1 + 0.2, "0.3"},  {1e14, "100000000000000"}, {1e15, "1E15"},
      {123456789012345.0, "123456789012345"}, {1e20, "1E20"},    {0.0001, "0.0001"},
      {0.00001, "1E-5"}, {1.5e-7, "1.5E-7"},  {1.0 / 3, "0.333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.value), c.text) << c.text;
  EXPECT_EQ(FloatToStr(1.0 / 0.0), "INF");
  EXPECT_EQ(FloatToStr(-1.0 / 0.0), "-INF");

  // Blanks on both sides are allowed here, unlike for integers. The decimal separator is a point,
  // and the whole text must be used, so "1.5x" fails.
  struct Parse { const char* text; bool ok; double value; } parses[] = {
      {"1.5", true, 1.5}, {" -2e3 ", true, -2000}, {"+4", true, 4}, {".5", true, 0.5},
      {"1,5", false, 0},  {"", false, 0},          {"abc", false, 0}, {"1.5x", false, 0},
  };
  for (const auto& p : parses) {
    double v = 0;
    EXPECT_EQ(TryStrToFloat(p.text, v), p.ok) << p.text;
    if (p.ok) {
      EXPECT_DOUBLE_EQ(v, p.value) << p.text;
    }
  }
  try {
    StrToFloat("x1");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'x1' is not a valid floating point value");
  }
  // True is written as -1 by default; the second argument switches to words.
  EXPECT_EQ(BoolToStr(true), "-1");
  EXPECT_EQ(BoolToStr(false, true), "False");
}

TEST(Text, TrimRemovesEveryControlCharacter) {
  // The byte 0x7F is not among the trimmed characters, so it stops the trim and protects the 0x1F
  // in front of it.
  EXPECT_EQ(Trim(" \t\r\n\x01 a b \x1f\x7f \0"), "a b \x1f\x7f");
  // The explicit length brings the NULs into the view, and they are trimmed like blanks.
  EXPECT_EQ(Trim(std::string_view("\0x\0", 3)), "x");
  // Bytes have to be compared as unsigned: as a negative signed char, 0x80 would count as less
  // than a blank and be removed.
  EXPECT_EQ(Trim("\x80 "), "\x80");  // bytes of UTF-8 sequences are not blanks
  EXPECT_EQ(TrimLeft("  a  "), "a  ");
  EXPECT_EQ(TrimRight("  a \r\n"), "  a");
  EXPECT_EQ(Trim(" \t "), "");
}

TEST(Text, CaseInsensitiveCompareFoldsAsciiOnly) {
  // Letters fold to capitals before comparing, so 'a' counts as 0x41 and sorts before '[' (0x5B)
  // and '_' (0x5F). The pairs '@' and '`' and 0xC4 and 0xE4 differ by the same bit as a letter's
  // two cases, and must stay unequal because they are not ASCII letters.
  struct Case { const char* a; const char* b; int sign; } cases[] = {
      {"abc", "ABC", 0},   {"abc", "abd", -1}, {"ABD", "abc", 1}, {"ab", "abc", -1},
      {"", "", 0},         {"a", "", 1},       {"Ä", "ä", -1},    // UTF-8 bytes compare as they are
      {"[", "a", 1},       {"_", "a", 1},      {"@", "a", -1},    // folds to upper case, like the original
      {"@", "`", -1},      {"Z{", "z[", 1},    {"\xC4", "\xE4", -1},  // one bit apart, not letters
  };
  for (const auto& c : cases) {
    int r = CompareText(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since the size of the number carries no promise.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(SameText(c.a, c.b), c.sign == 0) << c.a << " vs " << c.b;
  }
  EXPECT_LT(CompareStr("B", "a"), 0);
  EXPECT_TRUE(StartsText("content-", "Content-Type"));
  EXPECT_FALSE(StartsStr("content-", "Content-Type"));
  EXPECT_TRUE(EndsText("TYPE", "Content-Type"));
  // A suffix longer than the text must give false without reading in front of the text.
  EXPECT_FALSE(EndsText("xContent-Type", "Content-Type"));
  EXPECT_EQ(UpperCase("aé-z"), "Aé-Z");
  EXPECT_EQ(LowerCase("ÀB"), "Àb");
}

TEST(Text, Search) {
  EXPECT_EQ(Pos("b", "abcb"), 1u);
  // The third argument is where the search starts, but the result still counts from the start of
  // the text.
  EXPECT_EQ(Pos("b", "abcb", 2), 3u);
  // An empty text to look for is never found, unlike with std::string::find.
  EXPECT_EQ(Pos("", "abc"), String::npos);
  EXPECT_EQ(Pos("x", "abc", 10), String::npos);
  EXPECT_EQ(PosText("B", "abcb", 2), 3u);
  EXPECT_EQ(PosText("abcd", "abc"), String::npos);
  EXPECT_EQ(PosText("c", "abc", 10), String::npos);
  // The first argument is a set of characters, not a text: the backslash at 3 is the last of
  // either kind.
  EXPECT_EQ(LastDelimiter("/\\", "a/b\\c"), 3u);
  EXPECT_EQ(LastDelimiter("/", "abc"), String::npos);
  EXPECT_TRUE(IsDelimiter(",;", "a;b", 1));
  EXPECT_FALSE(IsDelimiter(",;", "a;b", 5));
}

TEST(Text, ReplaceQuoteCopySplit) {
  // Without rfReplaceAll just the first match is replaced. In "aXbxc" that is the 'x' at 3 when
  // case matters and the 'X' at 1 when it does not. An empty search text leaves the input
  // unchanged.
  struct Case { const char* s; const char* from; const char* to; unsigned flags; const char* expected; } cases[] = {
      {"aXbxc", "x", "-", 0, "aXb-c"},
      {"aXbxc", "x", "-", rfIgnoreCase, "a-bxc"},
      {"aXbxc", "x", "-", rfReplaceAll | rfIgnoreCase, "a-b-c"},
      {"aaa", "a", "aa", rfReplaceAll, "aaaaaa"},  // no rescanning of replaced text
      {"abc", "", "x", rfReplaceAll, "abc"},
      {"", "a", "b", rfReplaceAll, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StringReplace(c.s, c.from, c.to, c.flags), c.expected) << c.s;

  EXPECT_EQ(QuotedStr("it's"), "'it''s'");
  EXPECT_EQ(QuotedStr("a\"b", '"'), "\"a\"\"b\"");
  EXPECT_EQ(DequotedStr("'it''s'"), "it's");
  // The quoted part ends at the first quote that is not doubled, and what follows it is dropped.
  EXPECT_EQ(DequotedStr("'ab'cd"), "ab");
  EXPECT_EQ(DequotedStr("'open"), "'open");  // not a quoted text
  EXPECT_EQ(DequotedStr("plain"), "plain");
  EXPECT_EQ(DequotedStr("''"), "");

  EXPECT_EQ(Copy("hello", 1, 3), "ell");
  // A negative start is taken as 0 without shortening the count, so two characters still come
  // back.
  EXPECT_EQ(Copy("hello", -5, 2), "he");
  EXPECT_EQ(Copy("hello", 3), "lo");
  EXPECT_EQ(Copy("hello", 9, 2), "");
  EXPECT_EQ(Copy("hello", 0, -1), "");
  EXPECT_EQ(StringOfChar('-', 3), "---");
  EXPECT_EQ(StringOfChar('-', -1), "");
  // Either character separates, and two in a row enclose an empty item. An empty text gives one
  // empty item, where the string list's delimited parser gives none.
  EXPECT_EQ(SplitString("a,b;;c", ",;"), (std::vector<String>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitString("", ","), (std::vector<String>{""}));
}

TEST(System, TicksRandomAndSecureRandom) {
  uint64_t t0 = GetTickCount64();
  Sleep(20);  // the real clock is what is checked here: it moves with real time
  // Leaves 5 ms of slack for the resolution of the clock.
  EXPECT_GE(GetTickCount64() - t0, 15u);

  for (int i = 0; i < 1000; ++i) {
    int32_t r = Random(7);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 7);
    double d = Random();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
  // No number lies in a range of size 0, so the result is defined as 0.
  EXPECT_EQ(Random(0), 0);

  // Both buffers start as zeros, so a call that wrote nothing would leave them equal and fail the
  // check. Two real draws of 32 bytes practically cannot match.
  uint8_t a[32] = {}, b[32] = {};
  SecureRandomBytes(a, sizeof a);
  SecureRandomBytes(b, sizeof b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}
