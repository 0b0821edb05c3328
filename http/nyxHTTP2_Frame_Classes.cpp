/*
 * Turns the payload of each HTTP/2 frame type into fields and back into octets. On the way in, the
 * flags and the stream id must be set before ReadPayload, which clears the object, checks the
 * payload and then parses it; the checks raise either a connection error or a stream error. On the
 * way out, DoWriteBytes lays out the frame header and hands a list of spans to Emit, which passes
 * them to OnWriteBytes. HEADERS and PUSH_PROMISE share the HPACK coder through EncodeBlock and
 * WriteHeaderBlock, so header blocks must go out in the order they were encoded. DATA keeps a
 * write position between calls, so a body can leave piece by piece under a cap.
 */
#include "http/nyxHTTP2_Frame_Classes.h"

#include <algorithm>
#include <memory>

#include "platform/Owned.h"

#include "http/nyxHTTP2_Streams.h"
#include "http/nyxIdHTTPParsers.h"

namespace nyx {

namespace {

// Both helpers raise errors of the whole connection. Faults that cost only one stream go through
// RaiseH2StreamError instead, which is given the stream id.
[[noreturn]] void ProtocolError(const String& aMsg) { RaiseH2ConnectionError(h2erPROTOCOL_ERROR, aMsg); }
[[noreturn]] void FrameSizeError(const String& aMsg) { RaiseH2ConnectionError(h2erFRAME_SIZE_ERROR, aMsg); }

}  // namespace

// A "name:value" line to write; a pseudo-header is ":name:value".
TnyxHTTP2_HeaderField H2FieldOfLine(std::string_view aLine) {
  TnyxHTTP2_HeaderField field;
  H2AssignFieldOfLine(field, aLine);
  return field;
}

// The colon search starts at index 1 when the line opens with a colon, so ":path:/a" gives the
// name ":path" and the value "/a". Later colons stay in the value: "host:a:80" gives "a:80". A
// line without a separating colon becomes a name with an empty value. Names are lowered because
// HTTP/2 forbids upper case in them.
void H2AssignFieldOfLine(TnyxHTTP2_HeaderField& aField, std::string_view aLine) {
  const size_t colon = aLine.find(':', aLine.starts_with(':') ? 1 : 0);
  aField.Name.assign(TrimView(aLine.substr(0, colon)));
  for (char& c : aField.Name) c = LoCase(c);
  aField.Value.assign(colon == std::string_view::npos ? std::string_view() : TrimView(aLine.substr(colon + 1)));
  aField.Sensitive = false;
}

// Copies the parts into one buffer, for a caller that needs the octets after the spans have gone
// out of scope.
TIdBytes H2JoinParts(TnyxHTTP2WriteParts aParts) {
  TIdBytes out;
  for (auto part : aParts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Writes exactly 9 octets to h. The length has 24 bits on the wire, so the caller must keep it
// below 2^24: 16384 is written as 00 40 00. The mask clears the reserved top bit of the stream id.
void H2WriteFrameHeader(uint8_t* h, uint32_t aLength, uint8_t aType, uint8_t aFlags, uint32_t aStream) {
  h[0] = static_cast<uint8_t>(aLength >> 16);
  h[1] = static_cast<uint8_t>(aLength >> 8);
  h[2] = static_cast<uint8_t>(aLength);
  h[3] = aType;
  h[4] = aFlags;
  H2PutUInt32(h + 5, aStream & 0x7FFFFFFF);
}

// Octets are widened to uint32_t before the shift; as a plain int, a first octet of 0x80 or more
// would be shifted into the sign bit.
uint32_t H2ReadUInt32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t H2ReadUInt24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
void H2PutUInt32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// ---- base -------------------------------------------------------------------

TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base(Th2FrameRole aFrameRole) : FrameRole(aFrameRole) {}

// Has to run before ReadPayload, because Padded, Priority and ACK decide how the payload is
// checked and cut. The DoClear methods in turn leave the flags alone, so they survive the clearing
// in ReadPayload.
void TnyxHTTP2_Frame_Base::ReadFlags(uint8_t aByte) {
  ClearFlags();
  DoReadFlags(aByte);
}

// Validation comes before parsing because the parsers index the payload without checks of their
// own, as PING does when it copies 8 octets. If validation raises, the object is left cleared; if
// a parser raises, as SETTINGS can on a bad value, it may be partly filled.
void TnyxHTTP2_Frame_Base::ReadPayload(TIdByteSpan aBytes) {
  Clear();
  DoValidatePayload(aBytes);
  DoReadPayload(aBytes);
}

// Copies neither the write callback nor the frame size limit. The overrides call this first and
// then test the source's type, so assigning from a frame of another type copies just these three
// members.
void TnyxHTTP2_Frame_Base::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  FrameRole = aSource.FrameRole;
  StreamIdentifier = aSource.StreamIdentifier;
  FrameLength = aSource.FrameLength;
}

// The spans often point into local variables of the writer, so a handler that keeps the octets
// must copy them before it returns. Without a handler the frame is dropped.
void TnyxHTTP2_Frame_Base::Emit(TnyxHTTP2WriteParts aParts) {
  if (OnWriteBytes) OnWriteBytes(*this, aParts);
}

// The first octet is the pad length and itself takes up one octet, so it must be less than the
// payload size. With 10 octets a pad of 9 leaves no data and is valid, while 10 is refused. This
// keeps the end of the data from falling before its start in the parsers.
void TnyxHTTP2_Frame_Base::ValidatePadding(bool aPadded, TIdByteSpan aBytes) const {
  if (aPadded && (aBytes.empty() || aBytes[0] >= aBytes.size())) ProtocolError("Padding Length is invalid.");
}

int64_t TnyxHTTP2_Frame_Base::WriteFrame(Th2FrameType aType, uint8_t aLastFlags, uint8_t aEarlierFlags,
                                         uint32_t aStream, TIdByteSpan aPayload, int64_t aCap) {
  // Sends aPayload from FWriteOffset on, in as many frames as aCap payload octets allow, and
  // returns what is left. With 40000 octets, frames of 16384 and a cap of 30000, it sends 16384
  // and 13616 and returns 10000; the next call goes on from there. Just DATA resumes like this;
  // other types start at 0, as does an offset beyond the end of a shorter payload. A cap of 0 or
  // less means no cap but at most one frame.
  if (aType != h2ftDATA || FWriteOffset > aPayload.size()) FWriteOffset = 0;
  // At least 1, so that each turn of the loop advances and the division below is defined.
  const size_t maxFrame = std::max<uint32_t>(MaxWriteFrameSize, 1);
  // What is left fits in one frame (the usual case): no lists to build.
  if (const size_t left = aPayload.size() - FWriteOffset; left <= maxFrame && (aCap <= 0 || size_t(aCap) >= left)) {
    uint8_t header[9];
    H2WriteFrameHeader(header, static_cast<uint32_t>(left), aType, aLastFlags, aStream);
    const TIdByteSpan parts[2] = {TIdByteSpan(header, 9), aPayload.subspan(FWriteOffset, left)};
    FWriteOffset += left;
    // An empty payload still sends its 9 octet header, which is how END_STREAM goes out alone; the
    // empty span is left out of the list.
    Emit(TnyxHTTP2WriteParts(parts, left ? 2 : 1));
    return 0;
  }
  std::vector<std::array<uint8_t, 9>> headers;
  headers.reserve(aCap > 0 ? static_cast<size_t>(aCap) / maxFrame + 1 : 1);
  std::vector<std::pair<size_t, size_t>> chunks;
  // The first pass collects offsets and sizes only. Spans to the headers are made after the loop,
  // when the vector no longer grows and cannot move them.
  do {
    size_t chunk = std::min(aPayload.size() - FWriteOffset, maxFrame);
    if (aCap > 0) {
      chunk = std::min<size_t>(chunk, static_cast<size_t>(aCap));
      aCap -= static_cast<int64_t>(chunk);
    }
    // Just the chunk that reaches the end of the payload takes the last flags. A chunk cut short
    // by the cap does not, so END_STREAM cannot precede octets still to come.
    const bool last = FWriteOffset + chunk == aPayload.size();
    headers.emplace_back();
    H2WriteFrameHeader(headers.back().data(), static_cast<uint32_t>(chunk), aType, last ? aLastFlags : aEarlierFlags,
                       aStream);
    chunks.emplace_back(FWriteOffset, chunk);
    FWriteOffset += chunk;
  } while (FWriteOffset < aPayload.size() && aCap > 0);
  std::vector<TIdByteSpan> parts;
  parts.reserve(headers.size() * 2);
  for (size_t i = 0; i < headers.size(); ++i) {
    parts.emplace_back(headers[i].data(), 9);
    if (chunks[i].second) parts.push_back(aPayload.subspan(chunks[i].first, chunks[i].second));
  }
  Emit(parts);
  return static_cast<int64_t>(aPayload.size() - FWriteOffset);
}

// ---- DATA -------------------------------------------------------------------

void TnyxHTTP2_Frame_Data::DoClearFlags() {
  EndStream = false;
  Padded = false;
}

void TnyxHTTP2_Frame_Data::DoClear() {
  PadLength = 0;
  Data.clear();
  // Gives up this frame's share of the stream; the stream itself is freed when the last frame
  // sharing it lets go.
  Source.reset();
  SourceLeft = 0;
  StreamIdentifierRequest = 0;
  FWriteOffset = 0;
}

void TnyxHTTP2_Frame_Data::DoReadFlags(uint8_t aByte) {
  EndStream = aByte & h2flEND_STREAM;
  Padded = aByte & h2flPADDED;
}

void TnyxHTTP2_Frame_Data::DoReadPayload(TIdByteSpan aBytes) {
  // Data lies between the pad length octet and the trailing padding. A payload of 10 octets with a
  // pad length of 3 gives begin 1 and end 7, so 6 octets. The range is valid only under the rule
  // that ValidatePadding checks.
  size_t begin = 0, end = aBytes.size();
  if (Padded) {
    PadLength = aBytes[0];
    begin = 1;
    end -= PadLength;
  }
  Data.assign(aBytes.begin() + static_cast<std::ptrdiff_t>(begin), aBytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// Copies the whole stream into memory and does not take ownership of it. A null or empty stream
// leaves Data empty but still sets EndStream, so the write becomes a single empty frame that ends
// the stream.
void TnyxHTTP2_Frame_Data::SetStream(TStream* aStream) {
  Data.clear();
  if (aStream && aStream->Size() > 0) {
    Data.resize(static_cast<size_t>(aStream->Size()));
    aStream->Seek(0, soBeginning);
    int64_t got = aStream->Read(Data.data(), static_cast<int64_t>(Data.size()));
    // A short read trims Data to what was received, and a negative result counts as 0, so the zero
    // filling of resize is not sent as body.
    Data.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  }
  EndStream = true;
}

// Takes ownership: the stream is read piece by piece while sending and freed with the last frame
// that shares it. aLength is how much to send from the beginning, with negative values taken as 0.
// A null stream leaves nothing to read, and WriteData then takes the buffered path and sends an
// empty final frame.
void TnyxHTTP2_Frame_Data::SetSource(TStream* aStream, int64_t aLength) {
  Data.clear();
  FWriteOffset = 0;
  Source.reset(aStream, [](TStream* s) { TObject::Free(s); });
  SourceLeft = aStream ? std::max<int64_t>(aLength, 0) : 0;
  if (aStream) aStream->Seek(0, soBeginning);
  EndStream = true;
}

int64_t TnyxHTTP2_Frame_Data::Remaining() const { return static_cast<int64_t>(Buffered()) + SourceLeft; }

int64_t TnyxHTTP2_Frame_Data::WriteFromSource(int64_t aCap) {
  // Read per window, not per stream: a peer that opens no window costs no
  // memory for the body it asked for.
  constexpr int64_t cChunk = int64_t(64) << 10;
  // Sends up to aCap octets from Source in reads of at most 64 KiB, each written as one gather
  // write. With 100000 octets left and a cap of 200000, the first turn sends 65536 and the second
  // 34464, whose last frame carries END_STREAM. The body of the loop runs once before the cap is
  // tested, so aCap should be positive while octets remain; with nothing remaining, that one turn
  // sends the empty final frame.
  const uint8_t last = EndStream ? h2flEND_STREAM : 0;
  // Borrowed from the thread: one buffer serves every stream it sends.
  thread_local TIdBytes tScratch;
  // The buffer is moved out of the thread's slot while in use. If the write handler sends another
  // stream on the same thread, that call finds the slot empty and grows its own buffer instead of
  // overwriting this one. The scope guard puts the buffer back even when a read or write raises.
  TIdBytes scratch;
  scratch.swap(tScratch);
  const auto giveBack = OnScopeExit([&] { scratch.swap(tScratch); });
  do {
    const int64_t want = std::min({aCap, SourceLeft, cChunk});
    int64_t got = 0;
    if (want > 0) {
      if (scratch.size() < size_t(want)) scratch.resize(size_t(want));
      got = std::max<int64_t>(Source->Read(scratch.data(), want), 0);
      // A source shorter than announced ends the stream with what it had.
      SourceLeft = got > 0 ? SourceLeft - got : 0;
      aCap -= got;
    }
    // Each read starts again at the front of the buffer, so the offset is cleared before and after
    // the write. The cap passed is exactly the number of octets read, so WriteFrame sends them all
    // before the next read replaces them.
    FWriteOffset = 0;
    WriteFrame(h2ftDATA, SourceLeft == 0 ? last : 0, 0, StreamIdentifier, TIdByteSpan(scratch.data(), size_t(got)),
               got);
    FWriteOffset = 0;
  } while (SourceLeft > 0 && aCap > 0);
  // Gives up the stream as soon as the body is out, rather than when the frame object is next
  // cleared.
  if (SourceLeft == 0) Source.reset();
  return SourceLeft;
}

int64_t TnyxHTTP2_Frame_Data::WriteData(int64_t aCap) {
  // Buffered octets go before those of Source, which is read only once the buffer is used up.
  if (Source && Buffered() == 0) return WriteFromSource(aCap);
  // While a Source still waits behind the buffered octets, they must not end the stream.
  const uint8_t last = EndStream && !Source ? h2flEND_STREAM : 0;
  // Padding only where the whole payload goes out in one frame: a pad
  // length octet belongs in every padded frame, not once per payload.
  if (Padded && PadLength > 0 && FWriteOffset == 0 && Data.size() + 1 + PadLength <= MaxWriteFrameSize &&
      static_cast<int64_t>(Data.size() + 1 + PadLength) <= aCap) {
    // The pad length octet and the padding count against the peer's window, so they were included
    // in the test against aCap: 100 octets of data with a pad of 20 take 121. A body that does not
    // fit whole in one frame and the cap goes out unpadded.
    TIdBytes payload;
    payload.reserve(Data.size() + 1 + PadLength);
    payload.push_back(PadLength);
    payload.insert(payload.end(), Data.begin(), Data.end());
    payload.resize(payload.size() + PadLength, 0);
    WriteFrame(h2ftDATA, static_cast<uint8_t>(last | h2flPADDED), h2flPADDED, StreamIdentifier, payload, aCap);
    // WriteFrame left the offset at the size of the padded payload. It is set back to the size of
    // Data, the buffer that the offset refers to between calls.
    FWriteOffset = Data.size();
    return 0;
  }
  return WriteFrame(h2ftDATA, last, 0, StreamIdentifier, Data, aCap);
}

void TnyxHTTP2_Frame_Data::DoWriteBytes() {
  // A queue handler takes over the sending, so it can hold the data to the peer's windows. Without
  // one, the loop writes a frame's worth at a time until nothing is left and looks at no window.
  // Empty Data still gets its one frame, as the condition makes the first call.
  if (OnQueueDataFrame)
    OnQueueDataFrame(*this);
  else
    while (WriteData(static_cast<int64_t>(MaxWriteFrameSize)) > 0) {
    }
}

void TnyxHTTP2_Frame_Data::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_Data*>(&aSource)) {
    EndStream = src->EndStream;
    Padded = src->Padded;
    PadLength = src->PadLength;
    Data = src->Data;
    // Both frames now share one stream and so one read position, while each counts its own
    // SourceLeft; only one of them may go on to send the body. The write offset is not copied.
    Source = src->Source;
    SourceLeft = src->SourceLeft;
    StreamIdentifierRequest = src->StreamIdentifierRequest;
    MaxWriteFrameSize = src->MaxWriteFrameSize;
  }
}

// ---- header-block frames ----------------------------------------------------

uint32_t TnyxHTTP2_Frame_HPACK_Base::AssignNewStreamIdentifier() {
  // Without a counter the identifier stays at whatever the owner put in NewStreamIdentifier.
  if (StreamIdentifierCounter) NewStreamIdentifier = StreamIdentifierCounter->GetNewIdentifier();
  return NewStreamIdentifier;
}

void TnyxHTTP2_Frame_HPACK_Base::DoClear() {
  Headers.clear();
  Fields.clear();
  BlockFragment.clear();
}

// Each received block must pass through here once and in order of arrival, even if its stream is
// then refused, because decoding updates the HPACK table that later blocks refer to. Headers gets
// lines joined with "=", whereas EncodeBlock splits its lines at ":", so a decoded list is to be
// sent again through Fields and not through Headers.
void TnyxHTTP2_Frame_HPACK_Base::DecodeBlock(TIdByteSpan aBlock) {
  if (!HPACK) throw Exception("HTTP/2 frame without a header coder");
  HPACK->Decode(aBlock, Fields);
  Headers.clear();
  Headers.reserve(Fields.size());
  for (const auto& f : Fields) Headers.push_back(f.Name + "=" + f.Value);
}

// Returns the first match and compares case exactly, so the name must be given in lower case. An
// absent field and an empty one look the same here; HasField tells them apart.
String TnyxHTTP2_Frame_HPACK_Base::FieldValue(std::string_view aName) const {
  for (const auto& f : Fields)
    if (f.Name == aName) return f.Value;
  return {};
}

bool TnyxHTTP2_Frame_HPACK_Base::HasField(std::string_view aName) const {
  return std::any_of(Fields.begin(), Fields.end(), [&](const auto& f) { return f.Name == aName; });
}

// Returns a reference to the frame's own buffer, valid until the next call. The size of the table
// is settled before Encode because HPACK allows a size change only at the start of a block. The
// peer's table follows the encoder's, so a block that has been encoded must also be sent.
const TIdBytes& TnyxHTTP2_Frame_HPACK_Base::EncodeBlock() {
  if (!HPACK) throw Exception("HTTP/2 frame without a header coder");
  // Never beyond what the peer allows (its SETTINGS_HEADER_TABLE_SIZE).
  if (HPACK->DynamicTableSize() > HPACK->DynamicTableSizeLimit)
    HPACK->SetDynamicTableSize(HPACK->DynamicTableSizeLimit);
  const size_t size = HPACK->DynamicTableSize();
  // When the table is over nine tenths full it is resized: up to the limit if it is below it,
  // otherwise down to half, which evicts the oldest entries. At a limit of 4096 the mark is 3686;
  // passing it sets 2048, and passing 1843 there goes back to 4096.
  if (HPACK->DynamicTableUsedSize() > size * 9 / 10) {
    if (size < HPACK->DynamicTableSizeLimit)
      HPACK->SetDynamicTableSize(HPACK->DynamicTableSizeLimit);
    else
      HPACK->SetDynamicTableSize(size / 2);
  }
  // A large block's room is not kept for the next one.
  if (FBlock.capacity() > 65536) TIdBytes().swap(FBlock);
  FBlock.clear();
  // Fields wins when both lists are filled; the lines of Headers are parsed only when Fields is
  // empty.
  if (!Fields.empty()) {
    HPACK->Encode(Fields, FBlock);
  } else {
    TnyxHTTP2_HeaderFields fields;
    fields.reserve(Headers.size());
    for (const auto& line : Headers) fields.push_back(H2FieldOfLine(line));
    HPACK->Encode(fields, FBlock);
  }
  return FBlock;
}

void TnyxHTTP2_Frame_HPACK_Base::WriteHeaderBlock(Th2FrameType aType, uint8_t aFlags, uint32_t aStream,
                                                  const TIdBytes& aPrefix, const TIdBytes& aBlock,
                                                  uint8_t aPadLength) {
  // The first frame holds the prefix, the start of the block and the padding; what remains follows
  // in CONTINUATION frames. With a block of 40000, frames of 16384, a prefix of 6 and a pad of 10,
  // the first frame takes 16368 octets of the block and two CONTINUATION frames take 16384 and
  // 7248. All of it goes to one Emit, since no other frame may come between the frames of a header
  // block.
  const size_t maxFrame = std::max<uint32_t>(MaxWriteFrameSize, 64);
  const size_t overhead = aPrefix.size() + aPadLength;
  const size_t first = std::min(aBlock.size(), maxFrame > overhead ? maxFrame - overhead : 0);
  const size_t rest = aBlock.size() - first;
  const size_t continuations = (rest + maxFrame - 1) / maxFrame;
  // Large enough for the highest pad length, 255, and static, so the spans need no buffer per
  // call.
  static const uint8_t zeros[256] = {};
  // A block in one frame (the usual case): no lists to build.
  if (continuations == 0) {
    uint8_t header[9];
    H2WriteFrameHeader(header, static_cast<uint32_t>(overhead + first), aType, aFlags | h2flEND_HEADERS, aStream);
    TIdByteSpan parts[4];
    size_t n = 0;
    parts[n++] = TIdByteSpan(header, 9);
    if (!aPrefix.empty()) parts[n++] = TIdByteSpan(aPrefix);
    if (first) parts[n++] = TIdByteSpan(aBlock.data(), first);
    if (aPadLength) parts[n++] = TIdByteSpan(zeros, aPadLength);
    Emit(TnyxHTTP2WriteParts(parts, n));
    return;
  }
  // Sized in full at the start, because parts takes pointers into it while the headers are being
  // filled; growing it would leave those pointers dangling.
  std::vector<std::array<uint8_t, 9>> headers(1 + continuations);
  std::vector<TIdByteSpan> parts;
  uint8_t flags = aFlags;
  if (continuations == 0) flags |= h2flEND_HEADERS;
  H2WriteFrameHeader(headers[0].data(), static_cast<uint32_t>(overhead + first), aType, flags, aStream);
  parts.emplace_back(headers[0].data(), 9);
  if (!aPrefix.empty()) parts.emplace_back(aPrefix);
  if (first) parts.emplace_back(aBlock.data(), first);
  if (aPadLength) parts.emplace_back(zeros, aPadLength);
  size_t offset = first;
  for (size_t i = 1; i <= continuations; ++i) {
    const size_t chunk = std::min(maxFrame, aBlock.size() - offset);
    // END_HEADERS goes on the last CONTINUATION frame alone, which tells the peer that the block
    // is complete.
    H2WriteFrameHeader(headers[i].data(), static_cast<uint32_t>(chunk), h2ftCONTINUATION,
                       i == continuations ? h2flEND_HEADERS : 0, aStream);
    parts.emplace_back(headers[i].data(), 9);
    parts.emplace_back(aBlock.data() + offset, chunk);
    offset += chunk;
  }
  Emit(parts);
}

// ---- HEADERS ----------------------------------------------------------------

void TnyxHTTP2_Frame_Headers::DoClearFlags() { EndHeaders = EndStream = Padded = Priority = false; }

void TnyxHTTP2_Frame_Headers::DoClear() {
  TnyxHTTP2_Frame_HPACK_Base::DoClear();
  PadLength = 0;
  StreamDependency = 0;
  Weight = 0;
}

void TnyxHTTP2_Frame_Headers::DoReadFlags(uint8_t aByte) {
  EndStream = aByte & h2flEND_STREAM;
  EndHeaders = aByte & h2flEND_HEADERS;
  Padded = aByte & h2flPADDED;
  Priority = aByte & h2flPRIORITY;
}

void TnyxHTTP2_Frame_Headers::DoReadPayload(TIdByteSpan aBytes) {
  // The payload holds the optional pad length, the optional 5 priority octets, the block fragment
  // and the padding, in that order. The fragment is only stored here; decoding is a separate step
  // through DecodeBlock.
  size_t pos = 0, end = aBytes.size();
  if (Padded) {
    PadLength = aBytes[pos++];
    end -= PadLength;
  }
  if (Priority) {
    // The end already excludes the padding, so padding cannot pass for priority octets. With 12
    // octets and a pad of 7, pos is 1 and end is 5, short of the 6 needed. This is a connection
    // error because leaving a header block undecoded would put the HPACK tables of the two sides
    // out of step.
    if (end < pos + 5) FrameSizeError("Frame Size Error.");
    // The top bit is the exclusive flag, which is dropped. The comparison that follows needs
    // StreamIdentifier to be set already.
    StreamDependency = H2ReadUInt32(&aBytes[pos]) & 0x7FFFFFFF;
    if (StreamDependency == StreamIdentifier) ProtocolError("Stream cannot depends on itself.");
    Weight = aBytes[pos + 4];
    pos += 5;
  }
  BlockFragment.assign(aBytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       aBytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// Returns 0 when the field is absent or is not a number that fits an int, since stoi raises in
// those cases.
int TnyxHTTP2_Frame_Headers::Status() const {
  try {
    return std::stoi(FieldValue(":status"));
  } catch (...) {
    return 0;
  }
}

String TnyxHTTP2_Frame_Headers::Charset() const {
  // The search runs on a lowered copy but the value is cut from the original text, which keeps its
  // case. For text/html; Charset="UTF-8"; x=1 the part after the equals sign is cut at the
  // semicolon and its quotes are removed, giving UTF-8.
  const String type = ContentType();
  const String lower = LowerCase(type);
  size_t at = lower.find("charset=");
  if (at == String::npos) return {};
  String value = Trim(std::string_view(type).substr(at + 8));
  value = value.substr(0, value.find(';'));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return Trim(value);
}

// A missing, unreadable or too large length gives 0, the same as a real length of 0, so a caller
// that must know whether one was announced has to ask HasField.
int64_t TnyxHTTP2_Frame_Headers::ContentLength() const {
  for (const char* name : {"content-length", ":content-length"}) {
    const String v = FieldValue(name);
    if (!v.empty()) {
      try {
        return std::stoll(v);
      } catch (...) {
        return 0;
      }
    }
  }
  return 0;
}

void TnyxHTTP2_Frame_Headers::CheckHeaderRules(Th2FrameRole aRole, bool aTrailers) const {
  // Once per request: the pseudo-fields are bits, not lists of names.
  enum : unsigned { kMethod = 1, kScheme = 2, kPath = 4, kAuthority = 8, kProtocol = 16, kStatus = 32 };
  static constexpr std::pair<std::string_view, unsigned> kPseudo[] = {
      {":method", kMethod}, {":scheme", kScheme}, {":path", kPath},
      {":authority", kAuthority}, {":protocol", kProtocol}, {":status", kStatus}};
  // Expects Fields to hold the complete decoded block. The loop checks each field by itself; the
  // checks after it look at the set of pseudo-fields as a whole. Duplicates and unknown names are
  // therefore only noted in the loop and reported later, once no single field has been found
  // malformed.
  bool regularSeen = false;
  bool duplicate = false;
  unsigned seen = 0;
  // Pseudo-fields of no known name (rare: each is an error below).
  std::vector<std::string_view> unknown;
  std::string_view method;
  // Every rule here makes a malformed message: a stream error, the
  // connection's other streams go on (RFC 9113 section 8.1.1).
  const auto malformed = [this](const String& aMsg) {
    RaiseH2StreamError(h2erPROTOCOL_ERROR, aMsg, StreamIdentifier);
  };
  for (const auto& f : Fields) {
    const String& name = f.Name;
    const String& value = f.Value;
    if (name.empty() || name == ":") malformed("HEADER name cannot be empty.");
    for (size_t i = 0; i < name.size(); ++i) {
      // Read as an unsigned octet so that values from 0x80 up fail the upper bound instead of
      // turning negative. A colon is accepted only as the first character, where it marks a
      // pseudo-field.
      const uint8_t c = uint8_t(name[i]);
      if (c >= 'A' && c <= 'Z') malformed("HEADER name cannot contain UPPERCASE letters.");
      if (c <= 0x20 || c >= 0x7F || (c == ':' && i > 0)) malformed("HEADER name contains an invalid character.");
    }
    // A break or NUL would make a field of its own where the request goes
    // on as HTTP/1.1 (RFC 9113 section 8.2.1).
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != String::npos)
      malformed("HEADER value contains CR, LF or NUL.");
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!value.empty() && (blank(value.front()) || blank(value.back())))
      malformed("HEADER value cannot start or end with white space.");
    if (name.starts_with(':')) {
      if (regularSeen) malformed("PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.");
      if (aTrailers) malformed("PSEUDO-HEADER field is Unknown.");
      // Stays 0 for a name outside the table, which sends it to the list of unknown names below.
      unsigned bit = 0;
      for (const auto& [n, b] : kPseudo)
        if (name == n) bit = b;
      bool valid = true;
      if (bit == kMethod) {
        // Any token is a method (RFC 9110 section 9.1); a bad one is checked
        // last, as it costs only this stream.
        method = value;
      } else if (bit & (kScheme | kPath | kAuthority | kProtocol)) {
        valid = !value.empty();
      } else if (bit == kStatus) {
        valid = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      }
      if (!valid) malformed("PSEUDO-HEADER " + name + " value \"" + value + "\" is invalid.");
      if (bit == 0) {
        duplicate |= std::find(unknown.begin(), unknown.end(), std::string_view(name)) != unknown.end();
        unknown.push_back(name);
      } else {
        duplicate |= (seen & bit) != 0;
        seen |= bit;
      }
      continue;
    }
    regularSeen = true;
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
        name == "upgrade")
      malformed("CONNECTION HEADER fields are not allowed.");
    if (name == "te" && value != "trailers")
      malformed("TE HEADER must not contain any value other than \"trailers\".");
  }
  // Trailers need no further checks: any pseudo-field in them has already been refused in the
  // loop.
  if (aTrailers) return;
  if (duplicate) malformed("PSEUDO-HEADER field cannot be duplicated.");
  unsigned required = 0;
  unsigned allowed = 0;
  // A response must have :status and may have no other pseudo-field. If :path comes with it, seen
  // is 36 and allowed is 32, and the 4 left over makes the message malformed.
  if (aRole == h2frClientRead) {
    required = kStatus;
  } else if (aRole == h2frServerRead) {
    // Plain CONNECT requires the bits 8 and 1, so a :path or :scheme beside them falls outside
    // what is allowed. With :protocol present the request is an extended CONNECT and takes the
    // branch for ordinary requests, which needs all four fields.
    if (method == "CONNECT" && !(seen & kProtocol)) {
      // Plain CONNECT names only the authority (RFC 9113 section 8.5).
      required = kAuthority | kMethod;
    } else {
      required = kAuthority | kMethod | kPath | kScheme;
      // Extended CONNECT (RFC 8441 section 4).
      if (method == "CONNECT") allowed = kProtocol;
    }
  } else {
    // For the remaining roles just the rules on single fields and on duplicates apply.
    return;
  }
  // Reported in the order of the names.
  for (const auto& [n, b] : {std::pair<std::string_view, unsigned>{":authority", kAuthority}, {":method", kMethod},
                            {":path", kPath}, {":scheme", kScheme}, {":status", kStatus}})
    if ((required & b) && !(seen & b)) malformed("PSEUDO-HEADER " + String(n) + " not found.");
  allowed |= required;
  if (!unknown.empty()) malformed("PSEUDO-HEADER field is Unknown.");
  if ((seen & ~allowed) != 0) malformed("PSEUDO-HEADER field is not allowed in this request.");
  if ((seen & kMethod) && !IsHTTPToken(method))
    malformed("PSEUDO-HEADER :method value \"" + String(method) + "\" is invalid.");
}

void TnyxHTTP2_Frame_Headers::DoWriteBytes() {
  uint32_t stream = StreamIdentifier;
  // A stream id of 0 asks for a new one. It is stored in the object, so the owner can read it
  // after the write, and writing the same object again uses the same stream until the id is reset.
  if (stream == 0) stream = StreamIdentifier = AssignNewStreamIdentifier();
  const TIdBytes& block = EncodeBlock();
  TIdBytes prefix;
  uint8_t flags = 0;
  // Padded decides whether the pad length octet is written, even when its value is 0; the receiver
  // expects the octet wherever the flag is set.
  const uint8_t pad = Padded ? PadLength : 0;
  if (Padded) {
    flags |= h2flPADDED;
    prefix.push_back(pad);
  }
  if (Priority) {
    flags |= h2flPRIORITY;
    // The priority part is 4 octets of dependency, with the exclusive bit cleared, and 1 of
    // weight, so the prefix is at most 6 octets with the pad length.
    prefix.resize(prefix.size() + 4);
    H2PutUInt32(prefix.data() + prefix.size() - 4, StreamDependency & 0x7FFFFFFF);
    prefix.push_back(Weight);
  }
  // END_STREAM stays on the HEADERS frame even when CONTINUATION follows.
  if (EndStream) flags |= h2flEND_STREAM;
  WriteHeaderBlock(h2ftHEADERS, flags, stream, prefix, block, pad);
}

void TnyxHTTP2_Frame_Headers::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_Headers*>(&aSource)) {
    // Of the HEADERS members just the flags are copied; the fields, the pad length and the
    // priority values remain those of the target.
    EndHeaders = src->EndHeaders;
    EndStream = src->EndStream;
    Padded = src->Padded;
    Priority = src->Priority;
  }
}

