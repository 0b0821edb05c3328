// TIdIOHandlerSocket: the buffered I/O handler bound to one socket handle.
// It owns the binding (made by the first Open, reused by later ones),
// carries the client-side binding settings (bound address, port and port
// range, reuse, Nagle, linger, IP version, IO), does the socket half of
// connecting (allocate, bind, options) and splits and joins Destination.
// With an enabled TransparentProxy the socket connects to the proxy, whose
// negotiation then opens the way to Host and Port (TIdIOHandlerStack).
//
// One thread reads, writers serialise themselves (see TIdIOHandler); Close
// may come from another thread: the binding then only shuts the socket down
// and its owning thread closes it (TIdSocketHandle::CloseSocket). Raises the
// binding's errors (Could not bind socket., the port range messages) and the
// stack's EIdSocketError.
#pragma once

#include <functional>
#include <memory>

#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdSocketHandle.h"
#include "platform/SharedEvent.h"

namespace nyx {

class TIdCustomTransparentProxy;

class TIdIOHandlerSocket : public TIdIOHandler {
  NYX_CLASSNAME(TIdIOHandlerSocket)
 public:
  explicit TIdIOHandlerSocket(TComponent* owner = nullptr);
  ~TIdIOHandlerSocket() override;

  void Open() override;
  void Close() override;
  void AfterAccept() override;
  bool Connected() override;
  // With the stack's file sending available, write buffering off and
  // enableTransferFile set, the file goes out in one system call; a missing
  // file then gives 0. Otherwise as the buffered core.
  int64_t WriteFile(const String& file, bool enableTransferFile = false) override;
  std::shared_ptr<TIdOutbound> PacingQueue() override;

  String GetDestination() const override;
  void SetDestination(const String& value) override;

  TIdSocketHandle* Binding() const { return FBinding.get(); }
  bool BindingAllocated() const { return FBinding && FBinding->HandleAllocated(); }

  String BoundIP;
  uint16_t BoundPort = 0;
  uint16_t BoundPortMax = 0;
  uint16_t BoundPortMin = 0;
  uint16_t DefaultPort = 0;
  TIdIPVersion IPVersion = Id_IPv4;

  bool UseNagle() const;
  void SetUseNagle(bool value);
  TIdReuseSocket ReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket value);
  int32_t LingerState() const;
  void SetLingerState(int32_t value);
  bool IO() const;
  void SetIO(bool value);

  // Without a proxy set, makes one owned by the handler: a TIdSocksInfo with
  // no SOCKS version (disabled) to fill in.
  virtual TIdCustomTransparentProxy* TransparentProxy();
  // nullptr drops the current proxy (an owned one is freed). A proxy with an
  // owner is referenced; one without is copied into a proxy of its class
  // owned by the handler, so the caller keeps and frees its own.
  virtual void SetTransparentProxy(TIdCustomTransparentProxy* aValue);
  // The proxy the next connect goes through: set and enabled, or null.
  TIdCustomTransparentProxy* ActiveTransparentProxy() const;
  // Opens the handler to aHost:aPort with no proxy in the way (a proxy's own
  // second connection, SOCKS bind); Host, Port, IPVersion stay as they were.
  void OpenStraight(const String& aHost, uint16_t aPort, TIdIPVersion aIPVersion);

  TSharedEvent<void(TObject* sender)> OnBeforeBind;
  TSharedEvent<void(TObject* sender)> OnAfterBind;
  TSharedEvent<void(TObject* sender)> OnSocketAllocated;

 protected:
  // The socket half of connecting: allocate, bind, options.
  virtual void ConnectToHost();
  // Open's preparation of the binding (made once, reset on later opens).
  void OpenBinding();
  virtual void NotifyBeforeBind() {
    if (OnBeforeBind) OnBeforeBind(this);
  }
  virtual void NotifyAfterBind() {
    if (OnAfterBind) OnAfterBind(this);
  }
  virtual void NotifySocketAllocated() {
    if (OnSocketAllocated) OnSocketAllocated(this);
  }
  bool SourceIsAvailable() override { return BindingAllocated(); }
  void Notification(TComponent* aComponent, TOperation aOperation) override;
  void BeforeDestruction() override;
  int32_t CheckForSocketError(int32_t result) override;
  [[noreturn]] void RaiseSocketError(int32_t errorCode) override;

  std::unique_ptr<TIdSocketHandle> FBinding;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  int32_t FLingerState = -1;
  bool FIO = false;
  TIdCustomTransparentProxy* FTransparentProxy = nullptr;
  bool FImplicitTransparentProxy = false;  // made and owned by this handler
  bool FProxySuspended = false;            // OpenStraight is running
};

}  // namespace nyx
