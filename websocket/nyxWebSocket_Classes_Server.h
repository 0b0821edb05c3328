// The server side of a WebSocket connection: the reader of the upgrade
// request's head, the parsed request (TnyxWSHandShakeServer), the opening
// handshake after RFC 6455 or the older Hixie-76 draft, and the
// per-connection authentication record with the credential checks of a
// connection (Basic, URL, session login).
//
// Reading the head: TnyxWSRequestHeadReader is an incremental parser over
// the bytes received so far; it does no I/O and keeps no copy. The
// connection feeds it its input buffer and waits only in
// CheckForDataOnSource, bounded by HandshakeTimeOut for the whole head (a
// peer that sends its head slowly is dropped), and consumes exactly the
// head: a Hixie-76 peer's 8 key bytes stay in the buffer for the handshake.
// A head larger than MaxHeadSize, or one that is not well-formed text lines,
// is refused like any other bad request: an oversized one is answered 431,
// a malformed one 400, as the HTTP/1.1 server answers them.
//
// Threads: the handshake and the credential checks run on the connection's
// reading thread. The authentication record is made once (any thread may
// read it); AuthenticationCloseCode is atomic; URL() may be asked for on
// any thread.
//
// Raises TnyxWSException with the texts below for a refused request (nothing
// has been written then but the 431 or 400 of a head refused for its size
// or its form), and EIdConnClosedGracefully when the peer leaves
// before its head is complete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/SharedEvent.h"
#include "platform/SmallLock.h"
#include "platform/StringList.h"
#include "toolkit/nyxWebSocket_Types.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"
#include "websocket/nyxWebSocket_Handshake.h"

namespace nyx {

class TIdContext;

// The texts of a refused upgrade.
inline constexpr const char* RSWSErrorGET = "Error Decoding Header: GET";
inline constexpr const char* RSWSErrorUpgrade = "Error Decoding Header: WebSocket";
inline constexpr const char* RSWSErrorConnection = "Error Decoding Header: Upgrade";
inline constexpr const char* RSWSErrorHost = "Error Decoding Header: Host";
inline constexpr const char* RSWSErrorKey = "Error Decoding Header: WebSocket-Key";
inline constexpr const char* RSWSErrorOrigin = "Error Decoding Header: Origin";
inline constexpr const char* RSWSErrorVersion = "Error Decoding Header: WebSocket Version";
inline constexpr const char* RSWSErrorKey1 = "Error Decoding Header: WebSocket-Key1";
inline constexpr const char* RSWSErrorKey2 = "Error Decoding Header: WebSocket-Key2";
inline constexpr const char* RSWSErrorKey3 = "Error Decoding Header: WebSocket-Key3";
inline constexpr const char* RSWSErrorHeadTooLarge = "Error Decoding Header: Request Too Large";
inline constexpr const char* RSWSErrorHeadMalformed = "Error Decoding Header: Malformed Request";
inline constexpr const char* RSWSErrorHeadTimeOut = "Error Decoding Header: Request Timed Out";
inline constexpr const char* RSWSErrorProtocol = "Error Protocol: %s not supported.";
inline constexpr const char* RSWSErrorOriginNotAllowed = "Origin %s not allowed";
inline constexpr const char* RSWSAuthenticationDenied = "Authentication Denied";
inline constexpr const char* RSWSServerBanner = "Server: nyxWebSockets 4.6.1";

// The largest request head a server reads (request line, header lines and
// the empty line), and how long it waits for all of it.
constexpr int32_t cWSDefaultMaxHeadSize = 65536;
constexpr int32_t cWSDefaultHandshakeTimeOut = 10000;

// ---- the request head ------------------------------------------------------------------

enum TnyxWSHeadStatus : uint8_t {
  hsNeedMore,   // no empty line yet
  hsComplete,   // Consumed bytes are the head, the empty line included
  hsTooLarge,   // the head does not end within MaxSize bytes
  hsMalformed,  // a control character in a line, a folded line, or a header
                // line that is not a token name, ":" and a value
};

struct TnyxWSHeadResult {
  TnyxWSHeadStatus Status = hsNeedMore;
  size_t Consumed = 0;
};

// Finds the end of an HTTP request head and cuts it into lines (without
// their CR LF or LF ends; empty lines before the request line are skipped,
// RFC 9112 section 2.2). Feed takes every byte received so far, from the
// head's first byte on, each call again: nothing is consumed until the head
// is complete, and bytes already scanned are not scanned again, so feeding
// a head byte by byte costs O(length). After hsComplete, hsTooLarge or
// hsMalformed the reader answers the same until Reset.
class TnyxWSRequestHeadReader {
 public:
  explicit TnyxWSRequestHeadReader(size_t aMaxSize = cWSDefaultMaxHeadSize) : MaxSize(aMaxSize) {}
  size_t MaxSize;
  TnyxWSHeadResult Feed(std::span<const uint8_t> aInput);
  const std::vector<String>& Lines() const { return FLines; }
  // The lines handed over; the reader holds none after.
  std::vector<String> TakeLines() { return std::move(FLines); }
  void Reset();

