/*
 * Runs HTTP requests over plain, TLS or proxied connections and delivers the answers to a stream
 * or as text. The verb methods end in PerformRequest, whose loop resolves the URL into FURI, opens
 * or reuses a connection, sends head and body, reads the answer's head and lets ProcessResponse
 * decide between stopping, following a redirect and repeating with credentials. One request and
 * one response record are shared by these steps, so what a step changes there is what the next
 * turn sends. ResolveRequestTarget must come before OpenRequestConnection, which reads FURI, and a
 * head must be taken from the input buffer before its body is read.
 */
#include "http/nyxIdHTTP.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "framework/nyxIdException.h"
#include "http/nyxIdAuthenticationManager.h"
#include "http/nyxIdCookieManager.h"
#include "http/nyxIdHTTPParsers.h"
#include "http/nyxIdMultipartFormData.h"
#include "platform/Owned.h"
#include "toolkit/nyxIdCharsets.h"
#include "toolkit/nyxIdGlobalProtocols.h"
#include "toolkit/nyxIdHeaderValues.h"
#include "toolkit/nyxIdSSL.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdZLibCompressorBase.h"
#include "toolkit/nyxXMLCharset.h"

namespace nyx {

namespace {

bool IsProxyType(TIdHTTPConnectionType AType) { return AType == ctProxy || AType == ctSSLProxy; }

// The coding is looked for anywhere in the value, so a list such as "gzip, Chunked" counts as
// chunked too.
bool IsChunked(const TIdHTTPResponse& AResponse) {
  return LowerCase(AResponse.TransferEncoding).find("chunked") != String::npos;
}

bool IsMultipart(const TIdHTTPResponse& AResponse) {
  return IsMediaTypeMatch(AResponse.GetContentType(), "multipart");
}

bool IsHTMLType(const String& AType) {
  return HeaderIsOneOfMediaTypes(AType, {"text/html", "text/html-sandboxed", "application/xhtml+xml"});
}

bool IsXMLType(const String& AType) {
  if (HeaderIsOneOfMediaTypes(AType, {"application/xml", "application/xml-external-parsed-entity",
                                      "application/xml-dtd"}))
    return true;
  // Beyond the listed types, a "+xml" suffix makes a type XML, so "image/svg+xml" passes. The size
  // test demands something before the suffix and keeps the compare offset from going below zero; a
  // text/ type does not pass by its suffix.
  const String main = LowerCase(HeaderMainValue(AType));
  return main.rfind("text/", 0) != 0 && main.size() > 4 && main.compare(main.size() - 4, 4, "+xml") == 0;
}

// Either the method on the request line or its override may match, so a POST that carries the
// override DELETE is both a POST and a DELETE to the callers.
bool SameMethod(const TIdHTTPRequest& ARequest, const char* AMethod) {
  return SameText(ARequest.Method, AMethod) || SameText(ARequest.MethodOverride, AMethod);
}

// A value that goes into the request head must not end the line it is on
// (request splitting), whatever reached it.
void CheckNoLineBreak(const String& AValue, const char* AWhat) {
  // The length 3 is spelled out because the set contains a NUL, which would otherwise end the
  // literal after two characters.
  if (AValue.find_first_of(String("\r\n\0", 3)) != String::npos)
    EIdHTTPRequestError::Toss(Format(RSHTTPLineBreakInRequest, {AWhat}));
}

// A memory stream that holds at most a limit: past it the octets are
// dropped (an error text needs no more) or the write raises (a packed body
// larger than its inflated limit could be is refused before it fills memory).
class TBoundedMemoryStream : public TMemoryStream {
 public:
  // A limit of zero or less means no limit at all, which Write tests before it looks at the room
  // left.
  TBoundedMemoryStream(int64_t ALimit, bool ARaise) : FLimit(ALimit), FRaise(ARaise) {}
  // With a limit of 100 and 90 octets held, a write of 20 either raises or keeps the first 10 and
  // drops the rest, depending on FRaise.
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t room = FLimit - Size();
    if (FLimit <= 0 || count <= room) return TMemoryStream::Write(buffer, count);
    if (FRaise) EIdDecompressionLimit::Toss(RSDecompressionLimit);
    if (room > 0) TMemoryStream::Write(buffer, room);
    // The full count is reported even when octets were dropped, so the code feeding the stream
    // goes on and the body is still read off the connection to its end.
    return count;
  }

 private:
  int64_t FLimit;
  bool FRaise;
};

// The most of an error answer's body kept for its exception.
constexpr int64_t cMaxErrorBody = 1 << 20;
// The most of an HTML or XML body its charset is looked for in.
constexpr int64_t cMaxCharsetScan = 64 * 1024;

// Writes through to the caller's stream and keeps the first octets for the
// charset scans, so a body streamed to a file is never held whole.
class TPrefixTeeStream : public TMemoryStream {
 public:
  // The target is borrowed: it must outlive this stream and is not freed by it.
  explicit TPrefixTeeStream(TStream* ATarget) : FTarget(ATarget) {}
  // The target gets each write whole, while this stream's own content stops growing at 65536
  // octets: with 60000 held, a write of 10000 keeps 5536. Size and Position of this object
  // therefore describe the scan prefix and not the body.
  int64_t Write(const void* buffer, int64_t count) override {
    FTarget->WriteBuffer(buffer, count);
    const int64_t room = cMaxCharsetScan - Size();
    if (room > 0) TMemoryStream::Write(buffer, std::min(room, count));
    return count;
  }

