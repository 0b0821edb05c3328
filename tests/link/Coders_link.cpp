// The MIME (Base64) coder through its class-level front ends.
#include "toolkit/nyxIdCoderMIME.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    LINK_CHECK(nyx::TIdEncoderMIME::EncodeString("nyx!") == "bnl4IQ==");
    LINK_CHECK(nyx::TIdDecoderMIME::DecodeString("bnl4IQ==") == "nyx!");
  });
}
