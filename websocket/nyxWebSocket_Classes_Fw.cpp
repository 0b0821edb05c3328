#include "websocket/nyxWebSocket_Classes_Fw.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

#include "framework/nyxFw_IOHandler_IO.h"
#include "framework/nyxFw_IOHandler_IO_IOCP.h"
#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdInputWait.h"
#include "framework/nyxIdStackBSDBase.h"
#include "framework/nyxIdTCPConnection.h"
#include "platform/Format.h"
#include "platform/OSUtils.h"
#include "platform/Owned.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdSSL.h"
#include "websocket/nyxWebSocket_Connection_Internal.h"
#include "websocket/nyxWebSocket_FrameCodec.h"
#include "websocket/nyxWebSocket_TCPClient.h"

namespace nyx {

namespace {

constexpr const char* RSWSServerLine = "Server: nyxWebSockets 4.6.1";

// A header line or URL as one line: CR and LF would end it early.
String OneLine(String aText) {
  for (char& c : aText)
    if (c == '\r' || c == '\n') c = ' ';
  return aText;
}

}  // namespace

using wsconnection::RSWSWriteError;
using wsconnection::StreamView;
using wsconnection::TextBytes;

// ---- framework-bound connection ---------------------------------------------------

TnyxWSConnection_Fw::TnyxWSConnection_Fw() = default;
TnyxWSConnection_Fw::~TnyxWSConnection_Fw() = default;

void TnyxWSConnection_Fw::BeforeDestruction() {
  DetachTCPConnection();
  HTTP2Release();
  TnyxWSConnection_Base_Fw::BeforeDestruction();
}

void TnyxWSConnection_Fw::DropTCPConnection() {
  std::lock_guard keep(FDisconnectLock);
  std::lock_guard guard(*this);
  FTCPConnection.store(nullptr, std::memory_order_release);
}

void TnyxWSConnection_Fw::TransportGone() {
  std::lock_guard guard(FLinkLock);
  FWatched = nullptr;
  DropTCPConnection();
}

void TnyxWSConnection_Fw::DetachTCPConnection() {
  for (;;) {
    std::unique_lock guard(FLinkLock);
    // The framework connection lives while FWatched is set: its notice
    // clears it under this lock before the memory goes.
    if (!FWatched || FWatched->ClearTransportWatch(this)) {
      FWatched = nullptr;
      break;
    }
    // Its notice is under way on the owning thread and waits for the lock.
    guard.unlock();
    std::this_thread::yield();
  }
  DropTCPConnection();
}

void TnyxWSConnection_Fw::SetTCPConnection(TIdTCPConnection* aValue) {
  DetachTCPConnection();
  if (!aValue) return;
  aValue->SetTransportWatch(this);
  {
    std::lock_guard guard(FLinkLock);
    FWatched = aValue;
  }
  FTCPConnection.store(aValue, std::memory_order_release);
  // The owner of the framework connection reads it until ReadData says
  // otherwise.
  FReadingThread.store(std::this_thread::get_id());
  try {
    if (TIdIOHandlerSocket* socket = aValue->Socket())
      if (TIdSocketHandle* binding = socket->Binding()) {
        FIP = binding->PeerIP();
        FPort = binding->PeerPort();
        FLocalIP = binding->IP();
        FLocalPort = binding->Port();
        FIPVersion = binding->IPVersion() == Id_IPv6 ? ipV6 : ipV4;
      }
  } catch (...) {
    // Addresses stay empty.
  }
}

bool TnyxWSConnection_Fw::Active() {
  TIdTCPConnection* tcp = TCPConnection();
  if (!tcp || !tcp->IOHandler()) return false;
  try {
    return tcp->Connected();
  } catch (...) {
    return false;
  }
}

bool TnyxWSConnection_Fw::OnReadingThread() const {
  const std::thread::id reader = FReadingThread.load();
  return reader == std::thread::id() || reader == std::this_thread::get_id();
}

void TnyxWSConnection_Fw::SendFramePartsLocked(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                                               std::shared_ptr<const void> aKeep) {
  const TIdOutboundPart parts[] = {{aHeader, nullptr}, {aPayload, std::move(aKeep)}};
  SendPartsLocked(parts);
}

void TnyxWSConnection_Fw::SendPartsLocked(std::span<const TIdOutboundPart> aParts) {
  assert(MainLockHeld());
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return;
  // A failed write may have cut a frame: nothing sound can follow it, on
  // any handler (a socket's is also shut down below).
  if (FWriteFailed.load()) throw TnyxWSException(Format(RSWSWriteError, {String(RSNotConnected)}));
  size_t size = 0;
  for (const TIdOutboundPart& part : aParts) size += part.Bytes.size();
  try {
    // A small frame of the connection this engine thread runs waits for the
    // thread's batch, as a small HTTP answer does: the replies of one round
    // leave together. Frames to others go now: the writer may wait for
    // their answer (a client it drives, WriteAndWaitData).
    std::optional<TIdOutboundDefer> defer;
    if (size <= TIdOutboundBatch::MaxDeferredWrite && TnyxFw_IO_Engine_IOCP_Base::RunsHere(io)) defer.emplace();
    DoLogWriteBegin();
    io->WriteQueued(aParts);
    DoLogWriteEnd();
  } catch (const Exception& e) {
    // A frame may have been cut off midway (a send time-out, a reset peer):
    // nothing sound can follow it. The socket is shut down, so the reading
    // thread ends the connection and closes it.
    FWriteFailed.store(true);
    SetDisconnected(true);
    try {
      io->WriteBufferClear();
      // Only a shut-down: a client's Disconnect joins its reading thread,
      // which may be waiting for this lock.
      auto* socket = dynamic_cast<TIdIOHandlerSocket*>(io);
      TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
      auto* bsd = dynamic_cast<TIdStackBSDBase*>(StackInstance());
      if (binding && binding->HandleAllocated() && bsd) bsd->ShutdownSocket(binding->Handle(), Id_SD_BOTH);
    } catch (...) {
    }
    if (dynamic_cast<const TnyxWSException*>(&e)) throw;
    throw TnyxWSException(Format(RSWSWriteError, {e.Message()}));
  }
  AddSendBytes(int64_t(size));
}

void TnyxWSConnection_Fw::RemoveInput(size_t aCount) {
  if (!aCount) return;
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return;
  io->InputBuffer()->Remove(int32_t(std::min<size_t>(aCount, size_t(io->InputBuffer()->Size()))));
  AddRecBytes(int64_t(aCount));
}

bool TnyxWSConnection_Fw::WaitForInput(size_t aCount, uint64_t aDeadline) {
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
  const TIdInputWait result = WaitForInputUntil(*io, aCount, aDeadline);
  if (result == iwClosed) EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
  // A buffer at its limit cannot grow to aCount: as good as the time running out.
  return result == iwReady;
}

int32_t TnyxWSConnection_Fw::GetInputBufferSize() {
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  return io ? io->InputBuffer()->Size() : 0;
}

void TnyxWSConnection_Fw::ReadBytes(TIdBytes& aBuffer, int32_t aCount) {
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io || aCount <= 0) return;
  const auto view = io->InputBuffer()->View();
  const size_t n = std::min(size_t(aCount), view.size());
  aBuffer.insert(aBuffer.end(), view.begin(), view.begin() + long(n));
  RemoveInput(n);
}

