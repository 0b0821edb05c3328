// The server's HTTP/2 side: the preface, the sessions' settings, and the
// requests of a session: each stream's fields fill the request record, the
// request pipeline (nyxWebSocket_RequestPipeline.h) serves it as it serves
// HTTP/1.1, and the answer goes out on the stream. A request with a body is
// judged when its HEADERS come, before its body is stored; a refused one is
// answered at once, and its body dropped (a body still coming is stopped
// with RST_STREAM NO_ERROR). A handler that writes its answer itself
// (WriteHeader, WriteContent) writes the stream's HEADERS and DATA through
// the stream's response record (THTTP2Response).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "http/nyxHTTP2_Streams.h"
#include "http/nyxIdCookie.h"
#include "http/nyxIdHTTPParsers.h"
#include "platform/OSUtils.h"
#include "platform/Owned.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdCharsets.h"
#include "toolkit/nyxIdURI.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {

namespace {

// "Unlimited" concurrent streams would let one client make the server
// hold any number of requests; RFC 9113 recommends no fewer than 100.
constexpr int32_t cH2DefaultConcurrentStreams = 100;

// "METHOD target HTTP/2", the request line of an HTTP/1.1 request.
String RequestLineOf(std::string_view aMethod, std::string_view aTarget) {
  String line;
  line.reserve(aMethod.size() + aTarget.size() + 8);
  return line.append(aMethod).append(1, ' ').append(aTarget).append(" HTTP/2");
}

}  // namespace

// ---- TnyxWSServer_Fw_Base ----

void TnyxWSServer_Fw_Base::ConfigureHTTP2(TnyxWSConnectionServer* Connection) {
  const TnyxWSHTTP2Settings_Options& o = *HTTP2Options()->Settings();
  const int32_t streams = o.MaxConcurrentStreams <= 0 || o.MaxConcurrentStreams >= h2Unlimited
                              ? cH2DefaultConcurrentStreams
                              : o.MaxConcurrentStreams;
  const uint32_t frameSize = std::clamp(uint32_t(std::max(o.MaxFrameSize, 0)), h2DefaultMaxFrameSize,
                                        h2MaxFrameSizeLimit);
  const uint32_t window = uint32_t(std::clamp<int64_t>(o.InitialWindowSize, 0, h2MaxWindowSize));
  auto& settings = Connection->HTTP2FrameWrite().Frame_Settings();
  settings.HeaderTableSize = uint32_t(std::max(o.HeaderTableSize, 0));
  settings.EnablePush = o.EnablePush;
  settings.MaxConcurrentStreams = uint32_t(streams);
  settings.InitialWindowSize = window;
  settings.MaxFrameSize = frameSize;
  settings.MaxHeaderListSize = uint32_t(std::max(o.MaxHeaderListSize, 0));
  settings.EnableConnectProtocol = o.EnableConnectProtocol;
  // What we announce is what the reader holds the peer to.
  TnyxHTTP2_Frame& reader = Connection->HTTP2FrameRead();
  reader.MaxConcurrentStreams = streams;
  reader.FragmentedData = HTTP2Options()->FragmentedData;
  reader.MaxFrameSize = frameSize;
  reader.InitialReadWindowSize = window;
  reader.HPACK().DynamicTableSizeLimit = settings.HeaderTableSize;
  reader.HPACK().MaxHeaderListSize =
      std::min<size_t>(reader.HPACK().MaxHeaderListSize, size_t(settings.MaxHeaderListSize));
  // The inner HTTP server's body limit holds for HTTP/2 bodies too.
  if (auto* http = dynamic_cast<TIdCustomHTTPServer*>(GetTCPServer()); http && http->MaxBodySize > 0) {
    reader.MaxPostStreamSize = uint64_t(http->MaxBodySize);
    reader.MaxRequestBodySize = std::min(reader.MaxRequestBodySize, uint64_t(http->MaxBodySize));
  }
  // A POST's HEADERS open the newest stream.
  reader.OnReadCreatePostStream = [this, Connection](TnyxHTTP2_Frame& r, const std::vector<String>& h, TStream*& s) {
    OnHTTP2RequestHead(Connection, h, r.HighestStreamIdentifier(), s);
  };
  reader.OnReadDonePostStream = [this](TnyxHTTP2_Frame&, const std::vector<String>& h, TStream* s) {
    OnHTTP2DonePostStreamEvent(h, s);
  };
  // Freeing a decoded upload removes the file it was writing.
  reader.OnReadDiscardPostStream = [](TnyxHTTP2_Frame&, TStream* s) { TObject::Free(s); };
  Connection->HTTP2EnablePush = o.EnablePush;
  Connection->OnHTTP2Request = FConnectionEvents.HTTP2Request;
}

