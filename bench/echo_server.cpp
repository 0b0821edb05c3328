// Example: a line echo server on TIdTCPServer, listening on 127.0.0.1 only.
//
//   echo_server [port]     (port 0 or none: the system picks one)
//
// Prints the port, serves until SIGINT or SIGTERM, then deactivates and
// prints how long stopping took with the clients still connected.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "framework/nyxIdTCPServer.h"
#include "platform/Threads.h"

using namespace nyx;

namespace {
volatile std::sig_atomic_t GStop = 0;
void OnSignal(int) { GStop = 1; }
}  // namespace

int main(int argc, char** argv) {
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  auto* server = new TIdTCPServer(nullptr);
  server->SetName("Echo");
  server->ListenQueue = 1024;
  TIdSocketHandle* b = server->Bindings()->Add();
  b->SetIP("127.0.0.1");
  b->SetPort(uint16_t(port));
  server->OnExecute = [](TIdContext* c) {
    TIdIOHandler* io = c->Connection()->IOHandler();
    io->WriteLn(io->ReadLn());
  };
  try {
    server->SetActive(true);
  } catch (const Exception& e) {
    std::fprintf(stderr, "cannot listen: %s\n", e.what());
    server->Free();
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", unsigned(b->Port()));
  std::fflush(stdout);
  while (!GStop) CheckSynchronize(100);

  const int32_t clients = server->Contexts()->Count();
  const uint64_t t0 = GetTickCount64();
  server->SetActive(false);
  std::printf("stopped with %d clients connected in %llu ms\n", clients,
              static_cast<unsigned long long>(GetTickCount64() - t0));
  server->Free();
  return 0;
}
