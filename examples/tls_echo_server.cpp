// A TLS 1.3 echo server on TIdTCPServer: every connection starts TLS at
// once and gets back whatever bytes it sends, in the pieces they arrive in
// (no lines). The server side of the TLS benchmark (bench/tls_load_compare.py).
//
//   tls_echo_server --cert FILE --key FILE [--host 127.0.0.1] [--port 0 | N] [--thread-pool N]
//
// Prints the port it listens on as the first line of standard output and
// runs until standard input closes or it gets SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "examples/ServeUntilInputEnds.h"
#include "framework/nyxIdSchedulerOfThreadPool.h"
#include "framework/nyxIdTCPServer.h"
#include "toolkit/nyxIdSSLOpenSSL.h"

using namespace nyx;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: tls_echo_server --cert FILE --key FILE [--host IP] [--port N] [--thread-pool N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  examples::TListenArguments endpoint;
  std::string cert, key;
  long pool = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (endpoint.Take(argc, argv, i))
      continue;
    if (a == "--cert" && i + 1 < argc)
      cert = argv[++i];
    else if (a == "--key" && i + 1 < argc)
      key = argv[++i];
    else if (a == "--thread-pool" && i + 1 < argc)
      pool = std::strtol(argv[++i], nullptr, 10);
    else
      return Usage();
  }
  if (!endpoint.PortValid() || pool < 0 || cert.empty() || key.empty()) return Usage();

  auto* server = new TIdTCPServer(nullptr);
  endpoint.Bind(server);
  // Hundreds of clients handshaking at once must not overflow the backlog.
  server->ListenQueue = 1024;
  // The session tickets and the first echo leave in separate writes: with
  // Nagle the echo would wait for the client's delayed acknowledgement.
  server->UseNagle = false;
  auto* tls = new TIdServerIOHandlerSSLOpenSSL(server);
  tls->SSLOptions()->SetMethod(sslvTLSv1_3);
  tls->SSLOptions()->CertFile = cert;
  tls->SSLOptions()->KeyFile = key;
  server->SetIOHandler(tls);
  if (pool > 0) {
    auto* scheduler = new TIdSchedulerOfThreadPool(server);
    scheduler->PoolSize = int32_t(pool);
    server->SetScheduler(scheduler);
  }
  // The handshake runs on the connection's own thread.
  server->OnConnect = [](TIdContext* c) {
    static_cast<TIdSSLIOHandlerSocketBase*>(c->Connection()->IOHandler())->SetPassThrough(false);
  };
  // Echoes what has arrived as one write; waits for more when nothing has.
  server->OnExecute = [](TIdContext* c) {
    TIdIOHandler* io = c->Connection()->IOHandler();
    TIdBuffer* in = io->InputBuffer();
    if (in->Size() == 0) io->FillInputBuffer();
    const std::span<const uint8_t> got = in->View();
    io->Write(got);
    in->Remove(int32_t(got.size()));
  };
  return examples::ServeUntilInputEnds("tls_echo_server", server);
}
