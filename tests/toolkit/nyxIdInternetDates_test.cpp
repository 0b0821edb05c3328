/*
 * Tests the readers that turn RFC 1123, RFC 850, asctime, ISO and cookie date texts into
 * date-times, and the zone and month lookups. Tables pair a text with the UTC moment it names;
 * CheckReads runs a reader over them and compares with LocalOf, which gets the same moment from
 * libc. Both sides depend on the TZ variable, so DatesInZone sets it before each parameterised
 * test and puts it back afterwards. The plain tests cover functions whose result has no zone in
 * it, and texts that only have to be read without raising.
 */
#include <gtest/gtest.h>

#include "RandomText.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "framework/nyxIdDates.h"
#include "toolkit/nyxIdInternetDates.h"

using namespace nyx;

namespace {

// Calendar fields as people write them, with months from 1 and the full year. The tables take them
// as UTC.
struct Moment {
  int y, mo, d, h, mi, s, ms;
};

// The local time of a UTC moment, as libc sees it under the current TZ: an
// oracle independent of the code under test.
TDateTime LocalOf(const Moment& m) {
  // Zeroed first so that the fields not set below hold no garbage. A tm counts years from 1900 and
  // months from 0, so November 1994 goes in as 94 and 10.
  struct tm utc = {};
  utc.tm_year = m.y - 1900;
  utc.tm_mon = m.mo - 1;
  utc.tm_mday = m.d;
  utc.tm_hour = m.h;
  utc.tm_min = m.mi;
  utc.tm_sec = m.s;
  // timegm ignores TZ, where mktime would read the fields as local time. The zone enters only with
  // localtime_r, which picks summer or standard time for that moment. Moments before 1970 give a
  // negative count, which the cases from 1601 and 1850 rely on.
  time_t t = timegm(&utc);
  struct tm local;
  localtime_r(&t, &local);
  // A time_t has whole seconds only, so the milliseconds go around libc and are put back here. A
  // zone shift does not alter them.
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, m.ms);
}

// The readers return 0 for unreadable text. Formatted as a date, that would show as day zero,
// 1899-12-30, and hide the failure in a message.
String Show(TDateTime dt) { return dt == 0 ? String("0") : FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt); }

// Runs every case under several zones: the readers must give the same
// instant whatever the process's zone, converted to that zone.
class DatesInZone : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    // A TZ that was not set and one set to empty text are different states, so the flag is kept
    // beside the value.
    FHadTZ = old != nullptr;
    // The text is copied before setenv, because the pointer from getenv may go stale once the
    // variable is changed.
    if (old) FOldTZ = old;
    setenv("TZ", GetParam(), 1);
    // localtime_r need not look at TZ by itself. tzset makes libc take in the new value before a
    // test converts anything.
    tzset();
  }
  void TearDown() override {
    if (FHadTZ) setenv("TZ", FOldTZ.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  bool FHadTZ = false;
  String FOldTZ;
};

// POSIX zone strings have the sign reversed: EST5 is five hours behind UTC and NZST-12 twelve
// ahead. With the rules spelled out, no zone database is needed. The last zone has its summer time
// across New Year, so January and November dates shift differently than in the northern ones. Test
// names may hold only letters, digits and underscores, hence the index instead of the zone string.
INSTANTIATE_TEST_SUITE_P(Zones, DatesInZone,
                         ::testing::Values("UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3",
                                           "NZST-12NZDT,M9.5.0,M4.1.0/3"),
                         [](const auto& info) { return "Zone" + std::to_string(info.index); });

// A row with readable false leaves the moment empty; CheckReads then expects 0 and does not look
// at it.
struct ReadCase {
  const char* text;
  bool readable;
  Moment utc;
  const char* why;
};

// The array is taken by reference so that its length N is deduced, and rows can be added without
// keeping a count.
template <size_t N>
void CheckReads(TDateTime (*reader)(const String&), const ReadCase (&cases)[N]) {
  for (const auto& c : cases) {
    TDateTime got = reader(c.text);
    // Worked out here and not stored in the table, because the local time changes with the zone of
    // the running test.
    TDateTime want = c.readable ? LocalOf(c.utc) : 0;
    // Date-times are doubles counting days, so sums carry rounding errors. Half a millisecond lets
    // those pass but still catches a wrong millisecond.
    EXPECT_NEAR(got, want, 0.5 / MSecsPerDay) << c.why << ": " << c.text << " gave " << Show(got) << ", want "
                                              << Show(want);
  }
}

}  // namespace

