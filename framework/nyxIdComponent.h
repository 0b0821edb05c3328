// TIdComponent: the base of every component that uses the network. It holds
// a usage count on the process-wide socket stack for as long as it lives
// (taken in its constructor, so the first network component creates the
// stack; given back after everything else of the component is destroyed,
// owned components and subclass destructors included, so the last one frees
// it), and offers status and work-progress events.
//
// Threads: events fire on the thread that calls DoStatus / BeginWork /
// DoWork / EndWork. The work counters are not locked: one component's
// progress is reported from one thread at a time.
// Raises what TIdStack::IncUsage raises (the stack could not be set up).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "framework/nyxIdBaseComponent.h"
#include "platform/Format.h"
#include "platform/SharedEvent.h"

namespace nyx {

enum TIdStatus : uint8_t {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

enum TWorkMode : uint8_t { wmRead, wmWrite };

// The texts of TIdStatus, each formatted with the status's arguments.
extern const char* const IdStati[9];

using TIdStatusEvent = TSharedEvent<void(TObject* sender, TIdStatus status, const String& statusText)>;
using TWorkEvent = TSharedEvent<void(TObject* sender, TWorkMode mode, int64_t workCount)>;
using TWorkBeginEvent = TSharedEvent<void(TObject* sender, TWorkMode mode, int64_t workCountMax)>;
using TWorkEndEvent = TSharedEvent<void(TObject* sender, TWorkMode mode)>;

class TIdComponent : public TIdBaseComponent {
  NYX_CLASSNAME(TIdComponent)
 public:
  explicit TIdComponent(TComponent* owner = nullptr);
  ~TIdComponent() override;

  // Nested calls only count: OnWorkBegin fires for the outermost one.
  virtual void BeginWork(TWorkMode mode, int64_t size = 0);
  // Adds count while a BeginWork is open and fires OnWork with the total.
  virtual void DoWork(TWorkMode mode, int64_t count);
  // OnWorkEnd fires when the outermost BeginWork is closed.
  virtual void EndWork(TWorkMode mode);

  // Formats the status's text (with one empty text as the argument) and
  // fires OnStatus, only when it is assigned.
  void DoStatus(TIdStatus status);
  void DoStatus(TIdStatus status, std::initializer_list<TVarRec> args);

  // Another component that receives this one's progress calls instead of it
  // (not owned; forgotten when it is freed).
  TIdComponent* WorkTarget() const { return FWorkTarget; }
  void SetWorkTarget(TIdComponent* value);

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  struct TWorkInfo {
    int64_t Current = 0;
    int64_t Max = 0;
    int32_t Level = 0;
  };
  using TWorkInfos = std::array<TWorkInfo, 2>;
  // Made by the first BeginWork: most components (every connection's)
  // never report progress.
  std::atomic<TWorkInfos*> FWorkInfos{nullptr};
  TIdComponent* FWorkTarget = nullptr;
};

}  // namespace nyx
