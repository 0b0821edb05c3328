/*
 * Holds JSON as a tree of nodes and documents, reads it leniently from text and writes it back.
 * Read drops the old content and runs a parser that places nodes and child documents in one store
 * owned by the root document, while nodes added by hand live on the heap. Pointers inside a store
 * carry no count, so every pointer handed out goes through Shared and every pointer put in goes
 * through Kept. String values stay in their escaped form from parsing to writing, and UnescapeText
 * is a separate step for callers.
 */
#include "toolkit/nyxJSON.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/CodePages.h"
#include "toolkit/nyxBase_Helpers.h"

namespace nyx {

// ---- values ------------------------------------------------------------------------

namespace {

void AppendDouble(String& aOut, double aValue) {
  char buf[32];
  // Without a precision to_chars writes the shortest text that reads back as the same double,
  // which fits easily into 32 characters, and it ignores the locale.
  const auto res = std::to_chars(buf, buf + sizeof buf, aValue);
  aOut.append(buf, res.ptr);
}

template <class T>
void AppendInteger(String& aOut, T aValue) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, aValue);
  aOut.append(buf, res.ptr);
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  // Setting bit 0x20 maps A to Z onto a to z. It would also match some unlike symbols, such as "@"
  // and "`", so one side must be a word of plain letters, as in the calls here.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

[[noreturn]] void NotA(const TnyxJSONValue& aValue, const char* aWhat) {
  throw EConvertError("'" + aValue.AsString() + "' is not a valid " + aWhat + " value");
}

}  // namespace

void TnyxJSONValue::AppendTo(String& aOut) const {
  switch (Kind()) {
    case vkText: aOut += std::get<String>(FData); break;
    case vkInteger: AppendInteger(aOut, std::get<int32_t>(FData)); break;
    case vkInt64: AppendInteger(aOut, std::get<int64_t>(FData)); break;
    case vkDouble: {
      const double d = std::get<double>(FData);
      // These words are not JSON; WriteNode puts null in their place for number nodes.
      if (std::isnan(d))
        aOut += "NAN";
      else if (std::isinf(d))
        aOut += d < 0 ? "-INF" : "INF";
      else
        AppendDouble(aOut, d);
      break;
    }
    case vkBoolean: aOut += std::get<bool>(FData) ? "true" : "false"; break;
  }
}

String TnyxJSONValue::AsString() const {
  if (const String* text = Text()) return *text;
  String out;
  AppendTo(out);
  return out;
}

// Leaves aValue untouched when a double does not convert. Text is parsed and the other kinds are
// converted directly.
bool TnyxJSONValue::TryAsInt64(int64_t& aValue) const {
  switch (Kind()) {
    case vkText: return TryStrToInt64(*Text(), aValue);
    case vkInteger: aValue = std::get<int32_t>(FData); return true;
    case vkInt64: aValue = std::get<int64_t>(FData); return true;
    case vkDouble: {
      // Only whole numbers inside the range convert (2^63 itself is out).
      const double d = std::get<double>(FData);
      // The range test is negated as a whole so that NaN, for which each comparison is false, is
      // refused too. 2.5 fails the trunc test.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return false;
      aValue = int64_t(d);
      return true;
    }
    // True reads as -1 here and in AsFloat, so compare the result with 0 and not with 1.
    case vkBoolean: aValue = std::get<bool>(FData) ? -1 : 0; return true;
  }
  return false;
}

// Text counts as a boolean when it is "true" or "false" in any case, or else a number: "2" gives
// true, "0" false, and "yes" fails.
bool TnyxJSONValue::TryAsBoolean(bool& aValue) const {
  if (const String* text = Text()) {
    if (SameTextAscii(*text, "true")) {
      aValue = true;
      return true;
    }
    if (SameTextAscii(*text, "false")) {
      aValue = false;
      return true;
    }
    double d;
    if (!TryStrToFloat(*text, d)) return false;
    aValue = d != 0;
    return true;
  }
  switch (Kind()) {
    case vkInteger: aValue = std::get<int32_t>(FData) != 0; break;
    case vkInt64: aValue = std::get<int64_t>(FData) != 0; break;
    case vkDouble: aValue = std::get<double>(FData) != 0; break;
    default: aValue = std::get<bool>(FData); break;
  }
  return true;
}

int64_t TnyxJSONValue::AsInt64() const {
  int64_t v;
  if (!TryAsInt64(v)) NotA(*this, "integer");
  return v;
}

int32_t TnyxJSONValue::AsInteger() const {
  const int64_t v = AsInt64();
  // 3000000000 passes AsInt64 but is refused here instead of being cut to 32 bits.
  if (v < INT32_MIN || v > INT32_MAX) NotA(*this, "integer");
  return int32_t(v);
}

