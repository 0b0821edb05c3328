#include "toolkit/nyxIdInternetDates.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "framework/nyxIdDates.h"
#include "framework/nyxIdText.h"

namespace nyx {

namespace {

// ---- name tables ------------------------------------------------------------

// Month names by month, compared with FoldUpper; the accented ones are UTF-8.
const std::array<std::array<const char*, 10>, 12> kMonthNames = {{
    {"JAN", "JANUARY", "JÄN", "JANUAR", "ENO", "ENERO", "JANUARI", "JANV", "JANVIER"},
    {"FEB", "FEBRUARY", "FEBRUAR", "FBRO", "FBRERO", "FEBRUARI", "FÉV", "FÉVRIER", "FÉVR"},
    {"MAR", "MARCH", "MRZ", "MÄRZ", "MZO", "MARZO", "MRT", "MAART", "MARS", "MAREC"},
    {"APR", "APRIL", "ABR", "ABRIL", "AB", "AVR", "AVRIL"},
    {"MAY", "MAI", "MAYO", "MEI", "MAJ"},
    {"JUN", "JUNE", "JUNI", "JUNIO", "JUIN", "JUNJI"},
    {"JUL", "JULY", "JULI", "JULIO", "JUIL", "JUILLET", "JUI", "JULIJ"},
    {"AUG", "AUGUST", "AGTO", "AGOSTO", "AUGUSTUS", "AOÛ", "AOÛT", "AVG", "AVGUST"},
    {"SEP", "SEPTEMBER", "SEPT", "SBRE", "SEPTIEMBRE", "SET", "SEPTEMBRE"},
    {"OCT", "OCTOBER", "OKT", "OKTOBER", "OBRE", "OCTUBRE", "OCTOBRE"},
    {"NOV", "NOVEMBER", "NBRE", "NOVIEMBRE", "NOVEMBRE"},
    {"DEC", "DECEMBER", "DEZ", "DEZEMBER", "DBRE", "DICIEMBRE", "DIC", "DÉC", "DÉCEMBRE"},
}};

const char* const kWeekdayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct ZoneRow {
  const char* Name;
  const char* Offset;
};

// Sorted by abbreviation; where several zones share one, the first row wins.
const ZoneRow kZones[] = {
    {"A", "+0100"},     {"ACDT", "+1030"},  {"ACST", "+0930"},  {"ACT", "-0500"},
    {"ADT", "-0300"},   {"AEDT", "+1100"},  {"AEST", "+1000"},  {"AFT", "+0430"},
    {"AKDT", "-0800"},  {"AKST", "-0900"},  {"AMST", "-0300"},  {"AMST", "+0500"},
    {"AMT", "-0400"},   {"AMT", "+0400"},   {"ART", "-0300"},   {"AST", "+0300"},
    {"AST", "-0400"},   {"AWDT", "+0900"},  {"AWST", "+0800"},  {"AZOST", "-0100"},
    {"AZT", "+0400"},   {"B", "+0200"},     {"BDT", "+0800"},   {"BIOT", "+0600"},
    {"BIT", "-1200"},   {"BOT", "-0400"},   {"BRT", "-0300"},   {"BST", "+0100"},
    {"BST", "+0600"},   {"BTT", "+0600"},   {"C", "+0300"},     {"CAT", "+0200"},
    {"CCT", "+0630"},   {"CDT", "-0500"},   {"CDT", "-0400"},   {"CEDT", "+0200"},
    {"CEST", "+0200"},  {"CET", "+0100"},   {"CHADT", "+1345"}, {"CHAST", "+1245"},
    {"CHOT", "+0800"},  {"ChST", "+1000"},  {"CHUT", "+1000"},  {"CIST", "-0800"},
    {"CIT", "+0800"},   {"CKT", "-1000"},   {"CLST", "-0300"},  {"CLT", "-0400"},
    {"COST", "-0400"},  {"COT", "-0500"},   {"CST", "+1030"},   {"CST", "-0600"},
    {"CST", "+0800"},   {"CST", "+0930"},   {"CST", "-0500"},   {"CT", "+0800"},
    {"CVT", "-0100"},   {"CWST", "+0845"},  {"CXT", "+0700"},   {"D", "+0400"},
    {"DAVT", "+0700"},  {"DDUT", "+1000"},  {"DFT", "+0100"},   {"E", "+0500"},
    {"EASST", "-0500"}, {"EAST", "-0600"},  {"EAT", "+0300"},   {"ECT", "-0400"},
    {"ECT", "-0500"},   {"EDT", "+1100"},   {"EDT", "-0400"},   {"EEDT", "+0300"},
    {"EEST", "+0300"},  {"EET", "+0200"},   {"EGST", "+0000"},  {"EGT", "-0100"},
    {"EIT", "+0900"},   {"EST", "+1100"},   {"EST", "-0500"},   {"EST", "+1000"},
    {"F", "+0600"},     {"FET", "+0300"},   {"FJT", "+1200"},   {"FKST", "-0300"},
    {"FKST", "-0400"},  {"FKT", "-0400"},   {"FNT", "-0200"},   {"G", "+0700"},
    {"GALT", "-0600"},  {"GAMT", "-0900"},  {"GET", "+0400"},   {"GFT", "-0300"},
    {"GILT", "+1200"},  {"GIT", "-0900"},   {"GMT", "+0000"},   {"GST", "-0200"},
    {"GST", "+0400"},   {"GYT", "-0400"},   {"H", "+0800"},     {"HAA", "-0300"},
    {"HAC", "-0500"},   {"HADT", "-0900"},  {"HAE", "-0400"},   {"HAEC", "+0200"},
    {"HAP", "-0700"},   {"HAR", "-0600"},   {"HAST", "-1000"},  {"HAT", "-0230"},
    {"HAY", "-0800"},   {"HKT", "+0800"},   {"HMT", "+0500"},   {"HNA", "-0400"},
    {"HNC", "-0600"},   {"HNE", "-0500"},   {"HNP", "-0800"},   {"HNR", "-0700"},
    {"HNT", "-0330"},   {"HNY", "-0900"},   {"HOVT", "+0700"},  {"HST", "-1000"},
    {"I", "+0900"},     {"ICT", "+0700"},   {"IDT", "+0300"},   {"IOT", "+0300"},
    {"IRDT", "+0430"},  {"IRKT", "+0800"},  {"IRST", "+0330"},  {"IST", "+0100"},
    {"IST", "+0530"},   {"IST", "+0200"},   {"JST", "+0900"},   {"K", "+1000"},
    {"KGT", "+0600"},   {"KOST", "+1100"},  {"KRAT", "+0700"},  {"KST", "+0900"},
    {"L", "+1100"},     {"LHST", "+1030"},  {"LHST", "+1100"},  {"LINT", "+1400"},
    {"M", "+1200"},     {"MAGT", "+1200"},  {"MART", "-0930"},  {"MAWT", "+0500"},
    {"MDT", "-0600"},   {"MEHSZ", "+0300"}, {"MEST", "+0200"},  {"MESZ", "+0200"},
    {"MET", "+0100"},   {"MEZ", "+0100"},   {"MHT", "+1200"},   {"MIST", "+1100"},
    {"MIT", "-0930"},   {"MMT", "+0630"},   {"MSD", "+0400"},   {"MSK", "+0300"},
    {"MST", "+0800"},   {"MST", "-0700"},   {"MST", "+0630"},   {"MUT", "+0400"},
    {"MVT", "+0500"},   {"MYT", "+0800"},   {"N", "-0100"},     {"NCT", "+1100"},
    {"NDT", "-0230"},   {"NFT", "+1130"},   {"NPT", "+0545"},   {"NST", "-0330"},
    {"NT", "-0330"},    {"NUT", "-1100"},   {"NZDT", "+1300"},  {"NZST", "+1200"},
    {"O", "-0200"},     {"OMST", "+0600"},  {"ORAT", "+0500"},  {"P", "-0300"},
    {"PDT", "-0700"},   {"PET", "-0500"},   {"PETT", "+1200"},  {"PGT", "+1000"},
    {"PHOT", "+1300"},  {"PKT", "+0500"},   {"PMDT", "-0200"},  {"PMST", "-0300"},
    {"PONT", "+1100"},  {"PST", "-0800"},   {"PST", "+0800"},   {"PYST", "-0300"},
    {"PYT", "-0400"},   {"Q", "-0400"},     {"R", "-0500"},     {"RET", "+0400"},
    {"ROTT", "-0300"},  {"S", "-0600"},     {"SAKT", "+1100"},  {"SAMT", "+0400"},
    {"SAST", "+0200"},  {"SBT", "+1100"},   {"SCT", "+0400"},   {"SGT", "+0800"},
    {"SLST", "+0530"},  {"SRT", "-0300"},   {"SST", "-1100"},   {"SST", "+0800"},
    {"SYOT", "+0300"},  {"T", "-0700"},     {"TAHT", "-1000"},  {"THA", "+0700"},
    {"TFT", "+0500"},   {"TJT", "+0500"},   {"TKT", "+1300"},   {"TLT", "+0900"},
    {"TMT", "+0500"},   {"TOT", "+1300"},   {"TVT", "+1200"},   {"U", "-0800"},
    {"UCT", "+0000"},   {"ULAT", "+0800"},  {"UT", "+0000"},    {"UTC", "+0000"},
    {"UYST", "-0200"},  {"UYT", "-0300"},   {"UZT", "+0500"},   {"V", "-0900"},
    {"VET", "-0400"},   {"VLAT", "+1000"},  {"VOLT", "+0400"},  {"VOST", "+0600"},
    {"VUT", "+1100"},   {"W", "-1000"},     {"WAKT", "+1200"},  {"WAST", "+0200"},
    {"WAT", "+0100"},   {"WDT", "+0900"},   {"WEDT", "+0100"},  {"WEST", "+0100"},
    {"WET", "+0000"},   {"WIT", "+0700"},   {"WST", "+0800"},   {"WST", "+1300"},
    {"X", "-1100"},     {"Y", "-1200"},     {"YAKT", "+0900"},  {"YEKT", "+0500"},
    {"Z", "+0000"},
};
static_assert(std::size(kZones) == 245);

// RFC 822 section 5 defines these; a peer that writes "EST" in a mail or HTTP
// date means -0500, never the Australian +1100 the table lists first.
const ZoneRow kRfc822Zones[] = {
    {"UT", "+0000"},  {"GMT", "+0000"}, {"EST", "-0500"}, {"EDT", "-0400"}, {"CST", "-0600"},
    {"CDT", "-0500"}, {"MST", "-0700"}, {"MDT", "-0600"}, {"PST", "-0800"}, {"PDT", "-0700"},
};

// ---- small text helpers -----------------------------------------------------

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Upper-cases ASCII and the Latin-1 letters (as UTF-8), so "jän" meets "JÄN"
// whatever the locale. A byte that does not start a valid UTF-8 sequence is
// taken as a Latin-1 character, as 8-bit header text carries it.
String FoldUpper(std::string_view s) {
  String out;
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? char(c - 32) : char(c);
      continue;
    }
    size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    unsigned code = c;
    if (valid && len == 2) {
      code = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      ++i;
    } else if (valid) {
      out.append(s.substr(i, len));  // beyond Latin-1: kept as it is
      i += len - 1;
      continue;
    }
    if (code >= 0xE0 && code <= 0xFE && code != 0xF7) code -= 0x20;
    if (code < 0x80) {
      out += char(code);
    } else {
      out += char(0xC0 | (code >> 6));
      out += char(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// TakeUpToDelimiter at a blank, but a run of blanks counts as one separator: asctime
// pads a one-digit day with a second blank ("Nov  6").
String FetchWord(String& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == String::npos) {
    text.clear();
    return {};
  }
  text.erase(0, start);
  return TakeUpToDelimiter(text, " ");
}

// A whole token of decimal digits (at most 9, so it fits) as a number.
bool ParseDecimal(std::string_view s, int& value) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (!IsDigitChar(c)) return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// The digits at s[pos, pos+count) as a number; false when any is missing.
bool DigitsAt(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  return ParseDecimal(s.substr(pos, count), value);
}

bool IsWeekdayName(std::string_view s) {
  if (s.size() < 3) return false;
  String head = FoldUpper(s.substr(0, 3));
  for (const char* name : kWeekdayNames)
    if (head == name) return true;
  return false;
}

// ---- ISO 8601 -----------------------------------------------------------------

// Date plus time of day. Before 1899-12-30 the time part counts away from
// zero (-1.25 is 1899-12-29 06:00), as EncodeDateTime makes it.
TDateTime JoinDateAndTime(TDateTime date, TDateTime time) { return date >= 0 ? date + time : date - time; }

enum class IsoResult { NotIso, Read, Invalid };

// yyyy[-mm[-dd[Thh:nn[:ss[.fff]]]]] followed by the zone text, which is left
// in text. NotIso (text untouched) when the text is not of that form, Invalid
// when it is but names no real moment.
IsoResult ISO8601DateToDateTime(String& text, TDateTime& dateTime) {
  std::string_view s = text;
  int year, month = 1, day = 1, hour = 0, minute = 0, second = 0, msec = 0;
  if (!DigitsAt(s, 0, 4, year)) return IsoResult::NotIso;
  size_t rest = 4;
  if (s.size() > 4) {
    if (s[4] != '-' || !DigitsAt(s, 5, 2, month)) return IsoResult::NotIso;
    rest = 7;
  }
  if (s.size() > 7) {
    if (s[7] != '-' || !DigitsAt(s, 8, 2, day)) return IsoResult::NotIso;
    rest = 10;
  }
  if (s.size() > 10) {
    if (s[10] != 'T' || !DigitsAt(s, 11, 2, hour) || s.size() <= 13 || s[13] != ':' ||
        !DigitsAt(s, 14, 2, minute) || s.size() <= 16)
      return IsoResult::NotIso;  // a time without a zone after it is not read
    rest = 16;
    if (s[16] == ':') {
      if (!DigitsAt(s, 17, 2, second) || s.size() < 20) return IsoResult::NotIso;
      rest = 19;
      if (s[19] == '.') {
        size_t p = 20;
        while (p < s.size() && IsDigitChar(s[p])) ++p;
        if (p == s.size()) return IsoResult::NotIso;
        // A fraction of a second: ".5" is 500 ms; digits past the third are
        // below the resolution of the result and dropped.
        int scale = 100;
        for (size_t i = 20; i < p && scale > 0; ++i, scale /= 10) msec += (s[i] - '0') * scale;
        rest = p;
      }
    }
  }
  TDateTime date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, msec, time)) {
    return IsoResult::Invalid;
  }
  dateTime = JoinDateAndTime(date, time);
  text.erase(0, rest);
  return IsoResult::Read;
}

// ---- RFC 822 / RFC 850 / asctime ----------------------------------------------

// Finds an AM or PM marker: the two capitals not glued to other letters, so
// zone names such as AMT, AMST, GAMT or PMDT are not taken for one.
size_t FindMeridiem(const String& text, const char* marker) {
  for (size_t p = text.find(marker); p != String::npos; p = text.find(marker, p + 1)) {
    bool letterBefore = p > 0 && IsLetter(text[p - 1]);
    bool letterAfter = p + 2 < text.size() && IsLetter(text[p + 2]);
    if (!letterBefore && !letterAfter) return p;
  }
  return String::npos;
}

bool RfcDateToDateTime(String& text, TDateTime& dateTime) {
  if (IsWeekdayName(text)) {
    if (text.size() > 4 && text[3] == ',' && text[4] != ' ') text.insert(4, 1, ' ');
    FetchWord(text);
    text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
  }

  size_t dash = text.find('-');
  size_t blank = text.find(' ');
  char dateSep = (dash != String::npos && dash >= 1 && (blank == String::npos || dash < blank)) ? '-' : ' ';
  auto nextDateToken = [&]() { return dateSep == ' ' ? FetchWord(text) : TakeUpToDelimiter(text, "-"); };

  int day, month;
  String token = nextDateToken();
  month = MonthOfName(token);
  if (month > 0) {
    if (!ParseDecimal(nextDateToken(), day)) day = 1;
  } else {
    if (!ParseDecimal(token, day)) day = 1;
    month = MonthOfName(nextDateToken());
  }
  if (month == 0) return false;

  int year;
  token = FetchWord(text);
  if (!ParseDecimal(token, year)) {
    // asctime: "Nov  6 08:49:37 1994" has the time before the year.
    String time = token;
    if (!ParseDecimal(FetchWord(text), year)) return false;
    text = time + ' ' + text;
  }
  if (year < 50) year += 2000;
  else if (year < 1000) year += 1900;

  TDateTime date;
  if (!TryEncodeDate(year, month, day, date)) return false;

  enum { NoMeridiem, AM, PM } meridiem = NoMeridiem;
  if (size_t p = FindMeridiem(text, "AM"); p != String::npos) {
    text.erase(p, 2);  // the zone after "10:00 AM" stays readable
    meridiem = AM;
  } else if (size_t q = FindMeridiem(text, "PM"); q != String::npos) {
    text.erase(q, 2);
    meridiem = PM;
  }

  text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
  size_t dot = text.find('.');
  blank = text.find(' ');
  char timeSep = (dot != String::npos && (blank == String::npos || dot < blank)) ? '.' : ':';
  if (text.find(timeSep) != String::npos) {
    String time = FetchWord(text);
    int parts[3] = {0, 0, 0};
    for (int& part : parts) {
      if (time.empty()) break;
      if (!ParseDecimal(TakeUpToDelimiter(time, std::string_view(&timeSep, 1)), part)) return false;
    }
    if (meridiem == AM && parts[0] == 12) parts[0] = 0;
    if (meridiem == PM && parts[0] < 12) parts[0] += 12;
    TDateTime t;
    if (!TryEncodeTime(parts[0], parts[1], parts[2], 0, t)) return false;
    date = JoinDateAndTime(date, t);
  }
  text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
  dateTime = date;
  return true;
}

// ---- RFC 6265 5.1.1 ------------------------------------------------------------

bool IsCookieDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// 1*2DIGIT at the start of s; the number of digits read (0 when none).
size_t LeadingOneOrTwoDigits(std::string_view s, size_t pos, int& value) {
  size_t n = 0;
  value = 0;
  while (n < 2 && pos + n < s.size() && IsDigitChar(s[pos + n])) value = value * 10 + (s[pos + n++] - '0');
  return n;
}

bool DigitAt(std::string_view s, size_t pos) { return pos < s.size() && IsDigitChar(s[pos]); }

enum class Match { No, Yes, Invalid };

Match CookieTime(std::string_view token, int& h, int& m, int& s) {
  size_t p = LeadingOneOrTwoDigits(token, 0, h);
  if (p == 0 || p >= token.size() || token[p] != ':') return Match::No;
  size_t n = LeadingOneOrTwoDigits(token, ++p, m);
  if (n == 0) return Match::No;
  p += n;
  if (p >= token.size() || token[p] != ':') return Match::No;
  n = LeadingOneOrTwoDigits(token, ++p, s);
  if (n == 0) return Match::No;
  if (DigitAt(token, p + n) || h > 23 || m > 59 || s > 59) return Match::Invalid;
  return Match::Yes;
}

// A day of month or numeric month: 1*2DIGIT not followed by a digit, in 1..max.
Match CookieNumber(std::string_view token, int max, int& value) {
  int v;
  size_t n = LeadingOneOrTwoDigits(token, 0, v);
  if (n == 0 || DigitAt(token, n)) return Match::No;
  if (v < 1 || v > max) return Match::Invalid;
  value = v;
  return Match::Yes;
}

}  // namespace

