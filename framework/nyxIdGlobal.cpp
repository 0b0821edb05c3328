/*
 * Builds, reads, copies, cuts and searches TIdBytes arrays. The integer routines are thin wrappers
 * over three templates, PackLE, StoreLE and LoadLE, which fix the byte order by shifting, whatever
 * the host's order is. Ranges given as length and index are resolved by ClampedBytesLength, which
 * cuts them to the array, while fixed-size reads and writes assert that they fit before touching
 * memory. The array owned by the caller is the only thing changed.
 */
#include "framework/nyxIdGlobal.h"

#include <algorithm>
#include <cstring>

namespace nyx {

namespace {

// Makes a new array of sizeof(T) bytes, lowest byte first: the 16-bit value 0x1234 becomes 34 12.
template <class T>
TIdBytes PackLE(T value) {
  using U = std::make_unsigned_t<T>;
  U v = U(value);
  TIdBytes out(sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = uint8_t(v >> (8 * i));
  return out;
}

template <class T>
void StoreLE(T value, TIdBytes& bytes, int32_t index) {
  // The sum is made in size_t, so an index near the 32-bit limit cannot wrap and pass the check.
  // The index is tested for a negative value first because the cast would turn it into a huge one.
  Assert(index >= 0 && size_t(index) + sizeof(T) <= bytes.size(), "Store outside the byte array");
  using U = std::make_unsigned_t<T>;
  U v = U(value);
  for (size_t i = 0; i < sizeof(T); ++i) bytes[size_t(index) + i] = uint8_t(v >> (8 * i));
}

template <class T>
T LoadLE(const TIdBytes& bytes, int32_t index) {
  Assert(index >= 0 && size_t(index) + sizeof(T) <= bytes.size(), "Read outside the byte array");
  using U = std::make_unsigned_t<T>;
  U v = 0;
  // The inner cast widens the byte before the shift, without which a 64-bit value would lose its
  // upper half. The outer one brings 16-bit results back from int. Bytes 34 12 give 0x34 | 0x1200
  // = 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) v |= U(U(bytes[size_t(index) + i]) << (8 * i));
  return T(v);
}

}  // namespace

// Says how many bytes from index on may be used. For an array of 10 bytes, index 4 gives 6 with
// length -1 and 3 with length 3; index 12 gives 0 and is no error.
int32_t ClampedBytesLength(const TIdBytes& bytes, int32_t length, int32_t index) {
  Assert(index >= 0, "ClampedBytesLength: negative index");
  int64_t available = int64_t(bytes.size()) - index;
  if (available < 0) available = 0;
  if (length >= 0 && length < available) available = length;
  return int32_t(available);
}

TIdBytes RawMemoryToBytes(const void* memory, int32_t size) {
  if (size <= 0) return {};
  const auto* p = static_cast<const uint8_t*>(memory);
  return TIdBytes(p, p + size);
}

TIdBytes BytesRangeToBytes(const TIdBytes& bytes, int32_t length, int32_t index) {
  int32_t n = ClampedBytesLength(bytes, length, index);
  // Leaving here also keeps an index past the end out of the iterator arithmetic below.
  if (n <= 0) return {};
  return TIdBytes(bytes.begin() + index, bytes.begin() + index + n);
}

TIdBytes ByteToBytes(uint8_t value) { return TIdBytes{value}; }
TIdBytes Int16ToBytes(int16_t value) { return PackLE(value); }
TIdBytes UInt16ToBytes(uint16_t value) { return PackLE(value); }
TIdBytes Int32ToBytes(int32_t value) { return PackLE(value); }
TIdBytes UInt32ToBytes(uint32_t value) { return PackLE(value); }
TIdBytes Int64ToBytes(int64_t value) { return PackLE(value); }
TIdBytes UInt64ToBytes(uint64_t value) { return PackLE(value); }

void StoreInt16InBytes(int16_t value, TIdBytes& bytes, int32_t index) { StoreLE(value, bytes, index); }
void StoreInt32InBytes(int32_t value, TIdBytes& bytes, int32_t index) { StoreLE(value, bytes, index); }
void StoreInt64InBytes(int64_t value, TIdBytes& bytes, int32_t index) { StoreLE(value, bytes, index); }

void StoreIPv6InBytes(const TIdIPv6Address& value, TIdBytes& bytes, int32_t index) {
  Assert(index >= 0 && size_t(index) + 16 <= bytes.size(), "Store outside the byte array");
  // The 16 bytes are copied as they lie in memory; the groups are not swapped, which matches
  // BytesToIPv6Address.
  std::memcpy(bytes.data() + index, value.data(), 16);
}

uint16_t BytesToUInt16(const TIdBytes& bytes, int32_t index) { return LoadLE<uint16_t>(bytes, index); }
int32_t BytesToInt32(const TIdBytes& bytes, int32_t index) { return LoadLE<int32_t>(bytes, index); }
int64_t BytesToInt64(const TIdBytes& bytes, int32_t index) { return LoadLE<int64_t>(bytes, index); }

String BytesToIPv4Text(const TIdBytes& bytes, int32_t index) {
  Assert(index >= 0 && size_t(index) + 4 <= bytes.size(), "Read outside the byte array");
  String s;
  for (int i = 0; i < 4; ++i) {
    if (i) s += '.';
    s += std::to_string(bytes[size_t(index) + size_t(i)]);
  }
  return s;
}

TIdIPv6Address BytesToIPv6Address(const TIdBytes& bytes, int32_t index) {
  Assert(index >= 0 && size_t(index) + 16 <= bytes.size(), "Read outside the byte array");
  TIdIPv6Address a;
  std::memcpy(a.data(), bytes.data() + index, 16);
  return a;
}

void BytesToRawMemory(const TIdBytes& bytes, void* memory, int32_t count) {
  Assert(count >= 0 && size_t(count) <= bytes.size(), "BytesToRawMemory: count past the end");
  if (count > 0) std::memcpy(memory, bytes.data(), size_t(count));
}

void CopyBytesRange(const TIdBytes& source, int32_t sourceIndex, TIdBytes& dest, int32_t destIndex,
                    int32_t count) {
  // The source range is checked even when nothing is to be copied, the destination only when count
  // is above 0. Sums are 64-bit so that index plus count cannot overflow.
  Assert(sourceIndex >= 0 && int64_t(source.size()) >= int64_t(sourceIndex) + std::max(count, 0),
         "CopyBytesRange: source range past the end");
  if (count <= 0) return;
  Assert(destIndex >= 0 && int64_t(dest.size()) >= int64_t(destIndex) + count,
         "CopyBytesRange: destination too short");
  // memmove rather than memcpy, since source and dest may be the same array with overlapping
  // ranges.
  std::memmove(dest.data() + destIndex, source.data() + sourceIndex, size_t(count));
}

void AppendBytesRange(TIdBytes& dest, const TIdBytes& source, int32_t index, int32_t count) {
  Assert(index >= 0, "AppendBytesRange: negative index");
  int32_t n = ClampedBytesLength(source, count, index);
  if (n <= 0) return;
  // Appending an array to itself needs a copy: insert may reallocate, and the source iterators
  // would then point into freed memory.
  if (&dest == &source) {
    TIdBytes copy(source.begin() + index, source.begin() + index + n);
    dest.insert(dest.end(), copy.begin(), copy.end());
    return;
  }
  dest.insert(dest.end(), source.begin() + index, source.begin() + index + n);
}

void PushByte(TIdBytes& dest, uint8_t value) { dest.push_back(value); }

void RemoveBytesAt(TIdBytes& bytes, int32_t count, int32_t index) {
  Assert(index >= 0, "RemoveBytesAt: negative index");
  // A count past the end is cut to what is there. A negative count removes nothing here; it does
  // not mean "to the end".
  int64_t n = std::min<int64_t>(count, int64_t(bytes.size()) - index);
  if (n < 1) return;
  bytes.erase(bytes.begin() + index, bytes.begin() + index + n);
}

void FillBytesValue(TIdBytes& bytes, int32_t count, uint8_t value) {
  Assert(count <= int32_t(bytes.size()), "FillBytesValue: count past the end");
  if (count > 0) std::memset(bytes.data(), value, size_t(count));
}

int32_t IndexOfByte(uint8_t value, const TIdBytes& bytes, int32_t startIndex) {
  // A negative start searches from the beginning, and a start at or past the end finds nothing.
  if (startIndex < 0) startIndex = 0;
  if (size_t(startIndex) >= bytes.size()) return -1;
  const void* p = std::memchr(bytes.data() + startIndex, value, bytes.size() - size_t(startIndex));
  return p ? int32_t(static_cast<const uint8_t*>(p) - bytes.data()) : -1;
}

bool ByteAtIsInSet(const TIdBytes& bytes, int32_t index, const TIdBytes& set) {
  if (index < 0) throw EIdException("Invalid AIndex");
  if (size_t(index) >= bytes.size()) return false;
  return std::find(set.begin(), set.end(), bytes[size_t(index)]) != set.end();
}

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}

String ByteToHexText(uint8_t value) { return String{kHexDigits[value >> 4], kHexDigits[value & 0xF]}; }

String BytesToHexText(const TIdBytes& bytes, int32_t length, int32_t index) {
  int32_t n = ClampedBytesLength(bytes, length, index);
  String s;
  s.resize(size_t(std::max(n, 0)) * 2);
  for (int32_t i = 0; i < n; ++i) {
    uint8_t b = bytes[size_t(index + i)];
    s[size_t(i) * 2] = kHexDigits[b >> 4];
    s[size_t(i) * 2 + 1] = kHexDigits[b & 0xF];
  }
  return s;
}

int32_t IndexOfInt16InArray(int16_t value, std::span<const int16_t> array, int32_t highestIndex) {
  // highestIndex is inclusive and is cut to the last element. An empty array gives last = -1, so
  // the loop does not run.
  int64_t last = std::min<int64_t>(highestIndex, int64_t(array.size()) - 1);
  for (int64_t i = 0; i <= last; ++i)
    if (array[size_t(i)] == value) return int32_t(i);
  return -1;
}

}  // namespace nyx
