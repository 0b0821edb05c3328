/*
 * Runs TIdStackWindows against real loopback sockets on a POSIX host and expects Winsock behaviour
 * from it, including error numbers such as 10061. The fixture holds one use of the shared stack
 * during a test and closes the handles still in its list afterwards. A test that closes a handle
 * itself must therefore also forget it, since the system may give the same number to another
 * socket. Several tests play both client and server in one thread; those about waits and large
 * transfers use a second one. The last test stands outside the fixture because it needs a process
 * with no stack in use.
 */
#include "framework/nyxIdStackWindows.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <algorithm>
#include <set>
#include <sstream>
#include <arpa/inet.h>

#include "support/Eventually.h"
#include "support/LoopbackSockets.h"

namespace nyx {
namespace {

class StackWindowsTest : public ::testing::Test {
 protected:
  // The first use creates the shared stack, and TearDown gives that use back. The cast yields null
  // for a missing stack or one of another class, and the assertion then stops the test.
  void SetUp() override {
    TIdStack::IncUsage();
    stack = dynamic_cast<TIdStackWindows*>(StackInstance());
    ASSERT_NE(stack, nullptr);
  }
  void TearDown() override {
    // Handles are closed while the stack still exists, so this has to come before DecUsage.
    for (TIdStackSocketHandle h : open) stack->CloseSocketHandle(h);
    // Undoes the 0 or 5 chosen by the tests that change how sockets close.
    stack->SetLingerState(-1);
    TIdStack::DecUsage();
  }

  TIdStackSocketHandle NewTcp(TIdIPVersion version = Id_IPv4) {
    TIdStackSocketHandle h = stack->NewSocketHandle(Id_SOCK_STREAM, 0, version);
    // Recorded at once, so the handle is closed even if a later step of the test throws.
    open.push_back(h);
    return h;
  }
  // Forgets a handle the test closed itself.
  void Forget(TIdStackSocketHandle h) { std::erase(open, h); }

  // A listener on the loopback of the version; port receives its port.
  TIdStackSocketHandle Listen(TIdIPVersion version, TIdPort& port, TIdPort wanted = 0) {
    TIdStackSocketHandle h = NewTcp(version);
    // Must be set before Bind to have an effect. It allows a port to be taken again while old
    // connections on it are still winding down.
    stack->SetSocketOption(h, Id_SOL_SOCKET, Id_SO_REUSEADDR, 1);
    stack->Bind(h, version == Id_IPv4 ? "127.0.0.1" : "::1", wanted, version);
    stack->Listen(h, 16);
    String ip;
    // With wanted at 0 the system picks a free port, and only the bound socket can tell which.
    stack->GetSocketName(h, ip, port);
    return h;
  }

