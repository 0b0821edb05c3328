/*
 * Drives the queue containers from single items up to lists of queues, partly on one thread and
 * partly with several threads racing. Items are shared pointers, so a lookup result outlives its
 * removal from a queue. Plain queues come first, then the bounded and the cached variants, then
 * lists that spread items over buckets by ID prefix or over queues by name. The helpers at the top
 * read a container under its own lock and return copied strings, which the tests compare with the
 * expected order.
 */
#include "toolkit/nyxWebSocket_Classes_Queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace nyx {
namespace {

// An item that counts its frees.
class TProbeItem : public TnyxQueueItemBase {
 public:
  // A null counter is allowed and means that nobody counts. A counter that is passed must outlive
  // the item, because the destructor writes to it.
  TProbeItem(const String& id, int64_t order, std::atomic<int>* freed) : FFreed(freed) {
    SetID(id);
    SetOrder(order);
  }
  ~TProbeItem() override {
    if (FFreed) ++*FFreed;
  }

 private:
  // Atomic because the last reference, and with it the destructor, may go away on any thread.
  std::atomic<int>* FFreed;
};

TnyxQueueItemPtr Item(const String& id, int64_t order = 0, std::atomic<int>* freed = nullptr) {
  return NewQueueItem<TProbeItem>(id, order, freed);
}

// The queue name travels inside the item: the list's AddItem gets no other argument to choose a
// queue by.
TnyxQueueNameItemPtr NamedItem(const String& queue, const String& id) {
  auto item = NewQueueItem<TnyxQueueNameItemBase>();
  item->SetQueue(queue);
  item->SetID(id);
  return item;
}

// What key(entry) gives for each entry of a locked list, in order.
template <class L, class F>
std::vector<String> Collect(L& list, F key) {
  // The lock is held until the function returns. The keys are copied out as strings, so the result
  // stays usable after the entries change.
  typename L::TLocked locked(list);
  std::vector<String> out;
  for (const auto& entry : locked.Items()) out.push_back(key(*entry));
  return out;
}

template <class Q>
std::vector<String> IDs(Q& queue) {
  return Collect(queue, [](const TnyxQueueItemBase& item) { return item.ID(); });
}

template <class L>
std::vector<String> QueueNames(L& list) {
  return Collect(list, [](const auto& queue) { return queue.QueueName(); });
}

// ---- plain queues ------------------------------------------------------------------------

TEST(TnyxQueue, ItemsWithOneIDAreAllKeptAndTheEarlierAnswers) {
  TnyxQueue q;
  auto first = Item("k", 1), second = Item("k", 2);
  q.AddItem(first);
  q.AddItem(Item("other"));
  q.AddItem(second);
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.GetItem("k"), first);
  EXPECT_EQ(q.GetItem("K"), nullptr);  // exact match
  // One call removes one item. The earlier "k" goes and the later one becomes the answer, so the
  // queue runs from k, other, k to other, k.
  EXPECT_TRUE(q.DeleteItem("k"));
  EXPECT_EQ(q.GetItem("k"), second);
  EXPECT_FALSE(q.DeleteItem("missing"));
  EXPECT_EQ(IDs(q), (std::vector<String>{"other", "k"}));
}

TEST(TnyxQueue, IndexAccessOutsideTheItemsGivesNothing) {
  TnyxQueue q;
  q.AddItem(Item("a"));
  q.AddItem(Item("b"));
  struct Case {
    int32_t Index;
    const char* ID;  // nullptr: none
  };
  // With two items the valid indexes are 0 and 1. Both neighbours, -1 and 2, must give null
  // instead of an error.
  for (const Case& c : {Case{-1, nullptr}, Case{0, "a"}, Case{1, "b"}, Case{2, nullptr}}) {
    SCOPED_TRACE(c.Index);
    TnyxQueueItemPtr item = q.GetItem(c.Index);
    if (c.ID)
      EXPECT_EQ(item->ID(), c.ID);
    else
      EXPECT_EQ(item, nullptr);
  }
  EXPECT_FALSE(q.DeleteItem(2));
  EXPECT_FALSE(q.DeleteItem(-1));
  EXPECT_TRUE(q.DeleteItem(0));
  EXPECT_EQ(IDs(q), (std::vector<String>{"b"}));
  // Null is refused when it is added, so code that walks a queue can use its entries without a
  // null test.
  EXPECT_THROW(q.AddItem(nullptr), EAssertionFailed);
}

