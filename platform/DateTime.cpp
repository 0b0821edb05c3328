/*
 * Converts between calendar fields, Unix time and a day count whose fraction is the time of day,
 * and renders that count as text. Decoding and date arithmetic go through SplitDateTime, which
 * rounds to whole milliseconds, so the date and time parts agree on the day. Before day 0 the time
 * part counts away from zero, so the Inc functions and the Unix conversions work on a linear
 * millisecond count. Local time rests on the C library's zone data, with the offset for Now cached
 * per thread. FormatDateTime decodes the fields first, then walks the format and expands named
 * formats by recursion.
 */
#include "platform/DateTime.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace nyx {

const char* const ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
const char* const ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

// Century years count only when 400 divides them: 2000 is a leap year, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0)); }

int DaysInAMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

namespace {

// Days from 0001-01-01 (proleptic Gregorian) to 1899-12-30.
constexpr int64_t kDateDelta = 693594;
// Integer twin of MSecsPerDay, so that splitting and counting stay exact after the one rounding.
constexpr int64_t kMSecsPerDay = 86400000;

// Adds the whole days of the earlier years, leap days by the 4/100/400 rule, to the day's number
// within its year. For 1899-12-30 that is 693230 + 364 = 693594, which less kDateDelta gives day
// 0. Expects a valid date; TryEncodeDate checks it first.
int64_t DaysSinceEpoch(int year, int month, int day) {
  int64_t days = day;
  for (int m = 1; m < month; ++m) days += DaysInAMonth(year, m);
  int64_t y = year - 1;
  days += y * 365 + y / 4 - y / 100 + y / 400;
  return days - kDateDelta;
}

// The day part and the milliseconds of the day, rounded to the nearest
// millisecond as the original does (so 0.99999999 is the next day's midnight).
void SplitDateTime(TDateTime dt, int64_t& days, int64_t& msOfDay) {
  int64_t totalMs = int64_t(std::llround(dt * MSecsPerDay));
  // Negative values count the time part away from zero, like the original.
  if (dt >= 0) {
    days = totalMs / kMSecsPerDay;
    msOfDay = totalMs % kMSecsPerDay;
  } else {
    // -1.25 is -108000000 ms and splits into day -1 and 21600000 ms, that is 1899-12-29 06:00.
    // Both divisions work on the positive amount, so the time part is never negative.
    days = -((-totalMs) / kMSecsPerDay);
    msOfDay = (-totalMs) % kMSecsPerDay;
  }
}

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month))
    return false;
  result = double(DaysSinceEpoch(year, month, day));
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result) {
  if (hour < 0 || hour >= 24 || min < 0 || min >= 60 || sec < 0 || sec >= 60 || msec < 0 || msec >= 1000)
    return false;
  // The fields are summed as milliseconds and divided once: 06:00 gives 21600000 / 86400000 =
  // 0.25. Hour 24 is refused above, so the result stays below 1.
  result = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  TDateTime d = EncodeDate(year, month, day);
  TDateTime t = EncodeTime(hour, min, sec, msec);
  // Before day 0 the time is subtracted: 1899-12-29 06:00 is -1 - 0.25 = -1.25.
  return d >= 0 ? d + t : d - t;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  int64_t days, ms;
  SplitDateTime(dt, days, ms);
  int64_t n = days + kDateDelta;  // days since 0001-01-01, 1-based
  // Days before 0001-01-01 come back as 0/0/0, which TryEncodeDate refuses.
  if (n <= 0) {
    year = month = day = 0;
    return;
  }
  // Zero-based from here, so that the divisions count completed cycles of 400, 100, 4 and 1 years.
  --n;
  int64_t y = 1;
  int64_t q400 = n / 146097;
  n %= 146097;
  // A 400-year cycle has one day more than 4 * 36524, so its last day would give a fourth century.
  // For 0400-12-31 n is 146096: the cap makes this 3, q4 is 24, q1 is capped at 3 too, and the
  // year comes out as 400 with n = 365.
  int64_t q100 = std::min<int64_t>(n / 36524, 3);
  n -= q100 * 36524;
  int64_t q4 = n / 1461;
  n %= 1461;
  int64_t q1 = std::min<int64_t>(n / 365, 3);
  n -= q1 * 365;
  y += q400 * 400 + q100 * 100 + q4 * 4 + q1;
  year = int(y);
  month = 1;
  // n is now the zero-based day of the year: 365 in a leap year passes the 335 days up to December
  // and leaves 30, the 31st.
  while (n >= DaysInAMonth(year, month)) {
    n -= DaysInAMonth(year, month);
    ++month;
  }
  day = int(n) + 1;
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
  int64_t days, ms;
  SplitDateTime(dt, days, ms);
  // For example, 45296789 ms is 12:34:56.789.
  hour = int(ms / 3600000);
  min = int(ms / 60000 % 60);
  sec = int(ms / 1000 % 60);
  msec = int(ms % 1000);
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) {
  DecodeDate(dt, year, month, day);
  DecodeTime(dt, hour, min, sec, msec);
}

