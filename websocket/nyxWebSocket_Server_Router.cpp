#include "websocket/nyxWebSocket_Server.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdTCPConnection.h"
#include "platform/Format.h"
#include "toolkit/nyxBase_Helpers.h"

namespace nyx {

namespace {

// The request target of a request line ("GET /a/b?c HTTP/1.1" -> "/a/b?c").
String RequestTarget(const String& aLine) {
  const size_t first = aLine.find(' ');
  if (first == String::npos) return String();
  const size_t second = aLine.find(' ', first + 1);
  return aLine.substr(first + 1, second == String::npos ? String::npos : second - first - 1);
}

// The last path segment of a request target, without its query.
String LastSegment(String aTarget) {
  const size_t query = aTarget.find_first_of("?#");
  if (query != String::npos) aTarget.resize(query);
  const size_t slash = aTarget.rfind('/');
  return slash == String::npos ? aTarget : aTarget.substr(slash + 1);
}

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

}  // namespace

// ---- built-in files and fall-backs ----

bool TnyxWSServer_Fw_Base::DoBuiltInFiles(TnyxWSConnectionServer* Connection, const String& aRequestLine,
                                          int32_t aStreamId, bool a404) {
  // Each mask is "GET *<text>*": the method, then the text anywhere after
  // it (ignoring case), tested without parsing a mask for every request.
  if (!StartsTextNoCase(aRequestLine, "GET ")) return false;
  const std::string_view rest = std::string_view(aRequestLine).substr(4);
  // Every text below but "favicon" has a dot: most lines (an HTTP/2 "GET /
  // HTTP/2") are ruled out in one or two scans.
  if (rest.find('.') == std::string_view::npos && !ContainsTextNoCase(rest, "favicon")) return false;
  auto http = [&] {
    if (Connection->Transport() == trpUndefined) Connection->SetTransport(trpHTTP);
  };
  const String name = LastSegment(RequestTarget(aRequestLine));
  if (ContainsTextNoCase(rest, ".js ")) {
    http();
    if (!Options()->JavascriptFiles) return false;
    String names = name;
    if (name == "nyxWebSockets.js") {
      if (FallBack()->ServerSentEvents()->Enabled) names = "nyxWebSocketsEventSource.js," + names;
      if (FallBack()->Flash()->Enabled) names = "nyxWebSocketsFlash.js," + names;
    }
    return Connection->DoBuiltInFileResponse(names, "text/javascript; charset=utf-8", aStreamId, a404);
  }
  if (ContainsTextNoCase(rest, ".html ")) {
    http();
    return Options()->HTMLFiles && Connection->DoBuiltInFileResponse(name, "text/html", aStreamId, a404);
  }
  if (ContainsTextNoCase(rest, ".css ")) {
    http();
    return Options()->HTMLFiles && Connection->DoBuiltInFileResponse(name, "text/css", aStreamId, a404);
  }
  if (ContainsTextNoCase(rest, "WebSocketMain.swf ")) {
    http();
    // The Flash movie is not shipped: answered with nothing, the socket is
    // released by the caller.
    Connection->DoResourceResponse("NYX_WEBSOCKETMAIN_SWF", "application/x-shockwave-flash", aStreamId);
    return true;
  }
  if (ContainsTextNoCase(rest, "favicon")) {
    http();
    return a404;
  }
  return false;
}

String TnyxWSServer_Fw_Base::ReadPostBody(TnyxWSConnectionServer* Connection) {
  const String lengthText = Trim(Connection->HeadersRequest()->GetValue("Content-Length"));
  const int64_t length = lengthText.empty() ? 0 : StrToInt64Def(lengthText, -1);
  if (length < 0 || length > MaxReadBufferSize)
    throw TnyxWSException(Format("Invalid Content-Length: %s", {lengthText}));
  if (length == 0) return String();
  TIdTCPConnection* tcp = Connection->TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return String();
  const uint64_t deadline = CurrentTicks() + uint64_t(std::max(Connection->HandshakeTimeOut, 1));
  while (io->InputBuffer()->Size() < length) {
    const uint64_t now = CurrentTicks();
    if (now >= deadline) throw TnyxWSException("Request body timed out.");
    if (!io->CheckForDataOnSource(int32_t(std::min<uint64_t>(deadline - now, INT_MAX))) &&
        (io->ClosedGracefully() || !io->Opened()))
      EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
  }
  TIdBytes body;
  Connection->ReadBytes(body, int32_t(length));
  return String(body.begin(), body.end());
}

void TnyxWSServer_Fw_Base::DoXHRRequest(TnyxWSConnectionServer* Connection, TStream* aBody, int32_t aStreamId) {
  const String guid = StringReplace(Connection->GetURL(), "/nyx/xhr/", "", rfReplaceAll);
  if (guid.empty()) return;
  TnyxRef<TnyxWSConnection> target = GetConnectionByGuid(guid);
  if (!target) return;
  String text;
  if (Connection->Transport() != trpHTTP2) {
    text = ReadPostBody(Connection);
  } else if (aBody) {
    TIdBytes bytes;
    aBody->SetPosition(0);
    aBody->ReadBytes(bytes, aBody->Size());
    text.assign(bytes.begin(), bytes.end());
  }
  // This is the post's thread, not the target's reader.
  TnyxWSReceived received;
  received.Foreign = &text;
  Receive(target.Get(), received);
  Connection->WriteHTTPResponse(String(), "text/html", aStreamId, nullptr);
}

void TnyxWSServer_Fw_Base::DoProtocolRequest(TnyxWSConnectionServer*, TStream*, int32_t) {}

// ---- release ----

void TnyxWSServer_Fw_Base::DoDisconnectTCP(TnyxWSConnectionServer* Connection) {
  if (TIdTCPConnection* tcp = Connection ? Connection->TCPConnection() : nullptr) tcp->Disconnect(false);
}

void TnyxWSServer_Fw_Base::DoReleaseConnection(TIdContext* AContext) {
  TnyxWSConnectionServer* connection = ContextConnection(AContext);
  if (!connection) return;
  if (TIdIOHandler* io = AContext->Connection() ? AContext->Connection()->IOHandler() : nullptr)
    io->InputBuffer()->Clear();
  SetContextConnection(AContext, nullptr);
  DoDisconnectTCP(connection);
  connection->DetachTCPConnection();
  connection->Free();
}

// ---- TnyxWSHTTPServer: the first request ----

void TnyxWSHTTPServer::TakeUnknownInput(TIdContext* AContext, TnyxWSConnectionServer* Connection) {
  const auto view = AContext->Connection()->IOHandler()->InputBuffer()->View();
  TIdHeaderList* headers = Connection->HeadersRequest();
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

const char* TnyxWSHTTPServer::FirstRequestStep(TIdContext* AContext, TnyxWSConnectionServer* Connection,
                                               bool aPaused) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  // 6. The HTTP/2 client preface, complete before it is taken.
  if (HTTP2Options()->Enabled) {
    const auto view = io->InputBuffer()->View();
    const size_t prefaceSize = std::strlen(h2ClientPreface);
    const size_t n = std::min(view.size(), prefaceSize);
    if (std::memcmp(view.data(), h2ClientPreface, n) == 0) {
      if (n < prefaceSize) return RSWSErrorHeadTimeOut;
      DoHTTP2Preface(Connection);
      return nullptr;
    }
  }
  // Whether this is an HTTP request shows in its first bytes.
  const std::optional<bool> isHTTP = LooksLikeHTTP(io->InputBuffer()->View());
  if (!isHTTP) return RSWSErrorHeadTimeOut;
  if (!*isHTTP) {
    // Not HTTP: the input is complete when it pauses.
    if (!aPaused && io->InputBuffer()->Size() <= MaxReadBufferSize) return "";
    TakeUnknownInput(AContext, Connection);
    RouteFirstRequest(AContext, Connection, false);
    return nullptr;
  }
  // The whole head, left in the buffer until a row takes it: a plain HTTP
  // request is read again by the HTTP server. Rows that take it consume
  // exactly the head, so a Hixie-76 key and pipelined bytes stay.
  if (!Connection->FeedRequestHead()) return RSWSErrorHeadTimeOut;
  // What the head announces after it is here before it is answered: the
  // 8 bytes of a Hixie-76 key and an XHR post's body.
  const size_t after = size_t(io->InputBuffer()->Size()) - Connection->PendingHead();
  const TIdHeaderList& lines = *Connection->HeadersRequest();
  const String first = lines.Count() > 0 ? lines[0] : String();
  if (TextMatchesMask(first, "GET *") && !lines.GetValue("Sec-WebSocket-Key1").empty() &&
      !lines.GetValue("Sec-WebSocket-Key2").empty() && after < 8)
    return RSWSErrorKey3;
  if (TextMatchesMask(first, "POST /nyx/xhr/*") || (TextMatchesMask(first, "POST *") && OAuth2Server())) {
    const int64_t length = StrToInt64Def(Trim(lines.GetValue("Content-Length")), 0);
    // A length out of range is refused when the body is read.
    if (length > 0 && length <= MaxReadBufferSize && after < uint64_t(length)) return "Request body timed out.";
  }
  RouteFirstRequest(AContext, Connection, true);
  return nullptr;
}

void TnyxWSHTTPServer::RouteFirstRequest(TIdContext* AContext, TnyxWSConnectionServer* Connection, bool aIsHTTP) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  TIdHeaderList& lines = *Connection->HeadersRequest();
  const String first = lines.Count() > 0 ? lines[0] : String();
  auto anyLine = [&](auto&& pred) {
    for (int i = 0; i < lines.Count(); ++i)
      if (pred(lines[i])) return true;
    return false;
  };
  const bool isGET = TextMatchesMask(first, "GET *");

