#include "websocket/nyxWebSocket_RequestPipeline.h"

#include "http/nyxHTTP2_Classes.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {

namespace {

bool IsGetLike(const TIdHTTPRequestInfo& ARequest) {
  return ARequest.CommandType == hcHEAD || ARequest.CommandType == hcGET || ARequest.CommandType == hcPOST;
}

}  // namespace

bool TnyxWSRequestPipeline::Admit(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                  TIdHTTPResponseInfo& AResponse) {
  try {
    FServer.HTTPServer()->Authorize(AContext, &ARequest);
    if (FServer.OnBeforeForwardHTTP) return true;
    TnyxWSConnectionServer* connection = TnyxWSHTTPServer::ContextConnection(AContext);
    return !connection || FServer.DoHTTPCredentials(connection, &ARequest, &AResponse);
  } catch (...) {
    FServer.HTTPServer()->AnswerRequestError(AContext, &ARequest, &AResponse);
    return false;
  }
}

bool TnyxWSRequestPipeline::Serve(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                  TIdHTTPResponseInfo& AResponse, uint32_t aStream) {
  return Guard(AContext, ARequest, AResponse, &TnyxWSRequestPipeline::ServeSteps, aStream);
}

bool TnyxWSRequestPipeline::RunHandler(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse) {
  return Guard(AContext, ARequest, AResponse, &TnyxWSRequestPipeline::HandlerStep, 0);
}

bool TnyxWSRequestPipeline::Guard(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                                  void (TnyxWSRequestPipeline::*AStep)(TIdContext*, TIdHTTPRequestInfo&,
                                                                      TIdHTTPResponseInfo&, uint32_t),
                                  uint32_t aStream) {
  try {
    (this->*AStep)(AContext, ARequest, AResponse, aStream);
  } catch (const TnyxHTTP2Exception&) {
    // The session's own failure: the session decides what follows.
    throw;
  } catch (...) {
    return FServer.HTTPServer()->AnswerRequestError(AContext, &ARequest, &AResponse);
  }
  return true;
}

void TnyxWSRequestPipeline::ServeSteps(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse, uint32_t aStream) {
  bool go = true;
  FServer.HTTPServer()->FindSessionByCookie(AContext, &ARequest, &AResponse, go);
  if (go) RunCommand(AContext, ARequest, AResponse, aStream);
}

void TnyxWSRequestPipeline::RunCommand(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse, uint32_t aStream) {
  if (!FServer.DoFinishUpload(&ARequest, &AResponse)) return;
  TnyxWSConnectionServer* connection = TnyxWSHTTPServer::ContextConnection(AContext);
  if (FServer.DoForwardHTTP(connection, &ARequest, &AResponse)) return;
  if (connection) {
    if (FServer.OnBeforeForwardHTTP && !FServer.DoHTTPCredentials(connection, &ARequest, &AResponse)) return;
    if (FServer.DoHTTPAPIRequest(connection, &ARequest, &AResponse)) return;
  }
  const bool get = IsGetLike(ARequest);
  if (get && FServer.DoDocumentRoot(AContext, &ARequest, &AResponse)) return;
  // A fall-back post of an HTTP/2 session is answered on its stream.
  if (aStream && connection && get && !FServer.DoXHRHTTP2(connection, &ARequest, aStream, &AResponse)) {
    AResponse.AnsweredElsewhere();
    return;
  }
  HandlerStep(AContext, ARequest, AResponse, aStream);
}

void TnyxWSRequestPipeline::HandlerStep(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                        TIdHTTPResponseInfo& AResponse, uint32_t) {
  const TIdHTTPCommandEvent& handler = IsGetLike(ARequest) ? FServer.OnCommandGet : FServer.OnCommandOther;
  if (!handler) return;
  handler(AContext, &ARequest, &AResponse);
  if (TnyxWSConnectionServer* connection = TnyxWSHTTPServer::ContextConnection(AContext))
    FServer.DoAltSvcHeader(connection, &AResponse);
}

}  // namespace nyx
