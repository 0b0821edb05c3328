#include "framework/nyxIdWinsock2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace nyx {
namespace {

using namespace Winsock2;

// Winsock loaded for the test; unloaded again after it.
class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadWinsock(); }
  void TearDown() override { UnloadWinsock(); }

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
    TSocket c = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
    auto a = Loopback4(port);
    EXPECT_EQ(connect(c, Sa(&a), sizeof a), 0) << WSAGetLastError();
    return c;
  }
  static TSockAddr* Sa(const void* p) { return static_cast<TSockAddr*>(const_cast<void*>(p)); }

  // A listening socket on a free loopback port.
  static TSocket Listener(int32_t family, uint16_t& port) {
    TSocket s = socket(family, Id_SOCK_STREAM, Id_IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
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
    port = ntohs(reinterpret_cast<TSockAddrIn*>(&bound)->Port);
    return s;
  }
};

TEST(WinsockBinding, CallBeforeLoadRaises10093AndMissingEntryRaises10022) {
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
  auto e = EIdWinsockStubError::Build(0, "Error on loading Winsock2 library (%s)", {"WS2_32.DLL"});
  EXPECT_EQ(e.Message(), "Error on loading Winsock2 library (WS2_32.DLL)");
  EXPECT_EQ(e.Win32ErrorMessage(), "");
}

TEST(WinsockBinding, CellIsBoundOnFirstCall) {
  LoadWinsock();
  TWSAData data;
  // WSAStartup was bound by LoadWinsock; htons binds now and stays bound.
  // (Parenthesised: the C library may define htons as a macro.)
  EXPECT_EQ((Winsock2::htons)(0x1234), 0x3412);
  auto bound = Winsock2::htons;
  EXPECT_EQ((Winsock2::htons)(1), 0x0100);
  EXPECT_EQ(bound, Winsock2::htons);
  EXPECT_EQ(WSAStartup(0x0202, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(WSACleanup(), 0);
  TSocket s = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
  WSAGetLastError();
  UnloadWinsock();
  // Bound cells go straight to the provider, which is no longer started.
  EXPECT_EQ(socket(Id_AF_INET, Id_SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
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
  EXPECT_EQ(setsockopt(s, 12345, 1, reinterpret_cast<char*>(&v), 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  uint32_t on = 1;
  ASSERT_EQ(ioctlsocket(s, int32_t(Id_FIONBIO), &on), 0);
  EXPECT_EQ(accept(s, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);  // not listening
  EXPECT_EQ(closesocket(s), 0);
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
  int32_t ms = 50;
  ASSERT_EQ(setsockopt(c, Id_SOL_SOCKET, Id_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), 4), 0);
  int32_t back = 0, len = 4;
  ASSERT_EQ(getsockopt(c, Id_SOL_SOCKET, Id_SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_NEAR(back, 50, 10);  // the kernel rounds to its clock ticks
  char buf[4];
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
  int32_t r = connect(ok, Sa(&a), sizeof a);
  if (r == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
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
  int32_t code = r == SOCKET_ERROR ? WSAGetLastError() : 0;
  if (code == WSAEWOULDBLOCK) {
    write = {1, {refused}};
    except = {1, {refused}};
    EXPECT_EQ(select(0, nullptr, &write, &except, &second), 1);
    EXPECT_EQ(write.Count, 0u);
    EXPECT_EQ(except.Count, 1u);
    int32_t len = 4;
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
    ASSERT_EQ(getsockopt(l6, Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, reinterpret_cast<char*>(&v6only), &len), 0);
    EXPECT_EQ(v6only, 1);
    TSocket l4 = socket(Id_AF_INET, Id_SOCK_STREAM, 0);
    auto a4 = Loopback4(port);
    int32_t rc = bind(l4, Sa(&a4), sizeof a4);
    int32_t err = rc == 0 ? 0 : WSAGetLastError();
    closesocket(l4);
    closesocket(l6);
    if (rc == 0) return;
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
  TLinger abort{1, 0};
  ASSERT_EQ(setsockopt(server, Id_SOL_SOCKET, Id_SO_LINGER, reinterpret_cast<char*>(&abort), sizeof abort), 0);
  closesocket(server);  // RST
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const char data[] = "hello";
  int32_t r = 0;
  for (int i = 0; i < 3 && r != SOCKET_ERROR; ++i) r = send(c, data, 5, 0);
  EXPECT_EQ(r, SOCKET_ERROR);
  int32_t e = WSAGetLastError();
  EXPECT_TRUE(e == WSAECONNRESET || e == WSAESHUTDOWN) << e;
  closesocket(c);
  closesocket(l);
}

TEST_F(WinsockTest, ClosesocketFromAnotherThreadWakesABlockedCall) {
  uint16_t port;
  TSocket l = Listener(Id_AF_INET, port);
  TSocket c = ConnectTo(port);
  std::atomic<int32_t> result{1}, error{0};
  std::thread reader([&] {
    char buf[16];
    result = recv(c, buf, sizeof buf, 0);
    error = WSAGetLastError();
  });
  std::thread acceptor([&] {
    TSocket s;
    // The first accept takes the pending connection, the second blocks.
    s = accept(l, nullptr, nullptr);
    closesocket(s);
    s = accept(l, nullptr, nullptr);
    EXPECT_EQ(s, INVALID_SOCKET);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(closesocket(l), 0);
  acceptor.join();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(2));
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
  TTimeVal zero{0, 0};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &zero), 0);
  EXPECT_EQ(set.Count, 0u);

  TSocket c = ConnectTo(port);
  set.Count = 1;
  set.Handles[0] = l;
  TTimeVal second{1, 0};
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
  EXPECT_EQ(GetAddrInfoW("nyx-no-such-host.invalid", nullptr, &hints, &list), WSAHOST_NOT_FOUND);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(GetAddrInfoW("127.0.0.1", nullptr, &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Family, Id_AF_INET);
  EXPECT_EQ(list->AddrLen, sizeof(TSockAddrIn));
  char host[NI_MAXHOST];
  ASSERT_EQ(GetNameInfoW(list->Addr, int32_t(list->AddrLen), host, sizeof host, nullptr, 0, Id_NI_NUMERICHOST), 0);
  EXPECT_STREQ(host, "127.0.0.1");
  FreeAddrInfoW(list);
  hints.Family = 5;
  EXPECT_EQ(GetAddrInfoW("127.0.0.1", nullptr, &hints, &list), WSAEAFNOSUPPORT);
}

TEST(WinsockBinding, SetIPv4MappedPrefix) {
  TIn6Addr a;
  std::memset(a.Bytes, 0xAB, sizeof a.Bytes);
  SetIPv4MappedPrefix(a);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a.Bytes[i], (i == 10 || i == 11) ? 0xFF : 0) << i;
}

}  // namespace
}  // namespace nyx
