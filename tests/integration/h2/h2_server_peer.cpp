// The WebSocket HTTP server with HTTP/2 on, for the HTTP/2 peer tests:
//
//   h2_server_peer [--engine] [--tls CERT KEY] [--root DIR] [--stall MS] [--basic USER:PASS]
//
// On 127.0.0.1, a port the system picks (printed first). Answers:
//   /size/N     N octets ("0123456789" repeated) as text/plain
//   /throw      the handler raises (a 500 on the stream)
//   /echo       the request's method, document, query and body
//   /pushed.css, /pushed.js  small files the push list names for "/"
//   /own/text, /own/head, /own/stream, /own/pieces  the handler writes its
//               answer itself: WriteContent; WriteHeader then WriteContent;
//               a 300000-octet content stream after WriteHeader; a length
//               of 10 and two WriteContent of 5
//   anything else "hello"
// A GET of "/" promises /pushed.css and /pushed.js. --root serves files
// from DIR first; --stall sets the zero-window stall time-out; --basic
// requires Basic credentials. Each request is also printed to stdout as
// "REQ <stream> <push> <document>". Ends when stdin closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "websocket/nyxWebSocket_Server.h"

using namespace nyx;

int main(int argc, char** argv) {
  bool engine = false;
  std::string cert, key, root, basic;
  long stall = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--engine") == 0) engine = true;
    else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) root = argv[++i];
    else if (std::strcmp(argv[i], "--stall") == 0 && i + 1 < argc) stall = std::strtol(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--basic") == 0 && i + 1 < argc) basic = argv[++i];
  }
  std::mutex out;
  auto* server = new TnyxWSHTTPServer();
  auto* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  server->SetNotifyEvents(neNoSync);
  server->Options()->RaiseDisconnectExceptions = false;
  server->HTTP2Options()->Enabled = true;
  if (!root.empty()) server->SetDocumentRoot(root);
  if (engine) server->IOHandlerOptions()->IOHandlerType = iohIOCP;
  if (!cert.empty()) {
    server->SSLOptions()->CertFile = cert;
    server->SSLOptions()->KeyFile = key;
    server->SetSSL(true);
  }
  if (!basic.empty()) {
    server->Authentication()->Enabled = true;
    server->Authentication()->Basic()->Enabled = true;
    server->Authentication()->AuthUsers()->Add(StringReplace(basic, ":", "=", {}));
  }
  server->PushPromiseAddPreLoadLinks("/", {"/pushed.css", "/pushed.js"});
  server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    {
      std::lock_guard guard(out);
      std::printf("REQ %s %s\n", q->Command.c_str(), q->Document.c_str());
      std::fflush(stdout);
    }
    const String& doc = q->Document;
    r->SetContentType("text/plain");
    if (doc.starts_with("/size/")) {
      const long n = std::strtol(doc.c_str() + 6, nullptr, 10);
      String body;
      for (long i = 0; i < n; ++i) body.push_back(char('0' + i % 10));
      r->ContentText = body;
    } else if (doc == "/throw") {
      throw Exception("handler failed");
    } else if (doc == "/echo") {
      String body;
      if (q->PostStream && q->PostStream->Size() > 0) {
        body.resize(size_t(q->PostStream->Size()));
        q->PostStream->SetPosition(0);
        q->PostStream->ReadBuffer(body.data(), int64_t(body.size()));
      }
      r->ContentText = q->Command + " " + q->Document + " " + q->QueryParams + " " + body;
    } else if (doc == "/own/text") {
      r->ContentText = "own text";
      r->WriteContent();
    } else if (doc == "/own/head") {
      r->ContentText = "own head";
      r->WriteHeader();
      r->WriteContent();
    } else if (doc == "/own/stream") {
      String body;
      for (long i = 0; i < 300000; ++i) body.push_back(char('0' + i % 10));
      r->SetContentStream(new TStringStream(body));
      r->WriteHeader();
      r->WriteContent();
    } else if (doc == "/own/pieces") {
      r->SetContentLength(10);
      r->WriteHeader();
      r->ContentText = "01234";
      r->WriteContent();
      r->ContentText = "56789";
      r->WriteContent();
    } else if (doc == "/pushed.css") {
      r->SetContentType("text/css");
      r->ContentText = "body{}";
    } else if (doc == "/pushed.js") {
      r->SetContentType("text/javascript");
      r->ContentText = "var pushed=1;";
    } else {
      r->ContentText = "hello";
    }
  };
  server->SetActive(true);
  if (stall > 0) {
    // Applied to each session as it is configured.
    server->OnTCPConnect = [stall](TnyxWSConnection* c, bool&) {
      if (auto* h2 = dynamic_cast<TnyxWSConnection_Base_HTTP2*>(c)) h2->HTTP2StallTimeOut = int32_t(stall);
    };
  }
  std::printf("%u\n", unsigned(server->Bindings()->Items(0)->Port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->SetActive(false);
  server->Free();
  return 0;
}
