/*
 * Checks how the socket option objects copy themselves, and how connections and components count
 * references, lock and go away. For the options, overloaded Describe functions turn an object into
 * a list of "Name=value" texts, the Fill functions set its properties, and a copy is judged by
 * comparing two such lists. The connection tests use a small subclass that reports its detach and
 * its destruction to a Tally, which outlives it and can be read after the memory is gone. The
 * component tests reuse that connection and depend on a program-wide main loop flag, which they
 * put back afterwards.
 */
#include "toolkit/nyxSocket_Classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Owned.h"
#include "platform/Threads.h"
#include "toolkit/OptionTestSupport.h"
#include "toolkit/nyxTCP_Classes.h"

using namespace nyx;
using namespace nyx::test;

namespace {

using nyx::test::Describe;

Props Describe(const TnyxSocketKeepAlive& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  Add(p, "Interval", o.Interval);
  Add(p, "Time", o.Time);
  return p;
}

Props Describe(const TnyxSocketLogFile& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  Add(p, "FileName", o.FileName);
  return p;
}

Props Describe(const TnyxSocketThrottle& o) {
  Props p;
  Add(p, "BitsPerSec", o.BitsPerSec);
  Add(p, "Enabled", o.Enabled);
  return p;
}

Props Describe(const TnyxSocketSChannel_Options& o) {
  Props p;
  Add(p, "CertStoreName", o.CertStoreName);
  Add(p, "CertStorePath", o.CertStorePath);
  Add(p, "CertHash", o.CertHash);
  Add(p, "CipherList", o.CipherList);
  return p;
}

// The cast picks the overload for the base class; without it the call would come straight back
// here and never end. The order of the parts matters, because the defaults test compares the whole
// list entry by entry.
Props Describe(const TnyxSocketTLS_Options& o) {
  Props p = Describe(static_cast<const TnyxSocketTLS_Options_Base&>(o));
  Add(p, "ALPNProtocols", *o.ALPNProtocols());
  Add(p, "IOHandler", o.IOHandler);
  Append(p, Describe(*o.OpenSSL_Options()));
  Append(p, Describe(*o.SChannel_Options()));
  return p;
}

Props Describe(const TnyxSocketProxy_Options& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  Add(p, "Host", o.Host);
  Add(p, "Password", o.Password);
  Add(p, "Port", o.Port);
  Add(p, "ProxyType", o.ProxyType);
  Add(p, "Username", o.Username);
  return p;
}

Props Describe(const TnyxSSL_Verify_Certificate_Options& o) {
  Props p;
  Add(p, "FailIfNoCertificate", o.FailIfNoCertificate);
  Add(p, "VerifyClientOnce", o.VerifyClientOnce);
  return p;
}

// Describe is overloaded, so its bare name cannot be passed where a template has to deduce the
// function's type. DescribeAs<T> names exactly one function, and with a base class as T it also
// serves objects of derived classes.
template <class T>
Props DescribeAs(const T& o) {
  return Describe(o);
}

// Each value differs from the default that the first test expects (scsnMY, scspStoreCurrentUser
// and two empty texts), so a property that Assign forgot shows up as a difference.
void FillSChannel(TnyxSocketSChannel_Options& o) {
  o.CertStoreName = scsnCA;
  o.CertStorePath = scspStoreLocalMachine;
  o.CertHash = "ABCDEF";
  o.CipherList = "AES";
}

void FillTLS(TnyxSocketTLS_Options& o) {
  FillTLSBase(o);
  o.ALPNProtocols()->SetCommaText("h2,http/1.1");
  o.IOHandler = iohSChannel;
  FillOpenSSL(*o.OpenSSL_Options());
  FillSChannel(*o.SChannel_Options());
}

}  // namespace