  // 1. WebSocket upgrade.
  if (aIsHTTP && isGET && TextMatchesMask(first, "*HTTP/1.*") &&
      anyLine([](const String& l) { return ContainsTextNoCase(l, "Upgrade: websocket"); })) {
    Connection->ConsumeRequestHead();
    DoUpgrade(Connection);
    return;
  }
  // 2. Session login.
  if (isGET && ContainsTextNoCase(first, "GET /nyx/req/auth/session/") && Authentication()->Enabled &&
      Authentication()->Session()->Enabled) {
    Connection->ConsumeRequestHead();
    Connection->DoSessionResponse(RequestTarget(first));
    DoReleaseConnection(AContext);
    return;
  }
  // 3, 4. Fall-back posts.
  if (TextMatchesMask(first, "POST /nyx/xhr/*")) {
    Connection->SetTransport(trpHTTP);
    Connection->ConsumeRequestHead();
    DoXHRRequest(Connection, nullptr, 0);
    DoReleaseConnection(AContext);
    return;
  }
  if (TextMatchesMask(first, "POST /nyx/protocol/*")) {
    Connection->SetTransport(trpHTTP);
    Connection->ConsumeRequestHead();
    DoProtocolRequest(Connection, nullptr, 0);
    DoReleaseConnection(AContext);
    return;
  }
  // 5. The OAuth2 server's pages and token endpoint, over TLS only.
  if (aIsHTTP && TextMatchesMask(first, "*HTTP/1.*") && DoOAuth2Request(Connection)) {
    Connection->ConsumeRequestHead();
    DoReleaseConnection(AContext);
    return;
  }
  // 7. Built-in files.
  if (DoBuiltInFiles(Connection, isGET ? first : String(), 0, false)) {
    Connection->ConsumeRequestHead();
    DoReleaseConnection(AContext);
    return;
  }
  // 8. Flash policy.
  String policy = first;
  while (!policy.empty() && policy.back() == '\0') policy.pop_back();
  if (policy == "<policy-file-request/>") {
    Connection->SetTransport(trpFlash);
    lines.Clear();
    io->InputBuffer()->Clear();
    if (FallBack()->Flash()->Enabled) {
      String answer = "<cross-domain-policy><allow-access-from domain=\"" + FallBack()->Flash()->Domain +
                      "\" to-ports=\"" + FallBack()->Flash()->Ports + "\" /></cross-domain-policy>";
      answer.push_back('\0');
      io->WriteLn(answer);
    } else {
      DoReleaseConnection(AContext);
    }
    return;
  }
  // 9. Server-sent events.
  if (anyLine([](const String& l) { return l == "Accept: text/event-stream"; })) {
    Connection->ConsumeRequestHead();
    DoServerSentEvents(AContext, Connection);
    return;
  }
  // 10. Plain HTTP.
  if (aIsHTTP && TextMatchesMask(first, "*HTTP/1.*")) {
    Connection->SetTransport(trpHTTP);
    if (dynamic_cast<TnyxFw_IOHandler_IO*>(io)) {
      // The connection goes back to the engine between requests.
      Connection->ServesHTTP = true;
      ServeHTTPStep(AContext, Connection);
      return;
    }
    DoExecuteHTTP(AContext, Connection);
    DoReleaseConnection(AContext);
    return;
  }
  // 11. Anything else.
  if (DoUnknownProtocol(Connection)) {
    // Raw bytes, unless the handler chose a transport: never read as frames.
    if (Connection->Transport() == trpUndefined) Connection->SetTransport(trpTCP);
    Connection->SetEnabled(true);
    OnServerUpdateEvent(Connection, 1);
    Connection->ReadData(false);
  } else {
    DoReleaseConnection(AContext);
  }
}

