// Small containers whose every operation takes a lock of their own: a
// counter, a flag, a list of references and a list that can own its objects.
//
// Every operation is atomic with respect to the others on the same object
// and holds its lock only for its own duration, except ClearAndFree, which
// frees the objects while holding the list's lock (an object's destructor must
// not wait for another thread that takes this list's lock). The locks are
// re-entrant: a thread that holds a list through LockList may call these
// operations on it. Assign from another locked list takes the source's lock
// before the destination's; do not assign two lists to each other in opposite
// directions at the same time. Nothing here raises except Add with
// Duplicates = dupError (EListError "Duplicates not allowed").
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "platform/Objects.h"
#include "platform/StringList.h"
#include "platform/SyncObjs.h"

namespace nyx {

// The runtime's re-entrant critical section under the framework's name.
using TIdCriticalSection = TCriticalSection;

class TIdThreadSafe : public TObject {
  NYX_CLASSNAME(TIdThreadSafe)
 public:
  void Lock() { FCriticalSection.Acquire(); }
  void Unlock() { FCriticalSection.Release(); }
  // Lockable, for std::lock_guard.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 protected:
  TIdCriticalSection FCriticalSection;
};

class TIdThreadSafeInteger : public TIdThreadSafe {
  NYX_CLASSNAME(TIdThreadSafeInteger)
 public:
  int32_t GetValue();
  void SetValue(int32_t value);
  // Each returns the value before the change.
  int32_t Increment();
  int32_t Increment(int32_t amount);
  int32_t Decrement();
  int32_t Decrement(int32_t amount);

 protected:
  int32_t FValue = 0;
};

class TIdThreadSafeBoolean : public TIdThreadSafe {
  NYX_CLASSNAME(TIdThreadSafeBoolean)
 public:
  bool GetValue();
  void SetValue(bool value);
  // Inverts the value and returns the new one.
  bool Toggle();

 protected:
  bool FValue = false;
};

// A list of references under its own re-entrant lock (the runtime's locked
// list). LockList takes the lock and hands out the list; UnlockList releases
// it. Add ignores a reference already in the list unless Duplicates says
// otherwise.
template <class T = TObject>
class TIdThreadSafeList : public TObject {
 public:
  String ClassName() const override { return "TIdThreadSafeList"; }

  std::vector<T*>& LockList() {
    FLock.Acquire();
    return FList;
  }
  void UnlockList() { FLock.Release(); }

  // LockList for a scope: the list stays locked until the guard ends.
  class TLocked {
   public:
    explicit TLocked(TIdThreadSafeList& list) : FOwner(list), FItems(list.LockList()) {}
    ~TLocked() { FOwner.UnlockList(); }
    TLocked(const TLocked&) = delete;
    TLocked& operator=(const TLocked&) = delete;
    std::vector<T*>& Items() const { return FItems; }

   private:
    TIdThreadSafeList& FOwner;
    std::vector<T*>& FItems;
  };

  void Add(T* item) {
    std::lock_guard guard(FLock);
    if (Duplicates != dupAccept && IndexOf(item) >= 0) {
      if (Duplicates == dupError) throw EListError("Duplicates not allowed");
      return;
    }
    FList.push_back(item);
  }
  // Removes the first occurrence; nothing when absent.
  void Remove(T* item) {
    std::lock_guard guard(FLock);
    int32_t i = IndexOf(item);
    if (i >= 0) FList.erase(FList.begin() + i);
  }
  void Clear() {
    std::lock_guard guard(FLock);
    FList.clear();
  }

  int32_t Count() {
    std::lock_guard guard(FLock);
    return int32_t(FList.size());
  }
  bool IsCountLessThan(uint32_t limit) { return uint32_t(Count()) < limit; }
  bool IsEmpty() { return IsCountLessThan(1); }

  // Removes and returns the last item; nullptr when empty.
  T* Pop() {
    std::lock_guard guard(FLock);
    if (FList.empty()) return nullptr;
    T* item = FList.back();
    FList.pop_back();
    return item;
  }
  // Removes and returns the first item; nullptr when empty.
  T* Pull() {
    std::lock_guard guard(FLock);
    if (FList.empty()) return nullptr;
    T* item = FList.front();
    FList.erase(FList.begin());
    return item;
  }

  // Replaces the items by those of a plain list, in order, duplicates kept.
  void Assign(const std::vector<T*>& source) {
    std::lock_guard guard(FLock);
    if (&source == &FList) return;
    FList.clear();
    FList.reserve(source.capacity());
    FList.insert(FList.end(), source.begin(), source.end());
  }
  // The same from another locked list, holding its lock meanwhile. Assigning
  // a list to itself leaves it as it is (clearing first would lose the items).
  void Assign(TIdThreadSafeList& source) {
    if (&source == this) return;
    TLocked locked(source);
    Assign(locked.Items());
  }

  TDuplicates Duplicates = dupIgnore;

 protected:
  int32_t IndexOf(T* item) const {
    for (size_t i = 0; i < FList.size(); ++i)
      if (FList[i] == item) return int32_t(i);
    return -1;
  }

  TIdCriticalSection FLock;
  std::vector<T*> FList;
};

// True when the list does not exist, else its Count() < limit.
template <class T>
bool IsCountLessThan(TIdThreadSafeList<T>* list, uint32_t limit) {
  return !list || list->IsCountLessThan(limit);
}

// A locked list that frees the objects it still holds when it is destroyed,
// if OwnsObjects is set (false after construction; every user in the system
// leaves it false and frees the objects itself).
template <class T = TObject>
class TIdThreadSafeObjectList : public TIdThreadSafeList<T> {
 public:
  String ClassName() const override { return "TIdThreadSafeObjectList"; }
  ~TIdThreadSafeObjectList() override {
    if (OwnsObjects) ClearAndFree();
  }

  // Under the lock: frees every object, first to last, then empties the list.
  void ClearAndFree() {
    std::lock_guard guard(this->FLock);
    for (T* item : this->FList) {
      if constexpr (std::is_base_of_v<TObject, T>)
        TObject::Free(item);
      else
        delete item;
    }
    this->FList.clear();
  }

  bool OwnsObjects = false;
};

}  // namespace nyx