 private:
  TStream* FTarget;
};

// Methods a request may be repeated with (RFC 9110 9.2.2). A method
// override names what the server does, so it must be one too.
bool IsIdempotent(const TIdHTTPRequest& ARequest) {
  // POST, PATCH and CONNECT are missing from the list on purpose of the rule above. A GET with the
  // override POST is refused, and so is a POST with the override GET, because both names must
  // pass.
  const auto idempotent = [](const String& AMethod) {
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
      if (SameText(AMethod, method)) return true;
    return false;
  };
  return idempotent(ARequest.Method) && (ARequest.MethodOverride.empty() || idempotent(ARequest.MethodOverride));
}

// Zero is excluded before strchr is asked, since strchr would find the terminator of its own
// string and accept it.
bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A URL for an error text: without its user information.
String URLForMessage(const String& AURL) {
  const size_t scheme = AURL.find("://");
  if (scheme == String::npos) return AURL;
  const size_t end = std::min(AURL.find_first_of("/?#", scheme + 3), AURL.size());
  // The search runs backwards from the end of the authority, so the last "@" there is taken and a
  // password that itself contains "@" is removed whole; an "@" in the path or query is beyond the
  // starting point.
  const size_t at = AURL.rfind('@', end);
  if (at == String::npos || at < scheme + 3) return AURL;
  return AURL.substr(0, scheme + 3) + AURL.substr(at + 1);
}

// Octets a URI cannot carry, percent-encoded; an existing "%XX" stays.
String EncodeURIOctets(std::string_view AText) {
  // Gives "a%20b%20c%25" for "a b%20c%": the blank is encoded, the valid escape is kept and the
  // lone percent sign at the end becomes "%25". Delimiters such as "/", "?", "#" and ":" pass
  // untouched, so the text can still be split into its parts afterwards.
  static const char* hex = "0123456789ABCDEF";
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  String out;
  for (size_t i = 0; i < AText.size(); ++i) {
    // Unsigned, so that octets from 0x80 up compare as large values and the shift below yields an
    // index from 0 to 15.
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    const bool escape = c == '%' && i + 2 < AText.size() && isHex(AText[i + 1]) && isHex(AText[i + 2]);
    // A NUL is caught by the first comparison, so it does not reach strchr, which would match it
    // against the terminator.
    if (!escape && (c <= 0x20 || c >= 0x7F || c == '%' || std::strchr("\"<>\\^`{|}", c) != nullptr))
      out += {'%', hex[c >> 4], hex[c & 15]};
    else
      out += char(c);
  }
  return out;
}

// RFC 3986 section 5.2.4.
String RemoveDotSegments(std::string_view APath) {
  // Moves segments from the front of in to the end of out. For "/a/b/../c", "/a" and "/b" are
  // moved, "/../c" becomes "/c" while "/b" is taken back, and the result is "/a/c". Each branch
  // shortens in, which is what ends the loop.
  String in(APath), out;
  const auto starts = [&](const char* p) { return in.rfind(p, 0) == 0; };
  // Takes the last segment back together with its slash. When out is already empty nothing
  // happens, so surplus ".." segments stop at the root.
  const auto dropLast = [&] {
    const size_t slash = out.rfind('/');
    out.erase(slash == String::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (starts("../"))
      in.erase(0, 3);
    else if (starts("./"))
      in.erase(0, 2);
    else if (starts("/./"))
      in.replace(0, 3, "/");
    else if (in == "/.")
      in = "/";
    else if (starts("/../")) {
      // The slash that closes "/../" must stay in place, because it opens the next segment.
      in.replace(0, 4, "/");
      dropLast();
    } else if (in == "/..") {
      in = "/";
      dropLast();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A leading slash belongs to the segment, so the search for the next one starts behind it;
      // starting at 0 would find that same slash, move nothing and loop for ever.
      const size_t next = std::min(in.find('/', in[0] == '/' ? 1 : 0), in.size());
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// A URI reference's parts (RFC 3986 section 5.2.1), the fragment dropped.
struct TURIParts {
  // The two flags tell an absent part from an empty one: "/a?" has a query that is empty, and it
  // must not inherit the base's query when it is resolved.
  String Scheme, Authority, Path, Query;
  bool HasAuthority = false, HasQuery = false;
};

// Cuts from the left: fragment, scheme, authority, then path and query. Nothing is decoded or
// checked beyond the scheme's characters.
TURIParts SplitURIReference(std::string_view ARef) {
  TURIParts p;
  ARef = ARef.substr(0, ARef.find('#'));
  // A colon marks a scheme only when it stands before the first "/" or "?" and follows a letter
  // and scheme characters. So "a/b:c" is all path, while "host:80/x" yields the scheme "host", as
  // the generic syntax has it.
  const size_t colon = ARef.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon < ARef.find_first_of("/?") &&
      std::isalpha(static_cast<unsigned char>(ARef[0])) &&
      std::all_of(ARef.begin(), ARef.begin() + colon,
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
    p.Scheme = LowerCase(String(ARef.substr(0, colon)));
    ARef.remove_prefix(colon + 1);
  }
  if (ARef.substr(0, 2) == "//") {
    ARef.remove_prefix(2);
    const size_t end = std::min(ARef.find_first_of("/?"), ARef.size());
    p.Authority = String(ARef.substr(0, end));
    p.HasAuthority = true;
    ARef.remove_prefix(end);
  }
  const size_t query = ARef.find('?');
  p.Path = String(ARef.substr(0, query));
  if (query != std::string_view::npos) {
    p.Query = String(ARef.substr(query + 1));
    p.HasQuery = true;
  }
  return p;
}

}  // namespace

// ---- methods and redirect targets ----------------------------------------------------

bool IsHTTPMethodToken(const String& AMethod) {
  // The empty name is refused separately, because all_of is true for an empty range.
  return !AMethod.empty() && std::all_of(AMethod.begin(), AMethod.end(), IsTokenChar);
}

String ResolveRedirectURL(const String& ABase, const String& ALocation) {
  const TURIParts base = SplitURIReference(ABase);
  // Encoding comes before splitting, so blanks, control characters and octets from 0x7F up cannot
  // reach the request line. A backslash becomes "%5C" and thereby does not act as a separator.
  TURIParts ref = SplitURIReference(EncodeURIOctets(Trim(ALocation)));
  // "http:path" is relative when the scheme is the base's (RFC 3986 5.2.2).
  if (!ref.Scheme.empty() && ref.Scheme == base.Scheme && !ref.HasAuthority) ref.Scheme.clear();
  // Only a location that names its own scheme can fail here. The message drops user information,
  // because the text of an exception may end up in a log.
  if (!ref.Scheme.empty() && ref.Scheme != "http" && ref.Scheme != "https")
    EIdUnknownProtocol::Toss(String(RSHTTPUnknownProtocol) + ": " + URLForMessage(Trim(ALocation)));
  TURIParts t;
  // A location such as "//other/x" has an authority without a scheme; it takes nothing from the
  // base except the scheme, which is added at the end.
  if (!ref.Scheme.empty() || ref.HasAuthority) {
    t.Authority = ref.Authority;
    t.Path = RemoveDotSegments(ref.Path);
    t.Query = ref.Query;
    t.HasQuery = ref.HasQuery;
  } else {
    t.Authority = base.Authority;
    // The base's query is inherited only in this case, an empty path without a query of its own.
    // Any path in the location, even a relative one, discards it.
    if (ref.Path.empty()) {
      t.Path = base.Path;
      t.Query = ref.HasQuery ? ref.Query : base.Query;
      t.HasQuery = ref.HasQuery || base.HasQuery;
    } else {
      // A relative path replaces what follows the last slash of the base path: "/a/b" and "c" join
      // to "/a/c". A base without a path is treated as the root.
      if (ref.Path[0] == '/')
        t.Path = RemoveDotSegments(ref.Path);
      else if (base.Path.empty())
        t.Path = RemoveDotSegments("/" + ref.Path);
      else
        t.Path = RemoveDotSegments(base.Path.substr(0, base.Path.rfind('/') + 1) + ref.Path);
      t.Query = ref.Query;
      t.HasQuery = ref.HasQuery;
    }
  }
  const String scheme = ref.Scheme.empty() ? base.Scheme : ref.Scheme;
  return scheme + "://" + t.Authority + (t.Path.empty() ? String("/") : t.Path) + (t.HasQuery ? "?" + t.Query : String());
}

// ---- pieces shared with the fuzz target ---------------------------------------------

bool ParseHTTPStatusLine(const String& ALine, TIdHTTPProtocolVersion& VVersion, int32_t& VCode) {
  // Twelve characters are the shortest complete line, "HTTP/1.1 200", so the fixed offsets below
  // stay inside the string. On failure VCode is untouched, though VVersion may already have been
  // set.
  if (ALine.size() < 12 || ALine.compare(0, 5, "HTTP/") != 0) return false;
  // Every version text other than "1.1" is taken as 1.0, which makes the later keep-alive decision
  // the cautious one.
  VVersion = ALine.compare(5, 3, "1.1") == 0 ? pv1_1 : pv1_0;
  const size_t blank = ALine.find(' ');
  // Three digits must fit behind the blank; without this test a line with a late blank would be
  // read past its end.
  if (blank == String::npos || blank + 4 > ALine.size()) return false;
  int32_t code = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (ALine[i] < '0' || ALine[i] > '9') return false;
    code = code * 10 + (ALine[i] - '0');
  }
  // The code must be followed by a blank or the end of the line, so "2000" is refused and not cut
  // to 200. The next test refuses numbers such as 099.
  if (blank + 4 < ALine.size() && ALine[blank + 4] != ' ') return false;
  if (code < 100) return false;
  VCode = code;
  return true;
}

// Form encoding, not URI encoding: a blank becomes "+", and "a b&c" gives "a+b%26c". It works by
// octet, so a UTF-8 "é" comes out as "%C3%A9".
String EncodeFormField(const String& AField) {
  static const char* hex = "0123456789ABCDEF";
  String out;
  for (unsigned char c : AField) {
    if (c == ' ')
      out += '+';
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
             c == '.' || c == '_')
      out += char(c);
    else
      out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

// ---- request and response records -----------------------------------------------

TIdHTTPRequest::TIdHTTPRequest(TIdCustomHTTP* AHTTP) : TIdRequestHeaderInfo(AHTTP), FHTTP(AHTTP) {}

// Source is copied as a pointer, so both records then refer to the same stream and its one
// position. A destination of another class receives just what the base class assigns.
void TIdHTTPRequest::AssignTo(TPersistent* Dest) const {
  TIdRequestHeaderInfo::AssignTo(Dest);
  if (auto* d = dynamic_cast<TIdHTTPRequest*>(Dest)) {
    d->URL = URL;
    d->Method = Method;
    d->Source = Source;
    d->UseProxy = UseProxy;
    d->IPVersion = IPVersion;
    d->Destination = Destination;
  }
}

TIdHTTPResponse::TIdHTTPResponse(TIdCustomHTTP* AHTTP)
    : TIdResponseHeaderInfo(AHTTP), FHTTP(AHTTP), FMetaHTTPEquiv(new TIdMetaHTTPEquiv(this)) {}

TIdHTTPResponse::~TIdHTTPResponse() = default;

// Dropping FKeepAliveSet matters: a keep-alive decision forced for one answer would otherwise
// override the headers of the next. The status line is not reset here; RetrieveHeaders sets it
// right after.
void TIdHTTPResponse::Clear() {
  TIdResponseHeaderInfo::Clear();
  if (FMetaHTTPEquiv) FMetaHTTPEquiv->Clear();
  FKeepAliveSet = false;
}

// Storing -1 marks the code as not yet parsed, and ResponseCode works it out on demand. The size
// test protects the compare, whose offset of 5 would throw on a shorter text.
void TIdHTTPResponse::SetResponseText(const String& AValue) {
  FResponseText = AValue;
  FResponseCode = -1;
  FResponseVersion = AValue.size() >= 8 && AValue.compare(5, 3, "1.1") == 0 ? pv1_1 : pv1_0;
}

// Takes the second word up to a dot, so "HTTP/1.1 404.7 Not Found" gives 404. A text without a
// usable number gives -1, and as that is also the mark for "not parsed", it is tried again on the
// next call.
int32_t TIdHTTPResponse::ResponseCode() {
  if (FResponseCode == -1) {
    String s = Trim(FResponseText);
    const size_t blank = s.find(' ');
    s = blank == String::npos ? String() : Trim(std::string_view(s).substr(blank + 1));
    s = s.substr(0, s.find(' '));
    s = s.substr(0, s.find('.'));
    FResponseCode = StrToIntDef(s, -1);
  }
  return FResponseCode;
}

// Combines the state of the socket with what the headers permit. It polls the connection, so it
// costs more than HeadersKeepAlive and its result may change between calls; a value forced through
// FKeepAliveSet wins over both.
bool TIdHTTPResponse::KeepAlive() {
  if (FKeepAliveSet) return FKeepAlive;
  bool keep = false;
  if (FHTTP->IOHandler() && FHTTP->IOHandler()->Opened()) {
    FHTTP->CheckForGracefulDisconnect(false);
    keep = FHTTP->Connected();
  }
  keep = keep && HeadersKeepAlive();
  FKeepAlive = keep;
  return keep;
}

// Decides from the headers alone and does no I/O, which lets EnsureConnected ask it about the
// previous answer. The proxy fields count only when the request went through a proxy.
bool TIdHTTPResponse::HeadersKeepAlive() {
  if (FKeepAliveSet) return FKeepAlive;
  const TIdHTTPRequest* request = FRequest;
  const bool proxy = request && IsProxyType(request->UseProxy);
  // A request that asked for the close settles the matter, whatever the server answered.
  if (request &&
      (SameText(Trim(request->Connection), "CLOSE") || (proxy && SameText(Trim(request->ProxyConnection), "CLOSE"))))
    return false;
  const bool close = SameText(Trim(Connection), "CLOSE") || (proxy && SameText(Trim(ProxyConnection), "CLOSE"));
  const bool alive =
      SameText(Trim(Connection), "KEEP-ALIVE") && (!proxy || SameText(Trim(ProxyConnection), "KEEP-ALIVE"));
  // An HTTP/1.0 answer without "keep-alive" is followed by a close, whatever
  // version was asked (RFC 9112 9.3).
  if (FHTTP->ProtocolVersion == pv1_1 && FResponseVersion == pv1_1) return !close;
  return alive;
}

// ---- the protocol object ----------------------------------------------------------

TIdHTTPProtocol::TIdHTTPProtocol(TIdCustomHTTP* AConnection)
    : FHTTP(AConnection), FRequest(new TIdHTTPRequest(AConnection)), FResponse(new TIdHTTPResponse(AConnection)) {
  // The response holds a plain pointer to the request for its keep-alive decision. The protocol
  // object owns both records, which keeps the pointer valid as long as the response is in use
  // here.
  FResponse->FRequest = FRequest.get();
}

TIdHTTPProtocol::~TIdHTTPProtocol() = default;

// Copies the body without disturbing the stream: the position is put back on return and on an
// exception alike. The copy is held in memory whole, so its cost grows with the body.
std::string TIdHTTPProtocol::RequestBody() {
  TStream* source = FRequest->Source;
  if (!source) return {};
  // After a first sending the client's source stands at its end, so the start saved by
  // PerformRequest is used. Another protocol object, such as the one for a tunnel, has no saved
  // start and counts from the current position. A stream of 100 octets given at position 20 yields
  // 80.
  const int64_t start = this == FHTTP->FHTTPProto.get() ? FHTTP->FSourceStart : source->Position();
  const int64_t size = source->Size() - start;
  if (size <= 0) return {};
  const int64_t saved = source->Position();
  const auto restore = OnScopeExit([&] { source->SetPosition(saved); });
  std::string body(size_t(size), '\0');
  source->SetPosition(start);
  source->ReadBuffer(body.data(), size);
  return body;
}

void TIdHTTPProtocol::BuildAndSendRequest(const TIdURI* AURI) {
  TIdHTTPRequest& request = *FRequest;
  // Nothing leaves before every value that goes on a line is checked.
  CheckNoLineBreak(request.Method, "method");
  CheckNoLineBreak(request.URL, "URL");
  if (!IsHTTPMethodToken(request.Method))
    EIdHTTPRequestError::Toss(String(RSHTTPBadMethod) + ": '" + request.Method + "'");
  // Each field here can be set by the program and ends up in the head. A new header field added to
  // the request needs an entry here as well, or its value goes out unchecked.
  const std::pair<const String*, const char*> fields[] = {
      {&request.MethodOverride, "method"},  {&request.Host, "Host"},
      {&request.UserAgent, "User-Agent"},   {&request.Accept, "Accept"},
      {&request.AcceptCharSet, "Accept-Charset"}, {&request.AcceptEncoding, "Accept-Encoding"},
      {&request.AcceptLanguage, "Accept-Language"}, {&request.Referer, "Referer"},
      {&request.From, "From"},              {&request.Username, "user name"},
      {&request.Password, "password"},      {&request.Connection, "Connection"},
      {&request.ProxyConnection, "Proxy-Connection"}, {&request.Pragma, "Pragma"},
      {&request.CacheControl, "Cache-Control"}, {&request.ContentEncoding, "Content-Encoding"},
      {&request.ContentLanguage, "Content-Language"}, {&request.ContentDisposition, "Content-Disposition"},
      {&request.CharSet, "charset"}};
  for (const auto& [value, name] : fields) CheckNoLineBreak(*value, name);
  CheckNoLineBreak(request.GetContentType(), "Content-Type");
  for (int i = 0; i < request.CustomHeaders().Count(); ++i)
    CheckNoLineBreak(request.CustomHeaders().Strings(i), "header");

  // The scheme needs the method, the target and the body before SetHeaders runs, because a digest
  // is calculated over them. On every retry the values are handed over anew, as a redirect may
  // have changed them.
  if (TIdAuthentication* auth = request.Authentication()) {
    auth->SetRequest(request.Method, request.URL);
    // Digest's auth-int digests the body that really goes out.
    auth->SetRequestBody(RequestBody());
  }
  request.SetHeaders();
  // Applies to the client's own protocol object and not to a CONNECT, which has a separate one. It
  // must follow SetHeaders, and deleting from the end keeps the indexes still to be visited valid.
  if (this == FHTTP->FHTTPProto.get() && FHTTP->FLeftOrigin) {
    TIdHeaderList& raw = request.RawHeaders();
    // The caller's cookies were given for the first origin; the cookie
    // manager adds the new host's own below.
    for (int i = raw.Count() - 1; i >= 0; --i)
      if (SameText(raw.GetName(i), "Authorization") || SameText(raw.GetName(i), "Cookie")) raw.Delete(i);
  }
  FHTTP->ProxyParams().SetHeaders(request.RawHeaders());
  // AURI is null for a CONNECT, so cookies meant for the origin are not shown to the proxy. They
  // are added after the stripping above, which would remove them again.
  if (AURI && FHTTP->AllowCookies) FHTTP->AddRequestCookies(request, *AURI);

  String head = request.Method + " " + request.URL + (FHTTP->ProtocolVersion == pv1_0 ? " HTTP/1.0" : " HTTP/1.1");
  head += "\r\n";
  const TIdHeaderList& raw = request.RawHeaders();
  // An empty string is skipped because it would be written as a blank line and end the head early,
  // turning the remaining headers into body.
  for (int i = 0; i < raw.Count(); ++i)
    if (!raw.Strings(i).empty()) head += raw.Strings(i) + "\r\n";
  head += "\r\n";
  FHTTP->IOHandler()->WriteBuffered([&] {
    FHTTP->IOHandler()->Write(TIdByteSpan(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  });
}

// Waits until the input buffer holds a complete head, then fills the response from it. Nothing is
// removed from the buffer before that, so the reader sees the head from its beginning on every
// pass. Each failure closes the connection, since the place where the next answer starts is then
// unknown.
void TIdHTTPProtocol::RetrieveHeaders(int32_t AMaxHeaderCount) {
  TIdIOHandler* io = FHTTP->IOHandler();
  TIdHTTPHeadReader reader;
  reader.MaxHeadSize = size_t(std::max(FHTTP->MaxHeadSize, 256));
  // Zero or a negative count sets no separate limit on lines; a head of N octets cannot have more
  // than N lines, so its size bounds them.
  reader.MaxHeaderLines = AMaxHeaderCount > 0 ? size_t(AMaxHeaderCount) : reader.MaxHeadSize;
  TIdHTTPHeadResult result;
  for (;;) {
    result = reader.Feed(io->InputBuffer()->View());
    // Once the first octets of an answer are seen, PerformRequest will not send the request again
    // on a new connection.
    if (reader.Started()) FHTTP->FAnswerStarted = true;
    if (result.Status != hhNeedMore) break;
    // A full buffer without a whole head cannot make progress, so waiting for more would not help.
    if (io->InputBuffer()->Size() >= io->InputBufferLimit) {
      result.Status = hhTooLarge;
      break;
    }
    bool more = false;
    try {
      more = FHTTP->ReadMore();
    } catch (...) {
      // Closing before the exception goes on, for instance after a time-out, keeps a late answer
      // from being taken for the answer to the next request.
      FHTTP->CloseConnection();
      throw;
    }
    if (!more) {
      FHTTP->CloseConnection();
      // Nothing at all is the caller's to judge (a CONNECT answer may be
      // none); half a head is a broken answer.
      if (!reader.Started()) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
      EIdHTTPResponseError::Toss(RSHTTPMalformedHead);
    }
  }
  TIdHTTPProtocolVersion version;
  int32_t code = 0;
  if (result.Status != hhComplete || !ParseHTTPStatusLine(reader.RequestLine(), version, code)) {
    FHTTP->CloseConnection();
    EIdHTTPResponseError::Toss(result.Status == hhTooLarge || result.Status == hhUriTooLong ? RSHTTPHeadTooLarge
                                                                                            : RSHTTPMalformedHead);
  }
  // Only the head is removed. Octets that arrived with it already belong to the body, or to the
  // next answer after an interim one.
  io->InputBuffer()->Remove(int32_t(result.Consumed));
  // The order counts: Clear removes the previous answer's headers before new lines are added, and
  // ProcessHeaders can fill the fields only once all the raw lines are there.
  FResponse->Clear();
  FResponse->SetResponseText(reader.RequestLine());
  for (const String& line : reader.HeaderLines()) FResponse->RawHeaders().Add(line);
  FResponse->ProcessHeaders();
}

// Dropping still reads: with ContentStream set to null the framing code consumes the octets
// without storing them, which leaves the connection at the start of the next answer. A graceful
// close by the peer is accepted as the end of the body; any other failure closes the connection
// before it is passed on. The caller's stream is put back in each case.
void TIdHTTPProtocol::ReadOrDropBody(bool ARead) {
  TStream* stream = FResponse->ContentStream;
  if (!ARead) FResponse->ContentStream = nullptr;
  const auto restore = OnScopeExit([&] { FResponse->ContentStream = stream; });
  try {
    FHTTP->ReadResponseBody(*FRequest, *FResponse);
  } catch (const EIdConnClosedGracefully&) {
  } catch (...) {
    FHTTP->CloseConnection();
    throw;
  }
}

// Returns normally only for a status the program chose to accept, through the option or the ignore
// list. Otherwise it throws, with the error body as text in the exception.
void TIdHTTPProtocol::RaiseProtocolError(const std::vector<int16_t>& AIgnoreReplies) {
  const int32_t code = FResponse->ResponseCode();
  if (FHTTP->HTTPOptions.Contains(hoNoProtocolErrorException) ||
      std::find(AIgnoreReplies.begin(), AIgnoreReplies.end(), code) != AIgnoreReplies.end()) {
    ReadOrDropBody(FHTTP->HTTPOptions.Contains(hoWantProtocolErrorContent));
    return;
  }
  // Dropping past 1 MiB, instead of raising, lets the rest of a long error body be read off the
  // connection, so the connection can remain usable.
  TBoundedMemoryStream body(cMaxErrorBody, false);
  TStream* stream = FResponse->ContentStream;
  FResponse->ContentStream = &body;
  // Declared after body, so on the throw it runs first and ContentStream no longer points to the
  // local stream when that is destroyed.
  const auto restore = OnScopeExit([&] { FResponse->ContentStream = stream; });
  ReadOrDropBody(true);
  body.SetPosition(0);
  throw EIdHTTPProtocolException(code, FResponse->ResponseText(), ReadStreamInCharset(body, FResponse->CharSet));
}

// Tells the caller how to go on after a head: wnGoToURL with request.URL rewritten for a redirect,
// wnAuthRequest to send again with credentials, or wnJustExit when the answer is final. Apart from
// a refusal by the event and a 101, the body has been read or dropped before a return.
TIdHTTPWhatsNext TIdHTTPProtocol::ProcessResponse(const std::vector<int16_t>& AIgnoreReplies) {
  TIdHTTPRequest& request = *FRequest;
  TIdHTTPResponse& response = *FResponse;
  bool goOn = true;
  if (FHTTP->OnHeadersAvailable) FHTTP->OnHeadersAvailable(FHTTP, response.RawHeaders(), goOn);
  // The body stays unread on the connection here, so the connection is marked as not reusable and
  // PerformRequest closes it on the way out.
  if (!goOn) {
    response.SetKeepAlive(false);
    response.Connection = "close";
    return wnJustExit;
  }
  const int32_t code = response.ResponseCode();
  // 304 is no redirect. It falls to the branch for other codes and raises there unless the program
  // ignores it or has switched protocol exceptions off.
  if (code / 100 == 3 && code != 304) {
    if (response.Location.empty()) {
      RaiseProtocolError(AIgnoreReplies);
      return wnJustExit;
    }
    // Counted before the event sees it, so the first redirect is number 1. The event may change
    // the location and the method, which is why local copies are passed.
    ++FHTTP->FRedirectCount;
    String location = response.Location;
    String method = request.Method;
    if (!FHTTP->DoRedirect(location, method, FHTTP->FRedirectCount)) {
      RaiseProtocolError(AIgnoreReplies);
      return wnJustExit;
    }
    TIdHTTPWhatsNext next = wnJustExit;
    // The comparison is strict: with a maximum of 3 the redirects 1 and 2 are followed, and the
    // third ends the request without an exception, its target left in response.Location.
    if (FHTTP->HandleRedirects && FHTTP->FRedirectCount < FHTTP->RedirectMaximum) {
      next = wnGoToURL;
      const TIdURI& at = *FHTTP->FURI;
      String host = at.Host;
      if (at.IPVersion == Id_IPv6 && host.find(':') != String::npos) host = "[" + host + "]";
      // FURI holds the target just requested, always with its port, so relative locations resolve
      // against the latest hop and not against the first URL. An IPv6 host needs its brackets, or
      // its colons would run into the port.
      const String base = LowerCase(at.Protocol) + "://" + host + ":" + at.Port + at.GetPathAndParams();
      try {
        request.URL = ResolveRedirectURL(base, location);
      } catch (...) {
        // The answer is left behind whole: the connection may serve again.
        ReadOrDropBody(false);
        throw;
      }
      // These answers turn the request into a GET without a body, whatever method the event chose.
      // Other redirects keep Source, so a POST answered with 307 is posted again in full.
      if (code == 303 || (code == 302 && FHTTP->HTTPOptions.Contains(hoTreat302Like303))) {
        request.Source = nullptr;
        request.Method = "GET";
      } else {
        request.Method = method;
      }
      // Only request.Method then names what the next hop is to do.
      request.MethodOverride.clear();
    } else {
      response.Location = location;
    }
    // The redirect's own body is cleared away first; otherwise its octets would stand before the
    // next answer on a kept connection.
    if (FHTTP->Connected()) ReadOrDropBody(false);
    return next;
  }
  if (code / 100 != 2) {
    // After 101 the connection carries another protocol. Forcing keep-alive stops the clean-up in
    // PerformRequest from closing it under the program that takes it over.
    if (code == 101) {
      response.SetKeepAlive(true);
      return wnJustExit;
    }
    if (code != 401 && code != 407) {
      RaiseProtocolError(AIgnoreReplies);
      return wnJustExit;
    }
    const bool proxy = code == 407;
    const int32_t retries = proxy ? FHTTP->FAuthProxyRetries : FHTTP->FAuthRetries;
    // The limit is tested first, so with MaxAuthRetries at 3 the fourth challenge no longer
    // reaches the scheme or the program. The authorization methods do the counting themselves.
    const bool answered = retries < FHTTP->MaxAuthRetries && (proxy ? FHTTP->DoProxyAuthorization(request, response)
                                                                    : FHTTP->DoAuthorization(request, response));
    if (!answered) {
      TIdAuthentication* auth = proxy ? FHTTP->ProxyParams().Authentication() : request.Authentication();
      // A scheme that failed is returned to its beginning, so that a later request does not
      // continue in the middle of its steps.
      if (auth) auth->Reset();
      RaiseProtocolError(AIgnoreReplies);
      return wnJustExit;
    }
    // Without this option control reaches the end of the method: the 401 or 407 is handed to the
    // program as the final answer with its body, and repeating the request is left to the program.
    if (FHTTP->HTTPOptions.Contains(hoInProcessAuth)) {
      ReadOrDropBody(false);
      return wnAuthRequest;
    }
  }
  ReadOrDropBody(!(SameMethod(request, "HEAD") || code == 204));
  return wnJustExit;
}

// ---- the client -----------------------------------------------------------------------

TIdCustomHTTP::TIdCustomHTTP(TComponent* AOwner)
    : TIdTCPClientCustom(AOwner), FURI(new TIdURI), FProxyParameters(new TIdProxyConnectionInfo) {
  FHTTPProto.reset(MakeProtocol());
}

TIdCustomHTTP::~TIdCustomHTTP() = default;

// The setters undo the free notifications while this object is still whole, and the first one also
// frees a cookie manager the client created itself.
void TIdCustomHTTP::BeforeDestruction() {
  SetCookieManager(nullptr);
  SetAuthenticationManager(nullptr);
  SetCompressor(nullptr);
  TIdTCPClientCustom::BeforeDestruction();
}

// The caller owns the new object. Besides the client's own, one is made for each CONNECT exchange.
TIdHTTPProtocol* TIdCustomHTTP::MakeProtocol() { return new TIdHTTPProtocol(this); }

// A manager created by StoreResponseCookies belongs to the client and is freed when it is
// replaced; one set by the program is merely released from notification. The flag is cleared for
// the new one, so whoever creates an implicit manager must set it afterwards.
void TIdCustomHTTP::SetCookieManager(TIdCookieManager* AValue) {
  if (AValue == FCookieManager) return;
  if (FCookieManager) {
    if (FImplicitCookieManager)
      TObject::Free(FCookieManager);
    else
      FCookieManager->RemoveFreeNotification(this);
  }
  FCookieManager = AValue;
  FImplicitCookieManager = false;
  if (AValue) AValue->FreeNotification(this);
}

void TIdCustomHTTP::SetAuthenticationManager(TIdAuthenticationManager* AValue) {
  if (AValue == FAuthenticationManager) return;
  if (FAuthenticationManager) FAuthenticationManager->RemoveFreeNotification(this);
  FAuthenticationManager = AValue;
  if (AValue) AValue->FreeNotification(this);
}

void TIdCustomHTTP::SetCompressor(TIdZLibCompressorBase* AValue) {
  if (AValue == FCompressor) return;
  if (FCompressor) FCompressor->RemoveFreeNotification(this);
  FCompressor = AValue;
  if (AValue) AValue->FreeNotification(this);
}

// The managers can be destroyed by their own owner at any time. Clearing the matching pointer here
// prevents a later request from using a dead object.
void TIdCustomHTTP::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove) {
    if (AComponent == FCookieManager) {
      FCookieManager = nullptr;
      FImplicitCookieManager = false;
    }
    if (AComponent == FAuthenticationManager) FAuthenticationManager = nullptr;
    if (AComponent == FCompressor) FCompressor = nullptr;
  }
  TIdTCPClientCustom::Notification(AComponent, AOperation);
}

// Once a scheme has completed all its steps, its authentication is handed to the manager for this
// URI and detached from the request. The proxy's is reset in place, so that a new connection
// begins its steps again.
void TIdCustomHTTP::DoDisconnected() {
  TIdTCPClientCustom::DoDisconnected();
  if (!FHTTPProto) return;
  TIdHTTPRequest& request = Request();
  if (TIdAuthentication* auth = request.Authentication(); auth && auth->Steps() == auth->CurrentStep()) {
    if (FAuthenticationManager) FAuthenticationManager->AddAuthentication(auth, *FURI);
    request.SetAuthentication(nullptr);
  }
  if (TIdAuthentication* auth = ProxyParams().Authentication(); auth && auth->Steps() == auth->CurrentStep())
    auth->Reset();
}

// Can be called repeatedly: with no handler it does nothing, and with a closed one it still
// empties the input buffer.
void TIdCustomHTTP::CloseConnection() {
  if (!IOHandler()) return;
  if (IOHandler()->Opened()) Disconnect(false);
  // Bytes left over from a broken answer would keep the connection looking alive.
  IOHandler()->InputBuffer()->Clear();
}

bool TIdCustomHTTP::NeedsHTTP11(const TIdHTTPRequest& ARequest) const {
  for (const char* method : {"TRACE", "PUT", "OPTIONS", "DELETE", "PATCH"})
    if (SameMethod(ARequest, method)) return true;
  return false;
}

// FLeftOrigin stays set for the rest of the call, so a redirect that leads back to the first host
// does not bring the credentials back. PerformRequest restores the user name, password and basic
// flag at its end.
void TIdCustomHTTP::LeaveOrigin() {
  FLeftOrigin = true;
  TIdHTTPRequest& request = Request();
  request.Username.clear();
  request.Password.clear();
  request.BasicAuthentication = false;
  request.SetAuthentication(nullptr);
}

void TIdCustomHTTP::ResolveRequestTarget(TIdHTTPRequest& ARequest) {
  CheckNoLineBreak(ARequest.URL, "URL");
  const String given = ARequest.URL;
  TIdURI uri(ARequest.URL);
  // Backslashes are not path separators on the wire.
  String path = uri.Path;
  // The path is resolved against the previous one; a URL that names a host but no path means the
  // root and must not inherit the old path.
  const String current = FURI->Path.empty() ? String("/") : FURI->Path;
  FURI->Path = ResolveRelativePath(current, path.empty() && !uri.Host.empty() ? String("/") : path, '/');
  if (FURI->Path.empty()) FURI->Path = "/";
  FURI->Document = uri.Document;
  FURI->Params = uri.Params;
  if (!uri.Host.empty()) {
    FURI->Host = uri.Host;
    FURI->IPVersion = uri.IPVersion;
  }
  ARequest.IPVersion = FURI->IPVersion;
  if (!uri.Protocol.empty())
    FURI->Protocol = uri.Protocol;
  else
    FURI->Protocol = SameText(FURI->Protocol, "https") ? "https" : "http";
  // Nothing is sent for another scheme, whatever port it names.
  if (!SameText(FURI->Protocol, "http") && !SameText(FURI->Protocol, "https"))
    EIdUnknownProtocol::Toss(String(RSHTTPUnknownProtocol) + ": " + URLForMessage(given));
  // An explicit port wins. A newly named host gets its scheme's default, because the previous port
  // belonged to another host.
  if (!uri.Port.empty())
    FURI->Port = uri.Port;
  else if (!uri.Host.empty() || FURI->Port.empty())
    FURI->Port = SameText(FURI->Protocol, "http") ? "80" : "443";
  // At most five digits are accepted, so the conversion cannot overflow; "80a" becomes 0 and
  // "70000" stays above the limit, and both are refused below.
  const int64_t port = FURI->Port.size() <= 5 && std::all_of(FURI->Port.begin(), FURI->Port.end(), [](char c) {
    return c >= '0' && c <= '9';
  }) ? StrToInt64Def(FURI->Port, 0) : 0;
  if (port < 1 || port > 65535) EIdHTTPRequestError::Toss(String(RSHTTPBadPort) + ": " + URLForMessage(given));
  // Credentials belong to the origin they were given for (scheme, host and
  // port): a redirect elsewhere goes without them (as curl does), and one
  // from https to http would put them on the wire in the clear.
  if (FOriginHost.empty()) {
    FOriginScheme = FURI->Protocol;
    FOriginHost = FURI->Host;
    FOriginPort = FURI->Port;
  } else if (!FLeftOrigin && (!SameText(FOriginScheme, FURI->Protocol) || !SameText(FOriginHost, FURI->Host) ||
                              FOriginPort != FURI->Port)) {
    LeaveOrigin();
  }
  // Comes after LeaveOrigin, which clears these fields; credentials written in the URL itself are
  // meant for this target and have to survive.
  if (!uri.Username.empty()) {
    ARequest.Username = uri.Username;
    ARequest.Password = uri.Password;
  }
  FURI->Username = ARequest.Username;
  FURI->Password = ARequest.Password;

  // "OPTIONS *" asks about the server as a whole, and its target is a bare star without a slash.
  if ((SameText(ARequest.Method, "OPTIONS") || SameText(ARequest.MethodOverride, "OPTIONS")) && uri.Document == "*")
    ARequest.URL = "*";
  else
    ARequest.URL = FURI->GetPathAndParams();
  if (ProtocolVersion != pv1_1 && NeedsHTTP11(ARequest)) EIdException::Toss(RSHTTPMethodRequiresVersion);
  // Counted from where the source stood when the call began: a stream of 1000 octets given at
  // position 200 announces 800, the part OpenRequestConnection sends. A POST or PUT without a body
  // states 0, so the server does not wait for one.
  if (ARequest.Source)
    ARequest.SetContentLength(ARequest.Source->Size() - FSourceStart);
  else if (SameMethod(ARequest, "POST") || SameMethod(ARequest, "PUT"))
    ARequest.SetContentLength(0);
  else
    ARequest.SetContentLength(-1);
  // The port is left out only when it is the scheme's own: port 80 gives "h", port 8080 gives
  // "h:8080", and an IPv6 address "[::1]:8080".
  const bool defaultPort = (SameText(FURI->Protocol, "http") && FURI->Port == "80") ||
                           (SameText(FURI->Protocol, "https") && FURI->Port == "443");
  String host = FURI->Host;
  if (FURI->IPVersion == Id_IPv6 && host.find(':') != String::npos) host = "[" + host + "]";
  ARequest.Host = defaultPort ? host : host + ":" + FURI->Port;
}

// Picks the peer of the TCP connection, which is the proxy when one is set and the origin
// otherwise. An open connection to another address, port or IP version is closed before Host and
// Port change.
TIdHTTPConnectionType TIdCustomHTTP::ChooseConnectionTarget() {
  const bool secure = SameText(FURI->Protocol, "https");
  String host;
  uint16_t port;
  TIdHTTPConnectionType type;
  if (ProxyParams().GetProxyServer().empty()) {
    host = FURI->Host;
    port = uint16_t(StrToIntDef(FURI->Port, 80));
    type = secure ? ctSSL : ctNormal;
  } else {
    host = ProxyParams().GetProxyServer();
    port = uint16_t(ProxyParams().GetProxyPort());
    type = secure ? ctSSLProxy : ctProxy;
  }
  // Only where the open connection goes matters here; whether it is still
  // alive is asked once, before it is reused.
  if (IOHandler() && IOHandler()->Opened() &&
      (!SameText(host, FConnectedHost) || port != FConnectedPort || FConnectedIPVersion != FURI->IPVersion))
    CloseConnection();
  SetHost(host);
  SetPort(port);
  return type;
}

// Leaves an open connection on return, either the present one or a new one. AResponse still holds
// the previous answer at this point, and its headers say whether that connection may serve again.
// ARequest.UseProxy must be set beforehand.
void TIdCustomHTTP::EnsureConnected(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse) {
  FReusedConnection = false;
  // The socket is asked below, after stray input is dropped: a liveness
  // check here too would only cost another poll per request.
  if (!AResponse.HeadersKeepAlive()) CloseConnection();
  if (IOHandler()) {
    IOHandler()->InputBuffer()->Clear();
    CheckForGracefulDisconnect(false);
    if (Connected()) {
      // PerformRequest sends a failed request a second time only when this is true, since a fresh
      // connection cannot have gone stale while idle.
      FReusedConnection = true;
      return;
    }
    // One the peer closed is put down before the new one.
    CloseConnection();
  }
  SetIPVersion(FURI->IPVersion);
  const TIdHTTPConnectionType type = ARequest.UseProxy;
  const String uri = FURI->GetFullURI({});
  if (type == ctSSL || type == ctSSLProxy) {
    // A TLS handler is created only when there is none; one supplied by the program is kept and
    // must itself be a TLS handler, or the request fails.
    if (!IOHandler()) {
      if (TIdIOHandler* handler = TIdIOHandler::TryMakeIOHandler<TIdSSLIOHandlerSocketBase>(nullptr)) {
        SetIOHandler(handler);
        SetManagedIOHandler(true);
      }
    }
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
    if (!tls) EIdIOHandlerPropInvalid::Toss(RSHTTPIOHandlerInvalid);
    tls->SetURIToCheck(uri);
    // Towards a proxy the connection starts in the clear because the CONNECT has to be readable.
    // OpenRequestConnection switches pass-through off after the proxy agrees.
    tls->SetPassThrough(type == ctSSLProxy);
  } else if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler())) {
    tls->SetPassThrough(true);
    tls->SetURIToCheck(uri);
  }
  try {
    Connect();
  } catch (const EIdSSLProtocolReplyError&) {
    CloseConnection();
    throw;
  }
  // Recorded after Connect has returned. ChooseConnectionTarget and OpenRequestConnection compare
  // these fields with the next target to decide whether the connection fits.
  FConnectedHost = Host();
  FConnectedPort = Port();
  FConnectedIPVersion = FURI->IPVersion;
  FConnectedType = type;
  FConnectedDestination = ARequest.Destination;
}

// Sends the complete request: picks the route, sets up a tunnel if one is needed, then writes head
// and body. It may run several times for one call, so what it adds to the request must not pile
// up.
void TIdCustomHTTP::OpenRequestConnection(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse) {
  if (IOHandler()) IOHandler()->InputBuffer()->Clear();
  const String destination = FURI->Host + ":" + FURI->Port;
  const TIdHTTPConnectionType type = ChooseConnectionTarget();
  // A tunnel leads to a single host and port behind the proxy, so the same proxy address is not
  // enough to reuse it.
  if (type != FConnectedType || (type == ctSSLProxy && !SameText(destination, FConnectedDestination)))
    CloseConnection();
  ARequest.UseProxy = type;
  ARequest.Destination = destination;
  bool useConnect = false;
  switch (type) {
    case ctNormal:
    case ctSSL:
      // HTTP/1.0 closes after each answer by default, so persistence must be asked for. A
      // Connection value set by the program is respected.
      if (ProtocolVersion == pv1_0 && ARequest.Connection.empty()) ARequest.Connection = "keep-alive";
      break;
    case ctProxy:
      // A plain proxy needs the absolute URI on the request line to know where to forward the
      // request; the path alone names no host.
      ARequest.URL = FURI->GetFullURI({});
      if (ProtocolVersion == pv1_0 && ARequest.Connection.empty()) ARequest.ProxyConnection = "keep-alive";
      useConnect = HTTPOptions.Contains(hoNonSSLProxyUseConnectVerb) && !Connected();
      break;
    case ctSSLProxy:
      useConnect = !Connected();
      break;
  }
  // Only codings that ReadResponseBody can unpack are offered. The searches prevent duplicates on
  // later turns: "gzip" becomes "gzip, deflate, identity" and then stays so.
  if (FCompressor && FCompressor->IsReady()) {
    for (const char* coding : {"deflate", "gzip"})
      if (ARequest.AcceptEncoding.find(coding) == String::npos)
        ARequest.AcceptEncoding += (ARequest.AcceptEncoding.empty() ? "" : ", ") + String(coding);
  }
  if (!ARequest.AcceptEncoding.empty() && ARequest.AcceptEncoding.find("identity") == String::npos)
    ARequest.AcceptEncoding += ", identity";

  if (useConnect) {
    // A separate protocol object keeps the CONNECT and its answers out of the records the program
    // sees through Request and Response.
    TOwned<TIdHTTPProtocol> tunnel(MakeProtocol());
    TIdHTTPRequest& connect = tunnel->Request();
    TIdHTTPResponse& answer = tunnel->Response();
    connect.UserAgent = ARequest.UserAgent;
    connect.Host = ARequest.Host;
    connect.Pragma = "no-cache";
    connect.URL = destination;
    connect.Method = "CONNECT";
    connect.ProxyConnection = "keep-alive";
    connect.UseProxy = type;
    // More than one turn is needed when the proxy asks for credentials: ProcessResponse prepares
    // them and the CONNECT goes out again, on the same connection if the answer permits it.
    for (;;) {
      EnsureConnected(connect, answer);
      tunnel->BuildAndSendRequest(nullptr);
      try {
        ReadResponseHead(*tunnel);
      } catch (const EIdConnClosedGracefully&) {
        // A proxy that says nothing and closes has made the tunnel.
        answer.Clear();
        answer.SetResponseText("HTTP/1.0 200 OK");
        answer.Connection = "close";
      }
      if (answer.ResponseCode() / 100 == 2) {
        // From here on the octets belong to the origin's TLS session, so this must happen before
        // the actual request is written. A tunnel for plain http stays in pass-through.
        if (type == ctSSLProxy)
          if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler())) tls->SetPassThrough(false);
        break;
      }
      const TIdHTTPWhatsNext next = tunnel->ProcessResponse({});
      if (next == wnAuthRequest) {
        connect.URL = destination;
      } else if (next == wnReadAndGo) {
        ReadResponseBody(connect, answer);
        FAuthRetries = FAuthProxyRetries = 0;
      } else if (next == wnGoToURL) {
        FAuthRetries = FAuthProxyRetries = 0;
      } else if (next == wnJustExit) {
        // No tunnel: the request must not go to the proxy in the clear.
        CloseConnection();
        throw EIdHTTPProtocolException(answer.ResponseCode(), answer.ResponseText(), String());
      } else {
        EIdException::Toss(RSHTTPNotAcceptable);
      }
    }
  } else {
    EnsureConnected(ARequest, AResponse);
  }
  FHTTPProto->BuildAndSendRequest(FURI.get());
  // A redirect or an authentication retry sends the same body again.
  if (ARequest.Source) {
    ARequest.Source->SetPosition(FSourceStart);
    WriteRequestBody(*ARequest.Source);
  }
}

