// Runtime base: TObject, TPersistent and TComponent.
//
// Components form an ownership tree: a component made with an owner is freed
// by it. A component that keeps a pointer to one it does not own asks for a
// free notification and clears the pointer in Notification(opRemove).
//
// Destruction is two-step because a C++ destructor cannot call overrides:
// Free() marks the object csDestroying, runs the virtual BeforeDestruction()
// (stop threads, close sockets, free owned components, notify), then deletes.
// Never delete a component directly. Not thread-safe: a component tree is
// built, changed and freed on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/EnumSet.h"
#include "platform/SysUtils.h"

namespace nyx {

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  virtual String ClassName() const { return "TObject"; }
  static constexpr const char* StaticClassName() { return "TObject"; }

  // Runs just before the object is deleted, while overrides still dispatch.
  virtual void BeforeDestruction() {}
  // Two-step destruction; safe on nullptr.
  static void Free(TObject* obj) {
    if (obj) obj->FreeInstance();
  }
  void Free() { FreeInstance(); }

 protected:
  virtual void FreeInstance() {
    BeforeDestruction();
    delete this;
  }
};

// Frees the object and clears the reference (reference first, as the
// original does, so no one sees a dangling pointer during destruction).
template <class T>
void FreeAndNil(T*& obj) {
  T* tmp = obj;
  obj = nullptr;
  TObject::Free(tmp);
}

class TPersistent : public TObject {
  NYX_CLASSNAME(TPersistent)
 public:
  // Copies source into this object; raises EConvertError
  // "Cannot assign a <source class> to a <this class>" when the classes do not fit.
  virtual void Assign(const TPersistent* source);

 protected:
  virtual void AssignTo(TPersistent* dest) const;
};

enum TOperation : uint8_t { opInsert, opRemove };

enum TComponentStateItem : uint8_t {
  csLoading,
  csReading,
  csWriting,
  csDestroying,
  csDesigning,
  csAncestor,
  csUpdating,
  csFixups,
  csFreeNotification,
  csInline,
  csDesignInstance
};
using TComponentState = TSet<TComponentStateItem>;

class TComponent : public TPersistent {
  NYX_CLASSNAME(TComponent)
 public:
  explicit TComponent(TComponent* owner = nullptr);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  const String& Name() const { return FName; }
  virtual void SetName(const String& name) { FName = name; }
  intptr_t Tag = 0;

  int ComponentCount() const { return int(FComponents.size()); }
  TComponent* Components(int index) const;
  TComponent* FindComponent(const String& name) const;
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);
  void DestroyComponents();

  const TComponentState& ComponentState() const { return FComponentState; }
  bool IsLoading() const { return FComponentState.Contains(csLoading); }
  bool IsDestroying() const { return FComponentState.Contains(csDestroying); }
  bool IsDesigning() const { return FComponentState.Contains(csDesigning); }

  // Loading bracket: a form description sets stored properties between
  // BeginLoading() and EndLoading(); EndLoading() clears csLoading and calls
  // Loaded(), once: without a BeginLoading() before it does nothing.
  void BeginLoading() { FComponentState.Include(csLoading); }
  void EndLoading();

  // Asks this component to call component->Notification(this, opRemove)
  // when it is freed, and the other way round.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

  void BeforeDestruction() override;
  void Free() { TObject::Free(this); }

 protected:
  virtual void Loaded() {}
  virtual void Notification(TComponent* component, TOperation operation);
  // Marks this component and, recursively, the ones it owns as being destroyed.
  void Destroying();
  // Marks csDestroying before any BeforeDestruction override runs.
  void FreeInstance() override {
    Destroying();
    TPersistent::FreeInstance();
  }
  void SetDesigning(bool value) {
    if (value)
      FComponentState.Include(csDesigning);
    else
      FComponentState.Exclude(csDesigning);
  }

 private:
  void RemoveNotification(TComponent* component);
  void NotifyRemoved();

  TComponent* FOwner = nullptr;
  String FName;
  TComponentState FComponentState;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  bool FBeforeDestructionDone = false;
};

}  // namespace nyx
