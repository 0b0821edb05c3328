#include "http/nyxIdCustomHTTPServer.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "framework/nyxIdContext.h"
#include "framework/nyxIdExceptionCore.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdSocketHandle.h"
#include "framework/nyxIdStack.h"
#include "framework/nyxIdTCPConnection.h"
#include "http/nyxIdCookie.h"
#include "platform/Owned.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

// ---- the locked MIME table --------------------------------------------------------------

TIdThreadSafeMimeTable::TIdThreadSafeMimeTable(bool AutoFill) : FTable(std::make_unique<TIdMimeTable>(AutoFill)) {}

TIdThreadSafeMimeTable::~TIdThreadSafeMimeTable() = default;

namespace {

// Runs one call of the table under the wrapper's lock.
template <class F>
auto Locked(TIdThreadSafeMimeTable& ATable, F&& AFunction) {
  TIdMimeTable* table = ATable.Lock();
  const auto unlock = OnScopeExit([&] { ATable.Unlock(); });
  return AFunction(*table);
}

}  // namespace

void TIdThreadSafeMimeTable::BuildCache() {
  Locked(*this, [](TIdMimeTable& t) { t.BuildCache(); });
}
void TIdThreadSafeMimeTable::AddMimeType(const String& Ext, const String& MIMEType, bool ARaiseOnError) {
  Locked(*this, [&](TIdMimeTable& t) { t.AddMimeType(Ext, MIMEType, ARaiseOnError); });
}
String TIdThreadSafeMimeTable::GetFileMIMEType(const String& AFileName) {
  return Locked(*this, [&](TIdMimeTable& t) { return t.GetFileMIMEType(AFileName); });
}
String TIdThreadSafeMimeTable::GetDefaultFileExt(const String& MIMEType) {
  return Locked(*this, [&](TIdMimeTable& t) { return t.GetDefaultFileExt(MIMEType); });
}
void TIdThreadSafeMimeTable::LoadFromStrings(const TStrings& AStrings, char MimeSeparator) {
  Locked(*this, [&](TIdMimeTable& t) { t.LoadFromStrings(AStrings, MimeSeparator); });
}
void TIdThreadSafeMimeTable::SaveToStrings(TStrings& AStrings, char MimeSeparator) {
  Locked(*this, [&](TIdMimeTable& t) { t.SaveToStrings(AStrings, MimeSeparator); });
}
bool TIdThreadSafeMimeTable::LoadTypesFromOS() {
  return Locked(*this, [](TIdMimeTable& t) { return t.LoadTypesFromOS(); });
}
void TIdThreadSafeMimeTable::SetLoadTypesFromOS(bool AValue) {
  Locked(*this, [&](TIdMimeTable& t) { t.SetLoadTypesFromOS(AValue); });
}
void TIdThreadSafeMimeTable::SetOnBuildCache(std::function<void(TObject* Sender)> AValue) {
  Locked(*this, [&](TIdMimeTable& t) { t.OnBuildCache = std::move(AValue); });
}

TIdMimeTable* TIdThreadSafeMimeTable::Lock() {
  TIdThreadSafe::Lock();
  return FTable.get();
}

void TIdThreadSafeMimeTable::Unlock() { TIdThreadSafe::Unlock(); }

// ---- the server ---------------------------------------------------------------------------

namespace {

// Winsock codes of a connection the peer aborted, reset or shut down.
constexpr int32_t cQuietSocketErrors[] = {10053, 10054, 10058};

// The first word and the rest after its blanks.
void SplitFirstWord(const String& AText, String& VWord, String& VRest) {
  const String text = Trim(AText);
  const size_t blank = text.find_first_of(" \t");
  VWord = text.substr(0, blank);
  VRest = blank == String::npos ? String() : Trim(text.substr(blank));
}

// "HTTP/1.1": 1 and 1; -1 where not a number.
void ParseVersion(const String& AVersion, int32_t& VMajor, int32_t& VMinor) {
  const size_t slash = AVersion.find('/');
  const String rest = slash == String::npos ? String() : AVersion.substr(slash + 1);
  const size_t dot = rest.find('.');
  VMajor = StrToIntDef(rest.substr(0, dot), -1);
  VMinor = dot == String::npos ? -1 : StrToIntDef(rest.substr(dot + 1), -1);
}

// The values of every line named AName, in order.
std::vector<String> HeaderValues(const TIdHeaderList& AHeaders, const String& AName) {
  std::vector<String> values;
  for (int i = 0; i < AHeaders.Count(); ++i) {
    const String& line = AHeaders.Strings(i);
    const size_t colon = line.find(':');
    if (colon != String::npos && SameText(Trim(line.substr(0, colon)), AName))
      values.push_back(Trim(line.substr(colon + 1)));
  }
  return values;
}

String JoinValues(const std::vector<String>& AValues) {
  String joined;
  for (const String& v : AValues) joined += (joined.empty() ? "" : ", ") + v;
  return joined;
}

}  // namespace

