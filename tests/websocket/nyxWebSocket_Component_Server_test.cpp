/*
 * Checks the server component's bookkeeping around a connection's life and its HTTP hand-off to an
 * API. A connect puts the connection into the index; a disconnect removes it from there and from
 * its channels, runs OnDisconnect, and then parks it on a waiting list instead of freeing it. A
 * tick of the release timer, stopping that timer or freeing the server empties the list. With
 * ConnectionsFree disabled the connection goes straight after the handler.
 */
#include "websocket/nyxWebSocket_Component_Server.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ws_component_test_util.h"

namespace nyx {
namespace {

using wstest::DrainMainQueue;
using wstest::Eventually;
using wstest::NewFake;

using TServer = wstest::THeld<TnyxWSComponent_Server>;

TEST(WSComponentServer, Defaults) {
  TServer s(neNoSync);
  EXPECT_FALSE(s->WatchDog()->Enabled);
  EXPECT_TRUE(s->Optimizations()->Connections()->Enabled);
  EXPECT_EQ(s->Optimizations()->Connections()->CacheSize, 100);
  EXPECT_EQ(s->Optimizations()->Connections()->GroupLevel, 1);
  EXPECT_TRUE(s->Optimizations()->Channels()->Enabled);
  EXPECT_TRUE(s->Optimizations()->ConnectionsFree()->Enabled);
  EXPECT_EQ(s->Optimizations()->ConnectionsFree()->Interval, 60);
  // The base server has no way to send by itself; the call raises until a derived class provides
  // one.
  EXPECT_THROW(s->WriteData("x", "y"), EAbstractError);
}

TEST(WSComponentServer, DisconnectedConnectionLeavesTheIndexAndStaysReadableUntilTheTick) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    TServer s(mode);
    auto conn = NewFake();
    const String guid = conn->Guid();
    String seenGuid;
    s->OnDisconnect = [&](TnyxWSConnection* c, int32_t) { seenGuid = c->Guid(); };
    // Connect and channel entry are made on another thread, as a connection's own thread would,
    // and joined before the lookups.
    std::thread([&] {
      s->DoNotifyConnect(conn.Get());
      conn->Subscriptions()->Add("news");
      auto entry = NewQueueItem<TnyxQueueItemChannel>();
      entry->SetID(guid);
      entry->SetQueue("news");
      entry->Connection = TnyxRef<TnyxWSConnection>(conn.Get());
      s->Channels().AddItem(entry);
    }).join();
    EXPECT_EQ(s->Connections().GetConnection(guid).Get(), conn.Get()) << EnumToName(mode);
    TnyxWSConnectionRefs inChannel;
    s->Channels().GetConnections("news", inChannel);
    EXPECT_EQ(inChannel.size(), 1u);
    // Empties the list so that the second lookup cannot pass or fail on the entry found by the
    // first.
    inChannel.clear();
    std::thread([&] { s->DoNotifyDisconnect(conn.Get()); }).join();
    ASSERT_TRUE(Eventually([&] { return !seenGuid.empty(); }));
    EXPECT_EQ(seenGuid, guid);
    EXPECT_FALSE(s->Connections().GetConnection(guid));
    s->Channels().GetConnections("news", inChannel);
    EXPECT_TRUE(inChannel.empty());
    EXPECT_FALSE(conn->Freed());
    EXPECT_EQ(s->ConnectionsFreeCount(), 1);
    // Called by hand in place of the timer, which this test never starts, so the moment of release
    // is under its control.
    s->OnConnectionsFreeEvent(nullptr);
    EXPECT_TRUE(conn->Freed());
    EXPECT_EQ(s->ConnectionsFreeCount(), 0);
  }
}

// The counterpart with parking switched off: still readable inside OnDisconnect, freed by the time
// the notify returns.
TEST(WSComponentServer, WithoutDeferredReleaseTheConnectionGoesRightAfterOnDisconnect) {
  TServer s(neNoSync);
  s->Optimizations()->ConnectionsFree()->Enabled = false;
  auto conn = NewFake();
  bool freedInHandler = true;
  s->OnDisconnect = [&](TnyxWSConnection* c, int32_t) { freedInHandler = c->Freed(); };
  s->DoNotifyDisconnect(conn.Get());
  EXPECT_FALSE(freedInHandler);
  EXPECT_TRUE(conn->Freed());
}

