// The HTTP/1.0 and HTTP/1.1 server core: TIdCustomHTTPServer turns the
// threaded TCP server into an HTTP server. ExecuteContext serves a whole
// keep-alive conversation on the connection's own thread: for each request
// it reads the head and the body through the incremental readers of
// nyxIdHTTPParsers (fed from the I/O handler's input buffer), fills a
// TIdHTTPRequestInfo, hands it with a TIdHTTPResponseInfo to OnCommandGet or
// OnCommandOther and writes what the handler left in the response. The
// steps work on buffered bytes; only the driver waits.
//
// Limits: the head is bounded by MaxHeadSize bytes, the I/O handler's
// MaxLineLength per line and MaximumHeaderLineCount lines (431, or 414 for
// the request line), the body by MaxBodySize (413). The whole head must
// arrive within HeadTimeOut of the moment the server waits for it, and each
// pause inside a body may last BodyTimeOut; past either the connection is
// ended. A request whose body cannot be framed (a chunk size that is not
// hexadecimal, Content-Length together with chunked, different
// Content-Length values) is answered with 400 and the connection closed, so
// the rest of the stream is never read as a request. Every refusal sends the
// status page it announces.
//
// With a TLS server I/O handler, each connection asks DoQuerySSLPort for
// its local port and speaks TLS when the answer is true. A handler that
// raises after the answer's head was sent gets no 500: the error goes to
// OnCommandError and the connection closes. A request holds its session
// (see nyxIdHTTPSession.h), so ending it elsewhere frees nothing in use.
//
// Threads: every event runs on the thread of the connection it serves;
// several connections run at once, so handlers lock what they share. The
// session list is locked; OnSessionStart/OnSessionEnd may also fire on the
// session cleaner's thread. Startup and Shutdown run on the thread that
// changes Active.
//
// Raises EIdHTTPCannotSwitchSessionStateWhenActive,
// EIdHTTPCannotSwitchSessionIDCookieNameWhenActive and EIdException for the
// setters refused while active; ExecuteContext passes on every error that is
// not a quiet end of the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "framework/nyxIdCustomTCPServer.h"
#include "framework/nyxIdThreadSafe.h"
#include "http/nyxIdHTTPParsers.h"
#include "http/nyxIdHTTPServerInfo.h"
#include "http/nyxIdHTTPSession.h"
#include "toolkit/nyxIdMimeTable.h"

namespace nyx {

class TIdHTTPSessionCleanerThread;

inline constexpr const char* RSHTTPCannotSwitchSessionStateWhenActive =
    "Cannot change session state when the server is active.";
inline constexpr const char* RSHTTPCannotSwitchSessionIDCookieNameWhenActive =
    "Cannot change session ID cookie name when the server is active.";
inline constexpr const char* RSHTTPCannotSwitchSessionListWhenActive =
    "Cannot change session list when the server is active.";
inline constexpr const char* RSHTTPInvalidCookieName = "Invalid cookie name";
inline constexpr const char* RSHTTPErrorParsingCommand = "Error in parsing command.";
inline constexpr const char* RSHTTPUnsupportedAuthorisationScheme = "Unsupported authorization scheme.";
// The answer to a handler that raised something that is not an exception.
inline constexpr const char* RSHTTPUnknownError = "Internal Server Error";

// Defaults of the limits the specified design leaves open.
inline constexpr int32_t IdHTTPDefaultHeadTimeOut = 20000;
inline constexpr int32_t IdHTTPDefaultBodyTimeOut = 20000;
// Requests one call of ServeBuffered answers at most; what stays buffered
// waits for the next call.
inline constexpr int32_t IdHTTPRequestsPerRun = 16;

// The MIME table behind a lock: each call runs one call of the wrapped
// table under it. Lock returns the table for a longer use; Unlock after.
class TIdThreadSafeMimeTable : public TIdThreadSafe {
  NYX_CLASSNAME(TIdThreadSafeMimeTable)
 public:
  explicit TIdThreadSafeMimeTable(bool AutoFill = true);
  ~TIdThreadSafeMimeTable() override;