TEST(SocketOptions, DefaultsAfterConstruction) {
  TnyxSocketOpenSSL_Options openSSL;
  TnyxSocketTLS_Options tls;
  const Props none;
  struct Row {
    const char* Class;
    Props Actual;
    Props Expected;
  };
  // Each row keeps only the texts, so the temporary option objects may go as soon as Describe
  // returns. UnixSymLinks has a row of its own because the OpenSSL description has just three
  // entries and leaves it out.
  const Row rows[] = {
      {"TnyxSocketKeepAlive", Describe(TnyxSocketKeepAlive()), {"Enabled=false", "Interval=0", "Time=0"}},
      {"TnyxSocketLogFile", Describe(TnyxSocketLogFile()), {"Enabled=false", "FileName=''"}},
      {"TnyxSocketThrottle", Describe(TnyxSocketThrottle()), {"BitsPerSec=0", "Enabled=false"}},
      {"TnyxSocketOpenSSL_Options", Describe(openSSL),
       {"APIVersion=oslAPI_1_0", "LibPathCustom=''", "LibPath=oslpNone"}},
      {"TnyxSocketOpenSSL_Options.UnixSymLinks", {Text(openSSL.UnixSymLinks)}, {"oslsSymLinksDefault"}},
      {"TnyxSocketSChannel_Options", Describe(TnyxSocketSChannel_Options()),
       {"CertStoreName=scsnMY", "CertStorePath=scspStoreCurrentUser", "CertHash=''", "CipherList=''"}},
      {"TnyxSocketTLS_Options",
       Describe(tls),
       {"CertFile=''", "KeyFile=''", "Password=''", "RootCertFile=''", "VerifyCertificate=false", "VerifyDepth=0",
        "Version=tlsUndefined", "ALPNProtocols=[]", "IOHandler=iohOpenSSL", "APIVersion=oslAPI_1_0",
        "LibPathCustom=''", "LibPath=oslpNone", "CertStoreName=scsnMY", "CertStorePath=scspStoreCurrentUser",
        "CertHash=''", "CipherList=''"}},
      {"TnyxSocketProxy_Options", Describe(TnyxSocketProxy_Options()),
       {"Enabled=false", "Host=''", "Password=''", "Port=0", "ProxyType=pxyHTTP", "Username=''"}},
      {"TnyxSSL_Verify_Certificate_Options", Describe(TnyxSSL_Verify_Certificate_Options()),
       {"FailIfNoCertificate=false", "VerifyClientOnce=false"}},
      {"TnyxTCPWatchDog_Options", Describe(TnyxTCPWatchDog_Options()), {"Attempts=0", "Enabled=false", "Interval=60"}},
  };
  for (const Row& row : rows) EXPECT_EQ(row.Actual, row.Expected) << row.Class;
  // The lists above show property values but not the class of the object that holds them, so the
  // names of the owned objects' classes are checked separately.
  EXPECT_EQ(tls.OpenSSL_Options()->ClassName(), "TnyxOpenSSLClient_Options");
  EXPECT_EQ(tls.SChannel_Options()->ClassName(), "TnyxSChannelClient_Options");
}

TEST(SocketOptions, AssignCopiesEveryListedProperty) {
  ExpectAssignCopiesAll<TnyxSocketKeepAlive>([](auto& o) { o.Enabled = true, o.Interval = 5, o.Time = 7; },
                                             DescribeAs<TnyxSocketKeepAlive>);
  ExpectAssignCopiesAll<TnyxSocketLogFile>([](auto& o) { o.Enabled = true, o.FileName = "x.log"; },
                                           DescribeAs<TnyxSocketLogFile>);
  ExpectAssignCopiesAll<TnyxSocketThrottle>([](auto& o) { o.BitsPerSec = 800, o.Enabled = true; },
                                            DescribeAs<TnyxSocketThrottle>);
  ExpectAssignCopiesAll<TnyxSocketOpenSSL_Options>(FillOpenSSL, DescribeAs<TnyxSocketOpenSSL_Options>);
  ExpectAssignCopiesAll<TnyxSocketSChannel_Options>(FillSChannel, DescribeAs<TnyxSocketSChannel_Options>);
  ExpectAssignCopiesAll<TnyxSocketTLS_Options_Base>(FillTLSBase, DescribeAs<TnyxSocketTLS_Options_Base>);
  ExpectAssignCopiesAll<TnyxSocketTLS_Options>(FillTLS, DescribeAs<TnyxSocketTLS_Options>);
  ExpectAssignCopiesAll<TnyxSocketProxy_Options>(
      [](auto& o) {
        o.Enabled = true, o.Host = "proxy", o.Password = "pw", o.Port = 3128, o.ProxyType = pxySocks5;
        o.Username = "me";
      },
      DescribeAs<TnyxSocketProxy_Options>);
  ExpectAssignCopiesAll<TnyxSSL_Verify_Certificate_Options>(
      [](auto& o) { o.FailIfNoCertificate = true, o.VerifyClientOnce = true; },
      DescribeAs<TnyxSSL_Verify_Certificate_Options>);
  ExpectAssignCopiesAll<TnyxTCPWatchDog_Options>([](auto& o) { o.Attempts = 3, o.Enabled = true, o.Interval = 5; },
                                                 DescribeAs<TnyxTCPWatchDog_Options>);
  // The TCP-level links copy through their socket-level class.
  ExpectAssignCopiesAll<TnyxTCPTLS_Options>(FillTLS, DescribeAs<TnyxSocketTLS_Options>);
  // Described through the socket-level class: an overload for the TCP-level link is not needed, as
  // the link converts to its base.
  ExpectAssignCopiesAll<TnyxTCPProxy_Options>([](auto& o) { o.Enabled = true, o.Host = "h", o.Password = "p",
                                                            o.Port = 1, o.ProxyType = pxySocks4,
                                                            o.Username = "u"; },
                                              DescribeAs<TnyxSocketProxy_Options>);
}

