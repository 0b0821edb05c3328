#include "http/nyxIdCustomHTTPServer.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <mutex>
#include <optional>

#include "framework/nyxFw_IOHandler_IO.h"
#include "framework/nyxIdContext.h"
#include "framework/nyxIdExceptionCore.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdInputWait.h"
#include "framework/nyxIdSocketHandle.h"
#include "framework/nyxIdStack.h"
#include "framework/nyxIdTCPConnection.h"
#include "http/nyxIdCookie.h"
#include "toolkit/nyxBase_Helpers.h"
#include "platform/Owned.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdSSL.h"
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
  std::lock_guard<TIdThreadSafe> guard(ATable, std::adopt_lock);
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

// Holds the default list's lock for a scope, so a lookup and what follows
// from it are one step for the other threads (other lists lock per call).
class TSessionListHold {
 public:
  explicit TSessionListHold(TIdHTTPCustomSessionList* AList) {
    if (auto* list = dynamic_cast<TIdHTTPDefaultSessionList*>(AList)) FHeld.emplace(list->SessionList());
  }

 private:
  std::optional<TIdThreadSafeList<TIdHTTPSession>::TLocked> FHeld;
};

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
  // "HTTP/d.d", nearly every request's, without the general reading.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (AVersion.size() == 8 && AVersion.starts_with("HTTP/") && digit(AVersion[5]) && AVersion[6] == '.' &&
      digit(AVersion[7])) {
    VMajor = AVersion[5] - '0';
    VMinor = AVersion[7] - '0';
    return;
  }
  const size_t slash = AVersion.find('/');
  const String rest = slash == String::npos ? String() : AVersion.substr(slash + 1);
  const size_t dot = rest.find('.');
  VMajor = StrToIntDef(rest.substr(0, dot), -1);
  VMinor = dot == String::npos ? -1 : StrToIntDef(rest.substr(dot + 1), -1);
}

// The values of every line named ANames[k] into *AValues[k], in order, in
// one pass over the lines; names are compared trimmed.
void HeaderValues(const TIdHeaderList& AHeaders, const TIdHeaderNames& ANames,
                  std::span<std::vector<String>* const> AValues) {
  const std::span<const std::string_view> names = ANames.Names();
  for (int i = 0, count = AHeaders.Count(); i < count; ++i) {
    // Compared in place: only a value asked for becomes a string.
    const std::string_view line = AHeaders.Strings(i);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimView(line.substr(0, colon));
    for (uint64_t maybe = ANames.Candidates(name); maybe != 0; maybe &= maybe - 1) {
      const size_t k = size_t(std::countr_zero(maybe));
      if (SameText(name, names[k])) AValues[k]->emplace_back(TrimView(line.substr(colon + 1)));
    }
  }
}

std::vector<String> HeaderValues(const TIdHeaderList& AHeaders, std::string_view AName) {
  std::vector<String> values;
  std::vector<String>* const into[] = {&values};
  HeaderValues(AHeaders, TIdHeaderNames(std::span<const std::string_view>(&AName, 1)), into);
  return values;
}

// ASCII letters upper-cased where they stand (as UpperCase).
void UpperCaseInPlace(String& AText) {
  for (char& c : AText) c = UpCase(c);
}

