#include "framework/nyxIdTask.h"

namespace nyx {

TIdTask::~TIdTask() { FreeAndNil(FData); }

void TIdTask::SetData(TObject* AData) {
  if (AData == FData) return;
  TObject* old = FData;
  FData = AData;
  TObject::Free(old);
}

}  // namespace nyx
