// The HTTP/1.0 and HTTP/1.1 client engine.
//
// TIdCustomHTTP (a TCP client) sends one request per call on the caller's
// thread, follows redirects when allowed, answers 401 and 407 challenges
// through whatever scheme the registry holds for them (TIdAuthentication),
// keeps cookies through a cookie manager, tunnels through HTTP proxies with
// CONNECT, reads bodies by length, by chunks, as a multipart stream or until
// the peer closes, and inflates deflate and gzip bodies through a
// compressor. TIdHTTP is the same class for applications; the library's own
// client derives from it and hooks PerformRequest and MakeProtocol.
//
// Reading the response is done by incremental parsers over the bytes in the
// I/O handler's input buffer (the head reader and chunk decoder of
// nyxIdHTTPParsers); the only waits are for more input, each bounded by the
// client's read time-out. Every size from the peer is bounded: the head by
// MaxHeadSize and MaxHeaderLines, a chunk-size line and a trailer by the
// decoder's limits, a decompressed body by the compressor's MaxOutputSize.
// A malformed head, a chunk size that is not hexadecimal or too large, and
// broken framing raise EIdHTTPResponseError and close the connection.
//
// Requests are checked before a byte is sent: a CR, LF or NUL in the URL,
// the method or a header value, a method that is not one token, a scheme
// other than http and https and a port outside 1-65535 raise
// EIdHTTPRequestError or EIdUnknownProtocol, naming the URL. Credentials,
// the established scheme and the caller's "Authorization" and "Cookie"
// lines are not sent to another scheme, host or port after a redirect. A Location
// is resolved against the current URL (RFC 3986 section 5): dot segments
// removed, octets a URI cannot carry percent-encoded, schemes other than
// http and https refused.
//
// A kept connection that fails before any answer byte (closed or reset by
// the server while idle) carries an idempotent request (RFC 9110 9.2.2, its
// method override too) once more on a new connection; any other request
// raises what ended the connection, since the server may have acted on it
// (RFC 9112 9.3.1). The body goes to the caller's stream as it
// arrives; only a compressed body (bounded by the compressor's limit) is
// held whole. OnChunkReceived gets pieces of at most
// IdMaxChunkEventPiece octets. Interim 1xx answers count against
// MaxHeadSize together. A Content-Length that is not a decimal number, or
// several that differ, is a broken answer (RFC 9112 6.3). MaxTime bounds
// the whole call's waits for the answer.
//
// One thread uses a client at a time. Raises EIdUnknownProtocol "Unknown
// Protocol", EIdException "Request method requires HTTP version 1.1" and
// "Not Acceptable", EIdIOHandlerPropInvalid "IOHandler value is not valid",
// EIdReadTimeout "Read timed out.", and EIdHTTPProtocolException (status
// code, status line, body) for answers that are not handled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/nyxIdReplyRFC.h"
#include "framework/nyxIdTCPClient.h"
#include "http/nyxIdAuthentication.h"
#include "http/nyxIdHTTPHeaderInfo.h"
#include "platform/EnumSet.h"
#include "platform/StringList.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

class TIdCookieManager;
class TIdMultiPartFormDataStream;
class TIdAuthenticationManager;
class TIdZLibCompressorBase;
class TIdCustomHTTP;

inline constexpr const char* RSHTTPUnknownProtocol = "Unknown Protocol";
inline constexpr const char* RSHTTPMethodRequiresVersion = "Request method requires HTTP version 1.1";
inline constexpr const char* RSHTTPNotAcceptable = "Not Acceptable";
inline constexpr const char* RSHTTPIOHandlerInvalid = "IOHandler value is not valid";
inline constexpr const char* RSHTTPChunkStarted = "Chunk Started";
inline constexpr const char* RSHTTPLineBreakInRequest = "Line break in the request's %s";
inline constexpr const char* RSHTTPHeadTooLarge = "Response head too large";
inline constexpr const char* RSHTTPMalformedHead = "Malformed response head";
inline constexpr const char* RSHTTPMalformedChunk = "Malformed chunked body";
inline constexpr const char* RSHTTPChunkTooLarge = "Chunked body too large";
inline constexpr const char* RSHTTPBadContentLength = "Invalid Content-Length in the response";
inline constexpr const char* RSHTTPBadMethod = "The method is not one token";
inline constexpr const char* RSHTTPBadPort = "Port out of range (1-65535)";
inline constexpr const char* RSHTTPRequestTimedOut = "The request took longer than its time limit";

