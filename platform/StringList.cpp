/*
 * Keeps an ordered list of texts with an object slot beside each, and converts it to and from
 * line, delimited and name=value text. The general operations are written against a few virtual
 * storage calls, which the vector-backed list implements and in places overrides with faster or
 * order-aware versions. Changes end in Changed, which stays silent while an update is open, so
 * bulk work is bracketed by BeginUpdate and EndUpdate to notify once. A sorted list is searched by
 * halving and therefore refuses inserts and replacements at a chosen index; adding finds the place
 * itself. Objects are freed by Delete and Clear when the list owns them, not when a slot is
 * overwritten.
 */
#include "platform/StringList.h"

#include <algorithm>

#include "platform/Owned.h"

namespace nyx {

// ---- TStrings -------------------------------------------------------------------

int TStrings::Add(const String& s) {
  int index = Count();
  Insert(index, s);
  return index;
}

int TStrings::AddObject(const String& s, TObject* obj) {
  int index = Add(s);
  PutObject(index, obj);
  return index;
}

void TStrings::InsertObject(int index, const String& s, TObject* obj) {
  Insert(index, s);
  PutObject(index, obj);
}

void TStrings::AddStrings(const TStrings& other) {
  BeginUpdate();
  for (int i = 0; i < other.Count(); ++i) AddObject(other.Get(i), other.GetObject(i));
  EndUpdate();
}

void TStrings::AddStrings(const std::vector<String>& lines) {
  BeginUpdate();
  for (const String& s : lines) Add(s);
  EndUpdate();
}

void TStrings::Exchange(int a, int b) {
  // A copy, not a reference: the first Put overwrites the text that Get(a) refers to.
  String sa = Get(a);
  TObject* oa = GetObject(a);
  Put(a, Get(b));
  PutObject(a, GetObject(b));
  Put(b, sa);
  PutObject(b, oa);
}

void TStrings::Move(int from, int to) {
  if (from == to) return;
  String s = Get(from);
  TObject* o = GetObject(from);
  BeginUpdate();
  // Detach the object first, or a list that owns its objects frees it.
  PutObject(from, nullptr);
  Delete(from);
  // to counts positions after the removal: in A B C D, moving 0 to 2 leaves B C D and then gives B
  // C A D.
  InsertObject(to, s, o);
  EndUpdate();
}

int TStrings::CompareStrings(const String& a, const String& b) const {
  // Searching and sorting both compare through here, so they agree on which texts are equal.
  return CaseSensitive ? CompareStr(a, b) : CompareText(a, b);
}

int TStrings::IndexOf(const String& s) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(Get(i), s) == 0) return i;
  return -1;
}

int TStrings::IndexOfObject(const TObject* obj) const {
  for (int i = 0; i < Count(); ++i)
    if (GetObject(i) == obj) return i;
  return -1;
}

bool TStrings::Equals(const TStrings& other) const {
  // Compares texts byte for byte whatever CaseSensitive says, and ignores the objects.
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (Get(i) != other.Get(i)) return false;
  return true;
}

String TStrings::ExtractName(const String& s, char separator) {
  size_t p = s.find(separator);
  return p == String::npos ? String() : s.substr(0, p);
}

int TStrings::IndexOfName(const String& name) const {
  for (int i = 0; i < Count(); ++i) {
    const String& s = Get(i);
    size_t p = s.find(NameValueSeparator);
    // A line without the separator has no name and can't match, not even an empty name. The first
    // match wins.
    if (p != String::npos && CompareStrings(s.substr(0, p), name) == 0) return i;
  }
  return -1;
}

String TStrings::Names(int index) const { return ExtractName(Get(index), NameValueSeparator); }

String TStrings::Values(const String& name) const {
  int i = IndexOfName(name);
  // A missing name and an entry with nothing after its separator both give "".
  return i >= 0 ? ValueFromIndex(i) : String();
}

void TStrings::SetValue(const String& name, const String& value) {
  int i = IndexOfName(name);
  if (!value.empty()) {
    if (i < 0) {
      Add(name + NameValueSeparator + value);
    } else if (const auto* sl = dynamic_cast<const TStringList*>(this); sl && sl->Sorted()) {
      // A sorted list refuses Put; replacing the entry keeps it sorted.
      TObject* obj = GetObject(i);
      BeginUpdate();
      // Emptied before Delete, or an owning list would free the object that is about to be added
      // again.
      PutObject(i, nullptr);
      Delete(i);
      AddObject(name + NameValueSeparator + value, obj);
      EndUpdate();
    } else {
      Put(i, name + NameValueSeparator + value);
    }
  } else if (i >= 0) {
    Delete(i);
  }
}

