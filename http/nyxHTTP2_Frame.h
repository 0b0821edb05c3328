// The HTTP/2 engine of one direction of one connection (RFC 9113). It owns
// no socket and no thread: ReadBytes takes received octets, cuts them into
// frames, checks them, keeps the per-stream state and reports through the
// events, all inside the call and on the caller's thread; frames to send are
// built by the engine's frame objects and leave through OnWriteBytes as one
// gather write per call.
//
// The reader is resumable at every octet: it keeps at most one frame header
// and one frame payload (bounded by MaxFrameSize) between calls. A header
// block is decoded as its fragments arrive; its octets, its CONTINUATION
// frames and its decoded list are bounded. Every protocol error raises
// TnyxHTTP2Exception with the RFC error code and the answer it calls for;
// after a GOAWAY answer the engine is fit only for deletion.
//
// Limits against known attacks, each surfacing as GOAWAY ENHANCE_YOUR_CALM
// unless said otherwise: concurrent streams (a stream beyond the limit is
// refused with RST_STREAM REFUSED_STREAM, spending the rapid-reset budget),
// CONTINUATION floods (MaxHeaderBlockSize,
// MaxContinuationFrames), rapid reset (RapidResetLimit: streams the peer
// reset before they finished, less one for each stream that finished
// normally), SETTINGS and PING floods (a budget of ControlFrameLimit such
// frames, refilled at ControlFrameRate a second by CurrentTicks(): a peer that reads our
// answers as fast as it sends gets no more than one that does not),
// empty-frame floods (EmptyFrameLimit: empty DATA and
// CONTINUATION frames read, less one for each that carried octets) and buffered
// request bodies (MaxRequestBodySize, RST_STREAM).
//
// Streams: a record lives from the frame that opens it until the owner calls
// DeleteStreamRequest (after answering) or the peer resets it. A stream id at
// or below the highest opened one without a record is closed.
// Receive flow control: DATA past our window is a FLOW_CONTROL_ERROR; the
// octets consumed are credited back with WINDOW_UPDATE once half the window
// is used, so the peer's windows never pass 2^31-1.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "http/nyxHTTP2_Classes.h"
#include "http/nyxHTTP2_Frame_Classes.h"
#include "http/nyxHTTP2_HPACK.h"
#include "http/nyxHTTP2_Streams.h"
#include "http/nyxHTTP2_Types.h"
#include "toolkit/nyxWebSocket_Types.h"

namespace nyx {

class TnyxHTTP2_Frame;

template <class F>
using TnyxHTTP2OnReadFrame = std::function<void(TnyxHTTP2_Frame& aSender, F& aFrame)>;

struct TnyxHTTP2LastFrame {
  Th2FrameType FrameType = h2ftUNKNOWN;
  uint32_t StreamIdentifier = 0;
  bool EndHeaders = true;
};

inline constexpr const char* RSH2ConcurrentStreams = "CONCURRENT STREAM limit has been exceeded.";

class TnyxHTTP2_Frame {
 public:
  explicit TnyxHTTP2_Frame(Th2FrameRole aFrameRole = h2frClientRead);
  virtual ~TnyxHTTP2_Frame();
  TnyxHTTP2_Frame(const TnyxHTTP2_Frame&) = delete;
  TnyxHTTP2_Frame& operator=(const TnyxHTTP2_Frame&) = delete;

  Th2FrameRole FrameRole;
  // Largest payload accepted (our SETTINGS_MAX_FRAME_SIZE).
  uint32_t MaxFrameSize = h2DefaultMaxFrameSize;
  uint32_t MinFrameSize = h2DefaultMaxFrameSize;
  int32_t MaxConcurrentStreams = h2Unlimited;
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  // Our connection receive window and the initial window of each stream
  // (what we announced in SETTINGS_INITIAL_WINDOW_SIZE).
  int64_t ReadWindowSize = h2DefaultWindowSize;
  int64_t InitialReadWindowSize = h2DefaultWindowSize;
  uint32_t LastStreamIdentifierRecv = 0;
  TnyxHTTP2LastFrame LastFrame;

