/*
 * Tests the client side of HTTP Digest authentication, from the challenge lines of a 401 answer to
 * the finished Authorization value. A scheme object comes from the registry and gets its challenge
 * lines and credentials; Next then parses a challenge and moves to step 1, SetRequest names the
 * method and URI, and Authentication builds the value and returns to step 0. The nonce count lives
 * in the object across these rounds, so several tests answer repeatedly with the same one.
 * Expected responses come from published examples and from a Python peer process.
 */
#include "http/nyxIdAuthenticationDigest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/OSUtils.h"
#include "platform/Owned.h"
#include "platform/RandomSource.h"
#include "support/CryptoHooksGuard.h"
#include "toolkit/nyxIdFIPS.h"

using namespace nyx;

namespace {

// A scheme object as the client makes it: from the registry, with the
// challenge lines of a 401 answer.
TOwned<TIdDigestAuthentication> Scheme(std::initializer_list<const char*> AChallenges, const String& AUser = "u",
                                       const String& APassword = "p") {
  // The static cast below relies on the "digest" entry creating a TIdDigestAuthentication. The
  // challenge lines are only stored here; nothing is parsed until Next is called.
  TIdAuthenticationClass cls = FindAuthScheme("digest");
  EXPECT_TRUE(cls);
  TOwned<TIdDigestAuthentication> auth(static_cast<TIdDigestAuthentication*>(cls.Create()));
  for (const char* line : AChallenges) auth->AuthParams().Add(line);
  auth->SetUsername(AUser);
  auth->SetPassword(APassword);
  return auth;
}

// One round as the client drives it: the step, the request, the header value.
String Answer(TIdDigestAuthentication& AAuth, const String& AMethod = "GET", const String& AUri = "/x") {
  // Next has to run first, because it reads the challenge that Authentication answers. As
  // Authentication puts the object back to step 0, this function can be called again on the same
  // object for a further answer.
  EXPECT_EQ(AAuth.Next(), wnDoRequest);
  AAuth.SetRequest(AMethod, AUri);
  return AAuth.Authentication();
}

// The value of one field of an Authorization value, unquoted.
String Field(const String& AValue, const String& AName) {
  // The answer has the same "scheme name=value, ..." shape as a challenge, so the challenge reader
  // can take it apart and undo the quoting. The marker "<absent>" keeps a missing field distinct
  // from one sent with an empty value.
  TIdAuthChallengeParams params = ReadAuthChallengeParams(AuthChallengeText(AValue));
  for (const auto& p : params)
    if (p.first == AName) return p.second;
  return "<absent>";
}

}  // namespace

