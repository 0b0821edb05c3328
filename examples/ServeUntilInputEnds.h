// The run loop the example servers share: activate, print the bound port as
// the first line of standard output, and serve until standard input closes
// or SIGINT or SIGTERM arrives (they interrupt the wait on standard input).
#pragma once

#include <csignal>
#include <cstdio>

#include "platform/SysUtils.h"

namespace nyx::examples {

inline void QuitSignal(int) {}

// Returns the program's exit code; frees aServer (a TCP server or a
// WebSocket server component).
template <class TServer>
int ServeUntilInputEnds(const char* aProgram, TServer* aServer) {
  struct sigaction quit {};
  quit.sa_handler = QuitSignal;
  sigaction(SIGINT, &quit, nullptr);
  sigaction(SIGTERM, &quit, nullptr);
  try {
    aServer->SetActive(true);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", aProgram, e.what());
    aServer->Free();
    return 1;
  }
  std::printf("%u\n", unsigned(aServer->Bindings()->Items(0)->Port()));
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  aServer->SetActive(false);
  aServer->Free();
  return 0;
}

}  // namespace nyx::examples
