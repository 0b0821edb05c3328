// The socket stack made through its factory, without any component.
#include "framework/nyxIdStack.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TIdStack::IncUsage();
    LINK_CHECK(nyx::StackInstance() != nullptr);
    LINK_CHECK(nyx::StackInstance()->LookupHostAddress("127.0.0.1", nyx::Id_IPv4) == "127.0.0.1");
    LINK_CHECK(nyx::StackInstance()->HostToNetwork(uint16_t(0x1234)) == 0x3412);
    nyx::TIdStack::DecUsage();
    LINK_CHECK(nyx::TIdStack::UsageCount() == 0);
  });
}
