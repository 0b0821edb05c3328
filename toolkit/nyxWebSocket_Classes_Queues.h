// Keyed queues: locked containers of items with a text ID (matched exactly,
// case-sensitive, by a linear scan) and a 64-bit Order. A plain queue (with
// an optional bound that evicts the oldest item), a queue fronted by a small
// cache of recently found items, and two lists of queues: buckets chosen by
// the first GroupLevel characters of an ID, and named queues chosen by the
// name an item carries.
//
// Ownership. Items are held by std::shared_ptr: a queue shares ownership of
// what it holds, and GetItem / GetItemByIndex hand out a shared_ptr, so an
// item stays valid while the caller holds it even when another thread deletes
// it from its queue meanwhile; it is freed (TObject::Free for items made with
// NewQueueItem) when the last holder lets go. DeleteItem and Clear drop the
// queue's reference outside the queue's lock, so an item's destructor never
// runs under it. OwnObjects is kept as a setting of the classes that declare
// it; with shared ownership it changes nothing about an item's life. An
// item's ID must not change while the item is in a queue (buckets and caches
// key on it); Order may (it is atomic).
//
// Locks. Every operation takes the queue's own re-entrant lock (that of
// TnyxThreadList) for its duration; LockList hands it to the caller, who may
// iterate the shared_ptrs. A bounded queue's eviction and append are one
// locked step. A cached queue takes its inner queue's lock for a whole
// lookup or deletion and, inside it, the cache's lock, so a found item never
// enters the cache after it was deleted. The lists of queues make a missing
// bucket or named queue and append it in the same locked step as the lookup,
// so one key never gets two. Lock order: a list of queues takes its own lock
// before a queue's lock, never the reverse: do not call a list of queues
// while holding the lock of one of its queues.
//
// Raises: EListError from the underlying list's index checks;
// EAssertionFailed "No queue item" when a null item is added.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/Objects.h"
#include "toolkit/nyxBase_Classes.h"

namespace nyx {

// ---- items --------------------------------------------------------------------------

class TnyxQueueItemBase : public TObject {
  NYX_CLASSNAME(TnyxQueueItemBase)
 public:
  TnyxQueueItemBase() = default;

  virtual int64_t GetOrder() const { return FOrder.load(std::memory_order_relaxed); }
  // By reference: the index scans compare every item's ID.
  virtual const String& GetID() const { return FID; }
  int64_t Order() const { return GetOrder(); }
  void SetOrder(int64_t Value) { FOrder.store(Value, std::memory_order_relaxed); }
  const String& ID() const { return GetID(); }
  // Before the item is added to a queue.
  void SetID(const String& Value) { FID = Value; }

 protected:
  std::atomic<int64_t> FOrder{0};
  String FID;
};

// An item that names the queue it is to go into.
class TnyxQueueNameItemBase : public TnyxQueueItemBase {
  NYX_CLASSNAME(TnyxQueueNameItemBase)
 public:
  const String& Queue() const { return FQueue; }
  void SetQueue(const String& Value) { FQueue = Value; }

 protected:
  String FQueue;
};

using TnyxQueueItemPtr = std::shared_ptr<TnyxQueueItemBase>;
using TnyxQueueNameItemPtr = std::shared_ptr<TnyxQueueNameItemBase>;

// Frees through TObject::Free, dropping what the destruction raises (a
// shared_ptr deleter must not raise).
struct TnyxQuietFree {
  void operator()(TObject* obj) const noexcept {
    try {
      TObject::Free(obj);
    } catch (...) {
    }
  }
};

// A new object of class T shared from the start and freed through Free.
template <class T, class... Args>
std::shared_ptr<T> NewQueueItem(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), TnyxQuietFree());
}

// ---- queues -------------------------------------------------------------------------

// A locked list of shared T. TnyxQueueCommon holds queue items; the lists of
// queues hold queues.
template <class T>
class TnyxQueueCommonOf : public TnyxThreadList<std::shared_ptr<T>> {
 public:
  using TItemPtr = std::shared_ptr<T>;

  String ClassName() const override { return "TnyxQueueCommon"; }
  ~TnyxQueueCommonOf() override { ReleaseAll(); }