// RFC 2617 section 3.5 and RFC 7616 section 3.9.1, with the published
// client nonces pinned.
TEST(DigestAuthentication, AnswersThePublishedExamples) {
  struct Case {
    const char* rfc;
    const char* challenge;
    const char* password;
    const char* cnonce;
    // Compared as one string, so the order of the fields and their quoting count too: nc is sent
    // without quotes, while algorithm is quoted even where the challenge left it bare.
    const char* header;
  } cases[] = {
      {"RFC 2617 3.5",
       "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       "Circle Of Life", "0a4f113b",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "algorithm=\"MD5\", uri=\"/dir/index.html\", qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\", "
       "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
      {"RFC 7616 3.9.1 MD5",
       "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
       "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", algorithm=\"MD5\", uri=\"/dir/index.html\", "
       "qop=\"auth\", nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
       "response=\"8ca523f5e9506fed4657c9700eebdbec\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""},
      {"RFC 7616 3.9.1 SHA-256",
       "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
       "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", algorithm=\"SHA-256\", uri=\"/dir/index.html\", "
       "qop=\"auth\", nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
       "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""},
  };
  for (const auto& c : cases) {
    auto auth = Scheme({c.challenge}, "Mufasa", c.password);
    // The client nonce goes into the response hash. Left unset it would be drawn at random, and
    // the published response could not be reproduced.
    auth->CNonce = c.cnonce;
    EXPECT_EQ(Answer(*auth, "GET", "/dir/index.html"), c.header) << c.rfc;
    EXPECT_EQ(auth->CurrentStep(), 0) << c.rfc;  // the next 401 parses a new challenge
  }
}

// Every algorithm of the table, with and without a qop, checked by a python3
// peer as a server would: the value read with urllib's header parser, the
// response against urllib's Digest handler (MD5) and hashlib (the rest).
TEST(DigestAuthentication, MatchesPythonForEveryAlgorithmAndQop) {
  struct Case {
    const char* algorithm;
    const char* qopOffered;
    const char* qop;  // what the answer must carry
    bool giveBody;
  } cases[] = {
      {"MD5", "auth", "auth", false},
      {"MD5", "", "", false},
      {"MD5-sess", "auth", "auth", false},
      {"MD5", "auth-int", "auth-int", false},
      {"MD5", "auth,auth-int", "auth-int", true},
      {"SHA-256", "auth", "auth", false},
      {"SHA-256-sess", "auth", "auth", false},
      {"SHA-256", "auth-int", "auth-int", true},
      {"SHA-512-256", "auth", "auth", false},
      {"sha-512-256-SESS", "", "", false},
  };
  // The two C3 A9 pairs are non-ASCII UTF-8, so for the auth-int rows the body hash has to cover
  // the same bytes on both sides.
  const String body = "name=value&\xC3\xA9t\xC3\xA9=1";
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's case file.
  const String path = GetTempPath() + "nyx_digest_cases_" + IntToStr(getpid()) + ".txt";
  std::ostringstream file;
  std::vector<String> ours;
  int n = 0;
  for (const auto& c : cases) {
    // The counter is raised here, so the first row uses nonce "n0nce-0" and client nonce "c1", and
    // no two rows share a nonce.
    String nonce = "n0nce-" + IntToStr(n++);
    String challenge = String("Digest realm=\"r\", nonce=\"") + nonce + "\", algorithm=" + c.algorithm;
    // An empty offer leaves the qop parameter out altogether, which calls for the older response
    // form without nc and cnonce.
    if (*c.qopOffered) challenge += String(", qop=\"") + c.qopOffered + "\"";
    // The quote and the backslash in the user name must be escaped in the header but hashed in
    // their plain form; a mix-up of the two would change the response.
    auto auth = Scheme({challenge.c_str()}, "Mu\"fa\\sa", "Circle Of Life");
    auth->CNonce = "c" + IntToStr(n);
    if (c.giveBody) auth->SetRequestBody(body);
    // The third answer to the same nonce carries nc 00000003.
    Answer(*auth, "POST", "/a?b=c");
    Answer(*auth, "POST", "/a?b=c");
    String value = Answer(*auth, "POST", "/a?b=c");
    EXPECT_EQ(Field(value, "qop"), *c.qop ? c.qop : "<absent>") << c.algorithm << " " << c.qopOffered;
    ours.push_back(Field(value, "response"));
    // One line per case, with tabs between user, password, realm, nonce, client nonce, count, qop,
    // algorithm, method, URI, body and the full header value; none of these may hold a tab or line
    // break. The algorithm is written as the table spells it, not as the challenge did, which
    // matters for "sha-512-256-SESS". The auth-int row without a body passes an empty one.
    file << "Mu\"fa\\sa\tCircle Of Life\tr\t" << nonce << "\t" << auth->CNonce << "\t00000003\t" << c.qop << "\t"
         << FindDigestAlgorithm(c.algorithm)->Name << "\tPOST\t/a?b=c\t" << (c.giveBody ? body : String())
         << "\t" << value << "\n";
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the peer opens it.
  std::ofstream(path) << file.str();
  FILE* p = popen(("/usr/bin/python3 " HTTP2_TEST_DIR "/digest_peer.py " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  String out;
  char buf[1024];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  // pclose waits for the peer to end and returns its exit status; anything but 0 fails the test
  // and shows what the peer printed.
  ASSERT_EQ(pclose(p), 0) << out;
  std::remove(path.c_str());
  std::istringstream lines(out);
  std::string line;
  // The peer prints one response per case in file order, so line i belongs to cases[i]. A missing
  // line stops the test instead of comparing against the text of the line before.
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "case " << i;
    EXPECT_EQ(ours[i], line) << cases[i].algorithm << " " << cases[i].qopOffered;
  }
}

TEST(DigestAuthentication, CountsPerNonceAndRestartsForANewOne) {
  auto auth = Scheme({"Digest realm=\"r\", nonce=\"one\", qop=\"auth\""});
  EXPECT_EQ(Field(Answer(*auth), "nc"), "00000001");
  EXPECT_EQ(Field(Answer(*auth), "nc"), "00000002");
  // The old line has to go first: the first Digest challenge with a known algorithm is the one
  // answered, so nonce "one" would be picked again.
  auth->AuthParams().Clear();
  auth->AuthParams().Add("Digest realm=\"r\", nonce=\"two\", qop=\"auth\"");
  EXPECT_EQ(Field(Answer(*auth), "nc"), "00000001");
  EXPECT_EQ(Field(Answer(*auth), "nonce"), "two");
  // Reading the nonce field above took an answer of its own, count 00000002, so this one is the
  // third for nonce "two".
  EXPECT_EQ(Field(Answer(*auth), "nc"), "00000003");
}

// "auth-int" protects a body the client must know: with both offered and the
// body unknown, "auth" is answered rather than a digest of a guessed body.
TEST(DigestAuthentication, PrefersAuthUnlessTheBodyIsKnown) {
  // "auth-int" stands first here, so a client that simply took the first offer would fail the row
  // with an unknown body.
  const char* both = "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"";
  struct Case {
    const char* challenge;
    int body;  // 0: unknown, 1: SetRequestBody("abc"), 2: EntityBody set by the program
    const char* qop;
  } cases[] = {
      {both, 0, "auth"},
      {both, 1, "auth-int"},
      {both, 2, "auth-int"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", 0, "auth-int"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"token\"", 1, "<absent>"},
  };
  for (const auto& c : cases) {
    auto auth = Scheme({c.challenge});
    auth->CNonce = "cn";
    if (c.body == 1) auth->SetRequestBody("abc");
    if (c.body == 2) auth->SetEntityBody("abc");
    String value = Answer(*auth, "PUT", "/r");
    EXPECT_EQ(Field(value, "qop"), c.qop) << c.challenge << " " << c.body;
    // "token" is not a qop this client answers, so it falls back to the form without qop. The
    // count and client nonce belong to qop and must disappear with it.
    if (String(c.qop) == "<absent>") {
      EXPECT_EQ(Field(value, "nc"), "<absent>");
      EXPECT_EQ(Field(value, "cnonce"), "<absent>");
    }
  }
}

// A server may offer one challenge per algorithm, strongest first (RFC 7616
// section 3.7); the first one this client can compute is answered.
TEST(DigestAuthentication, AnswersTheFirstChallengeWithAKnownAlgorithm) {
  // The Basic line is skipped as another scheme and SHA3-512 as an unknown algorithm, so realm "y"
  // is answered. The MD5 line after it is not considered, although it could be computed.
  auto auth = Scheme({"Basic realm=\"b\"", "Digest realm=\"x\", nonce=\"n1\", algorithm=SHA3-512",
                      "Digest realm=\"y\", nonce=\"n2\", algorithm=SHA-256, qop=\"auth\"",
                      "Digest realm=\"z\", nonce=\"n3\", algorithm=MD5"});
  String value = Answer(*auth);
  EXPECT_EQ(Field(value, "realm"), "y");
  EXPECT_EQ(Field(value, "algorithm"), "SHA-256");
  // A SHA-256 digest is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(Field(value, "response").size(), 64u);

  // When no Digest challenge has a known algorithm, Next itself throws, before any header is
  // built. "MD5-sessx" shows that the whole name must match, not just its beginning.
  for (const char* only : {"Digest realm=\"x\", nonce=\"n\", algorithm=SHA-1", "Digest algorithm=\"MD5-sessx\""}) {
    auto refused = Scheme({only});
    try {
      refused->Next();
      ADD_FAILURE() << only;
    } catch (const EIdInvalidAlgorithm& e) {
      EXPECT_STREQ(e.what(), "Unsupported hash algorithm. This implementation supports only MD5 encoding.");
    }
  }

  // No Digest challenge at all: an empty one, MD5 by default.
  auto none = Scheme({"Basic realm=\"b\""});
  String empty = Answer(*none);
  EXPECT_EQ(Field(empty, "algorithm"), "MD5");
  // The realm field is sent with an empty value, so Field gives "" here, whereas qop is left out
  // and gives the marker.
  EXPECT_EQ(Field(empty, "realm"), "");
  EXPECT_EQ(Field(empty, "qop"), "<absent>");
}

TEST(DigestAuthentication, ReadsTheChallengeFieldsAndQuotesWhatItSends) {
  // The two blanks inside domain must count as one separator: the list holds two entries, with no
  // empty one between them. "TRUE" checks that stale is read in any case, and the bare opaque=op
  // that a value needs no quotes.
  auto auth = Scheme({"Digest realm=\"say \\\"hi\\\"\", nonce=\"n\", domain=\"/a  http://h/b\", opaque=op, "
                      "stale=TRUE, qop=\"auth\""},
                     "we\"ird\\user");
  EXPECT_EQ(auth->Next(), wnDoRequest);
  EXPECT_EQ(auth->Realm(), "say \"hi\"");
  EXPECT_TRUE(auth->Stale());
  EXPECT_EQ(auth->Opaque(), "op");
  // Domain returns a pointer, so these two checks stop the test before a null list or a missing
  // entry would be used.
  ASSERT_NE(auth->Domain(), nullptr);
  ASSERT_EQ(auth->Domain()->Count(), 2);
  EXPECT_EQ(auth->Domain()->Get(1), "http://h/b");
  EXPECT_EQ(auth->Algorithm(), "MD5");
  auth->SetRequest("GET", "/");
  String value = auth->Authentication();
  EXPECT_NE(value.find("username=\"we\\\"ird\\\\user\""), String::npos) << value;
  EXPECT_NE(value.find("realm=\"say \\\"hi\\\"\""), String::npos) << value;
  // The server reads back what it sent.
  EXPECT_EQ(Field(value, "realm"), "say \"hi\"");
  EXPECT_EQ(Field(value, "username"), "we\"ird\\user");
  // The opaque value is echoed last.
  EXPECT_TRUE(value.ends_with(", opaque=\"op\"")) << value;
}

TEST(DigestAuthentication, StepsAsTheClientDrivesThem) {
  auto auth = Scheme({"Digest realm=\"r\", nonce=\"n\""}, "");
  // Before Next has read a challenge, the value is just the scheme name.
  EXPECT_EQ(auth->Authentication(), "Digest");
  // An empty user name makes Next ask the program and leaves the step at 0, so the same call can
  // be repeated once a name is set.
  EXPECT_EQ(auth->Next(), wnAskTheProgram);
  EXPECT_EQ(auth->CurrentStep(), 0);
  auth->SetUsername("u");
  EXPECT_EQ(auth->Next(), wnDoRequest);
  EXPECT_EQ(auth->CurrentStep(), 1);
  EXPECT_EQ(auth->Next(), wnDoRequest);  // already at step 1: nothing is parsed again
  EXPECT_EQ(auth->Steps(), 1);
  EXPECT_FALSE(auth->KeepAlive());
}

// The client nonce comes from the secure random source: fresh per answer,
// pinned when a test pins the source.
TEST(DigestAuthentication, DrawsTheClientNonceFromTheSecureSource) {
  auto auth = Scheme({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""});
  String first = Field(Answer(*auth), "cnonce");
  String second = Field(Answer(*auth), "cnonce");
  // 32 hex digits stand for 16 random bytes, which is why the pinned source below gives "ab"
  // sixteen times.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_NE(first, second);
  {
    // The pinned source lives only to the end of this block. The lambda fills the buffer for
    // whatever length is asked.
    TScopedRandomSource pinned([](void* buf, size_t len) { std::memset(buf, 0xAB, len); });
    EXPECT_EQ(Field(Answer(*auth), "cnonce"), "abababababababababababababababab");
  }
}

TEST(DigestAuthentication, RefusedToBeMadeWhenFIPSForbidsMD5) {
  nyx::test::TCryptoHooksGuard hooks;
  FIPSModeHook.Set([] { return true; });
  // Making the scheme throws while the hook reports FIPS mode, and the same expression succeeds
  // after the reset. The refusal is thus decided at each creation and is not remembered by the
  // registry.
  EXPECT_THROW(FindAuthScheme("Digest").Create(), EIdFIPSAlgorithmNotAllowed);
  ResetCryptoHooks();
  TOwned<TIdAuthentication> made(FindAuthScheme("Digest").Create());
  EXPECT_EQ(made->ClassName(), "TIdDigestAuthentication");
}
