/*
 * Exercises loading of the real OpenSSL libraries and the wrappers, hooks and exceptions that sit
 * on top of them. The loading tests cover the choice of folder, generation and file name; that
 * state belongs to the whole process, so tests that need it unloaded check GetCryptoLibraryHandle
 * first and skip themselves. The fixture tests load the libraries, install the hooks and then call
 * through the bound cells. An installed OpenSSL 3 is needed, since many expectations describe its
 * version, its absent entry points and its behaviour.
 */
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

#include <gtest/gtest.h>

#include "support/CryptoHooksGuard.h"

#include <filesystem>
#include <set>
#include <thread>

#include "framework/nyxIdGlobal.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdFIPS.h"

using namespace nyx;
namespace O = nyx::OpenSSL;

namespace {

class OpenSSLHeaders : public ::testing::Test {
 protected:
  // Loading installs the hooks once per process; each test binds them again
  // in case a guard started it from the inert table.
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test calls through cells
    // that failed to bind.
    ASSERT_TRUE(LoadAndInitOpenSSL()) << OpenSSLFailedBindingsText();
    InstallOpenSSLCryptoHooks();
  }
  // As a member the guard is built before SetUp and destroyed after the test body, so it encloses
  // the installation of the hooks.
  nyx::test::TCryptoHooksGuard FHooks;
};

}  // namespace

// Each test runs in a process of its own under CTest; when the program runs
// whole, a test that needs the unloaded state gives way once something loaded.
TEST(OpenSSLLoading, AMissingFolderFailsWithTheRequestedFileAndALaterCallRetries) {
  if (GetCryptoLibraryHandle()) GTEST_SKIP() << "already loaded in this process";
  SetOpenSSLAPIVersion(oslAPI_3_0);
  SetOpenSSLLibraryFolder("/no/such/folder");
  // The setter adds the closing slash, so a file name can be appended directly.
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "/no/such/folder/");
  EXPECT_FALSE(LoadAndInitOpenSSL());
  // Only libcrypto is listed: once it fails, libssl adds no entry of its own.
  EXPECT_EQ(OpenSSLFailedLoadList(), std::vector<String>{"Failed to load /no/such/folder/libcrypto.so.3."});
  EXPECT_EQ(OpenSSLFailedBindingsText(), "\"Failed to load /no/such/folder/libcrypto.so.3.\"");
  EXPECT_FALSE(IsOpenSSLLoaded());
  // The failure must not be remembered: with the folder cleared, the next call tries again and
  // also empties the list of failures.
  SetOpenSSLLibraryFolder("");
  EXPECT_TRUE(LoadAndInitOpenSSL());
  EXPECT_TRUE(OpenSSLFailedLoadList().empty());
}

// A library whose version does not belong to the generation of its file
// name is refused, and the newest real one in the same folder is taken.
TEST(OpenSSLLoading, ALibraryOfAnotherGenerationUnderA11NameIsRefused) {
  if (GetCryptoLibraryHandle()) GTEST_SKIP() << "already loaded in this process";
  namespace fs = std::filesystem;
  fs::path system;
  // The loop does not stop at a match, so the last folder holding the library wins; if both
  // /usr/lib64 and /usr/lib have it, /usr/lib is taken.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"})
    if (fs::exists(fs::path(dir) / "libcrypto.so.3")) system = dir;
  ASSERT_FALSE(system.empty());
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char folderName[] = "/tmp/nyx-ossl-XXXXXX";
  ASSERT_NE(mkdtemp(folderName), nullptr);
  const fs::path folder = folderName;
  // The links give OpenSSL 3 libraries 1.1 file names, so the files open but report the wrong
  // version.
  fs::create_symlink(system / "libcrypto.so.3", folder / "libcrypto.so.1.1");
  fs::create_symlink(system / "libssl.so.3", folder / "libssl.so.1.1");
  SetOpenSSLAPIVersion(oslAPI_1_1);
  SetOpenSSLLibraryFolder(folder.string());
  EXPECT_FALSE(BindOpenSSLLibraries());
  // A refused version is reported with the same text as a file that could not be loaded.
  EXPECT_EQ(OpenSSLFailedLoadList(), std::vector<String>{"Failed to load " + folder.string() + "/libcrypto.so.1.1."});

  // The 1.1 links stay and 1.1 is still the requested generation, so reaching 3.0 takes both the
  // refusal and the fallback.
  fs::create_symlink(system / "libcrypto.so.3", folder / "libcrypto.so.3");
  fs::create_symlink(system / "libssl.so.3", folder / "libssl.so.3");
  EXPECT_TRUE(LoadAndInitOpenSSL()) << OpenSSLFailedBindingsText();
  EXPECT_EQ(GetOpenSSLAPIVersion(), oslAPI_3_0);
  // The folder setting outlives the test, so it is cleared before the directory goes. remove_all
  // deletes the links themselves and leaves the system libraries they point to.
  SetOpenSSLLibraryFolder("");
  fs::remove_all(folder);
}

