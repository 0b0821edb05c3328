/*
 * Parses numbers and compares, searches, cuts, replaces and splits UTF-8 text, with a few helpers
 * for name=value lists. Positions and lengths are in bytes, while comparisons that ignore case go
 * by code point: NextChar decodes one, FoldCase maps it to upper case, and MatchNoCase and
 * SameTextNoCase compare the results. Two equal pieces can therefore differ in byte length, which
 * is why a match reports the length it found. Case-sensitive searches work on the bytes directly.
 */
#include "framework/nyxIdText.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale>

#include "platform/CodePages.h"
#include "platform/StringList.h"

namespace nyx {

// ---- numbers --------------------------------------------------------------------------

int32_t TrimmedStrToInt(std::string_view text) { return StrToInt(Trim(text)); }
int64_t TrimmedStrToInt64(std::string_view text) { return StrToInt64(Trim(text)); }
int32_t TrimmedStrToIntDef(std::string_view text, int32_t def) { return StrToIntDef(Trim(text), def); }
int64_t TrimmedStrToInt64Def(std::string_view text, int64_t def) { return StrToInt64Def(Trim(text), def); }

bool IsNumericText(std::string_view text) {
  int64_t v;
  return TryStrToInt64(text, v);
}

bool IsDigitRange(std::string_view text, int32_t length, int32_t index) {
  // A range reaching past the end is cut, not refused: ("ab123", 10, 2) checks the three digits
  // and gives true. An empty range gives false.
  int32_t n = ClampedRangeLength(text, length, index);
  if (n <= 0) return false;
  for (int32_t i = 0; i < n; ++i)
    if (!IsDigitChar(text[size_t(index + i)])) return false;
  return true;
}

int64_t OctalTextToInt64(std::string_view text) {
  uint64_t value = 0;
  // Digits are not checked, so the caller must pass only '0' to '7': "17" gives 1 * 8 + 7 = 15,
  // and empty text gives 0. Unsigned arithmetic lets a value that is too long wrap without
  // undefined behaviour.
  for (char c : text) value = value * 8 + uint64_t(int64_t(c - '0'));
  return int64_t(value);
}

// ---- text -----------------------------------------------------------------------------

namespace {

// The code point at i (U+FFFD for a malformed sequence); advances i.
char32_t NextChar(std::string_view s, size_t& i) {
  // Needs i < s.size(), as the first byte is read unchecked.
  auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  if (*p < 0x80) {
    ++i;
    return *p;
  }
  size_t len;
  char32_t c = DecodeUtf8Char(p, s.size() - i, len);
  i += len;
  return c;
}

// A fixed locale for Unicode simple case mapping, independent of the user's.
locale_t CaseLocale() {
  // Made once on first use and kept until exit. It is null if the system lacks this locale; case
  // mapping then changes ASCII letters only.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

char32_t FoldCase(char32_t c) {
  // ASCII needs no locale: 'a' (97) becomes 97 - 32 = 65, 'A'.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  locale_t loc = CaseLocale();
  // One code point maps to one code point, so "ß" does not match "ss".
  return loc ? char32_t(towupper_l(wint_t(c), loc)) : c;
}

char32_t LowerChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = CaseLocale();
  return loc ? char32_t(towlower_l(wint_t(c), loc)) : c;
}

std::u32string Folded(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out += FoldCase(NextChar(s, i));
  return out;
}

// Byte length of the piece of text at `at` that equals `what` ignoring
// case, or npos.
size_t MatchNoCase(std::string_view text, size_t at, std::string_view what) {
  // The two positions advance separately because case variants can differ in size: "ſ" takes two
  // bytes but folds to "S", so matching it against "s" returns 2. An empty what matches with
  // length 0.
  size_t i = at, j = 0;
  while (j < what.size()) {
    if (i >= text.size()) return String::npos;
    if (FoldCase(NextChar(text, i)) != FoldCase(NextChar(what, j))) return String::npos;
  }
  return i - at;
}

}  // namespace

int32_t ClampedRangeLength(std::string_view text, int32_t length, int32_t index) {
  Assert(index >= 0, "nyxIdGlobal: ClampedRangeLength: negative index");
  // An index past the end gives 0 and a negative length means up to the end. For 5 bytes, index 3
  // and length 10 the result is 2.
  int64_t n = std::max<int64_t>(int64_t(text.size()) - index, 0);
  if (length >= 0 && length < n) n = length;
  return int32_t(n);
}

String TakeUpToDelimiter(String& text, std::string_view delimiter, bool deleteIt, bool caseSensitive) {
  // The delimiter's own size holds for the case-sensitive search; the other search replaces it
  // with the byte length actually matched.
  size_t pos = String::npos, matched = delimiter.size();
  if (!delimiter.empty()) {
    if (caseSensitive) {
      pos = text.find(delimiter);
    } else {
      // Steps by whole characters, so a match cannot start inside a multi-byte one.
      for (size_t i = 0; i < text.size(); NextChar(text, i)) {
        matched = MatchNoCase(text, i, delimiter);
        if (matched != String::npos) {
          pos = i;
          break;
        }
      }
    }
  }
  String part;
  if (pos == String::npos) {
    // A missing or empty delimiter makes the whole text the part.
    part = text;
    if (deleteIt) text.clear();
  } else {
    part = text.substr(0, pos);
    // Removes the delimiter with the part: "key=value" cut at "=" returns "key" and leaves
    // "value".
    if (deleteIt) text.erase(0, pos + matched);
  }
  return part;
}

int32_t FindTextFrom(std::string_view sub, std::string_view text, int32_t start) {
  if (start < 0) start = 0;
  // Signed 64-bit arithmetic keeps a start past the end from wrapping: 3 bytes and start 5 give
  // -2, which is less than any sub size, so the result is -1.
  if (sub.empty() || text.empty() || int64_t(text.size()) - start < int64_t(sub.size())) return -1;
  size_t pos = text.find(sub, size_t(start));
  return pos == std::string_view::npos ? -1 : int32_t(pos);
}

void DeleteTextRange(String& text, int32_t index, int32_t count) {
  if (index < 0 || size_t(index) >= text.size() || count <= 0) return;
  text.erase(size_t(index), size_t(count));
}

char32_t FoldCaseChar(char32_t c) { return FoldCase(c); }

bool SameTextNoCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (FoldCase(NextChar(a, i)) != FoldCase(NextChar(b, j))) return false;
  // Both texts must end together, so "ab" and "abc" differ.
  return i == a.size() && j == b.size();
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return MatchNoCase(text, 0, prefix) != String::npos;
}

