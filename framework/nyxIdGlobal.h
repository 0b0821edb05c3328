// Shared routines of the framework: TIdBytes, the byte-array type every
// module passes binary data as, with the plain routines that build, copy, cut
// and read such arrays; the text encodings through which text becomes bytes
// and back; the text, number, address, date and stream helpers.
//
// The routines keep no state of their own and may be called from any thread;
// a caller's array, list or stream is used on the caller's thread only.
//
// Byte routines:
// Indexes and counts are signed 32-bit; a negative count means "to the end".
// A violated precondition raises EAssertionFailed and touches nothing; writes
// into an existing array are bounds-checked the same way, since the data that
// sizes them can come from the network. Integers are packed little-endian
// (the original's host order), explicitly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "framework/nyxIdException.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/LibLoader.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"

namespace nyx {

// The runtime's re-entrant critical section under the framework's name.
using TIdCriticalSection = TCriticalSection;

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


// ---- text encodings ---------------------------------------------------------------
//
// Text inside the system is UTF-8 (String); an encoding turns such text into
// bytes and back. The interface also keeps the UTF-16 forms of the original
// (TIdWideChars and char16_t pointers), whose indexes and counts are UTF-16
// units. In the text forms (string_view) index and count are 0-based byte
// offsets into the UTF-8 text, like every other text position in the system;
// the selected bytes are read as UTF-8 (a malformed sequence, including one
// cut by the range, becomes U+FFFD) and then encoded as UTF-16 units would be.
// So the ASCII and 8-bit encodings write one "?" per UTF-16 unit they cannot
// carry ("??" for U+1F600), as the original does. Text produced from bytes is
// always valid UTF-8: an unpaired surrogate decoded from UTF-16 or UTF-7
// becomes U+FFFD.
//
// Range errors of the forms raise the runtime's Exception (not EIdException)
// with "Character index out of bounds (%d)", "Invalid count (%d)",
// "Invalid destination index (%d)", "Invalid destination array" or
// "Invalid source array". Malformed input never raises.
//
// Encoding objects are immutable after construction and shared by all
// threads; the process-wide ones live until the process ends.

class IIdTextEncoding;
using IIdTextEncodingPtr = std::shared_ptr<IIdTextEncoding>;

enum TIdTextEncodingKind : uint8_t {
  tekDefault = 0,
  tekOSDefault = 1,
  tek8Bit = 2,
  tekASCII = 3,
  tekUTF16BE = 4,
  tekUTF16LE = 5,
  tekUTF7 = 6,
  tekUTF8 = 7,
};

// The framework's default encoding kind: tekDefault always means ASCII.
inline constexpr TIdTextEncodingKind IdDefaultTextEncodingKind = tekASCII;

class IIdTextEncoding {
 public:
  virtual ~IIdTextEncoding() = default;
  IIdTextEncoding() = default;
  IIdTextEncoding(const IIdTextEncoding&) = delete;
  IIdTextEncoding& operator=(const IIdTextEncoding&) = delete;

  // ---- primitives (UTF-16 units) ----
  virtual int32_t GetByteCount(const char16_t* chars, int32_t charCount) = 0;
  // Writes at most byteCount bytes; returns the number written.
  virtual int32_t GetBytes(const char16_t* chars, int32_t charCount, uint8_t* bytes, int32_t byteCount) = 0;
  virtual int32_t GetCharCount(const uint8_t* bytes, int32_t byteCount) = 0;
  // Writes at most charCount units; returns the number written.
  virtual int32_t GetChars(const uint8_t* bytes, int32_t byteCount, char16_t* chars, int32_t charCount) = 0;
  virtual int32_t GetMaxByteCount(int32_t charCount) = 0;
  virtual int32_t GetMaxCharCount(int32_t byteCount) = 0;
  virtual bool GetIsSingleByte() const = 0;
  // The byte-order mark of the encoding (empty when it has none).
  virtual TIdBytes GetPreamble() { return {}; }

  // ---- forms built on them ----
  int32_t GetByteCount(const TIdWideChars& chars);
  int32_t GetByteCount(const TIdWideChars& chars, int32_t charIndex, int32_t charCount);
  int32_t GetByteCount(std::string_view text);
  int32_t GetByteCount(std::string_view text, int32_t index, int32_t count);

