// Server traffic logs: one shared, locked log for all of a server's
// connections. Accept gives every connection its own active
// TIdServerInterceptLogFileConnection, which writes its lines with the
// peer's "address:port " in front through the shared log's LogWriteString.
//
// The shared log opens its target lazily (Init, once, under its lock, on the
// first line) and writes every line under the same lock, so lines of
// different connections never interleave. A per-connection intercept
// references the shared log, which must outlive it (the server frees the
// per-connection intercepts when their connections end).
#pragma once

#include <memory>

#include "framework/nyxIdLogBase.h"
#include "platform/SyncObjs.h"

namespace nyx {

class TIdServerInterceptLogBase : public TIdServerIntercept {
  NYX_CLASSNAME(TIdServerInterceptLogBase)
 public:
  explicit TIdServerInterceptLogBase(TComponent* owner = nullptr);
  ~TIdServerInterceptLogBase() override;

  void Init() override {}
  TIdConnectionIntercept* Accept(TComponent* connection) override;
  // Writes one line; an empty text writes nothing.
  virtual void LogWriteString(const String& text);
  // The time text of its connections' lines (with their LogTime).
  virtual String TimeText() const { return LogTimeText(); }

  bool LogTime = true;
  bool ReplaceCRLF = true;

 protected:
  virtual void DoLogWriteString(const String& text) = 0;

  std::unique_ptr<TCriticalSection> FLock;
  bool FHasInit = false;
};

class TIdServerInterceptLogFileConnection : public TIdLogBase {
  NYX_CLASSNAME(TIdServerInterceptLogFileConnection)
 public:
  explicit TIdServerInterceptLogFileConnection(TComponent* owner = nullptr);

  TIdServerInterceptLogBase* ServerInterceptLog = nullptr;  // referenced
  // "address:port" of the connection's peer, or "0.0.0.0:0" when the
  // connection is not a TCP connection with a socket handler and binding.
  virtual String PeerAddressText();

 protected:
  void LogStatusText(const String& text) override;
  void LogReceivedText(const String& timeText, const String& dataText) override;
  void LogSentText(const String& timeText, const String& dataText) override;
  String TimeText() const override;

 private:
  // One line of the shared log: the peer, a blank, the body, CR LF.
  void WriteLine(const String& body);
};

}  // namespace nyx