// The largest response head a client takes (status line and headers).
inline constexpr int32_t IdDefaultMaxResponseHeadSize = 64 * 1024;
// The largest piece of a chunk handed to OnChunkReceived.
inline constexpr size_t IdMaxChunkEventPiece = 64 * 1024;

NYX_DECLARE_EXCEPTION(EIdUnknownProtocol, EIdException);
// A response that cannot be read as HTTP: the connection is closed.
NYX_DECLARE_EXCEPTION(EIdHTTPResponseError, EIdException);
// A request that would be unsafe to send.
NYX_DECLARE_EXCEPTION(EIdHTTPRequestError, EIdException);

class EIdHTTPProtocolException : public EIdReplyRFCError {
 public:
  using EIdReplyRFCError::EIdReplyRFCError;
  // The status, the status line and the body decoded in its charset.
  EIdHTTPProtocolException(int32_t anErrCode, const String& asReplyMessage, const String& asErrorMessage)
      : EIdReplyRFCError(anErrCode, asReplyMessage), FErrorMessage(asErrorMessage) {}
  static constexpr const char* StaticClassName() { return "EIdHTTPProtocolException"; }
  String ClassName() const override { return "EIdHTTPProtocolException"; }
  [[noreturn]] static void Toss(const String& message) { throw EIdHTTPProtocolException(message); }
  const String& ErrorMessage() const { return FErrorMessage; }

 private:
  String FErrorMessage;
};

enum TIdHTTPProtocolVersion : uint8_t { pv1_0, pv1_1 };
enum TIdHTTPConnectionType : uint8_t { ctNormal, ctSSL, ctProxy, ctSSLProxy };
enum TIdHTTPWhatsNext : uint8_t { wnGoToURL, wnJustExit, wnDontKnow, wnReadAndGo, wnAuthRequest };
enum TIdHTTPOption : uint8_t {
  hoInProcessAuth,
  hoKeepOrigProtocol,
  hoForceEncodeParams,
  hoNonSSLProxyUseConnectVerb,
  hoNoParseMetaHTTPEquiv,
  hoWaitForUnexpectedData,
  hoTreat302Like303,
  hoNoProtocolErrorException,
  hoNoReadMultipartMIME,
  hoNoParseXmlCharset,
  hoWantProtocolErrorContent,
  hoNoReadChunked,
};
using TIdHTTPOptions = TSet<TIdHTTPOption>;

class TIdHTTPRequest : public TIdRequestHeaderInfo {
  NYX_CLASSNAME(TIdHTTPRequest)
 public:
  explicit TIdHTTPRequest(TIdCustomHTTP* AHTTP);

  TIdCustomHTTP* HTTP() const { return FHTTP; }
  // The request target actually written (an absolute URI for a plain proxy).
  String URL;
  String Method;
  // The body to send, from its position; not owned.
  TStream* Source = nullptr;
  TIdHTTPConnectionType UseProxy = ctNormal;
  TIdIPVersion IPVersion = Id_IPv4;
  // "host:port" of the real target.
  String Destination;

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  TIdCustomHTTP* FHTTP;
};

class TIdHTTPResponse : public TIdResponseHeaderInfo {
  NYX_CLASSNAME(TIdHTTPResponse)
 public:
  explicit TIdHTTPResponse(TIdCustomHTTP* AHTTP);
  ~TIdHTTPResponse() override;

  void Clear() override;

  // The status code of ResponseText, read on demand; -1 when unreadable.
  int32_t ResponseCode();
  void SetResponseCode(int32_t AValue) { FResponseCode = AValue; }
  const String& ResponseText() const { return FResponseText; }
  // Resets the code to "not read" and reads the version.
  void SetResponseText(const String& AValue);
  TIdHTTPProtocolVersion ResponseVersion() const { return FResponseVersion; }
  // Whether the connection stays open after this answer (see the client).
  bool KeepAlive();
  // Fixes the answer until the next Clear.
  void SetKeepAlive(bool AValue) {
    FKeepAlive = AValue;
    FKeepAliveSet = true;
  }
  // Where the body goes; nullptr discards it. Not owned.
  TStream* ContentStream = nullptr;
  TIdMetaHTTPEquiv& MetaHTTPEquiv() { return *FMetaHTTPEquiv; }