String TStrings::ValueFromIndex(int index) const {
  if (index < 0) return String();
  const String& s = Get(index);
  size_t p = s.find(NameValueSeparator);
  // Splits at the first separator, so "a=b=c" has the value "b=c".
  return p == String::npos ? String() : s.substr(p + 1);
}

void TStrings::SetValueFromIndex(int index, const String& value) {
  if (!value.empty()) {
    // The new line is empty and so has no name; Put then turns it into the separator followed by
    // the value.
    if (index < 0) index = Add(String());
    Put(index, Names(index) + NameValueSeparator + value);
  } else if (index >= 0) {
    Delete(index);
  }
}

String TStrings::Text() const {
  String out;
  for (int i = 0; i < Count(); ++i) {
    out += Get(i);
    out += LineBreak;
  }
  return out;
}

void TStrings::SetText(std::string_view text) {
  BeginUpdate();
  Clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    Add(String(text.substr(start, i - start)));
    // CR and then LF are skipped together, so CR LF ends one line while LF CR ends two. A break at
    // the very end adds no empty line, which lets the result of Text be read back unchanged.
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  EndUpdate();
}

String TStrings::DelimitedText() const {
  // A lone empty item is written as two quote characters, since an empty result already stands for
  // an empty list.
  if (Count() == 1 && Get(0).empty()) return String(2, QuoteChar);
  String out;
  for (int i = 0; i < Count(); ++i) {
    const String& s = Get(i);
    bool quote = false;
    // The cast to uint8_t matters where char is signed: UTF-8 bytes above 0x7F would be negative
    // and count as blanks.
    for (char c : s)
      if ((!StrictDelimiter && uint8_t(c) <= ' ') || c == QuoteChar || c == Delimiter) {
        quote = true;
        break;
      }
    if (i > 0) out += Delimiter;
    out += quote ? QuotedStr(s, QuoteChar) : s;
  }
  return out;
}