double TnyxJSONValue::AsFloat() const {
  switch (Kind()) {
    case vkText: {
      double d;
      if (!TryStrToFloat(*Text(), d)) NotA(*this, "floating point");
      return d;
    }
    case vkInteger: return std::get<int32_t>(FData);
    // Beyond 2^53 a double cannot hold every integer, so large values may be rounded.
    case vkInt64: return double(std::get<int64_t>(FData));
    case vkDouble: return std::get<double>(FData);
    case vkBoolean: return std::get<bool>(FData) ? -1 : 0;
  }
  return 0;
}

bool TnyxJSONValue::AsBoolean() const {
  bool v;
  if (!TryAsBoolean(v)) NotA(*this, "boolean");
  return v;
}

// ---- parse store -------------------------------------------------------------------
//
// One per Read: its nodes and child documents sit in chunks of one monotonic
// buffer (with the child documents' lists), so a parse makes a handful of
// heap blocks instead of two per node, and they go together. Inside the store
// the tree links through shared_ptrs that hold no count; whatever is handed
// out shares the store's count instead.

class TnyxJSONStore : public std::enable_shared_from_this<TnyxJSONStore> {
 public:
  // The first block is sized at four times the text, between 1 KiB and 16 MiB: 100 octets give
  // 1024, 1000 give 4000.
  explicit TnyxJSONStore(size_t aTextSize)
      : FMemory(std::clamp<size_t>(aTextSize * 4, 1024, 16 << 20), std::pmr::new_delete_resource()) {}
  // The buffer frees memory without running destructors, so strings and heap children owned by the
  // objects must be released here first.
  ~TnyxJSONStore() {
    FNodes.DestroyAll();
    FDocuments.DestroyAll();
  }
  TnyxJSONStore(const TnyxJSONStore&) = delete;
  TnyxJSONStore& operator=(const TnyxJSONStore&) = delete;

  TnyxObjectJSON* NewNode(std::string_view aName, TnyxJSONtype aKind, std::string_view aValue) {
    // Slot only names the place and Commit counts it. If the constructor throws in between,
    // DestroyAll never touches the half-built object.
    TnyxObjectJSON* node = ::new (FNodes.Slot(FMemory)) TnyxObjectJSON(String(aName), aKind, aValue);
    FNodes.Commit();
    // Records the node's home store, which Shared and Kept need later.
    node->FStore = this;
    return node;
  }

  TnyxJSON* NewDocument() {
    // The document gets the buffer for its list as well, so the list's memory goes away with the
    // store.
    TnyxJSON* doc = ::new (FDocuments.Slot(FMemory)) TnyxJSON(this, &FMemory);
    FDocuments.Commit();
    return doc;
  }

  // A pointer for a caller: one into a store shares the store.
  template <class T>
  static std::shared_ptr<T> Shared(const std::shared_ptr<T>& aPointer) {
    // A non-null pointer with a count of 0 can only be one made by Unowned. A pointer that already
    // owns something is returned as it is.
    if (!aPointer || aPointer.use_count() != 0) return aPointer;
    // The result points at the object but counts for the store, so one node held by a caller keeps
    // the entire parse alive.
    return std::shared_ptr<T>(aPointer->FStore->shared_from_this(), aPointer.get());
  }

  // A pointer as a list or node inside aHome keeps it: one into aHome itself
  // holds no count, else the store would hold itself and never go.
  template <class T>
  static std::shared_ptr<T> Kept(TnyxJSONStore* aHome, std::shared_ptr<T> aPointer) {
    if (aHome && aPointer) {
      const std::weak_ptr<TnyxJSONStore> home = aHome->weak_from_this();
      // When neither pointer orders before the other, both share one control block, which means
      // the object lives in aHome.
      if (!aPointer.owner_before(home) && !home.owner_before(aPointer)) return Unowned(aPointer.get());
    }
    return aPointer;
  }

  template <class T>
  static std::shared_ptr<T> Unowned(T* aObject) {
    // Aliasing an empty shared_ptr gives a usable pointer whose use_count is 0, the mark that
    // Shared looks for.
    return std::shared_ptr<T>(std::shared_ptr<T>(), aObject);
  }

 private:
  // Objects of one type in chunks that double up to 4096 objects; destroyed
  // in one pass, newest first.
  template <class T>
  struct TPool {
    // Header at the front of each chunk. Items from 0 up to used are constructed, the rest is raw
    // memory.
    struct Chunk {
      Chunk* next;
      size_t used;
      size_t capacity;
    };
    // The header size rounded up to T's alignment: a header of 24 with an alignment of 16 puts the
    // items at (24 + 15) / 16 * 16 = 32.
    static constexpr size_t ItemsAt = (sizeof(Chunk) + alignof(T) - 1) / alignof(T) * alignof(T);
    Chunk* head = nullptr;

