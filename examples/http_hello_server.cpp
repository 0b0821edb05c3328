// An HTTP/1.1 server that answers every GET, HEAD and POST with "hello" as
// text/plain on kept connections: the server side of the HTTP load
// benchmark (bench/http_load_compare.py).
//
//   http_hello_server [--host 127.0.0.1] [--port 0 | N] [--engine [THREADS]]
//                     [--http2 [--tls CERT KEY]] [--sleep]
//
// --engine serves the connections from a few event-engine threads (THREADS,
// twice the processors in the process's CPU affinity mask by default) instead
// of a thread each.
//
// --http2 serves HTTP/2 beside HTTP/1.1 on the WebSocket server component,
// which holds the HTTP/2 session (the plain HTTP server has none): "h2" by
// ALPN with --tls, prior knowledge (the client's preface) without.
//
// --sleep makes a GET of /sleepN wait N ms before it answers, as a handler
// that blocks (bench/http_slow_handler.py).
//
// Prints the port it listens on as the first line of standard output and
// runs until standard input closes or it gets SIGINT or SIGTERM.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "examples/ServeUntilInputEnds.h"
#include "framework/nyxFw_IOHandler_IO_Server_IOCP.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "http/nyxIdHTTPServer.h"
#include "websocket/nyxWebSocket_Server.h"

using namespace nyx;

int main(int argc, char** argv) {
  examples::TListenArguments endpoint;
  examples::TCommandLine line("http_hello_server", "Answers every request with \"hello\"; prints its port, serves until stdin closes.");
  endpoint.AddTo(line);
  bool engine = false;
  long engineThreads = 0;
  line.OptionalNumber("--engine", engine, engineThreads, 1, 64,
                      "serves connections from N event-engine threads, not a thread each",
                      "off; N left out: twice the processors in its CPU affinity mask");
  bool http2 = false;
  std::string cert, key;
  line.Flag("--http2", http2, "serves HTTP/2 too: h2 by ALPN with --tls, prior knowledge without");
  line.Text("--tls", {&cert, &key}, "CERT KEY", "serves https:// with this certificate and key (with --http2)",
            "plain TCP");
  bool sleeps = false;
  line.Flag("--sleep", sleeps, "a GET of /sleepN waits N ms before it answers");
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;
  if (!cert.empty() && !http2) return line.Refuse("--tls needs --http2");
  const auto hello = [sleeps](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    if (sleeps && q->Document.rfind("/sleep", 0) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(q->Document.c_str() + 6)));
    r->ContentText = "hello";
    r->SetContentType("text/plain");
  };
  if (http2) {
    auto* server = new TnyxWSHTTPServer();
    endpoint.Bind(server);
    server->SetNotifyEvents(neNoSync);
    server->SetKeepAlive(true);
    server->Options()->JavascriptFiles = false;
    server->HTTP2Options()->Enabled = true;
    if (engine) {
      server->IOHandlerOptions()->IOHandlerType = iohIOCP;
      server->IOHandlerOptions()->IOCP()->IOCPThreads = int32_t(engineThreads);
    }
    if (!cert.empty()) {
      server->SSLOptions()->CertFile = cert;
      server->SSLOptions()->KeyFile = key;
      server->SetSSL(true);
    }
    server->OnCommandGet = hello;
    return examples::ServeUntilInputEnds("http_hello_server", endpoint, server);
  }

  auto* server = new TIdHTTPServer();
  endpoint.Bind(server);
  server->KeepAlive = true;
  // A thousand clients connecting at once must not overflow the backlog.
  server->ListenQueue = 1024;
  if (engine) {
    auto* scheduler = new TnyxIdSchedulerOfIO(server);
    auto* io = new TnyxIdServerIOHandlerIOCP(server);
    io->SetThreads(int32_t(engineThreads));
    // A client that connects and never sends is dropped as a slow head is.
    io->FirstInputTimeOut = server->HeadTimeOut;
    server->SetScheduler(scheduler);
    server->SetIOHandler(io);
  }
  server->OnCommandGet = hello;
  return examples::ServeUntilInputEnds("http_hello_server", endpoint, server);
}