// The written offset is taken away to reach UTC: 08:49:37 -05:30 is 14:19:37. AM and PM are
// settled before that: 12:49:37 AM +0100 becomes 00:49:37, then 23:49:37 on the day before.
TEST_P(DatesInZone, InternetDatesToLocalTime) {
  // Two-digit years turn at 50, so 49 is 2049 and 50 is 1950, while the three-digit 094 is 1994.
  // The weekday is not checked against the date: 6 November 1994 was a Sunday, yet it is read with
  // "Mon". Without a zone the RFC forms count as UTC, but an ISO text that stops right after its
  // time is refused.
  const ReadCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, {1994, 11, 6, 8, 49, 37, 0}, "RFC 1123"},
      {"  Sun, 06 Nov 1994 08:49:37 GMT  ", true, {1994, 11, 6, 8, 49, 37, 0}, "blanks around"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, {1994, 11, 6, 8, 49, 37, 0}, "RFC 850, year 19xx"},
      {"Thursday, 06-Nov-31 08:49:37 GMT", true, {2031, 11, 6, 8, 49, 37, 0}, "RFC 850, year 20xx"},
      {"Wednesday, 06-Nov-49 08:49:37 GMT", true, {2049, 11, 6, 8, 49, 37, 0}, "two-digit year 49"},
      {"Saturday, 06-Nov-50 08:49:37 GMT", true, {1950, 11, 6, 8, 49, 37, 0}, "two-digit year 50"},
      {"Sun Nov  6 08:49:37 1994", true, {1994, 11, 6, 8, 49, 37, 0}, "asctime, padded day"},
      {"Sun Nov 16 08:49:37 1994", true, {1994, 11, 16, 8, 49, 37, 0}, "asctime, two-digit day"},
      {"Sun,06 Nov 1994 08:49:37 GMT", true, {1994, 11, 6, 8, 49, 37, 0}, "no blank after comma"},
      {"06 Nov 1994 08:49:37 GMT", true, {1994, 11, 6, 8, 49, 37, 0}, "no weekday"},
      {"Nov 06 1994 08:49:37 GMT", true, {1994, 11, 6, 8, 49, 37, 0}, "month first"},
      {"Sun, 06 Nov 1994 08:49:37 +0100", true, {1994, 11, 6, 7, 49, 37, 0}, "numeric zone"},
      {"Sun, 06 Nov 1994 08:49:37 -05:30", true, {1994, 11, 6, 14, 19, 37, 0}, "numeric zone with colon"},
      {"Sun, 06 Nov 1994 08:49:37 +01", true, {1994, 11, 6, 7, 49, 37, 0}, "hours-only zone"},
      {"Sun, 06 Nov 1994 08:49:37 EST", true, {1994, 11, 6, 13, 49, 37, 0}, "RFC 822 EST is -0500"},
      {"Sun, 06 Nov 1994 08:49:37 PDT", true, {1994, 11, 6, 15, 49, 37, 0}, "RFC 822 PDT is -0700"},
      {"Sun, 06 Nov 1994 08:49:37 CET", true, {1994, 11, 6, 7, 49, 37, 0}, "table zone"},
      {"Sun, 06 Nov 1994 08:49:37 XYZ", true, {1994, 11, 6, 8, 49, 37, 0}, "unknown zone is -0000"},
      {"Sun, 06 Nov 1994 08:49:37", true, {1994, 11, 6, 8, 49, 37, 0}, "no zone"},
      {"Sun, 06 Nov 1994", true, {1994, 11, 6, 0, 0, 0, 0}, "no time"},
      {"Sun, 06 Nov 1994 08.49.37 GMT", true, {1994, 11, 6, 8, 49, 37, 0}, "dotted time"},
      {"Sun, 06 Nov 1994 08:49 GMT", true, {1994, 11, 6, 8, 49, 0, 0}, "no seconds"},
      {"Sun, 06 Nov 1994 08:49:37 PM GMT", true, {1994, 11, 6, 20, 49, 37, 0}, "PM keeps the zone"},
      {"Sun, 06 Nov 1994 12:49:37 AM +0100", true, {1994, 11, 5, 23, 49, 37, 0}, "12 AM is 0"},
      {"Sun, 06 Nov 1994 12:49:37 PM GMT", true, {1994, 11, 6, 12, 49, 37, 0}, "12 PM stays"},
      {"Sun, 06 Nov 1994 08:49:37 AMT", true, {1994, 11, 6, 12, 49, 37, 0}, "AMT is a zone, not AM"},
      {"Mon, 06 Jän 2020 10:00:00 GMT", true, {2020, 1, 6, 10, 0, 0, 0}, "German month, UTF-8"},
      {"Mon, 06 jän 2020 10:00:00 GMT", true, {2020, 1, 6, 10, 0, 0, 0}, "accented month, lower case"},
      {"Mon, 06 f\xE9v 2020 10:00:00 GMT", true, {2020, 2, 6, 10, 0, 0, 0}, "accented month, Latin-1"},
      {"Tue, 06 dicIEMBRE 2020 10:00:00 GMT", true, {2020, 12, 6, 10, 0, 0, 0}, "Spanish month"},
      {"Mon, 06 Nov 094 10:00:00 GMT", true, {1994, 11, 6, 10, 0, 0, 0}, "three-digit year"},
      {"1994-11-06T08:49:37Z", true, {1994, 11, 6, 8, 49, 37, 0}, "ISO 8601 UTC"},
      {"1994-11-06T08:49:37+01:00", true, {1994, 11, 6, 7, 49, 37, 0}, "ISO 8601 offset"},
      {"1994-11-06T08:49:37.250Z", true, {1994, 11, 6, 8, 49, 37, 250}, "ISO fraction"},
      {"1994-11-06T08:49:37.5-02:00", true, {1994, 11, 6, 10, 49, 37, 500}, "ISO fraction then offset"},
      {"1994-11-06T08:49Z", true, {1994, 11, 6, 8, 49, 0, 0}, "ISO without seconds"},
      {"1994-11-06", true, {1994, 11, 6, 0, 0, 0, 0}, "ISO date"},
      {"1994-11", true, {1994, 11, 1, 0, 0, 0, 0}, "ISO month"},
      {"1994", true, {1994, 1, 1, 0, 0, 0, 0}, "ISO year"},
      {"1994-11-06T08:49", false, {}, "ISO ending after the minutes"},
      {"1994-11-06T08:49:37", false, {}, "ISO ending after the seconds"},
      {"1994-11-06T08:49:37.250", false, {}, "ISO fraction running to the end"},
      {"1994-02-30T08:49:37Z", false, {}, "ISO impossible day"},
      {"1994-11-06T25:49:37Z", false, {}, "ISO impossible hour"},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false, {}, "impossible day"},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false, {}, "impossible hour"},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", false, {}, "no month"},
      {"Sun, 06 Nov", false, {}, "no year"},
      {"Sun, 06 Nov 1994 08:x:37 GMT", false, {}, "bad minutes"},
      {"", false, {}, "empty"},
      {"   ", false, {}, "blanks only"},
      {"Sun", false, {}, "weekday only"},
      {"garbage", false, {}, "garbage"},
  };
  CheckReads(InternetDateToLocalTime, cases);
}