void TnyxWSServer_Fw_Base::DoHTTP2Preface(TnyxWSConnectionServer* Connection) {
  Connection->SetTransport(trpHTTP2);
  // Requests, not sub-protocol messages: no protocol object takes them.
  Connection->Protocol.clear();
  Connection->NotifyConnection = HTTP2Options()->Events()->OnConnect;
  Connection->NotifyDisconnection = HTTP2Options()->Events()->OnDisconnect;
  TIdBytes preface;
  Connection->ReadBytes(preface, int32_t(std::strlen(h2ClientPreface)));
  Connection->DoHTTP2SendSettings();
  if (Connection->GetInputBufferSize() > 0) Connection->ReadData(true);
}

void TnyxWSServer_Fw_Base::OnHTTP2RequestEvent(TnyxWSConnectionServer*, const std::vector<String>&, const TIdBytes*,
                                               uint32_t, uint32_t, TStream*) {}

void TnyxWSServer_Fw_Base::OnHTTP2CreatePostStreamEvent(const std::vector<String>&, TStream*&) {}

void TnyxWSServer_Fw_Base::OnHTTP2RequestHead(TnyxWSConnectionServer*, const std::vector<String>& aHeaders, uint32_t,
                                              TStream*& VPostStream) {
  OnHTTP2CreatePostStreamEvent(aHeaders, VPostStream);
}

void TnyxWSServer_Fw_Base::OnHTTP2DonePostStreamEvent(const std::vector<String>&, TStream* aPostStream) {
  TObject::Free(aPostStream);
}

// ---- TnyxWSHTTPServer ----

TnyxHTTP2PushPromiseList& TnyxWSHTTPServer::PushPromiseList() {
  std::call_once(FPushPromiseOnce, [this] { FPushPromiseList = std::make_unique<TnyxHTTP2PushPromiseList>(); });
  return *FPushPromiseList;
}

void TnyxWSHTTPServer::PushPromiseAddPreLoadLinks(const String& aPathMatch, const std::vector<String>& aLinks) {
  PushPromiseList().AddPushPromise(aPathMatch, aLinks);
}

void TnyxWSHTTPServer::PushPromiseRemovePreLoadLinks(const String& aPathMatch) {
  PushPromiseList().RemovePushPromise(aPathMatch);
}

namespace {

// The body of a request admitted on its head, kept in memory (bounded by
// the session's MaxPostStreamSize, the server's MaxBodySize).
class TnyxAdmittedBody : public TMemoryStream {
  NYX_CLASSNAME(TnyxAdmittedBody)
};

}  // namespace