// Writes the body under the deadline of the whole call. The deadline is taken off the handler
// again on every exit, so it cannot cut short the writes of a later request.
void TIdCustomHTTP::WriteRequestBody(TStream& ASource) {
  // A TLS session waits for room as the server reads; the whole call's
  // limit ends that wait too.
  auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
  if (tls) tls->WriteDeadline = FDeadline;
  const auto restore = OnScopeExit([tls] {
    if (tls) tls->WriteDeadline = 0;
  });
  try {
    IOHandler()->Write(ASource, -1);
  } catch (const EIdSocketError&) {
    // A socket error before the deadline, or without one, is a real connection failure and goes on
    // unchanged. After the deadline it is reported as a time-out of the request.
    if (FDeadline == 0 || CurrentTicks() < FDeadline) throw;
    // What still waits for the server is given up with the call, not sent
    // on while the close waits.
    if (TIdIOHandlerSocket* socket = Socket(); socket && socket->Binding())
      if (std::shared_ptr<TIdOutbound> queue = socket->Binding()->FindOutbound()) queue->Detach(0);
    CloseConnection();
    EIdReadTimeout::Toss(RSHTTPRequestTimedOut);
  }
}

// Returns with the head of the final answer in the response. Cookies are stored from each head as
// it arrives, so those set by a redirect are available before the next hop is built.
void TIdCustomHTTP::ReadResponseHead(TIdHTTPProtocol& AProtocol) {
  // Interim answers (100 Continue, 103 Early Hints) are skipped; 101 is
  // final. Together they are bounded like one head.
  size_t interim = 0;
  for (;;) {
    AProtocol.RetrieveHeaders(MaxHeaderLines);
    StoreResponseCookies(AProtocol.Response());
    TIdHTTPResponse& response = AProtocol.Response();
    const int32_t code = response.ResponseCode();
    if (code / 100 != 1 || code == 101) break;
    // Each head is limited by itself in RetrieveHeaders, but their number is not; the sum stops a
    // server that keeps sending interim answers. The 2 stands for the line end, so a bare
    // "HTTP/1.1 100 Continue" adds 23.
    interim += response.ResponseText().size() + 2;
    for (int i = 0; i < response.RawHeaders().Count(); ++i) interim += response.RawHeaders().Strings(i).size() + 2;
    if (interim > size_t(std::max(MaxHeadSize, 256))) {
      CloseConnection();
      EIdHTTPResponseError::Toss(RSHTTPHeadTooLarge);
    }
  }
}

