#include "framework/nyxFw_CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Clock.h"
#include "platform/SysUtils.h"

namespace nyx {

namespace {
constexpr uint64_t kTimerKey = ~uint64_t(0);

uint32_t ToEpoll(uint32_t aEvents) {
  return ((aEvents & pevReadable) ? uint32_t(EPOLLIN) : 0u) | ((aEvents & pevWritable) ? uint32_t(EPOLLOUT) : 0u) |
         ((aEvents & pevReadClosed) ? uint32_t(EPOLLRDHUP) : 0u);
}

uint32_t FromEpoll(uint32_t aEvents) {
  return ((aEvents & EPOLLIN) ? uint32_t(pevReadable) : 0u) | ((aEvents & EPOLLOUT) ? uint32_t(pevWritable) : 0u) |
         ((aEvents & EPOLLRDHUP) ? uint32_t(pevReadClosed) : 0u) | ((aEvents & EPOLLHUP) ? uint32_t(pevHangUp) : 0u) |
         ((aEvents & EPOLLERR) ? uint32_t(pevError) : 0u);
}
}  // namespace

TnyxFw_CompletionPort::TnyxFw_CompletionPort() {
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) RaiseLastOSError();
  FPosted = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (FPosted < 0) {
    const int e = errno;
    close(FEpoll);
    RaiseLastOSError(e);
  }
  // Level-triggered: every waiting thread may wake, only the reads that
  // succeed take a completion.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  FTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event tev{};
  tev.events = EPOLLIN;
  tev.data.u64 = kTimerKey;
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, FPosted, &ev) != 0 || FTimer < 0 ||
      epoll_ctl(FEpoll, EPOLL_CTL_ADD, FTimer, &tev) != 0) {
    const int e = errno;
    if (FTimer >= 0) close(FTimer);
    close(FPosted);
    close(FEpoll);
    RaiseLastOSError(e);
  }
  WatchClock(this);
}

TnyxFw_CompletionPort::~TnyxFw_CompletionPort() {
  UnwatchClock(this);
  close(FTimer);
  close(FPosted);
  close(FEpoll);
}

void TnyxFw_CompletionPort::Post(uint64_t aKey, uint64_t aValue) {
  std::lock_guard guard(FLock);
  PostLocked({aKey, true, false, 0, aValue});
}

void TnyxFw_CompletionPort::PostShutdown() {
  std::lock_guard guard(FLock);
  PostLocked({0, true, true, 0, 0});
}