// ---- PUSH_PROMISE -----------------------------------------------------------

void TnyxHTTP2_Frame_PushPromise::DoClearFlags() { EndHeaders = Padded = false; }

void TnyxHTTP2_Frame_PushPromise::DoClear() {
  TnyxHTTP2_Frame_HPACK_Base::DoClear();
  PadLength = 0;
  PromisedStreamid = 0;
}

void TnyxHTTP2_Frame_PushPromise::DoReadFlags(uint8_t aByte) {
  EndHeaders = aByte & h2flEND_HEADERS;
  Padded = aByte & h2flPADDED;
}

void TnyxHTTP2_Frame_PushPromise::DoValidatePayload(TIdByteSpan aBytes) {
  ValidatePadding(Padded, aBytes);
  // Room is needed for the pad length octet, the padding and the 4 octets of the promised id: with
  // a pad of 3 that is 8 at least. The padding check has to come first, since it makes sure that
  // the octet read here exists.
  if (aBytes.size() < (Padded ? 1u + aBytes[0] : 0u) + 4) FrameSizeError("Frame Size Error.");
}

void TnyxHTTP2_Frame_PushPromise::DoReadPayload(TIdByteSpan aBytes) {
  size_t pos = 0, end = aBytes.size();
  if (Padded) {
    PadLength = aBytes[pos++];
    end -= PadLength;
  }
  PromisedStreamid = H2ReadUInt32(&aBytes[pos]) & 0x7FFFFFFF;
  pos += 4;
  BlockFragment.assign(aBytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       aBytes.begin() + static_cast<std::ptrdiff_t>(end));
}

