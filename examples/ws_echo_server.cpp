// A WebSocket echo server on the server component: every text message goes
// back as text, every binary message as binary. With --broadcast every
// message goes to every connected client instead (the sender too). It also
// serves the built-in browser files (/nyxWebSockets.html is a test page).
// A text "close:N" (N a number) closes the connection with code N instead,
// so clients can see a server-side close.
//
//   ws_echo_server [--host 127.0.0.1] [--port 0 | N] [--deflate] [--broadcast] [--keep-alive]
//                  [--thread-pool N] [--tls CERT KEY | --cert CERT --key KEY] [--tls-version V]
//                  [--no-fan-out] [--write-timeout MS] [--spare-threads N] [--engine [THREADS]]
//                  [--work-op-threads N] [--release-interval S] [--release-max-waiting N]
//                  [--http2] [--push PATH=LINK[,LINK...]]
//                  [--log FILE]
//
// With a certificate and key every connection is TLS (wss:// and https://)
// through the component's SSL, with the same options: TLS 1.2 or 1.3 as the
// client offers, or the one --tls-version names.
//
// --write-timeout sets the time a connection's waiting output may stand
// still before it is dropped (the server's default otherwise).
// --spare-threads sets how many connection threads are kept made ahead
// (the server's default otherwise; 0 for none).
// --no-fan-out writes each broadcast on the thread that sends it (no helper
// threads), for measuring what they bring.
//
// --engine serves every connection from a few event-engine threads (THREADS,
// twice the processors in the process's CPU affinity mask by default) instead
// of a thread each; plain TCP only.
// --work-op-threads runs the connections' passes on N work-operation threads
// (each connection pinned to one) instead of on the engine threads.
// --release-interval sets the period of the deferred release of closed
// connections (the server's 60 s otherwise); --release-max-waiting the
// number of closed connections that brings it forward (1024 otherwise; 0: no
// bound).
//
// --http2 serves HTTP/2 as well: "h2" by ALPN with --tls, prior knowledge
// (the client's preface) without. --push makes a GET of PATH over HTTP/2
// promise the LINKs (--http2 only). Files of the built-in set (for example
// /nyxWebSockets.html) are answered on HTTP/2 streams too.
//
// --log appends the traffic to FILE: every byte each connection sends and
// receives, and the text of each message it receives ("<<--" lines).
//
// Other HTTP requests get the HTTP server's default answer (kept alive with
// --keep-alive).
//
// Prints the port it listens on as the first line of standard output and
// runs until standard input closes or it gets SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "examples/ServeUntilInputEnds.h"
#include "websocket/nyxWebSocket_FanOut.h"
#include "websocket/nyxWebSocket_Server.h"

using namespace nyx;

