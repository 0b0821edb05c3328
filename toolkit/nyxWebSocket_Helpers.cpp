/*
 * Reads facts out of request header lines, frames a header inside a stream, splits URLs and hands
 * work to the main thread. Header lists come in two forms: HTTP/1 lists start with a request line,
 * while HTTP/2 lists hold "name=value" lines such as ":path=/x", so many tests try one form and
 * then the other. The request-line helpers return an empty string for "not this kind", which the
 * next helper turns into another empty string or false. PrependLengthHeader and
 * ExtractLengthHeader are a pair and must agree on the frame's layout.
 */
#include "toolkit/nyxWebSocket_Helpers.h"

#include <charconv>

#include "platform/Format.h"
#include "platform/Owned.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

namespace {

// FirstLine returns a reference, so an empty list needs a lasting object to refer to; a temporary
// would be gone on return.
const String kEmpty;

const String& FirstLine(const TStrings& lines) { return lines.Count() > 0 ? lines[0] : kEmpty; }

String PathPseudoHeader(const TStrings& lines) { return lines.Values(":path"); }

// The whole first line must be equal, so this relies on ":method" leading the list.
bool IsHTTP2Post(const TStrings& lines) { return FirstLine(lines) == ":method=POST"; }

// The request target of a request line: from after the method's blank up to
// the first " HTTP", trimmed. The original cut at a fixed column, right only
// for three- and four-letter methods.
String RequestTargetOf(std::string_view line) {
  // For "GET /a?x=1 HTTP/1.1" the blank is at 3 and " HTTP" at 10, so six characters from position
  // 4 are taken: "/a?x=1".
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  // The search starts on the blank itself, so "GET HTTP/1.1" gives end == blank. The test below
  // returns empty then; otherwise the unsigned length would wrap around.
  size_t end = line.find(" HTTP", blank);
  if (end == std::string_view::npos || end <= blank) return {};
  return Trim(line.substr(blank + 1, end - blank - 1));
}

bool AnyLine(const TStrings& lines, auto&& test) {
  for (int i = 0; i < lines.Count(); ++i)
    if (test(lines[i])) return true;
  return false;
}

bool AnyLineContains(const TStrings& lines, std::string_view sub) {
  return AnyLine(lines, [&](const String& line) { return ContainsTextNoCase(line, sub); });
}

// The value of a line that starts with prefix (a header name, its separator
// and an authorization scheme, ASCII case ignored) followed by a blank or
// nothing: the rest of the line, trimmed. Taking the value after the prefix
// itself, never at a fixed column, and only at the start of the line keeps
// "Proxy-Authorization: Basic ..." or a request line that mentions the
// prefix from being read as credentials.
bool ValueAfterPrefix(const String& line, std::string_view prefix, String& value) {
  if (line.size() < prefix.size() || !SameText(std::string_view(line).substr(0, prefix.size()), prefix)) return false;
  // Keeps a longer word from matching: "Authorization: Basics" is not the Basic scheme.
  if (line.size() > prefix.size() && line[prefix.size()] != ' ' && line[prefix.size()] != '\t') return false;
  // Written only on success. A line that is just the prefix succeeds with an empty value.
  value = Trim(std::string_view(line).substr(prefix.size()));
  return true;
}

// Content-Length is 1*DIGIT (RFC 9110 section 8.6): no sign, no hexadecimal
// form, no blanks inside, so no two readers can disagree on a body's size.
int64_t DecimalLength(const String& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars alone would take "-5" and would read "12abc" as 12. With only digits let through,
  // the error it can still report is overflow, above 9223372036854775807.
  bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == String::npos;
  if (!digitsOnly || std::from_chars(text.data(), end, value).ec != std::errc())
    throw EConvertError("'" + text + "' is not a valid integer value");
  return value;
}

}  // namespace

// ---- request-line and header tests --------------------------------------------------

String RequestLineIfGET(const TStrings& lines) {
  // An empty result means "not a GET"; RequestTargetOf finds no blank in it and returns empty as
  // well.
  const String& line = FirstLine(lines);
  return TextMatchesMask(line, "GET *") ? line : String();
}

String RequestLineIfPOST(const TStrings& lines) {
  const String& line = FirstLine(lines);
  return TextMatchesMask(line, "POST *") ? line : String();
}

String GETRequestTarget(const TStrings& lines) { return RequestTargetOf(RequestLineIfGET(lines)); }

String GETRequestQuery(const TStrings& lines) {
  String target = GETRequestTarget(lines);
  // The target "/a?x=1" gives "x=1". A target without '?' and one that ends in '?' both give an
  // empty string.
  size_t q = target.find('?');
  return q == String::npos ? String() : Trim(std::string_view(target).substr(q + 1));
}

