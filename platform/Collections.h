// Runtime base: collections of persistent items (TCollection,
// TCollectionItem, TOwnedCollection).
//
// A collection owns its items; an item made with a collection adds itself to
// it and leaves it when freed (or moved with SetCollection). The item class is
// a factory, so Add() makes items of the collection's item class. Assign
// copies item by item through the items' Assign. Not thread-safe.
// Raises EListError "List index out of bounds (%d)" for a bad index.
#pragma once

#include <functional>
#include <vector>

#include "platform/Objects.h"

namespace nyx {

class TCollection;

class TCollectionItem : public TPersistent {
  NYX_CLASSNAME(TCollectionItem)
 public:
  explicit TCollectionItem(TCollection* ACollection = nullptr);
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  // Moves the item to another collection (or out of any).
  virtual void SetCollection(TCollection* value);
  int32_t Index() const;
  int32_t ID() const { return FID; }
  virtual String GetDisplayName() const { return ClassName(); }
  String DisplayName() const { return GetDisplayName(); }

 protected:
  // Tells the collection this item changed.
  void Changed(bool AllItems = false);

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int32_t FID = 0;
};

class TCollection : public TPersistent {
  NYX_CLASSNAME(TCollection)
 public:
  using TItemClass = std::function<TCollectionItem*(TCollection* ACollection)>;
  explicit TCollection(TItemClass AItemClass);
  ~TCollection() override;

  TCollectionItem* Add();
  TCollectionItem* Insert(int32_t Index);
  void Delete(int32_t Index);
  void Clear();
  int32_t Count() const { return int32_t(FItems.size()); }
  TCollectionItem* Items(int32_t Index) const;
  TCollectionItem* FindItemID(int32_t ID) const;
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  void Assign(const TPersistent* Source) override;
  virtual TPersistent* GetOwner() const { return nullptr; }

 protected:
  // Item is nullptr when several items changed.
  virtual void Update(TCollectionItem* Item) { (void)Item; }
  virtual void Notify(TCollectionItem* Item, bool Added) { (void)Item, (void)Added; }

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* Item);
  void RemoveItem(TCollectionItem* Item);
  void Changed();

  TItemClass FItemClass;
  std::vector<TCollectionItem*> FItems;
  int32_t FNextID = 0;
  int32_t FUpdateCount = 0;
};

class TOwnedCollection : public TCollection {
  NYX_CLASSNAME(TOwnedCollection)
 public:
  TOwnedCollection(TPersistent* AOwner, TItemClass AItemClass)
      : TCollection(std::move(AItemClass)), FOwner(AOwner) {}
  TPersistent* GetOwner() const override { return FOwner; }

 private:
  TPersistent* FOwner;
};

}  // namespace nyx