// The answer of a stream. A file served by the handler becomes the body the
// session writes; what a handler writes itself (WriteHeader, WriteContent)
// goes out as the stream's HEADERS and DATA: nothing goes on the socket
// from here as HTTP/1.1.
class TnyxWSHTTPServer::THTTP2Response : public TIdHTTPResponseInfo {
  NYX_CLASSNAME(THTTP2Response)
 public:
  THTTP2Response(TnyxWSHTTPServer& AServer, TnyxWSConnectionServer* AConnection, TIdHTTPRequestInfo* ARequest,
                 uint32_t aStreamRequest, uint32_t aStreamPush)
      : TIdHTTPResponseInfo(AServer.HTTPServer(), ARequest, AConnection->TCPConnection()),
        FServer(AServer),
        FSession(AConnection),
        FStreamRequest(aStreamRequest),
        FStreamPush(aStreamPush) {
    TnyxWSHTTPCustomServer* http = AServer.HTTPServer();
    ServerSoftware = http->ServerSoftware;
    FileMIMEType = [http](const String& f) { return http->MIMETable().GetFileMIMEType(f); };
  }
  int64_t ServeFile(TIdContext*, const String& AFile) override {
    auto file = std::make_unique<TFileStream>(AFile, fmOpenRead);
    const int64_t size = file->Size();
    if (GetContentType().empty() && FileMIMEType) SetContentType(FileMIMEType(AFile));
    if (ContentDisposition.empty()) ContentDisposition = "attachment; filename=\"" + ExtractFileName(AFile) + "\";";
    SetContentLength(size);
    SetContentStream(file.release());
    return size;
  }
  // The stream's HEADERS now; the body follows with WriteContent, or with
  // Finish when the handler left it in the record.
  void WriteHeader() override {
    if (HeaderHasBeenWritten()) EIdHTTPHeaderAlreadyWritten::Toss(RSHTTPHeaderAlreadyWritten);
    AnsweredElsewhere();
    FHeadSent = true;
    FEnded = FServer.WriteHTTP2Answer(FSession, RequestInfo(), FStreamRequest, FStreamPush, this, true);
  }
  // Before the head: the whole answer, which ends the stream. After it: the
  // text or stream as DATA, ending the stream once the announced length
  // is sent; more than that has nowhere to go and is dropped.
  void WriteContent() override {
    if (!HeaderHasBeenWritten()) {
      AnsweredElsewhere();
      FHeadSent = FEnded = true;
      FServer.WriteHTTP2Answer(FSession, RequestInfo(), FStreamRequest, FStreamPush, this, false);
    } else if (FHeadSent && !FEnded && !Bodyless()) {
      if (ContentText.empty() && !GetContentStream()) ContentText = StatusPage();
      const int64_t announced = GetContentLength();
      const int64_t room = announced < 0 ? -1 : std::max<int64_t>(announced - FSent, 0);
      int64_t size = GetContentStream() ? GetContentStream()->Size() : BodyByteCount(CharSet, ContentText);
      if (room >= 0) size = std::min(size, room);
      FEnded = room >= 0 && size == room;
      FSent += FSession->DoHTTP2WriteResponseBody(this, Stream(), FStreamRequest, room, FEnded);
    }
    ContentText.clear();
    SetContentStream(nullptr);
  }
  // After the request's steps: a stream whose head the handler wrote gets
  // what the record still holds and its end; one the handler failed after
  // its head, or that got less than it announced, is reset.
  void Finish(bool aFailed) {
    if (!FHeadSent || FEnded) return;
    if (!aFailed && (!ContentText.empty() || GetContentStream())) WriteContent();
    if (FEnded) return;
    FEnded = true;
    const int64_t announced = GetContentLength();
    if (aFailed || (announced >= 0 && FSent < announced))
      FSession->DoHTTP2WriteRSTStream(Stream(), h2erINTERNAL_ERROR);
    else
      FSession->DoHTTP2EndStream(Stream(), FStreamRequest);
  }

 private:
  uint32_t Stream() const { return FStreamPush > 0 ? FStreamPush : FStreamRequest; }
  bool Bodyless() const {
    const int32_t status = GetResponseNo();
    return (RequestInfo() && RequestInfo()->CommandType == hcHEAD) || status < 200 || status == 204 || status == 304;
  }

