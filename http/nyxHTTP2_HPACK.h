// HPACK (RFC 7541): the integer and string primitives, the static and
// dynamic tables, the Huffman code, a resumable decoder and an encoder.
//
// A coder keeps one dynamic table, so a connection uses one coder per
// direction: the reading engine's only decodes, the writing engine's only
// encodes. Names and values are octet strings carried unchanged both ways;
// entry sizes count octets (RFC 7541 section 4.1).
//
// The decoder bounds everything the peer controls: a string longer than
// MaxStringLength, a header list above MaxHeaderListSize (name + value + 32
// per field) and a table-size update above DynamicTableSizeLimit (the size
// we announced) are refused before anything is allocated for them. Every
// decoding fault raises TnyxHTTP2Exception with COMPRESSION_ERROR and
// GOAWAY (RFC 7541 section 2.3, RFC 9113 section 4.3): the decoder's table
// is then out of step with the peer's and the connection cannot go on.
// A coder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "http/nyxHTTP2_Classes.h"
#include "http/nyxHTTP2_Types.h"

namespace nyx {

struct TnyxHTTP2_TableEntry {
  String Name;
  String Value;
  // Never indexed (RFC 7541 section 6.2.3): intermediaries must keep it so.
  bool Sensitive = false;

  size_t Size() const { return Name.size() + Value.size() + 32; }
  bool operator==(const TnyxHTTP2_TableEntry& aOther) const {
    return Name == aOther.Name && Value == aOther.Value && Sensitive == aOther.Sensitive;
  }
};
using TnyxHTTP2_HeaderField = TnyxHTTP2_TableEntry;
using TnyxHTTP2_HeaderFields = std::vector<TnyxHTTP2_HeaderField>;

inline constexpr const char* RSHPackEmptyName = "HPACK: field name cannot be empty.";
inline constexpr const char* RSHPackTableUpdateNotAllowed = "Table update is not allowed.";
inline constexpr const char* RSHPackTableSizeLimit = "Table size limit exceeded";
inline constexpr const char* RSHPackMaxString = "Maximum string length exceeded";
inline constexpr const char* RSHPackInvalidHuffman = "Invalid huffman code";
inline constexpr const char* RSHPackHuffmanEOS = "Encountered EOS in huffman code";
inline constexpr const char* RSHPackPaddingLength = "Padding exceeds 7 bits";
inline constexpr const char* RSHPackInvalidPadding = "Invalid padding";
inline constexpr const char* RSHPackItemNotFound = "Table Header item not found.";
inline constexpr const char* RSHPackIntegerOverflow = "HPACK: integer too large.";
inline constexpr const char* RSHPackTruncated = "HPACK: header block ends inside a field.";
inline constexpr const char* RSHPackHeaderListSize = "HPACK: header list size limit exceeded.";

// Newest entry first. Index 0 is the newest (HPACK index 62).
class TnyxHTTP2_DynamicTable {
 public:
  size_t MaxTableSize() const { return FMaxTableSize; }
  // Evicts from the oldest end until the used size fits.
  void SetMaxTableSize(size_t aValue);
  size_t UsedSize() const { return FUsedSize; }
  size_t Length() const { return FItems.size(); }

  // An entry larger than the whole table empties it and is not added
  // (RFC 7541 section 4.4); that is not an error.
  void AddItem(const String& aName, const String& aValue);
  void DeleteItem(size_t aIndex);
  const TnyxHTTP2_TableEntry* GetItem(size_t aIndex) const;
  // First full match (newest first), else first name match, else -1;
  // aIsFullMatch says which.
  int GetBestMatchingIndex(const TnyxHTTP2_TableEntry& aField, bool& aIsFullMatch) const;

 private:
  void EvictTo(size_t aSize);
  std::deque<TnyxHTTP2_TableEntry> FItems;
  size_t FMaxTableSize = 4096;
  size_t FUsedSize = 0;
};

// The static table (index 1 to 61) followed by the dynamic table (62 on).
class TnyxHTTP2_HeaderTable {
 public:
  static constexpr int StaticLength = 61;

  void AddItem(const String& aName, const String& aValue) { FDynamic.AddItem(aName, aValue); }
  // Index 1 to 61 give the static entry, 62 on the dynamic one; nullptr for
  // 0 and beyond the end. The pointer lasts until the table changes.
  const TnyxHTTP2_TableEntry* GetItem(uint64_t aIndex) const;
  // Static full match, dynamic full match, static name match, dynamic name
  // match, else -1.
  int GetBestMatchingIndex(const TnyxHTTP2_TableEntry& aField, bool& aIsFullMatch) const;

