/*
 * Checks the nyx date and time functions, where a TDateTime is a double that counts days from
 * 1899-12-30 and keeps the time of day as its fraction. Tables pin known values, loops check that
 * encoding and decoding undo each other, and bad input must raise EConvertError. Later tests cover
 * values before day zero, Unix seconds and formatted text. Two tests set process-wide state they
 * depend on, the C locale and the time zone.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <clocale>
#include <cmath>

#include "platform/DateTime.h"
#include "platform/TimeZoneScope.h"

using namespace nyx;

namespace {

// Central European time as a POSIX rule, so no zone database is needed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace

TEST(TDateTime, KnownValues) {
  // Whole days are exact in a double, so the values can be compared with EXPECT_EQ. The weekday
  // must also come out right at and below zero: day 0 is a Saturday (7), and -1 steps back to
  // Friday (6).
  struct Case { int y, m, d; double value; int dayOfWeek; } cases[] = {
      {1899, 12, 30, 0, 7},   {1900, 1, 1, 2, 2},           {1970, 1, 1, 25569, 5},
      {2000, 2, 29, 36585, 3}, {2024, 3, 1, 45352, 6},      {1, 1, 1, -693593, 2},
      {9999, 12, 31, 2958465, 6}, {1899, 12, 29, -1, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.value) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(DayOfWeek(c.value), c.dayOfWeek) << c.y << "-" << c.m << "-" << c.d;  // 1 = Sunday
  }
}

TEST(TDateTime, EncodeDecodeRoundTripOverManyDates) {
  // Every day of years around the leap-year rules and the range ends.
  for (int year : {1, 2, 4, 100, 400, 1600, 1899, 1900, 1970, 2000, 2023, 2024, 2100, 9999}) {
    // Zero means no previous day yet; the listed years are not all adjacent, so the weekday chain
    // starts afresh in each.
    int dayOfWeekPrev = 0;
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= DaysInAMonth(year, month); ++day) {
        TDateTime dt = EncodeDate(year, month, day);
        int y, m, d;
        DecodeDate(dt, y, m, d);
        ASSERT_EQ(y * 10000 + m * 100 + d, year * 10000 + month * 100 + day);
        int dow = DayOfWeek(dt);
        if (dayOfWeekPrev) {
          // Weekdays run from 1 to 7, so after 7 comes 7 % 7 + 1 = 1, and after 3 comes 4.
          ASSERT_EQ(dow, dayOfWeekPrev % 7 + 1);
        }
        dayOfWeekPrev = dow;
      }
    }
  }
  // Consecutive values are consecutive days over the whole range.
  int py, pm, pd;
  DecodeDate(EncodeDate(1, 1, 1), py, pm, pd);
  // Starts one day after the date held in py, pm and pd and walks about 3.65 million values. The
  // counter is an integer, so no rounding error can build up.
  for (int64_t v = int64_t(EncodeDate(1, 1, 1)) + 1; v <= int64_t(EncodeDate(9999, 12, 31)); v += 1) {
    int y, m, d;
    DecodeDate(double(v), y, m, d);
    // A step is right in three cases: the next day of the same month, the first of the next month
    // after the month's last day, or 1 January after 31 December.
    bool next = (y == py && m == pm && d == pd + 1) || (y == py && m == pm + 1 && d == 1 && pd == DaysInAMonth(py, pm)) ||
                (y == py + 1 && m == 1 && d == 1 && pm == 12 && pd == 31);
    ASSERT_TRUE(next) << v;
    py = y, pm = m, pd = d;
  }
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_EQ(DaysInAMonth(2023, 2), 28);
  EXPECT_EQ(DaysInAMonth(2023, 13), 0);
}

TEST(TDateTime, InvalidEncodeRaises) {
  // Each date breaks a single limit; 2023-02-29 is refused just because 2023 is no leap year.
  struct Case { int y, m, d; } dates[] = {{0, 1, 1}, {10000, 1, 1}, {2023, 2, 29}, {2024, 13, 1}, {2024, 4, 31}, {2024, 1, 0}};
  for (const auto& c : dates) {
    try {
      EncodeDate(c.y, c.m, c.d);
      ADD_FAILURE() << c.y << "-" << c.m << "-" << c.d;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to date encode");
    }
  }
  struct Time { int h, m, s, ms; } times[] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
  for (const auto& c : times) {
    try {
      EncodeTime(c.h, c.m, c.s, c.ms);
      ADD_FAILURE() << c.h;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to time encode");
    }
  }
}

TEST(TDateTime, TimeOfDayAndNegativeValues) {
  TDateTime dt = EncodeDateTime(2024, 2, 29, 23, 59, 59, 999);
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s, ms}), (std::vector<int>{2024, 2, 29, 23, 59, 59, 999}));

  // Before 1899-12-30 the time part counts away from zero: -1.25 is 12-29 06:00.
  TDateTime early = EncodeDateTime(1899, 12, 29, 6, 0, 0, 0);
  EXPECT_DOUBLE_EQ(early, -1.25);
  DecodeDateTime(early, y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, mo, d, h}), (std::vector<int>{1899, 12, 29, 6}));
  // Arithmetic across that day goes by the clock, not by the number.
  TDateTime later = IncHour(early, 24);
  DecodeDateTime(later, y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, mo, d, h}), (std::vector<int>{1899, 12, 30, 6}));
  // Adding 1 to the number would give -0.25, which also reads as 06:00 on day zero; the hour step
  // must return the positive form.
  EXPECT_DOUBLE_EQ(later, 0.25);
  EXPECT_EQ(MilliSecondsBetween(early, later), 86400000);
  EXPECT_EQ(SecondsBetween(later, early), 86400);

  // Rounding to the millisecond: just under midnight is the next day.
  DecodeDateTime(EncodeDate(2024, 1, 1) - 1e-10, y, mo, d, h, mi, s, ms);
  // 1e-10 of a day is 8.64 microseconds, well under half a millisecond, so the rounding carries
  // through the time into the day, month and year.
  EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s, ms}), (std::vector<int>{2024, 1, 1, 0, 0, 0, 0}));

  TDateTime t = EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);
  EXPECT_DOUBLE_EQ(DateOf(t), EncodeDate(2024, 5, 6));
  // Taking the day part off a value near 45418 loses low bits, so a tolerance of 1e-9 day, about
  // 86 microseconds, is allowed.
  EXPECT_NEAR(TimeOf(t), EncodeTime(7, 8, 9, 10), 1e-9);
  // Each step crosses a boundary: 9.010 s plus 991 ms is 10.001 s, 6 May less 6 days is 30 April,
  // 07:08 less 9 minutes is 06:59, and 9 s plus 51 s wraps to 00.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", IncMilliSecond(t, 991)), "2024-05-06 07:08:10.001");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", IncDay(t, -6)), "2024-04-30");
  EXPECT_EQ(FormatDateTime("hh:nn", IncMinute(t, -9)), "06:59");
  EXPECT_EQ(FormatDateTime("ss", IncSecond(t, 51)), "00");
}

TEST(TDateTime, UnixTime) {
  // 2209161600 is 25569 days of 86400 seconds, so its negative is 1899-12-30 00:00; six hours less
  // gives 18:00 on the day before.
  struct Case { int64_t unix; int y, mo, d, h, mi, s; } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {1700000000, 2023, 11, 14, 22, 13, 20},
      {-1, 1969, 12, 31, 23, 59, 59},
      {253402300799, 9999, 12, 31, 23, 59, 59},
      {-2209161600 - 3600 * 6, 1899, 12, 29, 18, 0, 0},  // before the day-count origin
  };
  for (const auto& c : cases) {
    TDateTime dt = UnixToDateTime(c.unix);
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s, ms}), (std::vector<int>{c.y, c.mo, c.d, c.h, c.mi, c.s, 0}))
        << c.unix;
    EXPECT_EQ(DateTimeToUnix(dt), c.unix);
  }
  // The fraction of a second is cut, not rounded.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1970, 1, 1, 0, 0, 12, 999)), 12);
}

TEST(TDateTime, FormatDateTimeEnglish) {
  // Names stay English whatever the process locale says.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // setlocale returns a pointer to storage that a later call may overwrite, so the name is copied
  // before the locale changes.
  String saved = old ? old : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // may not exist; harmless then
  TDateTime dt = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);  // a Tuesday
  struct Case { const char* format; const char* expected; } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 14:07:09.045"},
      {"d/m/yy", "5/3/24"},
      {"ddd, dd mmm yyyy", "Tue, 05 Mar 2024"},
      {"dddd mmmm", "Tuesday March"},
      {"hh:mm", "14:07"},                 // "mm" after an hour is minutes
      {"h:m:s z", "14:7:9 45"},
      {"h:nn am/pm", "2:07 pm"},          // the marker keeps the format's case
      {"h:nn AM/PM", "2:07 PM"},
      {"h a/p", "2 p"},
      {"hh ampm", "02 PM"},
      {"hh 'o''clock' \"at\" ", "14 oclock at "},
      {"aaa aaaa", "Tue Tuesday"},
      {"c", "3/5/2024 2:07:09 PM"},
      {"", "3/5/2024 2:07:09 PM"},        // empty means "c"
      {"ddddd", "3/5/2024"},
      {"dddddd", "Tuesday, March 05, 2024"},
      {"t", "2:07 PM"},
      {"tt", "2:07:09 PM"},
      {"yyyy\"mm\"", "2024mm"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, dt), c.expected) << c.format;
  TDateTime midnight = EncodeDate(2024, 12, 25);
  EXPECT_EQ(FormatDateTime("c", midnight), "12/25/2024");  // no time at midnight
  EXPECT_EQ(DateTimeToStr(midnight), "12/25/2024");
  EXPECT_EQ(FormatDateTime("h:nn am/pm", midnight), "12:00 am");
  EXPECT_EQ(FormatDateTime("h:nn am/pm", EncodeDateTime(2024, 1, 1, 12, 30, 0, 0)), "12:30 pm");
  EXPECT_EQ(DateToStr(dt), "3/5/2024");
  EXPECT_EQ(TimeToStr(dt), "2:07:09 PM");
  // Months count from 1 but the name array from 0, hence m - 1.
  for (int m = 1; m <= 12; ++m)
    EXPECT_EQ(FormatDateTime("mmm", EncodeDate(2024, m, 1)), ShortMonthNames[m - 1]);
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(TDateTime, LocalAndUTCInAnotherZone) {
  test::ScopedTZ zone(kBerlin);
  // The offset is the minutes to add to local time to reach UTC: 12:00 with -60 is 11:00, and with
  // -120 it is 10:00.
  struct Case { TDateTime local; int offset; int utcHour; } cases[] = {
      {EncodeDateTime(2024, 1, 15, 12, 0, 0, 0), -60, 11},   // winter: UTC+1
      {EncodeDateTime(2024, 7, 15, 12, 0, 0, 0), -120, 10},  // summer: UTC+2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalUTCOffsetMinutes(c.local), c.offset);
    TDateTime utc = LocalToUTC(c.local);
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(utc, y, mo, d, h, mi, s, ms);
    EXPECT_EQ(h, c.utcHour);
    EXPECT_EQ(MilliSecondsBetween(UTCToLocal(utc), c.local), 0);
  }
  // Now() and NowUTC() differ by the zone's offset.
  TDateTime now = Now(), nowUtc = NowUTC();
  // The two clocks are read one after the other, so the difference is rounded to whole minutes.
  // Its sign is opposite to that of LocalUTCOffsetMinutes: +60 in winter, +120 in summer.
  int64_t diffMinutes = std::llround((now - nowUtc) * MinsPerDay);
  EXPECT_TRUE(diffMinutes == 60 || diffMinutes == 120) << diffMinutes;
  EXPECT_NEAR(double(DateTimeToUnix(nowUtc)), double(time(nullptr)), 2.0);
  EXPECT_DOUBLE_EQ(Date(), DateOf(Now()));
}
