// One request's way through TnyxWSHTTPServer, for HTTP/1.1 and HTTP/2
// alike. The transport fills a TIdHTTPRequestInfo (HTTP/1.1: the inner
// server's request loop; HTTP/2: the stream's fields) and writes what the
// TIdHTTPResponseInfo holds at the end; in between every request takes the
// same steps:
//   Admit, on the head, before any body byte is read or stored: the forward's
//     decision (OnBeforeForwardHTTP; a forward that cannot go is refused
//     here), then the credentials. A request that is not forwarded, and a
//     forward of an origin-form target (a reverse proxy), is judged by the
//     server's own authentication ("Authorization", 401). A forward of an
//     absolute-form target (a forward proxy) carries its credentials in
//     "Proxy-Authorization", judged by the same means: missing or wrong ones
//     get 407 with "Proxy-Authenticate"; the line is taken out of the
//     request, and the client's "Authorization" goes on to the target as it
//     came. Forwards go unauthenticated only when the server has no
//     authentication or the host says so (ForwardsUnauthenticated). A
//     request whose context has no connection is refused (500): nothing
//     could judge it. A refused request gets no post stream, so no upload is
//     stored and no upload event fires; a forwarded one gets a plain body,
//     sent on as it came.
//   Serve, once the body is in: the session, the forward the head decided,
//     the upload's completion, the API component, the document root, the
//     fall-back posts (HTTP/2), OnCommandGet or OnCommandOther.
// Whatever a step raises, of any type, becomes that request's answer
// (TIdCustomHTTPServer::AnswerRequestError: 401 for an unknown scheme, else
// 500 and OnCommandError); only a failure of the HTTP/2 session itself
// passes on.
//
// The forward's decision travels from Admit to Serve: over HTTP/1.1 in the
// connection's forward object (a connection serves one request at a time),
// over HTTP/2 in the caller's (the body sink of a stream admitted on its
// head keeps it, see NewForwardBody).
//
// What the steps need of the server goes through THost, which a small
// adapter inside the server implements (its hooks, a subclass's overrides
// included, still decide); the pipeline does not know the server's class.
//
// Threads: runs on the thread serving the request; it keeps nothing of its
// own but the host, so any number of requests go through it at once.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/nyxIdContext.h"
#include "http/nyxIdHTTPServerInfo.h"

namespace nyx {

class TnyxWSConnectionServer;
class TnyxWSServerForwardHTTP;
class TStream;

class TnyxWSRequestPipeline {
 public:
  // What the steps ask of their server. A step that answers puts its answer
  // in the response record.
  class THost {
   public:
    virtual ~THost() = default;
    // The server connection of a context, or nullptr.
    virtual TnyxWSConnectionServer* Connection(TIdContext* AContext) = 0;
    // The connection's forward object while forwarding is on (the
    // application decides forwards), else nullptr.
    virtual TnyxWSServerForwardHTTP* ConnectionForward(TIdContext* AContext) = 0;
    // The "Authorization" line into the record's credentials; raises for a
    // scheme nobody takes.
    virtual void Authorize(TIdContext* AContext, TIdHTTPRequestInfo& ARequest) = 0;
    // The answer of a failed step (the exception being handled); false when
    // the connection is to end.
    virtual bool AnswerError(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) = 0;
    // The session of the request's cookie; false: the request stops here.
    virtual bool FindSession(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) = 0;
    // True when every request must show credentials (Basic, a JWT or the
    // OAuth2 server), so a forward must too.
    virtual bool RequiresCredentials() = 0;
    // The application forwards without the server's credentials.
    virtual bool ForwardsUnauthenticated() = 0;
    // The server's authentication of the record; false: refused (401 or
    // another answer in the record).
    virtual bool Credentials(TnyxWSConnectionServer* aConnection, TIdHTTPRequestInfo& ARequest,
                             TIdHTTPResponseInfo& AResponse) = 0;
    // The forward's decision on the head: true when forwarding takes the
    // request (aForward.Enabled to run it, else refused and answered).
    virtual bool DecideForward(TnyxWSConnectionServer* aConnection, TIdHTTPRequestInfo& ARequest,
                               TIdHTTPResponseInfo& AResponse, TnyxWSServerForwardHTTP& aForward) = 0;
    virtual void RunForward(TnyxWSConnectionServer* aConnection, TIdHTTPRequestInfo& ARequest,
                            TIdHTTPResponseInfo& AResponse, TnyxWSServerForwardHTTP& aForward) = 0;
    // False when the upload was refused (answered).
    virtual bool FinishUpload(TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) = 0;
    // True when the API component, the document root or a fall-back post of
    // an HTTP/2 stream answered.
    virtual bool AnswerAPI(TnyxWSConnectionServer* aConnection, TIdHTTPRequestInfo& ARequest,
                           TIdHTTPResponseInfo& AResponse) = 0;
    virtual bool AnswerDocument(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                TIdHTTPResponseInfo& AResponse) = 0;
    virtual bool AnswerFallBackPost(TnyxWSConnectionServer* aConnection, TIdHTTPRequestInfo& ARequest,
                                    uint32_t aStream, TIdHTTPResponseInfo& AResponse) = 0;
    // The application's handler (OnCommandGet for GET, HEAD and POST, else
    // OnCommandOther), if any.
    virtual void Handle(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) = 0;
  };

