#include "http/nyxHTTP2_Frame.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "http/nyxIdHTTPParsers.h"
#include "platform/Owned.h"
#include "toolkit/nyxBase_Helpers.h"

namespace nyx {

namespace {

[[noreturn]] void ProtocolError(const String& aMsg) { RaiseH2ConnectionError(h2erPROTOCOL_ERROR, aMsg); }
[[noreturn]] void Calm(const String& aMsg) { RaiseH2ConnectionError(h2erENHANCE_YOUR_CALM, aMsg); }

constexpr int64_t cNoLength = -1;
constexpr int64_t cBadLength = -2;

// The content-length a field list declares: cNoLength without one,
// cBadLength when a value is not plain digits or two values differ (read as
// HTTP/1.1 reads Content-Length).
int64_t DeclaredLength(const TnyxHTTP2_HeaderFields& aFields) {
  std::vector<String> values;
  for (const auto& f : aFields) {
    if (f.Name != "content-length") continue;
    // Section 8.2.1: a value may not start or end with a blank.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!f.Value.empty() && (blank(f.Value.front()) || blank(f.Value.back()))) return cBadLength;
    values.push_back(f.Value);
  }
  if (values.empty()) return cNoLength;
  const TIdHTTPBodyFraming framing = DecideBodyFraming(values, String(), std::numeric_limits<int64_t>::max());
  return framing.Kind == bkLength ? framing.Length : cBadLength;
}

bool IsStreamFrame(Th2FrameType aType) {
  return aType == h2ftDATA || aType == h2ftHEADERS || aType == h2ftPUSH_PROMISE || aType == h2ftCONTINUATION;
}

}  // namespace

TnyxHTTP2_Frame::TnyxHTTP2_Frame(Th2FrameRole aFrameRole) : FrameRole(aFrameRole) {
  FWriteDataFrames.OnWriteBytes = [this](TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts) {
    DoWriteBytes(aSender, aParts);
  };
}

TnyxHTTP2_Frame::~TnyxHTTP2_Frame() {
  for (auto& c : FCompleted)
    if (c.Post && OnReadDiscardPostStream) OnReadDiscardPostStream(*this, c.Post);
}

// ---- frame objects ------------------------------------------------------------

template <class F>
F& TnyxHTTP2_Frame::OwnFrame(std::unique_ptr<F>& aSlot) {
  if (!aSlot) {
    aSlot = std::make_unique<F>(FrameRole);
    aSlot->MaxWriteFrameSize = FWriteMaxFrameSize;
    aSlot->OnWriteBytes = [this](TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts) {
      DoWriteBytes(aSender, aParts);
    };
    if constexpr (std::is_base_of_v<TnyxHTTP2_Frame_HPACK_Base, F>) {
      aSlot->HPACK = &HPACK();
      aSlot->StreamIdentifierCounter = &StreamIdentifierCounter();
    }
    if constexpr (std::is_same_v<F, TnyxHTTP2_Frame_Data>)
      aSlot->OnQueueDataFrame = [this](TnyxHTTP2_Frame_Data& aFrame) { DoWriteDataFrame(aFrame); };
  }
  return *aSlot;
}

template <class F>
F& TnyxHTTP2_Frame::ReadFrame(std::unique_ptr<F>& aSlot) {
  if (!aSlot) {
    aSlot = std::make_unique<F>(FrameRole);
    if constexpr (std::is_base_of_v<TnyxHTTP2_Frame_HPACK_Base, F>) aSlot->HPACK = &HPACK();
  }
  aSlot->StreamIdentifier = FStreamIdentifier;
  aSlot->FrameLength = FFrameLength;
  aSlot->ReadFlags(FFlags);
  return *aSlot;
}

TnyxHTTP2_Frame_Data& TnyxHTTP2_Frame::Frame_Data() { return OwnFrame(FFrame_Data); }
TnyxHTTP2_Frame_Headers& TnyxHTTP2_Frame::Frame_Headers() { return OwnFrame(FFrame_Headers); }
TnyxHTTP2_Frame_Priority& TnyxHTTP2_Frame::Frame_Priority() { return OwnFrame(FFrame_Priority); }
TnyxHTTP2_Frame_RSTStream& TnyxHTTP2_Frame::Frame_RSTStream() { return OwnFrame(FFrame_RSTStream); }
TnyxHTTP2_Frame_Settings& TnyxHTTP2_Frame::Frame_Settings() { return OwnFrame(FFrame_Settings); }
TnyxHTTP2_Frame_PushPromise& TnyxHTTP2_Frame::Frame_PushPromise() { return OwnFrame(FFrame_PushPromise); }
TnyxHTTP2_Frame_Ping& TnyxHTTP2_Frame::Frame_Ping() { return OwnFrame(FFrame_Ping); }
TnyxHTTP2_Frame_GoAway& TnyxHTTP2_Frame::Frame_GoAway() { return OwnFrame(FFrame_GoAway); }
TnyxHTTP2_Frame_WindowUpdate& TnyxHTTP2_Frame::Frame_WindowUpdate() { return OwnFrame(FFrame_WindowUpdate); }
TnyxHTTP2_Frame_Continuation& TnyxHTTP2_Frame::Frame_Continuation() { return OwnFrame(FFrame_Continuation); }

TnyxHTTP2_HPACK& TnyxHTTP2_Frame::HPACK() {
  if (!FHPACK) FHPACK = std::make_unique<TnyxHTTP2_HPACK>();
  return *FHPACK;
}

TnyxHTTP2_StreamIdentifierCounter& TnyxHTTP2_Frame::StreamIdentifierCounter() {
  if (!FCounter) FCounter = std::make_unique<TnyxHTTP2_StreamIdentifierCounter>(FrameRole);
  return *FCounter;
}

void TnyxHTTP2_Frame::WriteBytes(Th2FrameType aType) {
  switch (aType) {
    case h2ftHEADERS: Frame_Headers().WriteBytes(); break;
    case h2ftRST_STREAM: Frame_RSTStream().WriteBytes(); break;
    case h2ftPING: Frame_Ping().WriteBytes(); break;
    case h2ftGOAWAY: Frame_GoAway().WriteBytes(); break;
    default: break;
  }
}

void TnyxHTTP2_Frame::SetWriteMaxFrameSize(uint32_t aValue) {
  FWriteMaxFrameSize = std::clamp(aValue, h2DefaultMaxFrameSize, h2MaxFrameSizeLimit);
  FWriteDataFrames.MaxWriteFrameSize = FWriteMaxFrameSize;
  TnyxHTTP2_Frame_Base* own[] = {FFrame_Data.get(),     FFrame_Headers.get(),   FFrame_Priority.get(),
                                 FFrame_RSTStream.get(), FFrame_Settings.get(),  FFrame_PushPromise.get(),
                                 FFrame_Ping.get(),      FFrame_GoAway.get(),    FFrame_WindowUpdate.get(),
                                 FFrame_Continuation.get()};
  for (auto* f : own)
    if (f) f->MaxWriteFrameSize = FWriteMaxFrameSize;
}

void TnyxHTTP2_Frame::SetWriteDataFramesInitialWindowSize(int64_t aValue) { FWriteDataFrames.SetInitialWindowSize(aValue); }

void TnyxHTTP2_Frame::SetWriteDataFramesWindowSize(uint32_t aStreamIdentifier, uint32_t aWindowSizeIncrement) {
  FWriteDataFrames.CreditWindow(aStreamIdentifier, aWindowSizeIncrement);
}

// ---- streams ------------------------------------------------------------------

TnyxHTTP2_StreamResponse& TnyxHTTP2_Frame::AddStreamRequest(uint32_t aStreamIdentifier,
                                                            const TnyxHTTP2Request& aRequest) {
  return FStreams.AddRequest(aStreamIdentifier, aRequest);
}

TnyxHTTP2_StreamResponse* TnyxHTTP2_Frame::GetStreamResponse(uint32_t aStreamIdentifier) const {
  return FStreams.GetStream(aStreamIdentifier);
}

void TnyxHTTP2_Frame::DeleteStreamRequest(uint32_t aStreamIdentifier) {
  if (aStreamIdentifier == 0) return;
  // A stream that ran its course pays back one reset of the budget.
  if (FStreams.DeleteStream(aStreamIdentifier) && FResetCount > 0) --FResetCount;
}

void TnyxHTTP2_Frame::StreamReset(uint32_t aStreamIdentifier) {
  TnyxHTTP2_StreamResponse* stream = FStreams.GetStream(aStreamIdentifier);
  if (!stream || stream->ResetSent) return;
  stream->ResetSent = true;
  stream->StreamState = h2ssClosed;
  TIdBytes().swap(stream->Data);
  if (TStream* post = std::exchange(stream->Post_Stream, nullptr))
    if (auto discard = std::move(stream->DiscardPostStream)) discard(post);
  // The records kept to ignore late frames are bounded: an older one goes,
  // and frames for its id count as on a closed stream.
  FResetStreams.push_back(aStreamIdentifier);
  if (FResetStreams.size() > cKeptResetStreams) {
    const uint32_t oldest = FResetStreams.front();
    FResetStreams.pop_front();
    if (const auto* old = FStreams.GetStream(oldest); old && old->ResetSent) FStreams.DeleteStream(oldest);
  }
}

void TnyxHTTP2_Frame::AddClosedStream(uint32_t aStreamIdentifier) { FClosedStream = aStreamIdentifier; }

bool TnyxHTTP2_Frame::IsClosedStream(uint32_t aStreamIdentifier) const {
  if (aStreamIdentifier == 0) return false;
  if (aStreamIdentifier == FClosedStream) return true;
  if (FStreams.GetStream(aStreamIdentifier)) return false;
  const uint32_t highest = aStreamIdentifier % 2 ? FHighestOpened : std::max(FHighestPromised, FCounter ? FCounter->LastStreamIdentifier : 0u);
  return aStreamIdentifier <= highest;
}

TnyxHTTP2_StreamResponse& TnyxHTTP2_Frame::OpenStream(uint32_t aStreamIdentifier) {
  // A stream whose request is complete and waits only for its handler in
  // this read counts as answered, as it would be without the wait.
  const bool refused = MaxConcurrentStreams != h2Unlimited &&
                       FStreams.ConcurrentStreams() - int(FCompleted.size()) >= MaxConcurrentStreams;
  FHighestOpened = aStreamIdentifier;
  auto& stream = FStreams.AddStream(aStreamIdentifier, InitialReadWindowSize);
  stream.Refused = refused;
  return stream;
}

// ---- reading ------------------------------------------------------------------

void TnyxHTTP2_Frame::ReadBytes(TIdByteSpan aBytes) {
  FTaken = 0;
  while (!aBytes.empty()) {
    if (FReadState == h2rsHeader || FReadState == h2rsHeaderWait) {
      const size_t take = std::min(aBytes.size(), 9 - FHeaderFill);
      std::copy_n(aBytes.begin(), take, FHeader + FHeaderFill);
      FHeaderFill += take;
      aBytes = aBytes.subspan(take);
      FTaken += take;
      if (FHeaderFill < 9) {
        FReadState = h2rsHeaderWait;
        return;
      }
      FHeaderFill = 0;
      ReadFrameHeader();
      FReadState = h2rsPayload;
      FPayload.clear();
      if (FFrameLength == 0) {
        FReadState = h2rsHeader;
        ProcessFrame({});
      }
      continue;
    }
    // Payload: straight from the caller's octets when they hold all of it.
    if (FPayload.empty() && aBytes.size() >= FFrameLength) {
      TIdByteSpan payload = aBytes.first(FFrameLength);
      aBytes = aBytes.subspan(FFrameLength);
      FTaken += FFrameLength;
      FReadState = h2rsHeader;
      ProcessFrame(payload);
      continue;
    }
    const size_t take = std::min(aBytes.size(), FFrameLength - FPayload.size());
    FPayload.insert(FPayload.end(), aBytes.begin(), aBytes.begin() + static_cast<std::ptrdiff_t>(take));
    aBytes = aBytes.subspan(take);
    FTaken += take;
    if (FPayload.size() < FFrameLength) {
      FReadState = h2rsPayloadWait;
      return;
    }
    FReadState = h2rsHeader;
    TIdBytes payload;
    payload.swap(FPayload);
    ProcessFrame(payload);
    payload.clear();
    if (FPayload.empty()) FPayload.swap(payload);  // keep the capacity
  }
}

void TnyxHTTP2_Frame::ReadFrameHeader() {
  const uint8_t code = FHeader[3];
  FFrameType = code > 9 ? h2ftUNKNOWN : static_cast<Th2FrameType>(code);
  FFrameLength = H2ReadUInt24(FHeader);
  FFlags = FHeader[4];
  FStreamIdentifier = H2ReadUInt32(FHeader + 5) & 0x7FFFFFFF;
  const bool blockOpen = !LastFrame.EndHeaders;

  if (FFrameType == h2ftUNKNOWN && blockOpen) ProtocolError("UNKNOWN frame must be preceded by Frame with no EndHeaders.");
  if (FFrameLength > MaxFrameSize)
    RaiseH2ConnectionError(h2erFRAME_SIZE_ERROR, "Frame size greater than MaxFrameSize: " + std::to_string(MaxFrameSize));
  if (FFrameType == h2ftPING && FFrameLength != 8)
    RaiseH2ConnectionError(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");

  if (IsStreamFrame(FFrameType)) {
    if (FrameRole == h2frClientRead && !FReceivedStreamFrame && FStreamIdentifier > 100)
      ProtocolError("StreamIdentifier is Unexpected.");
    FReceivedStreamFrame = true;
    LastStreamIdentifierRecv = FStreamIdentifier;
  }

  const uint32_t id = FStreamIdentifier;
  switch (FFrameType) {
    case h2ftDATA:
      if (id == 0) ProtocolError("DATA FRAME: Stream Identifier can not be zero.");
      break;
    case h2ftHEADERS:
      if (id == 0) ProtocolError("HEADER FRAME: Stream Identifier can not be zero.");
      break;
    case h2ftPRIORITY:
      if (id == 0) ProtocolError("PRIORITY FRAME: Stream Identifier can not be zero.");
      break;
    case h2ftRST_STREAM:
      if (id == 0) ProtocolError("RST_STREAM FRAME: Stream Identifier can not be zero.");
      break;
    case h2ftSETTINGS:
      if (id != 0) ProtocolError("SETTINGS FRAME: Stream Identifier can not be greater than zero.");
      break;
    case h2ftPUSH_PROMISE:
      if (id == 0) ProtocolError("PUSH PROMISE FRAME: Stream Identifier can not be zero.");
      break;
    case h2ftPING:
      if (id != 0) ProtocolError("PING FRAME: Stream Identifier can not be greater than zero.");
      break;
    case h2ftGOAWAY:
      if (id != 0) ProtocolError("GO AWAY: Stream Identifier can not be greater than zero.");
      break;
    case h2ftCONTINUATION:
      if (id == 0) ProtocolError("CONTINUATION FRAME: Stream Identifier can not be zero.");
      break;
    default:
      break;
  }

  // Section 6.10: an open header block continues only with CONTINUATION
  // frames of its own stream.
  if (FFrameType != h2ftUNKNOWN) {
    if (blockOpen && (FFrameType != h2ftCONTINUATION || id != LastFrame.StreamIdentifier))
      ProtocolError("CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
    if (!blockOpen && FFrameType == h2ftCONTINUATION)
      ProtocolError("CONTINUATION frame must be preceded by Frame with no EndHeaders.");
    const bool blockFrame =
        FFrameType == h2ftHEADERS || FFrameType == h2ftPUSH_PROMISE || FFrameType == h2ftCONTINUATION;
    LastFrame = {FFrameType, id, blockFrame ? (FFlags & h2flEND_HEADERS) != 0 : true};
  }
}

void TnyxHTTP2_Frame::ProcessFrame(TIdByteSpan aPayload) {
  switch (FFrameType) {
    case h2ftDATA: ProcessData(aPayload); break;
    case h2ftHEADERS: ProcessHeaders(aPayload); break;
    case h2ftPUSH_PROMISE: ProcessPushPromise(aPayload); break;
    case h2ftCONTINUATION: ProcessContinuation(aPayload); break;
    case h2ftRST_STREAM: ProcessRSTStream(aPayload); break;
    case h2ftWINDOW_UPDATE: ProcessWindowUpdate(aPayload); break;
    case h2ftPRIORITY: {
      auto& f = ReadFrame(FRead_Priority);
      f.ReadPayload(aPayload);
      // No record for a PRIORITY alone: it must not let a peer grow memory.
      if (OnReadFramePriority) OnReadFramePriority(*this, f);
      break;
    }
    case h2ftSETTINGS: {
      auto& f = ReadFrame(FRead_Settings);
      f.ReadPayload(aPayload);
      if (!f.ACK) CountControlFrame("SETTINGS flood.");
      DoReadFrameSettings(f);
      break;
    }
    case h2ftPING: {
      auto& f = ReadFrame(FRead_Ping);
      f.ReadPayload(aPayload);
      if (!f.ACK) CountControlFrame("PING flood.");
      DoReadFramePing(f);
      break;
    }
    case h2ftGOAWAY: {
      auto& f = ReadFrame(FRead_GoAway);
      f.ReadPayload(aPayload);
      DoReadFrameGoAway(f);
      break;
    }
    default:
      break;  // unknown types are ignored (section 4.1)
  }
}

void TnyxHTTP2_Frame::CountControlFrame(const char* aFlood) {
  // By rate, not by what else the peer sends or reads: each such frame
  // makes us write an answer, whatever becomes of it.
  const uint64_t now = CurrentTicks();
  if (FControlBudget < 0) {
    FControlBudget = ControlFrameLimit;
  } else if (now > FControlRefilled) {
    FControlBudget = std::min<double>(ControlFrameLimit,
                                      FControlBudget + double(now - FControlRefilled) * ControlFrameRate / 1000.0);
  }
  FControlRefilled = now;
  if (FControlBudget < 1) Calm(aFlood);
  FControlBudget -= 1;
}

void TnyxHTTP2_Frame::CountEmptyFrame(bool aEmpty) {
  // A frame that carries octets pays back one empty frame: a long stream
  // with an empty frame now and then stays within the limit, while frames
  // that cost us work but carry nothing cannot outnumber the others by
  // more than the limit.
  if (!aEmpty) {
    if (FEmptyFrames > 0) --FEmptyFrames;
    return;
  }
  if (++FEmptyFrames > EmptyFrameLimit) Calm("Too many empty frames.");
}

void TnyxHTTP2_Frame::ProcessData(TIdByteSpan aPayload) {
  const uint32_t id = FStreamIdentifier;
  const uint32_t length = FFrameLength;
  // Section 6.9.1: the whole frame, padding included, counts on both windows.
  if (length > ReadWindowSize) RaiseH2ConnectionError(h2erFLOW_CONTROL_ERROR, "DATA FRAME: connection window exceeded.");
  ReadWindowSize -= length;
  auto* stream = FStreams.GetStream(id);
  if (!stream) {
    if (id == FClosedStream) ProtocolError("DATA FRAME: Stream Identifier already closed.");
    if (IsClosedStream(id)) {
      // Still counted and credited, so the connection window does not leak.
      CreditReceived(nullptr, length, true);
      RaiseH2StreamError(h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed.", id);
    }
    ProtocolError("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
  }
  if (stream->ResetSent) {
    CreditReceived(nullptr, length, true);
    return;
  }
  auto& frame = ReadFrame(FRead_Data);
  stream->UpdateStreamState(h2ftDATA, frame.EndStream);
  stream->CheckStreamIdentifier(h2ftDATA, FrameRole);
  if (length > stream->WindowSize) {
    CreditReceived(nullptr, length, true);
    RaiseH2StreamError(h2erFLOW_CONTROL_ERROR, "DATA FRAME: stream window exceeded.", id);
  }
  stream->WindowSize -= length;
  if (stream->AnsweredOnHead) {
    // Dropped as it comes, none of it kept; its last frame ends the stream.
    // Past the allowance the rest is stopped (RFC 9113 section 8.1: after
    // a complete answer, RST_STREAM NO_ERROR).
    stream->DataLength += length;
    if (frame.EndStream) {
      CreditReceived(nullptr, length, true);
      DeleteStreamRequest(id);
      return;
    }
    if (stream->DataLength > AnsweredBodyAllowance) {
      CreditReceived(nullptr, length, true);
      StreamReset(id);
      RaiseH2StreamError(h2erNO_ERROR, "DATA FRAME: the request was answered on its head.", id);
    }
    CreditReceived(stream, length, false);
    return;
  }
  frame.ReadPayload(aPayload);
  if (length > 0 || !frame.EndStream) CountEmptyFrame(frame.Data.empty());
  stream->DataReceived = true;
  stream->DataLength += frame.Data.size();
  const bool buffer = FragmentedData != h2fdOnlyFragmented;
  if (stream->Post_Stream) {
    if (stream->DataLength > MaxPostStreamSize)
      RaiseH2StreamError(h2erENHANCE_YOUR_CALM, "DATA FRAME: body larger than the limit.", id);
    if (!frame.Data.empty()) stream->Post_Stream->Write(frame.Data.data(), static_cast<int64_t>(frame.Data.size()));
  } else if (buffer) {
    if (stream->Data.size() + frame.Data.size() > MaxRequestBodySize)
      RaiseH2StreamError(h2erENHANCE_YOUR_CALM, "DATA FRAME: body larger than the limit.", id);
    stream->Data.insert(stream->Data.end(), frame.Data.begin(), frame.Data.end());
  }
  if (FragmentedData == h2fdOnlyFragmented) {
    DoReadFrameData(frame);
  } else if (frame.EndStream && !stream->Post_Stream) {
    // The buffer modes see the body once, whole: the frame lends the
    // stream's octets for the event.
    frame.Data.swap(stream->Data);
    const auto giveBack = OnScopeExit([&] { frame.Data.swap(stream->Data); });
    DoReadFrameData(frame);
  }
  if (FragmentedData != h2fdOnlyBuffer) DoReadStreamResponseFragment(*stream, frame.Data);
  CreditReceived(stream, length, frame.EndStream);
  if (frame.EndStream) {
    CheckContentLength(*stream);
    // The handler may finish (delete) the stream record.
    TStream* post = stream->Post_Stream;
    // From here the done event has the body sink, whatever becomes of the record.
    stream->DiscardPostStream = nullptr;
    std::vector<String> lines = post ? stream->HeaderLines : std::vector<String>{};
    if (CollectStreamResponses) {
      FCompleted.push_back({id, buffer || post, post, std::move(lines)});
      return;
    }
    if (buffer || post) DoReadStreamResponse(*stream);
    if (post && OnReadDonePostStream) OnReadDonePostStream(*this, lines, post);
  }
}

void TnyxHTTP2_Frame::RunCompletedStreams() {
  std::vector<TCompletedStream> completed;
  completed.swap(FCompleted);
  size_t next = 0;
  try {
    for (; next < completed.size(); ++next) {
      TCompletedStream& c = completed[next];
      // A stream the peer reset meanwhile has nobody to answer.
      if (c.Respond)
        if (auto* stream = FStreams.GetStream(c.Stream)) DoReadStreamResponse(*stream);
      if (TStream* post = std::exchange(c.Post, nullptr); post && OnReadDonePostStream)
        OnReadDonePostStream(*this, c.Lines, post);
    }
    // Its room serves the next read.
    completed.clear();
    if (FCompleted.empty()) FCompleted.swap(completed);
  } catch (...) {
    // The bodies of the streams not run go as a stream's that ended early.
    for (; next < completed.size(); ++next)
      if (completed[next].Post && OnReadDiscardPostStream) OnReadDiscardPostStream(*this, completed[next].Post);
    throw;
  }
}

void TnyxHTTP2_Frame::CreditReceived(TnyxHTTP2_StreamResponse* aStream, uint32_t aLength, bool aStreamEnded) {
  // Credit what was consumed once half a window is used: the peer's view of
  // our windows then never exceeds what we announced.
  FConnectionUnacknowledged += aLength;
  if (FConnectionUnacknowledged >= h2DefaultWindowSize / 2) {
    auto& wu = Frame_WindowUpdate();
    wu.StreamIdentifier = 0;
    wu.WindowSizeIncrement = static_cast<uint32_t>(FConnectionUnacknowledged);
    ReadWindowSize += FConnectionUnacknowledged;
    FConnectionUnacknowledged = 0;
    wu.WriteBytes();
  }
  if (!aStream || aStreamEnded) return;
  aStream->Unacknowledged += aLength;
  if (aStream->Unacknowledged >= InitialReadWindowSize / 2) {
    auto& wu = Frame_WindowUpdate();
    wu.StreamIdentifier = aStream->StreamIdentifier;
    wu.WindowSizeIncrement = static_cast<uint32_t>(aStream->Unacknowledged);
    aStream->WindowSize += aStream->Unacknowledged;
    aStream->Unacknowledged = 0;
    wu.WriteBytes();
  }
}

void TnyxHTTP2_Frame::CheckContentLength(TnyxHTTP2_StreamResponse& aStream) {
  // RFC 9113 section 8.1.1: a malformed message is a stream error; the
  // connection's other streams go on.
  const int64_t declared = DeclaredLength(aStream.Headers);
  if (declared == cNoLength || (declared >= 0 && static_cast<uint64_t>(declared) == aStream.DataLength)) return;
  MalformedStream(aStream.StreamIdentifier, declared < 0 ? "CONTENT-LENGTH is not a valid value"
                                                         : "CONTENT-LENGTH is not equal the DATA frame payload length");
}

void TnyxHTTP2_Frame::MalformedStream(uint32_t aStreamIdentifier, const char* aMsg) {
  // Each costs us a stream's work: they spend the reset budget as refusals do.
  if (++FResetCount > RapidResetLimit) Calm("Too many malformed streams.");
  StreamReset(aStreamIdentifier);
  RaiseH2StreamError(h2erPROTOCOL_ERROR, aMsg, aStreamIdentifier);
}

void TnyxHTTP2_Frame::ProcessHeaders(TIdByteSpan aPayload) {
  const uint32_t id = FStreamIdentifier;
  auto& frame = ReadFrame(FRead_Headers);
  frame.ReadPayload(aPayload);
  auto* stream = FStreams.GetStream(id);
  if (!stream) {
    if (id == FClosedStream) ProtocolError("HEADER FRAME: Stream Identifier already closed.");
    if (FrameRole == h2frServerRead) {
      if (id % 2 == 0) ProtocolError("Received Stream Identifier is Even.");
      // Section 5.1.1: a new stream's id is above every earlier one.
      if (id < FHighestOpened) ProtocolError("StreamIdentifier is lower than LAST Stream Received.");
      if (id == FHighestOpened) RaiseH2ConnectionError(h2erSTREAM_CLOSED, "HEADER FRAME: Stream Identifier already closed.");
      stream = &OpenStream(id);
    } else if (FrameRole == h2frClientRead && id % 2 == 1) {
      // Our own request stream, answered.
      stream = &FStreams.AddStream(id, InitialReadWindowSize);
      stream->StreamState = h2ssHalfClosedLocal;
      if (id > FHighestOpened) FHighestOpened = id;
    } else {
      ProtocolError("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
    }
  } else if (stream->HeadersReceived && !frame.EndStream) {
    ProtocolError("HEADER Frame cannot be received after receive EndHeaders = True.");
  }
  // A stream we reset may still bring what the peer sent before it read
  // the reset: its block is decoded (the HPACK state is shared) and dropped
  // (RFC 9113 section 5.1, "closed").
  if (!stream->ResetSent) stream->UpdateStreamState(h2ftHEADERS, frame.EndStream);
  stream->CheckStreamIdentifier(h2ftHEADERS, FrameRole);
  FBlockStream = id;
  FBlockType = h2ftHEADERS;
  FBlockEndStream = frame.EndStream;
  FBlockOctets = 0;
  FBlockContinuations = 0;
  FBlockFields.clear();
  if (FBlockFields.capacity() == 0) FBlockFields = FStreams.TakeSpareFields();
  FBlockFrame = &frame;
  AddBlockFragment(frame.BlockFragment, frame.EndHeaders);
}

void TnyxHTTP2_Frame::ProcessPushPromise(TIdByteSpan aPayload) {
  // Section 8.4: only a server pushes.
  if (FrameRole != h2frClientRead) ProtocolError("PUSH PROMISE FRAME: only a server can push.");
  auto& frame = ReadFrame(FRead_PushPromise);
  frame.ReadPayload(aPayload);
  const uint32_t promised = frame.PromisedStreamid;
  if (promised % 2 == 1 || promised == 0) ProtocolError("Received Stream Identifier is Odd.");
  if (promised <= FHighestPromised) ProtocolError("StreamIdentifier is lower than LAST Stream Received.");
  FHighestPromised = promised;
  auto& stream = FStreams.AddStream(promised, InitialReadWindowSize);
  stream.Pushed = true;
  stream.UpdateStreamState(h2ftPUSH_PROMISE, false);
  FBlockStream = promised;
  FBlockType = h2ftPUSH_PROMISE;
  FBlockEndStream = false;
  FBlockOctets = 0;
  FBlockContinuations = 0;
  FBlockFields.clear();
  FBlockFrame = &frame;
  AddBlockFragment(frame.BlockFragment, frame.EndHeaders);
}

void TnyxHTTP2_Frame::ProcessContinuation(TIdByteSpan aPayload) {
  auto& frame = ReadFrame(FRead_Continuation);
  frame.ReadPayload(aPayload);
  if (++FBlockContinuations > MaxContinuationFrames) Calm("CONTINUATION flood.");
  if (!aPayload.empty() || !frame.EndHeaders) CountEmptyFrame(aPayload.empty());
  DoReadFrameContinuation(frame);
  AddBlockFragment(aPayload, frame.EndHeaders);
}

void TnyxHTTP2_Frame::AddBlockFragment(TIdByteSpan aFragment, bool aEndHeaders) {
  FBlockOctets += aFragment.size();
  if (FBlockOctets > MaxHeaderBlockSize) Calm("Header block larger than the limit.");
  HPACK().DecodeFragment(aFragment, aEndHeaders, FBlockFields);
  if (aEndHeaders) FinishHeaderBlock();
}

void TnyxHTTP2_Frame::FinishHeaderBlock() {
  auto* stream = FStreams.GetStream(FBlockStream);
  if (!stream) return;
  if (stream->ResetSent || stream->AnsweredOnHead) {
    FBlockFields.clear();
    // Trailers that end a stream answered on its head end it here.
    if (stream->AnsweredOnHead && FBlockEndStream) DeleteStreamRequest(FBlockStream);
    return;
  }
  auto* frame = FBlockFrame;
  frame->Fields = std::move(FBlockFields);
  FBlockFields.clear();
  frame->Headers.clear();
  if (frame->Headers.capacity() == 0) frame->Headers = FStreams.TakeSpareLines();
  frame->Headers.reserve(frame->Fields.size());
  for (const auto& f : frame->Fields) {
    String line;
    line.reserve(f.Name.size() + 1 + f.Value.size());
    frame->Headers.push_back(std::move(line.append(f.Name).append(1, '=').append(f.Value)));
  }
  if (FBlockType == h2ftPUSH_PROMISE) {
    auto& pp = static_cast<TnyxHTTP2_Frame_PushPromise&>(*frame);
    stream->Headers = pp.Fields;
    stream->HeaderLines = pp.Headers;
    stream->Request().URL = pp.URL();
    stream->Request().Method = pp.Method();
    stream->Request().MethodName = pp.MethodName();
    pp.StreamIdentifier = FBlockStream;
    DoReadFramePushPromise(pp);
    return;
  }
  // RFC 9113 section 5.1.2: a stream error, the client may retry it later.
  // Refusals spend the reset budget, so they cannot come without end.
  if (stream->Refused) {
    if (++FResetCount > RapidResetLimit) Calm("Too many streams refused.");
    StreamReset(FBlockStream);
    RaiseH2StreamError(h2erREFUSED_STREAM, RSH2ConcurrentStreams, FBlockStream);
  }
  auto& headers = static_cast<TnyxHTTP2_Frame_Headers&>(*frame);
  const bool trailers = stream->HeadersReceived;
  try {
    headers.CheckHeaderRules(FrameRole, trailers);
  } catch (const TnyxHTTP2Exception& e) {
    // A malformed request closes its stream alone; such resets spend the
    // same budget as refusals.
    if (e.ErrorResponse == h2errRST_STREAM) {
      if (++FResetCount > RapidResetLimit) Calm("Too many malformed requests.");
      StreamReset(FBlockStream);
    }
    throw;
  }
  // A request with an unreadable content-length never reaches the handler.
  if (!trailers && DeclaredLength(headers.Fields) == cBadLength)
    MalformedStream(FBlockStream, "CONTENT-LENGTH is not a valid value");
  DoReadFrameHeaders(headers);
  stream = FStreams.GetStream(FBlockStream);
  if (!stream) return;
  // The frame has been seen: its fields and lines move to the stream that
  // keeps them (a copy of each was a few allocations per field).
  // Every request with a body is judged on its head, whatever its method.
  const bool post = !trailers && FrameRole == h2frServerRead;
  if (trailers) {
    stream->Trailers = std::move(headers.Fields);
  } else {
    stream->HeadersReceived = true;
    stream->Headers = std::move(headers.Fields);
    stream->HeaderLines = std::move(headers.Headers);
    // The request record is made from these fields when first asked for.
    stream->RequestFromHeaders();
  }
  headers.Fields.clear();
  headers.Headers.clear();
  if (FBlockEndStream) {
    CheckContentLength(*stream);
    if (CollectStreamResponses)
      FCompleted.push_back({FBlockStream, true, nullptr, {}});
    else
      DoReadStreamResponse(*stream);
  } else if (post && OnReadCreatePostStream) {
    OnReadCreatePostStream(*this, stream->HeaderLines, stream->Post_Stream);
    if (stream->Post_Stream && OnReadDiscardPostStream)
      stream->DiscardPostStream = [this](TStream* aStream) { OnReadDiscardPostStream(*this, aStream); };
  }
}

void TnyxHTTP2_Frame::ProcessRSTStream(TIdByteSpan aPayload) {
  const uint32_t id = FStreamIdentifier;
  auto& frame = ReadFrame(FRead_RSTStream);
  frame.ReadPayload(aPayload);
  auto* stream = FStreams.GetStream(id);
  if (!stream) {
    if (!IsClosedStream(id)) ProtocolError("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
    // A reset crossing our end of the stream: what we still queue for it
    // goes (RFC 9113 section 6.4).
    DoReadFrameRSTStream(frame);
    return;
  }
  // Rapid reset: streams opened and cancelled cost us work each.
  if (++FResetCount > RapidResetLimit) Calm("Too many streams reset.");
  stream->UpdateStreamState(h2ftRST_STREAM, false);
  DoReadFrameRSTStream(frame);
  FStreams.DeleteStream(id);
}

void TnyxHTTP2_Frame::ProcessWindowUpdate(TIdByteSpan aPayload) {
  const uint32_t id = FStreamIdentifier;
  auto& frame = ReadFrame(FRead_WindowUpdate);
  frame.ReadPayload(aPayload);
  if (id != 0 && !FStreams.GetStream(id)) {
    if (!IsClosedStream(id) && FrameRole == h2frServerRead && id % 2 == 1)
      ProtocolError("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
    // A stream we still answer may be closed for reading: its credit is the
    // sending side's to apply (it keeps a bounded number of such windows).
  }
  DoReadFrameWindowUpdate(frame);
}

// ---- events -------------------------------------------------------------------

void TnyxHTTP2_Frame::DoReadFrameData(TnyxHTTP2_Frame_Data& aFrame) {
  if (OnReadFrameData) OnReadFrameData(*this, aFrame);
}
void TnyxHTTP2_Frame::DoReadFrameHeaders(TnyxHTTP2_Frame_Headers& aFrame) {
  if (OnReadFrameHeaders) OnReadFrameHeaders(*this, aFrame);
}
void TnyxHTTP2_Frame::DoReadFrameRSTStream(TnyxHTTP2_Frame_RSTStream& aFrame) {
  if (OnReadFrameRSTStream) OnReadFrameRSTStream(*this, aFrame);
}
void TnyxHTTP2_Frame::DoReadFrameSettings(TnyxHTTP2_Frame_Settings& aFrame) {
  if (OnReadFrameSettings) OnReadFrameSettings(*this, aFrame);
}
void TnyxHTTP2_Frame::DoReadFramePushPromise(TnyxHTTP2_Frame_PushPromise& aFrame) {
  if (OnReadFramePushPromise) OnReadFramePushPromise(*this, aFrame);
}
void TnyxHTTP2_Frame::DoReadFramePing(TnyxHTTP2_Frame_Ping& aFrame) {
  if (OnReadFramePing) OnReadFramePing(*this, aFrame);
}
void TnyxHTTP2_Frame::DoReadFrameGoAway(TnyxHTTP2_Frame_GoAway& aFrame) {
  if (OnReadFrameGoAway) OnReadFrameGoAway(*this, aFrame);
}
void TnyxHTTP2_Frame::DoReadFrameWindowUpdate(TnyxHTTP2_Frame_WindowUpdate& aFrame) {
  if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(*this, aFrame);
}
void TnyxHTTP2_Frame::DoReadFrameContinuation(TnyxHTTP2_Frame_Continuation& aFrame) {
  if (OnReadFrameContinuation) OnReadFrameContinuation(*this, aFrame);
}
void TnyxHTTP2_Frame::DoReadStreamResponse(TnyxHTTP2_StreamResponse& aStream) {
  if (OnReadStreamResponse) OnReadStreamResponse(*this, aStream);
}
void TnyxHTTP2_Frame::DoReadStreamResponseFragment(TnyxHTTP2_StreamResponse& aStream, TIdByteSpan aBytes) {
  if (OnReadStreamResponseFragment) OnReadStreamResponseFragment(*this, aStream, aBytes);
}
void TnyxHTTP2_Frame::DoWriteBytes(TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts) {
  if (OnWriteBytes) OnWriteBytes(aSender, aParts);
}
// The frame is this engine's template, filled again for the next write:
// its payload moves to the queue.
void TnyxHTTP2_Frame::DoWriteDataFrame(TnyxHTTP2_Frame_Data& aFrame) { FWriteDataFrames.AddFrame(std::move(aFrame)); }

}  // namespace nyx