  TIdStack* base() { return stack; }
  TIdStackWindows* stack = nullptr;
  // Handles still to be closed, in the order they were added. TwoThousandSocketsAtOnce finds a
  // client by its position here.
  std::vector<TIdStackSocketHandle> open;
};

class StackLoopbackTest : public StackWindowsTest, public ::testing::WithParamInterface<TIdIPVersion> {};

TEST_P(StackLoopbackTest, BindListenAcceptConnectSendReceiveClose) {
  TIdIPVersion v = GetParam();
  // The expected text of the IPv6 loopback is the full eight groups, although "::1" is what goes
  // in.
  const String loopback = v == Id_IPv4 ? "127.0.0.1" : "0:0:0:0:0:0:0:1";
  TIdPort port;
  TIdStackSocketHandle listener = Listen(v, port);
  EXPECT_NE(port, 0);

  TIdStackSocketHandle client = NewTcp(v);
  // Connecting before accepting works in a single thread because the system completes the
  // connection from the listener's queue.
  stack->Connect(client, v == Id_IPv4 ? "127.0.0.1" : "::1", port, v);
  String peerIP;
  TIdPort peerPort = 0;
  TIdIPVersion peerVersion = Id_IPv4;
  TIdStackSocketHandle server = stack->Accept(listener, peerIP, peerPort, peerVersion);
  ASSERT_NE(server, INVALID_SOCKET);
  // Accepted handles do not come from NewTcp, so they are added to the list by hand.
  open.push_back(server);
  EXPECT_EQ(peerIP, loopback);  // IPv6 groups are never shortened
  EXPECT_EQ(peerVersion, v);
  String localIP;
  TIdPort localPort;
  TIdIPVersion localVersion;
  stack->GetSocketName(client, localIP, localPort, localVersion);
  // The client's own port must be the one Accept reported as the peer's.
  EXPECT_EQ(localPort, peerPort);
  stack->GetPeerName(client, localIP, localPort, localVersion);
  EXPECT_EQ(localPort, port);
  EXPECT_EQ(localIP, loopback);

  TIdBytes hello{'h', 'e', 'l', 'l', 'o', '!'};
  // Offset 1 and length 4 select "ello" from "hello!", which shows that neither the first nor the
  // last byte is sent.
  EXPECT_EQ(stack->Send(client, hello, 1, 4), 4);
  TIdBytes buffer(16);
  int32_t n = stack->Receive(server, buffer);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(String(buffer.begin(), buffer.begin() + 4), "ello");

  // Graceful close: the peer reads the end of the stream.
  stack->Disconnect(client);
  Forget(client);
  // A result of 0 means the other side has finished, as opposed to a reset, which raises an error.
  EXPECT_EQ(stack->Receive(server, buffer), 0);
}

// Runs the test once for each version and uses the readable name in place of an index.
INSTANTIATE_TEST_SUITE_P(Versions, StackLoopbackTest, ::testing::Values(Id_IPv4, Id_IPv6),
                         [](const auto& info) { return info.param == Id_IPv4 ? "IPv4" : "IPv6"; });

TEST_F(StackWindowsTest, RefusedConnectRaises10061) {
  TIdPort port;
  TIdStackSocketHandle listener = Listen(Id_IPv4, port);
  // Closing a listener leaves a port that was just in use and now has nobody behind it, so the
  // connection is refused.
  stack->Disconnect(listener);
  Forget(listener);
  TIdStackSocketHandle client = NewTcp();
  try {
    stack->Connect(client, "127.0.0.1", port);
    FAIL() << "connected";
  } catch (const EIdSocketError& e) {
    // The system's ECONNREFUSED has to appear under its Winsock number.
    EXPECT_EQ(e.LastError(), 10061);
    // Message() keeps the two-line form, while what() puts everything on one line and adds the
    // symbolic name and the address that was tried.
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
    EXPECT_EQ(String(e.what()), "Socket Error # 10061 Connection refused (ECONNREFUSED) 127.0.0.1:" + std::to_string(port));
  }
}

TEST_F(StackWindowsTest, StopAndRestartOnTheSamePort) {
  TIdPort port;
  TIdStackSocketHandle listener = Listen(Id_IPv4, port);
  TIdStackSocketHandle client = NewTcp();
  stack->Connect(client, "127.0.0.1", port);
  String ip;
  TIdPort peerPort;
  TIdStackSocketHandle server = stack->Accept(listener, ip, peerPort);
  ASSERT_NE(server, INVALID_SOCKET);
  // The server side closes first, so its end stays in TIME_WAIT.
  stack->Disconnect(server);
  stack->Disconnect(listener);
  Forget(listener);
  TIdBytes buffer(4);
  // Waits until the server's close has reached the client before the port is taken again.
  EXPECT_EQ(stack->Receive(client, buffer), 0);
  TIdPort again;
  // The old connection still occupies the port on the server's side. The bind succeeds because
  // Listen sets the reuse option first.
  Listen(Id_IPv4, again, port);
  EXPECT_EQ(again, port);
}

TEST_F(StackWindowsTest, IPv4AndIPv6BindingsOfOnePortCoexist) {
  // The port is free on IPv6 only: another program on the machine may hold
  // it on IPv4, and then the next pick is tried. A v6 listener that took
  // the v4 port too fails every try.
  TIdPort port = 0;
  TIdStackSocketHandle v4 = 0;
  for (int attempt = 1;; ++attempt) {
    // Listen is called without a wanted port, so each attempt starts with a new pick, which
    // replaces the value in port.
    TIdStackSocketHandle v6 = Listen(Id_IPv6, port);
    v4 = NewTcp(Id_IPv4);
    stack->SetSocketOption(v4, Id_SOL_SOCKET, Id_SO_REUSEADDR, 1);
    try {
      stack->Bind(v4, "", port, Id_IPv4);
      // Leaves the loop with both sockets open; the checks below need the pair.
      break;
    } catch (const EIdSocketError& e) {
      // Only an address already in use justifies another try. Other errors, or a twentieth
      // refusal, fail the test.
      ASSERT_EQ(e.LastError(), WSAEADDRINUSE);
      ASSERT_LT(attempt, 20) << "every IPv4 bind beside an IPv6 listener was refused";
    }
    // Gives back both sockets of the failed attempt, so that retries do not pile up open handles.
    for (TIdStackSocketHandle h : {v6, v4}) {
      stack->CloseSocketHandle(h);
      Forget(h);
    }
  }
  EXPECT_NO_THROW(stack->Listen(v4, 5));
  // A second live listener on the same address is still refused.
  TIdStackSocketHandle dup = NewTcp(Id_IPv4);
  // The reuse option helps with leftover connections but does not allow two live listeners on one
  // address.
  stack->SetSocketOption(dup, Id_SOL_SOCKET, Id_SO_REUSEADDR, 1);
  try {
    stack->Bind(dup, "", port, Id_IPv4);
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), WSAEADDRINUSE);
  }
}

