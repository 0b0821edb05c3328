// The character-set table and its text encodings.
#include "toolkit/nyxIdCharsets.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    int32_t index = nyx::CharsetIndexOfName("utf-8");
    LINK_CHECK(index >= 0);
    // Indexes are compared rather than names, so the table may return another spelling of "utf-8"
    // as long as it finds the same entry.
    LINK_CHECK(nyx::CharsetIndexOfName(nyx::CharsetNameOfIndex(index)) == index);
    nyx::IIdTextEncodingPtr latin1 = nyx::CharsetToTextEncoding("ISO-8859-1");
    LINK_CHECK(latin1 && latin1->GetBytes("\xC3\xA9") == nyx::TIdBytes{0xE9});
  });
}
