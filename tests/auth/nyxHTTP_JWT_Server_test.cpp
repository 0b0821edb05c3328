/*
 * Exercises the JWT validator component without a network: tests build tokens, hand them to
 * IsJWTTokenValid or Validate with a null connection, and compare the verdict with what the events
 * reported. Tokens are assembled from raw JSON text, so a header can contradict its signature and
 * a payload can be broken on purpose. The fixture holds the keys, a clock the tests move, and the
 * last outcome, which its event handlers fill during a check. A refusal shows up on one of two
 * channels: a token that was read but failed its signature or claims gives an error text, while
 * one that cannot be processed gives an exception message. The closing tests run the client
 * component, first feeding its tokens to this validator and then on its own.
 */
#include "auth/nyxHTTP_JWT_Server.h"

#include <gtest/gtest.h>

#include "JWTTestKeys.h"
#include "auth/nyxHTTP_JWT_Client.h"
#include "support/TestClock.h"

namespace nyx {
namespace {

using jwt_test::AsBytes;
using jwt_test::TKeys;

// Unix time in seconds. The fixture's clock starts at this moment, in milliseconds, so offsets
// passed to Exp are exact distances from the validator's present.
constexpr int64_t kNow = 1800000000;
const String kSecret = "server secret";

// A token from raw JSON texts, signed for aAlg with aKey (a secret or a PEM
// private key); aSignature replaces the signature when given.
String Token(const String& aHeader, const String& aPayload, TnyxHTTP_JWT_Algorithm aAlg, const String& aKey) {
  const String h = JWTEncodeBase64URL(AsBytes(aHeader));
  const String p = JWTEncodeBase64URL(AsBytes(aPayload));
  // The signature covers the encoded segments, not the JSON. aAlg is independent of the alg
  // written in aHeader, which is how a row can announce RS256 and yet be signed as RS384.
  return h + "." + p + "." + JWTEncodeBase64URL(JWTSign(aAlg, JWTSigningInput(h, p), AsBytes(aKey)));
}
// Nothing checks aPayload here, so broken JSON still gets a correct signature. With the default
// key a refusal therefore comes from the payload, not from the signature.
String HS256(const String& aPayload, const String& aKey = kSecret) {
  return Token(R"({"alg":"HS256","typ":"JWT"})", aPayload, jwtHS256, aKey);
}
// Exp(-1) gives {"exp":1799999999}, one second before the clock's start; Exp(0) is the last second
// at which the token still holds.
String Exp(int64_t aDelta) { return "{\"exp\":" + std::to_string(kNow + aDelta) + "}"; }

struct TOutcome {
  bool Valid = false;
  String Error;      // OnJWTAfterValidateToken's aError
  String Exception;  // OnJWTException's message
};

// Gives the validator one key per family: the shared secret, an RSA public key and a P-256 public
// key. The two handlers only record what they are told and leave the verdict alone. A test that
// assigns its own handler to one of these events stops the matching field of Last from being
// filled.
class JWTServer : public ::testing::Test {
 protected:
  JWTServer() {
    Server.JWTOptions()->Algorithms()->HS()->Secret = kSecret;
    Server.JWTOptions()->Algorithms()->RS()->PublicKey()->SetText(TKeys::Get().Public("rsa"));
    Server.JWTOptions()->Algorithms()->ES()->PublicKey()->SetText(TKeys::Get().Public("p256"));
    Server.OnJWTAfterValidateToken = [this](TObject*, TnyxWSConnection*, const String&, const String&,
                                            const String&, const String& aError, bool&) { Last.Error = aError; };
    Server.OnJWTException = [this](TObject*, TnyxWSConnection*, const std::exception& E) { Last.Exception = E.what(); };
  }
  TOutcome Check(const String& aToken) {
    // The handlers write only when their event fires, so without this reset a text from the
    // previous token would be taken for this one's. Last keeps its values after the return, and
    // tests read Last.Error and Last.Exception from it.
    Last = {};
    Last.Valid = Server.IsJWTTokenValid(nullptr, aToken);
    return Last;
  }