// Cookie dates follow other rules than header dates. The parts are found in varying orders, but
// time, day, month and year must all be there. Two-digit years turn at 70, so 69 is 2069 and 70 is
// 1970, and a written offset changes nothing: 08:49:37 +0500 stays 08:49:37 UTC.
TEST_P(DatesInZone, CookieDatesToLocalTime) {
  // The numeric form has the day first, so 06/11/1994 is 6 November. Time fields may have one
  // digit, but a third digit after the seconds spoils the text instead of being cut off.
  const ReadCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, {1994, 11, 6, 8, 49, 37, 0}, "RFC 1123"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, {1994, 11, 6, 8, 49, 37, 0}, "two-digit year 94"},
      {"Wed, 09-Jun-21 10:18:14 GMT", true, {2021, 6, 9, 10, 18, 14, 0}, "two-digit year 21"},
      {"Thu, 01-Jan-70 00:00:01 GMT", true, {1970, 1, 1, 0, 0, 1, 0}, "two-digit year 70"},
      {"Sat, 31-Dec-69 23:59:59 GMT", true, {2069, 12, 31, 23, 59, 59, 0}, "two-digit year 69"},
      {"Sun Nov  6 08:49:37 1994", true, {1994, 11, 6, 8, 49, 37, 0}, "asctime order"},
      {"1994 08:49:37 November 6", true, {1994, 11, 6, 8, 49, 37, 0}, "year first, full month name"},
      {"08:49:37 6 nov 1994", true, {1994, 11, 6, 8, 49, 37, 0}, "time first"},
      {"06/11/1994 8:9:7", true, {1994, 11, 6, 8, 9, 7, 0}, "numeric month, one-digit time fields"},
      {"Sun, 06 Nov 1994 08:49:37 +0500", true, {1994, 11, 6, 8, 49, 37, 0}, "zones are ignored"},
      {"Sun, 06 Nov 1994", false, {}, "no time"},
      {"Sun, 06 Nov 08:49:37 GMT", false, {}, "no year"},
      {"Sun, Nov 1994 08:49:37 GMT", false, {}, "no day"},
      {"Sun, 06 1994 08:49:37 GMT", false, {}, "no month"},
      {"Sun, 32 Nov 1994 08:49:37 GMT", false, {}, "day 32"},
      {"Sun, 06 Nov 1994 24:49:37 GMT", false, {}, "hour 24"},
      {"Sun, 06 Nov 1994 08:60:37 GMT", false, {}, "minute 60"},
      {"Sun, 06 Nov 1994 08:49:371 GMT", false, {}, "digit after the seconds"},
      {"Sun, 06 Nov 1600 08:49:37 GMT", false, {}, "year before 1601"},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false, {}, "impossible date"},
      {"", false, {}, "empty"},
      {";;;,,, ", false, {}, "delimiters only"},
  };
  CheckReads(CookieDateToLocalTime, cases);
}

