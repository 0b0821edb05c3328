/*
 * Implements HPACK (RFC 7541): it turns lists of header fields into compact blocks and back.
 * Encoding looks each field up in the joined static and dynamic table, writes an index or a
 * literal, and adds most literals to the dynamic table. Decoding is a state machine that keeps its
 * place in member fields, so a block may arrive cut at any octet. Encode and Decode both change
 * the one dynamic table of their object, so blocks must pass through in the order they travel on
 * the connection; a skipped or reordered block shifts the later indexes. Malformed input raises
 * COMPRESSION_ERROR.
 */
#include "http/nyxHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace nyx {

namespace {

// RFC 7541 Appendix B: code (right-aligned) and bit length per symbol, 256 = EOS.
constexpr uint32_t kHuffmanCodes[257] = {
    0x1ff8, 0x7fffd8, 0xfffffe2, 0xfffffe3, 0xfffffe4, 0xfffffe5,
    0xfffffe6, 0xfffffe7, 0xfffffe8, 0xffffea, 0x3ffffffc, 0xfffffe9,
    0xfffffea, 0x3ffffffd, 0xfffffeb, 0xfffffec, 0xfffffed, 0xfffffee,
    0xfffffef, 0xffffff0, 0xffffff1, 0xffffff2, 0x3ffffffe, 0xffffff3,
    0xffffff4, 0xffffff5, 0xffffff6, 0xffffff7, 0xffffff8, 0xffffff9,
    0xffffffa, 0xffffffb, 0x14, 0x3f8, 0x3f9, 0xffa,
    0x1ff9, 0x15, 0xf8, 0x7fa, 0x3fa, 0x3fb,
    0xf9, 0x7fb, 0xfa, 0x16, 0x17, 0x18,
    0x0, 0x1, 0x2, 0x19, 0x1a, 0x1b,
    0x1c, 0x1d, 0x1e, 0x1f, 0x5c, 0xfb,
    0x7ffc, 0x20, 0xffb, 0x3fc, 0x1ffa, 0x21,
    0x5d, 0x5e, 0x5f, 0x60, 0x61, 0x62,
    0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e,
    0x6f, 0x70, 0x71, 0x72, 0xfc, 0x73,
    0xfd, 0x1ffb, 0x7fff0, 0x1ffc, 0x3ffc, 0x22,
    0x7ffd, 0x3, 0x23, 0x4, 0x24, 0x5,
    0x25, 0x26, 0x27, 0x6, 0x74, 0x75,
    0x28, 0x29, 0x2a, 0x7, 0x2b, 0x76,
    0x2c, 0x8, 0x9, 0x2d, 0x77, 0x78,
    0x79, 0x7a, 0x7b, 0x7ffe, 0x7fc, 0x3ffd,
    0x1ffd, 0xffffffc, 0xfffe6, 0x3fffd2, 0xfffe7, 0xfffe8,
    0x3fffd3, 0x3fffd4, 0x3fffd5, 0x7fffd9, 0x3fffd6, 0x7fffda,
    0x7fffdb, 0x7fffdc, 0x7fffdd, 0x7fffde, 0xffffeb, 0x7fffdf,
    0xffffec, 0xffffed, 0x3fffd7, 0x7fffe0, 0xffffee, 0x7fffe1,
    0x7fffe2, 0x7fffe3, 0x7fffe4, 0x1fffdc, 0x3fffd8, 0x7fffe5,
    0x3fffd9, 0x7fffe6, 0x7fffe7, 0xffffef, 0x3fffda, 0x1fffdd,
    0xfffe9, 0x3fffdb, 0x3fffdc, 0x7fffe8, 0x7fffe9, 0x1fffde,
    0x7fffea, 0x3fffdd, 0x3fffde, 0xfffff0, 0x1fffdf, 0x3fffdf,
    0x7fffeb, 0x7fffec, 0x1fffe0, 0x1fffe1, 0x3fffe0, 0x1fffe2,
    0x7fffed, 0x3fffe1, 0x7fffee, 0x7fffef, 0xfffea, 0x3fffe2,
    0x3fffe3, 0x3fffe4, 0x7ffff0, 0x3fffe5, 0x3fffe6, 0x7ffff1,
    0x3ffffe0, 0x3ffffe1, 0xfffeb, 0x7fff1, 0x3fffe7, 0x7ffff2,
    0x3fffe8, 0x1ffffec, 0x3ffffe2, 0x3ffffe3, 0x3ffffe4, 0x7ffffde,
    0x7ffffdf, 0x3ffffe5, 0xfffff1, 0x1ffffed, 0x7fff2, 0x1fffe3,
    0x3ffffe6, 0x7ffffe0, 0x7ffffe1, 0x3ffffe7, 0x7ffffe2, 0xfffff2,
    0x1fffe4, 0x1fffe5, 0x3ffffe8, 0x3ffffe9, 0xffffffd, 0x7ffffe3,
    0x7ffffe4, 0x7ffffe5, 0xfffec, 0xfffff3, 0xfffed, 0x1fffe6,
    0x3fffe9, 0x1fffe7, 0x1fffe8, 0x7ffff3, 0x3fffea, 0x3fffeb,
    0x1ffffee, 0x1ffffef, 0xfffff4, 0xfffff5, 0x3ffffea, 0x7ffff4,
    0x3ffffeb, 0x7ffffe6, 0x3ffffec, 0x3ffffed, 0x7ffffe7, 0x7ffffe8,
    0x7ffffe9, 0x7ffffea, 0x7ffffeb, 0xffffffe, 0x7ffffec, 0x7ffffed,
    0x7ffffee, 0x7ffffef, 0x7fffff0, 0x3ffffee, 0x3fffffff,
};
// The lengths are needed beside the codes because right-aligned codes lose their leading zeros:
// '0', '1' and '2' have the codes 0, 1 and 2, each 5 bits long.
constexpr uint8_t kHuffmanLengths[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30,
};
// RFC 7541 Appendix A, index 1 to 61.
constexpr std::pair<std::string_view, std::string_view> kStaticTable[61] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

// Builds the owned-string form of the static table once, on first use. The vector does not change
// afterwards, so the views and pointers handed out into it stay valid.
const std::vector<TnyxHTTP2_TableEntry>& StaticEntries() {
  static const std::vector<TnyxHTTP2_TableEntry> entries = [] {
    std::vector<TnyxHTTP2_TableEntry> v;
    for (auto& [name, value] : kStaticTable) v.push_back({String(name), String(value), false});
    return v;
  }();
  return entries;
}

// Each static name's run of entries (names that repeat are adjacent in the
// table), found by name instead of a scan of the whole table: the names are
// grouped by length (the longest has 27 octets), a handful to compare each.
struct TStaticNameRun {
  std::string_view Name;
  int First, Last;  // [First, Last) in the table
};
constexpr size_t kLongestStaticName = 27;
using TStaticNameRuns = std::array<std::vector<TStaticNameRun>, kLongestStaticName + 1>;

// Groups the entries by name length, then by name. Comparing with the last run of a bucket is
// enough because equal names are adjacent: bucket 7 ends up with :method [1,3), :scheme [5,7) and
// :status [7,14). Positions here count from 0, while HPACK indexes count from 1.
const TStaticNameRuns& StaticNameRuns() {
  static const TStaticNameRuns runs = [] {
    TStaticNameRuns byLength;
    const auto& entries = StaticEntries();
    for (int i = 0; i < int(entries.size()); ++i) {
      // A view into the strings of StaticEntries, not a copy; the runs depend on that vector
      // staying as it is.
      const std::string_view name = entries[size_t(i)].Name;
      auto& bucket = byLength[name.size()];
      if (!bucket.empty() && bucket.back().Name == name)
        bucket.back().Last = i + 1;
      else
        bucket.push_back({name, i, i + 1});
    }
    return byLength;
  }();
  return runs;
}

const TStaticNameRun* FindStaticName(std::string_view aName) {
  // Must come before the array access: the buckets cover lengths 0 to 27, and a field name may be
  // longer.
  if (aName.size() > kLongestStaticName) return nullptr;
  for (const TStaticNameRun& run : StaticNameRuns()[aName.size()])
    if (run.Name == aName) return &run;
  return nullptr;
}

// The decoding tree: inner nodes have children, leaves a symbol.
struct THuffmanNode {
  int16_t Next[2] = {-1, -1};
  int16_t Symbol = -1;
};

// Builds the tree once by walking each code from its highest bit and adding a node wherever a
// branch is absent. Node 0 is the root, and -1 stands for no child or no symbol. The 257 leaves of
// a full binary tree need 256 inner nodes, 513 in all, which fits both the reserved room and the
// int16_t links.
const std::vector<THuffmanNode>& HuffmanTree() {
  static const std::vector<THuffmanNode> tree = [] {
    std::vector<THuffmanNode> nodes(1);
    nodes.reserve(520);
    for (int sym = 0; sym < 257; ++sym) {
      size_t node = 0;
      for (int bit = kHuffmanLengths[sym] - 1; bit >= 0; --bit) {
        int b = (kHuffmanCodes[sym] >> bit) & 1;
        if (nodes[node].Next[b] < 0) {
          // The link is stored before the node is appended, so size() is the index the new node is
          // about to get. Links are indexes rather than pointers, so they would survive a
          // reallocation too.
          nodes[node].Next[b] = static_cast<int16_t>(nodes.size());
          nodes.emplace_back();
        }
        node = static_cast<size_t>(nodes[node].Next[b]);
      }
      nodes[node].Symbol = static_cast<int16_t>(sym);
    }
    return nodes;
  }();
  return tree;
}

// Does not return, and callers rely on that: the code after a null check uses the pointer without
// an else. The error is for the whole connection because a block that fails to decode leaves the
// shared table out of step with the peer's.
[[noreturn]] void CompressionError(const char* aMsg) { RaiseH2ConnectionError(h2erCOMPRESSION_ERROR, aMsg); }

// Integers beyond this are no table index, size or string length we accept.
constexpr uint64_t kMaxInteger = 0xFFFFFFFFu;

}  // namespace

