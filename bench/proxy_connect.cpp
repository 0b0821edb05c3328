// Times connects to 127.0.0.1:TARGET, straight and through a SOCKS 5 proxy
// at 127.0.0.1:PROXY, ROUNDS each, and prints the mean of each in
// microseconds: "direct_us N" and "socks5_us N". With WS_PORT (a WebSocket
// echo server on 127.0.0.1) the WebSocket client's connects too, up to its
// connection being open (TCP, SOCKS, upgrade): "ws_direct_us N" and
// "ws_socks5_us N". Driven by proxy_connect_compare.py.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdSocks.h"
#include "platform/Owned.h"
#include "websocket/nyxWebSocket_ClientComponent.h"

using namespace nyx;

namespace {

double MeanConnectMicros(uint16_t aTarget, uint16_t aProxy, int aRounds) {
  auto handler = MakeOwned<TIdIOHandlerStack>();
  if (aProxy) {
    auto* socks = static_cast<TIdSocksInfo*>(handler->TransparentProxy());
    socks->Host = "127.0.0.1";
    socks->Port = aProxy;
    socks->Version = svSocks5;
  }
  handler->SetHost("127.0.0.1");
  handler->SetPort(aTarget);
  double total = 0;
  for (int i = 0; i < aRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    handler->Open();
    total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    handler->Close();
  }
  return total / aRounds;
}

double MeanWebSocketConnectMicros(uint16_t aServer, uint16_t aProxy, int aRounds) {
  auto* client = new TnyxWSClient();
  client->SetNotifyEvents(neNoSync);
  client->SetURL("ws://127.0.0.1:" + std::to_string(aServer) + "/");
  if (aProxy) {
    String error;
    client->Proxy()->AddURL("socks5://127.0.0.1:" + std::to_string(aProxy), error);
  }
  double total = 0;
  for (int i = 0; i < aRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!client->Connect(5000)) {
      std::fprintf(stderr, "proxy_connect: the WebSocket client did not connect\n");
      std::exit(1);
    }
    total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    client->Disconnect(5000);
  }
  client->Free();
  return total / aRounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: proxy_connect TARGET_PORT PROXY_PORT ROUNDS [WS_PORT]\n");
    return 2;
  }
  const uint16_t target = uint16_t(std::atoi(argv[1]));
  const uint16_t proxy = uint16_t(std::atoi(argv[2]));
  const int rounds = std::atoi(argv[3]);
  MeanConnectMicros(target, proxy, 10);  // warm up
  std::printf("direct_us %.1f\n", MeanConnectMicros(target, 0, rounds));
  std::printf("socks5_us %.1f\n", MeanConnectMicros(target, proxy, rounds));
  if (argc == 5) {
    const uint16_t ws = uint16_t(std::atoi(argv[4]));
    MeanWebSocketConnectMicros(ws, proxy, 10);
    std::printf("ws_direct_us %.1f\n", MeanWebSocketConnectMicros(ws, 0, rounds));
    std::printf("ws_socks5_us %.1f\n", MeanWebSocketConnectMicros(ws, proxy, rounds));
  }
  return 0;
}