// The path of an origin-form target ("/a/b?q") when it decodes to itself
// and the URI parser would take it as it is: no authority, no backslash, no
// escape, ASCII. Empty otherwise: the parser and the decoder then read it.
std::string_view PlainOriginPath(std::string_view ATarget) {
  if (ATarget.empty() || ATarget[0] != '/' || (ATarget.size() > 1 && (ATarget[1] == '/' || ATarget[1] == '\\')))
    return {};
  const std::string_view path = ATarget.substr(0, ATarget.find_first_of("?#"));
  for (const char c : path)
    if (c == '%' || c == '\\' || uint8_t(c) >= 0x80) return {};
  return path;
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

// The MIME type of a file, from the server's own table; a record that has
// it already is not given it again.
struct TIdCustomHTTPServer::TMIMELookup {
  TIdCustomHTTPServer* Server;
  String operator()(const String& AFileName) const { return Server->FMIMETable->GetFileMIMEType(AFileName); }
};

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
      {
        // Found and held by the response in one step: the cleaner or a
        // parallel request cannot free it in between.
        const TSessionListHold hold(FSessionList);
        session = FSessionList->GetSession(id, ARequestInfo->RemoteIP);
        AResponseInfo->SetSession(session);
      }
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
  {
    // Made and held by the response in one step (a short time-out could
    // let the cleaner end it at once).
    const TSessionListHold hold(FSessionList);
    if (session) {
      FSessionList->Add(session);
    } else {
      session = FSessionList->CreateUniqueSession(HTTPRequest->RemoteIP);
    }
    HTTPResponse->SetSession(session);
  }
  TIdCookie* cookie = HTTPResponse->Cookies().Add();
  cookie->CookieName = FSessionIDCookieName;
  cookie->Value = session->SessionID();
  cookie->Path = "/";
  HTTPRequest->Session = session;
  return session;
}

bool TIdCustomHTTPServer::EndSession(const String& SessionName, const String& RemoteIP) {
  if (!FSessionList) return false;
  TIdHTTPSession* session = nullptr;
  {
    // Found and taken out in one hold of the default list's lock, so two
    // threads ending one session (or the cleaner) cannot both free it.
    const TSessionListHold hold(FSessionList);
    session = FSessionList->GetSession(SessionName, RemoteIP);
    if (!session) return false;
    FSessionList->RemoveSession(session);
  }
  session->DoSessionEnd();
  session->DetachOwner();
  // A request that still holds it keeps its memory until it ends.
  session->Free();
  return true;
}

// ---- the request loop ------------------------------------------------------------------

// One request on its way through the steps. Response is declared after
// Request, so it goes first: it refers to the request.
struct TIdCustomHTTPServer::TExchange {
  enum TPhase : uint8_t { phHead, phPolicy, phBody };
  TPhase Phase = phHead;
  TIdHTTPHeadReader Head;
  TOwned<TIdHTTPRequestInfo> Request;
  TOwned<TIdHTTPResponseInfo> Response;
  TIdHTTPBodyFraming Framing;
  int64_t BodyLeft = 0;
  TIdHTTPChunkDecoder Chunks;
  // A POST or PUT without a length polls once for a body it did not announce.
  bool Probed = false;
  // When the head began to be awaited, and the body's last progress.
  uint64_t HeadStart = 0;
  uint64_t LastProgress = 0;
  int64_t BufferedBefore = -1;
};

bool TIdCustomHTTPServer::ExecuteContext(TIdContext* AContext) {
  TIdTCPConnection* connection = AContext->Connection();
  // On the event engine a run serves what came and gives the connection
  // back: no engine thread waits for a peer, plain or TLS.
  if (auto* engine = TnyxFw_IO_Link::Of(connection->IOHandler())) {
    // Moved out and back: no count changes on the way.
    TRequestState state = std::static_pointer_cast<TExchange>(std::move(engine->RunState));
    int32_t wake = 0;
    bool keep = false;
    try {
      connection->IOHandler()->CheckForDataOnSource(0);
      keep = ServeBuffered(AContext, state, wake);
    } catch (const EIdSocketError& e) {
      if (std::find(std::begin(cQuietSocketErrors), std::end(cQuietSocketErrors), e.LastError()) ==
          std::end(cQuietSocketErrors))
        throw;
    } catch (const EIdClosedSocket&) {
    }
    engine->RunState = std::move(state);
    if (keep) {
      if (wake > 0) engine->WakeAfter(uint32_t(wake));
      return true;
    }
    // The last answer's body still leaves at its reader's pace.
    if (connection->IOHandler()->HasPacedOutput()) {
      engine->CloseAfterOutput();
      return true;
    }
    connection->Disconnect(false);
    return false;
  }
  const auto disconnect = OnScopeExit([&] {
    try {
      connection->Disconnect(false);
    } catch (const Exception&) {
      // The connection is ending anyway.
    }
  });
  try {
    // The next request waits until the last answer has room: a client that
    // sends ahead is slowed by TCP, not dropped by the queue's bound.
    while (ServeRequest(AContext) == svKeep) connection->IOHandler()->AwaitOutputRoom();
  } catch (const EIdSocketError& e) {
    if (std::find(std::begin(cQuietSocketErrors), std::end(cQuietSocketErrors), e.LastError()) ==
        std::end(cQuietSocketErrors))
      throw;
  } catch (const EIdClosedSocket&) {
    connection->Disconnect(true);
  }
  return false;
}

