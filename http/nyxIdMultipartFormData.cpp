/*
 * Turns a list of form fields into a multipart/form-data body, produced piece by piece as a reader
 * asks for it. The Add methods fill the list; ProduceBody then walks it, queuing a part's header
 * in FInternalBuffer and reading the part's body through FInputStream, which is either a memory
 * copy of the encoded body or the field's own stream. FieldSize and ProduceBody share
 * PartHeaderBytes and WriteEncodedBody, so the announced size and the octets sent come from the
 * same code. Changing fields between the size query and the last read can break that match.
 * Seeking to the beginning restarts the walk, and Clear also empties the list.
 */
#include "http/nyxIdMultipartFormData.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "framework/nyxIdTextEncoding.h"
#include "platform/OSUtils.h"
#include "platform/RandomSource.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxIdCharsets.h"
#include "toolkit/nyxIdCoderHeader.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdCoderQuotedPrintable.h"
#include "toolkit/nyxIdHeaderValues.h"
#include "toolkit/nyxIdMimeTable.h"

namespace nyx {

namespace {

const char* const kInvalidObjectType =
    "Unsupported object type. You can assign only one of the following types or their descendants: TStrings, "
    "TStream.";
const char* const kUnsupportedOperation = "Unsupported operation.";
const char* const kUnsupportedTransfer =
    "Unsupported transfer type. You can assign only an empty string or one of the following values: 7bit, 8bit, "
    "binary, quoted-printable, base64.";
const char* const kUnsupportedEncoding = "Unsupported encoding. You can assign only one of the following values: Q, B, 8.";

const TIdBytes kCRLF = {'\r', '\n'};

// "binary" has no value of its own: TransferOf folds it into ctr8Bit, as both send the octets
// unchanged.
enum TTransfer : uint8_t { ctr7Bit, ctr8Bit, ctrQuotedPrintable, ctrBase64 };

// An empty or unknown value counts as 7bit.
TTransfer TransferOf(const String& aValue) {
  if (SameText(aValue, "8bit") || SameText(aValue, "binary")) return ctr8Bit;
  if (SameText(aValue, "quoted-printable")) return ctrQuotedPrintable;
  if (SameText(aValue, "base64")) return ctrBase64;
  return ctr7Bit;
}

// Fifteen decimal digits, each from a random octet below 250 so all ten are
// equally likely.
String RandomDigits(size_t aCount) {
  String digits;
  uint8_t pool[32];
  // An octet of 137 gives '7'; 253 is skipped, because keeping 250 to 255 would favour the digits
  // 0 to 5. Skipped octets can leave the pool short, so it is refilled until aCount digits exist.
  while (digits.size() < aCount) {
    SecureRandomFill(pool, sizeof pool);
    for (uint8_t b : pool)
      if (b < 250 && digits.size() < aCount) digits += char('0' + b % 10);
  }
  return digits;
}

// A name goes between double quotes: the quote and line breaks are written
// the way browsers write them (WHATWG HTML, multipart/form-data encoding).
String EscapeQuotedName(const String& aName) {
  String out;
  out.reserve(aName.size());
  for (char c : aName) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

void WriteOctets(TStream& aDest, const TIdBytes& aBytes) {
  if (!aBytes.empty()) aDest.WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
}

}  // namespace

// ---- TIdFormDataField ------------------------------------------------------

TIdFormDataField::TIdFormDataField(TCollection* aCollection) : TCollectionItem(aCollection) {
  // The locale's charset decides how non-ASCII names are coded in part headers: Q for ISO-8859-1,
  // B for the rest. This sets only the header charset; FCharset, which governs the value, stays
  // empty.
  const String charset = CharsetNameOfIndex(DefaultCharSetForLocale());
  if (SameText(charset, "ISO-8859-1")) {
    FHeaderEncoding = 'Q';
    FHeaderCharSet = "ISO-8859-1";
  } else if (SameText(charset, "UNICODE-1-1")) {
    FHeaderEncoding = 'B';
    FHeaderCharSet = "UTF-8";
  } else {
    FHeaderEncoding = 'B';
    FHeaderCharSet = charset;
  }
}

TIdFormDataField::~TIdFormDataField() { FreeOwnedStream(); }

// Leaves the field without a stream whoever owned it, but deletes the stream only when the field
// does. Clearing the pointer and the flag together makes a second call harmless.
void TIdFormDataField::FreeOwnedStream() {
  if (FCanFreeFieldStream) TObject::Free(FFieldStream);
  FFieldStream = nullptr;
  FCanFreeFieldStream = false;
}

// The flag is set last because SetFieldStream clears it. If SetFieldStream raises, ownership has
// not passed and the caller must still free the stream.
void TIdFormDataField::TakeOwnedStream(TStream* aStream) {
  SetFieldStream(aStream);
  FCanFreeFieldStream = true;
}

void TIdFormDataField::SetFileName(const String& aValue) { FFileName = ExtractFileName(aValue); }

void TIdFormDataField::SetContentType(const String& aValue) {
  String type = aValue;
  // The default depends on FFileName, so set the file name before passing an empty type, as
  // AddFile does.
  if (type.empty())
    type = FFileName.empty() ? String("application/octet-stream") : TIdMimeTable::MIMETypeOfFile(FFileName);
  String charset;
  // Splits the charset off: "text/html; charset=utf-8" leaves "text/html" in FContentType and
  // "utf-8" in FCharset. A charset in the type replaces an earlier one; without it the earlier one
  // stays, and "us-ascii" is filled in only for a text type when neither exists.
  type = RemoveHeaderSubItem(type, "charset", charset, QuoteMIME);
  if (charset.empty() && FCharset.empty() && HeaderIsMediaType(type, "text")) charset = "us-ascii";
  if (!charset.empty()) FCharset = charset;
  FContentType = type;
}

void TIdFormDataField::SetContentTransfer(const String& aValue) {
  // The comparison ignores case but the value is stored as given, so the header repeats the
  // caller's spelling. An empty value is allowed and drops the Content-Transfer-Encoding line.
  for (const char* allowed : {"", "7bit", "8bit", "binary", "quoted-printable", "base64"})
    if (SameText(aValue, allowed)) {
      FContentTransfer = aValue;
      return;
    }
  EIdUnsupportedTransfer::Toss(kUnsupportedTransfer);
}

void TIdFormDataField::SetHeaderEncoding(char aValue) {
  const char upper = char(std::toupper(static_cast<unsigned char>(aValue)));
  if (upper == FHeaderEncoding) return;
  if (upper != 'Q' && upper != 'B' && upper != '8') EIdUnsupportedEncoding::Toss(kUnsupportedEncoding);
  FHeaderEncoding = upper;
}

TStream* TIdFormDataField::FieldStream() const {
  if (!FFieldStream) EIdInvalidObjectType::Toss(kInvalidObjectType);
  return FFieldStream;
}

void TIdFormDataField::SetFieldStream(TStream* aValue) {
  if (!aValue) EIdInvalidObjectType::Toss(kInvalidObjectType);
  // Setting the stream the field already holds only hands ownership back to the caller. Going on
  // to FreeOwnedStream would delete an owned stream and then store the dangling pointer.
  if (aValue == FFieldStream) {
    FCanFreeFieldStream = false;
    return;
  }
  FreeOwnedStream();
  FFieldValue.clear();
  FFieldStream = aValue;
}

const String& TIdFormDataField::FieldValue() const {
  if (FFieldStream) EIdInvalidObjectType::Toss(kInvalidObjectType);
  return FFieldValue;
}

void TIdFormDataField::SetFieldValue(const String& aValue) {
  // Also drops a caller's stream, without deleting it, so the field becomes a text field and
  // FieldValue can be read again.
  FreeOwnedStream();
  FFieldValue = aValue;
}

String TIdFormDataField::PartHeaderText(const String& aBoundary) const {
  // Quotes and line breaks are escaped before the encoded words are made, so a name cannot end the
  // quoted string or start a new header line: a"b becomes a%22b.
  auto encodeName = [&](const String& aName) {
    return EncodeHeaderWords(EscapeQuotedName(aName), "", FHeaderEncoding, FHeaderCharSet);
  };
  // No line break precedes the delimiter here: the CR LF in front of it is written at the end of
  // the previous part's body, and the first part needs none.
  String text = "--" + aBoundary + "\r\nContent-Disposition: form-data; name=\"" + encodeName(FFieldName) + "\"";
  if (!FFileName.empty()) text += "; filename=\"" + encodeName(FFileName) + "\"";
  text += "\r\n";
  // The charset travels only as a parameter of Content-Type. With no content type it is not
  // announced, though WriteEncodedBody still uses it to encode a text value.
  if (!FContentType.empty()) {
    text += "Content-Type: " + FContentType;
    if (!FCharset.empty()) text += "; charset=\"" + FCharset + "\"";
    text += "\r\n";
  }
  if (!FContentTransfer.empty()) text += "Content-Transfer-Encoding: " + FContentTransfer + "\r\n";
  text += "\r\n";
  return text;
}

// The header text holds one character per octet (encoded words are ASCII,
// the 8 form is 8-bit text), so the 8-bit encoding gives the octets back.
TIdBytes TIdFormDataField::PartHeaderBytes(const String& aBoundary) const {
  return TextToBytes(PartHeaderText(aBoundary), GetEncoding8Bit());
}

// Serves both counting and sending. False comes only from a field with a stream whose transfer is
// neither quoted-printable nor base64; nothing has been written then, and the caller must account
// for the stream's octets and the closing CR LF itself.
bool TIdFormDataField::WriteEncodedBody(TStream& aDest) const {
  const TTransfer transfer = TransferOf(FContentTransfer);
  if (FFieldStream) {
    if (transfer == ctrQuotedPrintable) {
      // The whole stream is coded from its start, wherever the caller left it, and rewound
      // afterwards so that a size query followed by a read sees the same octets.
      FFieldStream->SetPosition(0);
      const int64_t before = aDest.Position();
      TIdEncoderQuotedPrintable().Encode(*FFieldStream, aDest);
      FFieldStream->SetPosition(0);
      // An empty stream codes to nothing; the delimiter still needs its line break.
      if (aDest.Position() == before) WriteOctets(aDest, kCRLF);
      return true;
    }
    if (transfer == ctrBase64) {
      FFieldStream->SetPosition(0);
      TIdEncoderMIME::EncodeStream(FFieldStream, aDest);
      FFieldStream->SetPosition(0);
      WriteOctets(aDest, kCRLF);
      return true;
    }
    return false;
  }
  if (FFieldValue.empty()) {
    WriteOctets(aDest, kCRLF);
    return true;
  }
  // Text inside the system is UTF-8: without a charset the value goes as
  // UTF-8 rather than losing what 8-bit text cannot hold.
  const IIdTextEncodingPtr encoding = FCharset.empty() ? GetEncodingUTF8() : CharsetToTextEncoding(FCharset);
  switch (transfer) {
    // Also the case of an empty transfer. The value is encoded as ASCII, whatever FCharset says.
    case ctr7Bit:
      WriteOctets(aDest, TextToBytes(FFieldValue, GetEncodingASCII()));
      WriteOctets(aDest, kCRLF);
      break;
    case ctr8Bit:
      WriteOctets(aDest, TextToBytes(FFieldValue, encoding));
      WriteOctets(aDest, kCRLF);
      break;
    // No CR LF is added in this case: it relies on the encoder ending its output with a line
    // break.
    case ctrQuotedPrintable: {
      const TIdBytes octets = TextToBytes(FFieldValue, encoding);
      TSpanStream src(octets);
      TIdEncoderQuotedPrintable().Encode(src, aDest);
      break;
    }
    case ctrBase64:
      TIdEncoderMIME::EncodeBytes(TextToBytes(FFieldValue, encoding), aDest);
      WriteOctets(aDest, kCRLF);
      break;
  }
  return true;
}

int64_t TIdFormDataField::FieldSize() const {
  auto* parent = static_cast<TIdFormDataFields*>(Collection());
  // The boundary is part of the header, so it counts towards the size. A field outside a form
  // stream is measured with an empty boundary.
  const String boundary = parent && parent->MultipartFormDataStream() ? parent->MultipartFormDataStream()->Boundary()
                                                                        : String();
  TIdCalculateSizeStream counter;
  // A false result means FFieldStream is set and goes out as it is. Its full size counts plus 2
  // for the closing CR LF, so a 10-octet file adds 12 to its header.
  if (!WriteEncodedBody(counter)) return int64_t(PartHeaderBytes(boundary).size()) + FFieldStream->Size() + 2;
  return int64_t(PartHeaderBytes(boundary).size()) + counter.Size();
}

// ---- TIdFormDataFields -----------------------------------------------------

TIdFormDataFields::TIdFormDataFields(TIdMultiPartFormDataStream* aParentStream)
    : TCollection([](TCollection* aCollection) -> TCollectionItem* { return new TIdFormDataField(aCollection); }),
      FParentStream(aParentStream) {}

// ---- TIdMultiPartFormDataStream --------------------------------------------

TIdMultiPartFormDataStream::TIdMultiPartFormDataStream()
    : FBoundary("--------" + RandomDigits(15)),
      FRequestContentType("multipart/form-data; boundary=" + FBoundary),
      FFields(std::make_unique<TIdFormDataFields>(this)) {}

TIdMultiPartFormDataStream::~TIdMultiPartFormDataStream() { CloseInput(); }

TIdFormDataField* TIdMultiPartFormDataStream::AddFormField(const String& aFieldName, const String& aFieldValue,
                                                           const String& aCharset, const String& aContentType,
                                                           const String& aFileName) {
  TIdFormDataField* field = FFields->Add();
  field->SetFieldName(aFieldName);
  field->SetFieldValue(aFieldValue);
  field->SetFileName(aFileName);
  // The default type bypasses SetContentType, which would set "us-ascii". With FCharset left
  // empty, WriteEncodedBody sends the value as UTF-8.
  if (!aContentType.empty())
    field->SetContentType(aContentType);
  else
    field->FContentType = "text/plain";  // as it is: no charset is added
  if (!aCharset.empty()) field->SetCharset(aCharset);
  field->FContentTransfer = "quoted-printable";
  return field;
}

TIdFormDataField* TIdMultiPartFormDataStream::AddFormField(const String& aFieldName, const String& aContentType,
                                                           const String& aCharset, TStream* aFieldValue,
                                                           const String& aFileName) {
  // Checked before the field is added, so a null stream leaves the list unchanged.
  if (!aFieldValue) EIdInvalidObjectType::Toss(kInvalidObjectType);
  TIdFormDataField* field = FFields->Add();
  field->SetFieldName(aFieldName);
  field->SetFieldStream(aFieldValue);
  field->SetFileName(aFileName);
  field->SetContentType(aContentType);
  // Set after the content type, so an explicit charset wins over one found in aContentType or
  // filled in as a default.
  if (!aCharset.empty()) field->SetCharset(aCharset);
  field->FContentTransfer = "binary";
  return field;
}

TIdFormDataField* TIdMultiPartFormDataStream::AddObject(const String& aFieldName, const String& aContentType,
                                                        const String& aCharset, TObject* aFileData,
                                                        const String& aFileName) {
  // The cast yields null both for a null object and for one that is not a stream, so both raise
  // the same error.
  auto* stream = dynamic_cast<TStream*>(aFileData);
  if (!stream) EIdInvalidObjectType::Toss(kInvalidObjectType);
  return AddFormField(aFieldName, aContentType, aCharset, stream, aFileName);
}

TIdFormDataField* TIdMultiPartFormDataStream::AddFile(const String& aFieldName, const String& aFileName,
                                                      const String& aContentType) {
  // Opened before the field is added: a file that cannot be opened leaves no half-made field
  // behind.
  std::unique_ptr<TStream> file(new TIdReadFileExclusiveStream(aFileName));
  TIdFormDataField* field = FFields->Add();
  try {
    field->SetFieldName(aFieldName);
    field->TakeOwnedStream(file.get());
    // Released only once the field owns the stream. Until then the unique_ptr deletes it on an
    // exception; afterwards freeing the field does.
    file.release();
    field->SetFileName(aFileName);
    field->SetContentType(aContentType);
    field->FContentTransfer = "binary";
  } catch (...) {
    field->Free();
    throw;
  }
  return field;
}

void TIdMultiPartFormDataStream::Clear() {
  FInitialized = false;
  // Must come before the fields are cleared, as FInputStream may point at a stream that a field
  // owns and is about to delete. The boundary is kept, so RequestContentType stays valid.
  CloseInput();
  FFields->Clear();
  FCurrentItem = 0;
  FPosition = 0;
  FSize = 0;
  FInternalBuffer.clear();
  FBufferPos = 0;
}

int64_t TIdMultiPartFormDataStream::ComputeBodySize() {
  int64_t size = 0;
  for (int32_t i = 0; i < FFields->Count(); ++i) size += FFields->GetFormDataField(i)->FieldSize();
  // With the 23-character boundary made by the constructor this line takes 29 octets. Without
  // fields the body is empty and has no closing line.
  if (FFields->Count() > 0) size += int64_t(FBoundary.size()) + 6;  // "--" boundary "--" CR LF
  FSize = size;
  return size;
}

int64_t TIdMultiPartFormDataStream::Size() { return ComputeBodySize(); }

void TIdMultiPartFormDataStream::CloseInput() {
  // Deletes only the memory copy of an encoded body. A field's own stream is merely let go, since
  // the field or the caller owns it.
  if (FInputStream && FFreeInputStream) TObject::Free(FInputStream);
  FInputStream = nullptr;
  FFreeInputStream = false;
  FInputLeft = 0;
}

void TIdMultiPartFormDataStream::Queue(const TIdBytes& aBytes) {
  // Consumed octets are dropped once all have been read, which keeps the buffer down to about one
  // header; otherwise the new octets go after the unread ones.
  if (FBufferPos == FInternalBuffer.size()) {
    FInternalBuffer.clear();
    FBufferPos = 0;
  }
  FInternalBuffer.insert(FInternalBuffer.end(), aBytes.begin(), aBytes.end());
}

// Resumes wherever the last call stopped, even inside a header or delimiter. Each turn refills
// when nothing is pending, else drains the buffer, else reads the open stream. It returns fewer
// than aCount octets only at the end of the body.
int64_t TIdMultiPartFormDataStream::ProduceBody(uint8_t* aOut, int64_t aCount) {
  // Runs on the first read and after a restart. SeekTo does not reset FCurrentItem, so the walk
  // returns to the first field here.
  if (!FInitialized) {
    FInitialized = true;
    CloseInput();
    FCurrentItem = 0;
    FInternalBuffer.clear();
    FBufferPos = 0;
  }
  const int32_t count = FFields->Count();
  int64_t done = 0;
  while (done < aCount) {
    // Both sources must be spent before the next part starts. A part's header and stream are set
    // up together, and the header goes out first because the buffer is drained before the stream
    // is read.
    if (FBufferPos == FInternalBuffer.size() && !FInputStream) {
      if (FCurrentItem < count) {
        TIdFormDataField* field = FFields->GetFormDataField(FCurrentItem);
        Queue(field->PartHeaderBytes(FBoundary));
        auto temp = std::make_unique<TMemoryStream>();
        if (field->WriteEncodedBody(*temp)) {
          temp->SetPosition(0);
          FInputLeft = temp->Size();
          FInputStream = temp.release();
          FFreeInputStream = true;
        } else {
          FInputStream = field->FFieldStream;
          FInputStream->SetPosition(0);
          FInputLeft = FInputStream->Size();
          FFreeInputStream = false;
        }
      } else if (FCurrentItem == count && count > 0) {
        // Moving FCurrentItem past count makes this line go out once. With two fields, items 0 and
        // 1 are the parts, 2 is the closing line, and at 3 the loop ends and further reads return
        // 0.
        Queue(TextToBytes("--" + FBoundary + "--\r\n", GetEncoding8Bit()));
        ++FCurrentItem;
      } else {
        break;
      }
    }
    if (FBufferPos < FInternalBuffer.size()) {
      const int64_t n = std::min<int64_t>(aCount - done, int64_t(FInternalBuffer.size() - FBufferPos));
      std::memcpy(aOut + done, FInternalBuffer.data() + FBufferPos, size_t(n));
      FBufferPos += size_t(n);
      done += n;
      FPosition += n;
      continue;
    }
    if (FInputStream) {
      // Never more than the size it had when its part began, so a file
      // that grows meanwhile does not overrun the length; one that shrinks
      // is an error, not a short body under a longer Content-Length.
      const int64_t got = FInputLeft > 0 ? FInputStream->Read(aOut + done, std::min(aCount - done, FInputLeft)) : 0;
      if (got > 0) {
        done += got;
        FPosition += got;
        FInputLeft -= got;
        continue;
      }
      if (FInputLeft > 0) EReadError::Toss("Stream read error");
      // An encoded copy already ends with its line break; a field's own stream does not, so CR LF
      // is queued here. Rewinding the stream lets the body be produced again.
      if (!FFreeInputStream) {
        FInputStream->SetPosition(0);
        FInputStream = nullptr;
        Queue(kCRLF);
      }
      CloseInput();
      ++FCurrentItem;
    }
  }
  return done;
}

int64_t TIdMultiPartFormDataStream::Read(void* aBuffer, int64_t aCount) {
  if (aCount <= 0) return 0;
  return ProduceBody(static_cast<uint8_t*>(aBuffer), aCount);
}

int32_t TIdMultiPartFormDataStream::ReadToBytes(TIdBytes& aBytes, int32_t aOffset, int32_t aCount) {
  // An offset outside the array reads nothing, and the count is cut to the space left, as the
  // array is not grown: 10 octets, offset 8 and count 5 give at most 2.
  if (aOffset < 0 || aCount <= 0 || size_t(aOffset) >= aBytes.size()) return 0;
  const int64_t room = std::min<int64_t>(aCount, int64_t(aBytes.size()) - aOffset);
  return int32_t(ProduceBody(aBytes.data() + aOffset, room));
}

int32_t TIdMultiPartFormDataStream::WriteFromBytes(const TIdBytes&, int32_t, int32_t) {
  EIdUnsupportedOperation::Toss(kUnsupportedOperation);
}

int64_t TIdMultiPartFormDataStream::SeekTo(int64_t aOffset, TSeekOrigin aOrigin) {
  if (aOffset == 0 && aOrigin == soBeginning) {
    FInitialized = false;
    CloseInput();
    FInternalBuffer.clear();
    FBufferPos = 0;
    FPosition = 0;
    return 0;
  }
  // Reports the size without moving, so a caller can seek to the end for the length and go on
  // reading where it was.
  if (aOffset == 0 && aOrigin == soEnd) return ComputeBodySize();
  return FPosition;
}

void TIdMultiPartFormDataStream::SetStreamSize(int64_t) { EIdUnsupportedOperation::Toss(kUnsupportedOperation); }

}  // namespace nyx