void TnyxFw_CompletionPort::PostLocked(const TnyxFw_Completion& aCompletion) {
  FQueue.push_back(aCompletion);
  const uint64_t one = 1;
  while (write(FPosted, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

namespace {

// A timed post's time on a test's clock, aMilliseconds from now; 0 on the
// system's, which moves with the timerfd's.
uint64_t TestTicksAfter(int64_t aMilliseconds) {
  return SystemTicksInForce() ? 0 : CurrentTicks() + uint64_t(std::max<int64_t>(aMilliseconds, 0));
}

}  // namespace

void TnyxFw_CompletionPort::PostAfter(uint64_t aKey, uint32_t aMilliseconds, uint64_t aValue) {
  PostTimed(aKey, TClock::now() + std::chrono::milliseconds(aMilliseconds), aValue, TestTicksAfter(aMilliseconds));
}

void TnyxFw_CompletionPort::PostAt(uint64_t aKey, TClock::time_point aDue, uint64_t aValue) {
  uint64_t ticks = 0;
  if (!SystemTicksInForce())
    ticks = TestTicksAfter(std::chrono::ceil<std::chrono::milliseconds>(aDue - TClock::now()).count());
  PostTimed(aKey, aDue, aValue, ticks);
}

void TnyxFw_CompletionPort::PostTimed(uint64_t aKey, TClock::time_point due, uint64_t aValue, uint64_t ticks) {
  std::lock_guard guard(FLock);
  if (auto it = FTimed.find(aKey); it != FTimed.end()) {
    it->second.Due = due;
    it->second.Value = aValue;
    it->second.Ticks = ticks;
    // A time-out pushed later (every answer of a kept connection) leaves
    // its entry in the order: the sweep finds it early and files it again.
    if (due >= it->second.Queued) return;
    FTimedOrder.erase({it->second.Queued, aKey});
    it->second.Queued = due;
  } else {
    FTimed.emplace(aKey, TTimed{due, due, aValue, ticks});
  }
  FTimedOrder.emplace(due, aKey);
  SetTimerLocked();
}

void TnyxFw_CompletionPort::CancelPostAfter(uint64_t aKey) {
  std::lock_guard guard(FLock);
  auto it = FTimed.find(aKey);
  if (it == FTimed.end()) return;
  FTimedOrder.erase({it->second.Queued, aKey});
  FTimed.erase(it);
  // The timerfd may still fire for it: the sweep then finds nothing due.
}

size_t TnyxFw_CompletionPort::TimedCount() const {
  std::lock_guard guard(FLock);
  return FTimed.size();
}

void TnyxFw_CompletionPort::ClockMoved() {
  const uint64_t now = CurrentTicks();
  std::lock_guard guard(FLock);
  for (auto it = FTimed.begin(); it != FTimed.end();) {
    if (it->second.Ticks == 0 || it->second.Ticks > now) {
      ++it;
      continue;
    }
    // The timerfd may still fire for it: the sweep then finds nothing due.
    FTimedOrder.erase({it->second.Queued, it->first});
    PostLocked({it->first, true, false, 0, it->second.Value});
    it = FTimed.erase(it);
  }
}

void TnyxFw_CompletionPort::SweepLocked() {
  FTimerSetFor = {};
  const TClock::time_point now = TClock::now();
  while (!FTimedOrder.empty() && FTimedOrder.begin()->first <= now) {
    const uint64_t key = FTimedOrder.begin()->second;
    FTimedOrder.erase(FTimedOrder.begin());
    auto it = FTimed.find(key);
    if (it->second.Due != it->second.Queued) {
      // Moved later since it was filed: filed again at its time, so even a
      // late sweep posts in order of time.
      it->second.Queued = it->second.Due;
      FTimedOrder.emplace(it->second.Due, key);
      continue;
    }
    PostLocked({key, true, false, 0, it->second.Value});
    FTimed.erase(it);
  }
  SetTimerLocked();
}

void TnyxFw_CompletionPort::SetTimerLocked() {
  const TClock::time_point next = FTimedOrder.empty() ? TClock::time_point{} : FTimedOrder.begin()->first;
  if (next == FTimerSetFor) return;
  // Only ever moved earlier here; a sweep sets it for what is left.
  if (next != TClock::time_point{} && FTimerSetFor != TClock::time_point{} && next > FTimerSetFor) return;
  itimerspec due{};
  if (next != TClock::time_point{}) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    due.it_value.tv_sec = time_t(ns / 1000000000);
    due.it_value.tv_nsec = long(ns % 1000000000);
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  }
  timerfd_settime(FTimer, TFD_TIMER_ABSTIME, &due, nullptr);
  FTimerSetFor = next;
}

bool TnyxFw_CompletionPort::Wait(TnyxFw_Completion& aCompletion, int32_t aTimeOut, TnyxFw_WaitBatch* aBatch) {
  // The clock is read only for a bounded wait: most Waits take a notice
  // from the batch, or poll.
  const TClock::time_point end =
      aTimeOut > 0 ? TClock::now() + std::chrono::milliseconds(aTimeOut) : TClock::time_point{};
  for (;;) {
    epoll_event ev{};
    bool taken = false;
    if (aBatch != nullptr) {
      std::lock_guard guard(aBatch->Lock);
      if (aBatch->Next < aBatch->Count) {
        ev = aBatch->Events[aBatch->Next++];
        aBatch->More = aBatch->Next < aBatch->Count;
        taken = true;
      }
    }
    if (!taken) {
      int wait = aTimeOut < 0 ? -1 : 0;
      if (aTimeOut > 0)
        wait = int(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()).count()));
      // Nobody else reads the batch's events while it holds none.
      const int n = aBatch != nullptr ? epoll_wait(FEpoll, aBatch->Events, TnyxFw_WaitBatch::Size, wait)
                                      : epoll_wait(FEpoll, &ev, 1, wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        RaiseLastOSError();
      }
      if (n == 0) return false;
      if (aBatch != nullptr) {
        std::lock_guard guard(aBatch->Lock);
        aBatch->Count = n;
        aBatch->Next = 1;
        aBatch->More = n > 1;
        ev = aBatch->Events[0];
      }
    }
    if (ev.data.u64 == kTimerKey) {
      uint64_t expirations = 0;
      if (read(FTimer, &expirations, sizeof expirations) != sizeof expirations) continue;
      std::lock_guard guard(FLock);
      SweepLocked();
      continue;
    }
    if (ev.data.u64 != 0) {
      aCompletion = {ev.data.u64, false, false, FromEpoll(ev.events), 0};
    } else {
      uint64_t unit = 0;
      if (read(FPosted, &unit, sizeof unit) != sizeof unit) continue;  // another thread took it
      // A unit is written only after its entry is queued.
      std::lock_guard guard(FLock);
      aCompletion = FQueue.front();
      FQueue.pop_front();
    }
    // Its only writer: no atomic step.
    if (aBatch != nullptr)
      aBatch->Taken.store(aBatch->Taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
  }
}

int TnyxFw_CompletionPort::HandBack(TnyxFw_WaitBatch& aBatch) {
  TnyxFw_Completion handed[TnyxFw_WaitBatch::Size];
  int count = 0;
  {
    std::lock_guard guard(aBatch.Lock);
    for (; aBatch.Next < aBatch.Count; ++aBatch.Next) {
      const epoll_event& ev = aBatch.Events[aBatch.Next];
      // The eventfd and the timerfd are level-triggered: they stay ready
      // for the next waiter, which reads them itself.
      if (ev.data.u64 == 0 || ev.data.u64 == kTimerKey) continue;
      handed[count++] = {ev.data.u64, false, false, FromEpoll(ev.events), 0};
    }
  }
  if (count == 0) return 0;
  std::lock_guard guard(FLock);
  for (int i = 0; i < count; ++i) FQueue.push_back(handed[i]);
  const uint64_t units = uint64_t(count);
  while (write(FPosted, &units, sizeof units) < 0 && errno == EINTR) {
  }
  return count;
}

int TnyxFw_CompletionPort::Arm(int aDescriptor, uint64_t aKey, uint32_t aEvents, bool aFirst) {
  epoll_event ev{};
  ev.events = ToEpoll(aEvents) | EPOLLONESHOT;
  ev.data.u64 = aKey;
  return epoll_ctl(FEpoll, aFirst ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, aDescriptor, &ev) == 0 ? 0 : errno;
}

int TnyxFw_CompletionPort::Watch(int aDescriptor, uint64_t aKey, uint32_t aEvents, bool aFirst) {
  epoll_event ev{};
  ev.events = ToEpoll(aEvents) | EPOLLET;
  ev.data.u64 = aKey;
  return epoll_ctl(FEpoll, aFirst ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, aDescriptor, &ev) == 0 ? 0 : errno;
}

int TnyxFw_CompletionPort::Disarm(int aDescriptor) {
  return epoll_ctl(FEpoll, EPOLL_CTL_DEL, aDescriptor, nullptr) == 0 ? 0 : errno;
}

size_t TnyxFw_CompletionPort::PostedCount() const {
  std::lock_guard guard(FLock);
  return FQueue.size();
}

}  // namespace nyx
