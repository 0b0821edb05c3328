/*
 * Checks how connection intercepts linked into a chain pass events along, and how the links
 * themselves are kept. Handlers append a tag to the data and a line to a shared list, so both the
 * bytes and the list show the order of the calls. The other tests cover links that would close a
 * loop and a linked intercept that is freed first.
 */
#include "framework/nyxIdIntercept.h"

#include <gtest/gtest.h>

using namespace nyx;

namespace {

// Records the order in which a chain sees events, and tags outgoing data.
struct Recorder {
  std::vector<String> seen;
  // The handlers capture this recorder's address, so it must outlive every event of the intercept.
  void Attach(TIdConnectionIntercept& i, const String& name) {
    i.OnConnect = [this, name](TObject*) { seen.push_back(name + ".connect"); };
    i.OnDisconnect = [this, name](TObject*) { seen.push_back(name + ".disconnect"); };
    i.OnReceive = [this, name](TObject*, TIdBytes& b) {
      seen.push_back(name + ".recv");
      // The tag is the name's first letter, so chained names must differ in it.
      b.push_back(uint8_t(name[0]));
    };
    i.OnSend = [this, name](TObject*, TIdBytes& b) {
      seen.push_back(name + ".send");
      b.push_back(uint8_t(name[0]));
    };
  }
};

}  // namespace

TEST(TIdConnectionIntercept, ChainIsNested) {
  TComponent owner;
  auto* a = new TIdConnectionIntercept(&owner);
  auto* b = new TIdConnectionIntercept(&owner);
  a->SetIntercept(b);
  Recorder r;
  r.Attach(*a, "A");
  r.Attach(*b, "B");
  TComponent connection;
  a->Connect(&connection);
  EXPECT_EQ(a->Connection(), &connection);
  EXPECT_EQ(b->Connection(), &connection);
  TIdBytes out{'x'}, in{'y'};
  a->Send(out);
  a->Receive(in);
  a->Disconnect();
  EXPECT_EQ(out, (TIdBytes{'x', 'A', 'B'}));  // outgoing: first intercept first
  // B's handler runs first and makes "yB", then A's makes "yBA".
  EXPECT_EQ(in, (TIdBytes{'y', 'B', 'A'}));   // incoming: first intercept last
  EXPECT_EQ(r.seen, (std::vector<String>{"A.connect", "B.connect", "A.send", "B.send", "B.recv",
                                         "A.recv", "B.disconnect", "A.disconnect"}));
  EXPECT_EQ(a->Connection(), nullptr);
  EXPECT_TRUE(a->IsClient());
}

TEST(TIdConnectionIntercept, CircularLinksAreRefused) {
  TComponent owner;
  auto* a = new TIdConnectionIntercept(&owner);
  auto* b = new TIdConnectionIntercept(&owner);
  auto* c = new TIdConnectionIntercept(&owner);
  a->SetIntercept(b);
  b->SetIntercept(c);
  // With a->b->c in place, these would close loops of two, three and one.
  for (auto [from, to] : {std::pair{b, a}, std::pair{c, a}, std::pair{a, a}}) {
    try {
      from->SetIntercept(to);
      FAIL() << "no exception";
    } catch (const EIdInterceptCircularLink& e) {
      EXPECT_EQ(e.Message(), "TIdConnectionIntercept: Circular links are not allowed");
    }
  }
  EXPECT_EQ(c->Intercept(), nullptr);
}

TEST(TIdConnectionIntercept, FreedChainedInterceptIsForgotten) {
  TIdConnectionIntercept a;
  auto* b = new TIdConnectionIntercept();
  a.SetIntercept(b);
  // No owner was given, so the test frees b itself; a must drop its pointer unasked.
  b->Free();
  EXPECT_EQ(a.Intercept(), nullptr);
  TIdBytes data{1};
  a.Send(data);  // no dangling call
  EXPECT_EQ(data, TIdBytes{1});
}
