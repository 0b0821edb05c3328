#include "framework/nyxIdOutbound.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/nyxFw_CompletionPort.h"
#include "framework/nyxIdStackBSDBase.h"
#include "platform/Clock.h"

namespace nyx {

namespace {

uint64_t SteadyMs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::atomic<uint64_t> gNextOutboundId{1};

thread_local TIdOutboundBatch* tBatch = nullptr;

// Blocks per send call: the provider's gather limit is far above it, and a
// few large blocks fill any socket buffer.
constexpr size_t kSendWindow = 16;

// One non-blocking gather send: the count sent (0: no room), or the
// failure's Winsock code as a negative number.
// A socket handed over by its gone owner is sent on and closed straight
// through the kernel: nothing holds the stack for it any more.
int64_t TrySendRaw(TIdStackSocketHandle aHandle, std::span<const TIdByteSpan> aParts) {
  iovec parts[kSendWindow];
  size_t count = 0;
  for (const TIdByteSpan& part : aParts.first(std::min(aParts.size(), kSendWindow)))
    parts[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(int(aHandle), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -(errno == ECONNRESET ? WSAECONNRESET : WSAECONNABORTED);
  }
}

int64_t TrySend(TIdStackSocketHandle aHandle, std::span<const TIdByteSpan> aParts, bool aRaw = false) {
  if (aRaw) return TrySendRaw(aHandle, aParts);
  try {
    TIdStack* stack = StackInstance();
    if (!stack) return -WSAENOTSOCK;
    const int32_t sent = stack->TrySendGather(aHandle, aParts);
    return sent < 0 ? -WSAEOPNOTSUPP : sent;
  } catch (const EIdSocketError& e) {
    return -(e.LastError() ? e.LastError() : WSAECONNABORTED);
  } catch (...) {
    return -WSAECONNABORTED;
  }
}

}  // namespace

// The process's write poller: one thread waiting on a completion port for
// room on the sockets whose queues hold bytes, and checking those queues for
// stalls. Made on first use and never freed (queues of any thread may need
// it until the process ends).
class TIdWritePoller {
 public:
  static TIdWritePoller& Instance() {
    static TIdWritePoller* poller = new TIdWritePoller();
    return *poller;
  }

  // Under the queue's lock. The queue is found by its number before the
  // socket is armed: a socket with room reports at once, and a report the
  // poller cannot match is lost for good (one-shot), stalling the queue.
  bool Arm(TIdOutbound& aQueue) {
    bool first = false;
    if (!aQueue.FInPoller) {
      // A number of its own for each arming: a report left from an earlier
      // one matches nothing.
      aQueue.FId = gNextOutboundId.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard guard(FLock);
      first = FQueues.empty();
      FQueues.emplace(aQueue.FId, aQueue.shared_from_this());
    }
    if (FPort.Arm(int(aQueue.FHandle), aQueue.FId, pevWritable, !aQueue.FInPoller) != 0) {
      if (!aQueue.FInPoller) {
        std::lock_guard guard(FLock);
        FQueues.erase(aQueue.FId);
      }
      return false;
    }
    aQueue.FInPoller = true;
    // The thread waits without a time-out while nothing is armed.
    if (first) FPort.Post(0);
    return true;
  }

  // Under the queue's lock, by a caller that holds a reference of its own
  // (the poller's is never the last one here); aSocketOpen: the socket is
  // still the queue's.
  void Disarm(TIdOutbound& aQueue, bool aSocketOpen) {
    if (!aQueue.FInPoller) return;
    aQueue.FInPoller = false;
    if (aSocketOpen) FPort.Disarm(int(aQueue.FHandle));
    std::lock_guard guard(FLock);
    FQueues.erase(aQueue.FId);
  }

 private:
  TIdWritePoller() {
    std::thread([this] { Run(); }).detach();
  }

