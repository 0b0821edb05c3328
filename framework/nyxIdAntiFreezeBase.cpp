#include "framework/nyxIdAntiFreezeBase.h"

#include <algorithm>
#include <atomic>

#include "framework/nyxIdException.h"
#include "platform/Threads.h"

namespace nyx {

namespace {
std::atomic<TIdAntiFreezeBase*> gAntiFreeze{nullptr};
}

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* owner) : TIdBaseComponent(owner) {
  if (!IsDesigning()) {
    TIdAntiFreezeBase* none = nullptr;
    if (!gAntiFreeze.compare_exchange_strong(none, this)) throw EIdException(RSOnlyOneAntiFreeze);
  }
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
  TIdAntiFreezeBase* self = this;
  gAntiFreeze.compare_exchange_strong(self, nullptr);
}

TIdAntiFreezeBase* TIdAntiFreezeBase::Instance() { return gAntiFreeze.load(); }

namespace {
// The instance when ShouldUse, else null; read once, so the checks and the
// use see the same object.
TIdAntiFreezeBase* InstanceInUse() {
  TIdAntiFreezeBase* instance = gAntiFreeze.load();
  return instance && IsMainThread() && instance->Active ? instance : nullptr;
}
}  // namespace

bool TIdAntiFreezeBase::ShouldUse() { return InstanceInUse() != nullptr; }

void TIdAntiFreezeBase::DoProcess(bool idle, bool overrideOnlyWhenIdle) {
  TIdAntiFreezeBase* instance = InstanceInUse();
  if (instance && (idle || !instance->OnlyWhenIdle || overrideOnlyWhenIdle)) instance->Process();
}

void TIdAntiFreezeBase::Sleep(uint32_t milliseconds) {
  TIdAntiFreezeBase* instance = InstanceInUse();
  if (!instance) {
    nyx::Sleep(milliseconds);
    return;
  }
  // A slice of 0 would never use up the time: the smallest slice is 1 ms,
  // as in the socket handle's sliced wait.
  uint32_t slice = std::max<uint32_t>(instance->IdleTimeOut, 1);
  while (milliseconds > slice) {
    nyx::Sleep(slice);
    DoProcess(true, false);
    milliseconds -= slice;
  }
  nyx::Sleep(milliseconds);
  DoProcess(true, false);
}

}  // namespace nyx