  size_t MaxHeaderBlockSize = 262144;
  int MaxContinuationFrames = 128;
  uint64_t MaxRequestBodySize = 64ull << 20;
  // A body going to a post stream (to disk, say) is bounded by this instead.
  uint64_t MaxPostStreamSize = UINT64_MAX;
  // The body octets of a request answered on its head
  // (TnyxHTTP2_StreamResponse::AnsweredOnHead) dropped before its stream is
  // reset with NO_ERROR: a client that sent a small body at once ends it
  // itself, as some clients lose an answer whose stream is reset while they
  // still send (curl 7.88 does).
  uint64_t AnsweredBodyAllowance = 1 << 20;
  int RapidResetLimit = 100;
  int ControlFrameLimit = 1000;
  int ControlFrameRate = 100;
  int EmptyFrameLimit = 100;
  // Streams completed during ReadBytes wait for RunCompletedStreams instead
  // of firing OnReadStreamResponse (and OnReadDonePostStream) inside it, so
  // the owner runs their handlers after leaving its lock. A waiting stream
  // does not count against MaxConcurrentStreams, as an answered one would not.
  bool CollectStreamResponses = false;

  TnyxHTTP2OnWriteBytes OnWriteBytes;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_Data> OnReadFrameData;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_Headers> OnReadFrameHeaders;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_Priority> OnReadFramePriority;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_RSTStream> OnReadFrameRSTStream;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_Settings> OnReadFrameSettings;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_PushPromise> OnReadFramePushPromise;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_Ping> OnReadFramePing;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_GoAway> OnReadFrameGoAway;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_WindowUpdate> OnReadFrameWindowUpdate;
  TnyxHTTP2OnReadFrame<TnyxHTTP2_Frame_Continuation> OnReadFrameContinuation;
  std::function<void(TnyxHTTP2_Frame& aSender, TnyxHTTP2_StreamResponse& aStream)> OnReadStreamResponse;
  std::function<void(TnyxHTTP2_Frame& aSender, TnyxHTTP2_StreamResponse& aStream, TIdByteSpan aBytes)>
      OnReadStreamResponseFragment;
  std::function<void(TnyxHTTP2_Frame& aSender, const std::vector<String>& aHeaders, TStream*& aStream)>
      OnReadCreatePostStream;
  std::function<void(TnyxHTTP2_Frame& aSender, const std::vector<String>& aHeaders, TStream* aStream)>
      OnReadDonePostStream;
  // A post stream whose request ended before its body did (the record went).
  std::function<void(TnyxHTTP2_Frame& aSender, TStream* aStream)> OnReadDiscardPostStream;

  // Reads received octets; every event fires inside. Raises TnyxHTTP2Exception.
  void ReadBytes(TIdByteSpan aBytes);
  TnyxHTTP2ReadState ReadState() const { return FReadState; }
  // Octets of the last ReadBytes taken up to the frame being processed (all
  // of them when it returned): after a stream error the caller goes on from
  // there.
  size_t LastReadTaken() const { return FTaken; }
  // The events of the streams collected so far, in the order they completed.
  void RunCompletedStreams();
  bool HasCompletedStreams() const { return !FCompleted.empty(); }

  TnyxHTTP2_StreamResponse& AddStreamRequest(uint32_t aStreamIdentifier, const TnyxHTTP2Request& aRequest);
  TnyxHTTP2_StreamResponse* GetStreamResponse(uint32_t aStreamIdentifier) const;
  // The stream is finished (answered): its record goes, its id stays closed.
  void DeleteStreamRequest(uint32_t aStreamIdentifier);
  // This side answered a stream error with RST_STREAM: the stream's body
  // (buffered or its post stream) goes, and the DATA still in flight for it
  // is credited and ignored (RFC 9113 section 5.1, "closed").
  void StreamReset(uint32_t aStreamIdentifier);
  void AddClosedStream(uint32_t aStreamIdentifier);
  bool IsClosedStream(uint32_t aStreamIdentifier) const;
  // The highest stream id the peer opened (GOAWAY's last stream id).
  uint32_t HighestStreamIdentifier() const { return FHighestOpened; }