// TDateTime is not linear across 1899-12-30: before it the time of day
// counts away from zero (-1.25 is 1899-12-29 06:00), so a time or a zone
// offset must not be added as a plain fraction.
TEST_P(DatesInZone, DatesAroundTheDayZero) {
  // Take 30 Dec 1899 00:30 +0100. Plain subtraction gives 1/48 - 1/24 = -0.0208, which decodes as
  // 00:30 on the 30th again. The right answer, 23:30 on the 29th, is day -1 with 0.979 counted
  // away from zero, so -1.979.
  const ReadCase cases[] = {
      {"Fri, 29 Dec 1899 06:00:00 GMT", true, {1899, 12, 29, 6, 0, 0, 0}, "time before day zero"},
      {"Sat, 30 Dec 1899 00:30:00 +0100", true, {1899, 12, 29, 23, 30, 0, 0}, "offset crosses back"},
      {"Fri, 29 Dec 1899 23:30:00 -0100", true, {1899, 12, 30, 0, 30, 0, 0}, "offset crosses forward"},
      {"Thu, 01 Jan 1880 12:00:00 -0330", true, {1880, 1, 1, 15, 30, 0, 0}, "negative offset"},
      {"Sat, 15 Jun 1850 18:30:15 +0200", true, {1850, 6, 15, 16, 30, 15, 0}, "positive offset"},
      {"15 Jun 1850 06:30:15 PM EST", true, {1850, 6, 15, 23, 30, 15, 0}, "PM and RFC 822 zone"},
      {"Wednesday, 28-Dec-1899 01:02:03 GMT", true, {1899, 12, 28, 1, 2, 3, 0}, "RFC 850 form"},
      {"Thu Dec 28 01:02:03 1899", true, {1899, 12, 28, 1, 2, 3, 0}, "asctime"},
      {"1850-06-15T18:30:15.250Z", true, {1850, 6, 15, 18, 30, 15, 250}, "ISO with fraction"},
      {"1899-12-29T23:59:59+01:00", true, {1899, 12, 29, 22, 59, 59, 0}, "ISO offset"},
      {"1899-12-30T00:30:00+01:00", true, {1899, 12, 29, 23, 30, 0, 0}, "ISO offset crosses back"},
      {"Sun, 31 Dec 1899 00:30:00 +0100", true, {1899, 12, 30, 23, 30, 0, 0}, "after day zero"},
      {"Mon, 01 Jan 1900 12:00:00 +1200", true, {1900, 1, 1, 0, 0, 0, 0}, "after day zero"},
  };
  CheckReads(InternetDateToLocalTime, cases);
  const ReadCase cookies[] = {
      {"Fri, 29 Dec 1899 06:00:00 GMT", true, {1899, 12, 29, 6, 0, 0, 0}, "time before day zero"},
      {"Sat, 01 Jan 1601 23:59:59 GMT", true, {1601, 1, 1, 23, 59, 59, 0}, "earliest cookie year"},
      {"Sun, 31 Dec 1899 00:30:00 GMT", true, {1899, 12, 31, 0, 30, 0, 0}, "after day zero"},
  };
  CheckReads(CookieDateToLocalTime, cookies);

  // The value read decodes to the fields written, and local time converts
  // back to the same UTC moment.
  for (const auto& c : cases) {
    TDateTime local = InternetDateToLocalTime(c.text);
    // The way back is exact only where a local time names a single UTC moment. None of these dates
    // falls in an hour that is repeated when summer time ends in one of the zones.
    TDateTime utc = LocalToUTC(local);
    int y, mo, d, h, mi, sec, ms;
    DecodeDateTime(utc, y, mo, d, h, mi, sec, ms);
    const Moment& m = c.utc;
    // Whole fields are compared, so a value a hair below a full second must still decode to that
    // second. The arrays stand in extra parentheses because the macro would otherwise split its
    // arguments at their commas.
    EXPECT_EQ((std::array<int, 7>{y, mo, d, h, mi, sec, ms}), (std::array<int, 7>{m.y, m.mo, m.d, m.h, m.mi, m.s, m.ms}))
        << c.why << ": " << c.text;
  }
}

