/*
 * Keeps the records of an HTTP/2 connection's streams and meters its outgoing DATA by flow
 * control. Received frames drive the state machine of a stream record; the record collection looks
 * records up by id and recycles the map nodes and lists of deleted ones. The DATA queue tries to
 * write a new frame at once and otherwise queues it; a later credit or window change then leads
 * back to SendFrames, which walks the queue from the front. Collection and queue share neither
 * state nor lock, so a reset stream has to be dropped from each of them separately.
 */
#include "http/nyxHTTP2_Streams.h"

#include <algorithm>
#include <set>
#include <utility>

namespace nyx {

namespace {

constexpr const char* RSWindowExceeded = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";

}  // namespace

// The first id is 1 or 2 by role and each later one adds 2, so 1 is followed by 3 and 5. The sum
// cannot wrap before the limit test: from 2147483647 it gives 2147483649, which still fits 32
// bits. When it raises, LastStreamIdentifier is unchanged, so later calls raise too.
uint32_t TnyxHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
  const bool write = Role == h2frClientWrite || Role == h2frServerWrite;
  uint32_t next = LastStreamIdentifier == 0 ? (write ? 1 : 2) : LastStreamIdentifier + 2;
  // Section 5.1.1: ids cannot be reused; a new connection is needed.
  if (next > static_cast<uint32_t>(h2MaxWindowSize))
    RaiseH2ConnectionError(h2erNO_ERROR, "Stream identifiers are exhausted.");
  LastStreamIdentifier = next;
  return next;
}

// A non-null Post_Stream is the only sign here of an unfinished body, so code that completes a
// body must clear the pointer before the record goes.
TnyxHTTP2_StreamResponse::~TnyxHTTP2_StreamResponse() {
  if (Post_Stream && DiscardPostStream) DiscardPostStream(Post_Stream);
}

TnyxHTTP2Request& TnyxHTTP2_StreamResponse::Request() {
  if (!FRequest) {
    FRequest = std::make_unique<TnyxHTTP2Request>();
    // The exchange clears the flag, so the deferred fields are applied once, on the first call.
    // Fields added to Headers afterwards reach the request only through another
    // RequestFromHeaders.
    if (std::exchange(FRequestFromHeaders, false)) ApplyHeaders();
  }
  return *FRequest;
}

void TnyxHTTP2_StreamResponse::RequestFromHeaders() {
  // Most streams are answered without it: the record (a few dozen strings)
  // is made only for those that ask.
  if (FRequest)
    ApplyHeaders();
  else
    FRequestFromHeaders = true;
}

// Needs FRequest to exist. Names are compared exactly, in lower case; a repeated field leaves its
// last value, and a field missing from Headers leaves the request's member as it was.
void TnyxHTTP2_StreamResponse::ApplyHeaders() {
  TnyxHTTP2Request& request = *FRequest;
  for (const auto& f : Headers) {
    if (f.Name == ":method") h2MethodFromName(request.MethodName = f.Value, request.Method);
    else if (f.Name == ":path") request.URL = f.Value;
    else if (f.Name == ":authority") request.Host = f.Value;
    else if (f.Name == "content-type") request.ContentType = f.Value;
    else if (f.Name == "user-agent") request.UserAgent = f.Value;
    else if (f.Name == "accept") request.Accept = f.Value;
    else if (f.Name == "accept-encoding") request.AcceptEncoding = f.Value;
    else if (f.Name == "accept-language") request.AcceptLanguage = f.Value;
    else if (f.Name == "cache-control") request.CacheControl = f.Value;
    else if (f.Name == "referer") request.Referer = f.Value;
  }
}