  std::shared_ptr<TIdOutbound> Find(uint64_t aId) {
    std::lock_guard guard(FLock);
    auto it = FQueues.find(aId);
    return it == FQueues.end() ? nullptr : it->second;
  }

  void Run() {
    pthread_setname_np(pthread_self(), "nyx-writes");
    TnyxFw_WaitBatch batch;
    uint64_t lastSweep = 0;
    for (;;) {
      bool idle;
      {
        std::lock_guard guard(FLock);
        idle = FQueues.empty();
      }
      TnyxFw_Completion completion;
      // A posted completion only wakes the thread to wait with a time-out.
      if (FPort.Wait(completion, idle ? -1 : kSweepMs, &batch) && !completion.Posted)
        if (auto queue = Find(completion.Key)) queue->OnWritable();
      const uint64_t now = CurrentTicks();
      if (!idle && now - lastSweep >= kSweepMs) {
        lastSweep = now;
        std::vector<std::shared_ptr<TIdOutbound>> queues;
        {
          std::lock_guard guard(FLock);
          queues.reserve(FQueues.size());
          for (auto& [id, queue] : FQueues) queues.push_back(queue);
        }
        for (auto& queue : queues) queue->CheckStall(now);
      }
    }
  }

  static constexpr int32_t kSweepMs = 100;
  TnyxFw_CompletionPort FPort;
  std::mutex FLock;
  std::unordered_map<uint64_t, std::shared_ptr<TIdOutbound>> FQueues;
};

TIdOutbound::TIdOutbound(TIdStackSocketHandle aHandle) : FHandle(aHandle) {}

size_t TIdOutbound::Queued() const {
  std::lock_guard guard(FLock);
  return FQueued;
}

int32_t TIdOutbound::FailCode() const {
  std::lock_guard guard(FLock);
  return FFailed;
}

bool TIdOutbound::Idle() const {
  std::lock_guard guard(FLock);
  return FQueued == 0 && !FBlocks && FFailed == 0 && !FDetached && !FHandedOver && !FInPoller && !FDeferred;
}

int32_t TIdOutbound::Write(std::span<const TIdOutboundPart> aParts, bool aContinues) {
  std::lock_guard guard(FLock);
  if (FFailed) return FFailed;
  if (FDetached || FHandedOver) return WSAENOTSOCK;
  if (!aContinues && FQueued + (FBlocks ? FBlocks->size() * BlockCost : 0) > Limit.load(std::memory_order_relaxed)) {
    // The peer reads slower than it is written to: as a send time-out.
    Fail(WSAETIMEDOUT);
    return FFailed;
  }
  size_t first = 0;
  size_t skip = 0;  // bytes of aParts[first] already sent
  TIdOutboundBatch* batch = tBatch != nullptr && tBatch->FDeferring ? tBatch : nullptr;
  if (!FBlocks && !batch) {
    // Nothing waits: straight from the caller's memory, as far as it goes.
    for (;;) {
      while (first < aParts.size() && aParts[first].Bytes.size() == skip) {
        ++first;
        skip = 0;
      }
      if (first == aParts.size()) return 0;
      TIdByteSpan window[kSendWindow];
      size_t count = 0;
      window[count++] = aParts[first].Bytes.subspan(skip);
      for (size_t i = first + 1; i < aParts.size() && count < kSendWindow; ++i)
        if (!aParts[i].Bytes.empty()) window[count++] = aParts[i].Bytes;
      const int64_t sent = TrySend(FHandle, {window, count}, FHandedOver);
      if (sent < 0) {
        Fail(int32_t(-sent));
        return FFailed;
      }
      if (sent == 0) break;
      uint64_t left = uint64_t(sent);
      while (left > 0) {
        const size_t rest = aParts[first].Bytes.size() - skip;
        if (left < rest) {
          skip += size_t(left);
          break;
        }
        left -= rest;
        skip = 0;
        ++first;
      }
    }
  }
  // The rest waits, shared where the caller keeps it alive, else copied;
  // parts in a row without an owner (a head and its body) into one block.
  for (size_t i = first; i < aParts.size(); ++i) {
    const TIdByteSpan rest = aParts[i].Bytes.subspan(i == first ? skip : 0);
    if (rest.empty()) continue;
    if (!FBlocks) {
      std::vector<std::unique_ptr<std::deque<TBlock>>>& spares = SpareBlocks();
      if (spares.empty()) {
        FBlocks = std::make_unique<std::deque<TBlock>>();
      } else {
        FBlocks = std::move(spares.back());
        spares.pop_back();
      }
    }
    TBlock& block = FBlocks->emplace_back();
    if (aParts[i].Keep) {
      block.Keep = aParts[i].Keep;
      block.Rest = rest;
    } else {
      size_t last = i;
      size_t size = rest.size();
      while (last + 1 < aParts.size() && !aParts[last + 1].Keep) size += aParts[++last].Bytes.size();
      // Sized first (its allocator leaves new bytes unwritten), then copied
      // whole: the vector's own copy goes byte by byte through the allocator.
      block.Own.resize(size);
      uint8_t* at = block.Own.data();
      std::memcpy(at, rest.data(), rest.size());
      at += rest.size();
      for (size_t k = i + 1; k <= last; ++k) {
        if (aParts[k].Bytes.empty()) continue;
        std::memcpy(at, aParts[k].Bytes.data(), aParts[k].Bytes.size());
        at += aParts[k].Bytes.size();
      }
      block.Rest = block.Own;
      i = last;
    }
    FQueued += block.Rest.size();
    if (batch) batch->FBytes += block.Rest.size() + BlockCost;
  }
  if (batch && FQueued > 0 && !FInPoller) {
    // The batch's flush sends it (or hands it to the poller).
    if (!FDeferred) {
      FDeferred = true;
      batch->Hold(shared_from_this());
    }
    return FFailed;
  }
  // The poller sends it once the socket has room; the stall clock starts.
  if (FQueued > 0 && !FInPoller) {
    FLastProgress = CurrentTicks();
    if (!TIdWritePoller::Instance().Arm(*this)) Fail(WSAENOTSOCK);
  }
  return FFailed;
}

std::vector<std::unique_ptr<std::deque<TIdOutbound::TBlock>>>& TIdOutbound::SpareBlocks() {
  thread_local std::vector<std::unique_ptr<std::deque<TBlock>>> spares;
  return spares;
}

std::vector<std::shared_ptr<TIdOutbound>>& TIdOutbound::SpareQueues() {
  thread_local std::vector<std::shared_ptr<TIdOutbound>> spares;
  return spares;
}

size_t TIdOutbound::SpareRoom() {
  // Only an engine thread writes again soon; another (the write poller)
  // would only pile up what it empties.
  return tBatch ? MaxSpares : 1;
}

bool TIdOutbound::SendQueued() {
  while (FBlocks) {
    TIdByteSpan window[kSendWindow];
    size_t count = 0;
    for (auto it = FBlocks->begin(); it != FBlocks->end() && count < kSendWindow; ++it) window[count++] = it->Rest;
    const int64_t sent = TrySend(FHandle, {window, count}, FHandedOver);
    if (sent < 0) {
      Fail(int32_t(-sent));
      return false;
    }
    if (sent == 0) break;
    uint64_t left = uint64_t(sent);
    FQueued -= size_t(left);
    // The stall clock counts only while bytes wait.
    if (FQueued > 0) FLastProgress = CurrentTicks();
    if (FRoomNotice && FQueued <= LowWater) RoomNoticeDue(false);
    while (left > 0) {
      TBlock& front = FBlocks->front();
      if (left < front.Rest.size()) {
        front.Rest = front.Rest.subspan(size_t(left));
        break;
      }
      left -= front.Rest.size();
      FBlocks->pop_front();
    }
    if (FBlocks->empty()) {
      if (SpareBlocks().size() < SpareRoom()) SpareBlocks().push_back(std::move(FBlocks));
      FBlocks.reset();
    }
  }
  return true;
}

bool TIdOutbound::AboveHighWater() const {
  std::lock_guard guard(FLock);
  return FQueued > HighWater;
}

int32_t TIdOutbound::WaitForRoom(uint32_t aStallMs, uint64_t aDeadline) {
  const size_t room = std::min(LowWater, Limit.load(std::memory_order_relaxed) / 2);
  uint32_t stall = aStallMs ? aStallMs : StallTimeOut.load(std::memory_order_relaxed);
  if (stall == 0) stall = IdOutboundStallDefault;
  std::unique_lock lock(FLock);
  for (;;) {
    if (FFailed) return FFailed;
    if (FDetached || FHandedOver) return WSAENOTSOCK;
    if (FQueued <= room) return 0;
    if (!SendQueued()) return FFailed;
    if (FQueued <= room) return 0;
    const uint64_t now = CurrentTicks();
    if ((now > FLastProgress && now - FLastProgress >= stall) || (aDeadline != 0 && now >= aDeadline)) {
      Fail(WSAETIMEDOUT);
      return FFailed;
    }
    // Writers go on queuing meanwhile; the poller may send too.
    lock.unlock();
    pollfd pfd{int(FHandle), POLLOUT, 0};
    poll(&pfd, 1, 100);
    lock.lock();
  }
}

bool TIdOutbound::NoticeWhenRoom(std::function<void()> aNotice) {
  std::lock_guard guard(FLock);
  if (FFailed || FDetached || FHandedOver || FQueued <= LowWater) return false;
  FRoomNotice = std::move(aNotice);
  return true;
}

void TIdOutbound::CancelRoomNotice() {
  std::function<void()> notice;
  {
    std::lock_guard guard(FLock);
    notice.swap(FRoomNotice);
  }
}

void TIdOutbound::RoomNoticeDue(bool aAlways) {
  if (!FRoomNotice || (!aAlways && FQueued > LowWater)) return;
  std::function<void()> notice;
  notice.swap(FRoomNotice);
  notice();
}

void TIdOutbound::Flush() {
  std::lock_guard guard(FLock);
  if (FFailed || FDetached) return;
  SendQueued();
}

void TIdOutbound::FlushDeferred() {
  std::lock_guard guard(FLock);
  FDeferred = false;
  if (FFailed || FDetached || FHandedOver || FInPoller) return;
  if (!SendQueued()) return;
  if (FQueued == 0) {
    LeaveSlotIfIdle();
    return;
  }
  FLastProgress = CurrentTicks();
  if (!TIdWritePoller::Instance().Arm(*this)) Fail(WSAENOTSOCK);
}

void TIdOutbound::LeaveSlotIfIdle() {
  TIdOutboundSlot* slot = FSlot;
  if (!slot || FQueued > 0 || FBlocks || FFailed || FDetached || FHandedOver || FInPoller || FDeferred) return;
  // The slot's owner may hold its lock and wait for ours: it keeps the
  // queue then, until its connection's next run lets it go.
  if (!slot->Lock.try_lock()) return;
  // Copies are only taken under the slot's lock or ours: two are the slot's
  // and the flushing batch's, so no writer can hold it.
  if (slot->FQueue.get() == this && slot->FQueue.use_count() == 2) {
    FSlot = nullptr;
    KeepSpare(std::move(slot->FQueue));
  }
  slot->Lock.unlock();
}

std::shared_ptr<TIdOutbound> TIdOutbound::TakeSpare() {
  auto& spares = SpareQueues();
  if (spares.empty()) return nullptr;
  std::shared_ptr<TIdOutbound> queue = std::move(spares.back());
  spares.pop_back();
  return queue;
}

void TIdOutbound::KeepSpare(std::shared_ptr<TIdOutbound> aQueue) {
  auto& spares = SpareQueues();
  if (aQueue && spares.size() < SpareRoom()) spares.push_back(std::move(aQueue));
}

// ---- slot ----

TIdOutboundSlot::~TIdOutboundSlot() {
  std::lock_guard guard(Lock);
  Take();
}

void TIdOutboundSlot::Open(TIdStackSocketHandle aHandle, uint32_t aStallTimeOut) {
  Assert(!FQueue, "TIdOutboundSlot: already open");
  FQueue = TIdOutbound::TakeSpare();
  if (!FQueue) {
    // Seen by no other thread yet.
    FQueue = std::make_shared<TIdOutbound>(aHandle);
    FQueue->StallTimeOut = aStallTimeOut;
    FQueue->FSlot = this;
    return;
  }
  // A spare is idle and ours alone, but a poller's sweep may still look.
  std::lock_guard guard(FQueue->FLock);
  FQueue->FHandle = aHandle;
  FQueue->Limit = IdOutboundLimitDefault;
  FQueue->StallTimeOut = aStallTimeOut;
  FQueue->FLastProgress = 0;
  FQueue->FSlot = this;
}

std::shared_ptr<TIdOutbound> TIdOutboundSlot::Take() {
  if (FQueue) {
    std::lock_guard guard(FQueue->FLock);
    FQueue->FSlot = nullptr;
  }
  return std::move(FQueue);
}

void TIdOutbound::Fail(int32_t aCode) {
  if (FFailed) return;
  FFailed = aCode ? aCode : WSAECONNABORTED;
  FBlocks.reset();
  FQueued = 0;
  // A paused producer's connection runs and meets the failure.
  RoomNoticeDue(true);
  if (FInPoller) TIdWritePoller::Instance().Disarm(*this, !FDetached);
  if (FHandedOver) {
    CloseHandedOver();
    return;
  }
  if (FDetached) return;
  // Wakes the owner's read, which sees the end and closes the socket.
  if (auto* bsd = dynamic_cast<TIdStackBSDBase*>(StackInstance())) bsd->ShutdownSocket(FHandle, Id_SD_BOTH);
}

void TIdOutbound::OnWritable() {
  std::lock_guard guard(FLock);
  if (FFailed || FDetached || !FInPoller) return;
  if (!SendQueued()) return;
  if (FQueued > 0) {
    if (!TIdWritePoller::Instance().Arm(*this)) Fail(WSAENOTSOCK);
  } else {
    TIdWritePoller::Instance().Disarm(*this, true);
    if (FHandedOver) CloseHandedOver();
  }
}

bool TIdOutbound::HandOver() {
  std::lock_guard guard(FLock);
  if (FDetached || FHandedOver) return false;
  if (!FFailed && FQueued > 0) SendQueued();
  if (FFailed || FQueued == 0) {
    if (FInPoller) TIdWritePoller::Instance().Disarm(*this, !FFailed);
    FRoomNotice = nullptr;
    FDetached = true;
    FBlocks.reset();
    FQueued = 0;
    return false;
  }
  FHandedOver = true;
  FRoomNotice = nullptr;
  if (StallTimeOut.load(std::memory_order_relaxed) == 0) StallTimeOut = IdOutboundStallDefault;
  if (!FInPoller) {
    FLastProgress = CurrentTicks();
    if (!TIdWritePoller::Instance().Arm(*this)) Fail(WSAENOTSOCK);
  }
  return true;
}

void TIdOutbound::CloseHandedOver() {
  if (FDetached) return;
  FDetached = true;
  FBlocks.reset();
  FQueued = 0;
  // Ends our side after the last byte; not through the stack, which its
  // last user may be freeing meanwhile.
  ::close(int(FHandle));
}

void TIdOutbound::CheckStall(uint64_t aNow) {
  std::lock_guard guard(FLock);
  const uint32_t limit = StallTimeOut.load(std::memory_order_relaxed);
  if (FFailed || FDetached || FQueued == 0 || limit == 0) return;
  // A writer may have stamped progress after the poller read its clock.
  if (aNow > FLastProgress && aNow - FLastProgress >= limit) Fail(WSAETIMEDOUT);
}

void TIdOutbound::Detach(uint32_t aDrainMs, bool aSocketOpen) {
  std::unique_lock lock(FLock);
  if (FDetached || FHandedOver) return;
  // A real wait on the socket: bounded by real time, also where tests hold
  // the library's clock still.
  const uint64_t deadline = SteadyMs() + aDrainMs;
  while (aSocketOpen && !FFailed && FQueued > 0 && SendQueued() && FQueued > 0) {
    const uint64_t now = SteadyMs();
    if (now >= deadline) break;
    // The owner waits for room without the lock: writers go on queuing.
    lock.unlock();
    pollfd pfd{int(FHandle), POLLOUT, 0};
    const int ready = poll(&pfd, 1, int(std::min<uint64_t>(deadline - now, 100)));
    lock.lock();
    if (FDetached) return;
    if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
  }
  if (FInPoller) TIdWritePoller::Instance().Disarm(*this, aSocketOpen);
  FDetached = true;
  FBlocks.reset();
  FQueued = 0;
  FRoomNotice = nullptr;
}

// ---- deferred writes ----

TIdOutboundBatch::TIdOutboundBatch() {
  Assert(tBatch == nullptr, "TIdOutboundBatch: one per thread");
  // A thread's locals go in the reverse order of their making: the spares
  // made first outlive a thread-local batch's last flush.
  TIdOutbound::SpareQueues();
  TIdOutbound::SpareBlocks();
  tBatch = this;
}

TIdOutboundBatch::~TIdOutboundBatch() {
  FDeferring = false;
  Flush();
  tBatch = nullptr;
}

TIdOutboundBatch* TIdOutboundBatch::Current() { return tBatch; }

void TIdOutboundBatch::Hold(std::shared_ptr<TIdOutbound> aQueue) {
  bool first = false;
  {
    std::lock_guard guard(FLock);
    first = FQueues.empty();
    FQueues.push_back(std::move(aQueue));
    FHeld.store(true, std::memory_order_relaxed);
  }
  if (first && OnHold) OnHold(OnHoldContext);
}

void TIdOutboundBatch::TakeQueues(std::vector<std::shared_ptr<TIdOutbound>>& aInto) {
  std::lock_guard guard(FLock);
  aInto.swap(FQueues);
  FHeld.store(false, std::memory_order_relaxed);
}

void TIdOutboundBatch::Flush() {
  // Taken first: a flush may not add to the list it walks.
  std::vector<std::shared_ptr<TIdOutbound>> queues;
  TakeQueues(queues);
  FBytes = 0;
  FRuns = 0;
  for (const std::shared_ptr<TIdOutbound>& queue : queues) queue->FlushDeferred();
  queues.clear();
  // The list's room is kept for the next batch.
  std::lock_guard guard(FLock);
  if (FQueues.empty()) FQueues.swap(queues);
}

void TIdOutboundBatch::FlushAside() {
  std::vector<std::shared_ptr<TIdOutbound>> queues;
  TakeQueues(queues);
  for (const std::shared_ptr<TIdOutbound>& queue : queues) queue->FlushDeferred();
}

void TIdOutboundBatch::AfterRun() {
  if (!Pending()) return;
  if (++FRuns >= MaxRuns || FBytes >= MaxBytes) Flush();
}

TIdOutboundDefer::TIdOutboundDefer() : FBatch(tBatch) {
  if (!FBatch) return;
  FWas = FBatch->FDeferring;
  FBatch->FDeferring = true;
}

TIdOutboundDefer::~TIdOutboundDefer() {
  if (!FBatch) return;
  FBatch->FDeferring = FWas;
  // Many writes in one run (a loop of broadcasts) do not pile up unsent.
  if (!FWas && FBatch->FBytes >= TIdOutboundBatch::MaxBytes) FBatch->Flush();
}

}  // namespace nyx
