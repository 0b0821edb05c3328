/*
 * Tests loading certificates, keys, DH parameters and CA lists into OpenSSL contexts, and the
 * TIdX509 view of a certificate. The fixture loads the library, makes a new context for each test
 * and empties the error queue around it, so a test sees only errors of its own. Input comes from
 * files that TlsTestCerts makes, and the openssl command serves as a second opinion on names,
 * hashes and dates. One test runs a whole handshake through memory buffers to show that the loaded
 * chain and roots work together.
 */
#include "toolkit/nyxIdSSLOpenSSLCerts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "TlsTestCerts.h"
#include "platform/Owned.h"
#include "platform/SysUtils.h"

using namespace nyx;
using nyx::test::RunCommand;
using nyx::test::TlsTestCerts;
namespace O = nyx::OpenSSL;

namespace {

class OpenSSLCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body but not TearDown, which is why that checks FCtx
    // for null.
    ASSERT_TRUE(LoadAndInitOpenSSL()) << OpenSSLFailedBindingsText();
    ASSERT_FALSE(TlsTestCerts().Dir().empty()) << "the openssl command could not make the test certificates";
    // OpenSSL keeps its error queue per thread and not per context, so entries from an earlier
    // test would otherwise still be there.
    O::ERR_clear_error();
    FCtx = O::SSL_CTX_new(O::TLS_method());
    ASSERT_NE(FCtx, nullptr);
  }
  void TearDown() override {
    if (FCtx) O::SSL_CTX_free(FCtx);
    O::ERR_clear_error();
  }

  static String P(const char* name) { return TlsTestCerts().Path(name); }

  // Returns a certificate the caller must free, or null if the PEM text cannot be read. The tests
  // hand it to a TIdX509.
  static X509* ReadCert(const char* name) {
    String pem = RunCommand("cat '" + P(name) + "'");
    // The buffer is not copied, so pem has to outlive the BIO.
    BIO* bio = O::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = O::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    O::BIO_free(bio);
    return x;
  }

  static String OpenSSLField(const char* cert, const String& options) {
    String out = RunCommand("openssl x509 -in '" + P(cert) + "' -noout " + options);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Takes what follows the equals sign, as in "serial=01AB". The subject hash is printed without
    // one: find then gives npos, adding 1 wraps to 0, and the whole text is returned.
    return out.substr(out.find('=') + 1);
  }

  void UseSecretPassword() {
    // A lambda without captures converts to the plain function pointer that OpenSSL expects.
    O::SSL_CTX_set_default_passwd_cb(FCtx, [](char* buf, int size, int, void*) {
      const char secret[] = "secret";
      // The copy includes the closing zero, so 7 bytes must fit, while the length returned is 6.
      // Returning 0 means no password.
      if (size < int(sizeof secret)) return 0;
      std::memcpy(buf, secret, sizeof secret);
      return int(sizeof secret - 1);
    });
  }

  // Owned by the fixture. A test that replaces it must free the old one first.
  SSL_CTX* FCtx = nullptr;
};

void ExpectLastError(int library, int reason) {
  // Looks at the newest entry and leaves it in the queue. The code packs library and reason into
  // one number, which are taken apart below.
  const uint32_t code = static_cast<uint32_t>(O::ERR_peek_last_error());
  EXPECT_EQ(O::ERR_GET_LIB(code), library);
  EXPECT_EQ(O::ERR_GET_REASON(code), reason);
}

// Moves everything waiting. An empty memory BIO gives zero or less on reading, which ends the
// loop.
void MoveBytes(BIO* from, BIO* to) {
  char buffer[4096];
  int n;
  while ((n = O::BIO_read(from, buffer, sizeof buffer)) > 0) O::BIO_write(to, buffer, n);
}

// One handshake step: true while it goes on (done, or waiting for the peer).
bool Step(SSL* ssl, bool& done) {
  const int rc = O::SSL_do_handshake(ssl);
  done = rc == 1;
  const int e = done ? 0 : O::SSL_get_error(ssl, rc);  // before the next write clears the retry flag
  return e == 0 || e == 2 || e == 3;                   // none, want read, want write
}

