/*
 * Keeps two relations between components: the ownership tree and the two-way free-notification
 * links. Each insertion or removal updates the owner's list and the child's owner pointer
 * together, and broadcasts the change through Notification(). Teardown goes through
 * BeforeDestruction(), which marks the subtree, tells linked partners, frees owned components and
 * finally leaves the owner's list.
 */
#include "platform/Objects.h"

#include "platform/Threads.h"

#include <algorithm>
#include <span>

namespace nyx {

// The source does the copying through its AssignTo(). The base AssignTo() raises, so a pair of
// classes that no override handles ends in an exception, not a silent no-op.
void TPersistent::Assign(const TPersistent* source) {
  if (source) {
    source->AssignTo(this);
    return;
  }
  throw EConvertError("Cannot assign a nil to a " + ClassName());
}

void TPersistent::AssignTo(TPersistent* dest) const {
  throw EConvertError("Cannot assign a " + ClassName() + " to a " + (dest ? dest->ClassName() : String("nil")));
}

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Reached through Free() normally; a component deleted any other way still
  // leaves its owner and its notification partners consistent.
  if (!FBeforeDestructionDone) TComponent::BeforeDestruction();
  // A main-thread call queued for this component must not run once it is gone.
  RemoveQueuedEvents(this);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || size_t(index) >= FComponents.size())
    throw EListError("List index out of bounds (" + IntToStr(index) + ")");
  return FComponents[size_t(index)];
}

TComponent* TComponent::FindComponent(const String& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameText(c->FName, name)) return c;
  return nullptr;
}

// A component with another owner leaves it first, so it is never in two lists. The broadcast comes
// after linking, so the new component is among those that hear of its insertion.
void TComponent::InsertComponent(TComponent* component) {
  if (!component || component->FOwner == this) return;
  if (component->FOwner) component->FOwner->RemoveComponent(component);
  if (FComponents.capacity() == 0) FComponents.reserve(4);
  FComponents.push_back(component);
  component->FOwner = this;
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (!component || component->FOwner != this) return;
  Notification(component, opRemove);
  // Searched only after the broadcast, because a handler may have changed the list and an earlier
  // iterator would be invalid.
  auto it = std::find(FComponents.begin(), FComponents.end(), component);
  if (it != FComponents.end()) FComponents.erase(it);
  component->FOwner = nullptr;
}

void TComponent::DestroyComponents() {
  // Last created is freed first.
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    FComponents.pop_back();
    // Already unlinked when freed, so its BeforeDestruction() finds no owner and does not call
    // back into RemoveComponent() here.
    c->FOwner = nullptr;
    c->Free();
  }
}

void TComponent::EndLoading() {
  if (!IsLoading()) return;
  FComponentState.Exclude(csLoading);
  Loaded();
}

void TComponent::Destroying() {
  if (IsDestroying()) return;
  FComponentState.Include(csDestroying);
  for (TComponent* c : FComponents) c->Destroying();
}

void TComponent::FreeNotification(TComponent* component) {
  if (!component || component == this) return;
  FComponentState.Include(csFreeNotification);
  // A connection's components link to a few others: room for them at once
  // instead of growing one by one.
  auto link = [](std::vector<TComponent*>& list, TComponent* other) {
    if (std::find(list.begin(), list.end(), other) != list.end()) return;
    if (list.capacity() == 0) list.reserve(4);
    list.push_back(other);
  };
  // Linked both ways, so whichever of the two is freed first can remove itself from the other's
  // list.
  link(FFreeNotifies, component);
  link(component->FFreeNotifies, this);
}

void TComponent::RemoveNotification(TComponent* component) {
  auto it = std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component);
  if (it != FFreeNotifies.end()) FFreeNotifies.erase(it);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (!component) return;
  RemoveNotification(component);
  component->RemoveNotification(this);
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component) RemoveFreeNotification(component);
  // Owned components hear about it too; copy, a handler may free one (a
  // few fit on the stack).
  if (FComponents.empty()) return;
  constexpr size_t kFew = 8;
  TComponent* few[kFew];
  std::vector<TComponent*> many;
  std::span<TComponent*> owned;
  if (FComponents.size() > kFew) {
    many = FComponents;
    owned = many;
  } else {
    std::copy(FComponents.begin(), FComponents.end(), few);
    owned = std::span<TComponent*>(few, FComponents.size());
  }
  // A copied pointer is looked up in the live list before it is used, so a component freed by an
  // earlier handler is skipped without being touched. With 8 owned components the copy is the
  // array, with 9 the vector.
  for (TComponent* c : owned)
    if (std::find(FComponents.begin(), FComponents.end(), c) != FComponents.end())
      c->Notification(component, operation);
}

void TComponent::NotifyRemoved() {
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    // Popped before the handler runs: the list shrinks on each turn, and a handler may drop other
    // links without upsetting the loop.
    FFreeNotifies.pop_back();
    other->RemoveNotification(this);
    other->Notification(this, opRemove);
  }
}

void TComponent::BeforeDestruction() {
  if (FBeforeDestructionDone) return;
  // Set before the work, so a nested call or the destructor does not run the teardown again.
  FBeforeDestructionDone = true;
  Destroying();
  NotifyRemoved();
  DestroyComponents();
  if (FOwner) FOwner->RemoveComponent(this);
}

}  // namespace nyx