Th2Methods TnyxHTTP2_Frame_PushPromise::Method() const {
  Th2Methods m = h2meHead;
  h2MethodFromName(FieldValue(":method"), m);
  return m;
}

void TnyxHTTP2_Frame_PushPromise::DoWriteBytes() {
  // Runs before the prefix is built because the promised id is written into it. The frame itself
  // is sent on StreamIdentifier, not on the promised stream.
  if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(PromisedStreamid);
  TIdBytes prefix;
  uint8_t flags = 0;
  const uint8_t pad = Padded ? PadLength : 0;
  if (Padded) {
    flags |= h2flPADDED;
    prefix.push_back(pad);
  }
  prefix.resize(prefix.size() + 4);
  H2PutUInt32(prefix.data() + prefix.size() - 4, PromisedStreamid & 0x7FFFFFFF);
  WriteHeaderBlock(h2ftPUSH_PROMISE, flags, StreamIdentifier, prefix, EncodeBlock(), pad);
}

void TnyxHTTP2_Frame_PushPromise::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_PushPromise*>(&aSource)) {
    EndHeaders = src->EndHeaders;
    Padded = src->Padded;
  }
}

// ---- PING -------------------------------------------------------------------

void TnyxHTTP2_Frame_Ping::DoValidatePayload(TIdByteSpan aBytes) {
  if (aBytes.size() != 8) FrameSizeError("Invalid Ping Frame Payload.");
}

