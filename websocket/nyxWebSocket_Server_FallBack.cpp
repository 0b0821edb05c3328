// The server's answers that need no HTTP server: the built-in files, the
// fall-back posts and the release of a connection whose answer is complete.
#include <algorithm>

#include "framework/nyxFw_IOHandler_IO_Classes.h"
#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdTCPConnection.h"
#include "http/nyxHTTP2_Streams.h"
#include "platform/Format.h"
#include "platform/StringList.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {

namespace {

// The last path segment of a request target, without its query.
String LastSegment(String aTarget) {
  const size_t query = aTarget.find_first_of("?#");
  if (query != String::npos) aTarget.resize(query);
  const size_t slash = aTarget.rfind('/');
  return slash == String::npos ? aTarget : aTarget.substr(slash + 1);
}

// The target of a fall-back post: on an HTTP/2 session its stream's path
// (the connection's own head is the session's, not this request's).
String PostTarget(TnyxWSConnectionServer* Connection, int32_t aStreamId) {
  if (Connection->Transport() != trpHTTP2) return Connection->GetURL();
  const TnyxHTTP2_StreamResponse* stream = Connection->HTTP2FrameRead().GetStreamResponse(uint32_t(aStreamId));
  return stream ? String(HTTP2HeaderValue(stream->HeaderLines, ":path")) : String();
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
  const String name = LastSegment(TnyxWSServerRouter::RequestTarget(aRequestLine));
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
  TIdTCPConnection* tcp = Connection->TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  const String lengthText = Trim(Connection->HeadersRequest()->GetValue("Content-Length"));
  const int64_t length = lengthText.empty() ? 0 : StrToInt64Def(lengthText, -1);
  // Nor more than the handler buffers: such a body could never be whole.
  if (length < 0 || length > MaxReadBufferSize || (io && length > io->InputBufferLimit))
    throw TnyxWSException(Format("Invalid Content-Length: %s", {lengthText}));
  if (length == 0 || !io) return String();
  const uint64_t deadline = CurrentTicks() + uint64_t(std::max(Connection->HandshakeTimeOut, 1));
  if (!Connection->WaitForInput(size_t(length), deadline)) throw TnyxWSException("Request body timed out.");
  TIdBytes body;
  Connection->ReadBytes(body, int32_t(length));
  return String(body.begin(), body.end());
}

void TnyxWSServer_Fw_Base::DoXHRRequest(TnyxWSConnectionServer* Connection, TStream* aBody, int32_t aStreamId) {
  const String guid = StringReplace(PostTarget(Connection, aStreamId), "/nyx/xhr/", "", rfReplaceAll);
  TnyxRef<TnyxWSConnection> target = guid.empty() ? TnyxRef<TnyxWSConnection>() : GetConnectionByGuid(guid);
  if (!target) {
    // The connection the post names is gone (or never was): the poster is
    // told so rather than left waiting for an answer.
    if (Connection->Transport() == trpHTTP2) {
      Connection->DoHTTP2WriteStatus(404, uint32_t(aStreamId));
    } else {
      TStringList fields;
      fields.Add("Connection: close");
      fields.Add("Content-Length: 0");
      Connection->WriteHTTPStatus(404, "Not Found", &fields);
    }
    return;
  }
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

// ---- TnyxWSHTTPServer ----

TnyxWSServerTokenValidator* TnyxWSHTTPServer::OAuth2Server() {
  return SSL() && Authentication()->Enabled ? Authentication()->OAuth()->OAuth2 : nullptr;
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
  if (keep) return;
  // The last answer's body still leaves at its reader's pace; the engine
  // ends the connection after it.
  TIdIOHandler* io = AContext->Connection() ? AContext->Connection()->IOHandler() : nullptr;
  if (TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(io); link && io->HasPacedOutput()) {
    link->CloseAfterOutput();
    return;
  }
  DoReleaseConnection(AContext);
}

}  // namespace nyx
