// Per-stream bookkeeping of the HTTP/2 engine: the stream records with the
// RFC 9113 section 5.1 state machine and id checks, the source of new stream
// ids, and the flow-controlled queue of outgoing DATA (section 6.9).
//
// Flow control on sending: each stream has its own send window and the
// connection has one; a DATA frame never goes past the smaller of the two,
// and a credit that would lift a window above 2^31-1 is refused
// (FLOW_CONTROL_ERROR: RST_STREAM for a stream, GOAWAY for the connection).
// A stream whose window is spent waits without holding back other streams.
// A reset stream's queued DATA is dropped (section 6.4).
//
// Locks: TnyxHTTP2_StreamResponses and TnyxHTTP2_Write_Data_Frames each take
// their own lock per operation. The DATA queue writes through OnWriteBytes
// while it holds its lock, so a credit from the reading thread and a response
// queued by another thread are serialised; the owner's write path must not
// take a lock that is held while calling into the queue.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "http/nyxHTTP2_Classes.h"
#include "http/nyxHTTP2_Frame_Classes.h"
#include "http/nyxHTTP2_HPACK.h"
#include "http/nyxHTTP2_Types.h"

namespace nyx {

class TnyxHTTP2_StreamIdentifierCounter {
 public:
  explicit TnyxHTTP2_StreamIdentifierCounter(Th2FrameRole aRole) : Role(aRole) {}
  Th2FrameRole Role;
  uint32_t LastStreamIdentifier = 0;
  // Write roles count 1, 3, 5 ...; read roles 2, 4, 6 ... (pushed streams).
  uint32_t GetNewIdentifier();
};

class TnyxHTTP2_StreamResponse {
 public:
  explicit TnyxHTTP2_StreamResponse(uint32_t aStreamIdentifier) : StreamIdentifier(aStreamIdentifier) {}

  uint32_t StreamIdentifier;
  Th2StreamState StreamState = h2ssIdle;
  // The request (or response) header fields, their "name=value" lines, and
  // the trailers.
  TnyxHTTP2_HeaderFields Headers;
  std::vector<String> HeaderLines;
  TnyxHTTP2_HeaderFields Trailers;
  bool HeadersReceived = false;
  bool DataReceived = false;
  bool Pushed = false;
  // This side reset the stream (see TnyxHTTP2_Frame::StreamReset).
  bool ResetSent = false;
  // Opened beyond our concurrent-stream limit: its header block is decoded
  // (the HPACK state is shared) and the stream refused.
  bool Refused = false;
  // The owner answered the request on its head (OnReadCreatePostStream):
  // its body goes nowhere, and its trailers get no second answer.
  bool AnsweredOnHead = false;
  // DATA octets received (padding excluded); Data holds them in the buffer
  // modes when there is no post stream.
  uint64_t DataLength = 0;
  TIdBytes Data;
  // The peer's credit for this stream as this side sees it (our receive
  // window), and octets consumed since the last WINDOW_UPDATE.
  int64_t WindowSize = h2DefaultWindowSize;
  int64_t Unacknowledged = 0;
  // Body sink from OnReadCreatePostStream; not owned. A record that goes
  // before its body ended (reset, stream error, connection closed) hands it
  // to DiscardPostStream when set.
  TStream* Post_Stream = nullptr;
  std::function<void(TStream* aStream)> DiscardPostStream;

  TnyxHTTP2Request& Request();
  bool HasRequest() const { return FRequest != nullptr || FRequestFromHeaders; }
  // The request record takes the fields of Headers (:method, :path, ...):
  // now when it exists, else when Request() first makes it.
  void RequestFromHeaders();

  // Applies a received frame to the state machine; raises the errors of
  // RFC 9113 section 5.1.
  virtual void UpdateStreamState(Th2FrameType aFrameType, bool aEndStream);
  // Parity of the id for a frame read by aRole (client streams are odd).
  virtual void CheckStreamIdentifier(Th2FrameType aFrameType, Th2FrameRole aRole);
  virtual ~TnyxHTTP2_StreamResponse();