TEST(SocketOptions, OpenSSLAssignLeavesUnixSymLinks) {
  TnyxSocketOpenSSL_Options src;
  FillOpenSSL(src);
  TnyxSocketOpenSSL_Options dst;
  // A value other than the default, so that the last check can tell a kept value from one that was
  // reset. The comparison of descriptions cannot notice it, since UnixSymLinks is not part of
  // them.
  dst.UnixSymLinks = oslsSymLinksLoad;
  dst.Assign(&src);
  EXPECT_EQ(Describe(dst), Describe(src));
  EXPECT_EQ(dst.UnixSymLinks, oslsSymLinksLoad);

  // Inside the TLS options too.
  TnyxSocketTLS_Options tlsSrc, tlsDst;
  FillTLS(tlsSrc);
  tlsDst.Assign(&tlsSrc);
  // tlsDst was never given a value here, so it must still have the one from its construction,
  // whatever FillTLS put into the source.
  EXPECT_EQ(tlsDst.OpenSSL_Options()->UnixSymLinks, oslsSymLinksDefault);
}

TEST(SocketOptions, OwnedObjectsAreCopiedIntoNeverReplaced) {
  TnyxSocketTLS_Options src, dst;
  FillTLS(src);
  // Callers may hold on to these pointers. They are noted before Assign, which has to write into
  // the existing objects; putting new ones in their place would leave such callers with dangling
  // pointers.
  TStringList* alpn = dst.ALPNProtocols();
  TnyxOpenSSLClient_Options* openSSL = dst.OpenSSL_Options();
  TnyxSChannelClient_Options* sChannel = dst.SChannel_Options();

  dst.Assign(&src);
  EXPECT_EQ(dst.ALPNProtocols(), alpn);
  EXPECT_EQ(dst.OpenSSL_Options(), openSSL);
  EXPECT_EQ(dst.SChannel_Options(), sChannel);
  EXPECT_NE(dst.ALPNProtocols(), src.ALPNProtocols());

  TnyxSocketTLS_Options other;
  TStringList lines{"h2"};
  // lines is a local variable, so the setter has to copy its text. Were its address kept, the
  // options would point to a dead object after this test.
  other.SetALPNProtocols(lines);
  other.SetOpenSSL_Options(*src.OpenSSL_Options());
  other.SetSChannel_Options(*src.SChannel_Options());
  EXPECT_EQ(other.ALPNProtocols()->CommaText(), "h2");
  EXPECT_NE(other.ALPNProtocols(), &lines);
  EXPECT_EQ(Describe(*other.OpenSSL_Options()), Describe(*src.OpenSSL_Options()));
  EXPECT_NE(other.OpenSSL_Options(), src.OpenSSL_Options());
  EXPECT_EQ(Describe(*other.SChannel_Options()), Describe(*src.SChannel_Options()));

  // Assigning an object to itself keeps what it holds.
  dst.Assign(&dst);
  // The source and the target are one object here. A copy that emptied the target list before
  // reading the source would lose both ALPN entries, and this comparison would show it.
  EXPECT_EQ(Describe(dst), Describe(src));
}