void TnyxWSConnection_Fw::WriteBytes(const TIdBytes& aBuffer) { SendRaw(aBuffer); }

void TnyxWSConnection_Fw::WriteLn(const String& aText) {
  static const uint8_t cCRLF[] = {'\r', '\n'};
  SendFrameParts(TextBytes(aText), cCRLF);
}

void TnyxWSConnection_Fw::WriteBufferOpen() {
  std::lock_guard guard(*this);
  if (TIdTCPConnection* tcp = TCPConnection())
    if (TIdIOHandler* io = tcp->IOHandler()) {
      DoLogWriteBegin();
      io->WriteBufferOpen();
    }
}

void TnyxWSConnection_Fw::WriteBufferFlush() {
  std::lock_guard guard(*this);
  if (TIdTCPConnection* tcp = TCPConnection())
    if (TIdIOHandler* io = tcp->IOHandler()) io->WriteBufferFlush();
}

void TnyxWSConnection_Fw::WriteBufferClose() {
  std::lock_guard guard(*this);
  if (TIdTCPConnection* tcp = TCPConnection())
    if (TIdIOHandler* io = tcp->IOHandler()) {
      io->WriteBufferClose();
      DoLogWriteEnd();
    }
}

void TnyxWSConnection_Fw::ClearInputBuffer() {
  if (!OnReadingThread()) return;
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (io && io->InputBuffer()->Size() > 0) io->InputBuffer()->Clear();
}

void TnyxWSConnection_Fw::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  // The framework connection cannot be freed meanwhile: its owner detaches
  // it first, which waits for this lock.
  std::lock_guard keep(FDisconnectLock);
  // A client's read thread is stopped (joined) first and without the main
  // lock: a handler it runs may need that lock before it can end.
  if (auto* client = dynamic_cast<TnyxIdTCPClient*>(TCPConnection()); client && client->IOHandler()) {
    SetDisconnected(true);
    try {
      client->StopReading();
    } catch (const EIdSilentException&) {
      if (RaiseDisconnectExceptions) throw;
    }
  }
  std::lock_guard guard(*this);
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return;
  SetDisconnected(true);
  try {
    io->WriteBufferClear();
    ClearInputBuffer();
    // Disconnect only shuts the socket down from a foreign thread; its
    // owner closes it (and nothing is freed here).
    if (!aCallOnDisconnectIfClosed || io->Opened()) tcp->Disconnect(false);
  } catch (const EIdSilentException&) {
    if (RaiseDisconnectExceptions) throw;
  }
}