void TnyxHTTP2_Frame_Ping::DoReadPayload(TIdByteSpan aBytes) { std::copy_n(aBytes.begin(), 8, PayLoad.begin()); }

void TnyxHTTP2_Frame_Ping::DoWriteBytes() {
  std::array<uint8_t, 9> header;
  // PING belongs to the connection, so the stream is 0. An answer must carry the 8 octets of the
  // PING it acknowledges, which the caller puts in PayLoad; Assign copies just the ACK flag.
  H2WriteFrameHeader(header.data(), 8, h2ftPING, ACK ? h2flACK : 0, 0);
  const TIdByteSpan parts[] = {header, PayLoad};
  Emit(parts);
}

void TnyxHTTP2_Frame_Ping::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_Ping*>(&aSource)) ACK = src->ACK;
}

// ---- SETTINGS ---------------------------------------------------------------

void TnyxHTTP2_Frame_Settings::DoClear() {
  // These are the protocol's initial values, so a setting that the frame does not mention reads as
  // its default. ReceivedMask records which ones were actually present.
  HeaderTableSize = 4096;
  EnablePush = true;
  MaxConcurrentStreams = h2Unlimited;
  InitialWindowSize = 65535;
  MaxFrameSize = h2DefaultMaxFrameSize;
  MaxHeaderListSize = h2Unlimited;
  EnableConnectProtocol = false;
  ReceivedMask = 0;
}

