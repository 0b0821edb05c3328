#include "framework/nyxIdComponent.h"

#include "framework/nyxIdStack.h"
#include "framework/nyxIdText.h"
#include "platform/FirstUse.h"

namespace nyx {

const char* const IdStati[9] = {"Resolving hostname %s.", "Connecting to %s.", "Connected.", "Disconnecting.",
                                "Disconnected.", "%s", "%s", "%s", "%s"};

TIdComponent::TIdComponent(TComponent* owner) : TIdBaseComponent(owner) { TIdStack::IncUsage(); }

// Runs after BeforeDestruction has freed the owned components and after the
// destructors of every subclass, so they could all still use the stack.
TIdComponent::~TIdComponent() {
  delete FWorkInfos.load(std::memory_order_acquire);
  TIdStack::DecUsage();
}

void TIdComponent::BeginWork(TWorkMode mode, int64_t size) {
  if (FWorkTarget) return FWorkTarget->BeginWork(mode, size);
  TWorkInfo& info = MadeOnFirstUse(FWorkInfos)[mode];
  if (++info.Level == 1) {
    info.Max = size;
    info.Current = 0;
    if (OnWorkBegin) OnWorkBegin(this, mode, size);
  }
}

void TIdComponent::DoWork(TWorkMode mode, int64_t count) {
  if (FWorkTarget) return FWorkTarget->DoWork(mode, count);
  TWorkInfos* infos = FWorkInfos.load(std::memory_order_acquire);
  if (!infos) return;  // no BeginWork yet
  TWorkInfo& info = (*infos)[mode];
  if (info.Level < 1) return;
  info.Current += count;
  if (OnWork) OnWork(this, mode, info.Current);
}

void TIdComponent::EndWork(TWorkMode mode) {
  if (FWorkTarget) return FWorkTarget->EndWork(mode);
  TWorkInfos* infos = FWorkInfos.load(std::memory_order_acquire);
  if (!infos) return;  // no BeginWork yet
  TWorkInfo& info = (*infos)[mode];
  if (info.Level == 1 && OnWorkEnd) OnWorkEnd(this, mode);
  // An EndWork without its BeginWork must not leave the level below 0, or
  // OnWorkBegin would never fire again.
  if (info.Level > 0) --info.Level;
}

void TIdComponent::DoStatus(TIdStatus status) { DoStatus(status, {""}); }

void TIdComponent::DoStatus(TIdStatus status, std::initializer_list<TVarRec> args) {
  if (!OnStatus) return;
  Assert(status <= ftpAborted, "DoStatus: unknown status");
  OnStatus(this, status, FormatEnglish(IdStati[status], args));
}

void TIdComponent::SetWorkTarget(TIdComponent* value) {
  if (FWorkTarget == value) return;
  if (FWorkTarget) FWorkTarget->RemoveFreeNotification(this);
  FWorkTarget = value;
  if (FWorkTarget) FWorkTarget->FreeNotification(this);
}

void TIdComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component == FWorkTarget) FWorkTarget = nullptr;
  TIdBaseComponent::Notification(component, operation);
}

}  // namespace nyx
