#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Objects.h"

using namespace nyx;

namespace {

// Options object with Assign, the way option classes use it.
class TOptions : public TPersistent {
  NYX_CLASSNAME(TOptions)
 public:
  int Port = 0;
  void Assign(const TPersistent* source) override {
    if (auto* src = dynamic_cast<const TOptions*>(source)) {
      Port = src->Port;
      return;
    }
    TPersistent::Assign(source);
  }
};

class TOtherOptions : public TPersistent {
  NYX_CLASSNAME(TOtherOptions)
};

std::vector<std::string>* gLog = nullptr;

// Logs its life and clears its reference to a partner in Notification.
class TProbe : public TComponent {
  NYX_CLASSNAME(TProbe)
 public:
  TProbe(TComponent* owner, std::string name) : TComponent(owner) { SetName(name); }
  ~TProbe() override {
    if (gLog) gLog->push_back("~" + Name());
  }
  void SetPartner(TProbe* p) {
    if (Partner) Partner->RemoveFreeNotification(this);
    Partner = p;
    if (p) p->FreeNotification(this);
  }
  void BeforeDestruction() override {
    // Overrides dispatch during Free, and the state already says so.
    DestroyingSeen = IsDestroying();
    if (gLog) gLog->push_back("before " + Name() + (IsDestroying() ? " destroying" : ""));
    TComponent::BeforeDestruction();
  }
  void Loaded() override {
    ++LoadedCalls;
    LoadingInLoaded = IsLoading();
  }

  TProbe* Partner = nullptr;
  int LoadedCalls = 0;
  bool LoadingInLoaded = true;
  bool DestroyingSeen = false;
  std::vector<std::string> Removed;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (operation == opRemove) {
      Removed.push_back(component->Name());
      if (component == Partner) Partner = nullptr;
    }
  }
};

struct LogScope {
  std::vector<std::string> log;
  LogScope() { gLog = &log; }
  ~LogScope() { gLog = nullptr; }
};

}  // namespace

TEST(TObject, ClassNames) {
  TObject o;
  TOptions opts;
  TComponent* c = new TProbe(nullptr, "p");
  EXPECT_EQ(o.ClassName(), "TObject");
  EXPECT_EQ(opts.ClassName(), "TOptions");
  EXPECT_EQ(c->ClassName(), "TProbe");
  EXPECT_STREQ(TComponent::StaticClassName(), "TComponent");
  c->Free();
  TObject::Free(nullptr);  // harmless
}