void TIdCustomHTTP::StoreResponseCookies(TIdHTTPResponse& AResponse) {
  if (!AllowCookies) return;
  if (!FCookieManager) {
    // The flag has to follow the setter, which clears it. In the other order the manager would be
    // treated as the program's own and not be freed on replacement.
    SetCookieManager(new TIdCookieManager(this));
    FImplicitCookieManager = true;
  }
  TStringList cookies;
  AResponse.RawHeaders().Extract("Set-Cookie", cookies);
  AResponse.MetaHTTPEquiv().RawHeaders().Extract("Set-Cookie", cookies);
  FCookieManager->AddServerCookies(cookies, *FURI);
}

void TIdCustomHTTP::AddRequestCookies(TIdHTTPRequest& ARequest, const TIdURI& AURI) {
  if (FCookieManager) FCookieManager->GenerateClientCookies(AURI, SameText(AURI.Protocol, "HTTPS"), ARequest.RawHeaders());
}

// HandleRedirects is the default answer and the event may overrule it in either direction.
// Location and Method carry the event's changes back to ProcessResponse, whereas the count is a
// copy, so the limit cannot be altered there.
bool TIdCustomHTTP::DoRedirect(String& Location, String& Method, int32_t ARedirectCount) {
  bool handled = HandleRedirects;
  if (OnRedirect) {
    int32_t count = ARedirectCount;
    OnRedirect(this, Location, count, handled, Method);
  }
  return handled;
}

