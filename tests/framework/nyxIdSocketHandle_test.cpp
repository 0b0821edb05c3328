#include "framework/nyxIdSocketHandle.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "framework/nyxIdOutbound.h"
#include "io_test_support.h"
#include "support/Eventually.h"

using namespace nyx;
using namespace iotest;

namespace {

// Holds a usage count on the socket stack for the test's life.
struct SocketHandleTest : ::testing::Test {
  void SetUp() override { TIdStack::IncUsage(); }
  void TearDown() override { TIdStack::DecUsage(); }

  // A listening handle on 127.0.0.1 with a port the kernel picked.
  std::unique_ptr<TIdSocketHandle> Listener(int32_t backlog = 5) {
    auto h = std::make_unique<TIdSocketHandle>();
    h->AllocateSocket();
    h->SetIP("127.0.0.1");
    h->Bind();
    h->Listen(backlog);
    return h;
  }

  // Reads until aCount bytes came or the stream ended.
  static TIdBytes ReadPeer(TIdSocketHandle& aPeer, size_t aCount) {
    // A stream that neither ends nor brings the bytes fails the test, and
    // does not hang it.
    const timeval limit{30, 0};
    ::setsockopt(int(aPeer.Handle()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    TIdBytes got;
    uint8_t buf[65536];
    while (got.size() < aCount) {
      const ssize_t n = ::recv(int(aPeer.Handle()), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // What waited (aWaiting) leaves first, then a later write, through
  // whichever queue is current.
  static void ExpectWaitingBytesFirst(TIdSocketHandle& aServer, TIdSocketHandle& aClient, const TIdBytes& aWaiting) {
    const TIdBytes tail{'t', 'a', 'i', 'l'};
    ASSERT_EQ(aServer.Outbound()->Write({{tail, nullptr}}), 0);
    TIdBytes expect = aWaiting;
    expect.insert(expect.end(), tail.begin(), tail.end());
    const TIdBytes got = ReadPeer(aClient, expect.size());
    EXPECT_TRUE(got == expect) << got.size() << " bytes";
  }

  // Connects client to the listener and accepts the connection into server.
  static void Connect(TIdSocketHandle& listener, TIdSocketHandle& client, TIdSocketHandle& server) {
    if (!client.HandleAllocated()) client.AllocateSocket();
    client.SetPeer("127.0.0.1", listener.Port());
    client.Connect();
    ASSERT_TRUE(server.Accept(listener.Handle()));
  }
};

}  // namespace

TEST_F(SocketHandleTest, ConnectAcceptAndAddresses) {
  auto listener = Listener();
  EXPECT_GT(listener->Port(), 0);
  EXPECT_EQ(listener->SocketType(), Id_SOCK_STREAM);
  TIdSocketHandle client;
  client.AllocateSocket();
  EXPECT_TRUE(client.HandleAllocated());
  EXPECT_TRUE(client.UseNagle());  // read back from the new socket
  client.SetPeer("127.0.0.1", listener->Port());
  client.Connect();
  EXPECT_EQ(client.IP(), "127.0.0.1");
  EXPECT_GT(client.Port(), 0);

  TIdSocketHandle server;
  ASSERT_TRUE(server.Accept(listener->Handle()));
  EXPECT_EQ(server.PeerIP(), "127.0.0.1");
  EXPECT_EQ(server.PeerPort(), client.Port());
  EXPECT_EQ(server.Port(), listener->Port());

  EXPECT_EQ(client.Send(std::string_view("ping")), 4);
  EXPECT_TRUE(server.Readable(1000));
  TIdBytes buf(16);
  EXPECT_EQ(server.Receive(buf), 4);
  EXPECT_FALSE(server.Readable(0));

  client.SetUseNagle(false);
  int32_t noDelay = 0;
  client.GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, noDelay);
  EXPECT_NE(noDelay, 0);

  client.CloseSocket();
  client.CloseSocket();  // repeated close is harmless
  EXPECT_FALSE(client.HandleAllocated());
  EXPECT_EQ(client.Handle(), INVALID_SOCKET);
  EXPECT_EQ(client.SocketType(), 0);
  EXPECT_TRUE(server.Readable(1000));
  EXPECT_EQ(server.Receive(buf), 0);  // the peer closed
  EXPECT_EQ(MessageOf<EIdConnClosedGracefully>([&] { client.Readable(0); }), "Connection Closed Gracefully.");
}

TEST_F(SocketHandleTest, BindPortRange) {
  // Find three consecutive free ports, then occupy the top one: the range is
  // tried from the top down, so the middle one is bound. Below the ephemeral
  // range (32768 up): there, a busy machine's connections in TIME_WAIT hold
  // most ports against a bind without address reuse.
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t base = uint16_t(20000 + (getpid() * 7 + attempt * 97) % 12000);
    TIdSocketHandle top;
    top.AllocateSocket();
    top.SetIP("127.0.0.1");
    top.SetPort(uint16_t(base + 2));
    top.ReuseSocket = rsFalse;
    try {
      top.Bind();
    } catch (const EIdCouldNotBindSocket&) {
      continue;
    }
    TIdSocketHandle h;
    h.AllocateSocket();
    h.SetIP("127.0.0.1");
    h.ClientPortMin = base;
    h.ClientPortMax = uint16_t(base + 2);
    h.ReuseSocket = rsFalse;
    try {
      h.Bind();
    } catch (const EIdCanNotBindPortInRange&) {
      continue;
    }
    if (h.Port() == base) continue;  // base + 1 was taken by someone else
    EXPECT_EQ(h.Port(), base + 1);
    return;
  }
  FAIL() << "no free port range found";
}

TEST_F(SocketHandleTest, BindErrors) {
  TIdSocketHandle h;
  h.AllocateSocket();
  h.ClientPortMin = 5003;
  h.ClientPortMax = 5000;
  EXPECT_EQ(MessageOf<EIdInvalidPortRange>([&] { h.Bind(); }), "Invalid Port Range (5003 - 5000)");
  h.ClientPortMin = 0;  // only one bound set: the range is ignored
  h.SetIP("127.0.0.1");
  h.Bind();
  EXPECT_GT(h.Port(), 0);
  h.Listen();

  TIdSocketHandle other;
  other.AllocateSocket();
  other.SetIP("127.0.0.1");
  other.SetPort(h.Port());
  try {
    other.Bind();
    FAIL() << "bound a port in use";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket.");
    try {
      std::rethrow_exception(e.InnerException());
    } catch (const EIdSocketError& inner) {
      EXPECT_EQ(inner.LastError(), WSAEADDRINUSE);
    }
  }
}

TEST_F(SocketHandleTest, StateRules) {
  TIdSocketHandle h;
  h.SetIPVersion(Id_IPv6);  // allowed without a socket
  h.SetIPVersion(Id_IPv4);
  h.AllocateSocket();
  EXPECT_EQ(MessageOf<EIdCannotSetIPVersionWhenConnected>([&] { h.SetIPVersion(Id_IPv6); }),
            "Cannot change IPVersion when connected");
  h.CloseSocket();

  TIdSocketHandle v6;
  v6.SetIPVersion(Id_IPv6);
  v6.AllocateSocket(Id_SOCK_DGRAM, 0);
  EXPECT_THROW(v6.Broadcast(TIdBytes{1}, 9), EIdIPVersionUnsupported);

  h.SetLingerState(5);
  EXPECT_EQ(h.LingerState(), 5);
  h.SetLingerState(-1);
}

TEST_F(SocketHandleTest, AcceptWithoutAConnectionLeavesTheHandleReset) {
  auto listener = Listener();
  uint32_t nonBlocking = 1;
  StackInstance()->IOControl(listener->Handle(), Id_FIONBIO, nonBlocking);
  TIdSocketHandle h;
  h.SetBinding("1.2.3.4", 99);
  EXPECT_FALSE(h.Accept(listener->Handle()));
  EXPECT_FALSE(h.HandleAllocated());
  EXPECT_EQ(h.IP(), "");
  EXPECT_EQ(h.Port(), 0);
}

TEST_F(SocketHandleTest, IOSocketsStayOutOfTheSelectList) {
  auto listener = Listener();
  TIdSocketHandle client;
  client.IO = true;
  client.AllocateSocket();
  client.SetPeer("127.0.0.1", listener->Port());
  client.Connect();
  TIdSocketHandle server;
  ASSERT_TRUE(server.Accept(listener->Handle()));
  server.Send(std::string_view("data"));
  EXPECT_FALSE(client.Readable(100));  // not in its select list, so never reported
}

// A socket is closed only by its owner. Another thread's CloseSocket shuts
// it down and keeps the descriptor, so its number cannot be given to the
// next accepted connection while the owner may still pass it to recv.
TEST_F(SocketHandleTest, CloseFromAnotherThreadKeepsTheNumberFromTheNextConnection) {
  auto listener = Listener(8);
  TIdSocketHandle client1, client2, server1, server2;
  Connect(*listener, client1, server1);
  // The number a read of the owner may have loaded just before the close.
  const TSocket number = server1.Handle();
  client2.AllocateSocket();  // made first, so the next free number goes to the accept

  std::thread([&] { server1.CloseSocket(); }).join();  // as a deactivation does
  EXPECT_TRUE(server1.CloseRequested());
  EXPECT_TRUE(server1.HandleAllocated()) << "the owner has not closed it yet";
  EXPECT_EQ(server1.Handle(), number);

  Connect(*listener, client2, server2);
  EXPECT_NE(server2.Handle(), number);
  EXPECT_EQ(client2.Send(std::string_view("secret")), 6);

  // The late read lands on its own, shut-down connection, never on the new one.
  TIdBytes buf(16);
  EXPECT_EQ(StackInstance()->Receive(number, buf), 0);
  server1.CloseSocket();  // the owner closes
  EXPECT_FALSE(server1.HandleAllocated());
  EXPECT_FALSE(server1.CloseRequested());
  EXPECT_EQ(server1.Handle(), INVALID_SOCKET);
  ASSERT_TRUE(server2.Readable(5000));
  EXPECT_EQ(server2.Receive(buf), 6);
  EXPECT_EQ(String(buf.begin(), buf.begin() + 6), "secret");
  EXPECT_TRUE(client1.Readable(5000));
  EXPECT_EQ(client1.Receive(buf), 0) << "the peer sees the connection end";
}

TEST_F(SocketHandleTest, CloseFromAnotherThreadWakesTheOwnersRead) {
  auto listener = Listener();
  TIdSocketHandle client, server;
  Connect(*listener, client, server);
  server.SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, 10000);  // a missed wake fails instead of hanging
  const std::atomic<pid_t> owner{nyx::testing::CurrentThreadId()};
  std::thread closer([&] {
    nyx::testing::EventuallyBlocked(owner);  // the owner's read waits
    server.CloseSocket();
  });
  TIdBytes buf(16);
  int32_t got = -1;
  String error;
  try {
    got = server.Receive(buf);
  } catch (const Exception& e) {
    error = e.Message();
  }
  closer.join();
  EXPECT_EQ(got, 0) << "woken by the shutdown, the read sees the end of the stream; " << error;
  // Storing the next socket closes the one left for the owner.
  server.AllocateSocket();
  EXPECT_FALSE(server.CloseRequested());
  EXPECT_TRUE(server.HandleAllocated());
}

// A thread that takes a socket over (a connection's thread) is the one
// that closes it; the thread that accepted it only shuts it down.
TEST_F(SocketHandleTest, TakeOwnershipMovesTheClose) {
  auto listener = Listener();
  TIdSocketHandle client, server;
  Connect(*listener, client, server);
  EXPECT_TRUE(server.IsOwner());
  std::thread([&] {
    server.TakeOwnership();
    EXPECT_TRUE(server.IsOwner());
  }).join();
  EXPECT_FALSE(server.IsOwner());
  server.CloseSocket();
  EXPECT_TRUE(server.CloseRequested());
  std::thread([&] { server.CloseSocket(); }).join();  // what the new owner would do
  EXPECT_FALSE(server.HandleAllocated());
  EXPECT_EQ(server.Handle(), INVALID_SOCKET);
}

// An idle write queue is let go and the next write makes another (the
// thread's spare: each case's sockets take the one the case before let
// go); one that holds bytes, is held by a writer or failed stays, so what
// waits keeps its place in line, the bound still counts it and the
// failure is still told.
TEST_F(SocketHandleTest, OnlyAnIdleWriteQueueIsLetGo) {
  constexpr size_t kBig = size_t(16) << 20;  // far more than the socket buffers take
  const TIdBytes big(kBig, uint8_t('b'));
  const TIdBytes tail{'t', 'a', 'i', 'l'};
  const TIdBytes none;  // a failed case reads nothing
  struct Case {
    const char* Name;
    std::function<void(TIdSocketHandle&)> Setup;  // leaves the queue in its state
    const TIdBytes& Written;  // what the peer gets from Setup
    bool Dropped;
  };
  const Case cases[] = {
      {"sent", [&](TIdSocketHandle& s) { ASSERT_EQ(s.Outbound()->Write({{tail, nullptr}}), 0); }, tail, true},
      {"bytes wait",
       [&](TIdSocketHandle& s) {
         s.Outbound()->Limit = kBig * 4;
         ASSERT_EQ(s.Outbound()->Write({{big, nullptr}}), 0);
         ASSERT_GT(s.Outbound()->Queued(), 0u);
       },
       big, false},
      {"failed",
       [&](TIdSocketHandle& s) {
         s.Outbound()->Limit = 1;
         int32_t code = 0;
         for (int i = 0; i < 4 && code == 0; ++i) code = s.Outbound()->Write({{big, nullptr}});
         ASSERT_EQ(code, WSAETIMEDOUT);
       },
       none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto listener = Listener();
    TIdSocketHandle client, server;
    Connect(*listener, client, server);
    c.Setup(server);
    std::shared_ptr<TIdOutbound> before = server.FindOutbound();
    ASSERT_NE(before, nullptr);
    const int32_t failed = before->FailCode();
    EXPECT_EQ(server.DropIdleOutbound(), false) << "a writer's reference must keep it";
    before.reset();
    EXPECT_EQ(server.DropIdleOutbound(), c.Dropped);
    EXPECT_EQ(server.FindOutbound() == nullptr, c.Dropped);
    if (failed != 0) {
      EXPECT_EQ(server.Outbound()->Write({{tail, nullptr}}), failed) << "the failure is still told";
      continue;
    }
    ExpectWaitingBytesFirst(server, client, c.Written);
    // Once the peer took everything, the queue is idle and goes.
    EXPECT_TRUE(nyx::testing::Eventually([&] { return server.DropIdleOutbound(); }));
  }
}

// A batch's flush that leaves a socket's queue with nothing to do takes it
// out of the socket (a connection that goes quiet after a deferred answer
// keeps none), into the thread's spare; one still used stays.
TEST_F(SocketHandleTest, ABatchsFlushLetsGoOfAQueueItLeftIdle) {
  constexpr size_t kBig = size_t(16) << 20;  // far more than the socket buffers take
  const TIdBytes big(kBig, uint8_t('b'));
  const TIdBytes small{'s', 'm', 'a', 'l', 'l'};
  struct Case {
    const char* Name;
    const TIdBytes& Written;
    bool HeldByWriter;
    bool Dropped;
  };
  const Case cases[] = {
      {"sent", small, false, true},
      {"held by a writer", small, true, false},
      {"bytes wait", big, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto listener = Listener();
    TIdSocketHandle client, server;
    Connect(*listener, client, server);
    while (TIdOutbound::TakeSpare()) {
    }
    std::shared_ptr<TIdOutbound> writer;
    const TIdOutbound* queue = nullptr;
    {
      TIdOutboundBatch batch;
      {
        TIdOutboundDefer defer;
        writer = server.Outbound();
        writer->Limit = kBig * 4;
        queue = writer.get();
        ASSERT_EQ(writer->Write({{c.Written, nullptr}}), 0);
      }
      if (!c.HeldByWriter) writer.reset();
      EXPECT_EQ(server.FindOutbound().get(), queue) << "kept while the batch holds its bytes";
      batch.Flush();
    }
    EXPECT_EQ(server.FindOutbound() == nullptr, c.Dropped);
    EXPECT_EQ(TIdOutbound::TakeSpare().get() == queue, c.Dropped) << "the thread keeps it for the next socket";
    writer.reset();
    ExpectWaitingBytesFirst(server, client, c.Written);
  }
}

// A thread that defers a write to a socket it does not own and then closes
// it (an engine thread dropping another connection) sends the write first:
// the owner only shuts the socket down, and the batch's later flush would
// find it shut.
TEST_F(SocketHandleTest, ACloseFromAnotherThreadSendsWhatItsBatchDeferredFirst) {
  auto listener = Listener();
  TIdSocketHandle client, server;
  Connect(*listener, client, server);
  const TIdBytes bye{'b', 'y', 'e'};
  std::thread([&] {
    TIdOutboundBatch batch;
    {
      TIdOutboundDefer defer;
      EXPECT_EQ(server.Outbound()->Write({{bye, nullptr}}), 0);
    }
    server.CloseSocket();
    EXPECT_TRUE(server.CloseRequested()) << "only shut down: the owner closes";
  }).join();
  const TIdBytes got = ReadPeer(client, SIZE_MAX);
  EXPECT_TRUE(got == bye) << got.size() << " bytes";
  server.CloseSocket();
}

TEST(TIdSocketHandles, CollectionStartsAtDefaultPortAndFindsByHandle) {
  TIdStack::IncUsage();
  {
    TIdSocketHandles bindings;
    bindings.DefaultPort = 8080;
    TIdSocketHandle* a = bindings.Add();
    TIdSocketHandle* b = bindings.Add();
    EXPECT_EQ(a->Port(), 8080);
    EXPECT_EQ(bindings.Count(), 2);
    b->AllocateSocket();
    EXPECT_EQ(bindings.BindingByHandle(b->Handle()), b);
    EXPECT_EQ(bindings.BindingByHandle(INVALID_SOCKET), a);  // last to first: b has a socket, a has none
    a->SetBinding("10.0.0.1", 1);
    b->Assign(a);
    EXPECT_EQ(b->IP(), "10.0.0.1");
    EXPECT_TRUE(b->HandleAllocated());  // the socket is not copied
    bindings.Delete(0);
    EXPECT_EQ(bindings[0], b);
  }
  TIdStack::DecUsage();
}
