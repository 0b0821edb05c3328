#include "framework/nyxIdDates.h"

#include <sys/stat.h>

#include "framework/nyxIdText.h"

namespace nyx {

namespace {
String GmtText(TDateTime time, const char* sep) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(time, y, mo, d, h, mi, s, ms);
  String clock = FormatEnglish("%.2d:%.2d:%.2d", {h, mi, s});
  return FormatEnglish("%s, %.2d%s%s%s%.4d %s %s", {ShortDayNames[DayOfWeek(time) - 1], d, sep,
                                                    ShortMonthNames[mo - 1], sep, y, clock, "GMT"});
}
}  // namespace

String DateTimeToGmtText(TDateTime time) { return GmtText(time, " "); }
String DateTimeToGmtTextSep(bool dashes, TDateTime time) { return GmtText(time, dashes ? "-" : " "); }
TDateTime LocalDateTimeToGmt(TDateTime local) { return LocalToUTC(local); }
String LocalDateTimeToGmtText(TDateTime local) { return DateTimeToGmtText(LocalDateTimeToGmt(local)); }
String LocalDateTimeToGmtTextSep(bool dashes, TDateTime local) {
  return DateTimeToGmtTextSep(dashes, LocalDateTimeToGmt(local));
}
TDateTime GmtToLocalDateTime(TDateTime time) { return UTCToLocal(time); }

TDateTime FileDateTime(const String& fileName) {
  struct stat st;
  if (::stat(fileName.c_str(), &st) != 0) return 0;
  TDateTime utc = UnixToDateTime(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec / 1000000) / MSecsPerDay;
  return UTCToLocal(utc);
}

}  // namespace nyx
