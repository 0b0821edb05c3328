// Fuzz target of the HTTP/2 frame engine. The input is read by a server's
// and a client's reading engine, whole and cut at points taken from its own
// bytes; both readings must end alike (same events, same error). Written
// answers (WINDOW_UPDATE credits) must be whole frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/nyxHTTP2_Frame.h"

using namespace nyx;

namespace {

std::string Run(Th2FrameRole aRole, TIdByteSpan aBytes, size_t aStep) {
  TnyxHTTP2_Frame engine(aRole);
  engine.MaxRequestBodySize = 1 << 20;
  engine.FragmentedData = h2fdAll;
  std::string log;
  engine.OnReadStreamResponse = [&](auto&, TnyxHTTP2_StreamResponse& s) {
    log += "R" + std::to_string(s.StreamIdentifier) + ":" + std::to_string(s.DataLength) + ";";
    engine.DeleteStreamRequest(s.StreamIdentifier);
  };
  engine.OnReadFrameSettings = [&](auto&, auto&) { log += "S;"; };
  engine.OnReadFramePing = [&](auto&, auto&) { log += "P;"; };
  engine.OnWriteBytes = [&](auto&, TnyxHTTP2WriteParts aParts) {
    TIdBytes out = H2JoinParts(aParts);
    size_t p = 0;
    while (p + 9 <= out.size()) p += 9 + H2ReadUInt24(&out[p]);
    if (p != out.size()) std::abort();
  };
  try {
    for (size_t i = 0; i < aBytes.size(); i += aStep) engine.ReadBytes(aBytes.subspan(i, std::min(aStep, aBytes.size() - i)));
  } catch (const TnyxHTTP2Exception& e) {
    log += "E" + std::to_string(e.ErrorCode) + ":" + e.Message();
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIdByteSpan bytes(data, size);
  for (auto role : {h2frServerRead, h2frClientRead}) {
    const std::string whole = Run(role, bytes, size ? size : 1);
    const std::string split = Run(role, bytes, size ? data[size - 1] % 11 + 1 : 1);
    if (whole != split) std::abort();
  }
  return 0;
}
