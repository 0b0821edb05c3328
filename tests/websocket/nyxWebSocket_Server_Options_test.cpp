/*
 * Checks the server option objects on their own, without starting a server: the values a new
 * object holds, the lower bound on the read time-out, and how Assign copies. The copy tests change
 * the source away from its defaults first, so a field that Assign skipped would show up in the
 * target. Nested option objects are reached through accessors and stay owned by the object that
 * returns them.
 */
#include "websocket/nyxWebSocket_Server_Options.h"

#include <gtest/gtest.h>

using namespace nyx;

namespace {

TEST(ServerOptions, Defaults) {
  TnyxWSOptionsServer o;
  EXPECT_FALSE(o.CleanDisconnect);
  EXPECT_EQ(o.FragmentedMessages, frgOnlyBuffer);
  EXPECT_FALSE(o.HTMLFiles);
  EXPECT_TRUE(o.JavascriptFiles);
  EXPECT_EQ(o.ReadTimeOut(), 10);
  EXPECT_EQ(o.WriteTimeOut, 0);
  EXPECT_TRUE(o.RaiseDisconnectExceptions);
  EXPECT_FALSE(o.ValidateUTF8);
  TnyxWSAuthenticationServer_Options a;
  EXPECT_FALSE(a.Enabled);
  EXPECT_FALSE(a.AllowNonAuth);
  EXPECT_TRUE(a.URL()->Enabled);
  EXPECT_TRUE(a.Session()->Enabled);
  EXPECT_FALSE(a.Basic()->Enabled);
  EXPECT_EQ(a.JWT()->JWT, nullptr);
  EXPECT_EQ(a.OAuth()->OAuth2, nullptr);
  TnyxWSFallBack_Options f;
  EXPECT_EQ(f.Flash()->Domain, "*");
  EXPECT_EQ(f.Flash()->Ports, "*");
  EXPECT_EQ(f.ServerSentEvents()->Retry, 3000);
  TnyxWSHTTP2Server_Options h;
  EXPECT_TRUE(h.AltSvc()->Enabled);
  EXPECT_EQ(h.Settings()->HeaderTableSize, 4096);
  EXPECT_EQ(h.Settings()->MaxConcurrentStreams, 2147483647);
  EXPECT_EQ(h.Settings()->InitialWindowSize, 65535);
  EXPECT_EQ(h.Settings()->MaxFrameSize, 16384);
  EXPECT_EQ(TnyxWSIOHandler_Options().IOCP()->TimeOut, 30000);
  EXPECT_EQ(TnyxWSThreadPool_Options().PoolSize, 32);
  EXPECT_TRUE(TnyxHTTPUploadFilesServer().RemoveBoundaries);
}

TEST(ServerOptions, ReadTimeOutOfZeroOrBelowReadsAsOne) {
  TnyxWSOptionsServer o;
  o.SetReadTimeOut(-5);
  // The copy is made while o was last given -5, so the lower bound of 1 has to hold on the target
  // of an Assign as well as on the source.
  TnyxWSOptionsServer copy;
  copy.Assign(&o);
  EXPECT_EQ(copy.ReadTimeOut(), 1);
  EXPECT_EQ(o.ReadTimeOut(), 1);
  o.SetReadTimeOut(0);
  EXPECT_EQ(o.ReadTimeOut(), 1);
}

TEST(ServerOptions, AssignCopiesSubObjectsIntoOwnedOnes) {
  TnyxWSAuthenticationServer_Options a, b;
  a.Enabled = true;
  a.AllowNonAuth = true;
  a.AuthUsers()->Add("alice=x");
  a.Basic()->Enabled = true;
  // URL starts enabled, so false is the value that proves the copy; the flags set to true above
  // start as false.
  a.URL()->Enabled = false;
  // Taken before Assign so that it can be compared afterwards: Assign must fill b's existing Basic
  // object, not replace it, and a pointer a caller holds stays valid.
  TnyxWSAuthentication_Basic* basic = b.Basic();
  b.Assign(&a);
  EXPECT_TRUE(b.Enabled);
  EXPECT_TRUE(b.AllowNonAuth);
  // Text() ends the last line with CR LF too, so a single entry reads back as "alice=x\r\n".
  EXPECT_EQ(b.AuthUsers()->Text(), "alice=x\r\n");
  EXPECT_EQ(b.Basic(), basic);
  EXPECT_TRUE(b.Basic()->Enabled);
  EXPECT_FALSE(b.URL()->Enabled);

  TnyxWSHTTP2Server_Options h, h2;
  h.Enabled = true;
  h.Settings()->MaxFrameSize = 32768;
  h.Events()->OnConnect = true;
  h.AltSvc()->Enabled = false;
  h.FragmentedData = h2fdAll;
  h2.Assign(&h);
  EXPECT_TRUE(h2.Enabled);
  EXPECT_EQ(h2.Settings()->MaxFrameSize, 32768);
  EXPECT_TRUE(h2.Events()->OnConnect);
  EXPECT_FALSE(h2.AltSvc()->Enabled);
  EXPECT_EQ(h2.FragmentedData, h2fdAll);

  TnyxWSLoadBalancerServer_Options l, l2;
  l.Bindings()->Add("ws:127.0.0.1:5422");
  l.Guid = "G";
  l.Port = 8080;
  l2.Assign(&l);
  EXPECT_EQ(l2.Bindings()->Text(), "ws:127.0.0.1:5422\r\n");
  EXPECT_EQ(l2.Guid, "G");
  EXPECT_EQ(l2.Port, 8080);
}

// Assign accepts a source by its class: an unrelated options object raises EConvertError.
TEST(ServerOptions, AssignFromAnotherClassRaises) {
  TnyxWSOptionsServer o;
  TnyxWSSecurity_Options s;
  EXPECT_THROW(o.Assign(&s), EConvertError);
}

}  // namespace
