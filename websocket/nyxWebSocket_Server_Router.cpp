#include "websocket/nyxWebSocket_Server_Router.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "framework/nyxFw_IOHandler_IO.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdTCPConnection.h"
#include "http/nyxHTTP2_Classes.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"

namespace nyx {

namespace {

// Input that starts like an HTTP request line: a method token of capital
// letters and a blank. Undecided (nullopt) until enough bytes are there.
std::optional<bool> LooksLikeHTTP(std::span<const uint8_t> aInput) {
  size_t i = 0;
  while (i < aInput.size() && (aInput[i] == '\r' || aInput[i] == '\n')) ++i;
  const size_t start = i;
  for (; i < aInput.size(); ++i) {
    const uint8_t c = aInput[i];
    if (c == ' ') return i > start;
    if (c < 'A' || c > 'Z' || i - start >= 16) return false;
  }
  return std::nullopt;
}

const String& FirstLine(const TIdHeaderList& aLines) {
  static const String cNone;
  return aLines.Count() > 0 ? aLines[0] : cNone;
}

}  // namespace

TnyxWSServerRouter::TnyxWSServerRouter(std::unique_ptr<THost> aHost, TnyxWSServerAuthentication& aAuthentication,
                                       TnyxWSHTTP2Server_Options* aHTTP2, TnyxWSFallBack_Options* aFallBack)
    : FHost(std::move(aHost)), FAuthentication(aAuthentication), FHTTP2(aHTTP2), FFallBack(aFallBack) {}

TnyxWSServerRouter::~TnyxWSServerRouter() = default;

String TnyxWSServerRouter::RequestTarget(const String& aLine) {
  const size_t first = aLine.find(' ');
  if (first == String::npos) return String();
  const size_t second = aLine.find(' ', first + 1);
  return aLine.substr(first + 1, second == String::npos ? String::npos : second - first - 1);
}

void TnyxWSServerRouter::TakeUnknownInput(TIdContext* AContext, TnyxWSConnectionServer* aConnection) {
  const auto view = AContext->Connection()->IOHandler()->InputBuffer()->View();
  TIdHeaderList* headers = aConnection->HeadersRequest();
  headers->Clear();
  String text(view.begin(), view.end());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == String::npos) end = text.size();
    String line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    headers->Add(line);
    start = end + 1;
  }
}

const char* TnyxWSServerRouter::Step(TIdContext* AContext, TnyxWSConnectionServer* aConnection, bool aPaused) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  // 6. The HTTP/2 client preface, complete before it is taken.
  if (FHTTP2->Enabled) {
    const auto view = io->InputBuffer()->View();
    const size_t prefaceSize = std::strlen(h2ClientPreface);
    const size_t n = std::min(view.size(), prefaceSize);
    if (std::memcmp(view.data(), h2ClientPreface, n) == 0) {
      if (n < prefaceSize) return RSWSErrorHeadTimeOut;
      FHost->AnswerPreface(aConnection);
      return nullptr;
    }
  }
  const int64_t maxRead = FHost->MaxReadBufferSize();
  // Whether this is an HTTP request shows in its first bytes.
  const std::optional<bool> isHTTP = LooksLikeHTTP(io->InputBuffer()->View());
  if (!isHTTP) return RSWSErrorHeadTimeOut;
  if (!*isHTTP) {
    // Not HTTP: the input is complete when it pauses.
    if (!aPaused && io->InputBuffer()->Size() <= maxRead) return "";
    TakeUnknownInput(AContext, aConnection);
    Route(AContext, aConnection, false);
    return nullptr;
  }
  // The whole head, left in the buffer until a row takes it: a plain HTTP
  // request is read again by the HTTP server. Rows that take it consume
  // exactly the head, so a Hixie-76 key and pipelined bytes stay.
  if (!aConnection->FeedRequestHead()) return RSWSErrorHeadTimeOut;
  // What the head announces after it is here before it is answered: the
  // 8 bytes of a Hixie-76 key and an XHR post's body.
  const size_t after = size_t(io->InputBuffer()->Size()) - aConnection->PendingHead();
  const TIdHeaderList& lines = *aConnection->HeadersRequest();
  const String& first = FirstLine(lines);
  if (TextMatchesMask(first, "GET *") && !lines.GetValue("Sec-WebSocket-Key1").empty() &&
      !lines.GetValue("Sec-WebSocket-Key2").empty() && after < 8)
    return RSWSErrorKey3;
  if (TextMatchesMask(first, "POST /nyx/xhr/*") || (TextMatchesMask(first, "POST *") && FHost->OAuth2Server())) {
    const int64_t length = StrToInt64Def(Trim(lines.GetValue("Content-Length")), 0);
    // A length out of range is refused when the body is read.
    if (length > 0 && length <= maxRead && after < uint64_t(length)) return "Request body timed out.";
  }
  Route(AContext, aConnection, true);
  return nullptr;
}

