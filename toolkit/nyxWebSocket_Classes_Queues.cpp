/*
 * Stores shared items in lists searched from the front by ID, and builds cached and grouped queues
 * on top of that. An added item passes from a list of queues to the bucket or named queue its key
 * selects, and is appended there. A lookup takes the same path and, in a cached queue, asks the
 * cache before the main queue. The private lookup helpers take no lock themselves: their callers
 * hold it, and the references they return are only good while it is held.
 */
#include "toolkit/nyxWebSocket_Classes_Queues.h"

#include <algorithm>

namespace nyx {

namespace {
// A null is refused on entry because the ID scans dereference each entry without testing it.
void CheckItem(const void* item) { Assert(item != nullptr, "No queue item"); }
}  // namespace

// ---- TnyxQueueBase -------------------------------------------------------------------

void TnyxQueueBase::AddItem(TnyxQueueItemPtr aItem) {
  CheckItem(aItem.get());
  std::lock_guard guard(FLock);
  FList.push_back(std::move(aItem));
}

// Takes no lock. The index is valid only until the list changes, so callers use it under the same
// guard they searched with.
int32_t TnyxQueueBase::IndexOfID(const String& aID) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i]->ID() == aID) return int32_t(i);
  return -1;
}

bool TnyxQueueBase::DeleteItem(const String& aID) {
  TnyxQueueItemPtr removed;  // let go after the lock
  std::lock_guard guard(FLock);
  int32_t i = IndexOfID(aID);
  if (i < 0) return false;
  removed = std::move(FList[size_t(i)]);
  FList.erase(FList.begin() + i);
  return true;
}

bool TnyxQueueBase::DeleteItem(int32_t Index) {
  // Declared before the guard and so destroyed after it: the item's last reference may go here,
  // and its destructor should not run under this guard.
  TnyxQueueItemPtr removed;
  std::lock_guard guard(FLock);
  if (Index < 0 || size_t(Index) >= FList.size()) return false;
  removed = std::move(FList[size_t(Index)]);
  FList.erase(FList.begin() + Index);
  return true;
}

TnyxQueueItemPtr TnyxQueueBase::GetItem(const String& aID) const {
  std::lock_guard guard(FLock);
  int32_t i = IndexOfID(aID);
  return i < 0 ? nullptr : FList[size_t(i)];
}

TnyxQueueItemPtr TnyxQueueBase::GetItemByIndex(int32_t Index) const {
  std::lock_guard guard(FLock);
  if (Index < 0 || size_t(Index) >= FList.size()) return nullptr;
  return FList[size_t(Index)];
}

// ---- TnyxFIFOQueue -------------------------------------------------------------------

void TnyxFIFOQueue::AddItem(TnyxQueueItemPtr aItem) {
  CheckItem(aItem.get());
  // Outlives the guard for the same reason as in DeleteItem.
  TnyxQueueItemPtr evicted;
  std::lock_guard guard(FLock);
  int32_t maxItems = MaxItems();
  // With MaxItems 3 and a, b, c held, adding d leaves b, c, d. One item leaves per call, so
  // lowering the limit from 5 to 3 on a full queue keeps it at 5 items until some are deleted.
  if (maxItems > 0 && FList.size() >= size_t(maxItems)) {
    evicted = std::move(FList.front());
    FList.erase(FList.begin());
  }
  FList.push_back(std::move(aItem));
}

// ---- TnyxQueue ----------------------------------------------------------------------

void TnyxQueue::SortByOrder(bool aAscending) {
  std::lock_guard guard(FLock);
  // Both directions compare strictly, so ties stay in arrival order: A=2, B=1, C=2 sorts to B, A,
  // C ascending and to A, C, B descending, which is not the mirror image.
  std::stable_sort(FList.begin(), FList.end(), [aAscending](const TnyxQueueItemPtr& a, const TnyxQueueItemPtr& b) {
    return aAscending ? a->Order() < b->Order() : a->Order() > b->Order();
  });
}

// ---- TnyxCacheQueue -------------------------------------------------------------------

TnyxCacheQueue::TnyxCacheQueue(TComponent* aOwner) : TComponent(aOwner) {}

void TnyxCacheQueue::BeforeDestruction() {
  // Both containers are emptied before the base class starts its own teardown.
  Clear();
  TComponent::BeforeDestruction();
}

void TnyxCacheQueue::AddItem(TnyxQueueItemPtr aItem) { FQueue.AddItem(std::move(aItem)); }

bool TnyxCacheQueue::DeleteItem(const String& aID) {
  // Held across both removals, so a GetItem on another thread cannot put the item back into the
  // cache between them.
  TnyxQueue::TLocked queueLock(FQueue);
  FCache.DeleteItem(aID);
  return FQueue.DeleteItem(aID);
}

TnyxQueueItemPtr TnyxCacheQueue::GetItem(const String& aID) {
  // The inner queue's lock for the whole lookup: a deletion cannot slip in
  // between finding the item and caching it.
  TnyxQueue::TLocked queueLock(FQueue);
  // This test must come before the cache is used: the cache is a TnyxFIFOQueue, for which a limit
  // of 0 means unbounded, so it would keep every item found.
  if (CacheSize() <= 0) return FQueue.GetItem(aID);
  // A hit does not move the entry: the cache evicts by time of entry, not by last use.
  if (TnyxQueueItemPtr hit = FCache.GetItem(aID)) return hit;
  TnyxQueueItemPtr found = FQueue.GetItem(aID);
  // Misses are not cached; AddItem would raise on a null.
  if (found) FCache.AddItem(found);
  return found;
}