void TIdCustomHTTPServer::DoConnect(TIdContext* AContext) {
  TIdTCPConnection* connection = AContext->Connection();
  auto* tls = connection ? dynamic_cast<TIdSSLIOHandlerSocketBase*>(connection->IOHandler()) : nullptr;
  // Only a handler still in plain text is switched: a derived server may
  // have made the choice itself already.
  if (tls && tls->PassThrough()) {
    const uint16_t port = AContext->Binding() ? AContext->Binding()->Port() : 0;
    if (DoQuerySSLPort(port)) {
      // A peer that connects and stays silent holds this thread no longer
      // than a head may take.
      const int32_t readTimeout = tls->ReadTimeout;
      if (HeadTimeOut > 0) tls->ReadTimeout = HeadTimeOut;
      const auto restore = OnScopeExit([&] { tls->ReadTimeout = readTimeout; });
      tls->SetPassThrough(false);
    }
  }
  TIdCustomTCPServer::DoConnect(AContext);
}

bool TIdCustomHTTPServer::WaitForInput(TIdIOHandler* AIO, int32_t ATimeOut) {
  const int32_t before = AIO->InputBuffer()->Size();
  return AIO->CheckForDataOnSource(ATimeOut) || AIO->InputBuffer()->Size() > before;
}

bool TIdCustomHTTPServer::AwaitInput(TIdIOHandler* AIO, const TExchange& AExchange, uint64_t AHeadStart) {
  const bool head = AExchange.Phase == TExchange::phHead;
  if (!head && AExchange.Framing.Kind == bkNone) {
    // The probe for an unannounced body: one short poll, whatever it finds.
    WaitForInput(AIO, 1);
    return true;
  }
  // The whole head gets HeadTimeOut, however slowly its bytes come; each
  // pause inside a body gets BodyTimeOut.
  uint64_t deadline = cIdNoInputDeadline;
  if (head && HeadTimeOut > 0) deadline = AHeadStart + uint64_t(HeadTimeOut);
  if (!head && BodyTimeOut > 0) deadline = CurrentTicks() + uint64_t(BodyTimeOut);
  const TIdInputWait result = WaitForInputUntil(*AIO, size_t(AIO->InputBuffer()->Size()) + 1, deadline);
  // A full buffer goes back to the head reader, which refuses it; a body
  // step that left the buffer full cannot go on.
  return result == iwReady || (head && result == iwFull);
}

void TIdCustomHTTPServer::Refuse(TIdHTTPResponseInfo& AResponse, int32_t AResponseNo) {
  AResponse.SetResponseNo(AResponseNo);
  AResponse.SetCloseConnection(true);
  // The header announces the status page's length: send the page too, or
  // the client sees a truncated answer.
  AResponse.WriteContent();
}

TIdCustomHTTPServer::TRequestState TIdCustomHTTPServer::NewExchange(TIdIOHandler* AIO, uint64_t AHeadStart) {
  auto x = std::make_shared<TExchange>();
  StartExchange(*x, AIO, AHeadStart);
  return x;
}