TEST(SocketOptions, BaseAndDerivedClassesCopyWhatTheBaseHolds) {
  // A TLS-options base object into the full TLS options: only the seven.
  TnyxSocketTLS_Options_Base base;
  FillTLSBase(base);
  TnyxSocketTLS_Options tls;
  // Filled beforehand, so that the checks below can tell "left alone" from "cleared": a base
  // object has no ALPN list to offer, and the one in tls must stay as it is.
  tls.ALPNProtocols()->Add("h2");
  tls.Assign(&base);
  EXPECT_EQ(Describe(static_cast<const TnyxSocketTLS_Options_Base&>(tls)), Describe(base));
  EXPECT_EQ(tls.ALPNProtocols()->CommaText(), "h2");
  EXPECT_EQ(tls.IOHandler, iohOpenSSL);

  // The full options into a base object: the seven.
  TnyxSocketTLS_Options full;
  FillTLS(full);
  TnyxSocketTLS_Options_Base plain;
  plain.Assign(&full);
  EXPECT_EQ(Describe(plain), Describe(static_cast<const TnyxSocketTLS_Options_Base&>(full)));

  // A socket-level object into its TCP-level link and back.
  TnyxSocketKeepAlive socketLevel;
  socketLevel.Enabled = true;
  TnyxTCPKeepAlive tcpLevel;
  tcpLevel.Assign(&socketLevel);
  EXPECT_TRUE(tcpLevel.Enabled);
  // Changed on the TCP-level object only, so the 4 found in socketLevel below can have come from
  // nowhere but the copy back.
  tcpLevel.Time = 4;
  socketLevel.Assign(&tcpLevel);
  EXPECT_EQ(socketLevel.Time, 4);
}

TEST(SocketOptions, UnrelatedClassRaisesTheConversionError) {
  // The first type is also the one described. The pairs are classes of which neither derives from
  // the other, so there is no common set of properties to copy.
  ExpectConversionError<TnyxSocketKeepAlive, TnyxSocketThrottle>(DescribeAs<TnyxSocketKeepAlive>);
  ExpectConversionError<TnyxSocketLogFile, TnyxSocketKeepAlive>(DescribeAs<TnyxSocketLogFile>);
  ExpectConversionError<TnyxSocketThrottle, TnyxSocketLogFile>(DescribeAs<TnyxSocketThrottle>);
  ExpectConversionError<TnyxSocketOpenSSL_Options, TnyxSocketSChannel_Options>(
      DescribeAs<TnyxSocketOpenSSL_Options>);
  ExpectConversionError<TnyxSocketSChannel_Options, TnyxSocketOpenSSL_Options>(
      DescribeAs<TnyxSocketSChannel_Options>);
  ExpectConversionError<TnyxSocketTLS_Options, TnyxSocketProxy_Options>(DescribeAs<TnyxSocketTLS_Options>);
  ExpectConversionError<TnyxSocketProxy_Options, TStringList>(DescribeAs<TnyxSocketProxy_Options>);
  ExpectConversionError<TnyxSSL_Verify_Certificate_Options, TnyxTCPWatchDog_Options>(
      DescribeAs<TnyxSSL_Verify_Certificate_Options>);
  ExpectConversionError<TnyxTCPWatchDog_Options, TnyxTCPKeepAlive>(DescribeAs<TnyxTCPWatchDog_Options>);

  TnyxSocketKeepAlive keepAlive;
  try {
    keepAlive.Assign(nullptr);
    ADD_FAILURE() << "no error for a missing source";
  } catch (const EConvertError& e) {
    // With no source there is no class to name, so the message says "a nil" in its place; the
    // target is still named by its own class.
    EXPECT_EQ(e.Message(), "Cannot assign a nil to a TnyxSocketKeepAlive");
  }
}

// ---- connection ------------------------------------------------------------------------

namespace {

// The counts live outside the connection because they are read after it has been deleted. They are
// atomic because the connection may be freed and destroyed on different threads.
struct Tally {
  std::atomic<int> Detached{0};
  std::atomic<int> Destroyed{0};
};

// The transport getters the base leaves abstract, and counters for the two
// steps of its end.
class TestConnection : public TnyxSocketConnection {
 public:
  explicit TestConnection(Tally& tally, bool failDetach = false) : FTally(tally), FFailDetach(failDetach) {}
  ~TestConnection() override { FTally.Destroyed.fetch_add(1); }
  // Tied to Freed, so a holder that still reads the connection after Free sees it as inactive.
  bool Active() override { return !Freed(); }
  String IP() override { return "127.0.0.1"; }
  String LocalIP() override { return "127.0.0.1"; }
  int32_t LocalPort() override { return 5422; }
  int32_t Port() override { return 40000; }
  TwsIPVersion IPVersion() override { return ipV4; }
  void Received(int64_t n) { AddRecBytes(n); }
  void Sent(int64_t n) { AddSendBytes(n); }