TEST_F(StackWindowsTest, TwoThousandSocketsAtOnce) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The test opens 2001 sockets, and the process has other files open too, hence the margin. A
  // process may raise its soft limit up to the hard one by itself.
  if (lim.rlim_cur < 2200) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  // A low hard limit is a property of the machine and not a fault in the stack, so the test is
  // skipped.
  if (lim.rlim_cur < 2200) GTEST_SKIP() << "the hard limit of open files is below 2200";
  TIdPort port;
  TIdStackSocketHandle listener = Listen(Id_IPv4, port);
  // Listening again on the same socket raises its queue length from 16 to 1024.
  stack->Listen(listener, 1024);
  std::vector<TIdStackSocketHandle> servers;
  for (int i = 0; i < 1000; ++i) {
    TIdStackSocketHandle c = NewTcp();
    stack->Connect(c, "127.0.0.1", port);
    String ip;
    TIdPort p;
    TIdStackSocketHandle s = stack->Accept(listener, ip, p);
    ASSERT_NE(s, INVALID_SOCKET) << i;
    open.push_back(s);
    servers.push_back(s);
  }
  // One listener plus a client and a server for each of 1000 rounds makes 2001.
  ASSERT_GE(open.size(), 2001u);
  // The newest descriptors are far above 1024; waiting on them works.
  TIdStackSocketHandle last = servers.back();
  // 1024 is the usual size of an fd_set, so a wait built on a plain select() could not hold this
  // descriptor.
  EXPECT_GT(last, 1024u);
  std::unique_ptr<TIdSocketList> list(TIdSocketList::CreateSocketList());
  list->Add(last);
  // Nothing has been sent yet, so a correct wait of 0 reports false. This makes the true result
  // below meaningful.
  EXPECT_FALSE(list->SelectRead(0));
  // Each round adds the client first and the server second, so the second-to-last handle is the
  // partner of the last.
  stack->Send(open[open.size() - 2], TIdBytes{'x'});  // the client of the last pair
  EXPECT_TRUE(list->SelectRead(2000));
}

TEST_F(StackWindowsTest, LingerSettingDecidesHowDisconnectCloses) {
  TIdPort port;
  TIdStackSocketHandle listener = Listen(Id_IPv4, port);
  // Makes a connected pair on the shared listener. Both ends are in the list for TearDown, so a
  // test that disconnects one has to forget it.
  auto pair = [&](TIdStackSocketHandle& client, TIdStackSocketHandle& server) {
    client = NewTcp();
    stack->Connect(client, "127.0.0.1", port);
    String ip;
    TIdPort p;
    server = stack->Accept(listener, ip, p);
    open.push_back(server);
  };
  TIdStackSocketHandle c, s;
  pair(c, s);
  stack->Disconnect(s);  // never set: shutdown, then close
  Forget(s);
  TIdBytes buffer(4);
  EXPECT_EQ(stack->Receive(c, buffer), 0);

  stack->SetLingerState(0);  // any later close is abortive
  pair(c, s);
  stack->Disconnect(s);
  Forget(s);
  // With a linger time of 0 the close discards the connection, and the client sees a reset instead
  // of the end of the stream.
  try {
    stack->Receive(c, buffer);
    FAIL() << "no reset";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), WSAECONNRESET);
  }
  stack->SetLingerState(5);
  pair(c, s);
  int32_t len = sizeof(TLinger);
  TLinger l{};
  // Uses the form that takes a pointer and a length, here with a zeroed TLinger, before the socket
  // is closed under the setting of 5.
  stack->SetSocketOption(s, Id_SOL_SOCKET, Id_SO_LINGER, &l, len);
  stack->Disconnect(s);
  Forget(s);
  // A positive linger time still closes in an orderly way: the client reads 0 and gets no error.
  EXPECT_EQ(stack->Receive(c, buffer), 0);
}