TIdCustomHTTPServer::TIdCustomHTTPServer(TComponent* AOwner)
    : TIdCustomTCPServer(AOwner), FMIMETable(std::make_unique<TIdThreadSafeMimeTable>(false)) {
  SetDefaultPort(80);
  // A response goes out as head and body writes; with Nagle the body waits
  // for the ACK of the head, which the client delays (~40 ms per request
  // on a kept connection).
  UseNagle = false;
}

TIdCustomHTTPServer::~TIdCustomHTTPServer() = default;

void TIdCustomHTTPServer::BeforeDestruction() {
  TIdCustomTCPServer::BeforeDestruction();
  ReleaseSessionList();
  FMIMETable.reset();
}

void TIdCustomHTTPServer::ReleaseSessionList() {
  if (FSessionList && FImplicitSessionList) {
    TIdHTTPCustomSessionList* list = FSessionList;
    FSessionList = nullptr;
    FImplicitSessionList = false;
    list->Free();
  }
}

void TIdCustomHTTPServer::SetSessionState(bool AValue) {
  if (AValue == FSessionState) return;
  if (Active() && !IsDesigning() && !IsLoading())
    EIdHTTPCannotSwitchSessionStateWhenActive::Toss(RSHTTPCannotSwitchSessionStateWhenActive);
  FSessionState = AValue;
}

void TIdCustomHTTPServer::SetSessionIDCookieName(const String& AValue) {
  if (AValue == FSessionIDCookieName) return;
  if (Active() && !IsDesigning() && !IsLoading())
    EIdHTTPCannotSwitchSessionIDCookieNameWhenActive::Toss(RSHTTPCannotSwitchSessionIDCookieNameWhenActive);
  if (Trim(AValue).empty()) EIdException::Toss(RSHTTPInvalidCookieName);
  FSessionIDCookieName = AValue;
}

void TIdCustomHTTPServer::SetSessionList(TIdHTTPCustomSessionList* AValue) {
  if (AValue == FSessionList) return;
  if (Active() && !IsDesigning() && !IsLoading())
    EIdException::Toss(RSHTTPCannotSwitchSessionListWhenActive);
  if (FImplicitSessionList) {
    ReleaseSessionList();
  } else if (FSessionList) {
    FSessionList->RemoveFreeNotification(this);
  }
  FSessionList = AValue;
  if (FSessionList) FSessionList->FreeNotification(this);
}

void TIdCustomHTTPServer::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdCustomTCPServer::Notification(AComponent, AOperation);
  if (AOperation == opRemove && AComponent == FSessionList) {
    FSessionList = nullptr;
    FImplicitSessionList = false;
  }
}

void TIdCustomHTTPServer::Startup() {
  // Sessions are set up before listening starts: connection threads read
  // these settings without a lock. A failed start-up runs Shutdown.
  if (!FSessionList) {
    FSessionList = new TIdHTTPDefaultSessionList(nullptr);
    FImplicitSessionList = true;
  }
  if (SessionTimeOut != 0) {
    FSessionList->SessionTimeout = SessionTimeOut;
  } else {
    FSessionState = false;
  }
  FSessionList->OnSessionStart = [this](TIdHTTPSession* s) { DoSessionStart(s); };
  FSessionList->OnSessionEnd = [this](TIdHTTPSession* s) { DoSessionEnd(s); };
  if (FSessionState) FSessionCleanupThread = NewThread<TIdHTTPSessionCleanerThread>(FSessionList);
  TIdCustomTCPServer::Startup();
}

