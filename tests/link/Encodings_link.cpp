// The text encodings, found by kind and by code page.
#include "framework/nyxIdGlobal.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TIdBytes utf8 = nyx::GetEncodingUTF8()->GetBytes("\xC3\xA9t\xC3\xA9");
    // Each U+00E9 takes two bytes and the "t" one: 2 + 1 + 2 = 5.
    LINK_CHECK(utf8.size() == 5);
    // One UTF-16 unit is two bytes; a byte order mark would make it four.
    LINK_CHECK(nyx::GetEncodingUTF16LE()->GetBytes("\xC3\xA9").size() == 2);
    LINK_CHECK(nyx::GetEncodingASCII()->GetString(nyx::TIdBytes{'o', 'k'}) == "ok");
    nyx::IIdTextEncodingPtr latin1 = nyx::GetEncodingByCodePage(28591);
    LINK_CHECK(latin1 && latin1->GetBytes("\xC3\xA9") == nyx::TIdBytes{0xE9});
  });
}