    static T* Items(Chunk* aChunk) { return reinterpret_cast<T*>(reinterpret_cast<char*>(aChunk) + ItemsAt); }

    void* Slot(std::pmr::memory_resource& aMemory) {
      if (!head || head->used == head->capacity) {
        // Capacities run 16, 32, 64 and on to 4096. A full chunk stays linked behind the new head,
        // and objects never move, so raw pointers to them stay good.
        const size_t capacity = head ? std::min<size_t>(head->capacity * 2, 4096) : 16;
        void* block = aMemory.allocate(ItemsAt + capacity * sizeof(T), std::max(alignof(T), alignof(Chunk)));
        head = ::new (block) Chunk{head, 0, capacity};
      }
      return Items(head) + head->used;
    }
    void Commit() { ++head->used; }

    void DestroyAll() {
      for (Chunk* chunk = head; chunk; chunk = chunk->next)
        for (size_t i = chunk->used; i-- > 0;) Items(chunk)[i].~T();
      head = nullptr;
    }
  };

  // Declared before the pools so that it is destroyed after them and after the destructor body,
  // which still reads the chunks in this memory.
  std::pmr::monotonic_buffer_resource FMemory;
  TPool<TnyxObjectJSON> FNodes;
  TPool<TnyxJSON> FDocuments;
};

std::shared_ptr<TnyxObjectJSON> TnyxJSONNodes::operator[](size_t aIndex) const {
  return TnyxJSONStore::Shared((*FList)[aIndex]);
}

// ---- nodes -------------------------------------------------------------------------

TnyxObjectJSON::TnyxObjectJSON(const TnyxObjectJSON& aOther)
    : FName(aOther.FName),
      FValue(aOther.FValue),
      FJSONObject(TnyxJSONStore::Shared(aOther.FJSONObject)),
      FJSONType(aOther.FJSONType),
      FQuoted(aOther.FQuoted) {}

// The child document is shared and not copied, so a change made through one node shows in the
// other. FStore is left alone, because assignment does not move this node to another store.
TnyxObjectJSON& TnyxObjectJSON::operator=(const TnyxObjectJSON& aOther) {
  if (this != &aOther) {
    FName = aOther.FName;
    FValue = aOther.FValue;
    SetJSONObject(TnyxJSONStore::Shared(aOther.FJSONObject));
    FJSONType = aOther.FJSONType;
    FQuoted = aOther.FQuoted;
  }
  return *this;
}

void TnyxObjectJSON::SetJSONObject(std::shared_ptr<TnyxJSON> aValue) {
  // Without Kept, a node given a child from its own store would hold that store's count and keep
  // it alive forever.
  FJSONObject = TnyxJSONStore::Kept(FStore, std::move(aValue));
}

std::shared_ptr<TnyxJSON> TnyxObjectJSON::Child() const { return TnyxJSONStore::Shared(FJSONObject); }

// Creates the child on first use and turns a node that is not a list into an object. GetNode,
// SetNode, GetItem, SetItem and GetJSONObject come through here, so even a lookup changes the kind
// of a string or number node.
TnyxJSON& TnyxObjectJSON::ChildDocument() {
  // The new child is a heap object owned by this node, even when the node sits in a store.
  if (!FJSONObject) FJSONObject = std::make_shared<TnyxJSON>();
  if (FJSONType != nyxJSONList) FJSONType = nyxJSONObject;
  return *FJSONObject;
}

std::shared_ptr<InyxJSON> TnyxObjectJSON::GetJSONObject() {
  ChildDocument();
  return TnyxJSONStore::Shared(FJSONObject);
}

std::shared_ptr<InyxObjectJSON> TnyxObjectJSON::GetNode(std::string_view aName) {
  return ChildDocument().GetNode(aName);
}

void TnyxObjectJSON::SetNode(std::string_view aName, std::shared_ptr<TnyxObjectJSON> aValue) {
  ChildDocument().SetNode(aName, std::move(aValue));
}

std::shared_ptr<InyxObjectJSON> TnyxObjectJSON::GetItem(int32_t aIndex) { return ChildDocument().GetItem(aIndex); }

void TnyxObjectJSON::SetItem(int32_t aIndex, std::shared_ptr<TnyxObjectJSON> aValue) {
  ChildDocument().SetItem(aIndex, std::move(aValue));
}

// Containers answer with their JSON text, other kinds with the stored value. The list case marks
// the child as an array first, because a child just created by ChildDocument would write braces.
TnyxJSONValue TnyxObjectJSON::GetValue() {
  switch (FJSONType) {
    case nyxJSONObject: return ChildDocument().GetText();
    case nyxJSONList: {
      TnyxJSON& child = ChildDocument();
      child.SetIsArray(true);
      return child.GetText();
    }
    default: return FValue;
  }
}