void TIdCustomHTTPServer::StartExchange(TExchange& AExchange, TIdIOHandler* AIO, uint64_t AHeadStart) {
  AExchange.Head.MaxHeadSize = size_t(std::max(MaxHeadSize, 1));
  AExchange.Head.MaxLineLength = size_t(std::max(AIO->MaxLineLength, 1));
  AExchange.Head.MaxHeaderLines = size_t(std::max(MaximumHeaderLineCount, 0));
  AExchange.HeadStart = AHeadStart;
  AExchange.LastProgress = AHeadStart;
}

TIdCustomHTTPServer::TStep TIdCustomHTTPServer::RunSteps(TIdContext* AContext, TExchange& X) {
  for (;;) {
    TStep step = stClose;
    switch (X.Phase) {
      case TExchange::phHead:
        step = ParseRequest(AContext, X);
        break;
      case TExchange::phPolicy:
        step = ApplyPolicy(AContext, X);
        break;
      case TExchange::phBody:
        step = ReadBody(AContext, X);
        break;
    }
    if (step != stNext) return step;
  }
}

TIdCustomHTTPServer::TServed TIdCustomHTTPServer::Answer(TIdContext* AContext, TExchange& X) {
  TakeParams(AContext, X);
  if (!DoDispatchRequest(AContext, X.Request.get(), X.Response.get())) return svClose;
  return WriteResponse(*X.Response);
}

namespace {

// A post stream still held goes back whatever happened.
void ReturnPostStream(TIdCustomHTTPServer* AServer, TIdContext* AContext, TIdCustomHTTPServer::TExchange& X) {
  try {
    if (X.Request && X.Request->PostStream) AServer->DoneWithPostStream(AContext, X.Request.get());
  } catch (const Exception&) {
    // The request is over; its record frees what is left.
  }
}

}  // namespace

TIdCustomHTTPServer::TServed TIdCustomHTTPServer::ServeRequest(TIdContext* AContext) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  const TRequestState state = NewExchange(io, CurrentTicks());
  TExchange& x = *state;
  const auto done = OnScopeExit([&] { ReturnPostStream(this, AContext, x); });
  // The steps work on what is buffered; this loop is the only place that
  // waits for more.
  for (;;) {
    const TStep step = RunSteps(AContext, x);
    if (step == stClose) return svClose;
    if (step == stReady) break;
    if (!AwaitInput(io, x, x.HeadStart)) return svClose;
  }
  return Answer(AContext, x);
}