  // Drops every item, the last first.
  void Clear() override { ReleaseAll(); }
  int32_t Count() const {
    std::lock_guard guard(this->FLock);
    return int32_t(this->FList.size());
  }
  bool OwnObjects() const { return FOwnObjects.load(std::memory_order_relaxed); }
  void SetOwnObjects(bool Value) { FOwnObjects.store(Value, std::memory_order_relaxed); }

 private:
  void ReleaseAll() {
    typename TnyxThreadList<TItemPtr>::TItems old;
    {
      std::lock_guard guard(this->FLock);
      old.swap(this->FList);
    }
    while (!old.empty()) old.pop_back();
  }

  std::atomic<bool> FOwnObjects{false};
};

using TnyxQueueCommon = TnyxQueueCommonOf<TnyxQueueItemBase>;

class TnyxQueueBase : public TnyxQueueCommon {
 public:
  String ClassName() const override { return "TnyxQueueBase"; }

  // Appends; no key check, so two items may share an ID.
  virtual void AddItem(TnyxQueueItemPtr aItem);
  // Removes the first item whose ID is aID; true when there was one.
  bool DeleteItem(const String& aID);
  // Removes the item at Index; false when there is none.
  bool DeleteItem(int32_t Index);
  // The first item whose ID is aID, or null.
  TnyxQueueItemPtr GetItem(const String& aID) const;
  TnyxQueueItemPtr GetItem(int32_t Index) const { return GetItemByIndex(Index); }
  // The item at Index, or null when there is none.
  virtual TnyxQueueItemPtr GetItemByIndex(int32_t Index) const;

  template <class U>
  std::shared_ptr<U> GetItemAs(const String& aID) const {
    return std::dynamic_pointer_cast<U>(GetItem(aID));
  }

 protected:
  // With the lock held: the index of the first item with aID, or -1.
  int32_t IndexOfID(const String& aID) const;
};

// A queue bounded by MaxItems (0 or below: unbounded).
class TnyxFIFOQueue : public TnyxQueueBase {
 public:
  String ClassName() const override { return "TnyxFIFOQueue"; }

  int32_t MaxItems() const { return FMaxItems.load(std::memory_order_relaxed); }
  void SetMaxItems(int32_t Value) { FMaxItems.store(Value, std::memory_order_relaxed); }
  // When full, the oldest item leaves (one, not more) in the same locked
  // step that appends aItem.
  void AddItem(TnyxQueueItemPtr aItem) override;

 private:
  std::atomic<int32_t> FMaxItems{0};
};

class TnyxQueue : public TnyxQueueBase {
 public:
  String ClassName() const override { return "TnyxQueue"; }

  // By Order (through GetOrder); items of equal Order keep their order.
  void SortByOrder(bool aAscending);
};

class TnyxQueueNameBase : public TnyxQueueBase {
 public:
  String ClassName() const override { return "TnyxQueueNameBase"; }

  // Set before the queue is shared; a list of queues sets it under its lock.
  const String& QueueName() const { return FQueueName; }
  void SetQueueName(const String& Value) { FQueueName = Value; }

 private:
  String FQueueName;
};

// A queue with a cache of the items found last. Items are deleted only by
// ID, so the cache never holds one its queue has let go.
class TnyxCacheQueue : public TComponent {
  NYX_CLASSNAME(TnyxCacheQueue)
 public:
  explicit TnyxCacheQueue(TComponent* aOwner = nullptr);
  void BeforeDestruction() override;
  void Free() { TObject::Free(this); }

  virtual void AddItem(TnyxQueueItemPtr aItem);
  // Also drops aID from the cache, whatever CacheSize is now.
  bool DeleteItem(const String& aID);
  // With CacheSize above 0 the cache is asked first; an item found in the
  // queue then enters the cache (which drops its oldest entry when full).
  TnyxQueueItemPtr GetItem(const String& aID);
  virtual TnyxQueueItemPtr GetItemByIndex(int32_t Index) const;
  void Clear();

  int32_t CacheSize() const { return FCache.MaxItems(); }
  void SetCacheSize(int32_t Value) { FCache.SetMaxItems(Value); }
  bool OwnObjects() const { return FQueue.OwnObjects(); }
  void SetOwnObjects(bool Value) { FQueue.SetOwnObjects(Value); }
  int32_t Count() const { return FQueue.Count(); }
  // Items in the cache now.
  int32_t CacheCount() const { return FCache.Count(); }
  // Set before the queue is shared; a list of queues sets it under its lock.
  const String& QueueName() const { return FQueueName; }
  void SetQueueName(const String& Value) { FQueueName = Value; }

