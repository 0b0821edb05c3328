/*
 * Runs the server side of HTTP/2 over a connection. Input bytes are decoded by one frame object,
 * completed requests go to OnHTTP2Request, and answers leave through a second frame object whose
 * DATA queue keeps to the peer's windows. Both objects, the write batch and the stall watch live
 * in TH2Session behind one recursive lock. DoHTTP2ReadData decodes under that lock, runs the
 * completed requests without it, then sends the frames collected meanwhile. Answers from other
 * threads take the same lock and join the batch while a read is being handled. After a GOAWAY the
 * writers of response headers and bodies do nothing.
 */
#include "websocket/nyxWebSocket_Classes_HTTP2.h"

#include <algorithm>
#include <optional>
#include <cstdio>
#include <string_view>
#include <thread>

#include "http/nyxIdCookie.h"
#include "http/nyxIdHTTPServerInfo.h"
#include "platform/FirstUse.h"
#include "platform/Owned.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdCharsets.h"

namespace nyx {

namespace {

// A read's answers leave early once they reach this much, so a burst of
// large responses is not held back (nor copied) as a whole.
constexpr size_t cH2WriteBatchLimit = size_t(64) << 10;
// A body up to this size is read at once (it goes in one window); a larger
// one only as the peer's windows open.
constexpr int64_t cH2ReadWholeLimit = int64_t(64) << 10;

// What all sessions hold in memory for their peers, and how many responses
// that refused.
std::atomic<size_t> gHeldTotal{0};
std::atomic<uint64_t> gRefused{0};

// Connection-specific fields have no place in HTTP/2 (RFC 9113 section
// 8.2.2): a peer treats a response carrying one as malformed. Server is
// written once, by the session.
bool DroppedResponseField(std::string_view aName) {
  static constexpr std::string_view names[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                               "upgrade", "server"};
  // The length test comes first because it is cheap. SameText ignores case, so "Keep-Alive" set by
  // an application is dropped just like "keep-alive".
  for (const std::string_view n : names)
    if (aName.size() == n.size() && SameText(aName, n)) return true;
  return false;
}

// Appends the application's extra lines, with null meaning none. They do not pass
// DroppedResponseField, so the caller keeps connection-specific fields out itself.
void AddLines(std::vector<String>& aLines, const TStrings* aHeaders) {
  if (!aHeaders) return;
  for (int i = 0; i < aHeaders->Count(); ++i) aLines.push_back((*aHeaders)[i]);
}

// Copies the stream from its start, whatever its position was, and does not free it. A null or
// empty stream gives an empty result.
TIdBytes StreamBytes(TStream* aStream) {
  TIdBytes out;
  if (!aStream || aStream->Size() <= 0) return out;
  out.resize(size_t(aStream->Size()));
  aStream->Seek(0, soBeginning);
  const int64_t got = aStream->Read(out.data(), int64_t(out.size()));
  // A short read shrinks the result and a negative count becomes 0, so the zero bytes that resize
  // put there are not sent as content.
  out.resize(size_t(std::max<int64_t>(got, 0)));
  return out;
}

}  // namespace

// The default is 268435456 bytes. CheckHeldTotal loads it after a body is queued, so a lowered
// bound drops nothing that already waits until its session queues again.
std::atomic<size_t> TnyxWSConnection_Base_HTTP2::HTTP2MaxHeldBytesTotal{size_t(256) << 20};

// The sum of what the sessions last reported through SyncHeldBytes; it lags behind a queue that
// changed since then.
size_t TnyxWSConnection_Base_HTTP2::HTTP2HeldBytesTotal() { return gHeldTotal.load(std::memory_order_relaxed); }

// State that exists once HTTP/2 is used on the connection: H2() makes it, the destructor deletes
// it, and HTTP2Release empties it but leaves the object, since its lock is held at that moment.
struct TnyxWSConnection_Base_HTTP2::TH2Session {
  // Recursive because methods that hold it call others that take it again: DoHTTP2WriteResponse
  // calls DoHTTP2WriteResponseHead, whose write ends in DoHTTP2WriteBytes.
  std::recursive_mutex Lock;
  std::unique_ptr<TnyxHTTP2_Frame> FrameRead;
  std::unique_ptr<TnyxHTTP2_Frame> FrameWrite;
  // Promised stream identifiers as decimal text, in the order they were promised.
  std::unique_ptr<TStringList> Pending;
  // Set while the pending promises are being answered, so a handler that leads back there does not
  // start a nested pass.
  bool PushReporting = false;
  // Set before the GOAWAY is written; HTTP2Release leaves it set.
  bool GoAwaySent = false;
  // Filled by the read before it takes the lock, so two reads must not run on one connection at
  // the same time.
  TIdBytes ReadScratch;
  // The fields of the last answer: their strings serve the next one.
  TnyxHTTP2_HeaderFields AnswerFields;
  // While a read is handled, the frames it causes collect here.
  bool Batching = false;
  TIdBytes WriteBatch;
  // Stall watch: since when the queue has held this many octets.
  uint64_t StallSince = 0;
  // The queue size at the last look; a change in either direction starts the stall clock again.
  size_t StallQueued = 0;
  // This session's share of the process-wide total.
  size_t HeldShare = 0;
};

TnyxWSConnection_Base_HTTP2::TnyxWSConnection_Base_HTTP2() = default;
TnyxWSConnection_Base_HTTP2::~TnyxWSConnection_Base_HTTP2() {
  // Asks H2IfMade so that no session is made just to be deleted. Giving back HeldShare, the amount
  // last added, keeps the process-wide total balanced; a share left behind would count against all
  // other sessions for good.
  if (TH2Session* session = H2IfMade()) {
    gHeldTotal.fetch_sub(session->HeldShare, std::memory_order_relaxed);
    delete session;
  }
}

TnyxWSConnection_Base_HTTP2::TH2Session& TnyxWSConnection_Base_HTTP2::H2() const {
  return MadeOnFirstUse(FH2Session);
}

// Moves the process-wide total by the difference between the current queue and this session's last
// share. With a share of 100000 and 30000 now held, the total falls by 70000. The sizes are
// unsigned, hence the two branches. The caller holds the session's lock, as HeldShare is a plain
// field.
void TnyxWSConnection_Base_HTTP2::SyncHeldBytes() {
  const size_t now = H2().FrameWrite ? H2().FrameWrite->WriteDataFrames().HeldBytes() : 0;
  if (now == H2().HeldShare) return;
  if (now > H2().HeldShare)
    gHeldTotal.fetch_add(now - H2().HeldShare, std::memory_order_relaxed);
  else
    gHeldTotal.fetch_sub(H2().HeldShare - now, std::memory_order_relaxed);
  H2().HeldShare = now;
}

void TnyxWSConnection_Base_HTTP2::HTTP2Release() {
  if (!H2IfMade()) return;
  std::lock_guard guard(H2().Lock);
  H2().FrameRead.reset();
  H2().FrameWrite.reset();
  // Must follow the reset of FrameWrite: without a writer the held amount counts as 0, and the
  // whole share goes back to the total.
  SyncHeldBytes();
  H2().Pending.reset();
  // Swapping with an empty buffer frees the memory, while clear() would keep the capacity.
  TIdBytes().swap(H2().ReadScratch);
  TIdBytes().swap(H2().WriteBatch);
}

// Makes the reader and wires its callbacks on first use. The reference stays good until
// HTTP2Release, so it must not be kept beyond that.
TnyxHTTP2_Frame& TnyxWSConnection_Base_HTTP2::HTTP2FrameRead() {
  std::lock_guard guard(H2().Lock);
  if (!H2().FrameRead) {
    H2().FrameRead = std::make_unique<TnyxHTTP2_Frame>(h2frServerRead);
    auto& f = *H2().FrameRead;
    f.OnReadFrameSettings = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_Settings& aFrame) {
      DoHTTP2ReadFrameSettings(aFrame);
    };
    f.OnReadFramePing = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_Ping& aFrame) { DoHTTP2ReadFramePing(aFrame); };
    f.OnReadStreamResponse = [this](TnyxHTTP2_Frame&, TnyxHTTP2_StreamResponse& aStream) {
      DoHTTP2ReadStreamResponse(aStream);
    };
    f.OnReadFrameWindowUpdate = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_WindowUpdate& aFrame) {
      DoHTTP2ReadFrameWindowUpdate(aFrame);
    };
    // A reset stream gets nothing more from us (RFC 9113 section 6.4).
    f.OnReadFrameRSTStream = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_RSTStream& aFrame) {
      DoHTTP2ReadFrameRSTStream(aFrame);
    };
    // Shared by the frame kinds that need nothing here but the check that SETTINGS came first; a
    // generic lambda, since each callback has its own frame type.
    auto first = [this](TnyxHTTP2_Frame&, auto&) { CheckFirstFrame(); };
    f.OnReadFrameHeaders = first;
    f.OnReadFrameData = first;
    f.OnReadFramePriority = first;
    f.OnReadFramePushPromise = first;
    f.OnReadFrameGoAway = first;
    // Frames the reader writes itself take the same path as the writer's, so they keep their place
    // in the batch.
    f.OnWriteBytes = [this](TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts) {
      DoHTTP2WriteBytes(aSender, aParts);
    };
  }
  return *H2().FrameRead;
}

