/*
 * Independent helpers for header text, paths, files and the machine's name; they share no state
 * and need no order of calls. The text routines take views and return offsets or new strings,
 * leaving their input untouched. The two set searches share SearchRange, which turns a start and
 * length into bounds that lie within the text.
 */
#include "toolkit/nyxIdGlobalProtocols.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "framework/nyxIdIPAddresses.h"

namespace nyx {

namespace {
bool InSet(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }
}  // namespace

String WrapHeaderText(std::string_view line, std::string_view breakStr, std::string_view breakChars,
                      int64_t maxCol) {
  String result;
  const int64_t len = int64_t(line.size());
  int64_t p = 0;          // scan position
  int64_t col = 1;        // column of p within the current piece
  int64_t linePos = 0;    // start of the current piece
  int64_t breakPos = -1;  // last place the piece may end (inclusive)
  bool inQuote = false, existingBreak = false;
  // With maxCol 5, a blank as break character and CR LF blank as breakStr, "aaa bbb ccc" is cut
  // once the scan has passed the first "b": col is 6, breakPos 3. "aaa " and the break go out, and
  // col restarts at 2, since one character of the new piece is already scanned.
  while (p < len) {
    const char c = line[size_t(p)];
    if (breakStr.empty() || c != breakStr[0]) {
      if (!inQuote && InSet(breakChars, c)) breakPos = p;
      if (c == '"') inQuote = !inQuote;
    } else if (!inQuote && SameText(line.substr(size_t(p), breakStr.size()), breakStr)) {
      existingBreak = true;
      // Stops on the last character of the break, because the shared step below moves one further.
      p += int64_t(breakStr.size()) - 1;
      breakPos = p;
    }
    ++p;
    ++col;
    // Without a break character inside the piece there is nowhere to cut, so it grows past maxCol
    // until one turns up.
    if (!inQuote && (existingBreak || (col > maxCol && breakPos > linePos))) {
      result.append(line.substr(size_t(linePos), size_t(breakPos - linePos + 1)));
      col = p - breakPos;
      if (c != '"')
        while (p < len && (InSet(breakChars, line[size_t(p)]) || line[size_t(p)] == '\r' || line[size_t(p)] == '\n'))
          ++p;
      if (!existingBreak && p < len) result.append(breakStr);
      linePos = breakPos + 1;
      existingBreak = false;
    }
  }
  if (linePos < len) result.append(line.substr(size_t(linePos)));
  return result;
}

int32_t ReverseTextPos(std::string_view sub, std::string_view text, int32_t start) {
  if (sub.empty() || sub.size() > text.size()) return -1;
  // The last offset where sub still fits. For "bc" in "abcabc" that is 4, a match; with start 3
  // the search runs down from 3 and finds 1.
  int64_t last = int64_t(text.size() - sub.size());
  if (start >= 0) last = std::min<int64_t>(last, start);
  for (int64_t i = last; i >= 0; --i)
    if (SameText(text.substr(size_t(i), sub.size()), sub)) return int32_t(i);
  return -1;
}

String RightmostChars(std::string_view text, int32_t count) {
  if (count < 0 || size_t(count) >= text.size()) return String(text);
  return String(text.substr(text.size() - size_t(count)));
}

namespace {
// The scanned range [start, end) of a search, or an empty one.
std::pair<size_t, size_t> SearchRange(std::string_view text, int32_t length, int32_t start) {
  Assert(start >= 0, "FindFirstCharOf: negative start");
  // A start beyond the text gives an empty range. For 10 bytes, start 8 and length 5 give [8, 10).
  size_t from = std::min(size_t(start), text.size());
  size_t to = length < 0 ? text.size() : std::min(text.size(), from + size_t(length));
  return {from, to};
}
}  // namespace

int32_t FindFirstCharOf(std::string_view set, std::string_view text, int32_t length, int32_t start) {
  auto [from, to] = SearchRange(text, length, start);
  if (set.empty()) return -1;
  for (size_t i = from; i < to; ++i)
    if (InSet(set, text[i])) return int32_t(i);
  return -1;
}

int32_t FindFirstCharNotOf(std::string_view set, std::string_view text, int32_t length, int32_t start) {
  auto [from, to] = SearchRange(text, length, start);
  // No byte is in an empty set, so the first one scanned is returned without a special case.
  for (size_t i = from; i < to; ++i)
    if (!InSet(set, text[i])) return int32_t(i);
  return -1;
}

bool TextIsHostName(std::string_view text) {
  if (text.starts_with('.')) return false;
  bool error = true;
  IPv4TextToLongWord(text, error);
  if (!error) return false;
  return CanonicalIPv6Text(text).empty();
}

String ResolveRelativePath(std::string_view basePath, std::string_view path, char delimiter) {
  if (path.starts_with(delimiter)) return String(path);
  const bool keepTrailing = path.empty() || path.ends_with(delimiter);
  String work(basePath);
  if (!work.ends_with(delimiter)) work += delimiter;
  work.append(path);

  String result;
  // "/a/b" with "../c" is scanned as "/a/b/../c": at ".." the result "/a/b/" shrinks to "/a/", the
  // following delimiter is dropped as a double, and "/a/c" remains. A ".." at the root empties the
  // result, and the next delimiter restores it, so "/../x" gives "/x".
  for (size_t i = 0; i < work.size(); ++i) {
    const char c = work[i];
    if (c == delimiter) {
      if (i == 0 || !result.ends_with(delimiter)) result += c;
    } else if (c == '.' && result.ends_with(delimiter) && i + 1 < work.size() && work[i + 1] == '.') {
      // "..": drop the last segment with its trailing delimiter, keep the one before
      result.pop_back();
      size_t prev = result.rfind(delimiter);
      result.erase(prev == String::npos ? 0 : prev + 1);
      ++i;
    } else {
      result += c;
    }
  }
  // "/a/b" with ".." leaves "/a/", which becomes "/a"; the size test keeps a lone root delimiter.
  if (result.size() > 1 && result.ends_with(delimiter) && !keepTrailing) result.pop_back();
  return result;
}

int64_t FileSizeFromPath(const String& fileName) {
  if (fileName.ends_with(':') || fileName.ends_with(":\\")) return -1;
  struct stat st;
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

String LocalComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it was
  // cut.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  String host(name);
  // The domain goes first, then the length limit: "workstation-number-7.lan" becomes
  // "workstation-num".
  host = host.substr(0, host.find('.'));
  if (host.size() > 15) host.resize(15);
  return host;
}

}  // namespace nyx