// ---- primitives -------------------------------------------------------------

void HPackWriteInteger(TIdBytes& aOut, uint8_t aPattern, int aPrefixBits, uint64_t aValue) {
  // The largest prefix value is the mark for "more octets follow", so it can't stand for itself.
  // With a 7-bit prefix 126 takes one octet, 127 becomes 0x7F 0x00, and 200 becomes 0x7F 0x49 (200
  // - 127 = 73). The bits of aPattern must lie above the prefix.
  const uint64_t max = (1u << aPrefixBits) - 1;
  if (aValue < max) {
    aOut.push_back(static_cast<uint8_t>(aPattern | aValue));
    return;
  }
  aOut.push_back(static_cast<uint8_t>(aPattern | max));
  aValue -= max;
  while (aValue >= 128) {
    aOut.push_back(static_cast<uint8_t>((aValue & 127) | 128));
    aValue >>= 7;
  }
  aOut.push_back(static_cast<uint8_t>(aValue));
}

bool HPackReadInteger(TIdByteSpan aBytes, size_t& aOffset, int aPrefixBits, uint64_t& aValue) {
  // Works on a copy of the offset, so a false return (the input ends inside the integer) leaves
  // aOffset and aValue untouched and the caller can retry with more octets.
  size_t pos = aOffset;
  if (pos >= aBytes.size()) return false;
  const uint64_t max = (1u << aPrefixBits) - 1;
  uint64_t value = aBytes[pos++] & max;
  if (value == max) {
    int shift = 0;
    for (;;) {
      if (pos >= aBytes.size()) return false;
      uint8_t b = aBytes[pos++];
      // Allows at most five continuation octets (shifts 0, 7, 14, 21, 28), even when the further
      // ones would add zero. This also keeps the 64-bit sum from overflowing before it is compared
      // with kMaxInteger.
      if (shift > 28) CompressionError(RSHPackIntegerOverflow);
      value += static_cast<uint64_t>(b & 127) << shift;
      shift += 7;
      if (value > kMaxInteger) CompressionError(RSHPackIntegerOverflow);
      if (!(b & 128)) break;
    }
  }
  aValue = value;
  aOffset = pos;
  return true;
}

