// Text routines the HTTP-side components share: the query string of a
// request held in a header list, the percent-encoding of one URL parameter
// value, and the boundary of a multipart content type.
#pragma once

#include "platform/StringList.h"

namespace nyx {

// The query of the request in Headers: from the first line when it is an
// HTTP/1 request line, else from the ":path" entry of decoded HTTP/2
// headers ("name=value" lines). The text after the first "?", cut before
// the first blank; empty without a "?" (or without a list).
String GetHTTPQueryString(const TStrings* Headers);

// Text as one URL parameter value: the URI path encoding, with "/", ":",
// "&", "=" and "?" escaped as well, so the value cannot end its parameter
// or the query early. An existing "%XX" escape stays.
String EncodeURLParam(const String& Text);

// The "boundary" parameter of a Content-Type value (name in any case),
// without the double quotes a quoted value has; empty when absent.
String GetHTTPBoundary(const String& ContentType);

}  // namespace nyx
