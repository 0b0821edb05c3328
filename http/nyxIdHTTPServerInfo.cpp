/*
 * Holds what arrived with an HTTP request and builds and sends the answer. A handler sets the
 * status, header fields and either a text or a stream; WriteContent then lets MakeHead settle what
 * is still open (challenge, content type, length, date), turn the fields into header lines and
 * assemble the head in FHead, and sends the body after it. The head is made once per answer, so
 * fields changed later no longer reach the client. ServeFile instead sends the head and then a
 * file. On a kept connection the Recycle methods reset both records, and a second answer needs
 * that reset first.
 */
#include "http/nyxIdHTTPServerInfo.h"

#include <algorithm>
#include <charconv>

#include <cmath>
#include <utility>
#include <optional>
#include <utility>
#include <vector>

#include "framework/nyxIdContext.h"
#include "framework/nyxIdDates.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdOutbound.h"
#include "framework/nyxIdTCPConnection.h"
#include "http/nyxIdCookie.h"
#include "platform/OSUtils.h"
#include "toolkit/nyxIdCharsets.h"
#include "toolkit/nyxIdGlobalProtocols.h"
#include "toolkit/nyxIdInternetDates.h"
#include "toolkit/nyxIdMimeTable.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

namespace {

constexpr const char* StatusPageType = "text/html; charset=utf-8";

// Text that goes on the status line or a header line must not end it early.
// Its breaks from AFrom on become blanks.
void BlankBreaks(String& s, size_t AFrom = 0) {
  // Replaces one character by one blank, so the length stays the same: "OK\r\nX" becomes "OK", two
  // blanks and "X".
  for (size_t i = AFrom; i < s.size(); ++i)
    if (s[i] == '\r' || s[i] == '\n') s[i] = ' ';
}

String OneLine(String s) {
  BlankBreaks(s);
  return s;
}

// The encoding of a body text in CharSet. Text is UTF-8 inside the system,
// so without a charset it goes out as it is, never squeezed into 8 bits.
IIdTextEncodingPtr BodyEncoding(const String& ACharSet) {
  return CharsetToTextEncoding(ACharSet.empty() ? String("utf-8") : ACharSet);
}

// Text that goes out as it is: ASCII, in a charset that keeps ASCII.
bool GoesOutAsIs(const String& ACharSet, std::string_view AText) {
  // A charset outside this list goes through the encoder even if it would leave ASCII unchanged;
  // that costs time but gives the same octets.
  const bool keepsASCII = ACharSet.empty() || SameText(ACharSet, "utf-8") || SameText(ACharSet, "us-ascii") ||
                          SameText(ACharSet, "iso-8859-1");
  // The cast matters where char is signed: the byte 0xC3 would be -61 there and pass as less than
  // 0x80. An empty text passes the test.
  return keepsASCII && std::all_of(AText.begin(), AText.end(), [](char c) { return uint8_t(c) < 0x80; });
}

// The fields every header record has, as a new record holds them; the
// strings keep their room.
void ClearEntityFields(TIdEntityHeaderInfo& AInfo) {
  for (String* text : {&AInfo.CacheControl, &AInfo.Connection, &AInfo.ContentDisposition, &AInfo.ContentEncoding,
                       &AInfo.ContentLanguage, &AInfo.ContentRangeUnits, &AInfo.ContentVersion, &AInfo.ETag,
                       &AInfo.Pragma, &AInfo.TransferEncoding})
    text->clear();
  // -1 stands for "not given", because 0 is a valid range position and a valid length.
  AInfo.ContentRangeEnd = AInfo.ContentRangeStart = AInfo.ContentRangeInstanceLength = -1;
  // 0 means "no date": MakeHead then fills in Date, and SetHeaders skips Last-Modified.
  AInfo.Date = AInfo.Expires = AInfo.LastModified = 0;
  AInfo.SetContentType(String());
  AInfo.SetContentLength(-1);
  AInfo.RawHeaders().Clear();
  // The count is read through the const view, since the non-const accessor would make the list
  // just to find it empty.
  if (std::as_const(AInfo).CustomHeaders().Count() > 0) AInfo.CustomHeaders().Clear();
}

String BuiltInMIMEType(const String& AFileName) { return TIdMimeTable::MIMETypeOfFile(AFileName); }

}  // namespace

