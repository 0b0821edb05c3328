// Text, number and character helpers of the framework, with the name=value
// list helpers and English-fixed formatting. Keep no state; any thread.
//
// Positions are 0-based byte offsets of the UTF-8 text; "not found" is -1.
// Comparisons that ignore case fold each code point with a fixed Unicode
// simple case mapping (never the user's locale).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "framework/nyxIdException.h"
#include "platform/Format.h"

namespace nyx {

class TObject;
class TStrings;

// ---- numbers, choices and characters ------------------------------------------------

inline int32_t ChooseInteger(bool flag, int32_t a, int32_t b) { return flag ? a : b; }
inline String ChooseString(bool flag, const String& a, const String& b) { return flag ? a : b; }
inline int32_t MinInteger(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t MaxInteger(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
// Trim, then the runtime's conversion ("$" or "0x" hexadecimal); bad text
// raises EConvertError, or gives the default in the Def forms.
int32_t TrimmedStrToInt(std::string_view text);
int64_t TrimmedStrToInt64(std::string_view text);
int32_t TrimmedStrToIntDef(std::string_view text, int32_t def);
int64_t TrimmedStrToInt64Def(std::string_view text, int64_t def);
// True when the whole text converts to a 64-bit integer.
bool IsNumericText(std::string_view text);
inline bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigitChar(char c) {
  return IsDigitChar(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// False when ClampedRangeLength is 0; else whether every byte of the range is a digit.
bool IsDigitRange(std::string_view text, int32_t length = -1, int32_t index = 0);
// value * 8 + digit for each character; no checks.
int64_t OctalTextToInt64(std::string_view text);

// ---- text -----------------------------------------------------------------------------

// Bytes left from index (>= 0, else EAssertionFailed), cut to length when length >= 0.
int32_t ClampedRangeLength(std::string_view text, int32_t length, int32_t index);
// The part of text before the first delimiter (all of it when there is none).
// With deleteIt the part and the delimiter are removed from text.
String TakeUpToDelimiter(String& text, std::string_view delimiter = " ", bool deleteIt = true,
                         bool caseSensitive = true);
// First occurrence of sub at or after start (a negative start counts as 0); -1 when none.
int32_t FindTextFrom(std::string_view sub, std::string_view text, int32_t start = 0);
void DeleteTextRange(String& text, int32_t index, int32_t count);
// The code point those comparisons compare: its simple upper-case mapping.
char32_t FoldCaseChar(char32_t c);
bool SameTextNoCase(std::string_view a, std::string_view b);
bool StartsWithText(std::string_view text, std::string_view prefix);
bool EndsWithText(std::string_view text, std::string_view suffix);
String LowerCaseText(std::string_view text);
// Whether the character starting at index occurs in set. A negative index
// raises EIdException "Invalid ACharPos"; false past the end.
bool CharAtIsInSet(std::string_view text, int32_t index, std::string_view set);
bool CharAtEquals(std::string_view text, int32_t index, char ch);
int32_t IndexOfTextInArray(std::string_view text, std::span<const String> array, bool caseSensitive = false);
// Replaces every occurrence, left to right, in place when both have the same length.
void ReplaceAllText(String& text, std::string_view oldText, std::string_view newText);
// ReplaceAllText with each pair in order, each on the result of the previous.
void ReplaceAllTextPairs(String& text, std::span<const String> olds, std::span<const String> news);
void ReplaceFirstText(String& text, std::string_view oldText, std::string_view newText);
// Clears list (inside one update) and adds the pieces of text between
// delimiters that are not empty. With offsets, each item's object slot
// holds the 0-based byte offset of its piece in text. With trim, the text is
// trimmed first and so is each piece; the offsets still count from the
// untrimmed text. A missing list raises EAssertionFailed.
void SplitTextToList(std::string_view text, TStrings* list, bool trim = false, bool withOffsets = false,
                     std::string_view delimiter = " ");
String AddTrailingPathDelimiter(const String& path);
// Format with fixed English settings, whatever the user's locale.
String FormatEnglish(std::string_view format, std::initializer_list<TVarRec> args);

// ---- name=value lists -----------------------------------------------------------------

// A missing list raises EAssertionFailed.
void AddNameValuePair(TStrings* list, const String& name, const String& value);
void AddNameValuePairObject(TStrings* list, const String& name, const String& value, TObject* object);
int32_t IndexOfNameCase(TStrings* list, const String& name, bool caseSensitive);
String ValueFromIndexOf(TStrings* list, int32_t index);

}  // namespace nyx
