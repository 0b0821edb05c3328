#include "websocket/nyxWebSocket_Server.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "framework/nyxIdTCPConnection.h"
#include "http/nyxHTTP_Helpers.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxHTTP_MultipartFormData.h"

namespace nyx {

namespace {

constexpr const char* RSUploadNotStored = "The upload could not be stored.";

}  // namespace

// ---- TnyxWSHTTPCustomServer ----

bool TnyxWSHTTPCustomServer::ExecuteContext(TIdContext* AContext) {
  // With the dispatcher: one pass, then whether the socket is still open.
  if (OnExecute) return TIdCustomTCPServer::ExecuteContext(AContext);
  return TIdCustomHTTPServer::ExecuteContext(AContext);
}

void TnyxWSHTTPCustomServer::DoConnect(TIdContext* AContext) {
  TIdTCPConnection* tcp = AContext->Connection();
  if (auto* tls = tcp ? dynamic_cast<TIdSSLIOHandlerSocketBase*>(tcp->IOHandler()) : nullptr) {
    const uint16_t port = AContext->Binding() ? AContext->Binding()->Port() : 0;
    const bool useSSL = DoQueryHTTPSSLPort(port);
    if (useSSL) {
      // A peer that connects and stays silent holds this thread no longer
      // than the handshake time-out (the session's writes get the
      // component's send time-out afterwards).
      const int32_t readTimeout = tls->ReadTimeout;
      tls->ReadTimeout = std::max(HandshakeTimeOut, 1);
      auto restore = OnScopeExit([tls, readTimeout] { tls->ReadTimeout = readTimeout; });
      tls->SetPassThrough(false);
    } else {
      tls->SetPassThrough(true);
    }
  }
  TIdHTTPServer::DoConnect(AContext);
}

bool TnyxWSHTTPCustomServer::DoQueryHTTPSSLPort(uint16_t aPort) {
  if (!OnQueryHTTPSSLPort) return true;
  bool useSSL = false;
  OnQueryHTTPSSLPort(aPort, useSSL);
  return useSSL;
}

bool TnyxWSHTTPCustomServer::DoAdmitRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                            TIdHTTPResponseInfo* AResponse) {
  if (!Pipeline) return TIdHTTPServer::DoAdmitRequest(AContext, ARequest, AResponse);
  return Pipeline->Admit(AContext, *ARequest, *AResponse);
}

bool TnyxWSHTTPCustomServer::DoDispatchRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                                               TIdHTTPResponseInfo* AResponse) {
  if (!Pipeline) return TIdHTTPServer::DoDispatchRequest(AContext, ARequest, AResponse);
  return Pipeline->Serve(AContext, *ARequest, *AResponse);
}

void TnyxWSHTTPCustomServer::Startup() {
  TIdHTTPServer::Startup();
  if (OnStartup) OnStartup(this);
}

void TnyxWSHTTPCustomServer::Shutdown() {
  TIdHTTPServer::Shutdown();
  if (OnShutdown) OnShutdown(this);
}

// ---- TnyxWSHTTPServer ----

void TnyxWSHTTPServer::DoExecuteHTTP(TIdContext* AContext, TnyxWSConnectionServer*) {
  FHTTPServer->DoExecuteHTTP(AContext);
}

// ---- uploads ----

namespace {

// The post stream of a decoded upload: what the read loop writes goes
// straight through the multipart decoder, so no more than a part head or a
// delimiter's length of the body is held. A decoding error is kept for the
// answer and the rest of the body is read and dropped. The reports of stored
// files and fields wait for the end of the body: the parts may be decoded on
// whichever engine thread read them, the events then come on the thread that
// goes on to answer the request, before its handlers, as a body decoded in
// one go would have them.
class TnyxUploadStream : public TStream {
  NYX_CLASSNAME(TnyxUploadStream)
 public:
  explicit TnyxUploadStream(TnyxHTTPMultipartFormDataDecoder* aDecoder) : FDecoder(aDecoder) {}
  ~TnyxUploadStream() override { TObject::Free(FDecoder); }

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    if (FDecoder && FError.empty() && aCount > 0) {
      try {
        FDecoder->Feed(std::span<const uint8_t>(static_cast<const uint8_t*>(aBuffer), size_t(aCount)));
      } catch (const EnyxMultipartError& e) {
        Fail(e.Message(), 400);
      } catch (const Exception&) {
        // A disk that is full, say: its message names the server's paths.
        Fail(RSUploadNotStored, 500);
      }
    }
    FSize += aCount;
    return aCount;
  }
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override {
    return aOrigin == soBeginning ? aOffset : FSize;
  }
  int64_t Size() override { return FSize; }

