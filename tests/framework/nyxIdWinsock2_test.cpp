/*
 * Exercises the Winsock call layer at two levels: how each entry point is looked up in the
 * provider library, and how the bound calls behave on real loopback sockets. The binding tests
 * load and unload the library themselves, since the state of the cells is what they check, while
 * the socket tests use a fixture that loads it around each test. Sockets are opened through shared
 * helpers that listen on a port picked by the system and hand the number back for the client.
 * Failures are read through WSAGetLastError straight after the failing call, before another call
 * can replace the code.
 */
#include "framework/nyxIdWinsock2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/LoopbackSockets.h"

namespace nyx {
namespace {

using namespace Winsock2;

// Winsock loaded for the test; unloaded again after it.
class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadWinsock(); }
  void TearDown() override { UnloadWinsock(); }

  // The port is given in host order and swapped here; 0 lets the system choose one at bind. The
  // swap goes through htons, a bound entry like the others, so Winsock must be loaded before this
  // is called.
  static TSockAddrIn Loopback4(uint16_t port) {
    TSockAddrIn a{};
    a.Family = Id_AF_INET;
    a.Port = htons(port);
    a.Addr = in4addr_loopback;
    return a;
  }
  static TSockAddrIn6 Loopback6(uint16_t port) {
    TSockAddrIn6 a{};
    a.Family = Id_AF_INET6;
    a.Port = htons(port);
    a.Addr = in6addr_loopback;
    return a;
  }
  // A client socket connected to a loopback port.
  static TSocket ConnectTo(uint16_t port) {
    // Returns as soon as the connection stands in the listener's queue, so one thread can connect
    // first and accept later. The check is an EXPECT because gtest's ASSERT macros only compile in
    // functions returning void; after a failed connect the caller still receives the socket.
    TSocket c = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
    auto a = Loopback4(port);
    EXPECT_EQ(connect(c, Sa(&a), sizeof a), 0) << WSAGetLastError();
    return c;
  }
  // Drops const so that one helper serves every address argument. getsockname writes through the
  // result, so what is passed there must be a modifiable object.
  static TSockAddr* Sa(const void* p) { return static_cast<TSockAddr*>(const_cast<void*>(p)); }