TEST_F(StackWindowsTest, DisconnectFromAnotherThreadWakesAWait) {
  TIdPort port;
  TIdStackSocketHandle listener = Listen(Id_IPv4, port);
  TIdStackSocketHandle client = NewTcp();
  stack->Connect(client, "127.0.0.1", port);
  std::unique_ptr<TIdSocketList> list(TIdSocketList::CreateSocketList());
  list->Add(client);
  std::atomic<bool> woke{false};
  // Filled in by the waiting thread itself, because the check for blocking needs its system thread
  // number.
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = nyx::testing::CurrentThreadId();
    list->SelectRead(-2);
    woke = true;
  });
  // The disconnect has to hit a wait that is already under way. Without this step it could come
  // before the thread reached SelectRead, and the test would prove nothing.
  nyx::testing::EventuallyBlocked(waiterTid, [&] { return woke.load(); });
  EXPECT_FALSE(woke);
  stack->Disconnect(client);
  Forget(client);
  // If the disconnect did not end the wait, the test would hang here instead of failing an
  // expectation.
  waiter.join();
  EXPECT_TRUE(woke);  // the wait has no limit: only the disconnect ends it
  (void)listener;
}

TEST_F(StackWindowsTest, ClosingAListenerFromAnotherThreadWakesItsWait) {
  TIdPort port;
  TIdStackSocketHandle listener = Listen(Id_IPv4, port);
  std::unique_ptr<TIdSocketList> list(TIdSocketList::CreateSocketList());
  list->Add(listener);
  std::atomic<bool> woke{false};
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = nyx::testing::CurrentThreadId();
    // The wait may end with either result. If it reports the listener as readable, the Accept that
    // follows must return INVALID_SOCKET and neither block nor throw.
    if (list->SelectRead(-2)) {
      String ip;
      TIdPort p;
      // What a server's listener thread does next: no connection comes.
      EXPECT_EQ(stack->Accept(listener, ip, p), INVALID_SOCKET);
    }
    woke = true;
  });
  nyx::testing::EventuallyBlocked(waiterTid, [&] { return woke.load(); });
  stack->Disconnect(listener);
  Forget(listener);
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST_F(StackWindowsTest, ServiceNames) {
  EXPECT_EQ(stack->WSGetServByName("http"), 80);
  // Digits are taken as the port number itself, without looking up a service.
  EXPECT_EQ(stack->WSGetServByName("8080"), 8080);
  // Three ways to be invalid: a number above 65535, an unknown name and a negative number. All
  // must give the same error with the text quoted.
  for (const char* bad : {"70000", "nyx-no-such-service", "-1"}) {
    try {
      stack->WSGetServByName(bad);
      FAIL() << bad;
    } catch (const EIdInvalidServiceName& e) {
      EXPECT_EQ(e.Message(), String(bad) + " is not a valid service.");
    }
  }
  // The caller receives the list and has to free it.
  std::unique_ptr<TStrings> names(stack->WSGetServByPort(80));
  ASSERT_GE(names->Count(), 1);
  EXPECT_EQ(names->Strings(0), "http");
}