 private:
  friend class TIdHTTPProtocol;
  friend class TIdCustomHTTP;
  // KeepAlive's rule on the request's and the answer's lines alone, without
  // asking the socket whether the peer is still there.
  bool HeadersKeepAlive();
  TIdCustomHTTP* FHTTP;
  // The request this answers (the keep-alive rule reads it).
  TIdHTTPRequest* FRequest = nullptr;
  bool FKeepAliveSet = false;
  int32_t FResponseCode = -1;
  String FResponseText;
  bool FKeepAlive = false;
  TIdHTTPProtocolVersion FResponseVersion = pv1_0;
  std::unique_ptr<TIdMetaHTTPEquiv> FMetaHTTPEquiv;
};

// One request and one response, the writing of the request and the
// analysis of the answer.
class TIdHTTPProtocol : public TObject {
  NYX_CLASSNAME(TIdHTTPProtocol)
 public:
  explicit TIdHTTPProtocol(TIdCustomHTTP* AConnection);
  ~TIdHTTPProtocol() override;

  // Writes the request head (and, with a URI, its cookies).
  void BuildAndSendRequest(const TIdURI* AURI);
  // Reads one response head: the status line into ResponseText and at most
  // AMaxHeaderCount header lines (<= 0: the head size limit alone).
  void RetrieveHeaders(int32_t AMaxHeaderCount);
  TIdHTTPWhatsNext ProcessResponse(const std::vector<int16_t>& AIgnoreReplies);

  TIdHTTPRequest& Request() { return *FRequest; }
  TIdHTTPResponse& Response() { return *FResponse; }

 private:
  // A non-success answer: raises, or reads or drops its body.
  void RaiseProtocolError(const std::vector<int16_t>& AIgnoreReplies);
  // The body the request sends (empty for none); the source keeps its
  // position.
  std::string RequestBody();
  void ReadOrDropBody(bool ARead);

  TIdCustomHTTP* FHTTP;
  std::unique_ptr<TIdHTTPRequest> FRequest;
  std::unique_ptr<TIdHTTPResponse> FResponse;
};

using TIdHTTPOnRedirectEvent =
    std::function<void(TObject* Sender, String& dest, int32_t& NumRedirect, bool& Handled, String& VMethod)>;
using TIdOnSelectAuthorizationEvent =
    std::function<void(TObject* Sender, TIdAuthenticationClass& AuthenticationClass, TIdHeaderList& AuthInfo)>;
using TIdOnAuthorizationEvent =
    std::function<void(TObject* Sender, TIdAuthentication* Authentication, bool& Handled)>;
using TIdOnHeadersAvailableEvent = std::function<void(TObject* Sender, TIdHeaderList& AHeaders, bool& VContinue)>;
using TIdOnChunkReceivedEvent = std::function<void(TObject* Sender, TIdBytes& Chunk)>;

class TIdCustomHTTP : public TIdTCPClientCustom {
  NYX_CLASSNAME(TIdCustomHTTP)
 public:
  explicit TIdCustomHTTP(TComponent* AOwner = nullptr);
  ~TIdCustomHTTP() override;
  void BeforeDestruction() override;

  // ---- requests ----
  void Get(const String& AURL, TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies = {});
  String Get(const String& AURL, const std::vector<int16_t>& AIgnoreReplies = {});
  void Head(const String& AURL);
  void Post(const String& AURL, TStream* ASource, TStream* AResponseContent);
  String Post(const String& AURL, TStream* ASource);
  // The file is opened for reading only.
  void Post(const String& AURL, const String& ASourceFile, TStream* AResponseContent);
  String Post(const String& AURL, const String& ASourceFile);
  // Form fields as "application/x-www-form-urlencoded".
  void Post(const String& AURL, const TStrings& ASource, TStream* AResponseContent);
  // A multipart form: Content-Type from the stream's RequestContentType.
  void Post(const String& AURL, TIdMultiPartFormDataStream* ASource, TStream* AResponseContent);
  String Post(const String& AURL, TIdMultiPartFormDataStream* ASource);
  String Post(const String& AURL, const TStrings& ASource);
  void Put(const String& AURL, TStream* ASource, TStream* AResponseContent);
  String Put(const String& AURL, TStream* ASource);
  void Patch(const String& AURL, TStream* ASource, TStream* AResponseContent);
  String Patch(const String& AURL, TStream* ASource);
  void Delete(const String& AURL, TStream* AResponseContent);
  String Delete(const String& AURL);
  String Delete(const String& AURL, const String& aBody);
  void Options(const String& AURL, TStream* AResponseContent);
  String Options(const String& AURL);
  void Trace(const String& AURL, TStream* AResponseContent);
  String Trace(const String& AURL);