// Reads the pointer directly, so counting neither creates a child nor changes the node's kind.
int32_t TnyxObjectJSON::GetCount() const { return FJSONObject ? FJSONObject->GetCount() : 0; }

// ---- documents ---------------------------------------------------------------------

TnyxJSON::TnyxJSON(const TnyxJSON& aOther)
    : InyxJSON(),
      EscapeStrings(aOther.EscapeStrings),
      MaxDepth(aOther.MaxDepth),
      MaxStringLength(aOther.MaxStringLength),
      MaxNodes(aOther.MaxNodes),
      FOwnStore(aOther.FOwnStore),
      FIsArray(aOther.FIsArray),
      FTextSizeHint(aOther.FTextSizeHint) {
  FData.reserve(aOther.FData.size());
  // The copy shares the nodes with the original; only the list itself is separate. Shared gives
  // each entry a count of its own.
  for (const auto& node : aOther.FData) FData.push_back(TnyxJSONStore::Shared(node));
}

TnyxJSON& TnyxJSON::operator=(const TnyxJSON& aOther) {
  if (this != &aOther) {
    // The new list takes this list's allocator, because swapping lists with unequal allocators is
    // not allowed.
    TnyxObjectJSONList data(FData.get_allocator());
    data.reserve(aOther.FData.size());
    for (const auto& node : aOther.FData) data.push_back(TnyxJSONStore::Kept(FStore, TnyxJSONStore::Shared(node)));
    FData.swap(data);
    FOwnStore = aOther.FOwnStore;
    EscapeStrings = aOther.EscapeStrings;
    MaxDepth = aOther.MaxDepth;
    MaxStringLength = aOther.MaxStringLength;
    MaxNodes = aOther.MaxNodes;
    FIsArray = aOther.FIsArray;
    FTextSizeHint = aOther.FTextSizeHint;
  }
  return *this;
}

void TnyxJSON::Clear() {
  // A list in a parse's store leaves it, so what comes next takes heap.
  if (FData.get_allocator().Memory)
    FData = TnyxObjectJSONList();
  else
    FData.clear();
  // Released after the list, whose entries may point into the store without holding it. Nodes that
  // callers still hold keep the store alive past this point.
  FOwnStore.reset();
}

std::shared_ptr<TnyxObjectJSON> TnyxJSON::FindNode(std::string_view aName) const {
  for (const auto& node : FData)
    if (node->FName == aName) return TnyxJSONStore::Shared(node);
  return nullptr;
}

// Replaces the first match and ignores an unknown name. The new node keeps its own name, which may
// differ from aName.
void TnyxJSON::SetNode(std::string_view aName, std::shared_ptr<TnyxObjectJSON> aValue) {
  for (auto& node : FData)
    if (node->FName == aName) {
      node = TnyxJSONStore::Kept(FStore, std::move(aValue));
      return;
    }
}

std::shared_ptr<InyxObjectJSON> TnyxJSON::GetItem(int32_t aIndex) {
  if (aIndex < 0 || size_t(aIndex) >= FData.size()) return nullptr;
  return TnyxJSONStore::Shared(FData[size_t(aIndex)]);
}

void TnyxJSON::SetItem(int32_t aIndex, std::shared_ptr<TnyxObjectJSON> aValue) {
  // An index outside the list is ignored; this never extends the list.
  if (aIndex < 0 || size_t(aIndex) >= FData.size()) return;
  FData[size_t(aIndex)] = TnyxJSONStore::Kept(FStore, std::move(aValue));
}

std::shared_ptr<TnyxObjectJSON> TnyxJSON::AddNode(const String& aName, TnyxJSONValue aValue, TnyxJSONtype aKind) {
  // Items of an array have no names to find them by: each add appends.
  if (auto found = FIsArray ? nullptr : FindNode(aName)) {
    // Kind, quoting and child stay; text is escaped as a new node's would be.
    if (EscapeStrings && found->FJSONType == nyxJSONString && aValue.Text()) aValue = EscapeText(*aValue.Text());
    // Only the value is replaced, so the kind passed by the caller has no effect on a node that
    // already exists.
    found->FValue = std::move(aValue);
    return found;
  }
  // Added nodes are counted heap objects, even in a document that was filled by a parse.
  auto node = std::make_shared<TnyxObjectJSON>(EscapeStrings ? EscapeText(aName) : aName, aKind);
  switch (aKind) {
    case nyxJSONObject:
    case nyxJSONList: {
      TnyxJSON& child = node->ChildDocument();
      child.EscapeStrings = EscapeStrings;
      // The result of Read is not looked at: a text with a fault leaves the child with the nodes
      // read before it, and an empty text leaves it empty.
      child.Read(aValue.AsString());
      break;
    }
    case nyxJSONString: {
      // With EscapeStrings off, text that starts with "{" or "[" is taken as ready JSON and
      // written without quotes, so "[1,2]" comes out as an array.
      String text = aValue.AsString();
      // Escaped text is plain text, never raw JSON, whatever it starts with.
      if (EscapeStrings)
        text = EscapeText(text);
      else if (!text.empty() && (text[0] == '{' || text[0] == '['))
        node->FQuoted = false;
      node->FValue = std::move(text);
      break;
    }
    // Stored as the text "true" or "false"; a null node stores an empty text, and the writer takes
    // its word from the node's kind.
    case nyxJSONBoolean: node->FValue = aValue.AsString(); break;
    case nyxJSONNull: node->FValue = String(); break;
    default: node->FValue = std::move(aValue); break;
  }
  // The node joins the list only when complete, so an exception during its setup leaves the
  // document as it was.
  FData.push_back(node);
  return node;
}