 private:
  void ApplyHeaders();
  std::unique_ptr<TnyxHTTP2Request> FRequest;
  bool FRequestFromHeaders = false;
};

class TnyxHTTP2_StreamResponses {
 public:
  TnyxHTTP2_StreamResponse* GetStream(uint32_t aStreamIdentifier) const;
  // The record of aStreamIdentifier, made (idle) when missing.
  TnyxHTTP2_StreamResponse& AddStream(uint32_t aStreamIdentifier, int64_t aWindowSize);
  // An existing record unchanged; else a new open one holding a copy of aRequest.
  TnyxHTTP2_StreamResponse& AddRequest(uint32_t aStreamIdentifier, const TnyxHTTP2Request& aRequest);
  // Whether there was a record to delete.
  bool DeleteStream(uint32_t aStreamIdentifier);
  // Records in the open or half-closed states.
  int ConcurrentStreams() const;
  int Count() const;
  void Clear();
  // The emptied field and line lists of a stream that went (their room,
  // for the next header block); empty lists when there are none.
  TnyxHTTP2_HeaderFields TakeSpareFields();
  std::vector<String> TakeSpareLines();
  // How many of each kind of spare are kept: a connection's streams come
  // and go in batches (a read's requests, then their answers).
  static constexpr size_t cKeptSpares = 8;

 private:
  using TItems = std::map<uint32_t, std::unique_ptr<TnyxHTTP2_StreamResponse>>;
  // A slot for aStreamIdentifier, empty when it is new.
  std::unique_ptr<TnyxHTTP2_StreamResponse>& Slot(uint32_t aStreamIdentifier);
  mutable std::recursive_mutex FLock;
  TItems FItems;
  // The map nodes and list room of streams that went, for the next ones: a
  // stream per request would otherwise cost a node and two lists each.
  std::vector<TItems::node_type> FSpareNodes;
  std::vector<TnyxHTTP2_HeaderFields> FSpareFields;
  std::vector<std::vector<String>> FSpareLines;
};

class TnyxHTTP2_Write_Data_Frames {
 public:
  // Where the frames go (the engine's writer).
  std::function<void(TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts)> OnWriteBytes;
  // How many octets the transport takes now (room below its queue's
  // high-water mark); unset: no bound. The peer's windows say what it may
  // take, this what the socket can hold: at 0 the DATA waits, and the
  // connection sends again (SendFrames) once its queue drained. A writer
  // that may block waits in it for room instead of answering 0.
  std::function<int64_t()> Room;
  uint32_t MaxWriteFrameSize = h2DefaultMaxFrameSize;
  // Streams whose credit is kept while nothing of theirs is queued.
  size_t MaxIdleWindows = 4096;

  int64_t InitialWindowSize() const;
  // The peer's SETTINGS_INITIAL_WINDOW_SIZE: every stream window moves by the
  // difference (RFC 9113 section 6.9.2), then what the windows allow is sent.
  void SetInitialWindowSize(int64_t aValue);
  int64_t ConnectionWindowSize() const;
  int64_t StreamWindowSize(uint32_t aStreamIdentifier) const;

  // Queues a copy of aFrame and sends what the windows allow.
  void AddFrame(const TnyxHTTP2_Frame_Data& aFrame);
  // The same, taking aFrame's payload instead of a copy (its Data is empty
  // afterwards).
  void AddFrame(TnyxHTTP2_Frame_Data&& aFrame);
  // Applies a WINDOW_UPDATE; stream 0 is the connection. Sends what it allows.
  void CreditWindow(uint32_t aStreamIdentifier, uint32_t aIncrement);
  void SendFrames();
  // Drops the stream's queued DATA and its window (the stream was reset).
  void DropStream(uint32_t aStreamIdentifier);
  size_t Count() const;
  // Octets still to send, read or not.
  size_t QueuedBytes() const;
  // Octets of them held in memory: bodies given as bytes or as memory
  // streams; a file is read only as the windows open and holds none.
  size_t HeldBytes() const;
  bool Holds(uint32_t aStreamIdentifier) const;

 private:
  // Writes aFrame at once when nothing is queued and the windows allow all of
  // it in one frame; under FLock. False: it must be queued.
  bool WriteWhole(TnyxHTTP2_Frame_Data& aFrame);
  // Sets up a queued copy, queues it and sends what the windows allow.
  void Queue(std::unique_ptr<TnyxHTTP2_Frame_Data> aCopy);
  int64_t& WindowOf(uint32_t aStreamIdentifier);
  void ForgetWindow(uint32_t aStreamIdentifier);
  void TrimIdleWindows();
  mutable std::recursive_mutex FLock;
  std::deque<std::unique_ptr<TnyxHTTP2_Frame_Data>> FItems;
  std::map<uint32_t, int64_t> FStreamWindows;
  // The node of the last window forgotten, kept for the next stream.
  std::map<uint32_t, int64_t>::node_type FSpareWindow;
  int64_t FInitialWindowSize = h2DefaultWindowSize;
  int64_t FConnectionWindowSize = h2DefaultWindowSize;
  bool FSending = false;
};

// The value of aName in "name=value" header lines (HeaderLines): a view
// into them, empty when the name is absent.
std::string_view HTTP2HeaderValue(const std::vector<String>& aLines, std::string_view aName);

}  // namespace nyx
