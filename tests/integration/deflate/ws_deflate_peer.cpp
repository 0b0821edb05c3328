// One side of a permessage-deflate connection driven over stdin/stdout, so
// that a peer written by others (python websockets) can negotiate with it and
// exchange compressed messages without a socket.
//
//   ws_deflate_peer server|client
//   CFG <parameter> <value>  server_max_window_bits, client_max_window_bits,
//                            server_no_context_takeover, client_no_context_takeover
//   OFFER                    -> OK <our offer value>            (client)
//   NEG <header value>       -> OK <our answer value> | NO       (server)
//                               OK | NO                          (client)
//   D <hex>                  -> OK <payload hex>   deflate one message
//   I <hex>                  -> OK <plaintext hex> inflate one message
// A failure answers ERR and the message.
#include <iostream>
#include <string>

#include "platform/StringList.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Extensions.h"

using namespace nyx;

namespace {

String ToHex(const TIdBytes& bytes) {
  static const char kHex[] = "0123456789abcdef";
  String out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

String HeaderValue(const String& line) { return line.substr(line.find(':') + 2); }

String Run(TnyxWSExtensions& ext, const String& command, const String& arg) {
  auto* pmd = ext.PerMessage_Deflate();
  if (command == "CFG") {
    auto blank = arg.find(' ');
    String name = arg.substr(0, blank);
    int value = std::stoi(arg.substr(blank + 1));
    if (name == "server_max_window_bits") pmd->SetServerMaxWindowBits(value);
    else if (name == "client_max_window_bits") pmd->SetClientMaxWindowBits(value);
    else if (name == "server_no_context_takeover") pmd->ServerNoContextTakeOver = value != 0;
    else if (name == "client_no_context_takeover") pmd->ClientNoContextTakeOver = value != 0;
    else return "ERR unknown parameter";
    return "OK";
  }
  if (command == "OFFER") {
    TStringList lines;
    ext.WriteHeader(lines);
    return "OK " + HeaderValue(lines[0]);
  }
  if (command == "NEG") {
    ext.DecodeExtensions(arg);
    if (!pmd->Active) return "NO";
    if (ext.Mode() == appClient) return "OK";
    TStringList lines;
    ext.WriteHeader(lines);
    return "OK " + HeaderValue(lines[0]);
  }
  TIdBytes in = HexTextToBytes(arg), out;
  if (command == "D") {
    pmd->Deflate(in, out);
    return "OK " + ToHex(out);
  }
  if (command == "I") {
    pmd->Inflate(in, out, ext.MaxMessageSize);
    return "OK " + ToHex(out);
  }
  return "ERR unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ws_deflate_peer server|client\n";
    return 2;
  }
  TnyxWSExtensions ext;
  ext.SetMode(String(argv[1]) == "client" ? appClient : appServer);
  ext.PerMessage_Deflate()->Enabled = true;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto blank = line.find(' ');
    String command = line.substr(0, blank);
    String arg = blank == std::string::npos ? String() : line.substr(blank + 1);
    String answer;
    try {
      answer = Run(ext, command, arg);
    } catch (const std::exception& e) {
      answer = String("ERR ") + e.what();
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
