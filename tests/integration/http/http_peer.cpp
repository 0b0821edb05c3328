// The HTTP server (TIdHTTPServer) for the python interop test: on 127.0.0.1
// at the port in argv[1] (0: the system picks; the port is printed), with
// "keep-alive" and "sessions" (auto-started, 60 s) as further arguments.
// Each answer is the request's body, or "none" without one, or "hits=N"
// with a session (N: the requests the session saw); its headers tell what
// the server saw: X-Command, X-Connects (connections so far), X-Nagle, and
// X-Started / X-Ended (session events so far). A line "end ID" on stdin
// ends that session (EndSession) and prints "END true|false <ended so far>".
// Ends when stdin closes, printing "ENDED <n>" after the server stopped.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "framework/nyxIdContext.h"
#include "framework/nyxIdSocketHandle.h"
#include "http/nyxIdHTTPServer.h"

using namespace nyx;

int main(int argc, char** argv) {
  auto* server = new TIdHTTPServer(nullptr);
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(uint16_t(argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0));
  std::atomic<int> connects{0}, started{0}, ended{0};
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "keep-alive") == 0) server->KeepAlive = true;
    if (std::strcmp(argv[i], "sessions") == 0) {
      server->SetSessionState(true);
      server->AutoStartSession = true;
      server->SessionTimeOut = 60000;
    }
  }
  server->OnConnect = [&](TIdContext*) { ++connects; };
  server->OnSessionStart = [&](TIdHTTPSession*) { ++started; };
  server->OnSessionEnd = [&](TIdHTTPSession*) { ++ended; };
  const auto handler = [&](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    String body;
    if (q->PostStream && q->PostStream->Size() > 0) {
      body.resize(size_t(q->PostStream->Size()));
      q->PostStream->SetPosition(0);
      q->PostStream->ReadBuffer(body.data(), int64_t(body.size()));
    }
    if (q->Session) {
      q->Session->Lock();
      q->Session->Content().Add("hit");
      r->ContentText = "hits=" + IntToStr(q->Session->Content().Count());
      q->Session->Unlock();
    } else {
      r->ContentText = body.empty() ? String("none") : body;
    }
    r->SetContentType("text/plain");
    r->CustomHeaders().AddValue("X-Command", q->Command);
    r->CustomHeaders().AddValue("X-Connects", IntToStr(connects.load()));
    r->CustomHeaders().AddValue("X-Nagle", c->Binding()->UseNagle() ? "1" : "0");
    r->CustomHeaders().AddValue("X-Started", IntToStr(started.load()));
    r->CustomHeaders().AddValue("X-Ended", IntToStr(ended.load()));
  };
  server->OnCommandGet = handler;
  server->OnCommandOther = handler;
  try {
    server->SetActive(true);
  } catch (const Exception& e) {
    std::fprintf(stderr, "http_peer: %s\n", e.what());
    server->Free();
    return 1;
  }
  std::printf("%u\n", unsigned(binding->Port()));
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    String command = Trim(String(line));
    if (command.rfind("end ", 0) == 0) {
      const bool done = server->EndSession(command.substr(4));
      std::printf("END %s %d\n", done ? "true" : "false", ended.load());
      std::fflush(stdout);
    }
  }
  server->SetActive(false);
  std::printf("ENDED %d\n", ended.load());
  std::fflush(stdout);
  server->Free();
  return 0;
}