void TnyxWSConnection_Fw::SendHTTP(const TStringList& aLines, std::span<const uint8_t> aBody) {
  String head;
  for (int i = 0; i < aLines.Count(); ++i) head += OneLine(aLines[i]) + "\r\n";
  SendFrameParts(TextBytes(head), aBody);
}

void TnyxWSConnection_Fw::DoAfterReadData() {
  if (Transport() != trpHTTP2 || Disconnected()) return;
  DoHTTP2ReportPushPromises();
  DoHTTP2Housekeeping();
}

void TnyxWSConnection_Fw::DoHTTP2SendBytes(TnyxHTTP2WriteParts aParts) {
  // Header and payload of one frame go as they are; more parts (a DATA run,
  // a header block with CONTINUATION) in one block.
  if (aParts.size() <= 2) {
    SendFrameParts(aParts.empty() ? TIdByteSpan() : aParts[0], aParts.size() > 1 ? aParts[1] : TIdByteSpan());
    return;
  }
  auto joined = std::make_shared<TIdBytes>(H2JoinParts(aParts));
  SendRaw(*joined, joined);
}

namespace {

// How long and how much a drain after our GOAWAY reads away at most.
constexpr uint64_t cH2DrainMs = 1000;
constexpr size_t cH2DrainBytes = size_t(256) << 10;

// Our side ends once our last frames have left (under TLS the session's
// own close ends it).
bool ShutOurSide(TIdIOHandlerSocket& aIO, TIdStack* aStack) {
  const auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(&aIO);
  if (tls && !tls->PassThrough()) return true;
  if (aIO.FlushOutbound() > 0) return false;
  if (auto* bsd = dynamic_cast<TIdStackBSDBase*>(aStack)) bsd->ShutdownSocket(aIO.Binding()->Handle(), Id_SD_SEND);
  return true;
}

}  // namespace

int64_t TnyxWSConnection_Fw::DoHTTP2Room() {
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return INT64_MAX;
  const std::shared_ptr<TIdOutbound> queue = io->PacingQueue();
  size_t queued = queue ? queue->Queued() : 0;
  if (queued > TIdOutbound::HighWater) {
    // An engine ends the run above the mark and runs the connection again
    // once the queue drained; a connection's own thread waits for it.
    if (TnyxFw_IO_Link::Of(io)) return 0;
    io->AwaitOutputRoom();
    queued = queue->Queued();
  }
  // Up to just past the mark: a queue the socket does not empty then
  // stands above it, which is what pauses an engine's connection.
  return int64_t(TIdOutbound::HighWater + 1 - std::min(queued, TIdOutbound::HighWater));
}

TIdByteSpan TnyxWSConnection_Fw::HTTP2InputView() {
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  return io ? io->InputBuffer()->View() : TIdByteSpan();
}

bool TnyxWSConnection_Fw::DoHTTP2DrainAfterGoAway() {
  // A socket closed with unread input is reset by the kernel, and the peer
  // may lose our GOAWAY with it (a flood is never read to its end). So our
  // side ends first and what still comes is read away, bounded, before the
  // owner closes. Only the owner may do this.
  if (!OnReadingThread()) return false;
  TIdTCPConnection* tcp = TCPConnection();
  auto* io = tcp ? dynamic_cast<TIdIOHandlerSocket*>(tcp->IOHandler()) : nullptr;
  if (!io || !io->BindingAllocated()) return false;
  const uint64_t deadline = CurrentTicks() + cH2DrainMs;
  // The engine's thread may not wait: its passes go on reading, each one a
  // drain step, until the drain is over.
  if (dynamic_cast<TnyxFw_IO_Link*>(io)) {
    FH2Draining = true;
    FH2Drained = 0;
    FH2DrainShut = false;
    FH2DrainUntil = deadline;
    DoHTTP2DrainStep();
    return true;
  }
  bool shut = false;
  size_t discarded = 0;
  try {
    for (;;) {
      if (!shut) shut = ShutOurSide(*io, StackInstance());
      const int32_t held = io->InputBuffer()->Size();
      if (held > 0) {
        discarded += size_t(held);
        io->InputBuffer()->Clear();
      }
      const uint64_t now = CurrentTicks();
      if (discarded >= cH2DrainBytes || now >= deadline) return false;
      if (!io->CheckForDataOnSource(int32_t(std::min<uint64_t>(deadline - now, 50))) &&
          io->InputBufferIsEmpty() && (io->ClosedGracefully() || !io->Opened()))
        return false;
    }
  } catch (...) {
    // The peer went: nothing more to wait for.
  }
  return false;
}