  void BuildCache();
  void AddMimeType(const String& Ext, const String& MIMEType, bool ARaiseOnError = true);
  String GetFileMIMEType(const String& AFileName);
  String GetDefaultFileExt(const String& MIMEType);
  void LoadFromStrings(const TStrings& AStrings, char MimeSeparator = '=');
  void SaveToStrings(TStrings& AStrings, char MimeSeparator = '=');
  bool LoadTypesFromOS();
  void SetLoadTypesFromOS(bool AValue);
  void SetOnBuildCache(std::function<void(TObject* Sender)> AValue);

  TIdMimeTable* Lock();
  void Unlock();

 private:
  std::unique_ptr<TIdMimeTable> FTable;
};

using TIdHTTPCreatePostStream =
    std::function<void(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream)>;
using TIdHTTPDoneWithPostStream =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree)>;
using TIdHTTPCreateSession = std::function<void(TIdContext* ASender, TIdHTTPSession*& VHTTPSession)>;
using TIdHTTPInvalidSessionEvent =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                       bool& VContinueProcessing, const String& AInvalidSessionID)>;
using TIdHTTPCommandEvent =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)>;
using TIdHTTPCommandError = std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                               TIdHTTPResponseInfo* AResponseInfo, const Exception& AException)>;
using TIdHTTPHeadersAvailableEvent = std::function<void(TIdContext* AContext, const String& AUri,
                                                        TIdHeaderList* AHeaders, bool& VContinueProcessing)>;
using TIdHTTPHeadersBlockedEvent =
    std::function<void(TIdContext* AContext, TIdHeaderList* AHeaders, int32_t& VResponseNo, String& VResponseText,
                       String& VContentText)>;
using TIdHTTPHeaderExpectationsEvent =
    std::function<void(TIdContext* AContext, const String& AExpectations, bool& VContinueProcessing)>;
using TIdHTTPParseAuthenticationEvent =
    std::function<void(TIdContext* AContext, const String& AAuthType, const String& AAuthData, String& VUsername,
                       String& VPassword, bool& VHandled)>;
using TIdHTTPQuerySSLPortEvent = std::function<void(uint16_t APort, bool& VUseSSL)>;

class TIdCustomHTTPServer : public TIdCustomTCPServer {
  NYX_CLASSNAME(TIdCustomHTTPServer)
 public:
  explicit TIdCustomHTTPServer(TComponent* AOwner = nullptr);
  ~TIdCustomHTTPServer() override;
  // Deactivates, then frees the MIME table and an implicit session list.
  void BeforeDestruction() override;

  // Fires OnParseAuthentication; unhandled "Basic" credentials are decoded
  // and split at the first ":" (the password keeps any later ":").
  virtual bool DoParseAuthentication(TIdContext* AContext, const String& AAuthType, const String& AAuthData,
                                     String& VUsername, String& VPassword);
  // The session named by the request's session cookies, or one made when
  // AutoStartSession is on; stored in both records. May be nullptr.
  TIdHTTPSession* FindSessionByCookie(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                      TIdHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing);
  // A new session with its cookie in the response; nullptr when sessions
  // are off or there is no list.
  TIdHTTPSession* CreateSession(TIdContext* AContext, TIdHTTPResponseInfo* HTTPResponse,
                                TIdHTTPRequestInfo* HTTPRequest);
  // Ends and frees the session; false when there is none.
  bool EndSession(const String& SessionName, const String& RemoteIP = String());
  // The credentials of the "Authorization" header into the request; raises
  // EIdHTTPUnsupportedAuthorisationScheme for a scheme nobody takes.
  void Authorize(TIdContext* AContext, TIdHTTPRequestInfo* ARequest);
  // Form and query parameters (a form body is read whole from the post
  // stream) and the cookies into the request; true when the body was a form.
  bool TakeRequestParams(TIdHTTPRequestInfo& ARequest);
  // Called inside a catch block: what a request's steps raised, of any
  // type, becomes the answer (an unknown scheme 401, anything else 500 with
  // OnCommandError). Socket errors pass on. False when the answer's head was
  // out already: the error is reported and the connection is to end.
  bool AnswerRequestError(TIdContext* AContext, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse);

