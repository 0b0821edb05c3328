// Runtime base: TDateTime, a day count since 1899-12-30 with the time of day
// as the fraction, as in the original runtime, so its date arithmetic carries
// over. Names of days and months are always English.
#pragma once

#include <cstdint>

#include "platform/SysUtils.h"

namespace nyx {

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
constexpr double MinsPerDay = 1440.0;
constexpr double HoursPerDay = 24.0;
// 1970-01-01 as a TDateTime.
constexpr double UnixDateDelta = 25569.0;

extern const char* const ShortDayNames[7];    // "Sun" .. "Sat"
extern const char* const LongDayNames[7];     // "Sunday" .. "Saturday"
extern const char* const ShortMonthNames[12]; // "Jan" .. "Dec"
extern const char* const LongMonthNames[12];  // "January" .. "December"

bool IsLeapYear(int year);
int DaysInAMonth(int year, int month);

// Raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result);
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime dt);
double DateOf(TDateTime dt);
double TimeOf(TDateTime dt);

TDateTime Now();        // local time
// Which local zone is in force: it changes when tzset() brings in another
// zone (glibc's localtime_r follows TZ only after tzset). Far cheaper to ask
// per call than TZ itself; for caches of local-time results.
struct TLocalZoneStamp {
  const char* Standard = nullptr;
  const char* Daylight = nullptr;
  long Offset = 0;
  int HasDaylight = 0;
  bool operator==(const TLocalZoneStamp&) const = default;
};
TLocalZoneStamp LocalZoneStamp();
TDateTime NowUTC();
TDateTime Date();
TDateTime Time();
// Minutes to add to local time to get UTC at that local time (the original's
// "offset from GMT" sign: west of Greenwich is positive).
int LocalUTCOffsetMinutes(TDateTime local);
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);

// Whole seconds since 1970-01-01 (the fraction is cut, as the original does).
int64_t DateTimeToUnix(TDateTime dt);
TDateTime UnixToDateTime(int64_t seconds);

// Date arithmetic counts milliseconds, so it also holds before 1899-12-30,
// where the value's time part counts away from zero.
TDateTime IncMilliSecond(TDateTime dt, int64_t n);
TDateTime IncSecond(TDateTime dt, int64_t n);
TDateTime IncMinute(TDateTime dt, int64_t n);
TDateTime IncHour(TDateTime dt, int64_t n);
TDateTime IncDay(TDateTime dt, int64_t n);
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);
int64_t SecondsBetween(TDateTime a, TDateTime b);

// The original's FormatDateTime specifiers with fixed English settings:
// d dd ddd dddd ddddd (short date) dddddd (long date), m mm mmm mmmm (minutes
// right after an hour), yy yyyy, h hh (12-based when am/pm follows), n nn,
// s ss, z zzz, t (short time) tt (long time), am/pm a/p (case as written),
// ampm, aaa aaaa (day names), c (short date, then long time unless it is
// midnight; also what an empty format means), quoted text, anything else as
// itself. Short date "m/d/yyyy", long date "dddd, mmmm dd, yyyy", short time
// "h:nn AMPM", long time "h:nn:ss AMPM". Never the user's locale.
String FormatDateTime(std::string_view format, TDateTime dt);
// FormatDateTime with "c", the short date and the long time.
String DateTimeToStr(TDateTime dt);
String DateToStr(TDateTime dt);
String TimeToStr(TDateTime dt);

}  // namespace nyx