namespace {

// Runs a scheme's steps, asking the program through AAsk when the scheme
// wants credentials; the number of questions is bounded so a scheme and a
// handler that keep asking each other cannot loop for ever.
bool RunAuthSteps(TIdAuthentication* AAuth, const std::function<bool()>& AAsk) {
  for (int asked = 0; asked < 16;) {
    switch (AAuth->Next()) {
      case wnDoRequest:
        return true;
      case wnFail:
        return false;
      case wnAskTheProgram:
        if (!AAsk()) return false;
        ++asked;
        break;
    }
  }
  return false;
}

// Takes the first challenge, in header order, whose scheme name is known; for "Basic realm=..."
// the part before the blank is looked up. An empty class means that none was found.
TIdAuthenticationClass FindChallengedScheme(const TIdHeaderList& AChallenges) {
  for (int i = 0; i < AChallenges.Count(); ++i) {
    const String& line = AChallenges.Strings(i);
    if (TIdAuthenticationClass cls = FindAuthScheme(Trim(line.substr(0, line.find(' '))))) return cls;
  }
  return {};
}

}  // namespace

// Returns true when the request can be sent again with credentials. An authentication object
// already on the request is kept, so a scheme with several steps goes on with the new challenge
// instead of starting over.
bool TIdCustomHTTP::DoAuthorization(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse) {
  ++FAuthRetries;
  if (!ARequest.Authentication()) {
    TIdAuthenticationClass cls = FindChallengedScheme(AResponse.WWWAuthenticate());
    // The event runs before the class is tested, so it is called even when no known scheme was
    // found.
    if (OnSelectAuthorization) OnSelectAuthorization(this, cls, AResponse.WWWAuthenticate());
    if (!cls) return false;
    ARequest.SetAuthentication(cls.Create());
  }
  TIdAuthentication* auth = ARequest.Authentication();
  auth->SetUsername(ARequest.Username);
  auth->SetPassword(ARequest.Password);
  auth->Params().SetValue("Authorization", auth->Authentication());
  auth->SetAuthParams(AResponse.WWWAuthenticate());
  // The program is asked only when the scheme calls for it. Its answer is written back to the
  // request, where the next challenge and the next turn of the loop find it.
  return RunAuthSteps(auth, [&] {
    if (!OnAuthorization) return false;
    auth->SetUsername(ARequest.Username);
    auth->SetPassword(ARequest.Password);
    bool handled = false;
    OnAuthorization(this, auth, handled);
    if (!handled) return false;
    ARequest.BasicAuthentication = true;
    ARequest.Username = auth->Username();
    ARequest.Password = auth->Password();
    return true;
  });
}