// Adds up the code lengths and rounds up to whole octets. The result must equal what HuffmanEncode
// appends, since WriteString writes this length ahead of the data.
size_t HuffmanEncodedLength(std::string_view aText) {
  uint64_t bits = 0;
  for (unsigned char c : aText) bits += kHuffmanLengths[c];
  return static_cast<size_t>((bits + 7) / 8);
}

void HuffmanEncode(std::string_view aText, TIdBytes& aOut) {
  // The accumulator holds at most 7 bits left over from earlier symbols plus one code of up to 30
  // bits, so 64 bits are ample. The mask after each symbol drops the bits already written.
  uint64_t acc = 0;
  int n = 0;
  for (unsigned char c : aText) {
    acc = (acc << kHuffmanLengths[c]) | kHuffmanCodes[c];
    n += kHuffmanLengths[c];
    while (n >= 8) {
      n -= 8;
      aOut.push_back(static_cast<uint8_t>(acc >> n));
    }
    acc &= (uint64_t{1} << n) - 1;
  }
  // Fills the last octet with ones, which HuffmanDecode requires. "a" has the 5-bit code 00011, so
  // three ones follow and the octet is 0x1F.
  if (n > 0) aOut.push_back(static_cast<uint8_t>((acc << (8 - n)) | ((1u << (8 - n)) - 1)));  // EOS prefix
}