TnyxHTTP2_Frame& TnyxWSConnection_Base_HTTP2::HTTP2FrameWrite() {
  std::lock_guard guard(H2().Lock);
  if (!H2().FrameWrite) {
    H2().FrameWrite = std::make_unique<TnyxHTTP2_Frame>(h2frServerWrite);
    H2().FrameWrite->OnWriteBytes = [this](TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts) {
      DoHTTP2WriteBytes(aSender, aParts);
    };
    // Lets the DATA queue ask how much the connection can take now; what does not fit waits for
    // DoHTTP2Housekeeping.
    H2().FrameWrite->WriteDataFrames().Room = [this] { return DoHTTP2Room(); };
    H2().FrameWrite->Frame_PushPromise().OnRequestPromisedStreamId = [this](uint32_t& aId) {
      DoHTTP2PromisedStreamId(aId);
    };
  }
  return *H2().FrameWrite;
}

// The lock covers only the making of the list. A caller that changes the list holds the lock
// itself, as DoHTTP2WritePushPromise does.
TStringList* TnyxWSConnection_Base_HTTP2::HTTP2PushPromisePendingRequests() {
  std::lock_guard guard(H2().Lock);
  if (!H2().Pending) H2().Pending = std::make_unique<TStringList>();
  return H2().Pending.get();
}

// ---- reading ------------------------------------------------------------------