 protected:
  // Runs as part of Free, before the memory goes and possibly while others still hold the
  // connection. The count is raised before the throw, so a detach that fails is counted as well.
  void BeforeDestruction() override {
    FTally.Detached.fetch_add(1);
    if (FFailDetach) throw EInvalidOperation("detach failed");
  }

 private:
  Tally& FTally;
  bool FFailDetach;
};

// A GUID is usually written with 36 characters; without its four hyphens 32 hex digits remain.
// Lower-case digits are refused too.
bool IsUpperHexGuid(const String& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

TEST(SocketConnection, GuidIsMadeOnceAndDiffersBetweenConnections) {
  Tally tally;
  TOwned<TestConnection> a(new TestConnection(tally));
  TOwned<TestConnection> b(new TestConnection(tally));
  String first = a->Guid();
  EXPECT_TRUE(IsUpperHexGuid(first)) << first;
  EXPECT_EQ(a->Guid(), first);
  EXPECT_NE(b->Guid(), first);

  // First reads racing on several threads all see one value.
  for (int round = 0; round < 20; ++round) {
    // A new connection for each round: once a Guid has been made, later reads merely return it and
    // the race on the first read would not happen.
    TOwned<TestConnection> c(new TestConnection(tally));
    std::vector<String> seen(8);
    std::vector<std::thread> readers;
    // Each thread writes its own element of a vector that is not resized any more, so the results
    // need no lock. The index is captured by value because the loop goes on changing i while the
    // threads start.
    for (size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = c->Guid(); });
    for (auto& t : readers) t.join();
    for (const String& g : seen) EXPECT_EQ(g, c->Guid());
  }
}

TEST(SocketConnection, FreeDetachesOnceAndTheLastHolderDeletes) {
  Tally tally;
  auto* conn = new TestConnection(tally);
  EXPECT_EQ(conn->RefCount(), 1);
  // A reference made from a raw pointer adds to the count and does not take over the creator's
  // share. The count goes 1 for the creator, 2 with held, and back to 1 after Free.
  TnyxRef<TestConnection> held(conn);
  EXPECT_EQ(conn->RefCount(), 2);
  String guid = conn->Guid();

  conn->Free();
  EXPECT_TRUE(held->Freed());
  EXPECT_FALSE(held->Active());
  EXPECT_EQ(tally.Detached, 1);
  EXPECT_EQ(tally.Destroyed, 0) << "a holder still reads it";
  EXPECT_EQ(held->Guid(), guid);
  EXPECT_EQ(held->RefCount(), 1);

  // The creator's share is already gone. If a second Free dropped another one, the count would
  // reach 0 and the connection would be deleted while held still points to it.
  held->Free();
  EXPECT_EQ(tally.Detached, 1) << "a second Free does nothing";
  EXPECT_EQ(tally.Destroyed, 0);

  // From here the count is 2; Reset on held takes it to 1, and clearing copy takes it to 0, which
  // deletes the connection. The last holder knows it only by its base class, and the whole object
  // must still be destroyed.
  TnyxRef<TnyxSocketConnection_Base> copy = held;
  held.Reset();
  EXPECT_EQ(tally.Destroyed, 0);
  copy = nullptr;
  EXPECT_EQ(tally.Destroyed, 1);

  // Without holders Free deletes at once, through the usual release helpers too.
  auto* single = new TestConnection(tally);
  FreeAndNil(single);
  // The tally is shared with the first connection, so 2 means one more detach, not two for this
  // one.
  EXPECT_EQ(tally.Detached, 2);
  EXPECT_EQ(tally.Destroyed, 2);
}

TEST(SocketConnection, FailingDetachStillDropsTheCreatorsReference) {
  Tally tally;
  auto* conn = new TestConnection(tally, true);
  // The error reaches the caller, yet the connection is already deleted by then: conn must not be
  // used after this line, not even for a second Free.
  EXPECT_THROW(conn->Free(), EInvalidOperation);
  EXPECT_EQ(tally.Detached, 1);
  EXPECT_EQ(tally.Destroyed, 1);
}

TEST(SocketConnection, RefCopiesMovesAndCasts) {
  Tally tally;
  auto* conn = new TestConnection(tally);
  {
    TnyxRef<TnyxSocketConnection_Base> base(conn);
    TnyxRef<TestConnection> derived = DynamicRefCast<TestConnection>(base);
    ASSERT_TRUE(derived);
    EXPECT_TRUE(derived == conn);
    // Three shares: the creator's, base and derived. The cast to another class adds one of its own
    // and leaves base as it was.
    EXPECT_EQ(conn->RefCount(), 3);
    // A move hands the share over, so base ends up empty and the count stays at 3.
    TnyxRef<TnyxSocketConnection_Base> moved = std::move(base);
    EXPECT_FALSE(base);
    EXPECT_EQ(conn->RefCount(), 3);
    moved = moved;  // self-assignment keeps the reference
    EXPECT_EQ(conn->RefCount(), 3);
    // Shares a base class with TestConnection but is not one of its bases, so the cast must give
    // an empty reference and leave the count alone. No object of it is made, so the abstract
    // getters can stay open.
    struct Other : TnyxSocketConnection {};
    EXPECT_FALSE(DynamicRefCast<Other>(moved));
    EXPECT_EQ(conn->RefCount(), 3);
  }
  // At the closing brace derived and moved drop their shares, 3 - 2 = 1, and what is left is the
  // creator's.
  EXPECT_EQ(conn->RefCount(), 1);
  conn->Free();
  EXPECT_EQ(tally.Destroyed, 1);
}

// Holders on several threads take and drop references and read the
// connection while another thread frees it: the detach runs once, the
// memory goes exactly once, after the last holder (run under TSan too).
TEST(SocketConnection, HoldersOnManyThreadsWhileAnotherFrees) {
  for (int round = 0; round < 50; ++round) {
    Tally tally;
    // The creator's reference goes with Free; shared is one more.
    TnyxRef<TestConnection> shared(new TestConnection(tally));
    // Holds the threads back until all of them exist; otherwise the first could be finished before
    // the last has started and little would overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The reference is copied into the closure on this thread, before the new thread runs, so no
      // thread reads shared itself. With all six started the count is 8: the creator, shared, four
      // readers and two that free.
      threads.emplace_back([&, ref = shared] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          TnyxRef<TestConnection> mine = ref;
          // Freed can turn true right after this test. The call still reaches live memory because
          // mine holds a share, and the number of bytes counted depends on timing, so it is not
          // checked.
          if (!mine->Freed()) mine->Received(1);
          (void)mine->Guid();
          mine->SetData(nullptr);
        }
      });
    }
    // Two freeing threads (each holds a reference, as every caller of Free
    // must): still one detach.
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, ref = shared] {
        while (!go.load()) std::this_thread::yield();
        ref->Free();
      });
    }
    // Dropped before the start so that the last share belongs to one of the threads. If shared
    // kept its own, the connection would outlive the joins and Destroyed would still be 0 at the
    // check.
    shared.Reset();
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(tally.Detached, 1);
    EXPECT_EQ(tally.Destroyed, 1);
  }
}

