// A socket handle on its own: bind to a port the system picks, listen,
// accept a client.
#include "framework/nyxIdSocketHandle.h"
#include "platform/Owned.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TIdStack::IncUsage();
    {
      auto listener = nyx::MakeOwned<nyx::TIdSocketHandle>();
      listener->SetIP("127.0.0.1");
      listener->SetPort(0);
      listener->AllocateSocket();
      listener->Bind();
      listener->Listen();
      LINK_CHECK(listener->Port() != 0);
      int fd = nyxlink::ConnectLoopback(listener->Port());
      LINK_CHECK(fd >= 0);
      auto peer = nyx::MakeOwned<nyx::TIdSocketHandle>();
      LINK_CHECK(peer->Accept(listener->Handle()));
      LINK_CHECK(peer->PeerIP() == "127.0.0.1");
      ::close(fd);
    }
    nyx::TIdStack::DecUsage();
  });
}
