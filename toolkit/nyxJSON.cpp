#include "toolkit/nyxJSON.h"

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

bool TnyxJSONValue::TryAsInt64(int64_t& aValue) const {
  switch (Kind()) {
    case vkText: return TryStrToInt64(*Text(), aValue);
    case vkInteger: aValue = std::get<int32_t>(FData); return true;
    case vkInt64: aValue = std::get<int64_t>(FData); return true;
    case vkDouble: {
      // Only whole numbers inside the range convert (2^63 itself is out).
      const double d = std::get<double>(FData);
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return false;
      aValue = int64_t(d);
      return true;
    }
    case vkBoolean: aValue = std::get<bool>(FData) ? -1 : 0; return true;
  }
  return false;
}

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

// ---- nodes -------------------------------------------------------------------------

TnyxJSON& TnyxObjectJSON::ChildDocument() {
  if (!FJSONObject) FJSONObject = std::make_shared<TnyxJSON>();
  if (FJSONType != nyxJSONList) FJSONType = nyxJSONObject;
  return *FJSONObject;
}

std::shared_ptr<InyxJSON> TnyxObjectJSON::GetJSONObject() {
  ChildDocument();
  return FJSONObject;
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

int32_t TnyxObjectJSON::GetCount() const { return FJSONObject ? FJSONObject->GetCount() : 0; }

// ---- documents ---------------------------------------------------------------------

std::shared_ptr<TnyxObjectJSON> TnyxJSON::FindNode(std::string_view aName) const {
  for (const auto& node : FData)
    if (node->FName == aName) return node;
  return nullptr;
}

void TnyxJSON::SetNode(std::string_view aName, std::shared_ptr<TnyxObjectJSON> aValue) {
  for (auto& node : FData)
    if (node->FName == aName) {
      node = std::move(aValue);
      return;
    }
}

std::shared_ptr<InyxObjectJSON> TnyxJSON::GetItem(int32_t aIndex) {
  if (aIndex < 0 || size_t(aIndex) >= FData.size()) return nullptr;
  return FData[size_t(aIndex)];
}

void TnyxJSON::SetItem(int32_t aIndex, std::shared_ptr<TnyxObjectJSON> aValue) {
  if (aIndex < 0 || size_t(aIndex) >= FData.size()) return;
  FData[size_t(aIndex)] = std::move(aValue);
}

std::shared_ptr<TnyxObjectJSON> TnyxJSON::AddNode(const String& aName, TnyxJSONValue aValue, TnyxJSONtype aKind) {
  // Items of an array have no names to find them by: each add appends.
  if (auto found = FIsArray ? nullptr : FindNode(aName)) {
    // Kind, quoting and child stay; text is escaped as a new node's would be.
    if (EscapeStrings && found->FJSONType == nyxJSONString && aValue.Text()) aValue = EscapeText(*aValue.Text());
    found->FValue = std::move(aValue);
    return found;
  }
  auto node = std::make_shared<TnyxObjectJSON>(EscapeStrings ? EscapeText(aName) : aName, aKind);
  switch (aKind) {
    case nyxJSONObject:
    case nyxJSONList: {
      TnyxJSON& child = node->ChildDocument();
      child.EscapeStrings = EscapeStrings;
      child.Read(aValue.AsString());
      break;
    }
    case nyxJSONString: {
      String text = aValue.AsString();
      // Escaped text is plain text, never raw JSON, whatever it starts with.
      if (EscapeStrings)
        text = EscapeText(text);
      else if (!text.empty() && (text[0] == '{' || text[0] == '['))
        node->FQuoted = false;
      node->FValue = std::move(text);
      break;
    }
    case nyxJSONBoolean: node->FValue = aValue.AsString(); break;
    case nyxJSONNull: node->FValue = String(); break;
    default: node->FValue = std::move(aValue); break;
  }
  FData.push_back(node);
  return node;
}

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

// Blocks of freed nodes kept per thread for the next parse. Without them a
// reused document sends the old tree's thousands of nodes through malloc's
// unsorted bins on every Read, which cost more than the parse itself. The
// list is trivially destructible so a node freed during thread exit, after
// the drain below ran, still finds it (and goes to operator delete).
struct TFreeBlock {
  TFreeBlock* next;
};
struct TFreeList {
  TFreeBlock* head;
  size_t count;
  bool closed;
};
struct TFreeListDrain {
  TFreeList& list;
  ~TFreeListDrain() {
    while (TFreeBlock* block = list.head) {
      list.head = block->next;
      ::operator delete(block);
    }
    list.count = 0;
    list.closed = true;
  }
};

// Up to this many blocks of each size stay per thread (~10 MB of nodes, as
// many as the parser's pending list keeps room for).
constexpr size_t FreeListCap = 65536;

template <class T>
struct TNodeAllocator {
  using value_type = T;
  static_assert(sizeof(T) >= sizeof(TFreeBlock) && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  TNodeAllocator() = default;
  template <class U>
  TNodeAllocator(const TNodeAllocator<U>&) {}

  static TFreeList& List() {
    static constinit thread_local TFreeList list{nullptr, 0, false};
    static thread_local TFreeListDrain drain{list};
    (void)drain;
    return list;
  }

  T* allocate(size_t aCount) {
    if (aCount == 1) {
      TFreeList& list = List();
      if (TFreeBlock* block = list.head) {
        list.head = block->next;
        --list.count;
        return reinterpret_cast<T*>(block);
      }
    }
    return static_cast<T*>(::operator new(aCount * sizeof(T)));
  }

  void deallocate(T* aBlock, size_t aCount) {
    if (aCount == 1) {
      TFreeList& list = List();
      if (!list.closed && list.count < FreeListCap) {
        list.head = ::new (static_cast<void*>(aBlock)) TFreeBlock{list.head};
        ++list.count;
        return;
      }
    }
    ::operator delete(aBlock);
  }

  template <class U>
  bool operator==(const TNodeAllocator<U>&) const {
    return true;
  }
};

}  // namespace

struct TnyxJSONParser {
  TnyxJSONParser(std::string_view aText, const TnyxJSON& aLimits)
      : p(aText.data()), end(aText.data() + aText.size()), limits(aLimits) {}

  const char* p;
  const char* end;
  const TnyxJSON& limits;
  size_t nodes = 0;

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
    aText = {start, size_t(p - start)};
    ++p;
    return true;
  }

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
  // so each list is allocated once at its final size. Kept per thread: its
  // growth, right after an old tree was freed, made malloc consolidate all
  // the freed nodes on every Read.
  TnyxObjectJSONList& pending = Pending();

  static TnyxObjectJSONList& Pending() {
    static thread_local TnyxObjectJSONList list;
    return list;
  }

  TnyxObjectJSON* Append(std::string_view aName, TnyxJSONtype aKind) {
    if (nodes >= limits.MaxNodes) return nullptr;
    ++nodes;
    auto node = std::allocate_shared<TnyxObjectJSON>(TNodeAllocator<TnyxObjectJSON>(), String(aName), aKind);
    TnyxObjectJSON* raw = node.get();
    pending.push_back(std::move(node));
    return raw;
  }

  void Close() {
    const Open& top = stack.back();
    top.doc->FData.assign(std::make_move_iterator(pending.begin() + ptrdiff_t(top.mark)),
                          std::make_move_iterator(pending.end()));
    pending.resize(top.mark);
    stack.pop_back();
  }

  // Documents still open after a fault keep what they got.
  bool Run(TnyxJSON& aRoot, bool aArray) {
    const bool ok = Parse(aRoot, aArray);
    while (!stack.empty()) Close();
    // 64K entries (1 MiB) stay for the next parse; a larger list goes.
    if (pending.capacity() > 65536) TnyxObjectJSONList().swap(pending);
    return ok;
  }

  bool Parse(TnyxJSON& aRoot, bool aArray) {
    stack.push_back({&aRoot, aArray, 0});
    if (!aArray) Skip();
    if (p >= end || *p != (aArray ? '[' : '{')) return false;
    ++p;
    for (;;) {
      Open& top = stack.back();
      Skip();
      if (p >= end) return false;
      std::string_view name;
      if (*p == (top.array ? ']' : '}')) {
        ++p;
        Close();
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
          if (stack.size() >= size_t(limits.MaxDepth)) return false;
          TnyxObjectJSON* node = Append(name, array ? nyxJSONList : nyxJSONObject);
          if (!node) return false;
          node->FJSONObject = std::allocate_shared<TnyxJSON>(TNodeAllocator<TnyxJSON>());
          node->FJSONObject->FIsArray = array;
          ++p;
          stack.push_back({node->FJSONObject.get(), array, pending.size()});
          continue;
        }
        default: return false;
      }
      TnyxObjectJSON* node = Append(name, kind);
      if (!node) return false;
      node->FValue = TnyxJSONValue(value);
      Skip();
      if (p < end && *p == ',') ++p;
    }
  }
};

