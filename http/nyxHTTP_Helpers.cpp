/*
 * Picks single values out of HTTP text by scanning it, and escapes text for use in a URL. The two
 * readers return an empty string when the part they look for is absent, so a caller cannot tell
 * absent from empty.
 */
#include "http/nyxHTTP_Helpers.h"

#include <utility>

#include "platform/SysUtils.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

namespace {

String EscapeAll(const String& s, const char* from, const char* to) {
  return StringReplace(s, from, to, rfReplaceAll);
}

}  // namespace

String GetHTTPQueryString(const TStrings* Headers) {
  if (Headers == nullptr || Headers->Count() == 0) return {};
  String target;
  const String& first = Headers->Get(0);
  if (first.compare(0, 7, ":method") != 0)
    target = first;
  else
    target = Headers->Values(":path");
  size_t q = target.find('?');
  if (q == String::npos) return {};
  String query = target.substr(q + 1);
  // Drops the protocol version of a request line: "GET /a?b=1 HTTP/1.1" gives "b=1".
  size_t blank = query.find(' ');
  if (blank != String::npos) query.resize(blank);
  return query;
}

String EncodeURLParam(const String& Text) {
  String s = TIdURI::PathEncode(Text);
  // No replacement contains a character searched for later, so the order of the pairs does not
  // matter: "a/b=c" becomes "a%2Fb%3Dc".
  for (auto [from, to] : {std::pair{"/", "%2F"}, {":", "%3A"}, {"&", "%26"}, {"=", "%3D"}, {"?", "%3F"}})
    s = EscapeAll(s, from, to);
  return s;
}

String GetHTTPBoundary(const String& ContentType) {
  // Parameters end at ";" outside double quotes; an unquoted value ends at
  // a blank as well. A quoted value may hold blanks and ";" (RFC 2046).
  const String& t = ContentType;
  size_t p = t.find(';');
  // Each round starts on a ";" and steps over it, so the scan always moves forward.
  while (p != String::npos && p < t.size()) {
    ++p;
    while (p < t.size() && uint8_t(t[p]) <= ' ') ++p;
    size_t nameStart = p;
    while (p < t.size() && t[p] != '=' && t[p] != ';' && uint8_t(t[p]) > ' ') ++p;
    String name = t.substr(nameStart, p - nameStart);
    while (p < t.size() && uint8_t(t[p]) <= ' ') ++p;
    String value;
    if (p < t.size() && t[p] == '=') {
      ++p;
      while (p < t.size() && uint8_t(t[p]) <= ' ') ++p;
      if (p < t.size() && t[p] == '"') {
        for (++p; p < t.size() && t[p] != '"'; ++p) {
          // The escaped character is taken literally, so \" does not end the value.
          if (t[p] == '\\' && p + 1 < t.size()) ++p;
          value += t[p];
        }
        if (p < t.size()) ++p;
      } else {
        size_t valueStart = p;
        while (p < t.size() && t[p] != ';' && uint8_t(t[p]) > ' ') ++p;
        value = t.substr(valueStart, p - valueStart);
      }
    }
    if (SameText(name, "boundary")) return value;
    p = t.find(';', p);
  }
  return {};
}

}  // namespace nyx
