#include "framework/nyxIdSchedulerOfThreadDefault.h"

namespace nyx {

TIdYarn* TIdSchedulerOfThreadDefault::AcquireYarn() { return AddYarnFor(NewThread()); }

void TIdSchedulerOfThreadDefault::ReleaseYarn(TIdYarn* AYarn) {
  if (TIdThreadWithTask* thread = DetachThread(AYarn)) DisposeThread(thread);
}

}  // namespace nyx
