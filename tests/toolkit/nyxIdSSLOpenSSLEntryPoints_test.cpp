/*
 * Checks how OpenSSL entry points are described, looked up and reported missing across three API
 * generations, mostly without a real library. The rule functions are compared with a truth table,
 * and the resolver runs over a fake lookup that can hide names and logs each request. From that
 * log and the result's Missing list the tests tell which names were asked for and which absences
 * count as failures. One test swaps the fake for the installed OpenSSL 3 libraries, and the last
 * calls a cell that nothing has bound.
 */
#include "toolkit/nyxIdSSLOpenSSLEntryPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/LibLoader.h"

using namespace nyx;

namespace {

bool TableHas(std::string_view name) {
  auto table = OpenSSLEntryPointTable();
  return std::any_of(table.begin(), table.end(), [&](const TOpenSSLEntryPointDef& d) { return name == d.Name; });
}

// A lookup that knows every name except the hidden ones and records what it
// was asked.
struct TFakeLibraries {
  // Names are matched whole, so an alternative or prefixed spelling has to be hidden separately.
  std::set<String> Hidden;
  std::vector<String> Asked;
  TOpenSSLLookup Lookup() {
    // The returned function keeps a pointer to this object, so the object must stay alive and in
    // place for as long as the lookup is used.
    return [this](TOpenSSLLib, const String& name) -> void* {
      Asked.push_back(name);
      // Any non-null pointer counts as found, so the object's own address will do; it must never
      // be called as a function.
      return Hidden.count(name) ? nullptr : reinterpret_cast<void*>(this);
    };
  }
  bool WasAsked(const String& name) const { return std::find(Asked.begin(), Asked.end(), name) != Asked.end(); }
};

}  // namespace

TEST(OpenSSLEntryPoints, EveryTypedCellHasATableRow) {
  // This goes one way only: a table row without a typed cell passes.
  for (TOpenSSLCellBase* cell : OpenSSLTypedCells()) EXPECT_TRUE(TableHas(cell->Name())) << cell->Name();
}

TEST(OpenSSLEntryPoints, RulesByGeneration) {
  struct Case {
    TOpenSSLRule rule;
    // Both arrays are indexed by the TwsOpenSSLAPI value itself, so oslAPI_1_0, oslAPI_1_1 and
    // oslAPI_3_0 have to be 0, 1 and 2.
    bool lookedUp[3];
    bool required[3];  // 1.0, 1.1, 3.x
  } cases[] = {
      {rRequired, {true, true, true}, {true, true, true}},
      {rRequired10, {true, true, true}, {true, false, false}},
      {rRequired11And3, {true, true, true}, {false, true, true}},
      {rRequired10And11, {true, true, true}, {true, true, false}},
      {rOptional, {true, true, true}, {false, false, false}},
      {rRequired10And11Only, {true, true, false}, {true, true, false}},
      {rRequired3Only, {false, false, true}, {false, false, true}},
  };
  // Looking up and requiring are separate answers: rRequired10 is still looked up under 3.x but
  // may be absent there, while rRequired10And11Only is not even asked for.
  for (const Case& c : cases)
    for (TwsOpenSSLAPI api : {oslAPI_1_0, oslAPI_1_1, oslAPI_3_0}) {
      EXPECT_EQ(OpenSSLRuleLooksUp(c.rule, api), c.lookedUp[api]) << int(c.rule) << " api " << int(api);
      EXPECT_EQ(OpenSSLRuleRequires(c.rule, api), c.required[api]) << int(c.rule) << " api " << int(api);
    }
}

TEST(OpenSSLEntryPoints, OneMissingRequiredNameIsExactlyWhatFails) {
  TFakeLibraries libs;
  libs.Hidden = {"SSL_CTX_new", "SSL_peek", "RAND_screen", "RAND_event"};  // one required, the rest optional
  TOpenSSLResolution r = ResolveOpenSSLEntryPoints(oslAPI_3_0, libs.Lookup());
  EXPECT_EQ(r.Missing, std::vector<String>{"SSL_CTX_new"});
  // Addresses keeps one entry per table row, found or not, so the four hidden names do not shorten
  // it.
  ASSERT_EQ(r.Addresses.size(), OpenSSLEntryPointTable().size());
}

