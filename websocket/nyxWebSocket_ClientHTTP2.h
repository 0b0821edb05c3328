// The client's HTTP/2 session of a WebSocket over HTTP/2 (RFC 8441): one
// extended CONNECT stream that carries the RFC 6455 frames both ways.
//
// Sans-I/O over the HTTP/2 engines of http/: Feed takes received octets up
// to the end of the frame they belong to (so a step never reads past the
// frame that settles the handshake), checks and answers them (SETTINGS ACK,
// PING ACK, WINDOW_UPDATE for what was read) and keeps the DATA of our
// stream in Tunnel for the owner's WebSocket reader. Everything written
// leaves through OnWrite, one gather write per call.
//
// The exchange: Start writes the preface and our SETTINGS; the server's
// SETTINGS must come first and allow the extended CONNECT, then the owner
// writes its request (WriteRequest); a 200 answer opens the stream.
// Refusals and the server ending the connection or the stream raise
// TnyxWSException with the texts below; a protocol fault of the server is
// answered with GOAWAY (or RST_STREAM on another stream) first.
//
// Sending never goes past the server's windows: DATA waits in the engine's
// queue for WINDOW_UPDATE, bounded by MaxQueuedBytes.
//
// Threads: the owner serialises every call under one lock (its main lock);
// OnWrite runs inside those calls. Tunnel is the reading thread's.
#pragma once

#include <cstdint>
#include <functional>

#include "http/nyxHTTP2_Frame.h"
#include "platform/StringList.h"

namespace nyx {

inline constexpr const char* RSWSErrorFrameSettings = "Error reading Frame Settings: connect is not enabled.";
inline constexpr const char* RSWSErrorFrameHeaders = "Error reading Frame Headers: status <> 200";
inline constexpr const char* RSWSErrorFrameType = "Invalid Frame Type.";
inline constexpr const char* RSWSErrorHTTP2GoAway = "The server closed the HTTP/2 connection: GOAWAY %s.";
inline constexpr const char* RSWSErrorHTTP2Reset = "The server reset the WebSocket stream: RST_STREAM %s.";
inline constexpr const char* RSWSErrorHTTP2StreamEnded = "The server ended the WebSocket stream without a close.";
inline constexpr const char* RSWSErrorHTTP2Protocol = "HTTP/2 error %s: %s";
inline constexpr const char* RSWSErrorHTTP2Window =
    "Error writing message: the server's HTTP/2 window stays closed with %d "
    "bytes waiting.";
inline constexpr const char* RSWSErrorHTTP2RequestLine = "Error Encoding Header: %s";

// The name of an HTTP/2 error code ("PROTOCOL_ERROR"; a number when unknown).
String H2ErrorCodeName(uint32_t aCode);

NYX_ENUM(TnyxWSHTTP2State, uint8_t, h2wsWaitSettings, h2wsConnectAllowed, h2wsWaitAnswer, h2wsOpen);

class TnyxWSClientHTTP2Session {
 public:
  TnyxWSClientHTTP2Session();
  TnyxWSClientHTTP2Session(const TnyxWSClientHTTP2Session&) = delete;
  TnyxWSClientHTTP2Session& operator=(const TnyxWSClientHTTP2Session&) = delete;

  std::function<void(TnyxHTTP2WriteParts aParts)> OnWrite;
  // DATA waiting for the server's window beyond this fails the write.
  size_t MaxQueuedBytes = size_t(64) << 20;

  // The preface and our SETTINGS (no push).
  void Start();
  // Takes octets of aInput up to the end of the current frame and handles
  // them; returns how many it took (all of a short input).
  size_t Feed(TIdByteSpan aInput);

  TnyxWSHTTP2State State() const { return FState; }
  // The extended CONNECT from lines "name = value" (or "Name: value"; names
  // are lower-cased) on a new stream; the state becomes h2wsWaitAnswer.
  void WriteRequest(const TStrings& aLines);
  uint32_t StreamIdentifier() const { return FStream; }
  // The 200 answer's fields.
  const TnyxHTTP2_HeaderFields& Answer() const { return FAnswer; }
  String AnswerValue(std::string_view aName) const;
  bool AnswerHas(std::string_view aName) const;

  // DATA of our stream not yet taken by the owner.
  TIdBytes& Tunnel() { return FTunnel; }
  // The server ended its side of the stream (END_STREAM).
  bool StreamEnded() const { return FStreamEnded; }

  // One piece of the tunnel (a WebSocket frame) as DATA; aEndStream ends our
  // side. Nothing after our END_STREAM or before the stream is open.
  void WriteData(TIdByteSpan aHeader, TIdByteSpan aPayload, bool aEndStream);
  // GOAWAY once (last stream 0: we accept no stream of the server's).
  void GoAway(Th2ErrorCodes aCode, const String& aDebug);

 private:
  void FeedEngine(TIdByteSpan aBytes);
  void OnSettings(TnyxHTTP2_Frame_Settings& aFrame);
  void OnHeaders(TnyxHTTP2_Frame_Headers& aFrame);
  void OnData(TnyxHTTP2_Frame_Data& aFrame);
  void OnGoAway(TnyxHTTP2_Frame_GoAway& aFrame);
  [[noreturn]] void Fail(Th2ErrorCodes aCode, const String& aText);

  TnyxHTTP2_Frame FIn{h2frClientRead};
  TnyxHTTP2_Frame FOut{h2frClientWrite};
  TnyxWSHTTP2State FState = h2wsWaitSettings;
  uint32_t FStream = 0;
  TnyxHTTP2_HeaderFields FAnswer;
  TIdBytes FTunnel;
  bool FStreamEnded = false;
  bool FEndSent = false;
  bool FGoAwaySent = false;
  // The frame being fed: its header so far and the payload octets to come.
  uint8_t FHead[9] = {};
  size_t FHeadHave = 0;
  size_t FPayloadLeft = 0;
};

}  // namespace nyx
