/*
 * Sends a CONNECT request and feeds the reply to an incremental parser until the answer is
 * complete or invalid. The parser moves from the status line through the headers to an optional
 * body, keeping unfinished lines between calls, so the reply may arrive in pieces of any size.
 * MakeTunnel then acts on the parsed status: 200 leaves the connection to the tunnel, a first 407
 * leads to one more attempt with credentials, and other outcomes raise.
 */
#include "toolkit/nyxIdConnectThroughHttpProxy.h"

#include <algorithm>

#include "framework/nyxIdIOHandlerStack.h"
#include "platform/Format.h"
#include "toolkit/nyxIdCoderMIME.h"

namespace nyx {

namespace {

// The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
bool HoldsLineBreak(std::string_view aText) { return aText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

// ---- TIdHttpProxyAnswerParser ----------------------------------------------------------

TIdProxyReplyStep TIdHttpProxyAnswerParser::Bad(const String& aWhy) {
  Error = Format(RSHttpProxyBadAnswer, {aWhy});
  return prsBad;
}

TIdProxyReplyStep TIdHttpProxyAnswerParser::Feed(std::span<const uint8_t> aInput, size_t& aUsed) {
  aUsed = 0;
  while (aUsed < aInput.size()) {
    // Bytes after the answer stay uncounted in aUsed, because they already belong to the tunnel.
    if (FState == stDone) return prsDone;
    if (FState == stBody) {
      const int64_t take = std::min<int64_t>(FBodyLeft, int64_t(aInput.size() - aUsed));
      aUsed += size_t(take);
      FBodyLeft -= take;
      if (FBodyLeft == 0) FState = stDone;
      continue;
    }
    const auto* begin = aInput.data() + aUsed;
    const auto* end = aInput.data() + aInput.size();
    const auto* lf = std::find(begin, end, uint8_t('\n'));
    const size_t piece = size_t((lf == end ? end : lf + 1) - begin);
    // The head size counts line ends and unfinished pieces too, and both bounds are tested before
    // the append. A line that never ends is thus stopped however small the pieces are.
    FHeadSize += piece;
    if (FLine.size() + piece > MaxLineLength) return Bad("line too long");
    if (FHeadSize > MaxHeadSize) return Bad("head too long");
    FLine.append(reinterpret_cast<const char*>(begin), lf == end ? piece : piece - 1);
    aUsed += piece;
    // The unfinished line stays in FLine, and the next Feed continues it.
    if (lf == end) return prsNeedMore;
    if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
    const String line = std::move(FLine);
    FLine.clear();
    const TIdProxyReplyStep step = Line(line);
    if (step == prsBad) return step;
  }
  // The loop also ends when the answer's last byte was the input's last, before its own stDone
  // test can run, so the state is asked once more.
  return FState == stDone ? prsDone : prsNeedMore;
}

TIdProxyReplyStep TIdHttpProxyAnswerParser::Line(const String& aLine) {
  if (FState == stStatus) {
    // "HTTP/x.y NNN reason": anything else (an empty line included) is no
    // answer to a CONNECT, and must not open the tunnel.
    if (!StartsText("HTTP/", aLine)) return Bad("no HTTP status line");
    Http10 = StartsText("HTTP/1.0 ", aLine);
    const size_t blank = aLine.find(' ');
    if (blank == String::npos) return Bad("no status code");
    StatusText = Trim(std::string_view(aLine).substr(blank + 1));
    // Three digits must stand alone or before a blank: "200" and "407 Proxy Authentication
    // Required" pass, "2000" does not. The size test comes first so that the digit scan stays
    // inside the text.
    if (StatusText.size() < 3 || !std::all_of(StatusText.begin(), StatusText.begin() + 3, ::isdigit) ||
        (StatusText.size() > 3 && StatusText[3] != ' '))
      return Bad("no status code");
    StatusCode = (StatusText[0] - '0') * 100 + (StatusText[1] - '0') * 10 + (StatusText[2] - '0');
    FState = stHeaders;
    return prsNeedMore;
  }
  if (aLine.empty()) {
    // A 2xx answer to CONNECT has no body (RFC 9110 section 9.3.6): what
    // follows is the tunnel's. A refusal's announced body is read off so the
    // connection can carry the next request.
    if (StatusCode / 100 != 2 && ContentLength > 0) {
      if (ContentLength > MaxDiscardSize) return Bad("body too long");
      FBodyLeft = ContentLength;
      FState = stBody;
      return prsNeedMore;
    }
    FState = stDone;
    return prsDone;
  }
  if (++FHeaderLines > MaxHeaderLines) return Bad("too many header lines");
  const size_t colon = aLine.find(':');
  if (colon == String::npos) return prsNeedMore;
  const std::string_view name = std::string_view(aLine).substr(0, colon);
  const String value = Trim(std::string_view(aLine).substr(colon + 1));
  if (SameText(name, "Content-Length")) {
    // Eighteen digits always fit in int64_t, so stoll cannot overflow. A value failing these tests
    // leaves ContentLength as it was.
    if (!value.empty() && value.size() <= 18 && std::all_of(value.begin(), value.end(), ::isdigit))
      ContentLength = std::stoll(value);
  } else if (SameText(name, "Connection") || SameText(name, "Proxy-Connection")) {
    if (SameText(value, "close")) ConnectionClose = true;
    if (SameText(value, "keep-alive")) KeepAlive = true;
  } else if (SameText(name, "Transfer-Encoding")) {
    // Chunks are not parsed, so the body's end is unknown. Persistent() then answers false, and a
    // retry needs a new connection.
    BodyUnframed = true;
  }
  return prsNeedMore;
}

// ---- TIdConnectThroughHttpProxy --------------------------------------------------------

void TIdConnectThroughHttpProxy::Assign(const TPersistent* aSource) {
  if (const auto* source = dynamic_cast<const TIdConnectThroughHttpProxy*>(aSource)) FEnabled = source->FEnabled;
  TIdCustomTransparentProxy::Assign(aSource);
}

TIdBytes TIdConnectThroughHttpProxy::MakeRequest(const String& aHost, uint16_t aPort, bool aAuthorize) const {
  // A line break in one of these values would end its line and start another header. Credentials
  // are tested only when they are to be sent.
  if (HoldsLineBreak(aHost) || (aAuthorize && (HoldsLineBreak(Username) || HoldsLineBreak(Password))))
    EIdHttpProxyError::Toss(RSHttpProxyBadTarget);
  // "::1" with port 443 becomes "CONNECT [::1]:443 HTTP/1.0"; a host already in brackets is not
  // wrapped again. Finding the colon first also guarantees that front() has a character to read.
  const bool ipv6 = aHost.find(':') != String::npos && aHost.front() != '[';
  String request = Format(ipv6 ? "CONNECT [%s]:%d HTTP/1.0\r\n" : "CONNECT %s:%d HTTP/1.0\r\n", {aHost, aPort});
  if (aAuthorize)
    request += "Proxy-Authorization: Basic " + TIdEncoderMIME::EncodeString(Username + ":" + Password) + "\r\n";
  request += "\r\n";
  return TIdBytes(request.begin(), request.end());
}

void TIdConnectThroughHttpProxy::NegotiateProxy(TIdIOHandler* aIOHandler, const String& aHost,
                                                TIdIPVersion aIPVersion, uint16_t aPort) {
  MakeTunnel(aIOHandler, aHost, aIPVersion, false, aPort);
}

void TIdConnectThroughHttpProxy::MakeTunnel(TIdIOHandler* aIOHandler, const String& aHost,
                                            TIdIPVersion aIPVersion, bool aAuthorize, uint16_t aPort) {
  aIOHandler->WriteDirect(MakeRequest(aHost, aPort, aAuthorize));
  TIdHttpProxyAnswerParser answer;
  const TIdProxyReplyStep step =
      ReadProxyReply(aIOHandler, ReplyDeadline(aIOHandler), [&answer](std::span<const uint8_t> aInput, size_t& aUsed) {
        return answer.Feed(aInput, aUsed);
      });
  if (step == prsBad) EIdHttpProxyError::Toss(answer.Error);
  // The retry passes aAuthorize as true, so a second 407 fails this test and raises below: there
  // is at most one retry. Without a stack to reconnect through, a closing proxy's 407 is raised at
  // once.
  if (answer.StatusCode == 407 && !aAuthorize && (!Username.empty() || !Password.empty())) {
    auto* stack = dynamic_cast<TIdIOHandlerStack*>(aIOHandler);
    if (!answer.Persistent()) {
      if (!stack) EIdHttpProxyError::Toss(answer.StatusText);
      stack->ReconnectToProxy(this);
    }
    MakeTunnel(aIOHandler, aHost, aIPVersion, true, aPort);
    return;
  }
  if (answer.StatusCode != 200) EIdHttpProxyError::Toss(answer.StatusText);
}

}  // namespace nyx
