// Shared routines of the framework: TIdBytes, the byte-array type every
// module passes binary data as, with the plain routines that build, copy, cut
// and read such arrays, and (through nyxIdTextEncoding) the text encodings
// through which text becomes bytes and back. The other shared helpers live in
// modules of their own, included where they are used: nyxIdText (text,
// numbers, name=value lists), nyxIdIPAddresses, nyxIdDates, nyxIdStreams and
// nyxIdSystem (threads, ticks, libraries).
//
// The routines keep no state of their own and may be called from any thread;
// a caller's array is used on the caller's thread only.
//
// Byte routines:
// Indexes and counts are signed 32-bit; a negative count means "to the end".
// A violated precondition raises EAssertionFailed and touches nothing; writes
// into an existing array are bounds-checked the same way, since the data that
// sizes them can come from the network. Integers are packed little-endian
// (the original's host order), explicitly.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "framework/nyxIdException.h"
#include "framework/nyxIdTextEncoding.h"

namespace nyx {

// An IPv6 address as eight 16-bit groups, kept in the byte order it came in.
using TIdIPv6Address = std::array<uint16_t, 8>;

NYX_DECLARE_EXCEPTION(EIdEndOfStream, EIdException);          // "End of stream: Class %s at %d"
NYX_DECLARE_EXCEPTION(EIdInvalidIPv6Address, EIdException);   // "%s is not a valid IPv6 address"

int32_t ClampedBytesLength(const TIdBytes& bytes, int32_t length, int32_t index);
TIdBytes RawMemoryToBytes(const void* memory, int32_t size);
TIdBytes BytesRangeToBytes(const TIdBytes& bytes, int32_t length = -1, int32_t index = 0);

TIdBytes ByteToBytes(uint8_t value);
TIdBytes Int16ToBytes(int16_t value);
TIdBytes UInt16ToBytes(uint16_t value);
TIdBytes Int32ToBytes(int32_t value);
TIdBytes UInt32ToBytes(uint32_t value);
TIdBytes Int64ToBytes(int64_t value);
TIdBytes UInt64ToBytes(uint64_t value);

void StoreInt16InBytes(int16_t value, TIdBytes& bytes, int32_t index);
void StoreInt32InBytes(int32_t value, TIdBytes& bytes, int32_t index);
void StoreInt64InBytes(int64_t value, TIdBytes& bytes, int32_t index);
void StoreIPv6InBytes(const TIdIPv6Address& value, TIdBytes& bytes, int32_t index);

uint16_t BytesToUInt16(const TIdBytes& bytes, int32_t index = 0);
int32_t BytesToInt32(const TIdBytes& bytes, int32_t index = 0);
int64_t BytesToInt64(const TIdBytes& bytes, int32_t index = 0);
String BytesToIPv4Text(const TIdBytes& bytes, int32_t index = 0);
TIdIPv6Address BytesToIPv6Address(const TIdBytes& bytes, int32_t index = 0);
void BytesToRawMemory(const TIdBytes& bytes, void* memory, int32_t count);

void CopyBytesRange(const TIdBytes& source, int32_t sourceIndex, TIdBytes& dest, int32_t destIndex,
                    int32_t count);
void AppendBytesRange(TIdBytes& dest, const TIdBytes& source, int32_t index = 0, int32_t count = -1);
void PushByte(TIdBytes& dest, uint8_t value);
void RemoveBytesAt(TIdBytes& bytes, int32_t count, int32_t index = 0);
void FillBytesValue(TIdBytes& bytes, int32_t count, uint8_t value);

int32_t IndexOfByte(uint8_t value, const TIdBytes& bytes, int32_t startIndex = 0);
// Raises EIdException "Invalid AIndex" for a negative index.
bool ByteAtIsInSet(const TIdBytes& bytes, int32_t index, const TIdBytes& set);

String ByteToHexText(uint8_t value);
String BytesToHexText(const TIdBytes& bytes, int32_t length = -1, int32_t index = 0);
int32_t IndexOfInt16InArray(int16_t value, std::span<const int16_t> array, int32_t highestIndex);

}  // namespace nyx