// Follows DoAuthorization, but keeps object and credentials in the proxy parameters. They
// therefore survive a redirect to another origin, for which LeaveOrigin clears just the request's.
bool TIdCustomHTTP::DoProxyAuthorization(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse) {
  (void)ARequest;
  ++FAuthProxyRetries;
  TIdProxyConnectionInfo& proxy = ProxyParams();
  if (!proxy.Authentication()) {
    TIdAuthenticationClass cls = FindChallengedScheme(AResponse.ProxyAuthenticate());
    if (OnSelectProxyAuthorization) OnSelectProxyAuthorization(this, cls, AResponse.ProxyAuthenticate());
    if (!cls) return false;
    proxy.SetAuthentication(cls.Create());
  }
  TIdAuthentication* auth = proxy.Authentication();
  auth->SetUsername(proxy.ProxyUsername);
  auth->SetPassword(proxy.ProxyPassword);
  auth->SetAuthParams(AResponse.ProxyAuthenticate());
  return RunAuthSteps(auth, [&] {
    if (!OnProxyAuthorization) return false;
    auth->SetUsername(proxy.ProxyUsername);
    auth->SetPassword(proxy.ProxyPassword);
    bool handled = false;
    OnProxyAuthorization(this, auth, handled);
    if (!handled) return false;
    proxy.ProxyUsername = auth->Username();
    proxy.ProxyPassword = auth->Password();
    return true;
  });
}

// ---- reading the body -------------------------------------------------------------------

bool TIdCustomHTTP::ReadMore() {
  // Waits for further input and returns false when the peer has closed, leaving it to the caller
  // whether that is a normal end or a truncated answer. Other exceptions pass through.
  int32_t timeout = IdTimeoutDefault;
  if (FDeadline) {
    const uint64_t now = CurrentTicks();
    if (now >= FDeadline) {
      CloseConnection();
      EIdReadTimeout::Toss(RSHTTPRequestTimedOut);
    }
    // The wait is the shorter of the read time-out and the time left: with 30000 ms and 5000 ms it
    // is 5000. The remainder is capped because the time-out is a 32-bit number.
    const int32_t read = IOHandler()->ReadTimeout;
    const int32_t left = int32_t(std::min<uint64_t>(FDeadline - now, INT32_MAX));
    timeout = read > 0 ? std::min(read, left) : left;
  }
  // A peer that closed shows as any of these, by when it was noticed.
  try {
    return IOHandler()->FillInputBuffer(true, timeout, true) > 0;
  } catch (const EIdConnClosedGracefully&) {
  } catch (const EIdNotConnected&) {
  } catch (const EIdClosedSocket&) {
  }
  return false;
}

// Looks for input without consuming it. Errors raised while waiting count as no input, so the
// caller gets a plain yes or no.
bool TIdCustomHTTP::InputArrives(int32_t AMilliseconds) {
  TIdIOHandler* io = IOHandler();
  if (!io) return false;
  if (!io->InputBufferIsEmpty()) return true;
  if (!io->Opened()) return false;
  try {
    io->FillInputBuffer(false, AMilliseconds, false);
  } catch (const EIdException&) {
  }
  return !io->InputBufferIsEmpty();
}

// Decides how the end of the body is found, in a fixed order: answers without a body, chunked
// coding, Content-Length, multipart boundary, close of the connection. Chunked comes before the
// length, so a length sent along with it is ignored. bfNone is also given when an option leaves
// the body to the program.
TIdCustomHTTP::TBodyFraming TIdCustomHTTP::ExpectedBody(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse) {
  const int32_t code = AResponse.ResponseCode();
  // These answers never have a body, whatever their headers say (RFC 9112
  // 6.3): a HEAD answer's Content-Length is that of the GET.
  if (SameMethod(ARequest, "HEAD") || code / 100 == 1 || code == 204 || code == 304)
    if (!HTTPOptions.Contains(hoWaitForUnexpectedData) || !InputArrives(100)) return bfNone;
  if (IsChunked(AResponse)) return HTTPOptions.Contains(hoNoReadChunked) ? bfNone : bfChunked;
  // A length that cannot be read, or lengths that differ, leave the body's
  // end unknown (RFC 9112 6.3): reading to the close would pass a
  // truncated or smuggled body on as whole.
  String length;
  bool sawLength = false;
  const TIdHeaderList& raw = AResponse.RawHeaders();
  // All Content-Length lines and all values in a comma list must agree: "5, 5" is read as 5, while
  // "5, 6" is refused.
  for (int i = 0; i < raw.Count(); ++i) {
    if (!SameText(Trim(raw.GetName(i)), "Content-Length")) continue;
    const String& line = raw.Strings(i);
    const String values = line.substr(std::min(line.find(':') + 1, line.size()));
    // The bound includes the end of the text, so a trailing comma yields one more, empty value and
    // is refused.
    for (size_t start = 0; start <= values.size();) {
      const size_t comma = std::min(values.find(',', start), values.size());
      const String value = Trim(std::string_view(values).substr(start, comma - start));
      // Eighteen digits always fit into 64 bits, so the conversions below cannot overflow; signs
      // and blanks inside the number are refused as well.
      const bool digits = !value.empty() && value.size() <= 18 &&
                          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || (sawLength && StrToInt64Def(value, -1) != StrToInt64Def(length, -1))) {
        CloseConnection();
        EIdHTTPResponseError::Toss(String(RSHTTPBadContentLength) + ": " + Trim(values));
      }
      length = value;
      sawLength = true;
      start = comma + 1;
    }
  }
  if (sawLength) {
    AResponse.SetContentLength(StrToInt64Def(length, 0));
    return AResponse.GetContentLength() > 0 ? bfLength : bfNone;
  }
  if (AResponse.HasContentLength()) return AResponse.GetContentLength() > 0 ? bfLength : bfNone;
  if (IsMultipart(AResponse)) return HTTPOptions.Contains(hoNoReadMultipartMIME) ? bfNone : bfMultipart;
  // A redirect without any framing often has no body, and reading to the close would hang on a
  // kept connection. It gets up to 5 seconds to show one.
  if (code / 100 == 3 && !InputArrives(5000)) return bfNone;
  return bfUntilClose;
}

