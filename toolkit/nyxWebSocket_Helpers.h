// Shared routines of the WebSocket side: tests on a received request held as
// lines of text, the 10-digit length framing of load-balancer messages, URL
// splitting, and hand-over of a call to the main thread.
//
// A request is a list of its raw lines (a TIdHeaderList or a plain string
// list): line 0 is the request line ("GET /path HTTP/1.1"), the others are
// header lines ("Name: value"). A request that came over HTTP/2 holds
// pseudo-headers as "name=value" lines instead, line 0 being ":method=POST"
// or the like, and ":path" is read as a name=value entry.
//
// Masks are file-name masks matched over whole lines ignoring case
// (TextMatchesMask); "contains" tests ignore case too. None of the tests
// reads more than the lines hold, and none raises except where a routine
// says so. A list is read on the calling thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/StringList.h"
#include "platform/Streams.h"
#include "platform/Threads.h"
#include "toolkit/nyxIdHeaderList.h"

namespace nyx {

// ---- request-line and header tests --------------------------------------------------

// Line 0 when it matches "GET *" / "POST *", else "".
String RequestLineIfGET(const TStrings& lines);
String RequestLineIfPOST(const TStrings& lines);
// The request target of a GET / POST request line, trimmed: the text between
// the method and the first " HTTP"; "" without " HTTP".
String GETRequestTarget(const TStrings& lines);
// The part of GETRequestTarget after its first "?", trimmed; "" without "?".
String GETRequestQuery(const TStrings& lines);
// The request target of the line, after its last "/".
String LastPathSegmentOfGET(std::string_view requestLine);
// The POST request target, or for an HTTP/2 POST the ":path" value.
String POSTRequestTarget(const TStrings& lines);
// The request target of an HTTP/1 request line, whatever its method, else
// the ":path" value.
String RequestPathOfHeaders(const TStrings& lines);
// Line 0 matches "*HTTP/1.*".
bool IsHTTP1Request(const TStrings& lines);
// An HTTP/1 GET with a line that contains "Upgrade: websocket".
bool IsWebSocketUpgradeRequest(const TStrings& lines);
// A POST to "/nyx/xhr/" (HTTP/1 request line, or an HTTP/2 ":path").
bool IsXHRPostRequest(const TStrings& lines);
// A POST to "/nyx/protocol/" likewise.
bool IsProtocolPostRequest(const TStrings& lines);
// The GET request line contains "GET /nyx/req/auth/session/",
// "GET /nyx/auth/url/", "GET /nyx/auth/session/".
bool IsAuthSessionRequest(const TStrings& lines);
bool IsAuthURLRequest(const TStrings& lines);
bool IsAuthSessionConnect(const TStrings& lines);
// Line 0 is exactly "<policy-file-request/>".
bool IsPolicyFileRequest(const TStrings& lines);
// The text starts with the 24-octet HTTP/2 connection preface (RFC 7540 3.5).
bool IsHTTP2Preface(std::string_view text);
// A whole line is "Accept: text/event-stream" (case ignored).
bool AcceptsEventStream(const TStrings& lines);
// Some line contains "Authorization: " or "authorization=".
bool HasAuthorizationHeader(const TStrings& lines);
// Some line contains "Authorization: Basic".
bool HasBasicAuthorization(const TStrings& lines);
// The credentials (user, ":", password) of the first "Authorization: Basic"
// header line, Base64-decoded as 8-bit text; "" when there is none. Only a
// line that starts with the header name counts, so a Proxy-Authorization
// line or a request line that mentions it is never read for credentials.
String BasicAuthorizationDecoded(const TStrings& lines);
// The token of the first "Authorization: Bearer" header line or HTTP/2
// "authorization=bearer" line (a line starting with either), trimmed; "".
String BearerTokenOfRequest(const TStrings& lines);
// Line 0 matches "*/" + path + "*".
bool RequestLineHasPath(const TStrings& lines, std::string_view path);
// Some line matches "*" + method + "*" + path + "*", or else the ":path"
// value matches "*" + path + "*".
bool RequestMatchesPath(const TStrings& lines, std::string_view path, std::string_view method);
// The Content-Length value, or of HTTP/2's "content-length=" line (looked up
// with the separator "=", which is put back afterwards, also on an error);
// -1 when neither is there. A value that is not a run of decimal digits
// raises EConvertError "'<value>' is not a valid integer value".
int64_t ContentLengthOfHeaders(TIdHeaderList& headers);

// ---- length framing (load-balancer messages) ----------------------------------------
//
// A framed message is the header text's byte length as exactly ten decimal
// digits, the header text, then the payload.

// Rewrites the stream as the frame of header and its former content
// (from its start); position 0 at the end.
void PrependLengthHeader(std::string_view header, TMemoryStream& stream);
// Reads a frame's header: when the stream starts with ten decimal digits
// giving a length above 0 that the stream holds, the header is those bytes
// and the stream is rewritten to hold only the payload, position 0.
// Otherwise header is "" and the stream keeps its content (position after
// the ten bytes): a length from the network is never trusted beyond the
// bytes that are there.
void ExtractLengthHeader(TMemoryStream& stream, String& header);

// ---- URLs ------------------------------------------------------------------------------

// The parts of url as TIdURI parses it; each output is cleared first. Path
// is the path followed by the document, Query the parameters.
void SplitURL(const String& url, String& protocol, String& host, String& port, String& path, String& query);
// Splits text on ":" (strictly). Only with exactly three parts: secure is
// whether the first is "WSS" (case ignored), host the second without any
// "/", port the third as an integer (EConvertError when it is not); true.
// Otherwise false with the outputs untouched.
bool ParseSchemeHostPort(const String& text, String& host, int32_t& port, bool& secure);

// ---- main-thread hand-over ------------------------------------------------------------
//
// Through the runtime's main-thread queue (platform/Threads.h). Give a call
// the object it belongs to as owner, so freeing that object drops it.

// Queues method for the main thread and returns at once.
void QueueToMainThread(TThreadMethod method, const void* owner = nullptr);
// Runs method on the main thread (inline when called there) and waits; what
// it raises is raised again here.
void SynchronizeWithMainThread(TThreadMethod method, const void* owner = nullptr);

}  // namespace nyx