bool TIdCustomHTTPServer::ServeBuffered(TIdContext* AContext, TRequestState& AState, int32_t& AWakeAfter) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  AWakeAfter = 0;
  // The clock is read once for what a pass decides, and again only after a
  // handler ran (it may have taken a while).
  uint64_t now = 0;
  bool nowKnown = false;
  const auto ticks = [&] {
    if (!nowKnown) {
      now = CurrentTicks();
      nowKnown = true;
    }
    return now;
  };
  for (int32_t answered = 0;; ++answered) {
    // A pipelining peer gets a share of the thread, then waits its turn:
    // the input left makes the engine queue the connection again.
    if (answered >= IdHTTPRequestsPerRun && !io->InputBufferIsEmpty()) return true;
    // Nor does it get more answers than its reader takes: the next request
    // waits until the last answer has room (the engine resumes the run).
    if (answered > 0 && io->OutputBusy()) return true;
    if (!AState) AState = NewExchange(io, ticks());
    TExchange& x = *AState;
    const auto drop = [&] {
      ReturnPostStream(this, AContext, x);
      AState.reset();
    };
    // Progress is stamped only where a body waits on: no other step reads it.
    const bool progressed = io->InputBuffer()->Size() != x.BufferedBefore;
    TStep step = stClose;
    try {
      step = RunSteps(AContext, x);
      // The probe for an unannounced body takes what this run received.
      if (step == stNeedMore && x.Phase == TExchange::phBody && x.Framing.Kind == bkNone) step = RunSteps(AContext, x);
    } catch (...) {
      drop();
      throw;
    }
    x.BufferedBefore = io->InputBuffer()->Size();
    if (step == stClose) {
      drop();
      return false;
    }
    if (step == stNeedMore) {
      if (io->ClosedGracefully() || !io->Opened()) {
        drop();
        return false;
      }
      // The whole head gets HeadTimeOut, each pause in a body BodyTimeOut.
      const bool head = x.Phase == TExchange::phHead;
      if (progressed) x.LastProgress = ticks();
      const int32_t limit = head ? HeadTimeOut : BodyTimeOut;
      if (limit > 0) {
        const uint64_t spent = ticks() - (head ? x.HeadStart : x.LastProgress);
        if (spent >= uint64_t(limit)) {
          drop();
          return false;
        }
        AWakeAfter = int32_t(uint64_t(limit) - spent);
      }
      return true;
    }
    TServed served = svClose;
    try {
      served = Answer(AContext, x);
    } catch (...) {
      drop();
      throw;
    }
    nowKnown = false;
    if (served == svClose) {
      drop();
      return false;
    }
    // The next request of the connection takes this exchange afresh; its
    // head reader and records keep the room they took.
    ReturnPostStream(this, AContext, x);
    TIdHTTPHeadReader head = std::move(x.Head);
    head.Reset();
    TOwned<TIdHTTPRequestInfo> request = std::move(x.Request);
    TOwned<TIdHTTPResponseInfo> response = std::move(x.Response);
    // What the server sets for every request stays: ParseRequest sets it.
    response->RecycleAnswer();
    request->Recycle();
    x = TExchange();
    x.Head = std::move(head);
    x.Request = std::move(request);
    x.Response = std::move(response);
    StartExchange(x, io, ticks());
  }
}

TIdCustomHTTPServer::TStep TIdCustomHTTPServer::ParseRequest(TIdContext* AContext, TExchange& X) {
  TIdTCPConnection* connection = AContext->Connection();
  TIdIOHandler* io = connection->IOHandler();
  TIdHTTPHeadResult result = X.Head.Feed(io->InputBuffer()->View());
  if (result.Status == hhNeedMore) {
    // The handler stops reading at its buffer limit: a head that large is
    // too large whatever MaxHeadSize says.
    if (io->InputBuffer()->Size() < io->InputBufferLimit) return stNeedMore;
    result = {hhTooLarge, 0};
  }

  // A kept connection's records come back recycled from its last request.
  if (!X.Request) {
    X.Request.reset(new TIdHTTPRequestInfo(this));
    X.Response.reset(new TIdHTTPResponseInfo(this, X.Request.get(), connection));
  }
  TIdHTTPRequestInfo& request = *X.Request;
  TIdHTTPResponseInfo& response = *X.Response;
  // Set for every request, compared first: a kept record mostly holds them
  // already.
  if (const std::string_view software = TrimView(ServerSoftware); response.ServerSoftware != software)
    response.ServerSoftware.assign(software);
  if (response.SessionIDCookieName != FSessionIDCookieName) response.SessionIDCookieName = FSessionIDCookieName;
  if (const TMIMELookup* lookup = response.FileMIMEType.target<TMIMELookup>(); !lookup || lookup->Server != this)
    response.FileMIMEType = TMIMELookup{this};
  switch (result.Status) {
    case hhComplete:
      break;
    case hhTooLarge:
      Refuse(response, 431);
      return stClose;
    case hhUriTooLong:
      Refuse(response, 414);
      return stClose;
    default:
      Refuse(response, 400);
      return stClose;
  }
  io->InputBuffer()->Remove(int32_t(result.Consumed));

  // The request line and the headers, read in place.
  const String& requestLine = X.Head.RequestLine();
  std::string_view method, target, version;
  if (!SplitRequestLine(requestLine, method, target, version))
    EIdHTTPErrorParsingCommand::Toss(RSHTTPErrorParsingCommand);
  request.Version.assign(version);
  ParseVersion(request.Version, request.VersionMajor, request.VersionMinor);
  request.RawHeaders().Clear();
  // Copied into the record's kept room: neither side allocates for a kept
  // connection's next head.
  for (const String& line : X.Head.HeaderLines()) request.RawHeaders().Add(line);
  request.ProcessHeaders();

  // The method and its override.
  String& command = request.Command;
  command.assign(method);
  UpperCaseInPlace(command);
  if (command == "POST") {
    String override = request.MethodOverride;
    if (override.empty()) override = request.RawHeaders().GetValue("X-HTTP-Method");
    if (override.empty()) override = request.RawHeaders().GetValue("X-METHOD-OVERRIDE");
    if (!override.empty()) {
      command = std::move(override);
      UpperCaseInPlace(command);
    }
  }
  request.RawHTTPCommand = requestLine;
  if (TIdSocketHandle* binding = AContext->Binding()) request.RemoteIP = binding->PeerIP();
  request.CommandType = HTTPCommandTypeOf(command);

  // The target.
  const size_t question = target.find('?');
  request.URI.assign(target.substr(0, question));
  if (question == std::string_view::npos)
    request.QueryParams.clear();
  else
    request.QueryParams.assign(target.substr(question + 1));
  if (target == "*") {
    request.Document = "*";
  } else if (const std::string_view path = PlainOriginPath(target); !path.empty()) {
    request.Document.assign(path);
  } else {
    TIdURI uri{String(target)};
    request.Document = TIdURI::URLDecode(uri.Path) + TIdURI::URLDecode(uri.Document);
    if (!uri.Host.empty() && request.Host.empty()) request.Host = uri.Host;
  }
  X.Phase = TExchange::phPolicy;
  return stNext;
}