  // Claims are judged at kNow, and later as the test moves the clock.
  testing::TnyxTestClock Clock{1000000, kNow * 1000};
  TnyxHTTPComponentServer_JWT Server;
  TOutcome Last;
};

// Runs every row against the same unchanged server options. The time rows pin the boundaries: exp
// equal to now passes and one second earlier fails, while nbf one second ahead fails. A row about
// claims or structure is signed with the right key where it has a signature to check, so the
// expected reason cannot be masked by a signature error.
TEST_F(JWTServer, TokensAreJudgedWithAClearReason) {
  TKeys& keys = TKeys::Get();
  const String good = HS256(Exp(0));
  // The tampered row puts this header and the good token's own signature around a different
  // payload, so the signature is the one thing that can give it away.
  const String header = good.substr(0, good.find('.'));
  // Error and Exception are compared in full, so an empty text is also a demand: nothing may have
  // been reported on that channel.
  struct Case {
    const char* Name;
    String Token;
    bool Valid;
    String Error;
    String Exception;
  };
  // Claim checks do not stop at the first failure: the row with iat ahead and exp 1 expects both
  // texts joined, iat first. The number 1e400 does not fit a double and must count as a bad exp,
  // not as a date without end. The oversized payload is 20008 bytes, which base64url turns into
  // 26678 characters, past the 16384 limit. The alg none row carries a correct HMAC and is still
  // refused, because the header decides whether a token can be validated at all.
  const Case cases[] = {
      {"exp equal to now", good, true, "", ""},
      {"RS256", Token(R"({"alg":"RS256"})", "{}", jwtRS256, keys.Private("rsa")), true, "", ""},
      {"ES256", Token(R"({"alg":"ES256"})", "{}", jwtES256, keys.Private("p256")), true, "", ""},
      {"expired", HS256(Exp(-1)), false, RSJWTInvalidExp, ""},
      {"iat ahead and expired", HS256("{\"iat\":" + std::to_string(kNow + 3600) + ",\"exp\":1}"), false,
       String(RSJWTInvalidIat) + RSJWTInvalidExp, ""},
      {"not yet valid", HS256("{\"nbf\":" + std::to_string(kNow + 1) + "}"), false, RSJWTInvalidNbf, ""},
      {"fractional times", HS256("{\"nbf\":1.5,\"exp\":" + std::to_string(kNow) + ".25}"), true, "", ""},
      {"huge exp", HS256(R"({"exp":1e400})"), false, RSJWTInvalidExp, ""},
      {"exp as text", HS256(R"({"exp":"never"})"), false, RSJWTInvalidExp, ""},
      {"wrong secret", HS256("{}", "other secret"), false, RSJWTInvalidSignature, ""},
      {"wrong RSA key", Token(R"({"alg":"RS256"})", "{}", jwtRS384, keys.Private("rsa")), false,
       RSJWTInvalidSignature, ""},
      {"ES256 signed on P-384", Token(R"({"alg":"ES256"})", "{}", jwtES384, keys.Private("p384")), false,
       RSJWTInvalidSignature, ""},
      {"tampered payload", header + "." + JWTEncodeBase64URL(AsBytes(R"({"admin":true})")) + good.substr(good.rfind('.')),
       false, RSJWTInvalidSignature, ""},
      {"two segments", good.substr(0, good.rfind('.')), false, "", RSJWTCannotBeSplitted},
      {"four segments", good + ".x", false, "", RSJWTCannotBeSplitted},
      {"blank inside", "a b.c.d", false, "", RSJWTCannotBeSplitted},
      {"alg none", Token(R"({"alg":"none"})", "{}", jwtHS256, kSecret), false, "", RSJWTCannotBeValidated},
      {"unsigned none", JWTEncodeBase64URL(AsBytes(R"({"alg":"none"})")) + "." + JWTEncodeBase64URL(AsBytes("{}")) + ".",
       false, "", RSJWTCannotBeValidated},
      {"no alg", Token(R"({"typ":"JWT"})", "{}", jwtHS256, kSecret), false, "", RSJWTCannotBeValidated},
      {"alg not a text", Token(R"({"alg":256})", "{}", jwtHS256, kSecret), false, "", RSJWTCannotBeValidated},
      {"header an array", Token(R"(["HS256"])", "{}", jwtHS256, kSecret), false, "", RSJWTHeaderNotObject},
      {"payload a number", HS256("42"), false, "", RSJWTPayloadNotObject},
      {"payload broken JSON", HS256(R"({"exp":)"), false, "", RSJWTPayloadNotObject},
      {"bad base64url", "e30=.e30.abc", false, "", RSJWTBadEncoding},
      {"too large", HS256("{\"x\":\"" + String(20000, 'a') + "\"}"), false, "", "JWT is larger than 16384 bytes."},
      // Made by PyJWT: escaped non-ASCII text, a surrogate pair, nested members.
      {"PyJWT token",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJab1x1MDBlYiBcdWQ4M2RcdWRlMDAiLCJleHAiOjE4MDAwMDAwMDAsImdyb3Vw"
       "cyI6WyJhIiwiYiJdLCJtZXRhIjp7ImsiOiJcdTIwYWMifX0.Tctn78Xv8FqzmNJckLrS2H1Onzs2NhYSEiUPaensZbk",
       true, "", ""},
      {"raw UTF-8 claim", HS256("{\"sub\":\"Zo\xC3\xAB \xF0\x9F\x98\x80\"}"), true, "", ""},
      // Ambiguous members: readers keeping the first or the last disagree.
      {"alg twice", Token(R"({"alg":"HS256","alg":"none"})", "{}", jwtHS256, kSecret), false, "",
       "JWT header has the member alg twice."},
      {"alg twice, once escaped", Token(R"({"alg":"HS256","a\u006cg":"none"})", "{}", jwtHS256, kSecret), false,
       "", "JWT header has the member alg twice."},
      {"claim twice", HS256(R"({"sub":"a","exp":1,"sub":"b"})"), false, "", "JWT payload has the member sub twice."},
      {"nested claim twice", HS256(R"({"meta":{"k":1,"k":2}})"), false, "", "JWT payload has the member k twice."},
      {"same name in two objects", HS256(R"({"k":{"k":1},"l":[{"k":1},{"k":2}]})"), true, "", ""},
      // Text that is not UTF-8, raw or through \u escapes.
      {"raw bad byte", HS256("{\"sub\":\"\xFF\"}"), false, "", "JWT payload is not valid UTF-8."},
      {"overlong form", HS256("{\"sub\":\"\xC0\xAF\"}"), false, "", "JWT payload is not valid UTF-8."},
      {"encoded surrogate", HS256("{\"sub\":\"\xED\xA0\x80\"}"), false, "", "JWT payload is not valid UTF-8."},
      {"lone high escape", HS256(R"({"sub":"\ud83d"})"), false, "", "JWT payload is not valid UTF-8."},
      {"high escape then text", HS256(R"({"sub":"\uD83Dx"})"), false, "", "JWT payload is not valid UTF-8."},
      {"lone low escape", HS256(R"({"sub":"a\ude00"})"), false, "", "JWT payload is not valid UTF-8."},
      {"two high escapes", HS256(R"({"sub":"\ud83d\ud83d"})"), false, "", "JWT payload is not valid UTF-8."},
      {"lone escape in a name", HS256(R"({"\ud83d":1})"), false, "", "JWT payload is not valid UTF-8."},
      {"lone escape in a list", HS256(R"({"l":["\udfff"]})"), false, "", "JWT payload is not valid UTF-8."},
      {"bad byte in the header", Token("{\"alg\":\"HS256\",\"kid\":\"\x80\"}", "{}", jwtHS256, kSecret), false, "",
       "JWT header is not valid UTF-8."},
      // crit (RFC 7515 4.1.11): no extension is understood, malformed ones are named so.
      {"crit unknown", Token(R"({"alg":"HS256","crit":["exp"],"exp":1})", "{}", jwtHS256, kSecret), false, "",
       "JWT header crit names the unsupported extension exp."},
      {"crit b64", Token(R"({"alg":"HS256","crit":["b64"],"b64":false})", "{}", jwtHS256, kSecret), false, "",
       "JWT header crit names the unsupported extension b64."},
      {"crit escaped", Token(R"({"alg":"HS256","cr\u0069t":["x"],"x":1})", "{}", jwtHS256, kSecret), false, "",
       "JWT header crit names the unsupported extension x."},
      {"crit empty", Token(R"({"alg":"HS256","crit":[]})", "{}", jwtHS256, kSecret), false, "", RSJWTCritMalformed},
      {"crit a text", Token(R"({"alg":"HS256","crit":"exp"})", "{}", jwtHS256, kSecret), false, "", RSJWTCritMalformed},
      {"crit an object", Token(R"({"alg":"HS256","crit":{}})", "{}", jwtHS256, kSecret), false, "", RSJWTCritMalformed},
      {"crit a number inside", Token(R"({"alg":"HS256","crit":[1]})", "{}", jwtHS256, kSecret), false, "",
       RSJWTCritMalformed},
      {"crit names alg", Token(R"({"alg":"HS256","crit":["alg"]})", "{}", jwtHS256, kSecret), false, "",
       RSJWTCritMalformed},
      {"crit names kid after an extension", Token(R"({"alg":"HS256","crit":["x","kid"],"x":1})", "{}", jwtHS256, kSecret),
       false, "", RSJWTCritMalformed},
  };
  for (const Case& c : cases) {
    // Soft expectations with the row's name let the remaining rows run after a mismatch.
    const TOutcome o = Check(c.Token);
    EXPECT_EQ(o.Valid, c.Valid) << c.Name;
    EXPECT_EQ(o.Error, c.Error) << c.Name;
    EXPECT_EQ(o.Exception, c.Exception) << c.Name;
  }
}

// The steps share one server and build on each other, so their order matters. A family counts as
// unsupported when its key is empty or its Enabled is off, and that is reported as an error text,
// not as an exception.
TEST_F(JWTServer, AFamilyThatIsOffOrHasNoKeyRefusesItsTokens) {
  TKeys& keys = TKeys::Get();
  // Set up for RSA alone: HMAC tokens with any key, the public one included, are out.
  Server.JWTOptions()->Algorithms()->HS()->Secret.clear();
  // This is an HMAC made with the public key's PEM text as its secret. It would verify if the
  // server ever fell back to its RSA key for an HS256 token.
  const String withPublicKey =
      Token(R"({"alg":"HS256"})", "{}", jwtHS256, keys.Public("rsa"));
  EXPECT_FALSE(Check(withPublicKey).Valid);
  EXPECT_EQ(Last.Error, RSJWTHSNotSupported);
  EXPECT_FALSE(Check(HS256("{}", "x")).Valid);
  EXPECT_EQ(Last.Error, RSJWTHSNotSupported);

  // A handler that hands out the RSA key for every token does not open HMAC either.
  Server.OnJWTBeforeValidateSignature = [&](TObject*, TnyxWSConnection*, const String&, const String&,
                                            String& aSecret) { aSecret = keys.Public("rsa"); };
  // With the handler supplying a secret, HS256 is no longer turned away for lack of a key. The
  // check now gets as far as the secret itself and raises because it is PEM text, so the reason
  // moves from Last.Error to Last.Exception.
  EXPECT_FALSE(Check(withPublicKey).Valid);
  EXPECT_EQ(Last.Exception, RSJWTSecretIsPEM);
  // Left in place, the handler would replace the secret set below for each later token.
  Server.OnJWTBeforeValidateSignature = nullptr;

  Server.JWTOptions()->Algorithms()->HS()->Secret = kSecret;
  // The secret is put back first, so the refusal that follows can come only from the switch.
  Server.JWTOptions()->Algorithms()->HS()->Enabled = false;
  EXPECT_FALSE(Check(HS256("{}")).Valid);
  EXPECT_EQ(Last.Error, RSJWTHSNotSupported);
  // The token below is signed with the matching private key and passed in the table test; the
  // missing public key alone turns it away.
  Server.JWTOptions()->Algorithms()->ES()->PublicKey()->Clear();
  EXPECT_FALSE(Check(Token(R"({"alg":"ES256"})", "{}", jwtES256, keys.Private("p256"))).Valid);
  EXPECT_EQ(Last.Error, RSJWTESNotSupported);
}

TEST_F(JWTServer, ClaimOptionsAndLeeway) {
  const String expired = HS256(Exp(-30));
  EXPECT_FALSE(Check(expired).Valid);
  // The bound is inclusive: exp at kNow - 30 plus 30 seconds of leeway equals now and passes,
  // while kNow - 31 misses by one second.
  Server.JWTOptions()->Validations()->Leeway = 30;
  EXPECT_TRUE(Check(expired).Valid);
  EXPECT_FALSE(Check(HS256(Exp(-31))).Valid);
  // Leeway goes back to zero so that the expired token can pass only because the exp check is off.
  Server.JWTOptions()->Validations()->Leeway = 0;
  Server.JWTOptions()->Validations()->Expiration = false;
  EXPECT_TRUE(Check(expired).Valid);

  // Validate checks the signature alone and hands back the decoded texts.
  String header, payload, error;
  EXPECT_TRUE(Server.Validate(expired, header, payload, error));
  EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(payload, "{\"exp\":" + std::to_string(kNow - 30) + "}");
  // Validate lets the exception reach its caller, whereas IsJWTTokenValid turns the same kind of
  // malformed token into false and a call of OnJWTException.
  EXPECT_THROW(Server.Validate("a.b", header, payload, error), Exception);
}

// A token is judged by the clock at each check: it stays valid up to its
// exp (leeway added) and becomes valid at its nbf, as the clock moves.
TEST_F(JWTServer, ClaimsAreJudgedAtEachCheckByTheClock) {
  struct Case {
    const char* Name;
    int64_t Nbf, Exp;  // seconds from the case's start; 0: no such claim
    int32_t Leeway;
    // The moments must not go backwards within a row, since the clock is moved by an unsigned
    // distance.
    std::vector<std::pair<int64_t, bool>> ValidAfter;  // seconds moved since the start, valid
  };
  const Case cases[] = {
      {"exp", 0, 10, 0, {{0, true}, {10, true}, {11, false}}},
      {"exp with leeway", 0, 10, 5, {{15, true}, {16, false}}},
      {"nbf", 10, 0, 0, {{0, false}, {9, false}, {10, true}}},
      {"nbf with leeway", 10, 0, 5, {{4, false}, {5, true}}},
      {"nbf then exp", 5, 20, 0, {{0, false}, {5, true}, {20, true}, {21, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.JWTOptions()->Validations()->Leeway = c.Leeway;
    // The clock is not set back between rows, so each row measures from wherever the last one
    // stopped. After the first row that is kNow + 11.
    const int64_t start = CurrentUnixTime();
    String payload;
    if (c.Nbf) payload += "\"nbf\":" + std::to_string(start + c.Nbf);
    // The comma is needed only when nbf was written before. The last row gives both claims, nbf at
    // start + 5 and exp at start + 20.
    if (c.Exp) payload += String(payload.empty() ? "" : ",") + "\"exp\":" + std::to_string(start + c.Exp);
    const String token = HS256("{" + payload + "}");
    for (const auto& [after, valid] : c.ValidAfter) {
      // Turns an offset from the start into a step from the present: the moments 0, 5, 20 and 21
      // advance the clock by 0, 5, 15 and 1 seconds. The token is signed once per row, so only the
      // clock can change the verdict.
      Clock.AdvanceSeconds(uint64_t(start + after - CurrentUnixTime()));
      EXPECT_EQ(Check(token).Valid, valid) << "after " << after << " s";
    }
  }
}

// Uses the overload that takes request headers and finds the token in the Authorization line.
// Without such a line the answer is false and OnJWTBeforeValidateToken does not fire, hence seen
// stays 0.
TEST_F(JWTServer, EventsDecideAroundTheChecks) {
  TStringList headers;
  headers.Add("GET / HTTP/1.1");
  int seen = 0;
  Server.OnJWTBeforeValidateToken = [&](TObject*, TnyxWSConnection*, const String&, bool&) { ++seen; };
  EXPECT_FALSE(Server.IsJWTTokenValid(nullptr, headers));
  EXPECT_EQ(seen, 0);

  headers.Add("Authorization: Bearer " + HS256("{}"));
  EXPECT_TRUE(Server.IsJWTTokenValid(nullptr, headers));
  EXPECT_EQ(seen, 1);

  // aCancel has opposite results in the two events. Set in OnJWTBeforeValidateToken it refuses
  // even a good token; set in OnJWTBeforeRequest it lets the request through, here with no headers
  // at all.
  Server.OnJWTBeforeValidateToken = [](TObject*, TnyxWSConnection*, const String&, bool& aCancel) { aCancel = true; };
  EXPECT_FALSE(Server.IsJWTTokenValid(nullptr, headers));
  Server.OnJWTBeforeRequest = [](TObject*, TnyxWSConnection*, const TStrings&, bool& aCancel) { aCancel = true; };
  TStringList none;
  EXPECT_TRUE(Server.IsJWTTokenValid(nullptr, none));

  // Removed because it would still cancel, and so refuse, the token before the after-event could
  // overturn anything.
  Server.OnJWTBeforeValidateToken = nullptr;
  Server.OnJWTAfterValidateToken = [](TObject*, TnyxWSConnection*, const String&, const String&, const String&,
                                      const String&, bool& aValid) { aValid = !aValid; };
  // The token expired 100 seconds ago, so the checks say false, and the handler's inverted aValid
  // becomes the final answer.
  EXPECT_TRUE(Server.IsJWTTokenValid(nullptr, HS256(Exp(-100))));
}

// ---- client -----------------------------------------------------------------------------

struct TReports {
  // A field stays empty if its event did not fire, which is how callers tell a token from a
  // failure.
  String Type, Token, Error, Description;
};

// Relies on the client reporting before its Start returns: the handlers write into the local r,
// which is handed back straight afterwards.
TReports Start(TnyxHTTPComponentClient_JWT& aClient) {
  TReports r;
  aClient.SetOnAuthToken([&](TObject*, const String& aType, const String& aToken, const String&) {
    r.Type = aType;
    r.Token = aToken;
  });
  aClient.SetOnAuthTokenError([&](TObject*, const String& aError, const String& aText, const String&) {
    r.Error = aError;
    r.Description = aText;
  });
  aClient.Start();
  return r;
}

TEST_F(JWTServer, ClientTokensOfEveryFamilyPassTheValidator) {
  TKeys& keys = TKeys::Get();
  // ES512 needs a P-521 key, and the fixture's P-256 key would not fit it.
  Server.JWTOptions()->Algorithms()->ES()->PublicKey()->SetText(keys.Public("p521"));
  for (auto alg : {jwtHS512, jwtRS384, jwtES512}) {
    SCOPED_TRACE(JWTAlgorithmToText(alg));
    TnyxHTTPComponentClient_JWT client;
    TnyxHTTP_JWT_Client_Options& o = *client.JWTOptions();
    // All three families get a key below; this choice alone decides which of them signs.
    o.Header()->alg = alg;
    o.Payload()->sub = "user/1";
    o.Payload()->AddKeyValue("admin", true);
    // Makes the client stamp iat and exp itself. The test sets neither and later expects them
    // exactly 3600 seconds apart. They have to come from the clock the validator reads, or the
    // token would be judged at another time than it was made for.
    o.RefreshTokenAfter = 3600;
    o.Algorithms()->HS()->Secret = kSecret;
    o.Algorithms()->RS()->PrivateKey()->SetText(keys.Private("rsa"));
    o.Algorithms()->ES()->PrivateKey()->SetText(keys.Private("p521"));
    const TReports r = Start(client);
    ASSERT_EQ(r.Error, "") << r.Description;
    EXPECT_EQ(r.Type, "Bearer");
    EXPECT_EQ(std::count(r.Token.begin(), r.Token.end(), '.'), 2);
    EXPECT_EQ(r.Token.find('='), String::npos);
    EXPECT_EQ(o.Payload()->exp - o.Payload()->iat, 3600);
    EXPECT_TRUE(Check(r.Token).Valid) << Last.Error << Last.Exception;
    String header, payload, error;
    ASSERT_TRUE(Server.Validate(r.Token, header, payload, error));
    EXPECT_EQ(header, "{\"alg\":\"" + JWTAlgorithmToText(alg) + "\",\"typ\":\"JWT\"}");
    // The client's JSON writer escapes the slash, so the decoded payload contains user\/1 with the
    // backslash. Validate returns the text as it was signed, not a normalised form.
    EXPECT_NE(payload.find(R"("sub":"user\/1")"), String::npos);
    EXPECT_NE(payload.find(R"("admin":true)"), String::npos);
  }
}

// The clients have no keys, so each algorithm fails for its own reason. All failures share the
// error RSJWTError, and the cause is in the description. With jwtNone nothing is signed, and the
// empty token is itself reported as the error.
TEST(JWTClient, FailuresArriveAsTokenErrors) {
  struct Case {
    TnyxHTTP_JWT_Algorithm Alg;
    const char* Description;
  };
  const Case cases[] = {{jwtNone, RSJWTTokenEmpty},
                        {jwtRS256, RSJWTUnableToLoadPrivateKey},
                        {jwtES256, RSJWTUnableToLoadPrivateKey},
                        {jwtHS256, RSJWTSecretEmpty}};
  for (const Case& c : cases) {
    TnyxHTTPComponentClient_JWT client;
    client.JWTOptions()->Header()->alg = c.Alg;
    const TReports r = Start(client);
    EXPECT_EQ(r.Token, "");
    EXPECT_EQ(r.Error, RSJWTError);
    EXPECT_EQ(r.Description, c.Description);
  }
  TnyxHTTPComponentClient_JWT client;
  EXPECT_EQ(client.Sign(), "");
  // Without a handler nothing is reported and nothing raised.
  client.Start();
}

// RefreshTokenAfter is left alone, so the client adds no iat or exp and the payload holds just the
// custom member. The text "1" comes out as a bare 1 without quotes.
TEST(JWTClient, WithoutRefreshTheTimesAreTheUsers) {
  TnyxHTTPComponentClient_JWT client, copy;
  client.JWTOptions()->Header()->alg = jwtHS256;
  client.JWTOptions()->Algorithms()->HS()->Secret = "s";
  client.JWTOptions()->Payload()->AddKeyValue("custom", String("1"));
  const String token = client.Sign();
  // Cuts out the part between the first and the last dot. For "h.p.s" the dots are at 1 and 3, so
  // it takes 3 - 1 - 1 = 1 character from position 2.
  const String payload = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  TIdBytes json;
  ASSERT_TRUE(JWTDecodeBase64URL(payload, json));
  EXPECT_EQ(String(json.begin(), json.end()), R"({"custom":1})");
  // Options copy keys, header and payload, not the custom members.
  copy.SetJWTOptions(*client.JWTOptions());
  EXPECT_EQ(copy.JWTOptions()->Algorithms()->HS()->Secret, "s");
  EXPECT_EQ(copy.JWTOptions()->Header()->alg, jwtHS256);
  EXPECT_EQ(copy.JWTOptions()->Payload()->JSONText(), "{}");
}

}  // namespace
}  // namespace nyx
