// A TLS 1.3 echo server on TIdTCPServer: every connection starts TLS at
// once and gets back whatever bytes it sends, in the pieces they arrive in
// (no lines). The server side of the TLS benchmark (bench/tls_load_compare.py).
//
//   tls_echo_server --cert FILE --key FILE [--host 127.0.0.1] [--port 0 | N] [--thread-pool N]
//                   [--engine [THREADS]]
//
// --engine serves the connections from a few event-engine threads (THREADS,
// twice the processors in the process's CPU affinity mask by default) instead
// of a thread each.
//
// Prints the port it listens on as the first line of standard output and
// runs until standard input closes or it gets SIGINT or SIGTERM.
#include <string>

#include "examples/ServeUntilInputEnds.h"
#include "framework/nyxIdSchedulerOfThreadPool.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdTCPServer.h"
#include "toolkit/nyxFw_IOHandler_IO_Server_OpenSSL_IOCP.h"
#include "toolkit/nyxIdSSLOpenSSL.h"

using namespace nyx;

int main(int argc, char** argv) {
  examples::TListenArguments endpoint;
  std::string cert, key;
  long pool = 0, engineThreads = 0;
  bool engine = false;
  examples::TCommandLine line("tls_echo_server",
                              "A TLS 1.3 echo server (bytes, not lines); prints its port, serves until stdin closes.");
  endpoint.AddTo(line);
  line.Text("--cert", cert, "FILE", "the certificate (required)");
  line.Text("--key", key, "FILE", "the private key (required)");
  line.Number("--thread-pool", pool, 0, 100000, "connection threads kept for reuse", "0: a thread per connection");
  line.OptionalNumber("--engine", engine, engineThreads, 1, 64,
                      "serves connections from N event-engine threads, not a thread each",
                      "off; N left out: twice the processors in its CPU affinity mask");
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;
  if (cert.empty() || key.empty()) return line.Refuse("--cert and --key are required");
  if (engine && pool > 0) return line.Refuse("--engine and --thread-pool exclude each other");

  auto* server = new TIdTCPServer(nullptr);
  endpoint.Bind(server);
  // Hundreds of clients handshaking at once must not overflow the backlog.
  server->ListenQueue = 1024;
  // The session tickets and the first echo leave in separate writes: with
  // Nagle the echo would wait for the client's delayed acknowledgement.
  server->UseNagle = false;
  // Echoes what has arrived as one write.
  static constexpr auto echo = [](TIdIOHandler* io) {
    TIdBuffer* in = io->InputBuffer();
    const std::span<const uint8_t> got = in->View();
    if (got.empty()) return;
    io->Write(got);
    in->Remove(int32_t(got.size()));
  };
  TIdServerIOHandlerSSLOpenSSL* tls = nullptr;
  if (engine) {
    auto* io = new TnyxIdServerIOHandlerOpenSSLIOCP(server);
    io->SetThreads(int32_t(engineThreads));
    server->SetScheduler(new TnyxIdSchedulerOfIO(server));
    tls = io;
    // One run per readiness notice, on what its receive brought (the engine
    // runs the task again while plaintext waits).
    server->OnExecute = [](TIdContext* c) {
      TIdIOHandler* io = c->Connection()->IOHandler();
      io->CheckForDataOnSource(0);
      echo(io);
    };
  } else {
    tls = new TIdServerIOHandlerSSLOpenSSL(server);
    if (pool > 0) {
      auto* scheduler = new TIdSchedulerOfThreadPool(server);
      scheduler->PoolSize = int32_t(pool);
      server->SetScheduler(scheduler);
    }
    // The handshake runs on the connection's own thread.
    server->OnConnect = [](TIdContext* c) {
      static_cast<TIdSSLIOHandlerSocketBase*>(c->Connection()->IOHandler())->SetPassThrough(false);
    };
    // Waits for more when nothing has arrived.
    server->OnExecute = [](TIdContext* c) {
      TIdIOHandler* io = c->Connection()->IOHandler();
      if (io->InputBuffer()->Size() == 0) io->FillInputBuffer();
      echo(io);
    };
  }
  tls->SSLOptions()->SetMethod(sslvTLSv1_3);
  tls->SSLOptions()->CertFile = cert;
  tls->SSLOptions()->KeyFile = key;
  server->SetIOHandler(tls);
  return examples::ServeUntilInputEnds("tls_echo_server", endpoint, server);
}