  explicit TnyxWSRequestPipeline(std::unique_ptr<THost> aHost);
  ~TnyxWSRequestPipeline();
  TnyxWSRequestPipeline(const TnyxWSRequestPipeline&) = delete;
  TnyxWSRequestPipeline& operator=(const TnyxWSRequestPipeline&) = delete;

  // The head's verdict; false: refused, the answer is in AResponse.
  // aForward takes the forward's decision (nullptr: nothing forwards).
  bool Admit(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
             TnyxWSServerForwardHTTP* aForward);
  // The admitted request's steps, errors mapped. aStream: its HTTP/2 stream
  // (0 over HTTP/1.1); aForward: the head's decision (nullptr: none). False
  // when a step failed after the answer's head was out (the connection is
  // to end).
  bool Serve(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse, uint32_t aStream,
             TnyxWSServerForwardHTTP* aForward);
  // HTTP/2: Serve for a request whose head was admitted on its own record
  // and whose body went to aBody, the sink made then: the credentials are
  // read again into this record (the handler sees who asked), the forward
  // decision is aBody's.
  bool ServeAdmitted(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                     uint32_t aStream, TStream* aBody);
  // Serve's steps after the session, unguarded: a caller that maps errors.
  void RunCommand(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                  uint32_t aStream, TnyxWSServerForwardHTTP* aForward);
  // Only the application's handler, errors mapped.
  bool RunHandler(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);

  // HTTP/1.1: the same, with the decision kept in the connection's forward
  // object.
  bool Admit(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);
  bool Serve(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);
  void RunCommand(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);
  // HTTP/1.1: whether the connection's admitted request is forwarded (its
  // body then goes to memory as it came, not to an upload).
  bool Forwards(TIdContext* AContext);

  // HTTP/2: the sink of a forwarded body, holding a copy of aForward.
  static TStream* NewForwardBody(TnyxWSServerForwardHTTP& aForward);
  // The request target is in absolute form ("http://host/path"): a forward
  // proxy's request.
  static bool IsAbsoluteForm(const TIdHTTPRequestInfo& ARequest);

 private:
  // Errors of the steps into the answer; rethrows an HTTP/2 session failure.
  template <class F>
  bool Guard(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse, F&& AStep);
  void ServeSteps(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                  uint32_t aStream, TnyxWSServerForwardHTTP* aForward);
  void HandlerStep(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);
  // The decision a sink of NewForwardBody holds; nullptr for any other.
  static TnyxWSServerForwardHTTP* ForwardOf(TStream* aBody);
  // The credentials a forward must show; false: refused (answered).
  bool AdmitForward(TIdContext* AContext, TnyxWSConnectionServer* aConnection, TIdHTTPRequestInfo& ARequest,
                    TIdHTTPResponseInfo& AResponse);
  // A forward proxy's: "Proxy-Authorization", taken out of the request.
  bool ProxyCredentials(TIdContext* AContext, TnyxWSConnectionServer* aConnection, TIdHTTPRequestInfo& ARequest,
                        TIdHTTPResponseInfo& AResponse);

  std::unique_ptr<THost> FHost;
};

}  // namespace nyx