String HuffmanDecode(TIdByteSpan aBytes) {
  const auto& tree = HuffmanTree();
  String out;
  out.reserve(aBytes.size() + aBytes.size() / 2);
  // node, depth and allOnes describe the bits read since the last complete symbol. All three
  // restart at each symbol, so whatever they hold after the last octet describes the padding: for
  // 0x1F that is 'a' and then a depth of 3, all ones.
  size_t node = 0;
  int depth = 0;
  bool allOnes = true;
  for (uint8_t byte : aBytes) {
    for (int bit = 7; bit >= 0; --bit) {
      int b = (byte >> bit) & 1;
      int16_t next = tree[node].Next[b];
      if (next < 0) CompressionError(RSHPackInvalidHuffman);
      node = static_cast<size_t>(next);
      ++depth;
      allOnes = allOnes && b == 1;
      int16_t sym = tree[node].Symbol;
      if (sym >= 0) {
        // EOS may appear as padding in part but not as a complete symbol; without this test 256
        // would be cut to a char of value 0.
        if (sym == 256) CompressionError(RSHPackHuffmanEOS);
        out.push_back(static_cast<char>(sym));
        node = 0;
        depth = 0;
        allOnes = true;
      }
    }
  }
  // Section 5.2: at most 7 bits of the EOS prefix may end the string.
  if (depth > 7) CompressionError(RSHPackPaddingLength);
  if (!allOnes) CompressionError(RSHPackInvalidPadding);
  return out;
}

// ---- tables -----------------------------------------------------------------

void TnyxHTTP2_DynamicTable::EvictTo(size_t aSize) {
  while (FUsedSize > aSize && !FItems.empty()) {
    FUsedSize -= FItems.back().Size();
    FItems.pop_back();
  }
}

void TnyxHTTP2_DynamicTable::SetMaxTableSize(size_t aValue) {
  FMaxTableSize = aValue;
  EvictTo(aValue);
}

void TnyxHTTP2_DynamicTable::AddItem(const String& aName, const String& aValue) {
  // Copies both strings before anything is evicted, so the arguments may refer to an entry that
  // this call is about to drop.
  TnyxHTTP2_TableEntry entry{aName, aValue, false};
  const size_t size = entry.Size();
  // An entry larger than the whole table empties it and is not stored; that is the RFC's rule, not
  // an error. The test also keeps FMaxTableSize - size below from wrapping round.
  if (size > FMaxTableSize) {
    EvictTo(0);
    return;
  }
  EvictTo(FMaxTableSize - size);
  FUsedSize += size;
  // The newest entry gets position 0, and every older one moves up by one, so an index looked up
  // before an insertion is stale after it.
  FItems.push_front(std::move(entry));
}