void TStrings::SetDelimitedText(std::string_view text) {
  // NUL counts as a blank: the original stopped there, and a character that
  // is neither part of an item nor skipped would never be consumed.
  auto isBlank = [&](size_t p) { return p < text.size() && uint8_t(text[p]) <= ' '; };
  BeginUpdate();
  Clear();
  size_t p = 0;
  if (!StrictDelimiter)
    while (isBlank(p)) ++p;
  // Each pass adds an item. Without StrictDelimiter blanks separate items too, so "a b,c" gives a,
  // b and c; with it the items are "a b" and "c".
  while (p < text.size()) {
    String s;
    if (text[p] == QuoteChar) {
      // Quoted item: doubled quotes stand for one.
      ++p;
      while (p < text.size()) {
        if (text[p] == QuoteChar) {
          // A quote followed by another is text, a single one closes the item. If the text ends
          // first, what was gathered is still added.
          if (p + 1 < text.size() && text[p + 1] == QuoteChar) {
            s += QuoteChar;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        s += text[p++];
      }
    } else {
      size_t start = p;
      while (p < text.size() && (StrictDelimiter || uint8_t(text[p]) > ' ') && text[p] != Delimiter) ++p;
      s.assign(text.substr(start, p - start));
    }
    Add(s);
    if (!StrictDelimiter)
      while (isBlank(p)) ++p;
    if (p < text.size() && text[p] == Delimiter) {
      // A delimiter as the last character is followed by one more empty item: "a," gives "a" and
      // "". The loop ends with the text and would not add it.
      if (p + 1 == text.size()) Add(String());
      ++p;
      if (!StrictDelimiter)
        while (isBlank(p)) ++p;
    }
  }
  EndUpdate();
}

String TStrings::CommaText() const {
  // Works on a copy because this method is const and the separators must be fixed. The copy
  // doesn't own the objects it receives, so its destructor leaves them alone.
  TStringList tmp;
  tmp.Delimiter = ',';
  tmp.QuoteChar = '"';
  tmp.StrictDelimiter = false;
  tmp.AddStrings(*this);
  return tmp.DelimitedText();
}

void TStrings::SetCommaText(std::string_view text) {
  // Restores the list's own settings even when adding raises (dupError).
  auto restore = OnScopeExit([this, d = Delimiter, q = QuoteChar, strict = StrictDelimiter] {
    Delimiter = d;
    QuoteChar = q;
    StrictDelimiter = strict;
  });
  Delimiter = ',';
  QuoteChar = '"';
  StrictDelimiter = false;
  SetDelimitedText(text);
}

std::vector<String> TStrings::ToVector() const {
  std::vector<String> v;
  v.reserve(size_t(Count()));
  for (int i = 0; i < Count(); ++i) v.push_back(Get(i));
  return v;
}

void TStrings::EndUpdate() {
  // Updates nest, and just the outermost end notifies, even if nothing changed in between. A
  // surplus call is ignored.
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TStrings::Changed() {
  if (FUpdateCount == 0 && OnChange) OnChange(this);
}

void TStrings::Assign(const TPersistent* source) {
  if (auto* src = dynamic_cast<const TStrings*>(source)) {
    // The source may fill this list itself through its hook; then nothing below runs, the copying
    // of separators included.
    if (src == this || src->AssignToStrings(*this)) return;
    BeginUpdate();
    Clear();
    NameValueSeparator = src->NameValueSeparator;
    Delimiter = src->Delimiter;
    QuoteChar = src->QuoteChar;
    StrictDelimiter = src->StrictDelimiter;
    LineBreak = src->LineBreak;
    AddStrings(*src);
    EndUpdate();
    return;
  }
  TPersistent::Assign(source);
}

// ---- TStringList ------------------------------------------------------------------

TStringList::TStringList(std::initializer_list<String> lines) {
  for (const String& s : lines) Add(s);
}

TStringList::~TStringList() {
  // Cleared first so that no handler is called with a list that is being destroyed.
  OnChange = nullptr;
  Clear();
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || size_t(index) >= FItems.size())
    throw EStringListError("List index out of bounds (" + IntToStr(index) + ")");
}

const String& TStringList::Get(int index) const {
  CheckIndex(index);
  return FItems[size_t(index)].Text;
}

void TStringList::Put(int index, const String& s) { PutText(index, String(s)); }

void TStringList::PutText(int index, String&& s) {
  // A replaced text could break the order that Find relies on.
  if (FSorted) throw EStringListError("Operation not allowed on sorted list");
  CheckIndex(index);
  FItems[size_t(index)].Text = std::move(s);
  Changed();
}

TObject* TStringList::GetObject(int index) const {
  CheckIndex(index);
  return FItems[size_t(index)].Object;
}

void TStringList::PutObject(int index, TObject* obj) {
  CheckIndex(index);
  // Allowed on a sorted list, as order depends on the text alone. The previous object is not freed
  // even by an owning list; Move and SetValue use this to detach one.
  FItems[size_t(index)].Object = obj;
  Changed();
}

void TStringList::Insert(int index, const String& s) { InsertText(index, String(s)); }

void TStringList::InsertText(int index, String&& s) {
  // An index equal to Count appends. A sorted list skips this check because InsertAt refuses it
  // with its own message.
  if (!FSorted && (index < 0 || size_t(index) > FItems.size()))
    throw EStringListError("List index out of bounds (" + IntToStr(index) + ")");
  InsertAt(size_t(index), std::move(s));
}

void TStringList::AppendText(String&& s) { InsertAt(FItems.size(), std::move(s)); }

void TStringList::InsertAt(size_t at, String&& s) {
  if (FSorted) throw EStringListError("Operation not allowed on sorted list");
  Grow();
  FItems.insert(FItems.begin() + std::ptrdiff_t(at), Item{std::move(s), nullptr});
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  // Taken out of the list before it is freed, so the list holds no pointer to it while its
  // destructor runs.
  TObject* obj = FItems[size_t(index)].Object;
  FItems.erase(FItems.begin() + index);
  if (FOwnsObjects) TObject::Free(obj);
  Changed();
}

void TStringList::Clear() {
  if (FItems.empty()) return;
  if (!FOwnsObjects) {
    // The room stays for the next lines (a header list per request).
    FItems.clear();
    Changed();
    return;
  }
  std::vector<Item> items;
  // The list is already empty while its objects are freed, so a destructor that looks at it finds
  // no dangling pointers.
  items.swap(FItems);
  for (Item& it : items) TObject::Free(it.Object);
  Changed();
}

void TStringList::ClearInto(TLineRoom& ARoom, size_t AMaxLines) {
  if (FItems.empty()) return;
  if (FOwnsObjects) {
    Clear();
    return;
  }
  if (ARoom.FItems.empty() && FItems.size() <= AMaxLines) {
    // The room's empty vector keeps its capacity for the next lines.
    FItems.swap(ARoom.FItems);
  } else {
    // Lines short enough to live inside the string have no room to keep.
    for (Item& it : FItems)
      if (ARoom.FItems.size() < AMaxLines && it.Text.capacity() > String().capacity())
        ARoom.FItems.push_back(Item{std::move(it.Text), nullptr});
    // Frees the lines that were not moved; the vector keeps its capacity for refilling.
    FItems.clear();
  }
  Changed();
}

int TStringList::Add(const String& s) { return AddObject(s, nullptr); }

int TStringList::AddObject(const String& s, TObject* obj) {
  // Duplicates has no effect on an unsorted list; the text is appended in any case.
  if (!FSorted) {
    Grow();
    FItems.push_back(Item{s, obj});
    Changed();
    return int(FItems.size()) - 1;
  }
  return InsertSorted(s, obj);
}

int TStringList::InsertSorted(const String& s, TObject* obj) {
  int index;
  // Find sets index either way: to the match, or to the place that keeps the order. With dupAccept
  // a match is the first of its equals, so the new line goes in front of them.
  if (Find(s, index)) {
    if (Duplicates == dupIgnore) return index;
    if (Duplicates == dupError) throw EStringListError("String list does not allow duplicates");
  }
  FItems.insert(FItems.begin() + index, Item{s, obj});
  Changed();
  return index;
}

void TStringList::Exchange(int a, int b) {
  CheckIndex(a);
  CheckIndex(b);
  std::swap(FItems[size_t(a)], FItems[size_t(b)]);
  Changed();
}

void TStringList::Assign(const TPersistent* source) {
  if (auto* src = dynamic_cast<const TStringList*>(source)) {
    if (src == this) return;
    BeginUpdate();
    // Unsorted while copying, so the source's order and duplicates survive.
    FSorted = false;
    Duplicates = src->Duplicates;
    CaseSensitive = src->CaseSensitive;
    // Its own BeginUpdate and EndUpdate nest inside this one, so OnChange fires after FSorted is
    // restored.
    TStrings::Assign(source);
    // Set directly, without Sort: a sorted source's lines are already in order under the
    // CaseSensitive copied above.
    FSorted = src->FSorted;
    EndUpdate();
    return;
  }
  TStrings::Assign(source);
}

int TStringList::IndexOf(const String& s) const {
  if (!FSorted) return TStrings::IndexOf(s);
  int index;
  return Find(s, index) ? index : -1;
}

bool TStringList::Find(const String& s, int& index) const {
  int lo = 0, hi = int(FItems.size()) - 1;
  bool found = false;
  // Needs the lines in CompareStrings order and doesn't check FSorted. Looking for "b" in "a", "c"
  // ends with lo at 1, the insertion index. With dupAccept a match keeps searching to the left: in
  // a b b c, "b" is hit at 1, then "a" is passed and 1 is reported.
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = CompareStrings(FItems[size_t(mid)].Text, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // With duplicates accepted the first one is reported.
        if (Duplicates != dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

void TStringList::Sort() {
  // Stable, so lines that compare equal keep their order, and each object moves with its text.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const Item& a, const Item& b) { return CompareStrings(a.Text, b.Text) < 0; });
  Changed();
}

void TStringList::CustomSort(const std::function<int(const TStringList&, int, int)>& compare) {
  // Sort indexes against the unchanged list, then apply the order.
  std::vector<int> order(FItems.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  // compare receives indexes into the unchanged list and returns a negative number when the first
  // goes before the second. An order of 2, 0, 1 puts the third line first.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return compare(*this, a, b) < 0; });
  std::vector<Item> sorted;
  sorted.reserve(FItems.size());
  for (int i : order) sorted.push_back(FItems[size_t(i)]);
  FItems.swap(sorted);
  Changed();
}

void TStringList::SetSorted(bool value) {
  if (value == FSorted) return;
  // Sorted before the flag is set, so Find can rely on the order from then on. Duplicates already
  // present stay; clearing the flag leaves the lines where they are.
  if (value) Sort();
  FSorted = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (value == CaseSensitive) return;
  CaseSensitive = value;
  // The flag changes what counts as ordered, so a sorted list must be sorted again; assigning the
  // CaseSensitive field directly skips this step.
  if (FSorted) Sort();
}

}  // namespace nyx
