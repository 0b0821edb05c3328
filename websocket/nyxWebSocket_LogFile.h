// Traffic logs of WebSocket connections (see toolkit/nyxIdLogFileBase.h for
// the files, their lock and failure rules). With UnMaskFrames:
//   TnyxWSIdLogFileClient logs the bytes a client sends raw up to and
//     including its upgrade request; after it, each frame it writes becomes
//     one line "Sent <time>: [<opcode>] <payload>" instead of its masked
//     bytes. Received bytes are logged raw.
//   TnyxWSIdLogFileServer gives each connection a
//     TnyxWSIdLogFileServerConnection, which logs every received byte raw and
//     adds "<peer> <<-- <time>: [<opcode>] <payload>" for each received
//     message and control frame.
// Without UnMaskFrames both log every byte raw and add nothing.
//
// The frames are decoded from the logged bytes themselves by
// TnyxWSLogFrameDecoder, so a frame may arrive in any number of pieces. It
// keeps at most one header block prefix (cWSLogHeaderKept), one frame header
// and control payload (the frame reader's) and cWSLogTextLimit bytes of a
// message's text; a longer payload is cut, with its length noted.
// Compressed messages are noted with their length, not inflated.
//
// A client log's sent side may be used by several writing threads (it has
// its own lock); a server connection's log runs on its connection's
// reading thread.
#pragma once

#include <functional>
#include <mutex>
#include <span>

#include "toolkit/nyxIdLogFileBase.h"
#include "websocket/nyxWebSocket_FrameCodec.h"

namespace nyx {

// Bytes of a header block kept to see whether it asks for an upgrade.
constexpr size_t cWSLogHeaderKept = 8192;
// Bytes of a payload shown on one decoded line.
constexpr size_t cWSLogTextLimit = 64 * 1024;

// "continuation", "text", "binary", "close", "ping", "pong", else "none".
const char* WSLogOpcodeName(TOpcode aOpCode);

class TnyxWSLogFrameDecoder {
 public:
  // luFrame: a line per data frame (what a client writes); luMessage: a line
  // per data message, its fragments joined (what a server receives).
  enum TUnit : uint8_t { luFrame, luMessage };
  // Bytes that are not frames (the HTTP part, or all after a decoding error).
  using TRawSink = std::function<void(std::span<const uint8_t>)>;
  // A decoded line's text "[<opcode>] <payload>", one character per byte.
  using TTextSink = std::function<void(const String&)>;

  explicit TnyxWSLogFrameDecoder(TUnit aUnit);

  void Feed(std::span<const uint8_t> aInput, const TRawSink& aRaw, const TTextSink& aText);
  // A new connection: back to its HTTP start.
  void Reset();
  // The upgrade request has passed and bytes are decoded as frames.
  bool InFrames() const { return FPhase == phFrames; }

 private:
  enum TPhase : uint8_t { phHttp, phFrames, phRaw };
  // Takes the HTTP bytes of aInput up to the end of an upgrade request;
  // returns how many it took.
  size_t FeedHttp(std::span<const uint8_t> aInput);
  bool HeaderAsksUpgrade() const;
  // What is left of aInput after the frames that could be decoded.
  std::span<const uint8_t> FeedFrames(std::span<const uint8_t> aInput, const TTextSink& aText);
  void EmitData(const TTextSink& aText);

  TUnit FUnit;
  TPhase FPhase = phHttp;
  String FHeader;
  uint8_t FHeaderEnd = 0;  // bytes of CR LF CR LF matched
  TnyxWSFrameReader FReader;
  TOpcode FOpCode = opNone;
  TIdBytes FText;
  uint64_t FTextLength = 0;
};

class TnyxWSIdLogFileClient : public TnyxIdLogFileClient {
  NYX_CLASSNAME(TnyxWSIdLogFileClient)
 public:
  using TnyxIdLogFileClient::TnyxIdLogFileClient;

  bool UnMaskFrames = false;

  void Connect(TComponent* aConnection) override;
  void Send(TIdBytes& aBuffer) override;

 private:
  std::mutex FSentLock;
  TnyxWSLogFrameDecoder FSent{TnyxWSLogFrameDecoder::luFrame};
};

class TnyxWSIdLogFileServer : public TnyxIdLogFileServer {
  NYX_CLASSNAME(TnyxWSIdLogFileServer)
 public:
  using TnyxIdLogFileServer::TnyxIdLogFileServer;

  bool UnMaskFrames = false;

  TIdConnectionIntercept* Accept(TComponent* aConnection) override;
};

class TnyxWSIdLogFileServerConnection : public TIdServerInterceptLogFileConnection {
  NYX_CLASSNAME(TnyxWSIdLogFileServerConnection)
 public:
  using TIdServerInterceptLogFileConnection::TIdServerInterceptLogFileConnection;

  bool UnMaskFrames = false;

  // "<peer> <<-- <time>: " aText (UTF-8, written as its bytes, escaped by
  // EscapeLogText), CR LF, through the server log.
  virtual void LogRecvDecodedString(const String& aText);

  void Connect(TComponent* aConnection) override;
  void Receive(TIdBytes& aBuffer) override;

 private:
  void WriteDecoded(const String& aLogText);

  TnyxWSLogFrameDecoder FReceived{TnyxWSLogFrameDecoder::luMessage};
};

}  // namespace nyx