bool EndsWithText(std::string_view text, std::string_view suffix) {
  // The suffix may match a piece of another byte length, so its start in text is unknown; folding
  // both to code points lets them be lined up from the end.
  std::u32string t = Folded(text), s = Folded(suffix);
  return s.size() <= t.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
}

String LowerCaseText(std::string_view text) {
  String out;
  out.reserve(text.size());
  // The result can differ in length from the input, and a malformed sequence comes out as U+FFFD.
  for (size_t i = 0; i < text.size();) AppendUtf8(out, LowerChar(NextChar(text, i)));
  return out;
}

bool CharAtIsInSet(std::string_view text, int32_t index, std::string_view set) {
  // A negative index is a caller's error and throws, while one past the end is just false.
  if (index < 0) throw EIdException("Invalid ACharPos");
  if (size_t(index) >= text.size()) return false;
  size_t i = size_t(index);
  char32_t c = NextChar(text, i);
  if (c == kReplacementChar) return false;  // not the start of a character
  for (size_t j = 0; j < set.size();)
    if (NextChar(set, j) == c) return true;
  return false;
}

bool CharAtEquals(std::string_view text, int32_t index, char ch) {
  if (index < 0) throw EIdException("Invalid ACharPos");
  // Compares a single byte, so ch can stand for a whole character only if it is ASCII.
  return size_t(index) < text.size() && text[size_t(index)] == ch;
}

int32_t IndexOfTextInArray(std::string_view text, std::span<const String> array, bool caseSensitive) {
  for (size_t i = 0; i < array.size(); ++i)
    if (caseSensitive ? array[i] == text : SameTextNoCase(array[i], text)) return int32_t(i);
  return -1;
}