void TnyxHTTP2_Frame_Settings::DoValidatePayload(TIdByteSpan aBytes) {
  if (ACK && !aBytes.empty()) FrameSizeError("When Settings FRAME has ACK enabled, payload must be empty.");
  if (aBytes.size() % 6 != 0) FrameSizeError("SETTINGS FRAME: Payload must be multiple of 6 octets.");
}

void TnyxHTTP2_Frame_Settings::DoReadPayload(TIdByteSpan aBytes) {
  // Entries are applied in the order they came, so the last one wins when an id is repeated. Each
  // takes 2 octets of id and 4 of value.
  for (size_t pos = 0; pos + 6 <= aBytes.size(); pos += 6) {
    const int id = (aBytes[pos] << 8) | aBytes[pos + 1];
    const uint32_t value = H2ReadUInt32(&aBytes[pos + 2]);
    switch (id) {
      case h2sHEADER_TABLE_SIZE:
        HeaderTableSize = value;
        break;
      case h2sENABLE_PUSH:
        if (value > 1) ProtocolError("Invalid value Enable Push");
        EnablePush = value == 1;
        break;
      case h2sMAX_CONCURRENT_STREAMS:
        MaxConcurrentStreams = value;
        break;
      case h2sINITIAL_WINDOW_SIZE:
        // The one bad value that is answered as a flow control error; the other range checks here
        // raise a protocol error.
        if (value > static_cast<uint32_t>(h2MaxWindowSize))
          RaiseH2ConnectionError(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
        InitialWindowSize = value;
        break;
      case h2sMAX_FRAME_SIZE:
        if (value < h2DefaultMaxFrameSize || value > h2MaxFrameSizeLimit) ProtocolError("Invalid Max Frame Size");
        MaxFrameSize = value;
        break;
      case h2sMAX_HEADER_LIST_SIZE:
        MaxHeaderListSize = value;
        break;
      case h2sENABLE_CONNECT_PROTOCOL:
        EnableConnectProtocol = value != 0;
        break;
      default:
        // This continues the loop over the entries, passing the mask below. An id can be as large
        // as 65535, and shifting by 32 or more would be undefined.
        continue;  // unknown settings are ignored (RFC 9113 section 6.5.2)
    }
    // One bit per known setting, at the position of its id: id 4 sets the value 16.
    ReceivedMask |= 1u << id;
  }
}

void TnyxHTTP2_Frame_Settings::DoWriteBytes() {
  TIdBytes payload;
  auto put = [&](uint16_t id, uint32_t value) {
    payload.push_back(static_cast<uint8_t>(id >> 8));
    payload.push_back(static_cast<uint8_t>(id));
    payload.resize(payload.size() + 4);
    H2PutUInt32(payload.data() + payload.size() - 4, value);
  };
  // An acknowledgement must be empty. Otherwise only the values that differ from the protocol
  // defaults are written, 6 octets each, so two changed settings make a payload of 12 and an
  // unchanged object sends an empty SETTINGS frame.
  if (!ACK) {
    if (HeaderTableSize != 4096) put(h2sHEADER_TABLE_SIZE, HeaderTableSize);
    if (!EnablePush) put(h2sENABLE_PUSH, 0);
    if (MaxConcurrentStreams != static_cast<uint32_t>(h2Unlimited)) put(h2sMAX_CONCURRENT_STREAMS, MaxConcurrentStreams);
    if (InitialWindowSize != 65535) put(h2sINITIAL_WINDOW_SIZE, InitialWindowSize);
    if (MaxFrameSize != h2DefaultMaxFrameSize) put(h2sMAX_FRAME_SIZE, MaxFrameSize);
    if (MaxHeaderListSize != static_cast<uint32_t>(h2Unlimited)) put(h2sMAX_HEADER_LIST_SIZE, MaxHeaderListSize);
    if (EnableConnectProtocol) put(h2sENABLE_CONNECT_PROTOCOL, 1);
  }
  std::array<uint8_t, 9> header;
  H2WriteFrameHeader(header.data(), static_cast<uint32_t>(payload.size()), h2ftSETTINGS, ACK ? h2flACK : 0, 0);
  const TIdByteSpan parts[] = {header, payload};
  Emit(parts);
}

void TnyxHTTP2_Frame_Settings::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_Settings*>(&aSource)) {
    ACK = src->ACK;
    HeaderTableSize = src->HeaderTableSize;
    EnablePush = src->EnablePush;
    MaxConcurrentStreams = src->MaxConcurrentStreams;
    InitialWindowSize = src->InitialWindowSize;
    MaxFrameSize = src->MaxFrameSize;
    MaxHeaderListSize = src->MaxHeaderListSize;
    EnableConnectProtocol = src->EnableConnectProtocol;
    ReceivedMask = src->ReceivedMask;
  }
}