  // The request loop; always false, so the context ends after one call.
  bool ExecuteContext(TIdContext* AContext) override;

  // A request still arriving on a connection an event engine runs.
  struct TExchange;
  using TRequestState = std::shared_ptr<TExchange>;
  // The request loop of a connection run by an event engine, where no
  // thread waits for a peer: serves the requests the buffered input holds,
  // at most IdHTTPRequestsPerRun (the rest stays buffered for the next
  // call, which the engine makes at once after the others queued), and
  // keeps the one still arriving in AState for the next call (with the
  // next input). False when the connection is to end (a request asked for
  // it, a time-out, the peer's end). AWakeAfter: ms after which the caller
  // calls again without input, so a head or body that stalls times out
  // (0: no time-out runs).
  bool ServeBuffered(TIdContext* AContext, TRequestState& AState, int32_t& AWakeAfter);
  // On a TLS handler still in plain text, TLS starts here (on the
  // connection's thread) when DoQuerySSLPort wants it for the local port;
  // then OnConnect.
  void DoConnect(TIdContext* AContext) override;

  // ---- settings ----
  bool AutoStartSession = false;
  bool KeepAlive = false;
  int32_t MaximumHeaderLineCount = 1024;
  bool ParseParams = true;
  String ServerSoftware;
  // Idle milliseconds after which a session is stale; 0 turns sessions off
  // at start-up.
  int32_t SessionTimeOut = 0;
  // The largest request head in bytes (431 past it).
  int32_t MaxHeadSize = int32_t(cHTTPDefaultMaxHeadSize);
  // The largest request body in bytes, by length or chunks (413 past it).
  int64_t MaxBodySize = cHTTPDefaultMaxBodySize;
  // Milliseconds for a whole head, counted from when the server starts to
  // wait for it (a slow or idle peer is dropped); <= 0 waits without limit.
  int32_t HeadTimeOut = IdHTTPDefaultHeadTimeOut;
  // Milliseconds a body may pause; <= 0 waits without limit.
  int32_t BodyTimeOut = IdHTTPDefaultBodyTimeOut;

  bool SessionState() const { return FSessionState; }
  void SetSessionState(bool AValue);
  const String& SessionIDCookieName() const { return FSessionIDCookieName; }
  void SetSessionIDCookieName(const String& AValue);
  TIdHTTPCustomSessionList* SessionList() const { return FSessionList; }
  void SetSessionList(TIdHTTPCustomSessionList* AValue);
  bool ImplicitSessionList() const { return FImplicitSessionList; }
  TIdThreadSafeMimeTable& MIMETable() { return *FMIMETable; }

  // ---- events ----
  TIdHTTPCreatePostStream OnCreatePostStream;
  TIdHTTPDoneWithPostStream OnDoneWithPostStream;
  TIdHTTPCreateSession OnCreateSession;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPCommandError OnCommandError;
  TIdHTTPHeadersAvailableEvent OnHeadersAvailable;
  TIdHTTPHeadersBlockedEvent OnHeadersBlocked;
  TIdHTTPHeaderExpectationsEvent OnHeaderExpectations;
  TIdHTTPParseAuthenticationEvent OnParseAuthentication;
  TIdHTTPQuerySSLPortEvent OnQuerySSLPort;
  TOnSessionStartEvent OnSessionStart;
  TOnSessionEndEvent OnSessionEnd;