TEST(OpenSSLLoading, TheDefaultGenerationFallsBackToTheNewestInstalled) {
  if (GetCryptoLibraryHandle()) GTEST_SKIP() << "already loaded in this process";
  EXPECT_EQ(GetOpenSSLAPIVersion(), oslAPI_1_0);  // the initial value
  ASSERT_TRUE(LoadAndInitOpenSSL()) << OpenSSLFailedBindingsText();
  EXPECT_EQ(GetOpenSSLAPIVersion(), oslAPI_3_0);
  // The major version sits in the top four bits: 0x30000000 shifted right by 28 gives 3.
  EXPECT_EQ(OpenSSLVersionNumber() >> 28, 3u);
  // The first load fixes the generation.
  SetOpenSSLAPIVersion(oslAPI_1_1);
  EXPECT_EQ(GetOpenSSLAPIVersion(), oslAPI_3_0);
  EXPECT_TRUE(LoadAndInitOpenSSL());
}

TEST(OpenSSLLoading, ConcurrentFirstUsersAllSeeOneLoad) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // A thread counts only if the load succeeded, a cell is already bound and a call through
      // another works, so returning early while another thread is still binding would lower the
      // total.
      if (LoadAndInitOpenSSL() && O::SSL_CTX_new && O::OpenSSL_version_num() != 0) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(OpenSSLLoading, LibraryFileNamesAreVersionedSonames) {
  EXPECT_EQ(OpenSSLCryptoLibraryNames(oslAPI_3_0), std::vector<String>{"libcrypto.so.3"});
  EXPECT_EQ(OpenSSLSSLLibraryNames(oslAPI_1_1), std::vector<String>{"libssl.so.1.1"});
  EXPECT_EQ(OpenSSLSSLLibraryNames(oslAPI_1_0).front(), "libssl.so.1.0.0");
  for (TwsOpenSSLAPI api : {oslAPI_1_0, oslAPI_1_1, oslAPI_3_0})
    for (const auto& names : {OpenSSLCryptoLibraryNames(api), OpenSSLSSLLibraryNames(api)})
      for (const String& name : names) EXPECT_NE(name.back(), 'o') << name;  // never the bare ".so" link
}

TEST(OpenSSLLoading, TheSharedFolderRoutineSetsTheLibraryFolder) {
  SetOpenSSLFolder("/opt/ssl");
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "/opt/ssl/");
  // Clearing the folder again keeps later tests in the same process from searching /opt/ssl.
  SetOpenSSLFolder("");
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "");
}