  TnyxWSHTTPServer& FServer;
  TnyxWSConnectionServer* FSession;
  uint32_t FStreamRequest, FStreamPush;
  // The handler wrote the head (the stream is the record's to end), the
  // stream was ended, and the DATA octets sent.
  bool FHeadSent = false;
  bool FEnded = false;
  int64_t FSent = 0;
};

void TnyxWSHTTPServer::OnHTTP2RequestEvent(TnyxWSConnectionServer* Connection, const std::vector<String>& aHeaders,
                                           const TIdBytes* aBody, uint32_t aStreamIdentifierRequest,
                                           uint32_t aStreamIdentifierPush, TStream* aPostStream) {
  const uint32_t stream = aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
  const String requestLine = RequestLineOf(HTTP2HeaderValue(aHeaders, ":method"), HTTP2HeaderValue(aHeaders, ":path"));
  if (DoBuiltInFiles(Connection, requestLine, int32_t(stream), false)) return;

  TIdHTTPRequestInfo request;
  THTTP2Response response(*this, Connection, &request, aStreamIdentifierRequest, aStreamIdentifierPush);
  // The session's body sink is the session's.
  const auto release = OnScopeExit([&] {
    if (aPostStream && request.PostStream == aPostStream) request.PostStream = nullptr;
  });
  request.PostStream = aPostStream;
  DoHTTP2RequestInfo(Connection, &request, aPostStream ? nullptr : aBody, aHeaders);
  // A sink is made only for a head that was admitted; a forwarded body's
  // keeps the head's decision.
  TnyxWSServerForwardHTTP forward;
  bool served = true;
  if (aPostStream)
    served = FPipeline.ServeAdmitted(Connection->Context, request, response, stream, aPostStream);
  else if (!RefuseHTTP2Head(&request, &response) && FPipeline.Admit(Connection->Context, request, response, &forward))
    served = FPipeline.Serve(Connection->Context, request, response, stream, &forward);
  DoHTTPResponse(Connection, &request, aStreamIdentifierRequest, aStreamIdentifierPush, &response);
  response.Finish(!served);
}

void TnyxWSHTTPServer::OnHTTP2RequestHead(TnyxWSConnectionServer* Connection, const std::vector<String>& aHeaders,
                                          uint32_t aStream, TStream*& VPostStream) {
  TIdHTTPRequestInfo request;
  THTTP2Response response(*this, Connection, &request, aStream, 0);
  DoHTTP2RequestInfo(Connection, &request, nullptr, aHeaders);
  TnyxWSServerForwardHTTP forward;
  if (RefuseHTTP2Head(&request, &response) || !FPipeline.Admit(Connection->Context, request, response, &forward)) {
    DoHTTPResponse(Connection, &request, aStream, 0, &response);
    response.Finish(false);
    // Its body is dropped as it comes, a body still coming stopped with
    // RST_STREAM NO_ERROR, its trailers get no second answer.
    if (TnyxHTTP2_StreamResponse* stream = Connection->HTTP2FrameRead().GetStreamResponse(aStream))
      stream->AnsweredOnHead = true;
    return;
  }
  if (forward.Enabled) {
    VPostStream = TnyxWSRequestPipeline::NewForwardBody(forward);
    return;
  }
  OnHTTP2CreatePostStreamEvent(aHeaders, VPostStream);
  if (!VPostStream) VPostStream = new TnyxAdmittedBody();
}

bool TnyxWSHTTPServer::RefuseHTTP2Head(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) {
  // The HTTP/1.1 rules: digits only, one value, within MaxBodySize. Most
  // requests have no length to judge.
  if (ARequestInfo->RawHeaders().IndexOfName("content-length") < 0) return false;
  TStringList values;
  ARequestInfo->RawHeaders().Extract("content-length", values);
  std::vector<String> lengths;
  for (int i = 0; i < values.Count(); ++i) lengths.push_back(values[i]);
  const TIdHTTPBodyFraming framing = DecideBodyFraming(lengths, String(), MaxBodySize());
  if (framing.Kind != bkBadRequest && framing.Kind != bkTooLarge) return false;
  AResponseInfo->SetResponseNo(framing.Kind == bkBadRequest ? 400 : 413);
  return true;
}

