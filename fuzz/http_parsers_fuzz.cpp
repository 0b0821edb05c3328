// Fuzz target of the HTTP request readers: the head reader, the body's
// framing and the chunk decoder, run one after the other on one stream as
// the server does. The first byte picks small or default limits and the
// seed of the split points; the rest is fed in pieces sized by the input's
// own bytes. A complete head is written again from its lines and read back,
// and a decoded body is chunked again and decoded back, which must give the
// same lines and bytes; no limit may be passed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "http/nyxIdHTTPParsers.h"

using namespace nyx;

namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool NameIs(const String& aLine, const char* aName, String& VValue) {
  const size_t colon = aLine.find(':');
  if (colon == String::npos) return false;
  const String name = aLine.substr(0, colon);
  if (name.size() != std::char_traits<char>::length(aName)) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if ((name[i] | 0x20) != (aName[i] | 0x20)) return false;
  VValue = aLine.substr(colon + 1);
  return true;
}

void HeadRoundTrip(const TIdHTTPHeadReader& aReader) {
  std::string text = aReader.RequestLine() + "\r\n";
  for (const String& line : aReader.HeaderLines()) text += line + "\r\n";
  text += "\r\n";
  TIdHTTPHeadReader again;
  again.MaxHeadSize = text.size();
  const TIdHTTPHeadResult r = again.Feed(Bytes(text));
  if (r.Status != hhComplete || r.Consumed != text.size() || again.RequestLine() != aReader.RequestLine() ||
      !std::ranges::equal(again.HeaderLines(), aReader.HeaderLines()))
    __builtin_trap();
}

void BodyRoundTrip(const std::string& aBody) {
  static const char* hex = "0123456789abcdef";
  std::string size;
  for (size_t n = aBody.size(); n; n >>= 4) size.insert(size.begin(), hex[n & 15]);
  const std::string wire = (aBody.empty() ? "" : size + "\r\n" + aBody + "\r\n") + "0\r\n\r\n";
  TIdHTTPChunkDecoder decoder;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const TIdHTTPChunkResult r = decoder.Feed(Bytes(wire).subspan(pos));
    out.append(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
    pos += r.Consumed;
    if (r.Kind == ckDone) break;
    if (r.Kind != ckData) __builtin_trap();
  }
  if (out != aBody || pos != wire.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t mode = aData[0];
  const std::span<const uint8_t> input(aData + 1, aSize - 1);
  const bool small = mode & 1;

  TIdHTTPHeadReader head;
  if (small) {
    head.MaxHeadSize = 200;
    head.MaxLineLength = 64;
    head.MaxHeaderLines = 4;
  }
  TIdHTTPChunkDecoder chunks;
  chunks.MaxBodySize = small ? 100 : cHTTPDefaultMaxBodySize;
  chunks.MaxTrailerSize = small ? 50 : cHTTPDefaultMaxHeadSize;

  std::string pending;
  std::string body;
  bool inBody = false;
  size_t pos = 0;
  size_t cut = mode >> 5;
  while (pos < input.size()) {
    size_t n = 1 + (input[(pos + cut) % input.size()] % 31) * ((mode >> 5) + 1);
    n = std::min(n, input.size() - pos);
    pending.append(reinterpret_cast<const char*>(input.data() + pos), n);
    pos += n;
    cut += n;
    if (!inBody) {
      const TIdHTTPHeadResult r = head.Feed(Bytes(pending));
      if (r.Status == hhNeedMore) continue;
      if (r.Status != hhComplete) return 0;
      if (r.Consumed > pending.size() || head.HeaderLines().size() > head.MaxHeaderLines) __builtin_trap();
      HeadRoundTrip(head);
      std::vector<String> lengths;
      String coding;
      String value;
      for (const String& line : head.HeaderLines()) {
        if (NameIs(line, "Content-Length", value)) lengths.push_back(value);
        if (NameIs(line, "Transfer-Encoding", value)) coding = value;
      }
      const TIdHTTPBodyFraming framing = DecideBodyFraming(lengths, coding, chunks.MaxBodySize);
      if (framing.Kind == bkLength && framing.Length > chunks.MaxBodySize) __builtin_trap();
      if (framing.Kind != bkChunked) return 0;
      pending.erase(0, r.Consumed);
      inBody = true;
    }
    for (;;) {
      const TIdHTTPChunkResult r = chunks.Feed(Bytes(pending));
      if (r.Consumed > pending.size()) __builtin_trap();
      body.append(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
      if (int64_t(body.size()) > chunks.MaxBodySize || chunks.BodySize() != int64_t(body.size())) __builtin_trap();
      pending.erase(0, r.Consumed);
      if (r.Kind == ckDone) {
        BodyRoundTrip(body);
        return 0;
      }
      if (r.Kind == ckMalformed || r.Kind == ckTooLarge) return 0;
      if (r.Kind == ckNeedMore) break;
    }
  }
  return 0;
}
