/*
 * Ties a connection's task to a yarn without a thread of its own, and settles who frees that yarn.
 * AcquireYarn makes it, StartYarn only stores the task, and each ExecuteTask call does one run;
 * freeing the yarn calls back into ReleaseYarn for the closing hooks.
 */
#include "framework/nyxFw_Scheduler_IO.h"

#include "framework/nyxIdCustomTCPServer.h"

namespace nyx {

// ---- TIdYarnOfIO ---------------------------------------------------------------------------

TIdYarnOfIO::TIdYarnOfIO(TIdScheduler* AScheduler) : FScheduler(AScheduler) {}

// ReleaseYarn still needs FTask, so the task is freed after it. Exceptions stop here because one
// leaving a destructor would end the process.
TIdYarnOfIO::~TIdYarnOfIO() {
  TIdScheduler* scheduler = FScheduler;
  if (scheduler) scheduler->BeginRelease();
  try {
    if (scheduler) scheduler->ReleaseYarn(this);
  } catch (...) {
  }
  TIdTask* task = FTask;
  FTask = nullptr;
  TObject::Free(task);
  if (scheduler) scheduler->EndRelease();
}

bool TIdYarnOfIO::ExecuteTask() {
  if (FTask == nullptr) return false;
  if (!FTaskBeforeRun) {
    // Set before the hook runs, so that if DoBeforeRun throws, the release still calls DoAfterRun.
    FTaskBeforeRun = true;
    Reserved = false;  // the before-run hook gives the slot back
    FTask->DoBeforeRun();
  }
  return FTask->DoRun();
}

TnyxFw_IO_DataRef TIdYarnOfIO::Record() {
  std::lock_guard guard(FRecordLock);
  return FRecord;
}

void TIdYarnOfIO::SetRecord(TnyxFw_IO_DataRef ARecord) {
  std::lock_guard guard(FRecordLock);
  FRecord = std::move(ARecord);
}

// ---- TnyxIdSchedulerOfIO -------------------------------------------------------------------

TnyxIdSchedulerOfIO::TnyxIdSchedulerOfIO(TComponent* AOwner) : TIdScheduler(AOwner) {}

TIdYarn* TnyxIdSchedulerOfIO::AcquireYarn() {
  auto* yarn = new TIdYarnOfIO(this);
  ActiveYarns().Add(yarn);
  return yarn;
}

void TnyxIdSchedulerOfIO::StartYarn(TIdYarn* AYarn, TIdTask* ATask) {
  if (auto* yarn = dynamic_cast<TIdYarnOfIO*>(AYarn)) yarn->FTask = ATask;
}

void TnyxIdSchedulerOfIO::ReleaseYarn(TIdYarn* AYarn) {
  auto* yarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
  if (yarn && yarn->FTask) {
    try {
      // A connection that never sent anything was never announced
      // (OnConnect): it is not announced gone either.
      if (yarn->FTaskBeforeRun) {
        yarn->FTask->DoAfterRun();
      } else if (yarn->Reserved) {
        if (auto* context = dynamic_cast<TIdServerContext*>(yarn->FTask); context && context->Server())
          context->Server()->ReleaseReservation();
      }
    } catch (...) {
      // The base release has to run on this path too, or the yarn would stay listed as active.
      TIdScheduler::ReleaseYarn(AYarn);
      throw;
    }
  }
  TIdScheduler::ReleaseYarn(AYarn);
}

void TnyxIdSchedulerOfIO::TerminateYarn(TIdYarn* AYarn) {
  auto* yarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
  if (yarn != nullptr) {
    if (TnyxFw_IO_DataRef record = yarn->Record()) {
      // Released and Running are tested and Released is set under the record's lock, so a yarn
      // already released is not freed again here. The lock is dropped before Free, which runs the
      // task's hooks.
      std::lock_guard guard(record->Lock);
      if (record->Released) return;
      if (record->Running) {
        record->TerminateRequested = true;
        return;
      }
      record->Released = true;
      record->Yarn = nullptr;
    }
  }
  TObject::Free(AYarn);
}

}  // namespace nyx