  TIdBytes GetBytes(const TIdWideChars& chars);
  TIdBytes GetBytes(const TIdWideChars& chars, int32_t charIndex, int32_t charCount);
  int32_t GetBytes(const TIdWideChars& chars, int32_t charIndex, int32_t charCount, TIdBytes& bytes,
                   int32_t byteIndex);
  TIdBytes GetBytes(const char16_t* chars, int32_t charCount);
  int32_t GetBytes(const char16_t* chars, int32_t charCount, TIdBytes& bytes, int32_t byteIndex);
  TIdBytes GetBytes(std::string_view text);
  TIdBytes GetBytes(std::string_view text, int32_t index, int32_t count);
  int32_t GetBytes(std::string_view text, int32_t index, int32_t count, TIdBytes& bytes, int32_t byteIndex);

  int32_t GetCharCount(const TIdBytes& bytes);
  int32_t GetCharCount(const TIdBytes& bytes, int32_t byteIndex, int32_t byteCount);

  TIdWideChars GetChars(const TIdBytes& bytes);
  TIdWideChars GetChars(const TIdBytes& bytes, int32_t byteIndex, int32_t byteCount);
  int32_t GetChars(const TIdBytes& bytes, int32_t byteIndex, int32_t byteCount, TIdWideChars& chars,
                   int32_t charIndex);
  TIdWideChars GetChars(const uint8_t* bytes, int32_t byteCount);
  int32_t GetChars(const uint8_t* bytes, int32_t byteCount, TIdWideChars& chars, int32_t charIndex);

  String GetString(const TIdBytes& bytes);
  String GetString(const TIdBytes& bytes, int32_t byteIndex, int32_t byteCount);
  String GetString(const uint8_t* bytes, int32_t byteCount);

  // True when GetBytes(text) gives exactly the text's own bytes, so a writer
  // may send the text as it is. False when unsure.
  virtual bool LeavesTextUnchanged(std::string_view text) {
    (void)text;
    return false;
  }

 protected:
  // Text <-> bytes. The defaults go through UTF-16 units and the primitives;
  // encodings override them with direct paths that give the same result.
  virtual int32_t DoTextByteCount(std::string_view text);
  virtual TIdBytes DoTextToBytes(std::string_view text);
  virtual String DoBytesToText(const uint8_t* bytes, int32_t byteCount);

 private:
  void CheckWideRange(const TIdWideChars& chars, int32_t index, int32_t count);
  static void CheckBytesRange(const TIdBytes& bytes, int32_t index, int32_t count);
  static void CheckTextRange(std::string_view text, int32_t index, int32_t count);
};

class TIdTextEncodingBase : public IIdTextEncoding {
 public:
  using IIdTextEncoding::GetByteCount;
  using IIdTextEncoding::GetBytes;
  using IIdTextEncoding::GetCharCount;
  using IIdTextEncoding::GetChars;
  bool GetIsSingleByte() const override { return FIsSingleByte; }
  int32_t MaxCharSize() const { return FMaxCharSize; }

 protected:
  bool FIsSingleByte = false;
  int32_t FMaxCharSize = 1;
};

// A code page converted by the platform layer (platform/CodePages.h).
// Raises EIdException "Invalid codepage (%d)" for a code page it cannot
// describe; 20127 falls back to 1252, then 437. Code page 0 is the system
// code page (65001).
class TIdMBCSEncoding : public TIdTextEncodingBase {
 public:
  TIdMBCSEncoding();
  explicit TIdMBCSEncoding(uint32_t codePage);
  TIdMBCSEncoding(uint32_t codePage, uint32_t mbToWCharFlags, uint32_t wCharToMBFlags);

  int32_t GetByteCount(const char16_t* chars, int32_t charCount) override;
  int32_t GetBytes(const char16_t* chars, int32_t charCount, uint8_t* bytes, int32_t byteCount) override;
  int32_t GetCharCount(const uint8_t* bytes, int32_t byteCount) override;
  int32_t GetChars(const uint8_t* bytes, int32_t byteCount, char16_t* chars, int32_t charCount) override;
  int32_t GetMaxByteCount(int32_t charCount) override;
  int32_t GetMaxCharCount(int32_t byteCount) override;
  TIdBytes GetPreamble() override;
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;

  uint32_t CodePage() const { return FCodePage; }
  bool LeavesTextUnchanged(std::string_view text) override;

