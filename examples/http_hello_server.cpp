// An HTTP/1.1 server that answers every GET, HEAD and POST with "hello" as
// text/plain on kept connections: the server side of the HTTP load
// benchmark (bench/http_load_compare.py).
//
//   http_hello_server [--host 127.0.0.1] [--port 0 | N] [--engine [THREADS]]
//
// --engine serves the connections from a few event-engine threads (THREADS,
// twice the processors by default) instead of a thread each.
//
// Prints the port it listens on as the first line of standard output and
// runs until standard input closes or it gets SIGINT or SIGTERM.
#include "examples/ServeUntilInputEnds.h"
#include "framework/nyxFw_IOHandler_IO_Server_IOCP.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "http/nyxIdHTTPServer.h"

using namespace nyx;

int main(int argc, char** argv) {
  examples::TListenArguments endpoint;
  examples::TCommandLine line("http_hello_server", "Answers every request with \"hello\"; prints its port, serves until stdin closes.");
  endpoint.AddTo(line);
  bool engine = false;
  long engineThreads = 0;
  line.OptionalNumber("--engine", engine, engineThreads, 1, 64,
                      "serves connections from N event-engine threads, not a thread each",
                      "off; N: twice the processors");
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;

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
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
    r->ContentText = "hello";
    r->SetContentType("text/plain");
  };
  return examples::ServeUntilInputEnds("http_hello_server", endpoint, server);
}
