// The MIME table fills itself from its built-in list.
#include "toolkit/nyxIdMimeTable.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TIdMimeTable table;
    LINK_CHECK(table.GetFileMIMEType("index.html") == "text/html");
    LINK_CHECK(table.GetFileMIMEType("site.css") == "text/css");
  });
}
