/*
 * Pins down the behaviour of TStringList as a plain list, a name=value table, a sorted set and a
 * parser and writer of delimited and line-based text. Settings such as Sorted, Duplicates,
 * Delimiter and StrictDelimiter change what the same calls do, so the tests set them before adding
 * or parsing. Object slots are checked for ownership by counting live instances, and changes by
 * counting notifications. Most rules are given as tables of input and expected lines, with
 * ToVector as the common view of the content.
 */
#include <gtest/gtest.h>

#include "platform/StringList.h"

using namespace nyx;

namespace {

using Lines = std::vector<String>;

// Number of TCounted objects alive, raised by the constructor and lowered by the destructor, so a
// leak or an early free shows up as a wrong count. The ownership test relies on it being 0 at the
// start.
int gAlive = 0;
class TCounted : public TObject {
 public:
  TCounted() { ++gAlive; }
  ~TCounted() override { --gAlive; }
};

}  // namespace

// A line counts as a pair when it contains the separator, so "Empty=" has a name with an empty
// value while "NoSeparator" has no name. Values gives "" for both; IndexOfName tells them apart.
TEST(TStringList, NamesAndValues) {
  TStringList l;
  l.Add("Host=example.org");
  l.Add("Empty=");
  l.Add("NoSeparator");
  l.Add("Key=a=b");
  EXPECT_EQ(l.Values("host"), "example.org");  // names ignore case
  EXPECT_EQ(l.Values("Key"), "a=b");           // value after the first separator
  EXPECT_EQ(l.Values("Empty"), "");
  EXPECT_EQ(l.Values("NoSeparator"), "");      // not a name
  EXPECT_EQ(l.IndexOfName("NoSeparator"), -1);
  EXPECT_EQ(l.Names(0), "Host");
  EXPECT_EQ(l.Names(2), "");
  EXPECT_EQ(l.ValueFromIndex(2), "");
  // Reading a value at a bad index gives "", unlike Get, which raises.
  EXPECT_EQ(l.ValueFromIndex(-1), "");

  l.SetValue("HOST", "other");  // replaces in place, with the name as given
  EXPECT_EQ(l[0], "HOST=other");
  l.SetValue("New", "1");       // missing name is added
  EXPECT_EQ(l[l.Count() - 1], "New=1");
  l.SetValue("Host", "");       // empty value deletes
  EXPECT_EQ(l.IndexOfName("Host"), -1);
  l.SetValue("Absent", "");     // and a missing one stays missing
  EXPECT_EQ(l.ToVector(), (Lines{"Empty=", "NoSeparator", "Key=a=b", "New=1"}));

  l.SetValueFromIndex(0, "x");
  EXPECT_EQ(l[0], "Empty=x");
  // An empty value deletes the line here as it does in SetValue, so the next line moves up to
  // index 0.
  l.SetValueFromIndex(0, "");
  EXPECT_EQ(l[0], "NoSeparator");

  // On a sorted list the entry is replaced and stays in order.
  TStringList sorted;
  sorted.SetSorted(true);
  sorted.AddObjectInt("b=1", 7);
  sorted.Add("c=2");
  // The name matches without regard to case and the new line replaces "b=1". The integer 7 stored
  // with the old line must stay with the new one.
  sorted.SetValue("B", "9");
  EXPECT_EQ(sorted.ToVector(), (Lines{"B=9", "c=2"}));
  EXPECT_EQ(sorted.GetObjectInt(0), 7);

  TStringList h;
  h.NameValueSeparator = ':';
  // The blank after the colon belongs to the value: it is neither added on writing nor removed on
  // reading.
  h.AddPair("Content-Type", " text/html");
  EXPECT_EQ(h[0], "Content-Type: text/html");
  EXPECT_EQ(h.Values("content-type"), " text/html");
  EXPECT_EQ(h.GetNameValueSeparator(), ":");
}

