#include "framework/nyxFw_CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SysUtils.h"

namespace nyx {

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
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, FPosted, &ev) != 0) {
    const int e = errno;
    close(FPosted);
    close(FEpoll);
    RaiseLastOSError(e);
  }
}

TnyxFw_CompletionPort::~TnyxFw_CompletionPort() {
  close(FPosted);
  close(FEpoll);
}

void TnyxFw_CompletionPort::Post(uint64_t aKey, uint64_t aValue) {
  {
    std::lock_guard guard(FLock);
    FQueue.push_back({aKey, true, 0, aValue});
  }
  const uint64_t one = 1;
  while (write(FPosted, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool TnyxFw_CompletionPort::Wait(TnyxFw_Completion& aCompletion, int32_t aTimeOut) {
  for (;;) {
    epoll_event ev{};
    const int n = epoll_wait(FEpoll, &ev, 1, aTimeOut < 0 ? -1 : aTimeOut);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    if (n == 0) return false;
    if (ev.data.u64 != 0) {
      aCompletion = {ev.data.u64, false, ev.events, 0};
      return true;
    }
    uint64_t unit = 0;
    if (read(FPosted, &unit, sizeof unit) != sizeof unit) continue;  // another thread took it
    // A unit is written only after its entry is queued.
    std::lock_guard guard(FLock);
    aCompletion = FQueue.front();
    FQueue.pop_front();
    return true;
  }
}

int TnyxFw_CompletionPort::Arm(int aDescriptor, uint64_t aKey, uint32_t aEvents, bool aFirst) {
  epoll_event ev{};
  ev.events = aEvents | EPOLLONESHOT;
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
