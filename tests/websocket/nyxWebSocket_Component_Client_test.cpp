/*
 * Checks when a client component lets go of a disconnected connection and which API objects it
 * takes. With neNoSync the connection is parked on the client until the next disconnect or the
 * client's end; with neAsynchronous it goes during the drain.
 */
#include "websocket/nyxWebSocket_Component_Client.h"

#include <gtest/gtest.h>

#include "ws_component_test_util.h"

namespace nyx {
namespace {

using wstest::DrainMainQueue;
using wstest::NewFake;

TEST(WSComponentClient, NoSyncKeepsTheLastConnectionUntilTheNextDisconnectOrTheEnd) {
  auto* client = new TnyxWSComponent_Client_Fw();
  client->SetNotifyEvents(neNoSync);
  auto first = NewFake();
  auto second = NewFake();
  client->DoNotifyDisconnect(first.Get());
  EXPECT_FALSE(first->Freed());
  EXPECT_EQ(client->DelayedFreeConnection().Get(), first.Get());
  // The client parks one connection at a time, so parking the second frees the first.
  client->DoNotifyDisconnect(second.Get());
  EXPECT_TRUE(first->Freed());
  EXPECT_FALSE(second->Freed());
  client->Free();
  EXPECT_TRUE(second->Freed());
}

TEST(WSComponentClient, WithAMainThreadTheConnectionGoesAfterOnDisconnect) {
  auto* client = new TnyxWSComponent_Client_Fw();
  client->SetNotifyEvents(neAsynchronous);
  auto conn = NewFake();
  client->DoNotifyDisconnect(conn.Get());
  DrainMainQueue();
  EXPECT_TRUE(conn->Freed());
  // Nothing is parked in this mode.
  EXPECT_FALSE(client->DelayedFreeConnection());
  client->Free();
}

TEST(WSComponentClient, OnlyClientAPIsAreAccepted) {
  auto* client = new TnyxWSComponent_Client_Fw();
  EXPECT_FALSE(client->WatchDog()->Enabled);
  EXPECT_EQ(client->WatchDog()->Interval, 10);
  EXPECT_EQ(client->WatchDog()->Attempts, 0);
  TOwned<TnyxWSAPI> plain(new TnyxWSAPI());
  try {
    client->RegisterAPI(plain.get());
    // Reached if RegisterAPI accepts a plain TnyxWSAPI; the message checked below names the
    // refused class.
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Error API: TnyxWSAPI not supported.");
  }
  auto* api = new TnyxWSAPI_client();
  // Setting the client on the API links both directions, as the next two checks show.
  api->SetClient(client);
  EXPECT_EQ(client->API(), api);
  EXPECT_EQ(api->Client(), client);
  // The API forgets a client that goes.
  client->Free();
  EXPECT_EQ(api->Client(), nullptr);
  api->Free();
}

}  // namespace
}  // namespace nyx