TnyxWSServerTokenValidator* TnyxWSHTTPServer::OAuth2Server() {
  return SSL() && Authentication()->Enabled ? Authentication()->OAuth()->OAuth2 : nullptr;
}

bool TnyxWSHTTPServer::DoOAuth2Request(TnyxWSConnectionServer* Connection) {
  TnyxWSServerTokenValidator* oauth2 = OAuth2Server();
  TnyxWSServerTokenValidator* provider =
      SSL() && Authentication()->Enabled ? Authentication()->OAuth()->OAuth2Provider : nullptr;
  if (!oauth2 && !provider) return false;
  // The head, an empty line and the body that came with it (as much of it
  // as the head announced).
  TStringList request;
  request.SetText(Connection->HeadersRequest()->Text());
  request.Add("");
  TIdIOHandler* io = Connection->TCPConnection()->IOHandler();
  const auto view = io->InputBuffer()->View();
  const size_t head = std::min(Connection->PendingHead(), view.size());
  const int64_t length = StrToInt64Def(Trim(Connection->HeadersRequest()->GetValue("Content-Length")), 0);
  if (length > 0) {
    const size_t n = std::min(view.size() - head, size_t(std::min<int64_t>(length, MaxReadBufferSize)));
    request.Add(String(reinterpret_cast<const char*>(view.data()) + head, n));
  }
  return (oauth2 && oauth2->DoProcessHTTP(Connection, request)) ||
         (provider && provider->DoProcessHTTP(Connection, request));
}

