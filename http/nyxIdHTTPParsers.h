// Incremental readers of an HTTP/1.1 request: the request head, the body's
// framing and the chunked transfer coding (RFC 9112). They do no I/O, raise
// nothing and keep no copy of their input: the server feeds them the view of
// its input buffer and waits for more bytes itself, so the same code serves
// a blocking thread, an event loop or a fuzzer.
//
// Every size that comes from the network has a limit here: the head's bytes,
// line length and line count, the chunk-size line, the body and the trailer.
// A reader that reports an error or a limit answers the same until Reset;
// the connection is then to be answered and closed, since the rest of the
// stream can no longer be framed (no request smuggling).
//
// Not thread-safe: one reader belongs to one connection's reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace nyx {

// Defaults of the limits (the server's MaxHeadSize, MaximumHeaderLineCount
// and MaxBodySize set them per connection).
constexpr size_t cHTTPDefaultMaxHeadSize = 65536;
constexpr size_t cHTTPDefaultMaxLineLength = 16384;
constexpr size_t cHTTPDefaultMaxHeaderLines = 1024;
constexpr int64_t cHTTPDefaultMaxBodySize = int64_t(1) << 30;
// A chunk-size line is hex digits and extensions; longer ones are refused.
constexpr size_t cHTTPMaxChunkLineLength = 4096;

// ---- the request head ---------------------------------------------------------------

enum TIdHTTPHeadStatus : uint8_t {
  hhNeedMore,    // no empty line yet
  hhComplete,    // Consumed bytes are the head, the empty line included
  hhTooLarge,    // the head exceeds MaxHeadSize, a header line MaxLineLength,
                 // or the header lines MaxHeaderLines (431)
  hhUriTooLong,  // the request line exceeds MaxLineLength (414)
  hhMalformed,   // a control character in a line, a folded line, or a header
                 // line that is not a token name, ":" and a value (400)
};

struct TIdHTTPHeadResult {
  TIdHTTPHeadStatus Status = hhNeedMore;
  size_t Consumed = 0;
};

// "name: value" with a token for a name and no blank before the colon
// (RFC 9112 section 5.1); the line is without its line end.
bool IsHTTPFieldLine(std::span<const uint8_t> aLine);

// Finds the end of a request head and cuts it into the request line and the
// header lines (without their CR LF or LF ends; empty lines before the
// request line are skipped, RFC 9112 section 2.2). Feed takes every byte
// received so far, from the head's first byte on, each call again: nothing
// is consumed until the head is complete, and bytes already scanned are not
// scanned again, so a head fed byte by byte costs O(length).
class TIdHTTPHeadReader {
 public:
  size_t MaxHeadSize = cHTTPDefaultMaxHeadSize;
  size_t MaxLineLength = cHTTPDefaultMaxLineLength;
  size_t MaxHeaderLines = cHTTPDefaultMaxHeaderLines;

  TIdHTTPHeadResult Feed(std::span<const uint8_t> aInput);
  // Valid after hhComplete, until Reset.
  const String& RequestLine() const { return FRequestLine; }
  std::span<const String> HeaderLines() const { return {FLines.data(), FLineCount}; }
  // Whether any byte of a request (other than leading empty lines) came.
  bool Started() const { return FStarted; }
  // Ready for the next head. The room of a few short lines is kept, so the
  // heads of a kept connection are read without allocating.
  void Reset();

 private:
  TIdHTTPHeadResult Fail(TIdHTTPHeadStatus aStatus) { return FResult = {aStatus, 0}; }
  TIdHTTPHeadResult FResult;
  size_t FScanned = 0;
  size_t FLineStart = 0;
  bool FStarted = false;
  bool FHaveRequestLine = false;
  String FRequestLine;
  std::vector<String> FLines;  // the first FLineCount are this head's
  size_t FLineCount = 0;
};

// Splits a request line at its first and last blank: the method, the target
// between them and the version after the last, as views into aLine. False
// without a blank.
bool SplitRequestLine(std::string_view aLine, std::string_view& VMethod, std::string_view& VTarget,
                      std::string_view& VVersion);