void TnyxWSConnection_Base_HTTP2::DoHTTP2ReadData() {
  // Read where it lies when the connection lends its input; else a copy.
  TIdByteSpan input = HTTP2InputView();
  // An empty view means either that the connection lends no input or that nothing is buffered; the
  // size check in the copying branch settles which.
  const bool inPlace = !input.empty();
  if (!inPlace) {
    const int32_t size = GetInputBufferSize();
    if (size <= 0) return;
    H2().ReadScratch.clear();
    ReadBytes(H2().ReadScratch, size);
    input = H2().ReadScratch;
  }
  // Taken now because the loop below narrows the input to its unread rest.
  const size_t size = input.size();
  // The engine keeps what it still needs of a frame: all of it is taken.
  // Before any handler runs, which may disconnect (and empty the buffer).
  bool consumed = !inPlace;
  // Removes the lent input at most once. For a copy the flag starts as true, since ReadBytes has
  // already taken the bytes.
  const auto consume = [&] {
    if (!std::exchange(consumed, true)) HTTP2ConsumeInput(size);
  };
  // After a GOAWAY that drains, input is only counted and dropped, not decoded.
  if (FH2Draining) {
    FH2Drained += size;
    consume();
    return;
  }
  // Remembers a connection error until the completed streams have run; acting on it at once would
  // lose their answers.
  std::optional<Th2ErrorCodes> goAway;
  TnyxHTTP2_Frame* reader = nullptr;
  {
    std::lock_guard guard(H2().Lock);
    reader = &HTTP2FrameRead();
    // Makes the reader collect completed requests instead of handing them out while the lock is
    // held; RunCompletedStreams does that below.
    reader->CollectStreamResponses = true;
    H2().Batching = true;
    try {
      // Goes round again only after a stream error. If 100 bytes came and the faulty frame ended
      // the read after 40, the next round decodes the remaining 60. A handler that sent a GOAWAY
      // ends the loop.
      while (!input.empty() && !H2().GoAwaySent) {
        try {
          reader->ReadBytes(input);
          input = {};
        } catch (const TnyxHTTP2Exception& e) {
          if (e.ErrorResponse == h2errGO_AWAY) {
            // The streams that completed before it are still answered.
            goAway = e.ErrorCode;
            break;
          }
          // A stream error ends the frame read: the next frame goes on.
          input = input.subspan(std::min(reader->LastReadTaken(), input.size()));
          // The reader learns of the reset first; then the write side drops the stream's queued
          // DATA and sends RST_STREAM.
          reader->StreamReset(e.StreamIdentifier);
          DoHTTP2WriteRSTStream(e.StreamIdentifier, e.ErrorCode);
        }
      }
    } catch (...) {
      // Bytes that made the decoder fail must leave the buffer before the exception does, or the
      // next read would meet them again.
      consume();
      FailHTTP2Read(h2erINTERNAL_ERROR);
      throw;
    }
  }
  consume();
  // The handlers run outside the session's lock: other threads answering
  // on this connection meanwhile do not wait for them.
  if (reader->HasCompletedStreams()) {
    try {
      reader->RunCompletedStreams();
    } catch (const EIdHTTPUnsupportedAuthorisationScheme&) {
      // On the request's own stream, not on one the client never opened.
      DoHTTP2WriteStatus(401, FCurrentStream);
      // Batching is still on here, so the 401 lies in the batch, and FailHTTP2Read sends it ahead
      // of the GOAWAY.
      FailHTTP2Read(h2erNO_ERROR);
      throw;
    } catch (...) {
      // The session cannot go on in step with the peer.
      FailHTTP2Read(h2erINTERNAL_ERROR);
      throw;
    }
  }
  if (goAway) {
    FailHTTP2Read(*goAway);
    return;
  }
  std::lock_guard guard(H2().Lock);
  // Switched off and flushed under one hold of the lock, so no frame of another thread can
  // overtake the collected ones.
  H2().Batching = false;
  // Credits that came may have sent what was held.
  if (H2().HeldShare > 0) SyncHeldBytes();
  FlushHTTP2Batch();
}

// Ends the session after a failed read. Both steps swallow their exceptions because callers go on
// to rethrow the one that brought them here, which must not be replaced.
void TnyxWSConnection_Base_HTTP2::FailHTTP2Read(Th2ErrorCodes aErrorCode) {
  FCurrentStream = 0;
  {
    std::lock_guard guard(H2().Lock);
    // Off before the flush, so the GOAWAY that follows is written directly instead of joining a
    // batch that nobody would send.
    H2().Batching = false;
    // What was answered before the failure still goes, ahead of the GOAWAY.
    try {
      FlushHTTP2Batch();
    } catch (...) {
    }
  }
  try {
    DoHTTP2GoAway(aErrorCode, String());
  } catch (...) {
  }
}

// The default lends nothing, which makes DoHTTP2ReadData copy the input through ReadBytes.
TIdByteSpan TnyxWSConnection_Base_HTTP2::HTTP2InputView() { return {}; }

// Belongs to HTTP2InputView: a class that lends its input must override this too, or the next read
// would decode the same bytes again.
void TnyxWSConnection_Base_HTTP2::HTTP2ConsumeInput(size_t) {}

// Sends the collected frames in one write. The caller holds the session's lock.
void TnyxWSConnection_Base_HTTP2::FlushHTTP2Batch() {
  if (H2().WriteBatch.empty()) return;
  // Emptied even when the write fails: the connection is over then.
  const auto done = OnScopeExit([this] {
    H2().WriteBatch.clear();
    // A buffer with room for more than 131072 bytes is freed; a smaller one is kept for the next
    // read.
    if (H2().WriteBatch.capacity() > 2 * cH2WriteBatchLimit) TIdBytes().swap(H2().WriteBatch);
  });
  // The part points into WriteBatch, which is cleared on the way out, so DoHTTP2SendBytes has to
  // send or copy the bytes before it returns.
  const TIdByteSpan part(H2().WriteBatch);
  DoHTTP2SendBytes(TnyxHTTP2WriteParts(&part, 1));
}

