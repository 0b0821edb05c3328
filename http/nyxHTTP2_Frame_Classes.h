// One class per HTTP/2 frame type (RFC 9113 section 6): each turns a frame
// payload into typed fields (ReadFlags, then ReadPayload, which validates
// first) and writes its frame through OnWriteBytes.
//
// Writing builds the 9-octet headers into small arrays and hands them with
// the payload pieces, in order, to one OnWriteBytes call: a gather write
// that the owner gives to its socket at once, so frames of one header block
// are never interleaved with others. The spans live until the call returns.
// Payloads are cut at MaxWriteFrameSize (the peer's SETTINGS_MAX_FRAME_SIZE);
// a header block larger than one frame continues in CONTINUATION frames.
// Faults raise TnyxHTTP2Exception with the RFC error code (GOAWAY unless said
// otherwise). Frame objects are used by one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "http/nyxHTTP2_Classes.h"
#include "http/nyxHTTP2_HPACK.h"
#include "http/nyxHTTP2_Types.h"
#include "platform/Streams.h"

namespace nyx {

class TnyxHTTP2_Frame_Base;
class TnyxHTTP2_StreamIdentifierCounter;

using TnyxHTTP2WriteParts = std::span<const TIdByteSpan>;
using TnyxHTTP2OnWriteBytes = std::function<void(TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts)>;

// The concatenation of gathered parts (tests, and owners without writev).
// A "name:value" line as a header field: the name trimmed and in lower case,
// the value trimmed (a leading ':' belongs to the name).
TnyxHTTP2_HeaderField H2FieldOfLine(std::string_view aLine);
// The same into aField, whose strings keep their room (a writer's list of
// fields reused from answer to answer).
void H2AssignFieldOfLine(TnyxHTTP2_HeaderField& aField, std::string_view aLine);
TIdBytes H2JoinParts(TnyxHTTP2WriteParts aParts);
// Appends a 9-octet frame header.
void H2WriteFrameHeader(uint8_t* aHeader, uint32_t aLength, uint8_t aType, uint8_t aFlags, uint32_t aStream);
uint32_t H2ReadUInt32(const uint8_t* p);
uint32_t H2ReadUInt24(const uint8_t* p);
void H2PutUInt32(uint8_t* p, uint32_t aValue);

class TnyxHTTP2_Frame_Base {
 public:
  explicit TnyxHTTP2_Frame_Base(Th2FrameRole aFrameRole);
  virtual ~TnyxHTTP2_Frame_Base() = default;
  TnyxHTTP2_Frame_Base(const TnyxHTTP2_Frame_Base&) = delete;
  TnyxHTTP2_Frame_Base& operator=(const TnyxHTTP2_Frame_Base&) = delete;

  virtual Th2FrameType FrameType() const = 0;

  Th2FrameRole FrameRole;
  uint32_t StreamIdentifier = 0;
  uint32_t FrameLength = 0;
  uint32_t MaxWriteFrameSize = h2DefaultMaxFrameSize;
  TnyxHTTP2_StreamIdentifierCounter* StreamIdentifierCounter = nullptr;
  TnyxHTTP2OnWriteBytes OnWriteBytes;

  void Clear() { DoClear(); }
  void ClearFlags() { DoClearFlags(); }
  void ReadFlags(uint8_t aByte);
  // Validates, then parses (RFC 9113 section 6).
  void ReadPayload(TIdByteSpan aBytes);
  void WriteBytes() { DoWriteBytes(); }
  // Copies role, stream id and length; the same class's own fields too.
  virtual void Assign(const TnyxHTTP2_Frame_Base& aSource);

  // Cuts aPayload into frames of at most MaxWriteFrameSize octets and at most
  // aCap in all when aCap is positive (one frame when it is not); the last
  // frame of the payload gets aLastFlags, the others aEarlierFlags. DATA goes
  // on from where its previous call stopped; other types start at 0. Returns
  // the octets still unsent.
  int64_t WriteFrame(Th2FrameType aType, uint8_t aLastFlags, uint8_t aEarlierFlags, uint32_t aStream,
                     TIdByteSpan aPayload, int64_t aCap);
  size_t WriteOffset() const { return FWriteOffset; }
  void ResetWriteOffset() { FWriteOffset = 0; }

 protected:
  virtual void DoClearFlags() {}
  virtual void DoClear() {}
  virtual void DoReadFlags(uint8_t) {}
  virtual void DoReadPayload(TIdByteSpan aBytes) = 0;
  virtual void DoValidatePayload(TIdByteSpan) {}
  virtual void DoWriteBytes() {}
  void Emit(TnyxHTTP2WriteParts aParts);
  // Padding rule of DATA, HEADERS and PUSH_PROMISE: the pad length must be
  // smaller than the payload (RFC 9113 section 6.1).
  void ValidatePadding(bool aPadded, TIdByteSpan aBytes) const;

