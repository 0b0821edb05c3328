/*
 * Tests that the TLS registry starts with an OpenSSL entry, whose class references create working
 * handlers, and that further providers can be added and edited. The tests share the one registry
 * behind GSSLRegistry(), and nothing added here is removed again.
 */
#include "toolkit/nyxIdSSL.h"

#include <gtest/gtest.h>

#include "toolkit/nyxIdSSLOpenSSL.h"

namespace nyx {
namespace {

TEST(TIdSSLRegistry, StartsWithTheOpenSSLEntry) {
  TIdSSLRegEntry entry;
  ASSERT_TRUE(GSSLRegistry().Find("openssl", entry));
  EXPECT_EQ(entry.ProductName, "OpenSSL");
  EXPECT_STREQ(entry.ClientClass.Name, "TIdSSLIOHandlerSocketOpenSSL");
  EXPECT_STREQ(entry.ServerClass.Name, "TIdServerIOHandlerSSLOpenSSL");
  // Create hands over a raw pointer, so TOwned takes it at once and a failed check below cannot
  // leak it.
  TOwned<TIdSSLIOHandlerSocketBase> client(entry.ClientClass.Create(nullptr));
  EXPECT_NE(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(client.get()), nullptr);
  EXPECT_TRUE(client->PassThrough()) << "a new handler talks plain TCP until told";
  TOwned<TIdServerIOHandlerSSLBase> server(entry.ServerClass.Create(nullptr));
  EXPECT_NE(dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(server.get()), nullptr);
}

TEST(TIdSSLRegistry, TheOpenSSLHandlerIsTheFrameworksTLSHandler) {
  GSSLRegistry();
  TOwned<TIdIOHandler> h(TIdIOHandler::MakeIOHandler<TIdSSLIOHandlerSocketBase>());
  EXPECT_STREQ(h->ClassName().c_str(), "TIdSSLIOHandlerSocketOpenSSL");
}

TEST(TIdSSLRegistry, ProvidersAreAddedAndReplaced) {
  TIdSSLRegistry& r = GSSLRegistry();
  // The old count doubles as the index of the new entry: with one entry at first, the added one
  // sits at index 1.
  const int32_t before = r.Count();
  RegisterTLSProvider("Test TLS", "vendor", "rights", "description", "https://example.test/",
                      SSLIOHandlerClassOf<TIdSSLIOHandlerSocketOpenSSL>(),
                      ServerSSLIOHandlerClassOf<TIdServerIOHandlerSSLOpenSSL>());
  ASSERT_EQ(r.Count(), before + 1);
  TIdSSLRegEntry e = r.Items(before);
  EXPECT_EQ(e.ProductName + e.Vendor + e.Copyright + e.Description + e.URL,
            "Test TLSvendorrightsdescriptionhttps://example.test/");
  // The entry is a copy, so the edit reaches the registry through SetItems.
  e.Description = "changed";
  r.SetItems(before, e);
  EXPECT_EQ(r.Items(before).Description, "changed");
  EXPECT_THROW(r.Items(before + 1), EListError);
  EXPECT_EQ(r.Items(0).ProductName, "OpenSSL");
}

}  // namespace
}  // namespace nyx