// An item is quoted when it could not be read back otherwise: it holds the delimiter or a quote,
// or, when not strict, a blank or control character. Quotes inside are doubled. A single empty
// item is written as two quotes to keep it apart from an empty list, which gives no text; two
// empty items need no quotes, as the comma already shows them.
TEST(TStringList, DelimitedTextOut) {
  struct Case { Lines lines; char delimiter; bool strict; const char* expected; } cases[] = {
      {{"a", "b"}, ',', false, "a,b"},
      {{"a b", "c"}, ',', false, "\"a b\",c"},        // blanks force quotes unless strict
      {{"a b", "c"}, ',', true, "a b,c"},
      {{"a,b", "c"}, ',', true, "\"a,b\",c"},         // the delimiter always does
      {{"say \"hi\""}, ',', false, "\"say \"\"hi\"\"\""},
      {{""}, ',', false, "\"\""},                     // one empty item
      {{"", ""}, ',', false, ","},
      {{"a", ""}, ';', false, "a;"},
      {{}, ',', false, ""},
      {{"tab\there"}, ',', false, "\"tab\there\""},
  };
  for (const auto& c : cases) {
    TStringList l;
    l.Delimiter = c.delimiter;
    l.StrictDelimiter = c.strict;
    l.AddStrings(c.lines);
    EXPECT_EQ(l.DelimitedText(), c.expected);
  }
}

// When not strict, blanks around items are dropped and blanks between words separate items; when
// strict, only the delimiter separates and blanks are kept. Text that is empty or all blanks gives
// no items in the non-strict form, while a lone comma gives two empty ones.
TEST(TStringList, DelimitedTextIn) {
  struct Case { const char* text; bool strict; Lines expected; } cases[] = {
      {"a,b,c", false, {"a", "b", "c"}},
      {" a , b ", false, {"a", "b"}},
      {"a b,c", false, {"a", "b", "c"}},              // blanks split when not strict
      {"a b,c", true, {"a b", "c"}},
      {" a , b ", true, {" a ", " b "}},
      {"\"a, b\",c", false, {"a, b", "c"}},
      {"\"say \"\"hi\"\"\"", false, {"say \"hi\""}},
      {"\"open", false, {"open"}},                    // unterminated quote runs to the end
      {"a,", false, {"a", ""}},                       // trailing delimiter adds an empty item
      {"a,,b", false, {"a", "", "b"}},
      {",", false, {"", ""}},
      {"\"\"", false, {""}},
      {"", false, {}},
      {"   ", false, {}},
      {std::string_view("a\0b", 3).data(), false, {"a"}},  // C string stops at NUL
  };
  for (const auto& c : cases) {
    TStringList l;
    // Has to be set before the text, because it decides how the text is split.
    l.StrictDelimiter = c.strict;
    l.SetDelimitedText(c.text);
    EXPECT_EQ(l.ToVector(), c.expected) << c.text;
  }
  // Embedded NUL in a view: ends an item like a blank and never loops.
  TStringList l;
  // The view is 6 bytes long, with a NUL after 'a' and another at the end; the last one adds no
  // empty item.
  l.SetDelimitedText(std::string_view("a\0b,c\0", 6));
  EXPECT_EQ(l.ToVector(), (Lines{"a", "b", "c"}));

  // Round trip through CommaText keeps the list's own delimiter settings.
  TStringList t;
  t.Delimiter = ';';
  t.QuoteChar = '\'';
  t.StrictDelimiter = true;
  // The comma form goes by its own rules: the blank splits "x y" although the list is strict, and
  // the double quotes are honoured although QuoteChar is an apostrophe.
  t.SetCommaText("x y,\"p,q\"");
  EXPECT_EQ(t.ToVector(), (Lines{"x", "y", "p,q"}));
  EXPECT_EQ(t.CommaText(), "x,y,\"p,q\"");
  EXPECT_EQ(t.Delimiter, ';');
  EXPECT_EQ(t.QuoteChar, '\'');
  EXPECT_TRUE(t.StrictDelimiter);
  // Back under the list's own settings the comma in "p,q" is ordinary text, so it needs no quotes.
  EXPECT_EQ(t.DelimitedText(), "x;y;p,q");
}

// The second "a" is refused halfway through parsing, and the list's own delimiter must be back in
// place after the exception has left SetCommaText.
TEST(TStringList, CommaTextRestoresSettingsWhenAddRaises) {
  TStringList l;
  l.SetSorted(true);
  l.Duplicates = dupError;
  l.Delimiter = ';';
  EXPECT_THROW(l.SetCommaText("a,a"), EStringListError);
  EXPECT_EQ(l.Delimiter, ';');
}