bool TnyxWSHTTPServer::DoHTTP2RequestInfo(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                          const TIdBytes* aBody, const std::vector<String>& aHeaders) {
  TIdHTTPRequestInfo& request = *ARequestInfo;
  // The regular fields as HTTP/1.1 header lines, so a handler reads them
  // alike whichever protocol brought the request.
  TIdHeaderList* lines = Connection->HeadersRequest();
  lines->Clear();
  TIdHeaderList& raw = request.RawHeaders();
  raw.Clear();
  // The pseudo-fields are read in the same pass (the first of each counts).
  std::string_view authorityField, methodField, pathField;
  bool haveAuthority = false, haveMethod = false, havePath = false;
  for (const String& line : aHeaders) {
    const std::string_view view(line);
    const size_t eq = view.find('=', view.starts_with(':') ? 1 : 0);
    if (eq == String::npos) continue;
    if (view.starts_with(':')) {
      const std::string_view name = view.substr(0, eq), value = view.substr(eq + 1);
      if (name == ":authority" && !std::exchange(haveAuthority, true)) authorityField = value;
      else if (name == ":method" && !std::exchange(haveMethod, true)) methodField = value;
      else if (name == ":path" && !std::exchange(havePath, true)) pathField = value;
      continue;
    }
    raw.AddValue(view.substr(0, eq), view.substr(eq + 1));
  }
  const String authority(authorityField);
  if (!authority.empty() && raw.IndexOfName("host") < 0) raw.AddValue("host", authority);
  lines->AddStrings(raw);
  if (aBody && !aBody->empty() && !request.PostStream) {
    auto* body = new TStringStream(std::string_view(reinterpret_cast<const char*>(aBody->data()), aBody->size()));
    body->SetPosition(0);
    request.PostStream = body;
  }
  if (request.PostStream) request.PostStream->SetPosition(0);
  request.Version = "HTTP/2";
  request.VersionMajor = 2;
  request.VersionMinor = 0;
  request.ProcessHeaders();
  request.RemoteIP = Connection->IP();
  const String method(methodField);
  const String target(pathField);
  request.RawHTTPCommand = RequestLineOf(method, target);
  const size_t question = target.find('?');
  request.URI = target.substr(0, question);
  request.QueryParams = question == String::npos ? String() : target.substr(question + 1);
  // A path with nothing to decode or normalise is its own document (most
  // are): no URI parse for it.
  const bool plain = request.URI.starts_with('/') && !request.URI.starts_with("//") &&
                     std::none_of(request.URI.begin(), request.URI.end(), [](char c) {
                       return c == '%' || c == '\\' || c == '#' || uint8_t(c) >= 0x80;
                     });
  if (plain) {
    request.Document = request.URI;
  } else {
    TIdURI uri(request.URI);
    request.Document = TIdURI::URLDecode(uri.Path) + TIdURI::URLDecode(uri.Document);
  }
  request.Host = authority;
  request.Command = method;
  request.CommandType = HTTPCommandTypeOf(method);
  // Form and query parameters and cookies as over HTTP/1.1; a form body is
  // then no longer the handler's post stream.
  TStream* body = request.PostStream;
  if (HTTPServer()->TakeRequestParams(request) && body) {
    if (aBody) TObject::Free(body);
    request.PostStream = nullptr;
  }
  return true;
}

void TnyxWSHTTPServer::DoHTTPResponse(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                      uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                                      TIdHTTPResponseInfo* AResponseInfo) {
  if (AResponseInfo->HeaderHasBeenWritten()) return;
  WriteHTTP2Answer(Connection, ARequestInfo, aStreamIdentifierRequest, aStreamIdentifierPush, AResponseInfo, false);
}