// HEADERS without END_STREAM opens an idle stream, DATA with END_STREAM then makes it half-closed
// (remote), and RST_STREAM closes it. The flag counts only on DATA and HEADERS. A refused frame
// raises before StreamState is assigned, so the state stays as it was.
void TnyxHTTP2_StreamResponse::UpdateStreamState(Th2FrameType aFrameType, bool aEndStream) {
  auto protocol = [](const char* aMsg) { RaiseH2ConnectionError(h2erPROTOCOL_ERROR, aMsg); };
  const bool ends = (aFrameType == h2ftDATA || aFrameType == h2ftHEADERS) && aEndStream;
  switch (StreamState) {
    case h2ssIdle:
      if (aFrameType == h2ftHEADERS)
        StreamState = aEndStream ? h2ssHalfClosedRemote : h2ssOpen;
      else if (aFrameType == h2ftPUSH_PROMISE)
        StreamState = h2ssReservedRemote;
      else if (aFrameType != h2ftPRIORITY)
        protocol("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
      break;
    case h2ssReservedLocal:
      if (aFrameType == h2ftRST_STREAM)
        StreamState = h2ssClosed;
      else if (aFrameType != h2ftPRIORITY && aFrameType != h2ftWINDOW_UPDATE)
        protocol("Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      break;
    // A promised stream carries data one way only, so its HEADERS go straight to half-closed
    // (local), or to closed when they also end it.
    case h2ssReservedRemote:
      if (aFrameType == h2ftHEADERS)
        StreamState = aEndStream ? h2ssClosed : h2ssHalfClosedLocal;
      else if (aFrameType == h2ftRST_STREAM)
        StreamState = h2ssClosed;
      else if (aFrameType != h2ftPRIORITY && aFrameType != h2ftWINDOW_UPDATE)
        protocol("Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      break;
    case h2ssOpen:
      if (ends)
        StreamState = h2ssHalfClosedRemote;
      else if (aFrameType == h2ftRST_STREAM)
        StreamState = h2ssClosed;
      break;
    case h2ssHalfClosedLocal:
      if (ends || aFrameType == h2ftRST_STREAM) StreamState = h2ssClosed;
      break;
    case h2ssHalfClosedRemote:
      // CONTINUATION is let through because END_STREAM travels on the HEADERS frame: the state has
      // already moved here while the rest of that header block is still arriving.
      if (aFrameType == h2ftRST_STREAM)
        StreamState = h2ssClosed;
      else if (aFrameType != h2ftPRIORITY && aFrameType != h2ftWINDOW_UPDATE && aFrameType != h2ftCONTINUATION)
        RaiseH2ConnectionError(h2erSTREAM_CLOSED,
                               "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      break;
    case h2ssClosed:
      if (aFrameType != h2ftPRIORITY)
        RaiseH2ConnectionError(h2erSTREAM_CLOSED, "Half Closed Remote Stream only accepts PRIORITY Frames.");
      break;
  }
}

// Tests the record's own id. With a read role, DATA on stream 3 passes, while HEADERS on stream 4
// raises unless the record is marked Pushed. PUSH_PROMISE is the reverse case and needs an even id
// whatever the role.
void TnyxHTTP2_StreamResponse::CheckStreamIdentifier(Th2FrameType aFrameType, Th2FrameRole aRole) {
  if (StreamIdentifier == 0 || aFrameType == h2ftPRIORITY || aFrameType == h2ftRST_STREAM ||
      aFrameType == h2ftCONTINUATION)
    return;
  if (Pushed && (aFrameType == h2ftDATA || aFrameType == h2ftHEADERS || aFrameType == h2ftWINDOW_UPDATE)) return;
  if (aFrameType == h2ftPUSH_PROMISE) {
    if (StreamIdentifier % 2 == 1) RaiseH2ConnectionError(h2erPROTOCOL_ERROR, "Received Stream Identifier is Odd.");
    return;
  }
  // A server reads client-initiated (odd) streams; a client reads the
  // answers on its own odd streams as well.
  if ((aRole == h2frServerRead || aRole == h2frClientRead) && StreamIdentifier % 2 == 0)
    RaiseH2ConnectionError(h2erPROTOCOL_ERROR, "Received Stream Identifier is Even.");
}

// ---- records ------------------------------------------------------------------

TnyxHTTP2_StreamResponse* TnyxHTTP2_StreamResponses::GetStream(uint32_t aStreamIdentifier) const {
  // The lock covers the lookup only. The pointer survives insertions, since the map holds records
  // by unique_ptr, but it dangles once the stream is deleted or the collection cleared.
  std::lock_guard guard(FLock);
  auto it = FItems.find(aStreamIdentifier);
  return it == FItems.end() ? nullptr : it->second.get();
}

// Call under FLock. A new slot holds a null pointer that the caller must fill before releasing the
// lock, because ConcurrentStreams dereferences every entry.
std::unique_ptr<TnyxHTTP2_StreamResponse>& TnyxHTTP2_StreamResponses::Slot(uint32_t aStreamIdentifier) {
  if (auto it = FItems.find(aStreamIdentifier); it != FItems.end()) return it->second;
  if (FSpareNodes.empty()) return FItems[aStreamIdentifier];
  TItems::node_type node = std::move(FSpareNodes.back());
  FSpareNodes.pop_back();
  // A key can be changed only while its node is outside the map. The insert cannot meet a
  // duplicate, as the lookup above has just failed.
  node.key() = aStreamIdentifier;
  return FItems.insert(std::move(node)).position->second;
}

TnyxHTTP2_StreamResponse& TnyxHTTP2_StreamResponses::AddStream(uint32_t aStreamIdentifier, int64_t aWindowSize) {
  std::lock_guard guard(FLock);
  auto& slot = Slot(aStreamIdentifier);
  if (!slot) {
    slot = std::make_unique<TnyxHTTP2_StreamResponse>(aStreamIdentifier);
    // The window size applies to a new record only; an existing one keeps the window it has
    // already used up in part.
    slot->WindowSize = aWindowSize;
  }
  return *slot;
}

TnyxHTTP2_StreamResponse& TnyxHTTP2_StreamResponses::AddRequest(uint32_t aStreamIdentifier,
                                                                 const TnyxHTTP2Request& aRequest) {
  std::lock_guard guard(FLock);
  auto& slot = Slot(aStreamIdentifier);
  if (!slot) {
    slot = std::make_unique<TnyxHTTP2_StreamResponse>(aStreamIdentifier);
    slot->StreamState = h2ssOpen;
    slot->Pushed = true;
    // Request() makes an empty record here, as no headers are pending, and Assign then fills it.
    slot->Request().Assign(&aRequest);
  }
  return *slot;
}

bool TnyxHTTP2_StreamResponses::DeleteStream(uint32_t aStreamIdentifier) {
  std::lock_guard guard(FLock);
  auto it = FItems.find(aStreamIdentifier);
  if (it == FItems.end()) return false;
  // The record goes now; only the node stays.
  auto node = FItems.extract(it);
  // Its lists keep their room for a next stream's header block.
  auto& record = *node.mapped();
  // clear() keeps a vector's capacity, which is what gets recycled; a list that never allocated is
  // not worth a place. Beyond cKeptSpares the list is freed with its record.
  if (record.Headers.capacity() > 0 && FSpareFields.size() < cKeptSpares) {
    record.Headers.clear();
    FSpareFields.push_back(std::move(record.Headers));
  }
  if (record.HeaderLines.capacity() > 0 && FSpareLines.size() < cKeptSpares) {
    record.HeaderLines.clear();
    FSpareLines.push_back(std::move(record.HeaderLines));
  }
  // Destroys the record while FLock is held, so a DiscardPostStream handler runs under the lock.
  // The stream is already out of the map by then. The kept node must hold null, as Slot hands it
  // out as an empty slot.
  node.mapped().reset();
  if (FSpareNodes.size() < cKeptSpares) FSpareNodes.push_back(std::move(node));
  return true;
}

TnyxHTTP2_HeaderFields TnyxHTTP2_StreamResponses::TakeSpareFields() {
  std::lock_guard guard(FLock);
  if (FSpareFields.empty()) return {};
  TnyxHTTP2_HeaderFields fields = std::move(FSpareFields.back());
  FSpareFields.pop_back();
  return fields;
}

std::vector<String> TnyxHTTP2_StreamResponses::TakeSpareLines() {
  std::lock_guard guard(FLock);
  if (FSpareLines.empty()) return {};
  std::vector<String> lines = std::move(FSpareLines.back());
  FSpareLines.pop_back();
  return lines;
}

int TnyxHTTP2_StreamResponses::ConcurrentStreams() const {
  std::lock_guard guard(FLock);
  int n = 0;
  for (auto& [id, s] : FItems)
    if (s->StreamState == h2ssOpen || s->StreamState == h2ssHalfClosedLocal || s->StreamState == h2ssHalfClosedRemote)
      ++n;
  return n;
}

int TnyxHTTP2_StreamResponses::Count() const {
  std::lock_guard guard(FLock);
  return static_cast<int>(FItems.size());
}

// Each record's destructor runs under the lock and may call its DiscardPostStream. The spare nodes
// and lists stay for later streams.
void TnyxHTTP2_StreamResponses::Clear() {
  std::lock_guard guard(FLock);
  FItems.clear();
}

// ---- DATA queue -----------------------------------------------------------

int64_t TnyxHTTP2_Write_Data_Frames::InitialWindowSize() const {
  std::lock_guard guard(FLock);
  return FInitialWindowSize;
}

int64_t TnyxHTTP2_Write_Data_Frames::ConnectionWindowSize() const {
  std::lock_guard guard(FLock);
  return FConnectionWindowSize;
}

// A stream without an entry has the initial window; asking does not create one.
int64_t TnyxHTTP2_Write_Data_Frames::StreamWindowSize(uint32_t aStreamIdentifier) const {
  std::lock_guard guard(FLock);
  auto it = FStreamWindows.find(aStreamIdentifier);
  return it == FStreamWindows.end() ? FInitialWindowSize : it->second;
}

// Call under FLock. The reference holds until this stream's entry is forgotten or trimmed. Testing
// for an existing entry first saves the spare node for a stream that really needs one.
int64_t& TnyxHTTP2_Write_Data_Frames::WindowOf(uint32_t aStreamIdentifier) {
  if (FSpareWindow.empty() || FStreamWindows.count(aStreamIdentifier))
    return FStreamWindows.try_emplace(aStreamIdentifier, FInitialWindowSize).first->second;
  FSpareWindow.key() = aStreamIdentifier;
  FSpareWindow.mapped() = FInitialWindowSize;
  return FStreamWindows.insert(std::move(FSpareWindow)).position->second;
}

// One spare is kept; storing a new one frees the previous. References obtained from WindowOf for
// this stream must not be used afterwards.
void TnyxHTTP2_Write_Data_Frames::ForgetWindow(uint32_t aStreamIdentifier) {
  if (auto it = FStreamWindows.find(aStreamIdentifier); it != FStreamWindows.end())
    FSpareWindow = FStreamWindows.extract(it);
}

void TnyxHTTP2_Write_Data_Frames::SetInitialWindowSize(int64_t aValue) {
  std::lock_guard guard(FLock);
  // Going from 65535 to 16384 gives a delta of -49151, so a stream with 10000 left drops to -39151
  // and must be credited past zero before it sends again. The connection window is not touched.
  const int64_t delta = aValue - FInitialWindowSize;
  FInitialWindowSize = aValue;
  for (auto& [id, window] : FStreamWindows) {
    window += delta;  // may go negative: the stream waits for credit
    if (window > h2MaxWindowSize) RaiseH2ConnectionError(h2erFLOW_CONTROL_ERROR, RSWindowExceeded);
  }
  SendFrames();
}

void TnyxHTTP2_Write_Data_Frames::AddFrame(TnyxHTTP2_Frame_Data&& aFrame) {
  std::lock_guard guard(FLock);
  if (WriteWhole(aFrame)) return;
  // The payload is taken out first so that Assign meets an empty Data and the body is moved into
  // the queued copy, not duplicated.
  TIdBytes payload = std::move(aFrame.Data);
  aFrame.Data.clear();
  auto copy = std::make_unique<TnyxHTTP2_Frame_Data>(aFrame.FrameRole);
  copy->Assign(aFrame);
  copy->Data = std::move(payload);
  // The queued copy alone holds the body's source now.
  aFrame.Source.reset();
  aFrame.SourceLeft = 0;
  Queue(std::move(copy));
}

void TnyxHTTP2_Write_Data_Frames::AddFrame(const TnyxHTTP2_Frame_Data& aFrame) {
  std::lock_guard guard(FLock);
  auto copy = std::make_unique<TnyxHTTP2_Frame_Data>(aFrame.FrameRole);
  copy->Assign(aFrame);
  Queue(std::move(copy));
}

bool TnyxHTTP2_Write_Data_Frames::WriteWhole(TnyxHTTP2_Frame_Data& aFrame) {
  // Nothing waits and both windows take the whole payload in one frame (the
  // usual small answer): it goes out now, without a queued copy of the frame.
  const size_t size = aFrame.Data.size();
  // A frame may not overtake queued ones or cut into a write in progress. Padded frames, those fed
  // from a Source and those above the frame size go through the queue, where WriteData handles
  // them.
  if (FSending || !FItems.empty() || aFrame.Padded || aFrame.Source || size > MaxWriteFrameSize) return false;
  if (Room && static_cast<int64_t>(size) > Room()) return false;
  const uint32_t id = aFrame.StreamIdentifier;
  int64_t& window = WindowOf(id);
  // An empty frame skips this test, so a bare END_STREAM goes out even when a window is zero or
  // negative.
  if (size > 0 && static_cast<int64_t>(size) > std::min(window, FConnectionWindowSize)) return false;
  uint8_t header[9];
  H2WriteFrameHeader(header, static_cast<uint32_t>(size), h2ftDATA, aFrame.EndStream ? h2flEND_STREAM : 0, id);
  const TIdByteSpan parts[2] = {TIdByteSpan(header, 9), TIdByteSpan(aFrame.Data)};
  // The credit is spent before the write, so a callback that re-enters the queue sees the reduced
  // windows. The reference must be used before ForgetWindow removes the entry.
  window -= static_cast<int64_t>(size);
  FConnectionWindowSize -= static_cast<int64_t>(size);
  if (aFrame.EndStream) ForgetWindow(id);
  // While this is set, a frame added from inside OnWriteBytes is queued, and sent after the write
  // returns. It must be reset on an exception too, or no later call would send anything.
  FSending = true;
  try {
    // The header is a local array and the payload belongs to aFrame, so the parts are valid only
    // during the call.
    if (OnWriteBytes) OnWriteBytes(aFrame, TnyxHTTP2WriteParts(parts, size ? 2 : 1));
  } catch (...) {
    FSending = false;
    throw;
  }
  FSending = false;
  aFrame.Data.clear();
  // What a write queued meanwhile.
  if (!FItems.empty()) SendFrames();
  return true;
}

void TnyxHTTP2_Write_Data_Frames::Queue(std::unique_ptr<TnyxHTTP2_Frame_Data> aCopy) {
  aCopy->MaxWriteFrameSize = MaxWriteFrameSize;
  aCopy->ResetWriteOffset();
  // The handler is looked up at each write, so replacing OnWriteBytes also affects frames already
  // queued. The lambda captures this, so the queue object must stay in place while it holds
  // frames.
  aCopy->OnWriteBytes = [this](TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts) {
    if (OnWriteBytes) OnWriteBytes(aSender, aParts);
  };
  WindowOf(aCopy->StreamIdentifier);
  FItems.push_back(std::move(aCopy));
  SendFrames();
}

void TnyxHTTP2_Write_Data_Frames::CreditWindow(uint32_t aStreamIdentifier, uint32_t aIncrement) {
  std::lock_guard guard(FLock);
  if (aStreamIdentifier == 0) {
    // Tested before adding, in 64 bits: 2147483000 plus 1000 is refused as above 2147483647 and
    // the window keeps its value.
    if (FConnectionWindowSize + aIncrement > h2MaxWindowSize)
      RaiseH2ConnectionError(h2erFLOW_CONTROL_ERROR, RSWindowExceeded);
    FConnectionWindowSize += aIncrement;
  } else {
    int64_t& window = WindowOf(aStreamIdentifier);
    if (window + aIncrement > h2MaxWindowSize) {
      // This removes the window entry as well, so the reference is dead from here on.
      DropStream(aStreamIdentifier);
      RaiseH2StreamError(h2erFLOW_CONTROL_ERROR, RSWindowExceeded, aStreamIdentifier);
    }
    window += aIncrement;
    // Trimming may erase this very stream's entry, so it comes after the last use of the
    // reference.
    TrimIdleWindows();
  }
  SendFrames();
}

void TnyxHTTP2_Write_Data_Frames::SendFrames() {
  std::lock_guard guard(FLock);
  if (FSending) return;  // a write that calls back in; the outer loop goes on
  FSending = true;
  try {
    // Streams with an earlier item still waiting keep their own order.
    std::set<uint32_t> blocked;
    for (auto it = FItems.begin(); it != FItems.end();) {
      auto& frame = **it;
      const uint32_t id = frame.StreamIdentifier;
      if (blocked.count(id)) {
        ++it;
        continue;
      }
      int64_t& window = WindowOf(id);
      int64_t remaining = frame.Remaining();
      if (remaining > 0) {
        int64_t left = remaining;
        bool full = false;
        // A piece at a time while the transport has room: what the windows
        // allow may be far more than the socket holds.
        for (;;) {
          const int64_t room = Room ? Room() : INT64_MAX;
          if (room <= 0) {
            full = true;
            break;
          }
          // With 30 octets queued, a stream window of 10 and a connection window of 100, cap is
          // 10: 20 octets stay queued and the windows become 0 and 90.
          const int64_t cap = std::min({window, FConnectionWindowSize, room});
          // The walk goes on even when the connection window is spent, since empty frames of other
          // streams can still be sent.
          if (cap <= 0) break;
          left = frame.WriteData(cap);
          window -= remaining - left;
          FConnectionWindowSize -= remaining - left;
          remaining = left;
          // When cap equals room the transport was the limit, so Room is asked again; otherwise a
          // window was the limit and another round would gain nothing.
          if (left == 0 || cap != room) break;
        }
        // The transport is full: every stream waits for its drain.
        if (full) break;
        if (left > 0) {
          blocked.insert(id);
          ++it;
          continue;
        }
      } else {
        frame.WriteData(0);  // an empty DATA frame (END_STREAM) needs no credit
      }
      // The END_STREAM frame is the stream's last use of its window. The frame leaves the queue
      // only once fully written, so an exception leaves it queued.
      if (frame.EndStream) ForgetWindow(id);
      it = FItems.erase(it);
    }
  } catch (...) {
    FSending = false;
    throw;
  }
  FSending = false;
}

void TnyxHTTP2_Write_Data_Frames::DropStream(uint32_t aStreamIdentifier) {
  std::lock_guard guard(FLock);
  // The connection window needs no refund, because octets are charged only when written.
  std::erase_if(FItems, [&](const auto& f) { return f->StreamIdentifier == aStreamIdentifier; });
  ForgetWindow(aStreamIdentifier);
}

void TnyxHTTP2_Write_Data_Frames::TrimIdleWindows() {
  // Credit for streams with nothing queued is kept for a bounded number of
  // streams: a peer cannot grow this map with updates for closed streams.
  if (FStreamWindows.size() <= MaxIdleWindows + FItems.size()) return;
  std::set<uint32_t> busy;
  for (auto& f : FItems) busy.insert(f->StreamIdentifier);
  // The map is ordered by id, so the lowest idle ids go first. With a limit of 4096 and 3 frames
  // queued, nothing happens up to 4099 entries; at 4100 idle ones are erased until 4096 remain.
  for (auto it = FStreamWindows.begin(); it != FStreamWindows.end() && FStreamWindows.size() > MaxIdleWindows;) {
    if (busy.count(it->first))
      ++it;
    else
      it = FStreamWindows.erase(it);
  }
}

size_t TnyxHTTP2_Write_Data_Frames::Count() const {
  std::lock_guard guard(FLock);
  return FItems.size();
}

size_t TnyxHTTP2_Write_Data_Frames::HeldBytes() const {
  std::lock_guard guard(FLock);
  size_t n = 0;
  for (auto& f : FItems) {
    n += f->Buffered();
    if (f->Source && dynamic_cast<const TCustomMemoryStream*>(f->Source.get())) n += size_t(f->SourceLeft);
  }
  return n;
}

bool TnyxHTTP2_Write_Data_Frames::Holds(uint32_t aStreamIdentifier) const {
  std::lock_guard guard(FLock);
  return std::any_of(FItems.begin(), FItems.end(), [&](const auto& f) { return f->StreamIdentifier == aStreamIdentifier; });
}

size_t TnyxHTTP2_Write_Data_Frames::QueuedBytes() const {
  std::lock_guard guard(FLock);
  size_t n = 0;
  // An empty DATA frame adds nothing, so the sum can be 0 while Count is not.
  for (auto& f : FItems) n += static_cast<size_t>(f->Remaining());
  return n;
}

// The first matching line wins and case matters. Requiring '=' right after the name keeps "accept"
// from matching "accept-encoding=gzip", and any later '=' stays in the value. A field with an
// empty value looks like an absent one. The view lasts only while aLines is unchanged.
std::string_view HTTP2HeaderValue(const std::vector<String>& aLines, std::string_view aName) {
  for (const String& line : aLines)
    if (line.size() > aName.size() && line.compare(0, aName.size(), aName) == 0 && line[aName.size()] == '=')
      return std::string_view(line).substr(aName.size() + 1);
  return {};
}

}  // namespace nyx