  size_t FWriteOffset = 0;
};

class TnyxHTTP2_Frame_Data : public TnyxHTTP2_Frame_Base {
 public:
  using TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftDATA; }

  bool EndStream = false;
  bool Padded = false;
  uint8_t PadLength = 0;
  TIdBytes Data;
  uint32_t StreamIdentifierRequest = 0;
  // Set by the engine: WriteBytes hands the frame to the flow-controlled
  // queue instead of writing it.
  std::function<void(TnyxHTTP2_Frame_Data& aFrame)> OnQueueDataFrame;

  // A body read only as the windows open (queue side): aLength octets of
  // Source from its position go after Data, never more of them in memory
  // than one window allows. Owned; a queued copy shares it.
  std::shared_ptr<TStream> Source;
  int64_t SourceLeft = 0;

  String DataString() const { return String(Data.begin(), Data.end()); }
  // Data := the whole stream from position 0; EndStream := true.
  void SetStream(TStream* aStream);
  // Takes aStream (freed with the last frame holding it); its aLength octets
  // from position 0 are read as they are sent. EndStream := true.
  void SetSource(TStream* aStream, int64_t aLength);
  // Writes what aCap allows (queue side); returns the octets still unsent.
  int64_t WriteData(int64_t aCap);
  int64_t Remaining() const;
  // Octets held in memory for the write (Data not yet sent).
  size_t Buffered() const { return Data.size() - std::min(FWriteOffset, Data.size()); }
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aByte) override;
  void DoValidatePayload(TIdByteSpan aBytes) override { ValidatePadding(Padded, aBytes); }
  void DoReadPayload(TIdByteSpan aBytes) override;
  void DoWriteBytes() override;

 private:
  int64_t WriteFromSource(int64_t aCap);
};

// Base of the header-block frames: the shared coder and id counter.
class TnyxHTTP2_Frame_HPACK_Base : public TnyxHTTP2_Frame_Base {
 public:
  using TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base;
  TnyxHTTP2_HPACK* HPACK = nullptr;
  uint32_t NewStreamIdentifier = 0;

  // Lines "name:value" to write (a pseudo-header is ":name:value"); used
  // when Fields is empty.
  std::vector<String> Headers;
  // Decoded fields (read), or the fields to write.
  TnyxHTTP2_HeaderFields Fields;
  // The header-block fragment of the frame read.
  TIdBytes BlockFragment;

  uint32_t AssignNewStreamIdentifier();
  // Decodes a complete block into Fields and Headers ("name=value" lines).
  void DecodeBlock(TIdByteSpan aBlock);
  // The value of the first field named aName; empty when absent.
  String FieldValue(std::string_view aName) const;
  bool HasField(std::string_view aName) const;

 protected:
  // Encodes Fields (or Headers) into a block, valid until the next call.
  const TIdBytes& EncodeBlock();
  // Writes aPrefix + the block as this frame and CONTINUATION frames.
  void WriteHeaderBlock(Th2FrameType aType, uint8_t aFlags, uint32_t aStream, const TIdBytes& aPrefix,
                        const TIdBytes& aBlock, uint8_t aPadLength);
  void DoClear() override;

 private:
  // The last block encoded; its room serves the next one.
  TIdBytes FBlock;
};

class TnyxHTTP2_Frame_Headers : public TnyxHTTP2_Frame_HPACK_Base {
 public:
  using TnyxHTTP2_Frame_HPACK_Base::TnyxHTTP2_Frame_HPACK_Base;
  Th2FrameType FrameType() const override { return h2ftHEADERS; }

  bool EndHeaders = false, EndStream = false, Padded = false, Priority = false;
  uint8_t PadLength = 0;
  uint32_t StreamDependency = 0;
  uint8_t Weight = 0;

  int Status() const;
  String Method() const { return FieldValue(":method"); }
  String Location() const { return FieldValue("location"); }
  String ContentType() const { return FieldValue("content-type"); }
  String Charset() const;
  int64_t ContentLength() const;

  // The rules of RFC 9113 section 8.2 and 8.3 on decoded Fields for a block
  // read by aRole; aTrailers for a block that ends a stream after its headers.
  // A block that breaks one is a malformed message: a stream error
  // (PROTOCOL_ERROR, RST_STREAM) on this frame's stream, never the whole
  // connection's (section 8.1.1).
  void CheckHeaderRules(Th2FrameRole aRole, bool aTrailers) const;
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aByte) override;
  void DoValidatePayload(TIdByteSpan aBytes) override { ValidatePadding(Padded, aBytes); }
  void DoReadPayload(TIdByteSpan aBytes) override;
  void DoWriteBytes() override;
};

class TnyxHTTP2_Frame_PushPromise : public TnyxHTTP2_Frame_HPACK_Base {
 public:
  using TnyxHTTP2_Frame_HPACK_Base::TnyxHTTP2_Frame_HPACK_Base;
  Th2FrameType FrameType() const override { return h2ftPUSH_PROMISE; }