bool TnyxWSHTTPServer::WriteHTTP2Answer(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                        uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                                        TIdHTTPResponseInfo* AResponseInfo, bool aHeadOnly) {
  TIdHTTPResponseInfo& response = *AResponseInfo;
  if (!response.AuthRealm.empty()) response.SetResponseNo(401);
  // An answer without content is its status page, as over HTTP/1.1.
  const int32_t status = response.GetResponseNo();
  const bool bodyless = ARequestInfo->CommandType == hcHEAD || status < 200 || status == 204 || status == 304;
  if (response.ContentText.empty() && !response.GetContentStream() && response.GetContentLength() < 0 &&
      (!bodyless || !response.AuthRealm.empty())) {
    response.SetContentType("text/html; charset=utf-8");
    response.ContentText =
        "<HTML><BODY><B>" + IntToStr(int64_t(status)) + " " + response.ResponseText + "</B></BODY></HTML>";
  }
  if (response.GetContentType().empty() && (!response.ContentText.empty() || response.GetContentStream()))
    response.SetContentType("text/html; charset=" + (response.CharSet.empty() ? String("utf-8") : response.CharSet));
  // The length the DATA frames will carry (a HEAD answer announces it too).
  if (response.GetContentLength() < 0) {
    if (TStream* s = response.GetContentStream())
      response.SetContentLength(s->Size());
    else if (!response.ContentText.empty())
      response.SetContentLength(BodyByteCount(response.CharSet, response.ContentText));
  }
  if (response.Date <= 0) response.Date = Now();
  response.SetHeaders();
  std::optional<std::vector<String>> links;
  if (Connection->HTTP2PushAllowed() && ARequestInfo->CommandType == hcGET && FPushPromiseList)
    links = FPushPromiseList->GetPushPromiseLinks(ARequestInfo->Document);
  if (!aHeadOnly) {
    Connection->DoHTTP2WriteResponse(ARequestInfo, AResponseInfo, aStreamIdentifierPush, aStreamIdentifierRequest,
                                     links ? &*links : nullptr);
    return true;
  }
  const bool end = bodyless || response.GetContentLength() == 0;
  Connection->DoHTTP2WriteResponseHead(ARequestInfo, AResponseInfo, aStreamIdentifierPush, aStreamIdentifierRequest,
                                       links ? &*links : nullptr, end);
  return end;
}

bool TnyxWSHTTPServer::DoDocumentRootHTTP2(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                           TIdHTTPResponseInfo* AResponseInfo) {
  return DoDocumentRoot(Connection->Context, ARequestInfo, AResponseInfo);
}

bool TnyxWSHTTPServer::DoXHRHTTP2(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                  uint32_t aStreamIdentifier, TIdHTTPResponseInfo*) {
  if (ARequestInfo->CommandType != hcPOST) return true;
  if (ContainsTextNoCase(ARequestInfo->URI, "/nyx/xhr/")) {
    DoXHRRequest(Connection, ARequestInfo->PostStream, int32_t(aStreamIdentifier));
    return false;
  }
  if (ContainsTextNoCase(ARequestInfo->URI, "/nyx/protocol/")) {
    DoProtocolRequest(Connection, ARequestInfo->PostStream, int32_t(aStreamIdentifier));
    return false;
  }
  return true;
}

void TnyxWSHTTPServer::DoCommandGetHTTP2(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                         uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                                         TIdHTTPResponseInfo* AResponseInfo) {
  FPipeline.RunHandler(Connection->Context, *ARequestInfo, *AResponseInfo);
  DoHTTPResponse(Connection, ARequestInfo, aStreamIdentifierRequest, aStreamIdentifierPush, AResponseInfo);
}

void TnyxWSHTTPServer::DoCommandOtherHTTP2(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                           uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                                           TIdHTTPResponseInfo* AResponseInfo) {
  DoCommandGetHTTP2(Connection, ARequestInfo, aStreamIdentifierRequest, aStreamIdentifierPush, AResponseInfo);
}

}  // namespace nyx