// The overloads differ only in the kind they pass on; the one with a name alone makes a null node.
std::shared_ptr<InyxObjectJSON> TnyxJSON::AddPair(const String& aName, const String& aValue) {
  return AddNode(aName, aValue, nyxJSONString);
}
std::shared_ptr<InyxObjectJSON> TnyxJSON::AddPair(const String& aName, int32_t aValue) {
  return AddNode(aName, aValue, nyxJSONNumber);
}
std::shared_ptr<InyxObjectJSON> TnyxJSON::AddPair(const String& aName, int64_t aValue) {
  return AddNode(aName, aValue, nyxJSONNumber);
}
std::shared_ptr<InyxObjectJSON> TnyxJSON::AddPair(const String& aName, double aValue) {
  return AddNode(aName, aValue, nyxJSONNumber);
}
std::shared_ptr<InyxObjectJSON> TnyxJSON::AddPair(const String& aName, bool aValue) {
  return AddNode(aName, aValue, nyxJSONBoolean);
}
std::shared_ptr<InyxObjectJSON> TnyxJSON::AddPair(const String& aName) {
  return AddNode(aName, String(), nyxJSONNull);
}
std::shared_ptr<InyxObjectJSON> TnyxJSON::AddObject(const String& aName, const String& aText) {
  return AddNode(aName, aText, nyxJSONObject);
}
std::shared_ptr<InyxObjectJSON> TnyxJSON::AddArray(const String& aName, const String& aText) {
  return AddNode(aName, aText, nyxJSONList);
}

// ---- parser ------------------------------------------------------------------------
//
// Iterative over an explicit stack of open documents, so the depth bound, not
// the thread's stack, limits nesting. Any fault ends the whole parse (the
// lenient rules never resume after one), leaving what was appended before.

namespace {

// The first raw control character (below U+0020) in [aFrom, aTo), or
// nullptr: eight octets a step, each word tested for a byte below 0x20.
const char* FindControl(const char* aFrom, const char* aTo) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const char* q = aFrom;
  for (; aTo - q >= 8; q += 8) {
    uint64_t word;
    // memcpy reads the word without needing p to be aligned to eight octets.
    std::memcpy(&word, q, 8);
    // Subtracting 0x20 from each octet sets the high bit where the octet was smaller: 0x0A gives
    // 0xEA, while 0x41 gives 0x21. Masking with ~word drops octets from 0x80 up, which are parts
    // of UTF-8 characters. A borrow can only start at a real hit, so the test as a whole is exact.
    if (((word - kOnes * 0x20) & ~word & kHighs) != 0) break;
  }
  // Handles the last few octets and, after a hit, finds the exact place inside the word.
  for (; q < aTo; ++q)
    if (static_cast<unsigned char>(*q) < 0x20) return q;
  return nullptr;
}

}  // namespace

// State of one parse. p moves forward through the text and, after a fault, its place becomes the
// document's FErrorOffset. limits and root name the same document, so the root's bounds hold for
// the whole tree, and child documents' own limits play no part.
struct TnyxJSONParser {
  TnyxJSONParser(std::string_view aText, TnyxJSON& aRoot)
      : p(aText.data()), end(aText.data() + aText.size()), limits(aRoot), root(aRoot) {}

  const char* p;
  const char* end;
  const TnyxJSON& limits;
  TnyxJSON& root;
  // Stays null until the first node, so an empty "{}" allocates no store.
  TnyxJSONStore* store = nullptr;
  size_t nodes = 0;