THTTPCommandType HTTPCommandTypeOf(const String& ACommand) {
  // The position in this table is the enum value, so its order must follow THTTPCommandType: "GET"
  // is found at index 2, which is hcGET. A new method has to be added in both places and to the
  // loop bound.
  static const char* const names[] = {"UNKNOWN", "HEAD", "GET", "POST", "DELETE", "PUT", "TRACE", "OPTIONS"};
  for (int i = 0; i < 8; ++i)
    if (SameText(ACommand, names[i])) return THTTPCommandType(i);
  return hcUnknown;
}

String HTTPResponseText(int32_t AResponseNo) {
  switch (AResponseNo) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method not allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Long";
    case 414: return "Request-URI Too Long. 256 Chars max";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway timeout";
    case 505: return "HTTP version not supported";
    case 511: return "Network Authentication Required";
  }
  // Reached by a code without a case above, such as 418. The code itself still goes out as given,
  // with this text as its reason phrase.
  return RSHTTPUnknownResponseCode;
}

// ---- request -------------------------------------------------------------------------

TIdHTTPRequestInfo::TIdHTTPRequestInfo(TPersistent* AOwner)
    : TIdRequestHeaderInfo(AOwner) {
  // -1 marks the length as unknown until a head supplies one; 0 would claim an empty body.
  SetContentLength(-1);
  // A kept connection's record takes the next head's lines into the room
  // of the last ones.
  RawHeaders().KeepLineRoom = true;
}

TIdCookies& TIdHTTPRequestInfo::Cookies() {
  if (!FCookies) FCookies = new TIdCookies(this);
  return *FCookies;
}

TStrings& TIdHTTPRequestInfo::Params() {
  if (!FParams) FParams = std::make_unique<TStringList>();
  return *FParams;
}

const TStrings& TIdHTTPRequestInfo::Params() const {
  // One empty list shared by the records that have no parameters, so reading through a const
  // record neither allocates nor changes it.
  static const TStringList kNone;
  return FParams ? *FParams : kNone;
}

TIdHTTPRequestInfo::~TIdHTTPRequestInfo() {
  FreeAndNil(PostStream);
  TObject::Free(FCookies);
}

void TIdHTTPRequestInfo::Recycle() {
  // Frees a body nobody took over. A handler that keeps the stream must have set PostStream to
  // nullptr, or it is left with a freed object.
  FreeAndNil(PostStream);
  if (FCookies) FCookies->Clear();
  if (FParams) FParams->Clear();
  // Just a borrowed pointer: this record holds no reference, so there is nothing to release here.
  Session = nullptr;
  AuthExists = false;
  for (String* text : {&AuthType, &AuthUsername, &AuthPassword, &Command, &Document, &URI, &RawHTTPCommand, &RemoteIP,
                       &UnparsedParams, &FormParams, &QueryParams, &Version, &Accept, &AcceptCharSet, &AcceptEncoding,
                       &AcceptLanguage, &From, &Host, &MethodOverride, &Password, &ProxyConnection, &Referer,
                       &UserAgent, &Username})
    text->clear();
  CommandType = hcUnknown;
  // With -1 for both parts, IsVersionAtLeast answers false for any real version until a request
  // line has been read.
  VersionMajor = VersionMinor = -1;
  BasicAuthentication = false;
  // The ranges are left: ProcessHeaders sets them whenever their list exists.
  SetAuthentication(nullptr);
  ClearEntityFields(*this);
}

bool TIdHTTPRequestInfo::IsVersionAtLeast(int32_t AMajor, int32_t AMinor) const {
  // The minor part counts only when the major parts are equal: 2.0 is at least 1.1 although 0 is
  // less than 1.
  return VersionMajor > AMajor || (VersionMajor == AMajor && VersionMinor >= AMinor);
}