String LastPathSegmentOfGET(std::string_view requestLine) {
  String target = RequestTargetOf(requestLine);
  // "GET /nyx/auth/url/42 HTTP/1.1" gives "42". A query is not cut off, so "/a/b?x=1" gives
  // "b?x=1", and a target ending in a slash gives an empty string.
  size_t slash = target.rfind('/');
  return slash == String::npos ? target : target.substr(slash + 1);
}

String POSTRequestTarget(const TStrings& lines) {
  String target = RequestTargetOf(RequestLineIfPOST(lines));
  // An HTTP/2 list has no request line, so the first step leaves the target empty and the path
  // comes from its ":path" line.
  if (target.empty() && IsHTTP2Post(lines)) target = PathPseudoHeader(lines);
  return target;
}

String RequestPathOfHeaders(const TStrings& lines) {
  String target;
  // The method is not looked at here, unlike in the GET and POST variants.
  if (IsHTTP1Request(lines)) target = RequestTargetOf(FirstLine(lines));
  if (target.empty()) target = PathPseudoHeader(lines);
  return target;
}

bool IsHTTP1Request(const TStrings& lines) {
  return lines.Count() > 0 && TextMatchesMask(FirstLine(lines), "*HTTP/1.*");
}

bool IsWebSocketUpgradeRequest(const TStrings& lines) {
  // All three must hold: an HTTP/1 request line, the GET method, and the upgrade text in some
  // line, letter case ignored.
  return IsHTTP1Request(lines) && !RequestLineIfGET(lines).empty() && AnyLineContains(lines, "Upgrade: websocket");
}

bool IsXHRPostRequest(const TStrings& lines) {
  // The HTTP/1 mask wants the path right after the method, while the HTTP/2 mask also accepts text
  // in front of it.
  return TextMatchesMask(RequestLineIfPOST(lines), "POST /nyx/xhr/*") ||
         (IsHTTP2Post(lines) && TextMatchesMask(PathPseudoHeader(lines), "*/nyx/xhr/*"));
}

bool IsProtocolPostRequest(const TStrings& lines) {
  return TextMatchesMask(RequestLineIfPOST(lines), "POST /nyx/protocol/*") ||
         (IsHTTP2Post(lines) && TextMatchesMask(PathPseudoHeader(lines), "*/nyx/protocol/*"));
}

bool IsAuthSessionRequest(const TStrings& lines) {
  return ContainsTextNoCase(RequestLineIfGET(lines), "GET /nyx/req/auth/session/");
}

bool IsAuthURLRequest(const TStrings& lines) {
  return ContainsTextNoCase(RequestLineIfGET(lines), "GET /nyx/auth/url/");
}

bool IsAuthSessionConnect(const TStrings& lines) {
  return ContainsTextNoCase(RequestLineIfGET(lines), "GET /nyx/auth/session/");
}

bool IsPolicyFileRequest(const TStrings& lines) {
  return lines.Count() > 0 && FirstLine(lines) == "<policy-file-request/>";
}

bool IsHTTP2Preface(std::string_view text) {
  // The 24 bytes are 16 for the first line with its line end, 2 for the empty line, 4 for "SM"
  // with its line end and 2 for the last empty line. A shorter text gives false, so the caller
  // must have gathered all 24 before a false means anything.
  static constexpr std::string_view kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  return text.starts_with(kPreface);
}

bool AcceptsEventStream(const TStrings& lines) {
  return AnyLine(lines, [](const String& line) { return TextMatchesMask(line, "Accept: text/event-stream"); });
}

bool HasAuthorizationHeader(const TStrings& lines) {
  return AnyLine(lines, [](const String& line) {
    // The first form is an HTTP/1 header line, the second the "name=value" line of an HTTP/2 list.
    return ContainsTextNoCase(line, "Authorization: ") || ContainsTextNoCase(line, "authorization=");
  });
}

bool HasBasicAuthorization(const TStrings& lines) { return AnyLineContains(lines, "Authorization: Basic"); }

String BasicAuthorizationDecoded(const TStrings& lines) {
  String value;
  // The first matching line decides; later ones are not read.
  for (int i = 0; i < lines.Count(); ++i)
    if (ValueAfterPrefix(lines[i], "Authorization: Basic", value)) return DecodeBase64Text(value);
  return {};
}

String BearerTokenOfRequest(const TStrings& lines) {
  String value;
  // Accepts the HTTP/1 and the HTTP/2 spelling. An empty result means either no such line or a
  // scheme with no token after it.
  for (int i = 0; i < lines.Count(); ++i)
    if (ValueAfterPrefix(lines[i], "Authorization: Bearer", value) ||
        ValueAfterPrefix(lines[i], "authorization=bearer", value))
      return value;
  return {};
}

bool RequestLineHasPath(const TStrings& lines, std::string_view path) {
  // The mask supplies the slash before path, so pass "chat" and not "/chat".
  return TextMatchesMask(FirstLine(lines), "*/" + String(path) + "*");
}