int MonthOfName(const String& name) {
  if (name.empty()) return 0;
  String folded = FoldUpper(name);
  for (int m = 0; m < 12; ++m)
    for (const char* n : kMonthNames[m])
      if (n && folded == n) return m + 1;
  return 0;
}

String TimeZoneToGmtOffsetText(const String& zone) {
  for (const ZoneRow& row : kZones)
    if (SameText(zone, row.Name)) return row.Offset;
  return "-0000";
}

TDateTime GMTOffsetOfZone(const String& text) {
  String word = Trim(text);
  word = word.substr(0, std::min(word.find(' '), word.size()));
  if (word.empty()) return 0;
  if (word[0] == '+' || word[0] == '-') {
    if (word.size() == 6 && word[3] == ':') word.erase(3, 1);
    else if (word.size() == 3) word += "00";
  } else {
    String offset;
    for (const ZoneRow& row : kRfc822Zones)
      if (SameText(word, row.Name)) offset = row.Offset;
    word = offset.empty() ? TimeZoneToGmtOffsetText(word) : offset;
  }
  int hours, minutes;
  if (word.size() != 5 || !DigitsAt(word, 1, 2, hours) || !DigitsAt(word, 3, 2, minutes)) return 0;
  if (hours > 23 || minutes > 59) return 0;
  TDateTime span = EncodeTime(hours, minutes, 0, 0);
  return word[0] == '-' ? -span : span;
}