TEST(TnyxQueue, SortByOrder) {
  struct Case {
    bool Ascending;
    std::vector<String> Expected;
  };
  // Items of equal order keep the order they were added in, in both directions: mid stays before
  // mid2 even when descending, so that result is not the ascending one reversed. INT64_MAX next to
  // -7 also rules out comparing by subtraction, which would overflow.
  for (const Case& c : {Case{true, {"low", "mid", "mid2", "high"}}, Case{false, {"high", "mid", "mid2", "low"}}}) {
    SCOPED_TRACE(c.Ascending);
    TnyxQueue q;
    q.AddItem(Item("mid", 5));
    q.AddItem(Item("high", INT64_MAX));
    q.AddItem(Item("low", -7));
    q.AddItem(Item("mid2", 5));
    q.SortByOrder(c.Ascending);
    EXPECT_EQ(IDs(q), c.Expected);
  }
}

TEST(TnyxQueue, ItemsLiveWhileAnyoneHoldsThem) {
  std::atomic<int> freed{0};
  TnyxQueue q;
  q.SetOwnObjects(true);
  q.AddItem(Item("held", 0, &freed));
  q.AddItem(Item("dropped", 0, &freed));
  q.AddItem(Item("cleared", 0, &freed));
  // From here two owners share this item, the queue and the local pointer.
  TnyxQueueItemPtr held = q.GetItem("held");
  EXPECT_TRUE(q.DeleteItem("held"));
  EXPECT_TRUE(q.DeleteItem("dropped"));
  // Both deletions succeeded but one item was freed: "dropped" had no other owner, while "held" is
  // kept by the local pointer.
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(held->ID(), "held");
  held.reset();
  EXPECT_EQ(freed.load(), 2);
  // Clear releases the remaining item, which brings the count from 2 to 3.
  q.Clear();
  EXPECT_EQ(freed.load(), 3);
  EXPECT_EQ(q.Count(), 0);
}

TEST(TnyxQueue, AFoundItemStaysValidWhileAnotherThreadDeletesIt) {
  TnyxQueue q;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // The ID is reused in every pass, so readers keep meeting an item that is about to be
      // deleted. What they hold must stay intact after the writer has dropped it.
      q.AddItem(Item("k", i));
      q.DeleteItem("k");
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop)
        if (TnyxQueueItemPtr item = q.GetItem("k")) {
          EXPECT_EQ(item->ID(), "k");
          // The writer uses 0 to 1999 as orders, so a negative value could only come from damaged
          // memory.
          EXPECT_GE(item->Order(), 0);
        }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(q.Count(), 0);
}

// ---- bounded queue --------------------------------------------------------------------------

TEST(TnyxFIFOQueue, FullQueueLetsTheOldestGo) {
  struct Case {
    int32_t MaxItems;
    int Adds;
    std::vector<String> Expected;
  };
  // A positive bound keeps the newest items: with bound 3 and adds 0 to 3, item 0 leaves. Zero and
  // negative bounds mean no limit.
  const Case cases[] = {
      {3, 4, {"1", "2", "3"}},
      {0, 5, {"0", "1", "2", "3", "4"}},
      {-1, 2, {"0", "1"}},
      {1, 3, {"2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.MaxItems);
    TnyxFIFOQueue q;
    EXPECT_EQ(q.MaxItems(), 0);
    q.SetMaxItems(c.MaxItems);
    for (int i = 0; i < c.Adds; ++i) q.AddItem(Item(IntToStr(i)));
    EXPECT_EQ(IDs(q), c.Expected);
  }
}

TEST(TnyxFIFOQueue, ConcurrentAddsNeverPassTheBound) {
  TnyxFIFOQueue q;
  q.SetMaxItems(5);
  std::atomic<bool> stop{false};
  std::atomic<int32_t> most{0};
  // Only this thread writes the maximum, so loading, comparing and storing it in separate steps
  // loses no update. It samples during the adds, because a brief rise to 6 would no longer show at
  // the end.
  std::thread observer([&] {
    while (!stop) most = std::max(most.load(), q.Count());
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < 8; ++t)
    adders.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) q.AddItem(Item(IntToStr(t) + "_" + IntToStr(i)));
    });
  for (auto& a : adders) a.join();
  // Set after the adders are done, so sampling covers their whole run, and before the join, which
  // would otherwise wait forever.
  stop = true;
  observer.join();
  EXPECT_LE(most.load(), 5);
  // 8 threads add 500 items each. Of these 4000 the queue keeps exactly its bound, so making room
  // must not remove too many either.
  EXPECT_EQ(q.Count(), 5);
}