TIdCustomHTTPServer::TStep TIdCustomHTTPServer::ApplyPolicy(TIdContext* AContext, TExchange& X) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  TIdHTTPRequestInfo& request = *X.Request;
  TIdHTTPResponseInfo& response = *X.Response;

  // Keep-alive.
  if (!KeepAlive) {
    response.SetCloseConnection(true);
  } else if (request.IsVersionAtLeast(1, 1)) {
    response.SetCloseConnection(SameText(request.Connection, "close"));
  } else {
    response.SetCloseConnection(!SameText(request.Connection, "keep-alive"));
  }

  // The header checks.
  if (!DoHeadersAvailable(AContext, request.URI, &request.RawHeaders())) {
    int32_t code = 403;
    String text, content;
    DoHeadersBlocked(AContext, &request.RawHeaders(), code, text, content);
    response.SetResponseNo(code);
    if (!text.empty()) response.ResponseText = text;
    response.ContentText = content;
    response.CharSet = "utf-8";
    response.SetCloseConnection(true);
    response.WriteContent();
    return stClose;
  }
  const bool v11 = request.IsVersionAtLeast(1, 1);
  if (v11 && !request.RawHeaders().HasValue("Host")) {
    Refuse(response, 400);
    return stClose;
  }

  // The body's framing and limit, refused before any interim answer; one
  // pass reads both headers.
  static constexpr std::string_view kFramingNames[] = {"Content-Length", "Transfer-Encoding"};
  static const TIdHeaderNames kFraming(kFramingNames);
  std::vector<String> lengths, encodings;
  std::vector<String>* const framing[] = {&lengths, &encodings};
  HeaderValues(request.RawHeaders(), kFraming, framing);
  X.Framing = DecideBodyFraming(lengths, JoinValues(encodings), MaxBodySize);
  if (X.Framing.Kind == bkBadRequest || X.Framing.Kind == bkTooLarge) {
    Refuse(response, X.Framing.Kind == bkBadRequest ? 400 : 413);
    return stClose;
  }
  // Refused on its head, a request stores no body (its stream is not made)
  // and the unread body ends the connection.
  bool admitted = false;
  try {
    admitted = DoAdmitRequest(AContext, &request, &response);
  } catch (...) {
    AnswerRequestError(AContext, &request, &response);
  }
  if (!admitted) {
    response.SetCloseConnection(true);
    WriteResponse(response);
    return stClose;
  }
  const String expect = request.RawHeaders().GetValue("Expect");
  if (v11 && io->InputBufferIsEmpty() && !expect.empty()) {
    if (!DoHeaderExpectations(AContext, expect)) {
      Refuse(response, 417);
      return stClose;
    }
    if (PosText("100-continue", expect) != String::npos) io->Write(request.Version + " 100 Continue\r\n\r\n");
  }
  if (X.Framing.Kind != bkNone) {
    TStream* stream = DoCreatePostStream(AContext, &request.RawHeaders());
    request.PostStream = stream ? stream : new TMemoryStream();
    request.PostStream->SetPosition(0);
    X.BodyLeft = X.Framing.Length;
    X.Chunks.MaxBodySize = MaxBodySize;
    X.Chunks.MaxTrailerSize = size_t(std::max(MaxHeadSize, 0));
  }
  X.Phase = TExchange::phBody;
  return stNext;
}