// Called from the reader's callbacks, so the exception passes through ReadBytes to
// DoHTTP2ReadData, which ends the connection for h2errGO_AWAY.
void TnyxWSConnection_Base_HTTP2::CheckFirstFrame() {
  // SETTINGS is part of the preface; a preface without it is a protocol
  // error (RFC 9113 section 3.4), not a graceful end.
  if (!SettingsReceived) throw TnyxHTTP2Exception(h2erPROTOCOL_ERROR, RSH2FirstFrameSettings, h2errGO_AWAY, 0);
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2ReadFrameSettings(TnyxHTTP2_Frame_Settings& aFrame) {
  SettingsReceived = true;
  // An ACK answers our own SETTINGS and carries no values to apply.
  if (aFrame.ACK) {
    SettingsSent = true;
    return;
  }
  TnyxHTTP2_Frame& writer = HTTP2FrameWrite();
  // Only what the frame carries changes (RFC 9113 section 6.5).
  if (aFrame.Received(h2sENABLE_PUSH)) FPeerEnablePush = aFrame.EnablePush;
  // These limits are in force before the ACK tells the peer so.
  if (aFrame.Received(h2sMAX_FRAME_SIZE)) writer.SetWriteMaxFrameSize(aFrame.MaxFrameSize);
  if (aFrame.Received(h2sHEADER_TABLE_SIZE)) writer.HPACK().DynamicTableSizeLimit = aFrame.HeaderTableSize;
  auto& ack = writer.Frame_Settings();
  ack.ACK = true;
  ack.WriteBytes();
  // DoHTTP2SendSettings uses the same frame object, so the flag does not stay set.
  ack.ACK = false;
  // Comes after the ACK, so DATA that a larger window lets go follows the ACK on the wire.
  if (aFrame.Received(h2sINITIAL_WINDOW_SIZE)) writer.SetWriteDataFramesInitialWindowSize(aFrame.InitialWindowSize);
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2ReadFramePing(TnyxHTTP2_Frame_Ping& aFrame) {
  CheckFirstFrame();
  // Answering an ACK would keep two peers pinging each other without end.
  if (aFrame.ACK) return;
  auto& ping = HTTP2FrameWrite().Frame_Ping();
  ping.ACK = true;
  ping.PayLoad = aFrame.PayLoad;
  ping.WriteBytes();
}

// The credit goes to the writer, since it limits what we send. Stream 0 stands for the connection
// as a whole.
void TnyxWSConnection_Base_HTTP2::DoHTTP2ReadFrameWindowUpdate(TnyxHTTP2_Frame_WindowUpdate& aFrame) {
  CheckFirstFrame();
  HTTP2FrameWrite().SetWriteDataFramesWindowSize(aFrame.StreamIdentifier, aFrame.WindowSizeIncrement);
}

// Drops the DATA still queued for the stream and at once takes its memory off the process-wide
// total.
void TnyxWSConnection_Base_HTTP2::DoHTTP2ReadFrameRSTStream(TnyxHTTP2_Frame_RSTStream& aFrame) {
  CheckFirstFrame();
  HTTP2FrameWrite().WriteDataFrames().DropStream(aFrame.StreamIdentifier);
  SyncHeldBytes();
}

// Runs from RunCompletedStreams, without the session's lock. Header lines and body are lent to the
// handler for the call, and the body is null when the request brought no DATA.
void TnyxWSConnection_Base_HTTP2::DoHTTP2ReadStreamResponse(TnyxHTTP2_StreamResponse& aStream) {
  const uint32_t id = aStream.StreamIdentifier;
  if (OnHTTP2Request) {
    const TIdBytes* body = aStream.DataReceived ? &aStream.Data : nullptr;
    TStream* post = aStream.DataReceived ? aStream.Post_Stream : nullptr;
    FCurrentStream = id;
    OnHTTP2Request(this, aStream.HeaderLines, body, id, 0, post);
    // Not reset by a scope guard: when the handler throws, DoHTTP2ReadData still needs the stream
    // for its 401, and FailHTTP2Read clears it afterwards.
    FCurrentStream = 0;
  }
  // Answered (or left unanswered by the application): the record goes.
  HTTP2FrameRead().DeleteStreamRequest(id);
}

// Answers a promise by giving the application a made-up GET. The request identifier is 0 and the
// promised stream goes in the push argument. The record is deleted even if no handler is set or
// the stream is no longer open.
void TnyxWSConnection_Base_HTTP2::DoHTTP2PushPromiseRequest(uint32_t aStreamIdentifier) {
  TnyxHTTP2_Frame& reader = HTTP2FrameRead();
  TnyxHTTP2_StreamResponse* stream = reader.GetStreamResponse(aStreamIdentifier);
  if (!stream) return;
  if (OnHTTP2Request && (stream->StreamState == h2ssOpen || stream->StreamState == h2ssHalfClosedLocal ||
                         stream->StreamState == h2ssHalfClosedRemote)) {
    // The handler gets these with "=" after the name, as in ":path=/app.js"; the lines that are
    // written to the peer use ":" instead.
    const std::vector<String> headers = {":method=GET", ":path=" + stream->Request().URL};
    FCurrentStream = aStreamIdentifier;
    auto reset = OnScopeExit([this] { FCurrentStream = 0; });
    OnHTTP2Request(this, headers, nullptr, 0, aStreamIdentifier, nullptr);
  }
  reader.DeleteStreamRequest(aStreamIdentifier);
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2ReportPushPromises() {
  if (!H2IfMade()) return;
  std::lock_guard guard(H2().Lock);
  if (H2().PushReporting || !H2().Pending) return;
  H2().PushReporting = true;
  auto done = OnScopeExit([this] { H2().PushReporting = false; });
  // Each condition is read afresh through H2(), because a handler may add promises, release the
  // session or end it.
  while (H2().Pending && H2().Pending->Count() > 0 && !H2().GoAwaySent) {
    const String id = (*H2().Pending)[0];
    // Removed before its handler runs, so a promise is not answered twice if that handler throws.
    H2().Pending->Delete(0);
    DoHTTP2PushPromiseRequest(uint32_t(StrToInt64Def(id, 0)));
  }
}

// Sends on DATA that waited and watches for a peer that takes none. True means that DATA is still
// queued; false means that nothing waits, or that the session is draining or over.
bool TnyxWSConnection_Base_HTTP2::DoHTTP2Housekeeping() {
  if (!FH2Draining && !H2IfMade()) return false;
  std::lock_guard guard(H2().Lock);
  if (FH2Draining) {
    DoHTTP2DrainStep();
    return false;
  }
  if (!H2().FrameWrite || H2().GoAwaySent) return false;
  size_t queued = H2().FrameWrite->WriteDataFrames().QueuedBytes();
  if (queued == 0) {
    H2().StallSince = 0;
    return false;
  }
  // DATA that waited for the socket's room goes on once it drained.
  H2().FrameWrite->WriteDataFrames().SendFrames();
  queued = H2().FrameWrite->WriteDataFrames().QueuedBytes();
  if (queued == 0) {
    H2().StallSince = 0;
    return false;
  }
  const uint64_t now = CurrentTicks();
  // With HTTP2StallTimeOut at 30000, a queue of 50000 octets first seen at tick 1000 and unchanged
  // at tick 31000 ends the session; had it shrunk to 49000, the clock would start again. A timeout
  // of 0 or less counts as 1.
  if (H2().StallSince == 0 || queued != H2().StallQueued) {
    H2().StallSince = now;
    H2().StallQueued = queued;
  } else if (now - H2().StallSince >= uint64_t(std::max(HTTP2StallTimeOut, 1))) {
    DoHTTP2GoAway(h2erENHANCE_YOUR_CALM, RSH2WindowStalled);
    return false;
  }
  return true;
}

// ---- writing ------------------------------------------------------------------

void TnyxWSConnection_Base_HTTP2::DoHTTP2SendBytes(TnyxHTTP2WriteParts aParts) { WriteBytes(H2JoinParts(aParts)); }

void TnyxWSConnection_Base_HTTP2::DoHTTP2WriteBytes(TnyxHTTP2_Frame_Base&, TnyxHTTP2WriteParts aParts) {
  // Keeps frames whole and in order: another thread's frame comes before or after this one, not
  // inside it.
  std::lock_guard guard(H2().Lock);
  if (!H2().Batching) {
    DoHTTP2SendBytes(aParts);
    return;
  }
  // Copied, because the parts are only lent for the call.
  for (const TIdByteSpan& part : aParts) H2().WriteBatch.insert(H2().WriteBatch.end(), part.begin(), part.end());
  // With 60000 bytes collected, a frame of 16393 makes 76393, which is over 65536, so the batch
  // leaves before the read has ended.
  if (H2().WriteBatch.size() >= cH2WriteBatchLimit) FlushHTTP2Batch();
}

// The number comes from the reader's counter, as the reader also keeps the record of the promised
// stream.
void TnyxWSConnection_Base_HTTP2::DoHTTP2PromisedStreamId(uint32_t& aStreamIdentifier) {
  aStreamIdentifier = HTTP2FrameRead().StreamIdentifierCounter().GetNewIdentifier();
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2SendSettings() {
  {
    std::lock_guard guard(H2().Lock);
    auto& settings = HTTP2FrameWrite().Frame_Settings();
    settings.ACK = false;
    settings.WriteBytes();
  }
  // SETTINGS has to be the first frame a server sends, so the connection is enabled only once it
  // is written. This method has let go of the lock by the time OnUpdate runs.
  SetEnabled(true);
  if (OnUpdate) OnUpdate(this, 1);
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const String& aDebugData) {
  {
    std::lock_guard guard(H2().Lock);
    if (H2().GoAwaySent) return;
    // Set before the write, so a second call, from another thread or from within the write,
    // returns at once.
    H2().GoAwaySent = true;
    auto& goAway = HTTP2FrameWrite().Frame_GoAway();
    goAway.ErrorCode = uint32_t(aErrorCode);
    goAway.AdditionalDebugData = aDebugData;
    // The last stream we processed: a client may retry any later one.
    goAway.LastStreamid = H2().FrameRead ? H2().FrameRead->HighestStreamIdentifier() : 0;
    try {
      goAway.WriteBytes();
      // The disconnect below must not lose the answers collected so far.
      FlushHTTP2Batch();
    } catch (...) {
      // The peer may be gone; the disconnect goes on.
    }
  }
  // True means the connection reads on for a while, dropping what comes, and closes later. Closing
  // a TCP socket with unread input can reset it and destroy a GOAWAY still on its way.
  if (DoHTTP2DrainAfterGoAway()) return;
  std::this_thread::yield();
  Disconnect();
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2WriteRSTStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode) {
  std::lock_guard guard(H2().Lock);
  TnyxHTTP2_Frame& writer = HTTP2FrameWrite();
  // The queue is emptied first, since no DATA may follow the RST_STREAM.
  writer.WriteDataFrames().DropStream(aStreamIdentifier);
  SyncHeldBytes();
  auto& rst = writer.Frame_RSTStream();
  rst.StreamIdentifier = aStreamIdentifier;
  rst.ErrorCode = uint32_t(aErrorCode);
  rst.WriteBytes();
}

// Queues one body under the lock held by the caller. If HTTP2MaxQueuedBytes were 1000000, a body
// of 5000000 would pass while nothing is held, but one of 200000 would fail with 900000 waiting.
// An empty body with aEndStream set just ends the stream.
void TnyxWSConnection_Base_HTTP2::QueueData(uint32_t aStream, uint32_t aStreamRequest, TIdBytes&& aBody,
                                            bool aEndStream) {
  TnyxHTTP2_Frame& writer = HTTP2FrameWrite();
  const size_t held = writer.WriteDataFrames().HeldBytes();
  // One response may be as large as it is; more only while the peer takes
  // what waits.
  if (held > 0 && held + aBody.size() > HTTP2MaxQueuedBytes)
    throw TnyxHTTP2Exception(h2erENHANCE_YOUR_CALM, RSH2QueueLimit, h2errGO_AWAY, 0);
  auto& data = writer.Frame_Data();
  data.Clear();
  data.StreamIdentifier = aStream;
  data.StreamIdentifierRequest = aStreamRequest;
  data.Data = std::move(aBody);
  data.EndStream = aEndStream;
  data.WriteBytes();
  data.Clear();
  // Looked at after the write, when only what could not leave yet still counts as held.
  CheckHeldTotal(aStream);
}

void TnyxWSConnection_Base_HTTP2::QueueSource(uint32_t aStream, uint32_t aStreamRequest, TStream* aSource,
                                              int64_t aLength, bool aEndStream) {
  // Takes ownership at once, so the stream is freed on every way out, the exceptions included,
  // until release() hands it on.
  std::unique_ptr<TStream, void (*)(TStream*)> owned(aSource, [](TStream* s) { TObject::Free(s); });
  const int64_t size = !aSource ? 0 : aLength < 0 ? aSource->Size() : aLength;
  // A negative aLength means the whole stream. 65536 bytes are still read at once; 65537 go on as
  // a source, read piece by piece.
  if (size <= cH2ReadWholeLimit) {
    TIdBytes bytes = StreamBytes(aSource);
    if (bytes.size() > uint64_t(size)) bytes.resize(size_t(size));
    QueueData(aStream, aStreamRequest, std::move(bytes), aEndStream);
    return;
  }
  TnyxHTTP2_Frame& writer = HTTP2FrameWrite();
  // A memory stream occupies its full size while it waits, so it counts against the queue limit;
  // another kind of stream is read only as the windows open.
  const bool inMemory = dynamic_cast<TCustomMemoryStream*>(aSource) != nullptr;
  const size_t held = writer.WriteDataFrames().HeldBytes();
  if (inMemory && held > 0 && held + size_t(size) > HTTP2MaxQueuedBytes)
    throw TnyxHTTP2Exception(h2erENHANCE_YOUR_CALM, RSH2QueueLimit, h2errGO_AWAY, 0);
  auto& data = writer.Frame_Data();
  data.Clear();
  data.StreamIdentifier = aStream;
  data.StreamIdentifierRequest = aStreamRequest;
  // Released only after the limit check, so a refused stream is still freed here.
  data.SetSource(owned.release(), size);
  data.EndStream = aEndStream;
  data.WriteBytes();
  data.Clear();
  CheckHeldTotal(aStream);
}

void TnyxWSConnection_Base_HTTP2::CheckHeldTotal(uint32_t aStream) {
  SyncHeldBytes();
  const size_t total = gHeldTotal.load(std::memory_order_relaxed);
  if (total <= HTTP2MaxHeldBytesTotal.load(std::memory_order_relaxed)) return;
  // An answer that has already left holds nothing, so resetting its stream would win back no
  // memory.
  if (!H2().FrameWrite || !H2().FrameWrite->WriteDataFrames().Holds(aStream)) return;
  // Over the bound for all peers together: this answer waits for nobody's
  // memory. The client may ask again (RFC 9113 section 8.7).
  DoHTTP2WriteRSTStream(aStream, h2erREFUSED_STREAM);
  // fetch_add returns the count before the addition, hence the + 1. Refusal 8 is logged, as 8 & 7
  // is 0; refusal 6 is not, as 6 & 5 is 4.
  const uint64_t refused = gRefused.fetch_add(1, std::memory_order_relaxed) + 1;
  // The log grows with the doubling of refusals, not with each.
  if ((refused & (refused - 1)) == 0)
    std::fprintf(stderr,
                 "HTTP/2: response on stream %u refused (REFUSED_STREAM): %zu octets held for all peers, over the "
                 "bound of %zu; %llu refused so far\n",
                 unsigned(aStream), total, HTTP2MaxHeldBytesTotal.load(std::memory_order_relaxed),
                 static_cast<unsigned long long>(refused));
  // Runs with the session's lock held and gets the total as it was before this refusal.
  if (OnHTTP2OutputRefused) OnHTTP2OutputRefused(this, aStream, total);
}

void TnyxWSConnection_Base_HTTP2::WriteHeadersAndBody(uint32_t aStream, const std::vector<String>& aLines,
                                                      bool aEndStream, TStream* aBody) {
  // Owns the body from here, so it is freed even when a GOAWAY makes the method return early. With
  // a body aEndStream must be false, since the last DATA ends the stream.
  std::unique_ptr<TStream, void (*)(TStream*)> owned(aBody, [](TStream* s) { TObject::Free(s); });
  std::lock_guard guard(H2().Lock);
  if (H2().GoAwaySent) return;
  auto& headers = HTTP2FrameWrite().Frame_Headers();
  headers.Clear();
  headers.ClearFlags();
  headers.EndHeaders = true;
  headers.EndStream = aEndStream;
  headers.Headers = aLines;
  headers.StreamIdentifier = aStream;
  headers.WriteBytes();
  if (aBody) QueueSource(headers.StreamIdentifier, aStream, owned.release(), -1, true);
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2WriteResponse(TIdHTTPRequestInfo* ARequestInfo,
                                                       TIdHTTPResponseInfo* AResponseInfo,
                                                       uint32_t aStreamIdentifierPush,
                                                       uint32_t aStreamIdentifierRequest,
                                                       const std::vector<String>* aPushLinks) {
  // Held over headers and body together, because both use frame objects that all answers share.
  std::lock_guard guard(H2().Lock);
  if (H2().GoAwaySent) return;
  const bool head = ARequestInfo && SameText(ARequestInfo->Command, "HEAD");
  // A HEAD request gets the headers alone, and without a body the headers themselves carry
  // END_STREAM.
  const bool hasBody = !head && (!AResponseInfo->ContentText.empty() || AResponseInfo->GetContentStream());
  const uint32_t written = DoHTTP2WriteResponseHead(ARequestInfo, AResponseInfo, aStreamIdentifierPush,
                                                    aStreamIdentifierRequest, aPushLinks, !hasBody);
  if (hasBody) DoHTTP2WriteResponseBody(AResponseInfo, written, aStreamIdentifierRequest, -1, true);
}

uint32_t TnyxWSConnection_Base_HTTP2::DoHTTP2WriteResponseHead(TIdHTTPRequestInfo* ARequestInfo,
                                                               TIdHTTPResponseInfo* AResponseInfo,
                                                               uint32_t aStreamIdentifierPush,
                                                               uint32_t aStreamIdentifierRequest,
                                                               const std::vector<String>* aPushLinks,
                                                               bool aEndStream) {
  // A push answer goes to its promised stream: with push 4 and request 1 the result is 4. The
  // caller needs the returned number for the body.
  const uint32_t stream = aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
  std::lock_guard guard(H2().Lock);
  if (H2().GoAwaySent) return stream;
  // The fields straight from the record's lines, without "name:value" text
  // for each.
  const TIdHeaderList& raw = AResponseInfo->RawHeaders();
  // Built in the frame's own list, whose room serves every response.
  auto& headers = HTTP2FrameWrite().Frame_Headers();
  headers.Clear();
  headers.ClearFlags();
  // Filled over the last answer's fields: most values fit the room their
  // strings already have.
  TnyxHTTP2_HeaderFields& fields = H2().AnswerFields;
  size_t used = 0;
  // Hands out the next slot of the kept list, adding one when it runs out. A reference is good
  // only until the next call, since growing may move the list.
  const auto next = [&]() -> TnyxHTTP2_HeaderField& {
    if (used == fields.size()) fields.emplace_back();
    return fields[used++];
  };
  {
    // The slot still holds a field of the last answer, so Sensitive is set along with name and
    // value.
    TnyxHTTP2_HeaderField& status = next();
    status.Name.assign(":status");
    status.Value = IntToStr(int64_t(AResponseInfo->GetResponseNo()));
    status.Sensitive = false;
  }
  for (int i = 0; i < raw.Count(); ++i) {
    const std::string_view line = raw[i];
    const size_t colon = line.find(':');
    if (!DroppedResponseField(colon == std::string_view::npos ? std::string_view() : line.substr(0, colon)))
      H2AssignFieldOfLine(next(), line);
  }
  // Each cookie becomes a field of its own, as set-cookie values cannot be joined by commas.
  if (AResponseInfo->HasCookies())
    for (int i = 0; i < AResponseInfo->Cookies().Count(); ++i)
      H2AssignFieldOfLine(next(), "set-cookie:" + AResponseInfo->Cookies().Cookies(i)->ServerCookie());
  {
    TnyxHTTP2_HeaderField& server = next();
    server.Name.assign("server");
    server.Value.assign(RSH2ServerBanner);
    server.Sensitive = false;
  }
  // If the last answer had 12 fields and this one has 9, the 3 left over are cut off here instead
  // of being sent again.
  fields.resize(used);

  headers.EndHeaders = true;
  headers.EndStream = aEndStream;
  headers.StreamIdentifier = stream;
  // Lent to the frame for the write, then kept.
  headers.Fields.swap(fields);
  // Runs even when the write throws, so the list and its strings return to the session.
  const auto giveBack = OnScopeExit([&] { headers.Fields.swap(fields); });
  headers.WriteBytes();
  const uint32_t written = headers.StreamIdentifier;

  // Sent before the body, so the client knows of the promises before it reads the DATA that may
  // name those paths.
  if (aPushLinks && HTTP2PushAllowed()) {
    const String authority = ARequestInfo ? ARequestInfo->Host : String();
    for (const String& link : *aPushLinks) DoHTTP2WritePushPromise(link, authority);
  }
  return written;
}

// Queues up to aLength octets, or all of the content when aLength is negative, and returns how
// many. The content is taken out of the response record in each case, also after a GOAWAY.
int64_t TnyxWSConnection_Base_HTTP2::DoHTTP2WriteResponseBody(TIdHTTPResponseInfo* AResponseInfo, uint32_t aStream,
                                                              uint32_t aStreamIdentifierRequest, int64_t aLength,
                                                              bool aEndStream) {
  std::lock_guard guard(H2().Lock);
  TStream* contentStream = AResponseInfo->GetContentStream();
  if (H2().GoAwaySent) {
    AResponseInfo->SetContentStream(nullptr);
    AResponseInfo->ContentText.clear();
    return 0;
  }
  if (contentStream && AResponseInfo->FreeContentStream) {
    // The queue takes the stream and reads it as the windows open.
    AResponseInfo->FreeContentStream = false;
    // With FreeContentStream off, this lets go of the stream without freeing it; the flag is then
    // restored for later content.
    AResponseInfo->SetContentStream(nullptr);
    AResponseInfo->FreeContentStream = true;
    const int64_t size = contentStream->Size();
    // A request for 500 octets of a stream of 300 gives 300.
    const int64_t length = aLength < 0 ? size : std::min(aLength, size);
    QueueSource(aStream, aStreamIdentifierRequest, contentStream, length, aEndStream);
    return length;
  }
  TIdBytes body;
  if (contentStream) {
    // The caller keeps its stream, which may go once the handler returns.
    body = StreamBytes(contentStream);
    AResponseInfo->SetContentStream(nullptr);
  } else {
    body = BodyBytes(AResponseInfo->CharSet, AResponseInfo->ContentText);
    AResponseInfo->ContentText.clear();
  }
  if (aLength >= 0 && body.size() > uint64_t(aLength)) body.resize(size_t(aLength));
  // Taken before the body is moved into the queue.
  const int64_t length = int64_t(body.size());
  QueueData(aStream, aStreamIdentifierRequest, std::move(body), aEndStream);
  return length;
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2EndStream(uint32_t aStream, uint32_t aStreamIdentifierRequest) {
  std::lock_guard guard(H2().Lock);
  if (H2().GoAwaySent) return;
  // Behind what the stream still has queued.
  QueueData(aStream, aStreamIdentifierRequest, TIdBytes(), true);
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2WriteResponseStream(TStream* aStream, const String& aContentType,
                                                             uint32_t aStreamIdentifier, const TStrings* aHeaders) {
  // Owned from the first line, since building the header lines may throw.
  std::unique_ptr<TStream, void (*)(TStream*)> owned(aStream, [](TStream* s) { TObject::Free(s); });
  std::vector<String> lines = {":status:200", "cache-control:no-cache", "content-type:" + aContentType};
  AddLines(lines, aHeaders);
  lines.push_back(String("server:") + RSH2ServerBanner);
  // Without a stream number the answer goes to the request being handled, so 0 makes sense only
  // inside its handler.
  WriteHeadersAndBody(aStreamIdentifier ? aStreamIdentifier : FCurrentStream, lines, false, owned.release());
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2WriteResponseText(const String& aText, const String& aContentType,
                                                           uint32_t aStreamIdentifier, const TStrings* aHeaders) {
  // The new stream is passed on with its ownership, to be freed further down.
  DoHTTP2WriteResponseStream(new TnyxStringStream(aText), aContentType, aStreamIdentifier, aHeaders);
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2WriteRedirect(const String& aLocation, const TStrings* aHeaders,
                                                       uint32_t aStreamIdentifier) {
  std::vector<String> lines = {":status:302", "location:" + aLocation, String("server:") + RSH2ServerBanner};
  AddLines(lines, aHeaders);
  // No body follows, so the headers end the stream.
  WriteHeadersAndBody(aStreamIdentifier ? aStreamIdentifier : FCurrentStream, lines, true, nullptr);
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2WriteStatus(int32_t aStatus, uint32_t aStreamIdentifier) {
  const std::vector<String> lines = {":status:" + IntToStr(int64_t(aStatus)), String("server:") + RSH2ServerBanner};
  WriteHeadersAndBody(aStreamIdentifier ? aStreamIdentifier : FCurrentStream, lines, true, nullptr);
}

void TnyxWSConnection_Base_HTTP2::DoHTTP2WritePushPromise(const String& aPath, const String& aAuthority) {
  std::lock_guard guard(H2().Lock);
  TnyxHTTP2_Frame& writer = HTTP2FrameWrite();
  auto& promise = writer.Frame_PushPromise();
  promise.Clear();
  promise.ClearFlags();
  promise.EndHeaders = true;
  // The parent is the stream of the last HEADERS frame written, so this has to run right after
  // that write, under the same hold of the lock.
  promise.StreamIdentifier = writer.Frame_Headers().StreamIdentifier;
  promise.Headers = {":method:GET", ":scheme:https", ":authority:" + aAuthority, ":path:" + aPath};
  promise.WriteBytes();
  TnyxHTTP2Request request;
  request.Method = h2meGet;
  request.URL = aPath;
  // The number exists only after WriteBytes, which asks DoHTTP2PromisedStreamId for it. The record
  // and the pending entry belong together: DoHTTP2ReportPushPromises takes the entry and looks up
  // the path in the record.
  HTTP2FrameRead().AddStreamRequest(promise.PromisedStreamid, request);
  HTTP2PushPromisePendingRequests()->Add(IntToStr(int64_t(promise.PromisedStreamid)));
}

}  // namespace nyx
