// HTTP-style date text with fixed English names, local/GMT conversion and a
// file's modification time. Keep no state; any thread.
#pragma once

#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace nyx {

// "Sun, 06 Nov 1994 08:49:37 GMT".
String DateTimeToGmtText(TDateTime time);
// As above with "-" between day, month and year when dashes is set.
String DateTimeToGmtTextSep(bool dashes, TDateTime time);
TDateTime LocalDateTimeToGmt(TDateTime local);
String LocalDateTimeToGmtText(TDateTime local);
String LocalDateTimeToGmtTextSep(bool dashes, TDateTime local);
TDateTime GmtToLocalDateTime(TDateTime time);
// Last-modified local time of a file; 0 when it does not exist.
TDateTime FileDateTime(const String& fileName);

}  // namespace nyx