// The whole part is the day and the fraction is the time counted away from zero: 28 Dec 18:00 is
// day -2 with 0.75, so -2.75. After day zero both parts add up: 31 Dec 18:00 is 1.75. Quarters and
// halves are exact in a double, so plain equality works.
TEST(InternetDates, TimeOfDayBeforeDayZero) {
  struct Case {
    const char* text;
    TDateTime value;
  } cases[] = {
      {"Fri, 29 Dec 1899 06:00:00", -1.25},
      {"Thu, 28 Dec 1899 18:00:00", -2.75},
      {"1899-12-29T12:00:00Z", -1.5},
      {"Sat, 30 Dec 1899 06:00:00", 0.25},
      {"Sun, 31 Dec 1899 18:00:00", 1.75},
  };
  for (const auto& c : cases) {
    // The reader cuts what it has read off the string it is given, so it needs a variable of its
    // own and not the table's text.
    String text = c.text;
    TDateTime dt;
    ASSERT_TRUE(InternetDateToDateTime(text, dt)) << c.text;
    EXPECT_EQ(dt, c.value) << c.text;
  }
}

// What the framework writes on the wire is read back to the same moment, as
// a header date and as a cookie date, in every zone.
TEST_P(DatesInZone, WrittenDatesReadBack) {
  // Moments at edges: a leap day, half an hour after the Central European zone goes over to summer
  // time (01:30 UTC is 03:30 there), the last year two digits can give in a header date, and the
  // first second past a signed 32-bit time_t. All have zero milliseconds.
  const Moment moments[] = {{1994, 11, 6, 8, 49, 37, 0}, {2000, 2, 29, 23, 59, 59, 0}, {2024, 3, 31, 1, 30, 0, 0},
                            {2049, 12, 31, 0, 0, 0, 0},  {1970, 1, 1, 0, 0, 1, 0},    {2038, 1, 19, 3, 14, 8, 0}};
  for (const Moment& m : moments) {
    TDateTime utc = EncodeDateTime(m.y, m.mo, m.d, m.h, m.mi, m.s, 0);
    TDateTime local = LocalOf(m);
    // The first three writers take the UTC time and the last one the local time. All four texts
    // must name the same moment for both readers.
    for (const String& text : {DateTimeToGmtText(utc), DateTimeToGmtTextSep(true, utc), DateTimeToGmtTextSep(false, utc),
                               LocalDateTimeToGmtText(local)}) {
      EXPECT_NEAR(InternetDateToLocalTime(text), local, 0.5 / MSecsPerDay) << text;
      EXPECT_NEAR(CookieDateToLocalTime(text), local, 0.5 / MSecsPerDay) << text;
    }
  }
}