void TIdCustomHTTPServer::Shutdown() {
  // The connections go first: their threads may still be using sessions.
  TIdCustomTCPServer::Shutdown();
  if (FSessionCleanupThread) {
    FSessionCleanupThread->SetPriority(tpNormal);
    FSessionCleanupThread->TerminateAndWaitFor();
    FSessionCleanupThread->Free();
    FSessionCleanupThread = nullptr;
  }
  if (FImplicitSessionList) {
    ReleaseSessionList();
  } else if (FSessionList) {
    FSessionList->Clear();
  }
}

// ---- the events' "Do" operations --------------------------------------------------------

TStream* TIdCustomHTTPServer::DoCreatePostStream(TIdContext* AContext, TIdHeaderList* AHeaders) {
  TStream* stream = nullptr;
  if (OnCreatePostStream) OnCreatePostStream(AContext, AHeaders, stream);
  return stream;
}

void TIdCustomHTTPServer::DoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo) {
  bool canFree = true;
  if (OnDoneWithPostStream) OnDoneWithPostStream(AContext, ARequestInfo, canFree);
  if (canFree && ARequestInfo->PostStream) ARequestInfo->PostStream->Free();
  ARequestInfo->PostStream = nullptr;
}

TIdHTTPSession* TIdCustomHTTPServer::DoCreateSession(TIdContext* AContext) {
  TIdHTTPSession* session = nullptr;
  if (OnCreateSession) OnCreateSession(AContext, session);
  return session;
}

void TIdCustomHTTPServer::DoInvalidSession(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                           TIdHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                           const String& AInvalidSessionID) {
  if (OnInvalidSession) OnInvalidSession(AContext, ARequestInfo, AResponseInfo, VContinueProcessing, AInvalidSessionID);
}