TEST_F(StackWindowsTest, DatagramTooBigRaisesPackageSizeTooBig) {
  TIdStackSocketHandle u = stack->NewSocketHandle(Id_SOCK_DGRAM, Id_IPPROTO_UDP, Id_IPv4);
  open.push_back(u);
  stack->Bind(u, "127.0.0.1", 0);
  // An IPv4 datagram carries at most 65507 bytes of data, so 70000 is refused at sending and
  // nothing reaches port 9.
  TIdBytes big(70000, 1);
  try {
    stack->SendTo(u, big, 0, "127.0.0.1", 9);
    FAIL();
  } catch (const EIdPackageSizeTooBig& e) {
    EXPECT_EQ(e.Message(), "Package Size Too Big.");
  }
  // A datagram to ourselves arrives with its source.
  String ip;
  TIdPort port;
  stack->GetSocketName(u, ip, port);
  // The socket sends to its own port, so one handle is enough to check both directions.
  EXPECT_EQ(stack->SendTo(u, TIdBytes{1, 2, 3}, 0, "127.0.0.1", port), 3);
  TIdBytes buffer(8);
  String from;
  TIdPort fromPort;
  TIdIPVersion fromVersion;
  EXPECT_EQ(stack->ReceiveFrom(u, buffer, from, fromPort, fromVersion), 3);
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(fromPort, port);
  // ReceiveMsg reports the source, and the destination's version.
  stack->SendTo(u, TIdBytes{9}, 0, "127.0.0.1", port);
  TIdPacketInfo info;
  // Preset to a value that should not survive, so the 0 expected below shows that ReceiveMsg
  // overwrites the field.
  info.TTL = 7;
  EXPECT_EQ(stack->ReceiveMsg(u, buffer, info), 1);
  EXPECT_EQ(info.SourceIP, "127.0.0.1");
  EXPECT_EQ(info.SourcePort, port);
  EXPECT_EQ(info.DestIPVersion, Id_IPv4);
  EXPECT_EQ(info.TTL, 0);
}

TEST_F(StackWindowsTest, AddressText) {
  uint8_t v6[16];
  // Shortened lower-case text goes in; upper-case text with every zero group written out comes
  // back.
  stack->TranslateStringToTInAddr("fe80::1:2", v6, Id_IPv6);
  EXPECT_EQ(stack->TranslateTInAddrToString(v6, Id_IPv6), "FE80:0:0:0:0:0:1:2");
  uint8_t v4[4];
  // The leading blank is accepted, and 255 is the largest value a part may have; 300 below is
  // refused.
  stack->TranslateStringToTInAddr(" 10.0.0.255", v4, Id_IPv4);
  EXPECT_EQ(stack->TranslateTInAddrToString(v4, Id_IPv4), "10.0.0.255");
  EXPECT_THROW(stack->TranslateStringToTInAddr("1.2.x.4", v4, Id_IPv4), EConvertError);
  EXPECT_THROW(stack->TranslateStringToTInAddr("1.2.3.300", v4, Id_IPv4), EConvertError);
  // Two "::" would leave open how many zero groups each one stands for.
  EXPECT_THROW(stack->TranslateStringToTInAddr("1::2::3", v6, Id_IPv6), EIdInvalidIPv6Address);
  // 9 is no version in the enumeration, which tests the branch for unsupported values.
  EXPECT_THROW(stack->TranslateTInAddrToString(v4, TIdIPVersion(9)), EIdIPVersionUnsupported);
}

TEST_F(StackWindowsTest, LocalAddressesLeaveOutTheLoopback) {
  TIdStackLocalAddressList list;
  stack->GetLocalAddressList(list);
  // A host with nothing but its loopback gives an empty list, and that passes.
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TIdStackLocalAddress& a = list.Addresses(i);
    EXPECT_NE(a.IPAddress(), "127.0.0.1");
    EXPECT_NE(a.IPAddress(), "0:0:0:0:0:0:0:1");
    if (a.IPVersion() == Id_IPv4) {
      EXPECT_TRUE(stack->IsIP(a.IPAddress())) << a.IPAddress();
    }
    EXPECT_FALSE(a.InterfaceName.empty());
    EXPECT_NE(a.InterfaceIndex, 0u) << a.InterfaceName;
    // Asks the system for the index of the same name, so a name and an index from different
    // interfaces would be noticed.
    EXPECT_EQ(a.InterfaceIndex, if_nametoindex(a.InterfaceName.c_str())) << a.InterfaceName;
  }
  String first = stack->LocalAddress();
  EXPECT_TRUE(first.empty() || stack->IsIP(first));
  if (!first.empty()) {
    // The single address and the list must agree on which one comes first.
    EXPECT_EQ(stack->LocalAddresses().Strings(0), first);
  }
}