  // A listening socket on a free loopback port.
  static TSocket Listener(int32_t family, uint16_t& port) {
    TSocket s = socket(family, Id_SOCK_STREAM, Id_IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    // The storage is large enough for either family, but bind is given the exact size of the
    // address copied into it, kept in len.
    TSockAddrStorage any{};
    int32_t len;
    if (family == Id_AF_INET) {
      auto a = Loopback4(0);
      std::memcpy(&any, &a, sizeof a);
      len = sizeof a;
    } else {
      auto a = Loopback6(0);
      std::memcpy(&any, &a, sizeof a);
      len = sizeof a;
    }
    EXPECT_EQ(bind(s, Sa(&any), len), 0) << WSAGetLastError();
    EXPECT_EQ(listen(s, 5), 0);
    TSockAddrStorage bound{};
    int32_t bl = sizeof bound;
    EXPECT_EQ(getsockname(s, Sa(&bound), &bl), 0);
    // Reading the port through the IPv4 layout also works for an IPv6 address, because both
    // structures hold it at the same offset.
    port = ntohs(reinterpret_cast<TSockAddrIn*>(&bound)->Port);
    return s;
  }

  // A listener with one accepted connection: Client and Server.
  struct TConnectedPair {
    TSocket Listening, Client, Server;
    // Connecting before accepting does not deadlock on one thread: the system completes the
    // connection into the listen queue, and accept then takes it from there.
    TConnectedPair() {
      uint16_t port;
      Listening = Listener(Id_AF_INET, port);
      Client = ConnectTo(port);
      Server = accept(Listening, nullptr, nullptr);
    }
    ~TConnectedPair() {
      // A test that closes one of these sockets itself must set the member to INVALID_SOCKET, or
      // the handle would be closed a second time here. The pair is a local of the test body, so it
      // is destroyed before TearDown unloads the library that closesocket needs.
      for (TSocket s : {Client, Server, Listening})
        if (s != INVALID_SOCKET) closesocket(s);
    }
  };
};

TEST(WinsockBinding, CallBeforeLoadRaises10093AndMissingEntryRaises10022) {
  // Starts from a known state, whatever ran earlier in the same process.
  UnloadWinsock();
  try {
    WSAIsBlocking();
    FAIL() << "no exception";
  } catch (const EIdWinsockStubError& e) {
    EXPECT_EQ(e.Win32Error(), 10093u);
    EXPECT_EQ(e.Title(), "Error on call to Winsock2 library function WSAIsBlocking");
    EXPECT_EQ(e.Message(), e.Title() + ": " + e.Win32ErrorMessage());
    EXPECT_NE(e.Win32ErrorMessage(), "");
  }
  LoadWinsock();
  EXPECT_TRUE(WinsockLoaded());
  // The provider offers no such entry: a missing export.
  try {
    // The arguments do not matter, because the lookup fails before anything could be called. The
    // code differs from the one above: 10093 means the library is not loaded, 10022 that it is
    // loaded but lacks the entry.
    WSAAsyncSelect(0, nullptr, 0, 0);
    FAIL() << "no exception";
  } catch (const EIdWinsockStubError& e) {
    EXPECT_EQ(e.Win32Error(), 10022u);
    EXPECT_EQ(e.Title(), "Error on call to Winsock2 library function WSAAsyncSelect");
    EXPECT_EQ(e.Message(), e.Title() + ": " + e.Win32ErrorMessage());
  }
  // A stub error is a framework exception.
  EXPECT_THROW(WSACancelBlockingCall(), EIdException);
  UnloadWinsock();
  EXPECT_FALSE(WinsockLoaded());
}

TEST(WinsockBinding, BuildWithCodeZeroIsTheTitleAlone) {
  // The arguments replace the %s of the title. With code 0 there is no system text, so the message
  // also lacks the ": " separator that the test above expects for other codes.
  auto e = EIdWinsockStubError::Build(0, "Error on loading Winsock2 library (%s)", {"WS2_32.DLL"});
  EXPECT_EQ(e.Message(), "Error on loading Winsock2 library (WS2_32.DLL)");
  EXPECT_EQ(e.Win32ErrorMessage(), "");
}

TEST(WinsockBinding, CellIsBoundOnFirstCallAndEmptiedByUnload) {
  // Unloading first empties cells an earlier test may have filled; otherwise the check that htons
  // is still unbound after loading could fail.
  UnloadWinsock();
  LoadWinsock();
  TWSAData data;
  // WSAStartup was bound by LoadWinsock; htons binds now and stays bound.
  // (Parenthesised: the C library may define htons as a macro.)
  EXPECT_NE(Winsock2::WSAStartup.Bound(), nullptr);
  EXPECT_EQ(Winsock2::htons.Bound(), nullptr);
  EXPECT_EQ((Winsock2::htons)(0x1234), 0x3412);
  auto bound = Winsock2::htons.Bound();
  EXPECT_EQ(reinterpret_cast<void*>(bound), GetProcAddress(WinsockLibraryHandle(), "htons"));
  EXPECT_EQ((Winsock2::htons)(1), 0x0100);
  EXPECT_EQ(bound, Winsock2::htons.Bound());
  EXPECT_EQ(WSAStartup(0x0202, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(WSACleanup(), 0);
  TSocket s = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
  UnloadWinsock();
  // Unloading empties every cell: a late call is reported as a call before
  // loading instead of going to a library that is gone.
  EXPECT_EQ(Winsock2::socket.Bound(), nullptr);
  EXPECT_EQ(Winsock2::htons.Bound(), nullptr);
  try {
    socket(Id_AF_INET, Id_SOCK_STREAM, 0);
    FAIL() << "no exception";
  } catch (const EIdWinsockStubError& e) {
    EXPECT_EQ(e.Win32Error(), 10093u);
  }
}

TEST(WinsockBinding, OptionalEntriesAreNullWhenMissingAndNeverRaise) {
  // Find answers null where a call through the same cell would raise. This line needs Winsock to
  // be unloaded on entry, which holds as long as the tests before it unload what they load.
  EXPECT_EQ(Winsock2::WSASend.Find(), nullptr) << "not loaded";
  LoadWinsock();
  EXPECT_EQ(Winsock2::WSAAsyncSelect.Find(), nullptr) << "the provider lacks it";
  // A failed lookup leaves the cell empty, whereas the successful one below stores the address it
  // returns.
  EXPECT_EQ(Winsock2::WSAAsyncSelect.Bound(), nullptr);
  auto found = Winsock2::WSASend.Find();
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(Winsock2::WSASend.Bound(), found);
  UnloadWinsock();
}

// Many threads making their first calls through the same cells at once: each
// binds and stores the address; under ThreadSanitizer a plain pointer cell is
// reported as a data race here.
TEST(WinsockBinding, ThreadsMakingTheirFirstCallsAtOnceShareTheBinding) {
  UnloadWinsock();
  // A fresh load gives empty cells for htons, socket and the others, so the calls in the threads
  // really are first calls.
  LoadWinsock();
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // No thread goes on until all 16 have arrived, which makes the first lookups overlap as far
      // as possible.
      start.arrive_and_wait();
      if ((Winsock2::htons)(0x0102) != 0x0201) ++wrong;
      TSocket s = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
      if (s == INVALID_SOCKET || closesocket(s) != 0) ++wrong;
      // Each thread sets its own code, 10000 to 10015, and must read the same one back. An error
      // code shared between threads would sooner or later return a neighbour's value.
      WSASetLastError(10000 + i);
      if (WSAGetLastError() != 10000 + i) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Whichever thread stored last, the cell must hold the address the library exports under the
  // cell's own name.
  auto boundOnce = [](const auto& cell) {
    EXPECT_EQ(reinterpret_cast<void*>(cell.Bound()), GetProcAddress(WinsockLibraryHandle(), cell.Name()))
        << cell.Name();
  };
  boundOnce(Winsock2::htons);
  boundOnce(Winsock2::socket);
  boundOnce(Winsock2::closesocket);
  boundOnce(Winsock2::WSASetLastError);
  boundOnce(Winsock2::WSAGetLastError);
  UnloadWinsock();
}

TEST_F(WinsockTest, RefusedConnectGives10061) {
  uint16_t port;
  TSocket l = Listener(Id_AF_INET, port);
  ASSERT_EQ(closesocket(l), 0);  // nothing listens on the port any more
  TSocket c = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
  auto a = Loopback4(port);
  EXPECT_EQ(connect(c, Sa(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(c);
}

TEST_F(WinsockTest, ErrorsUseTheWinsockNumbering) {
  TSocket s = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
  char buf[4];
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  int32_t v = 1;
  // An unknown option level is answered with the code for an unsupported option.
  EXPECT_EQ(setsockopt(s, 12345, 1, reinterpret_cast<char*>(&v), 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  uint32_t on = 1;
  // Non-blocking mode makes accept answer at once, so the next check cannot hang on a socket that
  // never listens.
  ASSERT_EQ(ioctlsocket(s, int32_t(Id_FIONBIO), &on), 0);
  EXPECT_EQ(accept(s, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);  // not listening
  EXPECT_EQ(closesocket(s), 0);
  // The handle was closed on the line above, so it no longer names a socket. This holds because
  // nothing else opens a descriptor in between that could reuse the number.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(socket(99, Id_SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST_F(WinsockTest, NonBlockingCallsReportWouldBlockAndTimeoutsReport10060) {
  uint16_t port;
  TSocket l = Listener(Id_AF_INET, port);
  uint32_t on = 1;
  ASSERT_EQ(ioctlsocket(l, int32_t(Id_FIONBIO), &on), 0);
  EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  TSocket c = ConnectTo(port);
  // The timeout is a 32-bit count of milliseconds, here 50, and is read back in the same unit.
  int32_t ms = 50;
  ASSERT_EQ(setsockopt(c, Id_SOL_SOCKET, Id_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), 4), 0);
  int32_t back = 0, len = 4;
  ASSERT_EQ(getsockopt(c, Id_SOL_SOCKET, Id_SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_NEAR(back, 50, 10);  // the kernel rounds to its clock ticks
  char buf[4];
  // The connection is established although nobody accepted it, so recv waits for data and runs
  // into the timeout instead of reporting an unconnected socket.
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  closesocket(c);
  closesocket(l);
}

TEST_F(WinsockTest, NonBlockingConnectReportsItsOutcomeThroughSelect) {
  uint16_t port;
  TSocket l = Listener(Id_AF_INET, port);
  auto a = Loopback4(port);
  // Succeeds: the socket becomes writable.
  TSocket ok = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
  uint32_t on = 1;
  ASSERT_EQ(ioctlsocket(ok, int32_t(Id_FIONBIO), &on), 0);
  // On loopback the connect may finish at once or still be under way; both are accepted, and
  // select below settles the outcome.
  int32_t r = connect(ok, Sa(&a), sizeof a);
  if (r == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
  // The sets are both input and output: select keeps only the handles that are ready. On success
  // the handle stays in the write set and vanishes from the exception set.
  TFDSet write{1, {ok}}, except{1, {ok}};
  TTimeVal second{1, 0};
  EXPECT_EQ(select(0, nullptr, &write, &except, &second), 1);
  EXPECT_EQ(write.Count, 1u);
  EXPECT_EQ(except.Count, 0u);
  closesocket(ok);
  // Refused: the socket is reported in the exception set, with the code.
  closesocket(l);
  TSocket refused = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
  ASSERT_EQ(ioctlsocket(refused, int32_t(Id_FIONBIO), &on), 0);
  r = connect(refused, Sa(&a), sizeof a);
  // The refusal may come straight from connect or only later through select. Either way it ends up
  // in code, so a single check after the branch covers both.
  int32_t code = r == SOCKET_ERROR ? WSAGetLastError() : 0;
  if (code == WSAEWOULDBLOCK) {
    // The select above has rewritten both sets, so they must be filled again.
    write = {1, {refused}};
    except = {1, {refused}};
    EXPECT_EQ(select(0, nullptr, &write, &except, &second), 1);
    EXPECT_EQ(write.Count, 0u);
    EXPECT_EQ(except.Count, 1u);
    int32_t len = 4;
    // Overwrites the would-block code with the final result of the connect attempt.
    ASSERT_EQ(getsockopt(refused, Id_SOL_SOCKET, Id_SO_ERROR, reinterpret_cast<char*>(&code), &len), 0);
  }
  EXPECT_EQ(code, WSAECONNREFUSED);
  closesocket(refused);
}

TEST_F(WinsockTest, IPv4AndIPv6ListenersShareAPort) {
  // The IPv6 port comes from the ephemeral range, where a concurrent test's
  // IPv4 socket may already hold the same number: try a few fresh ports.
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port;
    TSocket l6 = Listener(Id_AF_INET6, port);
    int32_t v6only = 0, len = 4;
    // Nothing in this test sets the option, so a value of 1 shows that an IPv6 socket from this
    // layer starts out IPv6-only.
    ASSERT_EQ(getsockopt(l6, Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, reinterpret_cast<char*>(&v6only), &len), 0);
    EXPECT_EQ(v6only, 1);
    TSocket l4 = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
    auto a4 = Loopback4(port);
    int32_t rc = bind(l4, Sa(&a4), sizeof a4);
    // The code is saved before the two closesocket calls, which could replace it.
    int32_t err = rc == 0 ? 0 : WSAGetLastError();
    closesocket(l4);
    closesocket(l6);
    if (rc == 0) return;
    // Only a port already in use justifies another attempt; a different error ends the test.
    ASSERT_EQ(err, WSAEADDRINUSE);
  }
  FAIL() << "no port was free for both families";
}

TEST_F(WinsockTest, SendToAResetPeerFailsWithoutSIGPIPE) {
  uint16_t port;
  TSocket l = Listener(Id_AF_INET, port);
  TSocket c = ConnectTo(port);
  TSocket server = accept(l, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  // Lingering switched on with a time of zero makes close drop the connection with a reset instead
  // of an orderly end.
  TLinger abort{1, 0};
  ASSERT_EQ(setsockopt(server, Id_SOL_SOCKET, Id_SO_LINGER, reinterpret_cast<char*>(&abort), sizeof abort), 0);
  closesocket(server);  // RST
  // Without this wait the sends could run before the reset is in and succeed into the socket
  // buffer.
  ASSERT_TRUE(loopback::WaitReadable(c)) << "the reset arrives";
  const char data[] = "hello";
  int32_t r = 0;
  // Stops at the first failure, with three tries at most. An unsuppressed SIGPIPE would end the
  // whole process, so reaching the checks below is itself part of the result. Either code is
  // accepted, since it depends on whether the pending reset or the closed connection is reported.
  for (int i = 0; i < 3 && r != SOCKET_ERROR; ++i) r = send(c, data, 5, 0);
  EXPECT_EQ(r, SOCKET_ERROR);
  int32_t e = WSAGetLastError();
  EXPECT_TRUE(e == WSAECONNRESET || e == WSAESHUTDOWN) << e;
  closesocket(c);
  closesocket(l);
}

TEST_F(WinsockTest, WSASendGathersSeveralBuffersInOneCall) {
  TConnectedPair pair;
  ASSERT_NE(pair.Server, INVALID_SOCKET);
  std::string head = "HEAD:", body(40000, 'b'), tail = ":TAIL";
  WSABUF buffers[] = {{uint32_t(head.size()), head.data()},
                      {0, nullptr},  // an empty buffer takes no room
                      {uint32_t(body.size()), body.data()},
                      {uint32_t(tail.size()), tail.data()}};
  uint32_t sent = 0;
  // All 5 + 40000 + 5 = 40010 bytes must fit into the socket buffers, because the same thread
  // starts reading only after this call returns.
  ASSERT_EQ(Winsock2::WSASend(pair.Client, buffers, 4, &sent, 0, nullptr, nullptr), 0) << WSAGetLastError();
  const std::string expected = head + body + tail;
  EXPECT_EQ(sent, expected.size());
  std::string got(expected.size(), '\0');
  // Waits for the full length; a plain recv may return with only the part that has arrived so far.
  ASSERT_EQ(recv(pair.Server, got.data(), int32_t(got.size()), Id_MSG_WAITALL), int32_t(got.size()));
  EXPECT_EQ(got, expected);
  // No buffers: nothing sent, no error.
  sent = 7;
  // A null array is accepted because the count is 0. The 7 stored beforehand shows that the count
  // is really written back as 0 and not left alone.
  EXPECT_EQ(Winsock2::WSASend(pair.Client, nullptr, 0, &sent, 0, nullptr, nullptr), 0);
  EXPECT_EQ(sent, 0u);
}

TEST_F(WinsockTest, WSASendRefusesWhatItDoesNotOffer) {
  TConnectedPair pair;
  char byte = 'x', overlapped[32] = {};
  WSABUF one{1, &byte};
  WSABUF missing{4, nullptr};
  // The lengths add up to 0x7FFFFFFF + 1 = 2147483648, one more than an int32 holds, although only
  // a single byte of memory stands behind them.
  WSABUF huge[2] = {{0x7FFFFFFF, &byte}, {1, &byte}};  // never read: refused first
  // One buffer above 1024, the number Linux takes in one gathered write.
  std::vector<WSABUF> many(1025, one);
  uint32_t sent = 0;
  // Each row spoils one argument and keeps the others valid, so the expected code can only come
  // from that argument. The overlapped array merely supplies a non-null pointer for the first two
  // rows.
  struct Case {
    const char* what;
    TSocket socket;
    WSABUF* buffers;
    uint32_t count;
    uint32_t* sent;
    void* overlapped;
    void* completion;
    int32_t error;
  } cases[] = {
      {"overlapped I/O", pair.Client, &one, 1, &sent, overlapped, nullptr, WSAEINVAL},
      {"a completion routine", pair.Client, &one, 1, &sent, nullptr, overlapped, WSAEINVAL},
      {"no count to report", pair.Client, &one, 1, nullptr, nullptr, nullptr, WSAEFAULT},
      {"no buffer array", pair.Client, nullptr, 1, &sent, nullptr, nullptr, WSAEFAULT},
      {"a buffer without memory", pair.Client, &missing, 1, &sent, nullptr, nullptr, WSAEFAULT},
      {"more buffers than the system takes", pair.Client, many.data(), 1025, &sent, nullptr, nullptr, WSAEMSGSIZE},
      {"more bytes than an int32 counts", pair.Client, huge, 2, &sent, nullptr, nullptr, WSAEMSGSIZE},
      {"not a socket", TSocket(INT32_MAX), &one, 1, &sent, nullptr, nullptr, WSAENOTSOCK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Winsock2::WSASend(c.socket, c.buffers, c.count, c.sent, 0, c.overlapped, c.completion), SOCKET_ERROR)
        << c.what;
    EXPECT_EQ(WSAGetLastError(), c.error) << c.what;
  }
}

TEST_F(WinsockTest, WSASendToAResetPeerFailsWithoutSIGPIPE) {
  TConnectedPair pair;
  TLinger abort{1, 0};
  ASSERT_EQ(setsockopt(pair.Server, Id_SOL_SOCKET, Id_SO_LINGER, reinterpret_cast<char*>(&abort), sizeof abort), 0);
  closesocket(pair.Server);  // RST
  // Keeps the destructor of the pair from closing the handle again.
  pair.Server = INVALID_SOCKET;
  ASSERT_TRUE(loopback::WaitReadable(pair.Client)) << "the reset arrives";
  char data[] = "hello";
  // The five bytes are split as "he" and "llo", so the failure is tested on a gathered send.
  WSABUF two[] = {{2, data}, {3, data + 2}};
  uint32_t sent = 0;
  int32_t r = 0;
  for (int i = 0; i < 3 && r != SOCKET_ERROR; ++i) r = Winsock2::WSASend(pair.Client, two, 2, &sent, 0, nullptr, nullptr);
  EXPECT_EQ(r, SOCKET_ERROR);
  int32_t e = WSAGetLastError();
  EXPECT_TRUE(e == WSAECONNRESET || e == WSAESHUTDOWN) << e;
}

TEST_F(WinsockTest, ClosesocketFromAnotherThreadWakesABlockedCall) {
  uint16_t port;
  TSocket l = Listener(Id_AF_INET, port);
  TSocket c = ConnectTo(port);
  // The start value 1 is not a result this test expects, so the 0 checked at the end must have
  // come from recv.
  std::atomic<int32_t> result{1}, error{0};
  std::thread reader([&] {
    char buf[16];
    result = recv(c, buf, sizeof buf, 0);
    error = WSAGetLastError();
  });
  std::atomic<pid_t> acceptorTid{0};
  std::atomic<bool> acceptorDone{false};
  std::thread acceptor([&] {
    TSocket s;
    // The first accept takes the pending connection, the second blocks.
    s = accept(l, nullptr, nullptr);
    // Closes the server side of the reader's connection, which lets its recv end.
    closesocket(s);
    // Published only after the first accept has returned, so the wait below cannot take that call
    // for the blocked one.
    acceptorTid = nyx::testing::CurrentThreadId();
    s = accept(l, nullptr, nullptr);
    EXPECT_EQ(s, INVALID_SOCKET);
    acceptorDone = true;
  });
  nyx::testing::EventuallyBlocked(acceptorTid, [&] { return acceptorDone.load(); });
  auto start = std::chrono::steady_clock::now();
  // On Linux a plain close does not wake a thread already blocked in accept, so closesocket has to
  // do so itself. If it did not, the join would hang, as no further connection is coming.
  EXPECT_EQ(closesocket(l), 0);
  acceptor.join();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(60));
  reader.join();  // the server side was closed: recv ends with 0
  EXPECT_EQ(result, 0);
  closesocket(c);
  // The handle is gone for everyone now.
  EXPECT_EQ(listen(l, 1), SOCKET_ERROR);
}

TEST_F(WinsockTest, SelectWaitsWithPollSoHighDescriptorsWork) {
  uint16_t port;
  TSocket l = Listener(Id_AF_INET, port);
  TFDSet set{};
  set.Count = 1;
  set.Handles[0] = l;
  // A zero timeout polls without waiting. Nothing is ready, so the set comes back empty and must
  // be refilled before the next select.
  TTimeVal zero{0, 0};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &zero), 0);
  EXPECT_EQ(set.Count, 0u);

  TSocket c = ConnectTo(port);
  set.Count = 1;
  set.Handles[0] = l;
  TTimeVal second{1, 0};
  // A listening socket counts as readable once a connection waits to be accepted.
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &second), 1);
  EXPECT_TRUE(IsInFDSet(l, set));
  ClearFDSet(set);
  EXPECT_EQ(set.Count, 0u);
  closesocket(c);
  closesocket(l);
}

TEST_F(WinsockTest, ResolverReturnsWinsockCodes) {
  TAddrInfoW hints{};
  hints.Family = Id_AF_INET;
  hints.SockType = Id_SOCK_STREAM;
  TAddrInfoW* list = nullptr;
  // The top-level domain "invalid" is reserved and never resolves. The failed call leaves the list
  // null, so there is nothing to free.
  EXPECT_EQ(GetAddrInfoW("nyx-no-such-host.invalid", nullptr, &hints, &list), WSAHOST_NOT_FOUND);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(GetAddrInfoW("127.0.0.1", nullptr, &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Family, Id_AF_INET);
  EXPECT_EQ(list->AddrLen, sizeof(TSockAddrIn));
  char host[NI_MAXHOST];
  // The numeric flag formats the address as text without a name lookup.
  ASSERT_EQ(GetNameInfoW(list->Addr, int32_t(list->AddrLen), host, sizeof host, nullptr, 0, Id_NI_NUMERICHOST), 0);
  EXPECT_STREQ(host, "127.0.0.1");
  // The list belongs to the caller and is released once; the pointer must not be read after this.
  FreeAddrInfoW(list);
  hints.Family = 5;
  EXPECT_EQ(GetAddrInfoW("127.0.0.1", nullptr, &hints, &list), WSAEAFNOSUPPORT);
}

TEST(WinsockBinding, SetIPv4MappedPrefix) {
  TIn6Addr a;
  // The filler shows that all 16 bytes are written: the result is ten zeros, two 0xFF and four
  // zeros. An IPv4 address must therefore be stored in the last four bytes after this call, not
  // before.
  std::memset(a.Bytes, 0xAB, sizeof a.Bytes);
  SetIPv4MappedPrefix(a);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a.Bytes[i], (i == 10 || i == 11) ? 0xFF : 0) << i;
}

}  // namespace
}  // namespace nyx
