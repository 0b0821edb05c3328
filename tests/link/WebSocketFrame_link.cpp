// WebSocket frame headers and masking.
#include "websocket/nyxWebSocket_Classes_Fw.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TnyxWSFrameSettings frames;
    nyx::TIdBytes frame;
    frames.WriteFrameHeader(frame, nyx::opText, false, 300);
    // 0x81 is the final-frame bit plus the text opcode. 300 exceeds 125, so 126 announces a 16-bit
    // length: 0x012C.
    LINK_CHECK((frame == nyx::TIdBytes{0x81, 126, 0x01, 0x2C}));
    nyx::TIdBytes data{1, 2, 3, 4, 5};
    nyx::TnyxWSMaskKey key = nyx::NewMaskKey();
    nyx::MaskBytesInPlace(data, key);
    // Masking is an XOR, so a second pass restores the data.
    nyx::MaskBytesInPlace(data, key);
    LINK_CHECK((data == nyx::TIdBytes{1, 2, 3, 4, 5}));
    LINK_CHECK(frames.IsValidUTF8(nyx::TIdBytes{0xC3, 0xA9}));
  });
}