// Removes exactly ALength octets, even with a null stream, and leaves whatever follows in the
// buffer. A close before the last octet is an error, so a truncated body is not passed on as
// complete.
void TIdCustomHTTP::ReadLength(int64_t ALength, TStream* AStream) {
  TIdBuffer* input = IOHandler()->InputBuffer();
  while (ALength > 0) {
    if (input->Size() == 0 && !ReadMore()) {
      CloseConnection();
      EIdHTTPResponseError::Toss("Response body ended early");
    }
    const int32_t n = int32_t(std::min<int64_t>(ALength, input->Size()));
    if (AStream) AStream->WriteBuffer(input->View().data(), n);
    input->Remove(n);
    ALength -= n;
  }
}

// Decodes chunk by chunk, consuming from the input buffer only what the decoder has used. A close
// before the final chunk is an error here, since this framing states its own end.
void TIdCustomHTTP::ReadChunked(TIdHTTPResponse& AResponse, TStream* AStream) {
  DoStatus(hsStatusText, {RSHTTPChunkStarted});
  BeginWork(wmRead);
  const auto done = OnScopeExit([&] { EndWork(wmRead); });
  TIdBuffer* input = IOHandler()->InputBuffer();
  TIdHTTPChunkDecoder decoder;
  // The caller's stream takes what it is given; a body held here is bounded.
  decoder.MaxBodySize = INT64_MAX;
  std::vector<String> trailers;
  decoder.Trailers = &trailers;
  TIdBytes chunk;
  for (;;) {
    const TIdHTTPChunkResult r = decoder.Feed(input->View());
    // The data is written before Remove below, because it may be a view into the input buffer.
    if (!r.Data.empty() && AStream) {
      if (OnChunkReceived) {
        // A chunk may declare any size: the event gets it in bounded pieces.
        for (std::span<const uint8_t> data = r.Data; !data.empty();) {
          const size_t take = std::min(data.size(), IdMaxChunkEventPiece - chunk.size());
          chunk.insert(chunk.end(), data.begin(), data.begin() + std::ptrdiff_t(take));
          data = data.subspan(take);
          // Collects until a piece is full or the chunk ends. If the limit were 4, a chunk of 10
          // octets would reach the event as 4, 4 and 2, regardless of how the network split it.
          if (chunk.size() < IdMaxChunkEventPiece && !(data.empty() && decoder.ChunkRemaining() == 0)) continue;
          OnChunkReceived(this, chunk);
          // What chunk holds after the event is what gets written, and clearing it makes room for
          // the next piece.
          if (!chunk.empty()) AStream->WriteBuffer(chunk.data(), int64_t(chunk.size()));
          chunk.clear();
        }
      } else {
        AStream->WriteBuffer(r.Data.data(), int64_t(r.Data.size()));
      }
    }
    if (r.Consumed) input->Remove(int32_t(r.Consumed));
    if (r.Kind == ckDone) break;
    if (r.Kind == ckMalformed || r.Kind == ckTooLarge) {
      CloseConnection();
      EIdHTTPResponseError::Toss(r.Kind == ckMalformed ? RSHTTPMalformedChunk : RSHTTPChunkTooLarge);
    }
    if (r.Kind == ckNeedMore && !ReadMore()) {
      CloseConnection();
      EIdHTTPResponseError::Toss(RSHTTPMalformedChunk);
    }
  }
  // Trailers join the raw headers after the body is complete; they are not processed into the
  // response's fields here.
  for (const String& line : trailers) AResponse.RawHeaders().Add(line);
}

// Reads up to and including the closing boundary, "--b--" for the boundary "b", and discards the
// rest of that line. If the peer closes first, what has arrived is delivered without an error.
void TIdCustomHTTP::ReadMultipart(TIdHTTPResponse& AResponse, TStream* AStream) {
  const String boundary = HeaderSubItemValue(AResponse.GetContentType(), "boundary", QuoteHTTP);
  const String terminator = "--" + boundary + "--";
  TIdBuffer* input = IOHandler()->InputBuffer();
  const auto take = [&](int32_t ACount) {
    if (AStream && ACount > 0) AStream->WriteBuffer(input->View().data(), ACount);
    input->Remove(ACount);
  };
  for (;;) {
    const int32_t at = input->IndexOf(std::string_view(terminator));
    if (at >= 0) {
      take(at + int32_t(terminator.size()));
      // The rest of the terminator's line.
      for (;;) {
        const int32_t eol = input->IndexOf(uint8_t('\n'));
        if (eol >= 0) {
          input->Remove(eol + 1);
          break;
        }
        if (!ReadMore()) break;
      }
      return;
    }
    // The terminator may be split between two reads, so one octet less than its length is held
    // back: 6 octets for "--abc--". Everything before that cannot be part of it and is passed on.
    take(std::max(0, input->Size() - int32_t(terminator.size() - 1)));
    // Waits with the read time-out; never polls in a loop.
    if (!ReadMore()) {
      take(input->Size());
      return;
    }
  }
}

// The loop writes first because part of the body may have arrived with the head. The peer's close
// is the regular end here, so ReadMore returning false is no error.
void TIdCustomHTTP::ReadUntilClose(TStream* AStream) {
  TIdBuffer* input = IOHandler()->InputBuffer();
  do {
    if (AStream && input->Size() > 0) AStream->WriteBuffer(input->View().data(), input->Size());
    input->Clear();
  } while (ReadMore());
  CloseConnection();
}

// Moves the body from the connection to ContentStream, unpacking it and finding its charset on the
// way. With a null target all extra work is switched off and the octets are just consumed. Packed
// data is collected whole and unpacked into the plain target afterwards; the scan comes last.
void TIdCustomHTTP::ReadResponseBody(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse) {
  const TBodyFraming framing = ExpectedBody(ARequest, AResponse);
  if (framing == bfNone) return;
  TStream* target = AResponse.ContentStream;
  const String type = AResponse.GetContentType();
  const bool metaScan = target && IsHTMLType(type) && !HTTPOptions.Contains(hoNoParseMetaHTTPEquiv);
  const bool xmlScan = target && !metaScan && IsXMLType(type) && !HTTPOptions.Contains(hoNoParseXmlCharset);
  const bool inflate = target && FCompressor && FCompressor->IsReady() &&
                       (SameText(AResponse.ContentEncoding, "deflate") || SameText(AResponse.ContentEncoding, "gzip"));
  // Scans need the body in memory; inflating needs the packed body first.
  // Deflate's stored blocks add a few octets per 64 KiB, so a packed body
  // well beyond the inflate limit could never fit it.
  const int64_t maxOut = inflate ? FCompressor->MaxOutputSize : 0;
  // With a MaxOutputSize of 1000000 the packed body may take 1066536 octets: the size itself, a
  // thousandth of it and 65536 more. Zero means no limit, for the bounded stream as well.
  const int64_t packedLimit = maxOut > 0 ? maxOut + maxOut / 1000 + 65536 : 0;
  std::unique_ptr<TMemoryStream> packed(inflate ? new TBoundedMemoryStream(packedLimit, true) : nullptr);
  // A memory target is scanned in place; any other gets the body as it
  // arrives, its first octets kept aside for the scan.
  std::unique_ptr<TMemoryStream> plain;
  if ((metaScan || xmlScan) && !dynamic_cast<TMemoryStream*>(target)) plain.reset(new TPrefixTeeStream(target));
  TStream* plainTarget = plain ? plain.get() : target;
  // A memory stream from the caller may already contain data, so the scan must start where this
  // body starts and not at 0.
  const int64_t plainStart = plainTarget ? plainTarget->Position() : 0;
  TStream* into = packed ? packed.get() : plainTarget;

  switch (framing) {
    case bfChunked:
      ReadChunked(AResponse, into);
      break;
    case bfLength:
      ReadLength(AResponse.GetContentLength(), into);
      break;
    case bfMultipart:
      ReadMultipart(AResponse, into);
      break;
    default:
      ReadUntilClose(into);
      break;
  }
  if (packed) {
    packed->SetPosition(0);
    if (SameText(AResponse.ContentEncoding, "gzip"))
      FCompressor->DecompressGZipStream(packed.get(), plainTarget);
    else
      FCompressor->DecompressDeflateStream(packed.get(), plainTarget);
  }
  if (metaScan || xmlScan) {
    plainTarget->SetPosition(plainStart);
    if (metaScan) {
      TIdMetaHTTPEquiv& meta = AResponse.MetaHTTPEquiv();
      meta.ProcessMetaHTTPEquiv(plainTarget);
      const TIdHeaderList& found = meta.RawHeaders();
      // Fields found in the document replace the headers of the same name, as if the server had
      // sent them.
      for (int i = 0; i < found.Count(); ++i)
        if (!found.GetName(i).empty()) AResponse.RawHeaders().SetValue(found.GetName(i), found.GetValue(found.GetName(i)));
      AResponse.ProcessHeaders();
      // Set after ProcessHeaders, which works from the headers and could otherwise replace the
      // charset the document declares.
      if (!meta.CharSet.empty()) AResponse.CharSet = meta.CharSet;
    } else {
      AResponse.CharSet = DetectXMLCharset(*plainTarget);
    }
    // The scan moved the position; going back to the end leaves the stream as it stands after a
    // plain write.
    plainTarget->Seek(0, soEnd);
  }
}

// ---- the request cycle --------------------------------------------------------------

