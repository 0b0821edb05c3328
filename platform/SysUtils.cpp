/*
 * Builds exception texts, converts numbers to and from text, searches and edits strings, and wraps
 * a few system calls. Integer readers go through ParseMagnitude, which separates sign and radix
 * from the digits; range checks come after it. The TryStrTo functions report failure by their
 * result, and the raising and default-value forms are built on them. Positions are byte offsets,
 * with npos for not found. Threads share one pseudo-random engine behind gRandomLock.
 */
#include "platform/SysUtils.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "platform/Format.h"

namespace nyx {

// ---- exceptions --------------------------------------------------------------

namespace {

// Line breaks (the socket errors' texts have one) and the blanks around them
// become one blank.
String OneLine(const String& text) {
  String out;
  out.reserve(text.size());
  // Blanks are only remembered, then written before the next other character once out has text, so
  // "\r\n a \r\n b \n" gives "a b" with nothing at either end.
  bool blank = false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Joins two parts of what(): after a full stop a blank reads as a new
// sentence; otherwise ": " says what follows is the cause.
void Join(String& text, const String& part, const char* separator) {
  if (part.empty()) return;
  if (text.empty()) {
    text = part;
    return;
  }
  // "refused." followed by "(ECONNREFUSED)" reads "refused (ECONNREFUSED)".
  if (part.front() == '(' && text.back() == '.' && text.size() > 1) text.pop_back();
  text += text.back() == '.' ? " " : separator;
  text += part;
}

}  // namespace

void Exception::AddDetail(const String& detail) {
  if (detail.empty()) return;
  if (!FDetail.empty()) FDetail += ' ';
  FDetail += detail;
  Refresh();
}

// Builds the text here rather than in what(), which is noexcept and returns a pointer that has to
// outlive the call.
void Exception::Refresh() {
  if (FDetail.empty() && !FInner) {
    FText.clear();
    return;
  }
  String text = OneLine(FMessage);
  // The what() of an inner Exception already holds its own causes, so one level of lookup here
  // yields the whole chain.
  const String cause = FInner ? ExceptionText(FInner) : String();
  String stem = text;
  if (!stem.empty() && stem.back() == '.') stem.pop_back();
  // With the message "Read failed." the stem is "Read failed"; a cause "Read failed: timeout"
  // starts with it and replaces the message. With the detail "(disk)" and the cause "timeout" the
  // result is "Read failed (disk): timeout". An empty stem is kept out because every text starts
  // with it.
  if (!stem.empty() && cause.starts_with(stem)) {
    // A wrapper made from its cause's text says it once.
    text = cause;
    Join(text, FDetail, " ");
  } else {
    Join(text, FDetail, " ");
    Join(text, cause, ": ");
  }
  FText = std::move(text);
}

String ExceptionText(const std::exception& e) { return OneLine(e.what()); }

String ExceptionText(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& inner) {
    return ExceptionText(inner);
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

// ---- integers ----------------------------------------------------------------

String IntToStr(int64_t value) { return std::to_string(value); }
String UIntToStr(uint64_t value) { return std::to_string(value); }

// Takes four bits at a time from the low end and puts each digit in front. The loop runs once even
// for 0, and digits is a minimum width: 10 with 4 gives "000A", while 0x12345 with 4 keeps its
// five digits.
String IntToHex(uint64_t value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  String out;
  do {
    out.insert(out.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value);
  if (int(out.size()) < digits) out.insert(0, size_t(digits) - out.size(), '0');
  return out;
}

namespace {

// The original runtime's Val: blanks in front, a sign, "$", "x" or "0x" for
// hexadecimal, nothing after the digits. Gives the sign and the magnitude.
bool ParseMagnitude(std::string_view text, bool& negative, bool& hex, uint64_t& magnitude) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  const char* last = text.data() + text.size();
  // For an unsigned type from_chars takes neither a sign nor a radix prefix, so "--5" and "$-5"
  // fail. ec also reports digits that overflow 64 bits, and a ptr short of last means trailing
  // characters.
  auto [ptr, ec] = std::from_chars(text.data() + i, last, magnitude, hex ? 16 : 10);
  return ec == std::errc() && ptr == last;
}

// Decimal must fit the signed range; hexadecimal may fill the unsigned width
// of `bits` and is then read as a two's complement pattern.
bool ParseInteger(std::string_view text, unsigned bits, int64_t& value) {
  bool negative, hex;
  uint64_t magnitude;
  if (!ParseMagnitude(text, negative, hex, magnitude)) return false;
  // For 32 bits "2147483648" fails but "-2147483648" passes, since the negative range reaches one
  // further.
  const uint64_t maxPositive = bits == 32 ? uint64_t(INT32_MAX) : uint64_t(INT64_MAX);
  if (hex) {
    if (bits == 32 && magnitude > 0xFFFFFFFFull) return false;
  } else if (magnitude > maxPositive + (negative ? 1 : 0)) {
    return false;
  }
  // Negates in unsigned arithmetic, where the smallest value cannot overflow. The 32-bit case
  // keeps the low half and sign-extends it: "$FFFFFFFF" becomes -1, not 4294967295.
  const uint64_t pattern = negative ? uint64_t(0) - magnitude : magnitude;
  value = bits == 32 ? int64_t(int32_t(uint32_t(pattern))) : int64_t(pattern);
  return true;
}

[[noreturn]] void RaiseNotInteger(std::string_view text) {
  throw EConvertError("'" + String(text) + "' is not a valid integer value");
}

}  // namespace

bool TryStrToInt(std::string_view text, int32_t& value) {
  int64_t v;
  if (!ParseInteger(text, 32, v)) return false;
  value = int32_t(v);
  return true;
}

bool TryStrToInt64(std::string_view text, int64_t& value) { return ParseInteger(text, 64, value); }

bool TryStrToUInt64(std::string_view text, uint64_t& value) {
  bool negative, hex;
  uint64_t magnitude;
  // A minus is accepted on zero alone: "-0" gives 0, "-1" fails.
  if (!ParseMagnitude(text, negative, hex, magnitude) || (negative && magnitude != 0)) return false;
  value = magnitude;
  return true;
}

int32_t StrToInt(std::string_view text) {
  int32_t v;
  if (!TryStrToInt(text, v)) RaiseNotInteger(text);
  return v;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) RaiseNotInteger(text);
  return v;
}

int32_t StrToIntDef(std::string_view text, int32_t def) {
  int32_t v;
  return TryStrToInt(text, v) ? v : def;
}

int64_t StrToInt64Def(std::string_view text, int64_t def) {
  int64_t v;
  return TryStrToInt64(text, v) ? v : def;
}

String FloatToStr(double value) { return FloatToGeneralText(value, 15, '.'); }

String FloatToGeneralText(double value, int precision, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";  // also -0
  // A precision out of range falls back to 15, not to the nearest limit. The limit of 17 also
  // keeps the output far shorter than buf, so r.ec is not tested.
  if (precision < 1 || precision > 17) precision = 15;
  // The C general form switches to the exponent form exactly where the
  // original does: below 1E-4, and from 10^precision up.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
  String s(buf, r.ptr);
  size_t e = s.find('e');
  if (e != String::npos) {
    // "1.5e-07" -> "1.5E-7", "1e+20" -> "1E20".
    int exp = std::atoi(s.c_str() + e + 1);
    s = s.substr(0, e) + "E" + std::to_string(exp);
  }
  if (decimalSeparator != '.')
    for (char& c : s)
      if (c == '.') c = decimalSeparator;
  return s;
}

bool TryStrToFloat(std::string_view text, double& value) {
  String t = Trim(text);
  if (t.empty()) return false;
  const char* first = t.data();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), value);
  return ec == std::errc() && ptr == t.data() + t.size();
}