 private:
  TnyxWSHeadResult FResult;
  size_t FScanned = 0;
  size_t FLineStart = 0;
  std::vector<String> FLines;
};

// ---- the parsed upgrade request -------------------------------------------------------

class TnyxWSHandShakeServer_Base : public TnyxWSHandshake {
  NYX_CLASSNAME(TnyxWSHandShakeServer_Base)
 public:
  const String& Get() const { return FGet; }
  const String& Host() const { return FHost; }
  const String& Origin() const { return FOrigin; }
  const String& Key() const { return FKey; }
  const String& Version() const { return FVersion; }
  const String& Key1() const { return FKey1; }
  const String& Key2() const { return FKey2; }
  // The 8 bytes after a Hixie-76 head as 16 hexadecimal digits.
  const String& Key3() const { return FKey3; }
  bool IsConnection() const { return FIsConnection; }
  bool IsGET() const { return FIsGET; }
  bool IsHost() const { return FIsHost; }
  bool IsKey() const { return FIsKey; }
  bool IsOrigin() const { return FIsOrigin; }
  bool IsProtocols() const { return FIsProtocols; }
  bool IsUpgrade() const { return FIsUpgrade; }
  bool IsVersion() const { return FIsVersion; }
  bool IsExtensions() const { return FIsExtensions; }
  bool IsKey1() const { return FIsKey1; }
  bool IsKey2() const { return FIsKey2; }
  // spHixie76 when Key1 is set, else spRFC6455.
  TwsSpecification Specification() const { return FKey1.empty() ? spRFC6455 : spHixie76; }

 protected:
  String FGet, FHost, FOrigin, FKey, FVersion;
  bool FIsConnection = false, FIsGET = false, FIsHost = false, FIsKey = false, FIsOrigin = false,
       FIsProtocols = false, FIsUpgrade = false, FIsVersion = false, FIsExtensions = false, FIsKey1 = false,
       FIsKey2 = false;
  String FKey1, FKey2, FKey3;
};

class TnyxWSHandShakeServer : public TnyxWSHandShakeServer_Base {
  NYX_CLASSNAME(TnyxWSHandShakeServer)
 public:
  // Parses the request lines (line 0 the request line); header names are
  // matched ignoring case, a later line of a kind replaces an earlier one,
  // values are trimmed. Refuses (TnyxWSException) a request that is not
  // "GET <target> HTTP/1.1" or later, has no Upgrade line ending in
  // "websocket", a Connection line without the token "Upgrade", no key, an
  // RFC 6455 key that is not 16 bytes in Base64, or only one Hixie-76 key.
  // A missing Host or Connection line and the version number are not
  // checked. With both Hixie-76 keys, takes key 3 from aConnection's input
  // buffer when its 8 bytes are there (ReadKey3).
  TnyxWSHandShakeServer(TnyxWSConnection_Abstract* aConnection, const TStrings& aHeaders);
  // Takes the 8 bytes of key 3 when the input buffer holds them; true then.
  bool ReadKey3(TnyxWSConnection_Abstract* aConnection);
};

// ---- authentication record -------------------------------------------------------------

using TnyxWSAuthenticationEvent =
    TSharedEvent<void(TnyxWSConnection* aConnection, const String& aUser, const String& aPassword,
                       bool& aAuthenticated)>;

class TnyxWSConnectionAuthentication : public TObject {
  NYX_CLASSNAME(TnyxWSConnectionAuthentication)
 public:
  bool Authenticated = false;
  TwsAuthentication AuthType = authNone;
  String Password;
  String User;
  // Made on first read: a new GUID, 32 hexadecimal digits, from the secure
  // random source.
  const String& SessionID();
  void SetSessionID(const String& aValue) { FSessionID = aValue; }

 private:
  String FSessionID;
};

// ---- the server connection -------------------------------------------------------------

class TnyxWSConnectionServer : public TnyxWSConnection_Fw {
  NYX_CLASSNAME(TnyxWSConnectionServer)
 public:
  TnyxWSConnectionServer();
  ~TnyxWSConnectionServer() override;

  int32_t ReadCount = 0;
  int32_t ReadStartSSLCount = 0;
  // Comma list of origin masks; empty allows every origin.
  String ServerOriginsAllowed;
  bool ServerSSL = false;
  // Set by the broadcasting thread, read by the heartbeat sweep.
  std::atomic<bool> CustomHeartBeat{false};
  // When the socket was accepted (CurrentTicks): the first request's head
  // must be complete within HandshakeTimeOut of it.
  uint64_t AcceptTicks = 0;
  TIdContext* Context = nullptr;
  // Bounds of the request head: its size and the time for all of it (ms).
  int32_t MaxHeadSize = cWSDefaultMaxHeadSize;
  int32_t HandshakeTimeOut = cWSDefaultHandshakeTimeOut;