void TnyxWSServerRouter::Route(TIdContext* AContext, TnyxWSConnectionServer* aConnection, bool aIsHTTP) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  TIdHeaderList& lines = *aConnection->HeadersRequest();
  auto anyLine = [&](auto&& pred) {
    for (int i = 0; i < lines.Count(); ++i)
      if (pred(lines[i])) return true;
    return false;
  };
  const bool isGET = TextMatchesMask(FirstLine(lines), "GET *");
  const TnyxWSAuthenticationServer_Options& authentication = *FAuthentication.Options();

  // 1. WebSocket upgrade.
  if (aIsHTTP && isGET && TextMatchesMask(FirstLine(lines), "*HTTP/1.*") &&
      anyLine([](const String& l) { return ContainsTextNoCase(l, "Upgrade: websocket"); })) {
    aConnection->ConsumeRequestHead();
    Upgrade(aConnection);
    return;
  }
  // A copy: the handlers below may change the lines.
  const String first = FirstLine(lines);
  // 2. Session login.
  if (isGET && ContainsTextNoCase(first, "GET /nyx/req/auth/session/") && authentication.Enabled &&
      authentication.Session()->Enabled) {
    aConnection->ConsumeRequestHead();
    aConnection->DoSessionResponse(RequestTarget(first));
    FHost->Release(AContext);
    return;
  }
  // 3, 4. Fall-back posts.
  const bool xhr = TextMatchesMask(first, "POST /nyx/xhr/*");
  if (xhr || TextMatchesMask(first, "POST /nyx/protocol/*")) {
    aConnection->SetTransport(trpHTTP);
    aConnection->ConsumeRequestHead();
    if (xhr)
      FHost->AnswerXHR(aConnection);
    else
      FHost->AnswerProtocol(aConnection);
    FHost->Release(AContext);
    return;
  }
  // 5. The OAuth2 server's pages and token endpoint, over TLS only.
  if (aIsHTTP && TextMatchesMask(first, "*HTTP/1.*") && OAuth2Request(aConnection)) {
    aConnection->ConsumeRequestHead();
    FHost->Release(AContext);
    return;
  }
  // 7. Built-in files.
  if (FHost->AnswerBuiltInFile(aConnection, isGET ? first : String())) {
    aConnection->ConsumeRequestHead();
    FHost->Release(AContext);
    return;
  }
  // 8. Flash policy.
  String policy = first;
  while (!policy.empty() && policy.back() == '\0') policy.pop_back();
  if (policy == "<policy-file-request/>") {
    aConnection->SetTransport(trpFlash);
    lines.Clear();
    io->InputBuffer()->Clear();
    if (FFallBack->Flash()->Enabled) {
      String answer = "<cross-domain-policy><allow-access-from domain=\"" + FFallBack->Flash()->Domain +
                      "\" to-ports=\"" + FFallBack->Flash()->Ports + "\" /></cross-domain-policy>";
      answer.push_back('\0');
      io->WriteLn(answer);
    } else {
      FHost->Release(AContext);
    }
    return;
  }
  // 9. Server-sent events.
  if (anyLine([](const String& l) { return l == "Accept: text/event-stream"; })) {
    aConnection->ConsumeRequestHead();
    ServerSentEvents(AContext, aConnection);
    return;
  }
  // 10. Plain HTTP.
  if (aIsHTTP && TextMatchesMask(first, "*HTTP/1.*")) {
    aConnection->SetTransport(trpHTTP);
    if (TnyxFw_IO_Link::Of(io)) {
      // The connection goes back to the engine between requests, TLS too:
      // an engine handler takes one receive per run, so a request waited
      // for inside the run would never see the rest of its body.
      aConnection->ServesHTTP = true;
      FHost->ServeHTTPStep(AContext, aConnection);
      return;
    }
    FHost->ServeHTTP(AContext, aConnection);
    FHost->Release(AContext);
    return;
  }
  // 11. Anything else.
  if (FHost->AcceptUnknownProtocol(aConnection)) {
    // Raw bytes, unless the handler chose a transport: never read as frames.
    if (aConnection->Transport() == trpUndefined) aConnection->SetTransport(trpTCP);
    aConnection->SetEnabled(true);
    FHost->Established(aConnection);
    aConnection->ReadData(false);
  } else {
    FHost->Release(AContext);
  }
}