TEST(SocketConnection, CountersFlagsAndRawException) {
  Tally tally;
  TOwned<TestConnection> conn(new TestConnection(tally));
  EXPECT_EQ(conn->RecBytes(), 0);
  EXPECT_EQ(conn->SendBytes(), 0);
  EXPECT_EQ(conn->Data(), nullptr);
  EXPECT_EQ(conn->Transport(), trpUndefined);
  EXPECT_FALSE(conn->Disconnected());
  EXPECT_FALSE(conn->IsInternal());
  EXPECT_FALSE(conn->Freed());
  conn->Received(10);
  conn->Sent(3);
  conn->Received(5);
  EXPECT_EQ(conn->RecBytes(), 15);
  EXPECT_EQ(conn->SendBytes(), 3);

  EXPECT_EQ(conn->RawException(), nullptr);
  conn->SetRawException(std::make_shared<EConvertError>("first"));
  auto kept = conn->RawException();
  // Replaces the stored exception but does not change the old one. kept is a share of its own, so
  // a thread that is reporting an error is not disturbed by a later one.
  conn->SetRawException(std::make_shared<EListError>("second"));
  EXPECT_EQ(kept->Message(), "first") << "a reader keeps the one it took";
  EXPECT_EQ(conn->RawException()->ClassName(), "EListError");
}