  // The upgrade's record (nullptr before it). After an RFC 6455 upgrade it
  // is made again from the request head on first use, from any thread
  // (nullptr should that head have been changed into one that fails).
  TnyxWSHandShakeServer* Handshake() const;
  TnyxWSConnectionAuthentication* Authentication();
  TnyxWSAuthenticationEvent OnAuthentication;
  // Applied after a successful handshake: a code other than 1000 closes the
  // connection with it.
  int32_t AuthenticationCloseCode() const { return FAuthenticationCloseCode.load(std::memory_order_acquire); }
  // Raises TnyxWSException for a code that may not be sent.
  void SetAuthenticationCloseCode(int32_t aCloseCode) {
    CheckSendableCloseCode(aCloseCode);
    FAuthenticationCloseCode.store(aCloseCode, std::memory_order_release);
  }

  // Reads the request head into HeadersRequest, consuming exactly the head;
  // waits at most HandshakeTimeOut ms (measured from aStartTicks, a
  // CurrentTicks value; 0 = now). Raises as the module says.
  // With aConsume false the head stays in the input buffer (for a request
  // that the HTTP server reads again) until ConsumeRequestHead.
  void ReadRequestHead(uint64_t aStartTicks = 0, bool aConsume = true);
  // One step of it over what the input buffer holds now, without waiting:
  // true once the head is complete (in HeadersRequest, left in the buffer
  // until ConsumeRequestHead), false while more input is needed. The reader
  // keeps its place between steps. Raises for a head too large or
  // malformed.
  bool FeedRequestHead();
  // Takes the head last read without consuming it out of the input buffer.
  void ConsumeRequestHead();
  // The size of the head read and not yet consumed.
  size_t PendingHead() const { return FPendingHead; }
  // The first request is read in steps and waits for more input (the
  // connection's thread only).
  bool FirstRequestWaits = false;
  // A plain HTTP socket on the event engine: its HTTP/1.1 requests are
  // served in steps as input comes (the connection's run only), the one
  // still arriving kept here, and the ms after which its time-out runs.
  bool ServesHTTP = false;
  std::shared_ptr<void> HTTPRequestState;
  int32_t HTTPWakeAfter = 0;
  // An HTTP 200 answer with that body and content type.
  void SendResponseHTTP(const String& aContent, const String& aContentType);
  // Answers with the built-in files aFileNames (a comma list) with the
  // host, port and scheme of this connection filled in; with none of them
  // found, 404 when a404, else false (not answered). A plain HTTP
  // connection is closed after the answer.
  bool DoBuiltInFileResponse(const String& aFileNames, const String& aContentType, int32_t aStreamId, bool a404);
  // Answers with the embedded resource aName (platform/Resources.h) as the
  // body; false, with nothing written, when there is no such resource.
  bool DoResourceResponse(std::string_view aName, const String& aContentType, int32_t aStreamId);
  // The request target of the GET (else POST) request line, kept once read.
  String GetURL() override;
  // Reads the head first when HeadersRequest is empty, then answers it.
  void DoHandShake() override;

  virtual void DoCheckOrigin();
  virtual void DoExtensions();
  // Protocol := the first item of the server's list found in the URL.
  virtual void DoProtocolFromURL();
  // Asks OnAuthentication (starting from Authenticated) and stores its
  // answer; returns Authenticated.
  virtual bool DoAuthentication();

  // The first offered sub-protocol the server's list (Protocol) holds; ""
  // when none was offered; raises "Error Protocol: %s not supported."
  String GetProtocolNegotiated();

  // The checks of the three credential forms; Value is the decoded
  // "user:password" text or the GET target.
  bool DoBasicCredentials(const String& aValue);
  bool DoURLCredentials(const String& aValue);
  void DoSessionResponse(const String& aValue);

 protected:
  virtual void DoWriteHandShakeRFC6455();
  virtual void DoWriteHandShakeHixie76();

 private:
  void SetHandshake(TnyxWSHandShakeServer* aValue) { delete FHandshake.exchange(aValue, std::memory_order_acq_rel); }
  mutable std::atomic<TnyxWSHandShakeServer*> FHandshake{nullptr};
  std::atomic<bool> FHandshakeFolded{false};  // dropped after the upgrade
  std::unique_ptr<TnyxWSConnectionAuthentication> FAuthentication;
  std::once_flag FAuthenticationOnce;
  std::atomic<int32_t> FAuthenticationCloseCode{1000};
  TSmallLock FURLLock;  // handlers on any thread may ask for it at once
  String FURL;
  size_t FPendingHead = 0;
  std::unique_ptr<TnyxWSRequestHeadReader> FHeadReader;  // a head being read
};

// "/"-separated items of a request target, strictly: a leading "/" gives an
// empty first item; items are not URL-decoded.
std::vector<String> SplitTargetItems(const String& aTarget, char aDelimiter = '/');

}  // namespace nyx
