/*
 * Checks three text helpers of the HTTP code: one takes the query string out of a list of request
 * lines, one percent-encodes a parameter value, one reads the boundary out of a Content-Type
 * value. The tests run tables of input and expected result and print the input when a row fails.
 */
#include "http/nyxHTTP_Helpers.h"

#include <gtest/gtest.h>

namespace nyx {
namespace {

struct QueryCase {
  std::vector<String> Lines;
  String Query;
};

TEST(HTTPHelpers, QueryStringOfHTTP1AndHTTP2Requests) {
  // In an HTTP/1 line the query runs from the first "?" to the next blank or the end, so
  // "/x?a=b?c" gives "a=b?c". HTTP/2 rows take it from the ":path=" line.
  const QueryCase cases[] = {
      {{"GET /x?a=1&b=2 HTTP/1.1", "Host: h"}, "a=1&b=2"},
      {{"GET /x HTTP/1.1"}, ""},
      {{"GET /x?a=1"}, "a=1"},
      {{"GET /x?a=b?c HTTP/1.1"}, "a=b?c"},
      {{":method=GET", ":scheme=https", ":path=/x?c=3"}, "c=3"},
      {{":method=GET", ":path=/x"}, ""},
      {{":method=GET"}, ""},
      {{}, ""},
  };
  for (const QueryCase& c : cases) {
    TStringList headers;
    for (const String& line : c.Lines) headers.Add(line);
    EXPECT_EQ(GetHTTPQueryString(&headers), c.Query) << (c.Lines.empty() ? String() : c.Lines[0]);
  }
  EXPECT_EQ(GetHTTPQueryString(nullptr), "");
}

TEST(HTTPHelpers, EncodeURLParamKeepsTheValueOneParameter) {
  // An existing "%20" is not encoded a second time.
  const std::pair<String, String> cases[] = {
      {"read:all/x", "read%3Aall%2Fx"},
      {"a%20b", "a%20b"},
      {"a b", "a%20b"},
      // A value that holds the query's own separators stays one value.
      {"a&b=c?d", "a%26b%3Dc%3Fd"},
      {"x#y", "x%23y"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(EncodeURLParam(text), encoded) << text;
}

TEST(HTTPHelpers, BoundaryOfAContentType) {
  // The whole parameter name must match in any case, so "boundaryx" yields nothing. An unclosed
  // quote takes the rest of the text.
  const std::pair<String, String> cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"multipart/form-data;BOUNDARY=XyZ;charset=utf-8", "XyZ"},
      {"multipart/form-data; charset=utf-8; Boundary=a-b", "a-b"},
      {"multipart/mixed; boundary=XyZ charset=utf-8", "XyZ"},
      // A quoted boundary may hold blanks and ";" (RFC 2046).
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; boundary=\"q\\\"x\"", "q\"x"},
      {"multipart/form-data; boundary=\"open", "open"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundaryx=1", ""},
      {"text/plain; charset=utf-8", ""},
      {"", ""},
  };
  for (const auto& [type, boundary] : cases) EXPECT_EQ(GetHTTPBoundary(type), boundary) << type;
}

}  // namespace
}  // namespace nyx
