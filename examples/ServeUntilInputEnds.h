// What the example servers share: the --host and --port options, and the
// run loop: activate, print the bound port as the first line of standard
// output, and serve until standard input closes or SIGINT or SIGTERM arrives
// (they interrupt the wait on standard input).
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "examples/CommandLine.h"
#include "platform/SysUtils.h"

namespace nyx::examples {

// --host IP (127.0.0.1) and --port N (0: the system picks).
struct TListenArguments {
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;

  void AddTo(TCommandLine& aLine) {
    aLine.Address("--host", Host, "the address to listen on");
    aLine.Number("--port", Port, 0, 65535, "the port to listen on", "0: the system picks one");
  }
  // A binding of aServer (a TCP server or a WebSocket server component) there.
  template <class TServer>
  void Bind(TServer* aServer) const {
    auto* binding = aServer->Bindings()->Add();
    binding->SetIP(Host);
    binding->SetPort(Port);
  }
  std::string Address() const {
    return (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
  }
};

inline void QuitSignal(int) {}

// An active aServer: prints its port as the first line of standard output
// and serves until standard input closes; frees aServer and returns 0.
template <class TServer>
int ServeActiveUntilInputEnds(TServer* aServer) {
  std::printf("%u\n", unsigned(aServer->Bindings()->Items(0)->Port()));
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  aServer->SetActive(false);
  aServer->Free();
  return 0;
}

// Returns the program's exit code; frees aServer (a TCP server or a
// WebSocket server component).
template <class TServer>
int ServeUntilInputEnds(const char* aProgram, const TListenArguments& aEndpoint, TServer* aServer) {
  struct sigaction quit {};
  quit.sa_handler = QuitSignal;
  sigaction(SIGINT, &quit, nullptr);
  sigaction(SIGTERM, &quit, nullptr);
  try {
    aServer->SetActive(true);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", aProgram, aEndpoint.Address().c_str(),
                 ExceptionText(e).c_str());
    aServer->Free();
    return 1;
  }
  return ServeActiveUntilInputEnds(aServer);
}

}  // namespace nyx::examples
