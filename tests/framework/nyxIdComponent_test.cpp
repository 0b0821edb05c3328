/*
 * Checks three services of a component: progress events, status texts and its hold on the shared
 * socket stack. Progress is counted per work mode, and only the outermost begin and end are
 * reported, either to the component's own handlers or to those of its work target. The stack
 * exists as long as at least one component does, so every test has to free what it creates, or the
 * stack test fails at its first assertion.
 */
#include "framework/nyxIdComponent.h"

#include <gtest/gtest.h>

#include <vector>

#include "framework/nyxIdStack.h"

namespace nyx {
namespace {

// Records every progress event of a component.
struct WorkLog {
  std::vector<String> events;
  void Attach(TIdComponent& c, const String& name) {
    // The handlers keep a pointer to this log and a copy of the name, so the log has to outlive
    // the last event of the component. The mode is logged as a number: 0 for wmRead, 1 for
    // wmWrite.
    c.OnWorkBegin = [this, name](TObject*, TWorkMode m, int64_t total) {
      events.push_back(name + " begin " + IntToStr(m) + " " + IntToStr(total));
    };
    c.OnWork = [this, name](TObject*, TWorkMode m, int64_t count) {
      events.push_back(name + " work " + IntToStr(m) + " " + IntToStr(count));
    };
    c.OnWorkEnd = [this, name](TObject*, TWorkMode m) { events.push_back(name + " end " + IntToStr(m)); };
  }
};

TEST(IdComponent, NestedWorkFiresBeginAndEndOnce) {
  auto* c = new TIdComponent;
  WorkLog log;
  log.Attach(*c, "c");
  c->DoWork(wmRead, 5);  // before any BeginWork: nothing
  c->BeginWork(wmRead, 100);
  c->BeginWork(wmRead, 100);
  c->DoWork(wmRead, 30);
  c->DoWork(wmWrite, 7);  // the other mode is not open
  c->EndWork(wmRead);
  // Two events so far, one begin and one work: the second BeginWork only deepened the nesting, and
  // the first EndWork only undid that. The next EndWork reports the end.
  EXPECT_EQ(log.events.size(), 2u);
  c->EndWork(wmRead);
  c->EndWork(wmRead);  // unbalanced: ignored, and the next BeginWork still fires
  c->BeginWork(wmRead, 9);
  EXPECT_EQ(log.events, (std::vector<String>{"c begin 0 100", "c work 0 30", "c end 0", "c begin 0 9"}));
  c->Free();
}

TEST(IdComponent, WorkTargetReceivesTheProgressUntilItIsFreed) {
  auto* source = new TIdComponent;
  auto* target = new TIdComponent;
  WorkLog log;
  log.Attach(*source, "source");
  log.Attach(*target, "target");
  source->SetWorkTarget(target);
  source->BeginWork(wmWrite, 10);
  source->DoWork(wmWrite, 4);
  source->EndWork(wmWrite);
  EXPECT_EQ(log.events, (std::vector<String>{"target begin 1 10", "target work 1 4", "target end 1"}));
  // Freeing the target must clear the pointer in source, which would otherwise dangle. Progress
  // then falls back to the handlers of source itself.
  target->Free();
  EXPECT_EQ(source->WorkTarget(), nullptr);
  log.events.clear();
  source->BeginWork(wmWrite, 1);
  EXPECT_EQ(log.events, (std::vector<String>{"source begin 1 1"}));
  source->Free();
}

TEST(IdComponent, StatusTexts) {
  auto* c = new TIdComponent;
  c->DoStatus(hsConnected);  // no handler: nothing to do
  std::vector<String> texts;
  c->OnStatus = [&](TObject* sender, TIdStatus, const String& text) {
    EXPECT_EQ(sender, c);
    texts.push_back(text);
  };
  c->DoStatus(hsConnected);
  // The list fills the placeholder in the status text, while hsStatusText passes its argument
  // through as the whole text.
  c->DoStatus(hsResolving, {"example.test"});
  c->DoStatus(hsConnecting, {"127.0.0.1"});
  c->DoStatus(hsStatusText, {"free text"});
  c->DoStatus(hsDisconnected);
  EXPECT_EQ(texts, (std::vector<String>{"Connected.", "Resolving hostname example.test.", "Connecting to 127.0.0.1.",
                                        "free text", "Disconnected."}));
  EXPECT_EQ(c->Version(), "1.0.0.0");
  c->Free();
}

// A subclass whose destructor still uses the stack.
class UsesStackOnDestroy : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;
  // The base destructor runs after this body, so the component's hold on the stack must still
  // count here. The result is static because the object is gone when the test reads it.
  ~UsesStackOnDestroy() override { stackSeen = StackInstance() != nullptr; }
  static inline bool stackSeen = false;
};

TEST(IdComponent, ComponentsHoldTheSocketStack) {
  ASSERT_EQ(StackInstance(), nullptr);
  auto* first = new TIdComponent;
  TIdStack* stack = StackInstance();
  ASSERT_NE(stack, nullptr);
  auto* owned = new UsesStackOnDestroy(first);  // freed by its owner
  auto* second = new TIdComponent;
  EXPECT_EQ(TIdStack::UsageCount(), 3u);
  // Frees owned as well, which takes the usage count from 3 to 1. The hold of second keeps the
  // same stack object alive.
  first->Free();
  EXPECT_TRUE(UsesStackOnDestroy::stackSeen);
  EXPECT_EQ(StackInstance(), stack);
  second->Free();
  EXPECT_EQ(StackInstance(), nullptr);
  (void)owned;
  auto* again = new TIdComponent;
  EXPECT_NE(StackInstance(), nullptr);
  again->Free();
  EXPECT_EQ(TIdStack::UsageCount(), 0u);
}

}  // namespace
}  // namespace nyx
