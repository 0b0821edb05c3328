/*
 * Exercises thread-safe wrappers for an integer, a boolean, a list and an object list, mostly from
 * a single thread, by comparing return values with the state left behind. One test sets four
 * threads on a shared integer to catch lost updates. The lists hold raw pointers, so the tests use
 * stack objects or count live instances to show when a list deletes what it holds.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/nyxIdThreadSafe.h"

using namespace nyx;

namespace {
// Counts its live instances, so a test sees which list freed what.
class Tracked : public TObject {
 public:
  explicit Tracked(int& live) : FLive(live) { ++FLive; }
  ~Tracked() override { --FLive; }

 private:
  // Refers to the test's own counter, which must outlive the instances because the destructor
  // writes to it.
  int& FLive;
};
}  // namespace

TEST(ThreadSafeInteger, ReturnsTheValueBeforeTheChange) {
  TIdThreadSafeInteger i;
  EXPECT_EQ(i.GetValue(), 0);
  i.SetValue(5);
  EXPECT_EQ(i.Increment(), 5);
  EXPECT_EQ(i.GetValue(), 6);
  EXPECT_EQ(i.Decrement(3), 6);
  EXPECT_EQ(i.GetValue(), 3);
  EXPECT_EQ(i.Increment(10), 3);
  EXPECT_EQ(i.Decrement(), 13);
  EXPECT_EQ(i.GetValue(), 12);
  i.SetValue(INT32_MAX);
  i.Increment();  // wraps, no undefined behaviour
  EXPECT_EQ(i.GetValue(), INT32_MIN);
  EXPECT_EQ(i.Decrement(), INT32_MIN);  // and back
  EXPECT_EQ(i.GetValue(), INT32_MAX);
  i.SetValue(0);
  // 0 - (-2147483648) is 2147483648, one above INT32_MAX, so the result comes round to INT32_MIN.
  EXPECT_EQ(i.Decrement(INT32_MIN), 0);  // subtracting the lowest value wraps too
  EXPECT_EQ(i.GetValue(), INT32_MIN);
}

TEST(ThreadSafeInteger, ConcurrentIncrementsAreNotLost) {
  TIdThreadSafeInteger i;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads times 10000 gives 40000; if the read and the write were separate steps, two
      // threads could store the same result and the total would fall short.
      for (int k = 0; k < 10000; ++k) i.Increment();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(i.GetValue(), 40000);
}

TEST(ThreadSafeBoolean, ToggleReturnsTheNewValue) {
  TIdThreadSafeBoolean b;
  EXPECT_FALSE(b.GetValue());
  EXPECT_TRUE(b.Toggle());
  EXPECT_TRUE(b.GetValue());
  EXPECT_FALSE(b.Toggle());
  b.SetValue(true);
  EXPECT_TRUE(b.GetValue());
}

TEST(ThreadSafeList, PopPullAndCounts) {
  TIdThreadSafeList<> list;
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_EQ(list.Pull(), nullptr);
  EXPECT_TRUE(list.IsEmpty());
  TObject a, b, c;
  list.Add(&a);
  list.Add(&b);
  list.Add(&c);
  list.Add(&a);  // ignored: already there
  EXPECT_EQ(list.Count(), 3);
  EXPECT_FALSE(list.IsCountLessThan(3));
  EXPECT_TRUE(list.IsCountLessThan(4));
  EXPECT_FALSE(IsCountLessThan(&list, 3));
  EXPECT_TRUE(IsCountLessThan<TObject>(nullptr, 3));  // a missing list
  // Pop takes from the end and Pull from the front, so a, b, c loses c, then a, and keeps b.
  EXPECT_EQ(list.Pop(), &c);
  EXPECT_EQ(list.Pull(), &a);
  EXPECT_EQ(list.Count(), 1);
  list.Remove(&b);
  list.Remove(&b);
  EXPECT_TRUE(list.IsEmpty());

  list.Duplicates = dupError;
  list.Add(&a);
  EXPECT_THROW(list.Add(&a), EListError);
}

TEST(ThreadSafeList, AssignKeepsOrderAndDuplicates) {
  TObject a, b;
  TIdThreadSafeList<> list;
  list.Add(&b);
  // Replaces the b added before, and keeps the second a that Add would have ignored.
  list.Assign(std::vector<TObject*>{&a, &b, &a});
  std::vector<TObject*>& items = list.LockList();
  EXPECT_EQ(items, (std::vector<TObject*>{&a, &b, &a}));
  EXPECT_EQ(list.Count(), 3);  // the lock is re-entrant
  list.UnlockList();

  TIdThreadSafeList<> other;
  other.Assign(list);
  EXPECT_EQ(other.Count(), 3);
  other.Assign(other);  // a list assigned to itself keeps its items
  EXPECT_EQ(other.Count(), 3);
  EXPECT_EQ(other.Pull(), &a);
}

TEST(ThreadSafeObjectList, OwnsObjectsDecidesWhoFrees) {
  int live = 0;
  auto* a = new Tracked(live);
  auto* b = new Tracked(live);
  {
    TIdThreadSafeObjectList<Tracked> list;
    EXPECT_FALSE(list.OwnsObjects);
    list.Add(a);
    list.Add(b);
  }
  EXPECT_EQ(live, 2);  // not owned: still alive
  {
    TIdThreadSafeObjectList<Tracked> list;
    // The same two objects survived the first list; this one takes them over, and its destruction
    // brings live from 2 to 0.
    list.OwnsObjects = true;
    list.Add(a);
    list.Add(b);
  }
  EXPECT_EQ(live, 0);

  TIdThreadSafeObjectList<Tracked> list;
  list.Add(new Tracked(live));
  // Deletes the items although OwnsObjects was left at false.
  list.ClearAndFree();
  EXPECT_EQ(live, 0);
  EXPECT_TRUE(list.IsEmpty());
}
