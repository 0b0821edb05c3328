// The HTTP/2 session of a server connection (RFC 9113): once the server has
// recognised the client's preface, a connection with the trpHTTP2
// transport reads its input through HTTP2FrameRead and writes every frame
// through HTTP2FrameWrite (http/nyxHTTP2_Frame.h). The session answers
// SETTINGS and PING, applies WINDOW_UPDATE credits, turns protocol errors
// into GOAWAY (and a disconnect) or RST_STREAM, reports each complete
// request through OnHTTP2Request and writes responses, redirects,
// status-only answers and push promises.
//
// Threads: the reading thread feeds the session (DoHTTP2ReadData): the
// input is read where it lies, under the session's lock; the requests that
// completed during that read are collected, and their handlers run after the
// lock is left. Responses are normally written from them. Every use of the
// writing engine (its header coder, its id counter, its DATA queue) is under
// the session's lock; frames leave through DoHTTP2SendBytes, which never
// waits for the peer. The frames written while one read is handled (the
// answers to a burst of requests) leave together at its end, in one write
// rather than one per frame. Lock order: session lock, DATA queue lock, main
// lock.
//
// Bounds besides the engine's own (concurrent streams, CONTINUATION floods,
// rapid reset, SETTINGS and PING floods): a body given as a stream larger
// than one window is read only as the peer's windows open, so a peer that
// asks and never reads costs no memory for it. Response octets held in
// memory for a peer are bounded per connection (HTTP2MaxQueuedBytes: a
// further response ends the connection with ENHANCE_YOUR_CALM), for all
// connections together (HTTP2MaxHeldBytesTotal: a further response is
// refused with RST_STREAM REFUSED_STREAM, said on standard error and
// through OnHTTP2OutputRefused) and in time (HTTP2StallTimeOut without
// progress ends it with ENHANCE_YOUR_CALM, checked by DoHTTP2Housekeeping).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "http/nyxHTTP2_Frame.h"
#include "platform/SharedEvent.h"
#include "platform/StringList.h"
#include "websocket/nyxWebSocket_Classes.h"

namespace nyx {

class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TnyxWSConnection_Base_HTTP2;

inline constexpr const char* RSH2ServerBanner = "nyxWebSockets 4.6.1";
inline constexpr const char* RSH2FirstFrameSettings = "First frame received must be settings.";
inline constexpr const char* RSH2WindowStalled = "Flow-control window stalled.";
inline constexpr const char* RSH2QueueLimit = "Queued response data over the limit.";

// aHeaders: "name=value" lines; aBody: the request's DATA octets or nullptr
// when none came; aPostStream: the body sink of the post-stream events.
using TnyxWSOnHTTP2Request =
    TSharedEvent<void(TnyxWSConnection_Base_HTTP2* aConnection, const std::vector<String>& aHeaders,
                       const TIdBytes* aBody, uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                       TStream* aPostStream)>;

class TnyxWSConnection_Base_HTTP2 : public TnyxWSConnection_Abstract {
  NYX_CLASSNAME(TnyxWSConnection_Base_HTTP2)
 public:
  TnyxWSConnection_Base_HTTP2();
  ~TnyxWSConnection_Base_HTTP2() override;

  bool SettingsReceived = false;
  bool SettingsSent = false;
  TnyxWSOnHTTP2Request OnHTTP2Request;
  // Push promises are sent only when this side and the peer allow them.
  bool HTTP2EnablePush = true;
  size_t HTTP2MaxQueuedBytes = size_t(64) << 20;
  int32_t HTTP2StallTimeOut = 30000;
  // Response octets all sessions of the process hold in memory for their
  // peers, together; 256 MiB unless set.
  static std::atomic<size_t> HTTP2MaxHeldBytesTotal;
  static size_t HTTP2HeldBytesTotal();
  // A response refused over HTTP2MaxHeldBytesTotal (aHeldTotal: the octets
  // held then).
  TSharedEvent<void(TnyxWSConnection_Base_HTTP2* aConnection, uint32_t aStream, size_t aHeldTotal)>
      OnHTTP2OutputRefused;

  // Made on first use, owned.
  TnyxHTTP2_Frame& HTTP2FrameRead();
  TnyxHTTP2_Frame& HTTP2FrameWrite();
  TStringList* HTTP2PushPromisePendingRequests();
  // The peer's ENABLE_PUSH, and ours.
  bool HTTP2PushAllowed() const { return HTTP2EnablePush && FPeerEnablePush; }
  // The request stream whose handler runs now (0 outside one): replies
  // without a stream of their own go there.
  uint32_t HTTP2CurrentStream() const { return FCurrentStream; }

  // ---- reading ----
  // Everything the input buffer holds into the reading engine; protocol
  // errors are answered on the wire (GOAWAY and a disconnect, or
  // RST_STREAM). Other errors end the session with GOAWAY INTERNAL_ERROR
  // and pass on.
  virtual void DoHTTP2ReadData();
  // Reports the promised requests still pending (after each read).
  void DoHTTP2ReportPushPromises();
  // Between reads: ends a session whose queued DATA made no progress for
  // HTTP2StallTimeOut. True while DATA waits for the peer's credit.
  bool DoHTTP2Housekeeping();

