/*
 * Asks a balancer over HTTP which server to use and returns the body of its answer.
 * LoadBalancerLookup owns the connection and the deadline; it collects bytes and passes all of
 * them to the reader each round, until the reader reports completion or failure. The reader parses
 * the head once, remembers its size and how the body is framed, and then judges the body from its
 * start on every call.
 */
#include "websocket/nyxWebSocket_LoadBalancer_Lookup.h"

#include <algorithm>
#include <vector>

#include "framework/nyxIdTCPClient.h"
#include "platform/Format.h"
#include "platform/Owned.h"
#include "toolkit/nyxBase_Helpers.h"
#include "websocket/nyxWebSocket_Handshake.h"

namespace nyx {

namespace {

// "HTTP/1.x nnn ...": the status code, or -1.
int32_t StatusOf(const String& aLine) {
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11, so 12 characters are the
  // least that can hold a code.
  if (aLine.size() < 12 || aLine.compare(0, 7, "HTTP/1.") != 0 || aLine[8] != ' ') return -1;
  int32_t code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (aLine[i] < '0' || aLine[i] > '9') return -1;
    code = code * 10 + (aLine[i] - '0');
  }
  // A fourth digit, as in "HTTP/1.1 2000", is refused instead of being read as 200.
  if (aLine.size() > 12 && aLine[12] != ' ') return -1;
  return code;
}

}  // namespace

void TnyxWSLookupAnswerReader::Reset() {
  FHead.Reset();
  FHeadDone = false;
  FHeadSize = 0;
  FKind = bkNone;
  FLength = 0;
  FStatusCode = 0;
  FBody.clear();
  FError.clear();
  FFailed = false;
}

TnyxWSLookupStatus TnyxWSLookupAnswerReader::Fail(const String& aError) {
  FFailed = true;
  FError = aError;
  FBody.clear();
  return lsFailed;
}

TnyxWSLookupStatus TnyxWSLookupAnswerReader::Feed(std::span<const uint8_t> aInput, bool aEnd) {
  // A failure sticks: later bytes cannot revive the answer, and FError keeps its first reason
  // until Reset.
  if (FFailed) return lsFailed;
  if (!FHeadDone) {
    FHead.MaxHeadSize = MaxHeadSize;
    FHead.MaxLineLength = MaxHeadSize;
    const TIdHTTPHeadResult head = FHead.Feed(aInput);
    if (head.Status == hhNeedMore) return aEnd ? Fail("the answer ended inside its head") : lsNeedMore;
    if (head.Status != hhComplete) return Fail("the answer's head is malformed or too large");
    FStatusCode = StatusOf(FHead.RequestLine());
    if (FStatusCode < 0) return Fail("no status line");
    // Redirects end here too; they are not followed.
    if (FStatusCode < 200 || FStatusCode > 299) return Fail("the answer is " + FHead.RequestLine());
    std::vector<String> lengths;
    String coding;
    // Content-Length values are kept apart so the framing decision sees every repeat, while
    // repeated Transfer-Encoding lines are joined in order, "gzip" and "chunked" giving "gzip,
    // chunked". A line without a colon counts as a name with an empty value.
    for (const String& line : FHead.HeaderLines()) {
      const size_t colon = line.find(':');
      const String name = Trim(line.substr(0, colon));
      const String value = colon == String::npos ? String() : Trim(line.substr(colon + 1));
      if (SameText(name, "Content-Length"))
        lengths.push_back(value);
      else if (SameText(name, "Transfer-Encoding"))
        coding = coding.empty() ? value : coding + ", " + value;
    }
    const TIdHTTPBodyFraming framing = DecideBodyFraming(lengths, coding, int64_t(MaxBodySize));
    if (framing.Kind == bkBadRequest) return Fail("the answer's body cannot be framed");
    if (framing.Kind == bkTooLarge) return Fail("the answer's body is too large");
    FKind = framing.Kind;
    FLength = framing.Length;
    // 204 and 304 carry no body whatever their headers say.
    if (FStatusCode == 204) FKind = bkLength, FLength = 0;
    // Later calls skip the head and cut this many bytes off the front, which is why aInput must
    // begin at the answer's first byte each time.
    FHeadSize = head.Consumed;
    FHeadDone = true;
  }
  return ReadBody(aInput.subspan(std::min(FHeadSize, aInput.size())), aEnd);
}

