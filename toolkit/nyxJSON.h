// The library's JSON document model: the load-balancer messages and the
// token services read and write their JSON through it.
//
// A document (TnyxJSON, an object or an array) is a flat list of named nodes
// (TnyxObjectJSON); a node holding an object or an array owns a child
// document. Parsed values are kept as text exactly as written (numbers keep
// their digits, strings their escape sequences), so reading a text and
// writing it gives it back with only the whitespace between tokens removed.
//
// Ownership. Documents and nodes are shared: callers hold them through
// std::shared_ptr to the interfaces InyxJSON and InyxObjectJSON, and an
// object lives while anyone holds it. A document shares its nodes, a node its
// child document; SetNode/SetItem may put one node into two lists, which is
// safe because each list only holds a reference.
//
// What Read parses lives in one store per Read (nodes and child documents
// side by side, freed together): the tree inside it links without counts,
// and every pointer handed out shares the whole store, so a node held by a
// caller keeps its parse alive after the document read another text.
//
// Input. Read never raises: what parsed before a fault stays in the document
// and the rest of the text is ignored; ErrorOffset tells where it stopped.
// Its bounds (MaxDepth, MaxStringLength, MaxNodes) end the parse the same
// way, so a hostile text can neither run the stack out nor make the document
// grow without limit. A raw control character (U+0000-U+001F) inside a
// string or a name is a fault (RFC 8259 section 7): such text is never kept
// to be written out again as JSON no peer would read.
//
// Output. GetText writes compact JSON with no whitespace; values are written
// as stored, without escaping. Text added through AddPair is escaped only
// when EscapeStrings is on (at the time it is added). EscapeStrings is off
// by default, and then AddPair takes its text as already escaped: a text
// holding a quote, a backslash or a control character makes the document
// invalid JSON, and one that starts with "{" or "[" is written as raw JSON,
// so the peer who chose it chooses the document's structure. Text from a
// peer or a user goes in with EscapeStrings on or through EscapeText; the
// library's own writers (load-balancer messages, OAuth2 answers, JWTs) all
// escape.
//
// Threads: a document is used by one thread at a time; nothing is locked
// but the factory's class reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/SysUtils.h"

namespace nyx {

enum TnyxJSONtype : uint8_t {
  nyxJSONUndefined,
  nyxJSONObject,
  nyxJSONList,
  nyxJSONString,
  nyxJSONNumber,
  nyxJSONBoolean,
  nyxJSONNull
};

// A node's value: text, 32-bit or 64-bit integer, double or Boolean. Parsed
// values are always text. As text, numbers take the shortest form that
// reads back to the same double, with a point ("1.5", "1e+20") whatever the
// locale, and Booleans are "true" / "false".
class TnyxJSONValue {
 public:
  enum TKind : uint8_t { vkText, vkInteger, vkInt64, vkDouble, vkBoolean };

  TnyxJSONValue() = default;
  TnyxJSONValue(String aValue) : FData(std::move(aValue)) {}
  TnyxJSONValue(std::string_view aValue) : FData(String(aValue)) {}
  TnyxJSONValue(const char* aValue) : FData(String(aValue)) {}
  TnyxJSONValue(int32_t aValue) : FData(aValue) {}
  TnyxJSONValue(int64_t aValue) : FData(aValue) {}
  TnyxJSONValue(double aValue) : FData(aValue) {}
  TnyxJSONValue(bool aValue) : FData(aValue) {}

  TKind Kind() const { return TKind(FData.index()); }
  // The text when the value holds text, else nullptr.
  const String* Text() const { return std::get_if<String>(&FData); }
  String AsString() const;
  void AppendTo(String& aOut) const;
  // Conversions raise EConvertError "'<text>' is not a valid integer value"
  // ("... boolean value", "... floating point value") when the value does
  // not fit; text is read as StrToInt64, "true"/"false" (any case) or a
  // number, and a float with a point.
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsFloat() const;
  bool AsBoolean() const;
  bool TryAsInt64(int64_t& aValue) const;
  bool TryAsBoolean(bool& aValue) const;

  bool operator==(const TnyxJSONValue& aOther) const = default;