// ---- GOAWAY -----------------------------------------------------------------

void TnyxHTTP2_Frame_GoAway::DoClear() {
  LastStreamid = 0;
  ErrorCode = 0;
  AdditionalDebugData.clear();
}

void TnyxHTTP2_Frame_GoAway::DoValidatePayload(TIdByteSpan aBytes) {
  if (aBytes.size() < 8) FrameSizeError("Frame Size Error.");
}

void TnyxHTTP2_Frame_GoAway::DoReadPayload(TIdByteSpan aBytes) {
  // The top bit of the stream id is reserved and dropped. What follows the 8 fixed octets is debug
  // data, kept as it came.
  LastStreamid = H2ReadUInt32(aBytes.data()) & 0x7FFFFFFF;
  ErrorCode = H2ReadUInt32(aBytes.data() + 4);
  AdditionalDebugData.assign(aBytes.begin() + 8, aBytes.end());
}

void TnyxHTTP2_Frame_GoAway::DoWriteBytes() {
  // Holds the 9 octet header and the 8 fixed octets; the debug data goes as a second part and is
  // counted in the frame length. That part is an empty span when there is no debug data, so the
  // write handler must accept empty parts.
  std::array<uint8_t, 17> buf;
  H2WriteFrameHeader(buf.data(), static_cast<uint32_t>(8 + AdditionalDebugData.size()), h2ftGOAWAY, 0, 0);
  H2PutUInt32(buf.data() + 9, LastStreamid & 0x7FFFFFFF);
  H2PutUInt32(buf.data() + 13, ErrorCode);
  const TIdByteSpan parts[] = {
      buf, TIdByteSpan(reinterpret_cast<const uint8_t*>(AdditionalDebugData.data()), AdditionalDebugData.size())};
  Emit(parts);
}