  // Besides white space this skips "#" comments up to the end of the line, which plain JSON does
  // not have.
  void Skip() {
    while (p < end) {
      const char c = *p;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++p;
      } else if (c == '#') {
        const void* eol = std::memchr(p, '\n', size_t(end - p));
        p = eol ? static_cast<const char*>(eol) + 1 : end;
      } else {
        return;
      }
    }
  }

  // Moves p only on a match. The character after the word is not examined, so "truex" gives true
  // here and fails at the "x" in the next step.
  bool Word(std::string_view aWord) {
    if (size_t(end - p) < aWord.size() || !SameTextAscii({p, aWord.size()}, aWord)) return false;
    p += aWord.size();
    return true;
  }

  // At a '"' (or a bare TRUE / FALSE where a name is read): the text between
  // the quotes, escapes as written. A backslash always takes the character
  // after it, so only an unescaped quote ends the string.
  bool ScanString(std::string_view& aText, bool aBareWords) {
    if (p >= end) return false;
    if (*p != '"') {
      if (!aBareWords) return false;
      const char* start = p;
      if (!Word("true") && !Word("false")) return false;
      aText = {start, size_t(p - start)};
      return true;
    }
    const char* start = ++p;
    for (;;) {
      const size_t left = size_t(end - p);
      // Finds the next quote, then looks for a backslash before it. With one, the quote may be
      // escaped, so the scan restarts behind that escape. In a\"b" the quote at 2 is skipped from
      // the backslash at 1, and the one at 4 ends the string.
      const char* quote = static_cast<const char*>(std::memchr(p, '"', left));
      if (!quote) return false;
      const char* slash = static_cast<const char*>(std::memchr(p, '\\', size_t(quote - p)));
      if (!slash) {
        p = quote;
        break;
      }
      // "\u" must have its four characters; any other escape one.
      const size_t skip = slash + 1 < end && slash[1] == 'u' ? 6 : 2;
      if (size_t(end - slash) < skip) return false;
      p = slash + skip;
    }
    if (size_t(p - start) > limits.MaxStringLength) return false;
    // Control characters go in escaped or not at all (RFC 8259 section 7).
    if (const char* control = FindControl(start, p)) {
      // p goes back to the control character so that the reported error offset points at it.
      p = control;
      return false;
    }
    aText = {start, size_t(p - start)};
    ++p;
    return true;
  }

  // Takes more than JSON allows, such as "+5" and "007", but not ".5" or "1.". The digits are kept
  // as text, so no precision is lost until a caller converts them.
  bool ScanNumber(std::string_view& aText) {
    const char* start = p;
    auto digits = [this] {
      const char* from = p;
      while (p < end && *p >= '0' && *p <= '9') ++p;
      return p > from;
    };
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return false;
    if (p < end && *p == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    if (size_t(p - start) > limits.MaxStringLength) return false;
    aText = {start, size_t(p - start)};
    return true;
  }

  struct Open {
    TnyxJSON* doc;
    bool array;
    size_t mark;  // where its nodes start in pending
  };
  std::vector<Open> stack;
  // The nodes of every open document, moved into its list when it closes,
  // so each list is allocated once at its final size. Kept per thread, so
  // its growth costs nothing after the first few parses.
  std::vector<TnyxObjectJSON*>& pending = Pending();

  static std::vector<TnyxObjectJSON*>& Pending() {
    static thread_local std::vector<TnyxObjectJSON*> list;
    return list;
  }

  TnyxObjectJSON* Append(std::string_view aName, TnyxJSONtype aKind, std::string_view aValue = {}) {
    // The count covers the whole tree and not a single document; a null result makes Parse stop
    // with a fault.
    if (nodes >= limits.MaxNodes) return nullptr;
    ++nodes;
    if (!store) {
      // root owns the store and the parser keeps only a raw pointer, so the nodes outlive the
      // parser.
      root.FOwnStore = std::make_shared<TnyxJSONStore>(size_t(end - p));
      store = root.FOwnStore.get();
    }
    TnyxObjectJSON* node = store->NewNode(aName, aKind, aValue);
    pending.push_back(node);
    return node;
  }

  // Moves the top document's nodes from pending to its list. In {"a":[1,2],"b":3} node a sits at 0
  // and the array's mark is 1; closing the array takes entries 1 and 2 and shrinks pending to 1,
  // so b lands at 1 beside a.
  void Close() {
    const Open& top = stack.back();
    TnyxObjectJSONList& list = top.doc->FData;
    // The exact size matters for child documents, because the monotonic buffer never reuses the
    // memory a growing list gives back.
    list.reserve(pending.size() - top.mark);
    for (size_t i = top.mark; i < pending.size(); ++i) list.push_back(TnyxJSONStore::Unowned(pending[i]));
    pending.resize(top.mark);
    stack.pop_back();
  }

  // Documents still open after a fault keep what they got.
  bool Run(bool aArray) {
    // The documents still open after a fault must be closed before returning: that also empties
    // pending, which the next parse on this thread expects, as the root's mark is always 0.
    const bool ok = Parse(root, aArray);
    while (!stack.empty()) Close();
    // 64K entries (512 KiB) stay for the next parse; a larger list goes.
    if (pending.capacity() > 65536) std::vector<TnyxObjectJSON*>().swap(pending);
    return ok;
  }

  bool Parse(TnyxJSON& aRoot, bool aArray) {
    stack.push_back({&aRoot, aArray, 0});
    if (!aArray) Skip();
    if (p >= end || *p != (aArray ? '[' : '{')) return false;
    ++p;
    for (;;) {
      // top refers into stack, and a push or Close may invalidate it. Those branches go straight
      // to the next turn, where it is taken again.
      Open& top = stack.back();
      Skip();
      if (p >= end) return false;
      std::string_view name;
      // Tested before a name or value is required, so "[1,]" is accepted.
      if (*p == (top.array ? ']' : '}')) {
        ++p;
        Close();
        // Parsing ends with the root's closing bracket, and text behind it is not looked at: "{}
        // x" reads as true.
        if (stack.empty()) return true;
        Skip();
        if (p < end && *p == ',') ++p;
        continue;
      }
      if (!top.array) {
        if (!ScanString(name, true)) return false;
        Skip();
        if (p >= end || *p != ':') return false;
        ++p;
        Skip();
        if (p >= end) return false;
      }
      std::string_view value;
      TnyxJSONtype kind;
      switch (*p) {
        case '"':
          if (!ScanString(value, false)) return false;
          kind = nyxJSONString;
          break;
        case '+': case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
          if (!ScanNumber(value)) return false;
          kind = nyxJSONNumber;
          break;
        case 'f': case 'F':
          if (!Word("false")) return false;
          // The fixed lower-case word is stored and not the source text, so "FALSE" is written
          // back as valid JSON.
          value = "false";
          kind = nyxJSONBoolean;
          break;
        case 't': case 'T':
          if (!Word("true")) return false;
          value = "true";
          kind = nyxJSONBoolean;
          break;
        case 'n': case 'N':
          if (!Word("null")) return false;
          value = "null";
          kind = nyxJSONNull;
          break;
        case '[':
        case '{': {
          const bool array = *p == '[';
          // The root counts as one level, so a MaxDepth of 1 allows no nested array or object.
          if (stack.size() >= size_t(limits.MaxDepth)) return false;
          // The container's node goes into pending before its mark is taken below, which makes it
          // an entry of the parent and not of itself.
          TnyxObjectJSON* node = Append(name, array ? nyxJSONList : nyxJSONObject);
          if (!node) return false;
          TnyxJSON* child = store->NewDocument();
          child->FIsArray = array;
          node->FJSONObject = TnyxJSONStore::Unowned(child);
          ++p;
          stack.push_back({child, array, pending.size()});
          continue;
        }
        default: return false;
      }
      if (!Append(name, kind, value)) return false;
      Skip();
      // A comma is skipped when present but not required, so "[1 2]" reads as two items.
      if (p < end && *p == ',') ++p;
    }
  }
};

