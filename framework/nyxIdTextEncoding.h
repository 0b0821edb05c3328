// Text encodings: the interface through which text becomes TIdBytes and back,
// its implementations, the process-wide encoding objects and the conversion
// routines built on them.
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
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "framework/nyxIdException.h"

namespace nyx {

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

}  // namespace nyx
