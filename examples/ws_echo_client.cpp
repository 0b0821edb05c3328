// A WebSocket echo client on the client component: connects to the URL given
// on its command line and sends every message it receives back, text as
// text and binary as binary, until the connection closes; then it exits.
//
//   ws_echo_client URL [--deflate] [--rfc8441] [--ca FILE | --insecure] [--proxy URL ...] [--log FILE]
//
// --proxy connects through a proxy: socks4://, socks4a://, socks5:// or
// http:// (CONNECT), with user:password@ where it asks for them; given more
// than once, the connection goes through each in turn, the first given first.
// --deflate offers permessage-deflate. A wss:// URL is TLS: the server's
// certificate is verified against the CA certificates in FILE (--ca) or the
// system's, and its name against the URL's host; --insecure skips both.
// --rfc8441 offers HTTP/2 by ALPN and, when the server takes it, opens the
// WebSocket as an extended CONNECT stream (RFC 8441); otherwise the HTTP/1.1
// upgrade follows. Exits 0 after a connection that was established and then
// closed, 1 when it could not connect. --log appends the traffic to FILE, the
// frames it sends as their texts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "examples/CommandLine.h"
#include "platform/SysUtils.h"
#include "websocket/nyxWebSocket_ClientComponent.h"

using namespace nyx;

int main(int argc, char** argv) {
  std::string url;
  std::string ca, logFile;
  bool deflate = false, insecure = false, rfc8441 = false;
  examples::TCommandLine line("ws_echo_client",
                              "Connects to URL (ws:// or wss://) and sends back every message it gets until the close.");
  line.Flag("--deflate", deflate, "offers permessage-deflate");
  line.Flag("--rfc8441", rfc8441, "over wss://, WebSocket over HTTP/2 when the server offers it (else HTTP/1.1)");
  line.Text("--ca", ca, "FILE", "verifies a wss:// server against these CA certificates (else the system's)");
  line.Flag("--insecure", insecure, "skips the wss:// server's certificate and name checks");
  TnyxWSProxy_Options proxy;
  line.Custom("--proxy", "URL", 1,
              "connects through this proxy (socks4://, socks4a://, socks5://, http://, user:password@ optional); "
              "repeated: a chain, first given first",
              "none", [&proxy](char** aValues, std::string& aError) {
                String error;
                if (!proxy.AddURL(aValues[0], error)) aError = error;
                return error.empty();
              });
  line.Text("--log", logFile, "FILE", "appends the traffic, sent frames as their texts, to FILE");
  line.Positional("URL", [&url](const char* v, std::string& error) {
    if (!url.empty()) error = "one URL only ('" + url + "' and '" + v + "')";
    else url = v;
    return error.empty();
  });
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;
  if (url.empty()) return line.Refuse("a URL is required");
  if (insecure && !ca.empty()) return line.Refuse("--ca and --insecure exclude each other");
  // HTTP/2 is chosen by TLS (ALPN): ws:// has no way to offer it.
  if (rfc8441 && !url.starts_with("wss://")) return line.Refuse("--rfc8441 needs a wss:// URL");

  std::mutex lock;
  std::condition_variable changed;
  bool opened = false, closed = false;

  auto* client = new TnyxWebSocketClient();
  // Echoes leave from the read thread that received the message.
  client->SetNotifyEvents(neNoSync);
  client->Options()->ValidateUTF8 = true;
  client->Options()->CleanDisconnect = true;
  client->Options()->RaiseDisconnectExceptions = false;
  client->Extensions()->PerMessage_Deflate()->Enabled = deflate;
  client->Specifications()->RFC8441 = rfc8441;
  client->TLSOptions()->VerifyCertificate = !insecure;
  client->TLSOptions()->RootCertFile = ca;
  client->SetProxy(proxy);
  client->LogFile()->Enabled = !logFile.empty();
  client->LogFile()->FileName = logFile;
  client->OnMessage = [client](TnyxWSConnection*, const String& text) { client->WriteData(text); };
  client->OnBinary = [client](TnyxWSConnection*, TMemoryStream* data) { client->WriteData(data); };
  client->OnException = [&url](TnyxWSConnection*, const Exception& e) {
    std::fprintf(stderr, "ws_echo_client: %s: %s\n", url.c_str(), ExceptionText(e).c_str());
  };
  client->OnConnect = [&](TnyxWSConnection*) {
    std::lock_guard guard(lock);
    opened = true;
    changed.notify_all();
  };
  client->OnDisconnect = [&](TnyxWSConnection*, int32_t) {
    std::lock_guard guard(lock);
    closed = true;
    changed.notify_all();
  };

  int rc = 1;
  try {
    client->SetURL(url);
    // Connect returns once the connection is open, which can be just before
    // OnConnect has run on the read thread; a server may also close before
    // Connect has seen the connection open. Either way the events decide.
    const bool connected = client->Connect(10000);
    std::unique_lock guard(lock);
    if (connected) changed.wait_for(guard, std::chrono::seconds(10), [&] { return opened || closed; });
    if (opened) {
      changed.wait(guard, [&] { return closed; });
      rc = 0;
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "ws_echo_client: %s: %s\n", url.c_str(), ExceptionText(e).c_str());
  }
  client->Free();
  return rc;
}
