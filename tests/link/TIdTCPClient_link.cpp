// A program that uses only the TCP client: its implicit I/O handler must come
// from the registry without any other component linked in.
#include <thread>

#include "framework/nyxIdTCPClient.h"
#include "platform/Owned.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyxlink::TLoopbackListener listener;
    std::string answer;
    std::jthread peer([&] {
      int fd = listener.Accept();
      if (fd < 0) return;
      nyxlink::SendText(fd, "hello\r\n");
      answer = nyxlink::RecvLine(fd);
      ::close(fd);
    });
    auto client = nyx::MakeOwned<nyx::TIdTCPClient>(nullptr);
    client->SetHost("127.0.0.1");
    client->SetPort(listener.Port());
    client->SetReadTimeout(10000);
    client->Connect();
    LINK_CHECK(client->IOHandler()->ReadLn() == "hello");
    client->IOHandler()->WriteLn("bye");
    client->Disconnect();
    peer.join();
    LINK_CHECK(answer == "bye");
  });
}