  void Hold(std::function<void()> aReport) { FReports.push_back(std::move(aReport)); }
  void Stored(String aPath) { FStored.push_back(std::move(aPath)); }

  // A request that never reached its handlers: its files go, unreported.
  void Abandon() {
    if (FFinished) return;
    FFinished = true;
    TObject::Free(FDecoder);
    FDecoder = nullptr;
    FReports.clear();
    for (const String& path : FStored) DeleteFile(path);
    FStored.clear();
  }

  // True when every part was stored. Raises the held reports once, those of
  // the files stored before a failure too.
  bool Finish() {
    FFinished = true;
    if (!FDecoder) return FError.empty();
    if (FError.empty()) {
      try {
        FDecoder->Finish();
      } catch (const Exception& e) {
        Fail(e.Message(), 400);
      }
    }
    TObject::Free(FDecoder);
    FDecoder = nullptr;
    std::vector<std::function<void()>> reports;
    reports.swap(FReports);
    for (auto& report : reports) report();
    return FError.empty();
  }
  const String& Error() const { return FError; }
  int16_t Status() const { return FStatus; }

 private:
  void Fail(const String& aMessage, int16_t aStatus) {
    FError = aMessage;
    FStatus = aStatus;
    // Freeing the decoder removes the file it was writing.
    TObject::Free(FDecoder);
    FDecoder = nullptr;
  }
  TnyxHTTPMultipartFormDataDecoder* FDecoder;
  std::vector<std::function<void()>> FReports;
  std::vector<String> FStored;
  bool FFinished = false;
  int64_t FSize = 0;
  String FError;
  int16_t FStatus = 0;
};

}  // namespace

void TnyxWSHTTPServer::OnCreatePostStreamEvent(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream) {
  // A forwarded body goes on as it came, not into an upload.
  if (!AHeaders || FPipeline.Forwards(AContext)) return;
  if (TStream* stream = NewUploadStream(AHeaders->GetValue("Content-Length"), AHeaders->GetValue("Content-Type")))
    VPostStream = stream;
}

void TnyxWSHTTPServer::OnHTTP2CreatePostStreamEvent(const std::vector<String>& aHeaders, TStream*& VPostStream) {
  String length, type;
  for (const String& line : aHeaders) {
    if (line.starts_with("content-length=")) length = line.substr(15);
    if (line.starts_with("content-type=")) type = line.substr(13);
  }
  if (TStream* stream = NewUploadStream(length, type)) VPostStream = stream;
}

void TnyxWSHTTPServer::OnHTTP2DonePostStreamEvent(const std::vector<String>&, TStream* aPostStream) {
  // Normally finished before the handlers; a request that was not served
  // leaves nothing.
  if (auto* stream = dynamic_cast<TnyxUploadStream*>(aPostStream)) stream->Abandon();
  TObject::Free(aPostStream);
}

TStream* TnyxWSHTTPServer::NewUploadStream(const String& aContentLength, const String& aContentType) {
  const TnyxHTTPUploadFilesServer& upload = *HTTPUploadFiles();
  // Otherwise the default memory stream takes the body, bounded by
  // MaxBodySize.
  if (upload.StreamType != pstFileStream) return nullptr;
  if (upload.MinSize > 0 && StrToInt64Def(aContentLength, 0) < upload.MinSize) return nullptr;
  if (PosText("multipart/form-data", aContentType) == String::npos) return nullptr;
  if (upload.RemoveBoundaries) {
    const String boundary = GetHTTPBoundary(aContentType);
    if (boundary.empty()) return nullptr;
    auto* decoder = new TnyxHTTPMultipartFormDataDecoder();
    decoder->MaxBodySize = HTTPServer()->MaxBodySize;
    decoder->RefuseUnsafeNames = true;
    try {
      decoder->Begin(boundary, upload.SaveDirectory);
    } catch (const EnyxMultipartError&) {
      TObject::Free(decoder);
      return nullptr;
    }
    auto* stream = new TnyxUploadStream(decoder);
    // Renaming must happen before the file is written: that one is asked at once.
    decoder->OnBeforeSaveFile = [this](TObject*, String& aFileName, String& aFilePath) {
      if (OnHTTPUploadBeforeSaveFile) OnHTTPUploadBeforeSaveFile(this, aFileName, aFilePath);
    };
    decoder->OnAfterSaveFile = [this, stream](TObject*, const String& aFileName, const String& aFilePath) {
      stream->Stored(aFilePath + aFileName);
      stream->Hold([this, aFileName, aFilePath] {
        if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(this, aFileName, aFilePath);
      });
    };
    decoder->OnReadInput = [this, stream](TObject*, const String& aName, const String& aValue) {
      stream->Hold([this, aName, aValue] {
        if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(this, aName, aValue);
      });
    };
    return stream;
  }
  // The raw body is kept in a temporary file of SaveDirectory.
  String name;
  ::close(CreateUploadTempFile(upload.SaveDirectory, name));
  return new TnyxFileStream(name, fmOpenReadWrite);
}

