/*
 * Keeps the two-way link between a collection and its items in step. Each change of that link ends
 * in InsertItem or RemoveItem, reached through SetCollection, so making, moving and freeing an
 * item share one path. Deleting an item means freeing it: its destructor takes it out of the list.
 * FUpdateCount holds back Update calls until the outermost EndUpdate, which sends a single one for
 * the batch.
 */
#include "platform/Collections.h"

#include <algorithm>

namespace nyx {

TCollectionItem::TCollectionItem(TCollection* ACollection) { SetCollection(ACollection); }

TCollectionItem::~TCollectionItem() { SetCollection(nullptr); }

void TCollectionItem::SetCollection(TCollection* value) {
  if (FCollection == value) return;
  if (FCollection) FCollection->RemoveItem(this);
  if (value) value->InsertItem(this);
}

int32_t TCollectionItem::Index() const {
  if (!FCollection) return -1;
  auto& items = FCollection->FItems;
  auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : int32_t(it - items.begin());
}

void TCollectionItem::Changed(bool AllItems) {
  if (FCollection && FCollection->FUpdateCount == 0) FCollection->Update(AllItems ? nullptr : this);
}

TCollection::TCollection(TItemClass AItemClass) : FItemClass(std::move(AItemClass)) {}

TCollection::~TCollection() {
  FUpdateCount = 1;  // no Update calls while tearing down
  Clear();
}

TCollectionItem* TCollection::Add() {
  TCollectionItem* item = FItemClass(this);
  // Attaches the item when the factory ignored its argument; one that is already attached is not
  // inserted twice.
  if (item->FCollection != this) item->SetCollection(this);
  return item;
}

TCollectionItem* TCollection::Insert(int32_t Index) {
  if (Index < 0 || Index > Count()) throw EListError("List index out of bounds (" + IntToStr(Index) + ")");
  TCollectionItem* item = Add();
  // InsertItem appended the item, so dropping the last slot and inserting it at Index moves it
  // without a second Notify or a new ID.
  FItems.pop_back();
  FItems.insert(FItems.begin() + Index, item);
  return item;
}

TCollectionItem* TCollection::Items(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds (" + IntToStr(Index) + ")");
  return FItems[size_t(Index)];
}

void TCollection::Delete(int32_t Index) { TObject::Free(Items(Index)); }

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  while (!FItems.empty()) TObject::Free(FItems.back());
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int32_t ID) const {
  for (TCollectionItem* item : FItems)
    if (item->FID == ID) return item;
  return nullptr;
}

void TCollection::EndUpdate() {
  // A surplus EndUpdate at zero does nothing.
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TCollection::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TCollection*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  // Clear would free the very items about to be copied.
  if (src == this) return;
  BeginUpdate();
  try {
    Clear();
    for (TCollectionItem* item : src->FItems) Add()->Assign(item);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::InsertItem(TCollectionItem* Item) {
  FItems.push_back(Item);
  Item->FCollection = this;
  // IDs are not reused after a removal, and a moved item gets a new one from its new collection.
  Item->FID = FNextID++;
  Notify(Item, true);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* Item) {
  // Runs while the item is still linked, so Index() and Collection() still answer.
  Notify(Item, false);
  auto it = std::find(FItems.begin(), FItems.end(), Item);
  if (it != FItems.end()) FItems.erase(it);
  Item->FCollection = nullptr;
  Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

}  // namespace nyx
