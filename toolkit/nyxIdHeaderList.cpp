#include "toolkit/nyxIdHeaderList.h"

#include "toolkit/nyxIdGlobalProtocols.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <cstring>
#include <limits>
#include <vector>

namespace nyx {

namespace {

// CR and LF in s become blanks. Lines rarely hold a break: look before
// touching every character.
void BlankLineBreaks(String& s) {
  if (!std::memchr(s.data(), '\r', s.size()) && !std::memchr(s.data(), '\n', s.size())) return;
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
}

String WithoutLineBreaks(String s) {
  BlankLineBreaks(s);
  return s;
}

// The fold of line into continuation pieces. Unfolding joins two pieces with
// exactly one blank, so a fold stays only where the line has exactly one
// blank between the pieces; any other fold ("a,b" after the comma, a tab,
// a run of blanks) is undone by joining the pieces as the line has them,
// and the value reads back as it was written.
std::vector<String> FoldLine(const String& line, int32_t foldLength) {
  String folded = WrapHeaderText(line, "\r\n ", "\t ,", foldLength);
  std::vector<String> pieces;
  size_t pos = 0;  // how much of line the pieces cover
  for (size_t start = 0;;) {
    size_t end = folded.find("\r\n", start);
    String piece = TrimRight(std::string_view(folded).substr(start, end - start));
    if (pieces.empty()) {
      pos = piece.size();
      pieces.push_back(std::move(piece));
    } else if (piece = TrimLeft(piece); !piece.empty()) {
      // The wrap copies the line's text in order and drops only break
      // characters between the pieces, so the piece is found after pos.
      size_t at = line.find(piece, pos);
      if (at == String::npos) return {line};
      std::string_view gap = std::string_view(line).substr(pos, at - pos);
      if (gap == " ") pieces.push_back(' ' + piece);
      else pieces.back().append(gap).append(piece);
      pos = at + piece.size();
    }
    if (end == String::npos) break;
    start = end + 2;
  }
  return pieces;
}

}  // namespace

TIdHeaderList::TIdHeaderList(TIdHeaderQuotingType AQuoteType) : FQuoteType(AQuoteType) {
  if (AQuoteType == QuoteHTTP) FoldLength = std::numeric_limits<int32_t>::max();
}

String TIdHeaderList::SpareLine() { return FSpareLines.Empty() ? String() : FSpareLines.Take(); }

int TIdHeaderList::Add(const String& s) {
  String line = SpareLine();
  line.assign(s);
  return Add(std::move(line));
}

int TIdHeaderList::Add(String&& s) {
  BlankLineBreaks(s);
  if (Sorted()) return TStringList::Add(s);
  AppendText(std::move(s));
  return TStringList::Count() - 1;
}
void TIdHeaderList::Insert(int index, const String& s) { InsertText(index, WithoutLineBreaks(s)); }
void TIdHeaderList::Put(int index, const String& s) { PutText(index, WithoutLineBreaks(s)); }

// Lines are split at the separator without its trailing blanks (":"), so
// "Name:value" reads like "Name: value".
// Worked out when the separator is set: every look-up splits lines at it.
void TIdHeaderList::SetNameValueSeparator(const String& value) {
  FNameValueSeparator = value;
  std::string_view sep = value;
  while (!sep.empty() && static_cast<unsigned char>(sep.back()) <= ' ') sep.remove_suffix(1);
  FNameSeparatorSize = sep.empty() ? value.size() : sep.size();
}

bool TIdHeaderList::IsContinuation(int index) const {
  const String& line = Line(index);
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

String TIdHeaderList::GetName(int Index) const {
  const String& line = Get(Index);
  size_t p = line.find(NameSeparator());
  return p == String::npos ? String() : line.substr(0, p);
}

int TIdHeaderList::IndexOfName(std::string_view AName) const {
  // As GetName, without a copy of every name: a request's header lookups
  // each run through all its lines.
  const std::string_view sep = NameSeparator();
  // A name without the separator in it matches a line that starts with it
  // and the separator right after: no search for the separator needed.
  // The first letters are compared before the rest: most lines differ there.
  // (A one-character separator, the usual ":", is looked for without a
  // library call: names are short.)
  const bool nameHasSeparator = sep.size() == 1 ? std::find(AName.begin(), AName.end(), sep[0]) != AName.end()
                                                : AName.find(sep) != std::string_view::npos;
  if (!AName.empty() && !sep.empty() && !nameHasSeparator) {
    const char first = LoCase(AName[0]);
    const size_t n = AName.size();
    for (int i = 0, count = TStringList::Count(); i < count; ++i) {
      const std::string_view line = Line(i);
      if (line.size() < n + sep.size() || line[n] != sep[0] || LoCase(line[0]) != first ||
          (sep.size() > 1 && line.substr(n, sep.size()) != sep))
        continue;
      if (SameText(line.substr(0, n), AName)) return i;
    }
    return -1;
  }
  for (int i = 0, count = TStringList::Count(); i < count; ++i) {
    const std::string_view line = Line(i);
    const size_t p = line.find(sep);
    if (SameText(p == std::string_view::npos ? std::string_view() : line.substr(0, p), AName)) return i;
  }
  return -1;
}

String TIdHeaderList::ValueAt(int index, int& next) const {
  const std::string_view line = Line(index);
  const std::string_view sep = NameSeparator();
  const size_t p = line.find(sep);
  return ValueFrom(index, p == std::string_view::npos ? std::string_view() : line.substr(p + sep.size()), next);
}

String TIdHeaderList::ValueFrom(int index, std::string_view first, int& next) const {
  next = index + 1;
  const int count = TStringList::Count();
  // The usual single line: trimmed as a view, one string made.
  if (!UnfoldLines || next >= count || !IsContinuation(next)) return String(TrimView(first));
  String value(first);
  for (; next < count && IsContinuation(next); ++next) value = Trim(value) + ' ' + Trim(Line(next));
  return Trim(value);
}

TIdHeaderNames::TIdHeaderNames(std::span<const std::string_view> ANames) : FNames(ANames) {
  for (size_t k = 0; k < std::min<size_t>(ANames.size(), 64); ++k) {
    if (ANames[k].empty())
      FUnnamed |= uint64_t(1) << k;
    else
      FByFirst[uint8_t(ANames[k][0]) & 31] |= uint64_t(1) << k;
  }
}

template <typename TCandidates, typename TValueAt>
void TIdHeaderList::ReadValues(std::span<const std::string_view> ANames, TCandidates ACandidates,
                               TValueAt AValueAt) const {
  for (size_t k = 0; k < ANames.size(); ++k) AValueAt(k).clear();
  const std::string_view sep = NameSeparator();
  if (sep.empty()) return;
  // Which names have their line already: the first line of a name counts.
  uint64_t found = 0;
  const size_t wanted = std::min<size_t>(ANames.size(), 64);
  const uint64_t all = wanted == 64 ? ~uint64_t(0) : (uint64_t(1) << wanted) - 1;
  for (int i = 0, count = TStringList::Count(); i < count && found != all; ++i) {
    const std::string_view line = Line(i);
    const size_t p = line.find(sep);
    // As IndexOfName: a line without the separator has an empty name.
    const std::string_view name = p == std::string_view::npos ? std::string_view() : line.substr(0, p);
    for (uint64_t maybe = ACandidates(name) & ~found; maybe != 0; maybe &= maybe - 1) {
      const size_t k = size_t(std::countr_zero(maybe));
      if (!SameText(ANames[k], name)) continue;
      int next;
      AValueAt(k) = ValueFrom(i, p == std::string_view::npos ? std::string_view() : line.substr(p + sep.size()), next);
      found |= uint64_t(1) << k;  // the same name asked twice gets it twice
    }
  }
  // Beyond 64 names, one look-up each.
  for (size_t k = wanted; k < ANames.size(); ++k) AValueAt(k) = GetValue(ANames[k]);
}

template <typename TValueAt>
void TIdHeaderList::ReadValues(std::span<const std::string_view> ANames, TValueAt AValueAt) const {
  if (TStringList::Count() > 2) {
    const TIdHeaderNames index(ANames);
    ReadValues(ANames, [&index](std::string_view name) { return index.Candidates(name); }, AValueAt);
    return;
  }
  const size_t wanted = std::min<size_t>(ANames.size(), 64);
  const auto candidates = [ANames, wanted](std::string_view name) {
    uint64_t maybe = 0;
    for (size_t k = 0; k < wanted; ++k)
      if (ANames[k].size() == name.size() && (name.empty() || ((ANames[k][0] ^ name[0]) & ~0x20) == 0))
        maybe |= uint64_t(1) << k;
    return maybe;
  };
  ReadValues(ANames, candidates, AValueAt);
}

void TIdHeaderList::GetValues(std::span<const std::string_view> ANames, std::span<String> AValues) const {
  Assert(ANames.size() == AValues.size(), "TIdHeaderList::GetValues: names and values differ in number");
  ReadValues(ANames, [AValues](size_t k) -> String& { return AValues[k]; });
}

void TIdHeaderList::GetValues(std::span<const std::string_view> ANames, std::span<String* const> AValues) const {
  Assert(ANames.size() == AValues.size(), "TIdHeaderList::GetValues: names and values differ in number");
  ReadValues(ANames, [AValues](size_t k) -> String& { return *AValues[k]; });
}

void TIdHeaderList::GetValues(const TIdHeaderNames& ANames, std::span<String* const> AValues) const {
  Assert(ANames.Names().size() == AValues.size(), "TIdHeaderList::GetValues: names and values differ in number");
  ReadValues(ANames.Names(), [&ANames](std::string_view name) { return ANames.Candidates(name); },
             [AValues](size_t k) -> String& { return *AValues[k]; });
}

String TIdHeaderList::GetValue(std::string_view AName) const {
  int i = IndexOfName(AName);
  int next;
  return i < 0 ? String() : ValueAt(i, next);
}

bool TIdHeaderList::HasValue(std::string_view AName) const {
  const int i = IndexOfName(AName);
  if (i < 0) return false;
  const std::string_view line = Line(i);
  const std::string_view sep = NameSeparator();
  const size_t p = line.find(sep);
  if (p != std::string_view::npos && !TrimView(line.substr(p + sep.size())).empty()) return true;
  // Only continuation lines can still give it a value.
  int next;
  return i + 1 < TStringList::Count() && IsContinuation(i + 1) && !ValueAt(i, next).empty();
}

void TIdHeaderList::DeleteContinuations(int index) {
  while (index + 1 < TStringList::Count() && IsContinuation(index + 1)) Delete(index + 1);
}

void TIdHeaderList::Clear() {
  // The room of a few lines stays for the lines written next.
  constexpr size_t cSpareLines = 8;
  if (KeepLineRoom)
    ClearInto(FSpareLines, cSpareLines);
  else
    TStringList::Clear();
}

void TIdHeaderList::WriteHeader(int index, bool replace, std::string_view AName, std::string_view AValue) {
  // Kept room mostly holds the line already: appended without filling it
  // first.
  String line = SpareLine();
  line.reserve(AName.size() + FNameValueSeparator.size() + AValue.size());
  line.append(AName).append(FNameValueSeparator).append(AValue);
  BlankLineBreaks(line);
  // A line shorter than the fold length comes out of the fold whole, less
  // its trailing blanks (every HTTP line: its length is unbounded). It has
  // no line breaks left: it goes in as it is.
  if (!FoldLines || line.size() < size_t(std::max(FoldLength, 0))) {
    if (FoldLines)
      while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.pop_back();
    if (replace) PutText(index, std::move(line));
    else if (index == TStringList::Count()) AppendText(std::move(line));
    else InsertText(index, std::move(line));
    return;
  }
  std::vector<String> pieces = FoldLine(line, FoldLength);
  BeginUpdate();
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (k == 0 && replace) Put(index, pieces[0]);
    else Insert(index + int(k), pieces[k]);
  }
  EndUpdate();
}

void TIdHeaderList::AddValue(std::string_view AName, std::string_view AValue) {
  if (AName.empty() || AValue.empty()) return;
  WriteHeader(TStringList::Count(), false, AName, AValue);
}

void TIdHeaderList::SetValue(const String& AName, const String& AValue) {
  int i = IndexOfName(AName);
  // Old continuation lines go whenever they would be read as part of the new
  // value, not only when folding.
  bool dropContinuations = FoldLines || UnfoldLines;
  if (!AValue.empty()) {
    if (i < 0) {
      WriteHeader(Count(), false, AName, AValue);
      return;
    }
    if (dropContinuations) DeleteContinuations(i);
    WriteHeader(i, true, AName, AValue);
  } else if (i >= 0) {
    if (dropContinuations) DeleteContinuations(i);
    Delete(i);
  }
}

void TIdHeaderList::Extract(const String& AName, TStrings& ADest) const {
  for (int i = 0; i < Count();) {
    int next = i + 1;
    if (SameText(GetName(i), AName)) ADest.Add(ValueAt(i, next));
    i = next;
  }
}

void TIdHeaderList::ConvertToStdValues(TStrings& ADest) const {
  for (int i = 0; i < Count();) {
    int next;
    String name = GetName(i);
    String value = ValueAt(i, next);
    ADest.Add(name + ADest.NameValueSeparator + value);
    i = next;
  }
}

void TIdHeaderList::AddStdValues(const TStrings& ASrc) {
  for (int i = 0; i < ASrc.Count(); ++i) AddValue(ASrc.Names(i), ASrc.ValueFromIndex(i));
}

void TIdHeaderList::AddStrings(const TStrings& Strings) {
  if (const auto* headers = dynamic_cast<const TIdHeaderList*>(&Strings)) {
    BeginUpdate();
    // Its lines hold no line breaks already: copied straight in.
    if (Sorted())
      for (int i = 0; i < headers->Count(); ++i) Add(headers->Line(i));
    else
      for (int i = 0; i < headers->Count(); ++i) InsertText(Count(), String(headers->Line(i)));
    EndUpdate();
  } else {
    AddStdValues(Strings);
  }
}

void TIdHeaderList::AppendLines(String& ADest, std::string_view ALineBreak, size_t AMore) const {
  const int count = TStringList::Count();
  size_t size = ADest.size();
  for (int i = 0; i < count; ++i) size += Line(i).size() + ALineBreak.size();
  ADest.reserve(size + AMore);
  // Sized once and copied into: no capacity check per piece.
  const size_t start = ADest.size();
  ADest.resize(size);
  char* out = ADest.data() + start;
  for (int i = 0; i < count; ++i) {
    const String& line = Line(i);
    std::memcpy(out, line.data(), line.size());
    out += line.size();
    for (char c : ALineBreak) *out++ = c;
  }
}

bool TIdHeaderList::AssignToStrings(TStrings& dest) const {
  if (dynamic_cast<TIdHeaderList*>(&dest)) return false;
  dest.BeginUpdate();
  dest.Clear();
  ConvertToStdValues(dest);
  dest.EndUpdate();
  return true;
}

TIdHeaderQuotingType TIdHeaderList::ParamQuoteType(std::string_view AName) const {
  // HTTP quotes every header alike: no name to look at.
  if (FQuoteType != QuoteRFC822 && FQuoteType != QuoteMIME) return FQuoteType;
  bool mimeHeader = SameText(AName, "Content-Type") || SameText(AName, "Content-Disposition");
  if (FQuoteType == QuoteRFC822 && mimeHeader) return QuoteMIME;
  if (FQuoteType == QuoteMIME && !mimeHeader) return QuoteRFC822;
  return FQuoteType;
}

String TIdHeaderList::GetParam(const String& AName, const String& AParam) const {
  int i = IndexOfName(AName);
  if (i < 0) return {};
  int next;
  return HeaderSubItemValue(ValueAt(i, next), AParam, ParamQuoteType(AName));
}

String TIdHeaderList::GetAllParams(const String& AName) const {
  String value = GetValue(AName);
  size_t semi = value.find(';');
  return semi == String::npos ? String() : Trim(std::string_view(value).substr(semi + 1));
}

void TIdHeaderList::SetParam(const String& AName, const String& AParam, const String& AValue) {
  SetValue(AName, ReplaceHeaderParam(GetValue(AName), AParam, AValue, ParamQuoteType(AName)));
}

void TIdHeaderList::SetAllParams(const String& AName, const String& AValue) {
  if (IndexOfName(AName) < 0) return;
  String value = HeaderMainValue(GetValue(AName));
  if (!AValue.empty()) value += "; " + AValue;
  SetValue(AName, value);
}

}  // namespace nyx
