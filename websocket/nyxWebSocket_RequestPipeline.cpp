#include "websocket/nyxWebSocket_RequestPipeline.h"

#include <cctype>
#include <utility>

#include "http/nyxHTTP2_Classes.h"
#include "websocket/nyxWebSocket_Connection.h"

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

TnyxWSRequestPipeline::TnyxWSRequestPipeline(std::unique_ptr<THost> aHost) : FHost(std::move(aHost)) {}

TnyxWSRequestPipeline::~TnyxWSRequestPipeline() = default;

template <class F>
bool TnyxWSRequestPipeline::Guard(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                                  F&& AStep) {
  try {
    AStep();
  } catch (const TnyxHTTP2Exception&) {
    // The session's own failure: the session decides what follows.
    throw;
  } catch (...) {
    return FHost->AnswerError(AContext, ARequest, AResponse);
  }
  return true;
}

bool TnyxWSRequestPipeline::Admit(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                  TIdHTTPResponseInfo& AResponse) {
  return Admit(AContext, ARequest, AResponse, FHost->ConnectionForward(AContext));
}

bool TnyxWSRequestPipeline::Admit(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                                  TnyxWSServerForwardHTTP* aForward) {
  // No earlier request's decision survives a head refused before its own.
  if (aForward) aForward->Enabled = false;
  try {
    TnyxWSConnectionServer* connection = FHost->Connection(AContext);
    // Without its connection no credential check could run: nothing is
    // admitted unjudged.
    if (!connection) throw Exception("The request has no connection.");
    if (aForward && FHost->DecideForward(connection, ARequest, AResponse, *aForward)) {
      if (!aForward->Enabled) return false;
      if (AdmitForward(AContext, connection, ARequest, AResponse)) return true;
      aForward->Enabled = false;
      return false;
    }
    FHost->Authorize(AContext, ARequest);
    return FHost->Credentials(connection, ARequest, AResponse);
  } catch (...) {
    if (aForward) aForward->Enabled = false;
    FHost->AnswerError(AContext, ARequest, AResponse);
    return false;
  }
}

bool TnyxWSRequestPipeline::AdmitForward(TIdContext* AContext, TnyxWSConnectionServer* aConnection,
                                         TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) {
  // A forward of an origin-form target is a request to this server like
  // any other; its "Authorization" is ours to judge.
  if (!IsAbsoluteForm(ARequest)) {
    if (FHost->ForwardsUnauthenticated()) return true;
    FHost->Authorize(AContext, ARequest);
    return FHost->Credentials(aConnection, ARequest, AResponse);
  }
  return ProxyCredentials(AContext, aConnection, ARequest, AResponse);
}

bool TnyxWSRequestPipeline::ProxyCredentials(TIdContext* AContext, TnyxWSConnectionServer* aConnection,
                                             TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) {
  // The proxy's credentials are for this hop alone: taken out whatever the
  // verdict, so no later step or target sees them.
  TIdHeaderList& lines = ARequest.RawHeaders();
  const String proxy = lines.GetValue("Proxy-Authorization");
  for (int i = lines.IndexOfName("Proxy-Authorization"); i >= 0; i = lines.IndexOfName("Proxy-Authorization"))
    lines.Delete(i);
  if (!FHost->RequiresCredentials() || FHost->ForwardsUnauthenticated()) return true;
  // Judged as the server judges "Authorization", on a record of their own:
  // the request's "Authorization" is the target's and stays as it came.
  TIdHTTPRequestInfo view;
  if (!proxy.empty()) {
    view.RawHeaders().AddValue("Authorization", proxy);
    try {
      FHost->Authorize(AContext, view);
    } catch (...) {
      // A scheme nobody takes is no credential at all.
      view.RawHeaders().Clear();
      view.AuthExists = false;
    }
  }
  if (FHost->Credentials(aConnection, view, AResponse)) return true;
  // RFC 9110 section 11.7.1: the proxy's challenge, not the origin's.
  const String challenge =
      AResponse.AuthRealm.empty() ? String("Bearer") : "Basic realm=\"" + AResponse.AuthRealm + "\"";
  AResponse.AuthRealm.clear();
  AResponse.SetResponseNo(407);
  AResponse.ProxyAuthenticate().Clear();
  AResponse.ProxyAuthenticate().Add(challenge);
  AResponse.SetCloseConnection(true);
  return false;
}

bool TnyxWSRequestPipeline::IsAbsoluteForm(const TIdHTTPRequestInfo& ARequest) {
  // scheme "://" (RFC 3986 section 3.1): a letter, then letters, digits,
  // "+", "-" and ".".
  const String& target = ARequest.URI;
  const size_t colon = target.find("://");
  if (colon == String::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool TnyxWSRequestPipeline::Forwards(TIdContext* AContext) {
  const TnyxWSServerForwardHTTP* forward = FHost->ConnectionForward(AContext);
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
  return Serve(AContext, ARequest, AResponse, 0, FHost->ConnectionForward(AContext));
}

bool TnyxWSRequestPipeline::Serve(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                                  uint32_t aStream, TnyxWSServerForwardHTTP* aForward) {
  return Guard(AContext, ARequest, AResponse, [&] { ServeSteps(AContext, ARequest, AResponse, aStream, aForward); });
}

void TnyxWSRequestPipeline::ServeSteps(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse, uint32_t aStream,
                                       TnyxWSServerForwardHTTP* aForward) {
  if (FHost->FindSession(AContext, ARequest, AResponse)) RunCommand(AContext, ARequest, AResponse, aStream, aForward);
}

bool TnyxWSRequestPipeline::ServeAdmitted(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                          TIdHTTPResponseInfo& AResponse, uint32_t aStream, TStream* aBody) {
  return Guard(AContext, ARequest, AResponse, [&] {
    TnyxWSServerForwardHTTP* forward = ForwardOf(aBody);
    // A forward's "Authorization" may be the target's, in a scheme this
    // server does not take; nothing here reads it.
    if (!forward) FHost->Authorize(AContext, ARequest);
    ServeSteps(AContext, ARequest, AResponse, aStream, forward);
  });
}

bool TnyxWSRequestPipeline::RunHandler(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse) {
  return Guard(AContext, ARequest, AResponse, [&] { HandlerStep(AContext, ARequest, AResponse); });
}

void TnyxWSRequestPipeline::RunCommand(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse) {
  RunCommand(AContext, ARequest, AResponse, 0, FHost->ConnectionForward(AContext));
}

void TnyxWSRequestPipeline::RunCommand(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                       TIdHTTPResponseInfo& AResponse, uint32_t aStream,
                                       TnyxWSServerForwardHTTP* aForward) {
  TnyxWSConnectionServer* connection = FHost->Connection(AContext);
  if (aForward && aForward->Enabled && connection) {
    FHost->RunForward(connection, ARequest, AResponse, *aForward);
    return;
  }
  if (!FHost->FinishUpload(ARequest, AResponse)) return;
  if (connection && FHost->AnswerAPI(connection, ARequest, AResponse)) return;
  const bool get = IsGetLike(ARequest);
  if (get && FHost->AnswerDocument(AContext, ARequest, AResponse)) return;
  // A fall-back post of an HTTP/2 session is answered on its stream.
  if (aStream && connection && get && FHost->AnswerFallBackPost(connection, ARequest, aStream, AResponse)) {
    AResponse.AnsweredElsewhere();
    return;
  }
  HandlerStep(AContext, ARequest, AResponse);
}

void TnyxWSRequestPipeline::HandlerStep(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                        TIdHTTPResponseInfo& AResponse) {
  FHost->Handle(AContext, ARequest, AResponse);
}

}  // namespace nyx