void TnyxWSHTTPServer::OnDonePostStreamEvent(TIdContext*, TIdHTTPRequestInfo* ARequestInfo, bool&) {
  // An upload whose request never reached its handlers (a refused or broken
  // body) leaves no files behind.
  if (auto* stream = dynamic_cast<TnyxUploadStream*>(ARequestInfo->PostStream)) stream->Abandon();
}

bool TnyxWSHTTPServer::DoFinishUpload(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) {
  auto* stream = dynamic_cast<TnyxUploadStream*>(ARequestInfo->PostStream);
  if (!stream || stream->Finish()) return true;
  AResponseInfo->SetResponseNo(stream->Status());
  AResponseInfo->SetContentType("text/plain; charset=utf-8");
  AResponseInfo->ContentText = stream->Error();
  return false;
}

// ---- the HTTP/1.1 chain ----

void TnyxWSHTTPServer::OnCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdHTTPResponseInfo* AResponseInfo) {
  FPipeline.RunCommand(AContext, *ARequestInfo, *AResponseInfo);
}

void TnyxWSHTTPServer::OnCommandOtherEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                           TIdHTTPResponseInfo* AResponseInfo) {
  FPipeline.RunCommand(AContext, *ARequestInfo, *AResponseInfo);
}

bool TnyxWSHTTPServer::DoHTTPAuthentication(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                            TIdHTTPResponseInfo* AResponseInfo) {
  return DoHTTPCredentials(Connection, ARequestInfo, AResponseInfo) &&
         !DoHTTPAPIRequest(Connection, ARequestInfo, AResponseInfo);
}

bool TnyxWSHTTPServer::DoHTTPCredentials(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdHTTPResponseInfo* AResponseInfo) {
  // A TLS server with an OAuth2 server takes its bearer tokens alone.
  TnyxWSServerTokenValidator* oauth2 = OAuth2Server();
  if (oauth2 && Connection) {
    TnyxWSConnectionAuthentication* auth = Connection->Authentication();
    auth->AuthType = authOAuth2;
    auth->Authenticated = oauth2->IsRequestTokenValid(Connection, ARequestInfo->RawHeaders());
    if (!auth->Authenticated) {
      AResponseInfo->SetResponseNo(401);
      AResponseInfo->SetCloseConnection(true);
      return false;
    }
  }
  // The provider gateway guards only the paths it calls private; each
  // request there shows its own local token id (cookie or bearer), so a
  // token that expired or was removed stops passing at once.
  TnyxWSServerTokenValidator* provider =
      SSL() && Authentication()->Enabled ? Authentication()->OAuth()->OAuth2Provider : nullptr;
  if (provider && Connection && provider->IsPrivateEndpoint(ARequestInfo->Document)) {
    TnyxWSConnectionAuthentication* auth = Connection->Authentication();
    auth->AuthType = authOAuth2Provider;
    const uint32_t answers = Connection->HTTPAnswers();
    auth->Authenticated = provider->IsRequestTokenValid(Connection, ARequestInfo->RawHeaders());
    if (!auth->Authenticated) {
      // The application's unknown-token handler may have answered already
      // (a redirect to the login, say); a 401 after it would be a second
      // answer to one request.
      if (Connection->HTTPAnswers() != answers)
        AResponseInfo->AnsweredElsewhere();
      else
        AResponseInfo->SetResponseNo(401);
      AResponseInfo->SetCloseConnection(true);
      return false;
    }
  }
  // With a JWT validator every request carries its own bearer token; one
  // that does not pass gets the JWT 401 (no WWW-Authenticate line).
  TnyxWSServerTokenValidator* jwt = Authentication()->Enabled ? Authentication()->JWT()->JWT : nullptr;
  if (jwt && Connection) {
    TnyxWSConnectionAuthentication* auth = Connection->Authentication();
    auth->AuthType = authJWT;
    auth->Authenticated = jwt->IsRequestTokenValid(Connection, ARequestInfo->RawHeaders());
    if (!auth->Authenticated) {
      AResponseInfo->SetResponseNo(401);
      AResponseInfo->SetCloseConnection(true);
      return false;
    }
  }
  if (Authentication()->Enabled && Authentication()->Basic()->Enabled &&
      !DoBasicAuthentication(Connection, ARequestInfo, AResponseInfo)) {
    // The response record adds "WWW-Authenticate: Basic realm=..." to a 401
    // with a realm.
    AResponseInfo->SetResponseNo(401);
    AResponseInfo->SetCloseConnection(true);
    return false;
  }
  return true;
}