 private:
  std::variant<String, int32_t, int64_t, double, bool> FData;
};

class InyxJSON;
class InyxObjectJSON;
class TnyxJSON;
class TnyxObjectJSON;
class TnyxJSONStore;

// One node: a name, a kind, a value and, for objects and arrays, a child
// document.
class InyxObjectJSON {
 public:
  virtual ~InyxObjectJSON() = default;
  // Makes the child document on first use; the kind becomes nyxJSONObject
  // unless it is nyxJSONList.
  virtual std::shared_ptr<InyxJSON> GetJSONObject() = 0;
  virtual TnyxJSONtype GetJSONType() const = 0;
  virtual void SetJSONObject(std::shared_ptr<TnyxJSON> aValue) = 0;
  virtual void SetJSONType(TnyxJSONtype aValue) = 0;
  // Those of the child document (made on first use).
  virtual std::shared_ptr<InyxObjectJSON> GetNode(std::string_view aName) = 0;
  virtual void SetNode(std::string_view aName, std::shared_ptr<TnyxObjectJSON> aValue) = 0;
  virtual std::shared_ptr<InyxObjectJSON> GetItem(int32_t aIndex) = 0;
  virtual void SetItem(int32_t aIndex, std::shared_ptr<TnyxObjectJSON> aValue) = 0;
  // An object gives its child document's text, an array the same after the
  // child was switched to an array; anything else its stored value.
  virtual TnyxJSONValue GetValue() = 0;
  virtual void SetValue(const TnyxJSONValue& aValue) = 0;
  // The child document's node count; 0 without a child.
  virtual int32_t GetCount() const = 0;
  virtual const String& GetName() const = 0;
  virtual void SetName(const String& aValue) = 0;
  // Drops the child document.
  virtual void Clear() = 0;
};

// A document: an object or an array of nodes.
class InyxJSON {
 public:
  virtual ~InyxJSON() = default;
  virtual int32_t GetCount() const = 0;
  // The first node of that name (exact, case-sensitive), or nullptr.
  virtual std::shared_ptr<InyxObjectJSON> GetNode(std::string_view aName) = 0;
  // Puts aValue in the place of the first node of that name; nothing when
  // there is none.
  virtual void SetNode(std::string_view aName, std::shared_ptr<TnyxObjectJSON> aValue) = 0;
  // The node at aIndex, nullptr when aIndex is out of range.
  virtual std::shared_ptr<InyxObjectJSON> GetItem(int32_t aIndex) = 0;
  virtual void SetItem(int32_t aIndex, std::shared_ptr<TnyxObjectJSON> aValue) = 0;
  virtual bool GetIsArray() const = 0;
  virtual void SetIsArray(bool aValue) = 0;
  // Each adds a node, or, when an object has a node of that name, replaces
  // only its value; the node is returned. Without EscapeStrings a text
  // starting with "{" or "[" is written as raw JSON, unquoted.
  virtual std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, const String& aValue) = 0;
  virtual std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, int32_t aValue) = 0;
  virtual std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, int64_t aValue) = 0;
  virtual std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, double aValue) = 0;
  virtual std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, bool aValue) = 0;
  // Without this, a literal would pick the Boolean overload.
  std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, const char* aValue) {
    return AddPair(aName, String(aValue));
  }
  // The child document reads aText.
  virtual std::shared_ptr<InyxObjectJSON> AddObject(const String& aName, const String& aText) = 0;
  virtual std::shared_ptr<InyxObjectJSON> AddArray(const String& aName, const String& aText) = 0;
  virtual void Clear() = 0;
  // Parses aText into the document (cleared first); never raises. True when
  // the whole value parsed, false when the parse stopped at a fault or a
  // bound (what came before it stays).
  virtual bool Read(std::string_view aText) = 0;
  virtual String GetText() const = 0;
};

// The lists of a parse take their memory from its store, any other from the
// heap. The memory goes with the list on a move, so a child document of a
// parse that is cleared and filled again does not keep growing the store.
template <class T>
struct TnyxJSONListAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  TnyxJSONListAllocator() = default;
  explicit TnyxJSONListAllocator(std::pmr::memory_resource* aMemory) : Memory(aMemory) {}
  template <class U>
  TnyxJSONListAllocator(const TnyxJSONListAllocator<U>& aOther) : Memory(aOther.Memory) {}

  T* allocate(size_t aCount) {
    return static_cast<T*>(Memory ? Memory->allocate(aCount * sizeof(T), alignof(T))
                                  : ::operator new(aCount * sizeof(T)));
  }
  void deallocate(T* aBlock, size_t aCount) {
    if (Memory)
      Memory->deallocate(aBlock, aCount * sizeof(T), alignof(T));
    else
      ::operator delete(aBlock);
  }
  // A copied list is the copy's own.
  TnyxJSONListAllocator select_on_container_copy_construction() const { return {}; }
  template <class U>
  bool operator==(const TnyxJSONListAllocator<U>& aOther) const {
    return Memory == aOther.Memory;
  }

  std::pmr::memory_resource* Memory = nullptr;
};

