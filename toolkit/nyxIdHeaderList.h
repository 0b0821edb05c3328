// TIdHeaderList: the header lines of an HTTP request or response, a MIME part
// or an authentication challenge, one list entry per raw line ("Name: value",
// or a continuation line that begins with a tab or a space), with access by
// header name (case ignored), folding and unfolding of long lines, and access
// to the parameters inside a value.
//
// Header lines go on the wire as they stand, so no entry ever holds a CR or
// LF: each one written into the list (raw or through AddValue/SetValue) has
// them replaced by blanks, which keeps a value from smuggling in a header or
// ending the header block (response splitting).
//
// Not thread-safe, like the string list it is. Index preconditions raise
// EStringListError as the base list does.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/StringList.h"
#include "toolkit/nyxIdHeaderValues.h"

namespace nyx {

// Names read together by GetValues, indexed once by the low five bits of
// their first letters (a letter's case aside), so that each line is
// compared only with the names that may match it: a record that reads the
// same names from every head keeps one. The first 64 names are indexed
// (GetValues looks the others up one by one); the names' text must outlive
// the index.
class TIdHeaderNames {
 public:
  explicit TIdHeaderNames(std::span<const std::string_view> ANames);
  std::span<const std::string_view> Names() const { return FNames; }
  // The names, a bit each, that may be AName.
  uint64_t Candidates(std::string_view AName) const {
    return AName.empty() ? FUnnamed : FByFirst[uint8_t(AName[0]) & 31];
  }

 private:
  std::span<const std::string_view> FNames;
  uint64_t FByFirst[32] = {};
  uint64_t FUnnamed = 0;
};

class TIdHeaderList : public TStringList {
  NYX_CLASSNAME(TIdHeaderList)
 public:
  explicit TIdHeaderList(TIdHeaderQuotingType AQuoteType = QuoteHTTP);

  // Raw lines; CR and LF become blanks. A copy goes into kept room
  // (KeepLineRoom) when there is some.
  int Add(const String& s) override;
  // A line taken over without a copy (a parsed head handed on).
  int Add(String&& s);
  void Insert(int index, const String& s) override;
  void Put(int index, const String& s) override;

  // Index of the first line whose name is AName (case ignored), or -1.
  int IndexOfName(std::string_view AName) const;
  // The name of line Index: the text before the separator, untrimmed; empty
  // when the line has none.
  String GetName(int Index) const;
  // The value of the first header AName, continuation lines joined by one
  // blank when UnfoldLines; empty when absent.
  String GetValue(std::string_view AName) const;
  // Whether GetValue(AName) is not empty, without making the value.
  bool HasValue(std::string_view AName) const;
  // GetValue of each of ANames into AValues (same size) in one pass over the
  // lines: a record reading two dozen headers scans its lines once.
  void GetValues(std::span<const std::string_view> ANames, std::span<String> AValues) const;
  // The same into the strings AValues point at (a record's own fields).
  void GetValues(std::span<const std::string_view> ANames, std::span<String* const> AValues) const;
  // The same with the names indexed beforehand.
  void GetValues(const TIdHeaderNames& ANames, std::span<String* const> AValues) const;
  // Appends a header (folded when FoldLines); nothing when either is empty.
  void AddValue(std::string_view AName, std::string_view AValue);
  // Replaces the first header AName (or appends it); an empty AValue removes
  // it with its continuation lines.
  void SetValue(const String& AName, const String& AValue);
  // Adds the value of every header AName, in order, to ADest.
  void Extract(const String& AName, TStrings& ADest) const;
  // Every header as a name=value entry of ADest (ADest's own separator).
  void ConvertToStdValues(TStrings& ADest) const;
  // Every name=value entry of ASrc through AddValue.
  void AddStdValues(const TStrings& ASrc);
  // A header list's lines are copied as they are; any other list is taken
  // as name=value entries (AddStdValues). Assign from any list goes through
  // here, and a plain list assigned from a header list gets the headers as
  // name=value entries (ConvertToStdValues), each value unfolded.
  void AddStrings(const TStrings& Strings) override;
  using TStringList::AddStrings;

  // Parameters of a header's value (Content-Type's charset, ...), with the
  // list's quoting type; for QuoteRFC822 and QuoteMIME, Content-Type and
  // Content-Disposition use the MIME rules and other headers RFC 822's.
  String GetParam(const String& AName, const String& AParam) const;
  String GetAllParams(const String& AName) const;
  void SetParam(const String& AName, const String& AParam, const String& AValue);
  void SetAllParams(const String& AName, const String& AValue);

  const String& GetNameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(const String& value);
  TIdHeaderQuotingType QuoteType() const { return FQuoteType; }

  // Clear keeps the room of a few lines for the lines written next (a
  // record that writes its headers afresh for every answer); off, a cleared
  // list holds nothing.
  bool KeepLineRoom = false;
  void Clear() override;

  bool UnfoldLines = true;
  bool FoldLines = true;
  // 78, or never by length for QuoteHTTP (obs-fold is deprecated in HTTP).
  int32_t FoldLength = 78;

  // How the parameters of header AName are quoted in this list.
  TIdHeaderQuotingType ParamQuoteType(std::string_view AName) const;

  // Every line followed by ALineBreak, appended to ADest with room reserved
  // for AMore bytes after them: a head written into one string.
  void AppendLines(String& ADest, std::string_view ALineBreak, size_t AMore = 0) const;

 protected:
  bool AssignToStrings(TStrings& dest) const override;

 private:
  // The separator less its trailing blanks (":"), or all of it when it is
  // only blanks.
  std::string_view NameSeparator() const { return std::string_view(FNameValueSeparator).substr(0, FNameSeparatorSize); }
  bool IsContinuation(int index) const;
  // The value starting at line index; next gets the first line after it.
  String ValueAt(int index, int& next) const;
  // The same with first, the text after the separator on line index.
  String ValueFrom(int index, std::string_view first, int& next) const;
  // A cleared line's room (KeepLineRoom), or an empty string.
  String SpareLine();
  // GetValues into AValueAt(k), the string of name k; ACandidates(name) are
  // the names, a bit each, that may be name.
  template <typename TCandidates, typename TValueAt>
  void ReadValues(std::span<const std::string_view> ANames, TCandidates ACandidates, TValueAt AValueAt) const;
  // ReadValues with the names indexed for a list of a few lines or more;
  // fewer are matched against every name's length and first letter, which
  // costs less than the index.
  template <typename TValueAt>
  void ReadValues(std::span<const std::string_view> ANames, TValueAt AValueAt) const;
  void DeleteContinuations(int index);
  // Writes name + separator + value at index (replacing the line there when
  // replace), folded into consecutive lines when FoldLines.
  void WriteHeader(int index, bool replace, std::string_view AName, std::string_view AValue);

  String FNameValueSeparator = ": ";
  size_t FNameSeparatorSize = 1;
  TIdHeaderQuotingType FQuoteType;
  // Cleared lines' room (KeepLineRoom), taken by WriteHeader and Add.
  TLineRoom FSpareLines;
};

}  // namespace nyx