  bool EndHeaders = false, Padded = false;
  uint8_t PadLength = 0;
  uint32_t PromisedStreamid = 0;
  std::function<void(uint32_t& aPromisedStreamId)> OnRequestPromisedStreamId;

  String URL() const { return FieldValue(":path"); }
  Th2Methods Method() const;
  String MethodName() const { return FieldValue(":method"); }
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aByte) override;
  void DoValidatePayload(TIdByteSpan aBytes) override;
  void DoReadPayload(TIdByteSpan aBytes) override;
  void DoWriteBytes() override;
};

class TnyxHTTP2_Frame_Ping : public TnyxHTTP2_Frame_Base {
 public:
  using TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftPING; }
  bool ACK = false;
  std::array<uint8_t, 8> PayLoad{};
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClearFlags() override { ACK = false; }
  void DoClear() override { PayLoad.fill(0); }
  void DoReadFlags(uint8_t aByte) override { ACK = aByte & h2flACK; }
  void DoValidatePayload(TIdByteSpan aBytes) override;
  void DoReadPayload(TIdByteSpan aBytes) override;
  void DoWriteBytes() override;
};

class TnyxHTTP2_Frame_Settings : public TnyxHTTP2_Frame_Base {
 public:
  using TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftSETTINGS; }
  bool ACK = false;
  uint32_t HeaderTableSize = 4096;
  bool EnablePush = true;
  uint32_t MaxConcurrentStreams = h2Unlimited;
  uint32_t InitialWindowSize = 65535;
  uint32_t MaxFrameSize = h2DefaultMaxFrameSize;
  uint32_t MaxHeaderListSize = h2Unlimited;
  bool EnableConnectProtocol = false;
  // Which settings the frame read carried (RFC 9113: absent = unchanged).
  uint32_t ReceivedMask = 0;
  bool Received(int aIdentifier) const { return ReceivedMask & (1u << aIdentifier); }
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClearFlags() override { ACK = false; }
  void DoClear() override;
  void DoReadFlags(uint8_t aByte) override { ACK = aByte & h2flACK; }
  void DoValidatePayload(TIdByteSpan aBytes) override;
  void DoReadPayload(TIdByteSpan aBytes) override;
  void DoWriteBytes() override;
};

class TnyxHTTP2_Frame_GoAway : public TnyxHTTP2_Frame_Base {
 public:
  using TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftGOAWAY; }
  uint32_t LastStreamid = 0;
  uint32_t ErrorCode = 0;
  String AdditionalDebugData;
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClear() override;
  void DoValidatePayload(TIdByteSpan aBytes) override;
  void DoReadPayload(TIdByteSpan aBytes) override;
  void DoWriteBytes() override;
};

class TnyxHTTP2_Frame_WindowUpdate : public TnyxHTTP2_Frame_Base {
 public:
  using TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftWINDOW_UPDATE; }
  uint32_t WindowSizeIncrement = 0;
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClear() override { WindowSizeIncrement = 0; }
  void DoValidatePayload(TIdByteSpan aBytes) override;
  void DoReadPayload(TIdByteSpan aBytes) override;
  void DoWriteBytes() override;
};

class TnyxHTTP2_Frame_RSTStream : public TnyxHTTP2_Frame_Base {
 public:
  using TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftRST_STREAM; }
  uint32_t ErrorCode = 0;
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClear() override { ErrorCode = 0; }
  void DoValidatePayload(TIdByteSpan aBytes) override;
  void DoReadPayload(TIdByteSpan aBytes) override;
  void DoWriteBytes() override;
};

class TnyxHTTP2_Frame_Priority : public TnyxHTTP2_Frame_Base {
 public:
  using TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftPRIORITY; }
  uint32_t StreamDependency = 0;
  uint8_t Weight = 0;
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClear() override {
    StreamDependency = 0;
    Weight = 0;
  }
  void DoValidatePayload(TIdByteSpan aBytes) override;
  void DoReadPayload(TIdByteSpan aBytes) override;
};

class TnyxHTTP2_Frame_Continuation : public TnyxHTTP2_Frame_Base {
 public:
  using TnyxHTTP2_Frame_Base::TnyxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftCONTINUATION; }
  bool EndHeaders = false;
  TIdBytes PayLoad;
  void Assign(const TnyxHTTP2_Frame_Base& aSource) override;

 protected:
  void DoClearFlags() override { EndHeaders = false; }
  void DoClear() override { PayLoad.clear(); }
  void DoReadFlags(uint8_t aByte) override { EndHeaders = aByte & h2flEND_HEADERS; }
  void DoReadPayload(TIdByteSpan aBytes) override { PayLoad.assign(aBytes.begin(), aBytes.end()); }
};

// A new frame object of aType (nullptr for h2ftUNKNOWN).
std::unique_ptr<TnyxHTTP2_Frame_Base> H2NewFrame(Th2FrameType aType, Th2FrameRole aRole);

}  // namespace nyx
