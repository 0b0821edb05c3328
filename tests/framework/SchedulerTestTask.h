// A task for the scheduler tests: runs until Release(), counting its runs.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/nyxIdTask.h"
#include "framework/nyxIdThread.h"
#include "platform/Threads.h"
#include "support/Eventually.h"

namespace nyx::testing {

struct TGate {
  std::atomic<bool> Open{false};
  std::atomic<int> Running{0};
  std::atomic<int> Ended{0};
};

class TGatedTask : public TIdTask {
 public:
  TGatedTask(TIdYarn* yarn, TGate& gate) : TIdTask(yarn), FGate(gate) {}

 protected:
  void BeforeRun() override { ++FGate.Running; }
  bool Run() override {
    // Paces the passes of a task held at the gate, as real work would.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !FGate.Open.load();
  }
  void AfterRun() override {
    --FGate.Running;
    ++FGate.Ended;
  }

 private:
  TGate& FGate;
};

// The OS refuses the next starts of new threads while it lives.
struct TStartFailures {
  explicit TStartFailures(int32_t count) { TIdThread::SetStartFailures(count); }
  ~TStartFailures() { TIdThread::SetStartFailures(0); }
};


}  // namespace nyx::testing