// ---- cached queue -----------------------------------------------------------------------------

TEST(TnyxCacheQueue, FoundItemsEnterTheCacheAndLeaveItWithTheQueue) {
  auto* q = new TnyxCacheQueue;
  q->SetCacheSize(2);
  for (const char* id : {"a", "b", "c"}) q->AddItem(Item(id));
  EXPECT_EQ(q->CacheCount(), 0);  // adding does not cache
  EXPECT_EQ(q->GetItem("a")->ID(), "a");
  EXPECT_EQ(q->CacheCount(), 1);
  EXPECT_EQ(q->GetItem("a")->ID(), "a");  // a hit, not a second entry
  EXPECT_EQ(q->CacheCount(), 1);
  // The cache holds a and b after this line. Looking up c then pushes a out, so the size stays at
  // 2 while a remains in the queue itself.
  q->GetItem("b");
  q->GetItem("c");  // the oldest entry makes room
  EXPECT_EQ(q->CacheCount(), 2);
  EXPECT_EQ(q->GetItem("missing"), nullptr);
  // A deletion has to reach the cache as well as the queue. Otherwise the next lookup of c would
  // be answered from the cache with an item that is gone.
  EXPECT_TRUE(q->DeleteItem("c"));
  EXPECT_EQ(q->CacheCount(), 1);
  EXPECT_EQ(q->Count(), 2);
  EXPECT_EQ(q->GetItem("c"), nullptr);
  EXPECT_EQ(q->GetItemByIndex(1)->ID(), "b");
  q->Clear();
  EXPECT_EQ(q->CacheCount(), 0);
  EXPECT_EQ(q->Count(), 0);
  q->Free();
}

// A new queue has cache size 0, and lookups then work from the items alone.
TEST(TnyxCacheQueue, WithoutCacheSizeNothingIsCached) {
  TnyxCacheQueue q;
  q.AddItem(Item("a"));
  EXPECT_EQ(q.GetItem("a")->ID(), "a");
  EXPECT_EQ(q.CacheCount(), 0);
}

TEST(TnyxCacheQueue, ADeletedItemIsNotFoundAfterTheCacheSizeChanged) {
  TnyxCacheQueue q;
  q.SetCacheSize(2);
  q.AddItem(Item("a"));
  q.GetItem("a");
  // The deletion below happens while caching is off. If the old entry for a survived this change,
  // it would answer again once the size is back at 2.
  q.SetCacheSize(0);
  EXPECT_TRUE(q.DeleteItem("a"));
  q.SetCacheSize(2);
  EXPECT_EQ(q.GetItem("a"), nullptr);
}

TEST(TnyxCacheQueue, ALookupRacingADeletionNeverCachesTheDeletedItem) {
  TnyxCacheQueue q;
  q.SetCacheSize(4);
  for (int round = 0; round < 300; ++round) {
    q.AddItem(Item("k"));
    std::atomic<bool> deleted{false};
    // Lookups run until the deletion is over, so some can find k just before it goes. Storing such
    // a find in the cache afterwards would bring the deleted item back.
    std::thread finder([&] {
      while (!deleted) q.GetItem("k");
    });
    std::thread deleter([&] {
      q.DeleteItem("k");
      deleted = true;
    });
    deleter.join();
    finder.join();
    // Checked with both threads finished, so a hit here could only be a leftover cache entry. The
    // queue is also empty again for the next round.
    ASSERT_EQ(q.GetItem("k"), nullptr) << "round " << round;
    ASSERT_EQ(q.CacheCount(), 0);
  }
}

// ---- buckets --------------------------------------------------------------------------------