TEST(SocketConnection, IndexedLocksAreReentrantAndBounded) {
  Tally tally;
  TOwned<TestConnection> conn(new TestConnection(tally));
  for (int i = 0; i < TnyxSocketConnection_Base::IndexedCSCount; ++i) {
    conn->EnterCS(i);
    // The same thread enters twice before leaving; with a lock that is not reentrant the test
    // would hang here. Every enter needs its own leave.
    conn->EnterCS(i);
    conn->LeaveCS(i);
    conn->LeaveCS(i);
  }
  conn->EnterCS();
  conn->EnterCS();
  conn->LeaveCS();
  conn->LeaveCS();
  for (int bad : {-1, 6, 1000}) {
    EXPECT_THROW(conn->EnterCS(bad), EAssertionFailed) << bad;
    // Leaving has to check the index as well, although nothing was entered: it must fail before it
    // touches a lock that does not exist.
    EXPECT_THROW(conn->LeaveCS(bad), EAssertionFailed) << bad;
  }
}

// ---- component -------------------------------------------------------------------------

namespace {

// Counts the calls and passes them on, which shows that the setter is virtual and that the value
// still reaches the base class.
class TestComponent : public TnyxSocketComponent_Base {
 public:
  using TnyxSocketComponent_Base::TnyxSocketComponent_Base;
  void SetNotifyEvents(TwsNotifyEvent value) override {
    ++Calls;
    TnyxSocketComponent_Base::SetNotifyEvents(value);
  }
  int Calls = 0;
};

}  // namespace

TEST(SocketComponent, NotifyEventsFollowsWhetherAMainLoopRuns) {
  const bool saved = MainLoopInstalled();
  // The flag belongs to the whole program, so a value left behind would change the default of
  // components made in later tests. The guard also restores it when something below throws.
  auto restore = OnScopeExit([saved] { SetMainLoopInstalled(saved); });
  SetMainLoopInstalled(true);
  TOwned<TestComponent> program(new TestComponent());
  SetMainLoopInstalled(false);
  TOwned<TestComponent> library(new TestComponent());
  // The flag is already false when this is read, so neAsynchronous shows that the default is
  // chosen once, at construction, and does not follow the flag later.
  EXPECT_EQ(program->NotifyEvents(), neAsynchronous);
  EXPECT_EQ(library->NotifyEvents(), neNoSync);
  library->SetNotifyEvents(neSynchronous);
  EXPECT_EQ(library->NotifyEvents(), neSynchronous);
  EXPECT_EQ(library->Calls, 1);
  EXPECT_EQ(library->Version(), "4.6.1");
}

TEST(SocketComponent, LocksAndDestroyConnection) {
  TOwned<TestComponent> component(new TestComponent());
  EXPECT_TRUE(component->AssignedCS());
  for (int i = 0; i < TnyxSocketComponent_Base::IndexedCSCount; ++i) {
    EXPECT_TRUE(component->AssignedCS(i));
    component->EnterCS(i);
    component->LeaveCS(i);
  }
  // Asking about an index out of range is answered with false, while entering it raises an error.
  // AssignedCS can therefore be used as a test before EnterCS.
  EXPECT_FALSE(component->AssignedCS(6));
  EXPECT_FALSE(component->AssignedCS(-1));
  EXPECT_THROW(component->EnterCS(6), EAssertionFailed);
  component->EnterCS();
  component->LeaveCS();

  // A missing connection is accepted and nothing happens, so callers need no test of their own.
  component->DoDestroyConnection(nullptr);
  Tally tally;
  auto* conn = new TestConnection(tally);
  TnyxRef<TestConnection> held(conn);
  // Acts like Free: the connection is detached at once and the creator's share goes, but the
  // memory stays until held lets go below. conn must not be freed again by its creator.
  component->DoDestroyConnection(conn);
  EXPECT_TRUE(held->Freed());
  EXPECT_EQ(tally.Detached, 1);
  EXPECT_EQ(tally.Destroyed, 0);
  held.Reset();
  EXPECT_EQ(tally.Destroyed, 1);
}
