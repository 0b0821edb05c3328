// Digests and HMAC with the crypto hooks at their built-in defaults.
#include "toolkit/nyxIdHMAC.h"
#include "toolkit/nyxIdHashMessageDigest.h"
#include "toolkit/nyxIdHashSHA.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TIdHashMessageDigest5 md5;
    // The comparison is case-sensitive, so the digest must come back in upper-case hex.
    LINK_CHECK(md5.HashStringAsHex("abc") == "900150983CD24FB0D6963F7D28E17F72");
    nyx::TIdHashSHA1 sha1;
    LINK_CHECK(sha1.HashStringAsHex("abc") == "A9993E364706816ABA3E25717850C26C9CD0D89D");
    nyx::TIdHMACSHA1 hmac;
    hmac.SetKey(nyx::TIdBytes{'k', 'e', 'y'});
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // The braces pass a pointer and a length into text, so text has to stay alive during the call.
    nyx::TIdBytes mac = hmac.HashValue({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    // The size test runs first and keeps index 19 in range.
    LINK_CHECK(mac.size() == 20 && mac[0] == 0xDE && mac[19] == 0xD9);  // de7c9b85...2d1a3cd9
  });
}
