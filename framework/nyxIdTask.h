// The task: one unit of work that runs on a yarn (the TCP server's context
// is one). Its thread calls DoBeforeRun once, DoRun while it returns true,
// DoAfterRun once, and DoException with what ended the run.
// The task does not own its yarn; it owns Data and frees it with itself.
// Replacing Data frees nothing: whoever replaces it takes the old object
// back (the WebSocket server clears Data and frees its connection itself).
// Called on the yarn's thread only.
#pragma once

#include "framework/nyxIdYarn.h"
#include "platform/Objects.h"

namespace nyx {

class TIdTask : public TObject {
  NYX_CLASSNAME(TIdTask)
 public:
  explicit TIdTask(TIdYarn* AYarn) : FYarn(AYarn) {}
  ~TIdTask() override;

  void DoBeforeRun() {
    FBeforeRunDone = true;
    BeforeRun();
  }
  bool DoRun() { return Run(); }
  void DoAfterRun() { AfterRun(); }
  void DoException(const Exception& AException) { HandleException(AException); }

  bool BeforeRunDone() const { return FBeforeRunDone; }
  TIdYarn* Yarn() const { return FYarn; }
  // Owned: freed with the task. SetData does not free the object it
  // replaces; that one is the caller's again.
  TObject* Data() const { return FData; }
  void SetData(TObject* AData) { FData = AData; }

 protected:
  virtual void AfterRun() {}
  virtual void BeforeRun() {}
  // True: run again.
  virtual bool Run() = 0;
  virtual void HandleException(const Exception& AException) { (void)AException; }

  TIdYarn* FYarn;
  bool FBeforeRunDone = false;
  TObject* FData = nullptr;
};

}  // namespace nyx
