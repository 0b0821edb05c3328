// TIdIOHandlerSocket: the buffered I/O handler bound to one socket handle.
// It owns the binding (made by the first Open, reused by later ones),
// carries the client-side binding settings (bound address, port and port
// range, reuse, Nagle, linger, IP version, IO), does the socket half of
// connecting (allocate, bind, options) and splits and joins Destination.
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

namespace nyx {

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

  std::function<void(TObject* sender)> OnBeforeBind;
  std::function<void(TObject* sender)> OnAfterBind;
  std::function<void(TObject* sender)> OnSocketAllocated;

 protected:
  // The socket half of connecting: allocate, bind, options.
  virtual void ConnectToHost();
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
  int32_t CheckForSocketError(int32_t result) override;
  [[noreturn]] void RaiseSocketError(int32_t errorCode) override;

  std::unique_ptr<TIdSocketHandle> FBinding;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  int32_t FLingerState = -1;
  bool FIO = false;
};

}  // namespace nyx