bool TnyxJSON::Read(std::string_view aText) {
  // Frees the old nodes before parsing, so aText must not point into this document's own values.
  Clear();
  FIsArray = false;
  FTextSizeHint = aText.size();
  TnyxJSONParser parser(aText, *this);
  // The very first octet decides, before any white space is skipped. " [1]" is therefore read as
  // an object and fails at offset 1.
  const bool array = !aText.empty() && aText[0] == '[';
  FIsArray = array;
  const bool ok = parser.Run(array);
  // npos after success, else the octet offset at which the parser stopped; an empty text fails at
  // 0.
  FErrorOffset = ok ? String::npos : size_t(parser.p - aText.data());
  return ok;
}

// ---- writer ------------------------------------------------------------------------

void TnyxJSON::WriteNode(String& aOut, const TnyxObjectJSON& aNode, bool aInArray) const {
  // Every kind is written with its name inside an object and without one in
  // an array, so any tree (an empty name included) comes out as JSON.
  if (!aInArray) {
    aOut += '"';
    // Names are written without escaping, as they were stored: in source form by the parser, or
    // already escaped by AddNode when EscapeStrings is on.
    aOut += aNode.FName;
    aOut += "\":";
  }
  switch (aNode.FJSONType) {
    case nyxJSONObject:
      if (aNode.FJSONObject)
        aNode.FJSONObject->WriteTo(aOut);
      else
        aOut += "{}";
      break;
    case nyxJSONList: {
      // The brackets follow the node's kind and not the child's FIsArray, which is false for a
      // child read from an empty text.
      aOut += '[';
      if (aNode.FJSONObject) {
        bool first = true;
        for (const auto& item : aNode.FJSONObject->FData) {
          if (item->FJSONType == nyxJSONUndefined) continue;
          if (!first) aOut += ',';
          first = false;
          WriteNode(aOut, *item, true);
        }
      }
      aOut += ']';
      break;
    }
    case nyxJSONString: {
      const String* text = aNode.FValue.Text();
      // Text that already starts with a quote is written as it stands, without a second pair.
      const bool quote = aNode.FQuoted && !(text && !text->empty() && (*text)[0] == '"');
      if (quote) aOut += '"';
      aNode.FValue.AppendTo(aOut);
      if (quote) aOut += '"';
      break;
    }
    case nyxJSONNumber: {
      if (aNode.FValue.Kind() == TnyxJSONValue::vkDouble && !std::isfinite(aNode.FValue.AsFloat())) {
        aOut += "null";  // JSON has no NaN or infinity
        break;
      }
      // Marks where this number starts, so that only its own text is touched when a decimal comma
      // becomes a point: "3,5" comes out as 3.5.
      const size_t from = aOut.size();
      aNode.FValue.AppendTo(aOut);
      for (size_t i = from; i < aOut.size(); ++i)
        if (aOut[i] == ',') aOut[i] = '.';
      break;
    }
    case nyxJSONBoolean: aNode.FValue.AppendTo(aOut); break;
    case nyxJSONNull: aOut += "null"; break;
    case nyxJSONUndefined: break;
  }
}