void TnyxHTTP2_Frame_GoAway::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_GoAway*>(&aSource)) {
    LastStreamid = src->LastStreamid;
    ErrorCode = src->ErrorCode;
    AdditionalDebugData = src->AdditionalDebugData;
  }
}

// ---- WINDOW_UPDATE ----------------------------------------------------------

void TnyxHTTP2_Frame_WindowUpdate::DoValidatePayload(TIdByteSpan aBytes) {
  // RFC 9113 section 6.9: exactly 4 octets.
  if (aBytes.size() != 4) FrameSizeError("WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.");
  // The reserved top bit is masked before the test, so 0x80000000 also counts as an increment of
  // zero.
  if ((H2ReadUInt32(aBytes.data()) & 0x7FFFFFFF) == 0) {
    const String msg = "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30";
    // A zero increment on a stream is a stream error (section 6.9).
    if (StreamIdentifier != 0) RaiseH2StreamError(h2erPROTOCOL_ERROR, msg, StreamIdentifier);
    ProtocolError(msg);
  }
}

void TnyxHTTP2_Frame_WindowUpdate::DoReadPayload(TIdByteSpan aBytes) {
  WindowSizeIncrement = H2ReadUInt32(aBytes.data()) & 0x7FFFFFFF;
}

void TnyxHTTP2_Frame_WindowUpdate::DoWriteBytes() {
  // 9 octets of header and 4 of increment. A StreamIdentifier of 0 credits the connection, any
  // other id just that stream.
  std::array<uint8_t, 13> buf;
  H2WriteFrameHeader(buf.data(), 4, h2ftWINDOW_UPDATE, 0, StreamIdentifier);
  H2PutUInt32(buf.data() + 9, WindowSizeIncrement & 0x7FFFFFFF);
  const TIdByteSpan parts[] = {buf};
  Emit(parts);
}

