// The client component against a WebSocket echo server:
//
//   ws_client_component_peer HOST PORT PATH [--deflate] [--protocol LIST]
//                            [--ca FILE] [--proxy URL ...]
//
// Connects (offering permessage-deflate with --deflate and the sub-protocols
// of LIST; over TLS verified against the CA certificates of FILE with --ca;
// through the proxies given, the first given first), then sends a text, a binary and a long text message, expects
// each back unchanged, and disconnects. Prints "handshake <protocol>
// <extensions>", one "ok"/"FAIL" line per check and every exception the
// component reports; exits 0 when all passed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/nyxWebSocket_ClientComponent.h"
#include "tests/integration/wsclient/peer_check.h"

using namespace nyx;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ws_client_component_peer HOST PORT PATH [--deflate] [--protocol LIST] [--ca FILE] "
                 "[--proxy URL ...]\n");
    return 2;
  }
  auto* client = new TnyxWebSocketClient();
  client->SetNotifyEvents(neNoSync);
  client->Host = argv[1];
  client->Port = int32_t(std::strtol(argv[2], nullptr, 10));
  client->Options()->SetParameters(argv[3]);
  client->Options()->CleanDisconnect = true;
  client->Options()->ValidateUTF8 = true;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<String> texts;
  std::vector<TIdBytes> binaries;
  int disconnects = 0;
  auto add = [&](auto&& f) {
    std::lock_guard guard(lock);
    f();
    changed.notify_all();
  };
  // Until aDone or 5 s have passed.
  auto wait = [&](auto&& aDone) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), aDone);
  };
  client->OnMessage = [&](TnyxWSConnection*, const String& t) { add([&] { texts.push_back(t); }); };
  client->OnBinary = [&](TnyxWSConnection*, TMemoryStream* s) {
    add([&] { binaries.emplace_back(s->Memory(), s->Memory() + s->Size()); });
  };
  client->OnDisconnect = [&](TnyxWSConnection*, int32_t) { add([&] { ++disconnects; }); };
  client->OnException = [](TnyxWSConnection*, const Exception& e) {
    std::printf("exception %s: %s\n", e.ClassName().c_str(), e.what());
    std::fflush(stdout);
  };

  // A registered sub-protocol takes the component's handlers as they are now.
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--deflate") == 0) client->Extensions()->PerMessage_Deflate()->Enabled = true;
    if (std::strcmp(argv[i], "--ca") == 0 && i + 1 < argc) {
      client->TLS = true;
      client->TLSOptions()->VerifyCertificate = true;
      client->TLSOptions()->RootCertFile = argv[++i];
    }
    if (std::strcmp(argv[i], "--proxy") == 0 && i + 1 < argc) {
      String error;
      if (!client->Proxy()->AddURL(argv[++i], error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        client->Free();
        return 2;
      }
    }
    if (std::strcmp(argv[i], "--protocol") == 0 && i + 1 < argc) {
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(at, end - at);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty()) client->RegisterProtocol(item);
        at = end + 1;
      }
    }
  }

  const bool connected = client->Connect(5000);
  if (auto c = client->Connection())
    std::printf("handshake %s %s\n", c->Protocol.c_str(), c->Extensions()->List()->CommaText().c_str());
  Check("handshake", connected);
  if (connected) {
    const String hello = "Hello \xc3\xbc\xe2\x82\xac\xf0\x9d\x84\x9e";
    client->WriteData(hello);
    Check("text", wait([&] { return !texts.empty(); }) && texts[0] == hello);

    TIdBytes data;
    for (int i = 0; i < 25600; ++i) data.push_back(uint8_t(i));
    TMemoryStream stream;
    stream.WriteBuffer(data.data(), int64_t(data.size()));
    client->WriteData(&stream);
    Check("binary", wait([&] { return !binaries.empty(); }) && binaries[0] == data);

    const String longText(100000, 'x');
    client->WriteData(longText);
    Check("long text", wait([&] { return texts.size() > 1; }) && texts[1] == longText);

    Check("disconnect", client->Disconnect(5000) && wait([&] { return disconnects == 1; }));
  }
  client->Free();
  return gFailures ? 1 : 0;
}