  // Send side.
  void SetWriteDataFramesInitialWindowSize(int64_t aValue);
  void SetWriteDataFramesWindowSize(uint32_t aStreamIdentifier, uint32_t aWindowSizeIncrement);
  // The peer's SETTINGS_MAX_FRAME_SIZE for every frame written.
  void SetWriteMaxFrameSize(uint32_t aValue);
  // Writes the frame object of aType (HEADERS, RST_STREAM, PING, GOAWAY).
  void WriteBytes(Th2FrameType aType);

  TnyxHTTP2_Frame_Data& Frame_Data();
  TnyxHTTP2_Frame_Headers& Frame_Headers();
  TnyxHTTP2_Frame_Priority& Frame_Priority();
  TnyxHTTP2_Frame_RSTStream& Frame_RSTStream();
  TnyxHTTP2_Frame_Settings& Frame_Settings();
  TnyxHTTP2_Frame_PushPromise& Frame_PushPromise();
  TnyxHTTP2_Frame_Ping& Frame_Ping();
  TnyxHTTP2_Frame_GoAway& Frame_GoAway();
  TnyxHTTP2_Frame_WindowUpdate& Frame_WindowUpdate();
  TnyxHTTP2_Frame_Continuation& Frame_Continuation();
  TnyxHTTP2_HPACK& HPACK();
  TnyxHTTP2_StreamIdentifierCounter& StreamIdentifierCounter();
  TnyxHTTP2_StreamResponses& Streams() { return FStreams; }
  TnyxHTTP2_Write_Data_Frames& WriteDataFrames() { return FWriteDataFrames; }

 protected:
  virtual void DoReadFrameData(TnyxHTTP2_Frame_Data& aFrame);
  virtual void DoReadFrameHeaders(TnyxHTTP2_Frame_Headers& aFrame);
  virtual void DoReadFrameRSTStream(TnyxHTTP2_Frame_RSTStream& aFrame);
  virtual void DoReadFrameSettings(TnyxHTTP2_Frame_Settings& aFrame);
  virtual void DoReadFramePushPromise(TnyxHTTP2_Frame_PushPromise& aFrame);
  virtual void DoReadFramePing(TnyxHTTP2_Frame_Ping& aFrame);
  virtual void DoReadFrameGoAway(TnyxHTTP2_Frame_GoAway& aFrame);
  virtual void DoReadFrameWindowUpdate(TnyxHTTP2_Frame_WindowUpdate& aFrame);
  virtual void DoReadFrameContinuation(TnyxHTTP2_Frame_Continuation& aFrame);
  virtual void DoReadStreamResponse(TnyxHTTP2_StreamResponse& aStream);
  virtual void DoReadStreamResponseFragment(TnyxHTTP2_StreamResponse& aStream, TIdByteSpan aBytes);
  virtual void DoWriteBytes(TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts);
  virtual void DoWriteDataFrame(TnyxHTTP2_Frame_Data& aFrame);

 private:
  void ReadFrameHeader();
  void ProcessFrame(TIdByteSpan aPayload);
  void ProcessData(TIdByteSpan aPayload);
  void ProcessHeaders(TIdByteSpan aPayload);
  void ProcessPushPromise(TIdByteSpan aPayload);
  void ProcessContinuation(TIdByteSpan aPayload);
  void ProcessRSTStream(TIdByteSpan aPayload);
  void ProcessWindowUpdate(TIdByteSpan aPayload);
  void AddBlockFragment(TIdByteSpan aFragment, bool aEndHeaders);
  void FinishHeaderBlock();
  // An empty DATA or CONTINUATION frame (aEmpty), or one with octets.
  void CountEmptyFrame(bool aEmpty);
  void CountControlFrame(const char* aFlood);
  void CreditReceived(TnyxHTTP2_StreamResponse* aStream, uint32_t aLength, bool aStreamEnded);
  void CheckContentLength(TnyxHTTP2_StreamResponse& aStream);
  // Resets a malformed request's stream (RFC 9113 section 8.1.1).
  [[noreturn]] void MalformedStream(uint32_t aStreamIdentifier, const char* aMsg);
  template <class F>
  F& ReadFrame(std::unique_ptr<F>& aSlot);
  template <class F>
  F& OwnFrame(std::unique_ptr<F>& aSlot);
  TnyxHTTP2_StreamResponse& OpenStream(uint32_t aStreamIdentifier);