 protected:
  int32_t DoTextByteCount(std::string_view text) override;
  TIdBytes DoTextToBytes(std::string_view text) override;
  String DoBytesToText(const uint8_t* bytes, int32_t byteCount) override;

  uint32_t FCodePage = 0;
  uint32_t FMBToWCharFlags = 0;
  uint32_t FWCharToMBFlags = 0;
};

class TIdUTF7Encoding : public TIdMBCSEncoding {
 public:
  TIdUTF7Encoding();
  int32_t GetMaxByteCount(int32_t charCount) override;
  int32_t GetMaxCharCount(int32_t byteCount) override;
  TIdBytes GetPreamble() override { return {}; }
};

class TIdUTF8Encoding : public TIdMBCSEncoding {
 public:
  TIdUTF8Encoding();
  int32_t GetMaxByteCount(int32_t charCount) override;
  int32_t GetMaxCharCount(int32_t byteCount) override;
  TIdBytes GetPreamble() override;
};

class TIdUTF16LittleEndianEncoding : public TIdTextEncodingBase {
 public:
  TIdUTF16LittleEndianEncoding();
  int32_t GetByteCount(const char16_t* chars, int32_t charCount) override;
  int32_t GetBytes(const char16_t* chars, int32_t charCount, uint8_t* bytes, int32_t byteCount) override;
  int32_t GetCharCount(const uint8_t* bytes, int32_t byteCount) override;
  int32_t GetChars(const uint8_t* bytes, int32_t byteCount, char16_t* chars, int32_t charCount) override;
  int32_t GetMaxByteCount(int32_t charCount) override;
  int32_t GetMaxCharCount(int32_t byteCount) override;
  TIdBytes GetPreamble() override;
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;

 protected:
  bool FBigEndian = false;
};

class TIdUTF16BigEndianEncoding : public TIdUTF16LittleEndianEncoding {
 public:
  TIdUTF16BigEndianEncoding();
  TIdBytes GetPreamble() override;
};

// One byte per UTF-16 unit: a unit above the highest value is written as
// "?", a byte above it read as U+FFFD.
class TIdSingleByteEncoding : public TIdTextEncodingBase {
 public:
  int32_t GetByteCount(const char16_t* chars, int32_t charCount) override;
  int32_t GetBytes(const char16_t* chars, int32_t charCount, uint8_t* bytes, int32_t byteCount) override;
  int32_t GetCharCount(const uint8_t* bytes, int32_t byteCount) override;
  int32_t GetChars(const uint8_t* bytes, int32_t byteCount, char16_t* chars, int32_t charCount) override;
  int32_t GetMaxByteCount(int32_t charCount) override;
  int32_t GetMaxCharCount(int32_t byteCount) override;
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;
  bool LeavesTextUnchanged(std::string_view text) override;

 protected:
  explicit TIdSingleByteEncoding(char16_t highest);
  int32_t DoTextByteCount(std::string_view text) override;
  TIdBytes DoTextToBytes(std::string_view text) override;
  String DoBytesToText(const uint8_t* bytes, int32_t byteCount) override;