bool TnyxWSServerRouter::OAuth2Request(TnyxWSConnectionServer* aConnection) {
  TnyxWSServerTokenValidator* oauth2 = FHost->OAuth2Server();
  TnyxWSServerTokenValidator* provider = FHost->OAuth2Provider();
  if (!oauth2 && !provider) return false;
  // The head, an empty line and the body that came with it (as much of it
  // as the head announced).
  TStringList request;
  request.SetText(aConnection->HeadersRequest()->Text());
  request.Add("");
  TIdIOHandler* io = aConnection->TCPConnection()->IOHandler();
  const auto view = io->InputBuffer()->View();
  const size_t head = std::min(aConnection->PendingHead(), view.size());
  const int64_t length = StrToInt64Def(Trim(aConnection->HeadersRequest()->GetValue("Content-Length")), 0);
  if (length > 0) {
    const size_t n =
        std::min(view.size() - head, size_t(std::min<int64_t>(length, FHost->MaxReadBufferSize())));
    request.Add(String(reinterpret_cast<const char*>(view.data()) + head, n));
  }
  return (oauth2 && oauth2->DoProcessHTTP(aConnection, request)) ||
         (provider && provider->DoProcessHTTP(aConnection, request));
}

void TnyxWSServerRouter::Upgrade(TnyxWSConnectionServer* aConnection) {
  const String secret = FHost->MonitorSecret();
  if (!secret.empty() && TextMatchesMask(aConnection->HeadersRequest()->Strings(0), "*/" + secret + "*"))
    aConnection->SetIsInternal(true);
  if (FAuthentication.Options()->Enabled) FAuthentication.AuthenticateUpgrade(aConnection);
  // Not Enabled yet: this runs the handshake from the head already read.
  aConnection->ReadData(true);
}

void TnyxWSServerRouter::ServerSentEvents(TIdContext* AContext, TnyxWSConnectionServer* aConnection) {
  aConnection->SetTransport(trpSSE);
  if (!FFallBack->ServerSentEvents()->Enabled) {
    FHost->Release(AContext);
    return;
  }
  aConnection->DoProtocolFromURL();
  FHost->NotifyConnect(aConnection);
  aConnection->WriteSSE("retry: " + IntToStr(int64_t(FFallBack->ServerSentEvents()->Retry) * 1000));
  aConnection->WriteSSE(aConnection->Guid());
  aConnection->WriteSSE(aConnection->Guid());
  aConnection->SetEnabled(true);
}

}  // namespace nyx
