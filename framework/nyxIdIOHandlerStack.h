// TIdIOHandlerStack: the plain-TCP I/O handler. Reads and writes go through
// the binding; it decides when the connection is gone, resolves the target
// and connects. With a ConnectTimeout above 0 the connect is non-blocking and
// waited for with the stack's select on the calling thread (no helper
// thread); when the time runs out the socket is closed and EIdConnectTimeout
// "Connect timed out." is raised. It is the process's default I/O handler
// class and the client handler a TCP server makes for every accepted socket.
// With an enabled transparent proxy it connects to the proxy and has it
// negotiate the way to Host:Port; a failed negotiation closes the handler.
//
// One thread uses a handler at a time. Raises the stack's EIdSocketError
// (connect, resolve, send), EIdConnClosedGracefully and the read errors of
// the buffered core.
#pragma once

#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdCustomTransparentProxy.h"

namespace nyx {

class TIdIOHandlerStack : public TIdIOHandlerSocket {
  NYX_CLASSNAME(TIdIOHandlerStack)
 public:
  explicit TIdIOHandlerStack(TComponent* owner = nullptr);

  bool Connected() override;
  // A wait that is the receive itself needs no look without waiting first:
  // the liveness check that Connected makes is that wait.
  bool CheckForDataOnSource(int32_t timeout = 0) override;
  bool Readable(int32_t msec = IdTimeoutDefault) override;
  void CheckForDisconnect(bool raiseExceptionIfDisconnected = true, bool ignoreBuffer = false) override;
  // For a proxy that closed the connection to ask for credentials: connects
  // again to the first proxy and negotiates the chain up to aUpTo (not
  // included), whose own negotiation is then the caller's. Nothing else of
  // a connect runs (a TLS descendant's handshake stays with the connect
  // that is under way).
  void ReconnectToProxy(const TIdCustomTransparentProxy* aUpTo);

 protected:
  void ConnectToHost() override;
  int32_t ReadDataFromSource(std::span<uint8_t> buffer) override;
  int32_t ReadDataFromSourceWithin(std::span<uint8_t> buffer, int32_t timeout) override;
  // Whether ReadDataFromSource is the socket's own receive (a descendant
  // that reads through something else says no; it is then asked Readable
  // and Connected as before each read).
  virtual bool ReadsTheSocket() const { return true; }
  int32_t WriteDataToTarget(TIdByteSpan bytes) override;
  int32_t WriteDataToTargetV(std::span<const TIdByteSpan> parts) override;
  std::shared_ptr<TIdOutbound> WriteQueue(bool aMake) override;

 private:
  // Connects the socket to the target or to the first enabled proxy, which
  // it returns (null without one).
  TIdCustomTransparentProxy* ConnectSocket();
  void TimedConnect(int32_t timeout);
};

// Makes TIdIOHandlerStack the default I/O handler class again (the registry
// starts with it); safe to call more than once.
void RegisterIOHandlerStackAsDefault();

}  // namespace nyx
