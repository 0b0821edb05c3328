// A read-only stream that produces a multipart/form-data request body
// (RFC 7578) on demand from a list of fields: text values, caller's streams
// and files. The HTTP client sends it as a request body: it takes
// RequestContentType for the Content-Type header and Size for the length,
// and Size is exact before the first octet is read, because each part's
// size is computed by encoding it into a counting stream. Seeking to the
// beginning restarts the body; it then gives the same octets again (field
// streams are rewound as they finish).
//
// The boundary is "--------" and fifteen digits drawn from the secure
// random source, so neither another stream nor a file's content can guess
// it. Field and file names have '"', CR and LF written as %22, %0D and %0A
// (as browsers do) before they are put between double quotes, and non-ASCII
// names become RFC 2047 encoded words (HeaderEncoding, HeaderCharSet).
// Text fields default to quoted-printable: many servers do not undo a
// Content-Transfer-Encoding (RFC 7578 section 4.7 deprecates it), so set
// ContentTransfer to "8bit" or "binary" for those.
//
// The stream owns its fields and the file streams AddFile opens; streams
// passed in stay the caller's and must outlive it. One thread at a time.
// Writing and SetSize raise EIdUnsupportedOperation.
#pragma once

#include <memory>

#include "framework/nyxIdException.h"
#include "framework/nyxIdStreams.h"
#include "platform/Collections.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdInvalidObjectType, EIdException);
NYX_DECLARE_EXCEPTION(EIdUnsupportedOperation, EIdException);
NYX_DECLARE_EXCEPTION(EIdUnsupportedTransfer, EIdException);
NYX_DECLARE_EXCEPTION(EIdUnsupportedEncoding, EIdException);

class TIdMultiPartFormDataStream;

class TIdFormDataField : public TCollectionItem {
  NYX_CLASSNAME(TIdFormDataField)
 public:
  explicit TIdFormDataField(TCollection* aCollection = nullptr);
  ~TIdFormDataField() override;

  const String& FileName() const { return FFileName; }
  // Keeps only the file-name part of a path.
  void SetFileName(const String& aValue);
  const String& Charset() const { return FCharset; }
  void SetCharset(const String& aValue) { FCharset = aValue; }
  const String& ContentType() const { return FContentType; }
  // Empty: "application/octet-stream", or the file's MIME type when there is
  // a file name. A charset parameter goes to Charset; a text type without
  // any charset gets "us-ascii".
  void SetContentType(const String& aValue);
  const String& ContentTransfer() const { return FContentTransfer; }
  // "", "7bit", "8bit", "binary", "quoted-printable" or "base64" (any case);
  // anything else raises EIdUnsupportedTransfer.
  void SetContentTransfer(const String& aValue);
  const String& FieldName() const { return FFieldName; }
  void SetFieldName(const String& aValue) { FFieldName = aValue; }

  // A field has a stream or a text value. Reading the other one raises
  // EIdInvalidObjectType, as does setting a null stream. A stream set here
  // stays the caller's; setting either frees a stream the field owned.
  TStream* FieldStream() const;
  void SetFieldStream(TStream* aValue);
  const String& FieldValue() const;
  void SetFieldValue(const String& aValue);
  bool HasStream() const { return FFieldStream != nullptr; }

  const String& HeaderCharSet() const { return FHeaderCharSet; }
  void SetHeaderCharSet(const String& aValue) { FHeaderCharSet = aValue; }
  char HeaderEncoding() const { return FHeaderEncoding; }
  // 'Q', 'B' or '8' (any case); anything else raises EIdUnsupportedEncoding.
  void SetHeaderEncoding(char aValue);

  // The octets this field adds to the body: its header and its body.
  int64_t FieldSize() const;

 private:
  friend class TIdMultiPartFormDataStream;
  String PartHeaderText(const String& aBoundary) const;
  TIdBytes PartHeaderBytes(const String& aBoundary) const;
  // Writes the body (with its closing CR LF) to aDest, except for a field
  // whose own stream is copied as it is: false then.
  bool WriteEncodedBody(TStream& aDest) const;
  void TakeOwnedStream(TStream* aStream);
  void FreeOwnedStream();