void TnyxHTTP2_Frame_WindowUpdate::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_WindowUpdate*>(&aSource))
    WindowSizeIncrement = src->WindowSizeIncrement;
}

// ---- RST_STREAM -------------------------------------------------------------

void TnyxHTTP2_Frame_RSTStream::DoValidatePayload(TIdByteSpan aBytes) {
  // A connection error (RFC 9113 section 6.4) that still names the stream.
  if (aBytes.size() != 4) throw TnyxHTTP2Exception(h2erFRAME_SIZE_ERROR, "Frame Size Error.", h2errGO_AWAY, StreamIdentifier);
}

// The code is kept as received, without a check against the known ones, since a peer may send
// codes that this side does not know.
void TnyxHTTP2_Frame_RSTStream::DoReadPayload(TIdByteSpan aBytes) { ErrorCode = H2ReadUInt32(aBytes.data()); }

void TnyxHTTP2_Frame_RSTStream::DoWriteBytes() {
  std::array<uint8_t, 13> buf;
  H2WriteFrameHeader(buf.data(), 4, h2ftRST_STREAM, 0, StreamIdentifier);
  H2PutUInt32(buf.data() + 9, ErrorCode);
  const TIdByteSpan parts[] = {buf};
  Emit(parts);
}

void TnyxHTTP2_Frame_RSTStream::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_RSTStream*>(&aSource)) ErrorCode = src->ErrorCode;
}

// ---- PRIORITY ---------------------------------------------------------------

void TnyxHTTP2_Frame_Priority::DoValidatePayload(TIdByteSpan aBytes) {
  // A wrong size or a dependency on itself costs only the stream here, because PRIORITY carries no
  // header block and so leaves the HPACK state untouched. The same self-dependency inside HEADERS
  // is raised as a connection error.
  if (aBytes.size() != 5) RaiseH2StreamError(h2erFRAME_SIZE_ERROR, "Frame Size Error.", StreamIdentifier);
}

void TnyxHTTP2_Frame_Priority::DoReadPayload(TIdByteSpan aBytes) {
  StreamDependency = H2ReadUInt32(aBytes.data()) & 0x7FFFFFFF;
  Weight = aBytes[4];
  if (StreamDependency == StreamIdentifier)
    RaiseH2StreamError(h2erPROTOCOL_ERROR, "Stream cannot depends on itself.", StreamIdentifier);
}

void TnyxHTTP2_Frame_Priority::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_Priority*>(&aSource)) {
    StreamDependency = src->StreamDependency;
    Weight = src->Weight;
  }
}

void TnyxHTTP2_Frame_Continuation::Assign(const TnyxHTTP2_Frame_Base& aSource) {
  TnyxHTTP2_Frame_Base::Assign(aSource);
  if (auto* src = dynamic_cast<const TnyxHTTP2_Frame_Continuation*>(&aSource)) EndHeaders = src->EndHeaders;
}

// Returns null for a type outside the list, which the caller has to test for, as HTTP/2 lets a
// peer send frames of unknown types. Only the role is passed on: a frame with a header block also
// needs its HPACK coder before DecodeBlock or EncodeBlock, which raise without one.
std::unique_ptr<TnyxHTTP2_Frame_Base> H2NewFrame(Th2FrameType aType, Th2FrameRole aRole) {
  switch (aType) {
    case h2ftDATA: return std::make_unique<TnyxHTTP2_Frame_Data>(aRole);
    case h2ftHEADERS: return std::make_unique<TnyxHTTP2_Frame_Headers>(aRole);
    case h2ftPRIORITY: return std::make_unique<TnyxHTTP2_Frame_Priority>(aRole);
    case h2ftRST_STREAM: return std::make_unique<TnyxHTTP2_Frame_RSTStream>(aRole);
    case h2ftSETTINGS: return std::make_unique<TnyxHTTP2_Frame_Settings>(aRole);
    case h2ftPUSH_PROMISE: return std::make_unique<TnyxHTTP2_Frame_PushPromise>(aRole);
    case h2ftPING: return std::make_unique<TnyxHTTP2_Frame_Ping>(aRole);
    case h2ftGOAWAY: return std::make_unique<TnyxHTTP2_Frame_GoAway>(aRole);
    case h2ftWINDOW_UPDATE: return std::make_unique<TnyxHTTP2_Frame_WindowUpdate>(aRole);
    case h2ftCONTINUATION: return std::make_unique<TnyxHTTP2_Frame_Continuation>(aRole);
    default: return nullptr;
  }
}

}  // namespace nyx
