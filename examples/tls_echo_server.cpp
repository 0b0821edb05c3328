// A TLS 1.3 echo server on TIdTCPServer: every connection starts TLS at
// once and gets back whatever bytes it sends, in the pieces they arrive in
// (no lines). The server side of the TLS benchmark (bench/tls_load_compare.py).
//
//   tls_echo_server --cert FILE --key FILE [--host 127.0.0.1] [--port 0 | N] [--thread-pool N]
//
// Prints the port it listens on as the first line of standard output and
// runs until standard input closes or it gets SIGINT or SIGTERM.
#include <string>

#include "examples/ServeUntilInputEnds.h"
#include "framework/nyxIdSchedulerOfThreadPool.h"
#include "framework/nyxIdTCPServer.h"
#include "toolkit/nyxIdSSLOpenSSL.h"

using namespace nyx;

int main(int argc, char** argv) {
  examples::TListenArguments endpoint;
  std::string cert, key;
  long pool = 0;
  examples::TCommandLine line("tls_echo_server",
                              "A TLS 1.3 echo server (bytes, not lines); prints its port, serves until stdin closes.");
  endpoint.AddTo(line);
  line.Text("--cert", cert, "FILE", "the certificate (required)");
  line.Text("--key", key, "FILE", "the private key (required)");
  line.Number("--thread-pool", pool, 0, 100000, "connection threads kept for reuse", "0: a thread per connection");
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;
  if (cert.empty() || key.empty()) return line.Refuse("--cert and --key are required");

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
  return examples::ServeUntilInputEnds("tls_echo_server", endpoint, server);
}