double StrToFloat(std::string_view text) {
  double v;
  if (!TryStrToFloat(text, v)) throw EConvertError("'" + String(text) + "' is not a valid floating point value");
  return v;
}

String BoolToStr(bool value, bool useBoolStrs) {
  if (useBoolStrs) return value ? "True" : "False";
  return value ? "-1" : "0";
}

// ---- text ---------------------------------------------------------------------

String Trim(std::string_view s) { return String(TrimView(s)); }

String TrimLeft(std::string_view s) {
  // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would compare as
  // negative and be trimmed as blanks.
  size_t b = 0;
  while (b < s.size() && uint8_t(s[b]) <= ' ') ++b;
  return String(s.substr(b));
}

String TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && uint8_t(s[e - 1]) <= ' ') --e;
  return String(s.substr(0, e));
}


String UpperCase(std::string_view s) {
  String r(s);
  for (char& c : r) c = UpCase(c);
  return r;
}

String LowerCase(std::string_view s) {
  String r(s);
  for (char& c : r) c = LoCase(c);
  return r;
}

int CompareStr(std::string_view a, std::string_view b) {
  int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Folds to upper case as the original does: "_" sorts after letters.
    uint8_t x = uint8_t(UpCase(a[i])), y = uint8_t(UpCase(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool SameStr(std::string_view a, std::string_view b) { return a == b; }

bool StartsText(std::string_view prefix, std::string_view s) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}
bool EndsText(std::string_view suffix, std::string_view s) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}
// substr shortens the count to what s has, so an s shorter than prefix compares unequal without a
// size check.
bool StartsStr(std::string_view prefix, std::string_view s) { return s.substr(0, prefix.size()) == prefix; }
bool EndsStr(std::string_view suffix, std::string_view s) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

size_t Pos(std::string_view sub, std::string_view s, size_t start) {
  if (sub.empty() || start > s.size()) return String::npos;
  return s.find(sub, start);
}

size_t LastDelimiter(std::string_view delimiters, std::string_view s) {
  return s.find_last_of(delimiters);
}

size_t PosText(std::string_view sub, std::string_view s, size_t start) {
  if (sub.empty() || sub.size() > s.size()) return String::npos;
  for (size_t i = start; i + sub.size() <= s.size(); ++i)
    if (SameText(s.substr(i, sub.size()), sub)) return i;
  return String::npos;
}

String StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                     unsigned flags) {
  if (oldPattern.empty()) return String(s);
  const bool ignoreCase = flags & rfIgnoreCase;
  String out;
  size_t i = 0;
  while (i < s.size()) {
    size_t p = ignoreCase ? PosText(oldPattern, s, i) : s.find(oldPattern, i);
    if (p == String::npos) break;
    out.append(s.substr(i, p - i));
    out.append(newPattern);
    // The search resumes after the match in s, never in the replaced text, so replacing "a" by
    // "aa" ends. Matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    i = p + oldPattern.size();
    if (!(flags & rfReplaceAll)) break;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

String StringOfChar(char c, int count) { return count > 0 ? String(size_t(count), c) : String(); }

String QuotedStr(std::string_view s, char quote) {
  String r(1, quote);
  for (char c : s) {
    r += c;
    if (c == quote) r += c;
  }
  r += quote;
  return r;
}

String DequotedStr(std::string_view s, char quote) {
  if (s.size() < 2 || s.front() != quote) return String(s);
  String r;
  size_t i = 1;
  while (i < s.size()) {
    if (s[i] == quote) {
      // Two quotes in a row give one and are both skipped; a lone one closes the text, and what
      // follows it is dropped.
      if (i + 1 < s.size() && s[i + 1] == quote) {
        r += quote;
        i += 2;
        continue;
      }
      return r;
    }
    r += s[i++];
  }
  return String(s);  // no closing quote: not a quoted text
}

bool IsDelimiter(std::string_view delimiters, std::string_view s, size_t index) {
  return index < s.size() && delimiters.find(s[index]) != std::string_view::npos;
}

std::vector<String> SplitString(std::string_view s, std::string_view delimiters) {
  std::vector<String> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others; the size test
  // comes first because s[i] is no character there. "a,,b" split at "," gives "a", "" and "b", and
  // an empty s gives one empty part.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || delimiters.find(s[i]) != std::string_view::npos) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

String Copy(std::string_view s, int64_t index0, int64_t count) {
  // A negative start moves to 0 without shortening count: Copy("hello", -2, 3) gives "hel".
  if (index0 < 0) index0 = 0;
  if (count <= 0 || uint64_t(index0) >= s.size()) return {};
  // The minimum is taken in 64 bits so that the default count of INT64_MAX means the rest of s.
  return String(s.substr(size_t(index0), size_t(std::min<uint64_t>(uint64_t(count), s.size() - size_t(index0)))));
}

// ---- system ---------------------------------------------------------------------

String SysErrorMessage(int errorCode) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errorCode, buf, sizeof buf);
  return msg ? String(msg) : String();
}

void RaiseLastOSError(int errorCode) {
  throw EOSError(Format("System Error.  Code: %d.\r\n%s", {errorCode, SysErrorMessage(errorCode)}), errorCode);
}

// errno is read as the argument, before building the message can change it.
void RaiseLastOSError() { RaiseLastOSError(errno); }

uint64_t GetTickCount64() {
  timespec ts;
  // The monotonic clock does not jump when the system time is set, so the difference of two
  // results measures elapsed time.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void SecureRandomBytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop asks
    // for the rest until buf is full.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError(errno);
    }
    p += n;
    len -= size_t(n);
  }
}

namespace {
std::mutex gRandomLock;
// Hold gRandomLock for as long as the engine is used, since drawing a number changes its state.
// Until Randomize runs, the fixed seed 0 gives the same sequence in each process.
std::mt19937& RandomEngine() {
  static std::mt19937 engine(0);
  return engine;
}
}  // namespace

void Randomize() {
  uint32_t seed;
  // Drawn before the lock is taken: getrandom may block early after boot and would hold up callers
  // of Random.
  SecureRandomBytes(&seed, sizeof seed);
  std::lock_guard<std::mutex> g(gRandomLock);
  RandomEngine().seed(seed);
}

int32_t Random(int32_t range) {
  if (range <= 0) return 0;
  std::lock_guard<std::mutex> g(gRandomLock);
  // Both bounds of the distribution are inclusive, hence range - 1; a range of 1 always gives 0.
  return int32_t(std::uniform_int_distribution<int64_t>(0, range - 1)(RandomEngine()));
}

double Random() {
  std::lock_guard<std::mutex> g(gRandomLock);
  return std::uniform_real_distribution<double>(0.0, 1.0)(RandomEngine());
}

}  // namespace nyx
