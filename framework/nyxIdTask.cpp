/*
 * Frees the task's Data object when the task is destroyed.
 */
#include "framework/nyxIdTask.h"

namespace nyx {

TIdTask::~TIdTask() { FreeAndNil(FData); }

}  // namespace nyx