TnyxQueueItemPtr TnyxCacheQueue::GetItemByIndex(int32_t Index) const { return FQueue.GetItemByIndex(Index); }

void TnyxCacheQueue::Clear() {
  TnyxQueue::TLocked queueLock(FQueue);
  FCache.Clear();
  FQueue.Clear();
}

// ---- TnyxCacheQueueListBase ---------------------------------------------------------------

String TnyxCacheQueueListBase::BucketKey(const String& aID, int32_t aGroupLevel) {
  // No grouping: every ID gets the empty key and shares one bucket.
  if (aGroupLevel <= 0) return String();
  size_t end = 0;
  // Each pass takes one character, lead byte and continuation bytes together. For "été42" and
  // level 2, the first pass moves end to 2 and the second to 3, giving "ét". An ID shorter than
  // the level is its own key.
  for (int32_t n = 0; n < aGroupLevel && end < aID.size(); ++n) {
    ++end;
    // Never cut inside a UTF-8 sequence.
    while (end < aID.size() && (uint8_t(aID[end]) & 0xC0) == 0x80) ++end;
  }
  return aID.substr(0, end);
}

TnyxCacheQueue& TnyxCacheQueueListBase::BucketOf(const String& aID) {
  // The key follows the GroupLevel of this moment. Set the level before adding items: after a
  // change, IDs map to other buckets than the ones that hold them.
  String key = BucketKey(aID, GroupLevel());
  for (const auto& bucket : FList)
    if (bucket->QueueName() == key) return *bucket;
  auto bucket = NewQueueItem<TnyxCacheQueue>();
  bucket->SetCacheSize(CacheSize());
  bucket->SetQueueName(key);
  bucket->SetOwnObjects(true);
  FList.push_back(std::move(bucket));
  // The local pointer was moved into the list, so the bucket is reached through the list.
  return *FList.back();
}

void TnyxCacheQueueListBase::AddItem(TnyxQueueItemPtr aItem) {
  CheckItem(aItem.get());
  std::lock_guard guard(FLock);
  // The bucket is chosen from the ID before aItem is moved: the object of a call is evaluated
  // before its arguments.
  BucketOf(aItem->ID()).AddItem(std::move(aItem));
}

bool TnyxCacheQueueListBase::DeleteItem(const String& aID) {
  std::lock_guard guard(FLock);
  return BucketOf(aID).DeleteItem(aID);
}

TnyxQueueItemPtr TnyxCacheQueueListBase::GetItem(const String& aID) {
  std::lock_guard guard(FLock);
  return BucketOf(aID).GetItem(aID);
}

int32_t TnyxCacheQueueListBase::Count() const {
  std::lock_guard guard(FLock);
  int32_t n = 0;
  for (const auto& bucket : FList) n += bucket->Count();
  return n;
}

// ---- TnyxQueueNameListBase ----------------------------------------------------------------

const TnyxQueueNamePtr& TnyxQueueNameListBase::QueueOf(const String& aQueueName) {
  for (const auto& queue : FList)
    if (queue->QueueName() == aQueueName) return queue;
  auto queue = NewQueueItem<TnyxQueueNameBase>();
  queue->SetOwnObjects(true);
  queue->SetQueueName(aQueueName);
  // Appending may move the list's storage, so a reference returned by an earlier call must not be
  // used after this.
  FList.push_back(std::move(queue));
  return FList.back();
}

TnyxQueueNamePtr TnyxQueueNameListBase::GetQueueByName(const String& aQueueName) {
  std::lock_guard guard(FLock);
  // Returns a copy of the pointer, so the caller's queue stays alive even if the list is cleared.
  return QueueOf(aQueueName);
}

bool TnyxQueueNameListBase::AddItem(TnyxQueueNameItemPtr aItem) {
  CheckItem(aItem.get());
  std::lock_guard guard(FLock);
  TnyxQueueNameBase& queue = *QueueOf(aItem->Queue());
  // GetQueueByName hands queues out, so the list's lock alone does not keep others from adding to
  // this one. Holding the queue's lock makes the ID test and the append one step.
  TnyxQueueNameBase::TLocked queueLock(queue);
  if (queue.GetItem(aItem->ID())) return false;
  queue.AddItem(std::move(aItem));
  return true;
}

void TnyxQueueNameListBase::DeleteItem(const String& aID) {
  std::lock_guard guard(FLock);
  // Each queue loses its first match at most; queues left empty stay in the list.
  for (auto it = FList.rbegin(); it != FList.rend(); ++it) (*it)->DeleteItem(aID);
}

bool TnyxQueueNameListBase::DeleteItem(const String& aQueueName, const String& aID) {
  std::lock_guard guard(FLock);
  for (auto it = FList.rbegin(); it != FList.rend(); ++it)
    if ((*it)->QueueName() == aQueueName) {
      (*it)->DeleteItem(aID);
      return true;
    }
  return false;
}

String TnyxQueueNameListBase::GetQueuesDelimitedText() const {
  TStringList names;
  {
    // Only gathering the names needs the lock; the text is built after it is released.
    std::lock_guard guard(FLock);
    for (auto it = FList.rbegin(); it != FList.rend(); ++it) names.Add((*it)->QueueName());
  }
  return names.DelimitedText();
}

int32_t TnyxQueueNameListBase::Count() const {
  std::lock_guard guard(FLock);
  int32_t n = 0;
  for (const auto& queue : FList) n += queue->Count();
  return n;
}

}  // namespace nyx