TEST(TStringList, TextUsesCrLfAfterEveryLine) {
  TStringList l;
  EXPECT_EQ(l.Text(), "");
  l.Add("a");
  l.Add("");
  l.Add("b");
  EXPECT_EQ(l.Text(), "a\r\n\r\nb\r\n");

  // CR LF, a lone CR and a lone LF each end one line. A break at the very end closes the last line
  // without starting another, so "\r\n" is one empty line and "a\r\nb\r\n" is two lines.
  struct Case { const char* text; Lines expected; } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR: two breaks
      {"\r\n", {""}},
      {"", {}},
      {"no break", {"no break"}},
  };
  for (const auto& c : cases) {
    // The same list is reused, which also shows that SetText replaces the earlier lines.
    l.SetText(c.text);
    EXPECT_EQ(l.ToVector(), c.expected) << c.text;
  }
}

TEST(TStringList, SortedAndDuplicates) {
  struct Case { TDuplicates dup; Lines expected; } cases[] = {
      {dupIgnore, {"a", "B", "c"}},
      {dupAccept, {"a", "b", "B", "c"}},  // a duplicate goes before the present ones
  };
  for (const auto& c : cases) {
    TStringList l;
    l.Duplicates = c.dup;
    l.SetSorted(true);
    // After "c", "B" and "a" the list is a, B, c. The "b" then equals "B" without regard to case:
    // dupIgnore drops it, dupAccept puts it at index 1, before "B".
    for (const char* s : {"c", "B", "a", "b"}) l.Add(s);
    EXPECT_EQ(l.ToVector(), c.expected);
  }
  TStringList l;
  l.Duplicates = dupError;
  l.SetSorted(true);
  l.Add("x");
  try {
    l.Add("X");
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "String list does not allow duplicates");
  }
  try {
    // The order decides the position in a sorted list, so calls that name a position, Insert and
    // Put, are refused.
    l.Insert(0, "a");
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "Operation not allowed on sorted list");
  }
  EXPECT_THROW(l.Put(0, "y"), EStringListError);

  // Sorting an existing list; case-sensitive compare re-sorts; "_" after letters.
  TStringList u{"b", "_x", "A", "a"};
  // Ignoring case, letters compare as capitals, which come before '_' (0x5F); "A" and "a" are
  // equal and keep their order.
  u.SetSorted(true);
  EXPECT_EQ(u.ToVector(), (Lines{"A", "a", "b", "_x"}));
  // Case-sensitive comparison goes by byte value, 'A' 0x41, '_' 0x5F, 'a' 0x61, so "_x" moves
  // between the two. The list re-sorts at once, without another SetSorted.
  u.SetCaseSensitive(true);
  EXPECT_EQ(u.ToVector(), (Lines{"A", "_x", "a", "b"}));
}

// Find reports the first match or, when there is none, the index where the text would be inserted.
// In b, d, d, d, f the missing "c" belongs at 1, "e" at 4 and "g" at 5, which equals Count.
TEST(TStringList, Find) {
  TStringList l;
  l.SetSorted(true);
  l.Duplicates = dupAccept;
  for (const char* s : {"b", "d", "d", "d", "f"}) l.Add(s);
  struct Case { const char* s; bool found; int index; } cases[] = {
      {"a", false, 0}, {"b", true, 0}, {"c", false, 1}, {"D", true, 1},  // first of the duplicates
      {"e", false, 4}, {"f", true, 4}, {"g", false, 5},
  };
  for (const auto& c : cases) {
    // Starts at a value that is no valid answer, so the check fails if Find leaves the index unset
    // for a missing text.
    int index = -1;
    EXPECT_EQ(l.Find(c.s, index), c.found) << c.s;
    EXPECT_EQ(index, c.index) << c.s;
  }
  EXPECT_EQ(l.IndexOf("f"), 4);
  EXPECT_EQ(l.IndexOf("zz"), -1);
  TStringList empty;
  int index = 7;
  EXPECT_FALSE(empty.Find("a", index));
  EXPECT_EQ(index, 0);
}