int main(int argc, char** argv) {
  examples::TListenArguments endpoint;
  bool deflate = false, broadcast = false, keepAlive = false, noFanOut = false, engine = false, http2 = false;
  std::vector<std::pair<std::string, std::vector<String>>> pushes;
  long pool = 0, writeTimeOut = 0, spares = -1, engineThreads = 0, workOpThreads = 0,
       releaseInterval = 0, releaseMaxWaiting = -1;
  std::string cert, key, logFile;
  TwsTLSVersions version = tlsUndefined;
  examples::TCommandLine line("ws_echo_server", "A WebSocket echo server; prints its port, serves until stdin closes.");
  endpoint.AddTo(line);
  line.Flag("--deflate", deflate, "offers permessage-deflate");
  line.Flag("--broadcast", broadcast, "sends every message to every client instead of echoing it");
  line.Flag("--keep-alive", keepAlive, "keeps plain HTTP connections open");
  line.Number("--thread-pool", pool, 0, 100000, "connection threads kept for reuse", "0: a thread per connection");
  line.Text("--tls", {&cert, &key}, "CERT KEY", "serves wss:// and https:// with this certificate and key",
            "plain TCP");
  line.Text("--cert", cert, "CERT", "the certificate (with --key)");
  line.Text("--key", key, "KEY", "the private key (with --cert)");
  line.Custom("--tls-version", "1.2|1.3", 1, "the one TLS version to speak", "1.2 and 1.3",
              [&version](char** v, std::string& error) {
                const std::string text = v[0];
                if (text == "1.2") version = tls1_2;
                else if (text == "1.3") version = tls1_3;
                else error = "'" + text + "' is not 1.2 or 1.3";
                return error.empty();
              });
  line.Flag("--no-fan-out", noFanOut, "writes each broadcast on the thread that sends it");
  line.Number("--write-timeout", writeTimeOut, 0, 86400000, "ms a client's waiting output may stand still",
              "0: the 5 s safety time-out");
  line.Number("--spare-threads", spares, 0, 1000, "connection threads kept started ahead of accepts",
              "as the server keeps them (2)");
  line.OptionalNumber("--engine", engine, engineThreads, 1, 64,
                      "serves connections from N event-engine threads, not a thread each",
                      "off; N left out: twice the processors in its CPU affinity mask");
  line.Number("--work-op-threads", workOpThreads, 0, 64, "with --engine: runs passes on N work-operation threads",
              "0: on the engine threads");
  line.Number("--release-interval", releaseInterval, 1, 3600, "s between frees of closed connections", "60");
  line.Number("--release-max-waiting", releaseMaxWaiting, 0, 10000000,
              "closed connections waiting for their free that bring it forward", "1024; 0: no bound");
  line.Flag("--http2", http2, "serves HTTP/2: h2 by ALPN with --tls, prior knowledge without");
  line.Custom("--push", "PATH=LINK[,LINK...]", 1, "an HTTP/2 GET of PATH promises the LINKs", "no pushes",
              [&pushes](char** v, std::string& error) {
                const std::string text = v[0];
                const size_t eq = text.find('=');
                if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
                  error = "'" + text + "' is not PATH=LINK[,LINK...]";
                  return false;
                }
                std::vector<String> links;
                for (size_t start = eq + 1; start <= text.size();) {
                  const size_t comma = std::min(text.find(',', start), text.size());
                  if (comma > start) links.push_back(text.substr(start, comma - start));
                  start = comma + 1;
                }
                pushes.emplace_back(text.substr(0, eq), links);
                return true;
              });
  line.Text("--log", logFile, "FILE", "appends the traffic, with the texts of received messages, to FILE");
  // A bare number is the port, as the benchmarks' servers take it.
  line.Positional("[PORT]", [&endpoint](const char* v, std::string& error) {
    long long port = 0;
    if (!examples::TCommandLine::ParseNumber(v, 0, 65535, port)) {
      error = "'" + std::string(v) + "' is not a whole number from 0 to 65535";
      return false;
    }
    endpoint.Port = uint16_t(port);
    return true;
  });
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;
  if (cert.empty() != key.empty()) return line.Refuse("--cert and --key go together");
  if (version != tlsUndefined && cert.empty()) return line.Refuse("--tls-version needs --tls CERT KEY");
  if (noFanOut) TnyxWSFanOut::Enabled = false;
  if (engine && pool > 0) return line.Refuse("--engine and --thread-pool exclude each other");
  if (workOpThreads > 0 && !engine) return line.Refuse("--work-op-threads needs --engine");
  if (!pushes.empty() && !http2) return line.Refuse("--push needs --http2");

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
  if (releaseInterval > 0) server->Optimizations()->ConnectionsFree()->Interval = int32_t(releaseInterval);
  if (releaseMaxWaiting >= 0) server->Optimizations()->ConnectionsFree()->MaxWaiting = int32_t(releaseMaxWaiting);
  // Connection threads kept for reuse instead of one new thread each.
  if (pool > 0) {
    server->ThreadPoolOptions()->PoolSize = int32_t(pool);
    server->SetThreadPool(true);
  }
  if (engine) {
    server->IOHandlerOptions()->IOHandlerType = iohIOCP;
    server->IOHandlerOptions()->IOCP()->IOCPThreads = int32_t(engineThreads);
    server->IOHandlerOptions()->IOCP()->WorkOpThreads = int32_t(workOpThreads);
  }
  server->Extensions()->PerMessage_Deflate()->Enabled = deflate;
  server->HTTP2Options()->Enabled = http2;
  for (const auto& [path, links] : pushes) server->PushPromiseAddPreLoadLinks(path, links);
  if (!logFile.empty()) {
    server->LogFile()->Enabled = true;
    server->LogFile()->FileName = logFile;
  }
  if (!cert.empty()) {
    server->SSLOptions()->CertFile = cert;
    server->SSLOptions()->KeyFile = key;
    server->SSLOptions()->Version = version;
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
  return examples::ServeUntilInputEnds("ws_echo_server", endpoint, server);
}
