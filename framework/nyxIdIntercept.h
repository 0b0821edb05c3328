// Connection intercepts: a per-connection hook that the I/O handler tells
// when the connection opens and closes and that sees every received and
// every sent block as a byte array it may replace. Intercepts chain through
// Intercept; the chain is nested: the first intercept sees outgoing data
// first and incoming data last. The handler uses the array's new length.
//
// TIdServerIntercept makes one connection intercept per accepted connection.
//
// A chained intercept is referenced, not owned (free notification clears
// it). Runs on the connection's thread; no lock. Raises
// EIdInterceptCircularLink for a chain that would loop.
#pragma once

#include <functional>

#include "framework/nyxIdBaseComponent.h"
#include "framework/nyxIdException.h"
#include "platform/Objects.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdInterceptCircularLink, EIdException);  // "%s: Circular links are not allowed"

using TIdInterceptNotifyEvent = std::function<void(TObject* sender)>;
using TIdInterceptStreamEvent = std::function<void(TObject* sender, TIdBytes& buffer)>;

class TIdConnectionIntercept : public TIdBaseComponent {
  NYX_CLASSNAME(TIdConnectionIntercept)
 public:
  explicit TIdConnectionIntercept(TComponent* owner = nullptr);

  virtual void Connect(TComponent* connection);
  virtual void Disconnect();
  virtual void Receive(TIdBytes& buffer);
  virtual void Send(TIdBytes& buffer);

  TComponent* Connection() const { return FConnection; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* value);
  bool IsClient() const { return FIsClient; }

  TObject* Data = nullptr;  // free for the user, not owned
  TIdInterceptNotifyEvent OnConnect;
  TIdInterceptNotifyEvent OnDisconnect;
  TIdInterceptStreamEvent OnReceive;
  TIdInterceptStreamEvent OnSend;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

  TComponent* FConnection = nullptr;
  TIdConnectionIntercept* FIntercept = nullptr;
  bool FIsClient = true;
};

class TIdServerIntercept : public TIdBaseComponent {
  NYX_CLASSNAME(TIdServerIntercept)
 public:
  using TIdBaseComponent::TIdBaseComponent;
  virtual void Init() = 0;
  // A new intercept for one accepted connection; the caller frees it.
  virtual TIdConnectionIntercept* Accept(TComponent* connection) = 0;
};

}  // namespace nyx
