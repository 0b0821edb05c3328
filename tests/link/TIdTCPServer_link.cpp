// A program that uses only the TCP server: its implicit scheduler and server
// I/O handler, and the client handler of every accepted socket.
#include "framework/nyxIdTCPServer.h"
#include "platform/Owned.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    auto server = nyx::MakeOwned<nyx::TIdTCPServer>(nullptr);
    nyx::TIdSocketHandle* binding = server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    server->OnExecute = [](nyx::TIdContext* c) {
      nyx::TIdIOHandler* io = c->Connection()->IOHandler();
      io->WriteLn("echo " + io->ReadLn());
    };
    server->SetActive(true);
    int fd = nyxlink::ConnectLoopback(binding->Port());
    LINK_CHECK(fd >= 0);
    LINK_CHECK(nyxlink::SendText(fd, "ping\r\n"));
    std::string answer = nyxlink::RecvLine(fd);
    ::close(fd);
    server->SetActive(false);
    LINK_CHECK(answer == "echo ping");
  });
}