// The list holds what `ip -o addr` shows for the interfaces other than the
// loopback, less the addresses not preferred for new connections (tentative,
// deprecated, failed duplicate detection); IPv4 with the mask of its prefix.
TEST_F(StackWindowsTest, LocalAddressesMatchIpAddr) {
  // With -o the tool prints one line per address, so each line can be parsed by itself. Its error
  // text is thrown away because the exit status below is enough.
  FILE* pipe = ::popen("ip -o addr 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> expected;
  char line[1024];
  while (::fgets(line, sizeof line, pipe)) {
    std::istringstream in(line);
    std::string index, name, family, cidr;
    in >> index >> name >> family >> cidr;
    const std::string text(line);
    if (name == "lo" || (family != "inet" && family != "inet6")) continue;
    if (text.find("tentative") != std::string::npos || text.find("deprecated") != std::string::npos ||
        text.find("dadfailed") != std::string::npos)
      continue;
    const std::string address = cidr.substr(0, cidr.find('/'));
    const int prefix = std::stoi(cidr.substr(cidr.find('/') + 1));
    // A name such as "eth0@if5" includes the linked interface after the @; only "eth0" is the
    // interface's own name.
    const std::string iface = name.substr(0, name.find('@'));
    if (family == "inet") {
      // A prefix of 24 gives FFFFFF00. Prefix 0 is handled separately because shifting a 32-bit
      // value by 32 is undefined in C++.
      const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
      in_addr m{htonl(mask)};
      expected.insert(iface + " " + address + " " + ::inet_ntoa(m));
    } else {
      in6_addr a6;
      ::inet_pton(AF_INET6, address.c_str(), &a6);
      char buf[INET6_ADDRSTRLEN];
      // Both sides pass IPv6 addresses through inet_pton and inet_ntop, so different spellings of
      // one address compare as equal.
      expected.insert(iface + " " + ::inet_ntop(AF_INET6, &a6, buf, sizeof buf));
    }
  }
  // popen succeeds even when the shell cannot find the command. Only the exit status, available
  // after reading to the end, tells that case apart.
  const int status = ::pclose(pipe);
  if (status != 0) GTEST_SKIP() << "no ip command";
  std::set<std::string> listed;
  TIdStackLocalAddressList list;
  stack->GetLocalAddressList(list);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TIdStackLocalAddress& a = list.Addresses(i);
    if (a.IPVersion() == Id_IPv4) {
      // Only the IPv4 entry class has a mask, so the version is checked before the cast.
      listed.insert(a.InterfaceName + " " + a.IPAddress() + " " +
                    static_cast<const TIdStackLocalAddressIPv4&>(a).SubNetMask);
    } else {
      // Eight groups, written out in full.
      EXPECT_EQ(std::count(a.IPAddress().begin(), a.IPAddress().end(), ':'), 7) << a.IPAddress();
      in6_addr a6;
      ASSERT_EQ(::inet_pton(AF_INET6, a.IPAddress().c_str(), &a6), 1) << a.IPAddress();
      char buf[INET6_ADDRSTRLEN];
      listed.insert(a.InterfaceName + " " + ::inet_ntop(AF_INET6, &a6, buf, sizeof buf));
    }
  }
  // Comparing sets ignores the order of the entries and reports missing and surplus addresses
  // alike.
  EXPECT_EQ(listed, expected);
}

TEST_F(StackWindowsTest, WriteChecksumStoresTheSumInNetworkOrder) {
  // An ICMP echo request (type 8, id 1, sequence 1): the words 0800 0000
  // 0001 0001 sum to 0802, whose complement F7FD goes in at offset 2.
  TIdBytes v4{8, 0, 0, 0, 0, 1, 0, 1};
  // For IPv4 the sum covers only the buffer, so no real socket is needed.
  stack->WriteChecksum(INVALID_SOCKET, v4, 2, "127.0.0.1", 0, Id_IPv4);
  EXPECT_EQ(v4, (TIdBytes{8, 0, 0xF7, 0xFD, 0, 1, 0, 1}));
  // The checksum takes two bytes, and at offset 7 of an 8-byte packet the second would lie beyond
  // the end.
  EXPECT_THROW(stack->WriteChecksum(INVALID_SOCKET, v4, 7, "127.0.0.1", 0, Id_IPv4), EAssertionFailed);
  EXPECT_THROW(stack->WriteChecksum(INVALID_SOCKET, v4, 2, "127.0.0.1", 0, TIdIPVersion(9)),
               EIdIPVersionUnsupported);

  if (!stack->SupportsIPv6()) GTEST_SKIP() << "no IPv6 on this host";
  // ICMPv6 echo request to ::1, whose source is ::1: the pseudo-header adds
  // 0001 + 0001 + length 0008 + next header 003A to 8000 0000 0001 0001 (the
  // old checksum bytes count as 0): 8046, complement 7FB9.
  TIdBytes v6{128, 0, 0xAA, 0xBB, 0, 1, 0, 1};
  stack->WriteChecksum(INVALID_SOCKET, v6, 2, "::1", 0, Id_IPv6);
  EXPECT_EQ(v6, (TIdBytes{128, 0, 0x7F, 0xB9, 0, 1, 0, 1}));
}

