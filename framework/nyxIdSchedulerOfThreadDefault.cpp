#include "framework/nyxIdSchedulerOfThreadDefault.h"

#include <chrono>
#include <system_error>

namespace nyx {

TIdYarn* TIdSchedulerOfThreadDefault::AcquireYarn() {
  CheckThreadLimit();
  TIdThreadWithTask* thread = TakeSpare();
  return AddYarnFor(thread ? thread : MakeThread());
}

void TIdSchedulerOfThreadDefault::ReleaseYarn(TIdYarn* AYarn) {
  if (TIdThreadWithTask* thread = DetachThread(AYarn)) DisposeThread(thread);
}

void TIdSchedulerOfThreadDefault::StartYarn(TIdYarn* AYarn, TIdTask* ATask) {
  auto* yarn = static_cast<TIdYarnOfThread*>(AYarn);
  if (yarn->Thread() != nullptr && !yarn->Thread()->Started())
    if (TIdThreadWithTask* spare = TakeSpare()) ReplaceThread(yarn, spare);
  TIdSchedulerOfThread::StartYarn(AYarn, ATask);
}

void TIdSchedulerOfThreadDefault::TerminateAllYarns() {
  StopSpares();
  TIdSchedulerOfThread::TerminateAllYarns();
}

size_t TIdSchedulerOfThreadDefault::SpareCount() {
  std::lock_guard<std::mutex> g(FSpareLock);
  return FSpares.size();
}

void TIdSchedulerOfThreadDefault::Init() {
  if (SpareThreads <= 0) return;
  // The first spares are made here, before a server's listener asks for
  // its first yarn; the maker keeps their number from then on.
  std::vector<TIdThreadWithTask*> made;
  for (int32_t i = 0; i < SpareThreads; ++i)
    if (TIdThreadWithTask* thread = NewSpare()) made.push_back(thread);
  std::lock_guard<std::mutex> g(FSpareLock);
  FSpares.insert(FSpares.end(), made.begin(), made.end());
  StartSpareMaker();
}

TIdThreadWithTask* TIdSchedulerOfThreadDefault::NewSpare() {
  TIdThreadWithTask* thread = nullptr;
  try {
    thread = MakeThread();
    thread->StartParked();
    // Offered only once parked: TerminateYarn then frees it at once, and
    // a Stop can never fall between its start and its park.
    while (!thread->Suspended() && !thread->Finished())
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (thread->Finished()) throw EThread("A spare thread ended before its first task");
    return thread;
  } catch (...) {
    // The OS refuses threads for now; a yarn without a spare makes its own
    // thread and reports the failure.
    if (thread) thread->Free();
    return nullptr;
  }
}

bool TIdSchedulerOfThreadDefault::StartSpareMaker() {
  if (FSpareMaker.joinable()) return true;
  const uint64_t generation = ++FMakerGeneration;
  try {
    FSpareMaker = std::thread([this, generation] { MakeSpares(generation); });
  } catch (const std::system_error&) {
    return false;  // no thread for it now; the next yarn tries again
  }
  return true;
}

TIdThreadWithTask* TIdSchedulerOfThreadDefault::TakeSpare() {
  std::lock_guard<std::mutex> g(FSpareLock);
  if (SpareThreads <= 0) return nullptr;
  if (!StartSpareMaker() || FSpares.empty()) return nullptr;
  TIdThreadWithTask* thread = FSpares.back();
  FSpares.pop_back();
  // Refilled in batches, once half are taken: a wake of the maker per
  // accept costs a steady stream of handshakes more than the spares save.
  if (FSpares.size() <= size_t(SpareThreads) / 2) FSpareWanted.notify_one();
  return thread;
}

void TIdSchedulerOfThreadDefault::MakeSpares(uint64_t aGeneration) {
  NameCurrentThread(Name().empty() ? String("Spare threads") : Name() + " Spares");
  uint32_t backOff = 0;
  std::unique_lock<std::mutex> l(FSpareLock);
  // A maker ends once stopped; one started after that has a generation of
  // its own, so a stop can never be undone for the maker it waits for.
  while (FMakerGeneration == aGeneration) {
    if (FSpares.size() >= size_t(SpareThreads)) {
      FSpareWanted.wait(l);
      continue;
    }
    // Made outside the lock: this is the slow part the accept path skips.
    l.unlock();
    TIdThreadWithTask* thread = NewSpare();
    l.lock();
    if (thread == nullptr) {
      backOff = TIdThread::NextBackOff(backOff);
      FSpareWanted.wait_for(l, std::chrono::milliseconds(backOff),
                            [this, aGeneration] { return FMakerGeneration != aGeneration; });
      continue;
    }
    backOff = 0;
    FSpares.push_back(thread);
  }
}

void TIdSchedulerOfThreadDefault::StopSpares() {
  std::vector<TIdThreadWithTask*> spares;
  std::thread maker;
  {
    std::lock_guard<std::mutex> g(FSpareLock);
    ++FMakerGeneration;
    FSpareWanted.notify_all();
    maker = std::move(FSpareMaker);
  }
  if (maker.joinable()) maker.join();
  {
    std::lock_guard<std::mutex> g(FSpareLock);
    spares.swap(FSpares);
  }
  // Each wakes from its park, sees the end and is joined.
  for (TIdThreadWithTask* thread : spares) thread->Free();
}

}  // namespace nyx
