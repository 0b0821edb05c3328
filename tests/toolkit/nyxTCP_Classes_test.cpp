/*
 * Exercises connection objects without opening a socket, through a subclass whose address and port
 * answers are constants. The tests cover the end-of-frame bytes, the binary message stream created
 * on demand, and the way a component destroys a connection that others still reference.
 */
#include "toolkit/nyxTCP_Classes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Owned.h"

using namespace nyx;

namespace {

class TestTCPConnection : public TnyxTCPConnection {
 public:
  bool Active() override { return true; }
  String IP() override { return "::1"; }
  String LocalIP() override { return "::1"; }
  int32_t LocalPort() override { return 1; }
  int32_t Port() override { return 2; }
  TwsIPVersion IPVersion() override { return ipV6; }
};

}  // namespace

TEST(TCPConnection, EndOfFramePattern) {
  TOwned<TestTCPConnection> conn(new TestTCPConnection());
  EXPECT_TRUE(conn->TCPEndOfFrame().empty());
  EXPECT_EQ(conn->TCPEndOfFrameScanBuffer(), eofScanNone);
  conn->AddTCPEndOfFrame(13);
  conn->AddTCPEndOfFrame(10);
  EXPECT_EQ(conn->TCPEndOfFrame(), (TIdBytes{13, 10}));
  conn->ClearTCPEndOfFrame();
  EXPECT_TRUE(conn->TCPEndOfFrame().empty());
}

TEST(TCPConnection, BinaryMessageStreamIsMadeOnceOnFirstRead) {
  TOwned<TestTCPConnection> conn(new TestTCPConnection());
  // Each thread writes its own slot and the slots are read after the joins, so the vector needs no
  // lock. Six equal pointers show that racing first calls agreed on one stream.
  std::vector<TMemoryStream*> seen(6);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = conn->MsgBinaryReceived(); });
  for (auto& t : readers) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (TMemoryStream* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(conn->MsgBinaryReceived(), seen[0]);
  EXPECT_EQ(seen[0]->Size(), 0);
}

TEST(TCPConnection, StartsFreshAndFreesLikeTheSocketConnection) {
  auto* conn = new TestTCPConnection();
  EXPECT_EQ(conn->MsgReceived(), "");
  EXPECT_EQ(conn->MsgException(), "");
  EXPECT_FALSE(conn->MustDisconnect());
  EXPECT_FALSE(conn->Freed());
  conn->SetMustDisconnect(true);
  EXPECT_TRUE(conn->MustDisconnect());
  // Taken before the destroy call: this reference keeps the object alive, so the checks below can
  // still read and write it after it is marked freed.
  TnyxRef<TnyxTCPConnection_Base> held(conn);
  TOwned<TnyxTCPComponent_Base> component(new TnyxTCPComponent_Base());
  component->DoDestroyConnection(conn);
  EXPECT_TRUE(held->Freed());
  held->SetMsgReceived("still readable");
  EXPECT_EQ(held->MsgReceived(), "still readable");
}