// A TLS handshake between two sessions over memory buffers.
bool Handshake(SSL* client, SSL* server) {
  bool clientDone = false, serverDone = false;
  // The client goes first because it opens the handshake; after each step its output is carried to
  // the other side. The limit of 50 rounds ends a handshake in which both sides wait forever.
  for (int round = 0; round < 50 && !(clientDone && serverDone); ++round) {
    if (!Step(client, clientDone)) return false;
    MoveBytes(O::SSL_get_wbio(client), O::SSL_get_rbio(server));
    if (!Step(server, serverDone)) return false;
    MoveBytes(O::SSL_get_wbio(server), O::SSL_get_rbio(client));
  }
  return clientDone && serverDone;
}

SSL* NewSession(SSL_CTX* ctx, bool client) {
  SSL* ssl = O::SSL_new(ctx);
  // The first BIO is read from and the second written to. The session takes both over, so SSL_free
  // releases them. An empty one reports a retry, which Step sees as waiting for the peer.
  O::SSL_set_bio(ssl, O::BIO_new(O::BIO_s_mem()), O::BIO_new(O::BIO_s_mem()));
  if (client)
    O::SSL_set_connect_state(ssl);
  else
    O::SSL_set_accept_state(ssl);
  return ssl;
}

// "Sep 14 18:56:36 2081 GMT" as a UTC date-time.
TDateTime OpenSSLDate(const String& text) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (text.rfind(months[i], 0) == 0) month = i + 1;
  int day, hour, min, sec, year;
  // Skips the three letters of the month. %d passes over blanks, so a padded day such as "Sep  4"
  // is read too. Fewer than five numbers give -1.
  if (sscanf(text.c_str() + 3, "%d %d:%d:%d %d", &day, &hour, &min, &sec, &year) != 5) return -1;
  return EncodeDateTime(year, month, day, hour, min, sec, 0);
}

}  // namespace

