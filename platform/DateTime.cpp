#include "platform/DateTime.h"

#include <time.h>

#include <cmath>

namespace nyx {

const char* const ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
const char* const ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

bool IsLeapYear(int year) { return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0)); }

int DaysInAMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

namespace {

// Days from 0001-01-01 (proleptic Gregorian) to 1899-12-30.
constexpr int64_t kDateDelta = 693594;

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
    days = totalMs / 86400000;
    msOfDay = totalMs % 86400000;
  } else {
    days = -((-totalMs) / 86400000);
    msOfDay = (-totalMs) % 86400000;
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
  return d >= 0 ? d + t : d - t;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  int64_t days, ms;
  SplitDateTime(dt, days, ms);
  int64_t n = days + kDateDelta;  // days since 0001-01-01, 1-based
  if (n <= 0) {
    year = month = day = 0;
    return;
  }
  --n;
  int64_t y = 1;
  int64_t q400 = n / 146097;
  n %= 146097;
  int64_t q100 = std::min<int64_t>(n / 36524, 3);
  n -= q100 * 36524;
  int64_t q4 = n / 1461;
  n %= 1461;
  int64_t q1 = std::min<int64_t>(n / 365, 3);
  n -= q1 * 365;
  y += q400 * 400 + q100 * 100 + q4 * 4 + q1;
  year = int(y);
  month = 1;
  while (n >= DaysInAMonth(year, month)) {
    n -= DaysInAMonth(year, month);
    ++month;
  }
  day = int(n) + 1;
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
  int64_t days, ms;
  SplitDateTime(dt, days, ms);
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
  if (r < 0) r += 7;
  return int(r) + 1;
}

double DateOf(TDateTime dt) { return std::trunc(dt); }
double TimeOf(TDateTime dt) { return std::fabs(dt - std::trunc(dt)); }

namespace {
TDateTime FromTimespec(const timespec& ts, bool local) {
  time_t secs = ts.tv_sec;
  int64_t offset = 0;
  if (local) {
    struct tm tmv;
    localtime_r(&secs, &tmv);
    offset = tmv.tm_gmtoff;
  }
  return UnixDateDelta + (double(int64_t(secs) + offset) * 1000.0 + double(ts.tv_nsec / 1000000)) / MSecsPerDay;
}
}  // namespace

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

TDateTime Date() { return DateOf(Now()); }
TDateTime Time() { return TimeOf(Now()); }

int LocalUTCOffsetMinutes(TDateTime local) {
  // Find the UTC offset in force at that local time.
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(local, y, mo, d, h, mi, s, ms);
  struct tm tmv = {};
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  if (t == time_t(-1)) return 0;
  struct tm out;
  localtime_r(&t, &out);
  return int(-out.tm_gmtoff / 60);
}

TDateTime LocalToUTC(TDateTime local) { return local + LocalUTCOffsetMinutes(local) / MinsPerDay; }

TDateTime UTCToLocal(TDateTime utc) {
  time_t t = time_t(DateTimeToUnix(utc));
  struct tm out;
  localtime_r(&t, &out);
  return utc + double(out.tm_gmtoff) / SecsPerDay;
}

int64_t DateTimeToUnix(TDateTime dt) { return int64_t(std::llround((dt - UnixDateDelta) * SecsPerDay)); }
TDateTime UnixToDateTime(int64_t seconds) { return UnixDateDelta + double(seconds) / SecsPerDay; }

TDateTime IncMilliSecond(TDateTime dt, int64_t n) { return dt + double(n) / MSecsPerDay; }
TDateTime IncSecond(TDateTime dt, int64_t n) { return dt + double(n) / SecsPerDay; }
TDateTime IncMinute(TDateTime dt, int64_t n) { return dt + double(n) / MinsPerDay; }
TDateTime IncHour(TDateTime dt, int64_t n) { return dt + double(n) / HoursPerDay; }
TDateTime IncDay(TDateTime dt, int64_t n) { return dt + double(n); }
int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  return int64_t(std::llround(std::fabs(a - b) * MSecsPerDay));
}
int64_t SecondsBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 1000; }

String FormatDateTime(std::string_view f, TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  auto pad = [](int v, int w) {
    String t = std::to_string(v);
    while (int(t.size()) < w) t.insert(t.begin(), '0');
    return t;
  };
  // Whether an am/pm marker follows, which makes hours 12-based.
  bool twelve = PosText("am/pm", f) != String::npos || PosText("a/p", f) != String::npos ||
                PosText("ampm", f) != String::npos;
  String out;
  size_t i = 0;
  bool lastWasHour = false;
  auto count = [&](char c) {
    size_t n = 0;
    while (i + n < f.size() && LoCase(f[i + n]) == c) ++n;
    return n;
  };
  while (i < f.size()) {
    char c = f[i];
    char lc = LoCase(c);
    if (c == '"' || c == '\'') {
      size_t end = f.find(c, i + 1);
      if (end == std::string_view::npos) end = f.size();
      out.append(f.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (lc == 'c') {
      out += FormatDateTime("m/d/yyyy", dt);
      if (TimeOf(dt) != 0) out += " " + FormatDateTime("h:nn:ss", dt);
      ++i;
      continue;
    }
    if (lc == 'a') {
      if (StartsText("am/pm", f.substr(i))) {
        out += h < 12 ? "AM" : "PM";
        i += 5;
      } else if (StartsText("a/p", f.substr(i))) {
        out += h < 12 ? "A" : "P";
        i += 3;
      } else if (StartsText("ampm", f.substr(i))) {
        out += h < 12 ? "AM" : "PM";
        i += 4;
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    size_t n;
    switch (lc) {
      case 'y':
        n = count('y');
        out += n <= 2 ? pad(y % 100, 2) : pad(y, 4);
        i += n;
        break;
      case 'm':
        n = count('m');
        if (lastWasHour && n <= 2) {
          out += n == 1 ? std::to_string(mi) : pad(mi, 2);
        } else if (n == 1) {
          out += std::to_string(mo);
        } else if (n == 2) {
          out += pad(mo, 2);
        } else if (n == 3) {
          out += ShortMonthNames[mo - 1];
        } else {
          out += LongMonthNames[mo - 1];
        }
        i += n;
        break;
      case 'd':
        n = count('d');
        if (n == 1)
          out += std::to_string(d);
        else if (n == 2)
          out += pad(d, 2);
        else if (n == 3)
          out += ShortDayNames[DayOfWeek(dt) - 1];
        else
          out += LongDayNames[DayOfWeek(dt) - 1];
        i += n;
        break;
      case 'h': {
        n = count('h');
        int hh = h;
        if (twelve) {
          hh = h % 12;
          if (hh == 0) hh = 12;
        }
        out += n == 1 ? std::to_string(hh) : pad(hh, 2);
        i += n;
        lastWasHour = true;
        continue;
      }
      case 'n':
        n = count('n');
        out += n == 1 ? std::to_string(mi) : pad(mi, 2);
        i += n;
        break;
      case 's':
        n = count('s');
        out += n == 1 ? std::to_string(s) : pad(s, 2);
        i += n;
        break;
      case 'z':
        n = count('z');
        out += n >= 3 ? pad(ms, 3) : std::to_string(ms);
        i += n;
        break;
      default:
        out += c;
        ++i;
        continue;
    }
    lastWasHour = false;
  }
  return out;
}

}  // namespace nyx