void TnyxHTTP2_DynamicTable::DeleteItem(size_t aIndex) {
  // An index out of range is ignored. Removing an entry moves all older ones down by one position.
  if (aIndex >= FItems.size()) return;
  FUsedSize -= FItems[aIndex].Size();
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(aIndex));
}

const TnyxHTTP2_TableEntry* TnyxHTTP2_DynamicTable::GetItem(size_t aIndex) const {
  return aIndex < FItems.size() ? &FItems[aIndex] : nullptr;
}

// Returns a position counted from 0, or -1 when not even the name is present. The first full match
// ends the search; otherwise the newest entry with the same name is the answer.
int TnyxHTTP2_DynamicTable::GetBestMatchingIndex(const TnyxHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
  int nameMatch = -1;
  // Walked with an iterator: indexing a deque costs a division per entry,
  // and every field of every answer walks most of the table.
  int i = 0;
  for (auto it = FItems.begin(); it != FItems.end(); ++it, ++i) {
    if (it->Name != aField.Name) continue;
    if (it->Value == aField.Value) {
      aIsFullMatch = true;
      return i;
    }
    if (nameMatch < 0) nameMatch = i;
  }
  aIsFullMatch = false;
  return nameMatch;
}

const TnyxHTTP2_TableEntry* TnyxHTTP2_HeaderTable::GetItem(uint64_t aIndex) const {
  // Index 0 names nothing, so it yields null, as does one past the last dynamic entry. With 61
  // static entries, index 62 is the newest dynamic one. The pointer is good only until the table
  // next changes, so the decoder copies the strings before it adds anything.
  if (aIndex == 0) return nullptr;
  if (aIndex <= StaticLength) return &StaticEntries()[aIndex - 1];
  return FDynamic.GetItem(aIndex - StaticLength - 1);
}

// Tries in order a full static match, a full dynamic match, a static name, then a dynamic name,
// and returns an index counted from 1, or -1. ":method: POST" gives 3 as a full match; ":method:
// PUT" gives 2 as a name match, unless the dynamic table holds the exact pair.
int TnyxHTTP2_HeaderTable::GetBestMatchingIndex(const TnyxHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
  const auto& entries = StaticEntries();
  int staticName = -1;
  if (const TStaticNameRun* run = FindStaticName(aField.Name)) {
    staticName = run->First + 1;
    for (int i = run->First; i < run->Last; ++i)
      if (entries[size_t(i)].Value == aField.Value && entries[size_t(i)].Name == aField.Name) {
        aIsFullMatch = true;
        return i + 1;
      }
  }
  bool dynFull = false;
  int dyn = FDynamic.GetBestMatchingIndex(aField, dynFull);
  if (dyn >= 0 && dynFull) {
    aIsFullMatch = true;
    return dyn + StaticLength + 1;
  }
  aIsFullMatch = false;
  if (staticName > 0) return staticName;
  return dyn >= 0 ? dyn + StaticLength + 1 : -1;
}

// ---- coder ------------------------------------------------------------------

TnyxHTTP2_HPACK::TnyxHTTP2_HPACK() { FTable.Dynamic().SetMaxTableSize(4096); }

// Shrinks the encoder's table at once but only notes the change; the next Encode announces it. The
// smallest size since the last block is kept as well, because the peer must evict as far as this
// table did: going to 0 and back to 4096 has emptied it here.
void TnyxHTTP2_HPACK::SetDynamicTableSize(size_t aValue) {
  FTable.Dynamic().SetMaxTableSize(aValue);
  const auto v = static_cast<int64_t>(aValue);
  FMinSizeSet = FMinSizeSet < 0 ? v : std::min(FMinSizeSet, v);
  FFinalSizeSet = v;
}

