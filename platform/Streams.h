// Runtime base: streams.
//
// TStream is a seekable byte stream with Read/Write returning how much moved,
// ReadBuffer/WriteBuffer that raise when short, and CopyFrom. TMemoryStream
// holds its bytes in memory, TStringStream a text, TBytesStream a TIdBytes,
// TFileStream a file. Not thread-safe. Memory streams hold their bytes in
// TMappedBytes: a large body goes back to the system when the stream lets
// it go.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/MappedBlocks.h"
#include "platform/Objects.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EStreamError, Exception);
NYX_DECLARE_EXCEPTION(EReadError, EStreamError);
NYX_DECLARE_EXCEPTION(EWriteError, EStreamError);
NYX_DECLARE_EXCEPTION(EFileStreamError, EStreamError);
NYX_DECLARE_EXCEPTION(EFCreateError, EFileStreamError);
NYX_DECLARE_EXCEPTION(EFOpenError, EFileStreamError);

enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream : public TObject {
  NYX_CLASSNAME(TStream)
 public:
  // Reads up to count bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes up to count bytes; returns how many were written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t newSize);

  // Raise EReadError "Stream read error" / EWriteError "Stream write error"
  // when fewer bytes move than asked.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  void ReadBytes(TIdBytes& buffer, int64_t count);
  void WriteBytes(const TIdBytes& buffer) { WriteBuffer(buffer.data(), int64_t(buffer.size())); }

  // Copies count bytes from source's position; count 0 (or less) copies the
  // whole source from its beginning. Returns the number copied; raises
  // EReadError when the source ends early.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// Reading and seeking over size bytes held in memory at data, with the position
// kept by the caller: a read stops at the end, a seek never goes below 0. The
// memory streams and TSpanStream share them.
int64_t ReadAtPosition(const uint8_t* data, int64_t size, int64_t& position, void* buffer,
                       int64_t count);
int64_t SeekPosition(int64_t size, int64_t& position, int64_t offset, TSeekOrigin origin);

class TCustomMemoryStream : public TStream {
  NYX_CLASSNAME(TCustomMemoryStream)
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return int64_t(FData.size()); }
  // The bytes of memory held, Size or more.
  int64_t Capacity() const { return int64_t(FData.capacity()); }
  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  void SaveToStream(TStream& stream) const;
  void SaveToFile(const String& fileName) const;

 protected:
  TMappedBytes FData;
  int64_t FPosition = 0;
};

class TMemoryStream : public TCustomMemoryStream {
  NYX_CLASSNAME(TMemoryStream)
 public:
  int64_t Write(const void* buffer, int64_t count) override;
  void SetSize(int64_t newSize) override;
  // Empties the stream and frees its memory.
  void Clear();
  // Takes the other stream's bytes and gives it its own, without copying;
  // both positions go to 0.
  void SwapContents(TMemoryStream& aOther) {
    FData.swap(aOther.FData);
    FPosition = 0;
    aOther.FPosition = 0;
  }
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const String& fileName);
};

class TBytesStream : public TMemoryStream {
  NYX_CLASSNAME(TBytesStream)
 public:
  TBytesStream() = default;
  explicit TBytesStream(const TIdBytes& bytes);
  TIdBytes Bytes() const { return TIdBytes(FData.begin(), FData.end()); }
};

// A memory stream over a text's bytes (UTF-8).
class TStringStream : public TBytesStream {
  NYX_CLASSNAME(TStringStream)
 public:
  TStringStream() = default;
  explicit TStringStream(std::string_view text);
  String DataString() const { return String(FData.begin(), FData.end()); }
  // Reads count bytes (all that is left when count < 0) as text.
  String ReadString(int64_t count);
  void WriteString(std::string_view text) { WriteBuffer(text.data(), int64_t(text.size())); }
};

enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// Share modes have no Linux counterpart and are accepted and ignored.
class TFileStream : public TStream {
  NYX_CLASSNAME(TFileStream)
 public:
  // Raises EFCreateError 'Cannot create file "<name>". <reason>' or
  // EFOpenError 'Cannot open file "<name>". <reason>'.
  TFileStream(const String& fileName, uint16_t mode);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  const String& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  String FFileName;
  int FHandle = -1;
};

bool FileExists(const String& fileName);
bool DeleteFile(const String& fileName);

}  // namespace nyx