 private:
  char16_t FHighest;
};

// Seven-bit: a unit above 0x7F is written as "?", a byte above 0x7F read as U+FFFD.
class TIdASCIIEncoding : public TIdSingleByteEncoding {
 public:
  TIdASCIIEncoding() : TIdSingleByteEncoding(0x7F) {}
};

// Eight-bit (Latin-1): each byte is the unit of the same value; a unit above
// 0xFF is written as "?".
class TId8BitEncoding : public TIdSingleByteEncoding {
 public:
  TId8BitEncoding() : TIdSingleByteEncoding(0xFF) {}
};

// Factories. The shared objects are made on first request and live until
// the process ends; every caller gets the same object.
const IIdTextEncodingPtr& GetEncodingByKind(TIdTextEncodingKind kind);
const IIdTextEncodingPtr& GetEncodingDefault();
const IIdTextEncodingPtr& GetEncodingOSDefault();
const IIdTextEncodingPtr& GetEncoding8Bit();
const IIdTextEncodingPtr& GetEncodingASCII();
const IIdTextEncodingPtr& GetEncodingUTF16BE();
const IIdTextEncodingPtr& GetEncodingUTF16LE();
const IIdTextEncodingPtr& GetEncodingUTF7();
const IIdTextEncodingPtr& GetEncodingUTF8();
// 1200, 1201, 20127, 65000 and 65001 give the shared objects; any other code
// page a new TIdMBCSEncoding (raises EIdException "Invalid codepage (%d)").
IIdTextEncodingPtr GetEncodingByCodePage(uint16_t codePage);
// Fills an empty reference with GetEncodingByKind(kind).
void AssignDefaultEncoding(IIdTextEncodingPtr& encoding, TIdTextEncodingKind kind = tekDefault);
const IIdTextEncodingPtr& FirstAssignedEncoding(const IIdTextEncodingPtr& first,
                                                const IIdTextEncodingPtr& second,
                                                TIdTextEncodingKind kind = tekDefault);
// Atomically replaces target by newValue when it holds expected; returns
// the value it held.
IIdTextEncodingPtr CompareExchangeInterface(std::atomic<IIdTextEncodingPtr>& target,
                                            const IIdTextEncodingPtr& newValue,
                                            const IIdTextEncodingPtr& expected);

// Conversions; a missing encoding means GetEncodingByKind(tekDefault) (ASCII).
TIdBytes TextToBytes(std::string_view text, const IIdTextEncodingPtr& encoding = nullptr);
// The bytes of text from index (0-based byte offset; a negative one raises
// EAssertionFailed), length bytes of text at most when length >= 0.
TIdBytes TextRangeToBytes(std::string_view text, int32_t length = -1, int32_t index = 0,
                          const IIdTextEncodingPtr& encoding = nullptr);
TIdBytes CharToBytes(char16_t ch, const IIdTextEncodingPtr& encoding = nullptr);
// Appends the encoding of the first length bytes of text (all when length < 0).
void AppendTextAsBytes(TIdBytes& dest, std::string_view text, int32_t length = -1,
                       const IIdTextEncodingPtr& encoding = nullptr);
// Decodes count bytes (all when count < 0) from index (>= 0, else EAssertionFailed).
String BytesToText(const TIdBytes& bytes, int32_t index, int32_t count,
                   const IIdTextEncodingPtr& encoding = nullptr);
String BytesToText(const TIdBytes& bytes, const IIdTextEncodingPtr& encoding = nullptr);
// Each byte becomes the character of the same value (Latin-1).
String BytesToText8Bit(const TIdBytes& bytes);
String BytesRangeToText8Bit(const TIdBytes& bytes, int32_t index, int32_t count = -1);


// ---- operating system, threads and time ---------------------------------------------

// The address of an exported function of a loaded library, or nullptr.
void* GetLibraryProc(HMODULE module, std::string_view name);
// The system reports itself as Windows 10.0 on the NT platform (2), so every
// version branch takes its modern path.
bool IsWindowsVersionAtLeast(uint32_t major, uint32_t minor);
uint32_t GetWin32MajorVersion();
uint32_t GetWin32MinorVersion();
uint32_t GetWin32Platform();
bool RunningInMainThread();
bool IsCurrentThread(const TThread* thread);
void SetThreadPriorityOf(TThread* thread, TThreadPriority priority);
void SleepMs(uint32_t milliseconds);
// Names a thread for debuggers. Only the calling thread can be named on
// Linux; a name for another thread is ignored. The OS keeps 15 bytes of it.
void SetThreadDebugName(const String& name, TThreadID threadId = std::this_thread::get_id());
// Milliseconds since an arbitrary start (CLOCK_MONOTONIC); never wraps.
uint64_t GetTickCount64Ms();
// newer - older modulo 2^64.
uint64_t TicksElapsed64(uint64_t older, uint64_t newer);
uint64_t TicksSince64(uint64_t older);
// Raises exception with the exception being handled as its inner exception.
template <class E>
[[noreturn]] void RaiseAsOuterException(E exception) {
  exception.SetInnerException(std::current_exception());
  throw exception;
}
// Nothing to tell on Linux: objects meant to live until exit are simply kept.
void RegisterExpectedLeak(const void* object);
inline uint16_t HostToLittleEndian16(uint16_t value) { return value; }
inline uint32_t HostToLittleEndian32(uint32_t value) { return value; }

// ---- numbers, choices and characters ------------------------------------------------

inline int32_t ChooseInteger(bool flag, int32_t a, int32_t b) { return flag ? a : b; }
inline String ChooseString(bool flag, const String& a, const String& b) { return flag ? a : b; }
inline int32_t MinInteger(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t MaxInteger(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
// Trim, then the runtime's conversion ("$" or "0x" hexadecimal); bad text
// raises EConvertError, or gives the default in the Def forms.
int32_t TrimmedStrToInt(std::string_view text);
int64_t TrimmedStrToInt64(std::string_view text);
int32_t TrimmedStrToIntDef(std::string_view text, int32_t def);
int64_t TrimmedStrToInt64Def(std::string_view text, int64_t def);
// True when the whole text converts to a 64-bit integer.
bool IsNumericText(std::string_view text);
inline bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigitChar(char c) {
  return IsDigitChar(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// False when ClampedRangeLength is 0; else whether every byte of the range is a digit.
bool IsDigitRange(std::string_view text, int32_t length = -1, int32_t index = 0);
// value * 8 + digit for each character; no checks.
int64_t OctalTextToInt64(std::string_view text);

// ---- text -----------------------------------------------------------------------------
//
// Positions are 0-based byte offsets of the UTF-8 text; "not found" is -1.
// Comparisons that ignore case fold each code point with a fixed Unicode
// simple case mapping (never the user's locale).

// Bytes left from index (>= 0, else EAssertionFailed), cut to length when length >= 0.
int32_t ClampedRangeLength(std::string_view text, int32_t length, int32_t index);
// The part of text before the first delimiter (all of it when there is none).
// With deleteIt the part and the delimiter are removed from text.
String TakeUpToDelimiter(String& text, std::string_view delimiter = " ", bool deleteIt = true,
                         bool caseSensitive = true);
// First occurrence of sub at or after start (a negative start counts as 0); -1 when none.
int32_t FindTextFrom(std::string_view sub, std::string_view text, int32_t start = 0);
void DeleteTextRange(String& text, int32_t index, int32_t count);
// The code point those comparisons compare: its simple upper-case mapping.
char32_t FoldCaseChar(char32_t c);
bool SameTextNoCase(std::string_view a, std::string_view b);
bool StartsWithText(std::string_view text, std::string_view prefix);
bool EndsWithText(std::string_view text, std::string_view suffix);
String LowerCaseText(std::string_view text);
// Whether the character starting at index occurs in set. A negative index
// raises EIdException "Invalid ACharPos"; false past the end.
bool CharAtIsInSet(std::string_view text, int32_t index, std::string_view set);
bool CharAtEquals(std::string_view text, int32_t index, char ch);
int32_t IndexOfTextInArray(std::string_view text, std::span<const String> array, bool caseSensitive = false);
// Replaces every occurrence, left to right, in place when both have the same length.
void ReplaceAllText(String& text, std::string_view oldText, std::string_view newText);
// ReplaceAllText with each pair in order, each on the result of the previous.
void ReplaceAllTextPairs(String& text, std::span<const String> olds, std::span<const String> news);
void ReplaceFirstText(String& text, std::string_view oldText, std::string_view newText);
// Clears list (inside one update) and adds the pieces of text between
// delimiters that are not empty. With offsets, each item's object slot
// holds the 0-based byte offset of its piece in text. With trim, the text is
// trimmed first and so is each piece; the offsets still count from the
// untrimmed text. A missing list raises EAssertionFailed.
void SplitTextToList(std::string_view text, TStrings* list, bool trim = false, bool withOffsets = false,
                     std::string_view delimiter = " ");
String AddTrailingPathDelimiter(const String& path);
// Last-modified local time of a file; 0 when it does not exist.
TDateTime FileDateTime(const String& fileName);

// ---- IP address text ------------------------------------------------------------------

// Classic address parsing: parts of a dotted text may be decimal, octal
// (leading 0) or hexadecimal ("0x"); a short form's last part fills the
// remaining bytes. error is cleared on success.
uint32_t IPv4TextToLongWord(std::string_view text, bool& error);
String LongWordToIPv4Text(uint32_t value);
// The full form of an IPv6 address ("0:0:0:0:0:0:0:1"), or "" when it is not one.
String CanonicalIPv6Text(std::string_view text);
String IPv6WordsToText(const TIdIPv6Address& words);
void TryIPv6TextToWords(std::string_view text, TIdIPv6Address& words, bool& error);
// Raises EIdInvalidIPv6Address "%s is not a valid IPv6 address".
void IPv6TextToWords(std::string_view text, TIdIPv6Address& words);

// ---- dates ----------------------------------------------------------------------------

// Format with fixed English settings, whatever the user's locale.
String FormatEnglish(std::string_view format, std::initializer_list<TVarRec> args);
// "Sun, 06 Nov 1994 08:49:37 GMT".
String DateTimeToGmtText(TDateTime time);
// As above with "-" between day, month and year when dashes is set.
String DateTimeToGmtTextSep(bool dashes, TDateTime time);
TDateTime LocalDateTimeToGmt(TDateTime local);
String LocalDateTimeToGmtText(TDateTime local);
String LocalDateTimeToGmtTextSep(bool dashes, TDateTime local);
TDateTime GmtToLocalDateTime(TDateTime time);

// ---- name=value lists -----------------------------------------------------------------

// A missing list raises EAssertionFailed.
void AddNameValuePair(TStrings* list, const String& name, const String& value);
void AddNameValuePairObject(TStrings* list, const String& name, const String& value, TObject* object);
int32_t IndexOfNameCase(TStrings* list, const String& name, bool caseSensitive);
String ValueFromIndexOf(TStrings* list, int32_t index);

// ---- streams --------------------------------------------------------------------------
//
// A missing stream raises EAssertionFailed. Counts below 0 mean "the rest".

int64_t ReadBytesFromStream(TStream* stream, TIdBytes& bytes, int64_t count = -1, int32_t offset = 0);
void WriteBytesToStream(TStream* stream, const TIdBytes& bytes, int32_t count = -1, int32_t offset = 0);
String ReadTextFromStream(TStream* stream, int64_t count = -1, const IIdTextEncodingPtr& encoding = nullptr);
void WriteTextToStream(TStream* stream, std::string_view text, const IIdTextEncodingPtr& encoding = nullptr);
// Writes length bytes of text (all when < 0) from index (>= 0).
void WriteTextRangeToStream(TStream* stream, std::string_view text, int32_t length = -1,
                            const IIdTextEncodingPtr& encoding = nullptr, int32_t index = 0);
// size - position (never below 0), cut to count when count >= 0.
int64_t StreamBytesLeft(TStream* stream, int64_t count = -1);

// Reads one line ending in LF or CR LF (without it). A line longer than
// maxLength (< 0: no limit) is cut there and the rest is the next line.
// False when the stream is at its end.
bool ReadLnFromStream(TStream* stream, String& line, int32_t maxLength = -1,
                      const IIdTextEncodingPtr& encoding = nullptr);
// The same returning the line; at the end "" or, with raiseAtEnd,
// EIdEndOfStream "End of stream: Class ReadLnFromStream at <position>".
String ReadLnFromStream(TStream* stream, int32_t maxLength, bool raiseAtEnd,
                        const IIdTextEncodingPtr& encoding = nullptr);

// An existing file opened for reading and writing and positioned at its
// end; a missing one created. Raises the file stream errors. Share modes
// ("deny writes to others") have no Linux counterpart.
class TIdAppendFileStream : public TFileStream {
  NYX_CLASSNAME(TIdAppendFileStream)
 public:
  explicit TIdAppendFileStream(const String& fileName);
};

class TIdReadFileExclusiveStream : public TFileStream {
  NYX_CLASSNAME(TIdReadFileExclusiveStream)
 public:
  explicit TIdReadFileExclusiveStream(const String& fileName);
};

// A stream whose operations work on TIdBytes: the runtime's Read, Write,
// Seek and SetSize forward to the four hooks.
class TIdBaseStream : public TStream {
  NYX_CLASSNAME(TIdBaseStream)
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;

 protected:
  virtual int32_t ReadToBytes(TIdBytes& bytes, int32_t offset, int32_t count) = 0;
  virtual int32_t WriteFromBytes(const TIdBytes& bytes, int32_t offset, int32_t count) = 0;
  virtual int64_t SeekTo(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetStreamSize(int64_t size) = 0;
};

// Stores nothing; tracks the size and position a writer would produce.
class TIdCalculateSizeStream : public TIdBaseStream {
  NYX_CLASSNAME(TIdCalculateSizeStream)
 protected:
  int32_t ReadToBytes(TIdBytes& bytes, int32_t offset, int32_t count) override;
  int32_t WriteFromBytes(const TIdBytes& bytes, int32_t offset, int32_t count) override;
  int64_t SeekTo(int64_t offset, TSeekOrigin origin) override;
  void SetStreamSize(int64_t size) override;

  int64_t FPosition = 0;
  int64_t FSize = 0;
};

}  // namespace nyx
