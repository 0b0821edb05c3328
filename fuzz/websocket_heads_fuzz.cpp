// Fuzz target of the head reader of the WebSocket handshakes (the request a
// server reads, the answer a client reads) and of what reads the lines it
// cuts. The first byte picks the size limit and the seed of the split
// points. The input is fed once whole and once growing piece by piece, as a
// socket delivers it: both must end the same way, with the same lines. A
// complete head is written again from its lines and read back the same;
// its lines are then read as an upgrade request and as an upgrade answer,
// which may refuse them only with TnyxWSException.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/StringList.h"
#include "websocket/nyxWebSocket_Classes_Server.h"
#include "websocket/nyxWebSocket_Client.h"
#include "websocket/nyxWebSocket_Extensions.h"

using namespace nyx;

namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void CheckLines(const TnyxWSRequestHeadReader& aReader, size_t aConsumed) {
  size_t total = 0;
  for (const String& line : aReader.Lines()) {
    if (line.empty()) __builtin_trap();
    for (char c : line)
      if ((uint8_t(c) < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();
    total += line.size() + 1;
  }
  if (aReader.Lines().empty() || total + 1 > aConsumed) __builtin_trap();
  // A first line may start with a blank; later ones would be folds.
  for (size_t i = 1; i < aReader.Lines().size(); ++i)
    if (aReader.Lines()[i][0] == ' ' || aReader.Lines()[i][0] == '\t') __builtin_trap();
}

void ReadAgain(const TnyxWSRequestHeadReader& aReader) {
  std::string text;
  for (const String& line : aReader.Lines()) text += line + "\r\n";
  text += "\r\n";
  TnyxWSRequestHeadReader again(text.size());
  const TnyxWSHeadResult r = again.Feed(Bytes(text));
  if (r.Status != hsComplete || r.Consumed != text.size() || again.Lines() != aReader.Lines()) __builtin_trap();
}

void ReadAsRequest(const TStringList& aLines) {
  try {
    TnyxWSHandShakeServer request(nullptr, aLines);
    if (!request.IsGET() || !request.IsUpgrade() || request.Get().empty()) __builtin_trap();
    if (request.Specification() == spRFC6455 && TnyxWSHandshake::GetAcceptKey(request.Key()).size() != 28)
      __builtin_trap();
    if (request.Specification() == spHixie76) {
      try {
        if (TnyxWSHandshake::GetHixie76Response(request.Key1(), request.Key2(), "0011223344556677").size() != 16)
          __builtin_trap();
      } catch (const TnyxWSException&) {
      }
    }
    TnyxWSExtensions extensions;
    extensions.SetMode(appServer);
    extensions.PerMessage_Deflate()->Enabled = true;
    extensions.DeflateFrame()->Enabled = true;
    extensions.DecodeExtensions(request.Extensions());
  } catch (const TnyxWSException&) {
  }
}

void ReadAsAnswer(const TStringList& aLines) {
  try {
    TnyxWSHandShakeClient answer(aLines);
    if (answer.Redirect() && (answer.HasUpgrade() || answer.HasConnection())) __builtin_trap();
    TnyxWSExtensions extensions;
    extensions.SetMode(appClient);
    extensions.PerMessage_Deflate()->Enabled = true;
    extensions.DeflateFrame()->Enabled = true;
    try {
      extensions.DecodeExtensions(answer.Extensions());
    } catch (const Exception&) {
    }
  } catch (const TnyxWSException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t mode = aData[0];
  const std::span<const uint8_t> input(aData + 1, aSize - 1);
  const size_t maxSize = (mode & 1) ? 24 + (mode >> 1) * 3 : cWSDefaultMaxHeadSize;

  TnyxWSRequestHeadReader whole(maxSize);
  const TnyxWSHeadResult all = whole.Feed(input);
  if (all.Consumed > input.size() || all.Consumed > maxSize) __builtin_trap();
  if ((all.Status == hsComplete) != (all.Consumed > 0)) __builtin_trap();
  if (all.Status == hsNeedMore && input.size() >= maxSize) __builtin_trap();
  if (whole.Feed(input).Status != all.Status) __builtin_trap();

  // The same bytes as they come from a socket: each call sees all received
  // so far.
  TnyxWSRequestHeadReader pieces(maxSize);
  TnyxWSHeadResult last;
  size_t got = 0;
  size_t cut = mode >> 3;
  while (got < input.size()) {
    got = std::min(input.size(), got + 1 + input[(got + cut) % input.size()] % 23);
    cut += got;
    last = pieces.Feed(input.first(got));
    if (last.Status != hsNeedMore) break;
  }
  if (input.empty()) last = pieces.Feed(input);
  if (last.Status != all.Status || last.Consumed != all.Consumed || pieces.Lines() != whole.Lines())
    __builtin_trap();

  if (all.Status != hsComplete) return 0;
  CheckLines(whole, all.Consumed);
  ReadAgain(whole);
  TStringList lines;
  for (const String& line : whole.Lines()) lines.Add(line);
  ReadAsRequest(lines);
  ReadAsAnswer(lines);
  return 0;
}