// The node list of a document. Inside a parse's store the entries may hold
// no count (the store keeps them); callers see them through TnyxJSONNodes.
using TnyxObjectJSONList =
    std::vector<std::shared_ptr<TnyxObjectJSON>, TnyxJSONListAllocator<std::shared_ptr<TnyxObjectJSON>>>;

// A document's nodes as callers see them: each one comes shared.
class TnyxJSONNodes {
 public:
  explicit TnyxJSONNodes(const TnyxObjectJSONList& aList) : FList(&aList) {}
  size_t size() const { return FList->size(); }
  bool empty() const { return FList->empty(); }
  std::shared_ptr<TnyxObjectJSON> operator[](size_t aIndex) const;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::shared_ptr<TnyxObjectJSON>;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;
    iterator() = default;
    iterator(const TnyxJSONNodes* aNodes, size_t aIndex) : FNodes(aNodes), FIndex(aIndex) {}
    value_type operator*() const { return (*FNodes)[FIndex]; }
    iterator& operator++() {
      ++FIndex;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++FIndex;
      return was;
    }
    bool operator==(const iterator& aOther) const { return FIndex == aOther.FIndex; }

   private:
    const TnyxJSONNodes* FNodes = nullptr;
    size_t FIndex = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  const TnyxObjectJSONList* FList;
};

class TnyxObjectJSON final : public InyxObjectJSON {
 public:
  TnyxObjectJSON() = default;
  TnyxObjectJSON(String aName, TnyxJSONtype aKind) : FName(std::move(aName)), FJSONType(aKind) {}
  // A copy shares the child document and lives on its own.
  TnyxObjectJSON(const TnyxObjectJSON& aOther);
  TnyxObjectJSON& operator=(const TnyxObjectJSON& aOther);

  std::shared_ptr<InyxJSON> GetJSONObject() override;
  TnyxJSONtype GetJSONType() const override { return FJSONType; }
  void SetJSONObject(std::shared_ptr<TnyxJSON> aValue) override;
  void SetJSONType(TnyxJSONtype aValue) override { FJSONType = aValue; }
  std::shared_ptr<InyxObjectJSON> GetNode(std::string_view aName) override;
  void SetNode(std::string_view aName, std::shared_ptr<TnyxObjectJSON> aValue) override;
  std::shared_ptr<InyxObjectJSON> GetItem(int32_t aIndex) override;
  void SetItem(int32_t aIndex, std::shared_ptr<TnyxObjectJSON> aValue) override;
  TnyxJSONValue GetValue() override;
  void SetValue(const TnyxJSONValue& aValue) override { FValue = aValue; }
  int32_t GetCount() const override;
  const String& GetName() const override { return FName; }
  void SetName(const String& aValue) override { FName = aValue; }
  void Clear() override { FJSONObject.reset(); }

  // Whether a text value is written between quotes (off for raw JSON).
  bool Quoted() const { return FQuoted; }
  void SetQuoted(bool aValue) { FQuoted = aValue; }
  // The stored value and child, as they are (nothing made on the way).
  const TnyxJSONValue& Value() const { return FValue; }
  std::shared_ptr<TnyxJSON> Child() const;

 private:
  friend class TnyxJSON;
  friend class TnyxJSONStore;
  friend struct TnyxJSONParser;

  // A parsed node: its value is the text as written.
  TnyxObjectJSON(String aName, TnyxJSONtype aKind, std::string_view aValue)
      : FName(std::move(aName)), FValue(aValue), FJSONType(aKind) {}

  TnyxJSON& ChildDocument();

  String FName;
  TnyxJSONValue FValue;
  std::shared_ptr<TnyxJSON> FJSONObject;
  // The parse store this node lives in, nullptr for one made on its own.
  TnyxJSONStore* FStore = nullptr;
  TnyxJSONtype FJSONType = nyxJSONUndefined;
  bool FQuoted = true;
};

// Bounds of Read. 256 levels keep the parse and the later walks over the tree
// far from a thread's stack limit; the others cap the memory one text can
// claim (a node costs ~150 bytes, so 1,000,000 nodes are ~150 MB).
constexpr int32_t JSONDefaultMaxDepth = 256;
constexpr size_t JSONDefaultMaxStringLength = 8 * 1024 * 1024;
constexpr size_t JSONDefaultMaxNodes = 1000000;

class TnyxJSON : public InyxJSON {
 public:
  TnyxJSON() = default;
  // A copy shares the nodes and lives on its own.
  TnyxJSON(const TnyxJSON& aOther);
  TnyxJSON& operator=(const TnyxJSON& aOther);
  ~TnyxJSON() override = default;