TEST(TStringList, ObjectsAndOwnership) {
  {
    // With true the list owns its objects: Delete frees one, and the destructor frees those left.
    TStringList l(true);
    l.AddObject("a", new TCounted);
    l.AddObject("b", new TCounted);
    l.AddObject("c", new TCounted);
    EXPECT_EQ(gAlive, 3);
    l.Delete(0);
    EXPECT_EQ(gAlive, 2);
    TObject* moved = l.GetObject(0);
    // Moving by deleting and inserting again would free the object on the way; the count of 2
    // rules that out.
    l.Move(0, 1);  // must not free the moved object
    EXPECT_EQ(gAlive, 2);
    EXPECT_EQ(l.GetObject(1), moved);
    EXPECT_EQ(l.IndexOfObject(moved), 1);
    l.Exchange(0, 1);
    EXPECT_EQ(l.GetObject(0), moved);
    EXPECT_EQ(l.ToVector(), (Lines{"b", "c"}));
  }
  EXPECT_EQ(gAlive, 0);  // the rest freed with the list

  TStringList plain;
  // This object lives on the stack, so a list that freed it would destroy it twice. It is still
  // alive after Clear, hence the count of 1.
  TCounted keep;
  plain.AddObject("k", &keep);
  plain.Clear();  // not owned: left alone
  EXPECT_EQ(gAlive, 1);

  TStringList ints;
  ints.AddObjectInt("x", 42);
  // Inserting in front shifts the integer to index 1 together with its text.
  ints.InsertObject(0, "y", nullptr);
  EXPECT_EQ(ints.GetObjectInt(1), 42);

  // A sorted list ignoring a duplicate keeps the present item's object.
  TStringList sorted;
  sorted.SetSorted(true);
  sorted.AddObjectInt("k", 1);
  // The return value is the index of the item already there, and the integer 2 is dropped with the
  // ignored text.
  EXPECT_EQ(sorted.AddObjectInt("K", 2), 0);
  EXPECT_EQ(sorted.Count(), 1);
  EXPECT_EQ(sorted.GetObjectInt(0), 1);
}

TEST(TStringList, IndexErrorsAndChangeEvents) {
  TStringList l{"a", "b"};
  // Each call is paired with the index its message must name. Exchange has to report the bad index
  // 4, not the valid 0, and Insert refuses 3 in a list of two.
  struct Case { std::function<void()> call; int index; } cases[] = {
      {[&] { l.Get(2); }, 2},
      {[&] { l.Get(-1); }, -1},
      {[&] { l.Delete(5); }, 5},
      {[&] { l.Insert(3, "x"); }, 3},
      {[&] { l.Put(2, "x"); }, 2},
      {[&] { l.GetObject(9); }, 9},
      {[&] { l.Exchange(0, 4); }, 4},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
      ADD_FAILURE() << c.index;
    } catch (const EStringListError& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(c.index) + ")");
    }
  }
  l.Insert(2, "c");  // at Count is allowed
  EXPECT_EQ(l.Count(), 3);

  int changes = 0;
  l.OnChange = [&](TObject*) { ++changes; };
  l.Add("d");
  EXPECT_EQ(changes, 1);
  // Changes between BeginUpdate and EndUpdate are held back, so the Add and the Delete together
  // raise the count by one.
  l.BeginUpdate();
  l.Add("e");
  l.Delete(0);
  EXPECT_EQ(changes, 1);
  l.EndUpdate();
  EXPECT_EQ(changes, 2);  // once at the end of the update
  // Replacing the whole text with two lines counts as a single change.
  l.SetText("x\ny");
  EXPECT_EQ(changes, 3);
}

TEST(TStringList, AssignAndEquals) {
  TStringList src;
  src.Delimiter = ';';
  // Set before the second "a" arrives, which would otherwise be dropped.
  src.Duplicates = dupAccept;
  src.SetSorted(true);
  src.Add("b");
  src.Add("a");
  src.Add("a");
  TStringList dst{"old"};
  // Replaces the old line and takes over the settings along with the items.
  dst.Assign(src);
  EXPECT_EQ(dst.ToVector(), (Lines{"a", "a", "b"}));
  EXPECT_TRUE(dst.Sorted());
  EXPECT_EQ(dst.Duplicates, dupAccept);
  EXPECT_EQ(dst.Delimiter, ';');
  EXPECT_TRUE(dst.Equals(src));
  dst.Add("c");
  EXPECT_FALSE(dst.Equals(src));
  // An Assign that cleared the target before copying would lose all four items here.
  dst.Assign(dst);  // self: no change
  EXPECT_EQ(dst.Count(), 4);

  // An unrelated TPersistent class; its registered class name is what the error message must show.
  class TNotStrings : public TPersistent {
    NYX_CLASSNAME(TNotStrings)
  } other;
  try {
    dst.Assign(&other);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TNotStrings to a TStringList");
  }
}
