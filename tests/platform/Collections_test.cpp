/*
 * Tests a collection that makes its own items through a factory: items are added, inserted, freed,
 * moved to another collection and copied. NamedItems supplies the factory, which is why the base
 * pointers from Add and Insert can be cast to TNamedItem. Copied values arrive through
 * TNamedItem::Assign.
 */
#include "platform/Collections.h"

#include <gtest/gtest.h>

namespace nyx {
namespace {

class TNamedItem : public TCollectionItem {
  NYX_CLASSNAME(TNamedItem)
 public:
  using TCollectionItem::TCollectionItem;
  String Value;
  void Assign(const TPersistent* source) override {
    // A null source or one of another type fails the cast and goes to the base method.
    if (auto* s = dynamic_cast<const TNamedItem*>(source)) {
      Value = s->Value;
      return;
    }
    TCollectionItem::Assign(source);
  }
};

TCollection::TItemClass NamedItems() {
  return [](TCollection* c) { return new TNamedItem(c); };
}

TEST(TCollectionItems, AddIndexFreeAndMove) {
  TCollection a(NamedItems()), b(NamedItems());
  auto* x = static_cast<TNamedItem*>(a.Add());
  auto* y = static_cast<TNamedItem*>(a.Add());
  auto* z = static_cast<TNamedItem*>(a.Insert(0));
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(z->Index(), 0);
  EXPECT_EQ(x->Index(), 1);
  EXPECT_EQ(a.FindItemID(y->ID()), y);
  TObject::Free(x);  // leaves its collection
  EXPECT_EQ(a.Count(), 2);
  y->SetCollection(&b);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(b.Items(0), y);
  try {
    a.Items(5);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (5)");
  }
}

TEST(TCollectionItems, AssignCopiesItemByItem) {
  TCollection a(NamedItems()), b(NamedItems());
  static_cast<TNamedItem*>(a.Add())->Value = "one";
  static_cast<TNamedItem*>(a.Add())->Value = "two";
  // The item already in b must not survive as an extra: appending would give a count of 3, not 2.
  b.Add();
  b.Assign(&a);
  ASSERT_EQ(b.Count(), 2);
  EXPECT_EQ(static_cast<TNamedItem*>(b.Items(0))->Value, "one");
  EXPECT_EQ(static_cast<TNamedItem*>(b.Items(1))->Value, "two");
  EXPECT_NE(b.Items(0), a.Items(0));
}

}  // namespace
}  // namespace nyx