// The first certificate of the file becomes the context's own and the rest its chain, in file
// order. Reading PEM blocks to the end of a file leaves a "no start line" error, which the loader
// has to remove; otherwise a later call could be taken for failed.
TEST_F(OpenSSLCerts, AChainFileGivesTheCertificateAndTwoChainCertificatesAndAnEmptyErrorQueue) {
  ASSERT_EQ(UseCertificateChainFile(FCtx, P("leaf-chain.pem")), 1);
  EXPECT_EQ(O::ERR_peek_error(), 0u);
  ASSERT_EQ(UsePrivateKeyFile(FCtx, P("leaf.key"), O::SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(O::SSL_CTX_check_private_key(FCtx), 1);
  // The get0 call lends the certificate, so the view is told with false not to free it. The chain
  // items below are borrowed in the same way.
  TIdX509 leaf(O::SSL_CTX_get0_certificate(FCtx), false);
  EXPECT_EQ(leaf.Subject().OneLine(), "/CN=localhost/OU=chain");
  OPENSSL_STACK* chain = nullptr;
  O::SSL_CTX_ctrl(FCtx, O::SSL_CTRL_GET_CHAIN_CERTS, 0, &chain);
  ASSERT_EQ(O::sk_count(chain), 2);
  EXPECT_EQ(TIdX509(static_cast<X509*>(O::sk_item(chain, 0)), false).Subject().OneLine(), "/CN=nyx intermediate 2");
  EXPECT_EQ(TIdX509(static_cast<X509*>(O::sk_item(chain, 1)), false).Subject().OneLine(), "/CN=nyx intermediate 1");
}

TEST_F(OpenSSLCerts, FailuresPushTheirReasonAndReturnZero) {
  using TLoader = std::function<int(SSL_CTX*)>;
  struct Case {
    const char* what;
    TLoader load;
    int reason;
  } cases[] = {
      {"missing certificate file", [](SSL_CTX* c) { return UseCertificateFile(c, P("nope.pem"), 1); }, 2},
      {"a folder as certificate", [](SSL_CTX* c) { return UseCertificateFile(c, TlsTestCerts().Dir(), 1); }, 2},
      {"key file read as certificate", [](SSL_CTX* c) { return UseCertificateFile(c, P("server.key"), 1); }, 9},
      {"PEM read as DER", [](SSL_CTX* c) { return UseCertificateFile(c, P("server.pem"), 2); }, 13},
      {"unknown file type", [](SSL_CTX* c) { return UseCertificateFile(c, P("server.pem"), 7); }, 124},
      {"missing chain file", [](SSL_CTX* c) { return UseCertificateChainFile(c, P("nope.pem")); }, 2},
      {"chain file without certificate", [](SSL_CTX* c) { return UseCertificateChainFile(c, P("dh.pem")); }, 9},
      {"encrypted key, no password callback",
       [](SSL_CTX* c) { return UsePrivateKeyFile(c, P("server-enc.key"), 1); }, 9},
      {"PKCS#12 without its password", [](SSL_CTX* c) { return UsePKCS12PrivateKey(c, P("server.p12")); }, 35},
      {"PEM read as PKCS#12", [](SSL_CTX* c) { return UsePKCS12Certificate(c, P("server.pem")); }, 35},
      {"no DH parameters", [](SSL_CTX* c) { return LoadDHParamsFile(c, P("server.pem"), 1); }, 5},
      {"DH parameters as DER", [](SSL_CTX* c) { return LoadDHParamsFile(c, P("dh.pem"), 2); }, 124},
  };
  for (const Case& c : cases) {
    // Without this a loader that pushed no error could pass on the one from the case before.
    O::ERR_clear_error();
    EXPECT_EQ(c.load(FCtx), 0) << c.what;
    ExpectLastError(O::ERR_LIB_SSL, c.reason);
  }
}

TEST_F(OpenSSLCerts, KeysAndCertificatesInEveryForm) {
  struct Case {
    const char* what;
    std::function<int(SSL_CTX*)> cert, key;
    bool password;
  } cases[] = {
      {"PEM", [](SSL_CTX* c) { return UseCertificateFile(c, P("server.pem"), 1); },
       [](SSL_CTX* c) { return UsePrivateKeyFile(c, P("server.key"), 1); }, false},
      {"DER", [](SSL_CTX* c) { return UseCertificateFile(c, P("server.der"), 2); },
       [](SSL_CTX* c) { return UsePrivateKeyFile(c, P("server-key.der"), 2); }, false},
      {"encrypted PEM key", [](SSL_CTX* c) { return UseCertificateFile(c, P("server.pem"), 1); },
       [](SSL_CTX* c) { return UsePrivateKeyFile(c, P("server-enc.key"), 1); }, true},
      {"PKCS#12", [](SSL_CTX* c) { return UsePKCS12Certificate(c, P("server.p12")); },
       [](SSL_CTX* c) { return UsePKCS12PrivateKey(c, P("server.p12")); }, true},
  };
  for (const Case& c : cases) {
    // Each form gets a new context. A certificate, key or password callback left from the last
    // form could otherwise make this one pass.
    O::SSL_CTX_free(FCtx);
    FCtx = O::SSL_CTX_new(O::TLS_method());
    if (c.password) UseSecretPassword();
    EXPECT_EQ(c.cert(FCtx), 1) << c.what;
    EXPECT_EQ(c.key(FCtx), 1) << c.what;
    // Checks that the key belongs to the certificate, which two successful loads do not show by
    // themselves.
    EXPECT_EQ(O::SSL_CTX_check_private_key(FCtx), 1) << c.what;
    EXPECT_EQ(TIdX509(O::SSL_CTX_get0_certificate(FCtx), false).Subject().OneLine(), "/CN=localhost/O=nyx");
  }
}

TEST_F(OpenSSLCerts, AFileNamedInNonASCIILoads) {
  // mkdtemp writes the real name over the X characters, so this must be an array and not a pointer
  // to a literal.
  char folder[] = "/tmp/nyx-tls-name-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The name is UTF-8 with two-byte letters and the three-byte euro sign. It has to reach the file
  // system byte for byte.
  const String name = String(folder) + "/zertifikat-\xC3\xA4\xC3\xB6\xC3\xBC-\xE2\x82\xAC.pem";
  std::filesystem::copy_file(P("server.pem"), name);
  EXPECT_EQ(UseCertificateFile(FCtx, name, O::SSL_FILETYPE_PEM), 1);
  std::filesystem::remove_all(folder);
}

// Only the ending of the last path part decides, and it needs its dot: "p12" alone and a folder
// called dir.pfx do not count.
TEST_F(OpenSSLCerts, PKCS12IsChosenByExtensionInAnyCase) {
  for (const char* yes : {"a.p12", "/x/B.PFX", "c.Pfx", "d.P12"}) EXPECT_TRUE(IsPKCS12FileName(yes)) << yes;
  for (const char* no : {"a.pem", "p12", "x.p12.pem", "/dir.pfx/file", ""}) EXPECT_FALSE(IsPKCS12FileName(no)) << no;
}

TEST_F(OpenSSLCerts, DHParameters) { EXPECT_EQ(LoadDHParamsFile(FCtx, P("dh.pem"), O::SSL_FILETYPE_PEM), 1); }

TEST_F(OpenSSLCerts, ClientCAListHoldsEachSubjectOnce) {
  OPENSSL_STACK* names = LoadClientCAFile(P("ca-twice.pem"));
  ASSERT_NE(names, nullptr);
  // The repeated certificate adds no second name, and the order of the file is kept.
  ASSERT_EQ(O::sk_count(names), 2);
  EXPECT_EQ(TIdX509Name(static_cast<X509_NAME*>(O::sk_item(names, 0))).OneLine(), "/CN=nyx test CA/O=nyx");
  EXPECT_EQ(TIdX509Name(static_cast<X509_NAME*>(O::sk_item(names, 1))).OneLine(), "/CN=nyx intermediate 1");
  EXPECT_EQ(O::ERR_peek_error(), 0u);
  O::SSL_CTX_set_client_CA_list(FCtx, names);  // takes them over

  EXPECT_EQ(LoadClientCAFile(P("nope.pem")), nullptr);
  ExpectLastError(O::ERR_LIB_SSL, 2);

  // A damaged block after a good certificate spoils the whole file.
  char folder[] = "/tmp/nyx-tls-ca-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const String damaged = String(folder) + "/damaged.pem";
  String ca = RunCommand("cat '" + P("ca.pem") + "'");
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is loaded. The good certificate comes first to show that null is returned and not a list of
  // what was read so far.
  std::ofstream(damaged) << ca << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(LoadClientCAFile(damaged), nullptr);
  std::filesystem::remove_all(folder);
}

TEST_F(OpenSSLCerts, StoreLocations) {
  // Borrowed from the context, which frees it, so there is no matching free here.
  X509_STORE* store = O::SSL_CTX_get_cert_store(FCtx);
  EXPECT_EQ(LoadStoreLocations(store, "", ""), 0);
  EXPECT_EQ(LoadStoreLocations(store, P("nope.pem"), ""), 0);
  ExpectLastError(O::ERR_LIB_X509, 2);
  // A file that can be read but holds no certificate counts as a failure, and the store stays
  // empty.
  EXPECT_EQ(LoadStoreLocations(store, P("server.key"), ""), 0);  // nothing to trust in it
  EXPECT_EQ(O::sk_count(O::X509_STORE_get0_objects(store)), 0);
  EXPECT_EQ(LoadStoreLocations(store, P("ca-twice.pem"), ""), 1);
  EXPECT_EQ(O::sk_count(O::X509_STORE_get0_objects(store)), 2);  // the repeat adds nothing
  // A folder alone is enough; the file name may be empty.
  EXPECT_EQ(LoadStoreLocations(store, "", TlsTestCerts().Dir()), 1);
}

// The roots and the chain as loaded decide a real handshake.
TEST_F(OpenSSLCerts, LoadedChainAndRootsVerifyInAHandshake) {
  ASSERT_EQ(UseCertificateChainFile(FCtx, P("leaf-chain.pem")), 1);
  ASSERT_EQ(UsePrivateKeyFile(FCtx, P("leaf.key"), O::SSL_FILETYPE_PEM), 1);
  struct Case {
    const char* roots;
    bool ok;
    long verifyResult;
  } cases[] = {{"ca.pem", true, 0}, {"other-ca.pem", false, 20 /* unable to get local issuer certificate */}};
  for (const Case& c : cases) {
    SSL_CTX* clientCtx = O::SSL_CTX_new(O::TLS_method());
    ASSERT_EQ(LoadStoreLocations(O::SSL_CTX_get_cert_store(clientCtx), P(c.roots), ""), 1);
    // Makes the client check the server's certificate and break off if it finds no trusted root.
    // Without it the handshake with the wrong root would succeed too.
    O::SSL_CTX_set_verify(clientCtx, 1, nullptr);
    SSL* client = NewSession(clientCtx, true);
    SSL* server = NewSession(FCtx, false);
    EXPECT_EQ(Handshake(client, server), c.ok) << c.roots;
    // The result can still be read after a failed handshake, and tells a missing issuer from some
    // other failure.
    EXPECT_EQ(O::SSL_get_verify_result(client), c.verifyResult) << c.roots;
    if (c.ok) {
      // This call hands over a reference of its own, so the view keeps its default and frees it,
      // unlike the borrowed certificates elsewhere.
      TIdX509 peer(O::SSL_get_peer_certificate(client));
      EXPECT_EQ(peer.Subject().OneLine(), "/CN=localhost/OU=chain");
      EXPECT_EQ(peer.Issuer().OneLine(), "/CN=nyx intermediate 2");
    }
    O::SSL_free(client);
    O::SSL_free(server);
    O::SSL_CTX_free(clientCtx);
    // The refused handshake leaves errors behind that must not reach the next case.
    O::ERR_clear_error();
  }
}

TEST_F(OpenSSLCerts, TheViewAgreesWithTheOpenSSLTool) {
  TIdX509 x(ReadCert("server.pem"));
  ASSERT_NE(x.Certificate(), nullptr);
  // X.509 stores the version counted from 0, so 2 stands for version 3.
  EXPECT_EQ(x.Version(), 2);
  EXPECT_EQ(x.Subject().OneLine(), "/CN=localhost/O=nyx");
  EXPECT_EQ(x.Issuer().OneLine(), "/CN=nyx test CA/O=nyx");
  EXPECT_TRUE(SameText(x.Subject().HashAsString(), OpenSSLField("server.pem", "-subject_hash")));
  // The hash has 32 bits, printed as 8 hex digits.
  EXPECT_EQ(x.Subject().HashAsString().size(), 8u);
  struct Case {
    String ours;
    const char* option;
  } cases[] = {
      {x.Fingerprints().MD5AsString(), "-fingerprint -md5"},
      {x.Fingerprints().SHA1AsString(), "-fingerprint -sha1"},
      {x.Fingerprints().SHA256AsString(), "-fingerprint -sha256"},
      {x.Fingerprints().SHA512AsString(), "-fingerprint -sha512"},
      {x.FingerprintAsString(), "-fingerprint -md5"},
  };
  for (const Case& c : cases) EXPECT_TRUE(SameText(c.ours, OpenSSLField("server.pem", c.option))) << c.option;
  // The short form is the MD5 fingerprint: 16 bytes as 32 hex digits with 15 colons between them
  // make 47 characters.
  EXPECT_EQ(x.FingerprintAsString().size(), 47u);
  EXPECT_EQ(x.FingerprintAsString(), LowerCase(x.FingerprintAsString()));
  String serial = x.SerialNumber();
  // The tool prints the serial number without colons, so ours loses them before the comparison.
  std::erase(serial, ':');
  EXPECT_TRUE(SameText(serial, OpenSSLField("server.pem", "-serial")));
  EXPECT_EQ(x.SigInfo().SigTypeAsString(), "ecdsa-with-SHA256");
  EXPECT_GT(x.SigInfo().Signature().size(), 100u);
  ASSERT_GT(x.DisplayInfo().Count(), 10);
  EXPECT_EQ(x.DisplayInfo()[0], "Certificate:");
  EXPECT_NE(x.DisplayInfo().Text().find("Subject: CN=localhost, O=nyx\r\n"), String::npos) << x.DisplayInfo().Text();
}

TEST_F(OpenSSLCerts, DatesFrom2050OnAreReadAndComeInLocalTime) {
  TIdX509 far(ReadCert("far.pem"));
  const TDateTime notAfterUTC = OpenSSLDate(OpenSSLField("far.pem", "-enddate"));
  const TDateTime notBeforeUTC = OpenSSLDate(OpenSSLField("far.pem", "-startdate"));
  int year, month, day;
  DecodeDate(notAfterUTC, year, month, day);
  // Makes sure the test certificate still reaches the years in question. From 2050 on certificates
  // store dates with a four-digit year instead of two digits.
  ASSERT_GE(year, 2050);
  // Under two zones, one far from UTC; the caller's zone comes back after.
  const char* saved = getenv("TZ");
  // Copied before TZ is changed, since the pointer from getenv may go stale. Afterwards the
  // pointer only tells whether the variable was set.
  const String savedZone = saved ? saved : "";
  auto restore = OnScopeExit([&] {
    saved ? setenv("TZ", savedZone.c_str(), 1) : unsetenv("TZ");
    tzset();
  });
  setenv("TZ", "UTC", 1);
  tzset();
  // Counts whole seconds, so tiny rounding differences between the two doubles do not matter.
  EXPECT_EQ(SecondsBetween(far.notAfter(), notAfterUTC), 0);
  EXPECT_EQ(SecondsBetween(far.notBefore(), notBeforeUTC), 0);
  setenv("TZ", "Asia/Tokyo", 1);  // UTC+9, no summer time
  tzset();
  // The same stored moment must now read nine hours later, which shows that the conversion follows
  // the zone at the time of the call.
  EXPECT_EQ(SecondsBetween(far.notAfter(), IncHour(notAfterUTC, 9)), 0);

  // A view without a certificate answers with zeros and empty texts, so callers need no null check
  // before asking.
  TIdX509 none(nullptr);
  EXPECT_EQ(none.notAfter(), 0);
  EXPECT_EQ(none.SerialNumber(), "");
  EXPECT_EQ(none.Subject().OneLine(), "");
  EXPECT_EQ(none.Fingerprints().SHA256().Length, 0u);
}

// Two-digit years turn at 50, as X.509 has it: 49 is 2049 and 50 is 1950. The closing Z may be
// missing as long as all digits are there; too few characters, or a letter among the digits, give
// 0.
TEST(OpenSSLCertDates, TimeDecoders) {
  struct Case {
    const char* text;
    bool generalized;
    int ok, year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  } cases[] = {
      {"491231235959Z", false, 1, 2049, 12, 31, 23, 59, 59},
      {"500101000000Z", false, 1, 1950, 1, 1, 0, 0, 0},
      {"991231235959", false, 1, 1999, 12, 31, 23, 59, 59},
      {"49123123595", false, 0},     // 11 characters
      {"4912312359a9Z", false, 0},   // not all digits
      {"20510102030405Z", true, 1, 2051, 1, 2, 3, 4, 5},
      {"2051010203040", true, 0},    // 13 characters
  };
  for (const Case& c : cases) {
    int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
    int ok = c.generalized ? GeneralizedTimeDecode(c.text, year, month, day, hour, min, sec)
                           : UTCTimeDecode(c.text, year, month, day, hour, min, sec);
    ASSERT_EQ(ok, c.ok) << c.text;
    // The fields are compared only after a successful read; refused rows leave them at their
    // defaults.
    if (!ok) continue;
    EXPECT_EQ(year, c.year) << c.text;
    EXPECT_EQ(month, c.month) << c.text;
    EXPECT_EQ(day, c.day) << c.text;
    // The time is compared as one number of seconds, so 23:59:59 is 86399.
    EXPECT_EQ(hour * 3600 + min * 60 + sec, c.hour * 3600 + c.min * 60 + c.sec) << c.text;
  }
}