TIdCustomHTTPServer::TStep TIdCustomHTTPServer::ReadBody(TIdContext* AContext, TExchange& X) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  TIdBuffer* input = io->InputBuffer();
  TIdHTTPRequestInfo& request = *X.Request;
  switch (X.Framing.Kind) {
    case bkNone:
      // A POST or PUT that sends a body without announcing it is refused.
      if (request.CommandType != hcPOST && request.CommandType != hcPUT) return stReady;
      if (input->Size() == 0 && !X.Probed) {
        X.Probed = true;
        return stNeedMore;
      }
      if (input->Size() == 0) return stReady;
      Refuse(*X.Response, 411);
      return stClose;
    case bkLength: {
      const auto view = input->View();
      const int32_t n = int32_t(std::min<int64_t>(X.BodyLeft, int64_t(view.size())));
      if (n > 0) {
        request.PostStream->WriteBuffer(view.data(), n);
        input->Remove(n);
        X.BodyLeft -= n;
      }
      if (X.BodyLeft > 0) return stNeedMore;
      break;
    }
    default:
      for (;;) {
        const TIdHTTPChunkResult r = X.Chunks.Feed(input->View());
        if (!r.Data.empty()) request.PostStream->WriteBuffer(r.Data.data(), int64_t(r.Data.size()));
        if (r.Consumed) input->Remove(int32_t(r.Consumed));
        if (r.Kind == ckDone) break;
        if (r.Kind == ckMalformed || r.Kind == ckTooLarge) {
          Refuse(*X.Response, r.Kind == ckMalformed ? 400 : 413);
          return stClose;
        }
        if (r.Kind == ckNeedMore) return stNeedMore;
      }
      break;
  }
  request.PostStream->SetPosition(0);
  return stReady;
}

void TIdCustomHTTPServer::TakeParams(TIdContext* AContext, TExchange& X) {
  // By default the handler sees no post stream for a form post.
  if (TakeRequestParams(*X.Request)) DoneWithPostStream(AContext, X.Request.get());
}

bool TIdCustomHTTPServer::TakeRequestParams(TIdHTTPRequestInfo& ARequest) {
  // Form and query parameters.
  const std::string_view declared = ARequest.GetContentType();
  const std::string_view contentType = TrimView(declared.substr(0, declared.find(';')));
  const bool form = ARequest.PostStream && SameText(contentType, "application/x-www-form-urlencoded");
  if (form) {
    TStream* stream = ARequest.PostStream;
    String text(size_t(stream->Size()), '\0');
    stream->SetPosition(0);
    if (!text.empty()) stream->ReadBuffer(text.data(), int64_t(text.size()));
    ARequest.FormParams = text;
  }
  ARequest.UnparsedParams = ARequest.FormParams;
  if (!ARequest.QueryParams.empty())
    ARequest.UnparsedParams += (ARequest.UnparsedParams.empty() ? "" : "&") + ARequest.QueryParams;
  if (ParseParams) ARequest.ParseQueryParams(ARequest.FormParams.empty() ? ARequest.QueryParams : ARequest.UnparsedParams);

  // Cookies.
  for (const String& value : HeaderValues(ARequest.RawHeaders(), "Cookie")) ARequest.Cookies().AddClientCookies(value);
  return form;
}

