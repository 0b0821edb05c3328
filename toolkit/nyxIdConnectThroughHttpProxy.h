// TIdConnectThroughHttpProxy: a transparent proxy that opens a tunnel through
// an HTTP proxy with CONNECT, before anything else (TLS included) is sent.
// Basic credentials go out only after the proxy asked for them with 407: on
// the same connection when the proxy keeps it (HTTP/1.1 without "close", or
// HTTP/1.0 with "keep-alive"), else after connecting again through the
// proxies before this one.
//
// The answer is read by TIdHttpProxyAnswerParser (byte spans, no I/O), which
// takes exactly the answer's bytes and bounds it: MaxLineLength per line,
// MaxHeadSize and MaxHeaderLines for the head, MaxDiscardSize for a refusal's
// body. The whole answer is bounded in time as every proxy answer is
// (TIdCustomTransparentProxy).
//
// One thread at a time. Raises EIdHttpProxyError with the status code and
// reason ("407 Proxy Authentication Required") for any status but 200, and
// with a description for an answer that is no HTTP answer or breaks a bound;
// a target or credential holding CR, LF or NUL is refused before anything is
// sent. Read failures (time-out, closed connection) propagate.
#pragma once

#include "framework/nyxIdCustomTransparentProxy.h"

namespace nyx {

inline constexpr const char* RSHttpProxyBadAnswer = "The HTTP proxy sent an invalid answer: %s";
inline constexpr const char* RSHttpProxyBadTarget = "The proxy target or credentials hold a line break or NUL.";

struct TIdHttpProxyAnswerParser {
  static constexpr size_t MaxLineLength = 8192;
  static constexpr size_t MaxHeadSize = 65536;
  static constexpr size_t MaxHeaderLines = 100;
  static constexpr int64_t MaxDiscardSize = 1024 * 1024;

  // Takes from aInput what the answer still needs (aUsed): the head and a
  // refusal's Content-Length body, never a byte past them.
  TIdProxyReplyStep Feed(std::span<const uint8_t> aInput, size_t& aUsed);

  int32_t StatusCode = 0;
  String StatusText;          // the status line after the version: "407 Proxy ..."
  int64_t ContentLength = -1;
  bool ConnectionClose = false;  // Connection or Proxy-Connection: close
  bool BodyUnframed = false;     // a Transfer-Encoding: the connection cannot be reused
  bool KeepAlive = false;        // Connection or Proxy-Connection: keep-alive
  bool Http10 = false;           // an HTTP/1.0 answer: closed after it unless kept alive
  // Whether the proxy keeps the connection for another request.
  bool Persistent() const { return !ConnectionClose && !BodyUnframed && (!Http10 || KeepAlive); }
  String Error;                  // why prsBad

 private:
  enum TState : uint8_t { stStatus, stHeaders, stBody, stDone };
  TIdProxyReplyStep Line(const String& aLine);
  TIdProxyReplyStep Bad(const String& aWhy);

  TState FState = stStatus;
  String FLine;
  size_t FHeadSize = 0;
  size_t FHeaderLines = 0;
  int64_t FBodyLeft = 0;
};

class TIdConnectThroughHttpProxy : public TIdCustomTransparentProxy {
  NYX_CLASSNAME(TIdConnectThroughHttpProxy)
 public:
  explicit TIdConnectThroughHttpProxy(TComponent* aOwner = nullptr) : TIdCustomTransparentProxy(aOwner) {}

  bool Enabled() const override { return FEnabled; }
  void SetEnabled(bool aValue) override { FEnabled = aValue; }
  void Assign(const TPersistent* aSource) override;
  TIdCustomTransparentProxy* CreateLike(TComponent* aOwner) const override {
    return new TIdConnectThroughHttpProxy(aOwner);
  }

  // The request "CONNECT host:port HTTP/1.0" (an IPv6 address in brackets),
  // with "Proxy-Authorization: Basic ..." when aAuthorize, and the empty line.
  TIdBytes MakeRequest(const String& aHost, uint16_t aPort, bool aAuthorize) const;

 protected:
  void NegotiateProxy(TIdIOHandler* aIOHandler, const String& aHost, TIdIPVersion aIPVersion,
                      uint16_t aPort) override;
  virtual void MakeTunnel(TIdIOHandler* aIOHandler, const String& aHost, TIdIPVersion aIPVersion, bool aAuthorize,
                          uint16_t aPort);

 private:
  bool FEnabled = false;
};

}  // namespace nyx
