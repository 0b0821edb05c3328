/*
 * Turns a string list into one '\n'-joined text and back, and decides whether that round trip
 * would lose anything. Foldable has to agree before FoldedText is used, because Unfold restores
 * only lines: settings, objects and handlers come from the new list it fills.
 */
#include "websocket/nyxWebSocket_HeadLines.h"

namespace nyx::headlines {

namespace {

bool DefaultStrings(const TStrings& aList, const TStrings& aFresh) {
  return aList.NameValueSeparator == aFresh.NameValueSeparator && aList.Delimiter == aFresh.Delimiter &&
         aList.QuoteChar == aFresh.QuoteChar && aList.StrictDelimiter == aFresh.StrictDelimiter &&
         aList.LineBreak == aFresh.LineBreak && aList.CaseSensitive == aFresh.CaseSensitive && !aList.OnChange &&
         aList.UpdateCount() == 0;
}

bool DefaultList(const TStringList& aList, const TStringList& aFresh) {
  if (!DefaultStrings(aList, aFresh) || aList.Sorted() != aFresh.Sorted() ||
      aList.Duplicates != aFresh.Duplicates || aList.OwnsObjects() != aFresh.OwnsObjects())
    return false;
  // An object tied to a line has no place in the text, and a line "a\nb" would come back as two
  // lines, so either one keeps the list unfolded.
  for (int i = 0; i < aList.Count(); ++i)
    if (aList.GetObject(i) || aList[i].find('\n') != String::npos) return false;
  return true;
}

}  // namespace

bool Foldable(const TStringList& aList) { return DefaultList(aList, TStringList()); }

bool Foldable(const TIdHeaderList& aList) {
  const TIdHeaderList fresh;
  return DefaultList(aList, fresh) && aList.GetNameValueSeparator() == fresh.GetNameValueSeparator() &&
         aList.QuoteType() == fresh.QuoteType() && aList.UnfoldLines == fresh.UnfoldLines &&
         aList.FoldLines == fresh.FoldLines && aList.FoldLength == fresh.FoldLength;
}

String FoldedText(const TStrings& aList) {
  size_t size = 0;
  for (int i = 0; i < aList.Count(); ++i) size += aList[i].size() + 1;
  String text;
  text.reserve(size);
  for (int i = 0; i < aList.Count(); ++i) {
    text += aList[i];
    text += '\n';
  }
  return text;
}

// Each '\n' ends a line, so "a\n\nb\n" adds "a", "" and "b" with no empty line after the last.
// Empty text adds nothing.
void Unfold(std::string_view aText, TStrings& aList) {
  while (!aText.empty()) {
    const size_t end = aText.find('\n');
    aList.Add(String(aText.substr(0, end)));
    if (end == std::string_view::npos) break;
    aText.remove_prefix(end + 1);
  }
}

}  // namespace nyx::headlines