void TIdCustomHTTPServer::DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo) {
  if (OnCommandGet) OnCommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdHTTPResponseInfo* AResponseInfo) {
  if (OnCommandOther) OnCommandOther(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::DoCommandError(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdHTTPResponseInfo* AResponseInfo, const Exception& AException) {
  if (OnCommandError) OnCommandError(AContext, ARequestInfo, AResponseInfo, AException);
}

bool TIdCustomHTTPServer::DoHeadersAvailable(TIdContext* AContext, const String& AUri, TIdHeaderList* AHeaders) {
  bool continueProcessing = true;
  if (OnHeadersAvailable) OnHeadersAvailable(AContext, AUri, AHeaders, continueProcessing);
  return continueProcessing;
}

void TIdCustomHTTPServer::DoHeadersBlocked(TIdContext* AContext, TIdHeaderList* AHeaders, int32_t& VResponseNo,
                                           String& VResponseText, String& VContentText) {
  VResponseNo = 403;
  VResponseText.clear();
  VContentText.clear();
  if (OnHeadersBlocked) OnHeadersBlocked(AContext, AHeaders, VResponseNo, VResponseText, VContentText);
}

bool TIdCustomHTTPServer::DoHeaderExpectations(TIdContext* AContext, const String& AExpectations) {
  bool continueProcessing = SameText(AExpectations, "100-continue");
  if (OnHeaderExpectations) OnHeaderExpectations(AContext, AExpectations, continueProcessing);
  return continueProcessing;
}

bool TIdCustomHTTPServer::DoQuerySSLPort(uint16_t APort) {
  bool useSSL = APort == 443;
  if (OnQuerySSLPort) OnQuerySSLPort(APort, useSSL);
  return useSSL;
}

void TIdCustomHTTPServer::DoSessionEnd(TIdHTTPSession* Sender) {
  if (OnSessionEnd) OnSessionEnd(Sender);
}

void TIdCustomHTTPServer::DoSessionStart(TIdHTTPSession* Sender) {
  if (OnSessionStart) OnSessionStart(Sender);
}

// ---- authentication and sessions ------------------------------------------------------

bool TIdCustomHTTPServer::DoParseAuthentication(TIdContext* AContext, const String& AAuthType,
                                                const String& AAuthData, String& VUsername, String& VPassword) {
  bool handled = false;
  if (OnParseAuthentication) OnParseAuthentication(AContext, AAuthType, AAuthData, VUsername, VPassword, handled);
  if (!handled && SameText(AAuthType, "Basic")) {
    const String decoded = TIdDecoderMIME::DecodeString(AAuthData, GetEncodingDefault());
    const size_t colon = decoded.find(':');
    VUsername = decoded.substr(0, colon);
    VPassword = colon == String::npos ? String() : decoded.substr(colon + 1);
    handled = true;
  }
  return handled;
}

TIdHTTPSession* TIdCustomHTTPServer::FindSessionByCookie(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                                         TIdHTTPResponseInfo* AResponseInfo,
                                                         bool& VContinueProcessing) {
  VContinueProcessing = true;
  TIdHTTPSession* session = nullptr;
  if (FSessionState) {
    TIdCookies& cookies = ARequestInfo->Cookies();
    for (int32_t i = cookies.GetCookieIndex(FSessionIDCookieName); i >= 0 && VContinueProcessing;
         i = cookies.GetCookieIndex(FSessionIDCookieName, i + 1)) {
      if (!FSessionList) continue;
      const String id = cookies[i]->Value;
      session = FSessionList->GetSession(id, ARequestInfo->RemoteIP);
      if (session) break;
      DoInvalidSession(AContext, ARequestInfo, AResponseInfo, VContinueProcessing, id);
    }
    if (!session && VContinueProcessing && AutoStartSession)
      session = CreateSession(AContext, AResponseInfo, ARequestInfo);
  }
  ARequestInfo->Session = session;
  AResponseInfo->SetSession(session);
  return session;
}

TIdHTTPSession* TIdCustomHTTPServer::CreateSession(TIdContext* AContext, TIdHTTPResponseInfo* HTTPResponse,
                                                   TIdHTTPRequestInfo* HTTPRequest) {
  if (!FSessionState || !FSessionList) return nullptr;
  TIdHTTPSession* session = DoCreateSession(AContext);
  if (session) {
    FSessionList->Add(session);
  } else {
    session = FSessionList->CreateUniqueSession(HTTPRequest->RemoteIP);
  }
  TIdCookie* cookie = HTTPResponse->Cookies().Add();
  cookie->CookieName = FSessionIDCookieName;
  cookie->Value = session->SessionID();
  cookie->Path = "/";
  HTTPResponse->SetSession(session);
  HTTPRequest->Session = session;
  return session;
}

bool TIdCustomHTTPServer::EndSession(const String& SessionName, const String& RemoteIP) {
  if (!FSessionList) return false;
  TIdHTTPSession* session = nullptr;
  {
    // Found and taken out in one hold of the default list's lock, so two
    // threads ending one session (or the cleaner) cannot both free it.
    auto* defaultList = dynamic_cast<TIdHTTPDefaultSessionList*>(FSessionList);
    std::optional<TIdThreadSafeList<TIdHTTPSession>::TLocked> hold;
    if (defaultList) hold.emplace(defaultList->SessionList());
    session = FSessionList->GetSession(SessionName, RemoteIP);
    if (!session) return false;
    FSessionList->RemoveSession(session);
  }
  session->DoSessionEnd();
  session->DetachOwner();
  session->Free();
  return true;
}

// ---- the request loop ------------------------------------------------------------------

bool TIdCustomHTTPServer::ExecuteContext(TIdContext* AContext) {
  TIdTCPConnection* connection = AContext->Connection();
  const auto disconnect = OnScopeExit([&] {
    try {
      connection->Disconnect(false);
    } catch (const Exception&) {
      // The connection is ending anyway.
    }
  });
  try {
    while (ServeRequest(AContext) == svKeep) {
    }
  } catch (const EIdSocketError& e) {
    if (std::find(std::begin(cQuietSocketErrors), std::end(cQuietSocketErrors), e.LastError()) ==
        std::end(cQuietSocketErrors))
      throw;
  } catch (const EIdClosedSocket&) {
    connection->Disconnect(true);
  }
  return false;
}

bool TIdCustomHTTPServer::WaitForInput(TIdIOHandler* AIO, int32_t ATimeOut) {
  const int32_t before = AIO->InputBuffer()->Size();
  return AIO->CheckForDataOnSource(ATimeOut) || AIO->InputBuffer()->Size() > before;
}

bool TIdCustomHTTPServer::ReadHead(TIdContext* AContext, TIdHTTPHeadReader& AReader, TIdHTTPHeadResult& VResult) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  const uint64_t start = GetTickCount64();
  for (;;) {
    VResult = AReader.Feed(io->InputBuffer()->View());
    if (VResult.Status != hhNeedMore) return true;
    // The handler stops reading at its buffer limit: a head that large is
    // too large whatever MaxHeadSize says.
    if (io->InputBuffer()->Size() >= io->InputBufferLimit) {
      VResult = {hhTooLarge, 0};
      return true;
    }
    // The whole head gets HeadTimeOut, however slowly its bytes come.
    int32_t wait = -2;
    if (HeadTimeOut > 0) {
      const uint64_t spent = GetTickCount64() - start;
      if (spent >= uint64_t(HeadTimeOut)) return false;
      wait = int32_t(uint64_t(HeadTimeOut) - spent);
    }
    if (!WaitForInput(io, wait) && (io->ClosedGracefully() || !io->Opened() || !io->Connected())) return false;
  }
}

int32_t TIdCustomHTTPServer::ReadBody(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                      const TIdHTTPBodyFraming& AFraming) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  TIdBuffer* input = io->InputBuffer();
  const int32_t pause = BodyTimeOut > 0 ? BodyTimeOut : -2;
  TStream* stream = DoCreatePostStream(AContext, &ARequest.RawHeaders());
  ARequest.PostStream = stream ? stream : new TMemoryStream();
  ARequest.PostStream->SetPosition(0);
  if (AFraming.Kind == bkLength) {
    for (int64_t left = AFraming.Length; left > 0;) {
      if (input->Size() == 0 && !WaitForInput(io, pause)) return -1;
      const auto view = input->View();
      const int32_t n = int32_t(std::min<int64_t>(left, int64_t(view.size())));
      ARequest.PostStream->WriteBuffer(view.data(), n);
      input->Remove(n);
      left -= n;
    }
  } else {
    TIdHTTPChunkDecoder decoder;
    decoder.MaxBodySize = MaxBodySize;
    decoder.MaxTrailerSize = size_t(std::max(MaxHeadSize, 0));
    for (;;) {
      const TIdHTTPChunkResult r = decoder.Feed(input->View());
      if (!r.Data.empty()) ARequest.PostStream->WriteBuffer(r.Data.data(), int64_t(r.Data.size()));
      if (r.Consumed) input->Remove(int32_t(r.Consumed));
      if (r.Kind == ckDone) break;
      if (r.Kind == ckMalformed) return 400;
      if (r.Kind == ckTooLarge) return 413;
      if (r.Kind == ckNeedMore && !WaitForInput(io, pause)) return -1;
    }
  }
  ARequest.PostStream->SetPosition(0);
  return 0;
}