void TnyxHTTP2_HPACK::WriteString(TIdBytes& aOut, std::string_view aText) const {
  bool huffman = false;
  size_t huffmanLength = 0;
  if (HuffmanStrategy != h2huNever) {
    huffmanLength = HuffmanEncodedLength(aText);
    // Unless the strategy is h2huAlways, the Huffman form must be strictly shorter. "aa" needs 10
    // bits, so 2 octets, and stays plain; "aaa" needs 15 bits, also 2 octets, and is coded. The
    // top bit of the length octet tells the decoder which form follows.
    huffman = HuffmanStrategy == h2huAlways || huffmanLength < aText.size();
  }
  if (huffman) {
    HPackWriteInteger(aOut, 0x80, 7, huffmanLength);
    HuffmanEncode(aText, aOut);
  } else {
    HPackWriteInteger(aOut, 0x00, 7, aText.size());
    aOut.insert(aOut.end(), aText.begin(), aText.end());
  }
}

void TnyxHTTP2_HPACK::Encode(const TnyxHTTP2_HeaderFields& aFields, TIdBytes& aOut) {
  // Size updates must open the block, because the decoder refuses them after a field. After a
  // change to 0 and then 4096 this writes 0x20 followed by 0x3F 0xE1 0x1F. -1 means nothing is
  // pending.
  if (FFinalSizeSet >= 0) {
    if (FMinSizeSet < FFinalSizeSet) HPackWriteInteger(aOut, 0x20, 5, static_cast<uint64_t>(FMinSizeSet));
    HPackWriteInteger(aOut, 0x20, 5, static_cast<uint64_t>(FFinalSizeSet));
    FMinSizeSet = FFinalSizeSet = -1;
  }
  // Mostly indexed: a few octets per field, where growing octet by octet
  // would reallocate several times per block.
  aOut.reserve(aOut.size() + aFields.size() * 16);
  for (const auto& field : aFields) {
    bool full = false;
    int index = FTable.GetBestMatchingIndex(field, full);
    // A sensitive field is written as a never-indexed literal even if the table holds it in full;
    // the match then serves for its name alone. Other full matches shrink to the index: ":method:
    // GET" is the single octet 0x82.
    if (full && !field.Sensitive) {
      HPackWriteInteger(aOut, 0x80, 7, static_cast<uint64_t>(index));
      continue;
    }
    const uint64_t nameIndex = index > 0 ? static_cast<uint64_t>(index) : 0;
    // A field larger than the dynamic table is sent without indexing, as adding it would merely
    // empty the table on both sides.
    bool addToTable = false;
    if (field.Sensitive) {
      HPackWriteInteger(aOut, 0x10, 4, nameIndex);
    } else if (field.Size() <= DynamicTableSize()) {
      HPackWriteInteger(aOut, 0x40, 6, nameIndex);
      addToTable = true;
    } else {
      HPackWriteInteger(aOut, 0x00, 4, nameIndex);
    }
    // Name index 0 tells the decoder that the name follows as a string, so the two must agree.
    if (nameIndex == 0) WriteString(aOut, field.Name);
    WriteString(aOut, field.Value);
    // Added after the field is written, since its index refers to the table as it was before. The
    // decoder inserts at the same point in EmitField, which keeps both tables equal.
    if (addToTable) FTable.AddItem(field.Name, field.Value);
  }
}

void TnyxHTTP2_HPACK::Decode(TIdByteSpan aBlock, TnyxHTTP2_HeaderFields& aHeaders) {
  aHeaders.clear();
  // Discards any state left by a block that raised midway; with FBlockStarted false,
  // DecodeFragment also resets the list size.
  FStage = TStage::Start;
  FBlockStarted = false;
  DecodeFragment(aBlock, true, aHeaders);
}

void TnyxHTTP2_HPACK::BeginInteger(uint8_t aFirst, int aPrefixBits) {
  // Takes the prefix bits of the first octet. Below the maximum the integer is already complete:
  // 0x82 gives 2 with FIntDone set, and ContinueInteger then returns true without reading further.
  const uint64_t max = (1u << aPrefixBits) - 1;
  FInt = TIntState{aFirst & max, 0};
  FIntDone = FInt.Value < max;
}