TEST(TnyxCacheQueueListBase, BucketKeyIsTheFirstGroupLevelCharacters) {
  struct Case {
    const char* ID;
    int32_t Level;
    const char* Key;
  };
  // The level counts characters, not bytes: in UTF-8 the key "x€" takes four bytes for level 2,
  // and a cut after two bytes would split the euro sign. A level past the end gives the whole ID,
  // and zero or less gives the empty key.
  const Case cases[] = {{"abc", 1, "a"},  {"abc", 2, "ab"},         {"ab", 5, "ab"},
                        {"abc", 0, ""},   {"abc", -3, ""},          {"", 1, ""},
                        {"äbc", 1, "ä"}, {"x€y", 2, "x€"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.ID) + "/" + IntToStr(c.Level));
    EXPECT_EQ(TnyxCacheQueueListBase::BucketKey(c.ID, c.Level), c.Key);
  }
}

TEST(TnyxCacheQueueListBase, IDsSharingAPrefixShareABucket) {
  TnyxCacheQueueListBase list;
  EXPECT_EQ(list.GroupLevel(), 1);
  EXPECT_EQ(list.CacheSize(), 0);
  EXPECT_TRUE(list.OwnObjects());
  list.SetCacheSize(3);
  for (const char* id : {"a1", "a2", "b1"}) list.AddItem(Item(id));
  EXPECT_EQ(QueueNames(list), (std::vector<String>{"a", "b"}));
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItem("a2")->ID(), "a2");
  EXPECT_EQ(list.GetItem("c9"), nullptr);
  // The failed lookup of c9 has made bucket c. A lookup therefore changes the list, even when it
  // finds nothing.
  EXPECT_EQ(QueueNames(list), (std::vector<String>{"a", "b", "c"}));
  {
    // The inner block ends the lock before the list is called again. The list's cache size has
    // been handed on to its buckets.
    TnyxCacheQueueListBase::TLocked locked(list);
    EXPECT_EQ(locked.Items()[0]->CacheSize(), 3);
    EXPECT_EQ(locked.Items()[0]->Count(), 2);
    EXPECT_EQ(locked.Items()[2]->Count(), 0);
  }
  EXPECT_TRUE(list.DeleteItem("a1"));
  EXPECT_FALSE(list.DeleteItem("a1"));
  EXPECT_EQ(list.Count(), 2);
}

TEST(TnyxCacheQueueListBase, GroupLevelZeroKeepsOneBucket) {
  TnyxCacheQueueListBase list;
  // At level 0 each ID maps to the empty key, so the items share one bucket with an empty name.
  list.SetGroupLevel(0);
  for (const char* id : {"a1", "b1", "c1"}) list.AddItem(Item(id));
  EXPECT_EQ(QueueNames(list), (std::vector<String>{""}));
  EXPECT_EQ(list.GetItem("b1")->ID(), "b1");
}

TEST(TnyxCacheQueueListBase, ConcurrentFirstItemsOfOneKeyMakeOneBucket) {
  for (int round = 0; round < 20; ++round) {
    TnyxCacheQueueListBase list;
    list.SetCacheSize(2);
    std::vector<std::thread> adders;
    for (int t = 0; t < 8; ++t)
      adders.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          String id = "x" + IntToStr(t) + "_" + IntToStr(i);
          list.AddItem(Item(id));
          // A thread must find the item it has just added. If two threads each made a bucket x and
          // one was lost, the items in the lost one would be missing here.
          EXPECT_NE(list.GetItem(id), nullptr);
        }
      });
    for (auto& a : adders) a.join();
    ASSERT_EQ(QueueNames(list), (std::vector<String>{"x"}));
    // 8 threads times 20 items, with nothing lost between racing first adds.
    ASSERT_EQ(list.Count(), 160);
  }
}

TEST(TnyxCacheQueueList, ForwardsToItsBuckets) {
  auto* list = new TnyxCacheQueueList;
  EXPECT_EQ(list->GroupLevel(), 1);
  list->SetGroupLevel(2);
  list->SetCacheSize(1);
  EXPECT_EQ(list->CacheSize(), 1);
  list->AddItem(Item("ab1"));
  list->AddItem(Item("ab2"));
  list->AddItem(Item("cd1"));
  EXPECT_EQ(list->Count(), 3);
  // This lookup puts ab2 into its bucket's cache, so the null result after the deletion also
  // proves that the cached entry went.
  EXPECT_EQ(list->GetItem("ab2")->ID(), "ab2");
  EXPECT_TRUE(list->DeleteItem("ab2"));
  EXPECT_EQ(list->GetItem("ab2"), nullptr);
  EXPECT_EQ(list->Count(), 2);
  list->Free();
}

