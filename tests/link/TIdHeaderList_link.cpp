// A header list keeps CR and LF out of its lines.
#include "toolkit/nyxIdHeaderList.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TIdHeaderList headers;
    headers.AddValue("Host", "example.org");
    headers.AddValue("X-Bad", "a\r\nInjected: 1");
    LINK_CHECK(headers.Count() == 2);
    LINK_CHECK(headers.Get(1).find('\n') == nyx::String::npos);
  });
}