  String FFileName;
  String FCharset;
  String FContentType;
  String FContentTransfer;
  String FFieldName;
  TStream* FFieldStream = nullptr;
  bool FCanFreeFieldStream = false;
  String FFieldValue;
  String FHeaderCharSet;
  char FHeaderEncoding = 'B';
};

class TIdFormDataFields : public TCollection {
  NYX_CLASSNAME(TIdFormDataFields)
 public:
  explicit TIdFormDataFields(TIdMultiPartFormDataStream* aParentStream);
  TIdFormDataField* Add() { return static_cast<TIdFormDataField*>(TCollection::Add()); }
  TIdFormDataField* GetFormDataField(int32_t aIndex) const {
    return static_cast<TIdFormDataField*>(Items(aIndex));
  }
  TIdFormDataField* operator[](int32_t aIndex) const { return GetFormDataField(aIndex); }
  TIdMultiPartFormDataStream* MultipartFormDataStream() const { return FParentStream; }

 private:
  TIdMultiPartFormDataStream* FParentStream;
};

class TIdMultiPartFormDataStream : public TIdBaseStream {
  NYX_CLASSNAME(TIdMultiPartFormDataStream)
 public:
  TIdMultiPartFormDataStream();
  ~TIdMultiPartFormDataStream() override;

  const String& Boundary() const { return FBoundary; }
  const String& RequestContentType() const { return FRequestContentType; }
  TIdFormDataFields& Fields() { return *FFields; }

  // A text field: quoted-printable, "text/plain" unless aContentType says
  // otherwise.
  TIdFormDataField* AddFormField(const String& aFieldName, const String& aFieldValue, const String& aCharset = "",
                                 const String& aContentType = "", const String& aFileName = "");
  // A stream field sent as it is ("binary"); the stream stays the caller's.
  // A null stream raises EIdInvalidObjectType.
  TIdFormDataField* AddFormField(const String& aFieldName, const String& aContentType, const String& aCharset,
                                 TStream* aFieldValue, const String& aFileName = "");
  // Only streams are accepted; anything else raises EIdInvalidObjectType.
  TIdFormDataField* AddObject(const String& aFieldName, const String& aContentType, const String& aCharset,
                              TObject* aFileData, const String& aFileName = "");
  // The file, opened for reading now and owned by its field; "binary", with
  // the MIME type of its extension unless aContentType is given. Raises the
  // file stream's open error.
  TIdFormDataField* AddFile(const String& aFieldName, const String& aFileName, const String& aContentType = "");
  void Clear();

  // The whole body's size: 0 without fields.
  int64_t Size() override;
  int64_t Read(void* aBuffer, int64_t aCount) override;

 protected:
  int32_t ReadToBytes(TIdBytes& aBytes, int32_t aOffset, int32_t aCount) override;
  int32_t WriteFromBytes(const TIdBytes& aBytes, int32_t aOffset, int32_t aCount) override;
  // To the beginning with offset 0: restarts the body, 0. To the end with
  // offset 0: the size. Anything else: the position, unchanged.
  int64_t SeekTo(int64_t aOffset, TSeekOrigin aOrigin) override;
  void SetStreamSize(int64_t aSize) override;

 private:
  int64_t ComputeBodySize();
  int64_t ProduceBody(uint8_t* aOut, int64_t aCount);
  void CloseInput();
  void Queue(const TIdBytes& aBytes);

  TStream* FInputStream = nullptr;
  bool FFreeInputStream = false;
  int64_t FInputLeft = 0;  // what the open field stream still owes the body
  String FBoundary;
  String FRequestContentType;
  int32_t FCurrentItem = 0;
  bool FInitialized = false;
  TIdBytes FInternalBuffer;
  size_t FBufferPos = 0;
  int64_t FPosition = 0;
  int64_t FSize = 0;
  std::unique_ptr<TIdFormDataFields> FFields;
};

}  // namespace nyx