// What 3.x leaves unbound of the names we call: only entry points that are
// macros, Windows-only or gone since 1.1. Anything else missing here would be
// a call into an empty cell.
TEST_F(OpenSSLHeaders, EveryTypedCellOfThisGenerationIsBound) {
  const std::set<String> absentIn3 = {
      "SSLv2_method", "SSLv2_server_method", "SSLv2_client_method", "SSLv3_method", "SSLv3_server_method",
      "SSLv3_client_method", "SSLv23_method", "SSLv23_server_method", "SSLv23_client_method",
      "SSL_load_error_strings", "SSL_library_init", "SSLeay", "SSLeay_version", "CRYPTO_num_locks",
      "CRYPTO_set_locking_callback", "OpenSSL_add_all_ciphers", "OpenSSL_add_all_digests", "RAND_screen",
      "RAND_cleanup", "FIPS_mode", "FIPS_mode_set", "ERR_put_error", "EVP_MD_CTX_create", "EVP_MD_CTX_destroy",
      "HMAC_CTX_init", "HMAC_CTX_cleanup", "X509_NAME_hash", "SSL_COMP_free_compression_methods"};
  std::set<String> unbound;
  for (TOpenSSLCellBase* cell : OpenSSLTypedCells())
    if (!*cell) unbound.insert(cell->Name());
  // Comparing whole sets catches both directions: a cell that is unexpectedly empty, and a listed
  // name that turns out to be bound.
  EXPECT_EQ(unbound, absentIn3);
}

TEST_F(OpenSSLHeaders, OptionsGoThroughTheExportedFunctions) {
  SSL_CTX* ctx = O::SSL_CTX_new(O::TLS_method());
  ASSERT_NE(ctx, nullptr);
  constexpr uint64_t kNoTLSv1_3 = 0x20000000;
  // Setting and clearing both return the resulting mask; the separate reads confirm that the
  // context itself changed.
  EXPECT_NE(O::SetContextOptions(ctx, kNoTLSv1_3) & kNoTLSv1_3, 0u);
  EXPECT_NE(O::SSL_CTX_get_options(ctx) & kNoTLSv1_3, 0u);
  EXPECT_EQ(O::ClearContextOptions(ctx, kNoTLSv1_3) & kNoTLSv1_3, 0u);
  EXPECT_EQ(O::SSL_CTX_get_options(ctx) & kNoTLSv1_3, 0u);
  EXPECT_EQ(O::SSL_CTX_set_min_proto_version(ctx, 0x0303), 1);
  O::SSL_CTX_free(ctx);
}