int DayOfWeek(TDateTime dt) {
  int64_t days, ms;
  SplitDateTime(dt, days, ms);
  // 1899-12-30 was a Saturday (7).
  int64_t r = (days + 6) % 7;
  // The remainder keeps the sign of the dividend: day -7 gives -1, moved to 6, so the result is 7,
  // Saturday, as for day 0.
  if (r < 0) r += 7;
  return int(r) + 1;
}

// Cuts toward zero without the rounding of SplitDateTime: 0.99999999 stays on day 0 here, while
// DecodeDate puts it on the next day.
double DateOf(TDateTime dt) { return std::trunc(dt); }
double TimeOf(TDateTime dt) { return std::fabs(dt - std::trunc(dt)); }

namespace {
// The zone's offset at secs. The look-up takes glibc's zone lock, and a
// server asks for the time of now several times per request on every
// thread: a thread keeps the offset for the rest of that minute (zones
// change their offset on whole minutes) while the zone stays the same.
int64_t LocalOffsetAt(time_t secs) {
  // No real minute equals INT64_MIN, so a thread's first call does the look-up.
  thread_local int64_t lastMinute = INT64_MIN;
  thread_local int64_t lastOffset = 0;
  thread_local TLocalZoneStamp lastZone;
  const TLocalZoneStamp zone = LocalZoneStamp();
  // Rounds down for times before 1970 as well: -1 and -60 both fall in minute -1, -61 in minute
  // -2.
  const int64_t minute = int64_t(secs) >= 0 ? int64_t(secs) / 60 : -((-int64_t(secs) + 59) / 60);
  if (minute != lastMinute || !(zone == lastZone)) {
    struct tm tmv;
    localtime_r(&secs, &tmv);
    lastOffset = tmv.tm_gmtoff;
    lastMinute = minute;
    // As it stands after the look-up (the first one sets the zone up).
    lastZone = LocalZoneStamp();
  }
  return lastOffset;
}

TDateTime FromTimespec(const timespec& ts, bool local) {
  time_t secs = ts.tv_sec;
  const int64_t offset = local ? LocalOffsetAt(secs) : 0;
  // The offset is in seconds east of UTC, so it is added. Nanoseconds are cut, not rounded, to
  // whole milliseconds.
  return UnixDateDelta + (double(int64_t(secs) + offset) * 1000.0 + double(ts.tv_nsec / 1000000)) / MSecsPerDay;
}
}  // namespace

// Reads the C library's zone globals. The stamp compares the names as pointers, not as text.
TLocalZoneStamp LocalZoneStamp() { return {tzname[0], tzname[1], ::timezone, ::daylight}; }

TDateTime Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, true);
}

TDateTime NowUTC() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, false);
}

// Date and Time each read the clock, so two calls around midnight may not belong together; where
// both parts are needed, split one Now() with DateOf and TimeOf.
TDateTime Date() { return DateOf(Now()); }
TDateTime Time() { return TimeOf(Now()); }

int LocalUTCOffsetMinutes(TDateTime local) {
  // Find the UTC offset in force at that local time.
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(local, y, mo, d, h, mi, s, ms);
  struct tm tmv = {};
  // struct tm counts years from 1900 and months from 0.
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  // -1 leaves it to mktime to find out whether daylight saving applies at that time.
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  if (t == time_t(-1)) return 0;
  struct tm out;
  localtime_r(&t, &out);
  // tm_gmtoff is positive east of Greenwich, so the sign is turned: -18000 s becomes 300 minutes.
  return int(-out.tm_gmtoff / 60);
}

// Shifted through IncMinute/IncSecond: a plain sum is wrong before 1899-12-30.
TDateTime LocalToUTC(TDateTime local) { return IncMinute(local, LocalUTCOffsetMinutes(local)); }

TDateTime UTCToLocal(TDateTime utc) {
  time_t t = time_t(DateTimeToUnix(utc));
  struct tm out;
  localtime_r(&t, &out);
  // Uses the offset in force at this UTC instant, and keeps the milliseconds that the Unix seconds
  // lose.
  return IncSecond(utc, out.tm_gmtoff);
}