  // One request cycle: redirects, authentication retries, the body.
  virtual void PerformRequest(const String& AMethod, const String& AURL, TStream* ASource,
                              TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies);

  // ---- state and settings ----
  int32_t ResponseCode() { return Response().ResponseCode(); }
  const String& ResponseText() { return Response().ResponseText(); }
  TIdHTTPRequest& Request() { return FHTTPProto->Request(); }
  void SetRequest(const TIdHTTPRequest& AValue) { Request().Assign(&AValue); }
  TIdHTTPResponse& Response() { return FHTTPProto->Response(); }
  TIdMetaHTTPEquiv& MetaHTTPEquiv() { return Response().MetaHTTPEquiv(); }
  TIdURI& URL() { return *FURI; }
  TIdProxyConnectionInfo& ProxyParams() { return *FProxyParameters; }
  void SetProxyParams(const TIdProxyConnectionInfo& AValue) { FProxyParameters->Assign(&AValue); }

  int32_t AuthRetries() const { return FAuthRetries; }
  int32_t AuthProxyRetries() const { return FAuthProxyRetries; }
  int32_t RedirectCount() const { return FRedirectCount; }

  TIdCookieManager* CookieManager() const { return FCookieManager; }
  // An implicit manager is freed when replaced; an application's one is
  // linked by free-notification.
  void SetCookieManager(TIdCookieManager* AValue);
  TIdAuthenticationManager* AuthenticationManager() const { return FAuthenticationManager; }
  void SetAuthenticationManager(TIdAuthenticationManager* AValue);
  TIdZLibCompressorBase* Compressor() const { return FCompressor; }
  void SetCompressor(TIdZLibCompressorBase* AValue);

  int32_t MaxAuthRetries = 3;
  // Header lines of one response head; the head's octets are bounded by
  // MaxHeadSize.
  int32_t MaxHeaderLines = 255;
  int32_t MaxHeadSize = IdDefaultMaxResponseHeadSize;
  // Milliseconds one call may wait for its answer in all (0: no limit
  // beyond the read time-out of each wait); past it EIdReadTimeout.
  int32_t MaxTime = 0;
  bool AllowCookies = true;
  TIdHTTPProtocolVersion ProtocolVersion = pv1_1;
  int32_t RedirectMaximum = 15;
  bool HandleRedirects = false;
  TIdHTTPOptions HTTPOptions{hoForceEncodeParams};

  TIdOnHeadersAvailableEvent OnHeadersAvailable;
  TIdHTTPOnRedirectEvent OnRedirect;
  TIdOnSelectAuthorizationEvent OnSelectAuthorization;
  TIdOnSelectAuthorizationEvent OnSelectProxyAuthorization;
  TIdOnAuthorizationEvent OnAuthorization;
  TIdOnAuthorizationEvent OnProxyAuthorization;
  TIdOnChunkReceivedEvent OnChunkReceived;

 protected:
  friend class TIdHTTPProtocol;
  friend class TIdHTTPResponse;

  virtual TIdHTTPProtocol* MakeProtocol();
  virtual bool DoAuthorization(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse);
  virtual bool DoProxyAuthorization(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse);
  virtual bool DoRedirect(String& Location, String& Method, int32_t RedirectCount);
  void DoDisconnected() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  void ResolveRequestTarget(TIdHTTPRequest& ARequest);
  TIdHTTPConnectionType ChooseConnectionTarget();
  void OpenRequestConnection(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse);
  void EnsureConnected(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse);
  // Reads the status line and the headers, skipping interim 1xx answers
  // other than 101, and stores cookies.
  void ReadResponseHead(TIdHTTPProtocol& AProtocol);
  void StoreResponseCookies(TIdHTTPResponse& AResponse);
  void AddRequestCookies(TIdHTTPRequest& ARequest, const TIdURI& AURI);
  // Reads (or, without a stream, drops) the body as the response frames it.
  void ReadResponseBody(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse);
  bool NeedsHTTP11(const TIdHTTPRequest& ARequest) const;

