// One request's way through TnyxWSHTTPServer, for HTTP/1.1 and HTTP/2
// alike. The transport fills a TIdHTTPRequestInfo (HTTP/1.1: the inner
// server's request loop; HTTP/2: the stream's fields) and writes what the
// TIdHTTPResponseInfo holds at the end; in between every request takes the
// same steps:
//   Admit, on the head, before any body byte is read or stored: the
//     credentials of the "Authorization" header, the forward's decision
//     (OnBeforeForwardHTTP; a forward that cannot go is refused here), then,
//     for a request that is not forwarded, the server's authentication. A
//     refused request gets no post stream, so no upload is stored and no
//     upload event fires; a forwarded one gets a plain body, sent on as it
//     came.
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
// Threads: runs on the thread serving the request; it keeps nothing of its
// own but the server, so any number of requests go through it at once.
#pragma once

#include <cstdint>

#include "framework/nyxIdContext.h"
#include "http/nyxIdHTTPServerInfo.h"

namespace nyx {

class TnyxWSHTTPServer;
class TnyxWSServerForwardHTTP;
class TStream;

class TnyxWSRequestPipeline {
 public:
  explicit TnyxWSRequestPipeline(TnyxWSHTTPServer& aServer) : FServer(aServer) {}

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

 private:
  // Errors of the steps into the answer; rethrows an HTTP/2 session failure.
  template <class F>
  bool Guard(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse, F&& AStep);
  void ServeSteps(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                  uint32_t aStream, TnyxWSServerForwardHTTP* aForward);
  void HandlerStep(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);
  // The decision a sink of NewForwardBody holds; nullptr for any other.
  static TnyxWSServerForwardHTTP* ForwardOf(TStream* aBody);
  // The connection's forward object while forwarding is on, else nullptr.
  TnyxWSServerForwardHTTP* ConnectionForward(TIdContext* AContext);

  TnyxWSHTTPServer& FServer;
};

}  // namespace nyx