void ReplaceAllText(String& text, std::string_view oldText, std::string_view newText) {
  // An empty oldText would be found at every position, and with an empty newText the loop below
  // would never advance.
  if (oldText.empty() || text.empty()) return;
  if (oldText.size() != newText.size()) {
    text = StringReplace(text, oldText, newText, rfReplaceAll);
    return;
  }
  // Equal sizes allow overwriting in place. The search resumes after the new text, so the loop
  // ends even when newText equals oldText.
  for (size_t pos = text.find(oldText); pos != String::npos; pos = text.find(oldText, pos + newText.size()))
    text.replace(pos, newText.size(), newText);
}

void ReplaceAllTextPairs(String& text, std::span<const String> olds, std::span<const String> news) {
  // Each pair works on the result of the one before: a to b, then b to c, turns "a" into "c".
  // Entries without a partner are ignored.
  for (size_t i = 0; i < std::min(olds.size(), news.size()); ++i) ReplaceAllText(text, olds[i], news[i]);
}

void ReplaceFirstText(String& text, std::string_view oldText, std::string_view newText) {
  if (oldText.empty()) return;
  size_t pos = text.find(oldText);
  if (pos != String::npos) text.replace(pos, oldText.size(), newText);
}

void SplitTextToList(std::string_view text, TStrings* list, bool trim, bool withOffsets,
                     std::string_view delimiter) {
  Assert(list != nullptr, "nyxIdGlobal: SplitTextToList: no list");
  list->BeginUpdate();
  try {
    // The list is emptied before text is copied, so text must not view a string held by the list.
    list->Clear();
    String work(text);
    size_t base = 0;
    if (trim) {
      work = Trim(text);
      // Counts the bytes trimmed from the front, so that offsets refer to the text as passed in.
      base = text.size() - TrimLeft(text).size();
    }
    auto add = [&](size_t start, size_t length) {
      // Drops empty pieces: "a,,b" gives "a" and "b". The test precedes trimming, so a piece of
      // blanks is still added, as an empty string.
      if (length == 0) return;
      String piece = work.substr(start, length);
      if (trim) piece = Trim(piece);
      // The offset is that of the piece before its own trimming: for " a, b" split at "," the
      // second piece is "b" with offset 3, where its blank stands.
      if (withOffsets)
        list->AddObjectInt(piece, intptr_t(base + start));
      else
        list->Add(piece);
    };
    size_t pos = 0;
    if (!delimiter.empty()) {
      for (size_t d = work.find(delimiter); d != String::npos; d = work.find(delimiter, pos)) {
        add(pos, d - pos);
        pos = d + delimiter.size();
      }
    }
    // Adds what follows the last delimiter, or the whole text if there was none.
    if (pos < work.size()) add(pos, work.size() - pos);
  } catch (...) {
    // Every BeginUpdate needs its EndUpdate, also when adding throws.
    list->EndUpdate();
    throw;
  }
  list->EndUpdate();
}

String AddTrailingPathDelimiter(const String& path) {
  // An empty path becomes "/".
  return (!path.empty() && path.back() == '/') ? path : path + '/';
}

String FormatEnglish(std::string_view format, std::initializer_list<TVarRec> args) {
  // Fixed English settings keep the output independent of the user's locale.
  return Format(format, args, TFormatSettings::English());
}

// ---- name=value lists -----------------------------------------------------------------

void AddNameValuePair(TStrings* list, const String& name, const String& value) {
  AddNameValuePairObject(list, name, value, nullptr);
}

void AddNameValuePairObject(TStrings* list, const String& name, const String& value, TObject* object) {
  Assert(list != nullptr, "nyxIdGlobal: AddNameValuePair: no list");
  list->AddObject(name + list->GetNameValueSeparator() + value, object);
}

int32_t IndexOfNameCase(TStrings* list, const String& name, bool caseSensitive) {
  Assert(list != nullptr, "nyxIdGlobal: IndexOfNameCase: no list");
  // The list's own lookup serves when its case rule is the one asked for; otherwise the names are
  // scanned here and the first match wins.
  if (list->CaseSensitive == caseSensitive) return list->IndexOfName(name);
  for (int i = 0; i < list->Count(); ++i) {
    String n = list->Names(i);
    if (caseSensitive ? n == name : SameTextNoCase(n, name)) return i;
  }
  return -1;
}

String ValueFromIndexOf(TStrings* list, int32_t index) {
  Assert(list != nullptr, "nyxIdGlobal: ValueFromIndexOf: no list");
  return list->ValueFromIndex(index);
}

}  // namespace nyx