 private:
  enum TBodyFraming : uint8_t { bfNone, bfChunked, bfLength, bfMultipart, bfUntilClose };
  TBodyFraming ExpectedBody(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse);
  void ReadChunked(TIdHTTPResponse& AResponse, TStream* AStream);
  void ReadLength(int64_t ALength, TStream* AStream);
  void ReadMultipart(TIdHTTPResponse& AResponse, TStream* AStream);
  void ReadUntilClose(TStream* AStream);
  // Waits (with the read time-out) for more input; false when the peer
  // closed.
  bool ReadMore();
  // The request's body, its waits for the peer bounded by MaxTime too.
  void WriteRequestBody(TStream& ASource);
  // Whether input arrives within AMilliseconds.
  bool InputArrives(int32_t AMilliseconds);
  void CloseConnection();
  // The "Authorization" custom lines and credentials are left behind when a
  // redirect leaves the origin they were given for.
  void LeaveOrigin();
  void PostWithVersion(const std::function<void()>& ARequest);
  // The body a request wrote to a memory stream, decoded in its charset.
  String AsText(const std::function<void(TStream*)>& ARequest);

  int32_t FAuthRetries = 0;
  int32_t FAuthProxyRetries = 0;
  int32_t FRedirectCount = 0;
  TIdCookieManager* FCookieManager = nullptr;
  bool FImplicitCookieManager = false;
  TIdAuthenticationManager* FAuthenticationManager = nullptr;
  TIdZLibCompressorBase* FCompressor = nullptr;
  std::unique_ptr<TIdURI> FURI;
  std::unique_ptr<TIdHTTPProtocol> FHTTPProto;
  std::unique_ptr<TIdProxyConnectionInfo> FProxyParameters;
  // The connection's target as last connected.
  String FConnectedHost;
  uint16_t FConnectedPort = 0;
  TIdIPVersion FConnectedIPVersion = Id_IPv4;
  TIdHTTPConnectionType FConnectedType = ctNormal;
  String FConnectedDestination;
  // The last EnsureConnected kept an open connection.
  bool FReusedConnection = false;
  // An octet of the answer arrived for the request being sent.
  bool FAnswerStarted = false;
  // When the call's MaxTime ends (CurrentTicks), 0 for none.
  uint64_t FDeadline = 0;
  // The origin the call's credentials belong to, and whether a redirect left it.
  String FOriginScheme;
  String FOriginHost;
  String FOriginPort;
  bool FLeftOrigin = false;
  // Where the body to send starts in the request's source stream.
  int64_t FSourceStart = 0;
};

class TIdHTTP : public TIdCustomHTTP {
  NYX_CLASSNAME(TIdHTTP)
 public:
  using TIdCustomHTTP::TIdCustomHTTP;
};

// ---- response reading pieces, shared with the fuzz target ----------------------

// Reads "HTTP/x.y code text": the version and the code; false when the line
// is not a status line (no "HTTP/" start, or no three-digit code).
bool ParseHTTPStatusLine(const String& ALine, TIdHTTPProtocolVersion& VVersion, int32_t& VCode);

// ---- request lines and redirect targets ------------------------------------------

// Whether AMethod is one token (RFC 9110 5.6.2), as a request line needs.
bool IsHTTPMethodToken(const String& AMethod);

// ALocation resolved against the absolute http or https URL ABase (RFC
// 3986 section 5.2): dot segments removed, blanks, controls, octets above
// 127 and the characters a URI cannot carry percent-encoded, the fragment
// dropped. Raises EIdUnknownProtocol for a scheme other than http and https.
String ResolveRedirectURL(const String& ABase, const String& ALocation);

// The form-field encoding of a form post: blank "+", letters, digits and
// "*-._" kept, other octets of the UTF-8 text as "%XX".
String EncodeFormField(const String& AField);

}  // namespace nyx
