/*
 * Writes times as English GMT text, converts between local and GMT time, and reads a file's
 * modification time. The text functions all end in GmtText and differ in the separator and in
 * whether the time is first converted from local. Callers therefore choose the function by which
 * kind of time they hold.
 */
#include "framework/nyxIdDates.h"

#include <sys/stat.h>

#include <string_view>

namespace nyx {

namespace {
// n with at least width digits, as printf's "%.<width>d" writes it.
char* PutDigits(char* out, int64_t n, int width) {
  if (n < 0) {
    *out++ = '-';
    n = -n;
  }
  char digits[20];
  int len = 0;
  // The loop runs at least once, so 0 still gives one digit. Digits come out lowest first and are
  // copied back in reverse.
  do {
    digits[len++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0);
  // With width 2, n = 6 has len 1 and gets one zero, "06"; a longer number is not cut.
  for (int i = len; i < width; ++i) *out++ = '0';
  while (len > 0) *out++ = digits[--len];
  return out;
}

// Written digit by digit into one buffer: the Date header of every answer
// comes from here (cached per second by the writer).
String GmtText(TDateTime time, char sep) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(time, y, mo, d, h, mi, s, ms);
  char text[64];
  char* p = text;
  const auto put = [&p](std::string_view part) {
    for (char c : part) *p++ = c;
  };
  put(ShortDayNames[DayOfWeek(time) - 1]);
  put(", ");
  p = PutDigits(p, d, 2);
  *p++ = sep;
  put(ShortMonthNames[mo - 1]);
  *p++ = sep;
  p = PutDigits(p, y, 4);
  *p++ = ' ';
  p = PutDigits(p, h, 2);
  *p++ = ':';
  p = PutDigits(p, mi, 2);
  *p++ = ':';
  p = PutDigits(p, s, 2);
  put(" GMT");
  return String(text, size_t(p - text));
}
}  // namespace

String DateTimeToGmtText(TDateTime time) { return GmtText(time, ' '); }
String DateTimeToGmtTextSep(bool dashes, TDateTime time) { return GmtText(time, dashes ? '-' : ' '); }
TDateTime LocalDateTimeToGmt(TDateTime local) { return LocalToUTC(local); }
String LocalDateTimeToGmtText(TDateTime local) { return DateTimeToGmtText(LocalDateTimeToGmt(local)); }
String LocalDateTimeToGmtTextSep(bool dashes, TDateTime local) {
  return DateTimeToGmtTextSep(dashes, LocalDateTimeToGmt(local));
}
TDateTime GmtToLocalDateTime(TDateTime time) { return UTCToLocal(time); }

TDateTime FileDateTime(const String& fileName) {
  struct stat st;
  if (::stat(fileName.c_str(), &st) != 0) return 0;
  // Nanoseconds are cut to whole milliseconds before they become a fraction of a day.
  TDateTime utc = UnixToDateTime(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec / 1000000) / MSecsPerDay;
  return UTCToLocal(utc);
}

}  // namespace nyx