void TIdCustomHTTP::PerformRequest(const String& AMethod, const String& AURL, TStream* ASource,
                                   TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies) {
  // One whole call, with its redirects, authentication rounds and one possible resend. Counters,
  // deadline and origin belong to the call and are set afresh here; the deadline covers all the
  // turns together.
  FRedirectCount = 0;
  FAuthRetries = 0;
  FAuthProxyRetries = 0;
  FDeadline = MaxTime > 0 ? CurrentTicks() + uint64_t(MaxTime) : 0;
  // The answer is written from the stream's present position, and what the caller has before it is
  // preserved when an intermediate answer is discarded.
  const int64_t startPos = AResponseContent ? AResponseContent->Position() : 0;
  TIdHTTPRequest& request = Request();
  TIdHTTPResponse& response = Response();
  request.URL = AURL;
  request.Method = AMethod;
  request.Source = ASource;
  FSourceStart = ASource ? ASource->Position() : 0;
  response.ContentStream = AResponseContent;
  // The credentials go back to the request for the next call even when a
  // redirect to another origin left them behind.
  const String username = request.Username;
  const String password = request.Password;
  const bool basic = request.BasicAuthentication;
  // An empty host makes ResolveRequestTarget take the first target as the origin of this call.
  FOriginScheme.clear();
  FOriginHost.clear();
  FOriginPort.clear();
  FLeftOrigin = false;
  // Runs on success and on every exception. It settles whether the connection stays open for the
  // next call, unless the program still has to read the body from it.
  const auto finish = OnScopeExit([&] {
    if (FLeftOrigin) {
      request.Username = username;
      request.Password = password;
      request.BasicAuthentication = basic;
      FLeftOrigin = false;
    }
    // The caller reads a multipart or chunked body itself when asked to.
    const bool callerReads = (HTTPOptions.Contains(hoNoReadMultipartMIME) && IsMultipart(response)) ||
                             (HTTPOptions.Contains(hoNoReadChunked) && IsChunked(response));
    // An exception must not leave this clean-up: it may be running while another one unwinds the
    // stack, and a second would end the program.
    try {
      if (!callerReads && !response.KeepAlive()) CloseConnection();
    } catch (...) {
    }
  });
  // Cuts the caller's stream back to where it stood, so the final answer is not preceded by
  // remains of an earlier one.
  const auto resetContent = [&] {
    if (AResponseContent) {
      AResponseContent->SetPosition(startPos);
      AResponseContent->SetSize(startPos);
    }
  };
  for (;;) {
    ResolveRequestTarget(request);
    if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler())) tls->SetURIToCheck(FURI->GetFullURI({}));
    // A kept connection the server closed while it was idle shows only when
    // the answer does not come: the request goes once more on a new one.
    // Closed or reset, the server may have acted on it before it went: only
    // an idempotent request goes again (RFC 9112 9.3.1); any other raises
    // what ended the connection.
    for (bool retried = false;; retried = true) {
      FAnswerStarted = false;
      try {
        OpenRequestConnection(request, response);
        ReadResponseHead(*FHTTPProto);
        break;
      } catch (const EIdConnClosedGracefully&) {
        // All four conditions matter: a fresh connection did not go stale, one resend is enough,
        // an answer that has begun proves the server saw the request, and repeating a POST could
        // carry it out twice.
        if (!FReusedConnection || retried || FAnswerStarted || !IsIdempotent(request)) throw;
        CloseConnection();
      } catch (const EIdSocketError&) {
        if (!FReusedConnection || retried || FAnswerStarted || !IsIdempotent(request)) throw;
        CloseConnection();
      }
    }
    switch (FHTTPProto->ProcessResponse(AIgnoreReplies)) {
      case wnAuthRequest:
        request.URL = AURL;
        break;
      case wnReadAndGo:
        ReadResponseBody(request, response);
        resetContent();
        FAuthRetries = FAuthProxyRetries = 0;
        break;
      case wnGoToURL:
        resetContent();
        // A new target may ask for credentials of its own, so the authentication counts start
        // again. The redirect count does not, which keeps a chain of redirects finite.
        FAuthRetries = FAuthProxyRetries = 0;
        break;
      case wnJustExit:
        return;
      default:
        EIdException::Toss(RSHTTPNotAcceptable);
    }
  }
}

// ---- the public requests ---------------------------------------------------------------

String TIdCustomHTTP::AsText(const std::function<void(TStream*)>& ARequest) {
  // The charset is read after the request has run, because the headers and the scan of the body
  // determine it.
  TMemoryStream stream;
  ARequest(&stream);
  stream.SetPosition(0);
  return ReadStreamInCharset(stream, Response().CharSet);
}

// Sends a POST as HTTP/1.0 unless hoKeepOrigProtocol is set. An open connection is closed first,
// so the request does not go out on one used with another version. The version is restored at the
// end, after any redirects. A POST whose override needs HTTP/1.1, such as PUT, is refused in this
// mode.
void TIdCustomHTTP::PostWithVersion(const std::function<void()>& ARequest) {
  if (HTTPOptions.Contains(hoKeepOrigProtocol)) return ARequest();
  if (Connected()) CloseConnection();
  const TIdHTTPProtocolVersion old = ProtocolVersion;
  ProtocolVersion = pv1_0;
  const auto restore = OnScopeExit([&] { ProtocolVersion = old; });
  ARequest();
}

void TIdCustomHTTP::Get(const String& AURL, TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies) {
  PerformRequest("GET", AURL, nullptr, AResponseContent, AIgnoreReplies);
}

String TIdCustomHTTP::Get(const String& AURL, const std::vector<int16_t>& AIgnoreReplies) {
  return AsText([&](TStream* AStream) { Get(AURL, AStream, AIgnoreReplies); });
}

void TIdCustomHTTP::Head(const String& AURL) { PerformRequest("HEAD", AURL, nullptr, nullptr, {}); }

void TIdCustomHTTP::Post(const String& AURL, TStream* ASource, TStream* AResponseContent) {
  PostWithVersion([&] { PerformRequest("POST", AURL, ASource, AResponseContent, {}); });
}

String TIdCustomHTTP::Post(const String& AURL, TStream* ASource) {
  return AsText([&](TStream* AStream) { Post(AURL, ASource, AStream); });
}

void TIdCustomHTTP::Post(const String& AURL, const String& ASourceFile, TStream* AResponseContent) {
  // Other writers are shut out while the file is being sent, so its size stays the one announced
  // in Content-Length.
  TFileStream file(ASourceFile, fmOpenRead | fmShareDenyWrite);
  Post(AURL, &file, AResponseContent);
}

String TIdCustomHTTP::Post(const String& AURL, const String& ASourceFile) {
  return AsText([&](TStream* AStream) { Post(AURL, ASourceFile, AStream); });
}

void TIdCustomHTTP::Post(const String& AURL, TIdMultiPartFormDataStream* ASource, TStream* AResponseContent) {
  // The stream's own type carries the boundary; its Size is exact.
  Request().SetContentType(ASource->RequestContentType());
  // The cast selects the overload for plain streams; without it this method would call itself.
  Post(AURL, static_cast<TStream*>(ASource), AResponseContent);
}

String TIdCustomHTTP::Post(const String& AURL, TIdMultiPartFormDataStream* ASource) {
  return AsText([&](TStream* AStream) { Post(AURL, ASource, AStream); });
}

void TIdCustomHTTP::Post(const String& AURL, const TStrings& ASource, TStream* AResponseContent) {
  TIdHTTPRequest& request = Request();
  // A missing or HTML type is replaced, while any other type set by the program is respected. The
  // new type remains on the request after the call.
  if (request.GetContentType().empty() || IsHTMLType(request.GetContentType()))
    request.SetContentType("application/x-www-form-urlencoded");
  String body;
  for (int i = 0; i < ASource.Count(); ++i) {
    String line = ASource[i];
    if (HTTPOptions.Contains(hoForceEncodeParams)) {
      // Only the first "=" separates name and value, so "a b=c&d" becomes "a+b=c%26d" and a
      // further "=" in the value is encoded. Without the option the lines are joined as they are,
      // and the program must have encoded them.
      const size_t eq = line.find('=');
      line = eq == String::npos ? EncodeFormField(line)
                                : EncodeFormField(line.substr(0, eq)) + "=" + EncodeFormField(line.substr(eq + 1));
    }
    body += (i ? "&" : "") + line;
  }
  TStringStream source(Trim(body));
  Post(AURL, &source, AResponseContent);
}

String TIdCustomHTTP::Post(const String& AURL, const TStrings& ASource) {
  return AsText([&](TStream* AStream) { Post(AURL, ASource, AStream); });
}

// Unlike a POST this keeps the ProtocolVersion in force, and ResolveRequestTarget refuses PUT,
// PATCH, DELETE, OPTIONS and TRACE unless that is HTTP/1.1.
void TIdCustomHTTP::Put(const String& AURL, TStream* ASource, TStream* AResponseContent) {
  PerformRequest("PUT", AURL, ASource, AResponseContent, {});
}

String TIdCustomHTTP::Put(const String& AURL, TStream* ASource) {
  return AsText([&](TStream* AStream) { Put(AURL, ASource, AStream); });
}

void TIdCustomHTTP::Patch(const String& AURL, TStream* ASource, TStream* AResponseContent) {
  PerformRequest("PATCH", AURL, ASource, AResponseContent, {});
}

String TIdCustomHTTP::Patch(const String& AURL, TStream* ASource) {
  return AsText([&](TStream* AStream) { Patch(AURL, ASource, AStream); });
}

void TIdCustomHTTP::Delete(const String& AURL, TStream* AResponseContent) {
  PerformRequest("DELETE", AURL, nullptr, AResponseContent, {});
}

String TIdCustomHTTP::Delete(const String& AURL) {
  return AsText([&](TStream* AStream) { Delete(AURL, AStream); });
}

String TIdCustomHTTP::Delete(const String& AURL, const String& aBody) {
  // The body's octets as they are: Linux has no ANSI code page to re-encode to.
  TStringStream source(aBody);
  // Calls PerformRequest directly, since the other Delete overloads send no body. The local source
  // outlives the call, which may read it more than once.
  return AsText([&](TStream* AStream) { PerformRequest("DELETE", AURL, &source, AStream, {}); });
}

void TIdCustomHTTP::Options(const String& AURL, TStream* AResponseContent) {
  PerformRequest("OPTIONS", AURL, nullptr, AResponseContent, {});
}

String TIdCustomHTTP::Options(const String& AURL) {
  return AsText([&](TStream* AStream) { Options(AURL, AStream); });
}

void TIdCustomHTTP::Trace(const String& AURL, TStream* AResponseContent) {
  PerformRequest("TRACE", AURL, nullptr, AResponseContent, {});
}

String TIdCustomHTTP::Trace(const String& AURL) {
  return AsText([&](TStream* AStream) { Trace(AURL, AStream); });
}

}  // namespace nyx