void TIdCustomHTTPServer::Refuse(TIdHTTPResponseInfo& AResponse, int32_t AResponseNo) {
  AResponse.SetResponseNo(AResponseNo);
  AResponse.SetCloseConnection(true);
  // The header announces the status page's length: send the page too, or
  // the client sees a truncated answer.
  AResponse.WriteContent();
}

TIdCustomHTTPServer::TServed TIdCustomHTTPServer::ServeRequest(TIdContext* AContext) {
  TIdTCPConnection* connection = AContext->Connection();
  TIdIOHandler* io = connection->IOHandler();

  TIdHTTPHeadReader head;
  head.MaxHeadSize = size_t(std::max(MaxHeadSize, 1));
  head.MaxLineLength = size_t(std::max(io->MaxLineLength, 1));
  head.MaxHeaderLines = size_t(std::max(MaximumHeaderLineCount, 0));
  TIdHTTPHeadResult result;
  if (!ReadHead(AContext, head, result)) return svClose;

  TOwned<TIdHTTPRequestInfo> request(new TIdHTTPRequestInfo(this));
  TOwned<TIdHTTPResponseInfo> response(new TIdHTTPResponseInfo(this, request.get(), connection));
  response->ServerSoftware = Trim(ServerSoftware);
  response->SessionIDCookieName = FSessionIDCookieName;
  response->FileMIMEType = [this](const String& AFileName) { return FMIMETable->GetFileMIMEType(AFileName); };
  // 14: a post stream still held goes back whatever happened.
  const auto done = OnScopeExit([&] {
    try {
      if (request->PostStream) DoneWithPostStream(AContext, request.get());
    } catch (const Exception&) {
      // The request is over; its record frees what is left.
    }
  });

  switch (result.Status) {
    case hhComplete:
      break;
    case hhTooLarge:
      Refuse(*response, 431);
      return svClose;
    case hhUriTooLong:
      Refuse(*response, 414);
      return svClose;
    default:
      Refuse(*response, 400);
      return svClose;
  }
  io->InputBuffer()->Remove(int32_t(result.Consumed));

  // 1, 2: the request line.
  String method, target, version;
  if (!SplitRequestLine(head.RequestLine(), method, target, version))
    EIdHTTPErrorParsingCommand::Toss(RSHTTPErrorParsingCommand);
  request->Version = version;
  ParseVersion(version, request->VersionMajor, request->VersionMinor);

  // 3: the headers.
  request->RawHeaders().Clear();
  for (const String& line : head.HeaderLines()) request->RawHeaders().Add(line);
  request->ProcessHeaders();

  // 4: keep-alive.
  if (!KeepAlive) {
    response->SetCloseConnection(true);
  } else if (request->IsVersionAtLeast(1, 1)) {
    response->SetCloseConnection(SameText(request->Connection, "close"));
  } else {
    response->SetCloseConnection(!SameText(request->Connection, "keep-alive"));
  }

  // 5, 6: the method and its override.
  String command = UpperCase(method);
  if (command == "POST") {
    String override = request->MethodOverride;
    if (override.empty()) override = request->RawHeaders().GetValue("X-HTTP-Method");
    if (override.empty()) override = request->RawHeaders().GetValue("X-METHOD-OVERRIDE");
    if (!override.empty()) command = UpperCase(override);
  }
  request->RawHTTPCommand = head.RequestLine();
  if (TIdSocketHandle* binding = AContext->Binding()) request->RemoteIP = binding->PeerIP();
  request->Command = command;
  request->CommandType = HTTPCommandTypeOf(command);

  // 7: the target.
  const size_t question = target.find('?');
  request->URI = target.substr(0, question);
  request->QueryParams = question == String::npos ? String() : target.substr(question + 1);
  if (target == "*") {
    request->Document = "*";
  } else {
    TIdURI uri(target);
    request->Document = TIdURI::URLDecode(uri.Path) + TIdURI::URLDecode(uri.Document);
    if (!uri.Host.empty() && request->Host.empty()) request->Host = uri.Host;
  }

  // 8: the header checks.
  if (!DoHeadersAvailable(AContext, request->URI, &request->RawHeaders())) {
    int32_t code = 403;
    String text, content;
    DoHeadersBlocked(AContext, &request->RawHeaders(), code, text, content);
    response->SetResponseNo(code);
    if (!text.empty()) response->ResponseText = text;
    response->ContentText = content;
    response->CharSet = "utf-8";
    response->SetCloseConnection(true);
    response->WriteContent();
    return svClose;
  }
  const bool v11 = request->IsVersionAtLeast(1, 1);
  if (v11 && request->RawHeaders().GetValue("Host").empty()) {
    Refuse(*response, 400);
    return svClose;
  }

  // 9: the body's framing, refused before any interim answer.
  const TIdHTTPBodyFraming framing =
      DecideBodyFraming(HeaderValues(request->RawHeaders(), "Content-Length"),
                        JoinValues(HeaderValues(request->RawHeaders(), "Transfer-Encoding")), MaxBodySize);
  if (framing.Kind == bkBadRequest || framing.Kind == bkTooLarge) {
    Refuse(*response, framing.Kind == bkBadRequest ? 400 : 413);
    return svClose;
  }
  const String expect = request->RawHeaders().GetValue("Expect");
  if (v11 && io->InputBufferIsEmpty() && !expect.empty()) {
    if (!DoHeaderExpectations(AContext, expect)) {
      Refuse(*response, 417);
      return svClose;
    }
    if (PosText("100-continue", expect) != String::npos) io->Write(request->Version + " 100 Continue\r\n\r\n");
  }
  if (framing.Kind == bkNone) {
    if (request->CommandType == hcPOST || request->CommandType == hcPUT) {
      if (io->InputBufferIsEmpty()) io->CheckForDataOnSource(1);
      if (!io->InputBufferIsEmpty()) {
        Refuse(*response, 411);
        return svClose;
      }
    }
  } else {
    const int32_t refusal = ReadBody(AContext, *request, framing);
    if (refusal < 0) return svClose;
    if (refusal > 0) {
      Refuse(*response, refusal);
      return svClose;
    }
  }

  // 10: form and query parameters.
  String contentType = request->GetContentType();
  contentType = Trim(contentType.substr(0, contentType.find(';')));
  if (request->PostStream && SameText(contentType, "application/x-www-form-urlencoded")) {
    TStream* stream = request->PostStream;
    String form(size_t(stream->Size()), '\0');
    stream->SetPosition(0);
    if (!form.empty()) stream->ReadBuffer(form.data(), int64_t(form.size()));
    request->FormParams = form;
    DoneWithPostStream(AContext, request.get());
  }
  request->UnparsedParams = request->FormParams;
  if (!request->QueryParams.empty())
    request->UnparsedParams += (request->UnparsedParams.empty() ? "" : "&") + request->QueryParams;
  if (ParseParams)
    request->ParseQueryParams(request->FormParams.empty() ? request->QueryParams : request->UnparsedParams);

  // 11: cookies.
  for (const String& value : HeaderValues(request->RawHeaders(), "Cookie")) request->Cookies().AddClientCookies(value);

  // 12, 15: authorization, session and the handler.
  DispatchRequest(AContext, request.get(), response.get());

  // 13: what the handler left.
  if (!response->HeaderHasBeenWritten()) response->WriteHeader();
  if (!response->ContentText.empty() || response->GetContentStream()) response->WriteContent();

  // 14.
  return response->GetCloseConnection() ? svClose : svKeep;
}

