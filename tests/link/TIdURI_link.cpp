// URI parsing and encoding.
#include "toolkit/nyxIdURI.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TIdURI uri("http://user@example.org:8080/a/b.html?x=1#top");
    LINK_CHECK(uri.Protocol == "http" && uri.Host == "example.org" && uri.Port == "8080");
    // User, host, port and fragment are left out; the query stays.
    LINK_CHECK(uri.GetPathAndParams() == "/a/b.html?x=1");
    // The slash stays a separator; only the space is escaped.
    LINK_CHECK(nyx::TIdURI::PathEncode("/a b") == "/a%20b");
  });
}