TIdCustomHTTPServer::TServed TIdCustomHTTPServer::WriteResponse(TIdHTTPResponseInfo& AResponse) {
  // What the handler left; a text answer's head and body go in one write.
  if (!AResponse.HeaderHasBeenWritten() && !AResponse.ContentText.empty() && !AResponse.GetContentStream()) {
    AResponse.WriteContent();
    return AResponse.GetCloseConnection() ? svClose : svKeep;
  }
  if (!AResponse.HeaderHasBeenWritten()) AResponse.WriteHeader();
  if (!AResponse.ContentText.empty() || AResponse.GetContentStream()) AResponse.WriteContent();
  return AResponse.GetCloseConnection() ? svClose : svKeep;
}

bool TIdCustomHTTPServer::DoAdmitRequest(TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) { return true; }

bool TIdCustomHTTPServer::DoDispatchRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                            TIdHTTPResponseInfo* AResponse) {
  try {
    Authorize(AContext, ARequest);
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
  } catch (...) {
    return AnswerRequestError(AContext, ARequest, AResponse);
  }
  return true;
}

bool TIdCustomHTTPServer::AnswerRequestError(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                             TIdHTTPResponseInfo* AResponse) {
  const auto fail = [&](int32_t ACode, const String& AMessage) {
    AResponse->SetResponseNo(ACode);
    AResponse->SetContentStream(nullptr);
    AResponse->ContentText = AMessage;
    AResponse->CharSet = "utf-8";
  };
  // Once the head is out, an answer on this stream can no longer be
  // corrected: the error is reported and the connection ends.
  const auto late = [&](const Exception& AException) {
    AResponse->SetCloseConnection(true);
    DoCommandError(AContext, ARequest, AResponse, AException);
    return false;
  };
  const auto failed = [&](const Exception& AException) {
    if (AResponse->HeaderHasBeenWritten()) return late(AException);
    fail(500, AException.Message());
    DoCommandError(AContext, ARequest, AResponse, AException);
    return true;
  };
  try {
    throw;
  } catch (const EIdSocketError&) {
    throw;
  } catch (const EIdHTTPUnsupportedAuthorisationScheme& e) {
    if (AResponse->HeaderHasBeenWritten()) return late(e);
    fail(401, e.Message());
    bool hasBasic = false;
    const TIdHeaderList& challenges = AResponse->WWWAuthenticate();
    for (int i = 0; i < challenges.Count() && !hasBasic; ++i) {
      String word, rest;
      SplitFirstWord(challenges[i], word, rest);
      hasBasic = SameText(word, "Basic");
    }
    if (!hasBasic) AResponse->WWWAuthenticate().Add("Basic");
    return true;
  } catch (const Exception& e) {
    return failed(e);
  } catch (const std::exception& e) {
    return failed(Exception(e.what()));
  } catch (...) {
    // An int or any other thrown value still answers its own request.
    return failed(Exception(RSHTTPUnknownError));
  }
}

void TIdCustomHTTPServer::Authorize(TIdContext* AContext, TIdHTTPRequestInfo* ARequest) {
  const String authorization = ARequest->RawHeaders().GetValue("Authorization");
  if (authorization.empty()) return;
  String data;
  SplitFirstWord(authorization, ARequest->AuthType, data);
  ARequest->AuthExists =
      DoParseAuthentication(AContext, ARequest->AuthType, data, ARequest->AuthUsername, ARequest->AuthPassword);
  if (!ARequest->AuthExists) EIdHTTPUnsupportedAuthorisationScheme::Toss(RSHTTPUnsupportedAuthorisationScheme);
}

}  // namespace nyx