// The reader takes date and time off the front of the text, with the blank after them, and leaves
// the zone for the caller. The value stays as written: 08:49:37 is not moved by GMT+1.
TEST(InternetDates, DateToDateTimeLeavesTheZone) {
  String text = "Sun, 06 Nov 1994 08:49:37 GMT+1 trailing";
  TDateTime dt;
  ASSERT_TRUE(InternetDateToDateTime(text, dt));
  EXPECT_EQ(text, "GMT+1 trailing");
  EXPECT_EQ(Show(dt), "1994-11-06 08:49:37.000");

  text = "2001-02-03T04:05:06Z";
  ASSERT_TRUE(InternetDateToDateTime(text, dt));
  EXPECT_EQ(text, "Z");

  // On failure the result is set to 0 as well as false returned, so a caller who looks only at the
  // value finds the readers' usual mark for unreadable text.
  text = "not a date";
  EXPECT_FALSE(InternetDateToDateTime(text, dt));
  EXPECT_EQ(dt, 0);
}

TEST(InternetDates, ZoneOffsets) {
  struct Case {
    const char* zone;
    int minutes;
  } cases[] = {
      {"GMT", 0},        {"UT", 0},          {"UTC", 0},       {"Z", 0},          {"gmt", 0},
      {"EST", -300},     {"EDT", -240},      {"CST", -360},    {"CDT", -300},     {"MST", -420},
      {"MDT", -360},     {"PST", -480},      {"pdt", -420},    {"CET", 60},       {"CEST", 120},
      {"MSK", 180},      {"JST", 540},       {"BST", 60},      {"IST", 60},       {"AST", 180},
      {"AMT", -240},     {"A", 60},          {"I", 540},       {"K", 600},        {"M", 720},
      {"N", -60},        {"Y", -720},        {"+0130", 90},    {"-0130", -90},    {"+01:30", 90},
      {"-05", -300},     {"+2400", 0},       {"+0160", 0},     {"+013", 0},       {"+01x0", 0},
      {"NOPE", 0},       {"", 0},            {"  CET  rest", 60},
  };
  // The function returns a fraction of a day, so +0130 is 90 / 1440 = 0.0625.
  for (const auto& c : cases)
    EXPECT_NEAR(GMTOffsetOfZone(c.zone), c.minutes / MinsPerDay, 1e-9) << c.zone;
  // Shared abbreviations outside RFC 822 take the table's first row.
  EXPECT_EQ(TimeZoneToGmtOffsetText("EST"), "+1100");
  // This lookup does not give the RFC 822 meaning: CST is +1030 here but -360 minutes in the cases
  // above. The two functions cannot stand in for each other.
  EXPECT_EQ(TimeZoneToGmtOffsetText("cst"), "+1030");
  EXPECT_EQ(TimeZoneToGmtOffsetText("IST"), "+0100");
  EXPECT_EQ(TimeZoneToGmtOffsetText("nope"), "-0000");
}