void TnyxWSHTTPServer::ServeHTTPStep(TIdContext* AContext, TnyxWSConnectionServer* Connection) {
  auto state = std::static_pointer_cast<TIdCustomHTTPServer::TExchange>(Connection->HTTPRequestState);
  int32_t wake = 0;
  bool keep = false;
  try {
    keep = FHTTPServer->DoServeHTTPBuffered(AContext, state, wake);
  } catch (const EIdSocketError&) {
    // The peer went: nothing to tell.
  } catch (const EIdClosedSocket&) {
  }
  Connection->HTTPRequestState = state;
  Connection->HTTPWakeAfter = wake;
  if (!keep) DoReleaseConnection(AContext);
}

void TnyxWSHTTPServer::DoUpgrade(TnyxWSConnectionServer* Connection) {
  const String secret = WatchDogMonitorSecret();
  if (WatchDog()->Enabled && WatchDog()->Monitor()->Enabled && !secret.empty() &&
      TextMatchesMask(Connection->HeadersRequest()->Strings(0), "*/" + secret + "*"))
    Connection->SetIsInternal(true);
  if (Authentication()->Enabled) ServerAuthentication().AuthenticateUpgrade(Connection);
  // Not Enabled yet: this runs the handshake from the head already read.
  Connection->ReadData(true);
}

void TnyxWSHTTPServer::DoServerSentEvents(TIdContext* AContext, TnyxWSConnectionServer* Connection) {
  Connection->SetTransport(trpSSE);
  if (!FallBack()->ServerSentEvents()->Enabled) {
    DoReleaseConnection(AContext);
    return;
  }
  Connection->DoProtocolFromURL();
  DoNotifyConnect(Connection);
  Connection->WriteSSE("retry: " + IntToStr(int64_t(FallBack()->ServerSentEvents()->Retry) * 1000));
  Connection->WriteSSE(Connection->Guid());
  Connection->WriteSSE(Connection->Guid());
  Connection->SetEnabled(true);
}

}  // namespace nyx