bool RequestMatchesPath(const TStrings& lines, std::string_view path, std::string_view method) {
  String mask = "*" + String(method) + "*" + String(path) + "*";
  if (AnyLine(lines, [&](const String& line) { return TextMatchesMask(line, mask); })) return true;
  // An HTTP/2 list keeps method and path on separate lines, so here the path is matched alone.
  return TextMatchesMask(PathPseudoHeader(lines), "*" + String(path) + "*");
}

int64_t ContentLengthOfHeaders(TIdHeaderList& headers) {
  String value = headers.GetValue("Content-Length");
  if (value.empty()) {
    // HTTP/2 header lists hold "content-length=<n>".
    const String separator = headers.GetNameValueSeparator();
    // The list belongs to the caller: its separator is put back on every way out, even when the
    // lookup raises.
    auto restore = OnScopeExit([&] { headers.SetNameValueSeparator(separator); });
    headers.SetNameValueSeparator("=");
    value = headers.GetValue("content-length");
  }
  // -1 tells a missing header from a stated length of 0. A value that is not a plain decimal
  // number raises EConvertError.
  return value.empty() ? -1 : DecimalLength(value);
}

// ---- length framing ---------------------------------------------------------------------

namespace {
// Must equal the width in PrependLengthHeader's "%.10d" format, or the reader would cut the frame
// at the wrong place.
constexpr int64_t kLengthDigits = 10;
}

void PrependLengthHeader(std::string_view header, TMemoryStream& stream) {
  // The content is copied out first because Clear drops it. Header "abc" before content "xy"
  // becomes "0000000003abcxy".
  TIdBytes content(stream.Memory(), stream.Memory() + stream.Size());
  String digits = Format("%.10d", {int64_t(header.size())});
  stream.Clear();
  stream.WriteBuffer(digits.data(), int64_t(digits.size()));
  stream.WriteBuffer(header.data(), int64_t(header.size()));
  stream.WriteBytes(content);
  // Rewound so that the next reader starts at the length digits.
  stream.SetPosition(0);
}

void ExtractLengthHeader(TMemoryStream& stream, String& header) {
  header.clear();
  stream.SetPosition(0);
  char digits[kLengthDigits];
  int64_t got = stream.Read(digits, kLengthDigits);
  uint64_t length = 0;
  // Reading into an unsigned type refuses a minus sign, and the end pointer shows that all ten
  // characters were digits. A full read also means the stream holds at least ten bytes, so the
  // subtraction below cannot go negative. On a refused frame header stays empty and the content is
  // kept.
  if (got < kLengthDigits || std::from_chars(digits, digits + kLengthDigits, length).ptr != digits + kLengthDigits)
    return;
  // Ten digits say up to 9,999,999,999 bytes; only what the stream holds counts.
  if (length == 0 || length > uint64_t(stream.Size() - kLengthDigits)) return;
  const uint8_t* data = stream.Memory() + kLengthDigits;
  const uint8_t* end = stream.Memory() + stream.Size();
  header.assign(reinterpret_cast<const char*>(data), size_t(length));
  // data points into the stream's own memory, so the payload must be copied before Clear.
  // "0000000003abcxy" gives header "abc" and leaves "xy" in the stream.
  TIdBytes payload(data + length, end);
  stream.Clear();
  stream.WriteBytes(payload);
  stream.SetPosition(0);
}

// ---- URLs ------------------------------------------------------------------------------

void SplitURL(const String& url, String& protocol, String& host, String& port, String& path, String& query) {
  // The results are cleared before url is read, so url must not be the same string as one of them.
  // If parsing raises, they are left empty.
  protocol.clear();
  host.clear();
  port.clear();
  path.clear();
  query.clear();
  TIdURI uri(url);
  protocol = uri.Protocol;
  host = uri.Host;
  port = uri.Port;
  // TIdURI keeps the last segment apart: "/a/b.html" is held as "/a/" and "b.html" and joined
  // again here.
  path = uri.Path + uri.Document;
  query = uri.Params;
}

bool ParseSchemeHostPort(const String& text, String& host, int32_t& port, bool& secure) {
  TnyxDelimitedStringList parts;
  parts.Delimiter = ':';
  parts.SetDelimitedText(text);
  if (parts.Count() != 3) return false;
  // Converted before any result is written, so a port that is not a number raises with host, port
  // and secure unchanged.
  int32_t number = StrToInt(parts[2]);
  secure = SameText(parts[0], "WSS");
  // Removes the two slashes that the split left in front of the host.
  host = StringReplace(parts[1], "/", "", rfReplaceAll);
  port = number;
  return true;
}

// ---- main-thread hand-over ------------------------------------------------------------

void QueueToMainThread(TThreadMethod method, const void* owner) { Queue(std::move(method), owner); }

// Unlike the queued form, the caller waits until the method has run, so it must not hold a lock
// that the method needs.
void SynchronizeWithMainThread(TThreadMethod method, const void* owner) { Synchronize(std::move(method), owner); }

}  // namespace nyx