  int32_t GetCount() const override { return int32_t(FData.size()); }
  std::shared_ptr<InyxObjectJSON> GetNode(std::string_view aName) override { return FindNode(aName); }
  void SetNode(std::string_view aName, std::shared_ptr<TnyxObjectJSON> aValue) override;
  std::shared_ptr<InyxObjectJSON> GetItem(int32_t aIndex) override;
  void SetItem(int32_t aIndex, std::shared_ptr<TnyxObjectJSON> aValue) override;
  bool GetIsArray() const override { return FIsArray; }
  void SetIsArray(bool aValue) override { FIsArray = aValue; }
  using InyxJSON::AddPair;
  std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, const String& aValue) override;
  std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, int32_t aValue) override;
  std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, int64_t aValue) override;
  std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, double aValue) override;
  std::shared_ptr<InyxObjectJSON> AddPair(const String& aName, bool aValue) override;
  // A null member.
  std::shared_ptr<InyxObjectJSON> AddPair(const String& aName);
  std::shared_ptr<InyxObjectJSON> AddObject(const String& aName, const String& aText) override;
  std::shared_ptr<InyxObjectJSON> AddArray(const String& aName, const String& aText) override;
  void Clear() override;
  bool Read(std::string_view aText) override;
  String GetText() const override;
  // Where this document's last Read stopped at a fault or a bound: the
  // offset in its text of the byte refused (a raw control character in a
  // string, say), or npos when the whole value parsed.
  size_t ErrorOffset() const { return FErrorOffset; }

  // The first node of that name, as the class.
  std::shared_ptr<TnyxObjectJSON> FindNode(std::string_view aName) const;
  TnyxJSONNodes Nodes() const { return TnyxJSONNodes(FData); }
  String Text() const { return GetText(); }
  // One node as the writer writes it: with its name unless aInArray.
  String NodeToText(const TnyxObjectJSON& aNode, bool aInArray) const;

  // JSON string escaping (without quotes) as AddPair applies it under
  // EscapeStrings, the library's one escaper (EscapeJSONText): \b \t \n \f
  // \r, a backslash before '"', '/' and '\', "\u" and four upper-case
  // hexadecimal digits for the other characters below 32, for 127 and for
  // every UTF-16 unit of a character from 128 up.
  static String EscapeText(std::string_view aText);
  // The reverse, for values read as written: escapes are decoded, a pair of
  // \u surrogates gives one character, a lone surrogate U+FFFD; an unknown
  // escape gives the character after the backslash.
  static String UnescapeText(std::string_view aText);

  bool EscapeStrings = false;
  int32_t MaxDepth = JSONDefaultMaxDepth;
  size_t MaxStringLength = JSONDefaultMaxStringLength;
  size_t MaxNodes = JSONDefaultMaxNodes;

 private:
  friend struct TnyxJSONParser;
  friend class TnyxObjectJSON;
  friend class TnyxJSONStore;

  // A child document inside a parse's store.
  TnyxJSON(TnyxJSONStore* aStore, std::pmr::memory_resource* aMemory)
      : FData(TnyxObjectJSONList::allocator_type(aMemory)), FStore(aStore) {}

  std::shared_ptr<TnyxObjectJSON> AddNode(const String& aName, TnyxJSONValue aValue, TnyxJSONtype aKind);
  void WriteTo(String& aOut) const;
  void WriteNode(String& aOut, const TnyxObjectJSON& aNode, bool aInArray) const;

  TnyxObjectJSONList FData;
  // The store of the last Read, which holds its nodes.
  std::shared_ptr<TnyxJSONStore> FOwnStore;
  // The parse store this document lives in, nullptr for one made on its own.
  TnyxJSONStore* FStore = nullptr;
  bool FIsArray = false;
  size_t FErrorOffset = String::npos;
  // The size of the text last read or written, to size the next text at once.
  mutable size_t FTextSizeHint = 0;
};

// ---- factory -----------------------------------------------------------------------

// Makes the documents of NewJSONDocument; nullptr makes it give none.
using TnyxJSONClass = std::shared_ptr<TnyxJSON> (*)();
// Sets the process-wide class reference (TnyxJSON from the start); returns
// the previous one.
TnyxJSONClass SetJSONClass(TnyxJSONClass aClass);
// A new document of the class reference, nullptr when it is unset.
std::shared_ptr<InyxJSON> NewJSONDocument();
// Empties the document and lets go of the reference; the document itself
// goes with its last holder.
void FreeJSONDocument(std::shared_ptr<InyxJSON>& aDocument);

}  // namespace nyx