  // ---- writing ----
  virtual void DoHTTP2SendSettings();
  virtual void DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const String& aDebugData);
  // The response record on aStreamIdentifierPush when positive, else on
  // aStreamIdentifierRequest; aPushLinks are promised after its HEADERS.
  virtual void DoHTTP2WriteResponse(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                                    uint32_t aStreamIdentifierPush, uint32_t aStreamIdentifierRequest,
                                    const std::vector<String>* aPushLinks);
  // The parts of a response whose handler writes it itself: the record's
  // HEADERS alone (END_STREAM with aEndStream; returns the stream written
  // on), then any number of bodies and the end.
  virtual uint32_t DoHTTP2WriteResponseHead(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                                            uint32_t aStreamIdentifierPush, uint32_t aStreamIdentifierRequest,
                                            const std::vector<String>* aPushLinks, bool aEndStream);
  // The record's content stream (taken when the record frees it, then
  // read as the windows open; at most aLength octets from position 0, all
  // when negative) or else its ContentText, as DATA on aStream; the record
  // is left with neither. Returns the octets queued.
  virtual int64_t DoHTTP2WriteResponseBody(TIdHTTPResponseInfo* AResponseInfo, uint32_t aStream,
                                           uint32_t aStreamIdentifierRequest, int64_t aLength, bool aEndStream);
  // END_STREAM on aStream, after the DATA it has queued.
  virtual void DoHTTP2EndStream(uint32_t aStream, uint32_t aStreamIdentifierRequest);
  // Takes aStream (freed here).
  virtual void DoHTTP2WriteResponseStream(TStream* aStream, const String& aContentType, uint32_t aStreamIdentifier,
                                          const TStrings* aHeaders);
  virtual void DoHTTP2WriteResponseText(const String& aText, const String& aContentType,
                                        uint32_t aStreamIdentifier, const TStrings* aHeaders);
  virtual void DoHTTP2WriteRedirect(const String& aLocation, const TStrings* aHeaders, uint32_t aStreamIdentifier);
  // A stream of 0 takes the current request's stream.
  virtual void DoHTTP2WriteStatus(int32_t aStatus, uint32_t aStreamIdentifier);
  virtual void DoHTTP2WritePushPromise(const String& aPath, const String& aAuthority);
  virtual void DoHTTP2PushPromiseRequest(uint32_t aStreamIdentifier);
  void DoHTTP2WriteRSTStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode);

 protected:
  // Where every frame goes: one write, never waiting for the peer.
  virtual void DoHTTP2SendBytes(TnyxHTTP2WriteParts aParts);
  // The input as it lies in the connection's buffer (empty: none, or the
  // connection cannot lend it and ReadBytes copies it), and its removal.
  virtual TIdByteSpan HTTP2InputView();
  // Octets the transport takes now for DATA (TnyxHTTP2_Write_Data_Frames::
  // Room); by default no bound.
  virtual int64_t DoHTTP2Room() { return INT64_MAX; }
  virtual void HTTP2ConsumeInput(size_t aCount);
  // After our GOAWAY, before the disconnect: lets the peer read it. True
  // when the owner's later passes end the connection (DoHTTP2DrainStep)
  // instead of the disconnect now.
  virtual bool DoHTTP2DrainAfterGoAway() { return false; }
  // One pass of such a drain, between reads: false once it is over.
  virtual bool DoHTTP2DrainStep() { return false; }
  // Draining after our GOAWAY: input is read away, up to this point.
  bool FH2Draining = false;
  bool FH2DrainShut = false;
  size_t FH2Drained = 0;
  uint64_t FH2DrainUntil = 0;
  // Drops the session's engines and buffers (the connection is gone).
  void HTTP2Release();

  virtual void DoHTTP2WriteBytes(TnyxHTTP2_Frame_Base& aSender, TnyxHTTP2WriteParts aParts);
  virtual void DoHTTP2PromisedStreamId(uint32_t& aStreamIdentifier);
  virtual void DoHTTP2ReadStreamResponse(TnyxHTTP2_StreamResponse& aStream);
  virtual void DoHTTP2ReadFrameSettings(TnyxHTTP2_Frame_Settings& aFrame);
  virtual void DoHTTP2ReadFramePing(TnyxHTTP2_Frame_Ping& aFrame);
  virtual void DoHTTP2ReadFrameWindowUpdate(TnyxHTTP2_Frame_WindowUpdate& aFrame);
  virtual void DoHTTP2ReadFrameRSTStream(TnyxHTTP2_Frame_RSTStream& aFrame);
  // The first-frame check of the other frame types.
  void CheckFirstFrame();

 private:
  // HEADERS on aStream holding aLines (END_HEADERS; END_STREAM with
  // aEndStream); then, when aBody (taken), DATA with END_STREAM (queued).
  void WriteHeadersAndBody(uint32_t aStream, const std::vector<String>& aLines, bool aEndStream, TStream* aBody);
  void QueueData(uint32_t aStream, uint32_t aStreamRequest, TIdBytes&& aBody, bool aEndStream);
  // aLength octets of aSource (taken; all when negative) are read as the
  // windows open; small ones at once.
  void QueueSource(uint32_t aStream, uint32_t aStreamRequest, TStream* aSource, int64_t aLength, bool aEndStream);
  // After a body went into the queue: the process-wide bound.
  void CheckHeldTotal(uint32_t aStream);
  // Brings this session's share of the process-wide total up to date.
  void SyncHeldBytes();
  // Sends what the current read collected (under the session's lock).
  void FlushHTTP2Batch();
  // Ends a read that failed: what was answered goes, then GOAWAY.
  void FailHTTP2Read(Th2ErrorCodes aErrorCode);

  // The session's engines, buffers and lock, made by its first use: a
  // WebSocket connection never needs them.
  struct TH2Session;
  TH2Session& H2() const;
  TH2Session* H2IfMade() const { return FH2Session.load(std::memory_order_acquire); }
  mutable std::atomic<TH2Session*> FH2Session{nullptr};
  bool FPeerEnablePush = true;
  uint32_t FCurrentStream = 0;
};

}  // namespace nyx
