#include "http/nyxIdHTTPParsers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace nyx {

namespace {

// RFC 9110 section 5.5: field values hold no control character but tab.
bool IsControl(uint8_t c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool HasControl(std::span<const uint8_t> aLine) {
  // Every byte of every head passes here: eight at a time. A word with no
  // byte below 0x20 and none 0x7F holds no control character (the tests are
  // exact as to whether any byte is one); a word with one, a tab mostly, is
  // looked at byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = kOnes * 0x80;
  const auto isControl = [](uint8_t c) { return IsControl(c); };
  size_t i = 0;
  for (; i + 8 <= aLine.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, aLine.data() + i, 8);
    const uint64_t del = w ^ (kOnes * 0x7F);
    if ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHighs &&
        std::any_of(aLine.begin() + i, aLine.begin() + i + 8, isControl))
      return true;
  }
  return std::any_of(aLine.begin() + i, aLine.end(), isControl);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 section 5.6.2: a field name is a token.
// A table: every header name's every byte is looked up.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[size_t(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[size_t(c)] = table[size_t(c - 'a' + 'A')] = true;
  for (const char* t = "!#$%&'*+-.^_`|~"; *t; ++t) table[uint8_t(*t)] = true;
  return table;
}();

bool IsTokenChar(uint8_t c) { return kTokenChars[c]; }