void TIdHTTPRequestInfo::ParseQueryParams(const String& AValue) {
  // Without a list there is nothing to empty, so a request without parameters allocates nothing.
  // An existing list goes on, to lose its old lines.
  if (AValue.empty() && !FParams) return;
  Params();
  FParams->BeginUpdate();
  try {
    FParams->Clear();
    // Most requests have no parameters: no encoding looked up for them.
    IIdTextEncodingPtr encoding =
        AValue.empty() ? nullptr : CharsetToTextEncoding(CharSet.empty() ? String("utf-8") : CharSet);
    size_t start = 0;
    while (start < AValue.size()) {
      size_t amp = AValue.find('&', start);
      size_t end = amp == String::npos ? AValue.size() : amp;
      // For "a=1&b=x+y" the pieces are "a=1" and "b=x+y", stored as "a=1" and "b=x y". Two
      // separators in a row, as in "a&&b", give an empty line between the two; a single one at the
      // end adds none.
      String piece = AValue.substr(start, end - start);
      // Done before the decoding: a plus sign sent as "%2B" is still encoded here and so survives
      // as a plus.
      for (char& c : piece)
        if (c == '+') c = ' ';
      FParams->Add(TIdURI::URLDecode(piece, encoding));
      if (amp == String::npos) break;
      start = amp + 1;
    }
  } catch (...) {
    // BeginUpdate must be matched even when decoding or adding raises, otherwise the list would
    // stay in its updating state for the next request. The lines added so far remain.
    FParams->EndUpdate();
    throw;
  }
  FParams->EndUpdate();
}

// ---- response ------------------------------------------------------------------------

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdCustomHTTPServer* AServer, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdTCPConnection* AConnection)
    : TIdResponseHeaderInfo(nullptr),
      FHTTPServer(AServer),
      FRequestInfo(ARequestInfo),
      FConnection(AConnection) {
  FileMIMEType = BuiltInMIMEType;
  SetContentType(String());
  SetContentLength(-1);
  RawHeaders().FoldLines = false;
  // The head's lines are written afresh for every answer of a kept record.
  RawHeaders().KeepLineRoom = true;
}

void TIdHTTPResponseInfo::Recycle() {
  // Resets the answer first, then the three settings RecycleAnswer leaves as they are.
  RecycleAnswer();
  ServerSoftware = IdDefaultServerSoftware;
  SessionIDCookieName = IdDefaultSessionIDCookieName;
  FileMIMEType = BuiltInMIMEType;
}

