#include "framework/nyxIdTCPConnection.h"

#include <gtest/gtest.h>

#include <functional>

namespace nyx {
namespace {

// A reply of a protocol whose replies end at a line "." (as POP3 lists do).
class TDotReply : public TIdReplyRFC {
 public:
  using TIdReplyRFC::TIdReplyRFC;
  bool IsEndMarker(const String& ALine) const override { return ALine == "."; }
};

class TDotConnection : public TIdTCPConnection {
 public:
  using TIdTCPConnection::TIdTCPConnection;

 protected:
  TIdReplyClass DefaultReplyClass() const override {
    return [](TCollection* c, TIdReplies* t) -> TIdReply* { return new TDotReply(c, t); };
  }
};

// The replies come from the descendant's DefaultReplyClass, which a
// constructor of the base could never call.
TEST(TCPConnection, RepliesComeFromTheOverriddenReplyClass) {
  auto* dot = new TDotConnection;
  EXPECT_NE(dynamic_cast<TDotReply*>(dot->Greeting()), nullptr);
  EXPECT_NE(dynamic_cast<TDotReply*>(dot->LastCmdResult()), nullptr);
  EXPECT_TRUE(dot->LastCmdResult()->IsEndMarker("."));
  EXPECT_FALSE(dot->LastCmdResult()->IsEndMarker("250 ok"));
  EXPECT_NE(dot->Greeting(), dot->LastCmdResult());
  EXPECT_EQ(dot->Greeting(), dot->Greeting());  // made once

  TIdReplyRFC hello(nullptr, nullptr);
  hello.SetCode("220");
  dot->SetGreeting(&hello);
  EXPECT_EQ(dot->Greeting()->Code(), "220");
  EXPECT_NE(dynamic_cast<TDotReply*>(dot->Greeting()), nullptr);
  dot->Free();

  auto* plain = new TIdTCPConnection;
  EXPECT_EQ(plain->LastCmdResult()->ClassName(), "TIdReplyRFC");
  plain->Free();
}

struct TCountingWatch : TIdTransportWatch {
  void TransportGone() override { ++Told; }
  int Told = 0;
};

// The watch hears once that the transport goes, whichever part goes first,
// and nothing after it was cleared.
TEST(TCPConnection, TheTransportWatchIsToldOnce) {
  struct Case {
    const char* Name;
    std::function<void(TIdTCPConnection*)> End;
    int Told;
  };
  const Case cases[] = {
      {"handler freed, then the connection", [](TIdTCPConnection* c) { c->IOHandler()->Free(); }, 1},
      {"managed handler let go", [](TIdTCPConnection* c) { c->SetIOHandler(nullptr); }, 1},
      {"connection freed", [](TIdTCPConnection*) {}, 1},
      {"another watch cleared",
       [](TIdTCPConnection* c) { EXPECT_FALSE(c->ClearTransportWatch(nullptr)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto* tcp = new TIdTCPConnection;
    tcp->CreateIOHandler();
    TCountingWatch watch;
    tcp->SetTransportWatch(&watch);
    tcp->SetTransportWatch(&watch);  // the same one again
    c.End(tcp);
    tcp->Free();
    EXPECT_EQ(watch.Told, c.Told);
  }

  auto* tcp = new TIdTCPConnection;
  tcp->CreateIOHandler();
  TCountingWatch first, second;
  tcp->SetTransportWatch(&first);
  EXPECT_THROW(tcp->SetTransportWatch(&second), EIdException);
  EXPECT_TRUE(tcp->ClearTransportWatch(&first));
  EXPECT_FALSE(tcp->ClearTransportWatch(&first));
  tcp->SetTransportWatch(&second);
  tcp->Free();
  EXPECT_EQ(first.Told, 0);
  EXPECT_EQ(second.Told, 1);
}

}  // namespace
}  // namespace nyx
