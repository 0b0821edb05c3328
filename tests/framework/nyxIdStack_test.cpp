/*
 * Tests the socket stack singleton and its helpers: error texts, address parsing, host lookup,
 * checksums, byte order and the usage count behind the shared instance. Tests built on the fixture
 * take one usage count before the body and give it back afterwards, so they work on a live
 * instance. The singleton tests do without the fixture because they assert on the count itself;
 * they expect it at 0 on entry and leave it at 0. The address list test at the end needs no stack
 * at all.
 */
#include "framework/nyxIdStack.h"

#include <gtest/gtest.h>

#include "framework/nyxIdStackWindows.h"

namespace nyx {
namespace {

// Holds a usage count on the stack for the test.
class StackTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, so the count taken
  // is given back in that case too.
  void SetUp() override {
    TIdStack::IncUsage();
    stack = StackInstance();
    ASSERT_NE(stack, nullptr);
  }
  void TearDown() override { TIdStack::DecUsage(); }
  TIdStack* stack = nullptr;
};

TEST_F(StackTest, ErrorMessagesFollowTheTable) {
  // The expected text is the prefix with the code, a CRLF, then the table's entry exactly as it
  // stands: 10066 has no closing full stop. A code without an entry, 12345, still gets the prefix
  // and the CRLF.
  struct Case {
    int32_t code;
    const char* message;
  } cases[] = {
      {10061, "Socket Error # 10061\r\nConnection refused."},
      {10054, "Socket Error # 10054\r\nConnection reset by peer."},
      {10035, "Socket Error # 10035\r\nOperation would block."},
      {10066, "Socket Error # 10066\r\nDirectory not empty"},
      {11001, "Socket Error # 11001\r\nHost not found."},
      {12345, "Socket Error # 12345\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(stack->WSTranslateSocketErrorMsg(c.code), c.message) << c.code;
}

// The code picks the exception class: 10038 has a class of its own, while 10054 raises the base
// class. Catching the base by reference covers both, and ClassName() tells them apart.
TEST_F(StackTest, RaiseSocketErrorCarriesTheCode) {
  try {
    stack->RaiseSocketError(10038);
    FAIL();
  } catch (const EIdSocketError& e) {  // EIdNotASocket is caught as a socket error
    EXPECT_EQ(e.ClassName(), "EIdNotASocket");
    EXPECT_EQ(e.LastError(), 10038);
    EXPECT_EQ(e.Message(), "Socket Error # 10038\r\nSocket operation on non-socket.");
  }
  try {
    stack->RaiseSocketError(10054);
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ClassName(), "EIdSocketError");
    EXPECT_EQ(e.LastError(), 10054);
  }
}

TEST_F(StackTest, WhatNamesTheSystemsErrorAndTheAddress) {
  struct Case {
    int32_t code;
    const char* name;
  } cases[] = {
      {10061, "(ECONNREFUSED)"},
      {10048, "(EADDRINUSE)"},
      {10038, "(ENOTSOCK)"},
      {11001, "(EAI_NONAME: Name or service not known)"},  // the resolver's own name and text
      {12345, ""},                                         // nothing the system knows
  };
  // The (EAI_NONAME) text is the C library's own wording, so this row depends on the library the
  // test runs with.
  for (const Case& c : cases) EXPECT_EQ(SocketErrorName(c.code), c.name) << c.code;
  try {
    stack->RaiseSocketErrorFor(10061, SocketAddressText("::1", 8080));
    FAIL();
  } catch (const EIdSocketError& e) {
    // Message() keeps the two-line table text, while what() builds one line for logs: the CRLF
    // becomes a space, the full stop goes, and the system's name and the address follow. The
    // brackets keep the IPv6 colons apart from the port.
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
    EXPECT_STREQ(e.what(), "Socket Error # 10061 Connection refused (ECONNREFUSED) [::1]:8080");
  }
  try {
    stack->RaiseSocketError(12345);
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_STREQ(e.what(), "Socket Error # 12345\r\n") << "nothing to add: the text as it is";
  }
}

TEST_F(StackTest, CheckForSocketErrorReturnsIgnoredCodes) {
  // The last error has to be set before the call, since a result of -1 is judged by it. An ignored
  // code is returned in place of -1; results such as 5 and 0 come back unchanged.
  stack->WSSetLastError(WSAEWOULDBLOCK);
  EXPECT_EQ(stack->CheckForSocketError(-1, {WSAEWOULDBLOCK}), WSAEWOULDBLOCK);
  EXPECT_EQ(stack->CheckForSocketError(5, {WSAEWOULDBLOCK}), 5);
  EXPECT_EQ(stack->CheckForSocketError(0), 0);
  stack->WSSetLastError(WSAECONNRESET);
  EXPECT_THROW(stack->CheckForSocketError(-1, {WSAEWOULDBLOCK}), EIdSocketError);
  EXPECT_THROW(stack->CheckForSocketError(-1), EIdSocketError);
}

TEST_F(StackTest, IsIP) {
  // Accepted texts have exactly four decimal parts of 0 to 255. The rejected ones have too few or
  // too many parts, a part of 256, an empty part after the last dot, letters, or nothing.
  struct Case {
    const char* text;
    bool ip;
  } cases[] = {{"192.168.0.1", true}, {"0.0.0.0", true},  {"255.255.255.255", true}, {"192.168.0", false},
               {"1.2.3.4.5", false},  {"256.1.1.1", false}, {"1.2.3.", false},        {"a.b.c.d", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(stack->IsIP(c.text), c.ip) << c.text;
}

TEST_F(StackTest, ResolveHostKeepsLiteralsAndLocalhostWithoutLookup) {
  EXPECT_EQ(stack->ResolveHost("localhost", Id_IPv4), "127.0.0.1");
  EXPECT_EQ(stack->ResolveHost("LocalHost", Id_IPv4), "127.0.0.1");
  EXPECT_EQ(stack->ResolveHost("LOCALHOST", Id_IPv6), "::1");
  EXPECT_EQ(stack->ResolveHost("10.1.2.3", Id_IPv4), "10.1.2.3");
  // IPv6 literals come back as eight upper-case groups without leading zeros. In 2001:db8::ab:0
  // four groups are written, so "::" stands for four zero groups. The name localhost yields the
  // short "::1" instead, so the two forms do not compare equal as strings.
  EXPECT_EQ(stack->ResolveHost("fe80::1", Id_IPv6), "FE80:0:0:0:0:0:0:1");
  EXPECT_EQ(stack->ResolveHost("::1", Id_IPv6), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(stack->ResolveHost("2001:db8::ab:0", Id_IPv6), "2001:DB8:0:0:0:0:AB:0");
  EXPECT_THROW(stack->ResolveHost("x", TIdIPVersion(7)), EIdIPVersionUnsupported);
}

TEST_F(StackTest, LookupOfLocalhostAndOfAnUnknownHost) {
  EXPECT_EQ(stack->LookupHostAddress("localhost", Id_IPv4), "127.0.0.1");
  try {
    // The .invalid domain is reserved and has no hosts. The exact code and text also need a
    // resolver that answers "no such name"; a temporary lookup failure would be reported
    // differently.
    stack->ResolveHost("nyx-no-such-host.invalid", Id_IPv4);
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 11001);
    EXPECT_EQ(e.Message(), "Socket Error # 11001\r\nHost not found.");
    EXPECT_STREQ(e.what(),
                 "Socket Error # 11001 Host not found (EAI_NONAME: Name or service not known) nyx-no-such-host.invalid");
  }
  EXPECT_THROW(stack->LookupHostAddress("nyx-no-such-host.invalid", Id_IPv6), EIdSocketError);
}

TEST_F(StackTest, MulticastGroups) {
  EXPECT_TRUE(stack->IsValidIPv4MulticastGroup("224.0.0.1"));
  EXPECT_TRUE(stack->IsValidIPv4MulticastGroup("239.255.255.250"));
  EXPECT_FALSE(stack->IsValidIPv4MulticastGroup("240.0.0.1"));
  EXPECT_FALSE(stack->IsValidIPv4MulticastGroup("10.0.0.1"));
  EXPECT_TRUE(stack->IsValidIPv6MulticastGroup("ff02::1"));
  EXPECT_FALSE(stack->IsValidIPv6MulticastGroup("fe80::1"));
  EXPECT_FALSE(stack->IsValidIPv6MulticastGroup("not an address"));
}

// The sum runs over little-endian 16-bit words, folds the carry back in and is inverted. For the
// eight bytes: 0100 + 03F2 + F5F4 + F7F6 = 1F2DC, folded to F2DD, inverted to 0D22. No data sums
// to 0, hence FFFF.
TEST_F(StackTest, CalcCheckSum) {
  EXPECT_EQ(stack->CalcCheckSum({}), 0xFFFF);
  // RFC 1071's example: checksum 220D in network order, which a little-endian
  // store of the returned 0D22 writes as the bytes 22 0D.
  EXPECT_EQ(stack->CalcCheckSum({0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}), 0x0D22);
  EXPECT_EQ(stack->CalcCheckSum({0x01}), 0xFFFE) << "an odd byte is a low byte";
}

// The literal results assume a little-endian host, where conversion reverses the bytes. The casts
// select the overload by width.
TEST_F(StackTest, ByteOrder) {
  EXPECT_EQ(stack->HostToNetwork(uint16_t(0x1234)), 0x3412);
  EXPECT_EQ(stack->HostToNetwork(uint32_t(0x12345678)), 0x78563412u);
  EXPECT_EQ(stack->HostToNetwork(uint64_t(0x0102030405060708)), 0x0807060504030201u);
  EXPECT_EQ(stack->NetworkToHost(stack->HostToNetwork(uint64_t(0x0102030405060708))), 0x0102030405060708u);
  // The address overload converts in place: each 16-bit group is swapped, but the groups keep
  // their order.
  TIdIPv6Address a{0x0102, 0, 0, 0, 0, 0, 0, 0xFF00};
  stack->HostToNetwork(a);
  EXPECT_EQ(a[0], 0x0201);
  EXPECT_EQ(a[7], 0x00FF);
}

TEST(StackSingleton, FirstUserCreatesTheStackAndLastFreesIt) {
  ASSERT_EQ(StackInstance(), nullptr);
  TIdStack::IncUsage();
  TIdStack* first = StackInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ClassName(), "TIdStackWindows");
  TIdStack::IncUsage();
  TIdStack::DecUsage();
  // The second user shared the instance, and its release did not free it: the count only went from
  // 2 back to 1.
  EXPECT_EQ(StackInstance(), first);
  TIdStack::DecUsage();
  EXPECT_EQ(StackInstance(), nullptr);
  EXPECT_EQ(TIdStack::UsageCount(), 0u);
  TIdStack::DecUsage();  // a count of 0 stays 0
  EXPECT_EQ(TIdStack::UsageCount(), 0u);
  TIdStack::IncUsage();
  EXPECT_NE(StackInstance(), nullptr);
  TIdStack::DecUsage();
}

TEST(StackSingleton, UndefinedStackClassRaises) {
  TIdStackClass saved = GStackClass;
  GStackClass = nullptr;
  try {
    TIdStack::IncUsage();
    FAIL();
  } catch (const EIdStackError& e) {
    EXPECT_EQ(e.Message(), "Stack Class is undefined.");
  }
  // The class must be put back, or later tests could not create a stack. The failed IncUsage must
  // not leave a count behind either.
  GStackClass = saved;
  EXPECT_EQ(TIdStack::UsageCount(), 0u);
}

TEST(LocalAddressList, IndexOfIP) {
  TIdStackLocalAddressList list;
  list.Add(std::make_unique<TIdStackLocalAddressIPv4>("255.255.255.0", "192.168.1.5"));
  list.Add(std::make_unique<TIdStackLocalAddressIPv6>("FE80:0:0:0:0:0:0:1"));
  EXPECT_EQ(list.Count(), 2);
  // Without a version the search covers both kinds of address; with one, an equal text of the
  // other kind is not a match and gives -1.
  EXPECT_EQ(list.IndexOfIP("FE80:0:0:0:0:0:0:1"), 1);
  EXPECT_EQ(list.IndexOfIP("192.168.1.5", Id_IPv6), -1);
  EXPECT_EQ(list.IndexOfIP("192.168.1.5", Id_IPv4), 0);
  // The downcast is valid because the IPv4 entry was added first, and the list keeps the order of
  // adding.
  EXPECT_EQ(static_cast<TIdStackLocalAddressIPv4&>(list.Addresses(0)).SubNetMask, "255.255.255.0");
  EXPECT_THROW(list.Addresses(2), EAssertionFailed);
}

}  // namespace
}  // namespace nyx