// True when aText is a non-empty token (RFC 9110 section 5.6.2), as a method
// or a field name must be.
bool IsHTTPToken(std::string_view aText);

// ---- the body's framing ----------------------------------------------------------

enum TIdHTTPBodyKind : uint8_t {
  bkNone,        // no Content-Length and no transfer coding
  bkLength,      // Length octets follow
  bkChunked,     // chunked transfer coding
  bkBadRequest,  // conflicting or unreadable framing (400, then close)
  bkTooLarge,    // Content-Length above the limit (413, then close)
};

struct TIdHTTPBodyFraming {
  TIdHTTPBodyKind Kind = bkNone;
  int64_t Length = 0;
};

// Decides how a request body is framed from the values of its
// Content-Length lines (each may be a comma list) and its Transfer-Encoding
// text. Per RFC 9112 section 6.3 a request with both, with Content-Length
// values that differ or are not plain digits, or with a transfer coding
// whose last element is not "chunked" cannot be framed: bkBadRequest.
// "identity" counts as no coding.
TIdHTTPBodyFraming DecideBodyFraming(const std::vector<String>& aContentLengths, const String& aTransferEncoding,
                                     int64_t aMaxBodySize);

// Reads a Content-Length value: digits only, no sign, no blank inside, at
// most 18 of them. -1 when it is anything else.
int64_t ParseContentLengthValue(const String& aValue);

// ---- the chunked body ---------------------------------------------------------------

enum TIdHTTPChunkKind : uint8_t {
  ckNeedMore,   // Consumed bytes were framing; give more input
  ckData,       // Data (a view into the input) is body; Consumed covers it
  ckDone,       // the last chunk and the trailer are read; Consumed ends them
  ckMalformed,  // a chunk size that is not hexadecimal, a missing line end
                // after the data, a control character, an overlong line (400)
  ckTooLarge,   // the body exceeds MaxBodySize or the trailer MaxTrailerSize (413)
};

struct TIdHTTPChunkResult {
  TIdHTTPChunkKind Kind = ckNeedMore;
  size_t Consumed = 0;
  std::span<const uint8_t> Data;
};

// Decodes a chunked body (RFC 9112 section 7.1). Each Feed takes the input
// that is not yet consumed, from its first unconsumed byte on (the caller
// removes Consumed bytes and passes the rest again with what arrived), and
// returns one step: framing consumed, a piece of body, the end, or an
// error. Chunk sizes are strictly hexadecimal (no sign, at most 15 digits);
// extensions after ";" and trailer lines are checked for control characters
// and dropped. Data views stay valid until the caller changes its buffer.
class TIdHTTPChunkDecoder {
 public:
  int64_t MaxBodySize = cHTTPDefaultMaxBodySize;
  size_t MaxTrailerSize = cHTTPDefaultMaxHeadSize;

  // When set, the trailer's field lines are added to it (else dropped).
  std::vector<String>* Trailers = nullptr;

  TIdHTTPChunkResult Feed(std::span<const uint8_t> aInput);
  int64_t BodySize() const { return FTotal; }
  // Octets of the current chunk still to come: 0 once a chunk's data ended.
  int64_t ChunkRemaining() const { return FRemaining; }
  void Reset();

 private:
  enum TState : uint8_t { stSize, stData, stDataEnd, stTrailer, stDone, stFailed };
  TIdHTTPChunkResult Fail(TIdHTTPChunkKind aKind);
  // Finds the line end from FScanned on; false when none yet. Sets the
  // line's length without its end and the bytes it takes with it.
  bool FindLine(std::span<const uint8_t> aInput, size_t& VLength, size_t& VTaken);
  TState FState = stSize;
  TIdHTTPChunkKind FFailure = ckMalformed;
  size_t FScanned = 0;
  int64_t FRemaining = 0;
  int64_t FTotal = 0;
  size_t FTrailerSize = 0;
};

}  // namespace nyx