 private:
  TnyxFIFOQueue FCache;
  TnyxQueue FQueue;
  String FQueueName;
};

// Buckets of cached queues, chosen by the first GroupLevel characters of an
// ID (all in one bucket when GroupLevel is 0 or below). Every operation
// finds its bucket, or makes it, under the list's lock and works on it
// inside that lock.
class TnyxCacheQueueListBase : public TnyxQueueCommonOf<TnyxCacheQueue> {
 public:
  TnyxCacheQueueListBase() { SetOwnObjects(true); }
  String ClassName() const override { return "TnyxCacheQueueListBase"; }

  virtual void AddItem(TnyxQueueItemPtr aItem);
  bool DeleteItem(const String& aID);
  // Makes an empty bucket for an ID whose bucket is missing.
  TnyxQueueItemPtr GetItem(const String& aID);
  // Items in all buckets.
  int32_t Count() const;

  // Copied into each bucket when it is made.
  int32_t CacheSize() const { return FCacheSize.load(std::memory_order_relaxed); }
  void SetCacheSize(int32_t Value) { FCacheSize.store(Value, std::memory_order_relaxed); }
  int32_t GroupLevel() const { return FGroupLevel.load(std::memory_order_relaxed); }
  void SetGroupLevel(int32_t Value) { FGroupLevel.store(Value, std::memory_order_relaxed); }

  // The first aGroupLevel characters (code points) of aID.
  static String BucketKey(const String& aID, int32_t aGroupLevel);

 protected:
  // With the lock held: the bucket of aID, made when missing.
  TnyxCacheQueue& BucketOf(const String& aID);

 private:
  std::atomic<int32_t> FCacheSize{0};
  std::atomic<int32_t> FGroupLevel{1};
};

class TnyxCacheQueueList : public TComponent {
  NYX_CLASSNAME(TnyxCacheQueueList)
 public:
  explicit TnyxCacheQueueList(TComponent* aOwner = nullptr) : TComponent(aOwner) {}
  void Free() { TObject::Free(this); }

  virtual int32_t GetCount() const { return FQueueCache.Count(); }
  int32_t Count() const { return GetCount(); }
  virtual void AddItem(TnyxQueueItemPtr aItem) { FQueueCache.AddItem(std::move(aItem)); }
  virtual bool DeleteItem(const String& aID) { return FQueueCache.DeleteItem(aID); }
  TnyxQueueItemPtr GetItem(const String& aID) { return FQueueCache.GetItem(aID); }

  int32_t CacheSize() const { return FQueueCache.CacheSize(); }
  void SetCacheSize(int32_t Value) { FQueueCache.SetCacheSize(Value); }
  int32_t GroupLevel() const { return FQueueCache.GroupLevel(); }
  void SetGroupLevel(int32_t Value) { FQueueCache.SetGroupLevel(Value); }

 protected:
  TnyxCacheQueueListBase FQueueCache;
};

using TnyxQueueNamePtr = std::shared_ptr<TnyxQueueNameBase>;

// Named queues; an item goes into the queue its Queue names.
class TnyxQueueNameListBase : public TnyxQueueCommonOf<TnyxQueueNameBase> {
 public:
  TnyxQueueNameListBase() { SetOwnObjects(true); }
  String ClassName() const override { return "TnyxQueueNameListBase"; }

  // Into the queue aItem names, unless that queue already holds its ID:
  // then false, and aItem is not taken.
  virtual bool AddItem(TnyxQueueNameItemPtr aItem);
  // Takes aID out of every queue.
  void DeleteItem(const String& aID);
  // True when a queue is named aQueueName (whether or not it held aID).
  bool DeleteItem(const String& aQueueName, const String& aID);
  // The queue named aQueueName, made when missing.
  TnyxQueueNamePtr GetQueueByName(const String& aQueueName);
  // The names, the last made first, as a string list's delimited text
  // (comma-separated, quoted where a name holds a blank, comma or quote).
  String GetQueuesDelimitedText() const;
  // Items in all queues.
  int32_t Count() const;

 protected:
  // With the lock held: the queue named aQueueName, made when missing.
  const TnyxQueueNamePtr& QueueOf(const String& aQueueName);
};

}  // namespace nyx