namespace {

// A date-time as a linear millisecond count from 1899-12-30 00:00. The value
// itself is not linear before that day (-1.25 is 1899-12-29 06:00), so
// arithmetic goes through this count.
int64_t ToLinearMs(TDateTime dt) {
  int64_t days, ms;
  SplitDateTime(dt, days, ms);
  // -1.25 gives -86400000 + 21600000 = -64800000, which is 18 hours before day 0.
  return days * kMSecsPerDay + ms;
}

TDateTime FromLinearMs(int64_t linear) {
  int64_t days = linear / kMSecsPerDay;
  int64_t ms = linear % kMSecsPerDay;
  // Division cuts toward zero, so a negative remainder is turned back into a time of day:
  // -64800000 splits into 0 and -64800000, becomes day -1 and 21600000 ms, and ends as -1 - 0.25 =
  // -1.25.
  if (ms < 0) {
    --days;
    ms += kMSecsPerDay;
  }
  double fraction = double(ms) / MSecsPerDay;
  return days >= 0 ? double(days) + fraction : double(days) - fraction;
}

constexpr int64_t kUnixEpochMs = 25569 * kMSecsPerDay;

}  // namespace

// The division cuts toward zero: 1.5 s before 1970 gives -1.
int64_t DateTimeToUnix(TDateTime dt) { return (ToLinearMs(dt) - kUnixEpochMs) / 1000; }
TDateTime UnixToDateTime(int64_t seconds) { return FromLinearMs(kUnixEpochMs + seconds * 1000); }

TDateTime IncMilliSecond(TDateTime dt, int64_t n) { return FromLinearMs(ToLinearMs(dt) + n); }
TDateTime IncSecond(TDateTime dt, int64_t n) { return IncMilliSecond(dt, n * 1000); }
TDateTime IncMinute(TDateTime dt, int64_t n) { return IncMilliSecond(dt, n * 60000); }
TDateTime IncHour(TDateTime dt, int64_t n) { return IncMilliSecond(dt, n * 3600000); }
TDateTime IncDay(TDateTime dt, int64_t n) { return IncMilliSecond(dt, n * kMSecsPerDay); }
int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  int64_t d = ToLinearMs(a) - ToLinearMs(b);
  return d < 0 ? -d : d;
}
int64_t SecondsBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 1000; }

namespace {

// The fixed English settings.
constexpr std::string_view kShortDateFormat = "m/d/yyyy";
// None of the four fixed formats uses c, t or more than four d's, so expanding one never leads to
// a third level.
constexpr std::string_view kLongDateFormat = "dddd, mmmm dd, yyyy";
constexpr std::string_view kShortTimeFormat = "h:nn AMPM";
constexpr std::string_view kLongTimeFormat = "h:nn:ss AMPM";

struct DateTimeFormatter {
  TDateTime DT;
  int Y, Mo, D, H, Mi, S, Ms;
  String Out;
  int Depth = 0;

  static String Pad(int v, size_t width) {
    // Pads but never shortens: 7 in width 2 is "07", 12 in width 1 stays "12".
    String t = std::to_string(v);
    if (t.size() < width) t.insert(0, width - t.size(), '0');
    return t;
  }

  // An hour is 12-based when an am/pm marker follows it before the next hour
  // (outside quotes), as the original decides.
  static bool TwelveHourAfter(std::string_view f, size_t i) {
    char quote = 0;
    for (size_t p = i; p < f.size(); ++p) {
      char c = f[p];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == 'h' || c == 'H') {
        // Another hour comes first, so a later marker belongs to that one.
        return false;
      } else if (c == 'a' || c == 'A') {
        std::string_view rest = f.substr(p);
        return StartsText("am/pm", rest) || StartsText("a/p", rest) || StartsText("ampm", rest);
      }
    }
    return false;
  }