TEST_F(StackWindowsTest, SupportsIPv4AndKeepAlive) {
  EXPECT_TRUE(stack->SupportsIPv4());
  TIdStackSocketHandle h = NewTcp();
  stack->SetKeepAliveValues(h, true, 30000, 5000);
  int32_t on = 0;
  stack->GetSocketOption(h, Id_SOL_SOCKET, Id_SO_KEEPALIVE, on);
  EXPECT_EQ(on, 1);
  int32_t idle = 0;
  stack->GetSocketOption(h, Id_IPPROTO_TCP, Id_TCP_KEEPIDLE, idle);
  // The call takes milliseconds while TCP_KEEPIDLE counts seconds, so 30000 becomes 30.
  EXPECT_EQ(idle, 30);
  stack->SetKeepAliveValues(h, false, 0, 0);
  stack->GetSocketOption(h, Id_SOL_SOCKET, Id_SO_KEEPALIVE, on);
  EXPECT_EQ(on, 0);
}

TEST_F(StackWindowsTest, SocketListSetOperations) {
  TIdSocketListWindows list;
  // The numbers are not open sockets; the list only stores them. It holds 64 entries, so the 65th
  // has to raise.
  for (TIdStackSocketHandle h = 1; h <= 64; ++h) list.Add(h);
  try {
    list.Add(65);
    FAIL();
  } catch (const EIdStackSetSizeExceeded& e) {
    EXPECT_EQ(e.Message(), "Set Size Exceeded.");
  }
  // With 64 entries the valid positions are 0 to 63, so 64 and -1 are the nearest wrong ones.
  EXPECT_THROW(list.GetItem(64), EIdStackSetSizeExceeded);
  EXPECT_THROW(list.GetItem(-1), EIdStackSetSizeExceeded);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  list.Add(10);
  list.Add(20);
  list.Add(30);
  list.Remove(10);  // the last one takes the freed place
  EXPECT_EQ(list.Count(), 2);
  // Trace: 10, 20, 30 without 10 becomes 30, 20. Positions may change on removal, so a loop that
  // removes while counting upwards would skip an entry.
  EXPECT_EQ(list.GetItem(0), 30u);
  EXPECT_EQ(list.GetItem(1), 20u);
  // Removing a handle that is not in the list does nothing and raises no error.
  list.Remove(99);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_TRUE(list.ContainsSocket(20));
  EXPECT_FALSE(list.ContainsSocket(10));
  std::unique_ptr<TIdSocketList> copy(list.Clone());
  EXPECT_EQ(copy->Count(), 2);
  EXPECT_EQ(copy->GetItem(0), 30u);
}

