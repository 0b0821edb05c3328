// Readers of the dates found in HTTP headers and cookies.
//
// InternetDateToLocalTime reads Date, Expires, Last-Modified and
// If-Modified-Since values: RFC 822/1123, RFC 850, asctime, their common
// variants (month names of several languages, "-" or blank date separators,
// AM/PM, "." time separators) and a subset of ISO 8601. CookieDateToLocalTime
// reads a cookie's Expires value by the token algorithm of RFC 6265 5.1.1.
// Names are matched with fixed tables, never through the user's locale.
//
// Pure functions over their arguments; safe from any thread (the conversion
// to local time reads the process time zone, as localtime_r does). Nothing
// here raises on bad input: an unreadable text gives the date-time 0.
#pragma once

#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace nyx {

// The date in text, written in the zone named after it, as local time; 0 when
// the text cannot be read.
TDateTime InternetDateToLocalTime(const String& text);

// Reads the date and time at the start of text and leaves the rest (the zone
// text) in it. False with dateTime 0 when the text cannot be read.
bool InternetDateToDateTime(String& text, TDateTime& dateTime);

// The offset of the zone named by the first word of text ("+0100", "-05:00",
// "GMT", "CET", ...) as a signed day fraction; 0 for an empty or unknown zone.
// The RFC 822 names (UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT) have the
// offsets RFC 822 section 5 gives them; other abbreviations that several
// zones share take their first row of the table.
TDateTime GMTOffsetOfZone(const String& text);

// The offset text ("+hhmm" / "-hhmm") the zone table gives an abbreviation,
// "-0000" when unknown. Case is ignored.
String TimeZoneToGmtOffsetText(const String& zone);

// A cookie's Expires value (RFC 6265 5.1.1), which is always UTC, as local
// time; 0 when the text is not a valid cookie date.
TDateTime CookieDateToLocalTime(const String& text);

// The month number (1-12) of a month name from the table of English, German,
// Spanish, Dutch, French and Slovene names and abbreviations; 0 when none.
int MonthOfName(const String& name);

}  // namespace nyx
