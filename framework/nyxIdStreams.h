// Stream helpers of the framework: the bridge between streams and TIdBytes
// or text, the line reader, two file-stream classes, a stream base class
// whose operations work on TIdBytes and a stream that only counts. A
// caller's stream is used on the caller's thread only.
//
// A missing stream raises EAssertionFailed. Counts below 0 mean "the rest".
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/nyxIdGlobal.h"
#include "platform/Streams.h"

namespace nyx {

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