void TIdHTTPResponseInfo::RecycleAnswer() {
  // Must come before FreeContentStream is set back to true: the old flag says whether the stream
  // belongs to this record, and a stream kept by the handler would otherwise be freed.
  ReleaseContentStream();
  FreeContentStream = true;
  if (FCookies) FCookies->Clear();
  SetSession(nullptr);
  AuthRealm.clear();
  ContentText.clear();
  // Compared first: the text is mostly "OK" still.
  if (ResponseText != "OK") ResponseText = "OK";
  FResponseNo = 200;
  FCloseConnection = false;
  // Allows a new head; with the flag still set MakeHead would raise and WriteContent would send a
  // body without a head.
  FHeaderHasBeenWritten = false;
  for (String* text : {&AcceptPatch, &AcceptRanges, &Location, &ProxyConnection, &Server}) text->clear();
  if (std::as_const(*this).WWWAuthenticate().Count() > 0) WWWAuthenticate().Clear();
  if (std::as_const(*this).ProxyAuthenticate().Count() > 0) ProxyAuthenticate().Clear();
  ClearEntityFields(*this);
  RawHeaders().FoldLines = false;
  RawHeaders().KeepLineRoom = true;
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() {
  ReleaseContentStream();
  TObject::Free(FCookies);
  SetSession(nullptr);
}

void TIdHTTPResponseInfo::SetSession(TIdHTTPSession* AValue) {
  // Setting the same session again must not count it twice, since a single Release follows.
  if (AValue == FSession) return;
  // The new session is counted, and FSession already points to it, before the old one is released,
  // because that release can destroy the old session.
  if (AValue) AValue->AddRef();
  TIdHTTPSession* previous = FSession;
  FSession = AValue;
  if (previous) previous->Release();
}

void TIdHTTPResponseInfo::ReleaseContentStream() {
  TStream* stream = FContentStream;
  // Cleared before the free, so the record never points to a freed stream. When FreeContentStream
  // is false the stream is merely let go and its owner frees it.
  FContentStream = nullptr;
  if (FreeContentStream) TObject::Free(stream);
}

void TIdHTTPResponseInfo::SetContentStream(TStream* AValue) {
  // Without this test, setting the stream already held would free it and then keep the dangling
  // pointer.
  if (AValue == FContentStream) return;
  ReleaseContentStream();
  FContentStream = AValue;
}

TIdCookies& TIdHTTPResponseInfo::Cookies() {
  if (!FCookies) FCookies = new TIdCookies(this);
  return *FCookies;
}

bool TIdHTTPResponseInfo::HasCookies() const { return FCookies && FCookies->Count() > 0; }

void TIdHTTPResponseInfo::SetCookies(const TIdCookies& AValue) { Cookies().Assign(&AValue); }

void TIdHTTPResponseInfo::SetResponseNo(int32_t AValue) {
  FResponseNo = AValue;
  // Overwrites ResponseText, so a handler that wants its own reason phrase must set it after the
  // code.
  ResponseText = HTTPResponseText(AValue);
  // Moving on from 404 to another code does not undo this; the handler then has to call
  // SetCloseConnection(false) itself.
  if (AValue == 404) SetCloseConnection(true);
}

void TIdHTTPResponseInfo::SetCloseConnection(bool AValue) {
  // Header text and flag are kept in step here. Assigning Connection directly changes what the
  // client reads but not what GetCloseConnection returns.
  Connection.assign(AValue ? std::string_view("close") : std::string_view("keep-alive"));
  FCloseConnection = AValue;
}

void TIdHTTPResponseInfo::Redirect(const String& AURL) {
  // Nothing is sent yet: SetHeaders adds the Location line when the head is made. Other codes such
  // as 303 need SetResponseNo after this call.
  SetResponseNo(302);
  Location = AURL;
}

String TIdHTTPResponseInfo::StatusPage() const {
  return "<HTML><BODY><B>" + IntToStr(FResponseNo) + " " + ResponseText + "</B></BODY></HTML>";
}

bool TIdHTTPResponseInfo::IsBodyless() const {
  // Shared by the length calculation and the sending, so both agree on whether octets follow the
  // head. The request record may be null, in which case the status code alone decides.
  return (FRequestInfo && FRequestInfo->CommandType == hcHEAD) || (FResponseNo >= 100 && FResponseNo < 200) ||
         FResponseNo == 204 || FResponseNo == 304;
}

void TIdHTTPResponseInfo::SetHeaders() {
  TIdResponseHeaderInfo::SetHeaders();
  TIdHeaderList& h = RawHeaders();
  if (!ServerSoftware.empty()) h.AddValue("Server", ServerSoftware);
  if (!Location.empty()) h.AddValue("Location", Location);
  // The inherited step already wrote it; replace rather than add, so one
  // line goes out.
  if (LastModified > 0) h.SetValue("Last-Modified", LocalDateTimeToGmtText(LastModified));
  // Read through the const views: the lists are made only when filled.
  const TIdHeaderList& www = std::as_const(*this).WWWAuthenticate();
  // Challenges listed by the handler replace the Basic one made from AuthRealm, so a handler can
  // offer another scheme while the realm still forces the 401.
  if (www.Count() > 0) {
    for (int i = 0; i < www.Count(); ++i) h.AddValue("WWW-Authenticate", www.Strings(i));
  } else if (!AuthRealm.empty()) {
    h.AddValue("WWW-Authenticate", "Basic realm=\"" + AuthRealm + "\"");
  }
  const TIdHeaderList& proxy = std::as_const(*this).ProxyAuthenticate();
  for (int i = 0; i < proxy.Count(); ++i) h.AddValue("Proxy-Authenticate", proxy.Strings(i));
}

void TIdHTTPResponseInfo::WriteHeader() {
  const String& head = MakeHead();
  FConnection->IOHandler()->Write(TIdByteSpan(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
}

const String& TIdHTTPResponseInfo::MakeHead() {
  if (FHeaderHasBeenWritten) EIdHTTPHeaderAlreadyWritten::Toss(RSHTTPHeaderAlreadyWritten);
  // Set before the head is built: if a later step raises, the head still counts as written and a
  // second attempt raises too.
  FHeaderHasBeenWritten = true;

  if (!AuthRealm.empty()) {
    // Overrides whatever status the handler chose, and its ResponseText as well. It comes before
    // StatusPage, which prints both.
    SetResponseNo(401);
    if (ContentText.empty() && !FContentStream) {
      SetContentType(StatusPageType);
      ContentText = StatusPage();
      // Drops a length set earlier, so that the page just made is counted below.
      SetContentLength(-1);
    }
  }
  if (GetContentType().empty() && (!ContentText.empty() || FContentStream))
    SetContentType("text/html; charset=" + (CharSet.empty() ? String("utf-8") : CharSet));
  // A length given by the handler stands. With a transfer encoding such as "chunked" the length
  // stays unset, since the encoding itself marks the end of the body.
  if (GetContentLength() == -1 && (TransferEncoding.empty() || SameText(TransferEncoding, "identity"))) {
    if (IsBodyless()) {
      SetContentLength(0);
    } else if (!ContentText.empty()) {
      // The client needs octets as sent, not as stored: "é" takes 2 bytes in ContentText but 1 in
      // iso-8859-1, so text that needs encoding is counted in its charset.
      SetContentLength(GoesOutAsIs(CharSet, ContentText) ? int64_t(ContentText.size())
                                                         : BodyByteCount(CharSet, ContentText));
    } else if (FContentStream) {
      // The full size is right because WriteContent rewinds the stream to 0 before sending,
      // wherever the handler left it.
      SetContentLength(FContentStream->Size());
    } else {
      SetContentType(StatusPageType);
      // An answer without content gets its status page, which for a plain 200 is
      // "<HTML><BODY><B>200 OK</B></BODY></HTML>", 39 characters. Storing it in ContentText makes
      // WriteContent send the same text that is counted here.
      ContentText = StatusPage();
      SetContentLength(BodyByteCount(CharSet, ContentText));
    }
  }
  if (Date <= 0) Date = Now();
  // Has to follow the steps above, as it copies the fields into header lines; a length or date set
  // later would be missing from the head.
  SetHeaders();

  // The whole head goes out in one write, built in one allocation.
  char status[12];
  // Twelve characters hold any int32_t, the longest being "-2147483648" with 11, so to_chars
  // cannot run out of room.
  const std::string_view statusText(status, size_t(std::to_chars(status, status + sizeof status, FResponseNo).ptr - status));
  std::vector<String> cookies;
  for (int32_t i = 0; FCookies && i < FCookies->Count(); ++i) cookies.push_back(OneLine(FCookies->Cookies(i)->ServerCookie()));
  size_t after = 2;
  // Counts what follows the header lines: 12 for "Set-Cookie: ", the cookie, and 2 for its line
  // end, on top of the 2 for the closing empty line. One cookie of 20 characters gives 2 + 34 =
  // 36.
  for (const String& c : cookies) after += 12 + c.size() + 2;
  String& head = FHead;
  head.clear();
  head.append("HTTP/1.1 ").append(statusText).append(" ");
  const size_t textAt = head.size();
  head.append(ResponseText);
  // Covers the reason phrase alone and must run before the line end is appended, which it would
  // otherwise blank too.
  BlankBreaks(head, textAt);
  head.append("\r\n");
  RawHeaders().AppendLines(head, "\r\n", after);
  for (const String& c : cookies) head.append("Set-Cookie: ").append(c).append("\r\n");
  head.append("\r\n");
  // The reference points into the record and holds until the next MakeHead rebuilds FHead.
  return head;
}

void TIdHTTPResponseInfo::WriteContent() {
  // Null when the head went out earlier through WriteHeader; then just the body is left to send.
  const String* headPtr = FHeaderHasBeenWritten ? nullptr : &MakeHead();
  TIdIOHandler* io = FConnection->IOHandler();
  const auto bytes = [](std::string_view s) { return TIdByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  if (headPtr) {
    const String& head = *headPtr;
    // Text that goes out as it is (ASCII, in a charset that keeps ASCII)
    // joins the head: one write for a small answer instead of two.
    const bool joined = !IsBodyless() && !ContentText.empty() && GoesOutAsIs(CharSet, ContentText);
    if (joined || IsBodyless()) {
      // On an engine thread a small answer waits for the thread's batch:
      // answers that leave together wake a sleeping client once, not once
      // each. A large one goes now, so the batch never holds much.
      std::optional<TIdOutboundDefer> defer;
      // The deferral lasts to the end of this block, so it covers whichever of the two writes
      // follows.
      if (head.size() + (joined ? ContentText.size() : 0) <= TIdOutboundBatch::MaxDeferredWrite) defer.emplace();
      if (joined)
        io->WriteGather({bytes(head), bytes(ContentText)});
      else
        io->Write(bytes(head));
      ContentText.clear();
      ReleaseContentStream();
      return;
    }
    io->Write(bytes(head));
  }
  if (!IsBodyless()) {
    // Text goes before a stream when both are set, the same order in which MakeHead worked out the
    // length.
    if (!ContentText.empty()) {
      io->Write(ContentText, BodyEncoding(CharSet));
    } else if (!FContentStream) {
      io->Write(StatusPage(), BodyEncoding(CharSet));
    } else {
      // -1 means no length was announced, and the stream is then sent without a limit given here.
      const int64_t count = HasContentLength() ? GetContentLength() : -1;
      FContentStream->SetPosition(0);
      if (FreeContentStream) {
        // Sent at its reader's pace: an engine's handler keeps it and sends
        // it as the socket drains, others wait for room between pieces.
        TStream* stream = std::exchange(FContentStream, nullptr);
        // Ownership passes to the I/O handler. The member was emptied first, so the
        // ReleaseContentStream below does not free a stream that may still be on its way.
        io->WritePaced(stream, count);
      } else if (count != 0) {
        // A missing length is passed as 0, so an announced length of 0 must be kept away from this
        // call: it would look the same.
        io->Write(*FContentStream, count < 0 ? 0 : count);
      }
    }
  }
  ContentText.clear();
  ReleaseContentStream();
}

void TIdHTTPResponseInfo::CloseSession() {
  TIdCookies& cookies = Cookies();
  // Looks the name up anew after each deletion, because the positions shift, and so removes
  // duplicates as well.
  for (int32_t i = cookies.GetCookieIndex(SessionIDCookieName); i >= 0;
       i = cookies.GetCookieIndex(SessionIDCookieName))
    cookies.Delete(i);
  // Removing the cookie from the answer would not make the client forget its copy; an empty one
  // with a past expiry date does.
  TIdCookie* cookie = cookies.Add();
  cookie->CookieName = SessionIDCookieName;
  cookie->Value.clear();
  cookie->Expires = IncDay(Date, -7);
  TIdHTTPSession* session = FSession;
  // The request's pointer is not counted, so it has to go before the session can be destroyed.
  if (FRequestInfo && FRequestInfo->Session == session) FRequestInfo->Session = nullptr;
  // Ended for everyone now; the memory goes with the last request holding it.
  TObject::Free(session);
  // Drops the reference taken in SetSession. It kept the session's memory valid during the call
  // above.
  SetSession(nullptr);
}

int64_t TIdHTTPResponseInfo::ServeFile(TIdContext* AContext, const String& AFile) {
  (void)AContext;
  if (GetContentType().empty() && FileMIMEType) SetContentType(FileMIMEType(AFile));
  // Replaces any length set by the handler and must precede WriteHeader, which sends it.
  SetContentLength(FileSizeFromPath(AFile));
  if (ContentDisposition.empty()) ContentDisposition = "attachment; filename=\"" + ExtractFileName(AFile) + "\";";
  WriteHeader();
  // No TLS handler exists yet; one must copy (the kernel path would bypass
  // its encryption), so it will have to refuse the transfer path itself.
  return FConnection->IOHandler()->WriteFile(AFile, true);
}

int64_t TIdHTTPResponseInfo::SmartServeFile(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                            const String& AFile) {
  TDateTime fileDate = FileDateTime(AFile);
  // A date of 0 alone does not prove the file missing, so its existence is checked before
  // answering 404.
  if (fileDate == 0 && !FileExists(AFile)) {
    // Sets the status and sends nothing, like the 304 below; the caller still has to write the
    // answer.
    SetResponseNo(404);
    return 0;
  }
  TDateTime since = ARequestInfo ? InternetDateToLocalTime(ARequestInfo->RawHeaders().GetValue("If-Modified-Since")) : 0;
  // HTTP dates carry whole seconds: a file stamped 10:00:00.700 comes back from the client as
  // 10:00:00, and the 700 ms between them must still count as unchanged.
  if (since != 0 && MilliSecondsBetween(since, fileDate) < 2000) {
    SetResponseNo(304);
    return 0;
  }
  Date = Now();
  // Set ahead of ServeFile, which writes the head; the client returns this date in its next
  // "If-Modified-Since".
  LastModified = fileDate;
  return ServeFile(AContext, AFile);
}

}  // namespace nyx