void TIdCustomHTTPServer::DispatchRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                          TIdHTTPResponseInfo* AResponse) {
  const auto fail = [&](int32_t ACode, const String& AMessage) {
    AResponse->SetResponseNo(ACode);
    AResponse->ContentText = AMessage;
    AResponse->CharSet = "utf-8";
  };
  try {
    const String authorization = ARequest->RawHeaders().GetValue("Authorization");
    if (!authorization.empty()) {
      String data;
      SplitFirstWord(authorization, ARequest->AuthType, data);
      ARequest->AuthExists = DoParseAuthentication(AContext, ARequest->AuthType, data, ARequest->AuthUsername,
                                                   ARequest->AuthPassword);
      if (!ARequest->AuthExists)
        EIdHTTPUnsupportedAuthorisationScheme::Toss(RSHTTPUnsupportedAuthorisationScheme);
    }
    bool continueProcessing = true;
    FindSessionByCookie(AContext, ARequest, AResponse, continueProcessing);
    if (continueProcessing) {
      switch (ARequest->CommandType) {
        case hcHEAD:
        case hcGET:
        case hcPOST:
          DoCommandGet(AContext, ARequest, AResponse);
          break;
        default:
          DoCommandOther(AContext, ARequest, AResponse);
          break;
      }
    }
  } catch (const EIdSocketError&) {
    throw;
  } catch (const EIdHTTPUnsupportedAuthorisationScheme& e) {
    fail(401, e.Message());
    bool hasBasic = false;
    const TIdHeaderList& challenges = AResponse->WWWAuthenticate();
    for (int i = 0; i < challenges.Count() && !hasBasic; ++i) {
      String word, rest;
      SplitFirstWord(challenges[i], word, rest);
      hasBasic = SameText(word, "Basic");
    }
    if (!hasBasic) AResponse->WWWAuthenticate().Add("Basic");
  } catch (const Exception& e) {
    fail(500, e.Message());
    DoCommandError(AContext, ARequest, AResponse, e);
  } catch (const std::exception& e) {
    const Exception wrapped(e.what());
    fail(500, wrapped.Message());
    DoCommandError(AContext, ARequest, AResponse, wrapped);
  }
}

}  // namespace nyx