TnyxWSLookupStatus TnyxWSLookupAnswerReader::ReadBody(std::span<const uint8_t> aBody, bool aEnd) {
  switch (FKind) {
    case bkLength:
      // With a length of 5, 3 bytes wait for more, or fail if the peer has closed; bytes past the
      // fifth are ignored.
      if (aBody.size() < size_t(FLength)) return aEnd ? Fail("the answer ended inside its body") : lsNeedMore;
      FBody.assign(reinterpret_cast<const char*>(aBody.data()), size_t(FLength));
      return lsComplete;
    case bkChunked: {
      // Decoded from the body's start at each call: the body is small.
      TIdHTTPChunkDecoder decoder;
      decoder.MaxBodySize = int64_t(MaxBodySize);
      decoder.MaxTrailerSize = MaxHeadSize;
      String body;
      size_t at = 0;
      for (;;) {
        const TIdHTTPChunkResult r = decoder.Feed(aBody.subspan(at));
        at += r.Consumed;
        switch (r.Kind) {
          case ckData:
            body.append(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
            break;
          case ckDone:
            FBody = std::move(body);
            return lsComplete;
          case ckMalformed:
            return Fail("the answer's chunked body is malformed");
          case ckTooLarge:
            return Fail("the answer's body is too large");
          case ckNeedMore:
            // A decoder that took nothing, or has nothing left to take, would be asked the same
            // question for ever, so the loop stops here.
            if (r.Consumed == 0 || at >= aBody.size())
              return aEnd ? Fail("the answer ended inside its body") : lsNeedMore;
            break;
        }
      }
    }
    default:
      // Framed by the end of the connection.
      if (aBody.size() > MaxBodySize) return Fail("the answer's body is too large");
      if (!aEnd) return lsNeedMore;
      FBody.assign(reinterpret_cast<const char*>(aBody.data()), aBody.size());
      return lsComplete;
  }
}

// aIOHandler belongs to this function from the first line, so the port check frees it before
// throwing. Later the client manages it and frees it with itself.
String LoadBalancerLookup(const String& aHost, int32_t aPort, TIdIOHandler* aIOHandler, int32_t aTimeOut) {
  // Checked before the cast to uint16_t below, which would turn 65537 into port 1.
  if (aPort <= 0 || aPort > 65535) {
    if (aIOHandler) aIOHandler->Free();
    throw TnyxWSException(Format(RSWSLookupBadAnswer, {String("no valid port")}));
  }
  // Freed, not destroyed: Free() also frees the handler it manages.
  auto tcp = MakeOwned<TIdTCPClient>(nullptr);
  if (aIOHandler) {
    tcp->SetIOHandler(aIOHandler);
    tcp->SetManagedIOHandler(true);
  }
  tcp->SetHost(aHost);
  tcp->SetPort(uint16_t(aPort));
  tcp->SetConnectTimeout(aTimeOut);
  // Taken before Connect, so the time spent connecting counts against the wait for the answer. A
  // zero or negative aTimeOut counts as 1 ms here.
  const uint64_t deadline = CurrentTicks() + uint64_t(std::max(aTimeOut, 1));
  tcp->Connect();
  // Runs on return and on throw, before tcp itself is released. Exceptions stop here because one
  // leaving a clean-up during unwinding would end the program.
  auto close = OnScopeExit([&] {
    try {
      tcp->Disconnect(false);
    } catch (const Exception&) {
    }
  });
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 8080 gives "[::1]:8080".
  const bool ipv6 = aHost.find(':') != String::npos;
  String hostLine = ipv6 ? "[" + aHost + "]" : aHost;
  if (aPort != 80 && aPort != 443) hostLine += ":" + IntToStr(aPort);
  TIdIOHandler* io = tcp->IOHandler();
  io->Write("GET " + String(LoadBalancerLookupPath) + " HTTP/1.1\r\nHost: " + hostLine +
            "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  TnyxWSLookupAnswerReader reader;
  TIdBytes received;
  for (;;) {
    // The limit below is 16384 + 8 * 65536 = 540672 bytes by default. Even a chunked body sent one
    // byte per chunk, 6 raw bytes for each byte of content, fits under it.
    io->InputBuffer()->ExtractToBytes(received);
    // A peer that sends on and on past any answer the reader could take.
    if (received.size() > reader.MaxHeadSize + 8 * reader.MaxBodySize)
      throw TnyxWSException(Format(RSWSLookupBadAnswer, {String("the answer is too large")}));
    // A closed peer is not yet the end while the input buffer holds bytes: they are not in
    // received, so another round has to fetch them first.
    bool end = false;
    try {
      end = !io->Connected() && io->InputBufferIsEmpty();
    } catch (const Exception&) {
      end = true;
    }
    // With end set, Feed gives lsComplete or lsFailed, so the loop does not go on waiting on a
    // closed connection.
    switch (reader.Feed(received, end)) {
      case lsComplete:
        return reader.Body();
      case lsFailed:
        throw TnyxWSException(Format(RSWSLookupBadAnswer, {reader.Error()}));
      case lsNeedMore:
        break;
    }
    const uint64_t now = CurrentTicks();
    // This test also keeps deadline - now below from wrapping round.
    if (now >= deadline) throw TnyxWSException(Format(RSWSLookupBadAnswer, {String("no answer in time")}));
    io->CheckForDataOnSource(int32_t(std::min<uint64_t>(deadline - now, 100)));
  }
}

}  // namespace nyx