  struct TCompletedStream {
    uint32_t Stream;
    bool Respond;
    TStream* Post;
    std::vector<String> Lines;
  };
  std::vector<TCompletedStream> FCompleted;
  TnyxHTTP2ReadState FReadState = h2rsHeader;
  uint8_t FHeader[9] = {};
  size_t FHeaderFill = 0;
  size_t FTaken = 0;
  TIdBytes FPayload;
  Th2FrameType FFrameType = h2ftUNKNOWN;
  uint32_t FFrameLength = 0;
  uint8_t FFlags = 0;
  uint32_t FStreamIdentifier = 0;

  // The open header block.
  uint32_t FBlockStream = 0;
  Th2FrameType FBlockType = h2ftUNKNOWN;
  bool FBlockEndStream = false;
  size_t FBlockOctets = 0;
  int FBlockContinuations = 0;
  TnyxHTTP2_HeaderFields FBlockFields;
  TnyxHTTP2_Frame_HPACK_Base* FBlockFrame = nullptr;

  uint32_t FHighestOpened = 0;
  uint32_t FHighestPromised = 0;
  uint32_t FClosedStream = 0;
  bool FReceivedStreamFrame = false;
  int64_t FConnectionUnacknowledged = 0;
  int FResetCount = 0;
  static constexpr size_t cKeptResetStreams = 128;
  std::deque<uint32_t> FResetStreams;
  // SETTINGS and PING frames the budget still allows, and when it was refilled.
  double FControlBudget = -1;
  uint64_t FControlRefilled = 0;
  int FEmptyFrames = 0;

  std::unique_ptr<TnyxHTTP2_HPACK> FHPACK;
  std::unique_ptr<TnyxHTTP2_StreamIdentifierCounter> FCounter;
  TnyxHTTP2_StreamResponses FStreams;
  TnyxHTTP2_Write_Data_Frames FWriteDataFrames;
  uint32_t FWriteMaxFrameSize = h2DefaultMaxFrameSize;
  // The engine's own objects (templates and writers) ...
  std::unique_ptr<TnyxHTTP2_Frame_Data> FFrame_Data;
  std::unique_ptr<TnyxHTTP2_Frame_Headers> FFrame_Headers;
  std::unique_ptr<TnyxHTTP2_Frame_Priority> FFrame_Priority;
  std::unique_ptr<TnyxHTTP2_Frame_RSTStream> FFrame_RSTStream;
  std::unique_ptr<TnyxHTTP2_Frame_Settings> FFrame_Settings;
  std::unique_ptr<TnyxHTTP2_Frame_PushPromise> FFrame_PushPromise;
  std::unique_ptr<TnyxHTTP2_Frame_Ping> FFrame_Ping;
  std::unique_ptr<TnyxHTTP2_Frame_GoAway> FFrame_GoAway;
  std::unique_ptr<TnyxHTTP2_Frame_WindowUpdate> FFrame_WindowUpdate;
  std::unique_ptr<TnyxHTTP2_Frame_Continuation> FFrame_Continuation;
  // ... and the objects frames are read into (reused, valid during events).
  std::unique_ptr<TnyxHTTP2_Frame_Data> FRead_Data;
  std::unique_ptr<TnyxHTTP2_Frame_Headers> FRead_Headers;
  std::unique_ptr<TnyxHTTP2_Frame_Priority> FRead_Priority;
  std::unique_ptr<TnyxHTTP2_Frame_RSTStream> FRead_RSTStream;
  std::unique_ptr<TnyxHTTP2_Frame_Settings> FRead_Settings;
  std::unique_ptr<TnyxHTTP2_Frame_PushPromise> FRead_PushPromise;
  std::unique_ptr<TnyxHTTP2_Frame_Ping> FRead_Ping;
  std::unique_ptr<TnyxHTTP2_Frame_GoAway> FRead_GoAway;
  std::unique_ptr<TnyxHTTP2_Frame_WindowUpdate> FRead_WindowUpdate;
  std::unique_ptr<TnyxHTTP2_Frame_Continuation> FRead_Continuation;
};

}  // namespace nyx
