// A TCP server whose connections run on a pooled scheduler.
#include "framework/nyxIdSchedulerOfThreadPool.h"
#include "framework/nyxIdTCPServer.h"
#include "platform/Owned.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    auto server = nyx::MakeOwned<nyx::TIdTCPServer>(nullptr);
    auto* pool = new nyx::TIdSchedulerOfThreadPool(server.get());
    server->SetScheduler(pool);
    nyx::TIdSocketHandle* binding = server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    // Port 0 lets the system pick, so the real port is read from the binding only after the server
    // is active.
    binding->SetPort(0);
    // Each call answers one line: "there" comes back as "there back", and RecvLine drops the CR LF
    // before the comparison.
    server->OnExecute = [](nyx::TIdContext* c) {
      nyx::TIdIOHandler* io = c->Connection()->IOHandler();
      io->WriteLn(io->ReadLn() + " back");
    };
    server->SetActive(true);
    for (int round = 0; round < 2; ++round) {  // the second reuses a pooled thread
      int fd = nyxlink::ConnectLoopback(binding->Port());
      LINK_CHECK(fd >= 0);
      LINK_CHECK(nyxlink::SendText(fd, "there\r\n"));
      LINK_CHECK(nyxlink::RecvLine(fd) == "there back");
      ::close(fd);
    }
    // Stops the server while pool and binding still exist, before the owner releases it.
    server->SetActive(false);
  });
}
