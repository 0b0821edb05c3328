/*
 * Tests the registry of authentication schemes, the base class they share, and Basic
 * authentication. The registry maps a scheme name to a class that can create the object; the
 * object keeps user name and password in its parameter list and the server's lines in its
 * challenge list. For Basic, Next reads realm and charset from the challenge, and Authentication
 * encodes "user:password" in that charset. The registry is shared by the whole process, so a test
 * that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include "http/nyxIdAuthentication.h"
#include "platform/Owned.h"
#include "toolkit/nyxIdCoderMIME.h"

using namespace nyx;

namespace {

// A second class for the registry tests, to tell a replaced entry from the old one. It overrides
// no more than it must, so the step count and KeepAlive seen through it are those of the base
// class.
class TFakeAuthentication : public TIdAuthentication {
  NYX_CLASSNAME(TFakeAuthentication)
 public:
  String Authentication() override { return "Fake"; }

 protected:
  TIdAuthWhatsNext AdvanceStep() override { return wnFail; }
};

// Takes octets instead of text, so that an expected value can hold bytes such as a lone 0xFC,
// which is not valid UTF-8.
String Base64(std::initializer_list<uint8_t> octets) {
  TIdBytes bytes(octets);
  return TIdEncoderMIME::EncodeBytes(bytes);
}

TEST(AuthRegistry, FindsBasicUnderAnyCaseFromTheStart) {
  for (const char* name : {"Basic", "basic", "BASIC", "bAsIc"}) {
    TIdAuthenticationClass cls = FindAuthScheme(name);
    ASSERT_TRUE(cls) << name;
    EXPECT_STREQ(cls.Name, "TIdBasicAuthentication");
    TOwned<TIdAuthentication> auth(cls.Create());
    EXPECT_EQ(auth->ClassName(), "TIdBasicAuthentication");
  }
  // The full name has to match; neither a prefix nor an empty name finds an entry.
  EXPECT_FALSE(FindAuthScheme("Bas"));
  EXPECT_FALSE(FindAuthScheme(""));
}

TEST(AuthRegistry, RegisteringAgainReplacesInPlaceAndUnregisterRemovesTheOnlyEntry) {
  // The two spellings count as one name, so the second call replaces the class of the first
  // instead of adding an entry.
  RegisterAuthScheme("X-Test", AuthenticationClassOf<TIdBasicAuthentication>());
  RegisterAuthScheme("x-TEST", AuthenticationClassOf<TFakeAuthentication>());
  EXPECT_EQ(FindAuthScheme("X-Test"), AuthenticationClassOf<TFakeAuthentication>());
  // One entry only: a single unregistration leaves nothing behind.
  UnregisterAuthScheme("X-TEST");
  EXPECT_FALSE(FindAuthScheme("X-Test"));
  UnregisterAuthScheme("X-Test");  // not registered: nothing happens

  // "Basic" is the first name registered.
  UnregisterAuthScheme("basic");
  EXPECT_FALSE(FindAuthScheme("Basic"));
  // Puts the real entry back; without it, tests that run later in this process would not find
  // "Basic".
  RegisterAuthScheme("Basic", AuthenticationClassOf<TIdBasicAuthentication>());
  EXPECT_EQ(FindAuthScheme("Basic"), AuthenticationClassOf<TIdBasicAuthentication>());
}

TEST(Authentication, UsernameAndPasswordLiveInParams) {
  TOwned<TIdBasicAuthentication> auth(new TIdBasicAuthentication);
  auth->SetUsername("alice");
  auth->SetPassword("secret");
  EXPECT_EQ(auth->Params().GetValue("username"), "alice");
  EXPECT_EQ(auth->Params().GetValue("PASSWORD"), "secret");
  auth->Params().SetValue("USERNAME", "bob");
  EXPECT_EQ(auth->Username(), "bob");
  // "USERNAME" changed the existing "username" entry, so the list still holds two values and not
  // three.
  EXPECT_EQ(auth->Params().Count(), 2);
}

// Blanks at either end of a user name or password are part of it: they are
// kept by the accessors and sent in the credentials.
TEST(BasicAuthentication, KeepsBlanksAroundUserAndPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"u", " pw "}, {" u ", "pw"}, {"u\t", "\tp w"}, {"  ", " "}, {"a b", "c : d "}};
  for (const auto& [user, password] : cases) {
    TOwned<TIdBasicAuthentication> auth(new TIdBasicAuthentication);
    auth->SetUsername(user);
    auth->SetPassword(password);
    EXPECT_EQ(auth->Username(), user);
    EXPECT_EQ(auth->Password(), password);
    const String plain = String(user) + ":" + password;
    // The expected value is encoded from the untrimmed text: "u" and " pw " must be sent as "u: pw
    // ".
    EXPECT_EQ(auth->Authentication(), "Basic " + TIdEncoderMIME::EncodeBytes(TIdBytes(plain.begin(), plain.end())))
        << "[" << user << "] [" << password << "]";
  }
}

TEST(Authentication, ChallengeLineIsTheFirstLineOfTheScheme) {
  TOwned<TIdBasicAuthentication> auth(new TIdBasicAuthentication);
  TIdHeaderList challenges;
  challenges.Add("Digest realm=\"d\", nonce=\"n\"");
  challenges.Add("basic realm=\"first\"");
  challenges.Add("Basic realm=\"second\"");
  auth->SetAuthParams(challenges);
  // The scheme name is compared without regard to case, but the line comes back as the server
  // wrote it. The Digest line before it does not match and is passed over.
  EXPECT_EQ(auth->GetChallengeLine("BASIC"), "basic realm=\"first\"");
  EXPECT_EQ(auth->GetChallengeLine("NTLM"), "");
  EXPECT_EQ(auth->AuthParams().Count(), 3);
}

struct ChallengeCase {
  const char* line;
  const char* realm;
  const char* charset;
};

TEST(BasicAuthentication, ReadsRealmAndCharsetOfTheChallenge) {
  // Inside quotes a backslash escape is undone and a comma does not end the value; text between
  // the closing quote and the next comma is ignored. The charset may come under several names, and
  // an empty value does not count: "charset=" and the empty "accept-charset" are passed over for
  // "koi8-r". With none given it is ISO-8859-1. An unclosed quote takes the rest of the line, a
  // last lone backslash included.
  const ChallengeCase cases[] = {
      {"Basic realm=\"a\\\"b\"", "a\"b", "ISO-8859-1"},
      {"Basic realm=\"x\\\\y\", charset=\"UTF-8\"", "x\\y", "UTF-8"},
      {"Basic realm=plain", "plain", "ISO-8859-1"},
      {"Basic   realm = \"with, comma\" junk , charset=utf-8", "with, comma", "utf-8"},
      {"Basic charset=, accept-charset=\"\", encoding=koi8-r, enc=utf-8, REALM=\"R\"", "R", "koi8-r"},
      {"Basic enc=UTF-8", "", "UTF-8"},
      {"Basic", "", "ISO-8859-1"},
      {"Basic realm=\"unterminated", "unterminated", "ISO-8859-1"},
      {"Basic realm=\"ends in backslash\\", "ends in backslash\\", "ISO-8859-1"},
  };
  for (const auto& c : cases) {
    TOwned<TIdBasicAuthentication> auth(new TIdBasicAuthentication);
    auth->AuthParams().Add(c.line);
    // Called for its parsing only: realm and charset are filled although no user name is set.
    auth->Next();
    EXPECT_EQ(auth->Realm, c.realm) << c.line;
    EXPECT_EQ(auth->Charset(), c.charset) << c.line;
  }
}

TEST(BasicAuthentication, AsksTheProgramUntilAUserNameIsSetThenAlwaysRequests) {
  TOwned<TIdBasicAuthentication> auth(new TIdBasicAuthentication);
  auth->AuthParams().Add("Basic realm=\"r\"");
  EXPECT_EQ(auth->Next(), wnAskTheProgram);
  auth->SetPassword("only a password");
  // A password alone is not enough; the user name decides whether a request can be made.
  EXPECT_EQ(auth->Next(), wnAskTheProgram);
  auth->SetUsername("user");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(auth->Next(), wnDoRequest);
  // Basic stays at step 0 after its requests, so there is no handshake position to reset between
  // them.
  EXPECT_EQ(auth->CurrentStep(), 0);
  EXPECT_EQ(auth->Steps(), 1);
}

TEST(BasicAuthentication, EncodesCredentialsInTheChallengeCharset) {
  struct Case {
    const char* challenge;  // nullptr: no challenge at all
    const char* user;
    const char* password;
    String expected;
  };
  // C3 BC is "ü" in UTF-8 and becomes the single byte FC in ISO-8859-1, so the two charset rows
  // give different credentials for one user name. With an empty password the colon is still sent.
  const Case cases[] = {
      {"Basic realm=\"r\"", "user", "", "Basic " + Base64({'u', 's', 'e', 'r', ':'})},
      {"Basic realm=\"r\"", "Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      // RFC 7617 section 2.1: ISO-8859-1 by default, UTF-8 when asked for.
      {"Basic realm=\"r\"", "\xC3\xBC", "p", "Basic " + Base64({0xFC, ':', 'p'})},
      {"Basic realm=\"r\", charset=\"UTF-8\"", "\xC3\xBC", "p", "Basic " + Base64({0xC3, 0xBC, ':', 'p'})},
      // Without a challenge the charset is empty: the 8-bit fall-back.
      {nullptr, "\xC3\xBC", "", "Basic " + Base64({0xFC, ':'})},
      // A colon in the password is kept; only the first one separates.
      {"Basic realm=\"r\"", "u", "a:b", "Basic " + Base64({'u', ':', 'a', ':', 'b'})},
  };
  for (const auto& c : cases) {
    TOwned<TIdBasicAuthentication> auth(new TIdBasicAuthentication);
    auth->SetUsername(c.user);
    auth->SetPassword(c.password);
    if (c.challenge) {
      auth->AuthParams().Add(c.challenge);
      auth->Next();
    }
    EXPECT_EQ(auth->Authentication(), c.expected) << (c.challenge ? c.challenge : "(none)") << " " << c.user;
  }
}

TEST(Authentication, ResetReturnsToTheFirstStep) {
  TOwned<TFakeAuthentication> auth(new TFakeAuthentication);
  // The fake reports failure from its own AdvanceStep, which shows that Next passes on the result
  // of the derived class.
  EXPECT_EQ(auth->Next(), wnFail);
  EXPECT_FALSE(auth->KeepAlive());
  auth->Reset();
  EXPECT_EQ(auth->CurrentStep(), 0);
  EXPECT_EQ(auth->Steps(), 0);
}

}  // namespace
