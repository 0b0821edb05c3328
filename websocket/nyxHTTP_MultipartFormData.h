// Multipart upload decoding. TnyxMultipartParser splits a multipart/form-data
// body fed in arbitrary byte spans into parts (no I/O; a delimiter may
// straddle any two spans). TnyxHTTPMultipartFormDataDecoder stores the parts:
// files go to a folder under a temporary name and are renamed when their part
// ends, fields are reported by OnReadInput. Sizes from the peer are bounded:
// part heads by MaxHeadSize, field values by MaxFieldSize, the body by
// MaxBodySize.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/Streams.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EnyxMultipartError, Exception);

inline constexpr const char* RSMultipartUnsafeFileName =
    "The upload's file name is refused: empty, \".\", \"..\", a control character, not UTF-8 or over 255 bytes.";

class TnyxMultipartParser {
 public:
  using TPartBegin = std::function<void(const String& aHeaders)>;
  using TPartData = std::function<void(std::span<const uint8_t> aData)>;
  using TPartEnd = std::function<void()>;

  // Raises EnyxMultipartError for an empty or overlong boundary.
  explicit TnyxMultipartParser(const String& aBoundary);

  size_t MaxHeadSize = 16384;
  int64_t MaxBodySize = 0;  // 0: no limit
  TPartBegin OnPartBegin;
  TPartData OnPartData;
  TPartEnd OnPartEnd;

  // Raises EnyxMultipartError on malformed input or a size past its limit.
  void Feed(std::span<const uint8_t> aData);
  // Raises EnyxMultipartError unless the closing delimiter was seen.
  void Finish();
  bool Done() const { return FState == psDone; }

 private:
  enum TState : uint8_t { psPreamble, psAfterDelimiter, psHeaders, psData, psDone };
  void Run();
  TState FState = psPreamble;
  String FDelimiter;  // CR LF "--" boundary
  String FBuf;        // bytes not yet taken: at most a head or a delimiter's length
  int64_t FReceived = 0;
};

// The base name of a file name sent by a peer, or empty when it cannot be
// used safely (empty, ".", "..", control characters, not UTF-8).
String SafeUploadFileName(const String& aName);

// A parameter of the Content-Disposition line of part headers, unquoted;
// empty when absent.
String GetHeaderParam(const String& aHeaders, const String& aName);
String GetHeaderFileName(const String& aHeaders);
// Whether aPattern occurs in aData, and the offset of its first occurrence.
bool FindBytes(std::span<const uint8_t> aData, std::span<const uint8_t> aPattern, size_t& aOffset);

// Creates aDirectory + "yyyymmddhhnnsszzz" + ".nyx_ps" with O_EXCL; while the
// name is taken a counter ("-1", "-2", ...) is added before the extension.
// Returns the open descriptor; raises EFCreateError.
int CreateUploadTempFile(const String& aDirectory, String& aFileName);

class TnyxHTTPMultipartFormDataDecoder : public TObject {
  NYX_CLASSNAME(TnyxHTTPMultipartFormDataDecoder)
 public:
  using TBeforeSaveFile = std::function<void(TObject* Sender, String& aFileName, String& aFilePath)>;
  using TAfterSaveFile = std::function<void(TObject* Sender, const String& aFileName, const String& aFilePath)>;
  using TReadInput = std::function<void(TObject* Sender, const String& aName, const String& aValue)>;

  TnyxHTTPMultipartFormDataDecoder() = default;
  ~TnyxHTTPMultipartFormDataDecoder() override;

  int32_t ReadBlockSize = 100000;
  size_t MaxHeadSize = 16384;
  size_t MaxFieldSize = size_t(1) << 20;
  int64_t MaxBodySize = 0;  // 0: no limit
  // A file name that is not a safe base name raises EnyxMultipartError
  // (RSMultipartUnsafeFileName) instead of skipping its part.
  bool RefuseUnsafeNames = false;
  TBeforeSaveFile OnBeforeSaveFile;
  TAfterSaveFile OnAfterSaveFile;
  TReadInput OnReadInput;

  // Incremental use: Begin, Feed for each span as it arrives, Finish. A
  // decoder freed or restarted before a file part ended removes that file.
  void Begin(const String& aBoundary, const String& aPath);
  void Feed(std::span<const uint8_t> aData);
  void Finish();
  // Decodes a whole stream from its position 0 in ReadBlockSize blocks.
  void ExtractFiles(TStream& aStream, const String& aBoundary, const String& aPath);

 private:
  void PartBegin(const String& aHeaders);
  void PartData(std::span<const uint8_t> aData);
  void PartEnd();
  void DropTemp();

  std::unique_ptr<TnyxMultipartParser> FParser;
  String FPath;
  String FFieldName, FFieldValue;
  String FFileName, FFileFolder, FTempName;
  int FFile = -1;
  bool FSkip = false;
};

}  // namespace nyx