TEST(OpenSSLEntryPoints, StackNamesArePrefixedFromGeneration11On) {
  for (TwsOpenSSLAPI api : {oslAPI_1_0, oslAPI_1_1, oslAPI_3_0}) {
    // Asked only grows, so each generation needs a fresh fake; otherwise names from the previous
    // round would still count as asked.
    TFakeLibraries libs;
    ResolveOpenSSLEntryPoints(api, libs.Lookup());
    const bool prefixed = api != oslAPI_1_0;
    for (const char* name : {"sk_num", "sk_new", "sk_new_null", "sk_free", "sk_push", "sk_dup", "sk_find", "sk_value",
                             "sk_pop_free"}) {
      // For sk_num, 1.0 must ask for the bare name and not OPENSSL_sk_num; from 1.1 on it is the
      // reverse.
      EXPECT_EQ(libs.WasAsked(String("OPENSSL_") + name), prefixed) << name;
      EXPECT_EQ(libs.WasAsked(name), !prefixed) << name;
    }
  }
}

TEST(OpenSSLEntryPoints, VersionChosenNamesAreAskedOnlyInTheirGeneration) {
  struct Case {
    TwsOpenSSLAPI api;
    const char* asked;
    const char* notAsked;
  } cases[] = {
      {oslAPI_3_0, "SSL_get1_peer_certificate", "SSL_get_peer_certificate"},
      {oslAPI_1_1, "SSL_get_peer_certificate", "SSL_get1_peer_certificate"},
      {oslAPI_3_0, "X509_NAME_hash_ex", "X509_NAME_hash"},
      {oslAPI_1_0, "EVP_MD_size", "EVP_MD_get_size"},
  };
  for (const Case& c : cases) {
    TFakeLibraries libs;
    // Hiding the other generation's name shows that its absence is not reported as missing either.
    libs.Hidden = {c.notAsked};
    TOpenSSLResolution r = ResolveOpenSSLEntryPoints(c.api, libs.Lookup());
    EXPECT_TRUE(libs.WasAsked(c.asked)) << c.asked;
    EXPECT_FALSE(libs.WasAsked(c.notAsked)) << c.notAsked;
    EXPECT_TRUE(r.Missing.empty());
  }
}

TEST(OpenSSLEntryPoints, AlternativeNamesAndTheRemoveStateFallBack) {
  TFakeLibraries libs;
  // Hiding the first choice of each pair forces the resolver on to the second, and success there
  // leaves Missing empty.
  libs.Hidden = {"OpenSSL_add_all_algorithms", "ERR_remove_thread_state"};
  TOpenSSLResolution r = ResolveOpenSSLEntryPoints(oslAPI_1_0, libs.Lookup());
  EXPECT_TRUE(libs.WasAsked("OPENSSL_add_all_algorithms_noconf"));
  EXPECT_TRUE(libs.WasAsked("ERR_remove_state"));
  EXPECT_TRUE(r.Missing.empty());

  TFakeLibraries second;
  second.Hidden = {"OpenSSL_add_all_algorithms", "OPENSSL_add_all_algorithms_noconf", "ERR_remove_state"};
  r = ResolveOpenSSLEntryPoints(oslAPI_1_0, second.Lookup());
  EXPECT_FALSE(second.WasAsked("ERR_remove_state"));  // ERR_remove_thread_state was there
  EXPECT_EQ(r.Missing, std::vector<String>{"OpenSSL_add_all_algorithms"});  // the first name is reported
}

// The installed Debian OpenSSL 3 must export every name 3.x requires.
TEST(OpenSSLEntryPoints, InstalledLibrariesExportEveryRequiredName) {
  HMODULE ssl = LoadLibrary("libssl.so.3");
  HMODULE crypto = LoadLibrary("libcrypto.so.3");
  ASSERT_NE(ssl, nullptr) << GetLastLibErrorText();
  ASSERT_NE(crypto, nullptr) << GetLastLibErrorText();
  // This lookup has to honour the library argument, which the fake ignores: libSSL names are
  // sought in libssl and the others in libcrypto.
  TOpenSSLResolution r = ResolveOpenSSLEntryPoints(
      oslAPI_3_0, [&](TOpenSSLLib lib, const String& name) { return GetProcAddress(lib == libSSL ? ssl : crypto, name); });
  EXPECT_TRUE(r.Missing.empty()) << "missing: " << (r.Missing.empty() ? String() : r.Missing.front());
}

TEST(OpenSSLEntryPoints, AnUnboundCellRaisesInsteadOfJumping) {
  TOpenSSLCell<int(int)> cell{"No_such_entry"};
  EXPECT_FALSE(cell);
  try {
    // The call itself must throw, before any jump through the null address, and the message must
    // carry the cell's name.
    cell(1);
    FAIL() << "no exception";
  } catch (const EIdOpenSSLError& e) {
    EXPECT_STREQ(e.what(), "OpenSSL entry point No_such_entry is not bound");
  }
}
