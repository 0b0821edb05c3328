// Fuzz target of the WebSocket frame reader. The first byte picks the
// reader's settings (server or client, deflate, fragment-wise UTF-8 checks,
// a small maximum size) and the seed of the split points; the rest is fed in
// pieces sized by the input's own bytes, as a socket would deliver it. Every
// complete message is written again with the frame writer and read back,
// which must give the same bytes; a close frame let through has a code a
// peer may send.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "websocket/nyxWebSocket_FrameCodec.h"

using namespace nyx;

namespace {

void RoundTrip(TOpcode aOpCode, std::span<const uint8_t> aPayload, bool aMasked) {
  TnyxWSFrameWriter writer;
  const auto frame = writer.Build(WSHeaderByte(aOpCode, false, false), aPayload, aMasked);
  TIdBytes wire(frame.Header.begin(), frame.Header.end());
  wire.insert(wire.end(), frame.Payload.begin(), frame.Payload.end());
  TnyxWSMessageReader reader;
  reader.Frames.Settings.RequireMask = aMasked;
  const TnyxWSMessageResult r = reader.Feed(wire);
  if (r.Kind != wsmMessage || r.Consumed != wire.size() || !std::ranges::equal(reader.Data(), aPayload)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t mode = aData[0];
  std::span<const uint8_t> input(aData + 1, aSize - 1);

  TnyxWSMessageReader reader;
  reader.Frames.Settings.RequireMask = mode & 1;
  reader.ValidateUTF8 = mode & 4;
  reader.Frames.Settings.MaxMessageSize = (mode & 8) ? 64 : 1 << 20;
  std::unique_ptr<TnyxWSInflater> inflater;
  if (mode & 2) {
    TnyxWSZlibSettings settings;
    settings.NoContextTakeOver = mode & 16;
    inflater = std::make_unique<TnyxWSInflater>(settings);
    reader.Frames.Settings.ExtensionActive = true;
    reader.Inflater = inflater.get();
  }

  TIdBytes pending;
  size_t pos = 0;
  size_t cut = mode >> 5;
  while (pos < input.size()) {
    // Piece sizes from the input's own bytes.
    size_t n = 1 + (input[(pos + cut) % input.size()] % 31) * ((mode >> 5) + 1);
    n = std::min(n, input.size() - pos);
    pending.insert(pending.end(), input.begin() + long(pos), input.begin() + long(pos + n));
    pos += n;
    cut += n;
    for (;;) {
      const TnyxWSMessageResult r = reader.Feed(pending);
      if (r.Consumed > pending.size()) __builtin_trap();
      if (r.Kind == wsmError) return 0;
      // A close frame let through carries no code or one a peer may send.
      if (r.Kind == wsmControl && r.OpCode == opClose && reader.Frames.CloseCode() != 0 &&
          !IsValidWireCloseCode(reader.Frames.CloseCode()))
        __builtin_trap();
      if (r.Kind == wsmMessage && reader.Data().size() <= reader.Frames.Settings.MaxMessageSize)
        RoundTrip(r.OpCode, reader.Data(), mode & 1);
      if (r.Kind == wsmMessage && reader.Data().size() > reader.Frames.Settings.MaxMessageSize) __builtin_trap();
      pending.erase(pending.begin(), pending.begin() + long(r.Consumed));
      if (r.Kind == wsmNeedMore) break;
    }
  }
  return 0;
}
