// One request's way through TnyxWSHTTPServer, for HTTP/1.1 and HTTP/2
// alike. The transport fills a TIdHTTPRequestInfo (HTTP/1.1: the inner
// server's request loop; HTTP/2: the stream's fields) and writes what the
// TIdHTTPResponseInfo holds at the end; in between every request takes the
// same steps:
//   Admit, on the head, before any body byte is stored: the credentials of
//     the "Authorization" header, then the server's authentication (left to
//     Serve while OnBeforeForwardHTTP may send the request elsewhere: that
//     decision sees the whole request). A refused request gets no post
//     stream, so no upload is stored and no upload event fires.
//   Serve, once the body is in: the session, the upload's completion, the
//     forward, the authentication Admit left, the API component, the
//     document root, the fall-back posts (HTTP/2), OnCommandGet or
//     OnCommandOther.
// Whatever a step raises, of any type, becomes that request's answer
// (TIdCustomHTTPServer::AnswerRequestError: 401 for an unknown scheme, else
// 500 and OnCommandError); only a failure of the HTTP/2 session itself
// passes on.
//
// Threads: runs on the thread serving the request; it keeps nothing of its
// own but the server, so any number of requests go through it at once.
#pragma once

#include <cstdint>

#include "framework/nyxIdContext.h"
#include "http/nyxIdHTTPServerInfo.h"

namespace nyx {

class TnyxWSHTTPServer;

class TnyxWSRequestPipeline {
 public:
  explicit TnyxWSRequestPipeline(TnyxWSHTTPServer& aServer) : FServer(aServer) {}

  // The head's verdict; false: refused, the answer is in AResponse.
  bool Admit(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);
  // The admitted request's steps, errors mapped. aStream: its HTTP/2 stream
  // (0 over HTTP/1.1). False when a step failed after the answer's head was
  // out (the connection is to end).
  bool Serve(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
             uint32_t aStream = 0);
  // Serve's steps after the session, unguarded: a caller that maps errors.
  void RunCommand(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                  uint32_t aStream = 0);
  // Only the application's handler, errors mapped.
  bool RunHandler(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);

 private:
  // Errors of the steps into the answer; rethrows an HTTP/2 session failure.
  bool Guard(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
             void (TnyxWSRequestPipeline::*AStep)(TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, uint32_t),
             uint32_t aStream);
  void ServeSteps(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                  uint32_t aStream);
  void HandlerStep(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse, uint32_t);

  TnyxWSHTTPServer& FServer;
};

}  // namespace nyx
