#include "websocket/nyxWebSocket_RequestPipeline.h"

#include "http/nyxHTTP2_Classes.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {

namespace {

bool IsGetLike(const TIdHTTPRequestInfo& ARequest) {
  return ARequest.CommandType == hcHEAD || ARequest.CommandType == hcGET || ARequest.CommandType == hcPOST;
}

// The body of an HTTP/2 request forwarded on its head, in memory as it
// comes (bounded by the session's MaxPostStreamSize, the server's
// MaxBodySize), with the decision it goes by.
class TnyxForwardBody : public TMemoryStream {
  NYX_CLASSNAME(TnyxForwardBody)
 public:
  explicit TnyxForwardBody(TnyxWSServerForwardHTTP& aForward) { Forward.CopyFrom(aForward); }
  TnyxWSServerForwardHTTP Forward;
};

}  // namespace

template <class F>
bool TnyxWSRequestPipeline::Guard(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                                  F&& AStep) {
  try {
    AStep();
  } catch (const TnyxHTTP2Exception&) {
    // The session's own failure: the session decides what follows.
    throw;
  } catch (...) {
    return FServer.HTTPServer()->AnswerRequestError(AContext, &ARequest, &AResponse);
  }
  return true;
}

TnyxWSServerForwardHTTP* TnyxWSRequestPipeline::ConnectionForward(TIdContext* AContext) {
  if (!FServer.OnBeforeForwardHTTP) return nullptr;
  TnyxWSConnectionServer* connection = TnyxWSHTTPServer::ContextConnection(AContext);
  return connection ? connection->Forward_HTTP() : nullptr;
}

bool TnyxWSRequestPipeline::Admit(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                  TIdHTTPResponseInfo& AResponse) {
  return Admit(AContext, ARequest, AResponse, ConnectionForward(AContext));
}

bool TnyxWSRequestPipeline::Admit(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                                  TnyxWSServerForwardHTTP* aForward) {
  // No earlier request's decision survives a head refused before its own.
  if (aForward) aForward->Enabled = false;
  try {
    FServer.HTTPServer()->Authorize(AContext, &ARequest);
    TnyxWSConnectionServer* connection = TnyxWSHTTPServer::ContextConnection(AContext);
    // A forward comes before the server's authentication: the target
    // decides on the credentials it is sent.
    if (aForward && FServer.DecideForwardHTTP(connection, &ARequest, &AResponse, *aForward))
      return aForward->Enabled;
    return !connection || FServer.DoHTTPCredentials(connection, &ARequest, &AResponse);
  } catch (...) {
    FServer.HTTPServer()->AnswerRequestError(AContext, &ARequest, &AResponse);
    return false;
  }
}

bool TnyxWSRequestPipeline::Forwards(TIdContext* AContext) {
  const TnyxWSServerForwardHTTP* forward = ConnectionForward(AContext);
  return forward && forward->Enabled;
}

TStream* TnyxWSRequestPipeline::NewForwardBody(TnyxWSServerForwardHTTP& aForward) {
  return new TnyxForwardBody(aForward);
}

TnyxWSServerForwardHTTP* TnyxWSRequestPipeline::ForwardOf(TStream* aBody) {
  auto* body = dynamic_cast<TnyxForwardBody*>(aBody);
  return body ? &body->Forward : nullptr;
}

bool TnyxWSRequestPipeline::Serve(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                  TIdHTTPResponseInfo& AResponse) {
  return Serve(AContext, ARequest, AResponse, 0, ConnectionForward(AContext));
}

bool TnyxWSRequestPipeline::Serve(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                                  uint32_t aStream, TnyxWSServerForwardHTTP* aForward) {
  return Guard(AContext, ARequest, AResponse, [&] { ServeSteps(AContext, ARequest, AResponse, aStream, aForward); });
}

void TnyxWSRequestPipeline::ServeSteps(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse, uint32_t aStream,
                                       TnyxWSServerForwardHTTP* aForward) {
  bool go = true;
  FServer.HTTPServer()->FindSessionByCookie(AContext, &ARequest, &AResponse, go);
  if (go) RunCommand(AContext, ARequest, AResponse, aStream, aForward);
}

bool TnyxWSRequestPipeline::ServeAdmitted(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                          TIdHTTPResponseInfo& AResponse, uint32_t aStream, TStream* aBody) {
  return Guard(AContext, ARequest, AResponse, [&] {
    FServer.HTTPServer()->Authorize(AContext, &ARequest);
    ServeSteps(AContext, ARequest, AResponse, aStream, ForwardOf(aBody));
  });
}

bool TnyxWSRequestPipeline::RunHandler(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse) {
  return Guard(AContext, ARequest, AResponse, [&] { HandlerStep(AContext, ARequest, AResponse); });
}

void TnyxWSRequestPipeline::RunCommand(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse) {
  RunCommand(AContext, ARequest, AResponse, 0, ConnectionForward(AContext));
}

void TnyxWSRequestPipeline::RunCommand(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse, uint32_t aStream,
                                       TnyxWSServerForwardHTTP* aForward) {
  TnyxWSConnectionServer* connection = TnyxWSHTTPServer::ContextConnection(AContext);
  if (aForward && aForward->Enabled && connection) {
    FServer.RunForwardHTTP(connection, &ARequest, &AResponse, *aForward);
    return;
  }
  if (!FServer.DoFinishUpload(&ARequest, &AResponse)) return;
  if (connection && FServer.DoHTTPAPIRequest(connection, &ARequest, &AResponse)) return;
  const bool get = IsGetLike(ARequest);
  if (get && FServer.DoDocumentRoot(AContext, &ARequest, &AResponse)) return;
  // A fall-back post of an HTTP/2 session is answered on its stream.
  if (aStream && connection && get && !FServer.DoXHRHTTP2(connection, &ARequest, aStream, &AResponse)) {
    AResponse.AnsweredElsewhere();
    return;
  }
  HandlerStep(AContext, ARequest, AResponse);
}

void TnyxWSRequestPipeline::HandlerStep(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                        TIdHTTPResponseInfo& AResponse) {
  const TIdHTTPCommandEvent& handler = IsGetLike(ARequest) ? FServer.OnCommandGet : FServer.OnCommandOther;
  if (!handler) return;
  handler(AContext, &ARequest, &AResponse);
  if (TnyxWSConnectionServer* connection = TnyxWSHTTPServer::ContextConnection(AContext))
    FServer.DoAltSvcHeader(connection, &AResponse);
}

}  // namespace nyx