  void Append(std::string_view f) {
    // Named formats may refer to each other; two levels are enough.
    if (++Depth > 2) {
      --Depth;
      return;
    }
    size_t i = 0;
    // Letter of the last token, kept for the "m" rule below. Quoted text and punctuation leave it
    // alone, so the "mm" in "h:mm" still follows the hour.
    char lastToken = 0;
    auto count = [&](char lower) {
      size_t n = 0;
      while (i + n < f.size() && LoCase(f[i + n]) == lower) ++n;
      return n;
    };
    while (i < f.size()) {
      char c = f[i];
      char lc = LoCase(c);
      if (c == '"' || c == '\'') {
        size_t end = f.find(c, i + 1);
        // An unclosed quote runs to the end of the format.
        if (end == std::string_view::npos) end = f.size();
        Out.append(f.substr(i + 1, end - i - 1));
        i = end + 1;
        continue;
      }
      if (lc < 'a' || lc > 'z') {
        Out += c;
        ++i;
        continue;
      }
      // After an hour "m" means minutes. Storing 'n' as the last token limits this to the first
      // run: in "h:mm m" the second one is the month.
      if (lc == 'm' && lastToken == 'h') lc = 'n';
      lastToken = lc;
      size_t n;
      switch (lc) {
        case 'y':
          n = count('y');
          // Up to two letters give the year within the century, 2005 as "05"; more give at least
          // four digits.
          Out += n <= 2 ? Pad(Y % 100, 2) : Pad(Y, 4);
          break;
        case 'm':
          n = count('m');
          if (n <= 2)
            Out += Pad(Mo, n);
          else
            Out += n == 3 ? ShortMonthNames[Mo - 1] : LongMonthNames[Mo - 1];
          break;
        case 'd':
          n = count('d');
          if (n <= 2)
            Out += Pad(D, n);
          else if (n <= 4)
            Out += n == 3 ? ShortDayNames[DayOfWeek(DT) - 1] : LongDayNames[DayOfWeek(DT) - 1];
          else
            Append(n == 5 ? kShortDateFormat : kLongDateFormat);
          break;
        case 'h': {
          n = count('h');
          int hh = H;
          if (TwelveHourAfter(f, i + n)) {
            // Hour 0 shows as 12 and 13 as 1, while 12 stays.
            if (hh == 0)
              hh = 12;
            else if (hh > 12)
              hh -= 12;
          }
          Out += Pad(hh, std::min<size_t>(n, 2));
          break;
        }
        case 'n':
          n = count(LoCase(c));  // "m" after an hour counts its own letters
          Out += Pad(Mi, std::min<size_t>(n, 2));
          break;
        case 's':
          n = count('s');
          Out += Pad(S, std::min<size_t>(n, 2));
          break;
        case 'z':
          n = count('z');
          // 7 ms is "7" for one or two letters and "007" for three or more.
          Out += Pad(Ms, n <= 2 ? 1 : 3);
          break;
        case 't':
          n = count('t');
          Append(n == 1 ? kShortTimeFormat : kLongTimeFormat);
          break;
        case 'c':
          n = 1;
          Append(kShortDateFormat);
          // Tests the rounded fields, so a value within half a millisecond of midnight also shows
          // the date alone.
          if (H || Mi || S || Ms) {
            Out += ' ';
            Append(kLongTimeFormat);
          }
          break;
        case 'a': {
          std::string_view rest = f.substr(i);
          // The marker keeps the case written in the format ("am/pm", "AM/PM").
          if (StartsText("am/pm", rest)) {
            n = 5;
            // Takes the half before or after the slash; hour 0 counts as am and hour 12 as pm.
            Out.append(rest.substr(H < 12 ? 0 : 3, 2));
          } else if (StartsText("a/p", rest)) {
            n = 3;
            Out.append(rest.substr(H < 12 ? 0 : 2, 1));
          } else if (StartsText("ampm", rest)) {
            n = 4;
            Out += H < 12 ? "AM" : "PM";
          } else if (StartsText("aaaa", rest)) {
            // The four-letter form is tested before "aaa", which is a prefix of it and would
            // otherwise match first.
            n = 4;
            Out += LongDayNames[DayOfWeek(DT) - 1];
          } else if (StartsText("aaa", rest)) {
            n = 3;
            Out += ShortDayNames[DayOfWeek(DT) - 1];
          } else {
            n = 1;
            Out += c;
          }
          break;
        }
        default:
          n = 1;
          Out += c;
          break;
      }
      // Each branch sets n to the length of its own token in this format; a nested Append has its
      // own position and last token.
      i += n;
    }
    --Depth;
  }
};

}  // namespace

String FormatDateTime(std::string_view format, TDateTime dt) {
  DateTimeFormatter f{dt, 0, 0, 0, 0, 0, 0, 0, {}};
  // Must run before Append, which reads these fields; only the day names are worked out from DT
  // itself.
  DecodeDateTime(dt, f.Y, f.Mo, f.D, f.H, f.Mi, f.S, f.Ms);
  f.Append(format.empty() ? std::string_view("c") : format);
  // Out is a member, not a local variable, so without the move it would be copied.
  return std::move(f.Out);
}

String DateTimeToStr(TDateTime dt) { return FormatDateTime("c", dt); }
String DateToStr(TDateTime dt) { return FormatDateTime(kShortDateFormat, dt); }
String TimeToStr(TDateTime dt) { return FormatDateTime(kLongTimeFormat, dt); }

}  // namespace nyx
