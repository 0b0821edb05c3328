// Fuzz target of the HTTP client's response readers: the head reader on a
// response head, the status line, the response header model, the chunk
// decoder with its trailer lines, and the zlib inflater on the body as the
// client runs them. Input is fed in pieces sized by its own bytes; the
// first byte picks the split seed and whether the body is inflated. No
// limit may be passed: head size and lines, trailer size, inflated size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "http/nyxIdHTTP.h"
#include "http/nyxIdHTTPHeaderInfo.h"
#include "http/nyxIdHTTPParsers.h"
#include "toolkit/nyxIdCompressorZLib.h"

using namespace nyx;

namespace {

constexpr size_t kMaxHead = 4096;
constexpr size_t kMaxLines = 32;
constexpr size_t kMaxTrailer = 512;
constexpr int64_t kMaxInflated = 1 << 16;

void Check(bool aCondition) {
  if (!aCondition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t mode = aData[0];
  const std::span<const uint8_t> input(aData + 1, aSize - 1);
  size_t step = 1 + (mode & 7);

  // The head, fed as it would arrive.
  TIdHTTPHeadReader head;
  head.MaxHeadSize = kMaxHead;
  head.MaxHeaderLines = kMaxLines;
  TIdHTTPHeadResult result;
  size_t fed = 0;
  do {
    fed = std::min(input.size(), fed + step);
    result = head.Feed(input.first(fed));
    step = step * 2 + 1;
  } while (result.Status == hhNeedMore && fed < input.size());
  if (result.Status != hhComplete) return 0;
  Check(result.Consumed <= fed && result.Consumed <= kMaxHead && head.HeaderLines().size() <= kMaxLines);

  TIdHTTPProtocolVersion version;
  int32_t code = 0;
  if (!ParseHTTPStatusLine(head.RequestLine(), version, code)) return 0;
  Check(code >= 100 && code <= 999);
  TIdResponseHeaderInfo response;
  for (const String& line : head.HeaderLines()) response.RawHeaders().Add(line);
  response.ProcessHeaders();

  // The body: chunked when the response says so, else what is left.
  std::span<const uint8_t> rest = input.subspan(result.Consumed);
  std::string body;
  if (LowerCase(response.TransferEncoding).find("chunked") != String::npos) {
    TIdHTTPChunkDecoder decoder;
    decoder.MaxBodySize = 1 << 20;
    decoder.MaxTrailerSize = kMaxTrailer;
    std::vector<String> trailers;
    decoder.Trailers = &trailers;
    for (;;) {
      const TIdHTTPChunkResult r = decoder.Feed(rest);
      Check(r.Consumed <= rest.size());
      body.append(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
      rest = rest.subspan(r.Consumed);
      if (r.Kind != ckData && r.Kind != ckNeedMore) break;
      if (r.Kind == ckNeedMore && r.Consumed == 0) break;
    }
    size_t trailerBytes = 0;
    for (const String& line : trailers) trailerBytes += line.size();
    Check(trailerBytes <= kMaxTrailer);
  } else {
    body.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  }

  if (mode & 0x80) {
    TIdCompressorZLib zlib;
    zlib.MaxOutputSize = kMaxInflated;
    TStringStream packed(body), plain;
    try {
      if (mode & 0x40)
        zlib.DecompressGZipStream(&packed, &plain);
      else
        zlib.DecompressDeflateStream(&packed, &plain);
    } catch (const EIdCompressionError&) {
    }
    Check(plain.Size() <= kMaxInflated);
  }
  return 0;
}
