// An HTTP/1.1 server that answers every GET, HEAD and POST with "hello" as
// text/plain on kept connections: the server side of the HTTP load
// benchmark (bench/http_load_compare.py).
//
//   http_hello_server [--host 127.0.0.1] [--port 0 | N]
//
// Prints the port it listens on as the first line of standard output and
// runs until standard input closes or it gets SIGINT or SIGTERM.
#include "examples/ServeUntilInputEnds.h"
#include "http/nyxIdHTTPServer.h"

using namespace nyx;

int main(int argc, char** argv) {
  examples::TListenArguments endpoint;
  examples::TCommandLine line("http_hello_server", "Answers every request with \"hello\"; prints its port, serves until stdin closes.");
  endpoint.AddTo(line);
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;

  auto* server = new TIdHTTPServer();
  endpoint.Bind(server);
  server->KeepAlive = true;
  // A thousand clients connecting at once must not overflow the backlog.
  server->ListenQueue = 1024;
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
    r->ContentText = "hello";
    r->SetContentType("text/plain");
  };
  return examples::ServeUntilInputEnds("http_hello_server", endpoint, server);
}