bool TnyxHTTP2_HPACK::ContinueInteger(const uint8_t*& p, const uint8_t* aEnd) {
  // Resumable form of HPackReadInteger with the same limits: value and shift live in FInt, so
  // running out of input returns false and the next fragment carries on from there.
  while (!FIntDone && p < aEnd) {
    uint8_t b = *p++;
    if (FInt.Shift > 28) CompressionError(RSHPackIntegerOverflow);
    FInt.Value += static_cast<uint64_t>(b & 127) << FInt.Shift;
    FInt.Shift += 7;
    if (FInt.Value > kMaxInteger) CompressionError(RSHPackIntegerOverflow);
    FIntDone = !(b & 128);
  }
  return FIntDone;
}

// aAlready: octets of the field counted so far (the name when reading the
// value), so the list bound is checked before any octet is stored.
bool TnyxHTTP2_HPACK::ContinueStringLength(const uint8_t*& p, const uint8_t* aEnd, size_t aAlready) {
  if (!ContinueInteger(p, aEnd)) return false;
  FStringLength = FInt.Value;
  if (FStringLength > MaxStringLength) CompressionError(RSHPackMaxString);
  // The 32 is the fixed overhead HPACK counts per field. The length here is the coded one, and
  // Huffman text can grow when decoded, so ContinueStringData and EmitField check again.
  if (FListSize + aAlready + FStringLength + 32 > MaxHeaderListSize) CompressionError(RSHPackHeaderListSize);
  FRaw.clear();
  // Reserves at most 64 KiB up front, so a large announced length does not claim memory before its
  // octets arrive.
  FRaw.reserve(static_cast<size_t>(std::min<uint64_t>(FStringLength, 65536)));
  return true;
}

bool TnyxHTTP2_HPACK::ContinueStringData(const uint8_t*& p, const uint8_t* aEnd, String& aTarget) {
  // Collects the raw octets in FRaw over as many fragments as it takes, and decodes only once the
  // string is complete, because a Huffman code may straddle a fragment border. An empty string
  // completes at once, even with no input left.
  const size_t want = static_cast<size_t>(FStringLength) - FRaw.size();
  const size_t take = std::min(want, static_cast<size_t>(aEnd - p));
  FRaw.append(reinterpret_cast<const char*>(p), take);
  p += take;
  if (FRaw.size() < FStringLength) return false;
  if (FHuffman) {
    aTarget = HuffmanDecode(TIdByteSpan(reinterpret_cast<const uint8_t*>(FRaw.data()), FRaw.size()));
    if (aTarget.size() > MaxStringLength) CompressionError(RSHPackMaxString);
  } else {
    aTarget = std::move(FRaw);
  }
  FRaw.clear();
  return true;
}

void TnyxHTTP2_HPACK::EmitField(TnyxHTTP2_HeaderFields& aHeaders) {
  if (FField.Name.empty()) CompressionError(RSHPackEmptyName);
  // Counted for indexed fields too, which never pass the length check: a one-octet index can stand
  // for a long table entry, so a small block could otherwise grow into a huge list.
  FListSize += FField.Size();
  if (FListSize > MaxHeaderListSize) CompressionError(RSHPackHeaderListSize);
  // Must precede the move into aHeaders, which empties FField. The Sensitive mark set next makes
  // Encode write the field as never indexed again if it is passed on.
  if (FKind == TKind::Incremental) FTable.AddItem(FField.Name, FField.Value);
  FField.Sensitive = FKind == TKind::NeverIndexed;
  aHeaders.push_back(std::move(FField));
  FField = {};
  FFieldSeen = true;
  FStage = TStage::Start;
}

