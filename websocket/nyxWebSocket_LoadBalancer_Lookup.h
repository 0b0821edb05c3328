// The client's balancer look-up: one HTTP/1.1 GET of
// "/nyx@lb@client@get@binding" whose answer is a server-binding notice
// (toolkit/nyxWebSocket_LoadBalancer.h) naming the server to connect to.
//
// TnyxWSLookupAnswerReader takes the answer apart without I/O: the status
// line and headers through the request-head reader of
// http/nyxIdHTTPParsers.h, then a body framed by Content-Length, the chunked
// coding, or the end of the connection. Everything from the network is
// bounded: the head (16 KiB) and the body (MaxBodySize, 64 KiB); more is an
// error, never a larger buffer.
//
// LoadBalancerLookup sends the GET over a connection of its own and waits
// at most aTimeOut ms in all for the whole answer; it raises
// TnyxWSException for a failure (connect, time-out, an answer that is not
// 2xx or cannot be read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "framework/nyxIdIOHandler.h"
#include "http/nyxIdHTTPParsers.h"
#include "platform/SysUtils.h"

namespace nyx {

inline constexpr const char* LoadBalancerLookupPath = "/nyx@lb@client@get@binding";
inline constexpr int32_t cLoadBalancerLookupTimeOut = 10000;
inline constexpr const char* RSWSLookupBadAnswer = "Load balancer look-up: %s";

enum TnyxWSLookupStatus : uint8_t { lsNeedMore, lsComplete, lsFailed };

class TnyxWSLookupAnswerReader {
 public:
  size_t MaxHeadSize = 16384;
  size_t MaxBodySize = 65536;

  // aInput: every byte received so far, from the answer's first on; aEnd:
  // the peer closed after them. After lsComplete, StatusCode and Body are
  // the answer's; after lsFailed, Error says why (the same until Reset).
  TnyxWSLookupStatus Feed(std::span<const uint8_t> aInput, bool aEnd);
  int32_t StatusCode() const { return FStatusCode; }
  const String& Body() const { return FBody; }
  const String& Error() const { return FError; }
  void Reset();

 private:
  TnyxWSLookupStatus Fail(const String& aError);
  TnyxWSLookupStatus ReadBody(std::span<const uint8_t> aBody, bool aEnd);
  TIdHTTPHeadReader FHead;
  bool FHeadDone = false;
  size_t FHeadSize = 0;
  TIdHTTPBodyKind FKind = bkNone;
  int64_t FLength = 0;
  int32_t FStatusCode = 0;
  String FBody;
  String FError;
  bool FFailed = false;
};

// The body of the look-up's answer ("" when the balancer sent none).
// aIOHandler: the handler to connect through (a TLS one for https), owned
// from here on; nullptr for plain TCP.
String LoadBalancerLookup(const String& aHost, int32_t aPort, TIdIOHandler* aIOHandler, int32_t aTimeOut);

}  // namespace nyx