  TnyxHTTP2_DynamicTable& Dynamic() { return FDynamic; }
  const TnyxHTTP2_DynamicTable& Dynamic() const { return FDynamic; }
  size_t DynamicTableLength() const { return FDynamic.Length(); }
  size_t MaxDynamicTableSize() const { return FDynamic.MaxTableSize(); }
  size_t UsedDynamicTableSize() const { return FDynamic.UsedSize(); }

 private:
  TnyxHTTP2_DynamicTable FDynamic;
};

// ---- primitives (RFC 7541 sections 5.1, 5.2 and Appendix B) ----------------
// Appends aValue with an N-bit prefix; aPattern holds the bits above it.
void HPackWriteInteger(TIdBytes& aOut, uint8_t aPattern, int aPrefixBits, uint64_t aValue);
// Reads a whole integer from aBytes at aOffset; false when it is incomplete.
bool HPackReadInteger(TIdByteSpan aBytes, size_t& aOffset, int aPrefixBits, uint64_t& aValue);
size_t HuffmanEncodedLength(std::string_view aText);
void HuffmanEncode(std::string_view aText, TIdBytes& aOut);
// Raises the Huffman COMPRESSION_ERRORs.
String HuffmanDecode(TIdByteSpan aBytes);

class TnyxHTTP2_HPACK {
 public:
  TnyxHTTP2_HPACK();

  // Encoder: the size it may grow the table to (the peer's
  // SETTINGS_HEADER_TABLE_SIZE). Decoder: the largest size update accepted
  // (the size we announced).
  size_t DynamicTableSizeLimit = 4096;
  TnyxHPackHuffmanStrategy HuffmanStrategy = h2huIfSmaller;
  size_t MaxStringLength = 1048576;
  // Bound of a decoded header list (RFC 9113 SETTINGS_MAX_HEADER_LIST_SIZE).
  size_t MaxHeaderListSize = 262144;

  size_t DynamicTableSize() const { return FTable.MaxDynamicTableSize(); }
  // Encoder: resizes the table and queues the size update(s) that start the
  // next block (the smallest size set since the last block, then the last).
  void SetDynamicTableSize(size_t aValue);
  size_t DynamicTableUsedSize() const { return FTable.UsedDynamicTableSize(); }
  size_t DynamicTableLength() const { return FTable.DynamicTableLength(); }
  TnyxHTTP2_HeaderTable& Table() { return FTable; }

  // Appends one header block holding every field to aOut.
  void Encode(const TnyxHTTP2_HeaderFields& aFields, TIdBytes& aOut);

  // Decodes a whole header block into aHeaders (cleared first).
  void Decode(TIdByteSpan aBlock, TnyxHTTP2_HeaderFields& aHeaders);
  // Resumable form: feeds the next piece of a header block, appending the
  // fields completed in it; state carries over at any octet. aEndOfBlock
  // says the block ends with this piece (a field cut there is refused).
  void DecodeFragment(TIdByteSpan aBytes, bool aEndOfBlock, TnyxHTTP2_HeaderFields& aHeaders);
  // Size of the header list decoded so far in the current block.
  size_t HeaderListSize() const { return FListSize; }

 private:
  enum class TStage : uint8_t { Start, Index, NameLength, Name, ValueLength, Value, SizeUpdate };
  enum class TKind : uint8_t { Indexed, Incremental, NeverIndexed, WithoutIndexing, SizeUpdate };
  struct TIntState {
    uint64_t Value = 0;
    int Shift = 0;
  };

  bool ContinueInteger(const uint8_t*& p, const uint8_t* aEnd);
  bool ContinueStringLength(const uint8_t*& p, const uint8_t* aEnd, size_t aAlready);
  bool ContinueStringData(const uint8_t*& p, const uint8_t* aEnd, String& aTarget);
  void BeginInteger(uint8_t aFirst, int aPrefixBits);
  void EmitField(TnyxHTTP2_HeaderFields& aHeaders);
  void WriteString(TIdBytes& aOut, std::string_view aText) const;

  TnyxHTTP2_HeaderTable FTable;
  // decoder
  TStage FStage = TStage::Start;
  TKind FKind = TKind::Indexed;
  TIntState FInt;
  bool FIntDone = false;
  bool FIntStarted = false;
  bool FHuffman = false;
  uint64_t FStringLength = 0;
  String FRaw;
  TnyxHTTP2_HeaderField FField;
  bool FBlockStarted = false;
  bool FFieldSeen = false;
  size_t FListSize = 0;
  // encoder
  int64_t FMinSizeSet = -1;
  int64_t FFinalSizeSet = -1;
};

}  // namespace nyx