bool TnyxWSHTTPServer::DoHTTPAPIRequest(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                        TIdHTTPResponseInfo* AResponseInfo) {
  TnyxHTTPResponse api;
  if (DoHTTPRequestAPI(ARequestInfo->Command, ARequestInfo->Document, api, ARequestInfo->PostStream,
                       ARequestInfo->QueryParams)) {
    AResponseInfo->ContentText = api.Content;
    AResponseInfo->SetResponseNo(api.Code);
    AResponseInfo->SetContentType(api.ContentType);
    DoAltSvcHeader(Connection, AResponseInfo);
    return true;
  }
  return false;
}

bool TnyxWSHTTPServer::DoBasicAuthentication(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                             TIdHTTPResponseInfo* AResponseInfo) {
  bool authenticated = false;
  if (ARequestInfo->AuthExists) {
    TStringList* users = Authentication()->AuthUsers();
    const int index = users->IndexOfName(ARequestInfo->AuthUsername);
    authenticated = index >= 0 && SecretsEqual(users->ValueFromIndex(index), ARequestInfo->AuthPassword);
    if (!authenticated && OnAuthentication)
      OnAuthentication(Connection, ARequestInfo->AuthUsername, ARequestInfo->AuthPassword, authenticated);
  }
  if (!authenticated) AResponseInfo->AuthRealm = "nyxWebSockets 4.6.1";
  return authenticated;
}

bool TnyxWSHTTPServer::DoDocumentRoot(TIdContext*, TIdHTTPRequestInfo* ARequestInfo,
                                      TIdHTTPResponseInfo* AResponseInfo) {
  if (FDocumentRoot.empty()) return false;
  std::unique_ptr<TStream> stream;
  const auto found = FDocumentRootDir.IsOpen() || FDocumentRootDir.EnsureOpen(DocumentRoot())
                         ? FDocumentRootDir.OpenFile(ARequestInfo->Document, stream)
                         : TnyxWSDocumentRoot::TResult::Refused;
  if (found == TnyxWSDocumentRoot::TResult::Refused) {
    AResponseInfo->SetResponseNo(404);
    return true;
  }
  if (found == TnyxWSDocumentRoot::TResult::NotFound) return false;
  AResponseInfo->CharSet = Charset;
  AResponseInfo->SetContentType(HTTPServer()->MIMETable().GetFileMIMEType(ARequestInfo->Document));
  AResponseInfo->SetContentStream(stream.release());
  return true;
}

void TnyxWSHTTPServer::DoAltSvcHeader(TnyxWSConnectionServer* Connection, TIdHTTPResponseInfo* AResponseInfo) {
  if (Connection && !Connection->AltSvc.empty()) AResponseInfo->CustomHeaders().Add(Connection->AltSvc);
}

void TnyxWSHTTPServer::OnParseAuthenticationEvent(TIdContext* AContext, const String& AAuthType,
                                                  const String& AAuthData, String& VUsername, String& VPassword,
                                                  bool& VHandled) {
  // A bearer token is the OAuth2 server's, the provider gateway's or the JWT validator's, checked with the request
  // (DoHTTPAuthentication); every other scheme is the application's.
  if (SameText(AAuthType, "Bearer") && Authentication()->Enabled &&
      (Authentication()->JWT()->JWT || OAuth2Server() || (SSL() && Authentication()->OAuth()->OAuth2Provider))) {
    VHandled = true;
    return;
  }
  if (OnUnknownAuthentication) {
    TnyxWSConnectionServer* connection = ContextConnection(AContext);
    OnUnknownAuthentication(connection, AAuthType, AAuthData, VUsername, VPassword, VHandled);
  }
}

}  // namespace nyx