bool TnyxJSON::Read(std::string_view aText) {
  Clear();
  FIsArray = false;
  FTextSizeHint = aText.size();
  TnyxJSONParser parser(aText, *this);
  const bool array = !aText.empty() && aText[0] == '[';
  FIsArray = array;
  return parser.Run(*this, array);
}

// ---- writer ------------------------------------------------------------------------

void TnyxJSON::WriteNode(String& aOut, const TnyxObjectJSON& aNode, bool aInArray) const {
  // Every kind is written with its name inside an object and without one in
  // an array, so any tree (an empty name included) comes out as JSON.
  if (!aInArray) {
    aOut += '"';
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
  FTextSizeHint = out.size();
  return out;
}

String TnyxJSON::NodeToText(const TnyxObjectJSON& aNode, bool aInArray) const {
  String out;
  WriteNode(out, aNode, aInArray);
  return out;
}

// ---- escaping ----------------------------------------------------------------------

String TnyxJSON::EscapeText(std::string_view aText) {
  String out;
  AppendEscapedJSONText(out, aText, true);
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at aText[aAt], or -1.
int32_t HexUnit(std::string_view aText, size_t aAt) {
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

TnyxJSONClass SetJSONClass(TnyxJSONClass aClass) { return gJSONClass.exchange(aClass); }

std::shared_ptr<InyxJSON> NewJSONDocument() {
  const TnyxJSONClass make = gJSONClass.load();
  return make ? make() : nullptr;
}

void FreeJSONDocument(std::shared_ptr<InyxJSON>& aDocument) {
  if (aDocument) aDocument->Clear();
  aDocument.reset();
}

}  // namespace nyx
