// The client connection class against a WebSocket echo server:
//
//   ws_client_peer HOST PORT PATH [--deflate] [--protocol LIST]
//
// Connects, writes the upgrade (offering permessage-deflate with --deflate
// and the sub-protocols of LIST), checks the answer, then sends a text, a
// binary and a long text message, expects each back unchanged, closes with
// 1000 and waits for the server's close. Prints "handshake <protocol>
// <extensions>" and one "ok"/"FAIL" line per check; exits 0 when all passed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdTCPClient.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Client.h"
#include "tests/integration/wsclient/peer_check.h"

using namespace nyx;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ws_client_peer HOST PORT PATH [--deflate] [--protocol LIST]\n");
    return 2;
  }
  bool deflate = false;
  String protocols;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--deflate") == 0) deflate = true;
    if (std::strcmp(argv[i], "--protocol") == 0 && i + 1 < argc) protocols = argv[++i];
  }
  auto* tcp = new TIdTCPClient(nullptr);
  tcp->SetHost(argv[1]);
  tcp->SetPort(uint16_t(std::strtol(argv[2], nullptr, 10)));
  tcp->SetConnectTimeout(5000);
  auto* conn = new TnyxWSConnectionClient;
  conn->Host = argv[1];
  conn->Port = int32_t(std::strtol(argv[2], nullptr, 10));
  conn->Options()->SetParameters(argv[3]);
  conn->HandshakeTimeOut = 5000;
  conn->CleanDisconnect = true;
  conn->RaiseDisconnectExceptions = false;
  conn->ValidateUTF8 = true;
  conn->Protocol = protocols;
  conn->Extensions()->PerMessage_Deflate()->Enabled = deflate;
  std::vector<String> texts;
  std::vector<TIdBytes> binaries;
  conn->OnMessage = [&](TnyxWSConnection*, const String& t) { texts.push_back(t); };
  conn->OnBinary = [&](TnyxWSConnection*, TMemoryStream* s) {
    binaries.emplace_back(s->Memory(), s->Memory() + s->Size());
  };
  // Reads until aDone or 5 s have passed.
  auto pump = [&](const std::function<bool()>& aDone) {
    const uint64_t deadline = CurrentTicks() + 5000;
    while (!aDone() && !conn->Disconnected() && CurrentTicks() < deadline) conn->ReadData(false);
    return aDone();
  };
  int rc = 1;
  try {
    tcp->Connect();
    conn->DoInitialize(tcp);
    conn->ReadData(false);
    std::printf("handshake %s %s\n", conn->Protocol.c_str(), conn->Extensions()->List()->CommaText().c_str());
    Check("handshake", conn->Enabled());

    const String hello = "Hello \xc3\xbc\xe2\x82\xac\xf0\x9d\x84\x9e";
    conn->WriteData(hello);
    Check("text", pump([&] { return !texts.empty(); }) && texts[0] == hello);

    TIdBytes data;
    for (int i = 0; i < 25600; ++i) data.push_back(uint8_t(i));
    TMemoryStream stream;
    stream.WriteBuffer(data.data(), int64_t(data.size()));
    conn->WriteData(&stream);
    Check("binary", pump([&] { return !binaries.empty(); }) && binaries[0] == data);

    const String longText(100000, 'x');
    conn->WriteData(longText);
    Check("long text", pump([&] { return texts.size() > 1; }) && texts[1] == longText);

    // A closing connection reads no more frames: the server's answer is
    // left in the input buffer when it ends the TCP connection.
    conn->Close(1000);
    TIdIOHandler* io = tcp->IOHandler();
    const uint64_t deadline = CurrentTicks() + 5000;
    while (!io->ClosedGracefully() && io->Opened() && CurrentTicks() < deadline) io->CheckForDataOnSource(100);
    const auto rest = io->InputBuffer()->View();
    const TIdBytes closeFrame{0x88, 0x02, 0x03, 0xe8};
    Check("close answered", rest.size() >= 4 && TIdBytes(rest.begin(), rest.begin() + 4) == closeFrame);
    rc = gFailures ? 1 : 0;
  } catch (const Exception& e) {
    std::printf("FAIL %s: %s\n", e.ClassName().c_str(), e.what());
  }
  conn->DetachTCPConnection();
  TObject::Free(conn);
  tcp->Disconnect();
  tcp->Free();
  return rc;
}