bool InternetDateToDateTime(String& text, TDateTime& dateTime) {
  dateTime = 0;
  text = Trim(text);
  if (text.empty()) return false;
  TDateTime result = 0;
  String work = text;
  bool ok;
  switch (ISO8601DateToDateTime(work, result)) {
    case IsoResult::Read: ok = true; break;
    case IsoResult::Invalid: ok = false; break;
    default: ok = RfcDateToDateTime(work, result); break;
  }
  if (!ok) return false;
  text = work;
  dateTime = result;
  return true;
}

TDateTime InternetDateToLocalTime(const String& text) {
  String work = text;
  TDateTime dt;
  if (!InternetDateToDateTime(work, dt)) return 0;
  // The offset moves the moment through the linear millisecond count: the
  // value itself is not linear across 1899-12-30.
  int64_t offsetMs = std::llround(GMTOffsetOfZone(work) * MSecsPerDay);
  return GmtToLocalDateTime(IncMilliSecond(dt, -offsetMs));
}

TDateTime CookieDateToLocalTime(const String& text) {
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::string_view s = text;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsCookieDelimiter(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !IsCookieDelimiter(static_cast<unsigned char>(s[i]))) ++i;
    std::string_view token = s.substr(start, i - start);
    if (token.empty()) break;

    // RFC 6265 5.1.1 step 2: a token that does not match a production is
    // tried against the next one; only a match with a value out of range
    // spoils the whole date.
    if (!foundTime) {
      Match m = CookieTime(token, hour, minute, second);
      if (m == Match::Invalid) return 0;
      if (m == Match::Yes) {
        foundTime = true;
        continue;
      }
    }
    if (!foundDay) {
      Match m = CookieNumber(token, 31, day);
      if (m == Match::Invalid) return 0;
      if ((foundDay = m == Match::Yes)) continue;
    }
    if (!foundMonth) {
      if (token.size() >= 3) {
        String head = FoldUpper(token.substr(0, 3));
        for (int m = 0; m < 12 && !foundMonth; ++m)
          if (head == kMonthNames[m][0]) {
            month = m + 1;
            foundMonth = true;
          }
        if (foundMonth) continue;
      }
      Match m = CookieNumber(token, 12, month);
      if (m == Match::Invalid) return 0;
      if ((foundMonth = m == Match::Yes)) continue;
    }
    if (!foundYear) {
      int v;
      size_t n = 0;
      while (n < token.size() && n < 5 && IsDigitChar(token[n])) ++n;
      if (n >= 2 && n <= 4 && ParseDecimal(token, v)) {
        if (v >= 70 && v <= 99) v += 1900;
        else if (v <= 69) v += 2000;
        if (v < 1601) return 0;
        year = v;
        foundYear = true;
        continue;
      }
    }
  }
  if (!(foundTime && foundDay && foundMonth && foundYear)) return 0;
  TDateTime date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time)) return 0;
  return GmtToLocalDateTime(JoinDateAndTime(date, time));
}

}  // namespace nyx