TEST(TPersistent, AssignCopiesSameClassAndRejectsOthers) {
  TOptions a, b;
  a.Port = 8080;
  b.Assign(&a);
  EXPECT_EQ(b.Port, 8080);

  TOtherOptions other;
  struct Case { TPersistent* dest; const TPersistent* source; const char* message; } cases[] = {
      {&b, &other, "Cannot assign a TOtherOptions to a TOptions"},
      {&other, &a, "Cannot assign a TOptions to a TOtherOptions"},
      {&b, nullptr, "Cannot assign a nil to a TOptions"},
  };
  for (const auto& c : cases) {
    try {
      c.dest->Assign(c.source);
      ADD_FAILURE() << c.message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(TComponent, OwnerFreesOwnedLastCreatedFirst) {
  LogScope scope;
  auto* owner = new TProbe(nullptr, "owner");
  auto* a = new TProbe(owner, "a");
  new TProbe(owner, "b");
  new TProbe(a, "a1");
  ASSERT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(a->Owner(), owner);
  EXPECT_EQ(owner->FindComponent("B")->Name(), "b");  // names ignore case
  EXPECT_EQ(owner->FindComponent("a1"), nullptr);     // only direct children
  try {
    owner->Components(2);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (2)");
  }
  owner->Free();
  std::vector<std::string> expected{"before owner destroying", "before b destroying", "~b",
                                    "before a destroying", "before a1 destroying", "~a1",
                                    "~a", "~owner"};
  EXPECT_EQ(scope.log, expected);
}

TEST(TComponent, FreeingAnOwnedComponentLeavesItsOwner) {
  auto* owner = new TProbe(nullptr, "owner");
  auto* a = new TProbe(owner, "a");
  auto* b = new TProbe(owner, "b");
  a->Free();
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0), b);
  // The owner heard about it and passed it on to its other children.
  EXPECT_EQ(owner->Removed, std::vector<std::string>{"a"});
  EXPECT_EQ(b->Removed, std::vector<std::string>{"a"});

  // Moving to another owner.
  auto* other = new TProbe(nullptr, "other");
  other->InsertComponent(b);
  EXPECT_EQ(owner->ComponentCount(), 0);
  EXPECT_EQ(b->Owner(), other);
  owner->Free();
  other->Free();  // frees b; ASan reports a double free if owner did too
}

TEST(TComponent, FreeNotificationClearsReferenceInEitherDirection) {
  for (bool freeReferenced : {true, false}) {
    auto* holder = new TProbe(nullptr, "holder");
    auto* target = new TProbe(nullptr, "target");
    holder->SetPartner(target);
    EXPECT_TRUE(target->ComponentState().Contains(csFreeNotification));
    if (freeReferenced) {
      target->Free();
      EXPECT_EQ(holder->Partner, nullptr);
      EXPECT_EQ(holder->Removed, std::vector<std::string>{"target"});
      holder->Free();
    } else {
      // The referenced component hears of the referencing one too and must
      // not call it after it is gone (ASan catches a use after free).
      holder->Free();
      EXPECT_EQ(target->Removed, std::vector<std::string>{"holder"});
      target->Free();
    }
  }
}

TEST(TComponent, FreeNotificationBetweenSiblingsAndRemoval) {
  auto* owner = new TProbe(nullptr, "owner");
  auto* a = new TProbe(owner, "a");
  auto* b = new TProbe(owner, "b");
  b->SetPartner(a);
  a->SetPartner(b);
  a->Free();
  EXPECT_EQ(b->Partner, nullptr);
  auto* c = new TProbe(owner, "c");
  b->SetPartner(c);
  b->SetPartner(nullptr);  // removes the notification both ways
  c->Free();
  EXPECT_EQ(b->Partner, nullptr);
  // Siblings freed together by their owner: b still points at d when d goes.
  auto* d = new TProbe(owner, "d");
  b->SetPartner(d);
  owner->Free();
}

TEST(TComponent, LoadingStateAndLoadedOnce) {
  auto* c = new TProbe(nullptr, "c");
  EXPECT_FALSE(c->IsLoading());
  c->BeginLoading();
  EXPECT_TRUE(c->IsLoading());
  EXPECT_TRUE(c->ComponentState().Contains(csLoading));
  EXPECT_EQ(c->LoadedCalls, 0);
  c->EndLoading();
  EXPECT_FALSE(c->IsLoading());
  EXPECT_EQ(c->LoadedCalls, 1);
  EXPECT_FALSE(c->LoadingInLoaded);  // csLoading is cleared before Loaded()
  c->EndLoading();                   // no second Loaded() without a new BeginLoading()
  EXPECT_EQ(c->LoadedCalls, 1);
  c->Free();
}

TEST(TComponent, TwoStepDestruction) {
  LogScope scope;
  auto* owner = new TProbe(nullptr, "owner");
  auto* child = new TProbe(owner, "child");
  EXPECT_FALSE(owner->IsDestroying());
  TProbe* ref = owner;
  FreeAndNil(ref);
  EXPECT_EQ(ref, nullptr);
  // Both saw csDestroying inside their own BeforeDestruction override.
  EXPECT_EQ(scope.log.front(), "before owner destroying");
  EXPECT_EQ(scope.log[1], "before child destroying");
  (void)child;

  // A plain (non-component) object is freed through Free() as well.
  auto* opts = new TOptions;
  opts->Free();
}