  // ---- the events' "Do" operations ----
  virtual TStream* DoCreatePostStream(TIdContext* AContext, TIdHeaderList* AHeaders);
  // Frees the request's post stream unless the handler keeps it, and
  // clears the request's reference either way.
  virtual void DoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo);
  virtual TIdHTTPSession* DoCreateSession(TIdContext* AContext);
  virtual void DoInvalidSession(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                TIdHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                const String& AInvalidSessionID);
  virtual void DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                            TIdHTTPResponseInfo* AResponseInfo);
  virtual void DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                              TIdHTTPResponseInfo* AResponseInfo);
  virtual void DoCommandError(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                              TIdHTTPResponseInfo* AResponseInfo, const Exception& AException);
  virtual bool DoHeadersAvailable(TIdContext* AContext, const String& AUri, TIdHeaderList* AHeaders);
  virtual void DoHeadersBlocked(TIdContext* AContext, TIdHeaderList* AHeaders, int32_t& VResponseNo,
                                String& VResponseText, String& VContentText);
  virtual bool DoHeaderExpectations(TIdContext* AContext, const String& AExpectations);
  virtual bool DoQuerySSLPort(uint16_t APort);
  virtual void DoSessionEnd(TIdHTTPSession* Sender);
  virtual void DoSessionStart(TIdHTTPSession* Sender);

 protected:
  // The head's verdict, before any body byte is read or stored; false: the
  // answer is in AResponse and the connection ends after it. None here.
  virtual bool DoAdmitRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse);
  // Authorization, session and the handler, with the error mapping; false
  // when the handler failed after the head was sent (the connection ends).
  virtual bool DoDispatchRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                 TIdHTTPResponseInfo* AResponse);
  void Startup() override;
  void Shutdown() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

 private:
  enum TServed : uint8_t { svKeep, svClose };
  // What a step over the buffered input found: go on with the next step,
  // wait for more input, the request is complete, or the connection ends.
  enum TStep : uint8_t { stNext, stNeedMore, stReady, stClose };
  // AHeadStart: when the head begins to be awaited (CurrentTicks).
  TRequestState NewExchange(TIdIOHandler* AIO, uint64_t AHeadStart);
  // Sets AExchange up for the next request: limits and clocks.
  void StartExchange(TExchange& AExchange, TIdIOHandler* AIO, uint64_t AHeadStart);
  // The steps over the buffered input until one needs more, the request is
  // ready, or the connection ends.
  TStep RunSteps(TIdContext* AContext, TExchange& X);
  // The handler and the answer of a ready request.
  TServed Answer(TIdContext* AContext, TExchange& X);
  // One request on the connection: runs the steps and is the only place
  // that waits (head and body time-outs). svClose when the connection is to
  // end.
  TServed ServeRequest(TIdContext* AContext);
  // The head into the records (request line, headers, method, target).
  TStep ParseRequest(TIdContext* AContext, TExchange& X);
  // Keep-alive, the header checks, the body's framing and limit, the
  // expectation; the post stream for a body.
  TStep ApplyPolicy(TIdContext* AContext, TExchange& X);
  // The buffered part of the body into the post stream.
  TStep ReadBody(TIdContext* AContext, TExchange& X);
  // Form and query parameters and the cookies.
  void TakeParams(TIdContext* AContext, TExchange& X);
  // What the handler left unsent.
  TServed WriteResponse(TIdHTTPResponseInfo& AResponse);
  // Waits for the input the current step needs; false when the connection
  // is to end (time-out, peer gone).
  bool AwaitInput(TIdIOHandler* AIO, const TExchange& AExchange, uint64_t AHeadStart);
  // Waits up to ATimeOut ms for more input; false when none came.
  bool WaitForInput(TIdIOHandler* AIO, int32_t ATimeOut);
  // Answers a request before its handler: the status page, then close.
  void Refuse(TIdHTTPResponseInfo& AResponse, int32_t AResponseNo);
  void ReleaseSessionList();
  struct TMIMELookup;

  bool FSessionState = false;
  String FSessionIDCookieName = IdDefaultSessionIDCookieName;
  TIdHTTPCustomSessionList* FSessionList = nullptr;
  bool FImplicitSessionList = false;
  std::unique_ptr<TIdThreadSafeMimeTable> FMIMETable;
  TIdHTTPSessionCleanerThread* FSessionCleanupThread = nullptr;
};

}  // namespace nyx
