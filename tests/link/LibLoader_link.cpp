// The library loader knows the built-in socket provider without any start-up
// registration.
#include "platform/LibLoader.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::HMODULE ws = nyx::LoadLibrary("ws2_32.dll");
    LINK_CHECK(ws != nullptr);
    LINK_CHECK(nyx::GetProcAddress(ws, "socket") != nullptr);
    LINK_CHECK(nyx::FreeLibrary(ws));
  });
}
