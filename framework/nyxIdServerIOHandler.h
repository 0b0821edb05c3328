// Server I/O handlers: what a TCP server accepts connections through.
// TIdServerIOHandler is the base (its Accept and MakeClientIOHandler give
// nothing; Listen, StopListening and SetServer serve the completion-port
// mode). TIdServerIOHandlerSocket accepts on a listening binding into a new
// socket handler of IOHandlerSocketClass; TIdServerIOHandlerStack makes
// TIdIOHandlerStack handlers.
//
// Accept runs on a listener thread. It waits in slices of AcceptWaitSlice ms
// and returns within one slice of that thread being stopped; a deactivating
// server also shuts the listening socket down, which ends the wait at once.
// A failing accept (out of descriptors) is retried after a
// growing pause instead of at once, since the listening socket stays
// readable. The scheduler is referenced (free notification). Raises the
// stack's socket errors from opening the client handler.
#pragma once

#include <functional>

#include "framework/nyxIdComponent.h"
#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdScheduler.h"
#include "framework/nyxIdSocketHandle.h"
#include "framework/nyxIdThread.h"

namespace nyx {

class TIdServerIOHandler : public TIdComponent {
  NYX_CLASSNAME(TIdServerIOHandler)
 public:
  using TIdComponent::TIdComponent;

  // A handler for the next connection on ASocket, or nullptr when the
  // listener stopped first.
  virtual TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn);
  // Before the socket listens: options its connections inherit.
  virtual void PrepareListener(TIdSocketHandle* ASocket) { (void)ASocket; }
  virtual void Listen(TIdSocketHandle* ASocket) { (void)ASocket; }
  virtual void StopListening() {}
  virtual void SetServer(TObject* AServer) { FServer = AServer; }
  virtual TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn);
  virtual void Init() {}
  virtual void Shutdown() {}
  virtual void SetScheduler(TIdScheduler* AScheduler);

  TIdScheduler* Scheduler() const { return FScheduler; }
  TObject* Server() const { return FServer; }
  // Not fired by the framework.
  std::function<void(TObject* ASender)> OnSocketAccept;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  TIdScheduler* FScheduler = nullptr;
  TObject* FServer = nullptr;
};

using TIdIOHandlerSocketClass = std::function<TIdIOHandlerSocket*(TComponent* AOwner)>;

class TIdServerIOHandlerSocket : public TIdServerIOHandler {
  NYX_CLASSNAME(TIdServerIOHandlerSocket)
 public:
  explicit TIdServerIOHandlerSocket(TComponent* AOwner = nullptr);

  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;

  TIdIOHandlerSocketClass IOHandlerSocketClass;
  // How long one accept wait lasts before it looks at the listener again.
  int32_t AcceptWaitSlice = 250;
};

class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
  NYX_CLASSNAME(TIdServerIOHandlerStack)
 public:
  explicit TIdServerIOHandlerStack(TComponent* AOwner = nullptr);

  TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
};

}  // namespace nyx