bool TnyxWSConnection_Fw::DoHTTP2DrainStep() {
  TIdTCPConnection* tcp = TCPConnection();
  auto* io = tcp ? dynamic_cast<TIdIOHandlerSocket*>(tcp->IOHandler()) : nullptr;
  auto* link = dynamic_cast<TnyxFw_IO_Link*>(io);
  bool over = !link || !io->BindingAllocated() || !io->Opened() || io->ClosedGracefully();
  try {
    if (!over && !FH2DrainShut) FH2DrainShut = ShutOurSide(*io, StackInstance());
    if (!over) {
      FH2Drained += size_t(std::max(io->InputBuffer()->Size(), 0));
      io->InputBuffer()->Clear();
    }
  } catch (...) {
    over = true;
  }
  if (over || FH2Drained >= cH2DrainBytes || CurrentTicks() >= FH2DrainUntil) {
    FH2Draining = false;
    Disconnect();
    return false;
  }
  link->WakeAfter(20);
  return true;
}

void TnyxWSConnection_Fw::WriteHTTPStatus(int32_t aCode, const String& aText, const TStrings* aHeaders) {
  FHTTPAnswers.fetch_add(1, std::memory_order_relaxed);
  if (Transport() == trpHTTP2) {
    DoHTTP2WriteStatus(aCode, 0);
    return;
  }
  TStringList lines;
  lines.Add(Format("HTTP/1.1 %d %s", {aCode, aText}));
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) lines.Add((*aHeaders)[i]);
  lines.Add("");
  SendHTTP(lines);
}

void TnyxWSConnection_Fw::WriteHTTPRedirect(const String& aURL, const TStrings* aHeaders) {
  FHTTPAnswers.fetch_add(1, std::memory_order_relaxed);
  if (Transport() == trpHTTP2) {
    DoHTTP2WriteRedirect(aURL, aHeaders, 0);
    return;
  }
  TStringList lines;
  lines.Add("HTTP/1.1 302 Moved Temporarily");
  lines.Add("Connection: close");
  lines.Add("Location: " + aURL);
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) lines.Add((*aHeaders)[i]);
  lines.Add(RSWSServerLine);
  lines.Add("");
  SendHTTP(lines);
}

void TnyxWSConnection_Fw::WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t aStreamId,
                                            const TStrings* aHeaders) {
  FHTTPAnswers.fetch_add(1, std::memory_order_relaxed);
  if (Transport() == trpHTTP2) {
    DoHTTP2WriteResponseStream(aStream, aContentType, uint32_t(std::max(aStreamId, 0)), aHeaders);
    return;
  }
  TOwned<TStream> owned(aStream);
  TStringList lines;
  lines.Add("HTTP/1.1 200 OK");
  lines.Add("Cache-Control: no-cache");
  lines.Add("Content-Type: " + aContentType);
  if (!AltSvc.empty()) lines.Add(AltSvc);
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) lines.Add((*aHeaders)[i]);
  lines.Add(RSWSServerLine);
  lines.Add("");
  TIdBytes scratch;
  SendHTTP(lines, StreamView(aStream, scratch));
}

void TnyxWSConnection_Fw::ReadData(bool aRequireMask) {
  if (!Enabled()) {
    DoHandShake();
    FState = 0;
    return;
  }
  FReadingThread.store(std::this_thread::get_id());
  for (;;) {
    TIdTCPConnection* tcp = TCPConnection();
    TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
    if (!io || Disconnected() || MustDisconnect()) break;
    if (io->InputBufferIsEmpty()) {
      // No more messages while our answers wait above the queue's mark: a
      // peer that sends ahead is slowed by TCP, not dropped by the bound.
      // An engine pauses the connection instead of waiting here.
      if (!TnyxFw_IO_Link::Of(io) && io->OutputBusy()) io->AwaitOutputRoom();
      // The only wait: for more input, at most ReadTimeOut.
      if (!io->CheckForDataOnSource(ReadTimeOut) && io->InputBufferIsEmpty()) {
        if (io->ClosedGracefully() || !io->Opened()) DoDisconnect();
        break;
      }
      continue;
    }
    const auto input = io->InputBuffer()->View();
    switch (Transport()) {
      case trpTCP: ReadTCP(input); break;
      case trpRFC8441: ReadRFC8441(input); break;
      case trpHTTP2: DoHTTP2ReadData(); break;
      default:
        if (Specification == spHixie76)
          ReadHixie76(input);
        else
          ReadRFC6455(input, aRequireMask);
        break;
    }
  }
  DoAfterReadData();
}

}  // namespace nyx