TEST(WSComponentServer, AConnectionWaitingForReleaseKeepsNoMessageStorage) {
  // The last messages of a closed connection, a huge one among them, must
  // not wait the whole interval with it; OnDisconnect still sees them.
  TServer s(neNoSync);
  auto conn = NewFake();
  // 4 << 20 is 4 MiB, and the text below adds 2 MiB. After the disconnect less than 64 KiB may be
  // left, so keeping either one would fail the check.
  const TIdBytes big(size_t(4) << 20, 1);
  conn->MsgBinaryReceived()->WriteBuffer(big.data(), int64_t(big.size()));
  conn->SetMsgReceived(String(size_t(2) << 20, 'x'));
  ASSERT_GE(conn->StorageCapacity(), big.size());
  int64_t seenInHandler = 0;
  s->OnDisconnect = [&](TnyxWSConnection* c, int32_t) { seenInHandler = c->MsgBinaryReceived()->Size(); };
  s->DoNotifyConnect(conn.Get());
  s->DoNotifyDisconnect(conn.Get());
  EXPECT_EQ(seenInHandler, int64_t(big.size()));
  EXPECT_EQ(s->ConnectionsFreeCount(), 1);
  EXPECT_FALSE(conn->Freed());
  EXPECT_LT(conn->StorageCapacity(), size_t(64) << 10);
  EXPECT_EQ(conn->MsgBinaryReceived()->Size(), 0);
  EXPECT_EQ(conn->MsgReceived(), "");
}

TEST(WSComponentServer, ConnectionsFreeTimerRunsAndStoppingFreesWhatWaits) {
  TServer s(neAsynchronous);
  s->StartConnectionsFree();
  EXPECT_TRUE(s->ConnectionsFreeRunning());
  auto conn = NewFake();
  s->DoNotifyDisconnect(conn.Get());
  ASSERT_TRUE(Eventually([&] { return s->ConnectionsFreeCount() == 1; }));
  EXPECT_FALSE(conn->Freed());
  // No tick is awaited: stopping the timer itself must free what is parked, or the connection
  // would wait for a tick that no longer comes.
  s->StopConnectionsFree();
  EXPECT_FALSE(s->ConnectionsFreeRunning());
  EXPECT_TRUE(conn->Freed());
}

TEST(WSComponentServer, FreeingTheServerFreesTheWaitingConnections) {
  auto* s = new TnyxWSComponent_Server();
  s->SetNotifyEvents(neNoSync);
  auto conn = NewFake();
  s->DoNotifyConnect(conn.Get());
  s->DoNotifyDisconnect(conn.Get());
  EXPECT_FALSE(conn->Freed());
  // The release timer never ran here, so the server's own end has to empty the list.
  s->Free();
  EXPECT_TRUE(conn->Freed());
}

// Returns all request fields in one string, so a single comparison shows that each arrived in its
// place. The code 201 shows that the API's answer reached the caller's response.
class TEchoAPI : public TnyxWSAPI {
 public:
  bool DoHTTPRequest(TnyxHTTPRequest& r, TnyxHTTPResponse& a) override {
    a.Content = r.Method + " " + r.Document + "?" + r.QueryParams + " " + r.Content;
    a.Code = 201;
    return true;
  }
};

TEST(WSComponentServer, HTTPRequestsGoToTheAPIWithTheStreamAsText) {
  TServer s(neNoSync);
  TnyxHTTPResponse response;
  TStringStream body("payload");
  // With no API registered the request is reported as not handled.
  EXPECT_FALSE(s->DoHTTPRequestAPI("POST", "/x", response, &body, "a=1"));
  auto* api = new TEchoAPI();
  s->RegisterAPI(api);
  // Moves the stream off its start: the API must still get the whole "payload", whereas reading on
  // from position 3 would give "load".
  body.SetPosition(3);
  EXPECT_TRUE(s->DoHTTPRequestAPI("POST", "/x", response, &body, "a=1"));
  EXPECT_EQ(response.Content, "POST /x?a=1 payload");
  EXPECT_EQ(response.Code, 201);
  // A freed API is forgotten.
  api->Free();
  EXPECT_EQ(s->API(), nullptr);
  bool asked = false;
  s->OnUnknownProtocol = [&](TnyxWSConnection*, bool& accept) {
    asked = true;
    accept = true;
  };
  // The return value is what the handler left in accept, and a null connection is no obstacle to
  // asking it.
  EXPECT_TRUE(s->DoUnknownProtocol(nullptr));
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace nyx