TEST_F(StackWindowsTest, ServeFileSendsAWholeFileAndSurvivesAResetPeer) {
  // The tests below call through this hook, so it must first point to the implementation they are
  // meant to check.
  ASSERT_EQ(ServeFileHook, &TransmitFileToSocket);
  // A writable array, because mkstemp replaces the six X with the name it chose.
  char path[] = "/tmp/nyx_serve_fileXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  String content(300000, 'a');
  // A repeating alphabet makes a lost or misplaced block visible, which 300000 equal letters would
  // not.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  close(fd);

  TIdPort port;
  TIdStackSocketHandle listener = Listen(Id_IPv4, port);
  TIdStackSocketHandle client = NewTcp();
  stack->Connect(client, "127.0.0.1", port);
  String ip;
  TIdPort p;
  TIdStackSocketHandle server = stack->Accept(listener, ip, p);
  open.push_back(server);
  String received;
  // The client must read while the file is being sent. In one thread the socket buffers could fill
  // up and the sending would wait forever.
  std::thread reader([&] {
    TIdBytes buffer(65536);
    int32_t n;
    while ((n = stack->Receive(client, buffer)) > 0) received.append(buffer.begin(), buffer.begin() + n);
  });
  EXPECT_EQ(ServeFileHook(server, path), content.size());
  EXPECT_EQ(ServeFileHook(server, "/tmp/nyx-no-such-file"), 0u);
  // Ends the stream, which lets the reader's loop finish. Joining before this would hang, and
  // received may only be read after the join.
  stack->Disconnect(server);
  Forget(server);
  reader.join();
  EXPECT_EQ(received, content);

  // A peer that reset: the sending fails (0), and no SIGPIPE ends the process.
  TIdStackSocketHandle c2 = NewTcp();
  stack->Connect(c2, "127.0.0.1", port);
  TIdStackSocketHandle s2 = stack->Accept(listener, ip, p);
  open.push_back(s2);
  // Makes the next Disconnect send a reset instead of an orderly end.
  stack->SetLingerState(0);
  stack->Disconnect(c2);
  Forget(c2);
  // Without this wait the first send could leave before the reset arrived and would seem to
  // succeed.
  ASSERT_TRUE(loopback::WaitReadable(s2)) << "the reset arrives";
  EXPECT_EQ(ServeFileHook(s2, path), 0u);
  // The second call matters: the first may use up the pending reset error, and writing to the dead
  // socket after that is what raises SIGPIPE on POSIX systems.
  EXPECT_EQ(ServeFileHook(s2, path), 0u);
  unlink(path);
}

TEST_F(StackWindowsTest, SelectReadListAndClassSelect) {
  TIdPort port;
  TIdStackSocketHandle listener = Listen(Id_IPv4, port);
  std::unique_ptr<TIdSocketList> list(TIdSocketList::CreateSocketList());
  list->Add(listener);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(list->SelectRead(0));
  // The limit is very generous, so a busy machine does not fail the test while a wait without end
  // would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "0 must not wait";
  TIdStackSocketHandle client = NewTcp();
  stack->Connect(client, "127.0.0.1", port);
  TIdSocketList* ready = nullptr;
  // A connection waiting to be accepted makes a listener readable. The call creates the result
  // list and the caller must free it.
  ASSERT_TRUE(list->SelectReadList(ready, -2));
  std::unique_ptr<TIdSocketList> owned(ready);
  EXPECT_EQ(ready->Count(), 1);
  EXPECT_TRUE(ready->ContainsSocket(listener));
  std::unique_ptr<TIdSocketList> writable(TIdSocketList::CreateSocketList());
  writable->Add(client);
  // Lists that are not of interest may be null. The list passed in is also the result, so
  // afterwards it is checked for the handles that are ready.
  EXPECT_TRUE(TIdSocketList::Select(nullptr, writable.get(), nullptr, 1000));
  EXPECT_TRUE(writable->ContainsSocket(client));
}

}  // namespace
}  // namespace nyx

namespace nyx {
namespace {

TEST(StackWindowsSetUp, MissingSocketLibraryRaisesStackInitializationFailed) {
  // Another holder of the stack would keep the library loaded, and the failure below could not be
  // provoked.
  ASSERT_EQ(StackInstance(), nullptr);
  // The library has to be unloaded first, or the next use would find it already there and never
  // try to load it.
  UnloadWinsock();
  UnregisterBuiltinModule(&WinsockBuiltinModule());  // "WS2_32.DLL" now goes to dlopen and is not found
  try {
    TIdStack::IncUsage();
    FAIL() << "stack created";
  } catch (const EIdStackInitializationFailed& e) {
    EXPECT_EQ(e.Message(),
              "Error on loading Winsock2 library (WS2_32.DLL): The specified module could not be found.");
    // The cause of the failed load is kept as the nested exception.
    EXPECT_TRUE(e.InnerException() != nullptr);
  }
  // Put back before the remaining checks, because the final IncUsage needs the module.
  RegisterBuiltinModule(&WinsockBuiltinModule());
  // A failed start must not count as a use; otherwise the next IncUsage would assume that a stack
  // exists.
  EXPECT_EQ(TIdStack::UsageCount(), 0u);
  EXPECT_EQ(StackInstance(), nullptr);
  TIdStack::IncUsage();  // and it works again once the library is there
  EXPECT_NE(StackInstance(), nullptr);
  TIdStack::DecUsage();
}

}  // namespace
}  // namespace nyx