void TnyxJSON::WriteTo(String& aOut) const {
  aOut += FIsArray ? '[' : '{';
  bool first = true;
  for (const auto& node : FData) {
    // An undefined node writes nothing and takes no comma.
    if (node->FJSONType == nyxJSONUndefined) continue;
    // A raw value that ends in a comma has already written the separator.
    if (!first && aOut.back() != ',') aOut += ',';
    first = false;
    WriteNode(aOut, *node, FIsArray);
  }
  aOut += FIsArray ? ']' : '}';
}

String TnyxJSON::GetText() const {
  String out;
  out.reserve(FTextSizeHint + 16);
  WriteTo(out);
  // The size is kept for the next call's reserve, so this const method still writes to the
  // document.
  FTextSizeHint = out.size();
  return out;
}

String TnyxJSON::NodeToText(const TnyxObjectJSON& aNode, bool aInArray) const {
  String out;
  WriteNode(out, aNode, aInArray);
  return out;
}

// ---- escaping ----------------------------------------------------------------------

String TnyxJSON::EscapeText(std::string_view aText) { return EscapeJSONText(aText); }

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at aText[aAt], or -1.
int32_t HexUnit(std::string_view aText, size_t aAt) {
  // A cut-off or non-hex group gives -1, which cannot be mistaken for a unit, since those run from
  // 0 to 65535.
  if (aAt + 4 > aText.size()) return -1;
  int32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int h = HexValue(aText[aAt + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

String TnyxJSON::UnescapeText(std::string_view aText) {
  String out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size();) {
    const size_t slash = aText.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(aText.substr(i));
      break;
    }
    out.append(aText.substr(i, slash - i));
    i = slash + 1;
    // A lone backslash at the end of the text is dropped.
    if (i >= aText.size()) break;
    const char c = aText[i++];
    switch (c) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        const int32_t unit = HexUnit(aText, i);
        if (unit < 0) {
          out += 'u';
          break;
        }
        i += 4;
        char32_t cp = char32_t(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 <= aText.size() && aText[i] == '\\' && aText[i + 1] == 'u') {
          const int32_t low = HexUnit(aText, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
            i += 6;
          }
        }
        AppendUtf8(out, cp);  // a lone surrogate becomes U+FFFD
        break;
      }
      // Covers the quote, the backslash and the slash, which stand for themselves, and keeps the
      // character of an unknown escape.
      default: out += c; break;
    }
  }
  return out;
}

// ---- factory -----------------------------------------------------------------------

namespace {

std::shared_ptr<TnyxJSON> MakeDocument() { return std::make_shared<TnyxJSON>(); }

std::atomic<TnyxJSONClass> gJSONClass{&MakeDocument};

}  // namespace

// Returns the previous factory so that a caller can put it back; the exchange is atomic across
// threads.
TnyxJSONClass SetJSONClass(TnyxJSONClass aClass) { return gJSONClass.exchange(aClass); }

std::shared_ptr<InyxJSON> NewJSONDocument() {
  const TnyxJSONClass make = gJSONClass.load();
  // After SetJSONClass(nullptr) no document is made and callers get a null pointer.
  return make ? make() : nullptr;
}

void FreeJSONDocument(std::shared_ptr<InyxJSON>& aDocument) {
  // Empties the document for everyone who still shares it, and not only for this caller; nodes
  // handed out earlier stay usable.
  if (aDocument) aDocument->Clear();
  aDocument.reset();
}

}  // namespace nyx