String TrimBlanks(const String& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

String LowerASCII(String s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

// A name that two readers could read differently is how a request is
// smuggled past a proxy.
bool IsHTTPFieldLine(std::span<const uint8_t> aLine) {
  size_t i = 0;
  while (i < aLine.size() && IsTokenChar(aLine[i])) ++i;
  return i > 0 && i < aLine.size() && aLine[i] == ':';
}

// ---- the request head ---------------------------------------------------------------

void TIdHTTPHeadReader::Reset() {
  FResult = {};
  FScanned = 0;
  FLineStart = 0;
  FStarted = false;
  FHaveRequestLine = false;
  FRequestLine.clear();
  // What a kept connection's idle reader holds stays small: a head with
  // many or long lines gives its room back.
  constexpr size_t cKeptLines = 16;
  constexpr size_t cKeptLineRoom = 128;
  bool keep = FLines.size() <= cKeptLines && FRequestLine.capacity() <= cKeptLineRoom;
  for (size_t i = 0; keep && i < FLines.size(); ++i) keep = FLines[i].capacity() <= cKeptLineRoom;
  if (!keep) {
    FLines = {};
    FRequestLine = {};
  }
  FLineCount = 0;
}

TIdHTTPHeadResult TIdHTTPHeadReader::Feed(std::span<const uint8_t> aInput) {
  if (FResult.Status != hhNeedMore) return FResult;
  const size_t end = std::min(aInput.size(), MaxHeadSize);
  const uint8_t* data = aInput.data();
  for (; FScanned < end; ++FScanned) {
    if (data[FScanned] != '\n') {
      // The rest of the line at once: the line end found by memchr, the
      // bound checked against the line's last byte.
      const void* found = std::memchr(data + FScanned, '\n', end - FScanned);
      const size_t stop = found ? size_t(static_cast<const uint8_t*>(found) - data) : end;
      const size_t bound = MaxLineLength > SIZE_MAX - FLineStart ? SIZE_MAX : FLineStart + MaxLineLength;
      // The last byte this call judges: the first past the bound, if any.
      const size_t last = stop > bound ? std::max(FScanned, bound) : stop - 1;
      for (size_t i = FScanned; !FStarted && i <= last; ++i) FStarted = data[i] != '\r';
      if (stop > bound) return Fail(FHaveRequestLine ? hhTooLarge : hhUriTooLong);
      FScanned = stop;
      if (stop == end) break;
    }
    size_t lineEnd = FScanned;
    if (lineEnd > FLineStart && aInput[lineEnd - 1] == '\r') --lineEnd;
    const std::span<const uint8_t> line = aInput.subspan(FLineStart, lineEnd - FLineStart);
    FLineStart = FScanned + 1;
    if (line.empty()) {
      if (!FHaveRequestLine) continue;
      ++FScanned;
      return FResult = {hhComplete, FScanned};
    }
    // Obsolete line folding and control characters (a CR alone, NUL...)
    // are refused, RFC 9112 sections 2.2 and 5.2.
    if (HasControl(line)) return Fail(hhMalformed);
    const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    if (!FHaveRequestLine) {
      FHaveRequestLine = true;
      FRequestLine.assign(text);
      continue;
    }
    if (!IsHTTPFieldLine(line)) return Fail(hhMalformed);
    if (FLineCount >= MaxHeaderLines) return Fail(hhTooLarge);
    if (FLineCount < FLines.size())
      FLines[FLineCount].assign(text);
    else
      FLines.emplace_back(text);
    ++FLineCount;
  }
  if (aInput.size() >= MaxHeadSize) return Fail(FHaveRequestLine ? hhTooLarge : hhUriTooLong);
  return FResult;
}

bool SplitRequestLine(std::string_view aLine, std::string_view& VMethod, std::string_view& VTarget,
                      std::string_view& VVersion) {
  const size_t last = aLine.rfind(' ');
  if (last == std::string_view::npos) return false;
  VVersion = aLine.substr(last + 1);
  const std::string_view rest = aLine.substr(0, last);
  const size_t first = rest.find(' ');
  VMethod = rest.substr(0, first);
  VTarget = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
  return true;
}

bool IsHTTPToken(std::string_view aText) {
  return !aText.empty() && std::all_of(aText.begin(), aText.end(), [](char c) { return IsTokenChar(uint8_t(c)); });
}

// ---- the body's framing ----------------------------------------------------------

int64_t ParseContentLengthValue(const String& aValue) {
  const String v = TrimBlanks(aValue);
  // 18 digits cannot overflow int64_t.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

TIdHTTPBodyFraming DecideBodyFraming(const std::vector<String>& aContentLengths, const String& aTransferEncoding,
                                     int64_t aMaxBodySize) {
  const String coding = LowerASCII(TrimBlanks(aTransferEncoding));
  if (!coding.empty() && coding != "identity") {
    // A request with both is a smuggling attempt or a broken proxy.
    if (!aContentLengths.empty()) return {bkBadRequest, 0};
    const size_t comma = coding.rfind(',');
    const String last = TrimBlanks(comma == String::npos ? coding : coding.substr(comma + 1));
    if (last != "chunked") return {bkBadRequest, 0};
    return {bkChunked, 0};
  }
  int64_t length = -1;
  for (const String& line : aContentLengths) {
    size_t start = 0;
    for (;;) {
      const size_t comma = line.find(',', start);
      const int64_t n = ParseContentLengthValue(line.substr(start, comma == String::npos ? String::npos : comma - start));
      if (n < 0 || (length >= 0 && n != length)) return {bkBadRequest, 0};
      length = n;
      if (comma == String::npos) break;
      start = comma + 1;
    }
  }
  if (length < 0) return {bkNone, 0};
  if (length > aMaxBodySize) return {bkTooLarge, length};
  return {bkLength, length};
}

// ---- the chunked body ---------------------------------------------------------------

void TIdHTTPChunkDecoder::Reset() {
  FState = stSize;
  FFailure = ckMalformed;
  FScanned = 0;
  FRemaining = 0;
  FTotal = 0;
  FTrailerSize = 0;
}

TIdHTTPChunkResult TIdHTTPChunkDecoder::Fail(TIdHTTPChunkKind aKind) {
  FState = stFailed;
  FFailure = aKind;
  return {aKind, 0, {}};
}

bool TIdHTTPChunkDecoder::FindLine(std::span<const uint8_t> aInput, size_t& VLength, size_t& VTaken) {
  for (; FScanned < aInput.size(); ++FScanned) {
    if (aInput[FScanned] != '\n') continue;
    VLength = FScanned > 0 && aInput[FScanned - 1] == '\r' ? FScanned - 1 : FScanned;
    VTaken = FScanned + 1;
    FScanned = 0;
    return true;
  }
  return false;
}

TIdHTTPChunkResult TIdHTTPChunkDecoder::Feed(std::span<const uint8_t> aInput) {
  size_t used = 0;
  for (;;) {
    const std::span<const uint8_t> in = aInput.subspan(used);
    switch (FState) {
      case stFailed:
        return {FFailure, 0, {}};
      case stDone:
        return {ckDone, used, {}};
      case stSize: {
        size_t length = 0;
        size_t taken = 0;
        if (!FindLine(in, length, taken)) {
          if (FScanned > cHTTPMaxChunkLineLength) return Fail(ckMalformed);
          return {ckNeedMore, used, {}};
        }
        if (length > cHTTPMaxChunkLineLength) return Fail(ckMalformed);
        const std::span<const uint8_t> line = in.first(length);
        if (HasControl(line)) return Fail(ckMalformed);
        String text(reinterpret_cast<const char*>(line.data()), line.size());
        const size_t semi = text.find(';');
        if (semi != String::npos) text.resize(semi);
        text = TrimBlanks(text);
        // A size that is not plain hexadecimal would end the body early and
        // leave the rest to be read as the next request.
        if (text.empty() || text.size() > 15) return Fail(ckMalformed);
        int64_t size = 0;
        for (char c : text) {
          const int d = HexValue(c);
          if (d < 0) return Fail(ckMalformed);
          size = size * 16 + d;
        }
        used += taken;
        if (size == 0) {
          FState = stTrailer;
          break;
        }
        if (size > MaxBodySize - FTotal) return Fail(ckTooLarge);
        FRemaining = size;
        FState = stData;
        break;
      }
      case stData: {
        if (in.empty()) return {ckNeedMore, used, {}};
        const size_t n = size_t(std::min<int64_t>(FRemaining, int64_t(in.size())));
        FRemaining -= int64_t(n);
        FTotal += int64_t(n);
        if (FRemaining == 0) FState = stDataEnd;
        return {ckData, used + n, in.first(n)};
      }
      case stDataEnd: {
        if (in.empty()) return {ckNeedMore, used, {}};
        if (in[0] == '\n') {
          used += 1;
        } else if (in[0] == '\r') {
          if (in.size() < 2) return {ckNeedMore, used, {}};
          if (in[1] != '\n') return Fail(ckMalformed);
          used += 2;
        } else {
          return Fail(ckMalformed);
        }
        FState = stSize;
        break;
      }
      case stTrailer: {
        size_t length = 0;
        size_t taken = 0;
        if (!FindLine(in, length, taken)) {
          if (FTrailerSize + FScanned > MaxTrailerSize) return Fail(ckTooLarge);
          return {ckNeedMore, used, {}};
        }
        FTrailerSize += taken;
        if (FTrailerSize > MaxTrailerSize) return Fail(ckTooLarge);
        if (HasControl(in.first(length))) return Fail(ckMalformed);
        if (Trailers && length > 0) Trailers->emplace_back(reinterpret_cast<const char*>(in.data()), length);
        used += taken;
        if (length == 0) FState = stDone;
        break;
      }
    }
  }
}

}  // namespace nyx