// Names from several languages match without regard to case, accented letters included. A name has
// to be one the lookup knows, not just the start of one: "jan" and "JANVIER" are 1, but "Janu" and
// "J" give 0, the answer for no month.
TEST(InternetDates, MonthNames) {
  struct Case {
    const char* name;
    int month;
  } cases[] = {{"jan", 1},     {"JANVIER", 1}, {"JÄN", 1},  {"jän", 1},     {"FÉVR", 2},     {"März", 3},
               {"MAREC", 3},   {"ab", 4},      {"Mei", 5},  {"JUNJI", 6},   {"juillet", 7},  {"Août", 8},
               {"aoû", 8},     {"SET", 9},     {"okt", 10}, {"nbre", 11},   {"Décembre", 12}, {"", 0},
               {"Janu", 0},    {"J", 0}};
  for (const auto& c : cases) EXPECT_EQ(MonthOfName(c.name), c.month) << c.name;
}

// Every prefix of every form is read without touching memory past its end
// (the ASan build checks) and without raising.
TEST(InternetDates, EveryTruncationIsSafe) {
  // Together the forms lead through fractions, PM, zones with a colon, padded days and the ISO
  // path. Cutting the last one inside the two-byte ä leaves half a UTF-8 character at the end.
  const char* forms[] = {"Sunday, 06-Nov-94 08:49:37.5 PM +01:30", "Sun Nov  6 08:49:37 1994",
                         "1994-11-06T08:49:37.123+01:00", "Mon,06 Jän 2020 10:00:00 AMT"};
  for (const char* form : forms) {
    String full = form;
    // The bound is included, so both the empty text and the whole form are tried.
    for (size_t n = 0; n <= full.size(); ++n) {
      String text = full.substr(0, n);
      EXPECT_NO_THROW(InternetDateToLocalTime(text)) << text;
      EXPECT_NO_THROW(CookieDateToLocalTime(text)) << text;
      // substr raises when its start lies past the end. The smaller of n and 30 keeps it legal:
      // short prefixes give an empty zone, longer ones the tail from character 30 on.
      EXPECT_NO_THROW(GMTOffsetOfZone(text.substr(std::min<size_t>(n, 30)))) << text;
    }
  }
}

// Random text drawn from the characters the readers react to.
TEST(InternetDates, RandomInputIsSafe) {
  // The set includes bytes of a two-byte character and a lone continuation byte, so broken UTF-8
  // turns up as well. Some texts may happen to be valid dates, so only the absence of exceptions
  // is checked.
  for (const String& s : nyx::testing::RandomTexts("0123456789 -:.,+TZAMPMSunNovJanGMTEST\t;/\xC3\xA4\x80", 5000, 40, 4242)) {
    EXPECT_NO_THROW(InternetDateToLocalTime(s)) << s;
    EXPECT_NO_THROW(CookieDateToLocalTime(s)) << s;
  }
}
