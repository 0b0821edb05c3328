#include "framework/nyxIdTCPConnection.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nyx