TEST_F(OpenSSLHeaders, ErrorCodesSplitIntoLibraryAndReason) {
  // ERR_get_error takes the oldest entry of this thread's queue, so an error left from earlier
  // would be read in place of the one raised here.
  O::ERR_clear_error();
  O::SSLerr(173, 124);
  uint32_t code = static_cast<uint32_t>(O::ERR_get_error());
  EXPECT_EQ(O::ERR_GET_LIB(code), O::ERR_LIB_SSL);
  EXPECT_EQ(O::ERR_GET_REASON(code), 124);

  // A real PEM failure: no certificate in an empty buffer.
  BIO* bio = O::BIO_new_mem_buf("", 0);
  EXPECT_EQ(O::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
  // Peeking leaves the entry in the queue, which is why the queue is cleared afterwards.
  code = static_cast<uint32_t>(O::ERR_peek_last_error());
  EXPECT_EQ(O::ERR_GET_LIB(code), O::ERR_LIB_PEM);
  EXPECT_EQ(O::ERR_GET_REASON(code), O::PEM_R_NO_START_LINE);
  O::ERR_clear_error();
  O::BIO_free(bio);
}

TEST_F(OpenSSLHeaders, MemoryBuffersAndTheirRetryFlag) {
  BIO* bio = O::BIO_new(O::BIO_s_mem());
  char byte;
  EXPECT_LE(O::BIO_read(bio, &byte, 1), 0);
  EXPECT_TRUE(O::BIO_should_retry(bio));  // empty, not ended
  EXPECT_EQ(O::BIO_write(bio, "hello", 5), 5);
  EXPECT_EQ(O::BIO_pending(bio), 5);
  const uint8_t* data = nullptr;
  // The pointer leads into the buffer's own memory and nothing is consumed, so the bytes must be
  // compared before BIO_free.
  ASSERT_EQ(O::BIO_get_mem_data(bio, &data), 5);
  EXPECT_EQ(String(reinterpret_cast<const char*>(data), 5), "hello");
  O::BIO_free(bio);
}

TEST_F(OpenSSLHeaders, DigestHooksUseOpenSSLAndMD4AndHMACStayNative) {
  ASSERT_TRUE(HashingAvailableHook());
  struct Case {
    TIdHashAlgorithmSlot slot;
    const char* abc;
  } cases[] = {
      {haMD5, "900150983CD24FB0D6963F7D28E17F72"},
      {haSHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {haSHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
  };
  const uint8_t abc[] = {'a', 'b', 'c'};
  for (const Case& c : cases) {
    // The slot indexes the per-algorithm hooks, while update and finish are shared and work from
    // the context alone.
    ASSERT_TRUE(HashAlgorithmAvailableHook[c.slot]());
    TIdHashIntCtx ctx = NewHashContextHook[c.slot]();
    ASSERT_NE(ctx, nullptr);
    UpdateHashContextHook(ctx, abc);
    EXPECT_EQ(BytesToHexText(FinishHashContextHook(ctx)), c.abc);
    // Finishing also ends the context and nulls the caller's variable, so each digest needs a new
    // one.
    EXPECT_EQ(ctx, nullptr);
  }
  EXPECT_FALSE(HashAlgorithmAvailableHook[haMD2]());
  EXPECT_FALSE(HashAlgorithmAvailableHook[haMD4]());  // 3.x keeps MD4 in the legacy provider
  EXPECT_FALSE(HMACAvailableHook());                  // no HMAC_CTX_init after 1.0
  EXPECT_FALSE(FIPSModeHook());
}

TEST_F(OpenSSLHeaders, ExceptionTextsAndCodes) {
  // With an empty error queue and a return value of 0, SSL_ERROR_SYSCALL is reported as an
  // unexpected end of stream; a queued error could change that text.
  O::ERR_clear_error();
  try {
    EIdOpenSSLAPISSLError::RaiseExceptionCode(O::SSL_ERROR_SYSCALL, 0, "Read failed");
    FAIL();
  } catch (const EIdOpenSSLAPISSLError& e) {
    EXPECT_STREQ(e.what(), "Read failed\r\nEOF was observed that violates the protocol");
    EXPECT_EQ(e.FErrorCode, 5);
    EXPECT_EQ(e.FRetCode, 0);
  }
  // With an error queued, SSL_ERROR_SSL raises a different class, whose FErrorCode holds the
  // packed queue code; that is why reason 35 can be extracted from it.
  O::SSLerr(176, 35);
  try {
    EIdOpenSSLAPISSLError::RaiseExceptionCode(O::SSL_ERROR_SSL, -1, "Handshake");
    FAIL();
  } catch (const EIdOSSLUnderlyingCryptoError& e) {
    EXPECT_EQ(O::ERR_GET_REASON(e.FErrorCode), 35);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(String(e.what()).rfind("Handshake\r\nerror:", 0), 0u) << e.what();
  }
  try {
    // The template argument picks the class to throw. Catching it by its base shows the
    // inheritance, and ClassName still gives the derived name.
    EIdOpenSSLAPICryptoError::RaiseExceptionCode<EIdDigestFinalEx>(0, "");
    FAIL();
  } catch (const EIdDigestError& e) {
    EXPECT_EQ(e.ClassName(), "EIdDigestFinalEx");
    EXPECT_EQ(String(e.what()).rfind("error:", 0), 0u) << e.what();  // the text alone without a message
  }
}

TEST_F(OpenSSLHeaders, ProtocolAvailability) {
  // This agrees with the cell test above, where the SSLv2 and SSLv3 method cells are among those
  // 3.x leaves unbound.
  EXPECT_FALSE(IsOpenSSL_SSLv2_Available());
  EXPECT_FALSE(IsOpenSSL_SSLv3_Available());
  EXPECT_TRUE(IsOpenSSL_TLSv1_2_Available());
  EXPECT_TRUE(IsOpenSSL_TLSv1_3_Available());
}