// Call once per fragment, in order, with aEndOfBlock true on the last. Fields are appended to
// aHeaders as they complete. When input runs out inside a field, the loop ends with FStage and the
// partial data kept for the next call.
void TnyxHTTP2_HPACK::DecodeFragment(TIdByteSpan aBytes, bool aEndOfBlock, TnyxHTTP2_HeaderFields& aHeaders) {
  if (!FBlockStarted) {
    if (aHeaders.capacity() == 0) aHeaders.reserve(16);
    FBlockStarted = true;
    FFieldSeen = false;
    FListSize = 0;
    FStage = TStage::Start;
  }
  const uint8_t* p = aBytes.data();
  const uint8_t* end = p + aBytes.size();
  bool more = true;
  while (more) {
    switch (FStage) {
      case TStage::Start: {
        if (p == end) {
          more = false;
          break;
        }
        uint8_t b = *p++;
        FField = {};
        // The highest set bit of the first octet selects the form: 1xxxxxxx indexed, 01xxxxxx
        // literal added to the table, 001xxxxx size update, 0001xxxx never indexed, 0000xxxx not
        // added. The tests must run from the top bit down, as the lower bits then belong to the
        // integer.
        if (b & 0x80) {
          FKind = TKind::Indexed;
          BeginInteger(b, 7);
        } else if (b & 0x40) {
          FKind = TKind::Incremental;
          BeginInteger(b, 6);
        } else if (b & 0x20) {
          // Section 4.2: only at the start of a block.
          if (FFieldSeen) CompressionError(RSHPackTableUpdateNotAllowed);
          FKind = TKind::SizeUpdate;
          BeginInteger(b, 5);
          FStage = TStage::SizeUpdate;
          break;
        } else {
          FKind = (b & 0x10) ? TKind::NeverIndexed : TKind::WithoutIndexing;
          BeginInteger(b, 4);
        }
        FStage = TStage::Index;
        break;
      }
      case TStage::SizeUpdate:
        if (!ContinueInteger(p, end)) {
          more = false;
          break;
        }
        // The peer may choose any size up to our limit. FFieldSeen stays false after an update, so
        // a second one may follow, as Encode itself writes after a shrink and regrowth.
        if (FInt.Value > DynamicTableSizeLimit) CompressionError(RSHPackTableSizeLimit);
        FTable.Dynamic().SetMaxTableSize(static_cast<size_t>(FInt.Value));
        FStage = TStage::Start;
        break;
      case TStage::Index: {
        if (!ContinueInteger(p, end)) {
          more = false;
          break;
        }
        const uint64_t index = FInt.Value;
        if (FKind == TKind::Indexed) {
          const TnyxHTTP2_TableEntry* item = FTable.GetItem(index);
          if (!item) CompressionError(RSHPackItemNotFound);
          // Copied out of the table because EmitField moves the field away and the entry must
          // remain.
          FField.Name = item->Name;
          FField.Value = item->Value;
          EmitField(aHeaders);
        } else if (index == 0) {
          FStage = TStage::NameLength;
          FIntStarted = false;
        } else {
          const TnyxHTTP2_TableEntry* item = FTable.GetItem(index);
          if (!item) CompressionError(RSHPackItemNotFound);
          FField.Name = item->Name;
          FStage = TStage::ValueLength;
          FIntStarted = false;
        }
        break;
      }
      case TStage::NameLength:
      case TStage::ValueLength: {
        // The first octet of a length holds both the Huffman bit and the prefix and must be read
        // exactly once. FIntStarted remembers that across fragments; without it, a length split
        // between two calls would be started anew in its middle.
        if (!FIntStarted) {
          if (p == end) {
            more = false;
            break;
          }
          FHuffman = (*p & 0x80) != 0;
          BeginInteger(*p++, 7);
          FIntStarted = true;
        }
        // While the value is read, the name already held counts towards the list limit; it joins
        // FListSize only in EmitField.
        const size_t already = FStage == TStage::ValueLength ? FField.Name.size() : 0;
        if (!ContinueStringLength(p, end, already)) {
          more = false;
          break;
        }
        FStage = FStage == TStage::NameLength ? TStage::Name : TStage::Value;
        break;
      }
      case TStage::Name:
        if (!ContinueStringData(p, end, FField.Name)) {
          more = false;
          break;
        }
        FStage = TStage::ValueLength;
        FIntStarted = false;
        break;
      case TStage::Value:
        if (!ContinueStringData(p, end, FField.Value)) {
          more = false;
          break;
        }
        EmitField(aHeaders);
        break;
    }
  }
  // A block has to end between fields; any other stage means it was cut short. The state is reset
  // before the raise because CompressionError does not come back.
  if (aEndOfBlock) {
    FBlockStarted = false;
    if (FStage != TStage::Start) {
      FStage = TStage::Start;
      CompressionError(RSHPackTruncated);
    }
  }
}

}  // namespace nyx
