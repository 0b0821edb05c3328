// Runtime base: TStrings and TStringList.
//
// A list of texts, each with an object slot (a pointer, or an integer stored
// with AddObjectInt), names and values ("name=value" with a settable
// separator), delimited and comma text, and Text joined with CR LF after
// every line, because that text goes on the wire. Setting Text splits at
// CR LF, CR or LF. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Objects.h"

namespace nyx {

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

class TStrings : public TPersistent {
  NYX_CLASSNAME(TStrings)
 public:
  // ---- the storage every list provides ----
  virtual int Count() const = 0;
  virtual const String& Get(int index) const = 0;
  virtual void Put(int index, const String& s) = 0;
  virtual TObject* GetObject(int index) const = 0;
  virtual void PutObject(int index, TObject* obj) = 0;
  virtual void Insert(int index, const String& s) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;

  // ---- built on it ----
  const String& operator[](int index) const { return Get(index); }
  const String& Strings(int index) const { return Get(index); }
  virtual int Add(const String& s);
  // On a sorted list that ignores duplicates, adding a present text changes
  // nothing (the object is not stored) and returns the present index.
  virtual int AddObject(const String& s, TObject* obj);
  // Adds "name<separator>value".
  int AddPair(const String& name, const String& value) { return Add(name + NameValueSeparator + value); }
  // Stores an integer in the object slot (offsets, flags).
  int AddObjectInt(const String& s, intptr_t value) {
    return AddObject(s, reinterpret_cast<TObject*>(value));
  }
  intptr_t GetObjectInt(int index) const { return reinterpret_cast<intptr_t>(GetObject(index)); }
  void InsertObject(int index, const String& s, TObject* obj);
  virtual void AddStrings(const TStrings& other);
  void AddStrings(const std::vector<String>& lines);
  void Append(const String& s) { Add(s); }
  void SetStrings(int index, const String& s) { Put(index, s); }
  TObject* Objects(int index) const { return GetObject(index); }
  virtual void Exchange(int a, int b);
  void Move(int from, int to);
  virtual int IndexOf(const String& s) const;
  int IndexOfObject(const TObject* obj) const;
  bool Equals(const TStrings& other) const;
  bool Empty() const { return Count() == 0; }

  // Names and values.
  int IndexOfName(const String& name) const;
  String Names(int index) const;
  String Values(const String& name) const;
  // An empty value removes the entry; a missing name is added.
  void SetValue(const String& name, const String& value);
  // "" for a negative index or an item without the separator.
  String ValueFromIndex(int index) const;
  void SetValueFromIndex(int index, const String& value);
  String GetNameValueSeparator() const { return String(1, NameValueSeparator); }

  // Whole-list texts.
  String Text() const;
  void SetText(std::string_view text);
  String DelimitedText() const;
  void SetDelimitedText(std::string_view text);
  String CommaText() const;
  void SetCommaText(std::string_view text);
  std::vector<String> ToVector() const;

  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  void Assign(const TPersistent* source) override;
  void Assign(const TStrings& source) { Assign(&source); }

  char NameValueSeparator = '=';
  char Delimiter = ',';
  char QuoteChar = '"';
  bool StrictDelimiter = false;
  String LineBreak = "\r\n";
  bool CaseSensitive = false;
  std::function<void(TObject* sender)> OnChange;

 protected:
  int CompareStrings(const String& a, const String& b) const;
  virtual void Changed();
  // Assign's hook for a list whose lines are not plain entries (a header
  // list): it fills dest its own way and returns true, or returns false for
  // a line-by-line copy.
  virtual bool AssignToStrings(TStrings& /*dest*/) const { return false; }
  static String ExtractName(const String& s, char separator);

 private:
  int FUpdateCount = 0;
};

class TStringList : public TStrings {
  NYX_CLASSNAME(TStringList)
 public:
  TStringList() = default;
  explicit TStringList(bool ownsObjects) : FOwnsObjects(ownsObjects) {}
  TStringList(std::initializer_list<String> lines);
  ~TStringList() override;

  int Count() const override { return int(FItems.size()); }
  const String& Get(int index) const override;
  void Put(int index, const String& s) override;
  TObject* GetObject(int index) const override;
  void PutObject(int index, TObject* obj) override;
  void Insert(int index, const String& s) override;
  void Delete(int index) override;
  void Clear() override;
  int Add(const String& s) override;
  int AddObject(const String& s, TObject* obj) override;
  void Exchange(int a, int b) override;
  int IndexOf(const String& s) const override;
  // Copies a string list's Sorted, Duplicates and CaseSensitive as well.
  void Assign(const TPersistent* source) override;
  using TStrings::Assign;

  // Binary search of a sorted list: true with the index when found, false
  // with the insertion index otherwise.
  bool Find(const String& s, int& index) const;
  void Sort();
  void CustomSort(const std::function<int(const TStringList&, int, int)>& compare);

  bool Sorted() const { return FSorted; }
  void SetSorted(bool value);
  TDuplicates Duplicates = dupIgnore;
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool value) { FOwnsObjects = value; }
  void SetCaseSensitive(bool value);

 protected:
  // A line taken over without a copy, for subclasses that build each line
  // themselves (a header list). Same checks as Insert and Put.
  void InsertText(int index, String&& s);
  void PutText(int index, String&& s);
  // InsertText at the end, without the index check.
  void AppendText(String&& s);
  // Get without the virtual call and the index check, for loops over
  // 0..Count()-1 in subclasses.
  const String& Line(int index) const noexcept { return FItems[size_t(index)].Text; }
  // The same, for a subclass that takes a line's room before it clears.
  String& MutableLine(int index) noexcept { return FItems[size_t(index)].Text; }

 private:
  struct Item {
    String Text;
    TObject* Object = nullptr;
  };

 protected:
  // Lines a list let go of with their heap room, for a subclass that writes
  // its next lines into that room (a header list written for every answer).
  class TLineRoom {
   public:
    bool Empty() const { return FItems.empty(); }
    // The room of the last line let go of, emptied.
    String Take() {
      String line = std::move(FItems.back().Text);
      FItems.pop_back();
      line.clear();
      return line;
    }

   private:
    friend class TStringList;
    std::vector<Item> FItems;
  };
  // Clear, the lines going to ARoom rather than freed, up to AMaxLines in
  // all: a list of that many lines at most hands them over in one swap when
  // ARoom holds none. A list that owns its objects clears as Clear does.
  void ClearInto(TLineRoom& ARoom, size_t AMaxLines);

 private:
  // Lists are mostly short: room for a few lines at once instead of
  // growing one by one from nothing.
  void Grow() {
    if (FItems.size() == FItems.capacity() && FItems.capacity() < 8) FItems.reserve(8);
  }
  void CheckIndex(int index) const;
  void InsertAt(size_t at, String&& s);
  int InsertSorted(const String& s, TObject* obj);
  std::vector<Item> FItems;
  bool FSorted = false;
  bool FOwnsObjects = false;
};

}  // namespace nyx