// ---- named queues ------------------------------------------------------------------------------

TEST(TnyxQueueNameListBase, AnIDEntersEachQueueOnce) {
  TnyxQueueNameListBase list;
  auto first = NamedItem("chat", "c1");
  EXPECT_TRUE(list.AddItem(first));
  auto again = NamedItem("chat", "c1");
  EXPECT_FALSE(list.AddItem(again));
  // A refused item leaves no reference behind: the caller's pointer is the sole owner.
  EXPECT_EQ(again.use_count(), 1);  // not taken
  EXPECT_EQ(list.GetQueueByName("chat")->GetItem("c1"), first);
  EXPECT_TRUE(list.AddItem(NamedItem("news", "c1")));
  EXPECT_TRUE(list.AddItem(NamedItem("news", "c2")));
  EXPECT_EQ(list.Count(), 3);
  // Without a queue name the ID is removed from every queue that has it. c1 leaves both chat and
  // news, and only c2 remains.
  list.DeleteItem("c1");
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetQueueByName("chat")->Count(), 0);
}

TEST(TnyxQueueNameListBase, DeleteFromANamedQueue) {
  struct Case {
    const char* Queue;
    const char* ID;
    // Tells whether the queue was found, not whether an item was removed. The second row returns
    // true although the count stays at 2.
    bool Result;
    int32_t CountAfter;
  };
  const Case cases[] = {
      {"chat", "c1", true, 1},       // present
      {"chat", "nobody", true, 2},   // queue exists, ID does not
      {"missing", "c1", false, 2},   // no such queue
      {"CHAT", "c1", false, 2},      // names match exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.Queue) + "/" + c.ID);
    TnyxQueueNameListBase list;
    list.AddItem(NamedItem("chat", "c1"));
    list.AddItem(NamedItem("chat", "c2"));
    EXPECT_EQ(list.DeleteItem(c.Queue, c.ID), c.Result);
    EXPECT_EQ(list.Count(), c.CountAfter);
    // A deletion that names an unknown queue must not create it, unlike GetQueueByName, which
    // makes missing queues.
    EXPECT_EQ(QueueNames(list), (std::vector<String>{"chat"}));
  }
}

TEST(TnyxQueueNameListBase, QueueNamesLastMadeFirstAsDelimitedText) {
  TnyxQueueNameListBase list;
  EXPECT_EQ(list.GetQueuesDelimitedText(), "");
  for (const char* name : {"plain", "with blank", "a,b", "say \"hi\""}) list.GetQueueByName(name);
  list.GetQueueByName("plain");  // found, not made again
  // Names holding a blank, a comma or a quote are put in quotes, and quotes inside them are
  // doubled. plain needs none and stays last, since finding it again did not move it.
  EXPECT_EQ(list.GetQueuesDelimitedText(), "\"say \"\"hi\"\"\",\"a,b\",\"with blank\",plain");
}

TEST(TnyxQueueNameListBase, ConcurrentUseOfTheListAndItsQueues) {
  TnyxQueueNameListBase list;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        String queue = "q" + IntToStr(i % 3);
        list.AddItem(NamedItem(queue, IntToStr(t) + "_" + IntToStr(i)));
        // On odd steps a thread deletes the item it added one step before, so the target is known
        // to exist whatever the other threads do.
        if (i % 2) list.DeleteItem(IntToStr(t) + "_" + IntToStr(i - 1));
      }
    });
  std::thread reader([&] {
    while (!stop) {
      (void)list.Count();
      (void)list.GetQueuesDelimitedText();
      // A queue on its own: its lock only, never the list's inside it.
      TnyxQueueNamePtr queue = list.GetQueueByName("q1");
      TnyxQueueNameBase::TLocked locked(*queue);
      for (const auto& item : locked.Items()) EXPECT_FALSE(item->ID().empty());
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  std::vector<String> names = QueueNames(list);
  // Which thread makes its queue first varies from run to run, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<String>{"q0", "q1", "q2"}));
  // Each of the 4 threads adds 300 items and deletes the 150 with even numbers.
  EXPECT_EQ(list.Count(), 4 * 150);
}

}  // namespace
}  // namespace nyx
