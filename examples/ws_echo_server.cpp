// A WebSocket echo server on the server component: every text message goes
// back as text, every binary message as binary. With --broadcast every
// message goes to every connected client instead (the sender too). It also
// serves the built-in browser files (/nyxWebSockets.html is a test page).
// A text "close:N" (N a number) closes the connection with code N instead,
// so clients can see a server-side close.
//
//   ws_echo_server [--host 127.0.0.1] [--port 0 | N] [--deflate] [--broadcast] [--keep-alive]
//                  [--thread-pool N] [--tls CERT KEY | --cert CERT --key KEY] [--no-fan-out]
//                  [--write-timeout MS] [--spare-threads N]
//
// With a certificate and key every connection is TLS 1.3 (wss:// and
// https://) through the component's SSL, with the same options.
//
// --write-timeout sets the time a connection's waiting output may stand
// still before it is dropped (the server's default otherwise).
// --spare-threads sets how many connection threads are kept made ahead
// (the server's default otherwise; 0 for none).
// --no-fan-out writes each broadcast on the thread that sends it (no helper
// threads), for measuring what they bring.
//
// Other HTTP requests get the HTTP server's default answer (kept alive with
// --keep-alive).
//
// Prints the port it listens on as the first line of standard output and
// runs until standard input closes or it gets SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "examples/ServeUntilInputEnds.h"
#include "websocket/nyxWebSocket_FanOut.h"
#include "websocket/nyxWebSocket_Server.h"

using namespace nyx;

namespace {

int Usage(FILE* aOut = stderr, int aCode = 2) {
  std::fprintf(aOut,
               "usage: ws_echo_server [--host IP] [--port N] [--deflate] [--broadcast] [--keep-alive] [--thread-pool N]"
               " [--tls CERT KEY | --cert CERT --key KEY] [--no-fan-out] [--write-timeout MS] [--spare-threads N]\n"
               "defaults: --host 127.0.0.1, --port 0 (picked), no deflate, echo (not broadcast), --thread-pool 0"
               " (a thread per connection), plain TCP, fan-out on, --write-timeout 0 (the 5 s safety time-out),"
               " --spare-threads as the server keeps them (2)\n");
  return aCode;
}

// A whole non-negative decimal number, or -1.
long Count(const char* aText) {
  char* end = nullptr;
  const long v = std::strtol(aText, &end, 10);
  return *aText && end && !*end && v >= 0 ? v : -1;
}

}  // namespace

int main(int argc, char** argv) {
  examples::TListenArguments endpoint;
  bool deflate = false, broadcast = false, keepAlive = false;
  long pool = 0, writeTimeOut = 0, spares = -1;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (endpoint.Take(argc, argv, i))
      continue;
    if (a == "--help" || a == "-h")
      return Usage(stdout, 0);
    if (a == "--deflate")
      deflate = true;
    else if (a == "--broadcast")
      broadcast = true;
    else if (a == "--keep-alive")
      keepAlive = true;
    else if (a == "--no-fan-out")
      TnyxWSFanOut::Enabled = false;
    else if (a == "--thread-pool" && i + 1 < argc) {
      if ((pool = Count(argv[++i])) < 0) return Usage();
    } else if (a == "--write-timeout" && i + 1 < argc) {
      if ((writeTimeOut = Count(argv[++i])) < 0) return Usage();
    } else if (a == "--spare-threads" && i + 1 < argc) {
      if ((spares = Count(argv[++i])) < 0) return Usage();
    }
    else if (a == "--tls" && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else if (a == "--cert" && i + 1 < argc)
      cert = argv[++i];
    else if (a == "--key" && i + 1 < argc)
      key = argv[++i];
    else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos)
      endpoint.Port = std::strtol(a.c_str(), nullptr, 10);
    else
      return Usage();
  }
  if (!endpoint.PortValid() || cert.empty() != key.empty()) return Usage();

  auto* server = new TnyxWSHTTPServer();
  endpoint.Bind(server);
  server->SetNotifyEvents(neNoSync);
  server->Options()->ValidateUTF8 = true;
  server->Options()->CleanDisconnect = true;
  server->Options()->RaiseDisconnectExceptions = false;
  server->Options()->HTMLFiles = true;
  server->SetKeepAlive(keepAlive);
  if (writeTimeOut > 0) server->Options()->WriteTimeOut = int32_t(writeTimeOut);
  if (spares >= 0) server->HTTPServer()->SpareThreads = int32_t(spares);
  // Connection threads kept for reuse instead of one new thread each.
  if (pool > 0) {
    server->ThreadPoolOptions()->PoolSize = int32_t(pool);
    server->SetThreadPool(true);
  }
  server->Extensions()->PerMessage_Deflate()->Enabled = deflate;
  if (!cert.empty()) {
    server->SSLOptions()->CertFile = cert;
    server->SSLOptions()->KeyFile = key;
    server->SSLOptions()->Version = tls1_3;
    server->SetSSL(true);
  }
  if (broadcast) {
    server->OnMessage = [server](TnyxWSConnection*, const String& text) { server->Broadcast(text); };
    server->OnBinary = [server](TnyxWSConnection*, TMemoryStream* data) {
      server->Broadcast(data, "", "", "", "", 0, stmNone);
    };
  } else {
    server->OnMessage = [](TnyxWSConnection* c, const String& text) {
      if (text.starts_with("close:") && text.size() > 6 && text.find_first_not_of("0123456789", 6) == String::npos)
        c->Disconnect(int32_t(std::strtol(text.c_str() + 6, nullptr, 10)));
      else
        c->WriteData(text);
    };
    server->OnBinary = [](TnyxWSConnection* c, TMemoryStream* data) { c->WriteData(data); };
  }
  return examples::ServeUntilInputEnds("ws_echo_server", server);
}
